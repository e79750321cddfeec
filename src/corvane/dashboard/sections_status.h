#pragma once
// The dashboard's status sections: today's operations, the latest stream review,
// the pasted-text import, the next-stream premise, the next actions, the AI
// semantic review and the competitor watchlist. Each turns parts of the
// dashboard state into an HTML fragment; every stored value is escaped.
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::dashboard {

std::string daily_refresh_display(const nlohmann::json& status);
std::string ombrel_backup_display(const nlohmann::json& status);
std::string next_stream_source_label(const nlohmann::json& source);
// "平均視聴者", "最大視聴者", ... for a metric of the stream review; other names as given.
std::string review_metric_label(const nlohmann::json& metric);

std::string render_daily_state(const nlohmann::json& readiness, const nlohmann::json& live_monitor,
                               const nlohmann::json& daily_refresh, const nlohmann::json& ombrel_backup);
std::string render_latest_stream_review(const nlohmann::json& review);
// `notice`: {status "ok"|"empty"|"no_match", stream_rows, notification_rows,
// outcome_applied}, or an empty map.
std::string render_dashboard_import(const nlohmann::json& notice);
std::string render_next_stream_context(const nlohmann::json& context);
std::string render_next_actions(const nlohmann::json& readiness, const nlohmann::json& experiments);
std::string render_ai_provider_status(const nlohmann::json& status);
std::string render_competitor_watchlist(const nlohmann::json& channels);

}  // namespace corvane::dashboard
