#pragma once
// What one session is computed from, and its computation, shared by the session
// readers (sessions.cpp) and the rebuild (session_rebuild.cpp).
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "corvane/store/session_reads.h"
#include "corvane/store/sessions.h"

namespace corvane::store::detail {

// ---- chat ------------------------------------------------------------------------------

// The stream's start in whole epoch seconds, read as UTC.
inline std::optional<std::int64_t> start_epoch(const std::optional<Instant>& start) {
  if (!start) return std::nullopt;
  return static_cast<std::int64_t>(std::floor(static_cast<double>(start->micros) / 1e6));
}

// ---- capture runs ----------------------------------------------------------------------

inline constexpr const char* kCaptureRunColumns =
    "stream_id, started_at, ended_at, heartbeat_at, chat_capture_enabled, eventsub_connected, source_name, raw_json";

inline CaptureRunInput read_run(const Row& r) {
  CaptureRunInput run;
  run.started_at = opt_text(r["started_at"]);
  run.ended_at = opt_text(r["ended_at"]);
  run.heartbeat_at = opt_text(r["heartbeat_at"]);
  run.chat_capture_enabled = truthy(r["chat_capture_enabled"]);
  run.eventsub_connected = truthy(r["eventsub_connected"]);
  run.source_name = opt_text(r["source_name"]);
  run.raw_json = opt_text(r["raw_json"]);
  return run;
}

// ---- sessions --------------------------------------------------------------------------

// The session columns that a rebuild writes, besides id and stream_id, with the
// affinity of each (for comparing a computed value with the stored one).
enum class Affinity { Text, Integer, Real };
struct SessionColumn {
  const char* name;
  Affinity affinity;
};
inline constexpr std::array<SessionColumn, 33> kSessionColumns{{
    {"session_date", Affinity::Text},
    {"title", Affinity::Text},
    {"category", Affinity::Text},
    {"started_at", Affinity::Text},
    {"ended_at", Affinity::Text},
    {"duration_seconds", Affinity::Integer},
    {"avg_viewers", Affinity::Real},
    {"peak_viewers", Affinity::Real},
    {"chat_count", Affinity::Real},
    {"unique_chatters", Affinity::Integer},
    {"messages_per_minute", Affinity::Real},
    {"first_15min_chat_count", Affinity::Integer},
    {"first_15min_unique_chatters", Affinity::Integer},
    {"sampled_viewer_mean", Affinity::Real},
    {"sampled_peak_viewers", Affinity::Real},
    {"viewer_sample_count", Affinity::Integer},
    {"viewer_sample_started_at", Affinity::Text},
    {"viewer_sample_ended_at", Affinity::Text},
    {"viewer_coverage_ratio", Affinity::Real},
    {"viewer_coverage_status", Affinity::Text},
    {"observed_chat_count", Affinity::Integer},
    {"observed_unique_chatters", Affinity::Integer},
    {"observed_messages_per_minute", Affinity::Real},
    {"observed_first_15min_chat_count", Affinity::Integer},
    {"observed_first_15min_unique_chatters", Affinity::Integer},
    {"chat_capture_started_at", Affinity::Text},
    {"chat_capture_ended_at", Affinity::Text},
    {"chat_coverage_status", Affinity::Text},
    {"first_15min_coverage_status", Affinity::Text},
    {"source_type", Affinity::Text},
    {"source_name", Affinity::Text},
    {"raw_json", Affinity::Text},
    {"updated_at", Affinity::Text},  // last: never compared
}};
inline constexpr std::size_t kComparedColumns = kSessionColumns.size() - 1;

// The value as SQLite stores it in a column of that affinity.
inline Value stored_form(const Value& v, Affinity affinity) {
  if (affinity == Affinity::Real && v.is_integer()) return Value(static_cast<double>(v.as_int()));
  if (affinity == Affinity::Integer && v.is_real()) {
    const double d = v.as_double();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return Value(static_cast<std::int64_t>(d));
  }
  return v;
}

inline const std::string& session_select_sql() {
  static const std::string sql = [] {
    std::string s = "SELECT id, stream_id";
    for (std::size_t i = 0; i < kComparedColumns; ++i) s.append(", ").append(kSessionColumns[i].name);
    s += " FROM stream_sessions WHERE stream_id IS NOT NULL";
    return s;
  }();
  return sql;
}

inline const std::string& session_insert_sql() {
  static const std::string sql = [] {
    std::string s = "INSERT INTO stream_sessions (id, stream_id";
    for (const auto& c : kSessionColumns) s.append(", ").append(c.name);
    s += ") VALUES (?, ?";
    for (std::size_t i = 0; i < kSessionColumns.size(); ++i) s += ", ?";
    s += ")";
    return s;
  }();
  return sql;
}

inline const std::string& session_update_sql() {
  static const std::string sql = [] {
    std::string s = "UPDATE stream_sessions SET ";
    for (std::size_t i = 0; i < kSessionColumns.size(); ++i) {
      if (i > 0) s += ", ";
      s.append(kSessionColumns[i].name).append(" = ?");
    }
    s += " WHERE stream_id = ?";
    return s;
  }();
  return sql;
}

struct ExistingSession {
  std::string id;
  std::vector<std::vector<Value>> rows;  // compared columns of every row of the stream
};

struct OwnStream {
  OpeningStream opening;
  std::optional<std::string> title, category, created_at, source_type, source_name;
  Value duration;
  std::optional<std::string> platform;
};

// The live samples of a stream, folded in captured_at text order.
struct SampleAggregate {
  std::int64_t count = 0;
  double sum = 0.0;
  std::optional<double> peak;
  std::optional<std::string> first, last;
  SampleTiming timing;
  std::optional<Instant> previous;

