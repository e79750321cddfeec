#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::shorts {

inline constexpr double MIN_RECOMMENDED_REVIEW_SCORE = 0.55;

// Axis name and weight, in display order; the weights add up to 1.0.
inline constexpr std::array<std::pair<const char*, double>, 7> SHORT_SCORE_AXIS_WEIGHTS{{
    {"hook_score", 0.18},
    {"flow_score", 0.16},
    {"reaction_score", 0.20},
    {"audio_emotion_score", 0.10},
    {"visual_score", 0.10},
    {"topic_fit_score", 0.14},
    {"past_outcome_score", 0.12},
}};

double clamp(double value, double low, double high);

// "HH:MM:SS" with at least two digits each; negatives show as 00:00:00.
std::string format_offset(const nlohmann::json& seconds);
// The address with "?t=1h2m5s"; null without an address.
nlohmann::json vod_timestamp_url(const nlohmann::json& address, const nlohmann::json& seconds);

std::string clean_candidate_title(std::string_view text);
bool candidate_title_is_low_information(std::string_view text);

nlohmann::json explainable_short_score(const nlohmann::json& candidate);
// Reference time as epoch microseconds; absent means now.
nlohmann::json candidate_review_score(const nlohmann::json& candidate,
                                      std::optional<std::int64_t> reference_micros = std::nullopt);
bool candidate_is_recommended(const nlohmann::json& review);

}  // namespace corvane::shorts
