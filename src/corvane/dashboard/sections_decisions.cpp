#include "corvane/dashboard/sections_decisions.h"

#include <algorithm>

#include "corvane/dashboard/rendering.h"
#include "corvane/dashboard/section_helpers.h"
#include "corvane/dashboard/sections_tables.h"
#include "corvane/dashboard/view_queries.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/review_score.h"
#include "corvane/signals/interest_profile.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;
using sections::Labels;
using sections::hidden_field;
using sections::joined;
using sections::lower_label;
using sections::member;
using sections::text_of;
using sections::trimmed;


std::string exact_label(const Labels& table, const json& value) {
  const std::string key = text_of(value);
  for (const auto& [name, label] : table) {
    if (name == key) return std::string(label);
  }
  return "";
}

std::string list_text(const json& list, std::string_view separator) {
  std::vector<std::string> parts;
  if (list.is_array()) {
    for (const json& item : list) parts.push_back(text_of(item));
  }
  return joined(parts, separator);
}

std::string metric_text(const json& value) {
  const std::string text = text_of(value);
  if (text.empty()) return "";
  return humanize_metric_text(text).value_or(text);
}

const Labels kFormats = {{"choice_vote", "選択投票"},  {"binary_choice", "二択比較"}, {"open_question", "具体質問"},
                         {"prediction", "結果予想"},   {"challenge", "目標挑戦"},     {"comparison", "比較検証"},
                         {"demonstration", "実演検証"}};
const Labels kReview = {{"ai_provider", "AI意味判定済み"}, {"rules", "ルール判定のみ（AI未使用）"}};
const Labels kRisk = {{"none", "検出なし"},
                      {"not_ai_reviewed", "AI未確認"},
                      {"ai_provider_unavailable", "AI接続失敗のため未確認"},
                      {"creator_self_reference", "配信者本人の自己言及"},
                      {"generic_announcement", "内容不明のお知らせ"},
                      {"fragment", "文の断片"},
                      {"unclear_context", "文脈不明"},
                      {"unrelated_category", "配信カテゴリ不一致"}};
const Labels kReadiness = {{"ready", "実験可能"}, {"reference_only", "参考情報のみ"}, {"blocked", "実行不可"}};

// The opening plan: a run of show, else the first non-blank text of the rest.
std::string opening_plan(const json& plan, std::initializer_list<const char*> fallbacks, const json& extra = nullptr) {
  const std::string run = render_run_of_show(member(plan, "run_of_show"));
  if (!run.empty()) return run;
  for (const char* key : fallbacks) {
    const std::string text = text_of(member(plan, key));
    if (!platform::strip(text).empty()) return esc(text);
  }
  const std::string text = text_of(extra);
  return platform::strip(text).empty() ? "" : esc(text);
}

}  // namespace

std::string render_detail(std::string_view label, const std::string& value, bool is_html, bool outside) {
  if (platform::strip(value).empty()) return "";
  return "<dt>" + esc(label) + "</dt><dd" + (outside ? " translate=\"no\">" : ">") + (is_html ? value : esc(value)) + "</dd>";
}

namespace {

// A stored text (a title, a question, a plan written by the proposal builder or
// an AI tool) shown as it is.
std::string stored_detail(std::string_view label, const std::string& value) { return render_detail(label, value, false, true); }

}  // namespace

std::string daily_talk_heading(const json& cards, const json& fallback) {
  std::vector<std::string> topics;
  if (cards.is_array()) {
    for (const json& card : cards) {
      const std::string topic = trimmed(member(card, "topic"));
      if (!topic.empty()) topics.push_back(topic);
    }
  }
  if (topics.empty()) return fallback.is_null() ? "" : text_of(fallback);
  return "会話カード: " + joined(topics, " → ");
}

