/*
 * Keeps figures about streams up to date inside SQLite, so that reading one does not scan the
 * source tables. Triggers on the source tables queue the stream ids a write may have affected; a
 * trigger on that queue recomputes the stream's contribution in kept_stream_counts and moves the
 * totals in row_tallies. A separate table keeps the greatest session start per bucket of end days
 * through triggers of its own. make_kept_counts must have installed the triggers and filled the
 * tables before the readers give a figure; until then they return nothing. Readers given a moment
 * combine whole buckets with a closer look at the moment's own bucket.
 */
#include "corvane/store/kept_counts.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "corvane/store/kept_figures.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/schema_names.h"

namespace corvane::store {
namespace {

// Scans the original text and never the inserted text, so a replacement that itself contains
// `from` is not expanded again. `from` must not be empty, because the scan moves on by its length
// after each hit.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// A table whose rows a contribution reads.
struct Watch {
  std::string_view table;
  std::string_view key;      // the stream id of a row, over {r}
  // Becomes both the trigger's UPDATE OF list and its test for changed values, so an update to a
  // column left out here queues nothing and the kept contribution goes stale. Names are separated
  // by commas; blanks after a comma are allowed.
  std::string columns;  // every column of the table the contribution reads, the key's included
  // Over {r}: false only when the row, present or absent, leaves its stream's
  // contribution unchanged (so the trigger can skip the work).
  std::string relevant;
};

// The SQL here is a template used in two ways: {k} becomes NEW.stream_id in the recompute trigger,
// and stream_key when all streams are counted in one statement. Both must give the same n and t
// for a stream, or the drift check reports the count.
struct KeptCount {
  // Goes unquoted into trigger names and quoted into SQL text, so it must be made of characters
  // valid in a plain SQL identifier.
  std::string_view name;
  // Over {k}, a stream id: one row of the stream's contribution n and the Julian
  // day t from which it counts (null: always).
  std::string contribution;
  // A repeated id would break the primary key of kept_stream_counts in the first fill. An id too
  // many costs only time, since zero contributions are filtered out, but an id left out is missing
  // from the kept figure.
  std::string keys;  // as stream_key: every stream id whose contribution may be non-zero, once
  std::vector<Watch> watches;
};

constexpr const char* kDashboardSources = "('creator_dashboard_csv', 'creator_dashboard_text')";

// The condition is glued on behind the stream test, so it is either empty or starts with " AND ",
// and it names session columns through the alias x. {k} stays in the result for the caller to
// replace later.
std::string sessions_of(std::string_view condition_over_x) {
  return "(SELECT COUNT(*) FROM stream_sessions x WHERE x.stream_id = {k}" + std::string(condition_over_x) + ")";
}

// Built once, on first use. Trigger creation, the schema text, the drift check and the readers all
// walk this list, so a count added here is taken up by each of them.
const std::vector<KeptCount>& kept_counts() {
  static const std::vector<KeptCount> counts = [] {
    // These fragments have their prefix filled in already, for use inside contributions where
    // streams is aliased s. The fragments below that still hold {r} serve as trigger conditions
    // and get OLD. or NEW. later.
    const std::string readable_stream_end = with_row_prefix(READABLE_END_SQL, "s.");
    const std::string stream_end_day = with_row_prefix(END_DAY_SQL, "s.");
    const std::string dashboard_metric_of_s = std::string("EXISTS (SELECT 1 FROM stream_metrics m WHERE m.stream_id = s.id"
                                                          " AND m.source_name IN ") + kDashboardSources + ")";
    // The outer parentheses around the OR matter: the text is joined to other conditions with AND,
    // which binds tighter.
    const std::string viewer_backing =
        "{r}source_name <> 'twitch_videos' AND ({r}viewer_count IS NOT NULL OR {r}avg_viewers IS NOT NULL OR"
        " {r}peak_viewers IS NOT NULL)";
    const std::string dashboard_row = std::string("{r}source_name IN ") + kDashboardSources;
    const std::string stream_row_ended_with_dashboard_metrics =
        std::string(READABLE_END_SQL) + " AND EXISTS (SELECT 1 FROM stream_metrics m WHERE m.stream_id = {r}id" +
        " AND m.source_name IN " + kDashboardSources + ")";
    // Has to name each session column that METRIC_READY_SQL reads, plus the key; a column added to
    // that condition must be added here too, or updates to it will not fire the trigger.
    const std::string session_columns_read_by_metric_ready =
        "stream_id, viewer_coverage_status, avg_viewers, peak_viewers, chat_coverage_status, chat_count,"
        " unique_chatters, messages_per_minute, first_15min_coverage_status, first_15min_chat_count,"
        " first_15min_unique_chatters";
    // Contributions multiply counts to get the size of a join without joining. For the unbacked
    // archived sessions, 2 sessions with viewer figures and 3 archive videos give 2 * 3 * 1 = 6,
    // and one backing metric row turns the last factor, and so the product, into 0. Each
    // contribution yields exactly one row even for an unknown stream, with n = 0. When a count
    // reads a further table, it needs a watch on that table as well.
    return std::vector<KeptCount>{
        {MARKET_SESSIONS_COUNT,
         "SELECT " + sessions_of("") +
             " * (SELECT COUNT(*) FROM streams s WHERE s.id = {k} AND s.source_name = 'twitch_helix') AS n, NULL AS t",
         "SELECT DISTINCT stream_id AS stream_key FROM stream_sessions",
         {{"stream_sessions", "{r}stream_id", "stream_id", "1"},
          {"streams", "{r}id", "id, source_name",
           "{r}source_name = 'twitch_helix' AND EXISTS (SELECT 1 FROM stream_sessions x WHERE x.stream_id = {r}id)"}}},
        {UNBACKED_ARCHIVED_SESSIONS_COUNT,
         "SELECT " + sessions_of(" AND (x.avg_viewers IS NOT NULL OR x.peak_viewers IS NOT NULL)") +
             " * (SELECT COUNT(*) FROM twitch_videos v WHERE v.local_stream_id = {k} AND v.video_type = 'archive')"
             " * NOT EXISTS (SELECT 1 FROM stream_metrics m WHERE m.stream_id = {k} AND " +
             with_row_prefix(viewer_backing, "m.") + ") AS n, NULL AS t",
         "SELECT DISTINCT stream_id AS stream_key FROM stream_sessions"
         " WHERE avg_viewers IS NOT NULL OR peak_viewers IS NOT NULL",
         {{"stream_sessions", "{r}stream_id", "stream_id, avg_viewers, peak_viewers",
           "({r}avg_viewers IS NOT NULL OR {r}peak_viewers IS NOT NULL)"},
          {"twitch_videos", "{r}local_stream_id", "local_stream_id, video_type", "{r}video_type = 'archive'"},
          // Only the first backing row of a stream, or the last one gone, moves it.
          {"stream_metrics", "{r}stream_id", "stream_id, source_name, viewer_count, avg_viewers, peak_viewers",
           "{r}stream_id IS NOT NULL AND " + viewer_backing +
               " AND NOT EXISTS (SELECT 1 FROM stream_metrics m WHERE m.stream_id = {r}stream_id"
               " AND m.rowid <> {r}rowid AND " +
               with_row_prefix(viewer_backing, "m.") + ")"}}},
        // Counts from the stream's end.
        {DASHBOARD_METRIC_STREAMS_COUNT,
         "SELECT COUNT(*) AS n, MIN(" + stream_end_day + ") AS t FROM streams s WHERE s.id = {k} AND " +
             readable_stream_end + " AND " + dashboard_metric_of_s,
         std::string("SELECT DISTINCT stream_id AS stream_key FROM stream_metrics WHERE source_name IN ") +
             kDashboardSources,
         {{"streams", "{r}id", "id, ended_at", stream_row_ended_with_dashboard_metrics},
          {"stream_metrics", "{r}stream_id", "stream_id, source_name", dashboard_row}}},
        // Counts from the earliest of those ends that qualify: the stream's (with
        // dashboard metrics) and its measured sessions'.
        {REAL_METRIC_STREAMS_COUNT,
         "SELECT COUNT(*) > 0 AS n, MIN(t) AS t FROM (SELECT " + stream_end_day + " AS t FROM streams s"
         " WHERE s.id = {k} AND " + readable_stream_end + " AND " + dashboard_metric_of_s +
             " UNION ALL SELECT " + with_row_prefix(END_DAY_SQL, "x.") +
             " FROM stream_sessions x WHERE x.stream_id = {k} AND " +
             with_row_prefix(READABLE_END_SQL, "x.") + " AND " + with_row_prefix(LIVE_MONITOR_MEASURED_SQL, "x.") +
             ")",
         std::string("SELECT stream_id AS stream_key FROM stream_metrics WHERE source_name IN ") + kDashboardSources +
             " UNION SELECT stream_id FROM stream_sessions",
         {{"streams", "{r}id", "id, ended_at", stream_row_ended_with_dashboard_metrics},
          {"stream_metrics", "{r}stream_id", "stream_id, source_name", dashboard_row},
          {"stream_sessions", "{r}stream_id", "stream_id, ended_at, viewer_coverage_status, viewer_sample_count",
           std::string(READABLE_END_SQL) + " AND " + std::string(LIVE_MONITOR_MEASURED_SQL)}}},
        // Counts from the stream's end.
        {BACKFILLABLE_SESSIONS_COUNT,
         "SELECT " + sessions_of(" AND " + with_row_prefix(METRIC_READY_SQL, "x.")) +
             " * COUNT(*) * NOT EXISTS (SELECT 1 FROM outcomes o WHERE o.stream_id = {k}) AS n,"
             " MIN(" + stream_end_day + ") AS t FROM streams s WHERE s.id = {k} AND " + readable_stream_end,
         "SELECT DISTINCT stream_id AS stream_key FROM stream_sessions",
         {{"stream_sessions", "{r}stream_id", session_columns_read_by_metric_ready, std::string(METRIC_READY_SQL)},
          {"streams", "{r}id", "id, ended_at",
           std::string(READABLE_END_SQL) + " AND EXISTS (SELECT 1 FROM stream_sessions x WHERE x.stream_id = {r}id)"},
          {"outcomes", "{r}stream_id", "stream_id", "{r}stream_id IS NOT NULL"}}},
    };
  }();
  return counts;
}

// The name holds count, table and event, so a count may watch a table only once. The kept_count_
// prefix is what make_kept_counts searches for when it collects the installed triggers.
std::string trigger_name(const KeptCount& count, const Watch& watch, std::string_view event) {
  return fmt::format("kept_count_{}_{}_{}", count.name, watch.table, event);
}

// Contributions that count from a Julian day are also summed per bucket of
// kBucketDays days (tally "<name>:from", key = the bucket number, zero-padded so
// that keys sort as numbers): what counts from after now is the buckets after
// now's and the few contributions of now's bucket that lie after now.
constexpr int kBucketDays = END_BUCKET_DAYS;

std::string bucket_of(std::string_view day) { return end_bucket_sql(day); }

// Kept apart from the overall sum, which is stored under the bare count name with an empty key.
std::string bucket_tally(const KeptCount& count) { return std::string(count.name) + ":from"; }

// Sets the stream's contribution afresh and moves the sum and its bucket's sum
// by the difference (the contribution's SQL written once: every connection parses
// every trigger).
std::string recompute(const KeptCount& count, std::string_view key) {
  const std::string now = replace_all(count.contribution, "{k}", key);
  // The order is essential: the old amount is read from kept_stream_counts before the DELETE, and
  // the new one after the INSERT. If a stream held 2 in bucket A and now gives 5 in bucket B, a
  // sum of 40 goes to 38 and then 43, while A loses 2 and B gains 5. A stream with no kept row
  // subtracts 0 and touches no old bucket. A null stream id matches no row and is not inserted, so
  // it changes nothing.
  return fmt::format(
      "UPDATE row_tallies SET rows = rows - (SELECT p.rows FROM kept_stream_counts p WHERE p.count_name = '{1}'"
      " AND p.stream_id = {2}) WHERE tally = '{3}' AND key = (SELECT {4} FROM kept_stream_counts p"
      " WHERE p.count_name = '{1}' AND p.stream_id = {2});"
      " UPDATE row_tallies SET rows = rows - ifnull((SELECT p.rows FROM kept_stream_counts p"
      " WHERE p.count_name = '{1}' AND p.stream_id = {2}), 0) WHERE tally = '{1}' AND key = '';"
      " DELETE FROM kept_stream_counts WHERE count_name = '{1}' AND stream_id = {2};"
      " INSERT INTO kept_stream_counts (count_name, stream_id, rows, counts_from) SELECT '{1}', {2}, n, t FROM ({0})"
      " WHERE n <> 0 AND {2} IS NOT NULL;"
      " UPDATE row_tallies SET rows = rows + ifnull((SELECT p.rows FROM kept_stream_counts p"
      " WHERE p.count_name = '{1}' AND p.stream_id = {2}), 0) WHERE tally = '{1}' AND key = '';"
      " INSERT INTO row_tallies (tally, key, rows) SELECT '{3}', {4}, p.rows FROM kept_stream_counts p"
      " WHERE p.count_name = '{1}' AND p.stream_id = {2} AND p.counts_from IS NOT NULL"
      " ON CONFLICT (tally, key) DO UPDATE SET rows = rows + excluded.rows;",
      now, count.name, key, bucket_tally(count), bucket_of("p.counts_from"));
}

// Turns a column list into a test for a real change: "id, ended_at" gives "OLD.id IS NOT NEW.id OR
// OLD.ended_at IS NOT NEW.ended_at". It is needed because UPDATE OF fires when a column is merely
// assigned, even with the value it already had.
std::string changed_columns(std::string_view columns) {
  std::string out;
  std::size_t pos = 0;
  while (pos < columns.size()) {
    std::size_t end = columns.find(',', pos);
    if (end == std::string_view::npos) end = columns.size();
    std::string_view column = columns.substr(pos, end - pos);
    while (!column.empty() && column.front() == ' ') column.remove_prefix(1);
    if (!out.empty()) out += " OR ";
    // IS NOT also compares nulls: null to 5 is a change and null to null is none, where <> would
    // give null in both cases and the trigger would not run.
    out += fmt::format("OLD.{0} IS NOT NEW.{0}", column);
    pos = end + 1;
  }
  return out;
}

// The text is compared for equality with the one in the database, so even a change of blanks in a
// template makes make_kept_counts rebuild the figure.
struct TriggerSql {
  std::string name;
  std::string sql;  // as sqlite_master keeps it
};

// The triggers of one count. The triggers on the watched tables only queue the
// stream ids whose contribution may have moved; one trigger on the queue does the
// recomputation. Each count's recomputation is thus written once, not once per
// watched table and event: every connection parses the whole schema when it
// opens, so the trigger texts' length is paid by every command.
std::vector<TriggerSql> triggers_of(const KeptCount& count) {
  std::vector<TriggerSql> out;
  // `key` is an SQL expression such as NEW.stream_id, not a value, and therefore stands unquoted.
  const auto queue = [&](std::string_view key) {
    return fmt::format("INSERT INTO {} (count_name, stream_id) VALUES ('{}', {});", KEPT_COUNT_QUEUE_TABLE,
                       count.name, key);
  };
  for (const Watch& watch : count.watches) {
    const std::string insert = with_row_prefix(watch.relevant, "NEW.");
    const std::string remove = with_row_prefix(watch.relevant, "OLD.");
    const std::string add_new = queue(with_row_prefix(watch.key, "NEW."));
    const std::string add_old = queue(with_row_prefix(watch.key, "OLD."));
    for (std::string_view event : {"insert", "delete", "update"}) {
      const std::string name = trigger_name(count, watch, event);
      std::string sql;
      if (event == "insert") {
        sql = fmt::format("CREATE TRIGGER {} AFTER INSERT ON {} WHEN {} BEGIN {} END", name, watch.table, insert,
                          add_new);
      } else if (event == "delete") {
        sql = fmt::format("CREATE TRIGGER {} AFTER DELETE ON {} WHEN {} BEGIN {} END", name, watch.table, remove,
                          add_old);
      } else {
        // Both ids are queued because an update can move a row between streams: a session moved
        // from stream a to stream b lowers a and raises b. If the id stays the same it is
        // recomputed twice, and the second pass subtracts and adds the same amount. Either the old
        // or the new row being relevant is enough, since a row can enter or leave the condition.
        sql = fmt::format("CREATE TRIGGER {} AFTER UPDATE OF {} ON {} WHEN ({}) AND ({} OR {}) BEGIN {} {} END", name,
                          watch.columns, watch.table, changed_columns(watch.columns), remove, insert, add_old,
                          add_new);
      }
      out.push_back({name, std::move(sql)});
    }
  }
  const std::string name = fmt::format("kept_count_{}_recompute", count.name);
  // Runs within the statement that queued the id, so the figures move together with the source
  // row. The WHEN keeps each count to its own queue rows, and the closing DELETE removes the row
  // just handled.
  out.push_back({name, fmt::format("CREATE TRIGGER {0} AFTER INSERT ON {1} WHEN NEW.count_name = '{2}' BEGIN {3}"
                                   " DELETE FROM {1} WHERE rowid = NEW.rowid; END",
                                   name, KEPT_COUNT_QUEUE_TABLE, count.name, recompute(count, "NEW.stream_id"))});
  return out;
}

// Checks names only, which keeps it cheap enough for each read; whether the texts are current is
// checked in make_kept_counts. A single missing trigger is enough to distrust the figure, as
// writes could have passed unnoticed.
bool triggers_present(Db& db, const KeptCount& count) {
  const auto& names = schema_names(db);
  if (!names.contains(fmt::format("kept_count_{}_recompute", count.name))) return false;
  for (const Watch& watch : count.watches) {
    for (std::string_view event : {"insert", "delete", "update"}) {
      if (!names.contains(trigger_name(count, watch, event))) return false;
    }
  }
  return true;
}

std::optional<std::int64_t> stored_sum(Db& db, const KeptCount& count) {
  return db.query_value("SELECT rows FROM row_tallies WHERE tally = ? AND key = ''", {count.name}).int_or_null();
}

// The queue has no key and allows a null stream_id on purpose of use: one update can queue the
// same id twice, and a watched row may belong to no stream. The index holds rows as well, so
// summing contributions over a range of days can be answered from it alone.
constexpr const char* kTableSql =
    "CREATE TABLE IF NOT EXISTS kept_stream_counts (count_name TEXT NOT NULL, stream_id TEXT NOT NULL,"
    " rows INTEGER NOT NULL, counts_from REAL, PRIMARY KEY (count_name, stream_id));"
    "CREATE INDEX IF NOT EXISTS idx_kept_stream_counts_from ON kept_stream_counts (count_name, counts_from, rows);"
    // Stream ids whose contribution is to be computed afresh; a row lives only
    // while its trigger runs.
    "CREATE TABLE IF NOT EXISTS kept_count_queue (count_name TEXT NOT NULL, stream_id TEXT)";

// ---- the greatest start per bucket of the end ------------------------------------------

constexpr const char* kLatestTableSql =
    "CREATE TABLE IF NOT EXISTS kept_latest_starts (bucket TEXT NOT NULL PRIMARY KEY, started_at)";

std::string session_bucket(std::string_view prefix) {
  return end_bucket_sql(with_row_prefix(END_DAY_SQL, prefix));
}

// The greatest start afresh of the bucket of the end of the row `prefix` names,
// through idx_stream_sessions_metric_end_bucket. An end SQLite cannot read has no
// bucket (the bucket text of a null day is all zeros, which no readable day
// gives), and no such session is kept.
std::string recompute_latest(std::string_view prefix) {
  // A greatest value cannot be corrected by a difference when its row goes away, so the bucket is
  // deleted and worked out again from the sessions left in it. If none is left, or none has a
  // start, the bucket stays without a row.
  return fmt::format(
      "DELETE FROM kept_latest_starts WHERE bucket = {0};"
      " INSERT INTO kept_latest_starts (bucket, started_at) SELECT b, m FROM (SELECT {0} AS b,"
      " (SELECT MAX(started_at) FROM stream_sessions WHERE {1} AND {2} = {0}) AS m)"
      " WHERE {3} IS NOT NULL AND m IS NOT NULL;",
      session_bucket(prefix), with_row_prefix(LATEST_METRIC_SESSION_TEMPLATE, ""), session_bucket(""),
      with_row_prefix(END_DAY_SQL, prefix));
}

// An update recomputes the bucket of the old end and that of the new one: a session whose end
// moves from bucket 5 to bucket 6 may have held the maximum of 5 and may now set that of 6. The
// column list must cover what the session condition, the start and the end read.
std::vector<TriggerSql> latest_triggers() {
  const std::string columns =
      "started_at, ended_at, viewer_coverage_status, avg_viewers, peak_viewers, chat_coverage_status,"
      " first_15min_coverage_status";
  const std::string when_new = with_row_prefix(LATEST_METRIC_SESSION_TEMPLATE, "NEW.");
  const std::string when_old = with_row_prefix(LATEST_METRIC_SESSION_TEMPLATE, "OLD.");
  return {
      {"kept_count_latest_starts_insert",
       fmt::format("CREATE TRIGGER kept_count_latest_starts_insert AFTER INSERT ON stream_sessions WHEN {} BEGIN {}"
                   " END",
                   when_new, recompute_latest("NEW."))},
      {"kept_count_latest_starts_delete",
       fmt::format("CREATE TRIGGER kept_count_latest_starts_delete AFTER DELETE ON stream_sessions WHEN {} BEGIN {}"
                   " END",
                   when_old, recompute_latest("OLD."))},
      {"kept_count_latest_starts_update",
       fmt::format("CREATE TRIGGER kept_count_latest_starts_update AFTER UPDATE OF {} ON stream_sessions"
                   " WHEN ({}) AND (({}) OR ({})) BEGIN {} {} END",
                   columns, changed_columns(columns), when_old, when_new, recompute_latest("OLD."),
                   recompute_latest("NEW."))},
  };
}

// Tests presence by name, as triggers_present does for the counts, and guards both the reader and
// the drift check.
bool latest_kept(Db& db) {
  const auto& names = schema_names(db);
  if (!names.contains(KEPT_LATEST_STARTS_TABLE)) return false;
  for (const TriggerSql& trigger : latest_triggers()) {
    if (!names.contains(trigger.name)) return false;
  }
  return true;
}

// `stored` maps the names of installed triggers to their texts. If the table exists and all texts
// match, the content is left as it is; otherwise everything is rebuilt, because sessions written
// under a missing or different trigger may not be reflected.
void make_latest_starts(Db& db, const std::map<std::string, std::string, std::less<>>& stored) {
  const std::vector<TriggerSql> triggers = latest_triggers();
  const bool current = schema_object_exists(db, KEPT_LATEST_STARTS_TABLE) &&
                       std::all_of(triggers.begin(), triggers.end(), [&](const TriggerSql& trigger) {
                         const auto found = stored.find(trigger.name);
                         return found != stored.end() && found->second == trigger.sql;
                       });
  if (current) return;
  db.exec_script(kLatestTableSql);
  for (const TriggerSql& trigger : triggers) db.exec_script("DROP TRIGGER IF EXISTS " + trigger.name);
  db.execute("DELETE FROM kept_latest_starts");
  for (const TriggerSql& trigger : triggers) db.exec_script(trigger.sql);
  // Uses the same conditions as recompute_latest, so a bucket filled here equals one refreshed by
  // a trigger. The HAVING leaves out buckets in which no session has a start.
  db.execute(fmt::format("INSERT INTO kept_latest_starts (bucket, started_at) SELECT {0}, MAX(started_at)"
                         " FROM stream_sessions WHERE {1} AND {2} IS NOT NULL GROUP BY 1"
                         " HAVING MAX(started_at) IS NOT NULL",
                         session_bucket(""), with_row_prefix(LATEST_METRIC_SESSION_TEMPLATE, ""),
                         with_row_prefix(END_DAY_SQL, "")));
}

}  // namespace

// An empty prefix gives bare column names, for statements that read one table without an alias.
std::string with_row_prefix(std::string_view text, std::string_view prefix) { return replace_all(text, "{r}", prefix); }

// The division is cut to a whole number and padded to ten digits. With buckets of 10 days, for
// instance, day 2460000.7 becomes '0000246000'. Without the padding '9' would sort after '10' and
// the comparisons of keys would fail. The trigger texts contain this expression, so a new bucket
// width makes them differ and leads to a rebuild.
std::string end_bucket_sql(std::string_view julian_day) {
  return fmt::format("printf('%010d', CAST(({}) / {} AS INTEGER))", julian_day, END_BUCKET_DAYS);
}

// Uses the same builders as the installation, so the text changes whenever a table or trigger
// definition here does.
std::string kept_counts_schema_text() {
  std::string all = kTableSql;
  for (const KeptCount& count : kept_counts()) {
    for (const TriggerSql& trigger : triggers_of(count)) all += ";" + trigger.sql;
  }
  all += std::string(";") + kLatestTableSql;
  for (const TriggerSql& trigger : latest_triggers()) all += ";" + trigger.sql;
  return all;
}

// Can be called repeatedly: a count whose triggers match and whose sum is stored is skipped, and
// the others are rebuilt one by one. row_tallies is written here but not created, so it must exist
// already.
void make_kept_counts(Db& db) {
  if (!schema_object_exists(db, KEPT_STREAM_COUNTS_TABLE) || !schema_object_exists(db, KEPT_COUNT_QUEUE_TABLE)) {
    db.exec_script(kTableSql);
  }
  // The name pattern also finds the triggers of the latest starts, which is why the map is handed
  // on to make_latest_starts at the end.
  std::map<std::string, std::string, std::less<>> stored;
  db.each("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'kept_count_%'", {},
          [&](const Row& row) { stored[row[0].as_text()] = row[1].as_text(); });
  for (const KeptCount& count : kept_counts()) {
    const std::vector<TriggerSql> triggers = triggers_of(count);
    const bool current = std::all_of(triggers.begin(), triggers.end(), [&](const TriggerSql& trigger) {
      const auto found = stored.find(trigger.name);
      return found != stored.end() && found->second == trigger.sql;
    });
    if (current && stored_sum(db, count)) continue;
    // Computed afresh whenever a trigger was missing or other than this version's:
    // rows written meanwhile moved nothing.
    for (const TriggerSql& trigger : triggers) db.exec_script("DROP TRIGGER IF EXISTS " + trigger.name);
    // Both tallies go, since the inserts below are plain ones that expect no earlier rows for this
    // count.
    db.execute("DELETE FROM row_tallies WHERE tally IN (?1, ?2)", {count.name, bucket_tally(count)});
    db.execute("DELETE FROM kept_stream_counts WHERE count_name = ?", {count.name});
    // Stream ids queued while the count's recomputation was missing stayed queued.
    db.execute("DELETE FROM kept_count_queue WHERE count_name = ?", {count.name});
    for (const TriggerSql& trigger : triggers) db.exec_script(trigger.sql);
    // stream_key refers to the enclosing query over the count's ids, so the contribution is worked
    // out once per id, as the trigger would do it.
    const std::string contribution = replace_all(count.contribution, "{k}", "stream_key");
    db.execute(fmt::format("INSERT INTO kept_stream_counts (count_name, stream_id, rows, counts_from)"
                           " SELECT '{0}', stream_key, n, t FROM (SELECT stream_key, (SELECT n FROM ({2})) AS n,"
                           " (SELECT t FROM ({2})) AS t FROM ({1}) WHERE stream_key IS NOT NULL) WHERE n <> 0",
                           count.name, count.keys, contribution));
    // Writes a row even when no stream contributes, with 0. The recompute trigger only updates
    // this row and never creates it, and the readers take its absence to mean that the figure is
    // not kept.
    db.execute("INSERT INTO row_tallies (tally, key, rows) SELECT ?1, '', ifnull(SUM(rows), 0)"
               " FROM kept_stream_counts WHERE count_name = ?1",
               {count.name});
    // Contributions without a day get no bucket, and so they are never subtracted when a moment is
    // asked for.
    db.execute(fmt::format("INSERT INTO row_tallies (tally, key, rows) SELECT ?2, {}, SUM(rows)"
                           " FROM kept_stream_counts WHERE count_name = ?1 AND counts_from IS NOT NULL GROUP BY 2",
                           bucket_of("counts_from")),
               {count.name, bucket_tally(count)});
  }
  make_latest_starts(db, stored);
}

// Recounts from the source tables and reports the figures that differ from the kept ones. A figure
// that is not kept is passed over and not added to `compared`, so a caller can tell "nothing
// differs" from "nothing was checked".
std::vector<FigureDrift> kept_count_drift(Db& db, std::int64_t* compared) {
  std::vector<FigureDrift> out;
  if (compared) *compared = 0;
  const auto& names = schema_names(db);
  if (names.contains(ROW_TALLIES_TABLE) && names.contains(KEPT_STREAM_COUNTS_TABLE)) {
    for (const KeptCount& count : kept_counts()) {
      if (!triggers_present(db, count)) continue;
      const auto sum = stored_sum(db, count);
      if (!sum) continue;
      if (compared) ++*compared;
      // Each stream's contribution, the sum and the sums per bucket, as kept and afresh.
      using Contribution = std::pair<std::int64_t, std::string>;  // rows, the day it counts from as JSON
      std::map<std::string, Contribution> kept, counted;
      std::map<std::string, std::int64_t> kept_buckets, counted_buckets;
      db.each("SELECT stream_id, rows, counts_from FROM kept_stream_counts WHERE count_name = ?", {count.name},
              [&](const Row& row) { kept[row[0].as_text()] = {row[1].as_int(), row[2].to_json().dump()}; });
      const std::string contribution = replace_all(count.contribution, "{k}", "stream_key");
      std::int64_t counted_sum = 0;
      db.each(fmt::format("SELECT stream_key, n, t, {2} FROM (SELECT stream_key, (SELECT n FROM ({1})) AS n,"
                          " (SELECT t FROM ({1})) AS t FROM ({0}) WHERE stream_key IS NOT NULL) WHERE n <> 0",
                          count.keys, contribution, bucket_of("t")),
              {}, [&](const Row& row) {
                // The day is compared as JSON text, which keeps a null day distinct from any
                // number.
                counted[row[0].as_text()] = {row[1].as_int(), row[2].to_json().dump()};
                counted_sum += row[1].as_int();
                if (!row[2].is_null()) counted_buckets[row[3].as_text()] += row[1].as_int();
              });
      db.each("SELECT key, rows FROM row_tallies WHERE tally = ? AND rows <> 0", {bucket_tally(count)},
              [&](const Row& row) { kept_buckets[row[0].as_text()] = row[1].as_int(); });
      // A bucket whose contributions have all gone keeps its tally row at 0, so zero sums are left
      // out on both sides before comparing.
      std::erase_if(counted_buckets, [](const auto& entry) { return entry.second == 0; });
      if (kept == counted && *sum == counted_sum && kept_buckets == counted_buckets) continue;
      // The two numbers can be equal: the entry is also made when only single streams or buckets
      // differ, for example one stream 1 too high and another 1 too low.
      out.push_back({std::string(count.name), *sum, counted_sum});
    }
  }
  if (latest_kept(db)) {
    if (compared) ++*compared;
    std::map<std::string, std::string> kept, counted;
    db.each("SELECT bucket, started_at FROM kept_latest_starts", {},
            [&](const Row& row) { kept[row[0].as_text()] = row[1].to_json().dump(); });
    db.each(fmt::format("SELECT {0}, MAX(started_at) FROM stream_sessions WHERE {1} AND {2} IS NOT NULL GROUP BY 1"
                        " HAVING MAX(started_at) IS NOT NULL",
                        session_bucket(""), with_row_prefix(LATEST_METRIC_SESSION_TEMPLATE, ""),
                        with_row_prefix(END_DAY_SQL, "")),
            {}, [&](const Row& row) { counted[row[0].as_text()] = row[1].to_json().dump(); });
    if (kept != counted) {
      // Reports the number of buckets on each side, which may match even though a start within
      // them differs.
      out.push_back({std::string(KEPT_LATEST_STARTS_TABLE), static_cast<std::int64_t>(kept.size()),
                     static_cast<std::int64_t>(counted.size())});
    }
  }
  return out;
}

// Dropping one trigger is enough: the readers find the set incomplete and give nothing, and the
// next make_kept_counts sees it missing and rebuilds. For a count, the source triggers stay and go
// on queuing ids, which the rebuild clears. Returns false for an unknown name.
bool forget_kept_count(Db& db, std::string_view name) {
  if (name == KEPT_LATEST_STARTS_TABLE) {
    db.exec_script("DROP TRIGGER IF EXISTS kept_count_latest_starts_insert");
    return true;
  }
  for (const KeptCount& count : kept_counts()) {
    if (count.name != name) continue;
    db.exec_script(fmt::format("DROP TRIGGER IF EXISTS kept_count_{}_recompute", count.name));
    return true;
  }
  return false;
}

// An empty optional means the table is not kept and the caller has to find the start another way;
// a null value means that no session qualifies.
std::optional<Value> kept_latest_metric_start(Db& db, std::string_view now) {
  if (!latest_kept(db)) return std::nullopt;
  const std::string bucket_now = end_bucket_sql("julianday(?1)");
  // Buckets before now's lie wholly in the past, so their kept maximum holds. Now's bucket may
  // contain ends still to come, so its sessions are read one by one: with now in bucket 12,
  // buckets up to 11 come from the table, and from 12 only sessions ended by now.
  return db.query_value(fmt::format("SELECT MAX(s) FROM (SELECT started_at AS s FROM kept_latest_starts"
                                    " WHERE bucket < {0} UNION ALL SELECT started_at FROM stream_sessions"
                                    " WHERE {1} AND {2} = {0} AND {3} <= julianday(?1))",
                                    bucket_now, with_row_prefix(LATEST_METRIC_SESSION_TEMPLATE, ""),
                                    session_bucket(""), with_row_prefix(END_DAY_SQL, "")),
                        {now});
}

// Gives nothing for an unknown name or for a count that is not fully installed, which is different
// from a count of 0.
std::optional<std::int64_t> kept_count(Db& db, std::string_view name, std::string_view now) {
  const auto& names = schema_names(db);
  if (!names.contains(ROW_TALLIES_TABLE) || !names.contains(KEPT_STREAM_COUNTS_TABLE)) return std::nullopt;
  for (const KeptCount& count : kept_counts()) {
    if (count.name != name) continue;
    if (!triggers_present(db, count)) return std::nullopt;
    const auto sum = stored_sum(db, count);
    // An empty `now` asks for the whole sum, including contributions whose day is still ahead.
    if (!sum || now.empty()) return sum;
    const std::string bucket_now = bucket_of("julianday(?2)");
    // The keys are padded text, so this plain comparison picks the buckets numbered above now's.
    const std::int64_t later_buckets =
        db.query_value("SELECT ifnull(SUM(rows), 0) FROM row_tallies WHERE tally = ?1 AND key > " + bucket_now,
                       {bucket_tally(count), now})
            .as_int();
    // Now's bucket: a day past its end bounds the walk; the bucket number decides.
    const std::int64_t later_in_bucket =
        db.query_value(fmt::format("SELECT ifnull(SUM(rows), 0) FROM kept_stream_counts WHERE count_name = ?1"
                                   " AND counts_from > julianday(?2) AND counts_from < (CAST(julianday(?2) / {0}"
                                   " AS INTEGER) + 1) * {0} + 1 AND {1} = {2}",
                                   kBucketDays, bucket_of("counts_from"), bucket_now),
                       {name, now})
            .as_int();
    // With a sum of 50, 8 in later buckets and 2 later in now's bucket, 40 count at `now`.
    // Subtracting what is still ahead reads few rows when most days lie in the past.
    return *sum - later_buckets - later_in_bucket;
  }
  return std::nullopt;
}

}  // namespace corvane::store
