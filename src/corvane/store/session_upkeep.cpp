/*
 * Turns row changes into marks and marks into work lists. Triggers on the source tables write
 * stream ids, broadcaster/time pairs or repair keys into the helper tables, inside the very
 * statement that changed the row. A rebuild takes the write lock, reads the due streams,
 * recomputes them and clears the marks; the start-up repairs do the same with keys of their own
 * kind. Two strings in upkeep_state cover what no row trigger can see: a digest of the schema text
 * with SQLite's schema counter, and a fingerprint of the inputs shared by all sessions. upkeep_due
 * combines marks and strings into one yes or no.
 */
#include "corvane/store/session_upkeep.h"

#include <unicode/uversion.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/store/json.h"
#include "corvane/store/kept_counts.h"
#include "corvane/store/replace_guard.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/schema_names.h"
#include "corvane/store/sessions.h"
#include "corvane/store/stored_time_sql.h"

namespace corvane::store {
namespace {

// Bump whenever the session computation gives another result for the same rows:
// every session is then due once.
constexpr const char* kSessionRulesVersion = "1";

// A session is due when a snapshot of its broadcaster, or another stream start
// of its broadcaster, lies in its first 15 minutes: marks name the broadcaster and
// the time, and the streams starting up to this long before it are due (a little
// more than 15 minutes on each side, as Julian days are compared).
constexpr const char* kWindowBefore = "16.0 / 1440";
constexpr const char* kWindowAfter = "1.0 / 1440";

// Xors in each byte and then multiplies, wrapping modulo 2^64, so byte order counts. The result is
// stored in text compared on later runs: changing a constant here makes each recorded schema
// digest and zone file digest differ once.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash = 1469598103934665603ULL) {
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string file_digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives "-", which no hash can equal, as those have 16 hex digits.
  // A zone file that appears or disappears therefore changes the fingerprint too.
  if (!in) return "-";
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return fmt::format("{:016x}", fnv1a(bytes));
}

// The system's zone as localtime reads it: TZ and the zone file it names, else
// /etc/localtime.
std::string zone_fingerprint() {
  const char* tz = std::getenv("TZ");
  // An unset and an empty TZ stay distinct in the text although both digest the same file. This
  // return also guarantees that name.front() below has a character to read.
  if (tz == nullptr || *tz == '\0') return fmt::format("TZ {}; {}", tz ? "empty" : "unset", file_digest("/etc/localtime"));
  std::string_view name(tz);
  if (name.front() == ':') name.remove_prefix(1);
  const char* dir = std::getenv("TZDIR");
  // A TZ of ":" alone leaves name empty here, hence the test before front(). "Europe/Paris"
  // without TZDIR becomes /usr/share/zoneinfo/Europe/Paris, while a name starting with a slash is
  // used as it is.
  const std::string path = !name.empty() && name.front() == '/'
                               ? std::string(name)
                               : fmt::format("{}/{}", dir && *dir ? dir : "/usr/share/zoneinfo", name);
  // The raw TZ text is kept beside the digest. A rule such as "CET-1CEST" normally names no file
  // and digests to "-", so the text is what tells two such rules apart.
  return fmt::format("TZ {}; {}", tz, file_digest(path));
}

// `expr` is pasted into the SQL, so it must be a trusted column reference such as NEW.id, not
// data. The inner SELECT names its value v so that the null test and the duplicate test can both
// use it; a row without a stream leaves no mark.
std::string mark_stream(std::string_view expr) {
  return fmt::format(
      "INSERT INTO upkeep_streams (stream_id) SELECT v FROM (SELECT {} AS v) WHERE v IS NOT NULL"
      " AND NOT EXISTS (SELECT 1 FROM upkeep_streams WHERE stream_id = v);",
      expr);
}

// A pair with either half null is dropped, since it could match no stream. Times are compared as
// stored text: one moment written in two ways gives two marks, which marked_session_streams folds
// together by its UNION.
std::string mark_window(std::string_view broadcaster, std::string_view at) {
  return fmt::format(
      "INSERT INTO upkeep_windows (broadcaster_id, at) SELECT b, a FROM (SELECT {} AS b, {} AS a)"
      " WHERE b IS NOT NULL AND a IS NOT NULL"
      " AND NOT EXISTS (SELECT 1 FROM upkeep_windows w WHERE w.broadcaster_id = b AND w.at = a);",
      broadcaster, at);
}

// The kind is part of the key, so a proposal and a note with the same id hold separate marks, and
// clearing one kind leaves the other waiting. `kind` goes into a quoted literal and must hold no
// quote itself.
std::string mark_row(std::string_view kind, std::string_view expr) {
  return fmt::format(
      "INSERT INTO upkeep_rows (kind, row_key) SELECT '{0}', v FROM (SELECT {1} AS v) WHERE v IS NOT NULL"
      " AND NOT EXISTS (SELECT 1 FROM upkeep_rows WHERE kind = '{0}' AND row_key = v);",
      kind, expr);
}

// Plain conditional inserts, never a conflict: the statement that fires a trigger
// imposes its own conflict policy on the trigger's statements.
TriggerDef trigger(std::string name, std::string table, std::string_view event, const std::string& body) {
  // The SQL is assembled before name and table are moved from on the return line; after those
  // moves neither could be read here.
  std::string sql = "CREATE TRIGGER IF NOT EXISTS " + name + " AFTER " + std::string(event) + " ON " + table +
                    " BEGIN " + body + " END";
  return {std::move(name), std::move(table), std::move(sql)};
}

// One insert, update and delete trigger per table whose rows name a stream.
void stream_column_triggers(std::vector<TriggerDef>& out, const std::string& table, const std::string& column,
                            const std::string& update_of) {
  // An update marks the old and the new stream because the row may have moved: taking a message
  // from stream A to stream B alters the figures of both. An empty `update_of` fires on an update
  // of whatever column; otherwise a column the sessions start to read must be added to the
  // caller's list, or changes to it leave no mark.
  const std::string base = "upkeep_" + table;
  out.push_back(trigger(base + "_insert", table, "INSERT", mark_stream("NEW." + column)));
  out.push_back(trigger(base + "_update", table, update_of.empty() ? "UPDATE" : "UPDATE OF " + update_of,
                        mark_stream("OLD." + column) + " " + mark_stream("NEW." + column)));
  out.push_back(trigger(base + "_delete", table, "DELETE", mark_stream("OLD." + column)));
}

}  // namespace

