/*
 * Writes rows for tests straight into the store's tables, filling columns the test does not care
 * about with fixed values. Times are derived from a base time through utc_plus, so streams and
 * samples share one time line. Capture runs are built in steps: eventsub_telemetry turns
 * connection spans into JSON, the caller places that in a CaptureRunRow, and insert_capture_run
 * stores it inside the record made by capture_record.
 */
#include "support/stream_rows.h"

#include <cmath>

#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"

namespace corvane::test {

using store::Value;

// Adds seconds to a time and gives the result in UTC: 10:00:00 UTC plus 90 is 10:01:30 UTC. A
// negative number goes back in time. `base` must be a text that parse_datetime accepts.
std::string utc_plus(const std::string& base, double seconds) {
  const auto t = store::parse_datetime(base);
  return store::isoformat(store::to_utc(store::add_seconds(*t, seconds)));
}

void insert_stream(store::Db& db, const StreamRow& r) {
  // The login and the language are literals in the SQL, so they have no entry in the value list;
  // keep the two in step when adding a column. A row without a platform_stream_id uses its own id
  // there, and created_at is bound twice, the second time as updated_at.
  db.execute(
      "INSERT INTO streams (id, platform, platform_stream_id, broadcaster_id, broadcaster_login, title, category,"
      " opening_title, opening_category, opening_category_id, opening_context_observed_at, opening_context_source,"
      " language, started_at, ended_at, duration_seconds, source_type, source_name, raw_json, created_at, updated_at)"
      " VALUES (?, ?, ?, ?, 'login', ?, ?, ?, ?, ?, ?, ?, 'ja', ?, ?, ?, ?, ?, ?, ?, ?)",
      {Value(r.id), Value(r.platform), Value(r.platform_stream_id.value_or(r.id)), Value(r.broadcaster_id),
       Value(r.title), Value(r.category), Value(r.opening_title), Value(r.opening_category),
       Value(r.opening_category_id), Value(r.opening_context_observed_at), Value(r.opening_context_source),
       Value(r.started_at), Value(r.ended_at), Value(r.duration_seconds), Value(r.source_type), Value(r.source_name),
       Value(r.raw_json), Value(r.created_at), Value(r.created_at)});
}

StreamRow ended_stream(const std::string& id, const std::string& started_at, std::int64_t duration) {
  StreamRow row;
  row.id = id;
  row.started_at = started_at;
  // The end is worked out from the start, so the two times and duration_seconds agree: a start at
  // 20:00 with 3600 seconds ends at 21:00. Fields not set here keep the defaults of StreamRow.
  row.ended_at = utc_plus(started_at, static_cast<double>(duration));
  row.duration_seconds = duration;
  row.created_at = started_at;
  return row;
}

std::vector<double> sample_offsets(double first, double step, int count) {
  std::vector<double> out;
  // first 30, step 60 and count 3 give 30, 90, 150. Multiplying, rather than adding the step to a
  // running sum, keeps rounding errors from building up. A count of zero or less gives an empty
  // list.
  for (int i = 0; i < count; ++i) out.push_back(first + step * i);
  return out;
}

void insert_live_samples(store::Db& db, const std::string& stream_id, const std::string& base,
                         const std::vector<double>& offsets, std::int64_t viewers) {
  // Each offset becomes one row with the same viewer count and a new id; offsets are seconds from
  // `base`, and an empty list writes nothing.
  for (double offset : offsets) {
    db.execute(
        "INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, source_type, source_name, raw_json)"
        " VALUES (?, ?, ?, ?, 'auto', 'twitch_live_monitor', '{}')",
        {Value(store::new_id("metric")), Value(stream_id), Value(utc_plus(base, offset)), Value(viewers)});
  }
}

void insert_metric(store::Db& db, const MetricRow& r) {
  // Unlike insert_live_samples, this takes the source from the row and can fill the chat and
  // average columns. raw_json is not named, so the table's own default applies.
  db.execute(
      "INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, chat_count, unique_chatters,"
      " avg_viewers, peak_viewers, source_type, source_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {Value(store::new_id("metric")), Value(r.stream_id), Value(r.captured_at), Value(r.viewer_count),
       Value(r.chat_count), Value(r.unique_chatters), Value(r.avg_viewers), Value(r.peak_viewers),
       Value(r.source_type), Value(r.source_name)});
}

