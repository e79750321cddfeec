// The `session` commands run as a user runs them, on a
// fresh store in a temporary folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fresh_store.h"
#include "support/run_program.h"
#include "support/stream_rows.h"

namespace corvane::app {
namespace {

using test::ProgramResult;

// Seeds streams and chat messages, runs the program on that store and compares its printed lines,
// then reads the tables back to see what was changed. The linking and merging tests run a command
// without `--apply` to see it report and change nothing, or with it to see the rows move. The last
// test covers streams and metrics entered by hand and uses a store without the fixture's setting.
// Times are offsets from this one start, so the expected timestamps can be worked out by hand.
constexpr const char* T0 = "2025-01-05T20:00:00+00:00";

// Test and program share one store through separate connections. Rows go in through `db()`, and
// `corvane` makes them visible to the program.
class SessionCommandTest : public ::testing::Test {
 protected:
  SessionCommandTest() {
    db().execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_BROADCASTER_ID', 'own-1', 'x')");
    db().commit();
  }
  store::Db& db() { return store_.db(); }
  // The commit comes first because helpers such as `message` leave their inserts in an open
  // transaction, and another process cannot see those rows until it ends.
  ProgramResult corvane(const std::vector<std::string>& args) {
    db().commit();
    // The program starts in the store's folder and CORVANE_DB is given no value, so a path set in
    // the developer's shell does not decide which store is used.
    return test::run_program(test::corvane_binary(), args,
                             {.cwd = store_.dir(), .env = {{"CORVANE_DB", std::nullopt}}});
  }
  void stream(const std::string& id, const std::string& started_at, std::int64_t duration, const std::string& title,
              const std::string& source_name = "twitch_helix") {
    test::StreamRow row = test::ended_stream(id, started_at, duration);
    row.title = title;
    row.source_name = source_name;
    test::insert_stream(db(), row);
  }
  // The insert leaves `stream_id` out, so a message starts unlinked; `linked_count` relies on that
  // null.
  void message(const std::string& id, const std::string& sent_at) {
    db().execute(
        "INSERT INTO chat_messages (id, platform, body, sent_at, source_type, source_name)"
        " VALUES (?, 'twitch', 'hi', ?, 'auto', 'twitch_eventsub')",
        {id, sent_at});
  }
  std::int64_t linked_count() {
    return db().query_value("SELECT count(*) FROM chat_messages WHERE stream_id IS NOT NULL").as_int();
  }

