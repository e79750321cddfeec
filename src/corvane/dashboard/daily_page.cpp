// The daily page: the day's report in Japanese, section by section, from the same
// inputs the Markdown report is written from (that file stays English).
#include <fmt/format.h>

#include <tuple>

#include "corvane/dashboard/readiness_issues.h"
#include "corvane/dashboard/rendering.h"
#include "corvane/dashboard/section_helpers.h"
#include "corvane/dashboard/sections_decisions.h"
#include "corvane/dashboard/sections_status.h"
#include "corvane/dashboard/sections_tables.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;
using sections::joined;
using sections::map_items;
using sections::member;
using sections::text_of;
using sections::trimmed;

// Null and blank strings count as absent; everything else is present, including 0, false and an
// empty array, so a real zero is not mistaken for missing data.
bool present(const json& value) { return !value.is_null() && !(value.is_string() && trimmed(value).empty()); }

// The record's value under `key`, or `fallback` where it has none.
json member_or(const json& record, std::string_view key, std::string_view fallback) {
  // Only null brings in the fallback. An empty string is returned as it is, although present()
  // would call it absent.
  const json& value = member(record, key);
  return value.is_null() ? json(fallback) : value;
}

// Whatever safe_int cannot read as a whole number prints as "0", so a missing count and a true
// zero look the same here. The result is plain text, which callers put through esc().
std::string count_of(const json& record, std::string_view key) {
  return std::to_string(store::safe_int(member(record, key)).value_or(0));
}

// HTML: outside text, or the Japanese word for its absence.
std::string outside_or(const json& value, std::string_view absent) {
  // The record's own text goes through outside_text and the fixed word through esc, so the result
  // is finished HTML. Passing it through esc again would escape it twice.
  return present(value) ? outside_text(text_of(value)) : esc(absent);
}

// One fact of a section: a label and its value (HTML).
struct Fact {
  std::string label;
  std::string value_html;
};

// Labels are escaped here but value_html is inserted untouched, so whoever builds a Fact must
// already have escaped or marked up its value.
std::string facts(const std::vector<Fact>& list) {
  std::string out = "<dl class=\"details report-facts\">";
  for (const Fact& fact : list) out += "<dt>" + esc(fact.label) + "</dt><dd>" + fact.value_html + "</dd>";
  return out + "</dl>";
}

// Each line is inserted as HTML without escaping. An empty vector would still give an empty list
// element, which is why callers return "" themselves when they have no lines.
std::string items(const std::vector<std::string>& lines_html) {
  std::string out = "<ul class=\"plain-list report-items\">";
  for (const std::string& line : lines_html) out += "<li>" + line + "</li>";
  return out + "</ul>";
}

// An empty body is the signal to print the empty sentence. Section builders therefore return ""
// for "nothing to show", while those that end in facts() always have a body and are called without
// a sentence.
std::string section(std::string_view heading, const std::string& body_html, std::string_view empty_sentence = "") {
  std::string out = "<section class=\"band report-section\"><div class=\"section-head\"><h2>" + esc(heading) + "</h2></div>";
  out += body_html.empty() ? "<p class=\"empty\">" + esc(empty_sentence) + "</p>" : body_html;
  return out + "</section>";
}

// "平均 12.50・最大 30" from the figures that are present.
std::string figures(std::initializer_list<std::pair<std::string_view, json>> parts) {
  std::vector<std::string> shown;
  for (const auto& [label, value] : parts) {
    // A null figure drops out together with its label, so callers may pass values without testing
    // them. With no average but a peak of 30, only the 最大 part is left and no separator is needed.
    if (!value.is_null()) shown.push_back(std::string(label) + " " + format_number(value));
  }
  return joined(shown, "・");
}

std::string judgement_label(const json& level) {
  static const sections::Labels labels = {
      {"strong", "十分（実績が多い）"}, {"usable", "使える"}, {"weak", "弱い（参考程度）"}, {"none", "判断材料なし"}};
  // A null level is looked up as "none", so a report without a judgement reads 判断材料なし.
  return sections::lower_label(labels, level.is_null() ? json("none") : level);
}

