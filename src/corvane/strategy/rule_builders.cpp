#include "corvane/strategy/rule_builders.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"
#include "corvane/strategy/channel_fit.h"
#include "corvane/strategy/proposal_record.h"
#include "corvane/strategy/scoring.h"
#include "corvane/strategy/validation.h"

namespace corvane::strategy {

using nlohmann::json;
using store::json_member;

namespace {

constexpr std::string_view kFirst15Metrics = "first_15min_messages_per_minute と first_15min_unique_chatters";

std::string trimmed(std::string_view text) { return std::string(platform::strip(text)); }
std::string trimmed_field(const json& record, std::string_view key) { return trimmed(fit_field_text(record, key)); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

const json& list_member(const json& record, std::string_view key) {
  static const json empty = json::array();
  const json& value = json_member(record, key);
  return value.is_array() ? value : empty;
}

json first_15_metric_names() { return json::array({"first_15min_messages_per_minute", "first_15min_unique_chatters"}); }

json steps(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return json::array({run_of_show_step("0〜3分", a), run_of_show_step("3〜5分", b), run_of_show_step("5〜12分", c),
                      run_of_show_step("12〜15分", d)});
}

bool is_chatting_category(const std::string& normalized) {
  return normalized == "雑談" || normalized == "just chatting";
}

bool profile_configured(const json& context) {
  const json& profile = json_member(context, "interest_profile");
  return profile.is_object() && store::json_truthy(json_member(profile, "configured"));
}

std::string next_category(const json& context) { return trimmed_field(next_stream_context(context), "category"); }

// The first trend topic the exploratory talk proposal may use, or null.
const json* exploratory_topic(const json& context) {
  if (!is_chatting_category(normalize_fit_text(next_category(context))) ||
      next_stream_confidence(context) < ENFORCED_INTENT_CONFIDENCE) {
    return nullptr;
  }
  for (const json& topic : list_member(context, "trend_topics")) {
    if (!topic.is_object() || store::trend_topic_lane(topic) != "exploratory") continue;
    if (number_value(json_member(topic, "freshness_score")).value_or(0) < 0.9) continue;
    if (store::is_low_information_keyword(trimmed_field(topic, "topic_name"))) continue;
    return &topic;
  }
  return nullptr;
}

json proposal_for_exploratory_topic(const json& topic, const json& context) {
  const std::string name = trimmed_field(topic, "topic_name");
  std::string why_now = trimmed_field(topic, "why_now");
  if (why_now.empty()) why_now = "新着の外部記事で確認。";
  std::string risk = trimmed_field(topic, "risk_reason");
  if (risk.empty()) risk = "市場情報だけでは自チャンネルとの相性を証明できない。";
  const json premise = next_stream_context(context);
  return {
      {"kind", "strategy"},
      {"role", "supplemental_talk"},
      {"experiment_format", "open_question"},
      {"candidate_lane", "exploratory"},
      {"target_category", next_category(context)},
      {"target_category_id", json_member(premise, "category_id")},
      {"target_category_source", "next_stream_context"},
      {"focus", name},
      {"title", fmt::format("補助話題テスト: 「{}」を5分だけ試す", name)},
      {"body", fmt::format("{} 自チャンネルとの相性は未検証なので、配信タイトルには使わず、雑談の冒頭15分内で記事の要点を一文だけ"
                           "伝えて反応を確かめる。",
                           why_now)},
      {"hypothesis", fmt::format("今日の新着話題「{}」は市場シグナルとしては新しいが、このチャンネルで会話になるかは未検証。"
                                 "短時間なら低リスクで相性を測れる。",
                                 name)},
      {"run_of_show", steps("通常の挨拶と今日の予定を先に伝える。", fmt::format("{}の要点を一文で説明し、実際の問いを読む。", name),
                            "具体的な回答を最大3件だけ拾い、それぞれに短く返答する。",
                            "最も多かった疑問を一文でまとめ、本来の進行へ戻る。")},
      {"viewer_question", fmt::format("「{}」で一番気になる点を一つだけ教えて", name)},
      {"target_reaction", "開始15分のmessages/minとunique chattersが同カテゴリ基準を上回る。"},
      {"expected_effect", "外部ニュースがこのチャンネルの雑談に合うかを、タイトル変更なしで測る。"},
      {"success_metric", fmt::format("{} を直近のJust Chatting基準と比較する。", kFirst15Metrics)},
      {"success_metrics", first_15_metric_names()},
      {"risk", risk},
      {"stop_rule", "5分で回答が3件未満なら、その場で終了して通常の雑談へ戻す。"},
      {"evidence", json::array({evidence_item("trend_topic", trimmed_field(topic, "id"), "fresh exploratory topic")})},
  };
}

bool is_title_item(const json& item, const json& context) {
  static constexpr auto skipped_sources = std::to_array<std::string_view>(
      {"twitch_chatters", "twitch_followers", "twitch_clips", "twitch_channel_info"});
  if (!item.is_object()) return false;
  if (platform::lower(trimmed_field(item, "category")) == "audience") return false;
  const std::string source = fit_field_text(item, "source_name");
  if (std::find(skipped_sources.begin(), skipped_sources.end(), source) != skipped_sources.end()) return false;
  return store::is_actionable_external_item(item, context) && is_primary_candidate_for_next_stream(item, context) &&
         is_channel_fit_external_candidate(item, context);
}

std::string subject_or(std::string_view title, std::string_view fallback) {
  std::string subject = trimmed(store::actionable_title_subject(title));
  if (!subject.empty()) return subject;
  subject = trimmed(title);
  return subject.empty() ? std::string(fallback) : subject;
}

}  // namespace

// ---- plans ----

json category_non_choice_plan(std::string_view category, std::string_view current_title) {
  const std::string normalized = normalize_fit_text(category);
  if (is_chatting_category(normalized) || contains(current_title, "雑談")) {
    const std::string question = "前回の配信で一番印象に残った場面を一つ教えて";
    return {
        {"experiment_format", "open_question"},
        {"focus", "前回配信で印象に残った場面"},
        {"proposal_title", "雑談の冒頭で前回一番残った場面を聞く"},
        {"stream_title", "雑談 前回いちばん残った場面から"},
        {"viewer_question", question},
        {"run_of_show", steps(fmt::format("前置きを一文だけ話し、「{}」と聞く。", question),
                              "具体的な場面が書かれたコメントだけを拾い、同じ場面への回答数を数える。",
                              "最も回答が重なった一場面を振り返り、関連コメントへ返答する。",
                              "挙がった理由を一文でまとめ、今日の通常進行へ移る。")},
        {"stop_rule", "5分時点で具体的な場面が3件未満なら振り返りを終了し、今日の予定へ移る。"},
        {"target_reaction", "場面を具体名で挙げるコメントと、その理由を説明するコメントが増えること。"},
        {"risk", "前回を見ていない視聴者には一文で背景を補足する。"},
    };
  }

  static const platform::Regex rust_word(R"((?<!\w)rust(?!\w))");
  const std::string given(category);
  std::string question, stream_title, focus;
  if (contains(normalized, "apex")) {
    question = "最初の15分の合計キル数を数字で予想して";
    stream_title = "Apex 最初の15分で合計何キルできるか";
    focus = "開始15分の合計キル数";
  } else if (rust_word.search(normalized)) {
    question = "開始15分で拠点の土台を置けると思う？成功か失敗か予想して";
    stream_title = "Rust 15分で拠点の土台を置けるか";
    focus = "開始15分で拠点の土台を置く挑戦";
  } else if (contains(normalized, "minecraft")) {
    question = "開始15分で完成している部分を具体的に一つ予想して";
    stream_title = "Minecraft 15分で建築をどこまで進められるか";
    focus = "開始15分の建築到達点";
  } else if (contains(normalized, "resident evil") || contains(normalized, "biohazard") ||
             contains(normalized, "バイオハザード")) {
    question = "開始15分で到達する場所を具体的に一つ予想して";
    stream_title = given + " 15分でどこまで進めるか";
    focus = "開始15分の到達地点";
  } else if (contains(normalized, "food") || contains(normalized, "料理") || contains(current_title, "飯店")) {
    question = "最初の15分で一番見たい調理工程を一つ教えて";
    stream_title = "白樺飯店 最初の15分で仕込みを一つ見せる";
    focus = "開始15分に見せる具体的な調理工程";
  } else {
    question = "開始15分でどこまで進められると思う？具体的な到達点を一つ予想して";
    stream_title = given + " 15分でどこまで進めるか";
    focus = given + "の開始15分の到達点";
  }
  return {
      {"experiment_format", "prediction"},
      {"focus", focus},
      {"proposal_title", fmt::format("{} {}を配信前に予想する", given, focus)},
      {"stream_title", stream_title},
      {"viewer_question", question},
      {"run_of_show", steps(fmt::format("今日の最初の目標を一文で説明し、「{}」と聞く。", question),
                            "具体的な予想を最大5件だけ読み上げ、通常の進行を始める。",
                            "投票で行動を変えず、予定どおり進めながら現在地や途中結果を一度伝える。",
                            "15分時点の実結果を宣言し、最も近い予想を一つ振り返る。")},
      {"stop_rule", "5分時点で具体的な予想が3件未満でも問いを繰り返さず、通常進行と実結果の記録を続ける。"},
      {"target_reaction", "具体的な数字・到達点の予想と、15分後の結果への反応が増えること。"},
      {"risk", "予想を集めるために本来の進行を変えず、結果は実測として記録する。"},
  };
}

// ---- builders ----

json proposal_from_next_stream_context(const json& context) {
  const std::string category = next_category(context);
  if (category.empty() || next_stream_confidence(context) < MIN_INTENT_CONFIDENCE) return nullptr;
  const json premise = next_stream_context(context);
  const std::string current_title = trimmed_field(premise, "title");
  const std::string premise_text =
      current_title.empty() ? std::string() : fmt::format("現在のTwitch設定タイトルは「{}」。", current_title);
  const json plan = category_non_choice_plan(category, current_title);
  const std::string question = plan["viewer_question"].get<std::string>();
  const json& evidence = json_member(premise, "evidence");
  return {
      {"kind", "topic"},
      {"role", "target_category"},
      {"experiment_format", plan["experiment_format"]},
      {"focus", plan["focus"]},
      {"stream_title", plan["stream_title"]},
      {"viewer_question", question},
      {"run_of_show", plan["run_of_show"]},
      {"stop_rule", plan["stop_rule"]},
      {"target_reaction", plan["target_reaction"]},
      {"target_category", category},
      {"target_category_id", json_member(premise, "category_id")},
      {"title", plan["proposal_title"]},
      {"body", fmt::format("次回配信は{}の可能性が高い。{}冒頭で「{}」と聞き、実際の15分後の結果と照合する。", category,
                           premise_text, question)},
      {"hypothesis",
       fmt::format("推定した次回カテゴリ{}に合わせて問いかけを具体化すると、汎用トレンドを使うより冒頭の会話が増える。", category)},
      {"expected_effect", "次に配信する可能性が高いカテゴリへ提案を直接結び付ける。"},
      {"success_metric", fmt::format("{} を同カテゴリ基準と比較する。", kFirst15Metrics)},
      {"success_metrics", first_15_metric_names()},
      {"risk", fmt::format("自動推定したカテゴリが実際の予定と違う場合は採用しない。 {}", plan["risk"].get<std::string>())},
      {"evidence", evidence.is_array() ? evidence : json::array()},
  };
}

json proposal_from_existing_data(const json& insights) {
  const std::string level = fit_field_text(insights, "judgement_level");
  if (level != "strong" && level != "usable") return nullptr;
  std::vector<std::string> sentences;
  json evidence = json::array();

  const json& top = json_member(insights, "top_stream");
  const std::string top_title = trimmed_field(top, "title");
  if (!top_title.empty() && !json_member(top, "avg_viewers").is_null()) {
    sentences.push_back(fmt::format("保存済み配信のうち平均視聴者数が最も高い観測は「{}」で、平均視聴者数は{}。", top_title,
                                    format_metric(json_member(top, "avg_viewers"))));
    const std::string id = trimmed_field(top, "id");
    if (!id.empty()) evidence.push_back(evidence_item("stream", id, "highest observed average viewers"));
  }
  const json& best_category = json_member(insights, "best_category");
  const std::string category = trimmed_field(best_category, "category");
  if (!category.empty()) {
    const long long k = store::safe_int(json_member(best_category, "count")).value_or(0);
    sentences.push_back(k <= 1 ? fmt::format("{}は保存済み1配信のみの暫定観測で、カテゴリ間の強さはまだ比較できない。", category)
                               : fmt::format("保存済みデータで平均視聴者数が最も高い暫定カテゴリは {}（{}配信）。", category, k));
  }
  const json& best_hour = json_member(insights, "best_hour_jst");
  if (const auto hour = store::safe_int(json_member(best_hour, "hour"))) {
    const long long k = store::safe_int(json_member(best_hour, "count")).value_or(0);
    sentences.push_back(
        k <= 1 ? fmt::format("JST {:02d}:00 前後は保存済み1配信のみの暫定観測で、開始時刻の優劣はまだ比較できない。", *hour)
               : fmt::format("保存済みデータで平均視聴者数が最も高い暫定開始時刻はJST {:02d}:00 前後（{}配信）。", *hour, k));
  }
  const json& benchmark = json_member(insights, "notification_benchmark");
  const std::string label = trimmed_field(benchmark, "label");
  const bool has_ctr = !json_member(benchmark, "click_through_rate").is_null();
  if (!label.empty()) {
    std::string metric = "通知反応";
    json rate = json_member(benchmark, "engagement_rate");
    if (has_ctr) {
      metric = "CTR";
      rate = json_member(benchmark, "click_through_rate");
    } else if (!json_member(benchmark, "open_rate").is_null()) {
      metric = "開封率";
      rate = json_member(benchmark, "open_rate");
    }
    const long long n = store::safe_int(json_member(insights, "notification_count")).value_or(0);
    const std::string sample = n <= 1 ? std::string("保存済み1件の暫定観測") : fmt::format("保存済み{}件の中", n);
    sentences.push_back(fmt::format("{}で{}が最も高い通知は「{}」で{}={}。", sample, metric, label, metric, format_percent(rate)));
    evidence.push_back(evidence_item("notification", label, "highest observed notification response"));
  }
  if (sentences.empty()) return nullptr;

  json metrics = json::array();
  std::vector<std::string> labels;
  if (!json_member(insights, "baseline_avg_viewers").is_null()) {
    metrics.push_back("avg_viewers");
    labels.emplace_back("平均視聴者数");
  }
  if (!json_member(insights, "baseline_chat_count").is_null()) {
    metrics.push_back("chat_count");
    labels.emplace_back("配信全体のコメント数");
  }
  if (has_ctr) {
    metrics.push_back("notification_click_through_rate");
    labels.emplace_back("通知CTR");
  }
  if (metrics.empty()) return nullptr;

  return {
      {"kind", "strategy"},
      {"title", "保存済み実績を今日の配信計画の基準にする"},
      {"body", fmt::format("{}", fmt::join(sentences, " "))},
      {"expected_effect", "新しい流行を追う強さを決める前に、過去実績を基準線として使う。"},
      {"success_metric", fmt::format("{}が保存済み基準を上回る。", fmt::join(labels, "、"))},
      {"success_metrics", metrics},
      {"risk", fmt::format("過去サンプルは{}。保証ではなく判断材料として扱う。",
                           level == "strong" ? "十分" : "利用可能だが少数")},
      {"evidence", evidence},
  };
}

json proposal_from_exploratory_topic(const json& context) {
  const json* topic = exploratory_topic(context);
  return topic ? proposal_for_exploratory_topic(*topic, context) : json();
}

json proposal_from_external_item(const json& item) {
  const std::string title = fit_field_text(item, "title");
  const std::string focus = subject_or(title, "");
  std::string category = fit_field_text(item, "category");
  if (category.empty()) category = "trend";
  const std::string item_title = make_title_from_item(title, category);
  return {
      {"kind", "title"},
      {"focus", focus},
      {"experiment_format", "open_question"},
      {"title", item_title},
      {"stream_title", item_title},
      {"body", experiment_body_from_item(title, category)},
      {"viewer_question", fmt::format("「{}」で配信中に一番確かめてほしい点を一つ教えて", focus)},
      {"run_of_show", steps(fmt::format("{}が何を意味するか一文で説明し、実際の問いを読む。", focus),
                            "具体的な確認点が書かれた回答を最大5件だけ拾う。",
                            "配信内で実行可能な確認点を一つだけ試し、途中結果を伝える。",
                            "分かったことを一文でまとめ、通常進行へ戻る。")},
      {"stop_rule", "5分時点で具体的な確認点が3件未満なら深追いせず、予定していた通常進行へ戻す。"},
      {"expected_effect", "Improve opening curiosity and chat starter density."},
      {"risk", "May be too news-like if the stream has no personal angle."},
      {"evidence", json::array({evidence_item("external_item", trimmed_field(item, "id"),
                                              std::string_view(fit_field_text(item, "source_name")))})},
  };
}

json proposal_from_clip(const json& clip) {
  const std::string subject = subject_or(fit_field_text(clip, "title"), "最近のクリップ");
  return {
      {"kind", "topic"},
      {"focus", subject},
      {"title", fmt::format("反応検証: 「{}」の何が刺さったか冒頭で聞く", subject)},
      {"body", "24時間以内の自チャンネルclipを短く振り返り、視聴者に刺さった理由を一問だけ聞く。反応が薄ければ5分で終了する。"},
      {"expected_effect", "最近の実反応を次の会話フックへ変えられるか確認する。"},
      {"risk", "内輪文脈を知らない視聴者には短い前提説明が必要。"},
      {"evidence", json::array({evidence_item("clip", trimmed_field(clip, "id"), "top recent clip")})},
  };
}

json proposal_from_trend_topic(const json& topic) {
  const std::string name = trimmed_field(topic, "topic_name");
  const long long sources = store::safe_int(json_member(topic, "source_count")).value_or(0);
  const std::string title = fmt::format("【{}】今日いちばん見たい場面を一つ試す", name);
  json proposal = {
      {"kind", "topic"},
      {"focus", name},
      {"experiment_format", "open_question"},
      {"title", title},
      {"stream_title", title},
      {"body", fmt::format("仮説: {} は現在のTwitch/外部情報で{}系統のシグナルがあり、過去の配信内容とも一致する。施策: "
                           "冒頭15分だけ視聴者に見たい具体的な場面を聞き、反応が薄ければ通常進行へ戻す。",
                           name, sources)},
      {"hypothesis",
       fmt::format("{} の現在需要と自チャンネル履歴が重なっているため、冒頭の参加型問いかけが会話量を押し上げる。", name)},
      {"run_of_show", steps(fmt::format("{}で今日進める内容を一文で説明し、実際の問いを読む。", name),
                            "具体的な場面が書かれた回答を最大5件だけ拾う。",
                            "通常の目的と両立する回答を一つだけ試し、途中結果を伝える。",
                            "試した結果を一文でまとめ、通常進行へ戻る。")},
      {"viewer_question", fmt::format("今日の{}で一番見たい具体的な場面を一つ教えて", name)},
      {"stop_rule", "5分時点で具体的な回答が3件未満なら本来の目標を続け、問いを繰り返さない。"},
      {"target_reaction", "見たい場面を具体名で挙げるコメントと、その理由を説明するコメントが増えること。"},
      {"expected_effect", "外部トレンドがこのチャンネルの会話に変わるかを早い時間帯で確認する。"},
      {"success_metrics", first_15_metric_names()},
      {"risk", "題材が広すぎる場合は、具体的な質問に落とさないと会話が伸びない。"},
      {"evidence", json::array({evidence_item("trend_topic", trimmed_field(topic, "id"), "top detected topic")})},
  };
  if (platform::casefold(trimmed_field(topic, "category")) == "twitch_category") proposal["target_category"] = name;
  return proposal;
}

json proposal_from_channel_snapshot(const json& snapshot) {
  return {
      {"kind", "strategy"},
      {"title", "今日の判定は最新の視聴者スナップショットを基準にする"},
      {"body", "タイトル効果を判断する前に、次回配信の最初の30分を最新のフォロワー/チャッター状況と比べる。"},
      {"expected_effect", "視聴者母数やライブ時のチャット母集団の変化を、タイトル評価と切り分ける。"},
      {"success_metric", "アウトカムに視聴者数、チャット密度、同日のフォロワー/チャッタースナップショットが揃う。"},
      {"risk", "母数の変化は文脈であり、タイトル効果そのものの証明にはならない。"},
      {"evidence",
       json::array({evidence_item("channel_snapshot", trimmed_field(snapshot, "id"), "latest audience snapshot")})},
  };
}

json fallback_proposal() {
  return {
      {"kind", "strategy"},
      {"title", "まず基準配信を作って判断材料を増やす"},
      {"body", "外部トレンドや自チャンネル実績が薄い。クリエイティブ提案を強く信じる前に、Twitch/RSS/OMBRELデータを集める。"},
      {"expected_effect", "次回以降の提案品質を上げる。"},
      {"success_metric", "次の提案前にTwitch取得、トレンド取得、アウトカム記録が少なくとも1件ずつ揃う。"},
      {"risk", "即効性のある成長実験ではない。"},
      {"evidence", json::array()},
  };
}

// ---- the provider ----

std::vector<json> RuleBasedProvider::propose(const json& context) {
  std::vector<json> proposals;
  if (json target = proposal_from_next_stream_context(context); !target.is_null()) proposals.push_back(std::move(target));
  if (json stored = proposal_from_existing_data(json_member(context, "existing_data_insights")); !stored.is_null()) {
    proposals.push_back(std::move(stored));
  }

  if (!profile_configured(context)) {
    const bool audience_signals =
        !list_member(context, "clips").empty() || !list_member(context, "channel_snapshots").empty();
    const std::size_t limit = audience_signals ? 2 : 3;
    std::size_t taken = 0;
    for (const json& item : list_member(context, "external_items")) {
      if (taken >= 5) break;
      if (!is_title_item(item, context)) continue;
      ++taken;
      if (trimmed_field(item, "title").empty()) continue;
      proposals.push_back(
          apply_scoring_metadata(proposal_from_external_item(item), context, score_external_item(item, context)));
      if (proposals.size() >= limit) break;
    }
  }

  for (const json& clip : list_member(context, "clips")) {
    if (!clip.is_object() || !store::is_recent_timestamp(json_member(clip, "created_at"), 1)) continue;
    if (is_primary_candidate_for_next_stream(clip, context)) {
      proposals.push_back(apply_scoring_metadata(proposal_from_clip(clip), context, score_clip_signal(clip, context)));
    }
    break;
  }

  for (const json& topic : list_member(context, "trend_topics")) {
    if (!topic.is_object() || !is_channel_fit_topic_candidate(topic, context) ||
        is_redundant_next_stream_category_topic(topic, context)) {
      continue;
    }
    proposals.push_back(
        apply_scoring_metadata(proposal_from_trend_topic(topic), context, score_trend_topic(topic, context)));
    break;
  }

  if (const json* topic = exploratory_topic(context)) {
    proposals.push_back(apply_scoring_metadata(proposal_for_exploratory_topic(*topic, context), context,
                                               score_trend_topic(*topic, context)));
  }

  if (proposals.empty()) {
    for (const json& snapshot : list_member(context, "channel_snapshots")) {
      if (!snapshot.is_object()) continue;
      if (json_member(snapshot, "follower_count").is_null() && json_member(snapshot, "chatter_count").is_null()) continue;
      proposals.push_back(proposal_from_channel_snapshot(snapshot));
      break;
    }
  }
  if (proposals.empty()) proposals.push_back(fallback_proposal());
  if (proposals.size() > RULE_PROPOSAL_LIMIT) proposals.resize(RULE_PROPOSAL_LIMIT);
  return proposals;
}

// ---- list rules ----

std::vector<json> ensure_target_category_proposal(const std::vector<json>& proposals, const json& context) {
  json target = proposal_from_next_stream_context(context);
  if (target.is_null()) return proposals;
  auto in_context = [&](std::string_view type, const std::string& id) {
    std::string_view key;
    if (type == "external_item") key = "external_items";
    else if (type == "trend_topic") key = "trend_topics";
    else if (type == "clip") key = "clips";
    else return false;
    const json& entries = list_member(context, key);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const json& e) { return e.is_object() && trimmed_field(e, "id") == id; });
  };
  for (const json& proposal : proposals) {
    if (trimmed_field(proposal, "role") == "target_category") return proposals;
    const std::string kind = platform::lower(trimmed_field(proposal, "kind"));
    if (kind != "title" && kind != "topic") continue;
    const json& evidence = list_member(proposal, "evidence");
    const bool known = std::any_of(evidence.begin(), evidence.end(), [&](const json& e) {
      return e.is_object() && in_context(trimmed_field(e, "type"), trimmed_field(e, "id"));
    });
    if (known && intent_fit_for_proposal(proposal, context).value_or(0) >= 0.75) return proposals;
  }
  std::vector<json> out;
  out.reserve(proposals.size() + 1);
  out.push_back(std::move(target));
  out.insert(out.end(), proposals.begin(), proposals.end());
  return out;
}

