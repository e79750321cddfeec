// The service's live-monitor loop: its back-off between failed tries, its state
// for the page and the acquisition watchdog, and the lines it prints on changes.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/dashboard/service.h"
#include "corvane/dashboard/service_detail.h"
#include "corvane/signals/ombrel.h"
#include "corvane/store/connect.h"
#include "corvane/store/values.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;
using namespace service_detail;

// The live-monitor loop's state (see live_monitor_loop_status).
struct MonitorLoopState {
  std::string state = "idle";
  std::string detail;
  double retry_seconds = 0;
  int failures = 0;          // failed tries in a row since the last good connection
  std::string problem_line;  // the last problem line printed, so a repeat stays quiet
};
std::mutex g_monitor_loop_mutex;
MonitorLoopState g_monitor_loop;

}  // namespace

// ---- live monitor ------------------------------------------------------------------------------

json live_monitor_loop_status() {
  std::lock_guard lock(g_monitor_loop_mutex);
  return json{{"state", g_monitor_loop.state},
              {"detail", g_monitor_loop.detail.empty() ? json(nullptr) : json(g_monitor_loop.detail)},
              {"retry_seconds", g_monitor_loop.retry_seconds},
              {"failures", g_monitor_loop.failures}};
}

void reset_live_monitor_loop_status() {
  std::lock_guard lock(g_monitor_loop_mutex);
  g_monitor_loop = MonitorLoopState{};
}

json with_monitor_loop_state(json live_status) {
  if (!live_status.is_object()) live_status = json::object();
  const json loop = live_monitor_loop_status();
  const std::string state = loop["state"].get<std::string>();
  if (state == "authorization_needed" || state == "reconnecting") {
    live_status["loop_state"] = state;
    live_status["loop_detail"] = loop["detail"];
    live_status["loop_retry_seconds"] = loop["retry_seconds"];
  }
  return live_status;
}

std::string with_corvane_hints(std::string text) {
  static constexpr std::string_view kBare = "Run auth ";
  for (std::size_t at = text.find(kBare); at != std::string::npos; at = text.find(kBare, at + kBare.size())) {
    text.replace(at, kBare.size(), "Run corvane auth ");
  }
  return text;
}

namespace {

bool is_authorization_error(const std::string& error) {
  return error.find("Twitch credentials") != std::string::npos ||
         error.find("No broadcaster id configured") != std::string::npos;
}

// Records the loop's state and prints its problem line when it differs from the
// last one printed.
void note_monitor_problem(const std::string& state, const std::string& detail, double retry, const std::string& line) {
  bool print = false;
  {
    std::lock_guard lock(g_monitor_loop_mutex);
    g_monitor_loop.state = state;
    g_monitor_loop.detail = detail;
    g_monitor_loop.retry_seconds = retry;
    print = g_monitor_loop.problem_line != line;
    g_monitor_loop.problem_line = line;
  }
  if (print) print_line(line);
}

// A failed try: the wait before the next doubles from 5 s up to 5 minutes; a try
// that got as far as a working connection starts the count again.
double record_failed_try(bool was_connected) {
  std::lock_guard lock(g_monitor_loop_mutex);
  if (was_connected) g_monitor_loop.failures = 0;
  g_monitor_loop.failures += 1;
  double delay = MONITOR_RETRY_FIRST_SECONDS;
  for (int i = 1; i < g_monitor_loop.failures && delay < MONITOR_RETRY_MAX_SECONDS; ++i) delay *= 2;
  return std::min(delay, MONITOR_RETRY_MAX_SECONDS);
}

bool monitor_was_connected(const json& result) {
  const json& subscriptions = member(member(result, "eventsub"), "subscriptions");
  return (subscriptions.is_array() && !subscriptions.empty()) ||
         count_of(member(member(result, "eventsub_telemetry"), "welcome_count")) > 0;
}

// The state and line of a failed try that waits `delay` before the next.
void note_failed_try(const std::string& error, double delay) {
  if (is_authorization_error(error)) {
    note_monitor_problem("authorization_needed", error, delay,
                         "Background live monitor waiting for Twitch authorization: " + with_corvane_hints(error));
  } else {
    note_monitor_problem("reconnecting", error, delay,
                         "Background live monitor reconnecting: " + with_corvane_hints(error));
  }
}

// A monitor whose listener could not start waits out the back-off on its open
// capture run and tries again there, so failed tries add no capture runs. Missing
// authorization or a stop ends the run instead: the pass then says so as usual.
bool retry_on_open_run(const LoopContext& context, const std::string& error) {
  const ServiceOperations& ops = *context.ops;
  if (context.shutdown->is_set()) return false;
  if (ops.twitch_authorization_problem) {
    try {
      const bool missing = store::connection_scope(context.options.db_path, true, [&](store::Db& db) {
        return ops.twitch_authorization_problem(db).has_value();
      });
      if (missing) return false;
    } catch (const std::exception&) {
      // The next try says what is wrong.
    }
  }
  const double delay = record_failed_try(false);
  note_failed_try(error, delay);
  if (context.shutdown->wait(delay)) return false;
  std::lock_guard lock(g_monitor_loop_mutex);
  g_monitor_loop.state = "monitoring";
  g_monitor_loop.detail.clear();
  g_monitor_loop.retry_seconds = 0;
  return true;
}

}  // namespace

