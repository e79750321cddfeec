#pragma once
// The small formatters every report uses for numbers, percentages, durations and
// scores, and the two collection status lines. An absent input gives an absent
// output unless said otherwise.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::reports {

// A number or numeric text as a real number; nothing otherwise.
std::optional<double> number_of(const nlohmann::json& value);

// 12 for a whole number, else one decimal (12.3).
std::optional<std::string> format_number(const nlohmann::json& value);
// A magnitude of at most 1 is a fraction (0.5 -> "50.0%"), a larger one a
// percentage already (12 -> "12.0%").
std::optional<std::string> format_percent(const nlohmann::json& value);
// Whole hours and minutes: "2h05m", "45m"; seconds dropped.
std::optional<std::string> format_duration(const nlohmann::json& seconds);
// Two decimals, "missing" when absent.
std::string format_score_component(const nlohmann::json& value);
// Times 100 with a sign and one decimal ("+12.3%"), "missing" when absent.
std::string format_signed_score(const nlohmann::json& value);
// Appends name "=" value when the value is present; a stored value is written as
// stored (whole numbers as digits, texts as they are).
void append_metric(std::vector<std::string>& metrics, std::string_view name, const nlohmann::json& value);
void append_metric(std::vector<std::string>& metrics, std::string_view name, const std::optional<std::string>& text);

// "unlinked Twitch chat: total=... safely_linkable=... no_matching_session=...
// ambiguous=... invalid_time=..." from a readiness counts map.
std::string format_unlinked_chat_status(const nlohmann::json& counts);
// "EventSub projection: applied=... skipped=... pending=... errors=...
// legacy_unknown=... skipped_without_reason=... unlinked_stream_boundaries=...".
std::string format_eventsub_projection_status(const nlohmann::json& counts);

// The texts joined by `separator`.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// A notification row's figures as "name=value" items (sent, opened, open_rate,
// clicked, ctr, engaged, engagement, notification_enabled, reach), each only when
// present; `sent` is the sent figure the caller chose.
std::vector<std::string> notification_metric_items(const nlohmann::json& row, const nlohmann::json& sent);

}  // namespace corvane::reports
