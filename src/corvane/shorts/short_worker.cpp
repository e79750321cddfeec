// The background short worker: status record, heartbeat runner, cycle, schedule
// and the repair of work a stopped process left half done.
#include "corvane/shorts/short_worker.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "corvane/shorts/candidate_enrichment.h"
#include "corvane/shorts/candidates.h"
#include "corvane/shorts/card_matching.h"
#include "corvane/shorts/production_owner.h"
#include "corvane/shorts/projects.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/shorts/publish_metrics.h"
#include "corvane/store/connect.h"
#include "corvane/store/settings.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

using nlohmann::json;

namespace {

// After a cycle throws, the operations that were due come due again this many seconds after the
// cycle's start, instead of after their full interval.
constexpr double kFailedCycleRetrySeconds = 60;
// While a live capture is open, scan and enrichment are put off by this long, so the loop looks
// again five minutes later even when the scan interval is hours.
constexpr double kLiveDeferralSeconds = 300;
constexpr double kStartupTimeoutSeconds = 300;
constexpr double kCycleTimeoutSeconds = SHORT_WORKER_CYCLE_TIMEOUT_SECONDS;

// Guards the record behind status_record(), which the worker loop writes and worker_status() reads
// from other threads.
std::mutex status_mutex;
// Bumped by every change of the status record (read without the lock).
std::atomic<std::uint64_t> status_changes{0};

// Every key exists from the start with null as "not yet", so readers can index the record without
// checking which stages have run.
json fresh_status() {
  return {{"running", false},           {"started_at", nullptr},       {"heartbeat_at", nullptr},
          {"last_cycle_at", nullptr},   {"last_scan_at", nullptr},     {"last_enrichment_at", nullptr},
          {"last_metrics_at", nullptr}, {"current_stage", nullptr},    {"stage_started_at", nullptr},
          {"stage_timeout_seconds", nullptr}, {"last_error", nullptr}, {"last_result", nullptr}};
}

// Built on first use. Callers must hold status_mutex for as long as they use the returned
// reference.
json& status_record() {
  static json record = fresh_status();
  return record;
}

// The one path for changes while the worker runs: lock, change, then count, so the counter moves
// only after the record has. The mutex is not recursive, so the change must not call with_status
// or worker_status itself, and it should stay short because status readers wait on it.
template <typename F>
void with_status(F&& change) {
  std::lock_guard<std::mutex> lock(status_mutex);
  change(status_record());
  ++status_changes;
}

// The three fields go together: worker_status skips its timeout check once current_stage is null,
// and a leftover stage_started_at would still be reported as a growing stage age.
void clear_stage(json& s) {
  s["current_stage"] = nullptr;
  s["stage_started_at"] = nullptr;
  s["stage_timeout_seconds"] = nullptr;
}

// Whole seconds since the stamp, cut rather than rounded: 12.9 gives 12. A stamp ahead of the
// clock gives 0, not a negative age, and a null or unreadable stamp gives no age at all, which
// worker_status treats as unhealthy where it needs one.
std::optional<long long> age_seconds(const json& stamp, const store::Instant& now) {
  if (!stamp.is_string()) return std::nullopt;
  const auto at = store::parse_datetime(stamp.get<std::string>());
  if (!at) return std::nullopt;
  const double age = std::trunc(store::seconds_between(*at, now));
  return std::max(0LL, static_cast<long long>(age));
}

// The schedule settings keep the clock's fraction of a second.
std::string schedule_time(const store::Instant& t) { return store::isoformat(store::to_utc(t)); }

// One scheduled operation: its name in the schedule JSON, the settings key holding its last run,
// and the smallest interval in seconds that restore_worker_schedule accepts for it.
struct Operation {
  const char* name;
  const char* key;
  double least_interval;
};
// The order is a contract: index 0, 1 and 2 mean scan, enrichment and metrics in
// restore_worker_schedule's intervals and in worker_loop's next and due arrays. Reordering here
// without changing those mixes up the schedules.
constexpr Operation kOperations[] = {
    {"scan", SHORT_WORKER_LAST_SCAN_AT, 300},
    {"enrichment", SHORT_WORKER_LAST_ENRICHMENT_AT, 60},
    {"metrics", SHORT_WORKER_LAST_METRICS_AT, 300},
};

void name_this_thread(const std::string& name) {
  // Linux allows 16 bytes for a thread name including the terminator and rejects longer ones, so
  // the name is cut to 15. With the "corvane-" prefix that leaves seven characters of the stage.
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

// An empty step counts as one that did not run and gives null, so a caller can supply only the
// steps it needs.
json run_step(const CycleSteps::Step& step, store::Db& db, platform::HttpTransport& transport) {
  return step ? step(db, transport) : json(nullptr);
}

// No value means the step did not run or gave no usable number, which keeps "skipped" apart from a
// real count of 0.
std::optional<long long> count_of(const json& record, const char* key) {
  if (record.is_null()) return std::nullopt;
  return store::safe_int(store::json_member(record, key));
}

json count_or_null(const json& record, const char* key) {
  auto value = count_of(record, key);
  return value ? json(*value) : json(nullptr);
}

// Leaves last_error alone, so the reason a loop ended stays visible after the status turns to
// "stopped".
void finish_loop(json& s) {
  s["running"] = false;
  clear_stage(s);
  s["heartbeat_at"] = store::now_iso();
}

std::size_t list_size(const json& value) { return value.is_array() ? value.size() : 0; }

}  // namespace

// Wraps each operation in the common step signature and fixes its limits. The steps that work on
// the database alone ignore the transport. The lambdas capture nothing, so the returned set can be
// copied and kept freely.
CycleSteps default_cycle_steps() {
  CycleSteps steps;
  steps.collect_metrics = [](store::Db& db, platform::HttpTransport& t) { return collect_published_metrics(db, t, 20); };
  steps.refresh_processing = [](store::Db& db, platform::HttpTransport& t) {
    return refresh_processing_jobs(db, t, 10);
  };
  steps.process_publish = [](store::Db& db, platform::HttpTransport& t) { return process_publish_jobs(db, t, 1); };
  steps.process_projects = [](store::Db& db, platform::HttpTransport& t) {
    return process_selected_projects(db, t, 1);
  };
  steps.scan = [](store::Db& db, platform::HttpTransport&) { return scan_candidates(db, 14, 5, 20); };
  steps.enrichment_cleanup = [](store::Db& db, platform::HttpTransport&) {
    return cleanup_completed_candidate_enrichment(db);
  };
  steps.project_audio_cleanup = [](store::Db& db, platform::HttpTransport&) {
    return cleanup_completed_project_audio(db);
  };
  steps.enrich = [](store::Db& db, platform::HttpTransport& t) { return enrich_candidate_transcripts(db, t, 1); };
  steps.reconcile_cards = [](store::Db& db, platform::HttpTransport&) {
    return reconcile_selected_short_conversation_card_adoptions(db, 50);
  };
  return steps;
}

// Adds the derived health fields to a snapshot of the record. The worker counts as healthy only
// when it is running, its heartbeat is fresh and its stage is within its timeout. With a limit of
// 30 seconds and a heartbeat 40 seconds old, a running worker shows as "stalled"; one that is not
// running shows as "stopped" whatever its ages.
json worker_status(double stale_after_seconds) {
  json copy;
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    // Only the copy is made under the lock; parsing dates and working out ages happens on the
    // copy, so a status reader does not hold up the heartbeat.
    copy = status_record();
  }
  const store::Instant now = store::now_utc();
  const auto heartbeat_age = age_seconds(copy["heartbeat_at"], now);
  const auto stage_age = age_seconds(copy["stage_started_at"], now);
  const double stale = std::max(1.0, stale_after_seconds);
  copy["heartbeat_age_seconds"] = heartbeat_age ? json(*heartbeat_age) : json(nullptr);
  copy["stage_age_seconds"] = stage_age ? json(*stage_age) : json(nullptr);
  copy["stale_after_seconds"] = stale;
  // Between stages there is nothing to time out, so an idle worker is judged by its heartbeat
  // alone. A stage without a readable start or with no positive timeout counts as unhealthy.
  bool stage_healthy = true;
  if (!copy["current_stage"].is_null()) {
    const long long timeout = store::safe_int(copy["stage_timeout_seconds"]).value_or(0);
    stage_healthy = stage_age && timeout > 0 && *stage_age <= timeout;
  }
  const bool running = copy["running"].is_boolean() && copy["running"].get<bool>();
  const bool healthy = running && heartbeat_age && static_cast<double>(*heartbeat_age) <= stale && stage_healthy;
  copy["stage_healthy"] = stage_healthy;
  copy["healthy"] = healthy;
  copy["status"] = healthy ? "running" : (running ? "stalled" : "stopped");
  return copy;
}

