#include "corvane/live/capture_lease.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "corvane/platform/process_liveness.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"

namespace corvane::live {
namespace {

using nlohmann::json;

// The open run with the newest heartbeat (else start).
constexpr const char* kNewestOpenRunSql =
    "SELECT id, stream_id, started_at, heartbeat_at, owner_pid, eventsub_connected, raw_json "
    "FROM live_capture_runs WHERE ended_at IS NULL OR ended_at = '' "
    "ORDER BY COALESCE(NULLIF(heartbeat_at, ''), started_at) DESC, rowid DESC LIMIT 1";

std::optional<std::string> text_of(const store::Value& value) {
  if (value.is_text()) return value.as_text();
  if (value.is_null()) return std::nullopt;
  return value.to_json().dump();
}

std::optional<store::Instant> heartbeat_of(const store::Row& run) {
  std::optional<std::string> heartbeat = text_of(run["heartbeat_at"]);
  if (!heartbeat || heartbeat->empty()) heartbeat = text_of(run["started_at"]);
  return store::parse_datetime(heartbeat);
}

bool owner_set(const store::Row& run) { return !run["owner_pid"].is_null(); }

bool owner_alive(const store::Row& run) {
  return owner_set(run) && platform::process_is_alive(run["owner_pid"].to_json());
}

// The interval the run's capture record asks for; 0 when absent or not whole.
std::int64_t stored_sample_seconds(const store::Row& run) {
  const std::optional<std::string> raw = text_of(run["raw_json"]);
  const json record = store::json_loads(raw, json::object());
  if (!record.is_object()) return 0;
  const auto found = record.find("sample_seconds");
  if (found == record.end()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_float()) {
    const double value = found->get<double>();
    if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 9e15) {
      return static_cast<std::int64_t>(value);
    }
  }
  return 0;
}

}  // namespace

std::int64_t capture_stale_after_seconds(std::int64_t sample_seconds) {
  return std::max<std::int64_t>(MIN_LIVE_MONITOR_LEASE_SECONDS, 3 * std::max<std::int64_t>(1, sample_seconds));
}

json claim_live_capture_run(store::Db& db, bool include_chat, bool use_eventsub, std::int64_t sample_seconds) {
  db.commit();
  db.begin_immediate();
  try {
    const store::Instant now = store::now_utc();
    const std::string now_text = store::utc_iso(now);
    if (const std::optional<store::Row> run = db.query_one(kNewestOpenRunSql)) {
      const std::optional<store::Instant> heartbeat = heartbeat_of(*run);
      const bool fresh = heartbeat && store::seconds_between(*heartbeat, now) <=
                                          static_cast<double>(capture_stale_after_seconds(sample_seconds));
      const bool has_owner = owner_set(*run);
      const bool alive = owner_alive(*run);
      const std::string run_id = run->find("id")->as_text();
      if (fresh && (alive || !has_owner)) {
        db.commit();
        return {{"acquired", false},
                {"active_capture_run_id", run_id},
                {"reason", alive ? "owner_process_alive" : "already_running"}};
      }
      const std::string_view reason =
          alive ? STOP_STALE_OWNER_ALIVE : (has_owner ? STOP_OWNER_PROCESS_ENDED : STOP_STALE_RECOVERED);
      db.execute(
          "UPDATE live_capture_runs SET ended_at = ?, stop_reason = COALESCE(NULLIF(stop_reason, ''), ?) "
          "WHERE ended_at IS NULL OR ended_at = ''",
          {now_text, reason});
    }
    const std::string id = insert_capture_run(db, now_text, include_chat, use_eventsub, sample_seconds);
    db.commit();
    return {{"acquired", true}, {"capture_run_id", id}, {"started_at", now_text}};
  } catch (...) {
    db.rollback();
    throw;
  }
}