// The first three facts are always listed, with absent counts shown as 0. The later ones appear
// only when their part of the insights holds data, so the length of the list varies from day to
// day.
std::string section_insights(const json& insights) {
  std::vector<Fact> list = {{"判断", esc(judgement_label(member(insights, "judgement_level")))},
                            {"配信", esc(count_of(insights, "stream_count") + "件")},
                            {"通知", esc(count_of(insights, "notification_count") + "件")}};
  const std::string baseline = figures({{"平均視聴者", member(insights, "baseline_avg_viewers")},
                                        {"チャット", member(insights, "baseline_chat_count")}});
  // The text is empty when both baseline figures are null, and the row is then left out rather
  // than shown without a value.
  if (!baseline.empty()) list.push_back({"比較基準", esc(baseline)});
  if (const json& top = member(insights, "top_stream"); top.is_object()) {
    // The title is already HTML from outside_or while the figures are plain text, so only the
    // second part is escaped before the two are joined.
    list.push_back({"最も強い配信", outside_or(member(top, "title"), "無題") + " " +
                                        esc(figures({{"平均", member(top, "avg_viewers")}, {"最大", member(top, "peak_viewers")}}))});
  }
  if (const json& best = member(insights, "best_category"); best.is_object()) {
    list.push_back({"最も良いカテゴリ", outside_or(member(best, "category"), "カテゴリ未取得") + " " +
                                            esc(figures({{"平均", member(best, "avg_viewers")}}) + "（" +
                                                count_of(best, "count") + "配信）")});
  }
  if (const json& hour = member(insights, "best_hour_jst"); hour.is_object()) {
    // The hour is padded to two digits: an hour of 9 with a count of 3 starts with "09:00（日本時間）"
    // and ends with "（3配信）". An hour that cannot be read as a number prints as 00:00.
    list.push_back({"最も良い開始時刻",
                    esc(fmt::format("{:02}:00（日本時間） ", store::safe_int(member(hour, "hour")).value_or(0)) +
                        figures({{"平均", member(hour, "avg_viewers")}}) + "（" + count_of(hour, "count") + "配信）")});
  }
  if (const json& bench = member(insights, "notification_benchmark"); bench.is_object()) {
    list.push_back({"通知の目安", outside_or(member(bench, "label"), "無題") + esc(" 開封率 " + format_percent(member(bench, "open_rate")) +
                                                                              "・CTR " +
                                                                              format_percent(member(bench, "click_through_rate")))});
  }
  return facts(list);
}

std::string verdict_label(const json& verdict) {
  static const sections::Labels labels = {{"above_baseline", "比較基準より高い"},
                                          {"below_baseline", "比較基準より低い"},
                                          {"similar", "比較基準と同程度"},
                                          {"insufficient_data", "比較基準不足"}};
  // A null verdict is treated as "insufficient_data", so a review without one reads as lacking a
  // baseline instead of as similar to it.
  return sections::lower_label(labels, verdict.is_null() ? json("insufficient_data") : verdict);
}

std::string review_confidence_label(const json& confidence) {
  static const sections::Labels labels = {
      {"high", "高"}, {"medium", "中"}, {"low", "低"}, {"insufficient_data", "判定保留"}};
  // As with the verdict, null becomes "insufficient_data", which is worded 判定保留 here because it
  // describes the confidence.
  return sections::lower_label(labels, confidence.is_null() ? json("insufficient_data") : confidence);
}

// Builds the review of one finished stream: facts first, then a table of metric results, then a
// fixed note on learning. A value that is not an object, or an empty object, returns "" so that
// section() prints its sentence about no finished stream.
std::string section_review(const json& review) {
  if (!review.is_object() || review.empty()) return "";
  std::vector<Fact> list = {
      {"配信", outside_or(member(review, "title"), "無題") + esc(" / ") + outside_or(member(review, "category"), "カテゴリ未取得") +
                   esc(" / 開始 " + display_datetime(member(review, "started_at")))},
      {"判定", esc(verdict_label(member(review, "verdict")) + " / 確信度 " + review_confidence_label(member(review, "confidence")) +
                   " / 実測品質 " + quality_label(member_or(review, "data_quality", "blocked")))},
  };
  // The presence of comparison_metric alone chooses between the comparison and the "held back"
  // sentence. The limit of three streams named in that sentence is not checked here; whoever fills
  // the review applies it by leaving the metric out.
  if (present(member(review, "comparison_metric"))) {
    // Any scope other than "same_category", a missing one included, is described as all
    // categories.
    const std::string scope = member(review, "baseline_scope") == "same_category" ? "同カテゴリ" : "全カテゴリ";
    list.push_back({"比較", esc(review_metric_label(member(review, "comparison_metric")) + " 差 " +
                                format_signed_percent(member(review, "comparison_score")) + "（過去" +
                                count_of(review, "baseline_sample_count") + "配信の" + scope + "中央値と比較）")});
  } else {
    list.push_back({"比較", esc("比較できる過去の配信が3件未満のため、判定を保留しています。")});
  }
  const json& warnings = member(review, "interpretation_warnings");
  if (warnings.is_array() && !warnings.empty()) {
    std::vector<std::string> texts;
    for (const json& warning : warnings) {
      // A warning may be an object with a "code" or a bare string; both end up as a code name.
      // Codes without a Japanese sentence below are shown unchanged, so a new code still appears
      // on the page.
      const std::string code_name = warning.is_object() ? text_of(member(warning, "code")) : text_of(warning);
      if (code_name == "mixed_category_stream") texts.emplace_back("複数カテゴリの配信のため全カテゴリ基準で比較");
      else if (code_name == "observed_category_mismatch") texts.emplace_back("開始カテゴリとライブ観測のカテゴリが不一致");
      else texts.push_back(code_name);
    }
    // These texts are plain, so they are joined first and escaped once as a whole.
    list.push_back({"解釈の注意", esc(joined(texts, "、"))});
  }
  const json& observed = member(review, "target_observed_categories");
  if (observed.is_array() && !observed.empty()) {
    std::vector<std::string> names;
    // Here each name is turned into HTML on its own, so the joined string must not be escaped
    // again and only the separator goes through esc.
    for (const json& name : observed) names.push_back(outside_text(text_of(name)));
    list.push_back({"観測したカテゴリ", joined(names, esc("、"))});
  }
  std::string out = facts(list);
  std::vector<TableRow> rows;
  for (const json& result : map_items(member(review, "metric_results"))) {
    rows.push_back({review_metric_label(member(result, "metric")), format_number(member(result, "actual")),
                    format_number(member(result, "baseline")), format_signed_percent(member(result, "score")),
                    count_of(result, "sample_count")});
  }
  // The table is added only when there is a row, which avoids a header standing over nothing.
  if (!rows.empty()) out += render_table({"指標", "今回", "過去中央値", "差", "比較件数"}, rows);
  return out + "<p class=\"muted\">学習への反映: なし（採用した実験のない配信からは結果を作りません）</p>";
}

