#pragma once
// Stream sessions: which streams are the channel's own, and one derived
// `stream_sessions` row per own stream with the figures the strategy engine compares
// and the coverage states that say how completely each figure was observed.
//
// Nothing here commits: every writer runs in the caller's transaction.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::store {

// ---- names the rules test ----------------------------------------------------------
inline constexpr std::string_view LIVE_MONITOR_SOURCE = "twitch_live_monitor";
inline constexpr std::string_view DASHBOARD_CSV_SOURCE = "creator_dashboard_csv";
inline constexpr std::string_view DASHBOARD_TEXT_SOURCE = "creator_dashboard_text";
inline constexpr std::string_view MANUAL_OVERRIDE_SOURCE = "manual_override";
inline constexpr std::string_view STREAM_SYNC_SOURCE = "stream_sync";
inline constexpr std::string_view SESSION_ID_PREFIX = "session";

// Coverage states.
inline constexpr std::string_view COVERAGE_NONE = "none";
inline constexpr std::string_view COVERAGE_OBSERVED_ONLY = "observed_only";
inline constexpr std::string_view COVERAGE_UNKNOWN = "unknown";
inline constexpr std::string_view COVERAGE_PARTIAL = "partial";
inline constexpr std::string_view COVERAGE_FULL = "full";
inline constexpr std::string_view COVERAGE_SUMMARY = "summary";

// An observation may start this late and end this early and still cover a stream.
inline constexpr double COVERAGE_EDGE_SECONDS = 90.0;
inline constexpr double FIRST_15MIN_SECONDS = 900.0;

// The largest gap a capture at `sample_seconds` may leave: max(90, 2.5 x interval).
double allowed_gap_seconds(double sample_seconds);

// ---- own channel -------------------------------------------------------------------

// TWITCH_BROADCASTER_ID and TWITCH_USER_ID, trimmed, blanks dropped, deduplicated,
// sorted: zero, one or two ids.
std::vector<std::string> own_channel_ids(Db& db);

struct SqlCondition {
  std::string sql;            // a parenthesised condition, with "?" placeholders
  std::vector<Value> params;  // in placeholder order
};

// The condition on `streams` under `alias` that holds exactly for own streams. With
// own ids: the broadcaster is own, or the stream carries the ownership mark and its
// broadcaster id is null or own, or an own archive video is linked to it (the own
// ids are the parameters three times, once per clause). Without: the mark alone.
SqlCondition own_stream_session_filter(Db& db, std::string_view alias = "s");

// Marks imported and manual streams as verified own streams (`ownership_verified`
// true in their raw_json) unless their broadcaster is someone else's. Returns the
// number marked.
std::int64_t backfill_verified_local_ownership(Db& db);
// The same in two halves (read ahead by schema application): the ids to mark with
// their new raw_json, and those writes.
std::vector<std::pair<std::string, std::string>> verified_ownership_marks(Db& db);
std::int64_t backfill_verified_local_ownership(Db& db, const std::vector<std::pair<std::string, std::string>>& marks);

// ---- times -------------------------------------------------------------------------

// parse_iso with a naive time taken as UTC, shown at offset 0; nothing when unreadable.
std::optional<Instant> utc_datetime(std::optional<std::string_view> text);

// A time given to the coverage rules: absent, present but unreadable, or readable.
class TimeArg {
 public:
  TimeArg() = default;
  TimeArg(std::nullopt_t) {}
  TimeArg(std::nullptr_t) {}
  TimeArg(const char* text) : TimeArg(std::optional<std::string_view>(text)) {}
  TimeArg(const std::string& text) : TimeArg(std::optional<std::string_view>(text)) {}
  TimeArg(std::string_view text) : TimeArg(std::optional<std::string_view>(text)) {}
  TimeArg(const std::optional<std::string>& text)
      : TimeArg(text ? std::optional<std::string_view>(*text) : std::nullopt) {}
  // Empty text counts as absent.
  TimeArg(std::optional<std::string_view> text);
  TimeArg(const Instant& instant) : given_(true), instant_(to_utc(instant)) {}
  TimeArg(const std::optional<Instant>& instant) {
    if (instant) *this = TimeArg(*instant);
  }

  bool given() const { return given_; }
  bool readable() const { return instant_.has_value(); }
  const std::optional<Instant>& instant() const { return instant_; }

 private:
  bool given_ = false;
  std::optional<Instant> instant_;
};

// ---- coverage rules ----------------------------------------------------------------

struct CoverageResult {
  std::string status;
  std::optional<double> ratio;
  bool operator==(const CoverageResult&) const = default;
};

struct ObservationCoverageArgs {
  TimeArg stream_start;
  TimeArg stream_end;
  std::optional<double> duration;
  TimeArg observed_start;
  TimeArg observed_end;
  std::int64_t observation_count = 0;
  bool allow_zero_observations = false;
  std::optional<double> expected_interval_seconds;
  std::optional<double> max_observation_gap_seconds;
  std::optional<double> max_capture_gap_seconds;
  bool coverage_metadata_complete = false;
};
CoverageResult observation_coverage(const ObservationCoverageArgs& args);

struct First15minCoverageArgs {
  TimeArg stream_start;
  TimeArg capture_start;
  TimeArg capture_end;
  bool enabled = false;
  std::optional<double> expected_interval_seconds;
  std::optional<double> max_capture_gap_seconds;
  bool coverage_metadata_complete = false;
};
std::string first_15min_coverage(const First15minCoverageArgs& args);