// Lets a watcher notice a change by comparing two readings without taking the lock or copying the
// record. The number itself has no meaning beyond being different.
std::uint64_t worker_status_changes() { return status_changes.load(); }

// Runs the operation on its own thread while the calling thread keeps the heartbeat fresh, then
// returns its result or rethrows its exception here. The timeout is only recorded for
// worker_status to judge; it does not cut the operation short. A shutdown request does not either:
// it changes the stage name and the wait goes on until the operation ends.
json run_with_heartbeat(const std::function<json()>& operation, const WorkerShutdown& shutdown,
                        const std::string& stage, double heartbeat_interval_seconds, double stage_timeout_seconds) {
  with_status([&](json& s) {
    const std::string now = store::now_iso();
    s["current_stage"] = stage;
    s["stage_started_at"] = now;
    s["heartbeat_at"] = now;
    s["stage_timeout_seconds"] = std::max(1.0, stage_timeout_seconds);
  });
  // The thread may outlive this call only when the process is ending; it owns
  // what it touches.
  auto result = std::make_shared<std::promise<json>>();
  // The future is taken before the thread starts, so the caller holds its end before a result can
  // arrive.
  std::future<json> done = result->get_future();
  std::string thread_name = "corvane-";
  thread_name += stage;
  std::thread([operation, result, thread_name] {
    name_this_thread(thread_name);
    try {
      result->set_value(operation());
    } catch (...) {
      // An exception leaving a thread's function would terminate the process. Storing it in the
      // promise hands it to done.get() on the calling thread instead.
      result->set_exception(std::current_exception());
    }
  }).detach();

  // The floor of 50 milliseconds keeps a zero or negative interval from turning the wait into a
  // busy loop that hammers the status lock.
  const auto interval = std::chrono::duration<double>(std::max(0.05, heartbeat_interval_seconds));
  bool stopping = false;
  while (done.wait_for(interval) != std::future_status::ready) {
    // Asked before the status lock is taken, so the shutdown callback does not run under it. Once
    // it has answered true it is not asked again, and the "-stopping" name is set a single time.
    const bool now_stopping = !stopping && shutdown.is_set && shutdown.is_set();
    with_status([&](json& s) {
      s["heartbeat_at"] = store::now_iso();
      if (now_stopping) s["current_stage"] = stage + "-stopping";
    });
    stopping = stopping || now_stopping;
  }
  // The stage is cleared before done.get(), which may throw; the other way round, a failed
  // operation would leave its stage showing as current.
  with_status([](json& s) {
    clear_stage(s);
    s["heartbeat_at"] = store::now_iso();
  });
  return done.get();
}