// Lists the collection state from the readiness record. The status fields sit at its top level,
// while the numbers come from its nested "counts" object, so a missing "counts" turns them into
// zeros instead of removing rows.
std::string section_readiness(const json& readiness) {
  const json& counts = member(readiness, "counts");
  // Reads one count and returns it as escaped text with its counter word, ready to be used as a
  // Fact value. It captures counts by reference and is used only inside this function.
  auto n = [&](const char* key) { return esc(count_of(counts, key) + "件"); };
  std::vector<Fact> list = {
      {"状態", esc(status_label(member_or(readiness, "status", "unknown")))},
      {"学習に使えるか", esc(store::json_truthy(member(readiness, "usable_v1")) ? "使える" : "まだ使えない")},
      {"利用レベル", esc(status_label(member_or(readiness, "usability_level", "unknown")))},
      {"比較できる配信", n("metric_ready_sessions")},
      {"Creator Dashboardの指標", n("stream_metrics_creator_dashboard")},
      {"自動Live計測のサンプル", n("stream_metrics_live_monitor")},
      {"ライブ開始通知", n("notifications")},
      {"開封・クリックの指標がある通知", n("notification_engagement_rows")},
      {"未紐付けのTwitchチャット",
       esc(count_of(counts, "chat_messages_unlinked") + "件（安全に紐付け可 " + count_of(counts, "chat_messages_linkable") +
           "・該当配信なし " + count_of(counts, "chat_messages_unmatched") + "・複数候補 " +
           count_of(counts, "chat_messages_ambiguous") + "・時刻不正 " + count_of(counts, "chat_messages_invalid_time") + "）")},
      {"他プラットフォームのチャット（別扱い）", n("chat_messages_other_platform")},
      {"EventSubのメッセージ", n("eventsub_events")},
      {"EventSubの反映",
       esc("反映済み " + count_of(counts, "eventsub_events_applied") + "・スキップ " + count_of(counts, "eventsub_events_skipped") +
           "・保留 " + count_of(counts, "eventsub_events_pending") + "・エラー " + count_of(counts, "eventsub_events_errors") +
           "・旧形式 " + count_of(counts, "eventsub_events_legacy_unknown") + "・理由なしのスキップ " +
           count_of(counts, "eventsub_events_skipped_without_reason") + "・配信未紐付けの開始/終了 " +
           count_of(counts, "eventsub_events_unlinked_stream_boundaries"))},
      {"優先度の高い欠損データ", n("open_high_missing_data")},
  };
  const json& blockers = member(readiness, "blockers");
  // Only the first blocker is shown, reworded by readiness_issue, so the order of the list decides
  // what the reader sees. A missing or empty list gives なし.
  list.push_back({"主な阻害", blockers.is_array() && !blockers.empty() ? esc(readiness_issue(text_of(blockers[0])).text) : esc("なし")});
  const json& commands = member(readiness, "next_commands");
  // Again only the first command is shown, and without commands the whole row is left out.
  if (commands.is_array() && !commands.empty()) list.push_back({"次のコマンド", code_html(text_of(commands[0]))});
  return facts(list);
}

