// The daily page shows the day's report in Japanese: every heading, label and
// fixed sentence, with ids, titles and commands as they are.
#include <gtest/gtest.h>

#include "corvane/dashboard/sections_tables.h"
#include "corvane/reports/daily_report.h"
#include "page_text.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

// The positive checks go through test::reads, so how page text is matched is decided in one place.
// The loop at the end of the first test searches the raw html instead, where leftover English
// would show even inside an attribute.
bool has(const std::string& html, const std::string& part) { return test::reads(html, part); }

TEST(DailyPage, TheReportInJapaneseWithIdsTitlesAndCommandsAsTheyAre) {
  // Pins the local zone, so the outcome does not depend on the machine that runs the test.
  test::ScopedTimeZone zone("UTC");
  // The page is drawn from this JSON alone, with no store open. Nothing here describes a previous
  // stream's observation, which is why that section is expected to show its empty sentence
  // although a session is listed.
  const json inputs = {
      {"day", "2026-12-27"},
      {"insights", {{"judgement_level", "usable"}, {"stream_count", 4}, {"baseline_avg_viewers", 12.5}}},
      {"readiness",
       {{"status", "not_ready"},
        {"counts", {{"metric_ready_sessions", 2}, {"chat_messages_unlinked", 7}}},
        {"blockers", json::array({"No real stream performance metrics are imported or captured."})},
        {"next_commands", json::array({"corvane live preflight"})}}},
      {"sessions", json::array({{{"session_date", "2026-12-26"}, {"title", "Elden Ring DLC"}, {"category", "ELDEN RING"},
                                 {"avg_viewers", 30}, {"sampled_viewer_mean", nullptr}}})},
      {"proposals", json::array({{{"id", "proposal_1"}, {"kind", "topic"}, {"status", "pending"}, {"title", "雑談"},
                                  {"confidence", 0.5}, {"success_metric", "unique_chatters が上がる"}}})},
      {"outcomes", json::array({{{"id", "outcome_1"}, {"effect", "positive"}, {"execution_status", "unknown"},
                                 {"effectiveness_score", 0.12}, {"proposal_title", "雑談"}}})},
      {"missing", json::array({{{"priority", "high"}, {"data_name", "twitch_followers"}, {"attempted_source", "twitch_helix"},
                                {"failure_reason", "Twitch API request failed: Could not resolve host: api.twitch.tv"},
                                {"possible_workaround", "Run auth validate or pass --broadcaster-id."}}})},
  };
  const std::string html = render_daily_html(inputs);
  EXPECT_TRUE(has(html, "<html lang=\"ja\">"));
  EXPECT_TRUE(has(html, "<title>日次レポート 2026-12-27 - Corvane</title>"));
  EXPECT_TRUE(has(html, "<a class=\"link-button button secondary\" href=\"/\">ダッシュボードへ戻る</a>"));
  EXPECT_TRUE(has(html, "<dt>判断</dt><dd>使える</dd>"));
  // Averages with a fraction get two decimals, 12.5 becoming 12.50, while the whole number 30 in
  // the session line stays 30.
  EXPECT_TRUE(has(html, "<dt>比較基準</dt><dd>平均視聴者 12.50</dd>"));
  EXPECT_TRUE(has(html, "<dt>主な阻害</dt><dd>実際の配信指標がまだ1件もありません。</dd>"));
  EXPECT_TRUE(has(html, "<dt>次のコマンド</dt><dd><code>corvane live preflight</code></dd>"));
  // The 7 comes from chat_messages_unlinked. The input has no count of messages that can be
  // linked, and the page shows that as 0 instead of failing.
  EXPECT_TRUE(has(html, "未紐付けのTwitchチャット</dt><dd>7件（安全に紐付け可 0"));
  EXPECT_TRUE(has(html, "2026-12-26: Elden Ring DLC [ELDEN RING] （平均 30）"));
  EXPECT_TRUE(has(html, "<code>proposal_1</code> [話題実験 / 検討中] 雑談 確信度 0.50"));
  // The metric key is replaced inside a free sentence: unique_chatters turns into its Japanese
  // name and the words around it stay.
  EXPECT_TRUE(has(html, "成功指標: 参加チャッター数 が上がる"));
  // effectiveness_score is a fraction shown as a signed percentage: 0.12 gives +12.0%.
  EXPECT_TRUE(has(html, "<code>outcome_1</code> 改善・実施 未確認・効果 +12.0%・提案 雑談"));
  EXPECT_TRUE(has(html, "<code>corvane outcome confirm-execution outcome_1 --status fully_applied</code>"));
  // One failure_reason is split in two: a Japanese lead that explains it, and the producer's own
  // words, which the next check finds still on the page.
  EXPECT_TRUE(has(html, "［高］twitch_followers（取得元 twitch_helix）: Twitch APIへの接続に失敗しました（接続先の名前を解決できません）。"));
  EXPECT_TRUE(has(html, "Could not resolve host: api.twitch.tv"));
  // The stored advice says only "auth validate"; the page has to give the full command that can be
  // typed.
  EXPECT_TRUE(has(html, "対処: <code>corvane auth validate</code> を実行するか、<code>--broadcaster-id</code> を指定する。"));
  EXPECT_TRUE(has(html, "<h2>前回配信の観測</h2></div><p class=\"empty\">終了済みの自チャンネル配信はまだありません。</p>"));
  // "Daily Report" is part of the Markdown heading, so finding it here would mean text of that
  // report had reached the page.
  for (const char* english : {"Daily Report", "No proposals", "judgement=", "- [", "main blocker", "untitled"}) {
    EXPECT_EQ(html.find(english), std::string::npos) << english;
  }
}

// The page and the Markdown file are made from the same inputs.
TEST(DailyPage, TheMarkdownReportIsTheTextOfTheSameInputs) {
  test::FreshStore store;
  store.db().commit();
  const json inputs = reports::daily_report_inputs(store.db(), std::string("2026-12-27"), false);
  EXPECT_EQ(reports::daily_report_text(inputs), reports::daily_report(store.db(), std::string("2026-12-27"), false));
  // Equality alone would also hold for two empty texts, so the heading is checked too.
  EXPECT_TRUE(reports::daily_report_text(inputs).starts_with("# Corvane Daily Report 2026-12-27\n"));
}

}  // namespace
}  // namespace corvane::dashboard