double live_monitor_pass(const LoopContext& context) {
  const ServiceOperations& ops = *context.ops;
  double delay = MONITOR_RETRY_FIRST_SECONDS;
  if (ops.twitch_authorization_problem) {
    std::optional<std::string> problem;
    try {
      problem = store::connection_scope(context.options.db_path, true, [&](store::Db& db) {
        return ops.twitch_authorization_problem(db);
      });
    } catch (const std::exception&) {
      // The monitor itself then says what is wrong.
    }
    if (problem) {
      // Nothing is claimed while waiting: a new user's first hour writes no capture runs.
      note_monitor_problem("authorization_needed", *problem, delay,
                           "Background live monitor waiting for Twitch authorization: " + with_corvane_hints(*problem));
      return delay;
    }
  }
  bool authorized_now = false;
  {
    std::lock_guard lock(g_monitor_loop_mutex);
    authorized_now = g_monitor_loop.state == "authorization_needed";
    g_monitor_loop.state = "monitoring";
    g_monitor_loop.detail.clear();
    g_monitor_loop.retry_seconds = 0;
    if (authorized_now) g_monitor_loop.problem_line.clear();
  }
  if (authorized_now) print_line("Background live monitor starting: Twitch authorization is available.");
  try {
    MonitorRequest request;
    request.capture_chat = context.options.live_chat;
    request.sample_seconds = sample_seconds(context.options);
    request.recent_url = signals::default_recent_url();
    request.retry_failed_start = [&](const std::string& error) { return retry_on_open_run(context, error); };
    const json result = store::connection_scope(context.options.db_path,
                                                [&](store::Db& db) { return ops.monitor_live(db, request); });
    if (text_of(member(result, "stop_reason")) == "already_running") {
      delay = static_cast<double>(std::max<std::int64_t>(30, context.options.live_sample_seconds));
    } else if (!text_of(member(result, "capture_run_id")).empty() && ops.write_live_monitor_reports) {
      try {
        json written = result;
        ops.write_live_monitor_reports(written);
      } catch (const std::exception& e) {
        print_line(std::string("Background live monitor report failed: ") + e.what());
      }
    }
    if (store::json_truthy(member(result, "error"))) {
      const std::string error = text_of(member(result, "error"));
      delay = record_failed_try(monitor_was_connected(result));
      note_failed_try(error, delay);
    } else if (text_of(member(result, "stop_reason")) != "already_running") {
      std::lock_guard lock(g_monitor_loop_mutex);
      g_monitor_loop.failures = 0;
      g_monitor_loop.problem_line.clear();
    }
  } catch (const std::exception& e) {
    if (ops.release_owned_capture_runs) {
      try {
        store::connection_scope(context.options.db_path,
                                [&](store::Db& db) { ops.release_owned_capture_runs(db, "monitor_exception"); });
      } catch (const std::exception& recovery) {
        print_line(std::string("Background live monitor recovery failed: ") + recovery.what());
      }
    }
    print_line(std::string("Background live monitor failed: ") + e.what());
    delay = 30;
  }
  return delay;
}

void live_monitor_loop(const LoopContext& context) {
  while (!context.shutdown->is_set()) {
    const double delay = live_monitor_pass(context);
    if (context.shutdown->wait(delay)) return;
  }
}

}  // namespace corvane::dashboard
