// The transcription state of candidates and its counts for the shorts status.
#include "corvane/shorts/candidate_transcription.h"

#include "corvane/shorts/transcript_alignment.h"
#include "corvane/store/json.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

using nlohmann::json;

namespace {

const json& error_map(const json& evidence) { return store::json_member(evidence, "speech_transcription_error"); }

bool not_retryable(const json& error) {
  const json& retryable = store::json_member(error, "retryable");
  return retryable.is_boolean() && !retryable.get<bool>();
}

}  // namespace

bool transcription_retry_is_due(const json& evidence, const std::optional<store::Instant>& reference) {
  const json& error = error_map(evidence);
  if (!error.is_object()) return true;
  if (not_retryable(error)) return false;
  const json& attempted = store::json_member(error, "attempted_at");
  if (!attempted.is_string()) return true;
  const auto at = store::parse_datetime(attempted.get<std::string>());
  if (!at) return true;
  const store::Instant now = reference ? *reference : store::now_utc();
  return store::seconds_between(*at, now) >= ENRICHMENT_RETRY_SECONDS;
}

std::string candidate_transcription_state(const json& candidate, const json& evidence,
                                          const std::optional<store::Instant>& reference) {
  const json& transcript = store::json_member(evidence, "speech_transcript");
  if (store::json_member(transcript, "status") == "observed") return "observed";
  const json& error = error_map(evidence);
  if (error.is_object() && not_retryable(error)) return "terminal_failure";
  if (error.is_object() && !transcription_retry_is_due(evidence, reference)) return "retry_waiting";
  if (existing_candidate_clip_id(candidate, evidence).is_null()) return "no_clip_source";
  return "ready";
}

json candidate_transcription_coverage(store::Db& db) {
  json out = {{"transcribed_candidates", 0},
              {"transcription_unavailable_candidates", 0},
              {"transcription_retry_waiting_candidates", 0},
              {"candidates_without_existing_clip_source", 0},
              {"transcription_ready_candidates", 0}};
  const store::Instant now = store::now_utc();
  db.each(
      "SELECT c.evidence_json, cl.platform_clip_id FROM short_candidates c"
      " LEFT JOIN clips cl ON cl.id = c.source_clip_id WHERE c.status = 'proposed'",
      {}, [&](const store::Row& row) {
        json evidence = store::json_loads(row["evidence_json"].text_or_null().value_or(""), json::object());
        if (!evidence.is_object()) evidence = json::object();
        const json candidate = {{"platform_clip_id", row["platform_clip_id"].to_json()}};
        const std::string state = candidate_transcription_state(candidate, evidence, now);
        const char* key = state == "observed"           ? "transcribed_candidates"
                          : state == "terminal_failure" ? "transcription_unavailable_candidates"
                          : state == "retry_waiting"    ? "transcription_retry_waiting_candidates"
                          : state == "no_clip_source"   ? "candidates_without_existing_clip_source"
                                                        : "transcription_ready_candidates";
        out[key] = out[key].get<long long>() + 1;
      });
  return out;
}

}  // namespace corvane::shorts
