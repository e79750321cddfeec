#include "corvane/dashboard/sections_status.h"

#include <cmath>

#include <fmt/format.h>

#include "corvane/dashboard/daily_refresh.h"
#include "corvane/dashboard/rendering.h"
#include "corvane/dashboard/section_helpers.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"
#include "corvane/strategy/baselines.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;
using sections::member;
using sections::text_of;
using sections::trimmed;



std::string badge(std::string_view text, std::string_view tone) {
  return "<span class=\"badge " + std::string(tone) + "\">" + esc(text) + "</span>";
}

std::string section_head(std::string_view heading, std::string_view extra = "") {
  return "<div class=\"section-head\"><h2>" + esc(heading) + "</h2>" + std::string(extra) + "</div>";
}

std::string post_form(std::string_view action, std::string_view button, std::string_view button_class = "",
                      std::string_view hidden = "") {
  std::string out = "<form method=\"post\" action=\"" + esc_attr(action) + "\">" + std::string(hidden) + "<button type=\"submit\"";
  if (!button_class.empty()) out += " class=\"" + esc_attr(button_class) + "\"";
  return out + ">" + esc(button) + "</button></form>";
}

// Thousands separators for a whole number.
std::string grouped(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

}  // namespace

std::string review_metric_label(const json& metric) {
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"avg_viewers", "平均視聴者"},
      {"peak_viewers", "最大視聴者"},
      {"messages_per_minute", "1分あたりコメント"},
      {"first_15min_messages_per_minute", "冒頭15分のコメント速度"},
      {"first_15min_unique_chatters", "冒頭15分のユニーク人数"},
      {"unique_chatters", "ユニークチャッター"},
      {"follower_delta", "フォロワー増減"},
      {"clip_count", "クリップ数"},
      {"clip_views", "クリップ再生数"}};
  const std::string key = metric.is_string() ? metric.get<std::string>() : "";
  for (const auto& [name, label] : labels) {
    if (name == key) return std::string(label);
  }
  return display_value(metric);
}

namespace {

std::string workflow_box(std::string_view label, const std::string& value_html) {
  return "<div><span class=\"label\">" + esc(label) + "</span><strong class=\"value\">" + value_html + "</strong></div>";
}

}  // namespace

std::string daily_refresh_display(const json& status) {
  const std::string state = member(status, "status").is_string() ? member(status, "status").get<std::string>() : "idle";
  const std::string date = trimmed(member(status, "proposal_date"));
  const std::string suffix = date.empty() ? "" : "（" + date + "）";
  auto with_failures = [&](std::string text) {
    const json& failed = member(status, "failed_steps");
    if (failed.is_array() && !failed.empty()) {
      std::string joined;
      for (const json& step : failed) {
        if (!joined.empty()) joined += "、";
        joined += daily_refresh_stage_label(text_of(step));
      }
      text += "（" + joined + "）";
    }
    return text;
  };
  if (state == "running") {
    const std::string stage = text_of(member(status, "current_stage"));
    return stage.empty() ? "更新中" : "更新中（" + daily_refresh_stage_label(stage) + "）";
  }
  if (state == "ok") return "更新完了" + suffix;
  if (state == "partial") return with_failures("一部失敗" + suffix);
  if (state == "error") return with_failures("更新失敗" + suffix);
  return "待機中";
}

std::string ombrel_backup_display(const json& status) {
  if (member(status, "available") == true) {
    const std::string version = trimmed(member(status, "app_version"));
    return version.empty() ? "利用可" : "利用可（" + version + "）";
  }
  const std::string state = member(status, "status").is_string() ? member(status, "status").get<std::string>() : "not_checked";
  if (state == "disabled") return "停止";
  if (state == "checking") return "確認中";
  if (state == "not_checked") return "確認待ち";
  return "利用不可";
}

