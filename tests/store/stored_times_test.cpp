// Times as other programs and older builds store them: no text the tables accept
// may make an index refuse a write or a schema application fail.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/store/init_db.h"
#include "corvane/store/kept_counts.h"
#include "corvane/store/schema.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"

namespace corvane::store {
namespace {

// What older builds accepted and other programs write: the words SQLite's date
// functions read as the current time, blanks, garbage, naive times, offsets in
// every spelling, fractions, a bare date and a Julian day number.
const std::vector<std::string>& odd_times() {
  static const std::vector<std::string> times = {
      "now", "NOW", "Now", " now", "now ", "subsec", "subsecond", "", " ", "garbage", "soon",
      "2024-05-01 20:00:00", "2024-05-01T20:00:00", "2024-05-01T20:00:00+09:00", "2024-05-01T20:00:00 +09:00",
      "2024-05-01T20:00:00+0900", "2024-05-01T20:00:00.123456Z", "2024-05-01T20:00:00,5Z", "2024-05-01",
      "2460432.5"};
  return times;
}

// The tables whose stored times an index, a partial index's condition or a kept
// count reads through SQLite's date functions, written the ways writers write.
const std::set<std::string>& tables_written() {
  static const std::set<std::string> tables = {"streams", "stream_sessions", "channel_snapshots",
                                               "live_capture_runs"};
  return tables;
}

void write_odd_time(Db& db, const std::string& t, int n) {
  const std::string stream = fmt::format("odd-{}", n);
  // A row holding the time in every time column, and an earlier row changed to it.
  db.execute("INSERT INTO streams (id, platform, broadcaster_id, source_type, source_name, started_at, ended_at,"
             " created_at, updated_at) VALUES (?1, 'twitch', 'own-1', 'auto', 'twitch_eventsub', ?2, ?2, 't', 't')",
             {Value(stream), Value(t)});
  db.execute("UPDATE streams SET started_at = ?1 WHERE id = 'good-a'", {Value(t)});
  db.execute("UPDATE streams SET ended_at = ?1 WHERE id = 'good-b'", {Value(t)});
  db.execute("INSERT INTO stream_metrics (id, stream_id, captured_at, avg_viewers, source_type, source_name)"
             " VALUES (?1, ?2, 't', 12, 'import', 'creator_dashboard_csv')",
             {Value("m-" + stream), Value(stream)});
  db.execute(
      "INSERT INTO stream_sessions (id, stream_id, started_at, ended_at, avg_viewers, viewer_coverage_status,"
      " viewer_sample_count, chat_count, chat_coverage_status, first_15min_coverage_status, first_15min_chat_count,"
      " source_type, source_name, updated_at) VALUES (?1, NULL, ?2, ?2, 20, 'full', 30, 100, 'full', 'full', 10,"
      " 'derived', 'stream_sessions', 't')",
      {Value("ss-" + stream), Value(t)});
  db.execute("UPDATE stream_sessions SET ended_at = ?1 WHERE id = 'ss-good'", {Value(t)});
  db.execute("INSERT INTO channel_snapshots (id, platform, broadcaster_id, title, category, captured_at, source_type,"
             " source_name) VALUES (?1, 'twitch', 'own-1', 'Title', 'Game', ?2, 'auto', 'twitch_channel_info')",
             {Value("snap-" + stream), Value(t)});
  db.execute("UPDATE channel_snapshots SET captured_at = ?1 WHERE id = 'snap-good'", {Value(t)});
  db.execute("INSERT INTO live_capture_runs (id, stream_id, started_at, ended_at, heartbeat_at, source_name)"
             " VALUES (?1, ?2, ?3, ?3, ?3, 'twitch_live_monitor')",
             {Value("run-" + stream), Value(stream), Value(t)});
  for (const char* column : {"started_at", "ended_at", "heartbeat_at"}) {
    db.execute(fmt::format("UPDATE live_capture_runs SET {} = ?1 WHERE id = 'run-good'", column), {Value(t)});
  }
}

void write_good_rows(Db& db) {
  set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
  for (const char* id : {"good-a", "good-b"}) {
    db.execute("INSERT INTO streams (id, platform, broadcaster_id, source_type, source_name, started_at, ended_at,"
               " created_at, updated_at) VALUES (?1, 'twitch', 'own-1', 'auto', 'twitch_eventsub',"
               " '2024-05-01T20:00:00+00:00', '2024-05-01T22:00:00+00:00', 't', 't')",
               {Value(id)});
  }
  db.execute("INSERT INTO stream_sessions (id, stream_id, started_at, ended_at, avg_viewers, viewer_coverage_status,"
             " viewer_sample_count, source_type, source_name, updated_at) VALUES ('ss-good', NULL,"
             " '2024-05-01T20:00:00+00:00', '2024-05-01T22:00:00+00:00', 20, 'full', 30, 'derived', 'stream_sessions',"
             " 't')");
  db.execute("INSERT INTO channel_snapshots (id, platform, broadcaster_id, captured_at, source_type, source_name)"
             " VALUES ('snap-good', 'twitch', 'own-1', '2024-05-01T20:01:00+00:00', 'auto', 'twitch_channel_info')");
  db.execute("INSERT INTO live_capture_runs (id, stream_id, started_at, source_name)"
             " VALUES ('run-good', 'good-a', '2024-05-01T19:59:00+00:00', 'twitch_live_monitor')");
}

std::vector<IndexDef> indexes_over_times() {
  std::vector<IndexDef> out;
  for (const IndexDef& i : schema_indexes()) {
    if (i.remade_when_changed) out.push_back(i);
  }
  for (const IndexDef& i : upkeep_indexes()) {
    if (i.remade_when_changed) out.push_back(i);
  }
  return out;
}

// The form of an index before its stored times were guarded.
std::string unguarded(std::string sql) {
  for (const char* column : {"ended_at", "started_at", "captured_at", "heartbeat_at"}) {
    const std::string guarded = fmt::format("CASE WHEN {0} GLOB '*[0-9]*' THEN {0} END", column);
    for (std::size_t at; (at = sql.find(guarded)) != std::string::npos;) sql.replace(at, guarded.size(), column);
  }
  const std::string day_guard =
      "CASE WHEN substr(started_at, 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' THEN "
      "substr(started_at, 1, 10) END";
  if (const std::size_t at = sql.find(day_guard); at != std::string::npos) {
    sql.replace(at, day_guard.size(), "substr(started_at, 1, 10)");
  }
  return sql;
}

TEST(StoredTimes, EveryIndexOverStoredTimesReadsOnlyTablesThisTestWrites) {
  test::FreshStore store;
  for (const Row& row : store.db().query(
           "SELECT name, tbl_name, sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND"
           " (sql LIKE '%julianday(%' OR sql LIKE '%date(%' OR sql LIKE '%strftime(%' OR sql LIKE '%unixepoch(%')")) {
    const std::string table = row[1].as_text();
    if (table == "external_items") continue;  // its observation time reads only a date-shaped text
    if (table == "kept_count_queue") continue;  // recomputes from the rows below
    if (table.starts_with("kept_replaced_rows_")) continue;  // copies of rows of the tables below
    EXPECT_TRUE(tables_written().contains(table)) << row[0].as_text() << " on " << table;
  }
}

TEST(StoredTimes, AnyTimeTextIsWrittenIndexedAndRebuiltFrom) {
  test::FreshStore store;
  Db& db = store.db();
  db.execute("PRAGMA foreign_keys = OFF");
  write_good_rows(db);
  int n = 0;
  for (const std::string& t : odd_times()) {
    SCOPED_TRACE("time '" + t + "'");
    EXPECT_NO_THROW(write_odd_time(db, t, n++));
    // Sessions are rebuilt from streams holding the time.
    EXPECT_NO_THROW(sync_stream_sessions(db));
    EXPECT_NO_THROW(db.commit());
  }
  EXPECT_NO_THROW(init_db(db));
  // A word read as the current time is no time: such a session has no end that counts.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM stream_sessions WHERE ended_at = 'now' AND " +
                           with_row_prefix(READABLE_END_SQL, "") + "")
                .as_int(),
            0);
}

