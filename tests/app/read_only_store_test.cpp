// A store this user may read but not write: a write-protected file, or a folder
// where SQLite can make no -wal and -shm files. Every command that only reads works
// on it; one that writes says what is read-only and what to change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "command_fixture.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;

constexpr fs::perms kReadOnlyFile = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kReadOnlyFolder = kReadOnlyFile | fs::perms::owner_exec | fs::perms::group_exec |
                                      fs::perms::others_exec;

class ReadOnlyStoreTest : public test::CommandTest {
 protected:
  void SetUp() override {
    if (const auto why = test::unprivileged_run_unavailable()) GTEST_SKIP() << "skipped: " << *why;
    // The unprivileged user must reach the folder; its configuration folder is its own.
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directories(dir / "config");
    fs::permissions(dir / "config", fs::perms::all);
    settings({{"TWITCH_BROADCASTER_ID", "42"}, {"TWITCH_CLIENT_ID", "cid"}, {"TWITCH_ACCESS_TOKEN", "plain-token"}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"session", "create", "--title", "朝の雑談", "--category", "Just Chatting",
                                   "--started-at", "2026-12-20T10:00:00Z"},
          {"session", "metric", "--viewer-count", "12", "--chat-count", "30"},
          {"watchlist", "add", "雑談"},
          {"missing", "add", "thing", "--why-needed", "w", "--failure-reason", "f"},
          {"propose", "today", "--provider", "rules", "--date", "2026-12-21"}}) {
      const ProgramResult run = corvane(args);
      ASSERT_EQ(run.exit_code, 0) << args[0] << ": " << run.err;
    }
  }

  // Closes the store (its -wal and -shm files go) and takes away the write bits.
  void protect(fs::perms folder) {
    ASSERT_FALSE(fs::exists(db_path.string() + "-wal"));
    fs::permissions(db_path, kReadOnlyFile);
    fs::permissions(db_path.parent_path(), folder);
  }

  void TearDown() override {
    std::error_code ec;
    fs::permissions(db_path.parent_path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }

  std::string file() const { return fs::absolute(db_path).string(); }
  std::string folder() const { return fs::absolute(db_path.parent_path()).string(); }
};

const std::vector<std::vector<std::string>>& reading_commands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"config", "get", "TWITCH_BROADCASTER_ID"},
      {"config", "list"},
      {"watchlist", "list"},
      {"missing", "list", "--all"},
      {"sources", "list"},
      {"trend", "list"},
      {"auth", "status"},
      {"auth", "doctor", "--json"},
      {"ai", "status"},
      {"shorts", "list"},
      {"shorts", "status"},
      {"experiment", "status", "--date", "2026-12-21"},
      {"eventsub", "plan"},
      {"eventsub", "link-streams"},
      {"outcome", "relink-dry-run"},
      {"session", "reconcile"},
      {"session", "link-chat"},
      {"live", "preflight"},
      {"report", "readiness"},
      {"report", "daily", "--date", "2026-12-21"},
      {"db", "doctor"},
      {"db", "compact-eventsub-chat"},
      {"experiment", "finish"},
      {"ingest", "auto", "--days", "1"},
      {"ingest", "guide"},
  };
  return commands;
}

// What each command prints on the store while it is writable is what it prints
// once the store is protected, with nothing on standard error about writing.
TEST_F(ReadOnlyStoreTest, EveryReadingCommandReadsAProtectedStore) {
  std::vector<ProgramResult> writable;
  for (const auto& args : reading_commands()) writable.push_back(corvane(args));
  const struct {
    const char* label;
    fs::perms folder;
  } cases[] = {
      {"write-protected file", fs::perms::all},
      {"write-protected file in a write-protected folder", kReadOnlyFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    protect(c.folder);
    for (std::size_t i = 0; i < reading_commands().size(); ++i) {
      const auto& args = reading_commands()[i];
      SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
      const ProgramResult run = corvane_unprivileged(args);
      EXPECT_EQ(run.exit_code, writable[i].exit_code) << run.err;
      EXPECT_EQ(run.out, writable[i].out);
      EXPECT_EQ(run.err, writable[i].err);
    }
    const ProgramResult backup = corvane_unprivileged({"db", "backup", "--output", (dir / "config" / "copy.sqlite").string()});
    EXPECT_EQ(backup.exit_code, 0) << backup.err;
    fs::remove(dir / "config" / "copy.sqlite");
    fs::permissions(db_path.parent_path(), fs::perms::all);
    for (const char* companion : {"-wal", "-shm"}) fs::remove(db_path.string() + companion);
  }
}

// Another program's table, or a schema this build has not applied: reading goes on
// without the upkeep, and a command whose output that upkeep could change says so once.
TEST_F(ReadOnlyStoreTest, SkippedUpkeepIsToldOnceWhereItMatters) {
  store::connect(db_path).exec_script("CREATE TABLE another_program (x)");
  protect(fs::perms::all);
  const ProgramResult got = corvane_unprivileged({"config", "get", "TWITCH_CLIENT_ID"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "cid\n");
  EXPECT_EQ(got.err, "");
  const std::string note = "note: the store is read-only for this user: " + file() +
                           "; to change it, make the file writable (for example: chmod u+w " + file() +
                           "); its upkeep (schema application, repairs and session rebuild) was skipped, so what is"
                           " shown may be stale\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"watchlist", "list"},
                                               {"experiment", "status", "--date", "2026-12-21"},
                                               {"db", "doctor"}}) {
    SCOPED_TRACE(args[0]);
    const ProgramResult run = corvane_unprivileged(args);
    EXPECT_EQ(run.err, note);
  }
  const ProgramResult listed = corvane_unprivileged({"watchlist", "list"});
  EXPECT_EQ(listed.out, "雑談 kind=interest weight=1.0 enabled\n");
}

TEST_F(ReadOnlyStoreTest, AWritingCommandNamesWhatIsReadOnly) {
  const std::vector<std::vector<std::string>> writers = {
      {"config", "set", "K", "v"}, {"watchlist", "add", "x"}, {"init"}, {"session", "link-chat", "--apply"}};
  protect(fs::perms::all);
  for (const auto& args : writers) {
    const ProgramResult run = corvane_unprivileged(args);
    EXPECT_EQ(run.exit_code, 1) << args[0];
    EXPECT_EQ(run.err, "error: attempt to write a readonly database: the store is read-only for this user: " + file() +
                           "; to change it, make the file writable (for example: chmod u+w " + file() + ")\n")
        << args[0];
  }
  // A file the user may write in a folder where SQLite can make no -wal and -shm files.
  fs::permissions(db_path.parent_path(), fs::perms::all);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(db_path.c_str(), 65534, 65534), 0);
  }
  fs::permissions(db_path, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(db_path.parent_path(), kReadOnlyFolder);
  for (const auto& args : writers) {
    const ProgramResult run = corvane_unprivileged(args);
    EXPECT_EQ(run.exit_code, 1) << args[0];
    EXPECT_NE(run.err.find("the store's folder cannot be written by this user: " + folder() +
                           "; SQLite keeps the store's -wal and -shm files beside it, so make the folder writable"
                           " (for example: chmod u+w " + folder() + ")"),
              std::string::npos)
        << args[0] << ": " << run.err;
  }
  EXPECT_EQ(corvane_unprivileged({"config", "get", "TWITCH_CLIENT_ID"}).out, "cid\n");
}

}  // namespace
}  // namespace corvane::app