// Both the capture run and its stream must be without an end time, with null and empty text
// treated alike. A run left open on a stream that has ended therefore does not hold the worker
// back.
bool active_live_capture(store::Db& db) {
  return db
      .query_one(
          "SELECT 1 FROM live_capture_runs r JOIN streams s ON s.id = r.stream_id"
          " WHERE COALESCE(r.ended_at, '') = '' AND COALESCE(s.ended_at, '') = '' LIMIT 1")
      .has_value();
}

// Tells the loop whether to run a cycle although no operation is due. Each clause asks for work
// that can move now: a job in an unknown remote state counts only with a remote id, and a queued
// job only when its project has reached a rendered status and has an output path. Looser clauses
// would start a cycle after every idle wait for jobs that cannot advance.
bool immediate_work_pending(store::Db& db) {
  return db
      .query_one(
          "SELECT 1 WHERE EXISTS (SELECT 1 FROM short_projects WHERE status = 'selected')"
          " OR EXISTS (SELECT 1 FROM short_publish_jobs WHERE status = 'processing')"
          " OR EXISTS (SELECT 1 FROM short_publish_jobs WHERE status = 'remote_state_unknown'"
          "            AND COALESCE(remote_id, '') <> '')"
          " OR EXISTS (SELECT 1 FROM short_publish_jobs j JOIN short_projects p ON p.id = j.project_id"
          "            WHERE j.status = 'queued'"
          "            AND p.status IN ('rendered', 'publishing', 'partially_published', 'published')"
          "            AND COALESCE(p.output_path, '') <> '')")
      .has_value();
}

