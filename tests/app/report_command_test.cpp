// The `report` commands, run as a user runs them.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

class ReportCommandTest : public test::CommandTest {};

TEST_F(ReportCommandTest, ReadinessOnAMissingStoreCreatesItAndPrints) {
  const auto run = corvane({"report", "readiness", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::exists(db_path));
  const auto parsed = nlohmann::json::parse(run.out);
  EXPECT_TRUE(parsed.contains("status")) << run.out;
}

TEST_F(ReportCommandTest, WriteGoesToTheReportsFolderOrTheOutput) {
  const auto written = corvane({"report", "readiness", "--json", "--write"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out, "wrote reports/readiness.json\n");
  EXPECT_TRUE(fs::exists(dir.path() / "reports" / "readiness.json"));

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

TEST_F(ReportCommandTest, ADateThatIsNotACalendarDayIsAUsageError) {
  for (const char* date : {"2025-01-01/../../../escaped", "../../pwn", "2025-02-30", "2025-13-01", "2025-1-01",
                           "20250101", "2025-01-01 "}) {
    SCOPED_TRACE(date);
    const auto report = corvane({"report", "daily", "--date", date, "--write"});
    EXPECT_EQ(report.exit_code, 2) << report.err;
    EXPECT_NE(report.err.find("argument --date: invalid date value"), std::string::npos) << report.err;
    EXPECT_EQ(corvane({"daily", "--date", date, "--skip-twitch", "--skip-rss", "--skip-ombrel", "--skip-videos",
                       "--skip-stream-analytics", "--skip-chat-imports", "--skip-notifications", "--skip-trends",
                       "--skip-proposals", "--skip-outcomes"})
                  .exit_code,
              2);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.md"));
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));
  const auto leap = corvane({"report", "daily", "--date", "2024-02-29", "--write"});
  ASSERT_EQ(leap.exit_code, 0) << leap.err;
  EXPECT_TRUE(fs::exists(dir.path() / "reports" / "daily-2024-02-29.md"));
}

TEST_F(ReportCommandTest, DailyWithEverySkipPrintsOneLinePerStep) {
  const auto run = corvane({"daily", "--skip-twitch", "--skip-rss", "--skip-ombrel", "--skip-videos",
                            "--skip-stream-analytics", "--skip-chat-imports", "--skip-notifications", "--skip-trends",
                            "--skip-proposals", "--skip-outcomes", "--skip-report"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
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
  test::write_file(chat, R"([{"text": "hi", "time": "2024-06-01T12:00:00Z"}])");
  const auto run = corvane({"daily", "--skip-twitch", "--skip-rss", "--skip-ombrel", "--skip-stream-analytics",
                            "--skip-notifications", "--skip-trends", "--skip-proposals", "--skip-outcomes",
                            "--no-write-report", "--chat-file", chat.string(), "--chat-dir", exports.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("chat file: 1 from " + chat.string() + "\nchat file total: 1\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("# Corvane Daily Report"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));
}

}  // namespace
}  // namespace corvane::app