  void add(std::string_view captured_at, double viewers) {
    ++count;
    sum += viewers;
    peak = std::max(peak.value_or(viewers), viewers);
    if (!first) first = std::string(captured_at);
    if (!last) last.emplace();
    last->assign(captured_at.data(), captured_at.size());
    const auto t = utc_datetime(captured_at);
    if (!t) {
      timing.timestamps_valid = false;
      return;
    }
    if (previous) {
      const double gap = std::max(0.0, seconds_between(*previous, *t));
      timing.max_gap_seconds = std::max(timing.max_gap_seconds.value_or(0.0), gap);
    }
    previous = t;
  }
};

// The greatest value of a column as SQL's MAX gives it: numbers below texts below
// blobs, nulls ignored.
struct MaxValue {
  Value value;
  void offer(const detail::RawQuery& q, int column) {
    const int type = q.type(column);
    if (type == SQLITE_NULL) return;
    Value candidate;
    int rank = 0;
    if (type == SQLITE_INTEGER) {
      candidate = Value(static_cast<std::int64_t>(sqlite3_column_int64(q.statement(), column)));
    } else if (type == SQLITE_FLOAT) {
      candidate = Value(q.number(column));
    } else {
      rank = type == SQLITE_TEXT ? 1 : 2;
      candidate = Value(std::string(q.text(column)));
    }
    if (value.is_null() || greater(candidate, rank)) value = std::move(candidate);
  }

 private:
  int rank_of(const Value& v) const { return v.is_text() ? 1 : (v.is_blob() ? 2 : 0); }
  bool greater(const Value& c, int rank) const {
    const int current = rank_of(value);
    if (rank != current) return rank > current;
    if (rank == 0) return c.as_double() > value.as_double();
    return c.as_text() > value.as_text();
  }
};

struct SummaryAggregate {
  MaxValue avg, peak, chat_count, unique_chatters;
};

inline std::string own_streams_sql(const SqlCondition& own, bool scoped) {
  std::string sql =
      "SELECT s.id, s.platform, s.broadcaster_id, s.title, s.category, s.opening_title, s.opening_category,"
      " s.opening_category_id, s.opening_context_observed_at, s.opening_context_source, s.started_at,"
      " s.ended_at, s.duration_seconds, s.created_at, s.source_type, s.source_name,"
      " julianday(CASE WHEN s.started_at GLOB '*[0-9]*' THEN s.started_at END) AS jd_start,"
      " julianday(CASE WHEN s.started_at GLOB '*[0-9]*' THEN s.started_at END, '+15 minutes') AS jd_start_15,"
      " julianday(CASE WHEN s.ended_at GLOB '*[0-9]*' THEN s.ended_at END) AS jd_end FROM streams s WHERE ";
  if (scoped) sql += "s.id IN (SELECT value FROM json_each(?)) AND ";
  sql += own.sql;
  return sql;
}

inline OpeningStream read_opening_stream(const Row& r) {
  OpeningStream s;
  s.id = opt_text(r["id"]).value_or("");
  s.broadcaster_id = opt_text(r["broadcaster_id"]);
  s.started_at = opt_text(r["started_at"]);
  s.ended_at = opt_text(r["ended_at"]);
  s.stored.title = opt_text(r["opening_title"]);
  s.stored.category = opt_text(r["opening_category"]);
  s.stored.category_id = opt_text(r["opening_category_id"]);
  s.stored.observed_at = opt_text(r["opening_context_observed_at"]);
  s.stored.source = opt_text(r["opening_context_source"]);
  s.jd_start = r["jd_start"].double_or_null();
  s.jd_start_15 = r["jd_start_15"].double_or_null();
  s.jd_end = r["jd_end"].double_or_null();
  return s;
}

struct SessionInputs {
  const OwnStream& stream;
  const nlohmann::json& opening;
  const SampleAggregate* samples;
  const SummaryAggregate* summary;
  const CaptureWindow& window;
  ChatStats chat;
};

// The session's columns (kSessionColumns order) from its inputs.
std::vector<Value> build_session(const SessionInputs& in, std::optional<int> local_timezone,
                                 const std::string& now);

}  // namespace corvane::store::detail
