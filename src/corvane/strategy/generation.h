#pragma once
// One proposal-generation run: the strategy context goes to one provider (the rules
// or an AI command-line tool), its candidates pass the semantic gate, the
// target-category and conversation-card steps and the format rules, each is
// validated against the store, scored, checked against the next-stream intent and
// the display rules, de-duplicated, and at most five are stored as the day's
// pending automatic proposals with their evidence rows. Under "auto" a failing or
// paused Claude run falls back to the rules, and those proposals carry the mark.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/strategy/provider.h"
#include "corvane/strategy/recommendations.h"

namespace corvane::strategy {

inline constexpr std::size_t PROPOSAL_RUN_LIMIT = 5;

// "rules", "claude-cli", "codex-cli", or "auto" (Claude when its command is found,
// else the rules); any other name throws ValueError "Unknown provider: {name}".
std::unique_ptr<ProposalProvider> provider_from_name(std::string_view name);

// Runs one generation for the day (default today) and returns the proposals it
// inserted or rewrote, in preparation order, each with its row `id`. Commits its
// proposal writes together; missing-data items are written at once.
std::vector<nlohmann::json> generate_and_store_proposals(store::Db& db, std::string_view provider_name = "auto",
                                                         const std::optional<std::string>& proposal_date = std::nullopt,
                                                         bool replace_pending = false);

// Pending automatic proposals of days before `day_key` become "superseded"; the
// number changed. Does not commit.
long long supersede_older_auto_pending_proposals(store::Db& db, std::string_view day_key);

// A copy whose `evidence` keeps only the items whose id exists for their type, with
// `_evidence_validation` {input_count, valid_count, invalid_count}.
nlohmann::json validate_proposal_evidence(store::Db& db, const nlohmann::json& proposal);

// The adjusted copy, or null when the proposal contradicts a confident premise.
nlohmann::json apply_proposal_intent_policy(const nlohmann::json& proposal, const nlohmann::json& context);

// "rules" for a proposal the rules reviewed, else the provider's name.
std::string proposal_generation_source(const nlohmann::json& proposal, std::string_view provider_name);

// The availability marked as AI-reviewed by the provider, with the AI review items
// taken out of its open missing data.
nlohmann::json successful_ai_source_availability(const nlohmann::json& availability, std::string_view provider_name);

// The day's live rows (not rejected, ignored or superseded) by identity key:
// {id, kind, title, status, source_type, response_json, experiment_json}.
std::map<IdentityKey, nlohmann::json> existing_active_proposals(store::Db& db, std::string_view day_key);

}  // namespace corvane::strategy