// Shows one experiment in detail: the first active one, or the first pending proposal when none is
// active, or なし. The two counts at the top come from the status record and not from the lengths of
// these lists.
std::string section_experiments(const json& status) {
  const json& counts = member(status, "counts");
  std::vector<Fact> list = {{"検討中の提案", esc(count_of(counts, "pending_recommendations") + "件")},
                            {"採用中の実験", esc(count_of(counts, "active_experiments") + "件")}};
  const json& active = member(status, "active_experiments");
  const json& pending = member(status, "pending_recommendations");
  // Points at the chosen record inside status, without a copy, so the success metric below can be
  // read the same way for an active or a pending entry. It stays null when there is neither.
  const json* entry = nullptr;
  if (active.is_array() && !active.empty()) {
    entry = &active[0];
    list.push_back({"評価中", code_html(text_of(member(*entry, "id"))) + " " + outside_or(member(*entry, "title"), "無題") +
                                  esc("（候補配信 " + count_of(*entry, "candidate_count") + "件）")});
  } else if (pending.is_array() && !pending.empty()) {
    entry = &pending[0];
    // The ranking score is preferred, and final_score is used only when it is null. A ranking
    // score of 0 is a value and is kept.
    const json score = member(*entry, "ranking_score").is_null() ? member(*entry, "final_score") : member(*entry, "ranking_score");
    list.push_back({"次に始める候補", code_html(text_of(member(*entry, "id"))) + " " + outside_or(member(*entry, "title"), "無題") +
                                          esc("（" + recommendation_priority_label(member(*entry, "ranking_priority")) +
                                              "・素材点 " + format_number(score) + "・確信度 " +
                                              format_number(member(*entry, "confidence")) + "）")});
  } else {
    list.push_back({"次に始める候補", esc("なし")});
  }
  if (entry != nullptr && present(member(*entry, "success_metric"))) {
    const std::string metric = text_of(member(*entry, "success_metric"));
    // humanize_metric_text may return nothing; the metric is then shown as it was written.
    list.push_back({"成功指標", outside_text(humanize_metric_text(metric).value_or(metric))});
  }
  const json& commands = member(status, "next_commands");
  if (commands.is_array() && !commands.empty()) list.push_back({"次のコマンド", code_html(text_of(commands[0]))});
  return facts(list);
}

// Takes the counts object itself, unlike section_readiness, which takes the whole record. Some
// keys are read by both sections, so the same number can appear in each.
std::string section_data_quality(const json& counts) {
  auto n = [&](const char* key) { return esc(count_of(counts, key) + "件"); };
  // Kept as a number because zero has its own wording below: 未取込 instead of 0件. A missing or
  // unreadable count also becomes 0 and gets that wording.
  const long long notifications = store::safe_int(member(counts, "notifications")).value_or(0);
  return facts({
      {"配信記録（枠）", n("stream_session_skeletons")},
      {"比較できる配信", n("metric_ready_sessions")},
      {"VODの記録（枠）", n("vod_skeletons")},
      {"平均・最大視聴者を持つVODの記録", n("vod_sessions_with_fake_metrics")},
      {"他チャンネルのTwitch配信", n("market_twitch_streams")},
      {"配信記録に入った他チャンネルの配信", n("market_stream_sessions")},
      {"Twitchクリップのカテゴリ名",
       esc(count_of(counts, "clip_game_ids_named") + "/" + count_of(counts, "clip_game_ids_observed") + "件（未解決 " +
           count_of(counts, "clip_game_ids_unresolved") + "件）")},
      {"学習から外した結果", n("outcomes_ignored_for_learning")},
      {"実施状況の確認待ち", n("execution_confirmations_pending")},
      {"紐付けを確認できない結果", n("binding_unverified_outcomes")},
      {"ライブ開始通知", esc(notifications == 0 ? std::string("未取込") : std::to_string(notifications) + "件")},
      {"開封・クリックの指標がある通知", n("notification_engagement_rows")},
      {"チャットメッセージ", n("chat_messages")},
  });
}

std::string section_external_summary(const json& summary) {
  // A missing, unreadable or zero item_count means nothing was collected, so the section falls
  // back to its empty sentence even if the lists below hold entries.
  if (store::safe_int(member(summary, "item_count")).value_or(0) == 0) return "";
  std::vector<Fact> list = {{"件数", esc(count_of(summary, "item_count") + "件")}};
  // Categories and sources share one loop, as they differ only in their label, the list they come
  // from and the key that holds the name.
  for (const auto& [label, list_key, name_key] : {std::tuple{"カテゴリ", "top_categories", "category"},
                                                  std::tuple{"取得元", "top_sources", "name"}}) {
    std::vector<std::string> parts;
    for (const json& entry : map_items(member(summary, list_key))) {
      // At most six entries of each list are shown, taken in the order the summary gives them.
      if (parts.size() >= 6) break;
      // A category is translated to its label and escaped, while a source name is outside text and
      // is marked up as such. Both are HTML when joined.
      const std::string name = std::string_view(name_key) == "category" ? esc(topic_category_label(member(entry, name_key)))
                                                                        : outside_text(text_of(member(entry, name_key)));
      parts.push_back(name + esc(" " + count_of(entry, "count") + "件"));
    }
    if (!parts.empty()) list.push_back({label, joined(parts, esc("、"))});
  }
  return facts(list);
}

// Maps the source name, compared in lower case, to what its items are good for. RSS feeds and
// sources starting with "x_" are matched by prefix. An unknown source gives "", and the caller
// then adds no note.
std::string external_role(const json& item) {
  const std::string source = platform::lower(text_of(member(item, "source_name")));
  if (source == "twitch_streams") return "他チャンネルの市場動向（タイトルの型として写さない）";
  if (source == "twitch_clips") return "クリップへの関心";
  if (source == "twitch_top_games") return "カテゴリの需要";
  if (source.starts_with("rss:") || source.starts_with("x_")) return "ニュースの文脈";
  return "";
}