std::string insert_capture_run(store::Db& db, const std::string& started_at, bool include_chat, bool use_eventsub,
                               std::int64_t sample_seconds, const std::optional<std::string>& stream_id,
                               bool eventsub_connected) {
  const std::string id = store::new_id(CAPTURE_RUN_ID_PREFIX);
  const json record = {{"include_chat", include_chat},
                       {"sample_seconds", std::max<std::int64_t>(1, sample_seconds)},
                       {"use_eventsub", use_eventsub}};
  db.execute(
      "INSERT INTO live_capture_runs (id, stream_id, started_at, ended_at, heartbeat_at, owner_pid, "
      "viewer_sample_count, chat_capture_enabled, eventsub_connected, stop_reason, source_name, raw_json) "
      "VALUES (?, ?, ?, NULL, ?, ?, 0, ?, ?, NULL, ?, ?)",
      {id, stream_id, started_at, started_at, static_cast<std::int64_t>(::getpid()), include_chat && use_eventsub,
       eventsub_connected, LIVE_MONITOR_SOURCE, store::json_dumps(record)});
  return id;
}

bool live_capture_run_is_active(store::Db& db, std::string_view capture_run_id) {
  return db.query_one("SELECT 1 FROM live_capture_runs WHERE id = ? AND (ended_at IS NULL OR ended_at = '')",
                      {capture_run_id})
      .has_value();
}

json live_capture_status(store::Db& db) {
  const std::optional<store::Row> run = db.query_one(kNewestOpenRunSql);
  if (!run) {
    return {{"status", "stopped"},         {"running", false},      {"capture_run_id", nullptr},
            {"stream_id", nullptr},        {"owner_pid", nullptr},  {"owner_alive", false},
            {"eventsub_connected", false}, {"heartbeat_at", nullptr}, {"heartbeat_age_seconds", nullptr},
            {"stale_after_seconds", MIN_LIVE_MONITOR_LEASE_SECONDS}};
  }
  const std::int64_t stale_after = capture_stale_after_seconds(stored_sample_seconds(*run));
  json age = nullptr;
  if (const std::optional<store::Instant> heartbeat = heartbeat_of(*run)) {
    const double seconds = store::seconds_between(*heartbeat, store::now_utc());
    age = static_cast<std::int64_t>(std::max(0.0, std::floor(seconds)));
  }
  const bool has_owner = owner_set(*run);
  const bool alive = owner_alive(*run);
  const std::optional<std::string> stream_id = text_of((*run)["stream_id"]);
  std::string status;
  if (age.is_null() || age.get<std::int64_t>() > stale_after) {
    status = "stalled";
  } else if (has_owner && !alive) {
    status = "orphaned";
  } else if (stream_id && !stream_id->empty()) {
    status = "capturing";
  } else {
    status = "waiting";
  }
  const store::Value& connected = (*run)["eventsub_connected"];
  return {{"status", status},
          {"running", (status == "waiting" || status == "capturing") && alive},
          {"capture_run_id", (*run)["id"].to_json()},
          {"stream_id", (*run)["stream_id"].to_json()},
          {"owner_pid", (*run)["owner_pid"].to_json()},
          {"owner_alive", alive},
          {"eventsub_connected", !connected.is_null() && connected.to_json() != json(0)},
          {"heartbeat_at", (*run)["heartbeat_at"].to_json()},
          {"heartbeat_age_seconds", age},
          {"stale_after_seconds", stale_after}};
}

std::int64_t release_owned_capture_runs(store::Db& db, std::string_view reason) {
  const std::string now_text = store::now_iso();
  const std::int64_t changed = db.execute(
      "UPDATE live_capture_runs SET ended_at = ?, heartbeat_at = ?, "
      "stop_reason = COALESCE(NULLIF(stop_reason, ''), ?) "
      "WHERE (ended_at IS NULL OR ended_at = '') AND owner_pid = ?",
      {now_text, now_text, reason, static_cast<std::int64_t>(::getpid())});
  db.commit();
  return changed;
}

}  // namespace corvane::live