namespace {

// A busy project nothing works on any more goes back to the operator: what its
// owner left running is ended, its half-written files are removed, and it waits
// "blocked" for a retry. The update repeats the busy statuses, so a project that
// moved on meanwhile is left alone.
std::int64_t take_back_project(store::Db& db, const std::string& id, const std::string& now) {
  discard_partial_production(id);
  return db.execute(
      "UPDATE short_projects SET status = 'blocked', error = ?, updated_at = ?"
      " WHERE id = ? AND status IN ('preparing', 'downloaded', 'transcribing', 'rendering')",
      {MSG_PROJECT_INTERRUPTED, now, id});
}

}  // namespace

// Called at the start of each cycle, so only a project whose owner is known to be gone is taken.
// An unknown owner is left for recover_interrupted, which also weighs age. Returns how many
// projects were really changed, not how many were found.
std::int64_t take_back_abandoned_projects(store::Db& db) {
  const std::string now = store::now_iso();
  std::vector<std::string> taken;
  for (const auto& row : db.query("SELECT id FROM short_projects"
                                  " WHERE status IN ('preparing', 'downloaded', 'transcribing', 'rendering')")) {
    const std::string id = row["id"].as_text();
    if (production_owner_state(id) == OwnerState::gone && take_back_project(db, id, now) > 0) taken.push_back(id);
  }
  if (taken.empty()) return 0;
  // Committed before the publish statuses are refreshed, so a failure in a refresh does not undo
  // the projects already taken back.
  db.commit();
  for (const auto& id : taken) refresh_project_publish_status(db, id);
  return static_cast<std::int64_t>(taken.size());
}

// Puts work left by a stopped process into a state that can be picked up again. The age limit is
// at least five minutes: a call with 2 still uses a cutoff 300 seconds back. worker_loop runs it
// once, before its first cycle.
json recover_interrupted(store::Db& db, double stale_minutes) {
  const store::Instant cutoff = store::add_seconds(store::now_utc(), -60.0 * std::max(5.0, stale_minutes));
  auto is_stale = [&](const store::Value& updated) {
    const auto at = store::parse_datetime(updated.text_or_null());
    // A row whose time is missing or unreadable counts as stale, since otherwise it could never
    // age past the cutoff and would stay busy for good.
    return !at || store::seconds_between(*at, cutoff) >= 0;
  };
  const std::string now = store::now_iso();
  std::int64_t projects = 0;
  for (const auto& row : db.query("SELECT id, updated_at FROM short_projects"
                                  " WHERE status IN ('preparing', 'downloaded', 'transcribing', 'rendering')")) {
    // A recorded owner decides: gone is reclaimed at once, running is left alone.
    const std::string id = row["id"].as_text();
    const OwnerState owner = production_owner_state(id);
    // Age matters only when the owner is unknown. A running owner protects even an old row, and a
    // gone owner releases even one updated a second ago.
    if (owner == OwnerState::running || (owner == OwnerState::unknown && !is_stale(row["updated_at"]))) continue;
    projects += take_back_project(db, id, now);
  }
  std::int64_t jobs = 0;
  // Uploads are judged by age alone. They become "remote_state_unknown" rather than "queued",
  // because an upload cut off midway may have arrived and queueing it again could send it twice.
  // The update repeats the status so a job that has finished meanwhile keeps its result.
  for (const auto& row : db.query("SELECT id, updated_at FROM short_publish_jobs WHERE status = 'uploading'")) {
    if (!is_stale(row["updated_at"])) continue;
    jobs += db.execute(
        "UPDATE short_publish_jobs SET status = 'remote_state_unknown', error = ?, updated_at = ?"
        " WHERE id = ? AND status = 'uploading'",
        {MSG_UPLOAD_INTERRUPTED, now, row["id"]});
  }
  db.commit();
  refresh_project_publish_statuses(db);
  return {{"projects", projects}, {"publish_jobs", jobs}};
}

