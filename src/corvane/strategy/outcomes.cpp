// Decisions, outcomes and their learning notes, the metric-ready test and the manual
// entry of streams and metrics.
#include "corvane/strategy/outcomes.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/kept_counts.h"
#include "corvane/store/quality.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/baselines_detail.h"
#include "corvane/strategy/outcomes_detail.h"
#include "corvane/strategy/scoring.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;

namespace {

// Over stream_sessions under the alias "ss".
const std::string kMetricReady = store::with_row_prefix(store::METRIC_READY_SQL, "ss.");

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool measurable(std::string_view effect) {
  return effect == "positive" || effect == "negative" || effect == "neutral";
}

bool applied(std::string_view execution) { return execution == "fully_applied" || execution == "partially_applied"; }

std::string sql_with(std::string_view head, std::string_view tail = "") {
  std::string sql(head);
  sql += kMetricReady;
  sql += tail;
  return sql;
}

}  // namespace

namespace detail {

bool measurable_effect(std::string_view effect) { return measurable(effect); }
bool applied_execution(std::string_view execution) { return applied(execution); }

double note_weight(std::string_view effect, std::string_view execution) {
  const double weight = weight_from_effect(effect);
  return execution == "partially_applied" ? weight * 0.5 : weight;
}

json OutcomeCalculation::core(const json& operator_effect, std::string_view execution_status) const {
  return {{"baseline", baseline},
          {"actual", actual},
          {"score", evaluation["score"]},
          {"evaluation", evaluation},
          {"operator_effect", operator_effect},
          {"evaluation_eligible", eligible},
          {"execution_status", execution_status},
          {"binding_status", binding_status}};
}

OutcomeCalculation calculate_outcome(store::Db& db, const std::optional<std::string>& proposal_id,
                                     std::string_view stream_id, bool sync) {
  OutcomeCalculation out;
  // One refresh serves both records: nothing changes the sessions in between.
  if (sync) store::sync_stream_sessions(db);
  out.baseline = baseline_for_stream(db, std::string(stream_id), false);
  out.actual = actual_for_stream(db, stream_id, false);
  const std::vector<std::string> requested = proposal_success_metrics(db, proposal_id);
  out.binding_status = outcome_binding_status(db, proposal_id, stream_id);
  out.evaluation = outcome_effectiveness(out.actual, out.baseline, requested.empty() ? json(nullptr) : json(requested));
  out.eligible = out.evaluation["score"].is_number() &&
                 store::safe_int(out.evaluation["sample_count"]).value_or(0) >= MIN_BASELINE_SESSION_COUNT;
  return out;
}

std::string_view metric_ready_condition() { return kMetricReady; }

}  // namespace detail

// ---- pure rules -------------------------------------------------------------------

std::string effect_from_score(const json& score, const json& baseline_sample_count) {
  const long long samples = store::safe_int(baseline_sample_count).value_or(0);
  if (!score.is_number() || samples < MIN_BASELINE_SESSION_COUNT) return "insufficient_data";
  const double s = score.get<double>();
  if (s > 0.1) return "positive";
  if (s < -0.1) return "negative";
  return "neutral";
}

double weight_from_effect(std::string_view effect) {
  if (effect == "positive") return 1.0;
  if (effect == "negative") return 0.9;
  if (effect == "neutral") return 0.4;
  if (effect == "insufficient_data") return 0.1;
  return 0.2;
}

std::string learning_note_from_outcome(std::string_view proposal_id, std::string_view effect, const json& score,
                                       const std::optional<std::string>& note) {
  std::string shown = "unknown";
  if (score.is_number()) shown = fmt::format("{:+.1f}%", score.get<double>() * 100.0);
  std::string text = fmt::format("Proposal {} outcome={} effectiveness={}. {}", proposal_id, effect, shown,
                                 note.value_or(""));
  return std::string(platform::strip(text));
}

// ---- decisions and notes ----------------------------------------------------------

