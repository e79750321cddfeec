#pragma once
// Where a short candidate's background transcription stands: observed, failed for
// good, waiting for its retry, without an existing clip to transcribe, or ready.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::shorts {

inline constexpr double ENRICHMENT_RETRY_SECONDS = 21600;

// Nothing for the reference time means now.
bool transcription_retry_is_due(const nlohmann::json& evidence,
                                const std::optional<store::Instant>& reference = std::nullopt);
// "observed", "terminal_failure", "retry_waiting", "no_clip_source" or "ready".
// `candidate` carries the source clip's `platform_clip_id` when there is one.
std::string candidate_transcription_state(const nlohmann::json& candidate, const nlohmann::json& evidence,
                                          const std::optional<store::Instant>& reference = std::nullopt);
// The five counts over the "proposed" candidates.
nlohmann::json candidate_transcription_coverage(store::Db& db);

}  // namespace corvane::shorts
