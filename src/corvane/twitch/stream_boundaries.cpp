// Time order, fresh live evidence, confirmed ends and the invalidation of end-boundary
// collections of a stream seen live again.
#include <algorithm>
#include <cmath>

#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/stream_values.h"
#include "corvane/twitch/streams.h"

namespace corvane::twitch {
namespace {

using store::Value;

constexpr const char* kConfirmedEndPreserved = "confirmed_end_preserved";
constexpr const char* kEventSubEndRecovered = "eventsub_end_recovered";
// A sample this much after an offline event means the stream was still live.
constexpr double kLiveAfterOfflineSeconds = 30;
// Evidence may lie this far ahead of the reference (clocks of two writers differ).
constexpr double kEvidenceLeadSeconds = 120;

// Viewer samples that count as evidence of a stream being live.
constexpr const char* kLatestViewerSampleSql =
    "SELECT MAX(captured_at) FROM stream_metrics WHERE stream_id = ? AND viewer_count IS NOT NULL"
    " AND source_name IN ('twitch_live_monitor', 'twitch_streams', 'twitch_helix')";

// The same, without the live monitor's samples once its capture of the stream is
// over (the stream has capture runs and none of them is open).
constexpr const char* kLatestFreshEvidenceSampleSql =
    "SELECT MAX(captured_at) FROM stream_metrics WHERE stream_id = ?1 AND viewer_count IS NOT NULL"
    " AND (source_name IN ('twitch_streams', 'twitch_helix') OR (source_name = 'twitch_live_monitor' AND ("
    "   NOT EXISTS (SELECT 1 FROM live_capture_runs WHERE stream_id = ?1)"
    "   OR EXISTS (SELECT 1 FROM live_capture_runs WHERE stream_id = ?1 AND (ended_at IS NULL OR ended_at = '')))))";

// The latest event of one type for the stream: linked to it, or unlinked and naming
// its Twitch id in the payload.
constexpr const char* kLatestStreamEventSql =
    "SELECT COALESCE(NULLIF(event_time, ''), received_at) AS event_at FROM eventsub_events"
    " WHERE subscription_type = ?1 AND (stream_id = ?2 OR (stream_id IS NULL AND json_valid(payload_json)"
    " AND json_extract(payload_json, '$.payload.event.id') = ?3))"
    " ORDER BY COALESCE(NULLIF(event_time, ''), received_at) DESC LIMIT 1";

// Empty when the stream has no such event. "Latest" is decided by SQL on the text of the times,
// while timestamp_is_after parses them.
std::optional<std::string> latest_event_time(store::Db& db, std::string_view type, std::string_view local_id,
                                             std::string_view twitch_id) {
  return detail::value_text(db.query_value(kLatestStreamEventSql, {type, local_id, twitch_id}));
}

}  // namespace

// False means "not shown to be later", not "earlier": a missing or unreadable time on either side
// gives false too.
bool timestamp_is_after(std::optional<std::string_view> candidate, std::optional<std::string_view> reference,
                        double minimum_seconds) {
  const auto later = store::parse_iso(candidate);
  const auto earlier = store::parse_iso(reference);
  if (!later || !earlier) return false;
  // The minimum is cut to whole seconds, and a negative, infinite or NaN one counts as 0. The
  // comparison is strict: with a minimum of 30, a candidate 30 seconds later gives false and one
  // 31 seconds later gives true.
  double threshold = std::isfinite(minimum_seconds) ? std::trunc(minimum_seconds) : 0.0;
  if (threshold < 0) threshold = 0;
  return detail::seconds_after(*later, *earlier) > threshold;
}

bool stream_has_fresh_live_evidence(store::Db& db, std::string_view local_stream_id,
                                    std::optional<std::string_view> reference_at, double max_age_seconds) {
  // Two independent signs of life, the newest usable viewer sample and the newest heartbeat of a
  // capture run without an end. One of them inside the window is enough.
  const std::optional<std::string> moments[] = {
      detail::value_text(db.query_value(kLatestFreshEvidenceSampleSql, {local_stream_id})),
      detail::value_text(db.query_value(
          "SELECT MAX(heartbeat_at) FROM live_capture_runs WHERE stream_id = ? AND ended_at IS NULL",
          {local_stream_id})),
  };
  // A missing or unreadable reference falls back to the present moment.
  const store::Instant reference = store::parse_iso(reference_at).value_or(store::now_utc());
  // The window is never shorter than 60 seconds, whatever the caller asks for.
  const double max_age = std::isnan(max_age_seconds) ? 60.0 : std::max(60.0, max_age_seconds);
  for (const auto& moment : moments) {
    const auto observed = store::parse_iso(moment);
    if (!observed) continue;
    const double age = detail::seconds_after(reference, *observed);
    // With a max_age of 60, evidence from 45 seconds before the reference counts and from 61
    // seconds before does not. Evidence 120 seconds after the reference still counts, 121 does
    // not.
    if (age >= -kEvidenceLeadSeconds && age <= max_age) return true;
  }
  return false;
}

// Returns null when no end is confirmed. A stored end from a firm source wins; otherwise the
// latest offline event is used, unless a later online event or viewer sample contradicts it.
nlohmann::json confirmed_stream_end_boundary(store::Db& db, std::string_view local_stream_id,
                                             std::string_view twitch_stream_id,
                                             const nlohmann::json& boundary_row) {
  const bool has_row = boundary_row.is_object();
  if (has_row) {
    const auto ended_at = detail::field_text(boundary_row, "ended_at");
    const std::string source = detail::field_text(boundary_row, "source_name").value_or("");
    // Ends taken from the archive listing or inferred by end_streams_superseded_by are
    // provisional, so they fall through to the event check. A stored end without a source name is
    // kept as confirmed.
    if (ended_at && !ended_at->empty() && source != VIDEOS_SOURCE && source != INFERRED_END_SOURCE) {
      return {{"ended_at", *ended_at},
              {"duration_seconds", boundary_row.value("duration_seconds", nlohmann::json())},
              {"source_name", source},
              {"status", kConfirmedEndPreserved}};
    }
  }

  const auto offline_at = latest_event_time(db, "stream.offline", local_stream_id, twitch_stream_id);
  const auto offline = store::parse_iso(offline_at);
  if (!offline) return nullptr;

  const auto online_at = latest_event_time(db, "stream.online", local_stream_id, twitch_stream_id);
  // The stream went online again after the offline event, so that event no longer marks its end.
  // Equal times do not count as a restart.
  if (timestamp_is_after(online_at, offline_at)) return nullptr;

  const auto sampled_at = detail::value_text(db.query_value(kLatestViewerSampleSql, {local_stream_id}));
  // A viewer sample may trail the offline event a little. With the event at 20:00:00, a sample at
  // 20:00:30 leaves the end confirmed, while one at 20:00:31 rejects it.
  if (timestamp_is_after(sampled_at, offline_at, kLiveAfterOfflineSeconds)) return nullptr;

  // Stays null when the start is unknown, which callers must tell apart from 0: a start at or
  // after the offline time gives 0.
  nlohmann::json duration = nullptr;
  if (has_row) {
    if (const auto start = store::parse_iso(detail::field_text(boundary_row, "started_at"))) {
      const double seconds = detail::seconds_after(*offline, *start);
      duration = seconds > 0 ? static_cast<std::int64_t>(std::trunc(seconds)) : 0;
    }
  }
  // The end is the event's time as stored, not reformatted.
  return {{"ended_at", *offline_at},
          {"duration_seconds", duration},
          {"source_name", EVENTSUB_RECOVERED_SOURCE},
          {"status", kEventSubEndRecovered}};
}

// Closes the broadcaster's older streams that are still open, on the ground that a newer stream
// has started. Returns the ids of the rows it really closed.
std::vector<std::string> end_streams_superseded_by(store::Db& db, std::string_view local_stream_id) {
  std::vector<std::string> ended;
  const auto current = db.query_one(
      "SELECT broadcaster_id, started_at FROM streams WHERE id = ? AND platform = 'twitch'", {local_stream_id});
  if (!current) return ended;
  const auto broadcaster = detail::value_text((*current)["broadcaster_id"]);
  const auto started_at = detail::value_text((*current)["started_at"]);
  // Without a broadcaster or a readable start, the other streams cannot be placed before this one,
  // so none is closed.
  if (!broadcaster || broadcaster->empty() || !store::parse_iso(started_at)) return ended;
  const auto open = db.query(
      "SELECT id, started_at FROM streams WHERE platform = 'twitch' AND broadcaster_id = ? AND id <> ?"
      " AND COALESCE(ended_at, '') = '' AND COALESCE(started_at, '') <> ''",
      {*broadcaster, local_stream_id});
  const std::string now = store::now_iso();
  for (const store::Row& row : open) {
    const auto earlier_start = detail::value_text(row["started_at"]);
    // Only streams that began strictly earlier are closed. A call for an older stream therefore
    // leaves a newer open one alone.
    if (!timestamp_is_after(started_at, earlier_start)) continue;
    const std::string id = row["id"].as_text();
    const auto last_sample = detail::value_text(db.query_value(kLatestViewerSampleSql, {id}));
    // The last viewer sample is the best known end; without one, the new stream's start is the
    // latest possible end. For a stream begun at 18:00 with a last sample at 20:00 and a successor
    // at 21:00, the end is 20:00 and the duration 7200 seconds; without samples it is 21:00 and
    // 10800 seconds.
    const std::string end = store::parse_iso(last_sample) ? *last_sample : *started_at;
    nlohmann::json duration = nullptr;
    const auto start = store::parse_iso(earlier_start);
    const auto stop = store::parse_iso(end);
    if (start && stop) {
      duration = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(detail::seconds_after(*stop, *start))));
    }
    // The WHERE clause tests again that the row is open, so an end stored since the query above is
    // not overwritten and the row is not reported as closed.
    const std::int64_t changed = db.execute(
        "UPDATE streams SET ended_at = ?, duration_seconds = ?, source_name = ?, updated_at = ?"
        " WHERE id = ? AND COALESCE(ended_at, '') = ''",
        {end, Value(duration), INFERRED_END_SOURCE, now, id});
    if (changed > 0) ended.push_back(id);
  }
  return ended;
}

