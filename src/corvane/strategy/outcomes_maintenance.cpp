// Upkeep of outcomes: execution confirmation, recalculation of undecided outcomes
// once more figures exist, backfill from metric-ready streams, and the relink preview.
#include <algorithm>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/baselines_detail.h"
#include "corvane/strategy/outcomes.h"
#include "corvane/strategy/outcomes_detail.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;
using detail::json_member;

namespace {

// The fields that decide whether a recalculation changed anything. refresh_insufficient_outcomes
// compares a stored projection onto these keys with the fresh core() as dumped text, so a key
// added to core() but not here would make each comparison differ and each run rewrite the row.
constexpr std::array<std::string_view, 8> kCalculationKeys = {
    "baseline", "actual", "score", "evaluation", "operator_effect", "evaluation_eligible", "execution_status",
    "binding_status"};

// Writes all eight keys even when calc lacks some, so stored and fresh calculations have the same
// shape. The history, recalculation time and source are left out, because they differ between runs
// without the figures having changed.
json calculation_keys(const json& calc) {
  json out = json::object();
  for (std::string_view key : kCalculationKeys) out[std::string(key)] = json_member(calc, key);
  return out;
}

// Quarantined notes do not count, since quarantine_notes changes both their scope and weight. An
// outcome that qualifies again later therefore gets a new note; the old one is not revived.
bool has_positive_note(store::Db& db, std::string_view outcome_id) {
  return db.query_one("SELECT 1 FROM learning_notes WHERE source_outcome_id = ?1 AND scope = ?2 AND weight > 0",
                      {Value(outcome_id), Value(OUTCOME_NOTE_SCOPE)})
      .has_value();
}

// Keeps the rows but takes them out of the outcome scope with zero weight. Rows already
// quarantined no longer match the WHERE clause, so a repeat call keeps the first quarantine scope.
void quarantine_notes(store::Db& db, std::string_view outcome_id, std::string_view scope) {
  db.execute(
      "UPDATE learning_notes SET scope = ?1, weight = 0 WHERE source_outcome_id = ?2 AND scope = ?3 AND weight > 0",
      {Value(scope), Value(outcome_id), Value(OUTCOME_NOTE_SCOPE)});
}

// Null equals only null, and a value that is not a number counts as different. Numbers are
// compared exactly as doubles, without tolerance: a stored integer 12 equals 12.0, but 12.0 and
// 12.0001 differ.
bool same_number(const Value& stored, const json& value) {
  if (stored.is_null() || value.is_null()) return stored.is_null() && value.is_null();
  if (!value.is_number() || !(stored.is_integer() || stored.is_real())) return false;
  return stored.as_double() == value.get<double>();
}

// Exact match against the shared status list. Callers turn a missing status into an empty text
// before asking.
bool proposal_learns(const std::string& status) {
  return std::find(OUTCOME_PROPOSAL_STATUSES.begin(), OUTCOME_PROPOSAL_STATUSES.end(), status) !=
         OUTCOME_PROPOSAL_STATUSES.end();
}

}  // namespace

// Status outranks age: an accepted proposal from Monday wins over a partially accepted one from
// Tuesday, and a pending one is considered only with allow_pending and comes last. Within one
// status the newest created_at wins, then the highest id, so the choice is repeatable.
std::optional<std::string> proposal_id_for_stream(store::Db& db, std::string_view stream_id, bool allow_pending) {
  return db
      .query_value(
          "SELECT id FROM proposals WHERE target_stream_id = ?1"
          " AND (status IN ('accepted', 'partially_accepted') OR (?2 AND status = 'pending'))"
          " ORDER BY CASE status WHEN 'accepted' THEN 0 WHEN 'partially_accepted' THEN 1 ELSE 2 END,"
          " created_at DESC, id DESC LIMIT 1",
          {Value(stream_id), Value(allow_pending)})
      .text_or_null();
}