nlohmann::json eventsub_telemetry(const std::vector<ConnectionSpan>& closed, const std::optional<ConnectionSpan>& first) {
  // Spans are copied in the order given, without sorting, so the caller should pass them oldest
  // first: the code below takes the first as the earliest and the second as the reconnect.
  nlohmann::json intervals = nlohmann::json::array();
  for (const auto& c : closed) {
    intervals.push_back({{"started_at", c.started_at},
                         {"ended_at", c.ended_at},
                         {"max_gap_seconds", c.max_gap_seconds},
                         {"end_reason", c.end_reason}});
  }
  // `first` wins when given, so a test can describe a first connection that differs from the list;
  // otherwise the first closed span serves, and with neither the three first_connection fields are
  // null.
  const ConnectionSpan* head = first ? &*first : (closed.empty() ? nullptr : &closed.front());
  // With two closed spans starting at 10:00 and 11:00 and no `first`, first_connection_started_at
  // is 10:00, first_reconnect_at is 11:00 and welcome_count is 2. With one span there is no
  // reconnect, so that field is null. The active connection fields are null because the spans
  // passed here have all ended.
  nlohmann::json t{
      {"first_connection_started_at", head ? nlohmann::json(head->started_at) : nlohmann::json(nullptr)},
      {"first_connection_last_observed_at", head ? nlohmann::json(head->ended_at) : nlohmann::json(nullptr)},
      {"first_connection_max_gap_seconds", head ? head->max_gap_seconds : nlohmann::json(nullptr)},
      {"first_reconnect_at", closed.size() > 1 ? nlohmann::json(closed[1].started_at) : nlohmann::json(nullptr)},
      {"welcome_count", closed.size()},
      {"connection_intervals", intervals},
      {"active_connection_started_at", nullptr},
      {"active_connection_last_observed_at", nullptr},
      {"active_connection_max_gap_seconds", nullptr},
  };
  return t;
}

nlohmann::json capture_record(const CaptureRunRow& r) {
  // Describes a run without trouble: the error and retry counters are zero. One flag,
  // chat_capture_enabled, sets both include_chat and use_eventsub.
  nlohmann::json raw{
      {"sample_seconds", r.sample_seconds},
      {"max_seconds", nullptr},
      {"max_samples", nullptr},
      {"include_chat", r.chat_capture_enabled},
      {"use_eventsub", r.chat_capture_enabled},
      {"ombrel", {{"polls", 0}, {"errors", 0}}},
      {"error", nullptr},
      {"eventsub_transient_reconnects", 0},
      {"eventsub_last_disconnect_reason", nullptr},
      {"eventsub_subscription_auth_retries", 0},
      {"eventsub_database_busy_disconnects", 0},
      {"database_busy_retries", 0},
      {"database_busy_skipped_samples", 0},
      {"database_busy_last_error", nullptr},
  };
  // Without telemetry the key is left out altogether, not set to null, so tests can cover records
  // that lack it.
  if (r.telemetry) raw["eventsub_telemetry"] = *r.telemetry;
  return raw;
}

void insert_capture_run(store::Db& db, const CaptureRunRow& r) {
  // A raw_json given by the test is stored as it is, and then sample_seconds and telemetry of the
  // row have no effect.
  const std::string raw = r.raw_json ? *r.raw_json : store::json_dumps(capture_record(r));
  // An empty id gets a generated one, and a missing heartbeat falls back to the end time. A run
  // that has not ended is stored without a stop reason, even when the row carries one.
  db.execute(
      "INSERT INTO live_capture_runs (id, stream_id, started_at, ended_at, heartbeat_at, owner_pid,"
      " viewer_sample_count, chat_capture_enabled, eventsub_connected, stop_reason, source_name, raw_json)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {Value(r.id.empty() ? store::new_id("capture") : r.id), Value(r.stream_id), Value(r.started_at),
       Value(r.ended_at), Value(r.heartbeat_at ? r.heartbeat_at : r.ended_at), Value(r.owner_pid),
       Value(r.viewer_sample_count), Value(r.chat_capture_enabled), Value(r.eventsub_connected),
       Value(r.ended_at ? std::optional<std::string>(r.stop_reason) : std::nullopt), Value(r.source_name),
       Value(raw)});
}

void insert_chat(store::Db& db, const ChatRow& r) {
  // The id is generated, so inserting the same row twice gives two messages.
  db.execute(
      "INSERT INTO chat_messages (id, stream_id, platform, user_id, user_login, display_name, body, sent_at,"
      " source_type, source_name) VALUES (?, ?, 'twitch', ?, ?, ?, ?, ?, 'auto', 'twitch_eventsub')",
      {Value(store::new_id("chat")), Value(r.stream_id), Value(r.user_id), Value(r.user_login),
       Value(r.display_name), Value(r.body), Value(r.sent_at)});
}

void insert_snapshot(store::Db& db, const SnapshotRow& r) {
  // The id comes from the row, unlike for metrics and chat, so a test can refer to the snapshot by
  // a name it chose.
  db.execute(
      "INSERT INTO channel_snapshots (id, platform, broadcaster_id, title, category, category_id, captured_at,"
      " source_type, source_name) VALUES (?, 'twitch', ?, ?, ?, ?, ?, 'auto', ?)",
      {Value(r.id), Value(r.broadcaster_id), Value(r.title), Value(r.category), Value(r.category_id),
       Value(r.captured_at), Value(r.source_name)});
}

void insert_video(store::Db& db, const VideoRow& r) {
  // r.id serves as both the row's id and the video_id. fetched_at is a fixed time, so the stored
  // row does not depend on when the test runs.
  db.execute(
      "INSERT INTO twitch_videos (id, video_id, local_stream_id, broadcaster_id, created_at, video_type,"
      " duration_seconds, fetched_at, source_type, source_name) VALUES (?, ?, ?, ?, ?, ?, ?,"
      " '2024-05-02T00:00:00+00:00', 'auto', 'twitch_videos')",
      {Value(r.id), Value(r.id), Value(r.local_stream_id), Value(r.broadcaster_id), Value(r.created_at),
       Value(r.video_type), Value(r.duration_seconds)});
}

}  // namespace corvane::test