std::string next_stream_source_label(const json& source) {
  const std::string key = text_of(source);
  if (key == "open_own_stream") return "現在配信中のTwitchデータ";
  if (key == "channel_snapshot") return "最新のTwitchチャンネル設定";
  if (key == "channel_snapshot_residual") return "前回配信後に残ったTwitch設定";
  if (key == "session_history") return "直近の自チャンネル配信";
  if (key == "unknown" || key.empty()) return "未判定";
  return key;
}

std::string render_daily_state(const json& readiness, const json& live_monitor, const json& daily_refresh,
                               const json& ombrel_backup) {
  const bool capturing = member(live_monitor, "status") == "capturing";
  std::string form = "<form method=\"post\" action=\"/actions/refresh-daily\"><button type=\"submit\"";
  form += capturing ? " disabled title=\"配信中は自動収集を優先します。終了後に自動更新します\""
                    : " title=\"RSSとTwitchを更新して今日の候補を作成\"";
  form += ">今日のデータと提案を更新</button></form>";
  const json& freshness = member(readiness, "freshness");
  const std::string live_label = text_of(member(live_monitor, "label"));
  const json& backup_status = member(ombrel_backup, "status");
  const std::string backup_tone =
      member(ombrel_backup, "available") == true ? badge_class("ok")
                                                 : badge_class(backup_status.is_string() ? backup_status.get<std::string>() : "not_checked");
  const json& refresh_status = member(daily_refresh, "status");
  const std::string refresh_tone = badge_class(refresh_status.is_string() ? refresh_status.get<std::string>() : "idle");
  std::string out = "<section class=\"band workflow-band\" id=\"daily-state\">" + section_head("今日の運用", form) +
                    "<div class=\"workflow-grid\">";
  out += workflow_box("外部情報", esc(display_datetime(member(freshness, "latest_external_item_at"))));
  out += workflow_box("実績取得済み配信", esc(display_datetime(member(freshness, "latest_metric_ready_stream_at"))));
  out += workflow_box("最新配信", esc(display_datetime(member(freshness, "latest_stream_session_at"))));
  const json& loop_state = member(live_monitor, "loop_state");
  std::string monitor_text = live_label.empty() ? std::string("停止") : live_label;
  if (loop_state == "authorization_needed") monitor_text = "Twitch認証待ち";
  else if (loop_state == "reconnecting") monitor_text = "再接続待ち";
  out += workflow_box("自動Live計測", esc(monitor_text));
  // The connection flag belongs to the capture status, which the readiness summary
  // also carries as its live_monitor.
  const json& connected = member(live_monitor, "eventsub_connected").is_null()
                              ? member(member(readiness, "live_monitor"), "eventsub_connected")
                              : member(live_monitor, "eventsub_connected");
  out += workflow_box("EventSub", esc(connected == true ? "接続中" : "接続確認待ち"));
  out += workflow_box("OMBRELバックアップ", badge(ombrel_backup_display(ombrel_backup), backup_tone));
  out += workflow_box("日次更新", badge(daily_refresh_display(daily_refresh), refresh_tone));
  out += "</div>";
  if (loop_state == "authorization_needed") {
    out += "<div class=\"notice warning auth-needed\"><strong>Twitchの認証が必要です。</strong> "
           "自動Live計測は認証を待っています。ターミナルで <code>corvane auth status</code> を実行し、"
           "表示されたコマンド（初回は <code>corvane auth twitch-device-start</code>）で認証してください。"
           "認証が済むと自動Live計測は自動で始まります。</div>";
  }
  return out + "</section>";
}