std::string record_decision(store::Db& db, std::string_view proposal_id, std::string_view status,
                            const std::optional<std::string>& reason_code, const std::optional<std::string>& reason_note,
                            std::string_view source_type, bool commit) {
  if (!one_of(VALID_DECISIONS, status)) throw ValueError(fmt::format("Invalid decision status: {}", status));
  if (!db.query_one("SELECT 1 FROM proposals WHERE id = ?1", {Value(proposal_id)})) {
    throw ValueError(fmt::format("Proposal not found: {}", proposal_id));
  }
  const std::string id = store::new_id("decision");
  db.execute(
      "INSERT INTO decisions (id, proposal_id, status, reason_code, reason_note, decided_at, source_type)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {Value(id), Value(proposal_id), Value(status), Value(reason_code), Value(reason_note), Value(store::now_iso()),
       Value(source_type)});
  db.execute("UPDATE proposals SET status = ?1 WHERE id = ?2", {Value(status), Value(proposal_id)});
  if (commit) db.commit();
  return id;
}

std::string create_learning_note(store::Db& db, std::string_view scope, std::string_view note,
                                 const std::optional<std::string>& source_proposal_id,
                                 const std::optional<std::string>& source_outcome_id, double weight) {
  const std::string id = store::new_id("learn");
  db.execute(
      "INSERT INTO learning_notes (id, note_date, scope, note, source_proposal_id, source_outcome_id, weight,"
      " created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {Value(id), Value(store::today_key()), Value(scope), Value(note), Value(source_proposal_id),
       Value(source_outcome_id), Value(weight), Value(store::now_iso())});
  return id;
}

// ---- outcomes -----------------------------------------------------------------------

void begin_immediate(store::Db& db) {
  db.commit();
  db.begin_immediate();
}

std::optional<std::string> existing_outcome_id(store::Db& db, const std::optional<std::string>& proposal_id,
                                               std::string_view stream_id) {
  const Value id = proposal_id ? db.query_value(
                                     "SELECT id FROM outcomes WHERE proposal_id = ?1 AND stream_id = ?2"
                                     " ORDER BY recorded_at, id LIMIT 1",
                                     {Value(*proposal_id), Value(stream_id)})
                               : db.query_value(
                                     "SELECT id FROM outcomes WHERE proposal_id IS NULL AND stream_id = ?1"
                                     " ORDER BY recorded_at, id LIMIT 1",
                                     {Value(stream_id)});
  return id.text_or_null();
}

std::string outcome_binding_status(store::Db& db, const std::optional<std::string>& proposal_id,
                                   std::string_view stream_id) {
  if (!proposal_id) return "not_applicable";
  const auto proposal = db.query_one(
      "SELECT p.target_stream_id, p.experiment_bound_at, p.experiment_binding_source,"
      " (SELECT MAX(d.decided_at) FROM decisions d WHERE d.proposal_id = p.id"
      " AND d.status IN ('accepted', 'partially_accepted')) AS decision_at FROM proposals p WHERE p.id = ?1",
      {Value(*proposal_id)});
  if (!proposal) return "missing_proposal";
  const Value started = db.query_value("SELECT started_at FROM streams WHERE id = ?1", {Value(stream_id)});
  return store::experiment_binding_status({{"proposal_id", *proposal_id},
                                           {"proposal_target_stream_id", (*proposal)["target_stream_id"].to_json()},
                                           {"stream_id", stream_id},
                                           {"experiment_bound_at", (*proposal)["experiment_bound_at"].to_json()},
                                           {"experiment_binding_source",
                                            (*proposal)["experiment_binding_source"].to_json()},
                                           {"stream_started_at", started.to_json()},
                                           {"decision_at", (*proposal)["decision_at"].to_json()}});
}

