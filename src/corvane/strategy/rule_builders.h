#pragma once
// Rule-built proposals: the provider that makes up to five proposal records from the
// strategy context without an AI tool, the single-signal builders it uses (target
// category, stored performance, title, clip, trend topic, exploratory talk, audience
// snapshot, fallback), the format-diversity rule, and the interest-profile
// conversation card made of recent articles that match the streamer's interests.
// Pure functions of the strategy context (and the clock for recency); nothing here
// touches the store. A builder whose conditions do not hold gives null.
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/strategy/provider.h"

namespace corvane::strategy {

inline constexpr std::size_t RULE_PROPOSAL_LIMIT = 5;
inline constexpr std::size_t INTEREST_ARTICLE_LIMIT = 5;

class RuleBasedProvider : public ProposalProvider {
 public:
  std::string name() const override { return "rules"; }
  std::vector<nlohmann::json> propose(const nlohmann::json& context) override;
};

// ---- builders (null when not due) ----

nlohmann::json proposal_from_next_stream_context(const nlohmann::json& context);
nlohmann::json proposal_from_existing_data(const nlohmann::json& insights);
nlohmann::json proposal_from_exploratory_topic(const nlohmann::json& context);
nlohmann::json proposal_from_interest_profile_articles(const nlohmann::json& context);
nlohmann::json proposal_from_external_item(const nlohmann::json& item);
nlohmann::json proposal_from_clip(const nlohmann::json& clip);
nlohmann::json proposal_from_trend_topic(const nlohmann::json& topic);
nlohmann::json proposal_from_channel_snapshot(const nlohmann::json& snapshot);
nlohmann::json fallback_proposal();

// ---- list rules ----

// The list with the target-category proposal put first when none covers the next
// stream's category yet.
std::vector<nlohmann::json> ensure_target_category_proposal(const std::vector<nlohmann::json>& proposals,
                                                            const nlohmann::json& context);
// At most five copies, each with `experiment_format` set, with repeated choice votes thinned.
std::vector<nlohmann::json> diversify_proposal_formats(const std::vector<nlohmann::json>& proposals,
                                                       const nlohmann::json& context);

// {experiment_format, focus, proposal_title, stream_title, viewer_question,
//  run_of_show, stop_rule, target_reaction, risk}
nlohmann::json category_non_choice_plan(std::string_view category, std::string_view current_title = {});

// ---- interest-profile articles ----

// External items copied with `matched_interests`, ranked best first.
std::vector<nlohmann::json> interest_profile_article_candidates(const nlohmann::json& context);
std::vector<nlohmann::json> select_diverse_interest_articles(const std::vector<nlohmann::json>& candidates,
                                                             std::size_t limit = INTEREST_ARTICLE_LIMIT);
// The trimmed interest terms the item's texts match, in the terms' order, without repeats.
std::vector<std::string> profile_interest_matches(const nlohmann::json& item, const std::vector<std::string>& terms);

std::string conversation_card_article_key(std::string_view title);
// (direct link 1 or 0, longer of summary and body in characters, item score).
std::tuple<int, std::size_t, double> conversation_card_source_quality(const nlohmann::json& item);
bool conversation_card_source_url_is_valid(std::string_view url);
std::string conversation_card_source_name(const nlohmann::json& item);
std::string conversation_card_summary(const nlohmann::json& item);

// "unknown" for a missing value, else percent with one decimal ("4.5%").
std::string format_percent(const nlohmann::json& value);

}  // namespace corvane::strategy