std::string render_talk_flow(const json& cards) {
  if (!cards.is_array()) return "";
  std::string items;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const json& card = cards[i];
    if (!card.is_object() || trimmed(member(card, "topic")).empty()) continue;
    const json& order = member(card, "order");
    const std::string number = order.is_null() ? std::to_string(i + 1) : display_value(order);
    const std::string type = trimmed(member(card, "topic_type")).empty() ? std::string("会話カード")
                                                                       : topic_category_label(member(card, "topic_type"));
    const std::string source_name = text_of(member(card, "source_name"));
    std::string source;
    if (!source_name.empty()) {
      source = "<span translate=\"no\">" +
               (safe_external_url(member(card, "source_url")) ? external_link(member(card, "source_url"), source_name)
                                                              : esc(source_name)) +
               "</span>";
    }
    const json& adoption = member(card, "adoption");
    std::string adoption_html = esc("未採用（選択済みショートの音声一致で自動判定）");
    std::string basis;
    if (adoption.is_object()) {
      const std::string text = "ショート採用済み / " + shorts::format_offset(member(adoption, "start_offset_seconds")) +
                               "〜" + shorts::format_offset(member(adoption, "end_offset_seconds"));
      adoption_html = safe_external_url(member(adoption, "vod_timestamp_url"))
                          ? external_link(member(adoption, "vod_timestamp_url"), text)
                          : esc(text);
      basis = "採用したショート区間の音声文字起こしと話題が一致";
      const std::string terms = list_text(member(adoption, "matched_terms"), "、");
      basis = esc(basis);
      if (!terms.empty()) basis += esc("（") + outside_text(terms) + esc("）");
    }
    std::string details = stored_detail("何の話か", text_of(member(card, "summary"))) +
                          render_detail("興味との一致", text_of(member(card, "interest_reason"))) +
                          render_detail("出典", source, true);
    if (!member(card, "published_at").is_null()) {
      details += render_detail("公開日時", display_datetime(member(card, "published_at")));
    }
    details += render_detail("採用判定", adoption_html, true) + render_detail("判定根拠", basis, true) +
               stored_detail("話す角度", text_of(member(card, "talking_angle"))) +
               stored_detail("SNSでの反応", text_of(member(card, "social_heat_note"))) +
               stored_detail("つなぎ", text_of(member(card, "transition"))) +
               stored_detail("聞くこと", text_of(member(card, "viewer_question")));
    items += "<li><span class=\"talk-flow-order\">" + esc(number) + "</span><div><strong translate=\"no\">" +
             esc(trimmed(member(card, "topic"))) + "</strong><small class=\"muted\">" + esc(type) +
             "</small></div><dl class=\"details\">" + details + "</dl></li>";
  }
  return items.empty() ? "" : "<ol class=\"talk-flow\">" + items + "</ol>";
}

std::string render_run_of_show(const json& entries) {
  if (!entries.is_array()) return "";
  std::string items;
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    const std::string time = trimmed(member(entry, "time"));
    const std::string action = trimmed(member(entry, "action"));
    if (time.empty() || action.empty()) continue;
    items += "<li><strong>" + esc(time) + "</strong> " + outside_text(action) + "</li>";
  }
  return items.empty() ? "" : "<ol class=\"run-of-show\">" + items + "</ol>";
}

std::string evidence_type_label(const json& type) {
  static const Labels labels = {{"trend_topic", "市場候補"},   {"external_item", "外部記事"},
                                {"stream", "配信実績"},        {"notification", "通知実績"},
                                {"clip", "クリップ"},          {"channel_snapshot", "チャンネル記録"}};
  return lower_label(labels, type);
}

std::string render_evidence_list(const json& evidence) {
  if (!evidence.is_array() || evidence.empty()) return esc("未取得");
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < evidence.size() && lines.size() < 4; ++i) {
    const json& item = evidence[i];
    const json& label = member(item, "label");
    const std::string name = display_value(label.is_null() ? member(item, "id") : label);
    std::string line = "<span translate=\"no\">" +
                       (safe_external_url(member(item, "url")) ? external_link(member(item, "url"), name) : esc(name)) +
                       "</span>";
    line = esc(evidence_type_label(member(item, "type")) + ": ") + line;
    if (!member(item, "observed_at").is_null()) line += esc("（" + display_datetime(member(item, "observed_at")) + "）");
    lines.push_back(line);
  }
  return joined(lines, "<br>");
}

