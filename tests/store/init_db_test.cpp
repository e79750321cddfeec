#include "corvane/store/init_db.h"

#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/connect.h"
#include "corvane/store/schema.h"
#include "support/fresh_store.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

std::int64_t count(Db& db, const char* sql) { return db.query_value(sql).as_int(); }

constexpr const char* kNamedIndexes =
    "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL";

TEST(InitDb, NewStoreGetsSchemaSeedsAndSeededItem) {
  platform::TestClock clock(0);
  clock.set_wall_utc("2024-05-01T10:00:00");
  test::FreshStore store;
  Db& db = store.db();
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 35);
  EXPECT_EQ(count(db, kNamedIndexes), 41);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_stream_metrics_source_external'"), 1);

  const auto sources = db.query("SELECT * FROM data_sources ORDER BY rowid");
  ASSERT_EQ(sources.size(), 11u);
  EXPECT_EQ(sources.front()["name"].as_text(), "twitch_helix");
  EXPECT_EQ(sources.back()["name"].as_text(), "manual_note");
  for (const auto& row : sources) {
    EXPECT_EQ(row["id"].as_text().substr(0, 4), "src_");
    EXPECT_EQ(row["created_at"].as_text(), "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(row["enabled"].as_int(), 1);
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
  const auto ids_before = rows_to_dicts(db.query("SELECT id, name FROM data_sources ORDER BY rowid"));

  // A resolved seeded item stays resolved with its reason; the rest is refreshed.
  db.execute(
      "UPDATE missing_data SET status = 'resolved', failure_reason = 'Imported.', priority = 'low', "
      "why_needed = 'old', raw_json = '{\"a\":1}'");
  db.commit();
  clock.advance_seconds(3600);
  init_db(db);

  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 35);
  EXPECT_EQ(count(db, kNamedIndexes), 41);
  EXPECT_EQ(rows_to_dicts(db.query("SELECT id, name FROM data_sources ORDER BY rowid")), ids_before);
  const Row item = *db.query_one("SELECT * FROM missing_data");
  EXPECT_EQ(item["status"].as_text(), "resolved");
  EXPECT_EQ(item["failure_reason"].as_text(), "Imported.");
  EXPECT_EQ(item["priority"].as_text(), "high");
  EXPECT_EQ(item["why_needed"].as_text(), SEEDED_MISSING_DATA.why_needed);
  EXPECT_EQ(item["raw_json"].as_text(), "{}");
  EXPECT_EQ(item["first_seen_at"].as_text(), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(item["last_seen_at"].as_text(), "2024-05-01T11:00:00+00:00");
}

TEST(InitDb, CommitsPendingWorkFirst) {
  test::FreshStore store;
  Db& db = store.db();
  db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('pending', '1', 'now')");
  init_db(db);
  EXPECT_EQ(store.connect(true).query_value("SELECT count(*) FROM settings WHERE key = 'pending'").as_int(), 1);
}

TEST(InitDb, FailingStepRollsBackTheWholeApplication) {
  test::TempDir dir;
  Db db = connect(dir / "old.sqlite");
  // A table that exists is left as it is, so the seeding step meets a layout it
  // cannot write into.
  db.exec_script("CREATE TABLE data_sources (id TEXT PRIMARY KEY, name TEXT)");
  try {
    init_db(db);
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("source_type"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master"), 2);  // the table and its key index
}

TEST(InitDb, ALockHeldElsewhereFailsWithTheDatabasesOwnMessage) {
  test::FreshStore store;
  Db other = store.connect();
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
  init_db(db);
}

TEST(InitDb, DuplicateMetricKeysGetTheLookupIndexUntilResolved) {
  test::FreshStore store;
  Db& db = store.db();
  db.exec_script("DROP INDEX idx_stream_metrics_source_external");
  for (const char* id : {"m1", "m2"}) {
    db.execute(
        "INSERT INTO stream_metrics (id, external_id, captured_at, source_type, source_name) "
        "VALUES (?, 'ext', 't', 'import', 'creator_dashboard_csv')",
        {id});
  }
  db.commit();
  EXPECT_EQ(source_external_duplicate_count(db, "stream_metrics"), 1);
  init_db(db);
  const auto has = [&](const char* name) {
    return db.query_value("SELECT count(*) FROM sqlite_master WHERE name = ?", {name}).as_int() == 1;
  };
  EXPECT_TRUE(has("idx_stream_metrics_source_external_lookup"));
  EXPECT_FALSE(has("idx_stream_metrics_source_external"));

  db.execute("DELETE FROM stream_metrics WHERE id = 'm2'");
  init_db(db);
  EXPECT_TRUE(has("idx_stream_metrics_source_external"));
  EXPECT_TRUE(has("idx_stream_metrics_source_external_lookup"));

  EXPECT_THROW(source_external_duplicate_count(db, "stream_metrics; DROP TABLE settings"), corvane::ValueError);
}

}  // namespace
}  // namespace corvane::store
