// The learning-notes report and the import guide.
#include <algorithm>
#include <map>

#include "corvane/reports/audit_reports.h"
#include "corvane/reports/formatters.h"
#include "corvane/reports/readiness.h"
#include "corvane/reports/report_text.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"

namespace corvane::reports {

using nlohmann::json;
using store::json_member;

std::string learning_report(store::Db& db, long long limit) {
  const long long wanted = std::max(0LL, limit);
  const long long scan = std::max(5 * wanted, wanted);
  std::vector<std::string> lines = {"# Corvane Learning Notes", ""};
  long long kept = 0;
  for (const store::Row& row : db.query(
           "SELECT n.scope, n.weight, n.note, o.id, o.proposal_id, o.stream_id, o.effect, o.execution_status,"
           " o.recorded_at, o.effectiveness_score, o.calc_json, p.target_stream_id AS proposal_target_stream_id,"
           " p.experiment_bound_at, p.experiment_binding_source, s.started_at AS stream_started_at,"
           " s.ended_at AS stream_ended_at,"
           " (SELECT d.decided_at FROM decisions d WHERE d.proposal_id = p.id"
           "   AND d.status IN ('accepted', 'partially_accepted') ORDER BY d.decided_at DESC, d.id DESC LIMIT 1)"
           "   AS decision_at"
           " FROM learning_notes n JOIN outcomes o ON o.id = n.source_outcome_id"
           " JOIN proposals p ON p.id = o.proposal_id JOIN streams s ON s.id = o.stream_id"
           " WHERE n.scope = 'outcome' AND n.weight > 0"
           " AND p.status IN ('accepted', 'partially_accepted') AND p.target_stream_id = o.stream_id"
           " AND EXISTS (SELECT 1 FROM stream_sessions ss WHERE ss.stream_id = o.stream_id)"
           " ORDER BY n.weight DESC, n.created_at DESC, n.id DESC LIMIT ?1",
           {scan})) {
    if (kept >= wanted) break;
    const json learning_row = row.to_json();
    if (!store::outcome_is_learning_eligible(learning_row) ||
        store::experiment_binding_status(learning_row) != "verified") {
      continue;
    }
    ++kept;
    lines.push_back("- [" + row["scope"].as_text() + "] weight=" + store::json_dumps(row["weight"].as_double()) +
                    ": " + row["note"].as_text());
  }
  if (kept == 0) lines.emplace_back("No learning notes yet.");
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  text += '\n';
  return text;
}

std::string import_guide_report(store::Db& db, const json& scan_items, long long scan_days) {
  const json summary = readiness_summary(db);
  const json& counts = summary["counts"];
  auto count = [&counts](const char* key) {
    return std::to_string(store::safe_int(json_member(counts, key)).value_or(0));
  };
  const std::string days = std::to_string(scan_days);
  std::vector<std::string> lines = {"# Corvane Import Guide", ""};
  append_list_section(
      lines, "## Current Collection Status",
      {"readiness: " + report_value(summary["status"]),
       std::string("usable_v1: ") + (store::json_truthy(summary["usable_v1"]) ? "true" : "false"),
       "usability_level: " + report_value(summary["usability_level"], "unknown"),
       "metric-ready sessions: " + count("metric_ready_sessions"),
       "Creator Dashboard metrics: " + count("stream_metrics_creator_dashboard"),
       "Live monitor samples: " + count("stream_metrics_live_monitor"),
       "go-live notifications: " + count("notifications"),
       "notification rows with open/click metrics: " + count("notification_engagement_rows"),
       "chat messages: " + count("chat_messages"),
       format_unlinked_chat_status(counts),
       "other-platform chat kept separate: " + count("chat_messages_other_platform"),
       "EventSub messages: " + count("eventsub_events"),
       format_eventsub_projection_status(counts),
       "active experiments waiting for outcome: " + count("active_experiments_without_outcome"),
       "open missing_data: " + count("open_missing_data"),
       "high-priority missing_data: " + count("open_high_missing_data")});
  append_list_section(lines, "## Drop Files Here",
                      {"data/imports/stream_analytics/ for Creator Dashboard stream analytics CSV or copied dashboard text",
                       "data/imports/notifications/ for go-live notification analytics CSV or copied dashboard text",
                       "data/imports/chat/ for OMBREL/comment viewer chat CSV or JSON"});

  std::vector<std::string> finish;
  if (store::safe_int(json_member(counts, "active_experiments_without_outcome")).value_or(0) > 0) {
    const bool monitor_running = store::json_truthy(json_member(summary["live_monitor"], "running"));
    finish.emplace_back(monitor_running
                            ? "Automatic live acquisition is already running; leave the app open through the stream."
                            : "Preferred during the stream: corvane live preflight, then corvane live monitor");
    finish.insert(
        finish.end(),
        {"Fallback after the stream: copy the latest Twitch Creator Dashboard stream summary text.",
         "Include visible stream metrics such as average viewers, peak viewers, chat/messages, unique chatters, and "
         "duration.",
         "If visible, also include the go-live notification panel with engagement/click/sent counts.",
         "Supported clipboard markers include: ライブ開始通知, エンゲージ数, 平均視聴者数, 最大視聴者数, Average "
         "viewers, Peak viewers.",
         "Then run: corvane post-stream"});
  } else {
    finish.emplace_back("no active accepted experiment is waiting for outcome");
  }
  append_list_section(lines, "## Active Experiment Finish", finish);
  append_list_section(lines, "## Commands",
                      {"corvane live preflight",
                       "corvane live monitor",
                       "corvane post-stream",
                       "corvane ingest guide --create-dirs",
                       "corvane ingest scan --days " + days,
                       "corvane ingest auto --days " + days,
                       "corvane ingest auto --days " + days + " --apply",
                       "corvane ingest clipboard",
                       "corvane ingest stream-analytics-text path\\to\\dashboard-stream-summary.txt",
                       "corvane ingest notification-text path\\to\\dashboard-notification.txt",
                       "corvane session link-chat",
                       "corvane session link-chat --apply",
                       "corvane auth status --json",
                       "corvane report notifications",
                       "corvane report readiness",
                       "corvane report confidence",
                       "corvane eventsub listen --max-seconds 600",
                       "corvane eventsub store-message payload.json --apply"});

  std::vector<std::string> detected;
  const std::size_t item_count = scan_items.is_array() ? scan_items.size() : 0;
  if (item_count > 0) {
    std::map<std::string, long long> by_kind;
    auto kind_of = [](const json& item) {
      const json& kind = json_member(item, "kind");
      return kind.is_string() && !kind.get<std::string>().empty() ? kind.get<std::string>() : std::string("unknown");
    };
    for (const json& item : scan_items) ++by_kind[kind_of(item)];
    lines.push_back("## Detected Files");
    lines.emplace_back();
    for (const auto& [kind, number] : by_kind) lines.push_back("- " + kind + ": " + std::to_string(number));
    lines.emplace_back();
    for (std::size_t i = 0; i < std::min<std::size_t>(item_count, 20); ++i) {
      const json& item = scan_items[i];
      std::string line = "- " + kind_of(item) + ": " + report_value(json_member(item, "path"), "");
      const std::string reason = report_value(json_member(item, "reason"), "");
      if (!reason.empty()) line += " (" + reason + ")";
      lines.push_back(std::move(line));
    }
    if (item_count > 20) lines.push_back("- ... " + std::to_string(item_count - 20) + " more file(s)");
    lines.emplace_back();
  } else {
    append_list_section(lines, "## Detected Files", {"none found in default import folders or Downloads"});
  }
  std::vector<std::string> blockers;
  for (const json& blocker : summary["blockers"]) blockers.push_back(blocker.get<std::string>());
  append_list_section(lines, "## Current Blockers", blockers);
  append_list_section(
      lines, "## Rules",
      {"Missing analytics stay missing; they are not converted to 0.",
       "Ambiguous files are skipped until their type is clear.",
       "Chat is only linked to sessions when the time window has a single safe match.",
       "EventSub live WebSocket can collect live stream events and chat; captured payload replay remains available "
       "for debugging."});
  return markdown_text(lines);
}

}  // namespace corvane::reports
