#include "corvane/strategy/daily_talk_flow.h"

#include "corvane/platform/unicode.h"
#include "corvane/strategy/channel_fit.h"
#include "corvane/strategy/rule_builders.h"

namespace corvane::strategy {

using nlohmann::json;

std::vector<json> ensure_daily_talk_flow_proposal(const std::vector<json>& candidates, const json& context) {
  std::vector<json> out;
  json card = proposal_from_interest_profile_articles(context);
  if (!card.is_null()) out.push_back(std::move(card));
  for (const json& candidate : candidates) {
    if (platform::strip(fit_field_text(candidate, "role")) == "daily_talk_flow") continue;
    out.push_back(candidate);
  }
  return out;
}

}  // namespace corvane::strategy
