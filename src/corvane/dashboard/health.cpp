// The health document, the labelled capture status, the comment-viewer backup
// status and the short worker's watchdog rule.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include "corvane/dashboard/kept_reader.h"
#include "corvane/dashboard/service.h"
#include "corvane/platform/http_headers.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/dashboard/request_protection.h"
#include "corvane/store/connect.h"
#include "corvane/store/file_watch.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/store/version.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

// Guards g_ombrel_status. A health check takes it while already holding g_health_mutex, so code
// that holds this one must not start a health check.
std::mutex g_ombrel_mutex;
json g_ombrel_status = {{"status", "not_checked"}, {"available", nullptr}, {"app_version", nullptr},
                        {"checked_at", nullptr},  {"error", nullptr}};
// Raised by each status update. kept_health_answer adds it to its inputs count, so a changed
// backup status makes it build the document again.
std::atomic<std::uint64_t> g_ombrel_changes{0};

// The result is used by reference, so the record passed in must outlive it.
const json& member(const json& record, std::string_view key) { return store::json_member(record, key); }

// The field's value, or `fallback` when it is absent or null.
json or_default(const json& record, std::string_view key, const json& fallback) {
  const json& value = member(record, key);
  return value.is_null() ? fallback : value;
}

// Makes a missing or malformed list an empty array, so readers of the document can iterate the
// field without testing its type.
json as_list(const json& value) { return value.is_array() ? value : json::array(); }

// What a service that runs no live monitor reports as its acquisition.
constexpr const char* kAcquisitionDisabled = "disabled";

bool acquisition_disabled(const json& acquisition) { return member(acquisition, "status") == kAcquisitionDisabled; }

// A null or disabled acquisition has no owner to compare and counts as a match. Any other record
// must name this process in owner_pid.
bool owner_matches(const json& acquisition) {
  return acquisition.is_null() || acquisition_disabled(acquisition) || owned_by_this_process(acquisition);
}

}  // namespace

// A boolean is refused before the conversion so that true cannot pass for process 1. An owner_pid
// that gives no integer counts as not owned.
bool owned_by_this_process(const json& status) {
  const json& owner = member(status, "owner_pid");
  if (owner.is_boolean()) return false;
  const auto pid = store::safe_int(owner);
  return pid && *pid == static_cast<long long>(::getpid());
}

// Works on its own copy. A value that is no object becomes an empty one, and a missing or
// non-string status gets the label for an unknown state.
json labelled_live_status(json status) {
  if (!status.is_object()) status = json::object();
  const json& value = member(status, "status");
  status["label"] = live_monitor_label(value.is_string() ? value.get<std::string>() : "");
  return status;
}

// Returns a copy made under the lock, so the caller reads one consistent status while updates go
// on.
json ombrel_backup_status() {
  std::lock_guard lock(g_ombrel_mutex);
  return g_ombrel_status;
}

// Merges the given fields and leaves the others as they were: {"status": "ok"} changes the status
// and keeps app_version. The count rises under the same lock, so a check that sees the new count
// also builds from the new status.
void update_ombrel_backup_status(const json& fields) {
  std::lock_guard lock(g_ombrel_mutex);
  if (fields.is_object()) g_ombrel_status.update(fields);
  ++g_ombrel_changes;
}

std::string live_monitor_label(std::string_view status) {
  if (status == "stopped") return "停止";
  if (status == "stalled" || status == "orphaned") return "再接続待ち";
  if (status == "capturing") return "配信を計測中";
  if (status == "waiting") return "配信開始を待機中";
  return "状態不明";
}