// Words the score by source, because the number means something different for each one: plays,
// live viewers, relevance or a general figure. A null score returns "" before any source is looked
// at, so even a ranked category then shows nothing.
std::string external_metric(const json& item) {
  const json& score = member(item, "score");
  if (score.is_null()) return "";
  const std::string source = platform::lower(text_of(member(item, "source_name")));
  if (source == "twitch_clips") return "クリップ再生 " + format_number(score);
  if (source == "twitch_streams") return "ライブ視聴者 " + format_number(score);
  // For top categories the score itself is not printed; the position is taken from the item's tags
  // instead.
  if (source == "twitch_top_games") {
    // The conditional yields a temporary, either a copy of the tags or an empty array, and the
    // range-for keeps it alive for the whole loop. Tags that are not an array are thus treated as
    // none.
    for (const json& tag : member(item, "tags").is_array() ? member(item, "tags") : json::array()) {
      const std::string text = text_of(tag);
      // "rank:12" passes and gives "カテゴリ順位 12位", while "rank:1a" is refused by the digit check.
      // The length test is needed for a bare "rank:", in which the digit search would find nothing
      // to object to.
      if (text.starts_with("rank:") && text.size() > 5 && text.find_first_not_of("0123456789", 5) == std::string::npos) {
        return "カテゴリ順位 " + text.substr(5) + "位";
      }
    }
    // Without a usable rank tag the answer is empty, so the raw score never appears under the
    // general wording at the end.
    return "";
  }
  if (source.starts_with("rss:") || source.starts_with("x_")) return "関連度 " + format_number(score);
  return "取得元の指標 " + format_number(score);
}

std::string section_external_items(const json& list) {
  const json rows = map_items(list);
  // Returned before the explanation is added; otherwise the body would not be empty and section()
  // would not print its own sentence.
  if (rows.empty()) return "";
  std::string out = "<p class=\"muted\">これらは仮説の材料です。提案はチャンネルとの相性と実験の採点で決まります。"
                    "Twitchの配信タイトルは他チャンネルのもので、写すためのタイトルの型ではありません。"
                    "取得元ごとに指標の単位が違うため、取得元をまたいで比べないでください。</p>";
  std::vector<std::string> lines;
  for (const json& item : rows) {
    std::string line = code_html(text_of(member(item, "id"))) + " [" + outside_text(text_of(member(item, "source_name"))) + "] " +
                       outside_text(text_of(member(item, "title")));
    // Role, category and metric are collected as plain text and escaped together when the span is
    // built, so nothing put in here may be HTML.
    std::vector<std::string> notes;
    if (const std::string role = external_role(item); !role.empty()) notes.push_back(role);
    // The category is noted only for items from twitch_streams and only when it is not blank.
    if (const std::string category = trimmed(member(item, "category"));
        !category.empty() && platform::lower(text_of(member(item, "source_name"))) == "twitch_streams") {
      notes.push_back("カテゴリ " + category);
    }
    if (const std::string metric = external_metric(item); !metric.empty()) notes.push_back(metric);
    // translate="no" asks browser translators to leave these notes alone.
    if (!notes.empty()) line += " <span class=\"muted\" translate=\"no\">" + esc(joined(notes, " / ")) + "</span>";
    lines.push_back(line);
  }
  return out + items(lines);
}

std::string section_topics(const json& topics) {
  std::vector<std::string> lines;
  for (const json& topic : map_items(topics)) {
    std::string line = code_html(text_of(member(topic, "id"))) + " " + outside_text(text_of(member(topic, "topic_name"))) +
                       esc("（取得元 " + count_of(topic, "source_count") + "件・市場 " + format_number(member(topic, "market_score")) +
                           "・相性 " + format_number(member(topic, "channel_fit_score")) + "・鮮度 " +
                           format_number(member(topic, "freshness_score")) + "・実験点 " +
                           format_number(member(topic, "experiment_score")) + "・確信度 " +
                           format_number(member(topic, "confidence")) + "）");
    // Naming std::pair on the first entry settles the element type, so the rest can be bare
    // braces. Each text gets its own line and is skipped when absent or blank, whereas the scores
    // above are always printed.
    for (const auto& [label, key] : {std::pair{"要約", "why_now"}, {"相性", "why_for_this_channel"},
                                     {"試すこと", "suggested_test"}, {"注意", "risk_reason"}}) {
      if (present(member(topic, key))) line += "<br>" + esc(std::string(label) + ": ") + outside_text(text_of(member(topic, key)));
    }
    lines.push_back(line);
  }
  return lines.empty() ? "" : items(lines);
}

// Lists channel snapshots in the order given, each with its time, title, category and whichever
// counters were recorded.
std::string section_snapshots(const json& snapshots) {
  std::vector<std::string> lines;
  for (const json& snapshot : map_items(snapshots)) {
    std::string line = esc(display_datetime(member(snapshot, "captured_at")) + " ") + outside_or(member(snapshot, "title"), "タイトルなし") +
                       " [" + outside_or(member(snapshot, "category"), "カテゴリ未取得") + "]";
    std::vector<std::string> counts;
    for (const auto& [label, key] : {std::pair{"フォロワー", "follower_count"}, {"チャッター", "chatter_count"},
                                     {"視聴者", "live_viewer_count"}}) {
      // The test is for null, not for zero, so a snapshot with no viewers still shows that
      // counter. If all three are null, the bracketed part is left out as well.
      if (!member(snapshot, key).is_null()) counts.push_back(std::string(label) + " " + display_value(member(snapshot, key)));
    }
    if (!counts.empty()) line += esc("（" + joined(counts, "・") + "）");
    lines.push_back(line);
  }
  return lines.empty() ? "" : items(lines);
}

