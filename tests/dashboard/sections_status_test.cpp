/*
 * These tests hand small JSON objects to the dashboard's status renderers and compare what comes
 * back. The short text functions are compared whole, while the HTML sections are searched for
 * fragments that must or must not appear. Empty objects, empty arrays and null are passed as well,
 * because the page has to render before anything has been collected. Each test builds its own
 * input and keeps nothing between tests, so they can run in any order.
 */
#include "corvane/dashboard/sections_status.h"

#include <gtest/gtest.h>

#include "page_text.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

// Passes the page first and the fragment second to test::reads, so what counts as a match is
// decided in that helper and not in each test.
bool has(const std::string& html, const std::string& part) { return test::reads(html, part); }

TEST(StatusTexts, DailyRefreshAndViewerBackup) {
  // The date and the failed steps get separate parentheses, in that order. Step ids are
  // translated, so "rss" becomes RSS and "competitors" becomes 競合チャンネル, joined by 、.
  EXPECT_EQ(daily_refresh_display({{"status", "partial"},
                                   {"proposal_date", "2026-03-01"},
                                   {"failed_steps", json::array({"rss", "competitors"})}}),
            "一部失敗（2026-03-01）（RSS、競合チャンネル）");
  EXPECT_EQ(daily_refresh_display({{"status", "running"}}), "更新中");
  EXPECT_EQ(daily_refresh_display({{"status", "running"}, {"current_stage", "trend_topics"}}), "更新中（話題候補の構築）");
  // Spaces around the date are trimmed before it goes into the parentheses; the app version below
  // gets the same treatment.
  EXPECT_EQ(daily_refresh_display({{"status", "ok"}, {"proposal_date", " 2026-03-02 "}}), "更新完了（2026-03-02）");
  EXPECT_EQ(daily_refresh_display(json::object()), "待機中");
  EXPECT_EQ(ombrel_backup_display({{"available", true}}), "利用可");
  EXPECT_EQ(ombrel_backup_display({{"available", true}, {"app_version", " 2.1 "}}), "利用可（2.1）");
  // An explicit false reads as 利用不可, while an empty object reads as 確認待ち, so a missing answer must
  // not be treated as a negative one.
  EXPECT_EQ(ombrel_backup_display({{"status", "start_timeout"}, {"available", false}}), "利用不可");
  EXPECT_EQ(ombrel_backup_display(json::object()), "確認待ち");

  // The capture status is the second argument and the backup status the fourth. Capturing is what
  // disables the refresh button. The backup object has no "available" key here, so start_timeout
  // alone has to be enough for 利用不可.
  const std::string html = render_daily_state(
      json::object(), {{"status", "capturing"}, {"label", "配信を計測中"}, {"eventsub_connected", true}}, json::object(),
      {{"status", "start_timeout"}});
  EXPECT_TRUE(has(html, "disabled title=\"配信中は自動収集を優先します。終了後に自動更新します\""));
  EXPECT_TRUE(has(html, "<span class=\"badge neutral\">利用不可</span>"));
  EXPECT_TRUE(has(html, ">接続中<"));
}

