#pragma once
// The reports that stand beside the daily report: the go-live notification audit,
// the archive-video quality audit with its title terms, the learning notes and the
// import guide.
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::reports {

inline constexpr std::array<std::string_view, 10> NOTIFICATION_AUDIT_COUNT_KEYS = {
    "notifications",   "with_sent_count",  "with_open_count",         "with_open_rate",
    "with_click_count", "with_ctr",        "with_engagement",         "with_stream_link",
    "with_notification_reach", "missing_open_and_ctr"};

inline constexpr std::array<std::string_view, 13> VOD_AUDIT_COUNT_KEYS = {
    "vod_total",
    "vod_archive_total",
    "vod_skeleton_sessions",
    "vod_missing_started_at",
    "vod_missing_duration",
    "vod_other_channel",
    "vod_unknown_channel",
    "vod_non_archive_not_session",
    "vod_non_archive_with_session",
    "vod_sessions_with_avg_or_peak",
    "vod_sessions_with_chat_metrics",
    "market_stream_sessions",
    "stream_sessions_without_metrics",
};

// A counting query's single number; 0 when it gives nothing.
long long scalar_count(store::Db& db, std::string_view sql, store::Params params = {});
inline long long scalar_count(store::Db& db, std::string_view sql, std::initializer_list<store::Value> params) {
  return scalar_count(db, sql, store::Params(params.begin(), params.size()));
}

// Archive-video sessions with viewer figures that no real viewer metric backs.
inline constexpr const char* VOD_SESSIONS_WITH_UNBACKED_VIEWER_FIGURES_SQL =
    "SELECT COUNT(*) FROM stream_sessions ss JOIN twitch_videos v"
    " ON v.local_stream_id = ss.stream_id AND v.video_type = 'archive'"
    " WHERE (ss.avg_viewers IS NOT NULL OR ss.peak_viewers IS NOT NULL)"
    " AND NOT EXISTS (SELECT 1 FROM stream_metrics m WHERE m.stream_id = ss.stream_id"
    "   AND m.source_name <> 'twitch_videos'"
    "   AND (m.viewer_count IS NOT NULL OR m.avg_viewers IS NOT NULL OR m.peak_viewers IS NOT NULL))";

// The same count, read from the store's per-stream tally of viewer-backed
// metrics when it keeps one (one small probe per archived session instead of a
// walk over each session's metric rows).
long long vod_sessions_with_unbacked_viewer_figures(store::Db& db);

// {counts, blockers, recent}.
nlohmann::json notification_audit(store::Db& db, long long limit = 12);
std::string notification_audit_report(store::Db& db, long long limit = 12, bool as_json = false);

// The thirteen counts plus `duration`, `recent_titles`, `repeated_titles`,
// `title_terms`; with `sync` the sessions are rebuilt first (uncommitted).
nlohmann::json vod_quality_audit(store::Db& db, bool sync = true);
std::string vod_quality_report(store::Db& db, long long limit = 12, bool sync = true);

// The terms of a title: runs of at least 2 of [a-z0-9_+#.-] or of kana and CJK
// ideographs, after lower-casing, stop words dropped.
std::vector<std::string> extract_title_terms(std::string_view title);
// The `limit` most frequent terms of the 100 newest archive titles (else of the
// given recent titles), each {term, count}; ties in order of first occurrence.
nlohmann::json title_terms(const nlohmann::json& recent_titles, store::Db& db, long long limit = 12);

// The learning notes that may teach, strongest first.
std::string learning_report(store::Db& db, long long limit = 30);

// The import guide; `scan_items` are {kind, path, reason} maps or null.
std::string import_guide_report(store::Db& db, const nlohmann::json& scan_items = nullptr, long long scan_days = 30);

}  // namespace corvane::reports
