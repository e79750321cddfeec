#include <gtest/gtest.h>

#include "corvane/dashboard/rendering.h"

namespace corvane::dashboard {
namespace {

using Case = std::pair<std::string, std::string>;

// The English side is what the producers write; a typo on either side breaks the match.
TEST(Translations, ActionsAndWorkaroundsByExactMatch) {
  const std::vector<Case> cases = {
      {"Import enough real stream metrics to reach at least 3 metric-ready sessions.",
       "比較できる配信実績を3件以上集める。"},
      {"Avoid strengthening proposal scoring until several metric-ready sessions exist.",
       "比較できる配信実績が5件以上になるまで、自動学習の重みは強めない。"},
      {"Run corvane session link-chat to inspect safe chat-session links.",
       "安全に紐付けられるチャットを配信へ反映する。"},
      {"Run corvane live monitor during the stream, or copy the latest Twitch Creator Dashboard stream summary and "
       "run corvane post-stream.",
       "配信中は自動計測を継続する。終了後に結果が自動確定しない場合だけ、Twitch Creator Dashboardの配信概要を取り込む。"},
      {"Run corvane live monitor during a stream, or export/copy Creator Dashboard stream analytics into "
       "data/imports/stream_analytics/.",
       "配信中の自動計測を使う。過去配信はTwitch Creator Dashboardの配信概要を取り込む。"},
      {"Automatic live acquisition is already running; leave the app open through the stream. If metrics do not "
       "finalize after it ends, run corvane post-stream.",
       "自動計測はすでに稼働中。このアプリを開いたまま配信し、終了後も結果が確定しない場合だけ配信後処理を実行する。"},
      {"Confirm the next stream category because the channel context changed after acceptance. Keep the experiment "
       "if its target is still planned; otherwise cancel it and select a current proposal.",
       "採用後に配信カテゴリが変わっている。元のカテゴリで配信するなら維持し、現在のカテゴリで配信するなら未実施の実験を取り消して今日の提案を選び直す。"},
      {"Export go-live notification analytics CSV with open/click metrics and place it in "
       "data/imports/notifications/.",
       "Twitch Creator Dashboardのライブ開始通知データを取り込む。取得できない項目は欠損のまま扱う。"},
      {"Run corvane eventsub listen --max-seconds 600 during a stream, or replay a captured payload with eventsub "
       "store-message --apply.",
       "配信中のEventSub自動取得を有効にし、実際の配信・チャットイベントを蓄積する。"},
      {"Retry after YouTube Analytics processing completes. If it persists, verify that the API is enabled and that "
       "the connected account owns the channel.",
       "YouTube Analyticsの集計完了後に自動取得を再試行する。長時間取得できない場合は、APIが有効か、接続中のアカウントがチャンネル所有者か確認する。"},
      {"SELF_ONLY posts do not expose a public post_id. After TikTok approves the app for public Direct Post, publish "
       "publicly with video.list authorized and retry metrics collection.",
       "TikTokのSELF_ONLY投稿では公開動画IDを取得できない。TikTokの公開Direct Post審査完了後、video.list権限を有効にして公開投稿し、成果計測を再試行する。"},
      {"Run `claude auth logout`, then `claude auth login`, and regenerate today's proposals.",
       "Claude CLIで再ログインし、接続確認後に今日の提案を再生成する。"},
      {"Wait for the current AI task to finish, then check again.", "実行中のAI処理が完了してから接続を再確認する。"},
      // Anything but the whole exact text stays as it is.
      {"Wait for the current AI task to finish, then check again. ", "Wait for the current AI task to finish, then check again. "},
      {"wait for the current AI task to finish, then check again.", "wait for the current AI task to finish, then check again."},
      {"Something new.", "Something new."},
      {"", ""},
  };
  for (const auto& [english, expected] : cases) EXPECT_EQ(humanize_action(english), expected) << english;
}

TEST(Translations, NextStreamEvidence) {
  const std::vector<Case> cases = {
      {"currently open own-channel stream", "現在配信中の自チャンネル"},
      {"most recent own-channel session with a known category", "カテゴリを確認できる直近の自チャンネル配信"},
      {"offline channel metadata already observed during the most recent completed stream; treated as history, not "
       "a confirmed next plan",
       "前回配信で使われた設定です。次回予定としては扱っていません。"},
      {"Stored channel context is too old to constrain today's proposals.",
       "保存済みのチャンネル情報が古いため、今日の提案条件には使っていません。"},
      {"No current stream premise could be inferred.", "次回配信の前提を推定できるデータがありません。"},
      {"latest content-bearing channel snapshot (helix_channels)", "最新の配信内容を含むTwitchチャンネル情報"},
      {"latest content-bearing channel snapshot", "最新の配信内容を含むTwitchチャンネル情報"},
      {"the latest content-bearing channel snapshot", "the latest content-bearing channel snapshot"},
      {"currently open own-channel stream.", "currently open own-channel stream."},
  };
  for (const auto& [english, expected] : cases) EXPECT_EQ(humanize_context_evidence(english), expected) << english;
}

TEST(Translations, AiFailuresByTheFirstMatchingPhrase) {
  const std::vector<Case> cases = {
      {"SessionEnd hook failed", "Claudeの終了処理が競合したため、AI判定を完了できませんでした。再確認してください。"},
      {"hook cancelled; 401", "Claudeの終了処理が競合したため、AI判定を完了できませんでした。再確認してください。"},
      {"HTTP 401 after timeout", "Claudeの認証を確認し、再ログイン後に接続を再確認してください。"},
      {"Invalid credentials", "Claudeの認証を確認し、再ログイン後に接続を再確認してください。"},
      {"OAuth token has expired", "Claudeの認証を確認し、再ログイン後に接続を再確認してください。"},
      {"Not logged in", "Claudeの認証を確認し、再ログイン後に接続を再確認してください。"},
      {"Already processing another app task", "別のAI処理が実行中です。完了後に再確認してください。"},
      {"claude timed out after 120 seconds", "Claudeの応答が制限時間内に完了しませんでした。"},
      {"Timeout", "Claudeの応答が制限時間内に完了しませんでした。"},
      {"command claude was not found", "Claude CLIを検出できませんでした。"},
      {"exit status 2", "AIプロバイダーへの接続に失敗しました。詳細は欠損データに記録されています。"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(humanize_ai_provider_failure(text), expected) << text;
  EXPECT_EQ(humanize_ai_provider_failure("request timed out", "Codex"), "Codexの応答が制限時間内に完了しませんでした。");
  EXPECT_EQ(humanize_ai_provider_failure("Authentication failed", "Codex"),
            "Codexの認証を確認し、再ログイン後に接続を再確認してください。");
}

TEST(Translations, MetricNamesInsideTexts) {
  const std::vector<Case> cases = {
      {"notification_click_through_rate >= 5%", "通知CTR >= 5%"},
      {"first_15min_unique_chatters up", "冒頭15分の参加チャッター数 up"},
      {"first_15min_messages_per_minute and messages_per_minute", "冒頭15分のメッセージ/分 and メッセージ/分"},
      {"first_15min_chat_count; unique_chatters; unique_chatters", "冒頭15分のコメント数; 参加チャッター数; 参加チャッター数"},
      {"avg_viewers vs peak_viewers", "平均視聴者数 vs 最大視聴者数"},
      {"no metric here", "no metric here"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(humanize_metric_text(text), expected) << text;
  EXPECT_EQ(humanize_metric_text(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corvane::dashboard