// Builds the figures for one stream as plain text, which section_sessions escapes. With
// performance set, the length of the stream is added and the per-minute and opening 15-minute
// figures are dropped.
std::string session_metrics(const json& session, bool performance) {
  std::vector<std::string> parts;
  for (const auto& [label, key] : {std::pair{"平均", "avg_viewers"}, {"最大", "peak_viewers"}, {"チャット", "chat_count"},
                                   {"参加者", "unique_chatters"}}) {
    if (!member(session, key).is_null()) parts.push_back(std::string(label) + " " + format_number(member(session, key)));
  }
  if (!performance) {
    if (!member(session, "messages_per_minute").is_null()) {
      parts.push_back("毎分 " + format_number(member(session, "messages_per_minute")));
    }
    if (!member(session, "first_15min_chat_count").is_null()) {
      parts.push_back("冒頭15分 " + display_value(member(session, "first_15min_chat_count")));
    }
  }
  // The sampled mean is shown only when there is no recorded average. It carries its own name and
  // a coverage label, so a reader can tell it from a full figure.
  if (member(session, "avg_viewers").is_null() && !member(session, "sampled_viewer_mean").is_null()) {
    parts.push_back("観測平均 " + format_number(member(session, "sampled_viewer_mean")) + "（" +
                    coverage_label(member_or(session, "viewer_coverage_status", "unknown")) + "）");
  }
  // The same rule for chat: the observed count appears only when the recorded one is null, again
  // with its coverage.
  if (member(session, "chat_count").is_null() && !member(session, "observed_chat_count").is_null()) {
    parts.push_back("観測チャット " + format_number(member(session, "observed_chat_count")) + "（" +
                    coverage_label(member_or(session, "chat_coverage_status", "unknown")) + "）");
  }
  // This condition and the one above on first_15min_chat_count exclude each other, so the opening
  // figure is listed at most once. The optional label may also be empty, and then nothing is
  // added.
  if (!performance && member(session, "first_15min_chat_count").is_null()) {
    if (auto label = observed_opening_label(member(session, "observed_first_15min_chat_count"),
                                            member(session, "first_15min_coverage_status"))) {
      parts.push_back("冒頭15分 " + *label);
    }
  }
  if (performance) {
    if (const auto seconds = store::numeric_or_none(member(session, "duration_seconds"))) {
      // The modulo is worked out before the subtraction, which takes off the seconds beyond the
      // last full minute. For 3725 seconds, 3725 % 60 is 5 and 3720 is formatted, that is 62
      // minutes.
      parts.push_back("配信時間 " + format_elapsed_seconds(*seconds - static_cast<long long>(*seconds) % 60));
    }
  }
  return parts.empty() ? "指標なし" : joined(parts, "・");
}

// Serves two sections of the page. The flag chooses the date as well as the figures: the start
// time for the performance list, the stored session date for the other, with 日付不明 when that is
// absent.
std::string section_sessions(const json& sessions, bool performance) {
  std::vector<std::string> lines;
  for (const json& session : map_items(sessions)) {
    const std::string when = performance ? display_datetime(member(session, "started_at"))
                                         : (present(member(session, "session_date")) ? text_of(member(session, "session_date"))
                                                                                     : "日付不明");
    lines.push_back(esc(when + ": ") + outside_or(member(session, "title"), "無題") + " [" +
                    outside_or(member(session, "category"), "カテゴリ未取得") + "] " +
                    esc("（" + session_metrics(session, performance) + "）"));
  }
  return lines.empty() ? "" : items(lines);
}

std::string section_clips(const json& clips) {
  std::vector<std::string> lines;
  for (const json& clip : map_items(clips)) {
    std::string line = outside_text(text_of(member(clip, "title")));
    // A clip without a category name simply has no brackets, unlike sessions and snapshots, which
    // print カテゴリ未取得.
    if (!trimmed(member(clip, "game_name")).empty()) line += " [" + outside_text(trimmed(member(clip, "game_name"))) + "]";
    const json& views = member(clip, "view_count");
    // Null means the number of plays is unknown and is said so; a zero is printed as a count.
    line += esc(views.is_null() ? "（再生数不明）" : "（再生 " + display_value(views) + "回）");
    lines.push_back(line);
  }
  return lines.empty() ? "" : items(lines);
}

