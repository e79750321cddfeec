// Binding an experiment to one own stream: the adoption window, the proof that a
// stream is live now, and the automatic binders of the start and the live monitor.
#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/store/sessions.h"
#include "corvane/store/values.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/outcomes.h"
#include "corvane/strategy/recommendations.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;
using experiment_detail::acceptance_time;
using experiment_detail::is_learning_status;
using experiment_detail::whole_seconds_text;

namespace {

std::optional<store::Instant> parse_text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return store::parse_datetime(value.get<std::string>());
}

std::optional<store::Instant> parse_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return store::parse_datetime(*value);
}

json time_or_null(const std::optional<store::Instant>& t) { return t ? json(whole_seconds_text(*t)) : json(nullptr); }

bool later(const store::Instant& a, const store::Instant& b) { return store::epoch_micros(a) > store::epoch_micros(b); }

bool is_automatic(std::string_view source) {
  return std::find(AUTOMATIC_BINDING_SOURCES.begin(), AUTOMATIC_BINDING_SOURCES.end(), source) !=
         AUTOMATIC_BINDING_SOURCES.end();
}

json binding_result(std::string_view status, const json& proposal_id, const json& stream_id) {
  return {{"status", status}, {"proposal_id", proposal_id}, {"stream_id", stream_id}};
}

json adoption_at(store::Db& db, std::string_view proposal_id, std::string_view stream_id,
                 const store::Instant& checked_at) {
  const auto started = parse_text(
      db.query_value("SELECT started_at FROM streams WHERE id = ?1", {Value(stream_id)}).text_or_null());
  const auto accepted = parse_text(acceptance_time(db, proposal_id));
  json result = {{"started_at", time_or_null(started)},
                 {"decided_at", time_or_null(accepted)},
                 {"deadline", nullptr},
                 {"checked_at", whole_seconds_text(store::to_utc(checked_at))}};
  if (!started || !accepted) {
    result["status"] = "unknown";
    result["reason"] = "adoption_timing_unavailable";
    return result;
  }
  const store::Instant deadline = store::add_seconds(*started, EXPERIMENT_ADOPTION_WINDOW_SECONDS);
  result["deadline"] = whole_seconds_text(deadline);
  const store::Instant reservation_start = store::add_seconds(checked_at, -EXPERIMENT_RESERVATION_MAX_AGE_SECONDS);
  if (later(*accepted, deadline)) {
    result["status"] = "blocked";
    result["reason"] = "current_stream_past_adoption_window";
  } else if (later(checked_at, deadline)) {
    result["status"] = "blocked";
    result["reason"] = "current_stream_past_binding_window";
  } else if (later(reservation_start, *accepted)) {
    result["status"] = "blocked";
    result["reason"] = "acceptance_too_old_for_stream";
    result["reservation_start"] = whole_seconds_text(store::to_utc(reservation_start));
  } else {
    result["status"] = "eligible";
    result["reason"] = "accepted_before_adoption_deadline";
  }
  return result;
}

}  // namespace

json experiment_adoption_status(store::Db& db, std::string_view proposal_id, std::string_view stream_id) {
  return adoption_at(db, proposal_id, stream_id, store::now_utc());
}

json existing_binding_status(store::Db& db, const json& proposal, const json& stream) {
  const auto started = parse_text(store::json_member(stream, "started_at"));
  const auto bound = parse_text(store::json_member(proposal, "experiment_bound_at"));
  const json& id = store::json_member(proposal, "id");
  const auto accepted = id.is_string() ? parse_text(acceptance_time(db, id.get<std::string>())) : std::nullopt;
  if (!started || !bound || !accepted) return {{"status", "invalid"}, {"reason", "binding_timing_unavailable"}};
  if (later(*accepted, *bound)) return {{"status", "invalid"}, {"reason", "binding_precedes_acceptance"}};
  const store::Instant deadline = store::add_seconds(*started, EXPERIMENT_ADOPTION_WINDOW_SECONDS);
  if (later(*accepted, deadline) || later(*bound, deadline)) {
    return {{"status", "invalid"}, {"reason", "binding_outside_adoption_window"}};
  }
  const store::Instant reservation_start = store::add_seconds(*bound, -EXPERIMENT_RESERVATION_MAX_AGE_SECONDS);
  if (later(reservation_start, *accepted)) {
    return {{"status", "invalid"},
            {"reason", "acceptance_too_old_for_stream"},
            {"started_at", whole_seconds_text(*started)},
            {"decided_at", whole_seconds_text(*accepted)},
            {"reservation_start", whole_seconds_text(reservation_start)}};
  }
  return {{"status", "valid"},
          {"reason", "accepted_and_bound_within_adoption_window"},
          {"started_at", whole_seconds_text(*started)},
          {"decided_at", whole_seconds_text(*accepted)},
          {"bound_at", whole_seconds_text(*bound)},
          {"deadline", whole_seconds_text(deadline)}};
}