// Case-folded, white space collapsed; true only when both are non-empty and differ.
bool stream_context_value_changed(const nlohmann::json& opening, const nlohmann::json& latest);
bool stream_context_value_changed(std::optional<std::string_view> opening,
                                  std::optional<std::string_view> latest);

// ---- capture runs ------------------------------------------------------------------

struct ConnectionInterval {
  Instant started_at;
  Instant ended_at;
  double max_gap_seconds = 0.0;
  bool operator==(const ConnectionInterval&) const = default;
};

// The closed EventSub connections of a capture run's raw_json, sorted by start, end
// and gap; empty when any item is unreadable or its gap exceeds the allowed gap.
std::vector<ConnectionInterval> eventsub_connection_intervals(const nlohmann::json& capture_raw,
                                                              double sample_seconds);

// Whether the intervals, merged across gaps no wider than the allowed gap, reach to
// within 90 seconds of both ends of the capture.
bool eventsub_intervals_cover_capture(const std::vector<ConnectionInterval>& intervals,
                                      const TimeArg& capture_start, const TimeArg& capture_end,
                                      double sample_seconds);

// One `live_capture_runs` row as the window rule reads it.
struct CaptureRunInput {
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> heartbeat_at;
  bool chat_capture_enabled = false;
  bool eventsub_connected = false;
  std::optional<std::string> source_name;
  std::optional<std::string> raw_json;
};

struct CaptureWindow {
  std::optional<Instant> started_at;
  std::optional<Instant> ended_at;
  bool chat_capture_enabled = false;
  std::optional<std::int64_t> sample_seconds;
  std::optional<double> max_gap_seconds;
  bool coverage_metadata_complete = false;
  std::optional<Instant> first_15min_capture_started_at;
  std::optional<Instant> first_15min_capture_ended_at;
  bool first_15min_chat_capture_enabled = false;
  std::optional<double> first_15min_max_gap_seconds;
  bool first_15min_coverage_metadata_complete = false;
  std::optional<std::string> first_15min_coverage_source;  // "eventsub_telemetry", "legacy_connected_run"

  // The record, times as UTC ISO text with "+00:00" and their fractions.
  nlohmann::json to_json() const;
};

// The window over a stream's runs, given in started_at text order.
CaptureWindow compute_capture_window(const std::vector<CaptureRunInput>& runs,
                                     const std::optional<Instant>& stream_started_at);

// Reads the stream's capture runs and computes their window record.
nlohmann::json capture_window_for_stream(Db& db, std::string_view stream_id,
                                         std::optional<std::string_view> stream_started_at);

// ---- viewer samples and chat -------------------------------------------------------

struct SampleTiming {
  std::optional<double> max_gap_seconds;
  bool timestamps_valid = true;
};
// Over captured_at texts in stored text order.
SampleTiming compute_sample_timing(const std::vector<std::optional<std::string>>& captured_at);
// {max_gap_seconds, timestamps_valid} of the stream's live samples.
nlohmann::json viewer_sample_timing(Db& db, std::string_view stream_id);

struct ChatStats {
  std::optional<std::int64_t> chat_count;
  std::optional<std::int64_t> unique_chatters;
  std::optional<std::int64_t> first_15min_chat_count;
  std::optional<std::int64_t> first_15min_unique_chatters;
  std::optional<std::string> first_message_at;
  std::optional<std::string> last_message_at;
  nlohmann::json to_json() const;
};
// Chat statistics of the messages linked to the stream; the first 15 minutes count
// from the stream's start.
ChatStats read_stream_chat_stats(Db& db, std::string_view stream_id,
                                 std::optional<std::string_view> stream_started_at);
nlohmann::json stream_chat_stats(Db& db, std::string_view stream_id,
                                 std::optional<std::string_view> stream_started_at);

// Messages per minute over the capture window (else the span of the messages),
// rounded to 4 decimals; nothing without a count or a positive span.
std::optional<double> observed_chat_rate(const ChatStats& stats, const CaptureWindow& window);
std::optional<double> observed_chat_rate(const nlohmann::json& stats, const nlohmann::json& window);

// ---- opening context and sessions ---------------------------------------------------

// The opening title and category of a stream (the stream row with `stream_id` or
// `id`, `started_at`, `ended_at`, `broadcaster_id` and the five opening columns),
// from its stored opening columns, else from the first channel snapshot of its first
// 15 minutes; fills the stream's null opening columns from that snapshot.
nlohmann::json ensure_stream_opening_context(Db& db, const nlohmann::json& stream);

// The existing session's id, else a new "session" identifier.
std::string stream_session_id(Db& db, std::string_view stream_id);

// Rebuilds the sessions of all own streams (no ids) or of the given ones, and
// deletes the sessions of streams that are not own (all of them, or of the given
// ids). Given ids are trimmed, blanks dropped; none left means nothing is done.
// Without ids, on a store that records what changed (session_upkeep.h), only
// the sessions whose inputs changed are recomputed, under the write lock, with
// the result of a rebuild of all; nothing due means nothing is written.
// `local_timezone` is a fixed UTC offset in seconds for the day key, else the
// system's zone. Returns the number of sessions written; never commits.
std::int64_t sync_stream_sessions(Db& db,
                                  const std::optional<std::vector<std::string>>& stream_ids = std::nullopt,
                                  std::optional<int> local_timezone = std::nullopt);

// Every own session recomputed from all rows, whatever is marked due; what
// `sync_stream_sessions` without ids gives, at the cost of the whole history.
std::int64_t rebuild_all_stream_sessions(Db& db, std::optional<int> local_timezone = std::nullopt);

}  // namespace corvane::store
