#pragma once
// Proposal validation: the experiment format of a proposal, the semantic gate on AI
// proposals (did the provider understand its source?), the coherence test of an AI
// plan's stream title and viewer question, and the operational enrichment that gives
// every proposal a concrete first-15-minute plan from fixed Japanese templates and
// the channel's own opening history. Pure functions of the proposal record, the
// strategy context and the clock; nothing touches the store.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::strategy {

inline constexpr auto EXPERIMENT_FORMATS = std::to_array<std::string_view>(
    {"challenge", "comparison", "prediction", "choice_vote", "binary_choice", "demonstration", "open_question"});

inline constexpr auto GENERIC_SEMANTIC_FILLERS = std::to_array<std::string_view>({
    "現在話題になっています",
    "配信に役立つ可能性があります",
    "このチャンネルにも活用できます",
    "これは現在注目されている話題です",
    "視聴者の関心を引く可能性があります",
    "this is a popular topic",
    "this may interest viewers",
    "this topic is currently trending",
    "this is a currently popular topic",
    "this can be useful for this channel",
    "this may be useful for this channel",
});

// ---- formats ----
std::optional<std::string> normalize_experiment_format(const nlohmann::json& value);
std::string proposal_experiment_format(const nlohmann::json& proposal);

// ---- semantic gate ----
std::vector<std::string> ai_semantic_proposal_rejection_reasons(const nlohmann::json& proposal);
bool ai_semantic_proposal_is_actionable(const nlohmann::json& proposal);

// ---- semantic texts ----
std::string semantic_text_key(std::string_view value);
bool semantic_text_is_generic(std::string_view value);
bool semantic_text_mentions_subject(std::string_view value, std::string_view subject);
bool semantic_text_mentions_any_subject(std::string_view value, const std::vector<std::string>& subjects);
std::set<std::string> semantic_cjk_ngrams(std::string_view value, std::size_t size = 4);

// ---- coherence ----
bool ai_operational_plan_is_coherent(const nlohmann::json& proposal, const nlohmann::json& context);
bool viewer_question_has_actionable_choices(std::string_view text);
bool specific_viewer_question(std::string_view text, std::optional<std::string_view> focus = std::nullopt);
bool stream_title_is_operationally_specific(const nlohmann::json& proposal, const nlohmann::json& context);

// ---- plans ----
// {question, opening_choices, fallback_choice}
nlohmann::json category_experiment_plan(std::string_view category);
// "unknown" for null or unreadable, a whole number as digits, else one decimal.
std::string format_metric(const nlohmann::json& value);
std::string make_title_from_item(std::string_view title, std::string_view category);
std::string experiment_body_from_item(std::string_view title, std::string_view category);
nlohmann::json add_operational_specificity(const nlohmann::json& proposal, const nlohmann::json& context);
std::string proposal_operational_focus(const nlohmann::json& proposal, std::string_view category);

struct RunOfShowRequest {
  std::string_view category;
  std::string_view current_title;
  std::string_view focus;
  bool topic_specific = false;
};
// {stream_title, viewer_question, run_of_show: [{time, action} x4], stop_rule}
nlohmann::json operational_run_of_show(const RunOfShowRequest& request);
// {description, success_metric}
nlohmann::json comparable_opening_baseline(const nlohmann::json& context, std::string_view category);
bool valid_run_of_show(const nlohmann::json& value);

}  // namespace corvane::strategy
