#include "corvane/dashboard/sections_tables.h"

#include <cmath>

#include <fmt/format.h>

#include "corvane/dashboard/rendering.h"
#include "corvane/dashboard/section_helpers.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

using sections::joined;
using sections::map_items;
using sections::member;

// HTML: outside text in a table cell, with the cell's line-break opportunities.
std::string outside_breakable(const json& value) {
  return "<span translate=\"no\">" + esc_breakable(display_value(value)) + "</span>";
}

std::string lowered(const json& value) { return value.is_string() ? platform::lower(value.get<std::string>()) : ""; }

std::string lookup(const std::vector<std::pair<std::string_view, std::string_view>>& table, const json& value,
                   bool lower_case = true) {
  const std::string key = lower_case ? lowered(value) : (value.is_string() ? value.get<std::string>() : "");
  for (const auto& [name, label] : table) {
    if (name == key) return std::string(label);
  }
  return display_value(value);
}

std::vector<std::string> texts(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const json& item : list) out.push_back(value_text(item));
  return out;
}

std::string label_of(const std::vector<std::pair<std::string_view, std::string_view>>& table, const std::string& key) {
  for (const auto& [name, label] : table) {
    if (name == key) return std::string(label);
  }
  return key;
}

const std::vector<std::pair<std::string_view, std::string_view>>& field_labels() {
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"category", "カテゴリ"},
      {"viewer_metrics", "平均/最大視聴者"},
      {"chat_metrics", "配信全体チャット"},
      {"first_15min_chat", "冒頭15分チャット"},
      {"follower_delta", "フォロワー増減"},
      {"clips", "クリップ確認"},
      {"notification_engagement", "通知効果"},
      {"experiment_outcome", "実験結果"}};
  return labels;
}

const std::vector<std::pair<std::string_view, std::string_view>>& reason_texts() {
  static const std::vector<std::pair<std::string_view, std::string_view>> reasons = {
      {"live_monitor_not_observed", "ライブ計測なし（終了後に平均/最大視聴者はHelixから復元不可）"},
      {"app_not_running_during_stream", "配信中のアプリ稼働記録なし（常駐停止中のためライブ値を取得不可）"},
      {"live_monitor_stream_not_detected", "アプリ稼働中だが対象配信をライブ計測へ紐付けできなかった"},
      {"live_monitor_started_late", "ライブ計測の開始が遅れたため一部観測"},
      {"viewer_coverage_incomplete", "視聴者サンプル範囲が配信全体を満たしていない"},
      {"viewer_sampling_gap", "視聴者サンプルの途中に許容範囲を超える欠損あり"},
      {"viewer_sample_timestamp_invalid", "視聴者サンプルに解析できない取得時刻あり"},
      {"eventsub_not_observed", "EventSubチャット計測なし（終了後にHelixから復元不可）"},
      {"eventsub_reconnected", "EventSub再接続があり完全性を保証できない"},
      {"eventsub_continuity_unverified", "EventSubの連続観測を確認できない"},
      {"first_15min_continuity_unverified", "冒頭15分の観測値はあるが連続性を確認できない"},
      {"first_15min_not_observed", "冒頭15分のチャットを観測できていない"},
      {"follower_boundary_missing", "開始/終了フォロワーのどちらかが未観測"},
      {"follower_boundary_timing_unverified", "フォロワー境界の時刻を検証できないため部分観測"},
      {"follower_boundary_started_late", "開始フォロワー取得が遅く、表示値は配信後半だけの増減"},
      {"follower_boundary_ended_late", "終了フォロワー取得が遅く、配信外の増減を含む可能性あり"},
      {"creator_dashboard_notification_import_required", "通知効果はCreator Dashboard配信概要の取込が必要"},
      {"notification_engagement_unavailable", "通知情報は取込済みだが効果指標が含まれていない"},
      {"accepted_experiment_outcome_missing", "採用実験に安全な結果が未紐付け"},
      {"stream_end_timestamp_invalid", "配信終了時刻を解析できないため、終了後データの判定を保留"},
      {"stream_end_in_future", "配信終了時刻が未来のため、終了後データの判定を保留"},
      {"stream_in_progress", "配信中（全体値・フォロワー増減・クリップ・通知効果・実験結果は終了後に確定）"},
      {"stream_end_unconfirmed", "監視ハートビートが止まり、配信終了時刻を確認できていない"},
      {"stream_context_changed_after_opening", "配信中にタイトルまたはカテゴリを変更（開始時の内容で効果を評価）"},
      {"post_stream_collection_not_observed", "終了後のVOD/クリップ再取得なし"},
      {"archive_processing_pending", "Twitch側のアーカイブ生成待ち（自動再試行）"},
      {"post_stream_collection_partial", "終了後取得の一部APIが失敗（自動再試行）"},
      {"live_capture_error", "ライブ計測エラーあり（取得診断を確認）"},
      {"database_contention_recovered", "DB競合は再試行で回復"},
      {"database_contention_interrupted_capture", "DB競合で一部取得中断"}};
  return reasons;
}

