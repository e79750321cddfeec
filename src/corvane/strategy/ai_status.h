#pragma once
// Whether the AI tools can review proposals: one status per tool read from the
// store (its connection item and its newest proposal), and the live connection
// check that writes the connection item. Codex is preferred when both are there.
//
// A status record: provider, provider_label, command_found, available (true, false
// or null), status ("unchecked", "not_installed", "ready", "unavailable", or "busy"
// right after a check that found the process lock taken), checked_now, checked_at,
// latest_success_at, failure_reason, possible_workaround, auto_retry_paused,
// auto_retry_after_seconds.
#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::strategy {

inline constexpr const char* CLAUDE_PROBE_MARKER = "CORVANE_AI_OK";
inline constexpr const char* CODEX_PROBE_MARKER = "CORVANE_CODEX_AI_OK";
inline constexpr double DEFAULT_AI_CHECK_TIMEOUT_SECONDS = 45;

// Read only.
nlohmann::json proposal_ai_status(store::Db& db);
nlohmann::json codex_proposal_ai_status(store::Db& db);
nlohmann::json preferred_proposal_ai_status(store::Db& db);

// Run the tool with the probe prompt (time limit clamped to 1..90 whole seconds),
// record the connection item (committed) and return the status with checked_now.
// A tool problem never throws; store failures do.
nlohmann::json check_claude_provider(store::Db& db, double timeout_seconds = DEFAULT_AI_CHECK_TIMEOUT_SECONDS);
nlohmann::json check_codex_provider(store::Db& db, double timeout_seconds = DEFAULT_AI_CHECK_TIMEOUT_SECONDS);
nlohmann::json check_preferred_proposal_provider(store::Db& db,
                                                 double timeout_seconds = DEFAULT_AI_CHECK_TIMEOUT_SECONDS);
// The preferred status when it is available, else the preferred check's result.
nlohmann::json ensure_preferred_proposal_provider(store::Db& db,
                                                  double timeout_seconds = DEFAULT_AI_CHECK_TIMEOUT_SECONDS);

}  // namespace corvane::strategy
