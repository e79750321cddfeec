/*
 * Exercises Db and its rows and values against a real SQLite file. Values are bound as parameters,
 * read back as rows and turned into JSON; writes open a transaction by themselves, which stays
 * open until commit(), rollback() or close(). The tests also cover nested savepoints, the
 * statement cache and the error types, where StoreError carries SQLite's failures and ValueError a
 * wrong use of the interface.
 */
#include "corvane/store/db.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "corvane/store/connect.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

using nlohmann::json;

// Gives each test a new file with an empty table t. The connection is declared after dir, so it is
// destroyed first and the file is closed before its folder goes. Db{nullptr} just fills the member
// until SetUp() assigns a real connection.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = connect(dir / "t.sqlite");
    db.exec_script("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB);");
  }
  test::TempDir dir;
  Db db{nullptr};
};

TEST_F(DbTest, ValuesKeepTheirStorageClass) {
  db.execute("INSERT INTO t (n, r, s, b) VALUES (?, ?, ?, ?)", {7, 12, "テキスト", Blob{0, 1, 2}});
  // This row holds the values most easily confused with null: empty text and an empty blob must
  // stay apart from the real null in n.
  db.execute("INSERT INTO t (n, r, s, b) VALUES (?, ?, ?, ?)", {nullptr, 2.5, "", Blob{}});
  const auto rows = db.query("SELECT n, r, s, b FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);

  // A REAL column holding 12 reads back as the real 12.0, and stays one in JSON.
  EXPECT_TRUE(rows[0]["r"].is_real());
  EXPECT_EQ(rows[0]["r"].as_double(), 12.0);
  EXPECT_TRUE(rows[0].to_json()["r"].is_number_float());
  EXPECT_TRUE(rows[0].to_json()["n"].is_number_integer());
  EXPECT_EQ(rows[0][2].as_text(), "テキスト");
  EXPECT_EQ(rows[0]["b"].as_blob(), (Blob{0, 1, 2}));

  EXPECT_TRUE(rows[1]["n"].is_null());
  EXPECT_EQ(rows[1]["n"].int_or_null(), std::nullopt);
  EXPECT_EQ(rows[1]["s"].text_or_null(), std::optional<std::string>(""));
  EXPECT_TRUE(rows[1]["b"].is_blob());  // an empty blob is not null

  EXPECT_THROW(rows[0]["missing"], corvane::Error);
  // Reading text as an integer throws instead of converting it.
  EXPECT_THROW(rows[0]["s"].as_int(), corvane::Error);

  const json dicts = rows_to_dicts(rows);
  ASSERT_TRUE(dicts.is_array());
  EXPECT_EQ(dicts[1]["n"], nullptr);
  EXPECT_EQ(dicts[1]["r"], 2.5);
  EXPECT_EQ(dicts[0].size(), 4u);
}

TEST_F(DbTest, JsonScalarsBindAsTheirSqlClass) {
  // The quoted forms show the bound class in spite of the TEXT column: true arrives as the integer
  // 1 and gives '1', while 4.0 gives '4.0', where an integer would have given '4'.
  const json values = {nullptr, true, -3, 4.0, "x"};
  for (const auto& value : values) db.execute("INSERT INTO t (s) VALUES (?)", {Value(value)});
  const auto rows = db.query("SELECT typeof(s) AS kind, quote(s) AS q FROM t ORDER BY id");
  std::vector<std::string> quoted;
  for (const auto& row : rows) quoted.push_back(row["q"].as_text());
  // TEXT affinity turns numbers into text; what counts is that the bound class was right.
  EXPECT_EQ(quoted, (std::vector<std::string>{"NULL", "'1'", "'-3'", "'4.0'", "'x'"}));
  EXPECT_THROW(Value(json::object()), corvane::ValueError);
  EXPECT_THROW(Value(json::array()), corvane::ValueError);
}

TEST_F(DbTest, ImplicitTransactions) {
  struct Case {
    const char* sql;
    bool begins;
  };
  // The cases run in order on one database: u is created, altered and finally dropped. The DELETE
  // matches no row and still begins a transaction, so the kind of statement decides, not its
  // effect. The two WITH cases start alike and differ in their main statement.
  const Case cases[] = {
      {"SELECT count(*) FROM t", false},
      {"CREATE TABLE u (x)", false},
      {"ALTER TABLE u ADD COLUMN y", false},
      {"PRAGMA user_version = 3", false},
      {"  -- note\n insert INTO t (n) VALUES (1)", true},
      {"UPDATE t SET n = 2", true},
      {"REPLACE INTO t (id, n) VALUES (1, 3)", true},
      {"DELETE FROM t WHERE n = 99", true},
      {"WITH x(v) AS (SELECT 5) INSERT INTO t (n) SELECT v FROM x", true},
      {"WITH x(v) AS (SELECT 5) SELECT v FROM x", false},
      {"DROP TABLE u", false},
  };
  for (const auto& c : cases) {
    // Ends the transaction a previous case may have left open, so the check below sees the effect
    // of this statement alone.
    db.commit();
    ASSERT_FALSE(db.in_transaction());
    db.execute(c.sql);
    EXPECT_EQ(db.in_transaction(), c.begins) << c.sql;
  }
  // A schema statement inside an open transaction runs in it and goes with a rollback.
  db.commit();
  db.execute("INSERT INTO t (n) VALUES (10)");
  db.execute("CREATE TABLE v (x)");
  db.rollback();
  EXPECT_EQ(db.query_value("SELECT count(*) FROM sqlite_master WHERE name = 'v'").as_int(), 0);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM t WHERE n = 10").as_int(), 0);
}

TEST_F(DbTest, CommitCommitsEverythingAndClosingDiscards) {
  db.execute("INSERT INTO t (n) VALUES (1)");
  db.commit();
  db.execute("INSERT INTO t (n) VALUES (2)");
  // Closing with the insert of 2 still pending drops it, so the reopened file holds just the
  // committed 1.
  db.close();
  Db again = connect(dir / "t.sqlite");
  EXPECT_EQ(again.query_value("SELECT group_concat(n) FROM t").as_text(), "1");
  again.commit();  // nothing open: a no-op
  again.rollback();
}

TEST_F(DbTest, ErrorsCarrySqlitesMessage) {
  db.execute("INSERT INTO t (id) VALUES (1)");
  try {
    db.execute("INSERT INTO t (id) VALUES (1)");
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.id");
    // This is the primary result code, without the extended bits that tell kinds of constraint
    // apart.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_FALSE(e.is_locked());
  }
  try {
    db.query("SELECT nope FROM t");
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "no such column: nope");
  }
  // One placeholder with two values, and below it two statements in one call, are refused as
  // misuse and not reported as database errors.
  EXPECT_THROW(db.execute("SELECT ?", {1, 2}), corvane::ValueError);
  EXPECT_THROW(db.execute("SELECT 1; SELECT 2"), corvane::ValueError);
}