void validate_outcome_stream(store::Db& db, std::string_view stream_id) {
  const auto stream = db.query_one("SELECT ended_at FROM streams WHERE id = ?1", {Value(stream_id)});
  if (!stream) throw ValueError(fmt::format("Stream not found: {}", stream_id));
  const auto ended = (*stream)["ended_at"].text_or_null();
  if (!ended || ended->empty()) {
    throw ValueError(fmt::format("Stream {} has not ended; outcome recording is disabled while live.", stream_id));
  }
  const auto end = store::utc_datetime(*ended);
  if (!end) throw ValueError(fmt::format("Stream {} has an invalid completion time.", stream_id));
  if (store::epoch_micros(*end) > detail::now_micros()) {
    throw ValueError(
        fmt::format("Stream {} completion time is in the future; outcome recording is disabled.", stream_id));
  }
  store::sync_stream_sessions(db, std::vector<std::string>{std::string(stream_id)});
  if (!db.query_one("SELECT 1 FROM stream_sessions WHERE stream_id = ?1", {Value(stream_id)})) {
    throw ValueError(fmt::format("Stream {} does not have a verified stream_session.", stream_id));
  }
}

std::string validate_outcome_proposal(store::Db& db, std::string_view proposal_id, std::string_view stream_id,
                                      bool allow_pending) {
  const auto proposal =
      db.query_one("SELECT status, target_stream_id FROM proposals WHERE id = ?1", {Value(proposal_id)});
  if (!proposal) throw ValueError(fmt::format("Proposal not found: {}", proposal_id));
  const std::string status = (*proposal)["status"].text_or_null().value_or("");
  const bool allowed = status == "accepted" || status == "partially_accepted" || (allow_pending && status == "pending");
  if (!allowed) {
    throw ValueError(fmt::format("Proposal {} status is {}; outcome links require {}.", proposal_id, status,
                                 allow_pending ? "accepted, partially_accepted, pending"
                                               : "accepted, partially_accepted"));
  }
  const auto target = (*proposal)["target_stream_id"].text_or_null();
  // A pending proposal can never be bound (binding takes accepted ones only), so the
  // allowance lets it be evaluated against the given stream without a binding.
  if ((!target || target->empty()) && allow_pending && status == "pending") return status;
  if (!target || target->empty()) {
    throw ValueError(fmt::format(
        "Proposal {} is not bound to a stream. Bind it explicitly before recording an outcome.", proposal_id));
  }
  if (*target != stream_id) {
    throw ValueError(fmt::format("Proposal {} targets {}, not stream {}.", proposal_id, *target, stream_id));
  }
  return status;
}

