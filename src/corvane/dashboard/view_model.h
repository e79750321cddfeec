#pragma once
// The dashboard state, the one record the page "/" is rendered from and that
// "/api/state" returns, and the page frame around the sections.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::dashboard {

// The producers of the parts of the state that other parts of the program own.
// Each may be replaced in tests; a missing one leaves its field null.
struct DashboardSources {
  std::function<nlohmann::json(store::Db&)> readiness;
  std::function<nlohmann::json(store::Db&, const nlohmann::json& readiness)> confidence;
  std::function<nlohmann::json(store::Db&, long long limit, bool monitor_running, bool capture_active)>
      experiment_status;
  std::function<nlohmann::json(store::Db&, long long limit)> stream_collection_coverage;
  std::function<nlohmann::json(store::Db&, long long limit)> outcome_audit;
  std::function<nlohmann::json(store::Db&, int candidate_limit, bool quality_audit)> shorts_status;
  std::function<nlohmann::json()> worker_status;
};
DashboardSources default_dashboard_sources();

// Built afresh per request on a read-only connection; writes nothing.
nlohmann::ordered_json dashboard_state(store::Db& db, int shorts_limit = 8, bool shorts_quality_audit = false,
                                       const DashboardSources& sources = default_dashboard_sources());

// Puts each card's adoption (by proposal id and card key) on the talk flows of
// the active experiments and pending recommendations.
void attach_conversation_card_adoptions(store::Db& db, nlohmann::json& experiment_status);

std::string render_dashboard_html(const nlohmann::json& state, const nlohmann::json& import_notice = nlohmann::json::object());

}  // namespace corvane::dashboard
