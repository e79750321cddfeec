// The dashboard service's start-up, its background loops and their watchdogs.
#include "corvane/dashboard/service.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "corvane/dashboard/daily_refresh.h"
#include "corvane/dashboard/message_pages.h"
#include "corvane/dashboard/request_protection.h"
#include "corvane/dashboard/routes.h"
#include "corvane/dashboard/service_detail.h"
#include "corvane/live/capture_lease.h"
#include "corvane/live/live_monitor.h"
#include "corvane/live/stream_collection.h"
#include "corvane/reports/live_monitor_report.h"
#include "corvane/shorts/short_worker.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/interrupt.h"
#include "corvane/platform/process.h"
#include "corvane/platform/threads.h"
#include "corvane/signals/dashboard_discovery.h"
#include "corvane/signals/ombrel.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/experiments.h"
#include "corvane/twitch/eventsub_listener.h"
#include "corvane/twitch/helix_client.h"
#include "corvane/twitch/token_refusal.h"

namespace corvane::dashboard {
namespace {
// Held by print_line for a whole line plus its flush. Without it, the separate writes of two
// threads could mix on one line.
std::mutex g_print_mutex;
}  // namespace

namespace service_detail {

using nlohmann::json;

// Background lines come from several threads; each is written whole and flushed.
void print_line(const std::string& line) {
  std::lock_guard lock(g_print_mutex);
  std::cout << line << "\n";
  std::cout.flush();
}

// The result is a reference, so the passes below keep the record in a named local for as long as
// they use what they looked up.
const json& member(const json& record, std::string_view key) { return store::json_member(record, key); }

// Gives log text without JSON quotes: a string comes back as it is, null as "", and anything else
// as its JSON form, so 42 becomes "42" and true becomes "true". Callers treat the empty result as
// "nothing to show".
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// Where safe_int yields no value the count is 0, so a log line can be built from a result that
// lacks the field.
std::int64_t count_of(const json& value) { return store::safe_int(value).value_or(0); }

// Sampling has a floor of 10 seconds: an option of 3 gives 10, while 60 stays 60.
std::int64_t sample_seconds(const ServiceOptions& options) { return std::max<std::int64_t>(10, options.live_sample_seconds); }

}  // namespace service_detail

namespace {

using nlohmann::json;
using namespace service_detail;

// Removes trailing spaces and tabs only; a trailing newline stays. The watchdog line below needs
// it because it puts a space before a detail that may be empty.
std::string rstrip(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// A monitor that waits for Twitch authorization captures nothing, so the work that
// yields to a capture (daily refresh, dashboard-export imports) treats it as off;
// otherwise a new user without authorization would never get either.
bool monitor_may_capture(const LoopContext& context) {
  // serve has already turned this option off when no monitor operation was supplied, so the loop
  // status is consulted only for a monitor that really runs.
  if (!context.options.live_monitor) return false;
  // Any other state counts as a possible capture, "reconnecting" included, so the background work
  // keeps yielding while the monitor is between tries.
  return live_monitor_loop_status()["state"] != "authorization_needed";
}

// A refresh on a fresh connection; "busy" is another refresh still running.
void run_one_refresh(const LoopContext& context) {
  // A failure is logged and goes no further, so daily_refresh_loop survives it and tries again
  // after its next wait.
  try {
    store::connection_scope(context.options.db_path, [&](store::Db& db) { context.ops->refresh_daily_data(db); });
  } catch (const std::exception& e) {
    print_line(std::string("Background daily refresh failed: ") + e.what());
  }
}

}  // namespace

// ---- shutdown event -------------------------------------------------------------------

void ShutdownEvent::set() {
  {
    // The flag changes under the mutex that waiters hold while testing it. Otherwise a waiter
    // could see false, miss the notification and then sleep on.
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  // Sent after the lock is released, so woken threads do not at once block on it, and to all
  // waiters, because several loops sleep on the same event.
  changed_.notify_all();
}

bool ShutdownEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

// An interruptible sleep for the loops: true means shutdown was requested, false that the time ran
// out first. Without a duration it returns only on shutdown.
bool ShutdownEvent::wait(std::optional<double> seconds) {
  std::unique_lock lock(mutex_);
  if (!seconds) {
    changed_.wait(lock, [&] { return set_; });
    return true;
  }
  // A negative duration becomes zero, which just tests the flag. The predicate makes wait_for
  // ignore spurious wake-ups and return at once if the event was set before the call.
  const auto span = std::chrono::duration<double>(std::max(0.0, *seconds));
  return changed_.wait_for(lock, span, [&] { return set_; });
}

// ---- operations ------------------------------------------------------------------------

ServiceOperations default_service_operations() {
  // serve and the loops test many of these callables before use, so a caller can leave one empty
  // to drop that piece of work. For example, without import_dashboard_files no import thread is
  // started.
  ServiceOperations ops;
  ops.live_capture_status = [](store::Db& db) { return live::live_capture_status(db); };
  ops.monitor_live = [](store::Db& db, const MonitorRequest& request) {
    // Each call builds its own transport, so the loops, which run on different threads, do not
    // share one.
    platform::CurlTransport http;
    live::MonitorOptions options;
    options.include_chat = request.capture_chat;
    options.use_eventsub = request.eventsub;
    options.sample_seconds = request.sample_seconds;
    // An empty address leaves the default of the options in place instead of overwriting it with
    // an empty string.
    if (!request.recent_url.empty()) options.ombrel_url = request.recent_url;
    options.auto_finish = request.auto_finish;
    options.retry_failed_start = request.retry_failed_start;
    // The same reason that end_background_work passes when it closes leftover capture runs, so
    // both ways of ending a run on shutdown give one explanation.
    options.interrupted_stop_reason = SERVICE_STOPPED_REASON;
    return live::monitor_live(db, http, options);
  };
  ops.release_owned_capture_runs = [](store::Db& db, std::string_view reason) {
    live::release_owned_capture_runs(db, reason);
  };
  ops.finish_completed_experiment = [](store::Db& db, std::string_view note, std::int64_t min_end_age_seconds) {
    return live::finish_completed_experiment(db, std::nullopt, std::string(note),
                                             static_cast<double>(min_end_age_seconds));
  };
  ops.write_live_monitor_reports = [](json& result) { reports::write_live_monitor_reports(result); };
  ops.twitch_authorization_problem = [](store::Db& db) -> std::optional<std::string> {
    // The checks run from the most basic requirement upwards and the first problem found is the
    // one reported. No value means authorization has no known problem.
    if (!twitch::load_credentials(db)) return "Twitch credentials are not configured. Run corvane auth status.";
    // Credentials Twitch refused wait for new ones just as missing ones do.
    if (const auto refusal = twitch::token_refusal(db)) {
      return with_corvane_hints(twitch::token_refusal_message(*refusal));
    }
    if (!twitch::broadcaster_id_for_eventsub(db, std::nullopt)) {
      return "No broadcaster id configured. Run corvane auth validate.";
    }
    return std::nullopt;
  };
  ops.short_worker_loop = [](const std::string& db_path, ShutdownEvent& shutdown, double start_delay_seconds) {
    shorts::WorkerShutdown signal;
    // Both callbacks hold the event by reference, so it must outlive worker_loop. serve ensures
    // this by passing the event inside the shared state that the worker thread keeps alive.
    signal.is_set = [&shutdown] { return shutdown.is_set(); };
    signal.wait = [&shutdown](double seconds) { return shutdown.wait(seconds); };
    shorts::WorkerOptions options;
    options.startup_delay_seconds = start_delay_seconds;
    shorts::worker_loop(db_path, signal, options);
  };
  ops.short_worker_status = [] { return shorts::worker_status(); };
  ops.supersede_expired_unbound_experiments = [](store::Db& db) {
    return strategy::supersede_expired_unbound_experiments(db);
  };
  ops.reconcile_stream_collections = [](store::Db& db, const ReconcileRequest& request) {
    platform::CurlTransport http;
    live::ReconcileOptions options;
    if (!request.recent_url.empty()) options.ombrel_url = request.recent_url;
    options.lookback_hours = static_cast<double>(request.lookback_hours);
    options.retry_after_seconds = request.retry_after_seconds;
    options.max_attempts = request.max_attempts;
    return live::reconcile_stream_collections(db, http, options);
  };
  // Kept from pass to pass: a file dated in the future settles once it stays unchanged.
  ops.import_dashboard_files = [watch = std::make_shared<signals::DashboardFileWatch>()](store::Db& db) {
    // The watch is held by shared_ptr because std::function needs a copyable callable. Copies of
    // the operations, such as the one serve makes, therefore go on using the same watch.
    return signals::to_json(signals::import_discovered_dashboard_files(db, std::nullopt, 30, 80, watch.get()));
  };
  ops.restore_daily_refresh_status = [](store::Db& db) { restore_daily_refresh_status(db); };
  ops.startup_daily_refresh_is_due = [](store::Db& db) { return startup_daily_refresh_is_due(db); };
  ops.next_daily_refresh_wait_seconds = [](double interval) {
    return static_cast<double>(next_daily_refresh_wait_seconds(interval));
  };
  ops.automatic_daily_refresh_is_safe = [](store::Db& db) { return automatic_daily_refresh_is_safe(db, true); };
  ops.refresh_daily_data = [](store::Db& db) { return refresh_daily_data(db); };
  ops.daily_refresh_status = [] { return daily_refresh_status(); };
  // Both counters only grow, so their sum changes whenever either does.
  ops.health_inputs_version = [] { return shorts::worker_status_changes() + daily_refresh_status_changes(); };
  ops.ensure_viewer_running = [](double start_wait_seconds) {
    platform::CurlTransport http;
    return signals::ensure_viewer_running(http, signals::default_recent_url(), std::nullopt, start_wait_seconds);
  };
  return ops;
}

// ---- dashboard-export import ---------------------------------------------------------------

double dashboard_import_pass(const LoopContext& context) {
  const ServiceOperations& ops = *context.ops;
  // The returned delay is in seconds: 300 normally, 15 after a deferral, so an import held back by
  // a capture is tried again soon. An exception leaves whichever value was set before it.
  double delay = 300;
  try {
    json result;
    store::connection_scope(context.options.db_path, [&](store::Db& db) {
      // The database is asked only if the monitor may capture and a safety check was supplied; in
      // every other case the import runs straight away.
      if (monitor_may_capture(context) && ops.automatic_daily_refresh_is_safe &&
          !ops.automatic_daily_refresh_is_safe(db)) {
        // Shaped like a real result with no rows, errors or waiting files, so the reporting below
        // prints nothing for a deferred pass.
        result = {{"status", "deferred"}, {"imported_rows", 0}, {"errors", json::array()}};
        delay = 15;
      } else {
        result = ops.import_dashboard_files(db);
      }
    });
    const std::int64_t rows = count_of(member(result, "imported_rows"));
    // A missing or non-array field counts as zero entries here and for the waiting files, so
    // size() is never taken from a null or a scalar.
    const json& errors = member(result, "errors");
    const std::size_t error_count = errors.is_array() ? errors.size() : 0;
    const json& waiting = member(result, "waiting");
    const std::size_t waiting_count = waiting.is_array() ? waiting.size() : 0;
    // A pass that found nothing to report stays silent; otherwise the log would gain a line every
    // five minutes.
    if (rows > 0 || error_count > 0 || waiting_count > 0) {
      std::string line = "Background dashboard import: new_rows=" + std::to_string(rows);
      line += " recognized_files=" + std::to_string(count_of(member(result, "recognized_files")));
      line += " errors=" + std::to_string(error_count);
      // A file that waits says which and why, so an export that never comes in is no mystery.
      if (waiting_count > 0) {
        line += " waiting=" + std::to_string(waiting_count);
        // Caps the line length. With five waiting files the text is " waiting=5 (a: r1; b: r2; c:
        // r3; 2 more)"; with three or fewer there is no "more" part.
        constexpr std::size_t kNamed = 3;
        for (std::size_t i = 0; i < waiting_count && i < kNamed; ++i) {
          line += i == 0 ? " (" : "; ";
          line += text_of(member(waiting[i], "path")) + ": " + text_of(member(waiting[i], "reason"));
        }
        if (waiting_count > kNamed) line += "; " + std::to_string(waiting_count - kNamed) + " more";
        line += ")";
      }
      print_line(line);
    }
  } catch (const std::exception& e) {
    print_line(std::string("Background dashboard import failed: ") + e.what());
  }
  return delay;
}

void dashboard_import_loop(const LoopContext& context) {
  // The first pass runs at once and the wait comes after it. A shutdown during the wait ends the
  // loop without another pass.
  while (!context.shutdown->is_set()) {
    const double delay = dashboard_import_pass(context);
    if (context.shutdown->wait(delay)) return;
  }
}

// ---- daily refresh ---------------------------------------------------------------------------

bool wait_for_refresh_window(const LoopContext& context) {
  // With no monitor or no safety check there is nothing to yield to, so the answer depends on
  // shutdown alone. Throughout this function true means the refresh may run and false means the
  // service is stopping.
  if (!context.options.live_monitor || !context.ops->automatic_daily_refresh_is_safe) {
    return !context.shutdown->is_set();
  }
  // Two safe checks in a row, 15 seconds apart, are needed, so a short gap between captures does
  // not start a refresh. The sequence safe, unsafe, safe, safe succeeds only at the fourth check.
  int safe_in_a_row = 0;
  // These two flags limit each message to once per call, since the loop may repeat every 15
  // seconds for hours.
  bool told_failure = false;
  bool told_deferred = false;
  while (!context.shutdown->is_set()) {
    bool safe = false;
    try {
      // A monitor that cannot capture makes the check safe without opening a connection. If the
      // check throws, safe keeps its false value, so an unreadable database defers the refresh.
      safe = !monitor_may_capture(context) || store::connection_scope(context.options.db_path, [&](store::Db& db) {
        return context.ops->automatic_daily_refresh_is_safe(db);
      });
    } catch (const std::exception& e) {
      if (!told_failure) print_line(std::string("Background daily refresh safety check failed: ") + e.what());
      told_failure = true;
    }
    if (safe) {
      if (++safe_in_a_row >= 2) return true;
    } else {
      safe_in_a_row = 0;
      if (!told_deferred) print_line("Background daily refresh deferred until live acquisition is idle.");
      told_deferred = true;
    }
    if (context.shutdown->wait(15)) return false;
  }
  return false;
}

void daily_refresh_loop(const LoopContext& context, bool startup_due) {
  const std::int64_t minutes = context.options.refresh_interval_minutes;
  // Minutes become seconds, so 30 gives 1800. Zero or less gives no interval: the thread then does
  // the start-up refresh, if due, and ends.
  const std::optional<double> interval =
      minutes > 0 ? std::optional<double>(std::max<double>(60, static_cast<double>(minutes) * 60)) : std::nullopt;
  if (startup_due && wait_for_refresh_window(context)) run_one_refresh(context);
  while (interval) {
    // Asked again each round, so the operation can take account of refreshes done in the meantime.
    // Without it the wait is the full interval.
    const double wait = context.ops->next_daily_refresh_wait_seconds
                            ? context.ops->next_daily_refresh_wait_seconds(*interval)
                            : *interval;
    if (context.shutdown->wait(wait)) return;
    if (wait_for_refresh_window(context)) run_one_refresh(context);
  }
}

// ---- comment-viewer watchdog --------------------------------------------------------------------

void ombrel_watchdog_loop(const LoopContext& context) {
  // Holds the last status so that only changes are logged. It starts empty, so the first check
  // always prints a line.
  std::optional<std::string> previous;
  while (!context.shutdown->is_set()) {
    json result;
    try {
      result = context.ops->ensure_viewer_running(10);
      // A result that is not an object is treated as an empty one, which ends up as status
      // "unknown" below.
      if (!result.is_object()) result = json::object();
    } catch (const std::exception& e) {
      // A failed check becomes an ordinary result, so it replaces the published status instead of
      // leaving an old good one on display.
      result = {{"status", "error"}, {"error", e.what()}};
    }
    const std::string status = text_of(member(result, "status")).empty() ? "unknown" : text_of(member(result, "status"));
    const json& error = member(result, "error");
    const json& version = member(result, "app_version");
    // Published on each pass even when the log stays silent, so checked_at shows that the watchdog
    // is still checking.
    update_ombrel_backup_status({{"status", status},
                                 {"available", store::json_truthy(member(result, "available"))},
                                 {"app_version", version},
                                 {"checked_at", store::now_iso()},
                                 {"error", error}});
    if (!previous || *previous != status) {
      // An error takes precedence over the version. A status "running" with version "1.2" prints
      // "OMBREL backup watchdog: running 1.2".
      std::string detail = !text_of(error).empty() ? text_of(error) : text_of(version);
      print_line(rstrip("OMBREL backup watchdog: " + status + " " + detail));
    }
    previous = status;
    if (context.shutdown->wait(300)) return;
  }
}

// ---- stream collection ---------------------------------------------------------------------------

void stream_collection_pass(const LoopContext& context) {
  const ServiceOperations& ops = *context.ops;
  try {
    // Declared outside the connection scope so that reporting happens after the connection is done
    // with. finish stays null when its operation is absent, and the status test below then prints
    // nothing.
    json reconcile, finish;
    std::vector<std::string> superseded;
    store::connection_scope(context.options.db_path, [&](store::Db& db) {
      ReconcileRequest request;
      request.recent_url = signals::default_recent_url();
      // The three steps share one connection and run in this order. If one throws, the later ones
      // are skipped for this pass, and the loop tries them all again 60 seconds later.
      reconcile = ops.reconcile_stream_collections(db, request);
      if (ops.supersede_expired_unbound_experiments) {
        superseded = ops.supersede_expired_unbound_experiments(db);
        // Commits the superseded experiments before the finishing step starts, so a failure there
        // does not undo them.
        if (!superseded.empty()) db.commit();
      }
      if (ops.finish_completed_experiment) {
        finish = ops.finish_completed_experiment(db, "Finished after the stream end confirmation window.",
                                                 STREAM_END_GRACE_SECONDS);
      }
    });
    const json& actions = member(reconcile, "actions");
    if (actions.is_array() && !actions.empty()) {
      std::string line = "Background stream collection: new=" + std::to_string(count_of(member(reconcile, "collected")));
      line += " retry=" + std::to_string(count_of(member(reconcile, "retried")));
      print_line(line);
    }
    if (!superseded.empty()) {
      print_line("Background experiment maintenance: expired_unbound=" + std::to_string(superseded.size()));
    }
    // Only a recorded outcome is announced; any other status would otherwise be repeated every
    // minute.
    if (text_of(member(finish, "status")) == "applied") {
      print_line("Background experiment outcome recorded: " + text_of(member(finish, "outcome_id")));
    }
  } catch (const std::exception& e) {
    print_line(std::string("Background stream collection failed: ") + e.what());
  }
}

void stream_collection_loop(const LoopContext& context) {
  // Collection first waits until this service's own live acquisition is ready, polling every 2
  // seconds. A failing check counts as not ready and is logged once. After the first success
  // readiness is not tested again.
  bool told = false;
  for (;;) {
    bool ready = false;
    try {
      ready = store::connection_scope(context.options.db_path, true, [&](store::Db& db) {
        return owned_live_acquisition_is_ready(db, *context.ops);
      });
    } catch (const std::exception& e) {
      if (!told) print_line(std::string("Background stream collection readiness check failed: ") + e.what());
      told = true;
    }
    if (ready) break;
    if (context.shutdown->wait(2)) return;
  }
  while (!context.shutdown->is_set()) {
    stream_collection_pass(context);
    if (context.shutdown->wait(60)) return;
  }
}

// ---- watchdogs --------------------------------------------------------------------------------------

void acquisition_watchdog_loop(const LoopContext& context, const std::function<bool()>& monitor_alive,
                               const ServiceStopper& stop) {
  // The time allowed for the first heartbeat: five samples, but at least 300 seconds. Sampling
  // every 30 seconds gives 300, every 90 seconds gives 450.
  const double grace = static_cast<double>(std::max<std::int64_t>(300, 5 * context.options.live_sample_seconds));
  // Monotonic time, so a change of the system clock neither shortens nor stretches the grace
  // period.
  const double started = platform::monotonic_seconds();
  WatchdogCount count;
  while (!context.shutdown->wait(30)) {
    std::optional<std::string> reason;
    const std::string loop_state = live_monitor_loop_status()["state"].get<std::string>();
    // Tested before the grace period, because a thread that has exited will not recover by
    // waiting.
    if (!monitor_alive()) {
      reason = "live monitor thread exited";
    } else if (platform::monotonic_seconds() - started < grace) {
      // Skips count.record altogether, so checks within the grace period leave the count as it
      // was.
      continue;
    } else if (loop_state == "authorization_needed" || loop_state == "reconnecting") {
      // A monitor waiting for authorization or between tries is not stuck: no
      // capture is expected, and stopping the service would not bring one.
    } else {
      try {
        const json status = store::connection_scope(context.options.db_path, true, [&](store::Db& db) {
          return live_monitor_status(db, *context.ops);
        });
        // Only the monitor's status is given, so this verdict rests on acquisition and not on the
        // short worker or the daily refresh.
        const auto payload = health_payload(status, nullptr, nullptr, nullptr);
        if (!payload["ok"].get<bool>()) {
          const std::string owner = text_of(member(status, "owner_pid"));
          reason = "acquisition heartbeat is " + text_of(member(status, "status")) + " owner_pid=" +
                   (owner.empty() ? std::string("none") : owner);
        }
      } catch (const std::exception& e) {
        // Being unable to read the status counts as a problem too, just like a stale heartbeat.
        reason = std::string("acquisition health check failed: ") + e.what();
      }
    }
    // A round without a problem is recorded as well, with no reason. The next line dereferences
    // the reason, so record may return true only when one is set.
    if (count.record(reason)) {
      stop("Acquisition watchdog stopping unhealthy app: " + *reason);
      return;
    }
  }
}

void short_worker_watchdog_loop(const LoopContext& context, const std::function<bool()>& worker_alive,
                                const ServiceStopper& stop) {
  const double started = platform::monotonic_seconds();
  WatchdogCount count;
  while (!context.shutdown->wait(30)) {
    const json status = context.ops->short_worker_status ? context.ops->short_worker_status() : json(nullptr);
    // The time since start goes into the verdict because the worker may begin with a delay; serve
    // gives it 30 seconds beside a live monitor.
    const auto reason =
        short_worker_watchdog_reason(worker_alive(), status, platform::monotonic_seconds() - started);
    if (count.record(reason)) {
      stop("Short worker watchdog stopping unhealthy app: " + *reason);
      return;
    }
  }
}

// ---- routes ------------------------------------------------------------------------------------

// ---- serve ----------------------------------------------------------------------------------------

namespace {

// Everything the daemon threads share; it outlives `serve` because a thread may
// still be inside a long call when the process ends.
struct ServiceState {
  // Its ops and shutdown pointers refer to the members below, so this object must not be copied or
  // moved once serve has linked them.
  LoopContext loop;
  ServiceOperations ops;
  ShutdownEvent shutdown;
  std::unique_ptr<platform::HttpServer> server;
  // Set by serve before the thread starts and cleared by that thread as it ends. They stand in for
  // join(), which detached threads do not allow.
  std::atomic<bool> monitor_alive{false};
  std::atomic<bool> worker_alive{false};
};

// The name must be a string literal, since the thread keeps only the pointer, and must begin with
// "corvane-", whose length is cut off: "corvane-live-monitor" runs as "live-monitor".
void start_daemon(const char* name, std::function<void()> body) {
  platform::note_detached_threads();
  std::thread([name, body = std::move(body)] {
    platform::set_current_thread_name(std::string_view(name).substr(std::string_view("corvane-").size()));
    // An exception leaving a thread's function would terminate the whole process, so none may pass
    // this point.
    try {
      body();
    } catch (const std::exception& e) {
      print_line(std::string(name) + " ended: " + e.what());
    } catch (...) {
    }
  }).detach();
}

// On stop: the tools the loops started end with their process groups, the short
// worker and the live monitor get a moment to unwind (partial outputs removed),
// and the capture runs this process owns are closed before it ends.
void end_background_work(ServiceState& state) {
  // Done before the wait, so a thread blocked on one of these tools can return within the ten
  // seconds.
  platform::end_child_processes();
  // Real time: the wait is for threads, whatever clock the program runs on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls both flags every 20 milliseconds and gives up at the deadline, so a stuck thread cannot
  // hold up the exit. The other daemons are not waited for.
  while ((state.worker_alive.load() || state.monitor_alive.load()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!state.loop.options.live_monitor || !state.ops.release_owned_capture_runs) return;
  // A failure here is only logged. serve also calls this while handling an exception, and a second
  // one would replace the original error.
  try {
    store::connection_scope(state.loop.options.db_path,
                            [&](store::Db& db) { state.ops.release_owned_capture_runs(db, SERVICE_STOPPED_REASON); });
  } catch (const std::exception& e) {
    print_line(std::string("Closing the capture runs of this service failed: ") + e.what());
  }
}

}  // namespace

void serve(const ServiceOptions& options, const ServiceOperations& operations) {
  // Each daemon captures this pointer by value, so the state lives until the last thread using it
  // has ended, even after serve returns.
  auto state = std::make_shared<ServiceState>();
  state->ops = operations;
  state->loop.options = options;
  // Resolved once here, so every thread opens the same database and later code can dereference the
  // path.
  state->loop.options.db_path = store::resolved_db_path(options.db_path);
  // Without a live monitor to run, nothing of this service captures a stream.
  state->loop.options.live_monitor = options.live_monitor && static_cast<bool>(operations.monitor_live);
  state->loop.ops = &state->ops;
  state->loop.shutdown = &state->shutdown;
  // From here on use these references: they see the adjusted copy, while the parameters still hold
  // the caller's values.
  const ServiceOptions& opts = state->loop.options;
  const ServiceOperations& ops = state->ops;

  std::string token;
  bool startup_due = false;
  {
    // The schema and token are ready and committed, and this connection is closed, before any
    // thread or request can touch the database.
    store::Db db = store::connect(opts.db_path);
    store::init_db(db);
    token = get_or_create_local_post_token(db);
    if (ops.restore_daily_refresh_status) ops.restore_daily_refresh_status(db);
    if (opts.refresh_on_start) {
      // Without a periodic interval the start-up refresh is the only one, so it is always due.
      // Otherwise the operation decides, and its absence also means due.
      startup_due = opts.refresh_interval_minutes <= 0 || !ops.startup_daily_refresh_is_due ||
                    ops.startup_daily_refresh_is_due(db);
    }
    db.commit();
  }

  auto context = std::make_shared<ServiceContext>();
  context->db_path = opts.db_path;
  context->runs_short_worker = opts.short_worker && static_cast<bool>(ops.short_worker_loop);
  context->runs_live_monitor = opts.live_monitor;
  context->post_token = token;
  context->operations = &state->ops;
  platform::HttpServerOptions server_options = dashboard_server_options(opts.port);
  server_options.host = opts.host;
  // The routes read the bound port through the context once the server exists.
  state->server = std::make_unique<platform::HttpServer>(
      server_options,
      [context](const platform::HttpServerRequest& request) { return route_request(request, *context); });
  context->port = state->server->port();
  install_request_protection(*state->server);
  state->server->add_response_hook(use_dashboard_error_pages);

  const bool watch_viewer = opts.live_monitor && opts.live_chat;
  // Both statuses are set before the threads start; later, this would overwrite what a loop had
  // already reported.
  reset_live_monitor_loop_status();
  update_ombrel_backup_status({{"status", watch_viewer ? "checking" : "disabled"},
                               {"available", nullptr},
                               {"app_version", nullptr},
                               {"checked_at", nullptr},
                               {"error", nullptr}});

  // Called on a watchdog thread. Setting the event wakes the sleeping loops, and stopping the
  // server makes serve_forever return, so the clean-up itself happens on the thread that called
  // serve.
  const ServiceStopper stop = [state](const std::string& line) {
    print_line(line);
    state->shutdown.set();
    state->server->stop();
  };
  if (ops.import_dashboard_files) start_daemon("corvane-dashboard-import", [state] { dashboard_import_loop(state->loop); });
  if ((opts.refresh_on_start || opts.refresh_interval_minutes > 0) && ops.refresh_daily_data) {
    start_daemon("corvane-daily-refresh", [state, startup_due] { daily_refresh_loop(state->loop, startup_due); });
  }
  if (watch_viewer && ops.ensure_viewer_running) {
    start_daemon("corvane-ombrel-watchdog", [state] { ombrel_watchdog_loop(state->loop); });
  }
  if (opts.live_monitor && ops.monitor_live) {
    // Set before the thread exists; otherwise the watchdog or the shutdown wait could read false
    // and take a monitor that is still starting for one that has exited.
    state->monitor_alive = true;
    start_daemon("corvane-live-monitor", [state] {
      // The destructor clears the flag on a normal return and on an exception alike, so the
      // watchdog notices either ending.
      struct Alive {
        std::atomic<bool>& flag;
        ~Alive() { flag = false; }
      } alive{state->monitor_alive};
      live_monitor_loop(state->loop);
    });
    if (ops.reconcile_stream_collections) {
      start_daemon("corvane-stream-collection", [state] { stream_collection_loop(state->loop); });
    }
    start_daemon("corvane-acquisition-watchdog", [state, stop] {
      acquisition_watchdog_loop(state->loop, [state] { return state->monitor_alive.load(); }, stop);
    });
  }
  if (context->runs_short_worker) {
    state->worker_alive = true;
    // Beside a live monitor the worker begins 30 seconds later, which leaves the start-up period
    // to the capture; alone it begins at once.
    const double delay = opts.live_monitor ? 30 : 0;
    start_daemon("corvane-short-worker", [state, delay] {
      struct Alive {
        std::atomic<bool>& flag;
        ~Alive() { flag = false; }
      } alive{state->worker_alive};
      state->ops.short_worker_loop(state->loop.options.db_path->string(), state->shutdown, delay);
    });
    start_daemon("corvane-short-worker-watchdog", [state, stop] {
      short_worker_watchdog_loop(state->loop, [state] { return state->worker_alive.load(); }, stop);
    });
  }

  const bool ipv6 = opts.host.find(':') != std::string::npos && opts.host.front() != '[';
  print_line("Corvane app: http://" + (ipv6 ? "[" + opts.host + "]" : opts.host) + ":" +
             std::to_string(state->server->port()));
  print_line("Database: " + opts.db_path->string());
  print_line(std::string("Automatic live monitor: ") + (opts.live_monitor ? "on" : "off"));
  print_line(std::string("Automatic short worker: ") + (opts.short_worker ? "on" : "off"));

  {
    platform::InterruptPolling polling;
    try {
      state->server->serve_forever(platform::interrupt_token());
    } catch (...) {
      // The same three steps as the normal exit below, because the exception would otherwise skip
      // them and leave capture runs open.
      state->shutdown.set();
      state->server->stop();
      end_background_work(*state);
      throw;
    }
  }
  // The event comes first so that the loops are already unwinding when the wait begins. After a
  // watchdog stop it is already set, and setting it again changes nothing.
  state->shutdown.set();
  state->server->stop();
  end_background_work(*state);
  // Thrown only after the clean-up. The caller can thus tell an interrupt from a watchdog stop,
  // which returns normally.
  if (platform::interrupt_requested()) throw platform::Interrupted();
}

}  // namespace corvane::dashboard
