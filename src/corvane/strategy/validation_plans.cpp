// Run-of-show templates, the opening baseline and the operational enrichment.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/channel_fit.h"
#include "corvane/strategy/validation.h"

namespace corvane::strategy {

using nlohmann::json;
namespace {

// These limits count code points, not bytes, because they are passed to truncate_code_points.
// Japanese text takes several bytes per character in UTF-8, so a byte limit would cut much earlier
// and could split a character.
constexpr std::size_t kStreamTitleMax = 100;
constexpr std::size_t kFocusMax = 48;
constexpr std::size_t kSubjectMax = 36;
// Time windows of the four template steps, matched by index with the actions array in steps().
// Both arrays have a fixed size of four, so adding a window means changing the actions array type
// too.
constexpr std::array<std::string_view, 4> kStepTimes = {"0〜3分", "3〜5分", "5〜12分", "12〜15分"};
// Joins a strategy proposal's own metric to the opening baseline, and also marks that the joining
// has been done. Changing the wording would make metrics stored with the old clause look unjoined.
constexpr std::string_view kOpeningClause = "冒頭実験は";

std::string trimmed(std::string_view text) { return std::string(platform::strip(text)); }
std::string trimmed_field(const json& record, std::string_view key) { return trimmed(fit_field_text(record, key)); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

json steps(const std::array<std::string, 4>& actions) {
  json out = json::array();
  for (std::size_t i = 0; i < actions.size(); ++i) out.push_back({{"time", kStepTimes[i]}, {"action", actions[i]}});
  return out;
}

// Flattens the actions into one string so the caller can test whether the run mentions a subject
// anywhere. A step that is not an object adds no text.
std::string run_of_show_actions(const json& run) {
  std::string out;
  for (const json& step : run) {
    if (!out.empty()) out += ' ';
    out += step.is_object() ? fit_field_text(step, "action") : std::string();
  }
  return out;
}

// Takes the vector by value because it sorts it. An even count averages the two middle values: {4,
// 10, 6, 8} sorts to 4, 6, 8, 10 and gives 7. Empty input gives no value rather than zero, so the
// caller can leave that metric out.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Lane and role must both match. A proposal with just one of them is treated as an ordinary
// proposal by the enrichment below.
bool is_daily_talk(const json& proposal) {
  return trimmed_field(proposal, "candidate_lane") == "daily_talk" &&
         trimmed_field(proposal, "role") == "daily_talk_flow";
}

bool is_exploratory(const json& proposal) {
  return trimmed_field(proposal, "candidate_lane") == "exploratory" &&
         trimmed_field(proposal, "role") == "supplemental_talk";
}

}  // namespace

// Picks the three-way vote for the first 15 minutes by testing the normalized category from top to
// bottom, so the first match wins. operational_run_of_show prints fallback_choice after "1=", so a
// game branch has to use its first option as the fallback.
json category_experiment_plan(std::string_view category) {
  const std::string normalized = normalize_fit_text(category);
  auto plan = [](std::string question, std::string choices, std::string fallback) {
    return json{{"question", std::move(question)}, {"opening_choices", std::move(choices)},
                {"fallback_choice", std::move(fallback)}};
  };
  // The word boundaries matter because "rust" is also part of other words: a plain substring test
  // would accept "trust". The other game names are distinctive enough here for a substring test.
  static const platform::Regex rust(R"(\brust\b)");
  if (contains(normalized, "resident evil") || contains(normalized, "biohazard") ||
      contains(normalized, "バイオハザード")) {
    return plan("最初の15分はどれ？ 1=本編を進める、2=周辺を探索する、3=視聴者案を一つ試す",
                "本編を進める、周辺を探索する、視聴者案を一つ試すの3択", "本編を進める");
  }
  if (contains(normalized, "apex")) {
    return plan("最初の15分はどれ？ 1=勝利・順位、2=キル・戦闘、3=普段使わない武器・役割",
                "勝利・順位、キル・戦闘、普段使わない武器・役割の3択", "勝利・順位");
  }
  if (rust.contains(normalized)) {
    return plan("最初の15分はどれ？ 1=資源集め・拠点、2=探索・交流、3=戦闘・奪取", "資源集め・拠点、探索・交流、戦闘・奪取の3択",
                "資源集め・拠点");
  }
  if (contains(normalized, "minecraft")) {
    return plan("最初の15分はどれ？ 1=建築、2=探索、3=新要素の検証", "建築、探索、新要素の検証の3択", "建築");
  }
  // Compares the whole name, so a longer category that merely includes the word falls through to
  // the generic plan.
  if (normalized == "雑談" || normalized == "just chatting") {
    return plan("最初はどれ？ 1=昨日の配信、2=今日やること、3=質問回答", "昨日の配信、今日やること、視聴者の質問回答の3択",
                "今日やること");
  }
  // The label comes from the raw category, not the normalized one, so viewers see the original
  // spelling.
  std::string label = trimmed(category);
  if (label.empty()) label = "今日の配信";
  return plan(fmt::format("最初の15分はどれ？ 1={}の主目標、2=新しい挑戦、3=視聴者案", label),
              "今日の主目標、新しい挑戦、視聴者からの案の3択", "今日の主目標");
}

std::string format_metric(const json& value) {
  // Booleans are turned away before number_value sees them, so true can't be shown as a count.
  const auto number = value.is_boolean() ? std::nullopt : number_value(value);
  if (!number || !std::isfinite(*number)) return "unknown";
  char buffer[64];
  // Whole numbers are printed without a decimal and others with one: 12.0 gives "12" and 7.5 gives
  // "7.5". From 1e15 upward the one-decimal form is used even for whole values.
  if (std::floor(*number) == *number && std::fabs(*number) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.0f", *number);
  } else {
    // printf rounds the binary value, an exact tie to the even digit.
    std::snprintf(buffer, sizeof buffer, "%.1f", *number);
  }
  return buffer;
}

std::string make_title_from_item(std::string_view title, std::string_view category) {
  std::string clean = store::actionable_title_subject(title);
  if (clean.empty()) clean = trimmed(title);
  // A subject over 42 code points is cut to 39 before the three dots are added, so the result
  // stays within 42. The rstrip keeps a space from standing just before the dots.
  if (platform::code_point_length(clean) > 42) {
    clean = std::string(platform::rstrip(platform::truncate_code_points(clean, 39))) + "...";
  }
  if (category == "top_game") return fmt::format("なぜ今{}が伸びているか15分だけ検証", clean);
  return fmt::format("15分テスト: {}でチャット反応を見る", clean);
}

std::string experiment_body_from_item(std::string_view title, std::string_view /*category*/) {
  std::string focus = store::actionable_title_subject(title);
  if (focus.empty()) focus = std::string(title);
  return fmt::format(
      "仮説: '{}' は外部で動きがある題材だが、このチャンネルに効くかは未確定。施策: "
      "タイトルか冒頭トークで小さく触れ、最初の15分でチャットの反応を確認する。反応が薄ければ深追いしない。",
      focus);
}

// Tries sources in order of how specific they are: the explicit focus, the title without its
// template wording, the category, then a fixed phrase. The result is therefore never empty, which
// the templates rely on when they quote it.
std::string proposal_operational_focus(const json& proposal, std::string_view category) {
  const std::string focus = trimmed_field(proposal, "focus");
  if (!focus.empty()) return std::string(platform::truncate_code_points(focus, kFocusMax));
  static const platform::Regex bracket(R"(^【[^】]+】)");
  static const platform::Regex prefix(R"(^(?:15分テスト|反応検証)\s*[:：]\s*)");
  static const platform::Regex suffix(R"((?:をチャットと決める|でチャット反応を見る|の何が刺さったか冒頭で聞く)$)");
  // The bracket must go first, since the prefix pattern is anchored to the start. "【Apex】15分テスト:
  // 新しい武器でチャット反応を見る" loses the bracket, then "15分テスト: ", then the ending, leaving "新しい武器". This
  // also undoes the wrapper that make_title_from_item puts around a subject.
  std::string rest = bracket.replace_all(fit_field_text(proposal, "title"), "", 1);
  rest = prefix.replace_all(trimmed(rest), "", 1);
  rest = suffix.replace_all(rest, "", 1);
  rest = std::string(platform::strip_chars(rest, " 「」'\""));
  // A remainder under four code points, or one that merely repeats the category, says too little
  // to serve as a focus. "新しい武器" has five and passes; "新武器" has three and falls back to the
  // category.
  if (platform::code_point_length(rest) >= 4 && platform::casefold(rest) != platform::casefold(category)) {
    return std::string(platform::truncate_code_points(rest, kFocusMax));
  }
  const std::string cat = trimmed(category);
  return cat.empty() ? std::string("今日の配信") : cat;
}

// Chooses one template and fills title, question, stop rule and four actions together, so that the
// numbered options agree across them. A topic-specific request is tested first and overrides any
// category match.
json operational_run_of_show(const RunOfShowRequest& request) {
  const std::string category = trimmed(request.category);
  const std::string folded = platform::casefold(category);
  std::string title, question, stop;
  std::array<std::string, 4> actions;
  if (request.topic_specific) {
    // The subject is cut to 36 code points before it is inserted. The fixed title ending adds 11,
    // so this title is at most 47 long and the final cut at 100 can't remove the ending.
    const std::string subject(platform::truncate_code_points(request.focus, kSubjectMax));
    title = fmt::format("{}｜15分だけ3択で話す", subject);
    question = fmt::format("「{}」で一番聞きたいのは？ 1=何が起きたか、2=配信への影響、3=みんなの予想", subject);
    stop = "5分時点で1/2/3の回答が3件未満なら題材を深追いせず、予定していた通常進行へ戻す。";
    actions = {fmt::format("{}を一文で説明し、3択の問いをそのまま読み上げる。", subject),
               "チャットの1/2/3を数え、最多の観点を一つだけ選ぶ。",
               "選ばれた観点だけを話し、関連する実コメントを最大5件拾って返す。",
               "「この話を続ける／次へ」の二択を一度だけ聞き、通常進行へ接続する。"};
  } else if (folded == "雑談" || folded == "just chatting" || contains(request.current_title, "雑談")) {
    // Reached by a chat category or by a current title containing "雑談", so such a title selects
    // this template even under a game category.
    title = "雑談｜最初の話題を3択で決める";
    question = "最初はどれ？ 1=昨日の配信、2=今日やること、3=質問回答";
    stop = "5分時点で1/2/3の回答が3件未満なら2=今日やることを選び、投票を繰り返さない。";
    actions = {"今日の予定を一文で伝え、1=昨日の配信、2=今日やること、3=質問回答を読み上げる。",
               "チャットの1/2/3を数え、最多の話題を選ぶ。同数なら先に3票へ達した方にする。",
               "選ばれた話題だけを進め、関連する実コメントを最大5件拾って返す。",
               "「続ける／次の話題」の二択を一度だけ聞き、以後の雑談へつなぐ。"};
  } else if (contains(folded, "food") || contains(category, "料理") || contains(request.current_title, "飯店")) {
    // The title alone can select this branch, which is why an empty category needs the substitute
    // word.
    title = fmt::format("{}｜最初の見どころを3択で決める", category.empty() ? std::string("料理") : category);
    question = "最初に見たいのはどれ？ 1=材料と狙い、2=調理開始、3=完成予想";
    stop = "5分時点で回答が3件未満なら2=調理開始を選び、進行を止めない。";
    actions = {"作るものを一文で伝え、材料と狙い／調理開始／完成予想の3択を読む。",
               "チャットの1/2/3を数え、最多の見せ方を最初に実行する。",
               "選ばれた見せ方を実演し、質問または予想コメントを最大5件拾う。", "実演結果を一文でまとめ、通常の調理進行へ戻る。"};
  } else {
    // Remaining categories take their question, options and fallback from one plan object, so the
    // vote read aloud and the stop rule describe the same choices.
    const json plan = category_experiment_plan(category);
    title = fmt::format("【{}】最初の15分を3択で決める", category.empty() ? std::string("今日のゲーム") : category);
    question = plan["question"].get<std::string>();
    stop = fmt::format("5分時点で回答が3件未満なら1={}を選び、投票を繰り返さず通常進行へ移る。",
                       plan["fallback_choice"].get<std::string>());
    actions = {plan["opening_choices"].get<std::string>() + "を読み上げる。",
               "チャットの1/2/3を数え、最多の進め方を一つだけ選ぶ。",
               "選ばれた進め方を一つ実行し、起きたことが分かる場面まで進める。",
               "結果を一文でまとめ、「続ける／通常進行」の二択を一度だけ聞く。"};
  }
  return json{{"stream_title", std::string(platform::truncate_code_points(title, kStreamTitleMax))},
              {"viewer_question", question},
              {"run_of_show", steps(actions)},
              {"stop_rule", stop}};
}

// Builds the comparison text and target from past sessions of the same category. Sessions are
// skipped unless they have a parseable end time that is not in the future, usable opening coverage
// and at least one of the two counts.
json comparable_opening_baseline(const json& context, std::string_view category_raw) {
  const std::string category = trimmed(category_raw);
  const std::string folded = platform::casefold(category);
  const std::int64_t now = store::now_utc().micros;
  std::vector<double> chats, uniques;
  std::size_t matched = 0;
  const json sessions = context.is_object() ? context.value("stream_sessions", json::array()) : json::array();
  for (const json& session : sessions.is_array() ? sessions : json::array()) {
    if (!session.is_object()) continue;
    const json& ended_value = session.value("ended_at", json());
    if (!ended_value.is_string()) continue;
    const auto ended = store::parse_iso(ended_value.get<std::string>());
    if (!ended || ended->micros > now) continue;  // a naive time's micros already read as UTC
    // An empty category switches this filter off, so sessions of all categories are compared.
    if (!category.empty() && platform::casefold(fit_field_text(session, "category")) != folded) continue;
    const std::string coverage = fit_field_text(session, "first_15min_coverage_status");
    if (coverage != "full" && coverage != "summary") continue;
    const auto chat = number_value(session.value("first_15min_chat_count", json()));
    const auto unique = number_value(session.value("first_15min_unique_chatters", json()));
    // One count is enough for a session to match. The two vectors can therefore differ in length,
    // and matched can exceed either of them.
    if (!chat && !unique) continue;
    ++matched;
    if (chat) chats.push_back(*chat);
    if (unique) uniques.push_back(*unique);
  }
  const std::string label = category.empty() ? std::string("同カテゴリ") : category;
  // With nothing to compare, the stream is described as the one that sets the baseline, and no
  // numeric target is given.
  if (matched == 0) {
    return json{{"description", fmt::format("{}の比較可能な開始15分データがないため、今回は基準値を作る配信として扱う。", label)},
                {"success_metric",
                 "開始15分コメント数とユニークチャッターを欠損なく記録する。今回は基準作成のため、positive/"
                 "negativeの強い判定はしない。"}};
  }
  std::vector<std::string> parts, targets;
  // Adds a metric to both lists or to neither, so the description and the target name the same
  // metrics.
  auto add = [&](const std::vector<double>& values, std::string_view name, std::string_view unit) {
    const auto m = median(values);
    if (!m) return;
    // The target is 15 percent above the median, rounded up to a whole count: a median of 10 gives
    // 11.5 and then 12. The floor of 1 matters when the median is 0, since a target of 0 would be
    // met by an empty chat.
    const double target = std::max(1.0, std::ceil(*m * 1.15));
    parts.push_back(fmt::format("{}{}{}", name, format_metric(*m), unit));
    targets.push_back(fmt::format("{}{}{}以上", name, format_metric(target), unit));
  };
  add(chats, "コメント", "件");
  add(uniques, "ユニーク", "人");
  // Under three matching sessions, the text calls the baseline provisional and says that meeting
  // it should not drive strong learning.
  const std::string caution = matched < 3 ? "3配信未満の暫定基準なので、達成しても強い学習更新はしない。"
                                          : "両指標を満たした場合だけ成功候補とする。";
  return json{{"description", fmt::format("{}直近{}配信の開始15分中央値（{}）と比較する。{}", label, matched,
                                          fmt::join(parts, "、"), caution)},
              {"success_metric", fmt::format("開始15分で{}。{}", fmt::join(targets, "かつ"), caution)}};
}

// Accepts more than four steps, but a single step with a blank time or action rejects the whole
// list, and the caller then replaces it as a unit.
bool valid_run_of_show(const json& value) {
  if (!value.is_array() || value.size() < 4) return false;
  return std::all_of(value.begin(), value.end(), [](const json& step) {
    return step.is_object() && !platform::strip(fit_field_text(step, "time")).empty() &&
           !platform::strip(fit_field_text(step, "action")).empty();
  });
}

// Works on a copy and returns it; input that is not an object starts as an empty one. The order of
// steps is binding: the category shapes the focus, the focus shapes the plan, and the final run of
// show, title and question are then quoted in the opening text and experiment.
json add_operational_specificity(const json& proposal_in, const json& context) {
  json out = proposal_in.is_object() ? proposal_in : json::object();
  const json premise = next_stream_context(context);
  // Below the confidence threshold, neither the category nor the title of the next-stream premise
  // is used.
  const bool actionable = next_stream_confidence(context) >= MIN_INTENT_CONFIDENCE;

  // 1. the plan's category and the target fields
  std::string category = trimmed_field(out, "target_category");
  const std::string premise_category = actionable ? trimmed_field(premise, "category") : std::string();
  if (!category.empty()) {
    out["target_category"] = category;
    // An existing source is kept, so a second pass doesn't relabel a category that came from the
    // premise as the proposal's own.
    if (!out.contains("target_category_source")) out["target_category_source"] = "proposal";
  } else if (!premise_category.empty()) {
    category = premise_category;
    out["target_category"] = category;
    out["target_category_source"] = "next_stream_context";
    // The id has to belong to the category just adopted. If the premise has no usable id, one
    // already on the proposal is erased so it can't be paired with a different category.
    const json& id = premise.value("category_id", json());
    if (!id.is_null() && !platform::strip(store::value_text(id)).empty()) {
      out["target_category_id"] = id;
    } else {
      out.erase("target_category_id");
    }
  } else {
    // The best past category steers the templates and the baseline but is not written as a target.
    // The target fields are erased, so a guess from history does not appear as a chosen category.
    const json insights = context.is_object() ? context.value("existing_data_insights", json::object()) : json();
    const json best = insights.is_object() ? insights.value("best_category", json()) : json();
    category = best.is_object() ? trimmed_field(best, "category") : trimmed(store::value_text(best));
    out.erase("target_category");
    out.erase("target_category_id");
    out.erase("target_category_source");
  }

  // 2-4. focus, talk kinds and the plan
  const std::string current = actionable ? trimmed_field(premise, "title") : std::string();
  const std::string focus = proposal_operational_focus(out, category);
  // When the focus is just the category name there is no separate topic to discuss, so the
  // category template is used.
  const bool focus_is_category = !category.empty() && normalize_fit_text(focus) == normalize_fit_text(category);
  const bool exploratory = is_exploratory(out);
  const bool daily = is_daily_talk(out);
  const bool supplemental = exploratory || daily;
  const std::string role = trimmed_field(out, "role");
  // Supplemental talk never takes the category plan, whatever its kind or focus, because its
  // subject is the topic itself.
  const bool category_plan = !supplemental && (role == "target_category" ||
                                               platform::lower(fit_field_text(out, "kind")) == "strategy" ||
                                               focus_is_category);
  const json plan = operational_run_of_show({category, current, focus, !category_plan});

  // 5. run of show
  const json own_run = out.value("run_of_show", json());
  // A complete run supplied by the proposal is kept. An exploratory one must also mention the
  // focus in its actions; otherwise the template replaces it.
  if (!(valid_run_of_show(own_run) &&
        (!exploratory || semantic_text_mentions_subject(run_of_show_actions(own_run), focus)))) {
    out["run_of_show"] = plan["run_of_show"];
  }

  // 6. stream title
  if (supplemental) {
    // Supplemental talk happens inside the current stream, so it carries the current title. If
    // none is known, a proposed title is removed instead of being presented as a change.
    if (current.empty()) {
      out.erase("stream_title");
    } else {
      out["stream_title"] = current;
    }
  } else if (trimmed_field(out, "stream_title").empty()) {
    out["stream_title"] = plan["stream_title"];
  }

  // 7. viewer question
  const std::string question = fit_field_text(out, "viewer_question");
  if (daily) {
    // Daily talk uses an open question, so a question with numbered options is replaced just like
    // a blank one.
    if (platform::strip(question).empty() || contains(question, "1=") || contains(question, "2=") ||
        contains(question, "3=")) {
      std::vector<std::string> topics;
      const json cards = out.value("talk_flow", json());
      if (cards.is_array()) {
        for (const json& card : cards) {
          std::string topic = card.is_object() ? trimmed_field(card, "topic") : std::string();
          if (!topic.empty()) topics.push_back(std::move(topic));
        }
      }
      // Topics are joined inside one pair of quotes: two cards "A" and "B" produce 「A、B」 in the
      // question.
      out["viewer_question"] = topics.empty()
                                   ? std::string("今日の話題で、もう少し聞きたいものを一つ教えて")
                                   : fmt::format("今日の話題なら「{}」のどれをもう少し話してほしい？", fmt::join(topics, "、"));
    }
  } else if (!specific_viewer_question(question, focus)) {
    out["viewer_question"] = plan["viewer_question"];
  }

  // 8. stop rule
  if (trimmed_field(out, "stop_rule").empty()) out["stop_rule"] = plan["stop_rule"];

  // 9. opening text
  std::vector<std::string> opening;
  // Reads the run of show from out, after step 5 may have replaced it. Steps lacking a time or an
  // action are left out of the summary.
  for (const json& step : out["run_of_show"]) {
    if (!step.is_object()) continue;
    const std::string time = fit_field_text(step, "time");
    const std::string action = fit_field_text(step, "action");
    if (!time.empty() && !action.empty()) opening.push_back(time + ": " + action);
  }
  out["opening_15min"] = fmt::format("{}", fmt::join(opening, " / "));

  // 10. experiment
  const std::string viewer_question = fit_field_text(out, "viewer_question");
  if (daily) {
    out["experiment"] =
        "配信タイトルは変更せず、提示した順番で話題を扱う。各話題では事実、配信者の感想、視聴者への問いを分けて話す。";
  } else if (exploratory) {
    out["experiment"] = fmt::format("配信タイトルは変更せず、冒頭で「{}」と読み上げ、5分だけ反応を測る。", viewer_question);
  } else {
    out["experiment"] = fmt::format("配信タイトルを「{}」にし、冒頭で「{}」と読み上げ、15分だけ結果を測る。",
                                    fit_field_text(out, "stream_title"), viewer_question);
  }

  // 11-12. baseline and success metric
  const json baseline = comparable_opening_baseline(context, category);
  out["comparison_baseline"] = baseline["description"];
  const std::string baseline_metric = baseline["success_metric"].get<std::string>();
  const bool strategy = platform::lower(platform::strip(fit_field_text(out, "kind"))) == "strategy";
  const std::string own_metric = trimmed_field(out, "success_metric");
  // A strategy proposal keeps its own metric and has the opening baseline appended after the
  // clause. If the clause is already there the text stays as it is, so repeated enrichment does
  // not append it twice.
  if (strategy && !own_metric.empty()) {
    out["success_metric"] =
        contains(own_metric, kOpeningClause) ? own_metric : own_metric + " " + std::string(kOpeningClause) + baseline_metric;
  } else {
    out["success_metric"] = baseline_metric;
  }

  // 13. success metrics; an AI reply may send one text where a list is asked for
  json metrics = json::array();
  const json given = out.value("success_metrics", json());
  if (given.is_array()) {
    metrics = given;
  } else if (given.is_string() && !platform::strip(given.get<std::string>()).empty()) {
    metrics.push_back(given);
  }
  // The two opening metrics go after the supplied ones, so supplied metrics keep their place at
  // the front.
  if (!strategy) {
    metrics.push_back("first_15min_messages_per_minute");
    metrics.push_back("first_15min_unique_chatters");
  }
  json unique = json::array();
  for (const json& metric : metrics) {
    const std::string text = store::value_text(metric);
    // Drops blank texts and keeps the first of any duplicates. Given "a", "a" and
    // "first_15min_unique_chatters", a non-strategy proposal ends with "a",
    // "first_15min_unique_chatters" and "first_15min_messages_per_minute".
    if (text.empty() || std::find(unique.begin(), unique.end(), json(text)) != unique.end()) continue;
    unique.push_back(text);
  }
  out["success_metrics"] = unique;

  // 14-15. format and target reaction
  out["experiment_format"] = daily ? std::string("open_question") : proposal_experiment_format(out);
  if (trimmed_field(out, "target_reaction").empty()) {
    out["target_reaction"] = out["experiment_format"] == "choice_vote"
                                 ? "問いへの1/2/3回答と、その後の具体的なコメントが開始15分に増えること。"
                                 : "具体的な予想・意見・結果に触れるコメントが開始15分に増えること。";
  }
  return out;
}

}  // namespace corvane::strategy
