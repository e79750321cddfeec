// `missing` and `watchlist` run as a user runs them, on a fresh store in a
// temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fresh_store.h"
#include "support/run_program.h"

namespace corvane::app {
namespace {

using test::ProgramResult;

class RegistryCommandTest : public ::testing::Test {
 protected:
  RegistryCommandTest() {
    // The store's own seeded item, resolved so that it stays out of the open list.
    db().execute("UPDATE missing_data SET status = 'resolved'");
    db().commit();
  }
  store::Db& db() { return store_.db(); }
  ProgramResult corvane(const std::vector<std::string>& args) {
    return test::run_program(test::corvane_binary(), args,
                             {.cwd = store_.dir(), .env = {{"CORVANE_DB", std::nullopt}}});
  }
  void missing_row(const std::string& id, const std::string& priority, const std::string& status,
                   const std::string& last_seen, std::optional<std::string> source,
                   std::optional<std::string> workaround = std::nullopt) {
    db().execute(
        "INSERT INTO missing_data (id, data_name, why_needed, attempted_source, failure_reason, possible_workaround,"
        " priority, status, first_seen_at, last_seen_at) VALUES (?, ?, 'why', ?, ?, ?, ?, ?, ?, ?)",
        {id, "data_" + id, source, "reason " + id, workaround, priority, status, last_seen, last_seen});
  }

  test::FreshStore store_;
};

TEST_F(RegistryCommandTest, MissingListOrdersByPriorityThenNewestAndHidesClosedItems) {
  missing_row("a", "low", "open", "2025-01-05T00:00:00+00:00", "api");
  missing_row("b", "medium", "open", "2025-01-01T00:00:00+00:00", "api");
  missing_row("c", "high", "open", "2025-01-02T00:00:00+00:00", std::nullopt, "try the export");
  missing_row("d", "medium", "open", "2025-01-03T00:00:00+00:00", "");
  missing_row("e", "high", "resolved", "2025-01-09T00:00:00+00:00", "api");
  missing_row("f", "urgent", "open", "2025-01-06T00:00:00+00:00", "api");
  db().commit();

  const ProgramResult open = corvane({"missing", "list"});
  EXPECT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(open.out,
            "[high/open] data_c via none: reason c\n"
            "  workaround: try the export\n"
            "[medium/open] data_d via none: reason d\n"
            "[medium/open] data_b via api: reason b\n"
            "[urgent/open] data_f via api: reason f\n"
            "[low/open] data_a via api: reason a\n");

  const ProgramResult all = corvane({"missing", "list", "--all"});
  EXPECT_NE(all.out.find("[high/resolved] data_e via api: reason e\n"), std::string::npos) << all.out;
}

TEST_F(RegistryCommandTest, MissingAddRecordsAndRefreshesOneItem) {
  const ProgramResult first = corvane({"missing", "add", "viewer_retention", "--why-needed", "learning",
                                       "--attempted-source", "twitch_helix", "--failure-reason", "no endpoint"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(first.out.rfind("missing data recorded: missing", 0), 0u) << first.out;
  const ProgramResult again =
      corvane({"missing", "add", "viewer_retention", "--why-needed", "learning", "--attempted-source", "twitch_helix",
               "--failure-reason", "still none", "--workaround", "CSV export", "--priority", "high"});
  EXPECT_EQ(again.out, first.out);  // the same item, refreshed

  const auto rows = db().query(
      "SELECT failure_reason, possible_workaround, priority, status FROM missing_data"
      " WHERE data_name = 'viewer_retention'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["failure_reason"].as_text(), "still none");
  EXPECT_EQ(rows[0]["possible_workaround"].as_text(), "CSV export");
  EXPECT_EQ(rows[0]["priority"].as_text(), "high");
  EXPECT_EQ(rows[0]["status"].as_text(), "open");
}

TEST_F(RegistryCommandTest, UsageErrorsTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"missing", "add", "x", "--why-needed", "w"},
      {"missing", "add", "--why-needed", "w", "--failure-reason", "r"},
      {"missing", "add", "x", "--why-needed", "w", "--failure-reason", "r", "--priority", "urgent"},
      {"watchlist", "add", "term", "--weight", "heavy"},
      {"watchlist", "disable"},
      {"missing"},
  };
  for (const auto& args : cases) {
    const ProgramResult r = corvane(args);
    EXPECT_EQ(r.exit_code, 2) << args[1] << " " << r.err;
  }
  EXPECT_EQ(db().query_value("SELECT count(*) FROM missing_data WHERE data_name = 'x'").as_int(), 0);
  EXPECT_EQ(db().query_value("SELECT count(*) FROM watchlist_terms").as_int(), 0);
}

TEST_F(RegistryCommandTest, WatchlistAddDisableAndReEnable) {
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"watchlist", "add", "ホラー", "--weight", "2.5"},
           {"watchlist", "add", "speedrun"},
           {"watchlist", "add", "speedrun", "--kind", "avoid", "--weight", "3"},
           {"watchlist", "disable", "speedrun"},
           {"watchlist", "disable", "not stored"},
       }) {
    const ProgramResult r = corvane(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(args[1] == "add" ? "watchlist saved: " : "watchlist disabled: ") + args[2] + "\n");
  }
  EXPECT_EQ(corvane({"watchlist", "list"}).out,
            "speedrun kind=avoid weight=3.0 enabled\n"
            "ホラー kind=interest weight=2.5 enabled\n"
            "speedrun kind=interest weight=1.0 disabled\n");

  const auto before =
      db().query_one("SELECT id, created_at FROM watchlist_terms WHERE term = 'speedrun' AND kind = 'interest'");
  ASSERT_TRUE(before);
  EXPECT_EQ(corvane({"watchlist", "add", "speedrun", "--weight", "0.75"}).exit_code, 0);
  const auto after = db().query_one(
      "SELECT id, created_at, weight, enabled FROM watchlist_terms WHERE term = 'speedrun' AND kind = 'interest'");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["id"].as_text(), (*before)["id"].as_text());
  EXPECT_EQ((*after)["created_at"].as_text(), (*before)["created_at"].as_text());
  EXPECT_EQ((*after)["weight"].as_double(), 0.75);
  EXPECT_EQ((*after)["enabled"].as_int(), 1);
  EXPECT_EQ(db().query_value("SELECT count(*) FROM watchlist_terms").as_int(), 3);
}

}  // namespace
}  // namespace corvane::app
