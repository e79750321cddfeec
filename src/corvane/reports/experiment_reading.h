#pragma once
// The active experiments as the readiness counts need them: accepted proposals
// without an outcome on their bound stream, with their acceptance time, context
// and reservation status. Read only.
//
// The experiment lifecycle belongs to the strategy engine; until it offers its own
// list, the reports read the proposals by the same rules here.
#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::reports {

inline constexpr double EXPERIMENT_RESERVATION_MAX_AGE_SECONDS = 24 * 3600;

// At most `limit` records, newest acceptance (else creation) first: the proposal's
// columns plus `decided_at`, `context_matches`, `context_status` ("bound", "current",
// "mismatch"), `current_context_category`, `current_context_observed_at`,
// `reservation_status` ("bound", "timing_unknown", "expired", "context_mismatch",
// "ready") and `reservation_expires_at`.
nlohmann::json read_active_experiments(store::Db& db, long long limit = 10);

}  // namespace corvane::reports
