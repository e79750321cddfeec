#include "corvane/reports/readiness.h"

#include "corvane/live/capture_lease.h"
#include "corvane/reports/readiness_advice.h"
#include "corvane/reports/readiness_counts_detail.h"
#include "corvane/reports/report_text.h"
#include "corvane/signals/chat_import.h"
#include "corvane/store/quality.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/recommendations.h"

namespace corvane::reports {

using nlohmann::json;

namespace {

long long count_of(const json& counts, std::string_view key) {
  const json& value = store::json_member(counts, key);
  return store::safe_int(value).value_or(0);
}

json open_missing_items(store::Db& db) {
  json items = json::array();
  for (const store::Row& row : db.query(
           "SELECT data_name, attempted_source, priority, failure_reason, possible_workaround FROM missing_data"
           " WHERE status = 'open'"
           " ORDER BY CASE priority WHEN 'high' THEN 0 WHEN 'medium' THEN 1 ELSE 2 END, last_seen_at DESC, id")) {
    items.push_back(row.to_json());
  }
  return items;
}

bool any_high_item(const json& missing_items) {
  for (const json& item : missing_items) {
    if (item.is_object() && store::json_member(item, "priority") == "high") return true;
  }
  return false;
}

json as_array(const std::vector<std::string>& texts) { return json(texts); }

std::vector<std::string> texts_of(const json& list) {
  std::vector<std::string> texts;
  if (!list.is_array()) return texts;
  for (const json& item : list) texts.push_back(item.is_string() ? item.get<std::string>() : store::value_text(item));
  return texts;
}

}  // namespace

std::vector<std::string> readiness_blockers(const json& counts, const json& missing_items) {
  std::vector<std::string> blockers;
  if (count_of(counts, "vod_sessions_with_fake_metrics") != 0) {
    blockers.emplace_back("VOD sessions have avg/peak metrics; verify no VOD view_count was treated as live performance.");
  }
  if (count_of(counts, "market_stream_sessions") != 0) {
    blockers.emplace_back("Market Twitch streams are present in own stream_sessions.");
  }
  if (count_of(counts, "metric_ready_sessions") < 3) {
    blockers.emplace_back("Too few metric-ready stream_sessions for reliable learning.");
  }
  if (real_metric_session_count(counts) == 0) {
    blockers.emplace_back("No real stream performance metrics are imported or captured.");
  }
  if (any_high_item(missing_items)) blockers.emplace_back("High-priority missing_data items remain.");
  return blockers;
}

std::vector<std::string> readiness_required_actions(const json& counts, const json& /*missing_items*/) {
  std::vector<std::string> actions;
  if (count_of(counts, "vod_sessions_with_fake_metrics") != 0) {
    actions.emplace_back("Remove or repair stream_sessions where VOD view_count was treated as avg/peak performance.");
  }
  if (count_of(counts, "market_stream_sessions") != 0) {
    actions.emplace_back("Remove market/public Twitch streams from own stream_sessions.");
  }
  if (real_metric_session_count(counts) == 0) {
    actions.emplace_back("Capture at least one real stream metric through live monitor or Creator Dashboard import.");
  }
  if (count_of(counts, "metric_ready_sessions") < 3) {
    actions.emplace_back("Import enough real stream metrics to reach at least 3 metric-ready sessions.");
  }
  if (count_of(counts, "open_high_missing_data") != 0) {
    actions.emplace_back("Resolve high-priority missing_data items or downgrade them with a clear reason.");
  }
  return dedupe_strings(actions);
}

std::string readiness_usability_level(const json& counts, const std::vector<std::string>& required_actions,
                                      const std::vector<std::string>& warnings) {
  if (count_of(counts, "vod_sessions_with_fake_metrics") != 0 || count_of(counts, "market_stream_sessions") != 0 ||
      count_of(counts, "open_high_missing_data") != 0) {
    return "blocked";
  }
  if (!required_actions.empty()) return "not_ready";
  if (count_of(counts, "metric_ready_sessions") < 5 || !warnings.empty()) return "low_confidence";
  return "ready";
}

json readiness_summary(store::Db& db, bool sync) {
  if (sync) store::sync_stream_sessions(db);
  json counts = data_quality_summary(db, false);

  signals::ChatLinkOptions preview;
  preview.dry_run = true;
  preview.limit = 5000;
  preview.sync = false;
  preview.max_pages = 1;
  const json link = signals::link_chat_messages_to_sessions(db, preview);
  const json chat = chat_message_readiness_counts(db);
  for (const auto& entry : chat.items()) counts[entry.key()] = entry.value();
  counts["chat_messages_linkable"] = count_of(link, "linkable");
  counts["chat_messages_ambiguous"] = count_of(link, "ambiguous");
  counts["chat_messages_unmatched"] = count_of(link, "unmatched");
  counts["chat_messages_invalid_time"] = count_of(link, "invalid_time");

  const json external = external_item_freshness_summary(db);
  const std::string today = store::today_key();
  const json recommendations = strategy::pending_recommendations(db, 100, today);
  const json missing_items = open_missing_items(db);

  detail::add_remaining_counts(db, counts);
  const json eventsub = eventsub_projection_readiness_counts(db);
  for (const auto& entry : eventsub.items()) counts[entry.key()] = entry.value();
  detail::add_later_counts(db, counts, recommendations.is_array() ? static_cast<long long>(recommendations.size()) : 0);
  counts["fresh_external_items"] = external["fresh_external_items"];
  counts["daily_external_items"] = external["daily_external_items"];
  detail::add_experiment_and_missing_counts(db, counts);

  const json live = live::live_capture_status(db);
  const bool monitor_running = live.value("running", false);
  const bool capture_active = live.value("status", "") == "capturing";
  counts["automatic_live_monitor_running"] = monitor_running ? 1 : 0;
  counts["automatic_live_capture_active"] = capture_active ? 1 : 0;

  const json freshness = readiness_freshness(db, external);
  const auto blockers = readiness_blockers(counts, missing_items);
  const auto next_actions = readiness_actions(counts, missing_items, monitor_running);
  const auto required = readiness_required_actions(counts, missing_items);
  const auto warnings = readiness_warnings(counts, missing_items);
  const auto next_commands = readiness_next_commands(counts, missing_items, monitor_running, capture_active);

  const bool setup_ready = required.empty();
  const bool daily_ready =
      count_of(counts, "daily_external_items") > 0 &&
      (count_of(counts, "today_actionable_proposals") > 0 ||
       count_of(counts, "active_experiments_without_outcome") > count_of(counts, "unusable_unbound_experiments"));
  std::string status;
  if (count_of(counts, "vod_sessions_with_fake_metrics") != 0 || count_of(counts, "market_stream_sessions") != 0) {
    status = "blocked";
  } else if (setup_ready && daily_ready && blockers.empty()) {
    status = "ready";
  } else if (setup_ready) {
    status = "needs_daily_refresh";
  } else if (count_of(counts, "metric_ready_sessions") > 0) {
    status = "partial";
  } else {
    status = "not_ready";
  }

  return {{"status", status},
          {"usable_v1", setup_ready},
          {"usability_level", readiness_usability_level(counts, required, warnings)},
          {"setup_status", setup_ready ? "ready" : "not_ready"},
          {"daily_status", daily_ready ? "ready" : "needs_refresh"},
          {"freshness", freshness},
          {"live_monitor", live},
          {"counts", counts},
          {"blockers", as_array(blockers)},
          {"required_actions", as_array(required)},
          {"warnings", as_array(warnings)},
          {"next_actions", as_array(next_actions)},
          {"next_commands", as_array(next_commands)},
          {"open_missing_data", missing_items}};
}

std::string readiness_markdown(const json& summary) {
  std::vector<std::string> lines = {"# Corvane Readiness", ""};
  lines.push_back("- status: " + report_value(store::json_member(summary, "status")));
  lines.push_back(std::string("- usable_v1: ") + (store::json_truthy(store::json_member(summary, "usable_v1")) ? "true" : "false"));
  lines.push_back("- usability_level: " + report_value(store::json_member(summary, "usability_level")));
  lines.emplace_back();

  append_list_section(lines, "## Required Actions", texts_of(store::json_member(summary, "required_actions")));
  std::vector<std::string> commands;
  for (const std::string& command : texts_of(store::json_member(summary, "next_commands"))) {
    commands.push_back("`" + command + "`");
  }
  append_list_section(lines, "## Next Commands", commands);
  append_list_section(lines, "## Warnings", texts_of(store::json_member(summary, "warnings")));
  std::vector<std::string> counts;
  const json& map = store::json_member(summary, "counts");
  for (std::string_view key : READINESS_COUNT_KEYS) {
    std::string line(key);
    line += ": ";
    line += report_value(store::json_member(map, key));
    counts.push_back(std::move(line));
  }
  append_list_section(lines, "## Counts", counts);
  append_list_section(lines, "## Blockers", texts_of(store::json_member(summary, "blockers")));
  append_list_section(lines, "## Next Actions", texts_of(store::json_member(summary, "next_actions")));
  std::vector<std::string> missing;
  const json& items = store::json_member(summary, "open_missing_data");
  if (items.is_array()) {
    for (const json& item : items) {
      std::string line = "[";
      line += report_value(store::json_member(item, "priority"));
      line += "] ";
      line += report_value(store::json_member(item, "data_name"));
      line += " via ";
      line += report_value(store::json_member(item, "attempted_source"));
      line += ": ";
      line += report_value(store::json_member(item, "failure_reason"), "");
      missing.push_back(std::move(line));
    }
  }
  append_list_section(lines, "## Open Missing Data", missing);
  return markdown_text(lines);
}

std::string readiness_report(store::Db& db, bool as_json, bool sync) {
  const json summary = readiness_summary(db, sync);
  return as_json ? json_report_text(summary) : readiness_markdown(summary);
}

}  // namespace corvane::reports