TEST(DailyState, EventSubStateComesFromTheCaptureStatus) {
  const json disconnected = {{"status", "waiting"}, {"label", "配信開始を待機中"}, {"eventsub_connected", false}};
  // The flag sits one level down, under live_monitor, whereas the capture status carries it at the
  // top level.
  const json readiness = {{"live_monitor", {{"eventsub_connected", true}}}};
  EXPECT_TRUE(has(render_daily_state(json::object(), disconnected, json::object(), json::object()), ">接続確認待ち<"));
  // Without the labelled status's flag, the readiness summary's copy of the capture status.
  EXPECT_TRUE(has(render_daily_state(readiness, json::object(), json::object(), json::object()), ">接続中<"));
  // With nothing known, the connection shows as unconfirmed, the monitor as stopped and the
  // refresh as idle. The authorization hint must stay out, since no loop_state asked for it.
  const std::string idle = render_daily_state(json::object(), json::object(), json::object(), json::object());
  EXPECT_TRUE(has(idle, ">接続確認待ち<"));
  EXPECT_TRUE(has(idle, ">停止<"));
  EXPECT_TRUE(has(idle, "title=\"RSSとTwitchを更新して今日の候補を作成\""));
  EXPECT_TRUE(has(idle, ">待機中</span>"));
  EXPECT_FALSE(has(idle, "auth-needed"));

  // A monitor waiting for Twitch authorization says so and names the commands.
  const json waiting = {{"status", "stopped"}, {"label", "停止"}, {"loop_state", "authorization_needed"}};
  // The label says 停止, so the waiting text can come only from loop_state.
  const std::string html = render_daily_state(json::object(), waiting, json::object(), json::object());
  EXPECT_TRUE(has(html, ">Twitch認証待ち<"));
  EXPECT_TRUE(has(html, "<code>corvane auth status</code>"));
  EXPECT_TRUE(has(html, "<code>corvane auth twitch-device-start</code>"));
  EXPECT_TRUE(has(render_daily_state(json::object(), {{"loop_state", "reconnecting"}}, json::object(), json::object()),
                  ">再接続待ち<"));
}

TEST(LatestStreamReview, DifferencesNeedEnoughSamples) {
  // The two metrics fail for different reasons. The first has values to compare, 10 against 8, but
  // 2 samples are fewer than the 3 required, so its verdict is held back. The second has 5 samples
  // but a null actual, so there is nothing to compare.
  const json review = {{"title", "雑談"},
                       {"verdict", "above_baseline"},
                       {"confidence", "medium"},
                       {"comparison_metric", "avg_viewers"},
                       {"baseline_sample_count", 4},
                       {"baseline_scope", "same_category"},
                       {"baseline_category", "Just Chatting"},
                       {"observed_chat_metrics", {{"chat_count", 1234}, {"learning_eligible", false}}},
                       {"metric_results",
                        json::array({{{"metric", "avg_viewers"}, {"actual", 10}, {"baseline", 8}, {"score", 0.25}, {"sample_count", 2}},
                                     {{"metric", "clip_views"}, {"actual", nullptr}, {"sample_count", 5}}})}};
  const std::string html = render_latest_stream_review(review);
  EXPECT_TRUE(has(html, "<span class=\"badge good\">比較基準より高い</span>"));
  EXPECT_TRUE(has(html, "比較確信度 中"));
  EXPECT_TRUE(has(html, "平均視聴者を過去4配信の同カテゴリ（Just Chatting）中央値と比較しました。"));
  // The count gets a thousands separator and is shown even though learning_eligible is false.
  EXPECT_TRUE(has(html, "<p>コメント 1,234件</p>"));
  EXPECT_TRUE(has(html, ">判定保留（3件未満）<"));
  EXPECT_TRUE(has(html, ">比較不可<"));
  EXPECT_TRUE(has(render_latest_stream_review(nullptr), "終了済みの配信データなし"));
}

TEST(NextStreamPremise, HistoricalAndLive) {
  // A category taken from history is marked as not used for the next stream, whereas the open
  // stream below shows its confidence as a percentage, 0.95 becoming 95%.
  const std::string past = render_next_stream_context({{"category", "Games"}, {"source", "session_history"}, {"confidence", 0.5}});
  EXPECT_TRUE(has(past, "前回配信の参考情報"));
  EXPECT_TRUE(has(past, "<span class=\"badge warn\">次回予定には未使用</span>"));
  EXPECT_TRUE(has(past, "直近の自チャンネル配信"));
  const std::string live = render_next_stream_context({{"category", "Games"}, {"source", "open_own_stream"}, {"confidence", 0.95}});
  EXPECT_TRUE(has(live, "<span class=\"badge good\">確信度 95%</span>"));
  EXPECT_TRUE(has(render_next_stream_context(json::object()), "現在カテゴリを安全に推定できるデータがありません。"));
}

