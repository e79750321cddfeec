// Bad input on the command line is refused before anything is written: unreadable
// times, non-finite numbers, negative counts, blank or non-UTF-8 names and ids that
// name nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fresh_store.h"
#include "support/run_program.h"

namespace corvane::app {
namespace {

using test::ProgramResult;

// Each test owns a new store and drives the built program as a separate process, then looks at the
// outcome through its own connection from db(). Two connections therefore work on one database,
// and corvane() has to keep them from holding each other up.
class CliInputRefusalTest : public ::testing::Test {
 protected:
  store::Db& db() { return store_.db(); }
  ProgramResult corvane(const std::vector<std::string>& args) {
    // Ends any transaction still open on the test's connection. Otherwise the child process could
    // meet a lock or miss uncommitted rows, and later reads here could still see the state from
    // before the run.
    db().commit();
    return test::run_program(test::corvane_binary(), args,
                             {.cwd = store_.dir(), .env = {{"CORVANE_DB", std::nullopt}}});
  }
  // Every table a refused command could have written to.
  std::string written() {
    // Joins six row counts into one string so a single comparison covers all the tables. The
    // slashes keep counts apart: 1 and 12 give "1/12", not the same text as 11 and 2.
    return db()
        .query_value(
            "SELECT (SELECT count(*) FROM streams) || '/' || (SELECT count(*) FROM stream_metrics) || '/' ||"
            " (SELECT count(*) FROM watchlist_terms) || '/' || (SELECT count(*) FROM missing_data) || '/' ||"
            " (SELECT count(*) FROM data_sources) || '/' || (SELECT count(*) FROM settings)")
        .as_text();
  }

  test::FreshStore store_;
};

TEST_F(CliInputRefusalTest, RefusedInputWritesNothing) {
  // The bytes ff and fe cannot occur anywhere in valid UTF-8, so this name fails whatever
  // surrounds them.
  const std::string bad_utf8 = "name\xff\xfe";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // Exit code 2 marks an argument refused for its form, 1 a well-formed id that the store does not
  // hold. 1e400 belongs to the first kind because it exceeds the largest double, about 1.8e308.
  const std::vector<Case> cases = {
      {{"session", "create", "--title", "x", "--started-at", "yesterday"}, 2, "argument --started-at: not a date"},
      {{"session", "create", "--title", "x", "--started-at", "2024-13-45T99:00:00Z"}, 2, "not a date and time"},
      {{"session", "create", "--title", "x", "--started-at", ""}, 2, "not a date and time"},
      {{"watchlist", "add", "term", "--weight", "nan"}, 2, "argument --weight: not a finite number: 'nan'"},
      {{"watchlist", "add", "term", "--weight", "inf"}, 2, "not a finite number"},
      {{"watchlist", "add", "term", "--weight", "1e400"}, 2, "not a finite number"},
      {{"watchlist", "add", "  "}, 2, "argument term: must not be empty or blank"},
      {{"watchlist", "add", bad_utf8}, 2, "argument term: not valid UTF-8 text"},
      {{"sources", "disable", ""}, 2, "argument source_name: must not be empty or blank"},
      {{"sources", "disable", bad_utf8}, 2, "not valid UTF-8 text"},
      {{"missing", "add", " ", "--why-needed", "w", "--failure-reason", "f"}, 2, "must not be empty or blank"},
      {{"missing", "add", "item", "--why-needed", bad_utf8, "--failure-reason", "f"}, 2, "not valid UTF-8 text"},
      {{"session", "metric", "--chat-count", "-3"}, 2, "argument --chat-count: must not be negative: '-3'"},
      {{"session", "metric", "--stream-id", "nope", "--viewer-count", "3"}, 1, "Unknown stream id: nope"},
      {{"outcome", "refresh-insufficient", "--outcome-id", "nope"}, 1, "Unknown outcome id: nope"},
  };
  // Taken from the store instead of assumed to be all zeros, since a new store already holds rows
  // in data_sources.
  const std::string before = written();
  for (const Case& c : cases) {
    const ProgramResult result = corvane(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[0] << " " << c.args[1] << ": " << result.err;
    // Searches for a part of the message, so a case may list only the words that matter to it.
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(written(), before) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(CliInputRefusalTest, StartTimesAreStoredInUtcAndOrderTheNewestStream) {
  // The later stream is created first on purpose: picking the newest by insertion would then
  // choose the wrong one. 10:00 at +09:00 is 01:00 UTC on the same day.
  ASSERT_EQ(corvane({"session", "create", "--title", "later", "--started-at", "2024-05-02T10:00:00+09:00"}).exit_code,
            0);
  // A time without an offset is read as UTC, and the blank and missing seconds are normalized to
  // 2024-05-01T23:30:00+00:00.
  ASSERT_EQ(corvane({"session", "create", "--title", "earlier", "--started-at", "2024-05-01 23:30"}).exit_code, 0);
  // Sorting these strings as text gives time order only because they all share one form and one
  // offset.
  EXPECT_EQ(db().query_value("SELECT group_concat(started_at, ' ') FROM (SELECT started_at FROM streams"
                             " ORDER BY started_at)")
                .as_text(),
            "2024-05-01T23:30:00+00:00 2024-05-02T01:00:00+00:00");

  // A metric without a stream id lands on the stream that started last.
  ASSERT_EQ(corvane({"session", "metric", "--viewer-count", "5"}).exit_code, 0);
  EXPECT_EQ(db().query_value("SELECT s.title FROM stream_metrics m JOIN streams s ON s.id = m.stream_id").as_text(),
            "later");
}

TEST_F(CliInputRefusalTest, PathsMayHoldAnyBytesAndUnknownSourcesAreNamed) {
  // A folder name the file system allows but UTF-8 does not is still a path.
  const ProgramResult scan = corvane({"ingest", "scan", (store_.dir() / "dir\xff").string()});
  // Only a usage error is ruled out. How the scan itself ends is left open, because the test never
  // creates that folder.
  EXPECT_NE(scan.exit_code, 2) << scan.err;

  // The same command runs twice, and the order matters: the first run warns but still succeeds and
  // records the name, so the second finds it known and stays silent.
  const ProgramResult unknown = corvane({"sources", "disable", "rss:no-such-feed"});
  EXPECT_EQ(unknown.exit_code, 0);
  EXPECT_NE(unknown.err.find("no known source is named rss:no-such-feed"), std::string::npos) << unknown.err;
  const ProgramResult known = corvane({"sources", "disable", "rss:no-such-feed"});
  EXPECT_EQ(known.err, "");
}

}  // namespace
}  // namespace corvane::app
