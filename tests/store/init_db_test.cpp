/*
 * Runs init_db against SQLite stores in different states and reads the outcome back with plain
 * SQL. FreshStore hands over a store that already carries the schema and the seeds, so an init_db
 * call on it is a repeated application; one test starts from a bare connection instead. Rows
 * written through execute wait in an open transaction until commit, or until init_db commits them,
 * which decides what a second connection can see. Where times matter, the TestClock is set before
 * the store is created, because seeding stamps rows with its wall time.
 */
#include "corvane/store/init_db.h"
#include "corvane/store/session_upkeep.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/store/connect.h"
#include "corvane/store/schema.h"
#include "corvane/store/snapshot_readers.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

// The 35 tables of the schema and the upkeep's helper tables.
// The tables but the copies of replaced rows (one per table with kept figures).
constexpr const char* kTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'kept_replaced_rows_%'";

// Meant for queries that give one value. A count(*) gives a row holding 0 even when nothing
// matches, so there is a value to read.
std::int64_t count(Db& db, const char* sql) { return db.query_value(sql).as_int(); }

// SQLite stores a null sql for the indexes it makes itself behind PRIMARY KEY and UNIQUE
// constraints, so this counts just those made by CREATE INDEX.
constexpr const char* kNamedIndexes =
    "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL";

