#pragma once
// Helpers shared by the recommendation queue's files; not for other callers.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/strategy/recommendations.h"
#include "corvane/store/values.h"

namespace corvane::strategy::recommendations_detail {

using store::json_member;
// The value as text (null gives ""), trimmed.
std::string trimmed_text(const nlohmann::json& value);
// Case-folded, white-space runs collapsed to one blank, trimmed.
std::string normalized_text(std::string_view text);

// A proposal with its two JSON maps decoded once, so a caller reading many keys of
// one proposal parses its (large) response text only once.
struct ProposalMaps {
  const nlohmann::json& proposal;
  nlohmann::json response;
  nlohmann::json experiment;
  explicit ProposalMaps(const nlohmann::json& proposal);
};

std::optional<std::string> target_category(const ProposalMaps& maps);
std::optional<std::string> role(const ProposalMaps& maps);
nlohmann::json metadata(const ProposalMaps& maps, std::string_view key);
IdentityKey identity_key(const ProposalMaps& maps);
std::optional<ExecutionKey> execution_key(const ProposalMaps& maps);

}  // namespace corvane::strategy::recommendations_detail