json proposal_source_availability(const json& availability, const json& components, const json& evidence) {
  json out = availability.is_object() ? availability : json::object();
  if (member(out, "market_signal").is_object()) return out;
  long long market_items = 0;
  if (evidence.is_array()) {
    for (const json& item : evidence) {
      const json& type = member(item, "type");
      if (type == "trend_topic" || type == "external_item") ++market_items;
    }
  }
  if (store::numeric_or_none(member(components, "market_score")) && market_items > 0) {
    out["market_signal"] = {{"status", "used"}, {"evidence_count", market_items}, {"reason", nullptr}};
  } else {
    bool sources = false;
    for (const char* key : {"external_items", "trend_topics"}) {
      const json& entry = member(out, key);
      sources = sources || (entry.is_object() && member(entry, "available") == true);
    }
    out["market_signal"] = {{"status", "not_used"},
                            {"evidence_count", 0},
                            {"reason", sources ? "no_compatible_market_signal" : "market_sources_unavailable"}};
  }
  return out;
}

std::string format_source_availability(const json& availability) {
  static const Labels entries = {{"external_items", "外部情報"},     {"trend_topics", "市場候補"},
                                 {"stream_history", "比較できる配信実績"}, {"content_history", "配信履歴"},
                                 {"notifications", "通知反応"},     {"chat_metrics", "チャット指標"},
                                 {"clips", "クリップ"},             {"next_stream_context", "次回配信の推定前提"},
                                 {"ai_semantic_review", "AI意味判定"}};
  std::vector<std::string> available, missing;
  for (const auto& [key, label] : entries) {
    const json& entry = member(availability, key);
    if (!entry.is_object()) continue;
    if (member(entry, "available") == true) {
      std::string item(label);
      if (key == "next_stream_context" && !member(entry, "category").is_null()) {
        item += "(" + text_of(member(entry, "category")) + ")";
      } else if (!member(entry, "count").is_null()) {
        item += "(" + text_of(member(entry, "count")) + ")";
      }
      available.push_back(item);
    } else {
      missing.emplace_back(label);
    }
  }
  std::vector<std::string> parts;
  if (!available.empty()) parts.push_back("取得済み: " + joined(available, "、"));
  if (!missing.empty()) parts.push_back("未取得: " + joined(missing, "、"));
  const json& market = member(availability, "market_signal");
  if (market.is_object()) {
    if (member(market, "status") == "used") {
      parts.push_back("市場シグナル使用(" + format_number(member(market, "evidence_count")) + "件)");
    } else if (member(market, "reason") == "no_compatible_market_signal") {
      parts.push_back("市場シグナル未使用（今回の配信に合う候補なし）");
    } else if (member(market, "status") == "not_used") {
      parts.push_back("市場シグナル未使用（取得元なし）");
    }
  }
  return parts.empty() ? "未取得" : joined(parts, " / ");
}

std::string recommendation_priority_label(const json& priority) {
  const std::string key = text_of(priority);
  if (key == "ai_semantic_reviewed") return "AI確認済み優先";
  if (key == "rule_fallback") return "ルール候補";
  if (key == "semantic_unverified") return "意味未確認";
  return "優先理由未取得";
}

std::string proposal_kind_label(const json& kind) {
  static const Labels labels = {{"topic", "話題実験"}, {"title", "タイトル実験"}, {"strategy", "判断基準"}};
  return lower_label(labels, kind);
}

std::string render_interest_profile(const json& profile) {
  std::vector<std::string> selected;
  const json& domains = member(profile, "domains");
  if (domains.is_array()) {
    for (const json& domain : domains) {
      if (domain.is_string() && signals::find_interest_domain(domain.get<std::string>()) != nullptr) {
        selected.push_back(domain.get<std::string>());
      }
    }
  }
  const json& custom = member(profile, "custom_terms");
  const std::size_t custom_count = custom.is_array() ? custom.size() : 0;
  const std::string status = store::json_truthy(member(profile, "configured"))
                                 ? std::to_string(selected.size() + custom_count) + "分野を反映中"
                                 : "未設定";
  std::string out = "<section class=\"band interest-profile-band\" id=\"interest-profile\"><div class=\"section-head\"><h2>"
                    "会話カードの興味設定</h2><span class=\"muted\">" + esc(status) + "</span></div>";
  out += "<form method=\"post\" action=\"/actions/save-interest-profile\"><fieldset class=\"interest-grid\">"
         "<legend>どんな分野の話なら、自分の意見を話しやすい？</legend>";
  for (const signals::InterestDomain& domain : signals::INTEREST_DOMAIN_PROFILES()) {
    const bool checked = std::find(selected.begin(), selected.end(), std::string(domain.key)) != selected.end();
    out += "<label><input type=\"checkbox\" name=\"interest_domain\" value=\"" + esc_attr(domain.key) + "\"" +
           (checked ? " checked" : "") + "> " + esc(domain.label) + "</label>";
  }
  out += "</fieldset><label>特に追いかけたい作品・人物・趣味は？ <input type=\"text\" name=\"custom_interests\" maxlength=\"400\" value=\"" +
         esc_attr(list_text(custom, "、")) + "\" placeholder=\"例: キャンプ、自作PC、映画監督名\"></label>";
  out += "<label>会話カードに出したくない話題は？ <input type=\"text\" name=\"avoid_interests\" maxlength=\"400\" value=\"" +
         esc_attr(list_text(member(profile, "avoid_terms"), "、")) + "\" placeholder=\"例: 政治、事件、炎上\"></label>";
  return out + "<button type=\"submit\">保存して今日の内容を更新</button></form></section>";
}

