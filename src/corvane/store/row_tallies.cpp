/*
 * Keeps running row counts in a helper table through SQL triggers generated from one list of
 * tallies, and reads them back as totals. Each entry's key and filter are templates that the
 * triggers, the first count and the drift check fill with a row prefix, so that these count by the
 * same rule. Nothing is kept until make_row_tallies has installed the triggers and filled the
 * counts; from then on SQLite updates them as part of each write. The readers check that a tally's
 * triggers are complete before they use it, and give nullopt otherwise. Two parsers split the
 * compound chat and EventSub keys, so a change to those key expressions has to be made in them
 * too.
 */
#include "corvane/store/row_tallies.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "corvane/store/kept_counts.h"
#include "corvane/store/kept_figures.h"
#include "corvane/store/schema_names.h"
#include "corvane/store/session_upkeep.h"

namespace corvane::store {
namespace {

struct Tallied {
  // Also the value of the tally column, so two tallies over one table stay apart by this name.
  std::string_view name;   // the tally's name (its triggers are row_tally_<name>_<event>)
  std::string_view table;
  // The key of a row, over the columns prefixed by "{r}" (NEW. or OLD.; empty
  // for the counting pass).
  std::string key;
  // The columns the key and the filter read (the update trigger watches only these).
  std::string_view columns;
  // Which rows count, over the same prefix.
  std::string filter = "1";
};

// The session conditions are spelled once, in kept_counts.h, for these tallies,
// the kept counts and the readers that count without them.
const std::vector<Tallied>& tallied() {
  // Built once on first use. The key and filter texts end up in the trigger SQL, so editing an
  // entry makes the stored triggers differ and its tally be counted again.
  static const std::vector<Tallied> all = [] {
    const std::string end_bucket = end_bucket_sql(END_DAY_SQL);
    const std::string readable_end(READABLE_END_SQL);
    // A key must not be NULL for a row that passes the filter, because row_tallies.key is NOT NULL
    // and the trigger's insert would fail. Hence the ifnull around nullable columns, and the
    // "stream_id IS NOT NULL" in the filters of tallies keyed by stream. A Twitch message without
    // a stream id from source "x" gets the chat key "1|n|x".
    return std::vector<Tallied>{
        {"chat_messages", "chat_messages",
         "ifnull(lower({r}platform) = 'twitch', 0) || '|' || CASE WHEN {r}stream_id IS NULL THEN 'n' WHEN {r}stream_id = ''"
         " THEN 'e' ELSE 's' END || '|' || ifnull({r}source_name, '')",
         "platform, stream_id, source_name"},
        {"external_items", "external_items", "ifnull({r}source_name, '')", "source_name"},
        {"stream_metrics", "stream_metrics", "ifnull({r}source_name, '')", "source_name"},
        {"streams", "streams", "ifnull({r}source_name, '')", "source_name"},
        {"twitch_videos", "twitch_videos", "ifnull({r}source_name, '')", "source_name"},
        // Per stream, the game names its live samples recorded (see LIVE_SAMPLE_GAMES_TALLY).
        {LIVE_SAMPLE_GAMES_TALLY, "stream_metrics",
         "{r}stream_id || char(31) || lower(trim(COALESCE(CASE WHEN json_valid({r}raw_json) THEN"
         " json_extract({r}raw_json, '$.game_name') END, '')))",
         "stream_id, source_name, raw_json", "{r}source_name = 'twitch_live_monitor' AND {r}stream_id IS NOT NULL"},
        // Per stream, its metric rows that carry a viewer figure of their own (see VIEWER_BACKED_METRICS_TALLY).
        {VIEWER_BACKED_METRICS_TALLY, "stream_metrics", "{r}stream_id",
         "stream_id, source_name, viewer_count, avg_viewers, peak_viewers",
         "{r}stream_id IS NOT NULL AND {r}source_name <> 'twitch_videos' AND ({r}viewer_count IS NOT NULL"
         " OR {r}avg_viewers IS NOT NULL OR {r}peak_viewers IS NOT NULL)"},
        // Sessions by the bucket of their end (see METRIC_READY_SESSIONS_BY_END_TALLY).
        {METRIC_READY_SESSIONS_BY_END_TALLY, "stream_sessions", end_bucket,
         "ended_at, viewer_coverage_status, avg_viewers, peak_viewers, chat_coverage_status, chat_count, unique_chatters,"
         " messages_per_minute, first_15min_coverage_status, first_15min_chat_count, first_15min_unique_chatters",
         readable_end + " AND " + std::string(METRIC_READY_SQL)},
        {MEASURED_SESSIONS_BY_END_TALLY, "stream_sessions", end_bucket,
         "ended_at, viewer_coverage_status, viewer_sample_count",
         readable_end + " AND " + std::string(LIVE_MONITOR_MEASURED_SQL)},
        // Archive videos linked to a local stream.
        {LINKED_ARCHIVE_VIDEOS_TALLY, "twitch_videos", "''", "video_type, local_stream_id",
         "{r}video_type = 'archive' AND COALESCE({r}local_stream_id, '') <> ''"},
        // EventSub events by projection status (see EVENTSUB_PROJECTION_TALLY).
        {EVENTSUB_PROJECTION_TALLY, "eventsub_events",
         "CASE WHEN {r}projection_status IS NULL THEN 'n' ELSE 's' || {r}projection_status END || '|' ||"
         " ifnull({r}subscription_type IN ('stream.online', 'stream.offline') AND COALESCE({r}stream_id, '') = '', 0)"
         " || '|' || (trim(COALESCE({r}projection_error, ''), ' ' || char(9, 10, 13)) = '')",
         "projection_status, subscription_type, stream_id, projection_error"},
    };
  }();
  return all;
}

// An empty prefix leaves bare column names, as a plain SELECT over the table needs; "NEW." and
// "OLD." serve the triggers.
std::string key_of(const Tallied& t, std::string_view row) { return with_row_prefix(t.key, row); }

// tally_kept and the look-up of stored triggers in make_row_tallies spell the same pattern, so the
// three have to change together.
std::string trigger_name(const Tallied& t, std::string_view event) {
  return fmt::format("row_tally_{}_{}", t.name, event);
}

// The SELECT without FROM yields one row when the filter holds and none when it is false or NULL.
// Its WHERE is also what lets SQLite parse the ON CONFLICT after a SELECT, so a tally that counts
// every row still needs its filter "1".
std::string add_one(const Tallied& t, std::string_view row) {
  return fmt::format(
      "INSERT INTO row_tallies (tally, key, rows) SELECT '{}', {}, 1 WHERE {}"
      " ON CONFLICT (tally, key) DO UPDATE SET rows = rows + 1;",
      t.name, key_of(t, row), with_row_prefix(t.filter, row));
}

// A count that reaches 0 stays as a row with 0; readers and the drift check have to allow for
// that. A key with no row is left alone.
std::string remove_one(const Tallied& t, std::string_view row) {
  return fmt::format("UPDATE row_tallies SET rows = rows - 1 WHERE tally = '{}' AND key = {} AND {};", t.name,
                     key_of(t, row), with_row_prefix(t.filter, row));
}

struct TallyTrigger {
  std::string name;
  // Compared byte for byte with the stored statement, so even a change of spacing counts as
  // another trigger.
  std::string sql;  // as sqlite_master keeps it
};

// The update trigger takes the row out under its old key and adds it under its new one, each step
// with its own filter, so a row may also enter or leave the tally. Linking a Twitch chat message
// moves one from "1|n|x" to "1|s|x". IS NOT compares NULLs as values, where <> would give NULL and
// skip the change. A column read by the key or filter but absent from `columns` would let its
// updates go uncounted.
std::vector<TallyTrigger> triggers_of(const Tallied& t) {
  return {
      {trigger_name(t, "insert"),
       fmt::format("CREATE TRIGGER {} AFTER INSERT ON {} BEGIN {} END", trigger_name(t, "insert"), t.table,
                   add_one(t, "NEW."))},
      {trigger_name(t, "delete"),
       fmt::format("CREATE TRIGGER {} AFTER DELETE ON {} BEGIN {} END", trigger_name(t, "delete"), t.table,
                   remove_one(t, "OLD."))},
      {trigger_name(t, "update"),
       fmt::format("CREATE TRIGGER {0} AFTER UPDATE OF {1} ON {2} WHEN ({3}) IS NOT ({4}) OR ({5}) IS NOT ({6})"
                   " BEGIN {7} {8} END",
                   trigger_name(t, "update"), t.columns, t.table, key_of(t, "OLD."), key_of(t, "NEW."),
                   with_row_prefix(t.filter, "OLD."), with_row_prefix(t.filter, "NEW."), remove_one(t, "OLD."),
                   add_one(t, "NEW."))},
  };
}

// True when the table and all three triggers of the tally exist.
bool tally_kept(Db& db, std::string_view name) {
  // One missing trigger is enough to refuse the tally, since writes of that kind would have gone
  // uncounted.
  const auto& names = schema_names(db);
  if (!names.contains(ROW_TALLIES_TABLE)) return false;
  for (std::string_view event : {"insert", "delete", "update"}) {
    if (!names.contains(fmt::format("row_tally_{}_{}", name, event))) return false;
  }
  return true;
}

}  // namespace

// Needs no database: the text depends on the list alone, in list order.
std::string row_tallies_schema_text() {
  std::string all;
  for (const Tallied& t : tallied()) {
    for (const TallyTrigger& trigger : triggers_of(t)) all += trigger.sql + ";\n";
  }
  return all;
}

void make_row_tallies(Db& db) {
  // Read before the table is made: a new table is empty, so every tally must be counted even where
  // its triggers are already current.
  const bool had_table = schema_object_exists(db, ROW_TALLIES_TABLE);
  if (!had_table) {
    db.exec_script(
        "CREATE TABLE IF NOT EXISTS row_tallies (tally TEXT NOT NULL, key TEXT NOT NULL, rows INTEGER NOT NULL,"
        " PRIMARY KEY (tally, key))");
  }
  // Tallies of an earlier build that the buckets above replace.
  for (std::string_view retired : {"readable_end_metric_ready_sessions", "readable_end_live_monitor_sessions"}) {
    // The insert trigger stands for the whole retired tally, so a store already cleared costs one
    // look-up per name.
    if (!schema_object_exists(db, fmt::format("row_tally_{}_insert", retired))) continue;
    for (std::string_view event : {"insert", "delete", "update"}) {
      db.exec_script(fmt::format("DROP TRIGGER IF EXISTS row_tally_{}_{}", retired, event));
    }
    db.execute("DELETE FROM row_tallies WHERE tally = ?", {retired});
  }
  // A store this build completed has this build's triggers.
  if (had_table && schema_is_current(db)) return;
  std::map<std::string, std::string, std::less<>> stored;
  // The underscores in LIKE match any character, so other names may come along; they do no harm
  // because triggers are looked up by exact name below.
  db.each("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'row_tally_%'", {},
          [&](const Row& row) { stored[row[0].as_text()] = row[1].as_text(); });
  for (const Tallied& t : tallied()) {
    const std::vector<TallyTrigger> triggers = triggers_of(t);
    // A missing trigger and one with other text both make the tally stale.
    const bool current = std::all_of(triggers.begin(), triggers.end(), [&](const TallyTrigger& trigger) {
      const auto found = stored.find(trigger.name);
      return found != stored.end() && found->second == trigger.sql;
    });
    if (had_table && current) continue;
    // Counted afresh whenever a trigger was missing or other than this version's:
    // rows written meanwhile were not counted, or counted by another rule.
    for (const TallyTrigger& trigger : triggers) db.exec_script("DROP TRIGGER IF EXISTS " + trigger.name);
    // The old counts have to go first: the count below is a plain insert and would hit the primary
    // key on any key left over.
    db.execute("DELETE FROM row_tallies WHERE tally = ?", {t.name});
    for (const TallyTrigger& trigger : triggers) db.exec_script(trigger.sql);
    // Grouping gives one row per key, and a key without rows gets none; add_one creates it when
    // its first row arrives.
    db.execute(fmt::format("INSERT INTO row_tallies (tally, key, rows) SELECT '{}', k, COUNT(*) FROM"
                           " (SELECT {} AS k FROM {} WHERE {}) GROUP BY k",
                           t.name, key_of(t, ""), t.table, with_row_prefix(t.filter, "")));
  }
}

// Reads each kept tally's whole table, so it costs far more than the readers. Tallies not kept are
// skipped and left out of `compared`, which tells "no drift" from "nothing to compare".
std::vector<FigureDrift> row_tally_drift(Db& db, std::int64_t* compared) {
  std::vector<FigureDrift> out;
  if (compared) *compared = 0;
  for (const Tallied& t : tallied()) {
    if (!tally_kept(db, t.name)) continue;
    if (compared) ++*compared;
    std::map<std::string, std::int64_t> kept, counted;
    // Keys that fell to 0 are left out because the fresh count has no entry for them; negative
    // counts stay in and show up as drift.
    db.each("SELECT key, rows FROM row_tallies WHERE tally = ? AND rows <> 0", {t.name},
            [&](const Row& row) { kept[row[0].to_json().dump()] = row[1].as_int(); });
    db.each(fmt::format("SELECT {} AS k, COUNT(*) FROM {} WHERE {} GROUP BY k", key_of(t, ""), t.table,
                        with_row_prefix(t.filter, "")),
            {}, [&](const Row& row) { counted[row[0].to_json().dump()] = row[1].as_int(); });
    // Compared key by key, so a row counted under the wrong key is found although the totals
    // agree: kept {a: 3, b: 1} against counted {a: 2, b: 2} is reported with 4 on both sides.
    if (kept == counted) continue;
    FigureDrift d{std::string(t.name), 0, 0};
    for (const auto& [_, n] : kept) d.kept += n;
    for (const auto& [_, n] : counted) d.counted += n;
    out.push_back(std::move(d));
  }
  return out;
}

// Dropping the insert trigger alone is enough for tally_kept to refuse the tally, so readers count
// for themselves. The old counts stay until make_row_tallies finds the trigger missing and
// rebuilds them. An unknown name does nothing.
void forget_row_tally(Db& db, std::string_view name) {
  for (const Tallied& t : tallied()) {
    if (t.name == name) db.exec_script("DROP TRIGGER IF EXISTS " + trigger_name(t, "insert"));
  }
}

// The table's name is looked up as a tally name, which works because the tallies of whole tables
// are named after them. A kept tally of an empty table gives an empty map, not nullopt.
std::optional<std::map<std::string, std::int64_t>> row_tally(Db& db, std::string_view table) {
  if (!tally_kept(db, table)) return std::nullopt;
  std::map<std::string, std::int64_t> out;
  db.each("SELECT key, rows FROM row_tallies WHERE tally = ?", {table},
          [&](const Row& row) { out[row[0].as_text()] = row[1].as_int(); });
  return out;
}

bool tally_is_kept(Db& db, std::string_view name) { return tally_kept(db, name); }

std::optional<std::int64_t> single_tally(Db& db, std::string_view name) {
  if (!tally_kept(db, name)) return std::nullopt;
  // The aggregate returns a row even when the key was never written, and ifnull turns its NULL sum
  // into 0.
  return db.query_value("SELECT ifnull(SUM(rows), 0) FROM row_tallies WHERE tally = ? AND key = ''", {name}).as_int();
}

// Splits each key from its end, where the two flags have fixed places, so a status that itself
// contains "|" stays whole. "sapplied|1|0" has 12 characters: the first 8 are the status, position
// 9 holds the boundary flag and position 11 the blank-error flag.
std::optional<EventsubProjectionTally> eventsub_projection_tally(Db& db) {
  if (!tally_kept(db, EVENTSUB_PROJECTION_TALLY)) return std::nullopt;
  EventsubProjectionTally tally;
  db.each("SELECT key, rows FROM row_tallies WHERE tally = ?", {EVENTSUB_PROJECTION_TALLY}, [&](const Row& row) {
    // "<n | s<status>>|<boundary without stream 0/1>|<blank error 0/1>"
    const std::string& key = row[0].as_text();
    const std::int64_t n = row[1].as_int();
    // The shortest well-formed keys, "n|0|0" and "s|0|0", have 5 characters; a shorter one would
    // make the subtraction below wrap around. The return skips this row only.
    if (key.size() < 5) return;
    const std::string status = key.substr(0, key.size() - 4);
    const bool unlinked_boundary = key[key.size() - 3] == '1';
    const bool blank_error = key[key.size() - 1] == '1';
    // Added before the status is looked at, so an event with a status not named below counts in
    // the total alone.
    tally.total += n;
    // The "s" prefix keeps an empty status ("s") apart from NULL ("n"), and a status that reads
    // "n" is stored as "sn".
    if (status == "n" || status == "s") tally.legacy_unknown += n;
    if (status == "sapplied") {
      tally.applied += n;
      if (unlinked_boundary) tally.unlinked_stream_boundaries += n;
    } else if (status == "sskipped") {
      tally.skipped += n;
      if (blank_error) tally.skipped_without_reason += n;
    } else if (status == "spending") {
      tally.pending += n;
    } else if (status == "serror") {
      tally.errors += n;
    }
  });
  return tally;
}

// Splits each key from its front, where the first two parts are one character each, so a source
// name may contain "|": "0|n|a|b" is a message of another platform without a stream id, from
// source "a|b".
std::optional<ChatTally> chat_tally(Db& db) {
  const auto rows = row_tally(db, "chat_messages");
  if (!rows) return std::nullopt;
  ChatTally tally;
  for (const auto& [key, n] : *rows) {
    // "<1|0>|<n|e|s>|<source name>"
    if (key.size() < 4) continue;
    const bool twitch = key[0] == '1';
    const char link = key[2];
    tally.total += n;
    // Added up rather than assigned, since one source can appear under several platform and link
    // states. An empty source name gives the entry "".
    tally.by_source[key.substr(4)] += n;
    // Twitch messages with an empty stream id (link "e") count in `twitch` but as neither linked
    // nor null, so those two need not add up to it.
    if (twitch) {
      tally.twitch += n;
      if (link == 's') tally.twitch_linked += n;
      if (link == 'n') tally.twitch_null_stream += n;
    } else if (link == 'n') {
      tally.other_null_stream += n;
    }
  }
  return tally;
}

}  // namespace corvane::store