std::vector<json> diversify_proposal_formats(const std::vector<json>& proposals, const json& context) {
  std::vector<json> copies;
  for (const json& proposal : proposals) {
    json copy = proposal.is_object() ? proposal : json::object();
    copy["experiment_format"] = proposal_experiment_format(copy);
    copies.push_back(std::move(copy));
  }
  if (copies.empty()) return copies;

  int recent_votes = 0;
  int seen = 0;
  for (const json& entry : list_member(json_member(context, "proposal_history"), "recent_generated")) {
    if (seen >= 5) break;
    ++seen;
    if (entry.is_object() && proposal_experiment_format(entry) == "choice_vote") ++recent_votes;
  }
  const bool votes_repeated = recent_votes >= 2;
  const bool other_format = std::any_of(copies.begin(), copies.end(),
                                        [](const json& c) { return c["experiment_format"] != "choice_vote"; });

  std::vector<json> kept;
  bool vote_kept = false;
  for (json& copy : copies) {
    if (kept.size() >= RULE_PROPOSAL_LIMIT) break;
    if (copy["experiment_format"] == "choice_vote") {
      if ((votes_repeated && other_format) || vote_kept) continue;
      vote_kept = true;
    }
    kept.push_back(std::move(copy));
  }
  const bool all_votes = !kept.empty() && std::all_of(kept.begin(), kept.end(), [](const json& c) {
    return c["experiment_format"] == "choice_vote";
  });
  if (all_votes) {
    json alternative = proposal_from_next_stream_context(context);
    if (!alternative.is_null()) {
      alternative["kind"] = "strategy";
      alternative["role"] = "format_alternative";
      alternative["experiment_format"] = proposal_experiment_format(alternative);
      if (alternative["experiment_format"] != "choice_vote") kept.push_back(std::move(alternative));
    }
  }
  if (kept.size() > RULE_PROPOSAL_LIMIT) kept.resize(RULE_PROPOSAL_LIMIT);
  return kept;
}

std::string format_percent(const json& value) {
  const auto number = number_value(value);
  if (!number) return "unknown";
  return fmt::format("{:.1f}%", store::round_to(*number * 100, 1));
}

}  // namespace corvane::strategy