namespace {

// The cards the talk-flow list shows: maps with a non-blank topic.
std::size_t shown_card_count(const json& flow) {
  if (!flow.is_array()) return 0;
  return static_cast<std::size_t>(std::count_if(flow.begin(), flow.end(), [](const json& card) {
    return card.is_object() && !trimmed(member(card, "topic")).empty();
  }));
}

}  // namespace

std::string render_daily_talk_brief(const json& active_experiments, const json& pending_recommendations) {
  json cards = json::array();
  std::size_t shown = 0;
  for (const json* list : {&active_experiments, &pending_recommendations}) {
    if (!list->is_array()) continue;
    for (const json& proposal : *list) {
      json flow = proposal_talk_flow(proposal);
      shown = shown_card_count(flow);
      if (shown > 0) {
        cards = std::move(flow);
        break;
      }
    }
    if (shown > 0) break;
  }
  if (shown == 0) return "";
  return "<section class=\"band daily-talk-band\" id=\"daily-talk\"><div class=\"section-head\"><h2>今日の会話カード</h2>"
         "<span class=\"muted\">" + std::to_string(shown) + "件</span></div>" + render_talk_flow(cards) + "</section>";
}

std::string render_experiment(const json& experiment) {
  const json plan = store::json_object(member(experiment, "experiment_json"));
  const json cards = proposal_talk_flow(experiment);
  const std::string heading = member(plan, "role") == "daily_talk_flow"
                                  ? daily_talk_heading(cards, member(experiment, "title"))
                                  : text_of(member(experiment, "title"));
  const json& status_value = member(experiment, "reservation_status");
  const std::string status = status_value.is_string() ? status_value.get<std::string>() : "timing_unknown";
  const std::string target_category = text_of(member(plan, "target_category"));
  const std::string category_html = outside_text(target_category);
  std::string reservation;  // HTML
  if (status == "bound") reservation = esc("対象配信に紐付け済み");
  else if (status == "ready") reservation = esc("自動紐付け待機中（" + display_datetime(member(experiment, "reservation_expires_at")) + "まで）");
  else if (status == "context_mismatch")
    reservation = esc("配信前提が変わったため予定の確認が必要（") + outside_text(display_value(member(plan, "target_category"))) +
                  esc(" → ") + outside_text(display_value(member(experiment, "current_context_category"))) + esc("）");
  else if (status == "expired") reservation = esc("自動紐付け期限切れ（取り消して再採用が必要）");
  else if (status == "timing_unknown") reservation = esc("採用時刻を確認できないため自動紐付け不可");
  else reservation = outside_text(display_value(status_value));
  const std::string stream = text_of(member(experiment, "target_stream_id"));
  std::string target;  // HTML
  if (!stream.empty()) {
    target = outside_text(stream);
  } else if (status == "expired") {
    target = esc("自動紐付け期限切れ");
  } else if (status == "context_mismatch") {
    const std::string current = text_of(member(experiment, "current_context_category"));
    target = esc("次回が") + category_html + esc("なら自動紐付け。") +
             (current.empty() ? esc("現在の推定カテゴリ") : outside_text(current)) + esc("なら再選択");
  } else if (status == "timing_unknown") {
    target = esc("採用時刻不明のため自動紐付け不可");
  } else {
    target = target_category.empty() ? esc("次回配信を待機中") : esc("次回の") + category_html + esc("配信を待機中");
  }
  const std::string details =
      render_detail("会話カードの流れ", render_talk_flow(cards), true) +
      stored_detail("配信タイトル案", text_of(member(plan, "stream_title"))) +
      render_detail("0〜15分の進行", opening_plan(plan, {"opening_15min"}), true, true) +
      stored_detail("実際に読む問い", text_of(member(plan, "viewer_question"))) +
      stored_detail("反応が薄い時", text_of(member(plan, "stop_rule"))) +
      stored_detail("比較基準", text_of(member(plan, "comparison_baseline"))) +
      stored_detail("成功指標", metric_text(member(experiment, "success_metric"))) +
      stored_detail("リスク", text_of(member(experiment, "risk"))) + render_detail("予約状態", reservation, true) +
      render_detail("候補配信", text_of(member(experiment, "candidate_count"))) + render_detail("対象配信", target, true);
  std::string actions;
  const long long candidates = store::safe_int(member(experiment, "candidate_count")).value_or(0);
  if (!stream.empty() && candidates > 0) {
    actions = "<form method=\"post\" action=\"/actions/finish-experiment\">" + hidden_field("proposal_id", member(experiment, "id")) +
              "<button type=\"submit\" title=\"対象配信の計測値から結果を確定\">結果を確定</button></form>";
  } else if (stream.empty()) {
    actions = "<form method=\"post\" action=\"/actions/cancel-experiment\">" + hidden_field("proposal_id", member(experiment, "id")) +
              "<button type=\"submit\" class=\"secondary\" title=\"未実施の採用を取り消して学習対象外にする\">採用を取り消す</button></form>";
  }
  const std::string meta = esc(proposal_kind_label(member(experiment, "kind")) + " / " +
                               proposal_status_label(member(experiment, "status")) + " / ") +
                           outside_text(text_of(member(experiment, "id")));
  return "<article class=\"proposal active\"><div><p class=\"meta\">" + meta + "</p><h3 translate=\"no\">" + esc(heading) +
         "</h3><p translate=\"no\">" + esc(text_of(member(experiment, "expected_effect"))) + "</p><dl class=\"details\">" +
         details + "</dl></div><div class=\"section-actions\">" + actions + "</div></article>";
}

