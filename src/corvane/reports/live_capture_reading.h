#pragma once
// The capture lease as the reports read it: the live capture status record of the
// open capture run with the newest heartbeat. Read only.
//
// The live capture area owns the lease; until its status operation is available to
// the reports, this reads the `live_capture_runs` rows by the same rules.
#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::reports {

inline constexpr long long MIN_LIVE_MONITOR_LEASE_SECONDS = 180;

// {status ("stopped", "stalled", "orphaned", "capturing", "waiting"), running,
// capture_run_id, stream_id, owner_pid, owner_alive, eventsub_connected,
// heartbeat_at, heartbeat_age_seconds, stale_after_seconds}.
nlohmann::json read_live_capture_status(store::Db& db);

}  // namespace corvane::reports
