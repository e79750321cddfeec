#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::shorts {

// {content_summary, summary_basis, summary_confidence}: what happens in the
// candidate, in Japanese, from its speech transcript, title and nearby chat.
nlohmann::json candidate_content_summary(const nlohmann::json& candidate);

// The same from a stored row's fields, remembered for the 256 most recent keys
// (listings recompute it for every candidate on every page).
nlohmann::json cached_candidate_content_summary(std::string_view source_kind, std::string_view title,
                                                std::string_view transcript_preview,
                                                std::string_view evidence_json);

}  // namespace corvane::shorts