TEST(StoredTimes, OlderStoresHoldingAnyTimeTextUpgrade) {
  // Made before the indexes over stored times existed, holding every odd time.
  {
    test::FreshStore store;
    Db& db = store.db();
    db.execute("PRAGMA foreign_keys = OFF");
    for (const IndexDef& index : indexes_over_times()) db.exec_script("DROP INDEX " + index.name);
    write_good_rows(db);
    int n = 0;
    for (const std::string& t : odd_times()) write_odd_time(db, t, n++);
    db.commit();
    ASSERT_NO_THROW(init_db(db));
    for (const IndexDef& index : indexes_over_times()) {
      EXPECT_TRUE(same_index_definition(
          db.query_value("SELECT sql FROM sqlite_master WHERE name = ?", {Value(index.name)}).text_or_null().value_or(""),
          index))
          << index.name;
    }
  }
  // Made by a build whose indexes read the times unguarded: they are replaced, and
  // every odd time is written afterwards.
  {
    test::FreshStore store;
    Db& db = store.db();
    db.execute("PRAGMA foreign_keys = OFF");
    for (const IndexDef& index : indexes_over_times()) {
      db.exec_script("DROP INDEX " + index.name);
      db.exec_script(unguarded(index.create_sql));
    }
    db.execute("DELETE FROM upkeep_state WHERE key = 'schema'");
    write_good_rows(db);
    db.commit();
    EXPECT_THROW(write_odd_time(db, "now", 0), StoreError);  // what the earlier form refused
    db.rollback();
    ASSERT_NO_THROW(init_db(db));
    int n = 0;
    for (const std::string& t : odd_times()) {
      SCOPED_TRACE("time '" + t + "'");
      EXPECT_NO_THROW(write_odd_time(db, t, n++));
      EXPECT_NO_THROW(sync_stream_sessions(db));
    }
    db.commit();
  }
}

}  // namespace
}  // namespace corvane::store
