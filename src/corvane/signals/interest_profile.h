#pragma once
// The streamer's interest profile: chosen topic domains, own terms to follow and
// terms to avoid. It steers the conversation cards and yields up to eight
// personalised news-search feeds.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/signals/external_sources.h"
#include "corvane/store/db.h"

namespace corvane::signals {

struct InterestDomain {
  std::string_view key;
  std::string_view label;  // shown on the dashboard
  std::string_view query;  // its news search
  std::vector<std::string_view> fit_terms;
};

// In the dashboard's order.
const std::vector<InterestDomain>& INTEREST_DOMAIN_PROFILES();
const InterestDomain* find_interest_domain(std::string_view key);

inline constexpr std::size_t MAX_INTEREST_PROFILE_TERMS = 8;
inline constexpr std::size_t MAX_INTEREST_TERM_LENGTH = 40;
inline constexpr std::string_view INTEREST_PROFILE_SETTING = "CONVERSATION_CARD_INTEREST_PROFILE_JSON";
inline constexpr std::string_view INTEREST_REMOVED_NOTE = "Interest was removed from the conversation-card profile.";

// Terms from a text or a list of texts (anything else gives none): split at
// ",", "、", ";" and line breaks, stripped of quotes, brackets and the search words
// AND, OR and NOT, at least 2 and at most 40 characters, each once ignoring case,
// at most 8.
std::vector<std::string> normalize_interest_terms(const nlohmann::json& values);

// {configured, domains, custom_terms, avoid_terms, updated_at}; always a map.
nlohmann::json load_interest_profile(store::Db& db);

// Saves the profile with its watchlist terms and feed switches; commits and
// returns it. The term arguments may be texts (as the dashboard's fields send
// them) or lists.
nlohmann::json save_interest_profile(store::Db& db, const nlohmann::json& domains, const nlohmann::json& custom_terms,
                                     const nlohmann::json& avoid_terms);

// Feed name ("interest_" and 12 digits of the query's SHA-1) → news-search address.
FeedMap personalized_rss_feeds_for_profile(const nlohmann::json& profile);
FeedMap personalized_rss_feeds(store::Db& db);

// The built-in feeds, then the personalised ones, without the operator-disabled.
FeedMap enabled_default_rss_feeds(store::Db& db);

}  // namespace corvane::signals
