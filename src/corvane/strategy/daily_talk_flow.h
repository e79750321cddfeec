#pragma once
// The day's conversation card: each generation run keeps at most one proposal of
// role "daily_talk_flow", the interest-profile card, at the head of its candidates.
// A card offered by a provider never survives.
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::strategy {

// A new list: the interest-profile card (when one can be built) followed by the
// candidates without any "daily_talk_flow" proposal, in their order.
std::vector<nlohmann::json> ensure_daily_talk_flow_proposal(const std::vector<nlohmann::json>& candidates,
                                                            const nlohmann::json& context);

}  // namespace corvane::strategy