  test::FreshStore store_;
};

TEST_F(SessionCommandTest, LinkChatShowsTwentyCandidatesAndAppliesOnlyWhenAsked) {
  // The stream runs two hours, from 20:00 to 22:00. The 25 messages fall at 20:01 to 20:25, inside
  // it; `m-late` is two days off and `m-bad` has no readable time. That gives checked=27,
  // linkable=25, unmatched=1 and invalid_time=1.
  stream("stream_a", T0, 7200, "雑談");
  // Padding the number to two digits makes the order by id the same as the order by time, so m19
  // is the twentieth candidate either way.
  for (int i = 0; i < 25; ++i) message(fmt::format("m{:02}", i), test::utc_plus(T0, 60.0 * (i + 1)));
  message("m-late", "2025-01-07T00:00:00+00:00");
  message("m-bad", "not a time");

  const ProgramResult dry = corvane({"session", "link-chat"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  std::vector<std::string> lines;
  // Splits at newlines and drops text after the last one, so a missing final newline shows up as a
  // missing line.
  for (std::size_t start = 0, end; (end = dry.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(dry.out.substr(start, end - start));
  }
  // One summary, twenty candidates and one line for the 25 - 20 = 5 that are not shown.
  ASSERT_EQ(lines.size(), 22u) << dry.out;
  EXPECT_EQ(lines[0], "chat link dry-run: checked=27 linkable=25 linked=0 unmatched=1 ambiguous=0 invalid_time=1");
  EXPECT_EQ(lines[1], "candidate chat=m00 stream=stream_a title=雑談 sent_at=2025-01-05T20:01:00+00:00");
  EXPECT_EQ(lines[20].rfind("candidate chat=m19 ", 0), 0u) << lines[20];
  EXPECT_EQ(lines[21], "... 5 more candidate(s)");
  EXPECT_EQ(linked_count(), 0);

  // The limit is the page: the run walks every page and shows the first page's candidates.
  const ProgramResult applied = corvane({"session", "link-chat", "--apply", "--limit", "3"});
  // The totals equal those of the dry run although a page holds three messages, so counts are
  // summed over the pages. The listing stops at three, with no line about the rest.
  EXPECT_EQ(applied.out, "chat link apply: checked=27 linkable=25 linked=25 unmatched=1 ambiguous=0 invalid_time=1\n"
                         "candidate chat=m00 stream=stream_a title=雑談 sent_at=2025-01-05T20:01:00+00:00\n"
                         "candidate chat=m01 stream=stream_a title=雑談 sent_at=2025-01-05T20:02:00+00:00\n"
                         "candidate chat=m02 stream=stream_a title=雑談 sent_at=2025-01-05T20:03:00+00:00\n");
  EXPECT_EQ(linked_count(), 25);
}

TEST_F(SessionCommandTest, LinkChatOptionKinds) {
  // Hours may be a fraction, while the grace seconds and the limit must be whole numbers; anything
  // else is a usage error.
  EXPECT_EQ(corvane({"session", "link-chat", "--open-window-hours", "1.5"}).exit_code, 0);
  EXPECT_EQ(corvane({"session", "link-chat", "--grace-seconds", "1.5"}).exit_code, 2);
  EXPECT_EQ(corvane({"session", "link-chat", "--limit", "many"}).exit_code, 2);
}

TEST_F(SessionCommandTest, ReconcilePrintsCandidatesAndMergesOnlyWithApply) {
  // The streams start 100 seconds apart and both end at 21:00:00 (3600 seconds from 20:00:00, 3500
  // from 20:01:40). Their titles differ in case alone.
  stream("stream_a", T0, 3600, "Morning Talk", "twitch_live_monitor");
  stream("stream_b", test::utc_plus(T0, 100), 3500, "morning talk", "creator_dashboard_csv");
  // The metric belongs to `stream_b`, which is expected to be kept although `stream_a` started
  // earlier.
  test::insert_metric(db(), {.stream_id = "stream_b", .avg_viewers = 12.5});

  const ProgramResult dry = corvane({"session", "reconcile"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "candidate canonical=stream_b legacy=stream_a delta=100.0 title=morning talk\n"
            "stream reconcile dry-run: actions=1\n");
  EXPECT_EQ(db().query_value("SELECT count(*) FROM streams").as_int(), 2);

  const ProgramResult applied = corvane({"session", "reconcile", "--apply"});
  EXPECT_EQ(applied.out,
            "merged canonical=stream_b legacy=stream_a delta=100.0 title=morning talk\n"
            "stream reconcile apply: actions=1\n");
  EXPECT_EQ(db().query_value("SELECT count(*) FROM streams").as_int(), 1);
  // After the merge a further run finds no pair, so repeating the command is harmless.
  EXPECT_EQ(corvane({"session", "reconcile"}).out, "stream reconcile dry-run: actions=0\n");
}

TEST_F(SessionCommandTest, ReconcileShowsABlockedPair) {
  stream("stream_a", T0, 3600, "Talk", "creator_dashboard_csv");
  stream("stream_b", test::utc_plus(T0, 20), 3600, "Talk", "creator_dashboard_csv");
  test::insert_metric(db(), {.stream_id = "stream_a", .avg_viewers = 12.5});
  // Gives both streams an outcome. The proposal is inserted before the outcome that names it.
  for (const char* s : {"a", "b"}) {
    db().execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, ai_provider, source_type, source_name, created_at)"
        " VALUES (?, '2025-01-05', 'title', 'A title', 'rules', 'auto', 'rules', ?)",
        {fmt::format("proposal_{}", s), T0});
    db().execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type)"
        " VALUES (?, ?, ?, 'neutral', ?, 'auto')",
        {fmt::format("outcome_{}", s), fmt::format("proposal_{}", s), fmt::format("stream_{}", s), T0});
  }

  // A blocked pair is counted as an action and leaves the exit code at 0, even with `--apply`;
  // both streams stay.
  const ProgramResult r = corvane({"session", "reconcile", "--apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "blocked left=stream_a right=stream_b reason=both_streams_have_outcomes title=Talk\n"
            "stream reconcile apply: actions=1\n");
  EXPECT_EQ(db().query_value("SELECT count(*) FROM streams").as_int(), 2);
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

TEST(ManualSessionCommandTest, CreatesAStreamAndRecordsAMetricOnTheNewestOne) {
  test::FreshStore store;
  // Unlike the fixture's helper this one does not commit first, because the test itself writes
  // nothing to the store.
  auto corvane = [&](const std::vector<std::string>& args) {
    return test::run_program(test::corvane_binary(), args, {.cwd = store.dir(), .env = {{"CORVANE_DB", std::nullopt}}});
  };
  // An empty store is a failure at run time, exit code 1; the missing option further down is a
  // usage error, exit code 2.
  const test::ProgramResult empty = corvane({"session", "metric", "--viewer-count", "12"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "error: No stream id provided and no stream exists.\n");
  EXPECT_EQ(corvane({"session", "create"}).exit_code, 2);  // --title is required

  const test::ProgramResult created =
      corvane({"session", "create", "--title", "手動の配信", "--category", "雑談", "--started-at", "2025-01-05T20:00:00+00:00"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  ASSERT_TRUE(created.out.starts_with("stream created: stream_"));
  // The text before the id is 16 characters long; 17 also takes off the final newline. The id
  // keeps its `stream_` part.
  const std::string stream_id = created.out.substr(16, created.out.size() - 17);

  // No stream id is given, so the metric has to land on the stream just created.
  const test::ProgramResult metric = corvane({"session", "metric", "--viewer-count", "12", "--chat-count", "30"});
  ASSERT_EQ(metric.exit_code, 0) << metric.err;
  ASSERT_TRUE(metric.out.starts_with("metric recorded: metric_"));
  // Same cut as above, with 17 characters before the id and 18 with the newline.
  const std::string metric_id = metric.out.substr(17, metric.out.size() - 18);

  store::Db& db = store.db();
  // `value()` throws when no row has the printed id, which fails the test at once.
  const store::Row stream = db.query_one("SELECT platform, source_name, started_at FROM streams WHERE id = ?", {stream_id}).value();
  EXPECT_EQ(stream["platform"].as_text(), "manual");
  EXPECT_EQ(stream["source_name"].as_text(), "manual_override");
  EXPECT_EQ(stream["started_at"].as_text(), "2025-01-05T20:00:00+00:00");
  const store::Row row =
      db.query_one("SELECT stream_id, viewer_count, chat_count, unique_chatters FROM stream_metrics WHERE id = ?", {metric_id})
          .value();
  EXPECT_EQ(row["stream_id"].as_text(), stream_id);
  EXPECT_EQ(row["viewer_count"].as_int(), 12);
  EXPECT_EQ(row["chat_count"].as_int(), 30);
  // A count that was not given is stored as null and not as 0, so unknown stays apart from none.
  EXPECT_TRUE(row["unique_chatters"].is_null());
}

}  // namespace
}  // namespace corvane::app
