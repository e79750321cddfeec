// Chat statistics, capture windows and sample timing of single streams, and the
// rebuild of stream sessions.
//
// The rebuild reads everything it needs in a few set-based queries (own streams,
// existing sessions, live samples and summaries, capture runs, chat statistics,
// snapshots when an opening context is missing), computes in memory and writes only
// the sessions that changed, through cached statements, after all reads. Older
// stores may lack the unique constraint on stream_sessions.stream_id, so sessions
// are matched by reading them, never by ON CONFLICT.
//
// A whole rebuild under the write lock reads those queries in pieces on snapshot
// readers (snapshot_readers.h) when the committed snapshot provably equals the
// transaction's state, and otherwise on the caller's connection; both give the
// same rows in the same order. Without ids, on a store that records what changed
// (session_upkeep.h), only the due streams are rebuilt.
#include "corvane/store/sessions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <set>
#include <unordered_map>

#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/session_reads.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/snapshot_readers.h"
#include "corvane/store/write_watch.h"

namespace corvane::store {
using namespace detail;
namespace {

// ---- chat ------------------------------------------------------------------------------

// The stream's start in whole epoch seconds, read as UTC.
std::optional<std::int64_t> start_epoch(const std::optional<Instant>& start) {
  if (!start) return std::nullopt;
  return static_cast<std::int64_t>(std::floor(static_cast<double>(start->micros) / 1e6));
}

// ---- capture runs ----------------------------------------------------------------------

constexpr const char* kCaptureRunColumns =
    "stream_id, started_at, ended_at, heartbeat_at, chat_capture_enabled, eventsub_connected, source_name, raw_json";

CaptureRunInput read_run(const Row& r) {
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
constexpr std::array<SessionColumn, 33> kSessionColumns{{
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
constexpr std::size_t kComparedColumns = kSessionColumns.size() - 1;

// The value as SQLite stores it in a column of that affinity.
Value stored_form(const Value& v, Affinity affinity) {
  if (affinity == Affinity::Real && v.is_integer()) return Value(static_cast<double>(v.as_int()));
  if (affinity == Affinity::Integer && v.is_real()) {
    const double d = v.as_double();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return Value(static_cast<std::int64_t>(d));
  }
  return v;
}

const std::string& session_select_sql() {
  static const std::string sql = [] {
    std::string s = "SELECT id, stream_id";
    for (std::size_t i = 0; i < kComparedColumns; ++i) s.append(", ").append(kSessionColumns[i].name);
    s += " FROM stream_sessions WHERE stream_id IS NOT NULL";
    return s;
  }();
  return sql;
}

const std::string& session_insert_sql() {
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

const std::string& session_update_sql() {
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

std::string own_streams_sql(const SqlCondition& own, bool scoped) {
  std::string sql =
      "SELECT s.id, s.platform, s.broadcaster_id, s.title, s.category, s.opening_title, s.opening_category,"
      " s.opening_category_id, s.opening_context_observed_at, s.opening_context_source, s.started_at,"
      " s.ended_at, s.duration_seconds, s.created_at, s.source_type, s.source_name,"
      " julianday(s.started_at) AS jd_start, julianday(s.started_at, '+15 minutes') AS jd_start_15,"
      " julianday(s.ended_at) AS jd_end FROM streams s WHERE ";
  if (scoped) sql += "s.id IN (SELECT value FROM json_each(?)) AND ";
  sql += own.sql;
  return sql;
}

OpeningStream read_opening_stream(const Row& r) {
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

std::vector<Value> build_session(const SessionInputs& in, std::optional<int> local_timezone,
                                 const std::string& now) {
  const OwnStream& s = in.stream;
  const TimeArg start_arg(s.opening.started_at);
  const TimeArg end_arg(s.opening.ended_at);
  const std::optional<double> duration = opt_number(s.duration);

  // Session title and category: the opening ones, else the current ones.
  auto opening_text = [&](const char* key) -> std::optional<std::string> {
    const auto& v = in.opening[key];
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    return std::nullopt;
  };
  const std::optional<std::string> title = opening_text("title") ? opening_text("title") : s.title;
  const std::optional<std::string> category = opening_text("category") ? opening_text("category") : s.category;

  // Live samples.
  const std::int64_t sample_count = in.samples ? in.samples->count : 0;
  std::optional<double> sampled_mean, sampled_peak;
  std::optional<std::string> sample_first, sample_last;
  SampleTiming timing;
  if (in.samples && in.samples->count > 0) {
    sampled_mean = in.samples->sum / static_cast<double>(in.samples->count);
    sampled_peak = in.samples->peak;
    sample_first = in.samples->first;
    sample_last = in.samples->last;
    timing = in.samples->timing;
  }

  const CaptureWindow& w = in.window;
  const std::optional<double> interval =
      w.sample_seconds ? std::optional<double>(static_cast<double>(*w.sample_seconds)) : std::nullopt;

  // Summary figures.
  const Value no_value;
  const Value& sum_avg = in.summary ? in.summary->avg.value : no_value;
  const Value& sum_peak = in.summary ? in.summary->peak.value : no_value;
  const Value& sum_chat = in.summary ? in.summary->chat_count.value : no_value;
  const Value& sum_unique = in.summary ? in.summary->unique_chatters.value : no_value;

  // Viewer coverage.
  CoverageResult viewer = observation_coverage({
      .stream_start = start_arg,
      .stream_end = end_arg,
      .duration = duration,
      .observed_start = TimeArg(sample_first),
      .observed_end = TimeArg(sample_last),
      .observation_count = sample_count,
      .allow_zero_observations = false,
      .expected_interval_seconds = interval,
      .max_observation_gap_seconds = timing.max_gap_seconds,
      .max_capture_gap_seconds = w.max_gap_seconds,
      .coverage_metadata_complete = w.coverage_metadata_complete && timing.timestamps_valid,
  });
  if (!sum_avg.is_null() && !sum_peak.is_null()) {
    viewer = {std::string(COVERAGE_SUMMARY), 1.0};
  } else if (!sum_avg.is_null() || !sum_peak.is_null()) {
    viewer.status = COVERAGE_PARTIAL;
  }

  // Chat coverage.
  ChatStats chat = in.chat;
  const bool messages_linked = chat.chat_count.value_or(0) > 0;
  CoverageResult chat_cov = observation_coverage({
      .stream_start = start_arg,
      .stream_end = end_arg,
      .duration = duration,
      .observed_start = TimeArg(w.started_at),
      .observed_end = TimeArg(w.ended_at),
      .observation_count = chat.chat_count.value_or(0),
      .allow_zero_observations = w.chat_capture_enabled,
      .expected_interval_seconds = interval,
      .max_observation_gap_seconds = std::nullopt,
      .max_capture_gap_seconds = w.max_gap_seconds,
      .coverage_metadata_complete = w.coverage_metadata_complete,
  });
  if (!w.chat_capture_enabled) chat_cov.status = messages_linked ? COVERAGE_OBSERVED_ONLY : COVERAGE_NONE;
  if (!sum_chat.is_null() && !sum_unique.is_null()) {
    chat_cov.status = COVERAGE_SUMMARY;
  } else if (!sum_chat.is_null() || !sum_unique.is_null()) {
    chat_cov.status = COVERAGE_PARTIAL;
  }

  // First 15 minutes.
  const std::string f15 = first_15min_coverage({
      .stream_start = start_arg,
      .capture_start = TimeArg(w.first_15min_capture_started_at),
      .capture_end = TimeArg(w.first_15min_capture_ended_at),
      .enabled = w.first_15min_chat_capture_enabled,
      .expected_interval_seconds = interval,
      .max_capture_gap_seconds = w.first_15min_max_gap_seconds,
      .coverage_metadata_complete = w.first_15min_coverage_metadata_complete,
  });

  const bool chat_full = chat_cov.status == COVERAGE_FULL;
  if (chat_full && !chat.chat_count) {
    chat.chat_count = 0;
    chat.unique_chatters = 0;
  }

  // Figures the strategy engine compares.
  const bool viewer_full = viewer.status == COVERAGE_FULL;
  Value avg = !sum_avg.is_null() ? sum_avg : (viewer_full ? Value(sampled_mean) : Value());
  Value peak = !sum_peak.is_null() ? sum_peak : (viewer_full ? Value(sampled_peak) : Value());
  Value chat_count, unique_chatters;
  if (!sum_chat.is_null() || !sum_unique.is_null()) {
    chat_count = sum_chat;
    unique_chatters = sum_unique;
  } else if (chat_full) {
    chat_count = Value(chat.chat_count);
    unique_chatters = Value(chat.unique_chatters);
  }
  Value mpm;
  if ((chat_full || chat_cov.status == COVERAGE_SUMMARY) && duration && *duration > 0) {
    if (auto c = opt_number(chat_count)) mpm = Value(*c / (*duration / 60.0));
  }
  Value f15_count, f15_unique;
  if (f15 == COVERAGE_FULL) {
    if (chat.first_15min_chat_count) {
      f15_count = Value(chat.first_15min_chat_count);
      f15_unique = Value(chat.first_15min_unique_chatters);
    } else {
      f15_count = Value(0);
      f15_unique = Value(0);
    }
  }
  Value obs_f15_count(chat.first_15min_chat_count), obs_f15_unique(chat.first_15min_unique_chatters);
  if (chat.first_15min_chat_count.value_or(-1) == 0 && f15 != COVERAGE_FULL) {
    obs_f15_count = Value();
    obs_f15_unique = Value();
  }

  const std::optional<std::string> session_day = local_date_key(
      non_empty(s.opening.started_at) ? s.opening.started_at : s.created_at, local_timezone);
  auto window_text = [](const std::optional<Instant>& t) -> Value {
    return t ? Value(isoformat(to_utc(*t))) : Value();
  };

  nlohmann::json raw{
      {"source", "streams"},
      {"stream_id", s.opening.id},
      {"synced_from_existing_stream", true},
      {"chat_messages_used", chat.chat_count.has_value()},
      {"summary_metric_availability",
       {{"avg_viewers", !sum_avg.is_null()},
        {"peak_viewers", !sum_peak.is_null()},
        {"chat_count", !sum_chat.is_null()},
        {"unique_chatters", !sum_unique.is_null()}}},
      {"viewer_coverage_status", viewer.status},
      {"chat_coverage_status", chat_cov.status},
      {"first_15min_coverage_status", f15},
      {"first_15min_coverage_source", or_null(w.first_15min_coverage_source)},
      {"opening_context", in.opening},
      {"latest_stream_context", {{"title", json_text(s.title)}, {"category", json_text(s.category)}}},
      {"title_changed_after_opening", stream_context_value_changed(title, s.title)},
      {"category_changed_after_opening", stream_context_value_changed(category, s.category)},
  };

  std::vector<Value> v;
  v.reserve(kSessionColumns.size());
  v.emplace_back(session_day);
  v.emplace_back(title);
  v.emplace_back(category);
  v.emplace_back(s.opening.started_at);
  v.emplace_back(s.opening.ended_at);
  v.push_back(s.duration);
  v.push_back(avg);
  v.push_back(peak);
  v.push_back(chat_count);
  v.push_back(unique_chatters);
  v.push_back(mpm);
  v.push_back(f15_count);
  v.push_back(f15_unique);
  v.emplace_back(sampled_mean);
  v.emplace_back(sampled_peak);
  v.emplace_back(sample_count);
  v.emplace_back(sample_first);
  v.emplace_back(sample_last);
  v.emplace_back(viewer.ratio);
  v.emplace_back(viewer.status);
  v.emplace_back(chat.chat_count);
  v.emplace_back(chat.unique_chatters);
  v.emplace_back(observed_chat_rate(chat, w));
  v.push_back(obs_f15_count);
  v.push_back(obs_f15_unique);
  v.push_back(window_text(w.started_at));
  v.push_back(window_text(w.ended_at));
  v.emplace_back(chat_cov.status);
  v.emplace_back(f15);
  v.emplace_back(non_empty(s.source_type) ? *s.source_type : std::string("auto"));
  v.emplace_back(non_empty(s.source_name) ? *s.source_name : std::string(STREAM_SYNC_SOURCE));
  v.emplace_back(json_dumps(raw));
  v.emplace_back(now);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = stored_form(v[i], kSessionColumns[i].affinity);
  return v;
}

}  // namespace

// ---- single-stream readers ----------------------------------------------------------------

std::string stream_session_id(Db& db, std::string_view stream_id) {
  const Value id = db.query_value("SELECT id FROM stream_sessions WHERE stream_id = ? LIMIT 1", {Value(stream_id)});
  if (auto text = opt_text(id)) return *text;
  return new_id(SESSION_ID_PREFIX);
}

ChatStats read_stream_chat_stats(Db& db, std::string_view stream_id,
                                 std::optional<std::string_view> stream_started_at) {
  auto stats =
      detail::load_chat_stats(db, {{std::string(stream_id), start_epoch(utc_datetime(stream_started_at))}}, false);
  auto it = stats.find(std::string(stream_id));
  return it == stats.end() ? ChatStats{} : it->second;
}

nlohmann::json stream_chat_stats(Db& db, std::string_view stream_id,
                                 std::optional<std::string_view> stream_started_at) {
  return read_stream_chat_stats(db, stream_id, stream_started_at).to_json();
}

nlohmann::json capture_window_for_stream(Db& db, std::string_view stream_id,
                                         std::optional<std::string_view> stream_started_at) {
  std::vector<CaptureRunInput> runs;
  db.each(std::string("SELECT ") + kCaptureRunColumns + " FROM live_capture_runs WHERE stream_id = ? ORDER BY started_at",
          {Value(stream_id)}, [&](const Row& r) { runs.push_back(read_run(r)); });
  return compute_capture_window(runs, utc_datetime(stream_started_at)).to_json();
}

nlohmann::json viewer_sample_timing(Db& db, std::string_view stream_id) {
  std::vector<std::optional<std::string>> times;
  db.each(
      "SELECT captured_at FROM stream_metrics WHERE stream_id = ? AND source_name = 'twitch_live_monitor'"
      " AND viewer_count IS NOT NULL ORDER BY captured_at",
      {Value(stream_id)}, [&](const Row& r) { times.push_back(opt_text(r[0])); });
  const SampleTiming timing = compute_sample_timing(times);
  return nlohmann::json{{"max_gap_seconds", or_null(timing.max_gap_seconds)},
                        {"timestamps_valid", timing.timestamps_valid}};
}

// ---- the rebuild ------------------------------------------------------------------------

namespace {

// What the rebuild reads besides the own streams.
struct Preloads {
  std::unordered_map<std::string, ExistingSession> existing;
  std::vector<std::string> stale_sessions;  // sessions whose stream is not own
  std::unordered_map<std::string, SampleAggregate> samples;
  std::unordered_map<std::string, SummaryAggregate> summaries;
  std::unordered_map<std::string, std::vector<CaptureRunInput>> runs;
  StringMap<ChatStats> chat;
  SnapshotIndex snapshots;
};

// The tables the preloads read; a change to one of them inside the caller's
// transaction keeps the preloads on the caller's connection.
constexpr std::array<std::string_view, 7> kPreloadTables = {"streams",      "twitch_videos",     "stream_sessions",
                                                           "stream_metrics", "live_capture_runs", "chat_messages",
                                                           "channel_snapshots"};

struct RebuildScope {
  bool scoped = false;
  std::string ids_json;      // the requested ids (scoped)
  std::string own_ids_json;  // the own streams among them (scoped)
  const std::unordered_map<std::string, std::size_t>* own_index = nullptr;
};

void load_existing_sessions(Db& db, const RebuildScope& scope, Preloads& out) {
  std::string sql = session_select_sql();
  std::vector<Value> params;
  if (scope.scoped) {
    sql += " AND stream_id IN (SELECT value FROM json_each(?))";
    params.emplace_back(scope.ids_json);
  }
  std::set<std::string> stale;
  db.each(sql, Params(params), [&](const Row& r) {
    const std::string stream_id = opt_text(r["stream_id"]).value_or("");
    if (!scope.own_index->contains(stream_id)) {
      stale.insert(stream_id);
      return;
    }
    ExistingSession& e = out.existing[stream_id];
    if (e.id.empty()) e.id = opt_text(r["id"]).value_or("");
    std::vector<Value> values(r.values().begin() + 2, r.values().end());
    e.rows.push_back(std::move(values));
  });
  out.stale_sessions.assign(stale.begin(), stale.end());
}

struct SampleSlice {
  std::unordered_map<std::string, SampleAggregate> samples;
  std::unordered_map<std::string, SummaryAggregate> summaries;
};

// Live samples and summary figures, in one pass over the stream-metric index;
// optionally only the stream ids from `from` (included) to `to` (excluded).
void load_samples(Db& db, const RebuildScope& scope, SampleSlice& out, const std::string* from = nullptr,
                  const std::string* to = nullptr) {
  std::string sql =
      "SELECT stream_id, source_name, captured_at, viewer_count, avg_viewers, peak_viewers, chat_count,"
      " unique_chatters FROM stream_metrics WHERE stream_id IS NOT NULL AND source_name IN"
      " ('twitch_live_monitor', 'creator_dashboard_csv', 'creator_dashboard_text', 'manual_override')";
  if (scope.scoped) sql += " AND stream_id IN (SELECT value FROM json_each(?))";
  if (from) sql += " AND stream_id >= ?";
  if (to) sql += " AND stream_id < ?";
  sql += " ORDER BY stream_id, source_name, captured_at";
  detail::RawQuery q(db, sql);
  int param = 0;
  if (scope.scoped) q.bind(++param, scope.own_ids_json);
  if (from) q.bind(++param, *from);
  if (to) q.bind(++param, *to);
  std::string last_stream;
  bool is_own = false;
  SampleAggregate* samples = nullptr;  // of last_stream, once it has one
  SummaryAggregate* summary = nullptr;
  while (q.step()) {
    const std::string_view stream_id = q.text(0);
    if (stream_id != last_stream) {
      last_stream.assign(stream_id.data(), stream_id.size());
      is_own = scope.own_index->contains(last_stream);
      samples = nullptr;
      summary = nullptr;
    }
    if (!is_own) continue;
    const std::string_view source = q.text(1);
    if (source == LIVE_MONITOR_SOURCE) {
      const int type = q.type(3);
      if (type == SQLITE_NULL) continue;
      const double viewers = type == SQLITE_TEXT || type == SQLITE_BLOB
                                 ? opt_number(Value(std::string(q.text(3)))).value_or(0.0)
                                 : q.number(3);
      if (samples == nullptr) samples = &out.samples[last_stream];
      samples->add(q.text(2), viewers);
      continue;
    }
    if (summary == nullptr) summary = &out.summaries[last_stream];
    SummaryAggregate& a = *summary;
    const bool manual = source == MANUAL_OVERRIDE_SOURCE;
    a.avg.offer(q, manual && q.is_null(4) ? 3 : 4);
    a.peak.offer(q, manual && q.is_null(5) ? 3 : 5);
    a.chat_count.offer(q, 6);
    a.unique_chatters.offer(q, 7);
  }
}

void load_capture_runs(Db& db, const RebuildScope& scope, Preloads& out) {
  std::string sql = std::string("SELECT ") + kCaptureRunColumns + " FROM live_capture_runs WHERE stream_id IS NOT NULL";
  std::vector<Value> params;
  if (scope.scoped) {
    sql += " AND stream_id IN (SELECT value FROM json_each(?))";
    params.emplace_back(scope.own_ids_json);
  }
  sql += " ORDER BY stream_id, started_at";
  db.each(sql, Params(params), [&](const Row& r) {
    const std::string stream_id = opt_text(r[0]).value_or("");
    if (scope.own_index->contains(stream_id)) out.runs[stream_id].push_back(read_run(r));
  });
}

OwnStream read_own_stream(const Row& r) {
  OwnStream s;
  s.opening = read_opening_stream(r);
  s.title = opt_text(r["title"]);
  s.category = opt_text(r["category"]);
  s.created_at = opt_text(r["created_at"]);
  s.source_type = opt_text(r["source_type"]);
  s.source_name = opt_text(r["source_name"]);
  s.duration = r["duration_seconds"];
  s.platform = opt_text(r["platform"]);
  return s;
}

// The whole rebuild's own streams read in rowid ranges of `streams`; the query
// scans the table in rowid order, so the ranges joined in order are its rows.
bool load_own_streams_concurrently(Db& db, SnapshotReaders& readers, std::size_t connections, const SqlCondition& own,
                                   std::vector<OwnStream>& out) {
  const Value lo = db.query_value("SELECT MIN(rowid) FROM streams");
  const Value hi = db.query_value("SELECT MAX(rowid) FROM streams");
  if (!lo.is_integer() || !hi.is_integer()) return false;
  const auto ranges = rowid_ranges(lo.as_int(), hi.as_int(), static_cast<std::int64_t>(connections * 2));
  const std::string sql = own_streams_sql(own, false) + " AND s.rowid BETWEEN ? AND ?";
  std::vector<std::vector<OwnStream>> parts(ranges.size());
  std::vector<SnapshotTask> tasks;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    tasks.emplace_back([&, i](Db& c) {
      std::vector<Value> params(own.params.begin(), own.params.end());
      params.emplace_back(ranges[i].first);
      params.emplace_back(ranges[i].second);
      c.each(sql, Params(params), [&](const Row& r) { parts[i].push_back(read_own_stream(r)); });
    });
  }
  if (!readers.run(tasks, db)) return false;
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
  return true;
}

// The broadcasters whose snapshots a whole rebuild reads (streams with an
// incomplete opening context), and whether every one of them is an own channel:
// every stream of an own broadcaster is own, so the rebuild then already holds
// the starts the opening rule compares with.
struct SnapshotNeeds {
  std::vector<std::string> broadcasters;
  bool starts_known = false;
};

SnapshotNeeds snapshot_needs(Db& db, const std::vector<OwnStream>& streams) {
  SnapshotNeeds needs;
  for (const auto& s : streams) {
    if (needs_snapshot(s.opening)) needs.broadcasters.push_back(*s.opening.broadcaster_id);
  }
  if (needs.broadcasters.empty()) return needs;
  needs.broadcasters = clean_ids(needs.broadcasters);
  const auto own_ids = own_channel_ids(db);
  needs.starts_known = std::all_of(needs.broadcasters.begin(), needs.broadcasters.end(), [&](const auto& b) {
    return std::find(own_ids.begin(), own_ids.end(), b) != own_ids.end();
  });
  return needs;
}

void add_own_stream_starts(const std::vector<OwnStream>& streams, SnapshotIndex& snapshots) {
  for (const auto& s : streams) {
    if (s.platform == "twitch" && s.opening.broadcaster_id && s.opening.jd_start) {
      snapshots.stream_starts[*s.opening.broadcaster_id].emplace_back(*s.opening.jd_start, s.opening.id);
    }
  }
  snapshots.sort_starts();
}

std::vector<std::pair<std::string, std::optional<std::int64_t>>> chat_keys_of(const std::vector<OwnStream>& streams) {
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> keys;
  keys.reserve(streams.size());
  for (const auto& s : streams) keys.emplace_back(s.opening.id, start_epoch(utc_datetime(s.opening.started_at)));
  return keys;
}

void load_serially(Db& db, const RebuildScope& scope, const std::vector<OwnStream>& streams,
                   const SnapshotNeeds& needs, Preloads& out) {
  load_existing_sessions(db, scope, out);
  if (streams.empty()) return;
  SampleSlice slice;
  load_samples(db, scope, slice);
  out.samples = std::move(slice.samples);
  out.summaries = std::move(slice.summaries);
  load_capture_runs(db, scope, out);
  out.chat = detail::load_chat_stats(db, chat_keys_of(streams), !scope.scoped);
  if (!needs.broadcasters.empty() && !scope.scoped) {
    out.snapshots = load_snapshot_index(db, needs.broadcasters, !needs.starts_known);
    if (needs.starts_known) add_own_stream_starts(streams, out.snapshots);
  }
}

// Runs f(0) .. f(n - 1) on up to `threads` threads (this one included); the first
// failure passes on once all have stopped.
void for_each_index(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& f) {
  constexpr std::size_t kChunk = 32;
  if (threads <= 1 || n <= kChunk) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex m;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (std::size_t from = next.fetch_add(kChunk); from < n && !failed; from = next.fetch_add(kChunk)) {
        for (std::size_t i = from; i < std::min(n, from + kChunk); ++i) f(i);
      }
    } catch (...) {
      failed = true;
      std::lock_guard lock(m);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads && t * kChunk < n; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  if (failure) std::rethrow_exception(failure);
}

// Whether every non-null stream_id of stream_metrics is text: the least and the
// greatest are (numbers sort before texts, blobs after), each read from the edge of
// the stream-metric index.
bool all_text_stream_ids(Db& db) {
  for (const char* sql : {"SELECT MIN(stream_id) FROM stream_metrics WHERE stream_id IS NOT NULL",
                          "SELECT MAX(stream_id) FROM stream_metrics WHERE stream_id IS NOT NULL"}) {
    if (!db.query_value(sql).is_text()) return false;
  }
  return true;
}

// The whole rebuild's preloads spread over snapshot readers, the chat pass cut into
// rowid ranges; false (with `out` unusable) when the readers cannot be used.
bool load_concurrently(Db& db, SnapshotReaders& readers, std::size_t connections, const RebuildScope& scope,
                       const std::vector<OwnStream>& streams, const SnapshotNeeds& needs, Preloads& out,
                       detail::ChatAccumulators& spent) {
  if (streams.empty()) return false;
  const auto bounds = detail::chat_rowid_bounds(db);
  ChatStarts starts;
  starts.reserve(streams.size());
  for (auto& [id, start] : chat_keys_of(streams)) starts.emplace(std::move(id), start);

  // More ranges than connections, so a range with longer rows is evened out.
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  if (bounds) ranges = rowid_ranges(bounds->first, bounds->second, static_cast<std::int64_t>(connections * 4));
  std::vector<ChatAccumulators> partials(ranges.size());

  // Samples in slices of stream ids, each stream wholly in one; only when every
  // stored stream id is text, since another class would sort outside the slices'
  // text bounds while its text could equal an own id.
  std::vector<std::string> cuts;
  if (all_text_stream_ids(db)) {
    std::vector<std::string> ids;
    ids.reserve(streams.size());
    for (const auto& s : streams) ids.push_back(s.opening.id);
    std::sort(ids.begin(), ids.end());
    const std::size_t slices = std::min<std::size_t>(connections, ids.size());
    for (std::size_t k = 1; k < slices; ++k) cuts.push_back(ids[k * ids.size() / slices]);
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  }
  std::vector<SampleSlice> sample_slices(cuts.size() + 1);

  std::vector<SnapshotTask> tasks;
  for (std::size_t k = 0; k < sample_slices.size(); ++k) {
    tasks.emplace_back([&, k](Db& c) {
      load_samples(c, scope, sample_slices[k], k == 0 ? nullptr : &cuts[k - 1], k == cuts.size() ? nullptr : &cuts[k]);
    });
  }
  tasks.emplace_back([&](Db& c) { load_existing_sessions(c, scope, out); });
  tasks.emplace_back([&](Db& c) { load_capture_runs(c, scope, out); });
  if (!needs.broadcasters.empty()) {
    tasks.emplace_back(
        [&](Db& c) { out.snapshots = load_snapshot_index(c, needs.broadcasters, !needs.starts_known); });
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    tasks.emplace_back(
        [&, i](Db& c) { partials[i] = detail::read_chat_range(c, starts, ranges[i].first, ranges[i].second); });
  }
  if (!readers.run(tasks, db)) return false;

  for (auto& slice : sample_slices) {
    out.samples.merge(slice.samples);
    out.summaries.merge(slice.summaries);
  }
  ChatAccumulators chat;
  for (auto& partial : partials) detail::merge_chat(chat, std::move(partial));
  out.chat = detail::finish_chat(std::move(chat));
  spent = std::move(chat);
  if (!needs.broadcasters.empty() && needs.starts_known) add_own_stream_starts(streams, out.snapshots);
  return true;
}

// What a rebuild writes, worked out from reads alone.
struct RebuildWrites {
  std::vector<std::string> stale_sessions;
  std::vector<std::pair<std::string, OpeningColumns>> opening_fills;
  std::vector<std::vector<Value>> inserts, updates;
  std::int64_t written = 0;
};

// Everything a rebuild reads and computes, on `db`; a whole rebuild spreads its
// large reads over `readers` when given (and reads on `db` alone if they fail).
RebuildWrites compute_rebuild(Db& db, const std::optional<std::vector<std::string>>& stream_ids,
                              std::optional<int> local_timezone, SnapshotReaders* readers) {
  RebuildWrites out;
  RebuildScope scope;
  scope.scoped = stream_ids.has_value();
  if (scope.scoped) {
    const std::vector<std::string> ids = clean_ids(*stream_ids);
    if (ids.empty()) return out;
    scope.ids_json = json_array_of(ids);
  }
  const bool scoped = scope.scoped;
  if (scoped) readers = nullptr;
  const SqlCondition own = own_stream_session_filter(db, "s");
  const std::size_t reader_count = snapshot_reader_count();

  // Own streams, in table order.
  std::vector<OwnStream> streams;
  if (!readers || !load_own_streams_concurrently(db, *readers, reader_count + 1, own, streams)) {
    streams.clear();
    std::vector<Value> params;
    if (scoped) params.emplace_back(scope.ids_json);
    params.insert(params.end(), own.params.begin(), own.params.end());
    db.each(own_streams_sql(own, scoped), Params(params), [&](const Row& r) { streams.push_back(read_own_stream(r)); });
  }
  std::unordered_map<std::string, std::size_t> own_index;
  for (std::size_t i = 0; i < streams.size(); ++i) own_index.emplace(streams[i].opening.id, i);
  scope.own_index = &own_index;
  if (scoped) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : streams) list.push_back(s.opening.id);
    scope.own_ids_json = json_dumps(list);
  }

  const SnapshotNeeds needs = scoped ? SnapshotNeeds{} : snapshot_needs(db, streams);
  Preloads pre;
  {
    detail::ChatAccumulators spent_chat;
    if (!readers || !load_concurrently(db, *readers, reader_count + 1, scope, streams, needs, pre, spent_chat)) {
      pre = Preloads{};
      load_serially(db, scope, streams, needs, pre);
    }
  }
  out.stale_sessions = std::move(pre.stale_sessions);
  if (streams.empty()) return out;

  // Opening contexts first (a picked snapshot is read whole).
  const std::vector<Snapshot> no_snapshots;
  std::vector<OpeningResult> openings(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const OwnStream& s = streams[i];
    const Snapshot* snap = nullptr;
    std::optional<Snapshot> scoped_snap;  // the picked snapshot, read whole
    if (needs_snapshot(s.opening) && scoped) {
      scoped_snap = query_opening_snapshot(db, s.opening);
      if (scoped_snap) snap = &*scoped_snap;
    } else if (needs_snapshot(s.opening)) {
      auto it = pre.snapshots.snapshots.find(*s.opening.broadcaster_id);
      if (const Snapshot* light =
              pick_snapshot(s.opening, it == pre.snapshots.snapshots.end() ? no_snapshots : it->second,
                            pre.snapshots.next_other_start(s.opening))) {
        scoped_snap = complete_snapshot(db, *light);
        snap = &*scoped_snap;
      }
    }
    openings[i] = resolve_opening(s.opening, snap);
    if (openings[i].write) out.opening_fills.emplace_back(s.opening.id, openings[i].fill);
  }

  // Each session from its own inputs only, so a whole rebuild computes them on
  // several threads.
  const std::string now = now_iso();
  std::vector<std::vector<Value>> computed(streams.size());
  for_each_index(streams.size(), scoped ? 1 : reader_count + 1, [&](std::size_t i) {
    const OwnStream& s = streams[i];
    const auto run_it = pre.runs.find(s.opening.id);
    const CaptureWindow window =
        run_it == pre.runs.end() ? CaptureWindow{}
                                 : compute_capture_window(run_it->second, utc_datetime(s.opening.started_at));
    const auto sample_it = pre.samples.find(s.opening.id);
    const auto summary_it = pre.summaries.find(s.opening.id);
    const auto chat_it = pre.chat.find(s.opening.id);
    const SessionInputs inputs{s,
                               openings[i].record,
                               sample_it == pre.samples.end() ? nullptr : &sample_it->second,
                               summary_it == pre.summaries.end() ? nullptr : &summary_it->second,
                               window,
                               chat_it == pre.chat.end() ? ChatStats{} : chat_it->second};
    computed[i] = build_session(inputs, local_timezone, now);
  });

  // Only sessions that differ from what is stored are rewritten.
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const OwnStream& s = streams[i];
    std::vector<Value>& values = computed[i];
    auto found = pre.existing.find(s.opening.id);
    if (found == pre.existing.end()) {
      std::vector<Value> params;
      params.reserve(values.size() + 2);
      params.emplace_back(new_id(SESSION_ID_PREFIX));
      params.emplace_back(s.opening.id);
      params.insert(params.end(), values.begin(), values.end());
      out.inserts.push_back(std::move(params));
    } else {
      const bool unchanged = std::all_of(found->second.rows.begin(), found->second.rows.end(), [&](const auto& row) {
        return std::equal(row.begin(), row.end(), values.begin(), values.begin() + kComparedColumns);
      });
      if (!unchanged) {
        values.emplace_back(s.opening.id);
        out.updates.push_back(std::move(values));
      }
    }
    ++out.written;
  }
  return out;
}

std::int64_t write_rebuild(Db& db, const RebuildWrites& w) {
  for (const auto& stream_id : w.stale_sessions) {
    db.execute("DELETE FROM stream_sessions WHERE stream_id = ?", {Value(stream_id)});
  }
  for (const auto& [stream_id, fill] : w.opening_fills) write_opening(db, stream_id, fill);
  for (const auto& params : w.inserts) db.execute(session_insert_sql(), Params(params));
  for (const auto& params : w.updates) db.execute(session_update_sql(), Params(params));
  return w.written;
}

// Every own session rebuilt, its reads spread over snapshot readers when the
// connection holds the write lock with nothing of the read tables changed yet.
std::int64_t rebuild_whole(Db& db, std::optional<int> local_timezone) {
  // Every write waits until everything is read and computed, so a write lock taken
  // by the first write of a deferred transaction is held only briefly.
  const std::size_t reader_count = snapshot_reader_count();
  std::unique_ptr<SnapshotReaders> readers = reader_count < 2 || !worth_snapshot_readers(db)
                                                 ? nullptr
                                                 : SnapshotReaders::open(db, kPreloadTables, reader_count);
  const RebuildWrites writes = compute_rebuild(db, std::nullopt, local_timezone, readers.get());
  // The readers close beside the writes instead of before them.
  std::jthread reclaim;
  if (readers) reclaim = std::jthread([done = std::move(readers)]() mutable { done.reset(); });
  return write_rebuild(db, writes);
}

// Own streams with a session, which after an upkeep are all own streams.
std::int64_t session_count(Db& db) {
  return db.query_value("SELECT count(DISTINCT stream_id) FROM stream_sessions WHERE stream_id IS NOT NULL").as_int();
}

// Past this many due streams one pass over everything costs less than looking
// each one up.
constexpr std::int64_t kWholeRebuildMarks = 500;

bool many_marks(Db& db) {
  const std::string limit = std::to_string(kWholeRebuildMarks);
  return db.query_value("SELECT (SELECT count(*) FROM (SELECT 1 FROM upkeep_streams LIMIT " + limit +
                        ")) + (SELECT count(*) FROM (SELECT 1 FROM upkeep_windows LIMIT " + limit + "))")
             .as_int() >= kWholeRebuildMarks;
}

constexpr std::string_view kSessionsState = "stream_sessions";

}  // namespace

std::int64_t sync_stream_sessions(Db& db, const std::optional<std::vector<std::string>>& stream_ids,
                                  std::optional<int> local_timezone) {
  const bool tracked = upkeep_tracked(db);
  if (stream_ids) {
    const std::int64_t written = write_rebuild(db, compute_rebuild(db, stream_ids, local_timezone, nullptr));
    // Sessions dated in another zone than the upkeep's are due again.
    if (tracked && local_timezone) mark_session_streams(db, clean_ids(*stream_ids));
    return written;
  }
  if (!tracked) return rebuild_whole(db, local_timezone);

  // Nothing due: no write, so no lock either.
  if (upkeep_state(db, kSessionsState) == session_fingerprint(db, local_timezone) && !sessions_marked(db)) {
    return session_count(db);
  }
  // What is due is read under the write lock, so no other writer's change can
  // fall between the reads and the writes (its marks are cleared with ours).
  const bool began = !db.in_transaction();
  try {
    hold_write_lock(db);
  } catch (const StoreError& e) {
    // Busy past the wait: rebuild as without the upkeep, which needs the lock only
    // when a session changed; the marks stay for the next upkeep.
    if (!began || !e.is_locked() || db.in_transaction()) throw;
    return rebuild_whole(db, local_timezone);
  }
  std::optional<TableWriteWatch> watch;
  if (began) watch.emplace(db);
  const std::string fingerprint = session_fingerprint(db, local_timezone);
  if (upkeep_state(db, kSessionsState) != fingerprint || many_marks(db)) {
    const std::int64_t written = rebuild_whole(db, local_timezone);
    clear_session_marks(db);
    set_upkeep_state(db, kSessionsState, fingerprint);
    return written;
  }
  const std::vector<std::string> due = marked_session_streams(db);
  if (!due.empty()) write_rebuild(db, compute_rebuild(db, due, local_timezone, nullptr));
  clear_session_marks(db);
  return session_count(db);
}

std::int64_t rebuild_all_stream_sessions(Db& db, std::optional<int> local_timezone) {
  return rebuild_whole(db, local_timezone);
}

}  // namespace corvane::store
