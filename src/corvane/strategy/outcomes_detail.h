#pragma once
// The calculation behind an outcome, shared by its recording and its maintenance.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::strategy::detail {

struct OutcomeCalculation {
  nlohmann::json baseline, actual, evaluation;
  std::string binding_status;
  bool eligible = false;
  // The eight calculation keys of an outcome's calc_json.
  nlohmann::json core(const nlohmann::json& operator_effect, std::string_view execution_status) const;
};

OutcomeCalculation calculate_outcome(store::Db& db, const std::optional<std::string>& proposal_id,
                                     std::string_view stream_id, bool sync);
bool measurable_effect(std::string_view effect);
bool applied_execution(std::string_view execution);
// The effect's weight, halved for a partially applied execution.
double note_weight(std::string_view effect, std::string_view execution);
// The metric-ready test over stream_sessions under the alias "ss".
std::string_view metric_ready_condition();

}  // namespace corvane::strategy::detail