std::string section_notifications(const json& notifications) {
  std::vector<std::string> lines;
  for (const json& row : map_items(notifications)) {
    // Both branches are references to const json, so the label refers into the row without a copy.
    // The notification text is used when the stream title is absent or blank.
    const json& label = present(member(row, "stream_title")) ? member(row, "stream_title") : member(row, "notification_text");
    std::string when = "日時不明";
    // The first of the three times that is present wins, so the time of sending is preferred to
    // the stream start and to the moment of capture.
    for (const char* key : {"sent_at", "stream_started_at", "captured_at"}) {
      if (present(member(row, key))) {
        when = display_datetime(member(row, key));
        break;
      }
    }
    // When sent_count is null, the number of followers with notifications on is used as the sent
    // figure. That same field is also listed further down under its own label, 通知ON.
    const json sent = member(row, "sent_count").is_null() ? member(row, "followers_notifications_on") : member(row, "sent_count");
    std::vector<std::string> parts;
    // Skips null values, so the calls below can list each figure unconditionally and their order
    // is the order on the page. The flag selects percent formatting for the rates.
    auto add = [&](std::string_view name, const json& value, bool percent) {
      if (!value.is_null()) parts.push_back(std::string(name) + " " + (percent ? format_percent(value) : display_value(value)));
    };
    add("送信", sent, false);
    add("開封", member(row, "open_count"), false);
    add("開封率", member(row, "open_rate"), true);
    add("クリック", member(row, "click_count"), false);
    add("CTR", member(row, "click_through_rate"), true);
    add("反応", member(row, "engaged_count"), false);
    add("反応率", member(row, "engagement_rate"), true);
    add("通知ON", member(row, "followers_notifications_on"), false);
    add("到達率", member(row, "notification_reach_rate"), true);
    std::string line = esc(when + ": ") + outside_or(label, "無題") +
                       esc("（" + (parts.empty() ? std::string("指標なし") : joined(parts, "・")) + "）");
    const json& text = member(row, "notification_text");
    // The text is printed on its own line only when it differs from the label. If the row had no
    // title, the text already served as the label and would appear twice.
    if (present(text) && text_of(text) != text_of(label)) line += "<br>" + esc("通知文: ") + outside_text(text_of(text));
    lines.push_back(line);
  }
  return lines.empty() ? "" : items(lines);
}

// Prints each proposal with its kind, state and confidence, then optional lines for data quality,
// evidence, scores, expected effect and success metric. A line whose data is absent is left out,
// so an older or thinner record still renders.
std::string section_proposals(const json& proposals) {
  static const sections::Labels score_labels = {{"market_score", "市場"}, {"channel_fit_score", "相性"},
                                                {"freshness_score", "鮮度"}, {"feasibility_score", "実行性"},
                                                {"final_score", "素材点"}};
  std::vector<std::string> lines;
  for (const json& proposal : map_items(proposals)) {
    std::string line = code_html(text_of(member(proposal, "id"))) + " [" +
                       esc(proposal_kind_label(member(proposal, "kind")) + " / " + proposal_status_label(member(proposal, "status"))) +
                       "] " + outside_text(text_of(member(proposal, "title"))) +
                       esc(" 確信度 " + format_number(member(proposal, "confidence")));
    // The provider's response and the score components are JSON held in fields of the proposal, so
    // each is turned into an object before its members are read.
    const json response = store::json_object(member(proposal, "response_json"));
    if (present(member(response, "data_quality"))) line += "<br>" + esc("データ品質: " + quality_label(member(response, "data_quality")));
    std::vector<std::string> evidence;
    for (const json& item : map_items(member(response, "evidence"))) {
      // Four pieces of evidence are the most that are shown for one proposal.
      if (evidence.size() >= 4) break;
      // A missing type is labelled as "unknown" and a missing id as 不明, so an incomplete item
      // still counts as one of the four.
      std::string text = esc(evidence_type_label(present(member(item, "type")) ? member(item, "type") : json("unknown")) + ": ") +
                         outside_or(member(item, "id"), "不明");
      if (present(member(item, "note"))) text += esc("（") + outside_text(text_of(member(item, "note"))) + esc("）");
      evidence.push_back(text);
    }
    if (!evidence.empty()) line += "<br>" + esc("根拠: ") + joined(evidence, esc("、"));
    const json components = store::json_object(member(proposal, "score_components_json"));
    std::vector<std::string> scores;
    for (const auto& [key, label] : score_labels) {
      // The contains() check is required: components is const, and operator[] on a const json must
      // not be given a key that does not exist. Components without a label in the table are not
      // shown.
      if (components.contains(std::string(key))) scores.push_back(std::string(label) + " " + format_number(components[std::string(key)]));
    }
    if (!scores.empty()) line += "<br>" + esc("採点: " + joined(scores, "・"));
    if (present(member(proposal, "expected_effect"))) {
      line += "<br>" + esc("期待する効果: ") + outside_text(text_of(member(proposal, "expected_effect")));
    }
    if (present(member(proposal, "success_metric"))) {
      const std::string metric = text_of(member(proposal, "success_metric"));
      line += "<br>" + esc("成功指標: ") + outside_text(humanize_metric_text(metric).value_or(metric));
    }
    lines.push_back(line);
  }
  return lines.empty() ? "" : items(lines);
}

