#pragma once
// How far the learning can be trusted: six confidence gates over the readiness
// summary, and the outcome-learning audit, which says for each recent outcome why it
// is or is not learnt from.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::reports {

// {name, status ("pass", "warn", "block"), current, target, remaining, reason, command}.
nlohmann::json confidence_gate(const std::string& name, long long current, long long target,
                               const std::string& reason, const std::optional<std::string>& command);
// Built over the given readiness summary, else over a new one (sessions rebuilt first).
nlohmann::json confidence_summary(store::Db& db, const nlohmann::json& readiness = nullptr);
std::string confidence_report(store::Db& db, bool as_json = false, bool sync = true);

// With `sync` the stream sessions are rebuilt first (uncommitted).
nlohmann::json outcome_learning_audit(store::Db& db, long long limit = 20, bool sync = true);
std::string outcome_learning_status(const nlohmann::json& row);
std::string outcome_learning_audit_report(store::Db& db, long long limit = 20, bool as_json = false,
                                          bool sync = true);

}  // namespace corvane::reports