std::string coverage_status_text(const json& status) {
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"complete", "主要指標取得済み"}, {"live", "配信中"},         {"end_unconfirmed", "終了状態未確認"},
      {"invalid_timing", "終了時刻要確認"}, {"partial", "一部取得"}, {"metadata_only", "VOD情報のみ"}};
  return lookup(labels, status);
}

std::string viewer_cell(const json& record) {
  const json& viewer = member(record, "viewer");
  const std::string status = lowered(member(viewer, "status"));
  std::string out = coverage_label(member(viewer, "status"));
  if (!member(viewer, "avg").is_null()) {
    out += " / ";
    out += status == "full" || status == "summary" ? "平均" : "観測平均";
    out += " " + format_number(member(viewer, "avg")) + "・最大 " + format_number(member(viewer, "peak"));
  }
  const json& diagnostics = member(record, "capture_diagnostics");
  const auto gap = store::numeric_or_none(member(diagnostics, "viewer_max_gap_seconds"));
  const auto allowed = store::numeric_or_none(member(diagnostics, "allowed_gap_seconds"));
  if (gap && allowed && *gap > *allowed) out += " / 最大欠損 " + format_elapsed_seconds(*gap);
  return out;
}

std::string chat_cell(const json& record) {
  const json& chat = member(record, "chat");
  std::string out = coverage_label(member(chat, "status"));
  if (!member(chat, "count").is_null()) {
    out += " / " + format_number(member(chat, "count")) + "件・" + format_number(member(chat, "unique")) + "人";
  }
  const json& opening = member(record, "first_15min");
  if (lowered(member(opening, "status")) == "full" && !member(opening, "count").is_null()) {
    out += " / 冒頭15分 " + format_number(member(opening, "count")) + "件・" + format_number(member(opening, "unique")) + "人";
  } else if (positive_observation(member(opening, "observed_count"))) {
    out += " / 冒頭15分 参考観測 " + format_number(member(opening, "observed_count")) + "件・" +
           format_number(member(opening, "observed_unique")) + "人（" +
           opening_observation_coverage_label(member(opening, "status")) + "）";
  }
  return out;
}

std::string follower_cell(const json& record, bool live) {
  const json& delta = member(record, "follower_delta");
  const auto whole = store::safe_int(delta);
  if (delta.is_null() || !whole) return live ? "終了後に確定" : "未観測";
  std::string out = fmt::format("{:+d}", *whole);
  if (member(record, "follower_delta_status") == "partial") out += "（部分観測）";
  return out;
}

std::string notification_cell(const json& record, bool live) {
  const json& status = member(member(record, "notification"), "status");
  if (live && status != "observed") return "終了後に取込";
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"observed", "取得済み"},
      {"pending", "終了後に取込"},
      {"metrics_unavailable", "通知情報あり・効果指標なし"},
      {"missing_dashboard_import", "通知効果は未観測（配信概要の取込が必要）"}};
  const std::string key = status.is_string() ? status.get<std::string>() : "";
  for (const auto& [name, label] : labels) {
    if (name == key) return std::string(label);
  }
  return "未観測";
}

