#pragma once
// Row counts of the large tables, kept by triggers in the helper table
// `row_tallies`, so that pages and reports count millions of rows without
// reading them. Each tallied table counts its rows by one key expression (for
// chat: Twitch or not, stream link state, source name). Every writer keeps the
// counts, the previous program version included, because SQLite runs the
// triggers. The schema step makes the table and triggers and counts once when
// either is missing; readers fall back to counting themselves when the store
// has no tallies (a read-only store of an older version).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/store/db.h"

namespace corvane::store {

inline constexpr std::string_view ROW_TALLIES_TABLE = "row_tallies";

// The statements that make the tallies' triggers (part of the schema digest, so
// that a store made by another version is brought up to date).
std::string row_tallies_schema_text();

// Schema step: creates the helper table and its triggers when absent, and then
// (only then) counts every tallied table once.
void make_row_tallies(Db& db);

// Live-monitor samples (stream metrics of "twitch_live_monitor") per stream and
// recorded game: key = stream_id, char(31), then the lower-cased, trimmed
// "game_name" of the sample's raw_json ("" when absent or not JSON).
inline constexpr std::string_view LIVE_SAMPLE_GAMES_TALLY = "live_sample_games";

// Stream metrics that back a stream's viewer figures: key = stream_id, counting
// rows of any source but "twitch_videos" with a viewer count, average or peak.
inline constexpr std::string_view VIEWER_BACKED_METRICS_TALLY = "viewer_backed_metrics";

// Sessions with an end SQLite reads as a time (see kept_counts.h), per bucket of
// the end's Julian day (key = end_bucket_sql of it): those metric-ready, and
// those measured in full by the live monitor.
inline constexpr std::string_view METRIC_READY_SESSIONS_BY_END_TALLY = "metric_ready_sessions_by_end";
inline constexpr std::string_view MEASURED_SESSIONS_BY_END_TALLY = "measured_sessions_by_end";
// Archive videos with a local stream, under the single key ''.
inline constexpr std::string_view LINKED_ARCHIVE_VIDEOS_TALLY = "linked_archive_videos";

// EventSub events (all of them) by projection status, with what the readiness
// counts ask of each: key = "n" for a null status, else "s" and the status, then
// "|" and 1 for a "stream.online" or "stream.offline" event without a stream id
// (else 0), then "|" and 1 for a projection error empty or blank (else 0).
inline constexpr std::string_view EVENTSUB_PROJECTION_TALLY = "eventsub_projection";

struct EventsubProjectionTally {
  std::int64_t total = 0;
  std::int64_t applied = 0;
  std::int64_t skipped = 0;
  std::int64_t pending = 0;
  std::int64_t errors = 0;
  std::int64_t legacy_unknown = 0;              // status null or empty
  std::int64_t unlinked_stream_boundaries = 0;  // applied stream.online/offline without a stream id
  std::int64_t skipped_without_reason = 0;      // skipped with an empty or blank error
};
std::optional<EventsubProjectionTally> eventsub_projection_tally(Db& db);

// The count of a tally kept under the single key '', or nullopt when not kept.
std::optional<std::int64_t> single_tally(Db& db, std::string_view name);

// Whether the tally of that name is kept (its table and triggers exist).
bool tally_is_kept(Db& db, std::string_view name);

// Rows per key of one tallied table ("chat_messages", "external_items",
// "stream_metrics", "streams", "twitch_videos"), or nullopt when the store keeps
// no tallies.
// Keys whose count fell to 0 may be present with 0.
std::optional<std::map<std::string, std::int64_t>> row_tally(Db& db, std::string_view table);

// Chat message counts by platform, link state and source.
struct ChatTally {
  std::int64_t total = 0;
  std::int64_t twitch = 0;
  std::int64_t twitch_linked = 0;        // stream_id neither NULL nor ''
  std::int64_t twitch_null_stream = 0;   // stream_id NULL (what linking looks at)
  std::int64_t other_null_stream = 0;    // other platforms, stream_id NULL
  std::map<std::string, std::int64_t> by_source;
};
std::optional<ChatTally> chat_tally(Db& db);

}  // namespace corvane::store