// The function-local static lives until the program ends, so the returned span stays valid. The
// primary keys give the duplicate tests in the triggers an index to search, which matters as those
// run for each changed row.
std::span<const TableDef> upkeep_tables() {
  static const std::vector<TableDef> tables = {
      {"upkeep_state", "CREATE TABLE IF NOT EXISTS upkeep_state (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
      {"upkeep_streams",
       "CREATE TABLE IF NOT EXISTS upkeep_streams (stream_id TEXT NOT NULL PRIMARY KEY)"},
      {"upkeep_windows",
       "CREATE TABLE IF NOT EXISTS upkeep_windows (broadcaster_id TEXT NOT NULL, at TEXT NOT NULL,"
       " PRIMARY KEY (broadcaster_id, at))"},
      {"upkeep_rows",
       "CREATE TABLE IF NOT EXISTS upkeep_rows (kind TEXT NOT NULL, row_key TEXT NOT NULL,"
       " PRIMARY KEY (kind, row_key))"},
  };
  return tables;
}

std::span<const IndexDef> upkeep_indexes() {
  static const std::vector<IndexDef> indexes = [] {
    const auto def = [](std::string name, std::string table, std::string_view rest) {
      std::string sql = "CREATE INDEX IF NOT EXISTS " + name + " ON " + table + " " + std::string(rest);
      // Definitions that contain a julianday( call are flagged, which sends them through the
      // compare-and-remake path of make_index. The others rely on IF NOT EXISTS alone.
      const bool over_times = rest.find("julianday(") != std::string_view::npos;
      return IndexDef{std::move(name), std::move(table), std::move(sql), over_times};
    };
    return std::vector<IndexDef>{
        // The opening-context look-ups compare Julian days, so these key the
        // broadcaster and the day number of the time.
        def("idx_channel_snapshots_broadcaster_captured_jd", "channel_snapshots",
            fmt::format("(broadcaster_id, {})", stored_julianday_sql("captured_at"))),
        def("idx_streams_broadcaster_started_jd", "streams",
            fmt::format("(broadcaster_id, {})", stored_julianday_sql("started_at"))),
        // The newest own stream ended before a moment: walked from that moment back.
        def("idx_streams_ended_jd", "streams",
            fmt::format("({}) WHERE ended_at IS NOT NULL", stored_julianday_sql("ended_at"))),
        // The rows a start-up repair would change, so a repair with nothing to do
        // reads nothing: failed transcript-quality gates without a retry flag,
        // imported and manual streams (the ownership mark), and backfill outcomes
        // without a proposal.
        def("idx_short_candidates_quality_unblocked", "short_candidates",
            "(id) WHERE json_type(CASE WHEN json_valid(evidence_json) THEN evidence_json END,"
            " '$.speech_transcription_error.error') = 'text'"
            " AND json_type(CASE WHEN json_valid(evidence_json) THEN evidence_json END,"
            " '$.speech_transcription_error.retryable') IS NULL"),
        def("idx_streams_ownership_mark", "streams",
            "(id) WHERE source_type IN ('import', 'manual_override')"
            " AND source_name IN ('creator_dashboard_csv', 'creator_dashboard_text', 'manual_override')"),
        def("idx_outcomes_backfill_without_proposal", "outcomes",
            "(id) WHERE proposal_id IS NULL AND source_type = 'auto_backfill'"),
    };
  }();
  return indexes;
}

std::span<const TriggerDef> upkeep_triggers() {
  static const std::vector<TriggerDef> triggers = [] {
    std::vector<TriggerDef> out;
    // Sessions: every row the computation reads.
    out.push_back(trigger("upkeep_streams_insert", "streams", "INSERT",
                          mark_stream("NEW.id") + " " + mark_window("NEW.broadcaster_id", "NEW.started_at")));
    // An update marks just the stream itself, whichever column changed. Other streams of the
    // broadcaster depend on this one's start, so their window marks come from the narrower trigger
    // below and a routine update, say of the title, does not make neighbours due.
    out.push_back(trigger("upkeep_streams_update", "streams", "UPDATE",
                          mark_stream("OLD.id") + " " + mark_stream("NEW.id")));
    // Both the old and the new start are marked: moving a start from 12:00 to 18:00 affects the
    // streams that had it in their first minutes and those that have it now. SQLite fires UPDATE
    // OF when a listed column is assigned, even if its value stays the same.
    out.push_back(trigger("upkeep_streams_update_start", "streams", "UPDATE OF id, platform, broadcaster_id, started_at",
                          mark_window("OLD.broadcaster_id", "OLD.started_at") + " " +
                              mark_window("NEW.broadcaster_id", "NEW.started_at")));
    out.push_back(trigger("upkeep_streams_delete", "streams", "DELETE",
                          mark_stream("OLD.id") + " " + mark_window("OLD.broadcaster_id", "OLD.started_at")));
    stream_column_triggers(out, "stream_metrics", "stream_id",
                           "stream_id, source_name, captured_at, viewer_count, avg_viewers, peak_viewers, chat_count,"
                           " unique_chatters");
    stream_column_triggers(out, "chat_messages", "stream_id", "stream_id, sent_at, user_id, user_login, display_name");
    stream_column_triggers(out, "live_capture_runs", "stream_id", "");
    stream_column_triggers(out, "twitch_videos", "local_stream_id", "");
    stream_column_triggers(out, "stream_sessions", "stream_id", "");
    // A snapshot is tied to a broadcaster and a time here, not to a stream. The trigger records
    // that pair, and the search for affected streams waits until marked_session_streams runs,
    // which keeps the snapshot write cheap.
    out.push_back(trigger("upkeep_channel_snapshots_insert", "channel_snapshots", "INSERT",
                          mark_window("NEW.broadcaster_id", "NEW.captured_at")));
    out.push_back(trigger("upkeep_channel_snapshots_update", "channel_snapshots", "UPDATE",
                          mark_window("OLD.broadcaster_id", "OLD.captured_at") + " " +
                              mark_window("NEW.broadcaster_id", "NEW.captured_at")));
    out.push_back(trigger("upkeep_channel_snapshots_delete", "channel_snapshots", "DELETE",
                          mark_window("OLD.broadcaster_id", "OLD.captured_at")));
    // Row-local repairs: the proposals whose records may lack a focus, and the
    // learning notes whose outcome or stream changed.
    out.push_back(trigger("upkeep_proposals_insert", "proposals", "INSERT", mark_row("proposal", "NEW.id")));
    out.push_back(trigger("upkeep_proposals_update", "proposals", "UPDATE OF id, response_json, experiment_json",
                          mark_row("proposal", "NEW.id")));
    out.push_back(trigger("upkeep_learning_notes_insert", "learning_notes", "INSERT", mark_row("note", "NEW.id")));
    out.push_back(trigger("upkeep_learning_notes_update", "learning_notes",
                          "UPDATE OF id, scope, weight, source_outcome_id", mark_row("note", "NEW.id")));
    out.push_back(trigger("upkeep_outcomes_update", "outcomes", "UPDATE OF id, stream_id, recorded_at",
                          mark_row("outcome", "NEW.id")));
    // The end time matters to the learning notes as well as to the session, so it leaves a
    // "stream" row mark beside the stream mark made above. The two marks are read and cleared
    // separately.
    out.push_back(trigger("upkeep_streams_update_end", "streams", "UPDATE OF id, ended_at",
                          mark_row("stream", "OLD.id") + " " + mark_row("stream", "NEW.id")));
    // The mark outlives the row it names, so whoever reads the "stream" kind must expect ids that
    // no longer exist in streams.
    out.push_back(trigger("upkeep_streams_delete_end", "streams", "DELETE", mark_row("stream", "OLD.id")));
    return out;
  }();
  return triggers;
}

// For an index remade when changed, an equal stored definition ends the work, a different one is
// dropped first, and an absent one is simply created. Without the drop, IF NOT EXISTS would keep
// the old definition under the same name.
void make_index(Db& db, const IndexDef& index) {
  if (index.remade_when_changed) {
    const Value stored = db.query_value("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", {index.name});
    if (stored.is_text() && same_index_definition(stored.as_text(), index)) return;
    if (!stored.is_null()) db.exec_script("DROP INDEX " + index.name);
  }
  db.exec_script(index.create_sql);
}

// Triggers come last because, once one exists, the next write to its table inserts into the helper
// tables and would fail if they were absent.
void make_upkeep_objects(Db& db) {
  for (const TableDef& t : upkeep_tables()) db.exec_script(t.create_sql);
  for (const IndexDef& i : upkeep_indexes()) make_index(db, i);
  for (const TriggerDef& t : upkeep_triggers()) db.exec_script(t.create_sql);
}

// Looks at tables alone, not at indexes or triggers. Reading upkeep_state or the marks on a store
// without these tables would be an SQL error, so this has to be asked first.
bool upkeep_tracked(Db& db) {
  return std::all_of(upkeep_tables().begin(), upkeep_tables().end(),
                     [&](const TableDef& t) { return schema_object_exists(db, t.name); });
}

// A fixed offset of 60 gives "zone fixed 60", which cannot equal the "TZ ..." form used without an
// offset. upkeep_due compares with the latter, so a store recorded under a fixed offset counts as
// due there.
std::string session_fingerprint(Db& db, std::optional<int> local_timezone) {
  const std::string zone = local_timezone ? fmt::format("fixed {}", *local_timezone) : zone_fingerprint();
  return fmt::format("rules {}; icu {}; sqlite {}; zone {}; own {}", kSessionRulesVersion, U_ICU_VERSION,
                     sqlite3_libversion(), zone, json_dumps(nlohmann::json(own_channel_ids(db))));
}

// A missing key gives nullopt, and nullopt compares unequal to every string; callers can compare
// the result directly and a store with nothing recorded comes out as not current.
std::optional<std::string> upkeep_state(Db& db, std::string_view key) {
  const Value v = db.query_value("SELECT value FROM upkeep_state WHERE key = ?", {Value(key)});
  if (!v.is_text()) return std::nullopt;
  return v.as_text();
}

void set_upkeep_state(Db& db, std::string_view key, std::string_view value) {
  db.execute("INSERT INTO upkeep_state (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2",
             {Value(key), Value(value)});
}

// EXISTS stops at the first row. A window mark counts even when it matches no stream, so this can
// be true while marked_session_streams returns nothing; such marks go away through the full clear.
bool sessions_marked(Db& db) {
  return db.query_value("SELECT EXISTS (SELECT 1 FROM upkeep_streams) OR EXISTS (SELECT 1 FROM upkeep_windows)")
             .as_int() != 0;
}

// UNION removes duplicates between the two sources. A mark at 12:20 selects the broadcaster's
// streams that started from 12:04 to 12:21. The first half can return ids of deleted streams,
// whereas the second joins streams and yields existing ones.
std::vector<std::string> marked_session_streams(Db& db) {
  std::vector<std::string> ids;
  db.each(fmt::format("SELECT stream_id FROM upkeep_streams UNION SELECT s.id FROM upkeep_windows w"
                      " JOIN streams s ON s.broadcaster_id = w.broadcaster_id AND {0} BETWEEN {1} - {2} AND {1} + {3}",
                      stored_julianday_sql("s.started_at"), stored_julianday_sql("w.at"), kWindowBefore, kWindowAfter),
          {}, [&](const Row& r) {
            if (r[0].is_text()) ids.push_back(r[0].as_text());
          });
  return ids;
}

// Removes marks whether or not they were read. The write lock must be held from reading them until
// this commits, or a mark added in between would be lost with its session still stale.
void clear_session_marks(Db& db) {
  db.execute("DELETE FROM upkeep_streams");
  db.execute("DELETE FROM upkeep_windows");
}

// Window marks stay, since one may concern further streams that are not in the list. Passing the
// ids as a single JSON array keeps the statement at one bound parameter however long the list is.
void clear_session_marks(Db& db, const std::vector<std::string>& stream_ids) {
  if (stream_ids.empty()) return;
  db.execute("DELETE FROM upkeep_streams WHERE stream_id IN (SELECT value FROM json_each(?))",
             {Value(json_dumps(nlohmann::json(stream_ids)))});
}

// Repeated ids and ids already marked are harmless, as the NOT EXISTS test skips them.
void mark_session_streams(Db& db, const std::vector<std::string>& stream_ids) {
  for (const auto& id : stream_ids) {
    db.execute(
        "INSERT INTO upkeep_streams (stream_id) SELECT ?1 WHERE NOT EXISTS"
        " (SELECT 1 FROM upkeep_streams WHERE stream_id = ?1)",
        {Value(id)});
  }
}

// When no transaction is open, this begins one and leaves it open, so the caller has to commit or
// roll back. It should come before the first read: a transaction that has already read may fail to
// upgrade if another writer has committed since.
void hold_write_lock(Db& db) {
  if (sqlite3_txn_state(db.handle(), "main") == SQLITE_TXN_WRITE) return;
  if (!db.in_transaction()) {
    db.begin_immediate();
    return;
  }
  // An open transaction that has only read: its first write takes the lock.
  db.execute("DELETE FROM upkeep_state WHERE 0");
}

// Keys are copied out before anything is handled, so the repairs can write to the tables, and
// thereby fire triggers on upkeep_rows, without disturbing the query.
std::vector<std::string> marked_rows(Db& db, std::string_view kind) {
  std::vector<std::string> keys;
  db.each("SELECT row_key FROM upkeep_rows WHERE kind = ?", {Value(kind)}, [&](const Row& r) {
    if (r[0].is_text()) keys.push_back(r[0].as_text());
  });
  return keys;
}

// Deletes the whole kind, including marks the repair's own writes have just added. As with session
// marks, reading and clearing belong under one write lock.
void clear_marked_rows(Db& db, std::string_view kind) {
  db.execute("DELETE FROM upkeep_rows WHERE kind = ?", {Value(kind)});
}

namespace {
std::string schema_digest() {
  // Computed once per process from the definitions' text in a fixed order. Any edit to that text,
  // even to its spacing, gives another digest and makes existing stores run schema application
  // again.
  static const std::string digest = [] {
    std::string all = schema_tables_script();
    for (const IndexDef& i : schema_indexes()) all += i.create_sql + ";";
    for (const TableDef& t : upkeep_tables()) all += t.create_sql + ";";
    for (const IndexDef& i : upkeep_indexes()) all += i.create_sql + ";";
    for (const TriggerDef& t : upkeep_triggers()) all += t.create_sql + ";";
    all += row_tallies_schema_text();
    all += kept_counts_schema_text();
    all += replace_guard_schema_text();
    return fmt::format("{:016x}", fnv1a(all));
  }();
  return digest;
}
}  // namespace

// The recorded value is digest and counter, such as "<digest> 42". SQLite raises schema_version
// with each schema change, so an index dropped by another program makes it 43 and the comparison
// fails, even though the digest still matches.
bool schema_is_current(Db& db) {
  if (!upkeep_tracked(db)) return false;
  const std::optional<std::string> recorded = upkeep_state(db, "schema");
  const std::int64_t version = db.query_value("PRAGMA schema_version").as_int();
  return recorded == fmt::format("{} {}", schema_digest(), version);
}

// Call this after the last schema statement, since a later one would raise the counter and void
// the record. Storing the value changes a row, not the schema, so it does not disturb the number
// just read.
void record_schema_current(Db& db) {
  const std::int64_t version = db.query_value("PRAGMA schema_version").as_int();
  set_upkeep_state(db, "schema", fmt::format("{} {}", schema_digest(), version));
}

// The schema test has to be first because the queries after it need the helper tables. The
// fingerprint is left to the end, as it reads the zone file and the own-channel ids, while a
// waiting mark answers at once.
bool upkeep_due(Db& db) {
  if (!schema_is_current(db)) return true;
  if (sessions_marked(db) || db.query_value("SELECT EXISTS (SELECT 1 FROM upkeep_rows)").as_int() != 0) return true;
  return upkeep_state(db, SESSIONS_UPKEEP_KEY) != session_fingerprint(db, std::nullopt);
}

}  // namespace corvane::store
