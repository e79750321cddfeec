#pragma once
// The groups of readiness counts that readiness_counts.cpp computes for the
// readiness summary and for the import commands' before-and-after counts.
#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::reports::detail {

void add_remaining_counts(store::Db& db, nlohmann::json& counts);
void add_later_counts(store::Db& db, nlohmann::json& counts, long long actionable);
void add_experiment_and_missing_counts(store::Db& db, nlohmann::json& counts);

}  // namespace corvane::reports::detail
