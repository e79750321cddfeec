#pragma once

#include <nlohmann/json.hpp>

namespace corvane::shorts {

// {content_summary, summary_basis, summary_confidence}: what happens in the
// candidate, in Japanese, from its speech transcript, title and nearby chat.
nlohmann::json candidate_content_summary(const nlohmann::json& candidate);

}  // namespace corvane::shorts
