#pragma once
// What a stream achieved, what the channel's earlier comparable streams achieved
// (the baseline), and how far the one lies from the other. Only figures whose
// coverage makes them comparable count. Missing data never fails here: unknown
// streams, unreadable JSON or times give nulls and zero counts; store errors pass on.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::strategy {

inline constexpr std::array<std::string_view, 13> OUTCOME_METRIC_PRIORITY = {
    "avg_viewers",
    "messages_per_minute",
    "first_15min_messages_per_minute",
    "first_15min_unique_chatters",
    "first_15min_chat_count",
    "unique_chatters",
    "chat_count",
    "peak_viewers",
    "follower_delta",
    "clip_count",
    "clip_views",
    "notification_engagement_rate",
    "notification_click_through_rate",
};
inline constexpr int MIN_BASELINE_SESSION_COUNT = 3;
inline constexpr std::array<std::string_view, 9> STREAM_REVIEW_METRICS = {
    "avg_viewers",     "peak_viewers",   "messages_per_minute", "first_15min_messages_per_minute",
    "first_15min_unique_chatters", "unique_chatters", "follower_delta", "clip_count", "clip_views",
};
inline constexpr double FOLLOWER_BOUNDARY_TOLERANCE_SECONDS = 300;
inline constexpr double REVIEW_SCORE_THRESHOLD = 0.1;

// ---- per stream -------------------------------------------------------------------

// The 13 outcome metrics and `chat_rate` (= chat_count) of one stream. With `sync`,
// rebuilds all sessions first (no commit).
nlohmann::json actual_for_stream(store::Db& db, std::string_view stream_id, bool sync = true);

// The baseline record of the stream (or of no stream: every ended session counts).
nlohmann::json baseline_for_stream(store::Db& db, const std::optional<std::string>& stream_id, bool sync = true);

// {status, declared_category, observed_categories, effective_category}.
nlohmann::json stream_category_context_profile(store::Db& db, const std::optional<std::string>& stream_id,
                                               const std::optional<std::string>& declared_category);

// Baselines over ended sessions, and over imported dashboard figures of ended streams.
nlohmann::json session_baseline(store::Db& db, const std::optional<std::string>& stream_id,
                                const std::optional<std::string>& category);
nlohmann::json metric_baseline(store::Db& db, const std::optional<std::string>& stream_id,
                               const std::optional<std::string>& category);
// Medians, `chat_rate`, `sample_count` and `metric_sample_counts` of the rows.
nlohmann::json summarize_baseline_rows(const nlohmann::json& rows);

// A session row (as read from stream_sessions) with its figures checked against
// their coverage and the five auxiliary metrics added.
nlohmann::json session_outcome_values(store::Db& db, const nlohmann::json& session);

// {follower_delta, clip_count, clip_views, notification_engagement_rate,
// notification_click_through_rate}; all null for an empty id.
nlohmann::json stream_auxiliary_metrics(store::Db& db, std::string_view stream_id);

// Stream id -> {clip_count, clip_view_count, clip_views} for streams with matched clips.
nlohmann::json stream_clip_metric_summaries(store::Db& db, const std::vector<std::string>& stream_ids);
bool stream_clip_collection_observed(store::Db& db, std::string_view stream_id);
// End checkpoint count minus start checkpoint count, or null.
nlohmann::json collection_follower_delta(store::Db& db, std::string_view stream_id,
                                         double tolerance_seconds = FOLLOWER_BOUNDARY_TOLERANCE_SECONDS);

// ---- comparison (pure) ------------------------------------------------------------

// The outcome metrics, in priority order, whose value in the record is not null.
std::vector<std::string> comparable_metric_names(const nlohmann::json& record);
// (actual - baseline) / baseline to 4 decimals; null when either is null or the baseline is 0.
nlohmann::json effectiveness(const nlohmann::json& actual, const nlohmann::json& baseline);
// Requested names (a list, or null) trimmed, lower-cased, aliases resolved; unknown
// and repeated names dropped.
std::vector<std::string> normalize_outcome_metrics(const nlohmann::json& names);
// The first requested metric (all 13 when none) with a score and enough baseline values.
nlohmann::json outcome_effectiveness(const nlohmann::json& actual, const nlohmann::json& baseline,
                                     const nlohmann::json& requested_metrics = nullptr);

// ---- the latest stream review -----------------------------------------------------

// The descriptive review of the latest ended own session, or null when there is none.
nlohmann::json latest_completed_stream_review(store::Db& db, bool sync = true);

}  // namespace corvane::strategy
