// Schema application on a store written by an older build: column additions, index
// changes, seeds and start-up repairs, the repeat, and the rollback of a failure.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "corvane/platform/clock.h"
#include "corvane/platform/error.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/json.h"
#include "corvane/store/migrations.h"
#include "corvane/store/schema.h"
#include "support/fresh_store.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

// The 35 tables of the schema and the upkeep's helper tables.
// The tables but the copies of replaced rows (one per table with kept figures).
constexpr const char* kTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'kept_replaced_rows_%'";

using nlohmann::json;

// Returns the store as the fixture script leaves it, before init_db, so each test decides when the
// migration runs and can record the state before it.
Db older_store(const test::TempDir& dir) {
  Db db = connect(dir / "older.sqlite");
  db.exec_script(test::read_file(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/older_store.sql"));
  return db;
}

std::set<std::string> column_names(Db& db, const std::string& table) {
  std::set<std::string> names;
  db.each("SELECT name FROM pragma_table_info(?)", {table}, [&](const Row& row) { names.insert(row[0].as_text()); });
  return names;
}

// Everything a store holds: its schema objects and every row of every table.
json dump(Db& db) {
  // Sorted queries make two dumps comparable with ==. SQLite lists temporary objects in a separate
  // catalogue, so a TEMP trigger does not show up in sqlite_master or in this dump.
  json out = {{"schema", rows_to_dicts(db.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"))}};
  for (const Row& table : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string name = table[0].as_text();
    // Identifiers cannot be bound as parameters, so the name is quoted into the SQL. Ordering by
    // rowid needs every table to have one; a WITHOUT ROWID table would make this query fail.
    out["rows"][name] = rows_to_dicts(db.query("SELECT * FROM \"" + name + "\" ORDER BY rowid"));
  }
  return out;
}

// Throws with the SQL text when nothing matches, so a missing row is reported by its query.
// Further matches are ignored, so tests that care about the number of rows count them separately.
Row one(Db& db, const std::string& sql, std::initializer_list<Value> params = {}) {
  auto row = db.query_one(sql, params);
  if (!row) throw corvane::Error("no row for " + sql);
  return *row;
}

TEST(EnsureColumns, AddsOnlyMissingColumnsInOrderAndKeepsExistingOnes) {
  test::TempDir dir;
  Db db = connect(dir / "t.sqlite");
  db.exec_script("CREATE TABLE t (id TEXT PRIMARY KEY, b INTEGER NOT NULL DEFAULT 7); INSERT INTO t VALUES ('r', 1)");
  // Column b already exists with another type and must stay as it is. The other two are listed as
  // c, then a, so that adding them in list order differs from adding them alphabetically.
  const ColumnAddition columns[] = {{"c", "TEXT NOT NULL DEFAULT 'x'"}, {"b", "TEXT"}, {"a", "REAL"}};
  // The result counts the columns really added: c and a, but not b.
  EXPECT_EQ(ensure_columns(db, "t", columns), 2);
  const auto info = rows_to_dicts(db.query("SELECT name, type, dflt_value FROM pragma_table_info('t') ORDER BY cid"));
  EXPECT_EQ(info, json::parse(R"([{"name":"id","type":"TEXT","dflt_value":null},
      {"name":"b","type":"INTEGER","dflt_value":"7"},{"name":"c","type":"TEXT","dflt_value":"'x'"},
      {"name":"a","type":"REAL","dflt_value":null}])"));
  // The row inserted before the change reads the new column's default. SQLite accepts a NOT NULL
  // column in ALTER TABLE only with a non-null default.
  EXPECT_EQ(one(db, "SELECT c FROM t")[0].as_text(), "x");
  EXPECT_EQ(ensure_columns(db, "t", columns), 0);

  // Table and column names cannot be bound in DDL, so names that are not plain identifiers are
  // refused. The second call passes the valid column list, which leaves the table name as the only
  // possible cause.
  const ColumnAddition bad[] = {{"x; DROP TABLE t", "TEXT"}};
  EXPECT_THROW(ensure_columns(db, "t", bad), corvane::ValueError);
  EXPECT_THROW(ensure_columns(db, "t\"; DROP TABLE t; --", columns), corvane::ValueError);
}

class OlderStore : public ::testing::Test {
 protected:
  // The clock is set after the fixture is loaded but before any test body calls init_db, so every
  // timestamp the migration takes from the clock is known.
  OlderStore() : clock_(0), db_(older_store(dir_)) { clock_.set_wall_utc("2024-06-01T00:00:00"); }

  platform::TestClock clock_;
  // Must be declared before db_, which is opened inside this directory. Destruction runs in
  // reverse, so the database is closed before the directory goes.
  test::TempDir dir_;
  Db db_;
};

TEST_F(OlderStore, ApplicationBringsEveryTableToTheCurrentColumns) {
  init_db(db_);
  EXPECT_FALSE(db_.in_transaction());
  // A new store serves as the reference, so a column added to the schema is checked here without
  // editing the test. Only names are compared, not types or defaults.
  test::FreshStore fresh;
  for (const TableDef& table : schema_tables()) {
    std::set<std::string> expected = column_names(fresh.db(), table.name);
    std::set<std::string> actual = column_names(db_, table.name);
    // Columns an older build had and the current one dropped stay as they were.
    if (table.name == "stream_sessions") actual.erase("notes");
    EXPECT_EQ(actual, expected) << table.name;
  }
  // The loop above visits only tables the schema lists. The total also notices a table left over
  // or created in excess.
  EXPECT_EQ(db_.query_value(kTables).as_int(), 40 + std::ssize(upkeep_tables()));
  const auto index_names = [](Db& db) {
    std::set<std::string> names;
    // Indexes that SQLite creates itself for PRIMARY KEY and UNIQUE constraints have null sql and
    // are skipped.
    db.each("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL", {},
            [&](const Row& row) { names.insert(row[0].as_text()); });
    return names;
  };
  EXPECT_EQ(index_names(db_), index_names(fresh.db()));  // the older observation-time index is gone

  // Defaults of added columns reach existing rows; projection state stays unknown.
  EXPECT_EQ(one(db_, "SELECT count(*) FROM outcomes WHERE execution_status = 'unknown'")[0].as_int(),
            db_.query_value("SELECT count(*) FROM outcomes").as_int());
  EXPECT_TRUE(one(db_, "SELECT projection_status FROM eventsub_events")[0].is_null());
  EXPECT_EQ(one(db_, "SELECT layout_mode FROM short_projects")[0].as_text(), "fit_blur");
  EXPECT_EQ(one(db_, "SELECT mention_count FROM trend_topics")[0].as_int(), 0);
  const Row video = one(db_, "SELECT fetched_at, source_type, source_name FROM twitch_videos");
  EXPECT_EQ(video.to_json(), json({{"fetched_at", ""}, {"source_type", "auto"}, {"source_name", "twitch_videos"}}));
}

TEST_F(OlderStore, SeedsFillWhatIsMissingAndKeepWhatExists) {
  init_db(db_);
  // The total includes the older twitch_helix row, so it would be 12 if seeding had added a second
  // one beside it.
  EXPECT_EQ(db_.query_value("SELECT count(*) FROM data_sources").as_int(), 11);
  const Row helix = one(db_, "SELECT * FROM data_sources WHERE name = 'twitch_helix'");
  // The old id, the disabled flag and the old address all survive, so seeding does not overwrite a
  // source that is already there under the same name.
  EXPECT_EQ(helix["id"].as_text(), "src_old");
  EXPECT_EQ(helix["enabled"].as_int(), 0);
  EXPECT_EQ(helix["url"].as_text(), "http://old.example/helix");

  const Row seeded = one(db_, "SELECT * FROM missing_data WHERE id = 'missing_seed'");
  EXPECT_EQ(seeded["status"].as_text(), "resolved");
  EXPECT_EQ(seeded["failure_reason"].as_text(), "Imported from the dashboard.");
  EXPECT_EQ(seeded["priority"].as_text(), "high");
  EXPECT_EQ(seeded["why_needed"].as_text(), SEEDED_MISSING_DATA.why_needed);
  EXPECT_EQ(seeded["raw_json"].as_text(), "{}");
  // This is the pinned clock time, so init_db refreshes last_seen_at even though the item is
  // already resolved.
  EXPECT_EQ(seeded["last_seen_at"].as_text(), "2024-06-01T00:00:00+00:00");
}

TEST_F(OlderStore, RepairsActOnTheRowsLeftByOlderBuilds) {
  init_db(db_);
  const auto value = [&](const std::string& sql) { return db_.query_value(sql); };

  // A: publication times.
  EXPECT_EQ(value("SELECT published_at FROM external_items WHERE id = 'item_rfc'").as_text(),
            "2024-01-01T18:04:05+00:00");
  EXPECT_TRUE(value("SELECT published_at FROM external_items WHERE id = 'item_bad'").is_null());
  // A time already in ISO form keeps its own offset and is not converted to UTC, unlike item_rfc
  // above, which ends in +00:00.
  EXPECT_EQ(value("SELECT published_at FROM external_items WHERE id = 'item_iso'").as_text(),
            "2024-01-02T03:04:05+09:00");
  // B and E: registry items.
  const Row quality = one(db_, "SELECT * FROM missing_data WHERE id = 'missing_quality'");
  EXPECT_EQ(quality["status"].as_text(), "resolved");
  EXPECT_EQ(quality["last_seen_at"].as_text(), "2024-06-01T00:00:00+00:00");
  // The two chat items are a pair: one ends at medium and the other stays high, so the priority
  // repair must select its rows and not lower them all.
  EXPECT_EQ(value("SELECT priority FROM missing_data WHERE id = 'missing_chat'").as_text(), "medium");
  EXPECT_EQ(value("SELECT priority FROM missing_data WHERE id = 'missing_chat_other'").as_text(), "high");
  // C: retries stop; a candidate that already says whether to retry is untouched.
  EXPECT_EQ(value("SELECT evidence_json FROM short_candidates WHERE id = 'cand_gate'").as_text(),
            R"({"speech_transcription_error":{"error":"Transcript quality gate failed: noise","attempts":2,)"
            R"("retryable":false,"retry_block_reason":"manual_review_required"},"peak":3})");
  // The error text is the same as in cand_gate, so the existing retryable key is what protects
  // this row. Comparing raw text also checks that the repair keeps key order and unrelated keys
  // such as peak.
  EXPECT_EQ(value("SELECT evidence_json FROM short_candidates WHERE id = 'cand_retry'").as_text(),
            R"({"speech_transcription_error":{"error":"Transcript quality gate failed: noise","retryable":true}})");
  // D: focus copied only where the experiment had none.
  EXPECT_EQ(value("SELECT experiment_json FROM proposals WHERE id = 'prop_focus'").as_text(),
            R"({"focus":"夜更かし雑談","format":"A/B"})");
  EXPECT_EQ(value("SELECT experiment_json FROM proposals WHERE id = 'prop_dup'").as_text(), R"({"focus":"朝活"})");

  // F: the duplicate is detached and noted, and the unique index could be made.
  const Row neutral = one(db_, "SELECT proposal_id, calc_json FROM outcomes WHERE id = 'out_neu'");
  // Both outcomes pointed at prop_dup. Once the link is cleared, the original proposal survives
  // only in calc_json and in the learning note.
  EXPECT_TRUE(neutral["proposal_id"].is_null());
  // The old calc_json was the array [1], which cannot take named keys, so it is kept as a string
  // under legacy_calc_json in a new object. Parsing first makes the comparison independent of key
  // order.
  EXPECT_EQ(json_loads(neutral["calc_json"].as_text()),
            json({{"legacy_calc_json", "[1]"},
                  {"duplicate_quarantine",
                   {{"canonical_outcome_id", "out_pos"},
                    {"original_proposal_id", "prop_dup"},
                    {"quarantined_at", "2024-06-01T00:00:00+00:00"}}}}));
  EXPECT_EQ(value("SELECT proposal_id FROM outcomes WHERE id = 'out_pos'").as_text(), "prop_dup");
  const Row note = one(db_, "SELECT * FROM learning_notes WHERE source_outcome_id = 'out_neu'");
  EXPECT_EQ(note["scope"].as_text(), "quarantined_duplicate_outcome");
  EXPECT_EQ(note["note"].as_text(), "Duplicate outcome quarantined; canonical outcome is out_pos.");
  EXPECT_EQ(note["note_date"].as_text(), "2024-06-01");
  EXPECT_EQ(note["source_proposal_id"].as_text(), "prop_dup");
  EXPECT_EQ(note["weight"].as_double(), 0.0);
  // A unique index cannot be created while duplicates remain, so the duplicate has to be detached
  // before this step.
  EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name = 'idx_outcomes_proposal_stream'").as_int(), 1);

  // G: the note of the outcome recorded before its stream ended.
  EXPECT_EQ(one(db_, "SELECT scope, weight FROM learning_notes WHERE id = 'learn_early'").to_json(),
            json({{"scope", "quarantined_outcome_before_stream_end"}, {"weight", 0.0}}));
  // The control row: a note whose outcome needs no repair keeps its scope.
  EXPECT_EQ(value("SELECT scope FROM learning_notes WHERE id = 'learn_pos'").as_text(), "outcome");

  // Sessions: own streams only, into a table whose stream_id is not unique; the
  // legacy row without a stream stays.
  std::set<std::string> sessions;
  // Null streams are filtered out because the legacy session has none; it is checked by id below.
  db_.each("SELECT stream_id FROM stream_sessions WHERE stream_id IS NOT NULL", {},
           [&](const Row& row) { sessions.insert(row[0].as_text()); });
  EXPECT_EQ(sessions, (std::set<std::string>{"s_own1", "s_own2"}));
  EXPECT_EQ(value("SELECT notes FROM stream_sessions WHERE id = 'session_legacy'").as_text(), "kept");

  // H: backfilled outcomes without a session go with their notes.
  std::set<std::string> outcomes;
  db_.each("SELECT id FROM outcomes", {}, [&](const Row& row) { outcomes.insert(row[0].as_text()); });
  // out_early stays, since only its note was quarantined. out_bf_own stays because its stream has
  // a session, so sessions must be filled in before this repair looks for them.
  EXPECT_EQ(outcomes, (std::set<std::string>{"out_pos", "out_neu", "out_early", "out_bf_own"}));
  EXPECT_EQ(value("SELECT count(*) FROM learning_notes WHERE id = 'learn_bf_other'").as_int(), 0);
  EXPECT_EQ(value("SELECT scope FROM learning_notes WHERE id = 'learn_bf_own'").as_text(), "outcome");
}

TEST_F(OlderStore, ASecondApplicationOnlyRefreshesTheSeededItemAndTheSessions) {
  init_db(db_);
  json before = dump(db_);
  // Moving the clock by an hour makes any timestamp rewritten by the second run differ from the
  // first.
  clock_.advance_seconds(3600);
  init_db(db_);
  json after = dump(db_);

  // Hides only the two fields a repeat may change. A duplicated seed, session or note, or any
  // other altered value, still makes the dumps differ.
  const auto mask = [](json& d) {
    for (json& row : d["rows"]["missing_data"]) {
      if (row["data_name"] == SEEDED_MISSING_DATA.data_name) row["last_seen_at"] = "masked";
    }
    for (json& row : d["rows"]["stream_sessions"]) row["updated_at"] = "masked";
  };
  // Gives a null json when the seeded item is absent, which fails the comparison below. It has to
  // be read before masking overwrites the value.
  const auto seeded_seen = [](const json& d) {
    for (const json& row : d["rows"]["missing_data"]) {
      if (row["data_name"] == SEEDED_MISSING_DATA.data_name) return row["last_seen_at"];
    }
    return json();
  };
  EXPECT_EQ(seeded_seen(after), "2024-06-01T01:00:00+00:00");
  mask(before);
  mask(after);
  EXPECT_EQ(after, before);
}

TEST_F(OlderStore, AFailureLateInTheSequenceLeavesTheStoreExactlyAsBefore) {
  // Taken before the trigger exists. The later dump still matches while the trigger is in place,
  // because the trigger is temporary and so not part of the dump.
  const json before = dump(db_);
  // The last repair deletes outcomes; by then every table, column, index, seed,
  // session and earlier repair has been written in the transaction.
  db_.exec_script(
      "CREATE TEMP TRIGGER fail_outcome_delete BEFORE DELETE ON outcomes "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  // The trigger fires only if a row of outcomes is deleted, so the test depends on the fixture
  // holding a backfilled outcome without a session.
  try {
    init_db(db_);
    FAIL() << "init_db succeeded";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "injected failure");
  }
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so init_db
  // itself has to roll back.
  EXPECT_FALSE(db_.in_transaction());
  // Schema changes are transactional in SQLite, so added tables, columns and indexes must
  // disappear along with the row changes.
  EXPECT_EQ(dump(db_), before);

  // With the cause removed, the same connection must complete the whole migration, which shows
  // that the failed attempt left nothing in its way.
  db_.exec_script("DROP TRIGGER temp.fail_outcome_delete");
  init_db(db_);
  EXPECT_EQ(db_.query_value(kTables).as_int(), 40 + std::ssize(upkeep_tables()));
}

}  // namespace
}  // namespace corvane::store
