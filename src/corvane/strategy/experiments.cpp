// Active experiments, their reservations, starting, cancelling and the status view.
#include "corvane/strategy/experiments.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/store/values.h"
#include "corvane/strategy/context.h"
#include "corvane/strategy/outcomes.h"
#include "corvane/strategy/recommendations.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;

namespace experiment_detail {

bool is_learning_status(std::string_view status) {
  return std::find(LEARNING_STATUSES.begin(), LEARNING_STATUSES.end(), status) != LEARNING_STATUSES.end();
}

std::optional<std::string> acceptance_time(store::Db& db, std::string_view proposal_id) {
  return db
      .query_value(
          "SELECT decided_at FROM decisions WHERE proposal_id = ?1 AND status IN ('accepted', 'partially_accepted')"
          " ORDER BY decided_at DESC, rowid DESC LIMIT 1",
          {Value(proposal_id)})
      .text_or_null();
}

std::string whole_seconds_text(const store::Instant& t) {
  store::Instant whole = t;
  const std::int64_t rest = ((whole.micros % 1'000'000) + 1'000'000) % 1'000'000;
  whole.micros -= rest;
  return store::isoformat(whole);
}

}  // namespace experiment_detail

namespace {

using experiment_detail::is_learning_status;
using experiment_detail::whole_seconds_text;

constexpr const char* kActiveExperimentsSql =
    "SELECT p.id, p.kind, p.title, p.expected_effect, p.success_metric, p.risk, p.confidence, p.final_score,"
    " p.data_quality, p.status, p.proposal_date, p.created_at, p.response_json, p.experiment_json,"
    " p.target_stream_id, p.experiment_bound_at, p.experiment_binding_source,"
    " (SELECT d.decided_at FROM decisions d WHERE d.proposal_id = p.id"
    "   AND d.status IN ('accepted', 'partially_accepted') ORDER BY d.decided_at DESC, d.rowid DESC LIMIT 1)"
    "   AS decided_at"
    " FROM proposals p"
    " WHERE p.status IN ('accepted', 'partially_accepted')"
    " AND NOT EXISTS (SELECT 1 FROM outcomes o WHERE o.proposal_id = p.id AND o.stream_id = p.target_stream_id)"
    " ORDER BY COALESCE(decided_at, p.created_at) DESC, p.rowid DESC LIMIT ?1";

bool has_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

std::optional<store::Instant> parsed(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return store::parse_datetime(value.get<std::string>());
}

// Commits what the caller left open, then takes the write lock.
void begin_write(store::Db& db) { begin_immediate(db); }

template <typename F>
auto in_write_transaction(store::Db& db, F&& block) {
  begin_write(db);
  try {
    auto result = block();
    db.commit();
    return result;
  } catch (...) {
    db.rollback();
    throw;
  }
}

std::optional<store::Row> proposal_row(store::Db& db, std::string_view proposal_id) {
  return db.query_one("SELECT * FROM proposals WHERE id = ?1", {Value(proposal_id)});
}

std::vector<std::string> supersede_expired_in_transaction(store::Db& db, const store::Instant& checked_at) {
  std::vector<std::string> superseded;
  const std::vector<store::Row> rows = db.query(
      "SELECT id FROM proposals WHERE status IN ('accepted', 'partially_accepted')"
      " AND (target_stream_id IS NULL OR target_stream_id = '') ORDER BY rowid");
  for (const store::Row& row : rows) {
    const std::string id = row["id"].as_text();
    const auto accepted = store::parse_datetime(experiment_detail::acceptance_time(db, id));
    if (!accepted) continue;
    if (store::seconds_between(*accepted, checked_at) <= EXPERIMENT_RESERVATION_MAX_AGE_SECONDS) continue;
    record_decision(db, id, "superseded", std::string("experiment_reservation_expired"),
                    std::string("The unbound experiment reservation exceeded the automatic binding window."),
                    "experiment_maintenance", false);
    superseded.push_back(id);
  }
  return superseded;
}

}  // namespace

