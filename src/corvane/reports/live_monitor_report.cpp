#include "corvane/reports/live_monitor_report.h"

#include "corvane/reports/report_text.h"
#include "corvane/reports/report_writer.h"
#include "corvane/store/values.h"

namespace corvane::reports {

using nlohmann::json;
using store::json_member;

namespace {

std::string number_or_zero(const json& value) {
  return std::to_string(store::safe_int(value).value_or(0));
}

bool present(const json& value) { return !value.is_null() && !(value.is_string() && value.get<std::string>().empty()); }

std::string first_present(std::initializer_list<const json*> values, const std::string& absent) {
  for (const json* value : values) {
    if (present(*value)) return report_value(*value);
  }
  return absent;
}

}  // namespace

std::vector<std::string> live_monitor_next_commands(const json& result) {
  const json& status = json_member(json_member(result, "finish"), "status");
  if (status == "applied" || status == "already_applied") {
    return {"corvane report outcome-audit", "corvane trend build", "corvane propose today --provider rules"};
  }
  if (store::safe_int(json_member(result, "sample_count")).value_or(0) > 0) {
    return {"corvane live preflight", "corvane live monitor", "corvane post-stream"};
  }
  return {"corvane live preflight", "corvane auth status"};
}

std::string live_monitor_summary_report(const json& result) {
  const json& eventsub = json_member(result, "eventsub");
  const json& finish = json_member(result, "finish");
  std::vector<std::string> lines = {"# Live Monitor Result", ""};
  lines.push_back("- capture_run: " + first_present({&json_member(result, "capture_run_id")}, "none"));
  lines.push_back("- samples: " + number_or_zero(json_member(result, "sample_count")));
  lines.push_back("- offline_events: " + number_or_zero(json_member(result, "offline_events")));
  lines.push_back("- stop: " +
                  first_present({&json_member(result, "stop_reason"), &json_member(eventsub, "stop_reason")}, "unknown"));
  lines.push_back("- error: " + first_present({&json_member(result, "error")}, "none"));
  lines.push_back("- eventsub_notifications: " + number_or_zero(json_member(eventsub, "notifications")));
  lines.push_back("- eventsub_applied: " + number_or_zero(json_member(eventsub, "applied")));
  lines.push_back("- database_busy_retries: " + number_or_zero(json_member(eventsub, "database_busy_retries")));
  lines.push_back("- database_busy_disconnects: " + number_or_zero(json_member(eventsub, "database_busy_disconnects")));
  lines.push_back("- skipped_busy_samples: " + number_or_zero(json_member(result, "database_busy_skipped_samples")));
  lines.push_back("- finish: " + first_present({&json_member(finish, "status")}, "none") + " reason=" +
                  first_present({&json_member(finish, "reason")}, "none"));
  lines.push_back("- proposal: " + first_present({&json_member(finish, "proposal_id")}, "none"));
  lines.push_back("- stream: " +
                  first_present({&json_member(finish, "stream_id"), &json_member(result, "stream_id")}, "none"));
  lines.push_back("- outcome: " + first_present({&json_member(finish, "outcome_id")}, "none"));

  std::vector<std::string> samples;
  const json& all = json_member(result, "samples");
  if (all.is_array()) {
    const std::size_t first = all.size() > 10 ? all.size() - 10 : 0;
    for (std::size_t i = first; i < all.size(); ++i) {
      const json& sample = all[i];
      samples.push_back(report_value(json_member(sample, "status"), "unknown") + " viewers=" +
                        report_value(json_member(sample, "viewer_count"), "unknown") + " stream=" +
                        first_present({&json_member(sample, "stream_id")}, "none") + " title=" +
                        report_value(json_member(sample, "title"), ""));
    }
  }
  lines.emplace_back();
  append_list_section(lines, "## Samples", samples);
  std::vector<std::string> commands;
  for (const std::string& command : live_monitor_next_commands(result)) commands.push_back("`" + command + "`");
  append_list_section(lines, "## Next Commands", commands);
  return markdown_text(lines);
}

std::vector<std::string> write_live_monitor_reports(json& result) {
  const std::string json_path = report_path("live-monitor-latest.json").string();
  const std::string markdown_path = report_path("live-monitor-latest.md").string();
  result["report_paths"] = {json_path, markdown_path};
  std::string text = json_report_text(result);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  write_report(text, json_path);
  write_report(live_monitor_summary_report(result), markdown_path);
  return {json_path, markdown_path};
}

}  // namespace corvane::reports