std::string execution_label(const json& status) {
  static const sections::Labels labels = {{"fully_applied", "実施済み"}, {"partially_applied", "一部実施"},
                                          {"not_applied", "未実施"}, {"unknown", "未確認"}};
  // A null status counts as "unknown" and reads 未確認, which matches the prompt section_outcomes
  // adds in that case.
  return sections::lower_label(labels, status.is_null() ? json("unknown") : status);
}

std::string section_outcomes(const json& outcomes) {
  std::vector<std::string> lines;
  for (const json& outcome : map_items(outcomes)) {
    const std::string id = text_of(member(outcome, "id"));
    const json& execution = member(outcome, "execution_status");
    const json& score = member(outcome, "effectiveness_score");
    std::string line = code_html(id) + esc(" " + outcome_effect_label(member_or(outcome, "effect", "unknown")) +
                                           "・実施 " + execution_label(execution) + "・効果 " +
                                           (score.is_null() ? std::string("不明") : format_signed_percent(score)) + "・提案 ") +
                       outside_or(member(outcome, "proposal_title"), "なし");
    // A status that is absent, blank or "unknown" adds a ready-made command with this outcome's id
    // filled in. Once any other status is recorded, the prompt disappears.
    if (!present(execution) || execution == "unknown") {
      line += "<br>" + esc("実施状況の確認: 最近の結果で選ぶか、") +
              code_html("corvane outcome confirm-execution " + id + " --status fully_applied");
    }
    lines.push_back(line);
  }
  return lines.empty() ? "" : items(lines);
}

std::string section_missing(const json& missing) {
  std::vector<std::string> lines;
  for (const json& item : map_items(missing)) {
    std::string line = esc("［" + priority_label(member(item, "priority")) + "］") + outside_text(text_of(member(item, "data_name"))) +
                       esc("（取得元 ") + outside_or(member(item, "attempted_source"), "不明") + esc("）: ");
    // This part is appended without esc because missing_reason_html hands back markup.
    line += missing_reason_html(item);
    const std::string workaround = text_of(member(item, "possible_workaround"));
    // The workaround is reworded first and turned into HTML afterwards, so humanize_action works
    // on the plain text. An empty workaround adds no line.
    if (!workaround.empty()) line += "<br>" + esc("対処: ") + command_text_html(humanize_action(workaround));
    lines.push_back(line);
  }
  return lines.empty() ? "" : items(lines);
}

}  // namespace

std::string render_daily_html(const json& inputs) {
  // The explicit return type matters: without it the lambda would return json by value and copy
  // every part of the inputs.
  auto in = [&](const char* key) -> const json& { return member(inputs, key); };
  const std::string day = text_of(in("day"));
  // The order of this list is the order of the page. All sections are built before any output is
  // put together, so an exception in one of them means no page at all.
  const std::vector<std::string> parts = {
      section("既存データの判断", section_insights(in("insights"))),
      section("前回配信の観測", section_review(in("review")), "終了済みの自チャンネル配信はまだありません。"),
      section("収集の準備状況", section_readiness(in("readiness"))),
      section("実験の進み具合", section_experiments(in("experiments"))),
      section("データの品質", section_data_quality(member(in("readiness"), "counts"))),
      section("外部トレンドの収集状況", section_external_summary(in("external_summary")), "外部トレンドはまだ集まっていません。"),
      section("新しい外部の根拠（提案ではありません）", section_external_items(in("external_items")),
              "表示の基準を満たす新しい外部の根拠はありません。"),
      section("見つかった話題", section_topics(in("topics")), "今日の品質基準を満たすチャンネル向けの話題候補はありません。"),
      section("Twitchチャンネルの記録", section_snapshots(in("snapshots")), "Twitchチャンネルの記録はまだありません。"),
      section("配信セッション", section_sessions(in("sessions"), false), "配信セッションはまだありません。"),
      section("最近の配信の成績", section_sessions(in("performance"), true), "配信の成績はまだ記録されていません。"),
      section("最近のTwitchクリップ", section_clips(in("clips")), "Twitchクリップはまだ記録されていません。"),
      section("ライブ開始通知の成績", section_notifications(in("notifications")), "ライブ開始通知の分析データはまだありません。"),
      section("提案", section_proposals(in("proposals")), "この日の提案はありません。"),
      section("最近の結果", section_outcomes(in("outcomes")), "安全に紐付いた実験の結果はまだありません。"),
      section("欠損データ", section_missing(in("missing")), "未解決の欠損データはありません。"),
  };
  std::string body;
  for (const std::string& part : parts) body += part + "\n";
  // The style sheet is written into the page itself, so the report needs no separate CSS request.
  // The day is escaped both in the title and in the header.
  return "<!doctype html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>日次レポート " +
         esc(day) + " - Corvane</title><style>" + std::string(style_sheet()) +
         "</style></head><body><header class=\"topbar\"><div><h1>日次レポート</h1><p class=\"subtle\">" + esc(day) +
         "</p></div><a class=\"link-button button secondary\" href=\"/\">ダッシュボードへ戻る</a></header>\n<main>" + body +
         "</main></body></html>\n";
}

}  // namespace corvane::dashboard
