#pragma once
// Text copied from two panels of the Japanese creator dashboard (a past stream's
// summary and the go-live notification statistics): labels and values on one line
// or on following lines, comparisons with the previous stream mixed in, full-width
// digits, month-day dates without a year (read in Japan time).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/signals/dashboard_values.h"
#include "corvane/store/timeutil.h"

namespace corvane::signals {

// Japan time: nine hours ahead of UTC, no daylight saving.
inline constexpr int JST_OFFSET_SECONDS = 9 * 3600;

using LabelList = std::span<const std::string_view>;

// Line breaks made "\n"; full-width digits, "，", "．" and "％" made ASCII.
std::string normalize_dashboard_text(std::string_view text);
// The normalised text's lines, trimmed, empty ones dropped.
std::vector<std::string> dashboard_lines(std::string_view normalized_text);

// The stream summary record (title, category, started_at, ended_at (null),
// duration_seconds, avg_viewers, peak_viewers, chat_count, unique_chatters,
// follower_count, source_text), or null when the text is no summary panel or holds
// no figure.
nlohmann::json parse_stream_summary_dashboard_text(std::string_view text);
// The same, counting the figures left empty because they did not fit their type.
nlohmann::json parse_stream_summary_dashboard_text(std::string_view text, DroppedFigures& dropped);
// The notification record (external_id, sent_at, stream_title, sent_count,
// click_count, engaged_count, followers_notifications_on, total_followers,
// notification_reach_rate, source_text), or null.
nlohmann::json parse_notification_dashboard_text(std::string_view text);
nlohmann::json parse_notification_dashboard_text(std::string_view text, DroppedFigures& dropped);

// "1月5日 20:00" as the latest such Japan time of the reference's year or the four
// before it that is not more than five minutes after the reference (default now):
// "2025-01-05T20:00:00+09:00". Null without a month, day and time, or when no year
// has that date.
std::optional<std::string> parse_japanese_month_day_time(std::string_view text,
                                                         std::optional<store::Instant> reference = std::nullopt);
// "2時間30分" -> 9000; without Japanese units, the duration text rules ("2:30:00").
std::optional<std::int64_t> parse_stream_duration_value(std::optional<std::string_view> text,
                                                        DroppedFigures* dropped = nullptr);

// The "hist:" id of a summary's stream (its metric row is "summary-text:" and it).
std::string stream_summary_external_id(const nlohmann::json& summary);

// ---- steps of the parsers --------------------------------------------------------------
std::optional<std::string> stream_summary_title(const std::vector<std::string>& lines);
std::optional<std::string> metric_text_after_labels(const std::vector<std::string>& lines, LabelList labels);
bool is_stream_summary_label_tail(std::string_view text);
bool is_stream_summary_value_label(std::string_view text);
std::optional<std::int64_t> metric_number_after_label(const std::vector<std::string>& lines, std::string_view label,
                                                      DroppedFigures* dropped = nullptr);
std::optional<double> metric_rate_after_label(const std::vector<std::string>& lines, std::string_view label,
                                              DroppedFigures* dropped = nullptr);

}  // namespace corvane::signals