// Builds the document from its arguments and this process's id alone, without reading the store.
// Null stands for a part that was not checked. Refresh and backup trouble is shown but leaves "ok"
// alone, which depends on the capture and the short worker.
nlohmann::ordered_json health_payload(const json& acquisition, const json& short_worker, const json& daily_refresh,
                                      const json& ombrel_backup) {
  // Reported as its own field too, so a capture that runs under another process can be told from
  // one that stopped.
  const bool matches = owner_matches(acquisition);
  const std::string acquisition_status =
      member(acquisition, "status").is_string() ? member(acquisition, "status").get<std::string>() : "";
  // A monitor this service was told not to run is not a failure of the service.
  const bool acquisition_healthy = acquisition.is_null() || acquisition_disabled(acquisition) ||
                                   ((acquisition_status == "waiting" || acquisition_status == "capturing") && matches);
  // Null means no short worker status was asked for, which must not turn the service unhealthy.
  const bool worker_healthy = short_worker.is_null() || store::json_truthy(member(short_worker, "healthy"));
  const json& rss = member(member(daily_refresh, "collection_status"), "rss");

  nlohmann::ordered_json out;
  // For example, a "waiting" capture whose owner_pid is another process gives false here even with
  // a healthy worker, and serialized() then answers 503.
  out["ok"] = acquisition_healthy && worker_healthy;
  out["service"] = SERVICE_NAME;
  out["service_pid"] = static_cast<long long>(::getpid());
  out["version"] = store::kVersion;
  out["acquisition_status"] = acquisition_status.empty() ? json("not_checked") : json(acquisition_status);
  out["acquisition_owner_pid"] = member(acquisition, "owner_pid");
  out["acquisition_owner_matches"] = matches;
  out["acquisition_last_heartbeat_at"] = member(acquisition, "heartbeat_at");
  out["acquisition_heartbeat_age_seconds"] = member(acquisition, "heartbeat_age_seconds");
  out["shorts_worker_status"] = or_default(short_worker, "status", "not_checked");
  out["shorts_worker_healthy"] = worker_healthy;
  out["shorts_worker_stage"] = member(short_worker, "current_stage");
  out["shorts_worker_last_heartbeat_at"] = member(short_worker, "heartbeat_at");
  out["shorts_worker_heartbeat_age_seconds"] = member(short_worker, "heartbeat_age_seconds");
  out["shorts_worker_stage_age_seconds"] = member(short_worker, "stage_age_seconds");
  out["shorts_worker_stage_healthy"] = member(short_worker, "stage_healthy");
  out["shorts_worker_last_error"] = member(short_worker, "last_error");
  out["daily_refresh_status"] = or_default(daily_refresh, "status", "not_checked");
  out["daily_refresh_stage"] = member(daily_refresh, "current_stage");
  out["daily_refresh_started_at"] = member(daily_refresh, "started_at");
  out["daily_refresh_completed_at"] = member(daily_refresh, "completed_at");
  out["daily_refresh_proposal_date"] = member(daily_refresh, "proposal_date");
  out["daily_refresh_failed_steps"] = as_list(member(daily_refresh, "failed_steps"));
  out["daily_refresh_last_error"] = member(daily_refresh, "last_error");
  out["daily_refresh_proposal_generation_status"] = member(daily_refresh, "proposal_generation_status");
  out["daily_refresh_proposal_provider"] = member(daily_refresh, "proposal_provider");
  out["daily_refresh_preserved_ai_proposals"] = member(daily_refresh, "preserved_ai_proposals");
  out["daily_refresh_rss_status"] = member(rss, "status");
  out["daily_refresh_rss_failure_count"] = member(rss, "failure_count");
  out["daily_refresh_rss_failed_sources"] = as_list(member(rss, "failed_sources"));
  out["ombrel_backup_status"] = or_default(ombrel_backup, "status", "not_checked");
  out["ombrel_backup_available"] = member(ombrel_backup, "available");
  out["ombrel_backup_app_version"] = member(ombrel_backup, "app_version");
  out["ombrel_backup_last_checked_at"] = member(ombrel_backup, "checked_at");
  out["ombrel_backup_last_error"] = member(ombrel_backup, "error");
  return out;
}

// Returns the reason the worker counts as failed, or nothing while it is fine or still within its
// grace time. An exited thread is tested before the status, because its last record may still say
// healthy.
std::optional<std::string> short_worker_watchdog_reason(bool worker_alive, const json& worker_status,
                                                        double elapsed_seconds, double grace_seconds) {
  // A negative grace counts as 0. With a grace of 30 and 12 seconds elapsed the answer is nothing,
  // even if the thread has already exited.
  if (elapsed_seconds < std::max(0.0, grace_seconds)) return std::nullopt;
  if (!worker_alive) return std::string("short worker thread exited");
  if (store::json_truthy(member(worker_status, "healthy"))) return std::nullopt;
  // Empty strings and nulls take the fallback, and numbers are printed as JSON. Status "stalled",
  // no stage and an age of 95 give "short worker health is stalled stage=- heartbeat_age=95".
  auto text_or = [&](std::string_view key, const char* fallback) {
    const json& value = member(worker_status, key);
    if (value.is_string()) return value.get<std::string>().empty() ? std::string(fallback) : value.get<std::string>();
    if (value.is_null()) return std::string(fallback);
    return value.dump();
  };
  std::string reason = "short worker health is ";
  reason += text_or("status", "unknown");
  reason += " stage=";
  reason += text_or("current_stage", "-");
  reason += " heartbeat_age=";
  reason += text_or("heartbeat_age_seconds", "unknown");
  return reason;
}

// Without a capture callback the monitor is reported as "stopped", which health_payload does not
// count as healthy. A service meant to run no monitor has to say so through runs_live_monitor
// instead.
json live_monitor_status(store::Db& db, const ServiceOperations& ops) {
  return labelled_live_status(ops.live_capture_status ? ops.live_capture_status(db) : json{{"status", "stopped"}});
}

