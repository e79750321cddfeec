// `propose today`, `outcome auto-evaluate`, the `experiment` commands and the
// `trend` commands, run as a user runs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "command_fixture.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/outcomes.h"
#include "support/stream_rows.h"

namespace corvane::app {
namespace {

using store::Value;

// Each test seeds a store at db_path through the helpers, runs commands with corvane(), then
// compares exit code and output and reads the store again. The helpers open a connection of their
// own and commit what they seed before the command runs. A command that refuses or only previews
// has to leave the outcomes table empty, so such tests end with a count() over it. Generated ids
// are read back, or the text around them is matched.
class ExperimentCommandTest : public test::CommandTest {
 protected:
  void SetUp() override { settings({}); }

  // An own stream that ended an hour ago, with one manual metric (metric-ready).
  std::string ended_stream(const std::string& title) {
    store::Db db = store::connect(db_path);
    const std::string now = store::now_iso();
    // Both ends of the session and the metric time derive from one now: at 20:00 the stream runs
    // from 17:00 to 19:00 and the metric falls at 18:30, inside it. Separate clock reads could
    // drift apart.
    const std::string id = strategy::create_stream(db, title, std::string("Just Chatting"),
                                                   test::utc_plus(now, -3 * 3600), test::utc_plus(now, -3600));
    strategy::add_stream_metric(db, id, 40, 12, 5, test::utc_plus(now, -5400));
    // Committed before the id is handed out, because the command run next has to find the stream
    // and its metric in the store.
    db.commit();
    return id;
  }

  // The default day is worked out at each call, so a proposal belongs to the current day unless
  // the test names another one. The id also serves as the title, "Try " plus id, which the
  // expected texts repeat.
  void proposal(const std::string& id, const std::string& status, const std::optional<std::string>& target = {},
                const std::string& day = store::today_key()) {
    store::Db db = store::connect(db_path);
    // The row starts as pending whatever status was asked for. Another status is reached by a
    // decision on the stored row, so the insert is committed first.
    db.execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, success_metric, confidence, status, ai_provider,"
        " source_type, source_name, created_at) VALUES (?1, ?2, 'format', ?3, 'avg_viewers', 0.7, 'pending', 'rules',"
        " 'auto', 'rules', ?4)",
        {Value(id), Value(day), Value("Try " + id), Value(store::now_iso())});
    db.commit();
    if (status != "pending") strategy::record_decision(db, id, status);
    if (target) {
      // The target is written straight into the column once the decision is recorded, so a test
      // can have a bound proposal without running a command that binds one.
      db.execute("UPDATE proposals SET target_stream_id = ?1 WHERE id = ?2", {Value(*target), Value(id)});
      db.commit();
    }
  }