TEST_F(DbTest, LockedDatabaseIsRecognisable) {
  db.commit();
  Db other = connect(dir / "t.sqlite");
  // connect() sets a wait of 30000 ms; with 0 the second writer fails at once instead of holding
  // up the test.
  sqlite3_busy_timeout(other.handle(), 0);
  db.begin_immediate();
  try {
    other.execute("INSERT INTO t (n) VALUES (1)");
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
    EXPECT_TRUE(e.is_locked());
  }
}

TEST_F(DbTest, SavepointsUndoOnlyTheirBlock) {
  db.execute("INSERT INTO t (n) VALUES (1)");
  // The inner savepoint has already been released when the outer block throws, yet 3 must go
  // together with 2. The later block's 4 is kept, which gives "1,4" after the commit.
  EXPECT_THROW(db.savepoint([&] {
    db.execute("INSERT INTO t (n) VALUES (2)");
    db.savepoint([&] { db.execute("INSERT INTO t (n) VALUES (3)"); });
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  const int kept = db.savepoint([&] {
    db.execute("INSERT INTO t (n) VALUES (4)");
    return 4;
  });
  EXPECT_EQ(kept, 4);
  EXPECT_TRUE(db.in_transaction());
  db.commit();
  EXPECT_EQ(db.query_value("SELECT group_concat(n) FROM t").as_text(), "1,4");

  // Outside a transaction the savepoint's release leaves the work pending.
  db.savepoint([&] { db.execute("INSERT INTO t (n) VALUES (5)"); });
  // In plain SQLite, releasing an outermost savepoint begun outside a transaction commits it. Here
  // the insert must still be open for the rollback to remove 5.
  EXPECT_TRUE(db.in_transaction());
  db.rollback();
  EXPECT_EQ(db.query_value("SELECT count(*) FROM t WHERE n = 5").as_int(), 0);
}

TEST_F(DbTest, CachedStatementsFollowSchemaChangesAndNest) {
  db.execute("INSERT INTO t (n) VALUES (1)");
  db.execute("INSERT INTO t (n) VALUES (2)");
  // Runs the SELECT * text once before the ALTER, so that the same text afterwards would show a
  // stale column list if a cached statement kept it.
  EXPECT_EQ(db.query("SELECT * FROM t").front().size(), 5u);
  db.exec_script("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'");
  const auto row = db.query_one("SELECT * FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["extra"].as_text(), "x");

  // The same SQL run from inside its own row callback gets its own statement.
  std::vector<std::int64_t> pairs;
  // With rows 1 and 2 the pairs are 11, 12, 21, 22. One statement shared by both loops would be
  // reset by the inner run and break the outer one.
  db.each("SELECT n FROM t ORDER BY n", {}, [&](const Row& outer) {
    db.each("SELECT n FROM t ORDER BY n", {}, [&](const Row& inner) {
      pairs.push_back(outer["n"].as_int() * 10 + inner["n"].as_int());
    });
  });
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{11, 12, 21, 22}));

  const auto before = db.cached_statement_count();
  // The id is bound, so 50 runs share one SQL text and add a single cache entry.
  for (int i = 0; i < 50; ++i) db.query_value("SELECT n FROM t WHERE id = ?", {i});
  EXPECT_EQ(db.cached_statement_count(), before + 1);
}

TEST_F(DbTest, ExecuteManyAndQueryHelpers) {
  const auto changed = db.execute_many("INSERT INTO t (n, s) VALUES (?, ?)",
                                       {{1, "a"}, {2, "b"}, {3, nullptr}});
  EXPECT_EQ(changed, 3);
  // The rows with 2 and 3 change to 3 and 4, hence two changes here and a maximum of 4 below.
  EXPECT_EQ(db.execute("UPDATE t SET n = n + 1 WHERE n >= ?", {2}), 2);
  EXPECT_FALSE(db.query_one("SELECT * FROM t WHERE n = 100"));
  EXPECT_TRUE(db.query_value("SELECT n FROM t WHERE n = 100").is_null());
  EXPECT_EQ(db.query_value("SELECT max(n) FROM t").as_int(), 4);
}

}  // namespace
}  // namespace corvane::store
