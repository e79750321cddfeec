/*
 * Checks how commands open their store and how they report a fetch. The opening tests create
 * stores in temporary folders and look at the schema, at uncommitted work and at whether anything
 * was written. The reporting test files and resolves missing-data items in a store, then compares
 * the printed lines. One test runs the built program as a user without write permission, because
 * the refusal depends on file permissions.
 */
#include "corvane/app/cli_store.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "corvane/platform/clock.h"
#include "corvane/store/missing_data.h"
#include "support/fresh_store.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/connect.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <unistd.h>

namespace corvane::app {
namespace {

// Captures what the code under test writes to standard output.
class CoutCapture {
 public:
  // Members are initialized in the order they are declared, so buffer_ must stay above previous_:
  // its stream buffer is used here to initialize the second member.
  CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  // The body runs before the members are destroyed, so std::cout is never left pointing at a dead
  // buffer.
  ~CoutCapture() { std::cout.rdbuf(previous_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

TEST(OpenDb, ReadOnlyCreatesAMissingStoreFirst) {
  test::TempDir dir;
  // The folder "new" does not exist yet, so opening has to create it as well as the file.
  const Args args = {{"db", (dir / "new/store.sqlite").string()}};
  store::Db db = open_db_readonly(args);
  EXPECT_TRUE(db.read_only());
  // Tables named kept_replaced_rows_ are left out of the count. The upkeep tables are counted from
  // their own list, so only a change to the other tables affects the 40.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'kept_replaced_rows_%'").as_int(),
            40 + std::ssize(store::upkeep_tables()));
  EXPECT_EQ(db.query_value("SELECT count(*) FROM data_sources").as_int(), 11);
  EXPECT_THROW(db.execute("DELETE FROM settings"), store::StoreError);
}

TEST(OpenDb, ReadWriteAppliesTheSchemaAndDiscardsUncommittedWork) {
  test::TempDir dir;
  const Args args = {{"db", (dir / "s.sqlite").string()}, {"command", "init"}};
  {
    store::Db db = open_db(args);
    // Opening must have finished its own transaction for the schema, or the insert below would
    // join it and both would be lost together.
    EXPECT_FALSE(db.in_transaction());
    // Leaving the block destroys the connection without a commit, which rolls this row back. The
    // next open therefore finds no settings.
    db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('k', 'v', 't')");
  }
  EXPECT_EQ(open_db(args).query_value("SELECT count(*) FROM settings").as_int(), 0);
}

TEST(FetchResult, LinesAndErrorDetail) {
  // The test sets the time itself, so the order of the missing-data items by time does not depend
  // on how fast it runs.
  platform::TestClock clock(0);
  clock.set_wall_utc("2024-05-01T10:00:00");
  test::FreshStore store;
  store::Db& db = store.db();

  // Each call captures its own output, and the text is copied out before the capture ends and
  // std::cout is restored.
  const auto printed = [&](std::int64_t count, store::Db* on, std::optional<std::string_view> name, bool expect_ok) {
    CoutCapture out;
    EXPECT_EQ(print_fetch_result("followers", count, on, name), expect_ok);
    return out.text();
  };
  // A count of zero or more is a success and prints the number; -1 stands for a failed fetch.
  // Details can follow only if a store is passed.
  EXPECT_EQ(printed(12, &db, "twitch_followers", true), "followers: 12\n");
  EXPECT_EQ(printed(0, nullptr, std::nullopt, true), "followers: 0\n");
  EXPECT_EQ(printed(-1, nullptr, "twitch_followers", false), "followers: error\n");
  // No open item of its name nor of the two Twitch authorization names.
  EXPECT_EQ(printed(-1, &db, "twitch_followers", false), "followers: error\n");

  // The empty workaround means that no "next:" line may be printed for this item.
  store::upsert_missing(db, "twitch_api_credentials", "why", "twitch_helix", "no client id",
                        {.possible_workaround = ""});
  EXPECT_EQ(printed(-1, &db, "twitch_followers", false),
            "followers: error\n  missing_data: twitch_api_credentials\n  reason: no client id\n");

  store::upsert_missing(db, "twitch_token_refresh", "why", "a", "expired", {.possible_workaround = "corvane auth"});
  // Ten seconds make the "revoked" item newer than the "expired" one of the same name, so it is
  // the one reported.
  clock.advance_seconds(10);
  store::upsert_missing(db, "twitch_token_refresh", "why", "b", "revoked", {.possible_workaround = "re-authorize"});
  EXPECT_EQ(printed(-1, &db, "", false),
            "followers: error\n  missing_data: twitch_token_refresh\n  reason: revoked\n  next: re-authorize\n");

  // The command's own item comes first, a resolved one is passed over.
  store::upsert_missing(db, "twitch_followers", "why", "twitch_helix", "HTTP 500");
  // Resolves only the item from source b; the one from a stays open and is what the last check
  // falls back to.
  store::resolve_missing(db, "twitch_token_refresh", "b");
  EXPECT_EQ(printed(-1, &db, "twitch_followers", false),
            "followers: error\n  missing_data: twitch_followers\n  reason: HTTP 500\n");
  store::resolve_missing(db, "twitch_followers", "twitch_helix");
  CoutCapture out;
  print_fetch_error_detail(db, "twitch_followers");
  EXPECT_EQ(out.text(), "  missing_data: twitch_token_refresh\n  reason: expired\n  next: corvane auth\n");
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// Passes no environment changes, so callers name the store with --db; a relative path is taken
// from dir.
test::ProgramResult run_unprivileged(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return test::run_program_unprivileged(test::corvane_binary(), args, {.cwd = dir});
}

TEST(OpenDbForReading, AWriteProtectedStoreIsReadAndAWriteNamesIt) {
  if (const auto why = test::unprivileged_run_unavailable()) GTEST_SKIP() << "skipped: " << *why;
  test::TempDir dir;
  // The other user needs access to the folder itself, as SQLite may have to create companion files
  // beside the database.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  ASSERT_EQ(test::run_program(test::corvane_binary(), {"--db", "s.sqlite", "config", "set", "K", "v"}, {.cwd = dir.path()})
                .exit_code,
            0);
  std::filesystem::permissions(dir / "s.sqlite", std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read);
  // Opening up the write-ahead log and shared-memory files leaves the database file as the only
  // one protected, so the refusal comes from it alone.
  for (const char* companion : {"s.sqlite-wal", "s.sqlite-shm"}) {
    if (std::filesystem::exists(dir / companion)) std::filesystem::permissions(dir / companion, std::filesystem::perms::all);
  }
  const auto got = run_unprivileged(dir.path(), {"--db", "s.sqlite", "config", "get", "K"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "v\n");
  const auto set = run_unprivileged(dir.path(), {"--db", "s.sqlite", "config", "set", "K", "w"});
  EXPECT_EQ(set.exit_code, 1);
  // The message gives the absolute path although the command was passed a relative one, so the
  // expected text is built the same way.
  const std::string file = std::filesystem::absolute(dir / "s.sqlite").string();
  EXPECT_EQ(set.err, "error: attempt to write a readonly database: the store is read-only for this user: " + file +
                         "; to change it, make the file writable (for example: chmod u+w " + file + ")\n");
}

TEST(OpenDbForReading, OnlyAStoreWhoseSchemaIsNotCurrentGetsTheSchemaApplied) {
  test::TempDir dir;
  const Args args = {{"db", (dir / "s.sqlite").string()}};
  // Leaves a store with the current schema behind, closed, so that the next open has nothing to
  // apply.
  open_db(args).close();
  {
    store::Db db = open_db_for_reading(args, ReadingUpkeep::schema_only);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.total_changes(), 0);  // nothing written, so no lock was taken
  }
  {
    // Uses the plain connection to take one index away, which makes the schema out of date. The
    // block closes it before the store is opened for reading again.
    store::Db db = store::connect(dir / "s.sqlite");
    db.exec_script("DROP INDEX idx_clips_game_id");
  }
  store::Db db = open_db_for_reading(args, ReadingUpkeep::schema_only);
  // A count of 1 shows that opening for reading noticed the missing index and put it back.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM sqlite_master WHERE name = 'idx_clips_game_id'").as_int(), 1);
}

}  // namespace
}  // namespace corvane::app
