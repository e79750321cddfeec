/*
 * Turns fixed English readiness texts into Japanese entries and renders a JSON array of such texts
 * as an HTML list. The renderer reduces each element to text, looks it up, and writes the result
 * as one list item. The lookup tries the table first, then one prefix with a variable tail, and
 * otherwise hands the input back. Looked-up fields are plain text, so escaping happens only while
 * the HTML is assembled.
 */
#include "corvane/dashboard/readiness_issues.h"

#include <array>
#include <tuple>

#include "corvane/dashboard/rendering.h"

namespace corvane::dashboard {

namespace {

using Issue = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>;  // en, ja, step, anchor

// The readiness summary's fixed texts (reports/readiness.cpp, readiness_advice.cpp).
constexpr std::array kIssues = {
    // blockers
    Issue{"VOD sessions have avg/peak metrics; verify no VOD view_count was treated as live performance.",
          "VODの再生数がライブの平均・最大視聴者として配信記録に入っています。",
          "VODの再生数を平均・最大視聴者として扱った配信記録を削除または修正する。", "#recent-sessions"},
    Issue{"Market Twitch streams are present in own stream_sessions.",
          "他チャンネルの配信（市場調査用）が自チャンネルの配信記録に入っています。",
          "自チャンネルの配信記録から、他チャンネルの配信を取り除く。", "#recent-sessions"},
    Issue{"Too few metric-ready stream_sessions for reliable learning.",
          "比較できる配信実績が少なく、学習に使えません（3件以上必要）。",
          "配信中は自動Live計測を続けるか、Twitch Creator Dashboardの配信概要を取り込む。", "#dashboard-import"},
    Issue{"No real stream performance metrics are imported or captured.",
          "実際の配信指標がまだ1件もありません。",
          "自動Live計測またはCreator Dashboardの取り込みで、実際の配信指標を1件以上記録する。", "#dashboard-import"},
    Issue{"High-priority missing_data items remain.", "優先度の高い欠損データが残っています。",
          "欠損データの表で優先度「高」の項目を、対処の列のとおりに解消する。", "#missing-data"},
    // warnings
    Issue{"A measured outcome is waiting for execution confirmation and is excluded from learning.",
          "計測済みの結果が実施状況の確認待ちで、学習に使われていません。",
          "最近の結果で、実験を実施したかどうか（実施済み・一部実施・未実施）を選ぶ。", "#outcomes"},
    Issue{"Some proposal-linked outcomes have unverified experiment binding metadata and are excluded from learning.",
          "提案に紐付いた結果の一部は、実験と配信の紐付けを確認できないため学習から外しています。",
          "次の配信では、採用した実験を配信開始から15分以内に自動計測へ紐付ける。", "#active-experiments"},
    Issue{"An accepted experiment reservation has expired after 24 hours; it is excluded from auto-binding and will be "
          "superseded before the next adoption.",
          "採用から24時間が過ぎた実験は自動で紐付かず、次の採用の前に置き換えられます。",
          "期限切れの採用を取り消し、今日の提案から選び直す。", "#active-experiments"},
    Issue{"An accepted experiment has no verifiable acceptance time and will not auto-bind until it is cancelled and "
          "accepted again.",
          "採用時刻を確認できない実験があり、取り消して採用し直すまで自動で紐付きません。",
          "その実験の採用を取り消し、もう一度採用する。", "#active-experiments"},
    Issue{"The current channel context changed after acceptance; the experiment will auto-bind only if the actual "
          "stream still matches its target category.",
          "採用後にチャンネルの配信カテゴリが変わりました。実際の配信が対象カテゴリと同じときだけ自動で紐付きます。",
          "元のカテゴリで配信するか、採用を取り消して今日の提案を選び直す。", "#active-experiments"},
    Issue{"An accepted experiment is waiting for an ended metric-ready stream before it can become learning data.",
          "採用した実験は、比較できる配信が終わるのを待っています。",
          "アプリを開いたまま次の配信を行う。終了後に結果が自動で確定します。", "#active-experiments"},
    Issue{"Proposal learning is usable but low-confidence until 5+ metric-ready sessions exist.",
          "提案の学習は使えますが、比較できる配信が5件になるまでは確信度が低めです。",
          "配信ごとの自動計測を続けて、比較できる配信実績を5件以上にする。", "#stream-coverage"},
    Issue{"Some chat messages can be safely linked to stream sessions; run session link-chat --apply before relying on "
          "chat metrics.",
          "配信に安全に紐付けられるチャットが残っています。",
          "ターミナルで corvane session link-chat --apply を実行してから、チャット指標を使う。", ""},
    Issue{"Some chat messages match multiple stream windows; inspect them before using chat metrics for learning.",
          "複数の配信時間帯に当てはまるチャットがあります。",
          "ターミナルで corvane session link-chat を実行して内容を確認してから、チャット指標を学習に使う。", ""},
    Issue{"Some chat messages have invalid timestamps and cannot be used for time-window learning.",
          "時刻を読み取れないチャットがあり、時間帯ごとの学習には使えません。",
          "取り込んだチャット記録の時刻の形式を確認し、必要なら取り込み直す。", ""},
    Issue{"EventSub live capture has not recorded events yet; run the listener during a stream to collect live chat.",
          "EventSubのライブ取得がまだイベントを記録していません。",
          "アプリを開いたまま配信し、配信中のチャットとイベントを自動で取得する。", ""},
    Issue{"Some captured EventSub events are still pending projection into stream data.",
          "取得したEventSubイベントの一部が、まだ配信データに反映されていません。",
          "ターミナルで corvane eventsub apply を実行する。", ""},
    Issue{"Some captured EventSub events failed projection; their raw payloads remain available for an explicit retry.",
          "取得したEventSubイベントの一部は反映に失敗しました（元データは残っています）。",
          "ターミナルで corvane eventsub apply --retry-errors を実行する。", ""},
    Issue{"Some older EventSub events have no projection state and require an explicit legacy replay.",
          "古いEventSubイベントの一部に反映状態がありません。",
          "ターミナルで corvane eventsub apply --include-legacy を実行する。", ""},
    Issue{"Some older skipped EventSub events lack a diagnostic reason; their raw payloads remain preserved for audit.",
          "スキップされた古いEventSubイベントの一部に理由の記録がありません（元データは残っています）。",
          "ターミナルで corvane eventsub apply --retry-skipped を実行する。", ""},
    Issue{"Some applied EventSub online/offline events are not linked to their exact stream row yet.",
          "配信の開始・終了イベントの一部が、対応する配信にまだ紐付いていません。",
          "ターミナルで corvane eventsub link-streams --apply を実行する。", ""},
    Issue{"True notification open rate is unobserved; use engagement/CTR and notification reach instead.",
          "通知の本当の開封率は取得できていません。",
          "判断には通知の反応数・CTR・通知ON率を使う。", "#notifications"},
    Issue{"Go-live notification engagement is unobserved; proposals must not treat it as zero.",
          "ライブ開始通知の反応がまだ取得できていません（0としては扱いません）。",
          "Twitch Creator Dashboardのライブ開始通知データを取り込む。", "#dashboard-import"},
    Issue{"No external item from the last 24 hours is available; today's topic suggestions need a refresh.",
          "過去24時間の外部情報がなく、今日の話題候補には更新が必要です。",
          "「今日のデータと提案を更新」を押す。", "#daily-state"},
    Issue{"No actionable proposal remains for today; regenerate after refreshing current context.",
          "今日すぐ使える提案が残っていません。",
          "「今日のデータと提案を更新」を押して、提案を作り直す。", "#daily-state"},
    Issue{"No proposal has been generated for today.", "今日の提案がまだ作られていません。",
          "「今日のデータと提案を更新」を押す。", "#daily-state"},
    Issue{"An accepted experiment is not yet bound to a Twitch stream and cannot learn from an outcome.",
          "採用した実験がまだTwitchの配信に紐付いていないため、結果から学習できません。",
          "アプリを開いたまま次の配信を行い、自動で紐付ける。", "#active-experiments"},
};

// The trailing space belongs to the prefix, so what follows it starts directly with the name that
// is put into the Japanese sentence.
constexpr std::string_view kNonBlockingMissing = "Non-blocking missing_data remains: ";

}  // namespace

// Matching against the table is exact, byte for byte. If a producer's wording changes, even by a
// full stop, the entry no longer matches and the text falls through to the last return, shown in
// English with no step or link. Change both sides together. The scan is linear and the first match
// wins.
ReadinessIssue readiness_issue(std::string_view english) {
  for (const auto& [en, ja, step, anchor] : kIssues) {
    // The initialisers follow the field order of ReadinessIssue: text, next_step, anchor. All
    // three are strings, so swapping two would still compile.
    if (english == en) return {std::string(ja), std::string(step), std::string(anchor)};
  }
  if (english.starts_with(kNonBlockingMissing)) {
    const std::string_view rest = english.substr(kNonBlockingMissing.size());
    // Searches from the end, so a name that itself contains " via " keeps it: "a via b via c"
    // gives "a via b". With a tail of "chat_log via import" the name is "chat_log"; without " via
    // " the whole tail is the name.
    const std::size_t via = rest.rfind(" via ");
    const std::string name(via == std::string_view::npos ? rest : rest.substr(0, via));
    // The name comes from the input and is still unescaped here; the renderer escapes the finished
    // sentence.
    return {"欠損データが残っています（" + name + "）。", "欠損データの表で、この項目の対処を行う。", "#missing-data"};
  }
  // An unknown text stays visible instead of being dropped. The empty step and anchor make the
  // renderer leave out the next-step line and the link.
  return {std::string(english), "", ""};
}

// Anything but a non-empty array, including null, gives the paragraph with empty_text. That text
// is escaped, so pass plain text, not HTML.
std::string render_readiness_issues(const nlohmann::json& texts, std::string_view empty_text) {
  if (!texts.is_array() || texts.empty()) return "<p class=\"empty\">" + esc(empty_text) + "</p>";
  std::string out = "<ul class=\"plain-list readiness-issues\">";
  for (const nlohmann::json& text : texts) {
    // The temporary string lives until the call returns, and the returned issue owns its strings,
    // so no view outlives its source. Elements that are not strings go through value_text, so a
    // number 5 is looked up as "5" and a null as the empty text, which still produces a list item.
    const ReadinessIssue issue = readiness_issue(text.is_string() ? text.get<std::string>() : value_text(text));
    out += "<li><strong>" + esc(issue.text) + "</strong>";
    // command_text_html returns HTML with its text already escaped. Passing the result through esc
    // as well would show its code tags as characters on the page.
    if (!issue.next_step.empty()) out += "<br><span class=\"muted\">次にやること: </span>" + command_text_html(issue.next_step);
    // The anchor is one of the fixed fragments above, never part of the input text, and is used
    // directly as an in-page link target.
    if (!issue.anchor.empty()) out += " <a href=\"" + esc_attr(issue.anchor) + "\">該当の一覧へ</a>";
    out += "</li>";
  }
  return out + "</ul>";
}

}  // namespace corvane::dashboard