std::string render_latest_stream_review(const json& review) {
  std::string out = "<section class=\"band\" id=\"latest-stream-review\">";
  if (!review.is_object() || review.empty()) {
    return out + section_head("前回配信の観測結果") + "<p class=\"empty\">終了済みの配信データなし</p></section>";
  }
  const json& verdict_value = member(review, "verdict");
  const std::string verdict = verdict_value.is_string() ? verdict_value.get<std::string>() : "insufficient_data";
  std::string verdict_text = display_value(verdict_value), tone = "neutral";
  if (verdict == "above_baseline") verdict_text = "比較基準より高い", tone = "good";
  else if (verdict == "below_baseline") verdict_text = "比較基準より低い", tone = "bad";
  else if (verdict == "similar") verdict_text = "比較基準と同程度", tone = "neutral";
  else if (verdict == "insufficient_data") verdict_text = "比較基準不足", tone = "warn";
  const std::string confidence = text_of(member(review, "confidence"));
  const std::string confidence_text = confidence == "high"                ? "高"
                                      : confidence == "medium"            ? "中"
                                      : confidence == "low"               ? "低"
                                      : confidence == "insufficient_data" ? "判定保留"
                                                                          : "未取得";
  out += section_head("前回配信の観測結果", "<div class=\"status-line\">" + badge(verdict_text, tone) +
                                                 badge("比較確信度 " + confidence_text, "neutral") +
                                                 badge("実測品質 " + quality_label(member(review, "data_quality")), "neutral") +
                                                 "</div>");
  const std::string title = text_of(member(review, "title"));
  const std::string category = text_of(member(review, "category"));
  out += "<p><strong>" + (title.empty() ? esc("無題") : outside_text(title)) + "</strong> / " +
         (category.empty() ? esc("カテゴリ未取得") : outside_text(category)) + " / " +
         esc(display_datetime(member(review, "started_at"))) + "</p>";
  std::string summary;  // HTML
  const auto actual_count = store::safe_int(member(review, "actual_metric_count"));
  if (actual_count && *actual_count == 0) {
    summary = esc("比較できる実測指標が未取得です。欠損値は0として扱いません。");
  } else if (verdict == "insufficient_data") {
    summary = esc("実測値は保存済みですが、同じ指標の過去データが3配信未満のため強い判定を保留します。");
  } else {
    const std::string baseline_category = text_of(member(review, "baseline_category"));
    const std::string scope = member(review, "baseline_scope") == "same_category" && !baseline_category.empty()
                                  ? esc("同カテゴリ（") + outside_text(baseline_category) + esc("）")
                                  : esc("全カテゴリ");
    summary = esc(review_metric_label(member(review, "comparison_metric")) + "を過去" +
                  display_value(member(review, "baseline_sample_count")) + "配信の") +
              scope + esc("中央値と比較しました。");
  }
  out += "<p>" + summary + "</p>";
  const json& warnings = member(review, "interpretation_warnings");
  if (warnings.is_array()) {
    for (const json& warning : warnings) {
      const std::string code = warning.is_object() ? text_of(member(warning, "code")) : text_of(warning);
      if (code == "mixed_category_stream") {
        out += "<p class=\"muted\">複数カテゴリ配信のため、開始カテゴリ単独の効果とは扱わず、全カテゴリ基準で比較しています。</p>";
      } else if (code == "observed_category_mismatch") {
        out += "<p class=\"muted\">保存された開始カテゴリとライブ観測カテゴリが一致しないため、全カテゴリ基準で比較しています。</p>";
      }
    }
  }
  const json& chat = member(review, "observed_chat_metrics");
  if (chat.is_object() && member(chat, "learning_eligible") == false) {
    std::vector<std::string> parts;
    if (auto count = store::safe_int(member(chat, "chat_count"))) parts.push_back("コメント " + grouped(*count) + "件");
    if (auto unique = store::safe_int(member(chat, "unique_chatters"))) parts.push_back("ユニーク人数 " + grouped(*unique) + "人");
    if (!member(chat, "messages_per_minute").is_null()) {
      parts.push_back("平均 " + format_number(member(chat, "messages_per_minute")) + "件/分");
    }
    std::string line;
    for (const std::string& part : parts) line += (line.empty() ? "" : " / ") + part;
    out += "<div class=\"notice\"><strong>観測範囲内のチャット</strong><p>" + esc(line) +
           "</p><p class=\"muted\">接続の連続性を配信全体で証明できないため、配信全体の確定値や比較・学習指標には使いません。欠損を0扱いもしません。</p></div>";
  }
  std::vector<TableRow> rows;
  const json& metrics = member(review, "metric_results");
  if (metrics.is_array()) {
    for (const json& m : metrics) {
      const json& score = member(m, "score");
      const long long samples = store::safe_int(member(m, "sample_count")).value_or(0);
      std::string difference = "比較不可";
      if (!score.is_null()) {
        difference = samples >= strategy::MIN_BASELINE_SESSION_COUNT
                         ? format_signed_percent(score)
                         : "判定保留（" + std::to_string(strategy::MIN_BASELINE_SESSION_COUNT) + "件未満）";
      }
      rows.push_back({review_metric_label(member(m, "metric")), format_number(member(m, "actual")),
                      format_number(member(m, "baseline")), difference, samples});
    }
  }
  out += render_table({"指標", "今回", "過去中央値", "差", "比較件数"}, rows);
  return out + "<p class=\"muted\">学習反映: なし（採用実験との紐付けなし）</p></section>";
}

