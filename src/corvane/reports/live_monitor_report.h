#pragma once
// The result files of a live-monitor run: the whole result as JSON and a short
// Markdown summary with what to run next.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::reports {

// Sets `report_paths` of the result to both paths (JSON first), then writes
// "live-monitor-latest.json" (no final line end) and "live-monitor-latest.md";
// returns the two paths.
std::vector<std::string> write_live_monitor_reports(nlohmann::json& result);
std::string live_monitor_summary_report(const nlohmann::json& result);
std::vector<std::string> live_monitor_next_commands(const nlohmann::json& result);

}  // namespace corvane::reports
