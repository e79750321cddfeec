// Format inference, the semantic gate and the coherence test.
#include <algorithm>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/strategy/channel_fit.h"
#include "corvane/strategy/validation.h"

namespace corvane::strategy {

using nlohmann::json;
namespace {

constexpr std::string_view kKeyEndChars = " .,!?:;。！？：；";
// What may stand right before an option label.
constexpr std::string_view kLabelLead = R"((?<![^\s、,，/／?？]))";

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

std::string trimmed_field(const json& record, std::string_view key) {
  return std::string(platform::strip(fit_field_text(record, key)));
}

bool is_cjk(char32_t cp) { return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x9FFF); }

std::string format_text(const json& proposal) {
  std::string text;
  for (std::string_view key : {"title", "body", "stream_title", "viewer_question", "experiment", "opening_15min"}) {
    text += fit_field_text(proposal, key);
    text += ' ';
  }
  const json run = proposal.is_object() ? proposal.value("run_of_show", json()) : json();
  if (run.is_array()) {
    for (const json& step : run) {
      for (std::string_view key : {"time", "action"}) {
        text += " \"";
        text += step.is_object() ? fit_field_text(step, key) : std::string();
        text += '"';
      }
    }
  } else {
    text += store::value_text(run);
  }
  return platform::casefold(normalize_fit_text(text));
}

platform::Regex format_label(std::string_view label) {
  return platform::Regex(std::string(kLabelLead) + std::string(label) + R"(\s*[=＝:：])");
}

bool has_format_label(std::string_view text, char label) {
  static const platform::Regex one = format_label("1"), two = format_label("2"), three = format_label("3");
  return (label == '1' ? one : label == '2' ? two : three).contains(text);
}

}  // namespace

// ---- formats ----

std::optional<std::string> normalize_experiment_format(const json& value) {
  std::string text = platform::lower(platform::strip(store::value_text(value)));
  std::replace(text.begin(), text.end(), '-', '_');
  std::replace(text.begin(), text.end(), ' ', '_');
  if (text == "poll" || text == "vote" || text == "three_choice" || text == "three_choice_vote") return "choice_vote";
  if (text == "two_choice" || text == "a_b_test") return "binary_choice";
  if (text == "question" || text == "open_response") return "open_question";
  if (text == "goal" || text == "timed_goal") return "challenge";
  if (text == "demo") return "demonstration";
  if (std::find(EXPERIMENT_FORMATS.begin(), EXPERIMENT_FORMATS.end(), text) != EXPERIMENT_FORMATS.end()) return text;
  return std::nullopt;
}

std::string proposal_experiment_format(const json& proposal) {
  if (trimmed_field(proposal, "role") == "daily_talk_flow") return "open_question";
  const std::string text = format_text(proposal);
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("3択") || has("三択") ||
      (has_format_label(text, '1') && has_format_label(text, '2') && has_format_label(text, '3'))) {
    return "choice_vote";
  }
  if (has("2択") || has("二択") || (has_format_label(text, '1') && has_format_label(text, '2'))) {
    return "binary_choice";
  }
  if (proposal.is_object() && proposal.contains("experiment_format")) {
    if (auto format = normalize_experiment_format(proposal["experiment_format"])) return *format;
  }
  static constexpr auto prediction = std::to_array<std::string_view>({"予想", "何人", "何回", "何個", "何キル", "predict"});
  static constexpr auto comparison =
      std::to_array<std::string_view>({"比較", "比べ", "どちらが", "compare", "versus", " vs "});
  static constexpr auto challenge = std::to_array<std::string_view>({"挑戦", "チャレンジ", "達成", "目標", "challenge"});
  static constexpr auto demonstration =
      std::to_array<std::string_view>({"実演", "再現", "見せる", "demonstrat", "recreate"});
  if (contains_any(text, prediction)) return "prediction";
  if (contains_any(text, comparison)) return "comparison";
  if (contains_any(text, challenge)) return "challenge";
  if (contains_any(text, demonstration)) return "demonstration";
  return "open_question";
}

// ---- semantic texts ----

std::string semantic_text_key(std::string_view value) {
  return std::string(platform::strip_chars(normalize_fit_text(value), kKeyEndChars));
}