  // Opens the store anew for each count, so it sees what the latest command stored. The query has
  // to give an integer in its first column.
  std::int64_t count(const std::string& sql) { return read_db().query_value(sql).as_int(); }
};

TEST_F(ExperimentCommandTest, ProposeTodayStoresAndRewritesTheDaysProposals) {
  // The fixed date puts both runs on the same day, whatever day the test runs on; replacing a
  // proposal is checked per day.
  const auto first = corvane({"propose", "today", "--provider", "rules", "--date", "2026-01-05"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // No filter and no order: this relies on the run having stored a single proposal. The same holds
  // for the kind read next.
  const std::string id = read_db().query_value("SELECT id FROM proposals").as_text();
  const auto kind = read_db().query_value("SELECT kind FROM proposals").as_text();
  // "<id> [<kind>] conf=<two decimals> <title>", then its optional detail lines.
  EXPECT_EQ(first.out.rfind(id + " [" + kind + "] conf=0.", 0), 0u) << first.out;
  EXPECT_NE(first.out.find("\n  expected: "), std::string::npos) << first.out;

  // A second run replaces the day's pending automatic proposal in place.
  const auto second = corvane({"propose", "today", "--provider", "rules", "--date", "2026-01-05"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The output starts with the proposal id, so equal output means the second run kept the id as
  // well as the text. A new row under a fresh id would fail here.
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals WHERE status = 'pending'"), 1);
  // A provider outside the accepted names is a usage error with exit code 2, unlike a command that
  // runs and fails, which ends with 1.
  EXPECT_EQ(corvane({"propose", "today", "--provider", "gpt"}).exit_code, 2);
}

TEST_F(ExperimentCommandTest, AutoEvaluateRefusals) {
  const std::string ended = ended_stream("Ended");
  // A second real stream, so that the mismatch case below is refused because of the binding and
  // not because the stream is unknown.
  const std::string other = ended_stream("Other");
  std::string live;
  {
    store::Db db = store::connect(db_path);
    // No end time is given, which makes this the stream that counts as live.
    live = strategy::create_stream(db, "Live", std::nullopt, store::now_iso(), std::nullopt);
    db.commit();
  }
  proposal("unbound", "accepted");
  proposal("bound", "accepted", ended);
  // Each error is the bare message; the loop adds the "error: " prefix and the line end. An
  // unknown stream id such as "nope" gets the same text as a live stream, so the two cannot be
  // told apart from the message.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--proposal-id", "unbound"}, "The selected proposal is not bound to a stream. Pass --stream-id explicitly."},
      {{"--proposal-id", "bound", "--stream-id", other},
       "Proposal bound targets " + ended + ", not stream " + other + "."},
      {{"--proposal-id", "ghost"}, "Proposal not found: ghost"},
      {{"--proposal-id", "unbound", "--stream-id", live},
       "Stream " + live + " has not ended; outcome evaluation is disabled while live."},
      {{"--proposal-id", "unbound", "--stream-id", "nope"},
       "Stream nope has not ended; outcome evaluation is disabled while live."},
  };
  // The cases share one store, which works because a refusal changes nothing: "unbound" is used by
  // three of them and has to stay without a target.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"outcome", "auto-evaluate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = corvane(args);
    EXPECT_EQ(run.exit_code, 1) << c.error;
    EXPECT_EQ(run.err, "error: " + c.error + "\n");
  }
  // Checked once after the five refusals, so an outcome stored by one of them would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outcomes"), 0);
}

TEST_F(ExperimentCommandTest, AutoEvaluatePicksTheProposalOrTheNewestEndedStream) {
  // No stream at all.
  const auto empty = corvane({"outcome", "auto-evaluate"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "error: No stream is available for outcome evaluation.\n");

  const std::string stream = ended_stream("Ended");
  // With an ended stream and no proposal the command still succeeds. It records a baseline outcome
  // for the stream whose proposal_id is NULL, which the count below looks for.
  const auto baseline = corvane({"outcome", "auto-evaluate"});
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  EXPECT_EQ(baseline.out.rfind("outcome recorded: ", 0), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outcomes WHERE proposal_id IS NULL AND stream_id = '" + stream + "'"), 1);

  // The accepted proposal bound to the stream is taken without options; a second
  // run returns the same outcome.
  proposal("bound", "accepted", stream);
  // The baseline outcome of this stream already exists and does not stand in the way: the proposal
  // gets an outcome row of its own.
  const auto first = corvane({"outcome", "auto-evaluate", "--effect", "positive"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM outcomes WHERE proposal_id = 'bound' AND stream_id = '" + stream + "'"), 1);
  // This run leaves out --effect and still prints the same line, so the stored outcome is returned
  // and no second one is made.
  EXPECT_EQ(corvane({"outcome", "auto-evaluate"}).out, first.out);
}

// A pending proposal is evaluated against the given stream with the allowance,
// without being bound (binding takes accepted proposals only); without the allowance
// the outcome step refuses it with its own reason.
TEST_F(ExperimentCommandTest, AutoEvaluateOfAPendingProposal) {
  const std::string stream = ended_stream("Ended");
  proposal("waiting", "pending");
  const auto refused = corvane({"outcome", "auto-evaluate", "--proposal-id", "waiting", "--stream-id", stream});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "error: Proposal waiting status is pending; outcome links require accepted, partially_accepted.\n");

  // The same arguments as the refused run plus the allowance, so the flag alone makes the
  // difference.
  const auto allowed = corvane({"outcome", "auto-evaluate", "--proposal-id", "waiting", "--stream-id", stream,
                                "--allow-pending-proposal"});
  ASSERT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM outcomes WHERE proposal_id = 'waiting' AND stream_id = '" + stream + "'"), 1);
  // One query checks both halves of the rule: the count is 1 only if the proposal is still pending
  // and still has no target stream.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals WHERE id = 'waiting' AND target_stream_id IS NULL AND"
                  " status = 'pending'"),
            1);
}

TEST_F(ExperimentCommandTest, FinishWithoutAnActiveExperimentIsBlocked) {
  const auto text = corvane({"experiment", "finish"});
  // Blocked is a result with a report of its own, so the text goes to standard output, and the
  // exit code 1 is what tells a script that nothing was finished.
  EXPECT_EQ(text.exit_code, 1) << text.err;
  EXPECT_EQ(text.out,
            "experiment finish: blocked reason=no_active_experiment\n"
            "- proposal: none\n"
            "- stream: none\n"
            "Next:\n"
            "- start an experiment with corvane experiment start --rank 1\n");
  // The JSON form keeps the exit code of the text form, and standard output has to hold nothing
  // but the document or the parse below throws.
  const auto json = corvane({"experiment", "finish", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["status"], "blocked");
  EXPECT_EQ(parsed["reason"], "no_active_experiment");
}

TEST_F(ExperimentCommandTest, FinishPreviewsThenAppliesABoundEndedStream) {
  const std::string stream = ended_stream("Quiz night");
  proposal("p1", "accepted", stream);
  // The day is read back from the store and not taken from the clock: in a run at 01:00 the stream
  // started at 22:00 on the day before. There is one stream, so the query needs no filter.
  const std::string day = read_db().query_value("SELECT session_date FROM stream_sessions").as_text();

  const auto preview = corvane({"experiment", "finish"});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(preview.out, "experiment finish: ready reason=bound_metric_ready_stream\n"
                         "- proposal: p1\n"
                         "- stream: " + stream + "\n"
                         "Candidates:\n"
                         "- " + stream + " " + day + " Quiz night\n"
                         "Run with --apply to record this outcome.\n");
  // Without --apply the command only shows what it would record, so the outcomes table has to be
  // empty at this point.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outcomes"), 0);

  // The same selection as the preview, found again without an id; only the flag is new. The
  // outcome id is generated, so its line is matched by its label.
  const auto applied = corvane({"experiment", "finish", "--apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_NE(applied.out.find("experiment finish: applied"), std::string::npos) << applied.out;
  EXPECT_NE(applied.out.find("- outcome: "), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outcomes WHERE proposal_id = 'p1'"), 1);
}

// Takes one proposal from pending to accepted to superseded. The steps build on each other: status
// needs the pending row, and cancel needs the experiment that start made active.
TEST_F(ExperimentCommandTest, StartStatusAndCancel) {
  const auto nothing = corvane({"experiment", "start"});
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_EQ(nothing.err, "error: No pending proposal is available to start for today. Run propose today first.\n");

  proposal("p1", "pending");
  const auto status = corvane({"experiment", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // The figures come from proposal(): the confidence 0.7 is shown as conf=0.70, and kind and
  // success metric are the inserted values. The list numbers the recommendations from 1, the rank
  // that the suggested start command uses.
  EXPECT_EQ(status.out,
            "Experiment status:\n"
            "- pending recommendations: 1\n"
            "- active experiments: 0\n"
            "Pending recommendations:\n"
            "- #1 p1 [format] priority=rule_fallback conf=0.70 material_score=0.70 Try p1\n"
            "  success: avg_viewers\n"
            "Next commands:\n"
            "- corvane experiment start --rank 1\n"
            "- corvane report daily --write\n");

  // Rank 0 is accepted too and starts p1, the one pending proposal, although the list shows it as
  // #1.
  const auto started = corvane({"experiment", "start", "--rank", "0", "--note", "tonight"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  // The decision id is generated, so the text is matched in two parts, up to the id and from the
  // status line on.
  EXPECT_EQ(started.out.rfind("experiment started: p1\n- decision: ", 0), 0u) << started.out;
  EXPECT_NE(started.out.find("- status: accepted\n- title: Try p1\n- success: avg_viewers\n"
                             "After the stream and dashboard import:\n- corvane ingest clipboard\n"
                             "- corvane post-stream\n"),
            std::string::npos)
      << started.out;

  // The store has no stream, hence candidates=0 for the active experiment.
  const auto active = corvane({"experiment", "status"});
  EXPECT_NE(active.out.find("Active experiments:\n- p1 status=accepted candidates=0 Try p1\n  success: avg_viewers\n"),
            std::string::npos)
      << active.out;

  // No proposal is named; the command finds the active one by itself.
  const auto cancelled = corvane({"experiment", "cancel"});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out.rfind("experiment cancelled: p1\n- decision: ", 0), 0u) << cancelled.out;
  EXPECT_NE(cancelled.out.find("- title: Try p1\n"), std::string::npos);
  // A cancelled experiment ends as superseded and does not go back to pending.
  EXPECT_EQ(read_db().query_value("SELECT status FROM proposals WHERE id = 'p1'").as_text(), "superseded");
}

TEST_F(ExperimentCommandTest, StatusWhileCapturingSuggestsNothing) {
  {
    store::Db db = store::connect(db_path);
    const std::string stream = strategy::create_stream(db, "Live", std::nullopt, store::now_iso(), std::nullopt);
    test::CaptureRunRow run;
    run.stream_id = stream;
    run.started_at = store::now_iso();
    run.heartbeat_at = store::now_iso();
    // The process id of the running test belongs to a live process for as long as the command
    // runs. Together with the fresh heartbeat this makes the capture run look active.
    run.owner_pid = getpid();
    test::insert_capture_run(db, run);
    db.commit();
  }
  const auto status = corvane({"experiment", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // The "Next commands:" heading is printed even when nothing follows it, so the output ends right
  // after that line.
  EXPECT_EQ(status.out,
            "Experiment status:\n- pending recommendations: 0\n- active experiments: 0\nNext commands:\n");
  const auto json = nlohmann::json::parse(corvane({"experiment", "status", "--json"}).out);
  EXPECT_EQ(json["capture_active"], true);
  EXPECT_EQ(json["monitor_already_running"], true);
}

TEST_F(ExperimentCommandTest, TrendBuildAndList) {
  const auto empty = corvane({"trend", "build"});
  EXPECT_EQ(empty.exit_code, 1);
  // A build that finds no topics fails with exit code 1 but still prints its count on standard
  // output.
  EXPECT_EQ(empty.out, "trend topics: 0\n");
  {
    store::Db db = store::connect(db_path);
    // The three tuples must deduce to the same type or the braced list does not compile, so a
    // whole volume has to be written as 1.0 and not as 1.
    for (const auto& [id, name, sources, volume] :
         {std::tuple{"t1", "quiz", 2, 0.5}, std::tuple{"t2", "ゲーム", 3, 0.25}, std::tuple{"t3", "art", 2, 0.75}}) {
      db.execute(
          "INSERT INTO trend_topics (id, topic_name, first_seen_at, last_seen_at, source_count, volume_score)"
          " VALUES (?1, ?2, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', ?3, ?4)",
          {Value(id), Value(name), Value(sources), Value(volume)});
    }
    db.commit();
  }
  const auto listed = corvane({"trend", "list", "--limit", "2"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // More sources come first, then the higher volume: t2 leads with 3 sources in spite of the
  // lowest volume, t3 with 0.75 precedes t1 with 0.5 at 2 sources each, and the limit of 2 drops
  // t1.
  EXPECT_EQ(listed.out, "t2 ゲーム sources=3 volume=0.25\nt3 art sources=2 volume=0.75\n");
}

}  // namespace
}  // namespace corvane::app
