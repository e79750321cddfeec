// The go-live notification audit and the shared counting helper.
#include <algorithm>

#include "corvane/reports/audit_reports.h"
#include "corvane/reports/formatters.h"
#include "corvane/reports/report_text.h"
#include "corvane/store/values.h"

namespace corvane::reports {

using nlohmann::json;
using store::json_member;

long long scalar_count(store::Db& db, std::string_view sql, store::Params params) {
  const store::Value value = db.query_value(sql, params);
  if (value.is_integer() || value.is_real()) return value.as_int();
  return 0;
}

json notification_audit(store::Db& db, long long limit) {
  const auto row = db.query_one(
      "SELECT COUNT(*) AS notifications,"
      " COALESCE(SUM(sent_count IS NOT NULL), 0) AS with_sent_count,"
      " COALESCE(SUM(open_count IS NOT NULL), 0) AS with_open_count,"
      " COALESCE(SUM(open_rate IS NOT NULL), 0) AS with_open_rate,"
      " COALESCE(SUM(click_count IS NOT NULL), 0) AS with_click_count,"
      " COALESCE(SUM(click_through_rate IS NOT NULL), 0) AS with_ctr,"
      " COALESCE(SUM(engaged_count IS NOT NULL OR engagement_rate IS NOT NULL), 0) AS with_engagement,"
      " COALESCE(SUM(COALESCE(stream_id, '') <> ''), 0) AS with_stream_link,"
      " COALESCE(SUM(followers_notifications_on IS NOT NULL OR notification_reach_rate IS NOT NULL), 0)"
      "   AS with_notification_reach,"
      " COALESCE(SUM(open_count IS NULL AND open_rate IS NULL AND click_count IS NULL"
      "   AND click_through_rate IS NULL), 0) AS missing_open_and_ctr"
      " FROM notifications");
  json counts = json::object();
  for (std::string_view key : NOTIFICATION_AUDIT_COUNT_KEYS) counts[std::string(key)] = (*row)[key].as_int();

  json blockers = json::array();
  if (counts["notifications"] == 0) blockers.push_back("No go-live notification CSV rows are imported.");
  const bool any_metric = std::any_of(
      NOTIFICATION_AUDIT_COUNT_KEYS.begin() + 2, NOTIFICATION_AUDIT_COUNT_KEYS.begin() + 7,
      [&](std::string_view key) { return counts[std::string(key)].get<long long>() > 0; });
  if (!any_metric) blockers.push_back("No notification open/click/engagement metric is available.");

  json recent = json::array();
  for (const store::Row& entry : db.query(
           "SELECT stream_title, notification_text, sent_at, stream_started_at, sent_count, open_count, open_rate,"
           " click_count, click_through_rate, engaged_count, engagement_rate, followers_notifications_on,"
           " total_followers, notification_reach_rate, stream_id, source_name, captured_at FROM notifications"
           " ORDER BY COALESCE(NULLIF(sent_at, ''), NULLIF(stream_started_at, ''), captured_at) DESC, id DESC"
           " LIMIT ?1",
           {std::max(0LL, limit)})) {
    recent.push_back(entry.to_json());
  }
  return {{"counts", counts}, {"blockers", blockers}, {"recent", recent}};
}

namespace {

bool present_text(const json& value) { return value.is_string() && !value.get<std::string>().empty(); }

std::string notification_row_line(const json& row) {
  std::string label = "untitled";
  for (const char* key : {"stream_title", "notification_text"}) {
    if (present_text(json_member(row, key))) {
      label = json_member(row, key).get<std::string>();
      break;
    }
  }
  const std::vector<std::string> metrics = notification_metric_items(row, json_member(row, "sent_count"));
  std::string line = label;
  line += ": ";
  line += metrics.empty() ? std::string("no metrics") : join(metrics, ", ");
  line += present_text(json_member(row, "stream_id")) ? " [linked]" : " [unlinked]";
  return line;
}

}  // namespace

std::string notification_audit_report(store::Db& db, long long limit, bool as_json) {
  const json audit = notification_audit(db, limit);
  if (as_json) return json_report_text(audit);
  std::vector<std::string> lines = {"# Go-Live Notification Audit", ""};
  std::vector<std::string> counts;
  for (std::string_view key : NOTIFICATION_AUDIT_COUNT_KEYS) {
    counts.push_back(std::string(key) + ": " + report_value(audit["counts"][std::string(key)]));
  }
  append_list_section(lines, "## Counts", counts);
  std::vector<std::string> blockers;
  for (const json& blocker : audit["blockers"]) blockers.push_back(blocker.get<std::string>());
  append_list_section(lines, "## Blockers", blockers);
  std::vector<std::string> rows;
  for (const json& row : audit["recent"]) rows.push_back(notification_row_line(row));
  append_list_section(lines, "## Recent Rows", rows);
  append_list_section(
      lines, "## Import Contract",
      {"Prefer CSV columns for sent_count, engaged_count/click_count, click_through_rate/engagement_rate, stream "
       "title, and stream start time.",
       "Dashboard text blocks with エンゲージ数, 送信された通知, and 受信したフォロワー数 are also supported.",
       "If rate columns are missing but count and denominator columns exist, rates are derived.",
       "Missing rates remain NULL; they are not treated as 0."});
  return markdown_text(lines);
}

}  // namespace corvane::reports
