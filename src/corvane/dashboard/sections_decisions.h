#pragma once
// The sections that carry the day's decision: the interest profile form, today's
// conversation cards, the active experiment and today's proposals.
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::dashboard {

// A dt/dd pair, nothing for a blank value; `outside` marks a stored text shown as it is.
std::string render_detail(std::string_view label, const std::string& value, bool is_html = false, bool outside = false);
std::string daily_talk_heading(const nlohmann::json& cards, const nlohmann::json& fallback);
std::string render_talk_flow(const nlohmann::json& cards);
std::string render_run_of_show(const nlohmann::json& entries);
std::string render_evidence_list(const nlohmann::json& evidence);
nlohmann::json proposal_source_availability(const nlohmann::json& availability, const nlohmann::json& components,
                                            const nlohmann::json& evidence);
std::string format_source_availability(const nlohmann::json& availability);
std::string recommendation_priority_label(const nlohmann::json& priority);
std::string proposal_kind_label(const nlohmann::json& kind);
std::string evidence_type_label(const nlohmann::json& type);

std::string render_interest_profile(const nlohmann::json& profile);
// Empty when neither the experiments nor the recommendations carry cards.
std::string render_daily_talk_brief(const nlohmann::json& active_experiments,
                                    const nlohmann::json& pending_recommendations);
std::string render_experiment(const nlohmann::json& experiment);
std::string render_active_experiments(const nlohmann::json& experiments);
std::string render_proposal(int number, const nlohmann::json& recommendation, bool adoption_blocked);
std::string render_pending_proposals(const nlohmann::json& recommendations, bool adoption_blocked);

}  // namespace corvane::dashboard
