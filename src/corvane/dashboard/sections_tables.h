#pragma once
// The lower, tabular sections of the dashboard page: collection coverage per
// stream, recent sessions, notifications, trend topics, source health, recent
// outcomes and open missing data. Absent figures show their coverage or
// "未取得", never 0.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::dashboard {

std::string coverage_label(const nlohmann::json& value);
std::string opening_observation_coverage_label(const nlohmann::json& value);
bool positive_observation(const nlohmann::json& value);
std::optional<std::string> observed_opening_label(const nlohmann::json& value, const nlohmann::json& coverage);
std::string topic_category_label(const nlohmann::json& value);

std::string render_stream_collection_coverage(const nlohmann::json& records);
std::string render_recent_sessions(const nlohmann::json& sessions);
std::string render_notifications(const nlohmann::json& notifications);
std::string render_topics(const nlohmann::json& topics);
std::string render_source_health(const nlohmann::json& sources);
std::string execution_confirmation_controls(const nlohmann::json& outcome_id, const nlohmann::json& status);
std::string render_outcomes(const nlohmann::json& outcomes);
std::string render_missing(const nlohmann::json& items);
// HTML: why a missing-data item is missing, as a page shows it: the AI review's
// failure in the AI provider's words, any other reason as a readable error; with
// `breakable`, with the line-break opportunities of table cells.
std::string missing_reason_html(const nlohmann::json& item, bool breakable = false);

// The daily page (daily_page.cpp): the day's report in Japanese, from the inputs
// of the Markdown report (reports::daily_report_inputs).
std::string render_daily_html(const nlohmann::json& report_inputs);

}  // namespace corvane::dashboard