// The checks run in order of precedence. With 900 configured: a deferred cycle gives 300, a cycle
// that enriched at least one candidate gives 60 so a backlog keeps moving, and one that found
// nothing gives 900. A configured value below 60 is raised to 60.
double next_enrichment_delay_seconds(const json& result, double configured_seconds) {
  if (store::json_truthy(store::json_member(result, "deferred_for_live_stream"))) return kLiveDeferralSeconds;
  if (count_of(store::json_member(result, "candidate_enrichment"), "enriched").value_or(0) >= 1) return 60;
  return std::max(60.0, configured_seconds);
}

// Rebuilds the due times from the stored last runs, so a restart neither repeats recent work nor
// waits a full interval again. With an interval of 300 seconds and a last run at 10:00, a start at
// 10:02 gives 10:05, while a start at 10:20 gives 10:20.
json restore_worker_schedule(store::Db& db, const std::optional<store::Instant>& now_value, double scan_interval,
                             double enrichment_interval, double metrics_interval) {
  const store::Instant now = now_value ? *now_value : store::now_utc();
  const double intervals[] = {scan_interval, enrichment_interval, metrics_interval};
  json out = json::object();
  std::optional<store::Instant> latest;
  json latest_text = nullptr;
  for (std::size_t i = 0; i < std::size(kOperations); ++i) {
    const Operation& op = kOperations[i];
    const double interval = std::max(op.least_interval, intervals[i]);
    const auto stored = store::get_setting(db, op.key);
    const auto at = store::parse_datetime(stored);
    // A last run in the future, as after the clock was set back, is treated like a missing one and
    // makes the operation due now. Trusting it would postpone the operation until the clock caught
    // up.
    if (!at || store::seconds_between(now, *at) > 0) {
      out[op.name] = {{"last_at", nullptr}, {"next_at", schedule_time(now)}};
      continue;
    }
    store::Instant next = store::add_seconds(*at, interval);
    // An overdue time is moved up to now, so next_at never lies in the past.
    if (store::seconds_between(next, now) > 0) next = now;
    out[op.name] = {{"last_at", *stored}, {"next_at", schedule_time(next)}};
    // No cycle time is stored on its own; the newest of the accepted last runs stands in for it.
    if (!latest || store::seconds_between(*latest, *at) > 0) {
      latest = *at;
      latest_text = *stored;
    }
  }
  out["last_cycle_at"] = latest_text;
  return out;
}

// Stamps only the operations that left a result, all with the same time, and returns what it wrote
// so the loop can show it. A deferred cycle writes nothing, so after a restart its work is still
// due by the old stamps.
json persist_worker_schedule(store::Db& db, const json& result, const std::optional<store::Instant>& completed) {
  json written = json::object();
  if (store::json_truthy(store::json_member(result, "deferred_for_live_stream"))) return written;
  const std::string at = schedule_time(completed ? *completed : store::now_utc());
  auto write = [&](const char* name, const char* key) {
    store::set_setting(db, key, at);
    written[name] = at;
  };
  if (!store::json_member(result, "candidate_scan").is_null()) write("scan", SHORT_WORKER_LAST_SCAN_AT);
  if (!store::json_member(result, "candidate_enrichment").is_null()) {
    write("enrichment", SHORT_WORKER_LAST_ENRICHMENT_AT);
  }
  // run_cycle leaves metrics null when the step was skipped or gave null, while an empty list
  // means it ran and found nothing, which still counts as a run.
  if (store::json_member(result, "metrics").is_array()) write("metrics", SHORT_WORKER_LAST_METRICS_AT);
  return written;
}