json active_experiments(store::Db& db, long long limit) {
  const long long read_limit = std::max<long long>(20 * limit, 50);
  const std::vector<store::Row> rows = db.query(kActiveExperimentsSql, {Value(read_limit)});
  json records = json::array();
  if (rows.empty() || limit <= 0) return records;
  const json context = infer_next_stream_context(db);
  const store::Instant now = store::now_utc();
  for (const store::Row& row : rows) {
    if (static_cast<long long>(records.size()) >= limit) break;
    json record = row.to_json();
    const bool matches = is_current_proposal_context(db, record, context);
    record["context_matches"] = matches;
    record["current_context_category"] = store::json_member(context, "category");
    record["current_context_observed_at"] = store::json_member(context, "observed_at");
    const auto accepted = parsed(record["decided_at"]);
    const std::optional<store::Instant> expires =
        accepted ? std::optional(store::add_seconds(*accepted, EXPERIMENT_RESERVATION_MAX_AGE_SECONDS)) : std::nullopt;
    if (has_text(record["target_stream_id"])) {
      record["context_status"] = "bound";
      record["reservation_status"] = "bound";
      record["reservation_expires_at"] = nullptr;
      records.push_back(std::move(record));
      continue;
    }
    record["context_status"] = matches ? "current" : "mismatch";
    if (!expires) {
      record["reservation_status"] = "timing_unknown";
      record["reservation_expires_at"] = nullptr;
    } else {
      if (store::epoch_micros(now) > store::epoch_micros(*expires)) {
        record["reservation_status"] = "expired";
      } else {
        record["reservation_status"] = matches ? "ready" : "context_mismatch";
      }
      record["reservation_expires_at"] = whole_seconds_text(*expires);
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<std::string> latest_active_experiment_id(store::Db& db) {
  const json records = active_experiments(db, 1);
  if (records.empty()) return std::nullopt;
  return records[0]["id"].get<std::string>();
}

std::vector<std::string> supersede_expired_unbound_experiments(store::Db& db,
                                                               std::optional<store::Instant> checked_at) {
  const store::Instant at = checked_at ? *checked_at : store::now_utc();
  if (db.in_transaction()) return supersede_expired_in_transaction(db, at);
  return in_write_transaction(db, [&] { return supersede_expired_in_transaction(db, at); });
}

json experiment_candidate_streams(store::Db& db, std::string_view proposal_id) {
  const auto row = proposal_row(db, proposal_id);
  if (!row) throw ValueError(fmt::format("Proposal not found: {}", proposal_id));
  const std::string status = (*row)["status"].text_or_null().value_or("");
  if (!is_learning_status(status)) {
    throw ValueError(fmt::format("Proposal {} is {}; start it before evaluating.", proposal_id, status));
  }
  json candidates = json::array();
  const auto target = (*row)["target_stream_id"].text_or_null();
  if (!target || target->empty() || metric_ready_session(db, *target).is_null()) return candidates;
  if (existing_outcome_id(db, std::string(proposal_id), *target)) return candidates;
  const auto session = db.query_one(
      "SELECT ss.stream_id, ss.title, ss.category, ss.session_date, ss.started_at, ss.avg_viewers,"
      " ss.peak_viewers, ss.chat_count, ss.unique_chatters, ss.messages_per_minute, ss.first_15min_chat_count,"
      " ss.first_15min_unique_chatters FROM stream_sessions ss CROSS JOIN streams s ON s.id = ss.stream_id"
      " WHERE ss.stream_id = ?1",
      {Value(*target)});
  if (session) candidates.push_back(session->to_json());
  return candidates;
}

json start_experiment(store::Db& db, const std::optional<std::string>& proposal_id, long long rank,
                      std::string_view status, const std::optional<std::string>& note) {
  if (!is_learning_status(status)) throw ValueError("Experiment status must be accepted or partially_accepted.");
  std::string id;
  if (proposal_id) {
    id = *proposal_id;
  } else {
    const long long position = std::max<long long>(rank, 1);
    const json recommendations = pending_recommendations(db, position, store::today_key());
    if (static_cast<long long>(recommendations.size()) < position) {
      throw ValueError("No pending proposal is available to start for today. Run propose today first.");
    }
    id = recommendations[static_cast<std::size_t>(position - 1)]["id"].get<std::string>();
  }

  const std::string decision_id = in_write_transaction(db, [&] {
    supersede_expired_in_transaction(db, store::now_utc());
    const json active = active_experiments(db, 2);
    if (!active.empty()) {
      const std::string active_id = active[0]["id"].get<std::string>();
      if (active_id == id) throw ValueError(fmt::format("Proposal {} is already the active experiment.", id));
      throw ValueError(fmt::format(
          "Another experiment is already active. Cancel or finish {} before adopting a new proposal.", active_id));
    }
    return record_decision(db, id, status, std::string("selected_for_next_stream"), note, "experiment_cli", false);
  });

  const json binding = bind_experiment_to_current_stream(db, id);
  const auto row = proposal_row(db, id);
  if (!row) throw ValueError(fmt::format("Proposal not found after decision: {}", id));
  json result = json::object();
  for (const char* key : {"id", "kind", "title", "body", "expected_effect", "success_metric", "risk", "confidence",
                          "final_score", "data_quality", "status"}) {
    result[key] = (*row)[key].to_json();
  }
  result["decision_id"] = decision_id;
  result["binding"] = binding;
  const std::string binding_status = binding.value("status", "");
  result["reservation_status"] =
      binding_status == "bound" || binding_status == "already_bound" ? "bound" : "reserved_for_compatible_stream";
  return result;
}

json cancel_unbound_experiment(store::Db& db, const std::optional<std::string>& proposal_id,
                               const std::optional<std::string>& note, std::string_view source_type) {
  std::string id;
  if (proposal_id) {
    id = *proposal_id;
  } else {
    const json active = active_experiments(db, 2);
    if (active.size() != 1) throw ValueError("Specify --proposal-id when there is not exactly one active experiment.");
    id = active[0]["id"].get<std::string>();
  }
  return in_write_transaction(db, [&] {
    const auto row = proposal_row(db, id);
    if (!row) throw ValueError(fmt::format("Proposal not found: {}", id));
    const std::string status = (*row)["status"].text_or_null().value_or("");
    if (!is_learning_status(status)) {
      throw ValueError(fmt::format("Proposal {} is {}; only an active experiment can be cancelled.", id, status));
    }
    const auto target = (*row)["target_stream_id"].text_or_null();
    if (target && !target->empty()) {
      throw ValueError("The experiment is already bound to a stream and cannot be cancelled as unexecuted.");
    }
    const std::string decision_id = record_decision(db, id, "superseded", std::string("experiment_cancelled_before_binding"),
                                                    note, source_type, false);
    const std::optional<std::string> category = proposal_target_category(row->to_json());
    return json{{"status", "cancelled"},
                {"proposal_id", id},
                {"decision_id", decision_id},
                {"title", (*row)["title"].to_json()},
                {"target_category", category ? json(*category) : json(nullptr)},
                {"target_stream_id", nullptr}};
  });
}

json experiment_status(store::Db& db, long long limit, const std::optional<std::string>& proposal_date,
                       bool monitor_running, bool capture_active) {
  const std::string day = proposal_date ? *proposal_date : store::today_key();
  const json recommendations = pending_recommendations(db, limit, day);
  json active = active_experiments(db, limit);
  for (json& record : active) {
    json candidates = experiment_candidate_streams(db, record["id"].get<std::string>());
    record["candidate_count"] = candidates.size();
    record["candidates"] = std::move(candidates);
  }
  json commands = json::array();
  if (!capture_active) {
    if (!active.empty()) {
      if (!monitor_running) {
        commands.push_back("corvane live preflight");
        commands.push_back("corvane live monitor");
      }
      commands.push_back("corvane post-stream");
    } else if (!recommendations.empty()) {
      commands.push_back("corvane experiment start --rank 1");
    } else {
      commands.push_back("corvane trend build");
      commands.push_back("corvane propose today --provider rules");
    }
    commands.push_back("corvane report daily --write");
  }
  return {{"pending_recommendations", recommendations},
          {"active_experiments", active},
          {"counts", {{"pending_recommendations", recommendations.size()}, {"active_experiments", active.size()}}},
          {"proposal_date", day},
          {"monitor_already_running", monitor_running},
          {"capture_active", capture_active},
          {"next_commands", commands}};
}

}  // namespace corvane::strategy
