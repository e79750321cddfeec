#include "corvane/reports/live_capture_reading.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "corvane/platform/process_liveness.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"

namespace corvane::reports {

using nlohmann::json;

namespace {

// The interval stored in the run's capture record; 0 unless a whole number.
long long stored_sample_seconds(const std::optional<std::string>& raw_json) {
  const json record = store::json_loads(raw_json, json::object());
  if (!record.is_object()) return 0;
  const auto found = record.find("sample_seconds");
  if (found == record.end()) return 0;
  if (found->is_number_integer() || found->is_number_unsigned()) return found->get<long long>();
  return 0;
}

}  // namespace

json read_live_capture_status(store::Db& db) {
  json status = {{"status", "stopped"},      {"running", false},
                 {"capture_run_id", nullptr}, {"stream_id", nullptr},
                 {"owner_pid", nullptr},      {"owner_alive", false},
                 {"eventsub_connected", false}, {"heartbeat_at", nullptr},
                 {"heartbeat_age_seconds", nullptr}, {"stale_after_seconds", MIN_LIVE_MONITOR_LEASE_SECONDS}};
  const auto run = db.query_one(
      "SELECT id, stream_id, started_at, heartbeat_at, owner_pid, eventsub_connected, raw_json"
      " FROM live_capture_runs WHERE ended_at IS NULL OR ended_at = ''"
      " ORDER BY COALESCE(NULLIF(heartbeat_at, ''), started_at) DESC, id DESC LIMIT 1");
  if (!run) return status;

  const long long sample_seconds = stored_sample_seconds((*run)["raw_json"].is_text() ? (*run)["raw_json"].text_or_null()
                                                                                      : std::nullopt);
  const long long stale_after =
      std::max(MIN_LIVE_MONITOR_LEASE_SECONDS, 3 * std::max(1LL, sample_seconds));

  const json heartbeat = (*run)["heartbeat_at"].to_json();
  const json started = (*run)["started_at"].to_json();
  const json beat = heartbeat.is_string() && !heartbeat.get<std::string>().empty() ? heartbeat : started;
  json age = nullptr;
  if (beat.is_string()) {
    if (auto at = store::parse_datetime(beat.get<std::string>())) {
      const double seconds = store::seconds_between(*at, store::now_utc());
      age = std::max(0LL, static_cast<long long>(std::floor(seconds)));
    }
  }

  const json owner = (*run)["owner_pid"].to_json();
  const bool owner_set = !owner.is_null();
  const bool owner_alive = owner_set && platform::process_is_alive(owner);
  const json stream_id = (*run)["stream_id"].to_json();
  const bool has_stream = stream_id.is_string() ? !stream_id.get<std::string>().empty() : !stream_id.is_null();

  std::string state;
  if (age.is_null() || age.get<long long>() > stale_after) {
    state = "stalled";
  } else if (owner_set && !owner_alive) {
    state = "orphaned";
  } else if (has_stream) {
    state = "capturing";
  } else {
    state = "waiting";
  }
  const json connected = (*run)["eventsub_connected"].to_json();
  status["status"] = state;
  status["running"] = (state == "waiting" || state == "capturing") && owner_alive;
  status["capture_run_id"] = (*run)["id"].to_json();
  status["stream_id"] = has_stream ? stream_id : json(nullptr);
  status["owner_pid"] = owner;
  status["owner_alive"] = owner_alive;
  status["eventsub_connected"] = connected.is_number() && connected.get<double>() != 0;
  status["heartbeat_at"] = heartbeat;
  status["heartbeat_age_seconds"] = age;
  status["stale_after_seconds"] = stale_after;
  return status;
}

}  // namespace corvane::reports