// Stores the confirmed execution status, then decides in the same transaction whether the outcome
// may feed learning: its notes are quarantined if not, and a note is created if it may and has
// none.
json confirm_outcome_execution(store::Db& db, std::string_view outcome_id, std::string_view execution_status,
                               std::string_view source_type) {
  // Checked before the transaction opens, so a rejected value touches nothing.
  if (execution_status != "not_applied" && !detail::applied_execution(execution_status)) {
    throw ValueError(fmt::format("Invalid execution confirmation: {}", execution_status));
  }
  // The write lock is taken before the row is read, so no other writer can change the outcome
  // between the judgement and the update.
  begin_immediate(db);
  try {
    // The LEFT JOINs keep an outcome whose proposal or stream is gone; its joined columns are then
    // null and it fails the learning test below instead of being reported as not found.
    const auto row = db.query_one(
        "SELECT o.*, p.status AS proposal_status, p.target_stream_id AS proposal_target_stream_id,"
        " p.experiment_bound_at, p.experiment_binding_source, s.started_at AS stream_started_at,"
        " s.ended_at AS stream_ended_at, (SELECT MAX(d.decided_at) FROM decisions d WHERE d.proposal_id = o.proposal_id"
        " AND d.status IN ('accepted', 'partially_accepted')) AS decision_at"
        " FROM outcomes o LEFT JOIN proposals p ON p.id = o.proposal_id LEFT JOIN streams s ON s.id = o.stream_id"
        " WHERE o.id = ?1",
        {Value(outcome_id)});
    if (!row) throw ValueError(fmt::format("Outcome not found: {}", outcome_id));
    const std::string now = store::now_iso();
    db.execute(
        "UPDATE outcomes SET execution_status = ?1, execution_confirmed_at = ?2, execution_confirmation_source = ?3"
        " WHERE id = ?4",
        {Value(execution_status), Value(now), Value(source_type), Value(outcome_id)});

    // The row was read before the UPDATE, so the new status must be put into the record by hand;
    // otherwise the eligibility check would judge the old one.
    json record = row->to_json();
    record["execution_status"] = execution_status;
    const std::string binding = store::experiment_binding_status(record);
    const std::string proposal_status = detail::text_of(record["proposal_status"]).value_or("");
    const auto target = detail::text_of(record["proposal_target_stream_id"]);
    // The target is tested for presence first, because a missing stream_id is compared as empty
    // text and two absent ids must not pass as a match.
    const bool learnable = proposal_learns(proposal_status) && target &&
                           *target == detail::text_of(record["stream_id"]).value_or("") &&
                           store::outcome_is_learning_eligible(record) && binding == "verified";
    if (!learnable) {
      quarantine_notes(db, outcome_id, "quarantined_execution");
    } else if (!has_positive_note(db, outcome_id)) {
      // Reached only without a positive note. Confirming again leaves an existing note and its
      // weight as they are, so one outcome is not counted twice.
      const std::string effect = record["effect"].get<std::string>();
      std::string note = "execution=";
      note += execution_status;
      create_learning_note(db, OUTCOME_NOTE_SCOPE,
                           learning_note_from_outcome(record["proposal_id"].get<std::string>(), effect,
                                                      record["effectiveness_score"], note),
                           detail::text_of(record["proposal_id"]), std::string(outcome_id),
                           detail::note_weight(effect, execution_status));
    }
    db.commit();
    return {{"outcome_id", outcome_id},
            {"execution_status", execution_status},
            {"execution_confirmed_at", now},
            {"execution_confirmation_source", source_type},
            {"learning_eligible", learnable},
            {"binding_status", binding}};
  } catch (...) {
    // Undoes the status update together with any note change, including when the outcome was not
    // found, so status and notes cannot drift apart.
    db.rollback();
    throw;
  }
}

