#pragma once
// Scoring of proposal records: the four signal components of the signal behind a
// proposal (an outside item, a clip, a trend topic, the channel's own history or a
// prior), blended with the next-stream intent, weighted into an observed score,
// discounted for unknown components, and turned into a confidence capped by the data
// quality of the inputs and by market fit. Also the source availability record, the
// semantic fields of proposals no AI tool reviewed, and the outcome metric names a
// success-metric text names. Pure functions of the record, the strategy context and
// the clock; nothing touches the store or throws on odd values.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::strategy {

struct ScoreWeight {
  std::string_view component;
  double weight;
};

inline constexpr std::array<ScoreWeight, 4> INITIAL_SCORE_WEIGHTS = {{
    {"market_score", 0.45},
    {"channel_fit_score", 0.25},
    {"freshness_score", 0.15},
    {"feasibility_score", 0.15},
}};

inline constexpr double DEFAULT_CONFIDENCE_BASE = 0.35;

// Outcome metric names recognised in success-metric texts, in the order they are listed.
inline constexpr auto OUTCOME_METRIC_NAMES = std::to_array<std::string_view>({
    "first_15min_messages_per_minute",
    "first_15min_unique_chatters",
    "messages_per_minute",
    "unique_chatters",
    "avg_viewers",
    "peak_viewers",
    "follower_delta",
    "clip_count",
    "clip_views",
    "notification_engagement_rate",
    "notification_click_through_rate",
});

using Component = std::optional<double>;
using Weights = std::span<const ScoreWeight>;

// ---- whole proposals ----

// The scored copy of a proposal; `components` holds the four signal components.
nlohmann::json apply_scoring_metadata(const nlohmann::json& proposal, const nlohmann::json& context,
                                      const nlohmann::json& components);
// Scored with the components its evidence implies.
nlohmann::json ensure_proposal_metadata(const nlohmann::json& proposal, const nlohmann::json& context);
nlohmann::json infer_components_from_evidence(const nlohmann::json& proposal, const nlohmann::json& context);

// ---- signal components: {market_score, channel_fit_score, freshness_score, feasibility_score} ----

nlohmann::json score_external_item(const nlohmann::json& item, const nlohmann::json& context);
nlohmann::json score_clip_signal(const nlohmann::json& clip, const nlohmann::json& context);
nlohmann::json score_trend_topic(const nlohmann::json& topic, const nlohmann::json& context);
nlohmann::json score_channel_history(const nlohmann::json& context);

// ---- availability and data quality ----

nlohmann::json source_availability_from_context(const nlohmann::json& context);
nlohmann::json market_signal_usage(const nlohmann::json& proposal, const nlohmann::json& context,
                                   const nlohmann::json& components);
// "high", "medium", "low" or "blocked".
std::string data_quality_from_context(const nlohmann::json& context, const nlohmann::json& availability);
std::string proposal_data_quality(const nlohmann::json& proposal, const nlohmann::json& context,
                                  const nlohmann::json& availability, double coverage);
// The confidence cap of a data-quality level; unknown levels take the "low" cap.
double data_quality_cap(std::string_view level);

// ---- formulas ----

Component channel_fit_prior(const nlohmann::json& context);
Component feasibility_score_for_category(const nlohmann::json& category);
Component freshness_score(const nlohmann::json& time);
Component normalize_score(const nlohmann::json& value, double scale = 100);
// A number, true/false (1/0) or a text reading as a number; else nothing.
Component component_value(const nlohmann::json& value);
Component weighted_component_score(const nlohmann::json& components, Weights weights = INITIAL_SCORE_WEIGHTS);
double score_component_coverage(const nlohmann::json& components, Weights weights = INITIAL_SCORE_WEIGHTS);
double uncertainty_multiplier_for_coverage(double coverage);
double confidence_from_score(Component score, std::string_view data_quality,
                             double fallback = DEFAULT_CONFIDENCE_BASE);
double apply_market_fit_cap(double confidence, const nlohmann::json& components);
// Every number rounded to four decimals; other values unchanged.
nlohmann::json round_components(const nlohmann::json& components);
Component max_optional(Component left, Component right);

// ---- texts ----

std::string hypothesis_from_proposal(const nlohmann::json& proposal);
std::vector<std::string> success_metrics_from_text(std::string_view text);

}  // namespace corvane::strategy
