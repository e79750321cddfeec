// The reconciliation pass of the boundary collections, the archive retry delay,
// the invalidations and repairs of end runs, and the pending-end test.
#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane/live/capture_lease.h"
#include "corvane/live/stream_collection.h"
#include "corvane/live/stream_collection_detail.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/twitch/helix_client.h"
#include "corvane/twitch/streams.h"

namespace corvane::live {
namespace {

using nlohmann::json;

struct RunInfo {
  std::string status;
  std::optional<std::string> ended_at;
};

std::vector<RunInfo> runs_of(store::Db& db, std::string_view stream_id, bool end_runs) {
  std::vector<RunInfo> out;
  const char* sql = end_runs
                        ? "SELECT status, ended_at FROM stream_collection_runs WHERE stream_id = ? "
                          "AND phase IN ('end', 'retry') AND status <> ? ORDER BY started_at DESC, rowid DESC"
                        : "SELECT status, ended_at FROM stream_collection_runs WHERE stream_id = ? "
                          "AND phase = 'start' AND status <> ? ORDER BY started_at DESC, rowid DESC";
  for (const store::Row& row : db.query(sql, {stream_id, twitch::INVALIDATED_LIVE_RESUME_STATUS})) {
    out.push_back({detail::text_value(row["status"]).value_or(""), detail::text_value(row["ended_at"])});
  }
  return out;
}

bool any_ok(const std::vector<RunInfo>& runs) {
  return std::any_of(runs.begin(), runs.end(), [](const RunInfo& run) { return run.status == "ok"; });
}

// Seconds since the run ended; nothing when its end cannot be read.
std::optional<double> seconds_since(const std::optional<std::string>& at, const store::Instant& now) {
  const std::optional<store::Instant> parsed = store::parse_datetime(at);
  if (!parsed) return std::nullopt;
  return store::seconds_between(*parsed, now);
}

// Too soon for another attempt: the newest run ended less than `delay` ago. A run
// whose end cannot be read does not hold a retry back.
bool too_soon(const RunInfo& newest, const store::Instant& now, double delay) {
  const std::optional<double> age = seconds_since(newest.ended_at, now);
  return age && *age < delay;
}

std::string archive_item_name(std::string_view stream_id) {
  return std::string(VOD_ARCHIVE_DATA_PREFIX) + std::string(stream_id);
}

void resolve_archive_item(store::Db& db, std::string_view stream_id) {
  store::resolve_missing(db, archive_item_name(stream_id), VOD_ARCHIVE_SOURCE,
                         "The Twitch archive was observed and linked to this stream.");
}

std::string hours_text(double hours) {
  if (std::floor(hours) == hours && std::fabs(hours) < 1e15) return std::to_string(static_cast<std::int64_t>(hours));
  return json(hours).dump();
}

// Raises the archive item unless it is open already; true when raised.
bool mark_archive_missing(store::Db& db, std::string_view stream_id, double lookback_hours) {
  const std::string name = archive_item_name(stream_id);
  const store::Value status = db.query_value(
      "SELECT status FROM missing_data WHERE data_name = ? AND COALESCE(attempted_source, '') = ? "
      "ORDER BY last_seen_at DESC LIMIT 1",
      {name, VOD_ARCHIVE_SOURCE});
  if (status.is_text() && status.as_text() == "open") return false;
  const double hours = std::max(1.0, lookback_hours);
  store::MissingOptions options;
  options.possible_workaround = "Verify that Twitch VOD storage is enabled, then run the Twitch video fetch again.";
  options.priority = "medium";
  options.raw = {{"stream_id", stream_id}, {"observed_value", nullptr}, {"retry_window_hours", hours}};
  store::upsert_missing(db, name,
                        "The linked Twitch archive is required for reliable VOD review and automatic "
                        "short-candidate generation.",
                        VOD_ARCHIVE_SOURCE,
                        "No linked Twitch archive was observed during the " + hours_text(hours) +
                            "-hour automatic retry window. The archive may still be processing or may be disabled.",
                        options);
  return true;
}

}  // namespace

std::int64_t archive_retry_delay_seconds(const store::Instant& ended_at, const store::Instant& current_at,
                                         std::int64_t base_delay_seconds) {
  const std::int64_t base = std::max<std::int64_t>(60, base_delay_seconds);
  const double age = std::max(0.0, store::seconds_between(ended_at, current_at));
  if (age <= ARCHIVE_RETRY_FAST_WINDOW_SECONDS) return base;
  if (age <= ARCHIVE_RETRY_MEDIUM_WINDOW_SECONDS) return std::max(base, ARCHIVE_RETRY_MEDIUM_DELAY_SECONDS);
  return std::max(base, ARCHIVE_RETRY_SLOW_DELAY_SECONDS);
}

std::int64_t invalidate_end_collections_before_final_end(store::Db& db, std::string_view stream_id,
                                                         std::string_view stream_ended_at, double tolerance_seconds) {
  const std::optional<store::Instant> final_end = store::parse_datetime(stream_ended_at);
  if (!final_end) return 0;
  const std::string now = store::now_iso();
  std::int64_t changed = 0;
  const std::vector<store::Row> runs = db.query(
      "SELECT id, status, ended_at, details_json FROM stream_collection_runs "
      "WHERE stream_id = ? AND phase IN ('end', 'retry') AND status <> ?",
      {stream_id, twitch::INVALIDATED_LIVE_RESUME_STATUS});
  for (const store::Row& run : runs) {
    const std::optional<store::Instant> run_end = store::parse_datetime(detail::text_value(run["ended_at"]));
    if (!run_end || store::seconds_between(*run_end, *final_end) <= tolerance_seconds) continue;
    json details = store::json_loads(detail::text_value(run["details_json"]), json::object());
    if (!details.is_object()) details = json::object();
    details["prior_status"] = run["status"].to_json();
    details["invalidation_reason"] = FINAL_END_INVALIDATION_REASON;
    details["invalidated_at"] = now;
    details["final_stream_ended_at"] = store::utc_iso(*final_end);
    changed += db.execute(
        "UPDATE stream_collection_runs SET status = ?, details_json = ? WHERE id = ? AND status <> ?",
        {twitch::INVALIDATED_LIVE_RESUME_STATUS, store::json_dumps(details), run["id"].as_text(),
         twitch::INVALIDATED_LIVE_RESUME_STATUS});
  }
  return changed;
}

std::int64_t repair_replayed_online_collection_invalidations(store::Db& db,
                                                             const std::optional<std::string>& repaired_at) {
  const std::string when = repaired_at.value_or(store::now_iso());
  std::int64_t changed = 0;
  const std::vector<store::Row> runs = db.query(
      "SELECT r.id, r.started_at, r.details_json, s.ended_at AS stream_ended_at "
      "FROM stream_collection_runs r JOIN streams s ON s.id = r.stream_id "
      "WHERE r.phase IN ('end', 'retry') AND r.source_name = ? AND r.status = ? AND COALESCE(s.ended_at, '') <> ''",
      {STREAM_COLLECTION_SOURCE, twitch::INVALIDATED_LIVE_RESUME_STATUS});
  for (const store::Row& run : runs) {
    const auto started = store::parse_datetime(detail::text_value(run["started_at"]));
    const auto stream_end = store::parse_datetime(detail::text_value(run["stream_ended_at"]));
    if (!started || !stream_end || store::seconds_between(*stream_end, *started) < 0) continue;
    json details = store::json_loads(detail::text_value(run["details_json"]), nullptr);
    if (!details.is_object()) continue;
    if (details.value("invalidation_reason", json()) != json(twitch::LIVE_RESUME_INVALIDATION_REASON)) continue;
    if (details.contains("prior_status") && details["prior_status"] != json("ok")) continue;
    const json errors = details.value("errors", json());
    if (!errors.is_array() || !errors.empty()) continue;
    const json steps = details.value("steps", json());
    if (!steps.is_object() || steps.empty()) continue;
    const bool all_ok = std::all_of(steps.begin(), steps.end(), [](const json& step) {
      return step.is_object() && step.value("status", json()) == json("ok");
    });
    if (!all_ok) continue;
    const json reason = details["invalidation_reason"];
    const json invalidated_at = details.value("invalidated_at", json());
    const bool had_invalidated_at = details.contains("invalidated_at");
    details.erase("invalidation_reason");
    details.erase("invalidated_at");
    details["prior_status"] = "ok";
    details["repaired_at"] = when;
    details["repair_reason"] = "duplicate_legacy_eventsub_online_projection";
    details["repaired_invalidation_reason"] = reason;
    if (had_invalidated_at) details["repaired_invalidated_at"] = invalidated_at;
    changed += db.execute(
        "UPDATE stream_collection_runs SET status = 'ok', details_json = ? WHERE id = ? AND status = ?",
        {store::json_dumps(details), run["id"].as_text(), twitch::INVALIDATED_LIVE_RESUME_STATUS});
  }
  return changed;
}

json reconcile_stream_collections(store::Db& db, platform::HttpTransport& http, const ReconcileOptions& options) {
  const std::int64_t repaired = repair_replayed_online_collection_invalidations(db);
  if (repaired > 0) db.commit();
  json result = {{"status", "ok"},         {"collected", 0},      {"retried", 0},
                 {"missing_marked", 0},    {"invalidated", 0},    {"invalid_timing", 0},
                 {"repaired", repaired},   {"actions", json::array()}};
  const std::optional<std::string> own_id = twitch::own_broadcaster_id(db);
  if (!own_id) {
    result["status"] = "blocked";
    result["reason"] = "broadcaster_id_missing";
    return result;
  }

  const store::Instant now = store::now_utc();
  const double lookback_hours = std::max(1.0, options.lookback_hours);
  const store::Instant cutoff = store::add_seconds(now, -lookback_hours * 3600);
  const double retry_delay = static_cast<double>(std::max<std::int64_t>(60, options.retry_after_seconds));
  const std::size_t attempt_limit = static_cast<std::size_t>(std::max<std::int64_t>(1, options.max_attempts));
  const double end_grace = std::max(0.0, options.end_grace_seconds);
  const double fresh_limit = std::max(60.0, options.live_sample_fresh_seconds);

  auto count = [&](const char* key) { result[key] = result[key].get<std::int64_t>() + 1; };
  auto collect = [&](const std::string& stream_id, const char* phase, bool archive_only) {
    CollectOptions collect;
    collect.stream_id = stream_id;
    collect.phase = phase;
    collect.ombrel_url = options.ombrel_url;
    collect.archive_only = archive_only;
    json action = collect_stream_boundary_data(db, http, collect);
    const bool did_run = detail::ran(action);
    result["actions"].push_back(std::move(action));
    return did_run;
  };

  const std::vector<store::Row> streams = db.query(
      "SELECT id, ended_at FROM streams WHERE platform = 'twitch' AND broadcaster_id = ? "
      "AND COALESCE(started_at, '') <> '' ORDER BY started_at DESC, rowid DESC LIMIT 32",
      {*own_id});
  for (const store::Row& stream : streams) {
    const std::string stream_id = stream["id"].as_text();
    const std::optional<std::string> ended_text = detail::text_value(stream["ended_at"]);
    const bool open = !ended_text || ended_text->empty();
    std::optional<store::Instant> ended;
    if (!open) {
      ended = store::parse_datetime(ended_text);
      if (!ended || store::seconds_between(now, *ended) > 0) {
        count("invalid_timing");
        result["actions"].push_back({{"status", "blocked"},
                                     {"reason", ended ? "stream_end_in_future" : "stream_end_timestamp_invalid"},
                                     {"stream_id", stream_id}});
        continue;
      }
    }

    if (open) {
      const store::Value sample = db.query_value(
          "SELECT captured_at FROM stream_metrics WHERE stream_id = ? AND source_name = ? "
          "AND viewer_count IS NOT NULL ORDER BY captured_at DESC, rowid DESC LIMIT 1",
          {stream_id, LIVE_MONITOR_SOURCE});
      const std::optional<double> age = seconds_since(detail::text_value(sample), now);
      if (!age || *age < -120 || *age > fresh_limit) continue;
      const std::vector<RunInfo> starts = runs_of(db, stream_id, false);
      if (any_ok(starts)) continue;
      const bool retry = !starts.empty();
      if (retry && (starts.size() >= attempt_limit || too_soon(starts.front(), now, retry_delay))) continue;
      if (collect(stream_id, "start", false)) count(retry ? "retried" : "collected");
      continue;
    }

    if (store::seconds_between(*ended, now) < end_grace) continue;
    if (invalidate_end_collections_before_final_end(db, stream_id, *ended_text) > 0) {
      db.commit();
      count("invalidated");
    }
    const std::vector<RunInfo> ends = runs_of(db, stream_id, true);
    const bool vod = detail::archive_linked(db, stream_id);

    if (store::seconds_between(*ended, cutoff) > 0) {
      if (!ends.empty() && !any_ok(ends) && ends.front().status == "pending") {
        if (vod) {
          if (collect(stream_id, "retry", true)) count("retried");
        } else if (mark_archive_missing(db, stream_id, lookback_hours)) {
          count("missing_marked");
        }
      } else if (vod) {
        resolve_archive_item(db, stream_id);
      }
      continue;
    }
    if (ends.empty()) {
      if (collect(stream_id, "end", false)) count("collected");
      continue;
    }
    if (any_ok(ends)) {
      resolve_archive_item(db, stream_id);
      continue;
    }
    const RunInfo& newest = ends.front();
    if (newest.status == "pending") {
      if (!vod) {
        const double delay =
            static_cast<double>(archive_retry_delay_seconds(*ended, now, options.retry_after_seconds));
        if (too_soon(newest, now, delay)) continue;
      }
      if (collect(stream_id, "retry", true)) count("retried");
    } else if (newest.status == "error" || newest.status == "partial") {
      if (ends.size() >= attempt_limit || too_soon(newest, now, retry_delay)) continue;
      if (collect(stream_id, "retry", false)) count("retried");
    }
  }
  return result;
}

bool recent_stream_end_collection_pending(store::Db& db, const std::optional<store::Instant>& current_at,
                                          double max_wait_seconds) {
  const store::Instant now = current_at.value_or(store::now_utc());
  const double window = std::max(180.0, max_wait_seconds);
  const std::vector<store::Row> streams = db.query(
      // Driven by the capture runs (CROSS JOIN keeps them outer): far fewer than streams.
      "SELECT s.id, s.ended_at FROM (SELECT DISTINCT stream_id FROM live_capture_runs WHERE stream_id IS NOT NULL) c "
      "CROSS JOIN streams s ON s.id = c.stream_id "
      "WHERE s.platform = 'twitch' AND COALESCE(s.ended_at, '') <> '' "
      "ORDER BY s.started_at DESC, s.rowid DESC LIMIT 16");
  for (const store::Row& stream : streams) {
    const auto ended = store::parse_datetime(detail::text_value(stream["ended_at"]));
    if (!ended) continue;
    const double age = store::seconds_between(*ended, now);
    if (age < -120 || age > window) continue;
    const std::string stream_id = stream["id"].as_text();
    if (db.query_one("SELECT 1 FROM stream_collection_claims WHERE stream_id = ? AND boundary = 'end'", {stream_id})) {
      return true;
    }
    if (runs_of(db, stream_id, true).empty()) return true;
  }
  return false;
}

}  // namespace corvane::live
