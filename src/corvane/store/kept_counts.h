#pragma once
// Counts over joins of the stream tables, kept by triggers in `row_tallies`, so
// that the readiness and data-quality counts read one row each instead of
// joining every session to its stream, videos and metrics.
//
// Each count is a sum over stream ids of what one stream contributes, a small
// SQL expression over that stream's rows (its sessions, stream row, archive
// videos, metrics, outcomes). The helper table `kept_stream_counts` holds each
// stream's contribution when not 0, with the Julian day from which it counts
// (null: always), and `row_tallies` the sum (tally = the count's name, key '').
// After any insert, delete or update of a row that can change a stream's
// contribution, a trigger queues the stream id in `kept_count_queue`, and the
// queue's trigger computes that stream's contribution afresh and moves the sum by
// the difference (the queue row is gone when the write returns), so the sum is exact after any sequence of writes,
// by any writer (the previous program version included). The schema step makes
// the table and triggers and computes every contribution once when a trigger or
// the sum is missing; readers count the rows themselves when a count is not kept.
//
// Counts that depend on the current time ("ended": an end present and not later
// than now) count a stream from the Julian day of the end that qualifies it;
// readers take off the contributions that count from after now, walking an index
// over only those.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/store/db.h"

namespace corvane::store {

// Over a row prefix {r} ("NEW.", "OLD.", "ss." ...): the Julian day of the end as
// stored_julianday_sql (stored_time_sql.h) reads it.
inline constexpr std::string_view END_DAY_SQL = "julianday(CASE WHEN {r}ended_at GLOB '*[0-9]*' THEN {r}ended_at END)";
// Over a row prefix {r}: an end that SQLite reads as a time.
inline constexpr std::string_view READABLE_END_SQL =
    "({r}ended_at IS NOT NULL AND {r}ended_at <> '' AND julianday(CASE WHEN {r}ended_at GLOB '*[0-9]*' THEN"
    " {r}ended_at END) IS NOT NULL)";
// Over a session prefix {r}: the session is metric-ready.
inline constexpr std::string_view METRIC_READY_SQL =
    "(({r}viewer_coverage_status IN ('full', 'summary') AND ({r}avg_viewers IS NOT NULL OR {r}peak_viewers IS NOT"
    " NULL)) OR ({r}chat_coverage_status IN ('full', 'summary') AND ({r}chat_count IS NOT NULL OR {r}unique_chatters"
    " IS NOT NULL OR {r}messages_per_minute IS NOT NULL)) OR ({r}first_15min_coverage_status = 'full' AND"
    " ({r}first_15min_chat_count IS NOT NULL OR {r}first_15min_unique_chatters IS NOT NULL)))";
// Over a session prefix {r}: measured in full by the live monitor.
inline constexpr std::string_view LIVE_MONITOR_MEASURED_SQL =
    "({r}viewer_coverage_status = 'full' AND {r}viewer_sample_count > 0)";

// The bucket of a Julian day (32 days each) as zero-padded text, so that buckets
// sort as numbers (a null day gives all zeros, which no readable day gives).
inline constexpr int END_BUCKET_DAYS = 32;
std::string end_bucket_sql(std::string_view julian_day);

// The text with every {r} replaced by `prefix`.
std::string with_row_prefix(std::string_view text, std::string_view prefix);

// Pairs of a session and the stream of its stream id whose source is "twitch_helix".
inline constexpr std::string_view MARKET_SESSIONS_COUNT = "market_sessions";
// Pairs of a session with an average or peak viewer figure and an archive video
// linked to its stream, where no metric row of the stream (other than archive
// video ones) has a viewer figure.
inline constexpr std::string_view UNBACKED_ARCHIVED_SESSIONS_COUNT = "unbacked_archived_sessions";
// Ended streams with a Creator Dashboard metric row.
inline constexpr std::string_view DASHBOARD_METRIC_STREAMS_COUNT = "dashboard_metric_streams";
// Stream ids that are either such a stream or the stream of an ended session
// measured in full by the live monitor.
inline constexpr std::string_view REAL_METRIC_STREAMS_COUNT = "real_metric_streams";
// Pairs of a metric-ready session and its ended stream, where the stream has no
// outcome.
inline constexpr std::string_view BACKFILLABLE_SESSIONS_COUNT = "backfillable_sessions";

inline constexpr std::string_view KEPT_STREAM_COUNTS_TABLE = "kept_stream_counts";
inline constexpr std::string_view KEPT_COUNT_QUEUE_TABLE = "kept_count_queue";

// Schema step: makes the triggers of every kept count and computes the counts
// whose triggers or sum were missing.
void make_kept_counts(Db& db);

// Over a session prefix {r}: the condition of the latest ended session with
// metrics (LATEST_METRIC_SESSION_SQL of schema.h, which is this without a prefix).
inline constexpr std::string_view LATEST_METRIC_SESSION_TEMPLATE =
    "{r}ended_at IS NOT NULL AND {r}ended_at <> '' AND (({r}viewer_coverage_status IN ('full', 'summary') AND"
    " ({r}avg_viewers IS NOT NULL OR {r}peak_viewers IS NOT NULL)) OR {r}chat_coverage_status IN ('full', 'summary')"
    " OR {r}first_15min_coverage_status = 'full')";
inline constexpr std::string_view KEPT_LATEST_STARTS_TABLE = "kept_latest_starts";

// The greatest start (as MAX gives it) of the sessions that the condition above
// holds for and that have ended by `now`, from the greatest start kept per bucket
// of the end's Julian day (`kept_latest_starts`, kept by triggers on
// stream_sessions) and now's bucket; nullopt when the store does not keep them.
std::optional<Value> kept_latest_metric_start(Db& db, std::string_view now);

// The statements that make the kept counts' table and triggers (part of the
// schema digest, so that a store made by another version is brought up to date).
std::string kept_counts_schema_text();

// The kept count as of `now` (an ISO time; empty for the counts that do not
// depend on it), or nullopt when the store does not keep that count.
std::optional<std::int64_t> kept_count(Db& db, std::string_view name, std::string_view now = {});

}  // namespace corvane::store
