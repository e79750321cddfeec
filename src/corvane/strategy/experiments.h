#pragma once
// Experiments: proposals the streamer accepted for the next stream. Starting one
// (an acceptance decision, refused while another is active), its reservation while
// it waits, the binding to exactly one own stream within the first 15 minutes of
// that stream, cancelling before the binding, superseding reservations older than
// a day, and finishing by recording the bound stream's outcome. Several active
// experiments are possible (a decision recorded directly can make them); every
// operation takes the newest acceptance first.
//
// Expected refusals are status results; invalid requests fail with
// corvane::ValueError and leave the store as it was.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::strategy {

inline constexpr int EXPERIMENT_ADOPTION_WINDOW_SECONDS = 15 * 60;
inline constexpr int EXPERIMENT_RESERVATION_MAX_AGE_SECONDS = 24 * 3600;
inline constexpr double VERIFIED_LIVE_HEARTBEAT_MAX_AGE_SECONDS = 300;
inline constexpr double VERIFIED_LIVE_FUTURE_SKEW_SECONDS = 120;
inline constexpr std::array<std::string_view, 2> AUTOMATIC_BINDING_SOURCES = {"current_live_stream", "live_monitor"};

inline constexpr std::string_view NO_ACTIVE_EXPERIMENT_MESSAGE =
    "No accepted or partially accepted proposal is waiting for outcome.";

// ---- reading ----------------------------------------------------------------------

// At most `limit` active experiment records, newest acceptance first, each with its
// current-context test and reservation.
nlohmann::json active_experiments(store::Db& db, long long limit = 10);
std::optional<std::string> latest_active_experiment_id(store::Db& db);
// The bound stream's session while it is metric-ready and has no outcome for this
// proposal: a list of at most one.
nlohmann::json experiment_candidate_streams(store::Db& db, std::string_view proposal_id);
// Own streams that an open capture run with a live owner and a recent heartbeat
// shows live now; each once, newest heartbeat first.
std::vector<std::string> verified_current_stream_ids(store::Db& db,
                                                     std::optional<store::Instant> checked_at = std::nullopt);
// Whether the proposal's acceptance lets it be bound to the stream now. Reads only.
nlohmann::json experiment_adoption_status(store::Db& db, std::string_view proposal_id, std::string_view stream_id);
// Whether an existing binding (proposal row with `id` and `experiment_bound_at`,
// stream row with `started_at`) kept the adoption rules.
nlohmann::json existing_binding_status(store::Db& db, const nlohmann::json& proposal, const nlohmann::json& stream);

// ---- lifecycle --------------------------------------------------------------------

// Supersedes unbound reservations accepted more than a day before `checked_at`.
// Inside the caller's transaction when one is open (the caller commits), else in
// its own immediate transaction.
std::vector<std::string> supersede_expired_unbound_experiments(store::Db& db,
                                                               std::optional<store::Instant> checked_at = std::nullopt);
nlohmann::json start_experiment(store::Db& db, const std::optional<std::string>& proposal_id, long long rank = 1,
                                std::string_view status = "accepted",
                                const std::optional<std::string>& note = std::nullopt);
nlohmann::json cancel_unbound_experiment(store::Db& db, const std::optional<std::string>& proposal_id,
                                         const std::optional<std::string>& note = std::nullopt,
                                         std::string_view source_type = "experiment_cli");

// ---- binding ----------------------------------------------------------------------

// Runs in its own immediate transaction (committing what the caller had open first).
nlohmann::json bind_experiment(store::Db& db, std::string_view proposal_id, std::string_view stream_id,
                               std::string_view source = "explicit");
nlohmann::json bind_experiment_to_current_stream(store::Db& db, std::string_view proposal_id);
nlohmann::json bind_single_active_experiment_to_stream(store::Db& db, std::string_view stream_id);

// ---- finishing and status -----------------------------------------------------------

nlohmann::json finish_experiment(store::Db& db, const std::optional<std::string>& proposal_id = std::nullopt,
                                 const std::optional<std::string>& stream_id = std::nullopt, bool apply = false,
                                 const std::optional<std::string>& note = std::nullopt);
nlohmann::json experiment_status(store::Db& db, long long limit = 5,
                                 const std::optional<std::string>& proposal_date = std::nullopt,
                                 bool monitor_running = false, bool capture_active = false);

// ---- shared readers ----------------------------------------------------------------

namespace experiment_detail {
// The decided_at of the proposal's newest acceptance decision, as stored.
std::optional<std::string> acceptance_time(store::Db& db, std::string_view proposal_id);
// The instant written with whole seconds in its own offset.
std::string whole_seconds_text(const store::Instant& t);
bool is_learning_status(std::string_view status);
}  // namespace experiment_detail

}  // namespace corvane::strategy