std::vector<std::string> proposal_success_metrics(store::Db& db, const std::optional<std::string>& proposal_id) {
  std::vector<std::string> names;
  if (!proposal_id) return names;
  const auto row =
      db.query_one("SELECT experiment_json, success_metric FROM proposals WHERE id = ?1", {Value(*proposal_id)});
  if (!row) return names;
  const json experiment = store::json_loads((*row)["experiment_json"].text_or_null(), json::object());
  const json& listed = detail::json_member(experiment, "success_metrics");
  if (listed.is_array()) {
    for (const json& item : listed) {
      if (!item.is_string()) continue;
      std::string name(platform::strip(item.get<std::string>()));
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  if (names.empty()) names = success_metrics_from_text((*row)["success_metric"].text_or_null().value_or(""));
  return names;
}

std::string record_outcome(store::Db& db, const std::optional<std::string>& proposal_id,
                           const std::optional<std::string>& stream_id, const std::optional<std::string>& effect,
                           const std::optional<std::string>& note, std::string_view source_type,
                           bool allow_pending_proposal, std::string_view execution_status) {
  if (effect && !one_of(VALID_EFFECTS, *effect)) throw ValueError(fmt::format("Invalid outcome effect: {}", *effect));
  if (!one_of(VALID_EXECUTION_STATUSES, execution_status)) {
    throw ValueError(fmt::format("Invalid execution status: {}", execution_status));
  }
  if (!stream_id || stream_id->empty()) throw ValueError("stream_id is required to record an outcome.");

  begin_immediate(db);
  try {
    validate_outcome_stream(db, *stream_id);
    std::string proposal_status;
    if (proposal_id) proposal_status = validate_outcome_proposal(db, *proposal_id, *stream_id, allow_pending_proposal);
    if (auto existing = existing_outcome_id(db, proposal_id, *stream_id)) {
      db.commit();
      return *existing;
    }

    const detail::OutcomeCalculation calculation = detail::calculate_outcome(db, proposal_id, *stream_id, true);
    const json& baseline = calculation.baseline;
    const json& actual = calculation.actual;
    const json& score = calculation.evaluation["score"];
    const bool eligible = calculation.eligible;
    const std::string& binding = calculation.binding_status;
    const std::string final_effect =
        !eligible ? "insufficient_data"
                  : (effect ? *effect : effect_from_score(score, calculation.evaluation["sample_count"]));
    const json calc = calculation.core(effect ? json(*effect) : json(nullptr), execution_status);
    const std::string now = store::now_iso();
    const bool confirmed = execution_status != "unknown";
    const std::string id = store::new_id("outcome");
    db.execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, execution_status, execution_confirmed_at,"
        " execution_confirmation_source, baseline_avg_viewers, actual_avg_viewers, baseline_chat_rate,"
        " actual_chat_rate, effectiveness_score, note, recorded_at, source_type, calc_json)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        {Value(id), Value(proposal_id), Value(*stream_id), Value(final_effect), Value(execution_status),
         confirmed ? Value(now) : Value(), confirmed ? Value(source_type) : Value(), Value(baseline["avg_viewers"]),
         Value(actual["avg_viewers"]), Value(baseline["chat_rate"]), Value(actual["chat_rate"]), Value(score),
         Value(note), Value(now), Value(source_type), Value(store::json_dumps(calc))});

    const bool learnable = proposal_id && one_of(OUTCOME_PROPOSAL_STATUSES, proposal_status) &&
                           measurable(final_effect) && eligible && applied(execution_status) && binding == "verified";
    if (learnable) {
      create_learning_note(db, OUTCOME_NOTE_SCOPE, learning_note_from_outcome(*proposal_id, final_effect, score, note),
                           proposal_id, id, detail::note_weight(final_effect, execution_status));
    }
    db.commit();
    return id;
  } catch (const store::StoreError& error) {
    db.rollback();
    if (error.extended_code() == SQLITE_CONSTRAINT_UNIQUE) {
      if (auto winner = existing_outcome_id(db, proposal_id, *stream_id)) return *winner;
    }
    throw;
  } catch (...) {
    db.rollback();
    throw;
  }
}

// ---- metric-ready sessions and latest ids -----------------------------------------

json metric_ready_session(store::Db& db, std::string_view stream_id, bool require_ended) {
  const auto row = db.query_one(
      sql_with("SELECT ss.stream_id, ss.title, ss.session_date, ss.ended_at FROM stream_sessions ss"
               " WHERE ss.stream_id = ?1 AND "),
      {Value(stream_id)});
  if (!row) return nullptr;
  if (require_ended && !detail::ended_by_now((*row)["ended_at"].text_or_null(), detail::now_micros())) return nullptr;
  return {{"stream_id", (*row)["stream_id"].to_json()},
          {"title", (*row)["title"].to_json()},
          {"session_date", (*row)["session_date"].to_json()}};
}

json metric_ready_sessions_for_date(store::Db& db, const std::optional<std::string>& day_key) {
  json out = json::array();
  if (!day_key || day_key->empty()) return out;
  const std::string day = day_key->substr(0, 10);
  for (const store::Row& row :
       db.query(sql_with("SELECT ss.stream_id, ss.title, ss.session_date FROM stream_sessions ss"
                         " WHERE ss.session_date = ?1 AND ",
                         " ORDER BY ss.started_at DESC, ss.id DESC"),
                {Value(day)})) {
    out.push_back(row.to_json());
  }
  return out;
}

