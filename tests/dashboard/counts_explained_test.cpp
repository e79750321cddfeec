// Every count the dashboard shows as a tile leads to the list of what it counts,
// and the readiness blockers and warnings are listed, in Japanese, each with its
// next step.
#include <gtest/gtest.h>

#include "corvane/dashboard/readiness_issues.h"
#include "corvane/dashboard/sections_shorts.h"
#include "corvane/dashboard/view_model.h"
#include "corvane/reports/readiness.h"
#include "corvane/reports/readiness_advice.h"
#include "page_text.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

bool has(const std::string& html, const std::string& part) { return test::reads(html, part); }

TEST(CountTiles, EachTileWithItemsLeadsToItsList) {
  const json state = {
      {"readiness",
       {{"counts", {{"metric_ready_sessions", 3}, {"live_monitor_metric_sessions", 0}, {"notification_engagement_rows", 2}}},
        {"blockers", json::array({"Too few metric-ready stream_sessions for reliable learning.",
                                  "High-priority missing_data items remain."})},
        {"warnings", json::array({"No proposal has been generated for today.",
                                  "Non-blocking missing_data remains: rss_feed:nhk_top via rss:nhk_top"})},
        {"open_missing_data", json::array({{{"priority", "high"}, {"data_name", "x"}, {"failure_reason", "y"}}})}}},
      {"experiments", {{"active_experiments", json::array({{{"id", "p1"}, {"title", "t"}}})}}},
  };
  const std::string html = render_dashboard_html(state);
  for (const char* anchor : {"#active-experiments", "#recent-sessions", "#notifications", "#readiness-blockers",
                             "#readiness-warnings"}) {
    EXPECT_TRUE(has(html, std::string("<a class=\"kpi kpi-link\" href=\"") + anchor + "\">")) << anchor;
    EXPECT_TRUE(has(html, std::string("id=\"") + std::string(anchor).substr(1) + "\"")) << anchor << " has no list";
  }
  // A tile that counts nothing links nowhere.
  EXPECT_FALSE(has(html, "href=\"#stream-coverage\">"));
  EXPECT_TRUE(has(html, "<div class=\"kpi\"><span class=\"label\">自動計測</span>"));

  // The blockers and warnings, each with what to do and where.
  EXPECT_TRUE(has(html, "<h3 id=\"readiness-blockers\">重大な阻害（2件）</h3>"));
  EXPECT_TRUE(has(html, "<li><strong>比較できる配信実績が少なく、学習に使えません（3件以上必要）。</strong><br>"
                        "<span class=\"muted\">次にやること: </span>"));
  EXPECT_TRUE(has(html, "<strong>優先度の高い欠損データが残っています。</strong>"));
  EXPECT_TRUE(has(html, "<a href=\"#missing-data\">該当の一覧へ</a>"));
  EXPECT_TRUE(has(html, "<strong>欠損データが残っています（rss_feed:nhk_top）。</strong>"));
  EXPECT_EQ(html.find("Too few metric-ready"), std::string::npos);

  // Without blockers or warnings the list is left out and the tiles are plain.
  const std::string calm = render_dashboard_html(json{{"readiness", {{"blockers", json::array()}, {"warnings", json::array()}}}});
  EXPECT_FALSE(has(calm, "id=\"readiness-issues\""));
  EXPECT_FALSE(has(calm, "class=\"kpi kpi-link\""));
}

// The producers' blockers and warnings, every one of them raised at once: each has
// its Japanese form and a next step.
TEST(CountTiles, EveryReadinessBlockerAndWarningHasAJapaneseFormAndANextStep) {
  const json everything = {
      {"vod_sessions_with_fake_metrics", 1}, {"market_stream_sessions", 1}, {"metric_ready_sessions", 3},
      {"real_metric_sessions", 0}, {"open_high_missing_data", 1}, {"execution_confirmations_pending", 1},
      {"binding_unverified_outcomes", 1}, {"stale_unbound_experiments", 1}, {"untimed_unbound_experiments", 1},
      {"context_mismatch_unbound_experiments", 1}, {"active_experiments_without_outcome", 5},
      {"unusable_unbound_experiments", 1}, {"chat_messages_linkable", 1}, {"chat_messages_ambiguous", 1},
      {"chat_messages_invalid_time", 1}, {"eventsub_events", 0}, {"eventsub_events_pending", 1},
      {"eventsub_events_errors", 1}, {"eventsub_events_legacy_unknown", 1}, {"eventsub_events_skipped_without_reason", 1},
      {"eventsub_events_unlinked_stream_boundaries", 1}, {"notifications", 1}, {"notification_open_rows", 0},
      {"notification_engagement_rows", 0}, {"daily_external_items", 0}, {"today_actionable_proposals", 0},
      {"active_experiments_unbound", 1}};
  const json missing = json::array({{{"priority", "high"}, {"data_name", "a"}, {"attempted_source", "s"}},
                                    {{"priority", "medium"}, {"data_name", "b"}, {"attempted_source", ""}}});
  json few = everything;
  few["metric_ready_sessions"] = 2;  // below 3 for the blocker; 3 above for the low-confidence warning
  std::vector<std::string> texts = reports::readiness_blockers(few, missing);
  EXPECT_EQ(texts.size(), 5u);
  for (const std::string& warning : reports::readiness_warnings(everything, missing)) texts.push_back(warning);
  json none_today = everything;
  none_today["active_experiments_without_outcome"] = 0;
  none_today["today_proposals"] = 2;
  for (const std::string& warning : reports::readiness_warnings(none_today, missing)) texts.push_back(warning);
  none_today["today_proposals"] = 0;
  for (const std::string& warning : reports::readiness_warnings(none_today, missing)) texts.push_back(warning);
  EXPECT_GE(texts.size(), 28u);
  for (const std::string& text : texts) {
    const ReadinessIssue issue = readiness_issue(text);
    EXPECT_NE(issue.text, text) << "no Japanese form (add it to src/corvane/dashboard/readiness_issues.cpp): " << text;
    EXPECT_FALSE(issue.next_step.empty()) << text;
  }
}

TEST(CountTiles, ShortsCountsLeadToTheirLists) {
  const json shorts = {{"counts",
                        {{"proposed_candidates", 20}, {"selected_projects", 1}, {"blocked_projects", 1},
                         {"transcribed_candidates", 4}, {"published_jobs", 0}}},
                       {"candidates", json::array({{{"id", "c1"}, {"title", "t"}}})},
                       {"projects", json::array({{{"id", "p1"}, {"status", "blocked"}}})}};
  const std::string html = render_shorts(shorts);
  // More candidates than shown: the candidate counts lead to the whole list.
  EXPECT_TRUE(has(html, "<a class=\"summary-link\" href=\"/?shorts=all#short-candidates\"><span class=\"label\">収集候補</span>"));
  EXPECT_TRUE(has(html, "<a class=\"summary-link\" href=\"/?shorts=all#short-candidates\"><span class=\"label\">音声取得済み</span>"));
  EXPECT_TRUE(has(html, "<a class=\"summary-link\" href=\"#short-projects\"><span class=\"label\">要対応</span>"));
  EXPECT_TRUE(has(html, "<div><span class=\"label\">投稿済み</span><strong>0</strong></div>"));
  EXPECT_TRUE(has(html, "id=\"short-candidates\""));
  EXPECT_TRUE(has(html, "id=\"short-projects\""));
}

}  // namespace
}  // namespace corvane::dashboard