// Works in three stages: pick undecided outcomes of ended streams, calculate them without holding
// the write lock, then write the changed ones in one transaction. The result has an entry for each
// row actually written, so an empty array means nothing changed. A given outcome_id narrows the
// run to that outcome.
json refresh_insufficient_outcomes(store::Db& db, long long limit, const std::optional<std::string>& outcome_id,
                                   std::string_view source_type) {
  // Done once for the whole run; this is why calculate_outcome is called with sync false for each
  // candidate.
  store::sync_stream_sessions(db);
  const std::int64_t now_micros = detail::now_micros();
  const std::string run_time = store::now_iso();
  std::vector<json> candidates;
  // Oldest recordings come first, so a limited run serves those that have waited longest. A null
  // ?1 switches the id filter off.
  for (const store::Row& row : db.query(
           "SELECT o.*, s.ended_at AS stream_ended_at FROM outcomes o JOIN streams s ON s.id = o.stream_id"
           " WHERE o.effect = 'insufficient_data' AND o.stream_id IS NOT NULL AND s.ended_at IS NOT NULL"
           " AND (?1 IS NULL OR o.id = ?1) ORDER BY o.recorded_at, o.id",
           {Value(outcome_id)})) {
    // The limit is applied here and not in SQL because the end-time test below drops rows
    // afterwards. It counts candidates examined, not rows written, and zero or less means one.
    if (static_cast<long long>(candidates.size()) >= std::max(1LL, limit)) break;
    if (!detail::ended_by_now(row["stream_ended_at"].text_or_null(), now_micros)) continue;
    candidates.push_back(row.to_json());
  }

  // Holds all that the write stage needs, so nothing has to be recalculated under the lock.
  struct Update {
    json outcome, calc, result;
    std::string effect;
    detail::OutcomeCalculation calculation;
  };
  std::vector<Update> updates;
  for (const json& outcome : candidates) {
    const std::string stream_id = outcome["stream_id"].get<std::string>();
    const auto proposal_id = detail::text_of(outcome["proposal_id"]);
    detail::OutcomeCalculation calculation = detail::calculate_outcome(db, proposal_id, stream_id, false);

    const auto stored_text = detail::text_of(outcome["calc_json"]);
    json stored = store::json_loads(stored_text, nullptr);
    // Gives the look-ups below an object to read when calc_json did not yield one; the calculation
    // keys then come out null.
    if (!stored.is_object()) stored = json{{"legacy_calc_json", outcome["calc_json"]}};
    const json& operator_effect = json_member(stored, "operator_effect");
    // An ineligible calculation stays undecided. Otherwise a measurable effect given by the
    // operator wins over the score, and the score with its sample count decides only when there is
    // none.
    std::string effect = "insufficient_data";
    if (calculation.eligible) {
      effect = operator_effect.is_string() && detail::measurable_effect(operator_effect.get<std::string>())
                   ? operator_effect.get<std::string>()
                   : effect_from_score(calculation.evaluation["score"], calculation.evaluation["sample_count"]);
    }
    const std::string execution = detail::text_of(outcome["execution_status"]).value_or("unknown");
    json core = calculation.core(operator_effect, execution);
    const json& score = core["score"];

    const json previous_keys = calculation_keys(stored);
    // Both the columns and the JSON are compared, since either may be out of step. Skipping equal
    // rows keeps repeated runs from growing the history or reporting updates that changed nothing.
    const bool unchanged = effect == outcome["effect"] &&
                           same_number(Value(outcome["baseline_avg_viewers"]), calculation.baseline["avg_viewers"]) &&
                           same_number(Value(outcome["actual_avg_viewers"]), calculation.actual["avg_viewers"]) &&
                           same_number(Value(outcome["baseline_chat_rate"]), calculation.baseline["chat_rate"]) &&
                           same_number(Value(outcome["actual_chat_rate"]), calculation.actual["chat_rate"]) &&
                           same_number(Value(outcome["effectiveness_score"]), score) &&
                           store::json_dumps(previous_keys) == store::json_dumps(core);
    if (unchanged) continue;

    json history = json_member(stored, "calculation_history").is_array() ? stored["calculation_history"] : json::array();
    // Without stored text there is no earlier calculation to archive.
    if (stored_text) {
      json previous = previous_keys;
      const json& recalculated = json_member(stored, "recalculated_at");
      // Dates the archived figures by when they were produced: the last recalculation if there was
      // one, else the original recording.
      previous["captured_at"] = recalculated.is_null() ? outcome["recorded_at"] : recalculated;
      const json& source = json_member(stored, "recalculation_source");
      previous["source"] = source.is_null() ? json("stored_outcome") : source;
      // Only the calculation keys are compared, so an entry differing just in time or source is
      // not added twice in a row.
      if (history.empty() || store::json_dumps(calculation_keys(history.back())) != store::json_dumps(previous_keys)) {
        history.push_back(std::move(previous));
      }
    }
    // Copied, not moved, because score refers into core and is still read for the result below.
    json calc = core;
    if (!history.empty()) {
      json kept = json::array();
      // Keeps the newest five entries: with 7 the loop starts at index 2, with 3 at index 0. The
      // size test comes first because the subtraction is unsigned and would wrap below five.
      for (std::size_t i = history.size() > 5 ? history.size() - 5 : 0; i < history.size(); ++i) {
        kept.push_back(history[i]);
      }
      calc["calculation_history"] = std::move(kept);
    }
    calc["recalculated_at"] = run_time;
    calc["recalculation_source"] = source_type;
    json result = {{"outcome_id", outcome["id"]},
                   {"proposal_id", outcome["proposal_id"]},
                   {"stream_id", stream_id},
                   {"previous_effect", outcome["effect"]},
                   {"effect", effect},
                   {"score", score},
                   {"evaluation_eligible", calculation.eligible},
                   {"binding_status", calculation.binding_status}};
    updates.push_back({outcome, std::move(calc), std::move(result), effect, std::move(calculation)});
  }
  json results = json::array();
  // Returns before the write lock is taken when there is nothing to write.
  if (updates.empty()) return results;

  begin_immediate(db);
  try {
    for (Update& u : updates) {
      const std::string id = u.outcome["id"].get<std::string>();
      // The effect condition repeats the selection test, as another writer may have decided the
      // outcome during the calculations. No row is changed then, and its notes and result are
      // skipped too.
      const std::int64_t changed = db.execute(
          "UPDATE outcomes SET effect = ?1, baseline_avg_viewers = ?2, actual_avg_viewers = ?3,"
          " baseline_chat_rate = ?4, actual_chat_rate = ?5, effectiveness_score = ?6, calc_json = ?7"
          " WHERE id = ?8 AND effect = 'insufficient_data'",
          {Value(u.effect), Value(u.calculation.baseline["avg_viewers"]), Value(u.calculation.actual["avg_viewers"]),
           Value(u.calculation.baseline["chat_rate"]), Value(u.calculation.actual["chat_rate"]),
           Value(u.calc["score"]), Value(store::json_dumps(u.calc)), Value(id)});
      if (changed == 0) continue;

      const auto proposal_id = detail::text_of(u.outcome["proposal_id"]);
      // Read again inside the transaction, so that a proposal whose status changed during the
      // calculation stage is judged by its present status.
      const std::string proposal_status =
          proposal_id ? db.query_value("SELECT status FROM proposals WHERE id = ?1", {Value(*proposal_id)})
                            .text_or_null()
                            .value_or("")
                      : "";
      const std::string execution = detail::text_of(u.outcome["execution_status"]).value_or("unknown");
      const bool completed = store::outcome_stream_completion_status(u.outcome) == "verified";
      // One failed condition is enough to quarantine. The test for proposal_id also guards its
      // dereference when the note is built below.
      const bool learnable = proposal_id && proposal_learns(proposal_status) && detail::measurable_effect(u.effect) &&
                             u.calc["score"].is_number() && u.calculation.eligible &&
                             detail::applied_execution(execution) && u.calculation.binding_status == "verified" &&
                             completed;
      if (!learnable) {
        quarantine_notes(db, id, "quarantined_outcome_recalculation");
      } else if (!has_positive_note(db, id)) {
        create_learning_note(db, OUTCOME_NOTE_SCOPE,
                             learning_note_from_outcome(*proposal_id, u.effect, u.calc["score"],
                                                        std::string("Recalculated after additional real metrics became "
                                                                    "available.")),
                             proposal_id, id, detail::note_weight(u.effect, execution));
      }
      results.push_back(u.result);
    }
    db.commit();
  } catch (...) {
    // One failing update undoes the whole batch, so no results are returned for rows that were not
    // kept.
    db.rollback();
    throw;
  }
  return results;
}

