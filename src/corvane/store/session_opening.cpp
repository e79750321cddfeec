// The opening title and category of streams, from their stored opening columns or
// the first channel snapshot of their first 15 minutes.
#include <algorithm>

#include "corvane/store/session_reads.h"
#include "corvane/store/sessions.h"
#include "corvane/store/stored_time_sql.h"

namespace corvane::store {
namespace detail {
namespace {

// The observation time and source are not required: a stream with these three texts needs no
// snapshot even if both are missing.
bool opening_complete(const OpeningColumns& c) {
  return non_empty(c.title) && non_empty(c.category) && non_empty(c.category_id);
}

// The row needs a jd column that is not NULL; the BETWEEN test in query_opening_snapshot sees to
// that.
Snapshot read_snapshot(const Row& r) {
  Snapshot snap;
  snap.id = opt_text(r["id"]).value_or("");
  snap.title = opt_text(r["title"]);
  snap.category = opt_text(r["category"]);
  snap.category_id = opt_text(r["category_id"]);
  snap.captured_at = opt_text(r["captured_at"]);
  snap.source_name = opt_text(r["source_name"]);
  snap.jd = r["jd"].as_double();
  return snap;
}

// Ascending jd is what the binary search in pick_snapshot requires. Ties go to the smaller id, so
// repeated runs choose the same snapshot.
void sort_snapshots(std::vector<Snapshot>& snaps) {
  std::sort(snaps.begin(), snaps.end(),
            [](const Snapshot& a, const Snapshot& b) { return a.jd != b.jd ? a.jd < b.jd : a.id < b.id; });
}

// A missing key and JSON null both read as no value, while an empty string is kept as a value;
// resolve_opening treats the two differently when it decides what to write.
std::optional<std::string> json_member_text(const nlohmann::json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return json_dumps(*it);
}

}  // namespace

// Without a start time or a broadcaster there is nothing to look up, so such a stream is resolved
// from its stored columns alone.
bool needs_snapshot(const OpeningStream& s) {
  return !opening_complete(s.stored) && non_empty(s.started_at) && non_empty(s.broadcaster_id);
}

// Returns the first snapshot from the stream's start through 15 minutes later, or nullptr. The
// list must be sorted by jd and already free of blank titles and categories, as neither is checked
// here. The pointer leads into the list and dies with it.
const Snapshot* pick_snapshot(const OpeningStream& s, const std::vector<Snapshot>& sorted,
                              std::optional<double> next_other_start) {
  if (!s.jd_start || !s.jd_start_15) return nullptr;
  if (s.ended_at && !s.jd_end) return nullptr;  // an end SQLite cannot read excludes every snapshot
  auto it = std::lower_bound(sorted.begin(), sorted.end(), *s.jd_start,
                             [](const Snapshot& snap, double jd) { return snap.jd < jd; });
  // The body ends on its first pass: if the earliest candidate lies beyond a limit, every later
  // one does too.
  for (; it != sorted.end() && it->jd <= *s.jd_start_15; ++it) {
    if (s.jd_end && it->jd > *s.jd_end) break;
    // From the moment the broadcaster's next stream starts, snapshots describe that stream. With
    // starts at 10:00 and 10:05, a first snapshot at 10:06 is not used for the earlier stream.
    if (next_other_start && *next_other_start <= it->jd) break;
    return &*it;
  }
  return nullptr;
}

// Builds two things from the same merge: the record to report, where blanks are filled from the
// snapshot, and the columns to store, limited to those that were null. Nothing is written here;
// the caller acts on write.
OpeningResult resolve_opening(const OpeningStream& s, const Snapshot* snap) {
  OpeningResult result;
  OpeningColumns known = s.stored;
  if (!opening_complete(s.stored) && snap != nullptr) {
    if (!non_empty(known.title)) known.title = snap->title;
    if (!non_empty(known.category)) known.category = snap->category;
    if (!non_empty(known.observed_at)) known.observed_at = snap->captured_at;
    if (!non_empty(known.source)) known.source = "channel_snapshot:" + snap->source_name.value_or("");
    // The id is taken only if the category now known matches the snapshot's, otherwise a stored
    // category would be paired with another category's id. This has to follow the category step
    // above, which makes the two equal when none was stored.
    if (!non_empty(known.category_id) && non_empty(snap->category) && non_empty(snap->category_id) &&
        !stream_context_value_changed(known.category, snap->category)) {
      known.category_id = snap->category_id;
    }
    auto fill = [&](const std::optional<std::string>& stored, const std::optional<std::string>& value,
                    std::optional<std::string>& out) {
      // Tests for null, not for blank: a stored empty title is replaced in the record but not in
      // the table. That agrees with COALESCE in write_opening, which would keep the empty text
      // anyway.
      if (!stored && value) {
        out = value;
        result.write = true;
      }
    };
    fill(s.stored.title, known.title, result.fill.title);
    fill(s.stored.category, known.category, result.fill.category);
    fill(s.stored.category_id, known.category_id, result.fill.category_id);
    fill(s.stored.observed_at, known.observed_at, result.fill.observed_at);
    fill(s.stored.source, known.source, result.fill.source);
  }
  // A title or a category alone is enough for "observed"; the id, time and source do not count.
  const bool observed = non_empty(known.title) || non_empty(known.category);
  result.record = nlohmann::json{
      {"title", json_text(known.title)},         {"category", json_text(known.category)},
      {"category_id", json_text(known.category_id)}, {"observed_at", json_text(known.observed_at)},
      {"source", json_text(known.source)},       {"status", observed ? "observed" : "unavailable"},
  };
  return result;
}

// COALESCE keeps a column that already has a value, even one stored after the stream was read, so
// a repeated or competing write cannot replace an earlier opening.
void write_opening(Db& db, const std::string& stream_id, const OpeningColumns& fill) {
  db.execute(
      "UPDATE streams SET opening_title = COALESCE(opening_title, ?), opening_category = COALESCE(opening_category, ?),"
      " opening_category_id = COALESCE(opening_category_id, ?),"
      " opening_context_observed_at = COALESCE(opening_context_observed_at, ?),"
      " opening_context_source = COALESCE(opening_context_source, ?) WHERE id = ?",
      {Value(fill.title), Value(fill.category), Value(fill.category_id), Value(fill.observed_at), Value(fill.source),
       Value(stream_id)});
}

// The bulk counterpart of query_opening_snapshot: it loads light snapshots for many broadcasters
// at once, grouped by broadcaster and ordered for pick_snapshot.
SnapshotIndex load_snapshot_index(Db& db, const std::vector<std::string>& broadcasters, bool with_stream_starts) {
  SnapshotIndex index;
  const std::string captured_day = stored_julianday_sql("captured_at");
  const std::string start_day = stored_julianday_sql("started_at");
  // The ids travel as one JSON array that json_each expands, so the statement takes a single
  // parameter for any number of broadcasters and stays clear of SQLite's limit on bound variables.
  const std::string list = json_array_of(broadcasters);
  {
    // Only what ordering and the blank test need; the picked snapshots are read
    // whole afterwards (complete_snapshot).
    detail::RawQuery q(db,
                       "SELECT rowid, id, broadcaster_id, title, category, " + captured_day +
                           " FROM channel_snapshots WHERE broadcaster_id IN (SELECT value FROM json_each(?)) AND " +
                           captured_day + " IS NOT NULL");
    q.bind(1, list);
    while (q.step()) {
      // Dropped before picking, so that a blank snapshot cannot take the place of a later usable
      // one.
      if (platform::strip(q.text(3)).empty() || platform::strip(q.text(4)).empty()) continue;
      Snapshot snap;
      snap.rowid = sqlite3_column_int64(q.statement(), 0);
      // Marks the title, category and other texts as not filled in; complete_snapshot fetches them
      // by rowid.
      snap.loaded = false;
      snap.id = std::string(q.text(1));
      snap.jd = q.number(5);
      index.snapshots[std::string(q.text(2))].push_back(std::move(snap));
    }
  }
  for (auto& [_, snaps] : index.snapshots) sort_snapshots(snaps);
  if (with_stream_starts) {
    detail::RawQuery q(db,
                       "SELECT id, broadcaster_id, " + start_day +
                           " FROM streams WHERE platform = 'twitch' AND broadcaster_id IN (SELECT value FROM json_each(?))"
                           " AND " + start_day + " IS NOT NULL");
    q.bind(1, list);
    while (q.step()) index.stream_starts[std::string(q.text(1))].emplace_back(q.number(2), std::string(q.text(0)));
  }
  index.sort_starts();
  return index;
}

// Turns a light snapshot into a full one and hands an already loaded one back without a query. The
// id and jd used for picking are carried over unchanged.
Snapshot complete_snapshot(Db& db, const Snapshot& light) {
  if (light.loaded) return light;
  Snapshot snap = light;
  // Set before the lookup, so the result counts as loaded even if the row no longer exists; its
  // texts then stay as they were in light.
  snap.loaded = true;
  if (auto r = db.query_one(
          "SELECT title, category, category_id, captured_at, source_name FROM channel_snapshots WHERE rowid = ?",
          {Value(light.rowid)})) {
    snap.title = opt_text((*r)["title"]);
    snap.category = opt_text((*r)["category"]);
    snap.category_id = opt_text((*r)["category_id"]);
    snap.captured_at = opt_text((*r)["captured_at"]);
    snap.source_name = opt_text((*r)["source_name"]);
  }
  return snap;
}

std::optional<Snapshot> query_opening_snapshot(Db& db, const OpeningStream& s) {
  if (!s.jd_start || !s.jd_start_15 || !s.broadcaster_id) return std::nullopt;
  const std::string captured_day = stored_julianday_sql("captured_at");
  const std::string start_day = stored_julianday_sql("started_at");
  std::vector<Snapshot> snaps;
  db.each(
      "SELECT id, title, category, category_id, captured_at, source_name, " + captured_day +
          " AS jd FROM channel_snapshots WHERE broadcaster_id = ? AND " + captured_day + " BETWEEN ? AND ?",
      {Value(s.broadcaster_id), Value(*s.jd_start), Value(*s.jd_start_15)}, [&](const Row& r) {
        Snapshot snap = read_snapshot(r);
        // The same blank rule as in load_snapshot_index, so both routes choose among the same
        // snapshots.
        if (non_blank(snap.title) && non_blank(snap.category)) snaps.push_back(std::move(snap));
      });
  if (snaps.empty()) return std::nullopt;
  sort_snapshots(snaps);
  // The earliest other start strictly after this one; a stream that starts at the same moment sets
  // no limit. MIN over no rows is NULL, which becomes an empty optional and means no limit.
  const std::optional<double> next_other =
      db.query_value(
            "SELECT MIN(" + start_day + ") FROM streams WHERE platform = 'twitch' AND broadcaster_id = ? AND id <> ? AND " +
                start_day + " > ?",
            {Value(s.broadcaster_id), Value(s.id), Value(*s.jd_start)})
          .double_or_null();
  const Snapshot* picked = pick_snapshot(s, snaps, next_other);
  if (picked == nullptr) return std::nullopt;
  // Copied out because picked points into the local list.
  return *picked;
}

}  // namespace detail

using namespace detail;

// Returns the opening record of one stream and stores what was newly learned. Streams that need no
// snapshot are answered without touching the database.
nlohmann::json ensure_stream_opening_context(Db& db, const nlohmann::json& stream) {
  OpeningStream s;
  s.id = json_member_text(stream, "stream_id").value_or(json_member_text(stream, "id").value_or(""));
  s.broadcaster_id = json_member_text(stream, "broadcaster_id");
  s.started_at = json_member_text(stream, "started_at");
  s.ended_at = json_member_text(stream, "ended_at");
  s.stored.title = json_member_text(stream, "opening_title");
  s.stored.category = json_member_text(stream, "opening_category");
  s.stored.category_id = json_member_text(stream, "opening_category_id");
  s.stored.observed_at = json_member_text(stream, "opening_context_observed_at");
  s.stored.source = json_member_text(stream, "opening_context_source");
  if (!needs_snapshot(s)) return resolve_opening(s, nullptr).record;

  // SQLite does the conversion, so the bounds are on the same Julian-day scale as the snapshot
  // times they are compared with. The numbered parameter ?1 serves both the start and the
  // 15-minute limit.
  const auto days = db.query_one(
      "SELECT " + stored_julianday_sql("?1") + " AS jd_start, julianday(" + stored_time_sql("?1") +
          ", '+15 minutes') AS jd_start_15, " + stored_julianday_sql("?2") + " AS jd_end",
      {Value(s.started_at), Value(s.ended_at)});
  // A SELECT with no FROM or WHERE yields exactly one row, and unreadable times show up as NULL
  // columns in it, not as a missing row.
  s.jd_start = (*days)["jd_start"].double_or_null();
  s.jd_start_15 = (*days)["jd_start_15"].double_or_null();
  s.jd_end = (*days)["jd_end"].double_or_null();
  const std::optional<Snapshot> snap = query_opening_snapshot(db, s);
  OpeningResult result = resolve_opening(s, snap ? &*snap : nullptr);
  if (result.write) write_opening(db, s.id, result.fill);
  return result.record;
}

}  // namespace corvane::store
