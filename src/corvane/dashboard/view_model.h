#pragma once
// The dashboard state, the one record the page "/" is rendered from and that
// "/api/state" returns, and the page frame around the sections.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::dashboard {

// Built afresh per request on a read-only connection; writes nothing.
nlohmann::ordered_json dashboard_state(store::Db& db, int shorts_limit = 8, bool shorts_quality_audit = false);

// Puts each card's adoption (by proposal id and card key) on the talk flows of
// the active experiments and pending recommendations.
void attach_conversation_card_adoptions(store::Db& db, nlohmann::json& experiment_status);

// `message_html`: the notice of a failed form post that was sent back here, shown
// under the header.
std::string render_dashboard_html(const nlohmann::json& state, const nlohmann::json& import_notice = nlohmann::json::object(),
                                  const std::string& message_html = "");

}  // namespace corvane::dashboard
