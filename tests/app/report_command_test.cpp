// The `report` commands, run as a user runs them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "command_fixture.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// Starts the built program with the fixture's `corvane` helper and checks its exit code, its text
// and the files it leaves under the fixture's folder. Exit code 0 means the command did its work
// and 2 means its arguments were refused. The exit code is mostly checked first with a fatal
// assertion that prints stderr, because the output and file checks after it mean little once a run
// has failed.
class ReportCommandTest : public test::CommandTest {};

TEST_F(ReportCommandTest, ReadinessOnAMissingStoreCreatesItAndPrints) {
  // The fixture leaves the store file uncreated, so the file found below was made by this run.
  const auto run = corvane({"report", "readiness", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::exists(db_path));
  // Parsing throws on text before or after the document, so this also shows that stdout holds
  // nothing but the JSON.
  const auto parsed = nlohmann::json::parse(run.out);
  EXPECT_TRUE(parsed.contains("status")) << run.out;
}

TEST_F(ReportCommandTest, WriteGoesToTheReportsFolderOrTheOutput) {
  const auto written = corvane({"report", "readiness", "--json", "--write"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out, "wrote reports/readiness.json\n");
  EXPECT_TRUE(fs::exists(dir.path() / "reports" / "readiness.json"));

  // Neither `out` nor `deeper` exists yet, so the command has to create the whole chain of folders
  // before it writes.
  const fs::path nested = dir.path() / "out" / "deeper" / "vod.md";
  const auto output = corvane({"report", "vod-audit", "--write", "--output", nested.string()});
  ASSERT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, "wrote " + nested.string() + "\n");
  EXPECT_TRUE(fs::exists(nested));

  // --output alone prints and writes nothing.
  const fs::path ignored = dir.path() / "ignored.md";
  const auto printed = corvane({"report", "learning", "--output", ignored.string()});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_FALSE(printed.out.empty());
  EXPECT_EQ(printed.out.back(), '\n');
  EXPECT_FALSE(fs::exists(ignored));
  EXPECT_EQ(corvane({"report", "notifications", "--json"}).exit_code, 0);
}

// Every command that takes "--date" takes a calendar day or nothing: the day names
// report files and is stored as the proposal date.
TEST_F(ReportCommandTest, ADateThatIsNotACalendarDayIsAUsageError) {
  // Twelve dates against these four commands make 48 runs.
  const std::vector<std::vector<std::string>> commands = {
      {"report", "daily", "--write"},
      {"daily", "--skip-twitch", "--skip-rss", "--skip-ombrel", "--skip-videos", "--skip-stream-analytics",
       "--skip-chat-imports", "--skip-notifications", "--skip-trends", "--skip-proposals", "--skip-outcomes"},
      {"propose", "today", "--provider", "rules"},
      {"experiment", "status"},
  };
  // The dates are paths, well-formed days that do not exist (2024 is a leap year, yet its February
  // ends on the 29th), other spellings of a real day, and blanks around or instead of one.
  for (const char* date : {"2025-01-01/../../../escaped", "../../pwn", "../../x", "2025-02-30", "2024-02-30",
                           "2025-13-01", "2025-1-01", "20250101", "2025-01-01 ", " 2025-01-01", "", " "}) {
    // The arguments are copied by value; a reference would pile up one `--date` after another in
    // `commands`.
    for (std::vector<std::string> args : commands) {
      args.insert(args.end(), {"--date", date});
      SCOPED_TRACE(fmt::format("{} --date '{}'", args[0], date));
      const auto run = corvane(args);
      EXPECT_EQ(run.exit_code, 2) << run.err;
      EXPECT_NE(run.err.find("argument --date: invalid date value"), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.md"));
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));
  // Refused before the store is touched: nothing was created, nothing stored.
  EXPECT_FALSE(fs::exists(db_path));
  // The leap day is the accepted neighbour of the refused 2024-02-30, so the check follows the
  // calendar and not just the shape of the text.
  const auto leap = corvane({"report", "daily", "--date", "2024-02-29", "--write"});
  ASSERT_EQ(leap.exit_code, 0) << leap.err;
  EXPECT_TRUE(fs::exists(dir.path() / "reports" / "daily-2024-02-29.md"));
  const auto proposed = corvane({"propose", "today", "--provider", "rules", "--date", "2024-02-29"});
  ASSERT_EQ(proposed.exit_code, 0) << proposed.err;
  // No row may carry another day, which is how a fallback to today's date would show.
  EXPECT_EQ(read_db().query_value("SELECT count(*) FROM proposals WHERE proposal_date <> '2024-02-29'").as_int(), 0);
  EXPECT_EQ(corvane({"experiment", "status", "--date", "2024-02-29"}).exit_code, 0);
}

TEST_F(ReportCommandTest, DailyWithEverySkipPrintsOneLinePerStep) {
  // Flags and lines do not pair up one to one: the x api line is expected although no flag here
  // names it, and `--skip-videos` has no line of its own before readiness.
  const auto run = corvane({"daily", "--skip-twitch", "--skip-rss", "--skip-ombrel", "--skip-videos",
                            "--skip-stream-analytics", "--skip-chat-imports", "--skip-notifications", "--skip-trends",
                            "--skip-proposals", "--skip-outcomes", "--skip-report"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The readiness value after it is left open.
  EXPECT_EQ(run.out.rfind("twitch fetch: skipped\nrss fetch: skipped\nx api fetch: skipped\nombrel fetch: skipped\n"
                          "chat file: skipped\nstream analytics: skipped\nnotification csv: skipped\n"
                          "trend build: skipped\nproposals: skipped\noutcome backfill: skipped\nreadiness: ",
                          0),
            0u)
      << run.out;
  EXPECT_TRUE(run.out.ends_with("daily report: skipped\n")) << run.out;
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));
}

TEST_F(ReportCommandTest, DailyImportsAnExportGivenAndDiscoveredOnce) {
  const fs::path exports = dir.path() / "exports";
  fs::create_directories(exports);
  const fs::path chat = exports / "chat.json";
  // One message in one file that both `--chat-file` and `--chat-dir` lead to.
  // `--skip-chat-imports` is left out below so that the import runs.
  test::write_file(chat, R"([{"text": "hi", "time": "2024-06-01T12:00:00Z"}])");
  const auto run = corvane({"daily", "--skip-twitch", "--skip-rss", "--skip-ombrel", "--skip-stream-analytics",
                            "--skip-notifications", "--skip-trends", "--skip-proposals", "--skip-outcomes",
                            "--no-write-report", "--chat-file", chat.string(), "--chat-dir", exports.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Both lines are matched as one string, so a second import line for the same file would come
  // between them and fail the test.
  EXPECT_NE(run.out.find("chat file: 1 from " + chat.string() + "\nchat file total: 1\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("# Corvane Daily Report"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));
}

}  // namespace
}  // namespace corvane::app