bool semantic_text_is_generic(std::string_view value) {
  const std::string key = semantic_text_key(value);
  return std::find(GENERIC_SEMANTIC_FILLERS.begin(), GENERIC_SEMANTIC_FILLERS.end(), key) !=
         GENERIC_SEMANTIC_FILLERS.end();
}

std::set<std::string> semantic_cjk_ngrams(std::string_view value, std::size_t size) {
  std::set<std::string> grams;
  if (size == 0) return grams;
  const std::u32string cps = platform::to_code_points(semantic_text_key(value));
  std::size_t i = 0;
  while (i < cps.size()) {
    if (!is_cjk(cps[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < cps.size() && is_cjk(cps[j])) ++j;
    for (std::size_t k = i; j - i >= size && k + size <= j; ++k) grams.insert(platform::to_utf8(cps.substr(k, size)));
    i = j;
  }
  return grams;
}

bool semantic_text_mentions_subject(std::string_view value, std::string_view subject) {
  const std::string text_key = semantic_text_key(value);
  const std::string subject_key = semantic_text_key(subject);
  if (text_key.empty() || subject_key.empty()) return false;
  if (text_key.find(subject_key) != std::string::npos) return true;
  const auto text_terms = meaningful_fit_terms(text_key);
  for (const std::string& term : meaningful_fit_terms(subject_key)) {
    if (platform::code_point_length(term) >= 3 && text_terms.count(term)) return true;
  }
  const auto text_grams = semantic_cjk_ngrams(text_key);
  for (const std::string& gram : semantic_cjk_ngrams(subject_key)) {
    if (text_grams.count(gram)) return true;
  }
  return false;
}

bool semantic_text_mentions_any_subject(std::string_view value, const std::vector<std::string>& subjects) {
  return std::any_of(subjects.begin(), subjects.end(), [&](const std::string& s) {
    return !platform::strip(s).empty() && semantic_text_mentions_subject(value, s);
  });
}

// ---- semantic gate ----

std::vector<std::string> ai_semantic_proposal_rejection_reasons(const json& proposal) {
  const std::string focus = trimmed_field(proposal, "focus");
  const std::string target = trimmed_field(proposal, "target_category");
  const std::string interpretation = trimmed_field(proposal, "semantic_interpretation");
  const std::string reason = trimmed_field(proposal, "why_actionable_for_channel");
  const std::string risk = platform::lower(trimmed_field(proposal, "semantic_risk"));
  const std::string readiness = platform::lower(trimmed_field(proposal, "execution_readiness"));
  std::vector<std::string> reasons;
  if (focus.empty()) {
    reasons.emplace_back("focus_missing");
  } else if (store::is_low_information_keyword(std::string_view(focus))) {
    reasons.emplace_back("focus_low_information");
  }
  if (platform::code_point_length(interpretation) < 8) reasons.emplace_back("semantic_interpretation_too_short");
  if (platform::code_point_length(reason) < 8) reasons.emplace_back("channel_reason_too_short");
  if (!focus.empty()) {
    const std::string joined(platform::strip(interpretation + " " + reason));
    const bool linked = semantic_text_mentions_subject(joined, focus) ||
                        (!target.empty() && semantic_text_mentions_subject(joined, target));
    if (!linked) reasons.emplace_back("semantic_subject_unlinked");
  }
  if (!interpretation.empty() && !reason.empty() && semantic_text_key(interpretation) == semantic_text_key(reason)) {
    reasons.emplace_back("semantic_fields_duplicated");
  }
  if (semantic_text_is_generic(interpretation)) reasons.emplace_back("semantic_interpretation_generic");
  if (semantic_text_is_generic(reason)) reasons.emplace_back("channel_reason_generic");
  if (risk != "none") reasons.emplace_back("semantic_risk_not_none");
  if (readiness != "ready") reasons.emplace_back("execution_not_ready");
  return reasons;
}

bool ai_semantic_proposal_is_actionable(const json& proposal) {
  return ai_semantic_proposal_rejection_reasons(proposal).empty();
}

// ---- coherence ----

bool viewer_question_has_actionable_choices(std::string_view text) {
  static constexpr auto non_decisions = std::to_array<std::string_view>(
      {"どちらでも", "どっちでも", "どれでも", "おまかせ", "お任せ", "わからない", "分からない", "見るだけ"});
  return !contains_any(normalize_fit_text(text), non_decisions);
}

bool specific_viewer_question(std::string_view raw, std::optional<std::string_view> focus) {
  const std::string_view text = platform::strip(raw);
  if (text.empty()) return false;
  if (text.find("1=") != std::string_view::npos || text.find("A=") != std::string_view::npos ||
      text.find("二択") != std::string_view::npos) {
    return true;
  }
  static const platform::Regex option(std::string(kLabelLead) +
                                          R"(([12１２abＡａＢｂ])(?:\s*[=＝:：.)）\-]\s*|\s+)(?=\S))",
                                      platform::RegexFlags::ignore_case);
  bool one = false, two = false, a = false, b = false;
  for (const platform::Match& m : option.find_all(text)) {
    const std::string label = platform::casefold(platform::nfkc(m.group(1)));
    one = one || label == "1";
    two = two || label == "2";
    a = a || label == "a";
    b = b || label == "b";
  }
  if ((one && two) || (a && b)) return true;
  if (platform::code_point_length(text) < 10) return false;
  static constexpr auto generic = std::to_array<std::string_view>(
      {"どうする", "どう思う", "何がいい", "どれがいい", "感想を教えて", "any thoughts", "what do you think"});
  const std::string key(platform::strip_chars(normalize_fit_text(text), kKeyEndChars));
  if (std::find(generic.begin(), generic.end(), key) != generic.end()) return false;
  if (focus && semantic_text_mentions_subject(text, *focus)) return true;
  static constexpr auto markers = std::to_array<std::string_view>(
      {"一番", "どこまで", "何人", "何回", "何個", "何キル", "何分", "具体的", "場面", "工程", "到達", "予想", "理由",
       "違い", "教えて", "which", "what", "how many", "predict", "tell me"});
  return contains_any(platform::casefold(text), markers);
}

bool stream_title_is_operationally_specific(const json& proposal, const json& context) {
  const std::string title = trimmed_field(proposal, "stream_title");
  if (title.empty()) return true;
  const std::string current = next_stream_confidence(context) >= MIN_INTENT_CONFIDENCE
                                  ? trimmed_field(next_stream_context(context), "title")
                                  : std::string();
  if (!current.empty() && semantic_text_key(title) == semantic_text_key(current)) return true;
  const std::string folded = platform::casefold(normalize_fit_text(title));
  static constexpr auto vague = std::to_array<std::string_view>(
      {"少し良く", "ちょっと良く", "何かする", "何かやる", "なんかする", "なんかやる", "いろいろ試す", "色々試す"});
  if (contains_any(folded, vague)) return false;
  static constexpr auto markers = std::to_array<std::string_view>(
      {"3択", "三択", "2択", "二択", "投票", "選ぶ", "選ん", "決め", "比較", "比べ", "予想", "振り返", "再現", "実演",
       "どこまで", "何回", "何個", "分で", "以内に", "までに", "始め", "検証", "挑戦", "チャレンジ", "目標", "完成",
       "作る", "試す", "experiment", "vote", "choose", "challenge", "compare", "test"});
  return contains_any(folded, markers);
}

bool ai_operational_plan_is_coherent(const json& proposal, const json& context) {
  const std::string question = trimmed_field(proposal, "viewer_question");
  const std::string focus = trimmed_field(proposal, "focus");
  if (!question.empty() && !viewer_question_has_actionable_choices(question)) return false;
  if (!specific_viewer_question(question, focus.empty() ? std::nullopt : std::optional<std::string_view>(focus))) {
    return false;
  }
  if (!stream_title_is_operationally_specific(proposal, context)) return false;
  if (trimmed_field(proposal, "role") == "target_category") return true;
  const json premise = next_stream_context(context);
  std::string category = trimmed_field(proposal, "target_category");
  if (category.empty()) category = trimmed_field(premise, "category");
  if (category.empty() || focus.empty() || normalize_fit_text(focus) == normalize_fit_text(category)) return true;
  const std::string current = trimmed_field(premise, "title");
  const json plan = operational_run_of_show({category, current, focus, false});
  return semantic_text_key(question) != semantic_text_key(plan.value("viewer_question", ""));
}

}  // namespace corvane::strategy