std::string render_dashboard_import(const json& notice) {
  const std::string status = text_of(member(notice, "status"));
  std::string out = "<section class=\"band dashboard-import-band\" id=\"dashboard-import\"><details";
  if (!status.empty()) out += " open";
  out += "><summary>配信概要・ライブ開始通知を取り込む</summary>";
  if (status == "ok") {
    std::vector<std::string> parts;
    const long long streams = store::safe_int(member(notice, "stream_rows")).value_or(0);
    const long long notes = store::safe_int(member(notice, "notification_rows")).value_or(0);
    if (streams > 0) parts.push_back("配信概要 " + std::to_string(streams) + "件");
    if (notes > 0) parts.push_back("ライブ開始通知 " + std::to_string(notes) + "件");
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "、") + part;
    text += "を取り込みました。";
    if (member(notice, "outcome_applied") == true) text += " 採用済み実験の計測結果も保存しました。";
    out += "<p class=\"notice success\">" + esc(text) + "</p>";
  } else if (status == "no_match") {
    out += "<p class=\"notice warning\">対応するTwitch配信概要またはライブ開始通知を認識できませんでした。DBは変更していません。</p>";
  } else if (status == "empty") {
    out += "<p class=\"notice warning\">取り込むテキストが空です。</p>";
  }
  out +=
      "<form id=\"dashboard-import-form\" method=\"post\" action=\"/actions/import-dashboard-text\">"
      "<label for=\"dashboard-text\">Twitch Creator Dashboardのコピー内容</label>"
      "<textarea id=\"dashboard-text\" name=\"dashboard_text\" rows=\"7\" maxlength=\"1000000\" required></textarea>"
      "<div class=\"section-actions\">"
      "<button type=\"button\" class=\"secondary\" id=\"dashboard-clipboard-button\">クリップボードから取り込む</button>"
      "<button type=\"submit\">貼り付け内容を取り込む</button></div>"
      "<p id=\"dashboard-clipboard-status\" class=\"muted\" aria-live=\"polite\"></p></form>"
      "<script>(function(){var b=document.getElementById('dashboard-clipboard-button');"
      "var f=document.getElementById('dashboard-import-form');var t=document.getElementById('dashboard-text');"
      "var s=document.getElementById('dashboard-clipboard-status');if(!b||!f||!t)return;"
      "function fail(){s.textContent='自動で読めませんでした。上の欄へ貼り付けてください。';t.focus();}"
      "b.addEventListener('click',function(){if(!navigator.clipboard||!navigator.clipboard.readText){fail();return;}"
      "navigator.clipboard.readText().then(function(x){if(!x||!x.trim()){fail();return;}t.value=x;"
      "s.textContent='クリップボードを読み取りました。';if(f.requestSubmit){f.requestSubmit();}else{f.submit();}},fail);});"
      "})();</script></details></section>";
  return out;
}