std::string render_active_experiments(const json& experiments) {
  std::string out = "<section class=\"band\" id=\"active-experiments\"><div class=\"section-head\"><h2>採用中の実験</h2></div>";
  if (!experiments.is_array() || experiments.empty()) return out + "<p class=\"empty\">採用中の実験はありません。</p></section>";
  out += "<div class=\"stack\">";
  for (const json& experiment : experiments) out += render_experiment(experiment);
  return out + "</div></section>";
}

std::string render_proposal(int number, const json& recommendation, bool adoption_blocked) {
  const json components = store::json_object(member(recommendation, "score_components_json"));
  const json plan = store::json_object(member(recommendation, "experiment_json"));
  const json response = store::json_object(member(recommendation, "response_json"));
  const json availability = proposal_source_availability(
      store::json_object(member(recommendation, "source_availability_json")), components, member(recommendation, "evidence"));
  auto either = [&](const char* key) { return member(response, key).is_null() ? member(plan, key) : member(response, key); };
  const json lane = either("candidate_lane");
  const json role = either("role");
  std::string kind_text;
  if (role == "daily_talk_flow") kind_text = "今日の会話カード";
  else if (lane == "exploratory" && role == "supplemental_talk") kind_text = "探索用の補助話題";
  else kind_text = proposal_kind_label(member(recommendation, "kind"));
  const json shown_score = recommendation.contains("ranking_score") ? member(recommendation, "ranking_score")
                                                                     : member(recommendation, "final_score");
  static const Labels score_labels = {{"market_score", "市場"},         {"channel_affinity_score", "過去相性"},
                                      {"intent_fit_score", "今回一致"},  {"channel_fit_score", "総合相性"},
                                      {"freshness_score", "鮮度"},      {"feasibility_score", "実行性"},
                                      {"final_score", "素材点"}};
  std::vector<std::string> breakdown;
  for (const auto& [key, label] : score_labels) {
    if (components.contains(std::string(key))) breakdown.push_back(std::string(label) + "=" + format_number(components[std::string(key)]));
  }
  const std::string heading = role == "daily_talk_flow"
                                  ? daily_talk_heading(proposal_talk_flow(recommendation), member(recommendation, "title"))
                                  : text_of(member(recommendation, "title"));
  const json& plan_flow = member(plan, "talk_flow");
  const std::string flow = render_talk_flow(plan_flow.is_array() ? plan_flow : member(response, "talk_flow"));
  const json& target_reaction = member(plan, "target_reaction");
  const std::string details =
      render_detail("会話カードの流れ", flow, true) + stored_detail("配信タイトル案", text_of(member(plan, "stream_title"))) +
      render_detail("実験形式", exact_label(kFormats, member(plan, "experiment_format"))) +
      render_detail("意味判定", exact_label(kReview, either("semantic_review_source"))) +
      stored_detail("内容の解釈", text_of(either("semantic_interpretation"))) +
      stored_detail("この配信で使う理由", text_of(either("why_actionable_for_channel"))) +
      render_detail("誤読リスク", exact_label(kRisk, either("semantic_risk"))) +
      render_detail("実行判定", exact_label(kReadiness, either("execution_readiness"))) +
      render_detail("0〜15分の進行", opening_plan(plan, {"opening_15min", "opening"}, member(recommendation, "body")), true, true) +
      stored_detail("実際に読む問い", text_of(member(plan, "viewer_question"))) +
      stored_detail("反応が薄い時", text_of(member(plan, "stop_rule"))) +
      stored_detail("比較基準", text_of(member(plan, "comparison_baseline"))) +
      stored_detail("狙う反応", metric_text(target_reaction.is_null() || text_of(target_reaction).empty()
                                                ? member(recommendation, "expected_effect")
                                                : target_reaction)) +
      stored_detail("成功指標", metric_text(member(recommendation, "success_metric"))) +
      stored_detail("リスク", text_of(member(recommendation, "risk"))) +
      render_detail("データ品質", member(recommendation, "data_quality").is_null() ? "" : quality_label(member(recommendation, "data_quality"))) +
      render_detail("採点内訳", joined(breakdown, " / ")) +
      render_detail("利用データ", format_source_availability(availability)) +
      render_detail("根拠", render_evidence_list(member(recommendation, "evidence")), true);
  const std::vector<std::string> meta = {kind_text, recommendation_priority_label(member(recommendation, "ranking_priority")),
                                         "確信度 " + format_number(member(recommendation, "confidence")),
                                         "素材点 " + format_number(shown_score)};
  std::string adopt = "<button type=\"submit\"";
  adopt += adoption_blocked ? " disabled title=\"採用中の実験を完了または取り消してから選択してください\""
                            : " title=\"この提案を次回配信の実験として採用\"";
  adopt += ">採用</button>";
  const std::string form = "<form method=\"post\" action=\"/actions/start-experiment\">" +
                           hidden_field("proposal_id", member(recommendation, "id")) + adopt +
                           "<button type=\"submit\" class=\"secondary\" formaction=\"/actions/reject-proposal\" "
                           "title=\"今回は使わず学習対象外にする\">見送り</button></form>";
  return "<article class=\"proposal\"><div class=\"rank\">#" + std::to_string(number) + "</div><div><p class=\"meta\">" +
         esc(joined(meta, " / ")) + "</p><h3 translate=\"no\">" + esc(heading) + "</h3><p translate=\"no\">" +
         esc(text_of(member(recommendation, "expected_effect"))) + "</p><dl class=\"details\">" + details +
         "</dl></div><div class=\"section-actions\">" + form + "</div></article>";
}

std::string render_pending_proposals(const json& recommendations, bool adoption_blocked) {
  std::string out = "<section class=\"band\" id=\"proposals\"><div class=\"section-head\"><h2>今日の会話カード・配信提案</h2>";
  if (!recommendations.is_array() || recommendations.empty()) {
    return out + "</div><p class=\"empty\">提案はありません。</p></section>";
  }
  out += "<span class=\"muted\">" + std::to_string(recommendations.size()) + "件</span></div>";
  if (adoption_blocked) {
    out += "<p class=\"notice warning\">採用中の実験は同時に1件だけです。現在の実験を完了または取り消すと、新しい提案を採用できます。</p>";
  }
  out += "<div class=\"stack\">";
  int number = 0;
  for (const json& recommendation : recommendations) out += render_proposal(++number, recommendation, adoption_blocked);
  return out + "</div></section>";
}

}  // namespace corvane::dashboard
