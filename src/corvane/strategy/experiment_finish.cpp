// Finishing an experiment: the checks that its stream is measurable and over, then
// the outcome of the bound stream.
#include <string>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/store/values.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/outcomes.h"

namespace corvane::strategy {

using nlohmann::json;
using store::Value;

namespace {

json finish_result(std::string_view status, std::string_view reason, const json& proposal_id, const json& stream_id,
                   bool apply) {
  return {{"status", status},         {"reason", reason},        {"proposal_id", proposal_id},
          {"stream_id", stream_id},   {"candidates", json::array()}, {"outcome_id", nullptr},
          {"apply", apply}};
}

}  // namespace

json finish_experiment(store::Db& db, const std::optional<std::string>& proposal_id,
                       const std::optional<std::string>& stream_id, bool apply, const std::optional<std::string>& note) {
  const std::optional<std::string> id = proposal_id ? proposal_id : latest_active_experiment_id(db);
  if (!id) {
    json result = finish_result("blocked", "no_active_experiment", nullptr, nullptr, apply);
    result.erase("apply");
    result["message"] = NO_ACTIVE_EXPERIMENT_MESSAGE;
    return result;
  }
  std::optional<std::string> bound;
  if (const auto row = db.query_one("SELECT target_stream_id FROM proposals WHERE id = ?1", {Value(*id)})) {
    bound = (*row)["target_stream_id"].text_or_null();
    if (bound && bound->empty()) bound.reset();
  }
  if (bound) {
    if (const auto outcome = db.query_one(
            "SELECT id, stream_id FROM outcomes WHERE proposal_id = ?1 AND stream_id = ?2"
            " ORDER BY recorded_at DESC, rowid DESC LIMIT 1",
            {Value(*id), Value(*bound)})) {
      json result = finish_result("already_applied", "proposal_already_has_outcome", *id,
                                  (*outcome)["stream_id"].to_json(), apply);
      result["outcome_id"] = (*outcome)["id"].to_json();
      return result;
    }
  }

  std::string candidate;
  std::string reason;
  json candidates;
  if (stream_id) {
    if (bound && *bound != *stream_id) {
      return finish_result("blocked", "proposal_bound_to_different_stream", *id, *stream_id, apply);
    }
    if (metric_ready_session(db, *stream_id).is_null()) {
      throw ValueError(fmt::format("Stream {} is not metric-ready; import Creator Dashboard metrics first.", *stream_id));
    }
    if (const auto existing = existing_outcome_id(db, *id, *stream_id)) {
      json result = finish_result("blocked", "stream_already_has_outcome", *id, *stream_id, apply);
      result["outcome_id"] = *existing;
      return result;
    }
    candidate = *stream_id;
    reason = "explicit_stream_id";
    candidates = json::array({{{"stream_id", candidate}}});
  } else {
    if (!bound) return finish_result("blocked", "experiment_not_bound", *id, nullptr, apply);
    candidates = experiment_candidate_streams(db, *id);
    if (candidates.empty()) return finish_result("blocked", "bound_stream_not_metric_ready", *id, *bound, apply);
    candidate = *bound;
    reason = "bound_metric_ready_stream";
  }

  const auto blocked = [&](std::string_view why) {
    json result = finish_result("blocked", why, *id, candidate, apply);
    result["candidates"] = candidates;
    return result;
  };
  const std::optional<std::string> ended =
      db.query_value("SELECT ended_at FROM streams WHERE id = ?1", {Value(candidate)}).text_or_null();
  if (!ended || ended->empty()) return blocked("stream_not_ended");
  const auto ended_at = store::parse_datetime(*ended);
  if (!ended_at) return blocked("stream_end_timestamp_invalid");
  if (store::epoch_micros(*ended_at) > store::epoch_micros(store::now_utc())) return blocked("stream_end_in_future");

  json result = finish_result("ready", reason, *id, candidate, apply);
  result["candidates"] = candidates;
  if (!apply) return result;

  if (!bound) {
    const json binding = bind_experiment(db, *id, candidate, "explicit_finish");
    const std::string status = binding.value("status", "");
    if (status != "bound" && status != "already_bound") {
      json refused = blocked(binding.contains("reason") && binding["reason"].is_string()
                                 ? binding["reason"].get<std::string>()
                                 : std::string("experiment_binding_failed"));
      refused["binding"] = binding;
      return refused;
    }
  }
  const std::string outcome_id = record_outcome(db, *id, candidate, std::nullopt,
                                                note ? *note : std::string("Finished via experiment workflow."),
                                                "experiment_cli");
  result["status"] = "applied";
  result["outcome_id"] = outcome_id;
  return result;
}

}  // namespace corvane::strategy