// HTML: one observed stretch of a stream, its title and category as outside text.
std::string segment_line(const json& segment) {
  std::string line;
  const auto gap = store::numeric_or_none(member(segment, "observation_gap_before_seconds"));
  if (gap) line += "前回観測から" + format_elapsed_seconds(*gap) + "後に再観測・";
  const std::string first = display_datetime(member(segment, "first_observed_at"));
  const std::string last = display_datetime(member(segment, "last_observed_at"));
  line += first == last ? first : first + "〜" + last;
  std::string html = esc(line + " ") + outside_text(display_value(member(segment, "category"))) + esc("「") +
                     outside_text(display_value(member(segment, "title"))) + esc("」・");
  line.clear();
  const auto samples = store::numeric_or_none(member(segment, "viewer_sample_count"));
  if (samples && *samples > 0) {
    line += "平均" + format_number(member(segment, "sampled_viewer_mean")) + "・最大" +
            format_number(member(segment, "sampled_peak_viewers"));
  } else {
    line += "視聴者未観測";
  }
  line += "・" + display_value(member(segment, "sample_count")) + "回観測";
  return html + esc(line);
}

// "12.50 （一部観測）" style: a figure with its coverage, or the coverage alone.
std::string figure_with_coverage(const json& figure, const json& observed, const std::string& coverage,
                                 const char* observed_prefix, bool display) {
  if (!figure.is_null()) return (display ? display_value(figure) : format_number(figure)) + "（" + coverage + "）";
  if (!observed.is_null()) return std::string(observed_prefix) + format_number(observed) + " （" + coverage + "）";
  return coverage;
}

}  // namespace

std::string coverage_label(const json& value) {
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"none", "未観測"},   {"unknown", "範囲不明"}, {"observed_only", "範囲不明"},
      {"partial", "一部観測"}, {"full", "全体観測"},  {"summary", "配信概要"}};
  return lookup(labels, value);
}

std::string opening_observation_coverage_label(const json& value) {
  const json status = value.is_null() ? json("unknown") : value;
  const std::string key = lowered(status);
  if (key == "none" || key == "unknown" || key == "observed_only") return "網羅性未確認";
  return coverage_label(status);
}

bool positive_observation(const json& value) {
  const auto number = store::numeric_or_none(value);
  return number && !value.is_boolean() && *number > 0;
}

std::optional<std::string> observed_opening_label(const json& value, const json& coverage) {
  if (!positive_observation(value)) return std::nullopt;
  return "参考観測 " + format_number(value) + "（" + opening_observation_coverage_label(coverage) + "）";
}

std::string topic_category_label(const json& value) {
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"twitch_category", "Twitchカテゴリ"},   {"twitch_cross_stream_event", "複数配信で共通"},
      {"game_news", "ゲームニュース"},         {"game_culture", "ゲーム文化"},
      {"streaming_news", "配信ニュース"},      {"streaming_culture", "配信文化"},
      {"internet_culture", "ネット文化"},      {"tech_culture", "テック文化"},
      {"x_news", "Xニュース"},                 {"x_trend", "Xトレンド"}};
  return lookup(labels, value);
}

