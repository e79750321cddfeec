#pragma once
// The learning loop's records: decisions on proposals, one outcome per proposal and
// stream measured against the channel's baseline, learning notes for outcomes that
// can teach something, the metric-ready test, and manual streams and metrics.
// Invalid requests fail with corvane::ValueError and write nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::strategy {

inline constexpr std::array<std::string_view, 8> VALID_DECISIONS = {
    "pending", "accepted", "partially_accepted", "rejected", "superseded", "adopted", "modified", "ignored"};
inline constexpr std::array<std::string_view, 5> VALID_EFFECTS = {"positive", "negative", "neutral", "unknown",
                                                                  "insufficient_data"};
inline constexpr std::array<std::string_view, 4> VALID_EXECUTION_STATUSES = {"unknown", "not_applied",
                                                                             "fully_applied", "partially_applied"};
inline constexpr std::array<std::string_view, 2> OUTCOME_PROPOSAL_STATUSES = {"accepted", "partially_accepted"};
inline constexpr std::string_view OUTCOME_NOTE_SCOPE = "outcome";

// ---- pure rules -------------------------------------------------------------------

// "insufficient_data" without a score or with fewer than 3 samples; else by +-0.1.
std::string effect_from_score(const nlohmann::json& score, const nlohmann::json& baseline_sample_count);
double weight_from_effect(std::string_view effect);
std::string learning_note_from_outcome(std::string_view proposal_id, std::string_view effect,
                                       const nlohmann::json& score, const std::optional<std::string>& note);

// ---- decisions and notes ----------------------------------------------------------

std::string record_decision(store::Db& db, std::string_view proposal_id, std::string_view status,
                            const std::optional<std::string>& reason_code = std::nullopt,
                            const std::optional<std::string>& reason_note = std::nullopt,
                            std::string_view source_type = "manual_note", bool commit = true);
// Inserts without committing.
std::string create_learning_note(store::Db& db, std::string_view scope, std::string_view note,
                                 const std::optional<std::string>& source_proposal_id,
                                 const std::optional<std::string>& source_outcome_id, double weight = 1.0);

// ---- outcomes -----------------------------------------------------------------------

// Commits whatever is open, then begins an immediate transaction.
void begin_immediate(store::Db& db);
std::optional<std::string> existing_outcome_id(store::Db& db, const std::optional<std::string>& proposal_id,
                                               std::string_view stream_id);
std::string outcome_binding_status(store::Db& db, const std::optional<std::string>& proposal_id,
                                   std::string_view stream_id);
void validate_outcome_stream(store::Db& db, std::string_view stream_id);
// Returns the proposal's status.
std::string validate_outcome_proposal(store::Db& db, std::string_view proposal_id, std::string_view stream_id,
                                      bool allow_pending = false);
// The trimmed names of the stored `success_metrics` list, else the names its
// `success_metric` text gives; empty without a proposal or for an unknown one.
std::vector<std::string> proposal_success_metrics(store::Db& db, const std::optional<std::string>& proposal_id);

// The outcome id, existing or new; runs in its own immediate transaction and commits.
std::string record_outcome(store::Db& db, const std::optional<std::string>& proposal_id,
                           const std::optional<std::string>& stream_id,
                           const std::optional<std::string>& effect = std::nullopt,
                           const std::optional<std::string>& note = std::nullopt,
                           std::string_view source_type = "auto", bool allow_pending_proposal = false,
                           std::string_view execution_status = "unknown");

// ---- outcome upkeep ------------------------------------------------------------------

// The stream's bound proposal: accepted first, then partially accepted, then (when
// allowed) pending, newest first within each.
std::optional<std::string> proposal_id_for_stream(store::Db& db, std::string_view stream_id,
                                                  bool allow_pending = false);
// {outcome_id, execution_status, execution_confirmed_at, execution_confirmation_source,
// learning_eligible, binding_status}; commits.
nlohmann::json confirm_outcome_execution(store::Db& db, std::string_view outcome_id,
                                         std::string_view execution_status,
                                         std::string_view source_type = "manual_confirmation");
// Recalculates undecided outcomes of ended streams; the changed ones come back.
nlohmann::json refresh_insufficient_outcomes(store::Db& db, long long limit = 100,
                                             const std::optional<std::string>& outcome_id = std::nullopt,
                                             std::string_view source_type = "outcome_refresh");
// Records outcomes for ended metric-ready streams that have none yet.
nlohmann::json backfill_stream_outcomes(store::Db& db, long long limit = 100, bool allow_pending_proposals = false,
                                        bool include_unlinked = false);
// What a relink of outcomes without a stream would do; changes nothing.
nlohmann::json dry_run_outcome_relink(store::Db& db, long long limit = 100);

// ---- metric-ready sessions and latest ids -----------------------------------------

// {stream_id, title, session_date} of a metric-ready session (and ended, when asked), or null.
nlohmann::json metric_ready_session(store::Db& db, std::string_view stream_id, bool require_ended = false);
nlohmann::json metric_ready_sessions_for_date(store::Db& db, const std::optional<std::string>& day_key);
std::optional<std::string> latest_stream_id(store::Db& db);
std::optional<std::string> latest_outcome_stream_id(store::Db& db);
std::optional<std::string> latest_proposal_id(store::Db& db,
                                              const std::optional<std::vector<std::string>>& statuses = std::nullopt);

// ---- manual entry (each rebuilds the stream's session and commits) --------------------

std::string create_stream(store::Db& db, std::string_view title, const std::optional<std::string>& category,
                          const std::optional<std::string>& started_at, const std::optional<std::string>& ended_at,
                          std::string_view platform = "manual", std::string_view source_type = "manual_override");
std::string add_stream_metric(store::Db& db, std::string_view stream_id, std::optional<std::int64_t> viewer_count,
                              std::optional<std::int64_t> chat_count, std::optional<std::int64_t> unique_chatters,
                              const std::optional<std::string>& captured_at = std::nullopt,
                              std::string_view source_type = "manual_override");

}  // namespace corvane::strategy