// Both conditions are needed: a capture that waits or runs under another process is not this
// service's own.
bool owned_live_acquisition_is_ready(store::Db& db, const ServiceOperations& ops) {
  const json status = live_monitor_status(db, ops);
  const json& value = member(status, "status");
  return value.is_string() && (value == "waiting" || value == "capturing") && owned_by_this_process(status);
}

namespace {

// Invalid UTF-8 in a stored message is replaced, since the default handler would throw and lose
// the whole answer. The payload must hold a boolean "ok", which alone picks the HTTP status.
HealthAnswer serialized(const nlohmann::ordered_json& payload) {
  return {payload.dump(-1, ' ', false, json::error_handler_t::replace), payload.at("ok").get<bool>() ? 200 : 503};
}

// The status "error" is neither waiting nor capturing, so "ok" is false and the answer is a 503.
// The null records leave the other parts at "not_checked".
HealthAnswer failure_answer(const std::string& error) {
  return serialized(health_payload(json{{"status", "error"}, {"error", error}}, nullptr, nullptr, nullptr));
}

// The answer together with the records it was built from, whose stamps and owner tell
// kept_health_answer how long it may be reused.
struct BuiltHealth {
  HealthAnswer answer;
  json acquisition;
  json worker;
};

// A callback that is not set yields null for its part, but context.operations itself must be set.
// The capture status is read through the given connection, the others through callbacks or shared
// state.
BuiltHealth build_health(store::Db& db, const ServiceContext& context) {
  const ServiceOperations& ops = *context.operations;
  BuiltHealth built;
  built.acquisition =
      context.runs_live_monitor ? live_monitor_status(db, ops) : json{{"status", kAcquisitionDisabled}};
  built.worker = context.runs_short_worker && ops.short_worker_status ? ops.short_worker_status() : json(nullptr);
  const json refresh = ops.daily_refresh_status ? ops.daily_refresh_status() : json(nullptr);
  built.answer = serialized(health_payload(built.acquisition, built.worker, refresh, ombrel_backup_status()));
  return built;
}

constexpr std::int64_t kForever = std::numeric_limits<std::int64_t>::max();

// When a whole-second age counted from `stamp` (never below 0) next shows another
// number, in epoch microseconds, a millisecond early against rounding; nothing
// when the stamp it was counted from is not at hand.
std::optional<std::int64_t> next_age_change(const json& stamp, const json& age) {
  // An age that is not shown cannot change with the clock, so it sets no limit.
  if (age.is_null()) return kForever;
  if (!age.is_number_integer() || !stamp.is_string()) return std::nullopt;
  const std::optional<store::Instant> at = store::parse_datetime(stamp.get_ref<const std::string&>());
  if (!at) return std::nullopt;
  // A stamp at second 10 with an age of 4 turns to 5 at second 15, so the result is 14.999
  // seconds.
  return at->micros + (age.get<std::int64_t>() + 1) * 1'000'000 - 1'000;
}

// Until when a document built from these inputs stays the same by the clock; 0
// when that cannot be told (it is then built again for the next check).
std::int64_t valid_until(const json& acquisition, const json& worker) {
  std::int64_t until = kForever;
  for (const auto& [stamp, age] : {std::pair{"heartbeat_at", "heartbeat_age_seconds"},
                                   std::pair{"stage_started_at", "stage_age_seconds"}}) {
    // Both records are tried for both pairs. One that lacks the age adds kForever and so does not
    // shorten the result.
    for (const json* record : {&acquisition, &worker}) {
      const std::optional<std::int64_t> change = next_age_change(member(*record, stamp), member(*record, age));
      // One age whose next change is unknown spoils the whole document, as 0 lies in the past for
      // any later check.
      if (!change) return 0;
      until = std::min(until, *change);
    }
  }
  return until;
}

// The last answer and what it was built from. The document depends only on the
// store (seen through its data version on one kept connection), the in-process
// statuses (through their change counts), the clock (through the ages it shows)
// and whether the capture owner still runs; checking those costs a few
// microseconds, building and printing the document many times that.
struct KeptHealth {
  std::optional<std::filesystem::path> path;
  std::optional<store::Db> db;
  std::optional<store::StoreFileWatch> file;
  // Compared by address, to notice a check made with another set of callbacks.
  const ServiceOperations* ops = nullptr;
  bool runs_short_worker = false;
  bool runs_live_monitor = true;
  // False until an answer has been stored; the fields below mean nothing before that.
  bool set = false;
  // SQLite's data version can be compared only with values from the same connection, so it is
  // dropped whenever db is.
  std::int64_t data_version = 0;
  std::uint64_t inputs = 0;
  std::int64_t valid_until = 0;  // epoch microseconds
  json owner_pid;
  // Liveness as reported when the answer was built, compared with a fresh probe at each reuse.
  bool owner_alive = false;
  HealthAnswer answer;
};

// Held for the whole check, building included: one thread at a time uses the kept connection, and
// checks that arrive meanwhile wait and can then reuse the new answer.
std::mutex g_health_mutex;
// Never destroyed, as the kept readers: its connection may outlive what static
// destructors tear down.
KeptHealth& g_health = *new KeptHealth();

// Needs health_inputs_version to be set, which health_response tests first. Each failure becomes a
// 503 answer instead of an exception.
HealthAnswer kept_health_answer(const ServiceContext& context) {
  const ServiceOperations& ops = *context.operations;
  std::lock_guard lock(g_health_mutex);
  KeptHealth& kept = g_health;
  try {
    // The record is reset as a whole, so an answer from another store cannot be matched against
    // the new connection's data version.
    if (!kept.db || kept.path != context.db_path) {
      kept = KeptHealth{};
      kept.db.emplace(store::connect(context.db_path, true));
      kept.file.emplace(*kept.db);
      kept.path = context.db_path;
    }
    // A store file moved or deleted under the service leaves this connection on the
    // old file, whose answers would never change again.
    if (auto vanished = kept.file->vanished(*kept.db)) {
      kept = KeptHealth{};
      return failure_answer(*vanished);
    }
    // Read before building: a change that lands meanwhile makes the next check build again.
    const std::int64_t data_version = kept.db->query_value("PRAGMA data_version").as_int();
    // One number stands for both counts. As long as both only rise, the sum stays equal only when
    // neither has moved.
    const std::uint64_t inputs = ops.health_inputs_version() + g_ombrel_changes.load();
    // The process probe stands last, so it runs only when all the other inputs still match.
    if (kept.set && kept.ops == &ops && kept.runs_short_worker == context.runs_short_worker &&
        kept.runs_live_monitor == context.runs_live_monitor &&
        kept.data_version == data_version && kept.inputs == inputs && store::now_utc().micros < kept.valid_until &&
        (kept.owner_pid.is_null() || platform::process_is_alive(kept.owner_pid) == kept.owner_alive)) {
      return kept.answer;
    }
    BuiltHealth built = build_health(*kept.db, context);
    // Refers into built.acquisition, which therefore has to stay in place until the validity is
    // worked out. Only built.answer is moved from below.
    const json& owner_alive = member(built.acquisition, "owner_alive");
    kept.ops = &ops;
    kept.runs_short_worker = context.runs_short_worker;
    kept.runs_live_monitor = context.runs_live_monitor;
    kept.data_version = data_version;
    kept.inputs = inputs;
    kept.owner_pid = member(built.acquisition, "owner_pid");
    kept.owner_alive = owner_alive.is_boolean() && owner_alive.get<bool>();
    // Without the liveness it was built with, the next check builds again.
    kept.valid_until = kept.owner_pid.is_null() || owner_alive.is_boolean()
                           ? valid_until(built.acquisition, built.worker)
                           : 0;
    kept.answer = std::move(built.answer);
    kept.set = true;
    return kept.answer;
  } catch (const std::exception& e) {
    kept = KeptHealth{};  // opened afresh by the next check
    return failure_answer(e.what());
  }
}

}  // namespace