TEST(NextActions, ProposalLineThenFourReadinessActions) {
  // Four places are shared by both lists: the three required actions leave one, so n1 appears and
  // n2 does not.
  json readiness = {{"required_actions", json::array({"a1", "a2", "a3"})}, {"next_actions", json::array({"n1", "n2", "n3"})}};
  json experiments = {{"pending_recommendations", json::array({1, 2, 3, 4, 5, 6, 7, 8})}};
  const std::string html = render_next_actions(readiness, experiments);
  EXPECT_TRUE(has(html, "候補は8件です。"));
  EXPECT_TRUE(has(html, "href=\"#proposals\""));
  EXPECT_TRUE(has(html, ">n1<"));
  EXPECT_FALSE(has(html, ">n2<"));
  EXPECT_TRUE(has(html, "href=\"/daily\""));
  EXPECT_TRUE(has(render_next_actions(json::object(), json::object()), "追加アクションなし"));
}

TEST(AiProviderSection, NotInstalledOffersNoRegeneration) {
  // Without the provider a regeneration could not run, so that form is left out, but the check
  // form stays so that availability can be tested again.
  const std::string html = render_ai_provider_status({{"status", "not_installed"}, {"available", false}, {"provider_label", "Claude"}});
  EXPECT_TRUE(has(html, "Claudeを検出できないため、候補はルールだけで生成されます。"));
  EXPECT_FALSE(has(html, "/actions/refresh-ai-proposals"));
  EXPECT_TRUE(has(html, "/actions/check-ai"));
  EXPECT_TRUE(has(render_ai_provider_status({{"available", true}, {"provider", "codex-cli"}}), "/actions/refresh-ai-proposals"));
}

TEST(CompetitorSection, UnsafeLinksAreText) {
  // The upper-case platform is shown as Twitch, and enabled 1 makes the form post 0, the opposite
  // state. The score 2.345 is rounded to 2.3, and the item without a score reads 基準不足.
  const json channels = json::array({{{"id", "c1"},
                                      {"platform", "TWITCH"},
                                      {"identifier", "rival"},
                                      {"enabled", 1},
                                      {"items", json::array({{{"title", "Big <win>"}, {"url", "javascript:alert(1)"}, {"outlier_score", 2.345}},
                                                             {{"title", "ok"}, {"url", "https://example.com/v"}}})}}});
  const std::string html = render_competitor_watchlist(channels);
  EXPECT_TRUE(has(html, "<h3>rival</h3>"));
  EXPECT_TRUE(has(html, "Twitch / 未取得 / 最終取得"));
  EXPECT_TRUE(has(html, "<strong>Big &lt;win&gt;</strong>"));
  // Searching the whole page shows that the rejected address is not printed as text either; the
  // item keeps its escaped title.
  EXPECT_FALSE(has(html, "javascript:"));
  EXPECT_TRUE(has(html, "href=\"https://example.com/v\""));
  EXPECT_TRUE(has(html, "通常比 2.3倍"));
  EXPECT_TRUE(has(html, "基準不足"));
  EXPECT_TRUE(has(html, "name=\"enabled\" value=\"0\""));
  EXPECT_TRUE(has(render_competitor_watchlist(json::array()), "競合チャンネルはまだ登録されていません。"));
}

TEST(DashboardImportSection, Notices) {
  // A count of zero is left out of the sentence, so the notification rows go unmentioned, and
  // outcome_applied adds the second sentence.
  EXPECT_TRUE(has(render_dashboard_import({{"status", "ok"}, {"stream_rows", 1}, {"notification_rows", 0}, {"outcome_applied", true}}),
                  "配信概要 1件を取り込みました。 採用済み実験の計測結果も保存しました。"));
  EXPECT_TRUE(has(render_dashboard_import({{"status", "no_match"}}), "DBは変更していません。"));
  EXPECT_FALSE(has(render_dashboard_import(json::object()), "<details open"));
}

}  // namespace
}  // namespace corvane::dashboard
