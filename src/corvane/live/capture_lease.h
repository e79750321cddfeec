#pragma once
// The capture lease: one open `live_capture_runs` row, owned by one process and
// kept alive by its heartbeat, so that at most one live monitor captures at a
// time across every process that opens the store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::live {

inline constexpr std::string_view LIVE_MONITOR_SOURCE = "twitch_live_monitor";
inline constexpr std::int64_t MIN_LIVE_MONITOR_LEASE_SECONDS = 180;
// How old a stream end must be before its experiment is finished.
inline constexpr double STREAM_END_GRACE_SECONDS = 180;
inline constexpr std::string_view CAPTURE_RUN_ID_PREFIX = "capture";

// Stop reasons written by a claim that recovers an open run.
inline constexpr std::string_view STOP_STALE_OWNER_ALIVE = "stale_heartbeat_owner_alive";
inline constexpr std::string_view STOP_OWNER_PROCESS_ENDED = "owner_process_ended";
inline constexpr std::string_view STOP_STALE_RECOVERED = "stale_heartbeat_recovered";

// max(180, 3 x max(1, sample interval)).
std::int64_t capture_stale_after_seconds(std::int64_t sample_seconds);

// Takes the lease: {acquired true, capture_run_id, started_at}, or {acquired
// false, active_capture_run_id, reason "owner_process_alive" | "already_running"}.
// Commits any open transaction first and runs in one immediate transaction; a
// failure rolls it back and passes on.
nlohmann::json claim_live_capture_run(store::Db& db, bool include_chat, bool use_eventsub,
                                      std::int64_t sample_seconds);

// Inserts an open run owned by this process, started (and heartbeat) at
// `started_at`, with the claim's capture record; returns its id. The claim's row,
// and the run a monitor hands its capture to when a new broadcast begins. Does not
// commit.
std::string insert_capture_run(store::Db& db, const std::string& started_at, bool include_chat, bool use_eventsub,
                               std::int64_t sample_seconds,
                               const std::optional<std::string>& stream_id = std::nullopt,
                               bool eventsub_connected = false);

// True when that run exists and has not ended.
bool live_capture_run_is_active(store::Db& db, std::string_view capture_run_id);

// The status of the lease: status ("stopped", "stalled", "orphaned", "capturing",
// "waiting"), running, capture_run_id, stream_id, owner_pid, owner_alive,
// eventsub_connected, heartbeat_at, heartbeat_age_seconds, stale_after_seconds.
// Reads only.
nlohmann::json live_capture_status(store::Db& db);

// Ends every open run owned by this process (an existing stop reason is kept);
// commits and returns how many.
std::int64_t release_owned_capture_runs(store::Db& db, std::string_view reason);

}  // namespace corvane::live
