#pragma once
// The dashboard service: it prepares the store, binds the loopback server, runs
// every background loop (dashboard-export import, daily refresh, comment-viewer
// watchdog, live monitor, stream collection, acquisition watchdog, short worker
// and its watchdog) and serves until it is interrupted or a watchdog stops it.
//
// The operations the loops run belong to other parts of the program (live
// capture, reports, the daily refresh, the short worker). They reach the service
// as `ServiceOperations`, so each loop can be driven in tests with its
// collaborators replaced; `default_service_operations()` names the real ones. A
// loop whose operation is missing is not started.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_server.h"
#include "corvane/store/db.h"

namespace corvane::dashboard {

inline constexpr std::string_view SERVICE_NAME = "corvane";
inline constexpr int STREAM_END_GRACE_SECONDS = 180;
inline constexpr double SHORT_WORKER_STARTUP_GRACE_SECONDS = 300;
// The stop reason of the capture runs this service ends when it stops.
inline constexpr const char* SERVICE_STOPPED_REASON = "service_stopped";

struct ServiceOptions {
  std::optional<std::filesystem::path> db_path;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;
  bool refresh_on_start = true;
  std::int64_t refresh_interval_minutes = 360;
  bool live_monitor = true;
  bool short_worker = true;
  bool live_chat = true;
  std::int64_t live_sample_seconds = 60;
};

// One per service, shared by every loop: each loop sleeps by waiting on it, so
// setting it wakes and ends them all.
class ShutdownEvent {
 public:
  virtual ~ShutdownEvent() = default;
  void set();
  bool is_set() const;
  // Waits up to `seconds` (none: forever); true once the event is set.
  virtual bool wait(std::optional<double> seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// The process's last view of the companion comment viewer.
nlohmann::json ombrel_backup_status();
void update_ombrel_backup_status(const nlohmann::json& fields);

// The live capture status with its Japanese `label`.
std::string live_monitor_label(std::string_view status);
// The capture status record with `label` added.
nlohmann::json labelled_live_status(nlohmann::json status);
// Whether the status record's `owner_pid`, read as a whole number, is this process.
bool owned_by_this_process(const nlohmann::json& status);

// The flat health record; each input may be absent (null). An acquisition record
// with the status "disabled" (a service that runs no live monitor) is healthy.
nlohmann::ordered_json health_payload(const nlohmann::json& acquisition, const nlohmann::json& short_worker,
                                      const nlohmann::json& daily_refresh, const nlohmann::json& ombrel_backup);

// Why the short worker should stop the service, if it should. `worker_alive`
// is whether its thread still runs.
std::optional<std::string> short_worker_watchdog_reason(bool worker_alive, const nlohmann::json& worker_status,
                                                        double elapsed_seconds,
                                                        double grace_seconds = SHORT_WORKER_STARTUP_GRACE_SECONDS);

// What a live-monitor pass asks of the monitor.
struct MonitorRequest {
  bool capture_chat = true;
  bool eventsub = true;
  std::int64_t sample_seconds = 60;
  std::string recent_url;
  bool auto_finish = true;
  // Asked when the monitor's listener failed before it ever connected: true tries
  // again on the same capture run after the back-off (see live_monitor_pass).
  std::function<bool(const std::string& error)> retry_failed_start;
};

// What a stream-collection pass asks of the reconciliation.
struct ReconcileRequest {
  std::string recent_url;
  std::int64_t lookback_hours = 48;
  std::int64_t retry_after_seconds = 600;
  std::int64_t max_attempts = 6;
};

struct ServiceOperations {
  // Live capture.
  std::function<nlohmann::json(store::Db&)> live_capture_status;
  std::function<nlohmann::json(store::Db&, const MonitorRequest&)> monitor_live;
  std::function<void(store::Db&, std::string_view reason)> release_owned_capture_runs;
  std::function<nlohmann::json(store::Db&, std::string_view note, std::int64_t min_end_age_seconds)>
      finish_completed_experiment;
  std::function<nlohmann::json(store::Db&, const ReconcileRequest&)> reconcile_stream_collections;
  std::function<std::vector<std::string>(store::Db&)> supersede_expired_unbound_experiments;
  // Reports.
  // Writes the result files of a finished capture from the monitor's result.
  std::function<void(nlohmann::json& monitor_result)> write_live_monitor_reports;
  // Daily refresh.
  std::function<void(store::Db&)> restore_daily_refresh_status;
  std::function<bool(store::Db&)> startup_daily_refresh_is_due;
  std::function<double(double interval_seconds)> next_daily_refresh_wait_seconds;
  // Asked only while this service runs the live monitor.
  std::function<bool(store::Db&)> automatic_daily_refresh_is_safe;
  std::function<nlohmann::json(store::Db&)> refresh_daily_data;
  std::function<nlohmann::json()> daily_refresh_status;
  // Short worker: the loop gets the database path, the event and a start delay.
  std::function<void(const std::string& db_path, ShutdownEvent&, double start_delay_seconds)> short_worker_loop;
  std::function<nlohmann::json()> short_worker_status;
  // Imports and the comment viewer.
  std::function<nlohmann::json(store::Db&)> import_dashboard_files;
  std::function<nlohmann::json(double start_wait_seconds)> ensure_viewer_running;
  // Why the live monitor cannot start for want of Twitch authorization (missing
  // credentials or broadcaster id), read from the store without a network call;
  // nothing when it can try.
  std::function<std::optional<std::string>(store::Db&)> twitch_authorization_problem;
  // A number that changes whenever short_worker_status or daily_refresh_status
  // may answer differently other than by the clock. With it, "/health" reuses its
  // last answer while this number, the store's data version, the ages' whole
  // seconds and the capture owner's liveness stay the same (so live_capture_status
  // must depend on nothing else); without it every answer is built afresh.
  std::function<std::uint64_t()> health_inputs_version;
};

ServiceOperations default_service_operations();

// What the routes need of the running service.
struct ServiceContext {
  std::optional<std::filesystem::path> db_path;
  bool runs_short_worker = false;
  // False when the service was told not to run the live monitor: "/health" then
  // reports acquisition as "disabled" and does not count it against `ok`.
  bool runs_live_monitor = true;
  std::string post_token;
  std::uint16_t port = 0;
  const ServiceOperations* operations = nullptr;
};

// The "/health" answer: 200 when the payload is ok, 503 otherwise; never throws.
platform::HttpServerResponse health_response(const platform::HttpServerRequest& request,
                                             const ServiceContext& context);
// The health document built afresh from its inputs, serialized, with its status.
struct HealthAnswer {
  std::string body;
  int status = 503;
};
HealthAnswer built_health_answer(store::Db& db, const ServiceContext& context);
// Forgets the kept answer and closes its connection (tests).
void drop_kept_health_answer();

// --- the loops, one pass or one whole loop each; `serve` runs them on threads ---

// True when the capture status is "waiting" or "capturing" and owned by this process.
bool owned_live_acquisition_is_ready(store::Db& db, const ServiceOperations& ops);
nlohmann::json live_monitor_status(store::Db& db, const ServiceOperations& ops);

struct LoopContext {
  ServiceOptions options;
  const ServiceOperations* ops = nullptr;
  ShutdownEvent* shutdown = nullptr;
};

// One pass of the dashboard-export import; returns the delay before the next.
double dashboard_import_pass(const LoopContext& context);
void dashboard_import_loop(const LoopContext& context);
// `startup_due`: whether a start-up refresh runs first.
void daily_refresh_loop(const LoopContext& context, bool startup_due);
// Waits until an automatic refresh is safe; false when the service shuts down first.
bool wait_for_refresh_window(const LoopContext& context);
void ombrel_watchdog_loop(const LoopContext& context);
// The live-monitor loop's own state, shared with the acquisition watchdog and the
// page: `state` "idle" (not started), "monitoring" (a monitor runs or is about to),
// "authorization_needed" (waiting for Twitch credentials; no capture is tried) or
// "reconnecting" (waiting `retry_seconds` after a failed try), with `detail` the
// reason of the last two. Failed tries back off from 5 s, doubling, to 300 s.
inline constexpr double MONITOR_RETRY_FIRST_SECONDS = 5;
inline constexpr double MONITOR_RETRY_MAX_SECONDS = 300;
nlohmann::json live_monitor_loop_status();
void reset_live_monitor_loop_status();
// The capture status record for the page, with the loop's state added as
// `loop_state` and `loop_detail` when the loop is waiting for something.
nlohmann::json with_monitor_loop_state(nlohmann::json live_status);
// "Run auth ..." hints in a printed line, written as commands of `corvane`.
std::string with_corvane_hints(std::string text);

// One live-monitor pass; returns the delay before the next.
double live_monitor_pass(const LoopContext& context);
void live_monitor_loop(const LoopContext& context);
void stream_collection_loop(const LoopContext& context);
// One stream-collection pass (after the readiness phase).
void stream_collection_pass(const LoopContext& context);

// Counts consecutive reasons; two in a row stop the service.
class WatchdogCount {
 public:
  // True when this reason makes the second in a row.
  bool record(const std::optional<std::string>& reason) {
    count_ = reason ? count_ + 1 : 0;
    return count_ >= 2;
  }

 private:
  int count_ = 0;
};

// Ends the service from a watchdog's thread: prints the line, sets the event and
// stops the server.
using ServiceStopper = std::function<void(const std::string& line)>;
void acquisition_watchdog_loop(const LoopContext& context, const std::function<bool()>& monitor_alive,
                               const ServiceStopper& stop);
void short_worker_watchdog_loop(const LoopContext& context, const std::function<bool()>& worker_alive,
                                const ServiceStopper& stop);

// Runs the service; returns after a watchdog stop. An interrupt leaves as
// platform::Interrupted once the event is set and the socket closed. Start-up
// failures (store, bind) are thrown before any thread starts.
void serve(const ServiceOptions& options, const ServiceOperations& operations = default_service_operations());

}  // namespace corvane::dashboard
