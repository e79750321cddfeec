#pragma once
// The background short worker: small cycles of metrics, publish reconciliation,
// one upload, one project, the hourly candidate scan, one transcript and the
// talk-card adoptions, held back while a live stream is captured. It keeps an
// in-memory status with a heartbeat for the dashboard and its watchdog, and the
// completion times of its scheduled operations in settings.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::shorts {

inline constexpr const char* SHORT_WORKER_LAST_SCAN_AT = "SHORT_WORKER_LAST_SCAN_AT";
inline constexpr const char* SHORT_WORKER_LAST_ENRICHMENT_AT = "SHORT_WORKER_LAST_ENRICHMENT_AT";
inline constexpr const char* SHORT_WORKER_LAST_METRICS_AT = "SHORT_WORKER_LAST_METRICS_AT";
inline constexpr const char* SHORT_WORKER_CYCLE_STAGE = "short-worker-cycle";
// The longest a legitimate cycle may take, so the watchdog never stops one: a
// production (two audio extractions of 180 s and two browser transcriptions of
// 1800 s, the second one conservative, captions 60 s, the render 900 s) and one
// candidate enrichment (extraction 180 s, browser 600 s, media signals 120 s), with
// an hour more for downloads, the upload and the store.
inline constexpr double SHORT_WORKER_LONGEST_MEDIA_SECONDS = 2 * (180 + 1800) + 60 + 900 + 180 + 600 + 120;
inline constexpr double SHORT_WORKER_CYCLE_TIMEOUT_SECONDS = SHORT_WORKER_LONGEST_MEDIA_SECONDS + 3600;
inline constexpr std::string_view MSG_PROJECT_INTERRUPTED =
    "Previous media processing stopped unexpectedly; operator retry is required.";
inline constexpr std::string_view MSG_UPLOAD_INTERRUPTED =
    "Upload state is unknown after interruption; verify the platform before retrying.";

// The shutdown signal the loop waits on (the dashboard's shutdown event).
struct WorkerShutdown {
  std::function<bool()> is_set;
  // Waits up to the seconds given; true once the signal is set.
  std::function<bool(double)> wait;
};

// The operations of one cycle. Each gets the cycle's connection and transport.
struct CycleSteps {
  using Step = std::function<nlohmann::json(store::Db&, platform::HttpTransport&)>;
  Step collect_metrics, refresh_processing, process_publish, process_projects, scan, enrichment_cleanup,
      project_audio_cleanup, enrich, reconcile_cards;
};
// The real operations, with the cycle's limits.
CycleSteps default_cycle_steps();

struct WorkerOptions {
  double cycle_seconds = 15;
  double scan_interval_seconds = 3600;
  double enrichment_interval_seconds = 300;
  double metrics_interval_seconds = 900;
  double heartbeat_interval_seconds = 15;
  double startup_delay_seconds = 0;
  // Nothing: a transport of the loop's own.
  platform::HttpTransport* transport = nullptr;
  std::optional<CycleSteps> steps;
};

// Runs until the shutdown signal is set. The path is resolved as the store resolves it.
void worker_loop(const std::string& db_path, const WorkerShutdown& shutdown, const WorkerOptions& options = {});

nlohmann::json worker_status(double stale_after_seconds = 90);
// Changes whenever the status record does; worker_status differs otherwise only
// by the clock.
std::uint64_t worker_status_changes();

nlohmann::json run_cycle(store::Db& db, platform::HttpTransport& transport, bool scan_candidates = false,
                         bool enrich_candidates = false, bool collect_metrics = false,
                         const std::optional<CycleSteps>& steps = std::nullopt);
nlohmann::json summarize_result(const nlohmann::json& result);

// Runs the operation on a thread of its own while keeping the heartbeat; returns
// its value or throws its error. Neither the time-out nor a shutdown stops it.
nlohmann::json run_with_heartbeat(const std::function<nlohmann::json()>& operation, const WorkerShutdown& shutdown,
                                  const std::string& stage, double heartbeat_interval_seconds = 15,
                                  double stage_timeout_seconds = 3600);

bool active_live_capture(store::Db& db);
bool immediate_work_pending(store::Db& db);
// {projects, publish_jobs}: the numbers changed.
nlohmann::json recover_interrupted(store::Db& db, double stale_minutes = 60);
// Every cycle, first: the busy projects whose recorded owner process is gone are
// taken back as the recovery does (their tools ended, "blocked" for a retry).
// Returns how many.
std::int64_t take_back_abandoned_projects(store::Db& db);
double next_enrichment_delay_seconds(const nlohmann::json& result, double configured_seconds);
// {scan|enrichment|metrics: {last_at, next_at}, last_cycle_at}.
nlohmann::json restore_worker_schedule(store::Db& db, const std::optional<store::Instant>& now = std::nullopt,
                                       double scan_interval_seconds = 3600, double enrichment_interval_seconds = 300,
                                       double metrics_interval_seconds = 900);
// {scan|enrichment|metrics: the time written}; only what the cycle ran.
nlohmann::json persist_worker_schedule(store::Db& db, const nlohmann::json& result,
                                       const std::optional<store::Instant>& completed = std::nullopt);

namespace testing {
// Back to the state before any start.
void reset_worker_status();
}  // namespace testing

}  // namespace corvane::shorts