std::string render_stream_collection_coverage(const json& records) {
  std::vector<TableRow> rows;
  std::string history;
  for (const json& record : map_items(records)) {
    const bool live = member(record, "status") == "live";
    json title = outside_cell(member(record, "title"));
    const json segments = map_items(member(record, "context_segments"));
    bool with_history = false;
    if (store::json_truthy(member(record, "context_changed"))) {
      std::string html = esc_breakable("開始: ") + outside_breakable(member(record, "title")) + esc("（") +
                         outside_breakable(member(record, "category")) + esc_breakable("） / 最新: ") +
                         outside_breakable(member(record, "latest_title")) + esc("（") +
                         outside_breakable(member(record, "latest_category")) + esc("）");
      if (segments.size() > 1) {
        html += esc_breakable(" / 観測内容 " + std::to_string(segments.size()) + "区間");
        with_history = true;
      }
      title = html_cell(html);
    }
    std::vector<std::string> unobserved;
    std::vector<std::string> missing, pending;
    for (const std::string& f : texts(member(record, "missing_fields"))) missing.push_back(label_of(field_labels(), f));
    for (const std::string& f : texts(member(record, "pending_fields"))) pending.push_back(label_of(field_labels(), f));
    if (!missing.empty()) unobserved.push_back("未観測: " + joined(missing, "、"));
    if (!pending.empty()) unobserved.push_back("終了後に確定: " + joined(pending, "、"));
    std::vector<std::string> reasons;
    for (const std::string& code : texts(member(record, "reason_codes"))) reasons.push_back(label_of(reason_texts(), code));
    const json& clips = member(record, "clips");
    const std::string clip_text = member(clips, "observed") == true ? format_number(member(clips, "count")) + "件（取得済み）"
                                  : live                            ? "終了後に確認"
                                                                    : "未観測";
    rows.push_back({display_datetime(member(record, "started_at")), title, coverage_status_text(member(record, "status")),
                    viewer_cell(record), chat_cell(record), follower_cell(record, live), clip_text,
                    notification_cell(record, live), unobserved.empty() ? "なし" : joined(unobserved, " / "),
                    reasons.empty() ? "なし" : joined(reasons, " / ")});
    if (with_history) {
      history += "<details class=\"context-history\"><summary>";
      history += esc(display_datetime(member(record, "started_at")) + " ") + outside_text(display_value(member(record, "title"))) +
                 esc(" / 観測した内容推移（" + std::to_string(segments.size()) + "区間）");
      history += "</summary><ol>";
      for (const json& segment : segments) history += "<li>" + segment_line(segment) + "</li>";
      history += "</ol></details>";
    }
  }
  std::string extra;
  if (!history.empty()) {
    extra = "<div class=\"context-history-group\"><p class=\"muted\">"
            "時刻はライブ監視で最初・最後に確認できた観測点です。正確な切替時刻や未観測時間は推測していません。</p>" +
            history + "</div>";
  }
  return render_table_section("配信ごとの取得状況",
                              {"日時", "タイトル", "取得状態", "視聴者", "チャット", "フォロワー", "クリップ", "通知",
                               "未観測 / 確定待ち", "理由 / 回収方法"},
                              rows, std::nullopt, extra, "stream-coverage");
}

std::string render_recent_sessions(const json& sessions) {
  std::vector<TableRow> rows;
  for (const json& s : map_items(sessions)) {
    auto changed = [&](const char* key, const char* flag, const char* latest) {
      if (!store::json_truthy(member(s, flag))) return outside_cell(member(s, key));
      return html_cell(esc_breakable("開始: ") + outside_breakable(member(s, key)) + esc_breakable(" / 最新: ") +
                       outside_breakable(member(s, latest)));
    };
    auto status_of = [&](const char* key) { return member(s, key).is_null() ? json("unknown") : member(s, key); };
    const std::string viewer_coverage = coverage_label(status_of("viewer_coverage_status"));
    const std::string chat_coverage = coverage_label(status_of("chat_coverage_status"));
    const json opening_status = status_of("first_15min_coverage_status");
    std::string opening;
    if (!member(s, "first_15min_chat_count").is_null()) {
      opening = display_value(member(s, "first_15min_chat_count")) + "（" + coverage_label(opening_status) + "）";
    } else if (auto label = observed_opening_label(member(s, "observed_first_15min_chat_count"), opening_status)) {
      opening = "未確定 / " + *label;
    } else {
      opening = coverage_label(opening_status);
    }
    const json& started = member(s, "started_at");
    rows.push_back({display_datetime(started.is_null() ? member(s, "session_date") : started),
                    changed("title", "title_changed_after_opening", "latest_title"),
                    changed("category", "category_changed_after_opening", "latest_category"),
                    figure_with_coverage(member(s, "avg_viewers"), member(s, "sampled_viewer_mean"), viewer_coverage,
                                         "未確定 / 観測平均 ", false),
                    format_number(member(s, "peak_viewers")),
                    figure_with_coverage(member(s, "chat_count"), member(s, "observed_chat_count"), chat_coverage,
                                         "未確定 / 観測 ", false),
                    opening});
  }
  return render_table_section("最近の配信", {"日時", "タイトル", "カテゴリ", "平均", "最大", "チャット", "初動"}, rows,
                              std::nullopt, "", "recent-sessions");
}

std::string render_notifications(const json& notifications) {
  std::vector<TableRow> rows;
  for (const json& n : map_items(notifications)) {
    const json& title = member(n, "stream_title");
    rows.push_back({display_datetime(member(n, "sent_at")),
                    outside_cell(value_text(title).empty() ? member(n, "notification_text") : title), member(n, "sent_count"),
                    member(n, "engaged_count"), format_percent(member(n, "click_through_rate")),
                    format_percent(member(n, "notification_reach_rate"))});
  }
  return render_table_section("通知", {"日時", "タイトル", "送信", "反応数", "CTR", "通知ON率"}, rows, std::nullopt, "",
                              "notifications");
}

