#pragma once
// Talk-card matching: whether a candidate's speech talks about one of the
// conversation cards proposed for its stream's day, and where a selected short
// used a card.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::shorts {

std::string conversation_card_key(const nlohmann::json& card);

// {matched, match_score, matched_terms}
nlohmann::json conversation_card_transcript_match(std::string_view transcript_text, const nlohmann::json& card);

// Stores the best card match and that card's outcome history in the candidate's
// evidence; does not commit.
nlohmann::json update_candidate_conversation_card_match(store::Db& db, std::string_view candidate_id);

// Records the best matching card of a selected, rendered or published candidate;
// returns the candidate's adoptions. Does not commit.
std::vector<nlohmann::json> record_selected_short_conversation_card_adoptions(store::Db& db,
                                                                              std::string_view candidate_id);

nlohmann::json conversation_card_short_outcome_history(store::Db& db, std::string_view card_key);

// Newest first.
std::vector<nlohmann::json> conversation_card_adoptions_for_candidate(store::Db& db, std::string_view candidate_id);

using CardAdoptionKey = std::pair<std::string, std::string>;  // (proposal id, card key)
std::map<CardAdoptionKey, nlohmann::json> conversation_card_adoptions_for_proposals(
    store::Db& db, const std::vector<std::string>& proposal_ids);

// {checked, new_adoptions}; commits once.
nlohmann::json reconcile_selected_short_conversation_card_adoptions(store::Db& db, int limit = 50);

}  // namespace corvane::shorts