TEST(InitDb, NewStoreGetsSchemaSeedsAndSeededItem) {
  platform::TestClock clock(0);
  clock.set_wall_utc("2024-05-01T10:00:00");
  test::FreshStore store;
  Db& db = store.db();
  EXPECT_FALSE(db.in_transaction());
  // The upkeep's share comes from its own list, so the total moves when that list grows.
  // std::ssize keeps the sum signed like the count it is compared with.
  EXPECT_EQ(count(db, kTables), 40 + std::ssize(upkeep_tables()));
  EXPECT_EQ(count(db, kNamedIndexes), 62 + std::ssize(upkeep_indexes()));
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_stream_metrics_source_external'"), 1);

  const auto sources = db.query("SELECT * FROM data_sources ORDER BY rowid");
  // An ASSERT, because front() and back() below may not be called on an empty result.
  ASSERT_EQ(sources.size(), 11u);
  EXPECT_EQ(sources.front()["name"].as_text(), "twitch_helix");
  EXPECT_EQ(sources.back()["name"].as_text(), "manual_note");
  for (const auto& row : sources) {
    EXPECT_EQ(row["id"].as_text().substr(0, 4), "src_");
    EXPECT_EQ(row["created_at"].as_text(), "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(row["enabled"].as_int(), 1);
    // An exact comparison works here: a REAL column holds the same 64-bit double, so 0.8 comes
    // back bit for bit.
    EXPECT_EQ(row["reliability"].as_double(), 0.8);
  }

  const auto seeded = db.query("SELECT * FROM missing_data");
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(seeded[0]["data_name"].as_text(), "go_live_notification_engagement");
  EXPECT_EQ(seeded[0]["attempted_source"].as_text(), "twitch_helix");
  EXPECT_EQ(seeded[0]["status"].as_text(), "open");
  EXPECT_EQ(seeded[0]["priority"].as_text(), "high");
  EXPECT_EQ(seeded[0]["raw_json"].as_text(), "{}");
}

TEST(InitDb, ApplyingAgainOnlyRefreshesTheSeededItem) {
  platform::TestClock clock(0);
  clock.set_wall_utc("2024-05-01T10:00:00");
  test::FreshStore store;
  Db& db = store.db();
  // Taken before the second application, so that a source deleted and seeded again under a new id
  // would show as a difference.
  const auto ids_before = rows_to_dicts(db.query("SELECT id, name FROM data_sources ORDER BY rowid"));

  // A resolved seeded item stays resolved with its reason; the rest is refreshed.
  db.execute(
      "UPDATE missing_data SET status = 'resolved', failure_reason = 'Imported.', priority = 'low', "
      "why_needed = 'old', raw_json = '{\"a\":1}'");
  db.commit();
  clock.advance_seconds(3600);
  // The clock now stands at 11:00:00, one hour after seeding, which lets the two timestamps below
  // tell an insert from a refresh.
  init_db(db);

  EXPECT_EQ(count(db, kTables), 40 + std::ssize(upkeep_tables()));
  EXPECT_EQ(count(db, kNamedIndexes), 62 + std::ssize(upkeep_indexes()));
  EXPECT_EQ(rows_to_dicts(db.query("SELECT id, name FROM data_sources ORDER BY rowid")), ids_before);
  const Row item = *db.query_one("SELECT * FROM missing_data");
  EXPECT_EQ(item["status"].as_text(), "resolved");
  EXPECT_EQ(item["failure_reason"].as_text(), "Imported.");
  EXPECT_EQ(item["priority"].as_text(), "high");
  EXPECT_EQ(item["why_needed"].as_text(), SEEDED_MISSING_DATA.why_needed);
  EXPECT_EQ(item["raw_json"].as_text(), "{}");
  // The row was updated in place: the first sighting keeps 10:00 while the last one moves on by
  // the 3600 seconds to 11:00.
  EXPECT_EQ(item["first_seen_at"].as_text(), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(item["last_seen_at"].as_text(), "2024-05-01T11:00:00+00:00");
}

TEST(InitDb, CommitsPendingWorkFirst) {
  test::FreshStore store;
  Db& db = store.db();
  // Left uncommitted on purpose: the insert is still part of an open transaction when init_db
  // starts.
  db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('pending', '1', 'now')");
  init_db(db);
  // Another connection cannot see uncommitted rows, so finding the row from there proves that it
  // was committed. Asking db itself would prove nothing.
  EXPECT_EQ(store.connect(true).query_value("SELECT count(*) FROM settings WHERE key = 'pending'").as_int(), 1);
}

TEST(InitDb, FailingStepRollsBackTheWholeApplication) {
  test::TempDir dir;
  // A plain connection rather than a FreshStore, since the old table has to be there before the
  // first application.
  Db db = connect(dir / "old.sqlite");
  // A table that exists is left as it is, so the seeding step meets a layout it
  // cannot write into.
  db.exec_script("CREATE TABLE data_sources (id TEXT PRIMARY KEY, name TEXT)");
  try {
    init_db(db);
    FAIL();
  } catch (const StoreError& e) {
    // SQLite names the column it cannot find, so the text shows that seeding failed on the narrow
    // table and not some other step.
    EXPECT_NE(std::string(e.what()).find("source_type"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(db.in_transaction());
  // This counts schema objects of every type, so a table or index left behind by the steps before
  // the failing one would push it above 2.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master"), 2);  // the table and its key index
}

TEST(InitDb, ALockHeldElsewhereFailsWithTheDatabasesOwnMessage) {
  test::FreshStore store;
  Db other = store.connect();
  // An immediate transaction takes the write lock at once, and it stays with this connection until
  // the rollback below.
  other.begin_immediate();
  other.execute("INSERT INTO settings (key, value, updated_at) VALUES ('held', '1', 'now')");
  Db& db = store.db();
  db.exec_script("PRAGMA busy_timeout = 0");  // the 30-second wait is the connection's; not waited here
  try {
    init_db(db);
    FAIL() << "init_db succeeded";
  } catch (const StoreError& e) {
    EXPECT_TRUE(e.is_locked());
    EXPECT_STREQ(e.what(), "database is locked");
  }
  EXPECT_FALSE(db.in_transaction());
  other.rollback();
  // Once the lock is gone the same connection can apply the schema, so the failed attempt left it
  // usable. A throw here fails the test.
  init_db(db);
}

TEST(InitDb, DuplicateMetricKeysGetTheLookupIndexUntilResolved) {
  test::FreshStore store;
  Db& db = store.db();
  // With this index in place the second of the two rows below would be refused, so it has to go
  // first.
  db.exec_script("DROP INDEX idx_stream_metrics_source_external");
  for (const char* id : {"m1", "m2"}) {
    db.execute(
        "INSERT INTO stream_metrics (id, external_id, captured_at, source_type, source_name) "
        "VALUES (?, 'ext', 't', 'import', 'creator_dashboard_csv')",
        {id});
  }
  db.commit();
  // Two rows that share one source name and external id count as 1, not as 2.
  EXPECT_EQ(source_external_duplicate_count(db, "stream_metrics"), 1);
  init_db(db);
  const auto has = [&](const char* name) {
    return db.query_value("SELECT count(*) FROM sqlite_master WHERE name = ?", {name}).as_int() == 1;
  };
  EXPECT_TRUE(has("idx_stream_metrics_source_external_lookup"));
  EXPECT_FALSE(has("idx_stream_metrics_source_external"));

  db.execute("DELETE FROM stream_metrics WHERE id = 'm2'");
  // The delete is still uncommitted here; init_db commits it first and then finds no duplicates,
  // so the stricter index can be built.
  init_db(db);
  EXPECT_TRUE(has("idx_stream_metrics_source_external"));
  // The lookup index stays beside the strict one; resolving the duplicates does not remove it.
  EXPECT_TRUE(has("idx_stream_metrics_source_external_lookup"));

  // A table name cannot be bound as a SQL parameter, so a text that carries more than a name has
  // to be refused with a ValueError.
  EXPECT_THROW(source_external_duplicate_count(db, "stream_metrics; DROP TABLE settings"), corvane::ValueError);
}

// The steps that read ahead on snapshot readers (repairs C and D, the ownership
// mark and the session rebuild) give what running each step in its turn gives:
// with every step finding work, and when an earlier step changes what a later one
// read ahead (the mark makes an imported stream own, so the rebuild must see it).
TEST(InitDb, StepsReadAheadGiveWhatTheStepsInTurnGive) {
  // Declared outside the loop so that it is alive during the init_db call of both rounds.
  const AnySizeForSnapshotReaders any_size;
  for (const bool marked_stream : {false, true}) {
    SCOPED_TRACE(marked_stream ? "an imported stream to mark" : "every read ahead holds");
    test::FreshStore store;
    Db& db = store.db();
    db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_BROADCASTER_ID', 'own-1', 'x')");
    test::insert_stream(db, test::ended_stream("s1", "2024-05-01T20:00:00+00:00", 3600));
    // Three messages from two people, as u1 writes twice: the rebuilt session must show 3 chats
    // and 2 unique chatters.
    for (const char* user : {"u1", "u2", "u1"}) {
      test::insert_chat(db, {.stream_id = "s1", .sent_at = "2024-05-01T20:01:00+00:00", .user_id = user});
    }
    if (marked_stream) {
      test::StreamRow imported = test::ended_stream("s2", "2024-05-02T20:00:00+00:00", 1800);
      // With no broadcaster id and an empty raw_json nothing in the row marks it as own yet, so it
      // depends on the ownership step.
      imported.broadcaster_id = std::nullopt;
      imported.source_type = "import";
      imported.source_name = "creator_dashboard_csv";
      imported.raw_json = "{}";
      test::insert_stream(db, imported);
    }
    db.execute(
        "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds, "
        "title, evidence_json, data_quality, created_at, updated_at) VALUES ('c1', 'v', 'k', 0, 30, 't', "
        "'{\"speech_transcription_error\":{\"error\":\"Transcript quality gate failed: noise\"}}', 'ok', 'c', 'u')");
    // Proposals 0, 2 and 4 have no focus of their own and should take the one from response_json;
    // 1, 3 and 5 have one that must survive. That gives the 3 and 3 checked below.
    for (int i = 0; i < 6; ++i) {
      db.execute(
          "INSERT INTO proposals (id, proposal_date, kind, title, ai_provider, source_type, source_name, created_at, "
          "response_json, experiment_json) VALUES (?, '2024-01-01', 'title', 't', 'rules', 'auto', 'rules', 'c', "
          "'{\"focus\":\"雑談\"}', ?)",
          {Value(fmt::format("p{}", i)), Value(i % 2 == 0 ? "{}" : "{\"focus\":\"既存\"}")});
    }
    db.commit();

    init_db(db);
    EXPECT_EQ(db.query_value("SELECT observed_chat_count FROM stream_sessions WHERE stream_id = 's1'").as_int(), 3);
    EXPECT_EQ(db.query_value("SELECT observed_unique_chatters FROM stream_sessions WHERE stream_id = 's1'").as_int(), 2);
    EXPECT_EQ(db.query_value("SELECT evidence_json FROM short_candidates").as_text(),
              R"({"speech_transcription_error":{"error":"Transcript quality gate failed: noise",)"
              R"("retryable":false,"retry_block_reason":"manual_review_required"}})");
    EXPECT_EQ(count(db, "SELECT count(*) FROM proposals WHERE json_extract(experiment_json, '$.focus') = '雑談'"), 3);
    EXPECT_EQ(count(db, "SELECT count(*) FROM proposals WHERE json_extract(experiment_json, '$.focus') = '既存'"), 3);
    // The session for s2 can exist only if the rebuild saw the mark set earlier in the same run,
    // not the state that was read ahead.
    EXPECT_EQ(count(db, "SELECT count(*) FROM stream_sessions WHERE stream_id = 's2'"), marked_stream ? 1 : 0);
    if (marked_stream) {
      // SQLite's json_extract gives a JSON true as the integer 1.
      EXPECT_EQ(count(db, "SELECT json_extract(raw_json, '$.ownership_verified') FROM streams WHERE id = 's2'"), 1);
    }
  }
}

}  // namespace
}  // namespace corvane::store