// Runs one pass in a fixed order. The flags control only metrics, scan and enrichment; publishing,
// projects and card reconciliation run in every pass that is not deferred. An exception from a
// step leaves the function at once, and the steps after it do not run.
json run_cycle(store::Db& db, platform::HttpTransport& transport, bool scan, bool enrich, bool metrics,
               const std::optional<CycleSteps>& given_steps) {
  json result = {{"projects", json::array()},
                 {"publish_jobs", json::array()},
                 {"processing_jobs", json::array()},
                 {"candidate_scan", nullptr},
                 {"candidate_enrichment", nullptr},
                 {"conversation_card_reconciliation", nullptr},
                 {"enrichment_cleanup", nullptr},
                 {"project_audio_cleanup", nullptr},
                 {"metrics", nullptr},
                 {"deferred_for_live_stream", false}};
  // Before anything else, and during a live stream too: a preparation whose
  // process died leaves tools running beside the stream until it is taken back.
  take_back_abandoned_projects(db);
  if (active_live_capture(db)) {
    result["deferred_for_live_stream"] = true;
    return result;
  }
  // Given steps replace the defaults as a whole; an empty one is not filled in from them.
  const CycleSteps steps = given_steps ? *given_steps : default_cycle_steps();
  auto as_list = [](json value) { return value.is_array() ? value : json::array(); };
  if (metrics) {
    json collected = run_step(steps.collect_metrics, db, transport);
    // Null is kept instead of being turned into an empty list, because persist_worker_schedule
    // would otherwise record a run that did not happen.
    result["metrics"] = collected.is_null() ? json(nullptr) : as_list(collected);
  }
  result["processing_jobs"] = as_list(run_step(steps.refresh_processing, db, transport));
  // Publishing comes before projects, so a project that becomes ready in this pass has its queued
  // job handled in a later one; immediate_work_pending keeps that from waiting for the next due
  // operation.
  result["publish_jobs"] = as_list(run_step(steps.process_publish, db, transport));
  result["projects"] = as_list(run_step(steps.process_projects, db, transport));
  if (scan) result["candidate_scan"] = run_step(steps.scan, db, transport);
  if (enrich) {
    result["enrichment_cleanup"] = run_step(steps.enrichment_cleanup, db, transport);
    result["project_audio_cleanup"] = run_step(steps.project_audio_cleanup, db, transport);
    result["candidate_enrichment"] = run_step(steps.enrich, db, transport);
  }
  result["conversation_card_reconciliation"] = run_step(steps.reconcile_cards, db, transport);
  return result;
}

// Reduces a cycle's result to counts small enough to keep in the status record. The three job
// lists give 0 when empty, while scan, enrichment, cleanup and metrics give null when they did not
// run, so a reader can tell "nothing found" from "not tried".
json summarize_result(const json& result) {
  const json& scan = store::json_member(result, "candidate_scan");
  const json& enrichment = store::json_member(result, "candidate_enrichment");
  const json& enrichment_cleanup = store::json_member(result, "enrichment_cleanup");
  const json& audio_cleanup = store::json_member(result, "project_audio_cleanup");
  const json& metrics = store::json_member(result, "metrics");
  return {
      {"projects_processed", list_size(store::json_member(result, "projects"))},
      {"publish_jobs_processed", list_size(store::json_member(result, "publish_jobs"))},
      {"processing_jobs_checked", list_size(store::json_member(result, "processing_jobs"))},
      {"candidate_count", count_or_null(scan, "candidate_count")},
      {"candidates_enriched", count_or_null(enrichment, "enriched")},
      {"candidate_already_transcribed", count_or_null(enrichment, "already_observed")},
      {"candidate_without_clip_source", count_or_null(enrichment, "no_clip_source")},
      {"candidate_terminal_transcription_failures", count_or_null(enrichment, "terminal_transcription_failures")},
      {"candidate_transcription_retry_waiting", count_or_null(enrichment, "retry_not_due")},
      {"enrichment_files_cleaned", count_or_null(enrichment_cleanup, "files_removed")},
      {"enrichment_bytes_cleaned", count_or_null(enrichment_cleanup, "bytes_removed")},
      {"project_audio_files_cleaned", count_or_null(audio_cleanup, "files_removed")},
      {"project_audio_bytes_cleaned", count_or_null(audio_cleanup, "bytes_removed")},
      {"metric_jobs_checked", metrics.is_array() ? json(metrics.size()) : json(nullptr)},
      {"deferred_for_live_stream", store::json_truthy(store::json_member(result, "deferred_for_live_stream"))},
  };
}