std::string render_next_stream_context(const json& context) {
  if (text_of(member(context, "category")).empty()) {
    return "<section class=\"band premise-band\">" +
           section_head("次回配信の推定前提", badge("未判定", "warn")) +
           "<p class=\"empty\">現在カテゴリを安全に推定できるデータがありません。</p></section>";
  }
  const std::string source = text_of(member(context, "source"));
  const bool historical = source == "session_history" || source == "channel_snapshot_residual";
  const auto confidence = store::numeric_or_none(member(context, "confidence"));
  std::string badge_text = "次回予定には未使用";
  if (!historical) {
    badge_text = "確信度 " + (confidence ? std::to_string(static_cast<long long>(std::nearbyint(*confidence * 100))) + "%"
                                         : std::string("未取得"));
  }
  const std::string tone = confidence && *confidence >= 0.8 ? "good" : "warn";
  std::string out = "<section class=\"band premise-band\">" +
                    section_head(historical ? "前回配信の参考情報" : "次回配信の推定前提", badge(badge_text, tone)) +
                    "<div class=\"workflow-grid\">";
  const std::string title = text_of(member(context, "title"));
  out += workflow_box(historical ? "前回のカテゴリ" : "推定カテゴリ", outside_text(display_value(member(context, "category"))));
  out += workflow_box(historical ? "前回のタイトル" : "現在のタイトル設定", title.empty() ? esc("未取得") : outside_text(title));
  out += workflow_box("根拠", esc(next_stream_source_label(member(context, "source"))));
  out += workflow_box("観測日時", esc(display_datetime(member(context, "observed_at"))));
  const std::string evidence = text_of(member(context, "evidence_label"));
  out += "</div><p class=\"muted\">" + esc(humanize_context_evidence(evidence.empty() ? "自動推定" : evidence)) + "</p>";
  return out + "</section>";
}

std::string render_next_actions(const json& readiness, const json& experiments) {
  std::vector<std::string> lines;
  for (const char* key : {"required_actions", "next_actions"}) {
    const json& list = member(readiness, key);
    if (!list.is_array()) continue;
    for (const json& action : list) lines.push_back(humanize_action(text_of(action)));
  }
  const json& active = member(experiments, "active_experiments");
  const json& pending = member(experiments, "pending_recommendations");
  std::string links;
  if (active.is_array() && !active.empty()) {
    lines.insert(lines.begin(), "採用中の実験を次回配信で実施し、自動計測に紐づける。");
    links += "<a class=\"button\" href=\"#active-experiments\">採用中の実験を確認</a>";
  } else if (pending.is_array() && !pending.empty()) {
    lines.insert(lines.begin(), "次回配信で使う会話カードまたは実験を選び、「採用」を押す。候補は" +
                                    std::to_string(pending.size()) + "件です。");
    links += "<a class=\"button\" href=\"#proposals\">会話カード・提案を選ぶ</a>";
  }
  links += "<a class=\"button secondary\" href=\"/daily\">日次レポート</a>";
  if (lines.size() > 5) lines.resize(5);
  std::string list;
  for (const std::string& line : lines) list += "<li>" + command_text_html(line) + "</li>";
  return "<section class=\"band\" id=\"next-actions\">" +
         section_head("次にやること", "<div class=\"section-actions\">" + links + "</div>") +
         (lines.empty() ? render_list({}, "追加アクションなし") : "<ul class=\"plain-list\">" + list + "</ul>") + "</section>";
}

std::string render_ai_provider_status(const json& status) {
  const std::string state = member(status, "status").is_string() ? member(status, "status").get<std::string>() : "unchecked";
  std::string label = text_of(member(status, "provider_label"));
  if (label.empty()) label = text_of(member(status, "provider"));
  if (label.empty()) label = "AI";
  const json& available = member(status, "available");
  std::string summary;
  if (available == true) summary = "候補の意味判定に" + label + "を利用できます。";
  else if (state == "not_installed") summary = label + "を検出できないため、候補はルールだけで生成されます。";
  else if (available == false) summary = "AI接続に失敗したため、現在の候補はルール生成として信頼度を制限しています。";
  else summary = "実推論による接続確認がまだありません。";
  std::string out = "<section class=\"band\" id=\"ai-provider\">" +
                    section_head("AI意味判定", badge(status_label(json(state)), badge_class(state))) +
                    "<p class=\"muted\">" + esc(summary) + "</p>";
  const std::string failure = humanize_ai_provider_failure(text_of(member(status, "failure_reason")), label);
  if (!failure.empty()) out += "<p class=\"meta\">" + esc(failure) + "</p>";
  out += "<div class=\"section-actions\">" + post_form("/actions/check-ai", "接続を実確認", "secondary");
  if (available == true) out += post_form("/actions/refresh-ai-proposals", "AIで候補を再生成");
  return out + "</div></section>";
}

