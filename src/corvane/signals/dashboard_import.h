#pragma once
// Storing what the dashboard exports and pasted panels hold: each imported stream
// summary or go-live notification is matched to the local stream it belongs to (by
// id, archive video, or title and start time, never by a guess between two), the
// stream and its summary metric are stored with the mark that it is the channel's
// own, and the notification is stored. A repeated import updates the rows of the
// first one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/signals/dashboard_values.h"
#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::signals {

inline constexpr std::string_view DASHBOARD_CSV_SOURCE_NAME = "creator_dashboard_csv";
inline constexpr std::string_view DASHBOARD_TEXT_SOURCE_NAME = "creator_dashboard_text";
inline constexpr std::string_view NOTIFICATION_ENGAGEMENT_DATA = "go_live_notification_engagement";
inline constexpr std::string_view NOTIFICATION_ENGAGEMENT_SOURCE = "twitch_helix";

// ---- import operations (each commits what it stored) ------------------------------------
// The forms taking DroppedFigures add the figures they left empty because the number
// written did not fit its type; what they store is the same.

std::int64_t import_stream_analytics_csv(store::Db& db, const std::filesystem::path& path,
                                         std::string_view source_name = DASHBOARD_CSV_SOURCE_NAME);
// The same import with the rows it passed over: totals lines ("合計", "Total"), and
// rows that name no stream (neither a readable start nor a stream id).
struct StreamAnalyticsCsvImport {
  std::int64_t imported = 0;
  std::int64_t skipped_totals = 0;
  std::int64_t skipped_unplaced = 0;
  DroppedFigures dropped;
};
StreamAnalyticsCsvImport import_stream_analytics_csv_counts(store::Db& db, const std::filesystem::path& path,
                                                            std::string_view source_name = DASHBOARD_CSV_SOURCE_NAME);
// "-" reads standard input.
std::int64_t import_stream_analytics_text(store::Db& db, const std::filesystem::path& path,
                                          std::string_view source_name = DASHBOARD_TEXT_SOURCE_NAME);
std::int64_t import_stream_analytics_text(store::Db& db, const std::filesystem::path& path,
                                          std::string_view source_name, DroppedFigures& dropped);
// 1 when the text is a stream summary and was stored, else 0 (nothing written).
std::int64_t import_stream_analytics_text_content(store::Db& db, std::string_view text,
                                                  std::string_view source_name = DASHBOARD_TEXT_SOURCE_NAME);
std::int64_t import_stream_analytics_text_content(store::Db& db, std::string_view text, std::string_view source_name,
                                                  DroppedFigures& dropped);
std::int64_t import_notification_csv(store::Db& db, const std::filesystem::path& path,
                                     std::string_view source_name = DASHBOARD_CSV_SOURCE_NAME);
std::int64_t import_notification_csv(store::Db& db, const std::filesystem::path& path, std::string_view source_name,
                                     DroppedFigures& dropped);
std::int64_t import_notification_text(store::Db& db, const std::filesystem::path& path,
                                      std::string_view source_name = DASHBOARD_TEXT_SOURCE_NAME);
std::int64_t import_notification_text(store::Db& db, const std::filesystem::path& path,
                                      std::string_view source_name, DroppedFigures& dropped);
std::int64_t import_notification_text_content(store::Db& db, std::string_view text,
                                              std::string_view source_name = DASHBOARD_TEXT_SOURCE_NAME);
std::int64_t import_notification_text_content(store::Db& db, std::string_view text, std::string_view source_name,
                                              DroppedFigures& dropped);

// ---- matching (none of these writes) --------------------------------------------------

using OptText = std::optional<std::string_view>;

// The stream whose id is the value, else the Twitch stream with that platform id.
std::optional<std::string> existing_stream_id(store::Db& db, OptText value);
std::optional<std::string> resolve_analytics_stream_id(store::Db& db, OptText explicit_id, OptText title,
                                                       OptText started_at, std::optional<std::int64_t> duration);
std::optional<std::string> resolve_analytics_stream_by_title_time(store::Db& db, OptText title, OptText started_at,
                                                                  std::optional<std::int64_t> duration,
                                                                  double max_start_delta = 600,
                                                                  double max_duration_delta = 600);

struct ImportedStreamMatch {
  double start_delta_seconds;  // absolute
  std::string created_at;      // "" when null
  std::string stream_id;
  friend bool operator==(const ImportedStreamMatch&, const ImportedStreamMatch&) = default;
};
// Earlier imported streams of the same title near the start, nearest first.
std::vector<ImportedStreamMatch> imported_analytics_stream_title_time_matches(store::Db& db, OptText title,
                                                                              OptText started_at,
                                                                              std::optional<std::int64_t> duration,
                                                                              double max_start_delta = 600,
                                                                              double max_duration_delta = 600);
std::optional<std::string> resolve_imported_analytics_stream_by_title_time(store::Db& db, OptText title,
                                                                           OptText started_at,
                                                                           std::optional<std::int64_t> duration,
                                                                           double max_start_delta = 600,
                                                                           double max_duration_delta = 600);
std::optional<std::string> resolve_notification_stream_by_title_time(store::Db& db, OptText title, OptText sent_at,
                                                                     double max_start_delta = 600);

// White-space runs made one blank, trimmed, lower-cased; null when empty.
std::optional<std::string> normalize_match_text(OptText text);
// The UTC day of the time (a naive time's own day) and the days before and after.
std::vector<std::string> nearby_calendar_date_keys(const store::Instant& time);
// a - b in seconds; a naive time is read in the other's offset.
double datetime_delta_seconds(const store::Instant& a, const store::Instant& b);

// ---- storing (none of these commits) ----------------------------------------------------

void merge_matching_imported_analytics_streams(store::Db& db, std::string_view canonical_stream_id, OptText title,
                                               OptText started_at, std::optional<std::int64_t> duration);
// The given end, else start + duration in the start's offset (a naive start read
// as UTC); null without a positive duration or a readable start.
std::optional<std::string> completed_stream_end(OptText started_at, OptText ended_at,
                                                std::optional<std::int64_t> duration);
void update_historical_stream(store::Db& db, std::string_view stream_id, std::string_view source_name, OptText title,
                              OptText category, OptText started_at, OptText ended_at,
                              std::optional<std::int64_t> duration, const nlohmann::json& raw);
std::string upsert_historical_stream(store::Db& db, std::string_view source_name, std::string_view platform_stream_id,
                                     OptText title, OptText category, OptText started_at, OptText ended_at,
                                     std::optional<std::int64_t> duration, const nlohmann::json& raw);
// The raw record with the ownership mark for the two dashboard source names.
nlohmann::json verified_import_ownership(const nlohmann::json& raw, std::string_view source_name);

struct HistoricalMetric {
  std::optional<std::int64_t> viewer_count;
  std::optional<double> avg_viewers;
  std::optional<std::int64_t> peak_viewers, chat_count, unique_chatters, follower_count;
};
void upsert_historical_stream_metric(store::Db& db, std::string_view source_name, std::string_view external_id,
                                     std::string_view stream_id, std::string_view captured_at,
                                     const HistoricalMetric& figures, std::optional<std::string> raw_json);

}  // namespace corvane::signals
