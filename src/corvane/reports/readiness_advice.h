#pragma once
// What the streamer is told to do next, from the readiness summary's counts and the
// open missing-data items: next actions, warnings and next commands. Pure functions.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvane::reports {

// `counts` is the readiness summary's counts map (an absent key counts as 0);
// `missing_items` the open missing-data items as maps with `data_name`,
// `attempted_source`, `priority` and `possible_workaround`, in the summary's order.
std::vector<std::string> readiness_actions(const nlohmann::json& counts, const nlohmann::json& missing_items,
                                           bool monitor_running = false);
std::vector<std::string> readiness_warnings(const nlohmann::json& counts, const nlohmann::json& missing_items);
// Command lines beginning "corvane"; none at all while a capture is active.
std::vector<std::string> readiness_next_commands(const nlohmann::json& counts, const nlohmann::json& missing_items,
                                                 bool monitor_running = false, bool capture_active = false);

// `real_metric_sessions` when present, else the creator-dashboard and live-monitor
// metric sessions added up.
long long real_metric_session_count(const nlohmann::json& counts);

// The texts without repeats, the first of equal texts kept in its place.
std::vector<std::string> dedupe_strings(const std::vector<std::string>& items);

}  // namespace corvane::reports