// Records outcomes for ended, metric-ready streams that have none yet, newest stream first. A
// stream without a matching proposal is passed over unless include_unlinked is set, in which case
// its outcome gets a null proposal.
json backfill_stream_outcomes(store::Db& db, long long limit, bool allow_pending_proposals, bool include_unlinked) {
  store::sync_stream_sessions(db);
  const std::int64_t now_micros = detail::now_micros();
  std::string sql =
      "SELECT s.id, s.ended_at FROM streams s JOIN stream_sessions ss ON ss.stream_id = s.id"
      " WHERE s.ended_at IS NOT NULL AND ";
  // The condition names its columns through the alias "ss", so the join above must keep that
  // alias.
  sql += detail::metric_ready_condition();
  sql += " ORDER BY COALESCE(s.started_at, s.created_at) DESC, s.id DESC";
  std::vector<std::string> streams;
  for (const store::Row& row : db.query(sql)) {
    if (detail::ended_by_now(row["ended_at"].text_or_null(), now_micros)) streams.push_back(row["id"].as_text());
  }
  json results = json::array();
  for (const std::string& stream_id : streams) {
    // Counts outcomes recorded, not streams looked at: with a limit of 2, three streams that
    // already have outcomes are passed over and two later ones can still be recorded. Zero or less
    // means one.
    if (static_cast<long long>(results.size()) >= std::max(1LL, limit)) break;
    const auto proposal_id = proposal_id_for_stream(db, stream_id, allow_pending_proposals);
    if (!proposal_id && !include_unlinked) continue;
    // This check is what makes a second run pass over what the first one recorded.
    if (existing_outcome_id(db, proposal_id, stream_id)) continue;
    const std::string id = record_outcome(db, proposal_id, stream_id, std::nullopt,
                                          std::string("Auto-backfilled from metric-ready stream session."),
                                          "auto_backfill", allow_pending_proposals);
    results.push_back({{"outcome_id", id},
                       {"stream_id", stream_id},
                       {"proposal_id", proposal_id ? json(*proposal_id) : json(nullptr)}});
  }
  return results;
}

