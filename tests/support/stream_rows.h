#pragma once
// Rows of streams and what the live capture, the importers and the chat writers
// store about them, in the forms those writers use: streams, live viewer samples
// and summary metrics, capture runs with their raw_json (`sample_seconds`,
// `eventsub_telemetry` and its connection intervals), chat messages, channel
// snapshots and archive videos. For tests and benchmarks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::test {

// "2024-05-01T20:00:00+00:00" plus `seconds` (whole seconds), as UTC text.
std::string utc_plus(const std::string& base, double seconds);

struct StreamRow {
  std::string id;
  std::string platform = "twitch";
  std::optional<std::string> platform_stream_id;  // default: the id
  std::optional<std::string> broadcaster_id = "own-1";
  std::optional<std::string> title = "Stream title";
  std::optional<std::string> category = "Just Chatting";
  std::optional<std::string> opening_title;
  std::optional<std::string> opening_category;
  std::optional<std::string> opening_category_id;
  std::optional<std::string> opening_context_observed_at;
  std::optional<std::string> opening_context_source;
  std::optional<std::string> started_at = "2024-05-01T20:00:00+00:00";
  std::optional<std::string> ended_at;
  std::optional<std::int64_t> duration_seconds;
  std::string source_type = "auto";
  std::string source_name = "twitch_helix";
  std::optional<std::string> raw_json;
  std::string created_at = "2024-05-01T20:00:00+00:00";
};
void insert_stream(store::Db& db, const StreamRow& row);

// A stream that ran `duration` seconds from `started_at`.
StreamRow ended_stream(const std::string& id, const std::string& started_at, std::int64_t duration);

// Live viewer samples ("twitch_live_monitor" stream_metrics rows) at the given
// offsets in seconds from `base`.
void insert_live_samples(store::Db& db, const std::string& stream_id, const std::string& base,
                         const std::vector<double>& offsets, std::int64_t viewers = 10);
// Offsets 0, step, 2*step, ... up to count samples, starting at `first`.
std::vector<double> sample_offsets(double first, double step, int count);

// One summary metric row of a dashboard import or a manual entry.
struct MetricRow {
  std::string stream_id;
  std::string source_name = "creator_dashboard_csv";
  std::string source_type = "import";
  std::string captured_at = "2024-05-02T00:00:00+00:00";
  std::optional<std::int64_t> viewer_count;
  std::optional<double> avg_viewers;
  std::optional<std::int64_t> peak_viewers;
  std::optional<std::int64_t> chat_count;
  std::optional<std::int64_t> unique_chatters;
};
void insert_metric(store::Db& db, const MetricRow& row);

// One closed EventSub connection of a capture run's telemetry.
struct ConnectionSpan {
  std::string started_at;
  std::string ended_at;
  nlohmann::json max_gap_seconds = 5.0;
  std::string end_reason = "reconnected";
};
// The telemetry record as the live capture writes it.
nlohmann::json eventsub_telemetry(const std::vector<ConnectionSpan>& closed,
                                  const std::optional<ConnectionSpan>& first = std::nullopt);

// A capture run. `raw_json` defaults to the capture record with `sample_seconds`
// and, when given, `eventsub_telemetry`.
struct CaptureRunRow {
  std::string id;  // default: a new "capture" id
  std::optional<std::string> stream_id;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> heartbeat_at;  // default: the end
  std::optional<std::int64_t> owner_pid = 4242;
  bool chat_capture_enabled = true;
  bool eventsub_connected = true;
  std::string stop_reason = "stream_offline";
  std::string source_name = "twitch_live_monitor";
  nlohmann::json sample_seconds = 60;
  std::optional<nlohmann::json> telemetry;
  std::optional<std::string> raw_json;  // replaces the built record when set
  std::int64_t viewer_sample_count = 0;
};
nlohmann::json capture_record(const CaptureRunRow& row);
void insert_capture_run(store::Db& db, const CaptureRunRow& row);

struct ChatRow {
  std::string stream_id;
  std::string sent_at;
  std::optional<std::string> user_id = "u1";
  std::optional<std::string> user_login;
  std::optional<std::string> display_name;
  std::string body = "hello";
};
void insert_chat(store::Db& db, const ChatRow& row);

struct SnapshotRow {
  std::string id;
  std::string broadcaster_id = "own-1";
  std::optional<std::string> title = "Opening title";
  std::optional<std::string> category = "Opening category";
  std::optional<std::string> category_id = "509658";
  std::string captured_at;
  std::string source_name = "twitch_channel_info";
};
void insert_snapshot(store::Db& db, const SnapshotRow& row);

struct VideoRow {
  std::string id;
  std::string local_stream_id;
  std::optional<std::string> broadcaster_id = "own-1";
  std::optional<std::string> video_type = "archive";
  std::optional<std::string> created_at = "2024-05-01T20:00:00+00:00";
  std::optional<std::int64_t> duration_seconds = 3600;
};
void insert_video(store::Db& db, const VideoRow& row);

}  // namespace corvane::test
