#pragma once
// Channel fit and next-stream intent: does a candidate signal (an outside item, a
// trend topic, a clip) or a proposal suit this channel (its watchlist and interest
// terms, else its own stream history), and does it suit the stream the streamer is
// most likely to do next? Every operation is a pure function of its arguments over
// the strategy context map; none touches the store or throws on odd values.
#include <array>
#include <concepts>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::strategy {

inline constexpr double MIN_MARKET_PROPOSAL_CHANNEL_FIT = 0.7;
// Below this next-stream confidence the premise gives no intent fit.
inline constexpr double MIN_INTENT_CONFIDENCE = 0.4;
// From this confidence on intent fit is enforced and weighs more.
inline constexpr double ENFORCED_INTENT_CONFIDENCE = 0.6;

inline constexpr auto FIT_STOPWORDS = std::to_array<std::string_view>({
    "game",     "hook",      "news",     "games",      "title",   "today",     "topic",
    "trend",    "stream",    "titles",   "topics",     "update",  "viewer",    "general",
    "streams",  "viewers",   "trending", "challenge",  "streaming", "話題",    "配信",
    "雑談",     "ニュース",  "配信界隈", "今日の話題", "最近の話題", "新着ニュース", "最新ニュース"});

inline constexpr auto GENERIC_CATEGORY_TOKENS = std::to_array<std::string_view>(
    {"online", "edition", "legends", "complete", "ultimate", "adventures", "remastered"});

inline constexpr auto WATCHLIST_AVOID_KINDS =
    std::to_array<std::string_view>({"avoid", "blocked", "exclude", "profile_avoid"});

// The keys of the compact premise, in order.
inline constexpr auto COMPACT_NEXT_STREAM_KEYS = std::to_array<std::string_view>(
    {"category", "category_id", "title", "source", "source_id", "observed_at", "freshness", "confidence",
     "is_live", "evidence_label"});

using Fit = std::optional<double>;

// ---- premise accessors ----
nlohmann::json next_stream_context(const nlohmann::json& context);
double next_stream_confidence(const nlohmann::json& context);
nlohmann::json compact_next_stream_context(const nlohmann::json& context);

// ---- normalization ----
std::string normalize_fit_text(std::string_view value);
std::string fit_value_text(const nlohmann::json& value);
template <typename T>
  requires std::same_as<std::remove_cvref_t<T>, nlohmann::json>
std::string normalize_fit_text(const T& value) {
  return normalize_fit_text(std::string_view(fit_value_text(value)));
}
std::set<std::string> meaningful_fit_terms(std::string_view text);
std::set<std::string> category_aliases(std::string_view value);
std::set<std::string> known_channel_categories(const nlohmann::json& context);

// ---- channel affinity ----
std::string candidate_text_for_channel_fit(const nlohmann::json& item);
std::string channel_profile_text(const nlohmann::json& context);
Fit channel_fit_for_text(std::string_view text, const nlohmann::json& context);
Fit channel_fit_for_item(const nlohmann::json& item, const nlohmann::json& context);
Fit channel_fit_for_topic(const nlohmann::json& topic, const nlohmann::json& context);
Fit watchlist_match_score(const nlohmann::json& item, const nlohmann::json& context);
// `term` and `text` already lower-cased.
bool watchlist_term_matches(const nlohmann::json& item, std::string_view term, std::string_view text);

// ---- intent ----
// (category text or null, category id text or null).
std::pair<std::optional<std::string>, std::optional<std::string>> explicit_candidate_category(
    const nlohmann::json& item);
Fit intent_fit_for_candidate(const nlohmann::json& item, const nlohmann::json& context);
Fit intent_fit_for_text(std::string_view text, const nlohmann::json& context);
Fit intent_fit_for_proposal(const nlohmann::json& proposal, const nlohmann::json& context);
Fit combine_channel_affinity_and_intent(Fit affinity, Fit intent, double confidence);

// ---- candidate tests ----
bool is_channel_fit_topic_candidate(const nlohmann::json& topic, const nlohmann::json& context);
bool is_channel_fit_external_candidate(const nlohmann::json& item, const nlohmann::json& context);
bool is_redundant_next_stream_category_topic(const nlohmann::json& topic, const nlohmann::json& context);
bool is_primary_candidate_for_next_stream(const nlohmann::json& candidate, const nlohmann::json& context);

// ---- proposal tests ----
std::string proposal_role(const nlohmann::json& proposal, const nlohmann::json& context);
bool proposal_matches_avoided_watchlist(const nlohmann::json& proposal, const nlohmann::json& context);
bool proposal_uses_profile_article_as_title(const nlohmann::json& proposal, const nlohmann::json& context);

// Shared readers of record fields: a missing or null key reads as "", a number as
// its text; `number_value` reads a number or a numeric text.
std::string fit_field_text(const nlohmann::json& record, std::string_view key);
std::optional<double> number_value(const nlohmann::json& value);

}  // namespace corvane::strategy
