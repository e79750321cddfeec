// Japanese texts for English texts that other subsystems write. The English side is
// a contract with those producers: they keep these texts exactly.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/dashboard/rendering.h"
#include "corvane/platform/unicode.h"

namespace corvane::dashboard {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Compared as a prefix rather than as a whole text, so a producer may append details after these
// words and the line is still recognised.
constexpr std::string_view kSnapshotEvidence = "latest content-bearing channel snapshot";

// These keys are matched whole, byte for byte. A key split over two literals is joined by the
// compiler, so the space before a closing quote is part of the text and has to stay.
constexpr std::array kEvidence = {
    Pair{"currently open own-channel stream", "現在配信中の自チャンネル"},
    Pair{"most recent own-channel session with a known category", "カテゴリを確認できる直近の自チャンネル配信"},
    Pair{"offline channel metadata already observed during the most recent completed stream; treated as "
         "history, not a confirmed next plan",
         "前回配信で使われた設定です。次回予定としては扱っていません。"},
    Pair{"Stored channel context is too old to constrain today's proposals.",
         "保存済みのチャンネル情報が古いため、今日の提案条件には使っていません。"},
    Pair{"No current stream premise could be inferred.", "次回配信の前提を推定できるデータがありません。"},
};

// Whole-text keys again, tried before producer_action_japanese. An entry here therefore wins over
// whatever that function would return for the same English text.
constexpr std::array kActions = {
    Pair{"Import enough real stream metrics to reach at least 3 metric-ready sessions.",
         "比較できる配信実績を3件以上集める。"},
    Pair{"Avoid strengthening proposal scoring until several metric-ready sessions exist.",
         "比較できる配信実績が5件以上になるまで、自動学習の重みは強めない。"},
    Pair{"Run corvane session link-chat to inspect safe chat-session links.",
         "安全に紐付けられるチャットを配信へ反映する。"},
    Pair{"Run corvane live monitor during the stream, or copy the latest Twitch Creator Dashboard stream summary "
         "and run corvane post-stream.",
         "配信中は自動計測を継続する。終了後に結果が自動確定しない場合だけ、Twitch Creator Dashboardの配信概要を取り込む。"},
    Pair{"Run corvane live monitor during a stream, or export/copy Creator Dashboard stream analytics into "
         "data/imports/stream_analytics/.",
         "配信中の自動計測を使う。過去配信はTwitch Creator Dashboardの配信概要を取り込む。"},
    Pair{"Automatic live acquisition is already running; leave the app open through the stream. If metrics do not "
         "finalize after it ends, run corvane post-stream.",
         "自動計測はすでに稼働中。このアプリを開いたまま配信し、終了後も結果が確定しない場合だけ配信後処理を実行する。"},
    Pair{"Confirm the next stream category because the channel context changed after acceptance. Keep the "
         "experiment if its target is still planned; otherwise cancel it and select a current proposal.",
         "採用後に配信カテゴリが変わっている。元のカテゴリで配信するなら維持し、現在のカテゴリで配信するなら未実施の実験を取り消して今日の提案を選び直す。"},
    Pair{"Export go-live notification analytics CSV with open/click metrics and place it in "
         "data/imports/notifications/.",
         "Twitch Creator Dashboardのライブ開始通知データを取り込む。取得できない項目は欠損のまま扱う。"},
    Pair{"Run corvane eventsub listen --max-seconds 600 during a stream, or replay a captured payload with "
         "eventsub store-message --apply.",
         "配信中のEventSub自動取得を有効にし、実際の配信・チャットイベントを蓄積する。"},
    Pair{"Retry after YouTube Analytics processing completes. If it persists, verify that the API is enabled and "
         "that the connected account owns the channel.",
         "YouTube Analyticsの集計完了後に自動取得を再試行する。長時間取得できない場合は、APIが有効か、接続中のアカウントがチャンネル所有者か確認する。"},
    Pair{"SELF_ONLY posts do not expose a public post_id. After TikTok approves the app for public Direct Post, "
         "publish publicly with video.list authorized and retry metrics collection.",
         "TikTokのSELF_ONLY投稿では公開動画IDを取得できない。TikTokの公開Direct Post審査完了後、video.list権限を有効にして公開投稿し、成果計測を再試行する。"},
    Pair{"Run `claude auth logout`, then `claude auth login`, and regenerate today's proposals.",
         "Claude CLIで再ログインし、接続確認後に今日の提案を再生成する。"},
    Pair{"Wait for the current AI task to finish, then check again.", "実行中のAI処理が完了してから接続を再確認する。"},
};

// Longer names first, so a name inside another is never replaced half-way.
constexpr std::array kMetricNames = {
    Pair{"first_15min_messages_per_minute", "冒頭15分のメッセージ/分"},
    Pair{"first_15min_unique_chatters", "冒頭15分の参加チャッター数"},
    Pair{"first_15min_chat_count", "冒頭15分のコメント数"},
    Pair{"messages_per_minute", "メッセージ/分"},
    Pair{"unique_chatters", "参加チャッター数"},
    Pair{"avg_viewers", "平均視聴者数"},
    Pair{"peak_viewers", "最大視聴者数"},
    Pair{"notification_click_through_rate", "通知CTR"},
};

// Scans the table from the top and returns the input unchanged when nothing matches, so an unknown
// text still reaches the page, in English. A caller cannot tell a miss from a hit by the result,
// which is why humanize_action runs its own loop: it has a second lookup to try after a miss.
template <std::size_t N>
std::string exact_match(std::string_view text, const std::array<Pair, N>& table) {
  for (const auto& [english, japanese] : table) {
    if (text == english) return std::string(japanese);
  }
  return std::string(text);
}

// Plain substring search that respects case. The caller passes lowered text, so each phrase has to
// be written in lower case or it can never match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string humanize_context_evidence(std::string_view text) {
  // substr clamps its length to the text, so an input shorter than the prefix simply compares
  // unequal. Whatever follows the prefix is dropped from the Japanese line.
  if (text.substr(0, kSnapshotEvidence.size()) == kSnapshotEvidence) return "最新の配信内容を含むTwitchチャンネル情報";
  return exact_match(text, kEvidence);
}

