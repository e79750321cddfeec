// `corvane init` run as a user runs it, in an empty folder.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "corvane/store/connect.h"
#include "support/run_program.h"
#include "corvane/store/session_upkeep.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using test::ProgramOptions;
using test::run_program;

// Leaves out tables whose names begin with kept_replaced_rows_, so these do not disturb the fixed
// total the tests expect. The connection is a temporary and closes when the statement ends.
std::int64_t table_count(const fs::path& path) {
  return store::connect(path, true).query_value("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'kept_replaced_rows_%'").as_int();
}

TEST(InitCommand, CreatesTheStoreWhereThePathSays) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_db;
    std::string printed_path;
  };
  // The cases fix the order of choice: --db wins over CORVANE_DB, which wins over
  // data/corvane.sqlite. An empty variable counts as not set.
  const Case cases[] = {
      {{"init"}, std::nullopt, "data/corvane.sqlite"},
      {{"init"}, "", "data/corvane.sqlite"},
      {{"init"}, "env/env.sqlite", "env/env.sqlite"},
      {{"--db", "other.sqlite", "init"}, std::nullopt, "other.sqlite"},
      {{"--db", "other.sqlite", "init"}, "env/env.sqlite", "other.sqlite"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const ProgramOptions options{.cwd = dir.path(), .env = {{"CORVANE_DB", c.env_db}}};
    const auto result = run_program(test::corvane_binary(), c.args, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The path is printed as it was given, relative to the working folder and not made absolute.
    EXPECT_EQ(result.out, "Initialized database: " + c.printed_path + "\n");
    EXPECT_EQ(result.err, "");
    // Stops the test here if the file is missing, before table_count tries to open it.
    ASSERT_TRUE(fs::exists(dir / c.printed_path)) << c.printed_path;
    // The 40 is written out by hand, so a schema change that adds or drops a table must change it
    // here and in the last test. The upkeep tables are counted from their own list.
    EXPECT_EQ(table_count(dir / c.printed_path), 40 + std::ssize(store::upkeep_tables()));
    // Only the chosen database (with its companions) was made.
    EXPECT_EQ(fs::exists(dir / "data"), c.printed_path.starts_with("data/")) << c.printed_path;
  }
}

TEST(InitCommand, SecondInitKeepsTheStore) {
  test::TempDir dir;
  const ProgramOptions options{.cwd = dir.path(), .env = {{"CORVANE_DB", std::nullopt}}};
  ASSERT_EQ(run_program(test::corvane_binary(), {"init"}, options).exit_code, 0);
  const auto path = dir / "data/corvane.sqlite";
  // Each call opens its own connection and closes it on return, so none is open while the second
  // init runs. Only four columns of missing_data are compared; a change in its other columns would
  // not fail the test.
  const auto snapshot = [&] {
    store::Db db = store::connect(path, true);
    return std::vector<nlohmann::json>{
        store::rows_to_dicts(db.query("SELECT name, sql FROM sqlite_master ORDER BY name")),
        store::rows_to_dicts(db.query("SELECT * FROM data_sources ORDER BY rowid")),
        store::rows_to_dicts(db.query("SELECT id, data_name, status, first_seen_at FROM missing_data")),
    };
  };
  const auto before = snapshot();
  const auto again = run_program(test::corvane_binary(), {"init"}, options);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "Initialized database: data/corvane.sqlite\n");
  EXPECT_EQ(snapshot(), before);
}

// The option belongs to the program, not to init, so it is refused after the command word. The
// refusal comes before any file is made, and the folder stays empty.
TEST(InitCommand, DbAfterTheCommandWordIsAUsageError) {
  test::TempDir dir;
  const auto result =
      run_program(test::corvane_binary(), {"init", "--db", "x.sqlite"}, {.cwd = dir.path()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("corvane: error:"), std::string::npos) << result.err;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The first run is when the launcher, the service and a command start together:
// on a store that does not exist yet, creating the file, switching it to
// write-ahead logging and the first schema application wait for each other.
TEST(InitCommand, ProcessesStartingTogetherOnANewStoreAllSucceed) {
  constexpr int kRounds = 4;
  constexpr int kProcesses = 24;
  for (int round = 0; round < kRounds; ++round) {
    test::TempDir dir;
    const fs::path path = dir / "data" / "corvane.sqlite";
    const ProgramOptions options{.cwd = dir.path(), .env = {{"CORVANE_DB", path.string()}}, .timeout_seconds = 60};
    // Sized before the threads start, so each one writes its own element without a lock and the
    // vector never reallocates under them.
    std::vector<test::ProgramResult> results(kProcesses);
    {
      // The jthreads join when this inner block ends, so all processes have finished before the
      // results are read.
      std::vector<std::jthread> runs;
      for (int i = 0; i < kProcesses; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        runs.emplace_back([&, i] {
          // Writers, and readers that find the file another process is still setting up.
          std::vector<std::string> args{"init"};
          // Of every four processes one runs init, two write a setting under a key of their own
          // and one runs a report. With 24 processes that is 6, 12 and 6, the reports split evenly
          // between readiness and daily.
          if (i % 4 == 1 || i % 4 == 2) args = {"config", "set", fmt::format("K{}", i), "v"};
          if (i % 4 == 3) args = {"report", i % 8 == 3 ? "readiness" : "daily"};
          results[static_cast<std::size_t>(i)] = run_program(test::corvane_binary(), args, options);
        });
      }
    }
    // Counts the processes that wrote a setting, with the same condition as above: 12 per round.
    int keys = 0;
    for (int i = 0; i < kProcesses; ++i) {
      const auto& result = results[static_cast<std::size_t>(i)];
      EXPECT_EQ(result.exit_code, 0) << "round " << round << " process " << i << ": " << result.err;
      if (i % 4 == 1 || i % 4 == 2) ++keys;
    }
    store::Db db = store::connect(path, true);
    // An exit code of 0 alone would not show a lost write. Every key is distinct, so all 12 must
    // be in the store.
    EXPECT_EQ(db.query_value("SELECT count(*) FROM settings WHERE key GLOB 'K*'").as_int(), keys);
    EXPECT_EQ(db.query_value("PRAGMA journal_mode").as_text(), "wal");
    EXPECT_EQ(table_count(path), 40 + std::ssize(store::upkeep_tables()));
  }
}

}  // namespace
}  // namespace corvane::app