// Marks the end and retry collection runs of a stream that turned out to be live, keeping what
// they were before in details_json. There is no commit here; store_streams commits after its loop.
std::int64_t invalidate_premature_end_collections(store::Db& db, std::string_view local_stream_id,
                                                  std::optional<std::string_view> resumed_at) {
  const std::string resume_time =
      resumed_at && !resumed_at->empty() ? std::string(*resumed_at) : store::now_iso();
  // IS NOT also matches a null status, which <> would drop. Runs already invalidated are left out,
  // so their first invalidated_at is kept.
  const auto runs = db.query(
      "SELECT id, status, details_json FROM stream_collection_runs"
      " WHERE stream_id = ? AND phase IN ('end', 'retry') AND status IS NOT ?",
      {local_stream_id, INVALIDATED_LIVE_RESUME_STATUS});
  std::int64_t changed = 0;
  for (const auto& run : runs) {
    nlohmann::json details = store::json_loads(detail::value_text(run["details_json"]), nlohmann::json::object());
    if (!details.is_object()) details = nlohmann::json::object();
    // An existing prior_status is not replaced, so a run invalidated a second time still shows the
    // status it had before the first.
    if (!details.contains("prior_status")) {
      const auto prior = detail::value_text(run["status"]);
      details["prior_status"] = prior ? nlohmann::json(*prior) : nlohmann::json();
    }
    details["invalidation_reason"] = LIVE_RESUME_INVALIDATION_REASON;
    details["invalidated_at"] = resume_time;
    // The status test in the WHERE clause keeps the returned count to rows that really changed.
    changed += db.execute(
        "UPDATE stream_collection_runs SET status = ?1, details_json = ?2 WHERE id = ?3 AND status IS NOT ?1",
        {INVALIDATED_LIVE_RESUME_STATUS, store::json_dumps(details), run["id"]});
  }
  return changed;
}

}  // namespace corvane::twitch