// Sorts a raw failure text into one of a few Japanese messages by the phrases it contains. The
// tests run in order and the first hit decides, so moving a test changes the message for texts
// that contain phrases from two groups.
std::string humanize_ai_provider_failure(std::string_view text, std::string_view provider_label) {
  const std::string_view trimmed = platform::strip(text);
  // Blank input gives an empty string. Without this return it would fall through to the general
  // connection failure message at the end.
  if (trimmed.empty()) return "";
  const std::string lowered = platform::lower(trimmed);
  std::string label(provider_label);
  // Tested before the login phrases: a text holding both "hook cancelled" and "401" is reported as
  // a clash while closing, not as a login problem.
  if (contains_any(lowered, {"sessionend hook", "hook cancelled"})) {
    return label + "の終了処理が競合したため、AI判定を完了できませんでした。再確認してください。";
  }
  if (contains_any(lowered, {"401", "authentication", "credentials", "token has expired", "not logged in"})) {
    return label + "の認証を確認し、再ログイン後に接続を再確認してください。";
  }
  if (contains_any(lowered, {"already processing another app task"})) {
    return "別のAI処理が実行中です。完了後に再確認してください。";
  }
  if (contains_any(lowered, {"timed out", "timeout"})) return label + "の応答が制限時間内に完了しませんでした。";
  if (contains_any(lowered, {"was not found"})) return "Claude CLIを検出できませんでした。";
  // The fallback leaves the raw text out of the message and points the reader to the missing-data
  // records instead.
  return "AIプロバイダーへの接続に失敗しました。詳細は欠損データに記録されています。";
}

// Looks in kActions, then asks producer_action_japanese, and keeps the English text when both
// miss.
std::string humanize_action(std::string_view text) {
  for (const auto& [english, japanese] : kActions) {
    if (text == english) return std::string(japanese);
  }
  return producer_action_japanese(text).value_or(std::string(text));
}

// Replaces metric names wherever they occur inside a longer text, one pass per table entry, each
// pass working on the result of the one before. A missing text stays missing, while an empty one
// comes back empty. The Japanese replacements contain none of the English names, so a later pass
// cannot alter what an earlier one inserted.
std::optional<std::string> humanize_metric_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string out(*text);
  for (const auto& [name, japanese] : kMetricNames) {
    std::string replaced;
    std::size_t from = 0;
    // The search reads `out` while the result grows in `replaced`, so found positions stay valid.
    // For "avg_viewers +2" the name is found at 0, the Japanese name is appended and `from`
    // becomes 11; the next search finds nothing and the loop ends.
    for (auto at = out.find(name); at != std::string::npos; at = out.find(name, from)) {
      replaced.append(out, from, at - from);
      replaced += japanese;
      from = at + name.size();
    }
    // Copies what follows the last match, " +2" in that example. With no match `from` is still 0,
    // so the whole text is copied unchanged.
    replaced.append(out, from);
    out = std::move(replaced);
  }
  return out;
}

}  // namespace corvane::dashboard