std::string render_topics(const json& topics) {
  std::vector<TableRow> rows;
  for (const json& t : map_items(topics)) {
    std::string category = topic_category_label(member(t, "category"));
    if (store::trend_topic_lane(t) == "exploratory") category = "探索枠 / " + category;
    rows.push_back({outside_cell(member(t, "topic_name")), category, outside_cell(member(t, "why_now")),
                    format_number(member(t, "market_score")), format_number(member(t, "channel_fit_score")),
                    format_number(member(t, "freshness_score")), format_number(member(t, "experiment_score")),
                    outside_cell(member(t, "why_for_this_channel")), outside_cell(member(t, "suggested_test")),
                    outside_cell(member(t, "risk_reason"))});
  }
  return render_table_section("会話カード候補（提案前）",
                              {"候補", "種類", "今日の根拠", "市場", "相性", "鮮度", "候補点", "自分向けの理由",
                               "小さく試す内容", "注意"},
                              rows);
}

std::string render_source_health(const json& sources) {
  static const std::vector<std::pair<std::string_view, std::string_view>> availability_texts = {
      {"available", "取得成功"}, {"running", "取得中"},          {"interrupted", "取得中断の可能性"},
      {"error", "取得失敗"},     {"stored_only", "保存データのみ"}, {"not_observed", "未取得"}};
  static const std::vector<std::pair<std::string_view, std::string_view>> storage_texts = {
      {"external_item", "候補素材"}, {"chat_message", "チャット"},         {"vod", "VOD"}, {"clip", "クリップ"},
      {"channel_snapshot", "チャンネル履歴"}, {"follower", "フォロワー"}, {"chatter", "チャッター"}};
  std::vector<TableRow> rows;
  std::string cards;
  for (const json& s : map_items(sources)) {
    const json& availability = member(s, "availability");
    const std::string availability_key = availability.is_string() ? availability.get<std::string>() : "";
    std::string availability_text = value_text(availability);
    bool listed = false;
    for (const auto& [name, text] : availability_texts) {
      if (name == availability_key) {
        availability_text = text;
        listed = true;
      }
    }
    json stored = nullptr;
    if (!member(s, "stored_items").is_null()) {
      std::string text = value_text(member(s, "stored_items"));
      const std::string kind = value_text(member(s, "storage_kind"));
      for (const auto& [name, label] : storage_texts) {
        if (name == kind) text += "（" + std::string(label) + "）";
      }
      stored = text;
    }
    const json& ended = member(s, "ended_at");
    const std::string attempt = display_datetime(ended.is_null() ? member(s, "started_at") : ended);
    const std::string success = display_datetime(member(s, "last_success_at"));
    const json& error = member(s, "error");
    const bool has_error = error.is_string() && !platform::strip(error.get<std::string>()).empty();
    rows.push_back({outside_cell(member(s, "source_name")), availability_text, attempt, success, member(s, "fetched_count"),
                    stored, has_error ? html_cell(readable_error_html(error.get<std::string>(), true)) : error});
    cards += "<details class=\"source-health-card\"><summary><span class=\"source-health-name\" translate=\"no\">" +
             esc(display_value(member(s, "source_name"))) + "</span> <span class=\"source-health-status source-health-status-" +
             esc_attr(listed ? availability_key : std::string("not_observed")) + "\">" + esc(availability_text) +
             "</span></summary><dl>";
    const std::vector<std::pair<const char*, json>> fields = {{"最新試行", attempt},
                                                              {"最終成功", success},
                                                              {"取得件数", member(s, "fetched_count")},
                                                              {"保存済み", stored}};
    for (const auto& [label, value] : fields) {
      cards += "<dt>" + esc(label) + "</dt><dd>" + esc(display_value(value)) + "</dd>";
    }
    cards += "<dt>" + esc("エラー") + "</dt><dd>" +
             (has_error ? readable_error_html(error.get<std::string>()) : esc(display_value(error))) + "</dd>";
    cards += "</dl></details>";
  }
  const std::string extra = rows.empty() ? "" : "<div class=\"source-health-mobile\">" + cards + "</div>";
  return render_table_section("情報源の取得状況",
                              {"情報源", "最新結果", "最新試行", "最終成功", "取得件数", "保存済み", "エラー"}, rows,
                              "source-health-section", extra);
}