// Builds on the caller's connection and keeps nothing, for callers that cannot tell whether an
// earlier answer still holds.
HealthAnswer built_health_answer(store::Db& db, const ServiceContext& context) {
  return build_health(db, context).answer;
}

// Closes the kept connection as well as forgetting the answer. The lock makes it wait for a check
// in progress.
void drop_kept_health_answer() {
  std::lock_guard lock(g_health_mutex);
  g_health = KeptHealth{};
}

platform::HttpServerResponse health_response(const platform::HttpServerRequest& request,
                                             const ServiceContext& context) {
  HealthAnswer answer;
  // Without a change count for the in-process statuses a kept answer could go stale unnoticed, so
  // the document is then built for each request.
  if (context.operations->health_inputs_version) {
    answer = kept_health_answer(context);
  } else {
    // The outer try also covers a lease that fails to open. The inner one exists because discard()
    // must be called while the lease is still in scope.
    try {
      KeptReaderLease lease(context.db_path);
      try {
        if (auto vanished = store::StoreFileWatch(lease.db()).vanished(lease.db())) throw Error(*vanished);
        answer = built_health_answer(lease.db(), context);
      } catch (...) {
        lease.discard();  // opened afresh by the next check
        throw;
      }
    } catch (const std::exception& e) {
      answer = failure_answer(e.what());
    }
  }
  return text_response(request, std::move(answer.body), "application/json; charset=utf-8", answer.status);
}

}  // namespace corvane::dashboard