// Reports, for outcomes with no existing stream, whether the proposal's own target could supply
// one. No outcome is changed and would_update stays false throughout, though the session sync
// still runs first.
json dry_run_outcome_relink(store::Db& db, long long limit) {
  store::sync_stream_sessions(db);
  json previews = json::array();
  // p.id is selected as found to tell a deleted proposal from one with empty fields, since
  // o.proposal_id can still hold the old id. A negative limit is raised to 0 because SQLite reads
  // a negative LIMIT as no limit; here 0 returns nothing.
  for (const store::Row& row : db.query(
           "SELECT o.id, o.proposal_id, p.id AS found, p.status, p.target_stream_id FROM outcomes o"
           " LEFT JOIN proposals p ON p.id = o.proposal_id"
           " WHERE o.stream_id IS NULL OR NOT EXISTS (SELECT 1 FROM streams s WHERE s.id = o.stream_id)"
           " ORDER BY o.recorded_at DESC, o.id DESC LIMIT ?1",
           {Value(std::max(0LL, limit))})) {
    json item = {{"outcome_id", row["id"].to_json()},
                 {"proposal_id", row["proposal_id"].to_json()},
                 {"candidate_stream_id", nullptr},
                 {"would_update", false}};
    const std::string status = row["status"].text_or_null().value_or("");
    const auto target = row["target_stream_id"].text_or_null();
    // Must come before the status test, or a missing proposal would be reported as having an empty
    // status.
    if (row["found"].is_null()) {
      item["status"] = "skipped";
      item["reason"] = "missing proposal";
    } else if (!proposal_learns(status)) {
      item["status"] = "skipped";
      item["reason"] = fmt::format("proposal status {} is not a learning target", status);
    } else if (target && !target->empty()) {
      const json ready = metric_ready_session(db, *target, true);
      if (ready.is_object()) {
        item["status"] = "candidate";
        item["reason"] = "proposal target_stream_id has metric-ready session";
        item["confidence"] = "high";
        item["candidate_stream_id"] = *target;
        item["candidate_title"] = ready["title"];
      } else {
        item["status"] = "no_candidate";
        item["reason"] = "proposal target_stream_id is not a completed metric-ready session";
      }
    } else {
      item["status"] = "no_candidate";
      item["reason"] = "proposal has no explicit target_stream_id; date matching is intentionally disabled";
    }
    previews.push_back(std::move(item));
  }
  return previews;
}

}  // namespace corvane::strategy