std::string execution_confirmation_controls(const json& outcome_id, const json& status) {
  const std::string key = status.is_string() ? status.get<std::string>() : "unknown";
  static const std::vector<std::pair<std::string_view, std::string_view>> badges = {
      {"fully_applied", "実施済み"}, {"partially_applied", "一部実施"}, {"not_applied", "未実施"}};
  for (const auto& [name, label] : badges) {
    if (name == key) return "<span class=\"badge " + badge_class(key) + "\">" + esc(label) + "</span>";
  }
  return "<form class=\"compact-actions\" method=\"post\" action=\"/actions/confirm-outcome-execution\">"
         "<input type=\"hidden\" name=\"outcome_id\" value=\"" +
         esc_attr(outcome_id) +
         "\">"
         "<button type=\"submit\" name=\"execution_status\" value=\"fully_applied\">実施済み</button>"
         "<button type=\"submit\" class=\"secondary\" name=\"execution_status\" value=\"partially_applied\">一部実施</button>"
         "<button type=\"submit\" class=\"secondary\" name=\"execution_status\" value=\"not_applied\">未実施</button>"
         "</form>";
}

std::string render_outcomes(const json& outcomes) {
  const json items = map_items(outcomes);
  std::string out = "<section class=\"band\" id=\"outcomes\"><div class=\"section-head\"><h2>最近の結果</h2></div>";
  if (items.empty()) return out + "<p class=\"empty\">データなし</p></section>";
  const std::vector<std::string> headings = {"日時", "判定", "実施", "指標", "効果", "提案", "配信"};
  out += "<div class=\"table-wrap\"><table><thead><tr>";
  for (const auto& h : headings) out += "<th>" + esc(h) + "</th>";
  out += "</tr></thead><tbody>";
  for (const json& o : items) {
    const json& title = member(o, "proposal_title");
    const json& metric = member(o, "evaluation_metric");
    const std::vector<std::string> cells = {
        esc(display_datetime(member(o, "recorded_at"))),
        esc(outcome_effect_label(member(o, "effect"))),
        execution_confirmation_controls(member(o, "id"), member(o, "execution_status")),
        esc(metric.is_string() ? humanize_metric_text(metric.get<std::string>()).value_or("") : display_value(metric)),
        esc(format_signed_percent(member(o, "effectiveness_score"))),
        title.is_null() ? esc("提案なし（基準との比較のみ）") : outside_text(display_value(title)),
        outside_text(display_value(member(o, "stream_title")))};
    out += "<tr>";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += "<td data-label=\"" + esc_attr(headings[i]) + "\">" + cells[i] + "</td>";
    }
    out += "</tr>";
  }
  return out + "</tbody></table></div></section>";
}

std::string missing_reason_html(const json& item, bool breakable) {
  const std::string reason = value_text(member(item, "failure_reason"));
  if (member(item, "data_name") == "proposal_semantic_ai_review") {
    const std::string text = humanize_ai_provider_failure(reason);
    return breakable ? esc_breakable(text) : esc(text);
  }
  return readable_error_html(reason, breakable);
}

std::string render_missing(const json& items) {
  const json list = map_items(items);
  if (list.empty()) {
    return "<section class=\"band\" id=\"missing-data\"><div class=\"section-head\"><h2>欠損データ</h2></div>"
           "<p class=\"empty\">現在、登録された未解決の欠損はありません。</p></section>";
  }
  std::vector<TableRow> rows;
  for (const json& item : list) {
    const json reason_cell =
        member(item, "failure_reason").is_null() ? json(nullptr) : html_cell(missing_reason_html(item, true));
    rows.push_back({priority_label(member(item, "priority")), outside_cell(member(item, "data_name")),
                    outside_cell(member(item, "attempted_source")), reason_cell,
                    html_cell(command_text_html(humanize_action(value_text(member(item, "possible_workaround"))), true))});
  }
  return render_table_section("欠損データ", {"優先度", "データ", "取得元", "理由", "対処"}, rows, "missing-data-section", "",
                              "missing-data");
}

}  // namespace corvane::dashboard