std::optional<std::string> latest_stream_id(store::Db& db) {
  const store::SqlCondition own = store::own_stream_session_filter(db, "s");
  return db
      .query_value("SELECT s.id FROM streams s WHERE " + own.sql +
                       // As times: dashboard text keeps Japan time's offset, other sources UTC.
                       " ORDER BY COALESCE(julianday(s.started_at), julianday(s.created_at)) DESC,"
                       " COALESCE(s.started_at, s.created_at) DESC, s.id DESC LIMIT 1",
                   store::Params(own.params))
      .text_or_null();
}

std::optional<std::string> latest_outcome_stream_id(store::Db& db) {
  const store::SqlCondition own = store::own_stream_session_filter(db, "s");
  const std::int64_t now = detail::now_micros();
  std::optional<std::string> found;
  db.each(sql_with("SELECT s.id, s.ended_at FROM streams s JOIN stream_sessions ss ON ss.stream_id = s.id WHERE " +
                       own.sql + " AND s.ended_at IS NOT NULL AND ",
                   " ORDER BY COALESCE(ss.started_at, ss.session_date, ss.updated_at) DESC, s.id DESC"),
          store::Params(own.params), [&](const store::Row& row) {
            if (!found && detail::ended_by_now(row["ended_at"].text_or_null(), now)) found = row["id"].as_text();
          });
  return found;
}

std::optional<std::string> latest_proposal_id(store::Db& db, const std::optional<std::vector<std::string>>& statuses) {
  std::string sql = "SELECT id FROM proposals";
  std::vector<Value> params;
  if (statuses && !statuses->empty()) {
    sql += " WHERE status IN (";
    for (std::size_t i = 0; i < statuses->size(); ++i) {
      sql += i ? ", ?" : "?";
      params.emplace_back((*statuses)[i]);
    }
    sql += ")";
  }
  sql += " ORDER BY created_at DESC, id DESC LIMIT 1";
  return db.query_value(sql, store::Params(params)).text_or_null();
}

// ---- manual entry -------------------------------------------------------------------

std::string create_stream(store::Db& db, std::string_view title, const std::optional<std::string>& category,
                          const std::optional<std::string>& started_at, const std::optional<std::string>& ended_at,
                          std::string_view platform, std::string_view source_type) {
  const std::string id = store::new_id("stream");
  const std::string now = store::now_iso();
  const std::string start = started_at.value_or(now);
  const std::string raw =
      store::json_dumps({{"ownership_verified", true}, {"ownership_verification_source", "manual_override"}});
  db.execute(
      "INSERT INTO streams (id, platform, title, category, opening_title, opening_category,"
      " opening_context_observed_at, opening_context_source, started_at, ended_at, source_type, source_name,"
      " raw_json, created_at, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, ?3, ?4, ?5, 'manual_override', ?5, ?6, ?7, 'manual_override', ?8, ?9, ?9)",
      {Value(id), Value(platform), Value(title), Value(category), Value(start), Value(ended_at), Value(source_type),
       Value(raw), Value(now)});
  store::sync_stream_sessions(db, std::vector<std::string>{id});
  db.commit();
  return id;
}

std::string add_stream_metric(store::Db& db, std::string_view stream_id, std::optional<std::int64_t> viewer_count,
                              std::optional<std::int64_t> chat_count, std::optional<std::int64_t> unique_chatters,
                              const std::optional<std::string>& captured_at, std::string_view source_type) {
  const std::string id = store::new_id("metric");
  db.execute(
      "INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, chat_count, unique_chatters,"
      " source_type, source_name, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'manual_override', '{}')",
      {Value(id), Value(stream_id), Value(captured_at.value_or(store::now_iso())), Value(viewer_count),
       Value(chat_count), Value(unique_chatters), Value(source_type)});
  store::sync_stream_sessions(db, std::vector<std::string>{std::string(stream_id)});
  db.commit();
  return id;
}

}  // namespace corvane::strategy