// Runs until shutdown: recover, restore the schedule, then repeat cycles with an idle wait after
// each. A failed cycle is recorded and retried, while an exception outside a cycle ends the loop.
void worker_loop(const std::string& db_path, const WorkerShutdown& shutdown, const WorkerOptions& options) {
  const std::filesystem::path path = store::resolved_db_path(
      db_path.empty() ? std::nullopt : std::optional<std::filesystem::path>(db_path));
  const double idle_wait = std::max(5.0, options.cycle_seconds);
  const double scan_interval = std::max(300.0, options.scan_interval_seconds);
  const double metrics_interval = std::max(300.0, options.metrics_interval_seconds);
  // Filled only when the options bring no transport. Declared outside the try block so it lives as
  // long as the cycles that use the raw pointer; a transport from the options stays the caller's.
  std::unique_ptr<platform::HttpTransport> own_transport;
  platform::HttpTransport* transport = options.transport;
  auto wait = [&](double seconds) { return shutdown.wait ? shutdown.wait(seconds) : false; };
  auto stopped = [&] { return shutdown.is_set && shutdown.is_set(); };

  with_status([](json& s) {
    const std::string now = store::now_iso();
    s["running"] = true;
    s["started_at"] = now;
    s["heartbeat_at"] = now;
    s["stage_started_at"] = now;
    s["current_stage"] = "startup";
    s["stage_timeout_seconds"] = kStartupTimeoutSeconds;
    s["last_error"] = nullptr;
  });
  // Due times of scan, enrichment and metrics.
  store::Instant next[3] = {store::now_utc(), store::now_utc(), store::now_utc()};
  try {
    if (!transport) {
      own_transport = std::make_unique<platform::CurlTransport>();
      transport = own_transport.get();
    }
    bool ended = false;
    if (options.startup_delay_seconds > 0) {
      with_status([&](json& s) {
        s["current_stage"] = "startup_guard";
        s["stage_started_at"] = store::now_iso();
        // A minute more than the planned delay, so the wait itself does not count as a stage that
        // has run over its time.
        s["stage_timeout_seconds"] = options.startup_delay_seconds + 60;
      });
      ended = wait(options.startup_delay_seconds);
    }
    if (!ended) {
      store::Db db = store::connect(path);
      recover_interrupted(db);
      // The raw option values can be passed because restore_worker_schedule applies the same lower
      // limits itself.
      const json schedule = restore_worker_schedule(db, std::nullopt, options.scan_interval_seconds,
                                                    options.enrichment_interval_seconds,
                                                    options.metrics_interval_seconds);
      // The startup connection is closed before the loop; every cycle opens its own on the thread
      // that runs it.
      db.close();
      for (std::size_t i = 0; i < std::size(kOperations); ++i) {
        if (auto at = store::parse_datetime(schedule[kOperations[i].name]["next_at"].get<std::string>())) next[i] = *at;
      }
      with_status([&](json& s) {
        s["last_cycle_at"] = schedule["last_cycle_at"];
        s["last_scan_at"] = schedule["scan"]["last_at"];
        s["last_enrichment_at"] = schedule["enrichment"]["last_at"];
        s["last_metrics_at"] = schedule["metrics"]["last_at"];
        clear_stage(s);
      });
    }

    while (!ended && !stopped()) {
      const store::Instant cycle_time = store::now_utc();
      bool due[3];
      // The moment itself counts as due. The flags are fixed here for the whole round, so the
      // steps that run and the times moved afterwards agree.
      for (int i = 0; i < 3; ++i) due[i] = store::seconds_between(next[i], cycle_time) >= 0;
      if (!due[0] && !due[1] && !due[2]) {
        bool pending = false;
        {
          store::Db reader = store::connect(path, true);
          pending = immediate_work_pending(reader);
        }
        if (!pending) {
          with_status([](json& s) {
            s["heartbeat_at"] = store::now_iso();
            clear_stage(s);
          });
          if (wait(idle_wait)) break;
          continue;
        }
      }
      try {
        // The operation borrows this frame's variables by reference, so they must outlive it;
        // run_with_heartbeat waits for its result before going on.
        const json outcome = run_with_heartbeat(
            [&] {
              store::Db db = store::connect(path);
              json result = run_cycle(db, *transport, due[0], due[1], due[2], options.steps);
              json written = persist_worker_schedule(db, result);
              // The commit comes last, after the cycle and its stamps, so an exception before it
              // leaves the loop to retry what was due.
              db.commit();
              return json{{"result", std::move(result)}, {"written", std::move(written)}};
            },
            shutdown, SHORT_WORKER_CYCLE_STAGE, options.heartbeat_interval_seconds, kCycleTimeoutSeconds);
        const json& result = outcome["result"];
        const json& written = outcome["written"];
        with_status([&](json& s) {
          const std::string now = store::now_iso();
          s["heartbeat_at"] = now;
          s["last_cycle_at"] = now;
          // An operation that did not run keeps the time already shown instead of being reset to
          // null.
          if (written.contains("scan")) s["last_scan_at"] = written["scan"];
          if (written.contains("enrichment")) s["last_enrichment_at"] = written["enrichment"];
          if (written.contains("metrics")) s["last_metrics_at"] = written["metrics"];
          s["last_error"] = nullptr;
          s["last_result"] = summarize_result(result);
        });
        const bool deferred = store::json_truthy(result["deferred_for_live_stream"]);
        // Due times count from the cycle's start, so a long cycle does not push the schedule back
        // by its own length. With an hourly scan starting at 12:00, the next is at 13:00, or at
        // 12:05 if a live stream deferred it.
        if (due[0]) next[0] = store::add_seconds(cycle_time, deferred ? kLiveDeferralSeconds : scan_interval);
        if (due[1]) {
          next[1] = store::add_seconds(cycle_time,
                                       next_enrichment_delay_seconds(result, options.enrichment_interval_seconds));
        }
        if (due[2]) next[2] = store::add_seconds(cycle_time, metrics_interval);
      } catch (const std::exception& error) {
        with_status([&](json& s) {
          s["heartbeat_at"] = store::now_iso();
          clear_stage(s);
          s["last_error"] = error.what();
        });
        for (int i = 0; i < 3; ++i) {
          // Only what was due is moved; the others keep their times. Without this the failed
          // operations would stay due and be tried again after each idle wait.
          if (due[i]) next[i] = store::add_seconds(cycle_time, kFailedCycleRetrySeconds);
        }
      }
      if (wait(idle_wait)) break;
    }
  } catch (const std::exception& error) {
    // Reached by failures outside a cycle, such as opening the database at startup. The loop ends
    // normally with the message kept in last_error.
    with_status([&](json& s) { s["last_error"] = error.what(); });
  } catch (...) {
    // An interrupt passes on, with the status showing the loop has ended.
    with_status(finish_loop);
    throw;
  }
  with_status(finish_loop);
}

namespace testing {
// Puts the record back to its first state and still counts as a change, so a watcher comparing
// worker_status_changes() sees the reset.
void reset_worker_status() {
  std::lock_guard<std::mutex> lock(status_mutex);
  status_record() = fresh_status();
  ++status_changes;
}
}  // namespace testing

}  // namespace corvane::shorts