std::vector<std::string> verified_current_stream_ids(store::Db& db, std::optional<store::Instant> checked_at) {
  const store::Instant at = checked_at ? *checked_at : store::now_utc();
  const store::SqlCondition own = store::own_stream_session_filter(db, "s");
  const std::vector<store::Row> rows = db.query(
      "SELECT r.stream_id, r.owner_pid, r.heartbeat_at FROM live_capture_runs r JOIN streams s ON s.id = r.stream_id"
      // Spelled as the open-run index's condition, so only open runs are read.
      " WHERE (r.ended_at IS NULL OR r.ended_at = '') AND COALESCE(s.ended_at, '') = '' AND " +
          own.sql + " ORDER BY r.heartbeat_at DESC, r.rowid DESC",
      store::Params(own.params));
  std::vector<std::string> ids;
  for (const store::Row& row : rows) {
    if (!row["owner_pid"].is_integer() || !platform::process_is_alive(row["owner_pid"].as_int())) continue;
    const auto heartbeat = parse_text(row["heartbeat_at"].text_or_null());
    if (!heartbeat) continue;
    const double age = store::seconds_between(*heartbeat, at);
    if (age < -VERIFIED_LIVE_FUTURE_SKEW_SECONDS || age > VERIFIED_LIVE_HEARTBEAT_MAX_AGE_SECONDS) continue;
    const std::string id = row["stream_id"].as_text();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

json bind_experiment(store::Db& db, std::string_view proposal_id, std::string_view stream_id, std::string_view source) {
  begin_immediate(db);
  try {
    const auto proposal = db.query_one("SELECT * FROM proposals WHERE id = ?1", {Value(proposal_id)});
    if (!proposal) throw ValueError(fmt::format("Proposal not found: {}", proposal_id));
    const std::string status = (*proposal)["status"].text_or_null().value_or("");
    if (!is_learning_status(status)) {
      throw ValueError(fmt::format("Proposal {} is {}; only accepted experiments can be bound.", proposal_id, status));
    }
    const store::SqlCondition own = store::own_stream_session_filter(db, "s");
    std::vector<Value> params = {Value(stream_id)};
    params.insert(params.end(), own.params.begin(), own.params.end());
    const auto stream = db.query_one("SELECT s.* FROM streams s WHERE s.id = ? AND " + own.sql, store::Params(params));
    if (!stream) throw ValueError(fmt::format("Stream {} is not a verified own-channel stream.", stream_id));
    std::string stream_category = (*stream)["opening_category"].text_or_null().value_or("");
    if (stream_category.empty()) stream_category = (*stream)["category"].text_or_null().value_or("");
    const json stream_category_json = stream_category.empty() ? json(nullptr) : json(stream_category);

    const json proposal_json = proposal->to_json();
    const std::optional<std::string> target = proposal_target_category(proposal_json);
    const std::optional<std::string> stored_source = (*proposal)["experiment_binding_source"].text_or_null();
    const std::string effective_source =
        stored_source && !stored_source->empty() ? *stored_source : std::string(source);
    const std::optional<std::string> bound_to = (*proposal)["target_stream_id"].text_or_null();
    const bool already_bound = bound_to && !bound_to->empty();
    const char* refused = already_bound ? "invalid_binding" : "unbound";

    if (is_automatic(effective_source) && !target) {
      db.commit();
      json result = binding_result(refused, std::string(proposal_id), nullptr);
      result["reason"] = "target_category_unavailable";
      result["source"] = effective_source;
      result["stream_category"] = stream_category_json;
      return result;
    }
    if (target && !categories_match(*target, stream_category)) {
      db.commit();
      json result = binding_result(refused, std::string(proposal_id), nullptr);
      result["reason"] = "target_category_mismatch";
      result["source"] = effective_source;
      result["target_category"] = *target;
      result["stream_category"] = stream_category_json;
      return result;
    }
    const Value conflict = db.query_value(
        "SELECT id FROM proposals WHERE target_stream_id = ?1 AND id != ?2"
        " AND status IN ('accepted', 'partially_accepted') ORDER BY rowid LIMIT 1",
        {Value(stream_id), Value(proposal_id)});
    if (!conflict.is_null()) {
      throw ValueError(
          fmt::format("Stream {} is already bound to learning proposal {}.", stream_id, conflict.as_text()));
    }
    if (already_bound) {
      if (*bound_to != stream_id) {
        throw ValueError(
            fmt::format("Proposal {} is already bound to {}; refusing to rebind.", proposal_id, *bound_to));
      }
      const json validation = existing_binding_status(db, proposal_json, stream->to_json());
      db.commit();
      if (validation["status"] != "valid") {
        json result = binding_result("invalid_binding", std::string(proposal_id), nullptr);
        result["reason"] = validation["reason"];
        result["source"] = effective_source;
        result["binding_validation"] = validation;
        return result;
      }
      json result = binding_result("already_bound", std::string(proposal_id), std::string(stream_id));
      result["source"] = effective_source;
      result["bound_at"] = (*proposal)["experiment_bound_at"].to_json();
      result["binding_validation"] = validation;
      return result;
    }
    const json adoption = experiment_adoption_status(db, proposal_id, stream_id);
    if (adoption["status"] != "eligible") {
      db.commit();
      json result = binding_result("unbound", std::string(proposal_id), nullptr);
      result["reason"] = adoption["reason"];
      result["source"] = std::string(source);
      result["adoption"] = adoption;
      return result;
    }
    const std::string bound_at = store::now_iso();
    const std::int64_t changed = db.execute(
        "UPDATE proposals SET target_stream_id = ?1, experiment_bound_at = ?2, experiment_binding_source = ?3"
        " WHERE id = ?4 AND (target_stream_id IS NULL OR target_stream_id = '')"
        " AND status IN ('accepted', 'partially_accepted')",
        {Value(stream_id), Value(bound_at), Value(source), Value(proposal_id)});
    if (changed != 1) throw Error(fmt::format("Proposal {} changed while binding; retry the operation.", proposal_id));
    db.commit();
    json result = binding_result("bound", std::string(proposal_id), std::string(stream_id));
    result["source"] = std::string(source);
    result["bound_at"] = bound_at;
    return result;
  } catch (...) {
    db.rollback();
    throw;
  }
}

json bind_experiment_to_current_stream(store::Db& db, std::string_view proposal_id) {
  const std::vector<std::string> streams = verified_current_stream_ids(db);
  if (streams.size() != 1) {
    json result = binding_result("unbound", std::string(proposal_id), nullptr);
    result["reason"] = streams.empty() ? "no_verified_current_stream" : "multiple_verified_current_streams";
    return result;
  }
  return bind_experiment(db, proposal_id, streams.front(), "current_live_stream");
}

json bind_single_active_experiment_to_stream(store::Db& db, std::string_view stream_id) {
  std::vector<std::string> unbound;
  for (const json& record : active_experiments(db, 20)) {
    const json& target = record["target_stream_id"];
    if (target.is_string() && !target.get_ref<const std::string&>().empty()) continue;
    unbound.push_back(record["id"].get<std::string>());
  }
  json result = binding_result("unbound", nullptr, std::string(stream_id));
  if (unbound.empty()) {
    result["reason"] = "no_single_unbound_experiment";
    return result;
  }
  std::vector<std::string> eligible;
  std::string single_reason;
  for (const std::string& id : unbound) {
    const json adoption = experiment_adoption_status(db, id, stream_id);
    if (adoption["status"] == "eligible") eligible.push_back(id);
    single_reason = adoption["reason"].get<std::string>();
  }
  if (eligible.size() == 1) return bind_experiment(db, eligible.front(), stream_id, "live_monitor");
  if (unbound.size() == 1) {
    result["reason"] = single_reason;
  } else if (eligible.size() > 1) {
    result["reason"] = "multiple_unbound_experiments";
  } else {
    result["reason"] = "no_single_eligible_unbound_experiment";
  }
  return result;
}

}  // namespace corvane::strategy