std::string render_competitor_watchlist(const json& channels) {
  std::string out = "<section class=\"band\" id=\"competitors\">" +
                    section_head("競合の急伸コンテンツ",
                                 "<p class=\"muted\">タイトルや構成の参考材料です。Twitch VOD再生数をライブ平均視聴者数としては扱いません。</p>" +
                                     post_form("/actions/refresh-competitors", "今すぐ更新"));
  out +=
      "<form class=\"compact-actions\" method=\"post\" action=\"/actions/add-competitor\">"
      "<label>プラットフォーム <select name=\"platform\"><option value=\"twitch\">Twitch</option>"
      "<option value=\"youtube\">YouTube</option></select></label>"
      "<label>チャンネル名 / ID <input type=\"text\" name=\"identifier\" maxlength=\"120\" required "
      "placeholder=\"Twitch名 または UC...\"></label><button type=\"submit\">監視に追加</button></form>";
  if (!channels.is_array() || channels.empty()) {
    return out + "<p class=\"empty\">競合チャンネルはまだ登録されていません。</p></section>";
  }
  for (const json& channel : channels) {
    if (!channel.is_object()) continue;
    std::string name = text_of(member(channel, "display_name"));
    if (name.empty()) name = text_of(member(channel, "identifier"));
    const std::string fetch_status = text_of(member(channel, "fetch_status"));
    const bool enabled = store::json_truthy(member(channel, "enabled"));
    out += "<div class=\"competitor\"><h3>" + outside_text(name) + "</h3><p class=\"meta\">" +
           esc(platform_label(member(channel, "platform"))) + " / " +
           esc(fetch_status.empty() ? std::string("未取得") : fetch_status_label(member(channel, "fetch_status"))) +
           " / 最終取得 " + esc(display_datetime(member(channel, "last_fetched_at"))) + "</p>";
    out += post_form("/actions/toggle-competitor", enabled ? "監視を停止" : "監視を再開", "secondary",
                     "<input type=\"hidden\" name=\"channel_id\" value=\"" + esc_attr(member(channel, "id")) +
                         "\"><input type=\"hidden\" name=\"enabled\" value=\"" + (enabled ? "0" : "1") + "\">");
    const std::string error = text_of(member(channel, "error"));
    if (!error.empty()) out += "<p class=\"error-text\">" + readable_error_html(error) + "</p>";
    const json& items = member(channel, "items");
    if (!items.is_array() || items.empty()) {
      out += "<p class=\"empty\">取得済みコンテンツはありません。</p></div>";
      continue;
    }
    out += "<ul class=\"plain-list\">";
    for (const json& item : items) {
      const std::string title = text_of(member(item, "title"));
      const auto outlier = store::numeric_or_none(member(item, "outlier_score"));
      const json& views = member(item, "view_count");
      out += "<li><strong translate=\"no\">" + external_link(member(item, "url"), title) + "</strong><p class=\"muted\">" +
             esc(display_datetime(member(item, "published_at"))) + " / 再生 " +
             esc(views.is_null() ? std::string("未取得") : format_number(views)) + " / " +
             esc(outlier ? fmt::format("通常比 {:.1f}倍", *outlier) : std::string("基準不足")) + "</p></li>";
    }
    out += "</ul></div>";
  }
  return out + "</section>";
}

}  // namespace corvane::dashboard
