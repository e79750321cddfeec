// The rebuild of stream sessions. It reads everything it needs in a few set-based
// queries (own streams, existing sessions, live samples and summaries, capture
// runs, chat statistics, snapshots when an opening context is missing), computes in
// memory and writes only the sessions that changed, through cached statements,
// after all reads. Older stores may lack the unique constraint on
// stream_sessions.stream_id, so sessions are matched by reading them, never by ON
// CONFLICT.
//
// A whole rebuild under the write lock reads those queries in pieces on snapshot
// readers (snapshot_readers.h) when the committed snapshot provably equals the
// transaction's state, and otherwise on the caller's connection; both give the
// same rows in the same order. Without ids, on a store that records what changed
// (session_upkeep.h), only the due streams are rebuilt.
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/session_build.h"
#include "corvane/store/session_reads.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/sessions.h"
#include "corvane/store/snapshot_readers.h"
#include "corvane/store/write_watch.h"

namespace corvane::store {
using namespace detail;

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

// Own streams with a session, which after an upkeep are all own streams (stream_id
// is unique, so no DISTINCT: it would sort every session on each call).
std::int64_t session_count(Db& db) {
  return db.query_value("SELECT count(*) FROM stream_sessions WHERE stream_id IS NOT NULL").as_int();
}

// Past this many marks, or this many due own streams, one pass over everything
// costs less than looking each one up (a due stream of another channel costs
// almost nothing: it is not own).
constexpr std::int64_t kWholeRebuildMarks = 5000;
constexpr std::int64_t kWholeRebuildOwnStreams = 300;

std::int64_t own_count(Db& db, const std::vector<std::string>& ids) {
  const SqlCondition own = own_stream_session_filter(db, "s");
  std::vector<Value> params{Value(json_dumps(nlohmann::json(ids)))};
  params.insert(params.end(), own.params.begin(), own.params.end());
  return db.query_value("SELECT count(*) FROM streams s WHERE s.id IN (SELECT value FROM json_each(?)) AND " + own.sql,
                        Params(params))
      .as_int();
}

bool many_marks(Db& db) {
  const std::string limit = std::to_string(kWholeRebuildMarks);
  return db.query_value("SELECT (SELECT count(*) FROM (SELECT 1 FROM upkeep_streams LIMIT " + limit +
                        ")) + (SELECT count(*) FROM (SELECT 1 FROM upkeep_windows LIMIT " + limit + "))")
             .as_int() >= kWholeRebuildMarks;
}

constexpr std::string_view kSessionsState = SESSIONS_UPKEEP_KEY;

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
    // Busy past the wait, or the caller's transaction read an older snapshot: rebuild
    // as without the upkeep, which needs the lock only when a session changed; the
    // marks stay for the next upkeep.
    if (!e.is_locked()) throw;
    return rebuild_whole(db, local_timezone);
  }
  std::optional<TableWriteWatch> watch;
  if (began) watch.emplace(db);
  const std::string fingerprint = session_fingerprint(db, local_timezone);
  std::vector<std::string> due;
  const bool whole = upkeep_state(db, kSessionsState) != fingerprint || many_marks(db) ||
                     own_count(db, due = marked_session_streams(db)) > kWholeRebuildOwnStreams;
  if (whole) {
    const std::int64_t written = rebuild_whole(db, local_timezone);
    clear_session_marks(db);
    set_upkeep_state(db, kSessionsState, fingerprint);
    return written;
  }
  if (!due.empty()) write_rebuild(db, compute_rebuild(db, due, local_timezone, nullptr));
  clear_session_marks(db);
  return session_count(db);
}

std::int64_t rebuild_all_stream_sessions(Db& db, std::optional<int> local_timezone) {
  return rebuild_whole(db, local_timezone);
}

}  // namespace corvane::store

