/*
 * Checks the dashboard service's health payload, its background loops and the running program. The
 * payload, label and watchdog-reason functions get literal inputs, while the loop tests share a
 * fixture with an empty store, a test clock and replaceable operations, and run one pass or a
 * whole loop through a LoopContext. Loops wait on the context's shutdown event, which here records
 * each delay, advances the clock by it and sets itself after a fixed number of waits. The
 * monitor's loop status is shared by the whole process and read by other passes, so it is reset
 * around each fixture test. The last tests start the program and talk to it over loopback.
 */
#include "corvane/dashboard/service.h"

#include <unistd.h>

#include <csignal>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.h"

#include "corvane/platform/clock.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/process.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "support/app_serve.h"
#include "support/raw_http.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

// The payload compares owner_pid with the process that builds it, which in these tests is the test
// program itself.
const json kPid = static_cast<long long>(::getpid());

// Waits pass at once on the test clock; the event sets itself after `limit` waits.
class SteppingEvent : public ShutdownEvent {
 public:
  explicit SteppingEvent(int limit) : limit_(limit) {}
  // A wait without a limit is recorded as -1 and moves the clock by nothing. The wait is counted
  // before the check, so with a limit of 3 the third wait is recorded, advances the clock and then
  // returns true.
  bool wait(std::optional<double> seconds) override {
    waits.push_back(seconds.value_or(-1));
    platform::sleep_seconds(seconds.value_or(0));
    if (static_cast<int>(waits.size()) >= limit_) set();
    return is_set();
  }
  std::vector<double> waits;

 private:
  int limit_;
};

// The context holds plain pointers to ops and to an event. A test that puts a local event in its
// place has to keep that event alive for as long as it calls passes or loops.
struct LoopFixture : ::testing::Test {
  test::TempDir dir;
  platform::TestClock clock{1'700'000'000'000'000};
  ServiceOperations ops;
  // The limit of 1000 is a backstop: a loop that should end by itself but does not still stops
  // here instead of hanging the test.
  SteppingEvent event{1000};
  LoopContext context;

  void SetUp() override {
    // This handle only creates the tables; the passes get the store through db_path.
    store::Db db = store::connect(dir.path() / "c.sqlite");
    store::init_db(db);
    db.commit();
    context.options.db_path = dir.path() / "c.sqlite";
    // Because this is a pointer, operations that a test assigns after SetUp are seen by the next
    // pass.
    context.ops = &ops;
    context.shutdown = &event;
    reset_live_monitor_loop_status();
  }
  // The loop status outlives the fixture, so a state such as authorization_needed would otherwise
  // reach the next test in the process.
  void TearDown() override { reset_live_monitor_loop_status(); }
};

TEST(HealthPayload, DerivesHealthFromItsInputs) {
  struct Case {
    const char* name;
    json acquisition, worker;
    bool ok, owner_matches;
  };
  // A null input means not checked and does not count against health. Once an acquisition is
  // given, ok needs both a good status and a matching owner: the stalled case has the right owner
  // and still fails. The pid may be a number or text, and an acquisition without one does not
  // match.
  const std::vector<Case> cases = {
      {"nothing given", nullptr, nullptr, true, true},
      {"waiting, owned", {{"status", "waiting"}, {"owner_pid", kPid}}, nullptr, true, true},
      {"capturing, owner as text", {{"status", "capturing"}, {"owner_pid", std::to_string(::getpid())}}, nullptr, true,
       true},
      {"waiting, other owner", {{"status", "waiting"}, {"owner_pid", 4242}}, nullptr, false, false},
      {"no owner", {{"status", "waiting"}}, nullptr, false, false},
      {"stalled, owned", {{"status", "stalled"}, {"owner_pid", kPid}}, nullptr, false, true},
      {"unhealthy worker", {{"status", "waiting"}, {"owner_pid", kPid}}, {{"healthy", false}}, false, true},
      {"healthy worker", nullptr, {{"healthy", true}, {"status", "idle"}}, true, true},
  };
  for (const auto& c : cases) {
    const auto p = health_payload(c.acquisition, c.worker, nullptr, nullptr);
    EXPECT_EQ(p["ok"], c.ok) << c.name;
    EXPECT_EQ(p["acquisition_owner_matches"], c.owner_matches) << c.name;
  }
}

TEST(HealthPayload, FieldsDefaultsAndOrder) {
  const json refresh = {{"status", "completed"},
                        {"failed_steps", json::array({"rss"})},
                        {"collection_status", {{"rss", {{"status", "partial"}, {"failure_count", 2}}}}}};
  const auto p = health_payload(nullptr, nullptr, refresh, nullptr);
  // The payload keeps its fields in insertion order. A json object with sorted keys would start
  // with an acquisition field instead of ok.
  EXPECT_EQ(p.begin().key(), "ok");
  EXPECT_EQ(std::next(p.begin()).key(), "service");
  EXPECT_EQ(p.back(), nullptr);  // ombrel_backup_last_error
  // The count pins the set of fields, so adding or dropping one has to be matched here.
  EXPECT_EQ(p.size(), 35u);
  EXPECT_EQ(p["service"], "corvane");
  EXPECT_EQ(p["service_pid"], kPid);
  EXPECT_EQ(p["version"], "0.1.0");
  EXPECT_EQ(p["acquisition_status"], "not_checked");
  EXPECT_EQ(p["shorts_worker_status"], "not_checked");
  EXPECT_EQ(p["ombrel_backup_status"], "not_checked");
  EXPECT_EQ(p["daily_refresh_status"], "completed");
  EXPECT_EQ(p["daily_refresh_failed_steps"], json::array({"rss"}));
  // The nested rss entry is flattened into fields of its own. It has no list of failed sources
  // here, and that comes out as an empty array, not null.
  EXPECT_EQ(p["daily_refresh_rss_status"], "partial");
  EXPECT_EQ(p["daily_refresh_rss_failure_count"], 2);
  EXPECT_EQ(p["daily_refresh_rss_failed_sources"], json::array());
  // Without any refresh result the failed steps are still an array, so a reader can loop over them
  // unconditionally.
  EXPECT_EQ(health_payload(nullptr, nullptr, nullptr, nullptr)["daily_refresh_failed_steps"], json::array());
}

TEST(LiveMonitorLabel, EveryStatus) {
  // Stalled and orphaned share one label, and a status that is not known gets the fallback label
  // instead of an error.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"stopped", "停止"},          {"stalled", "再接続待ち"},        {"orphaned", "再接続待ち"},
      {"capturing", "配信を計測中"}, {"waiting", "配信開始を待機中"}, {"other", "状態不明"}};
  for (const auto& [status, label] : cases) EXPECT_EQ(live_monitor_label(status), label) << status;
}

TEST(ShortWorkerWatchdogReason, GraceDeadThreadAndHealth) {
  // The third argument is the running time in seconds and the default grace is 300. The bound is
  // inclusive: at 299 a dead thread is still excused, at 300 it is reported.
  EXPECT_EQ(short_worker_watchdog_reason(false, nullptr, 299), std::nullopt);
  EXPECT_EQ(short_worker_watchdog_reason(false, nullptr, 300), "short worker thread exited");
  EXPECT_EQ(short_worker_watchdog_reason(true, {{"healthy", true}}, 400), std::nullopt);
  // Health details that are missing get placeholders in the text: unknown for the status and the
  // age, a dash for the stage.
  EXPECT_EQ(short_worker_watchdog_reason(true, {{"healthy", false}}, 400),
            "short worker health is unknown stage=- heartbeat_age=unknown");
  // There is no healthy field in this input, and its absence counts as unhealthy even though the
  // thread is alive.
  EXPECT_EQ(short_worker_watchdog_reason(
                true, {{"status", "stalled"}, {"current_stage", "render"}, {"heartbeat_age_seconds", 95}}, 400),
            "short worker health is stalled stage=render heartbeat_age=95");
  // A negative grace counts as none.
  EXPECT_EQ(short_worker_watchdog_reason(false, nullptr, 0, -5), "short worker thread exited");
}

// The pass returns the seconds until the next one: 15 when it had to defer, so that it soon asks
// again, and 300 after an import.
TEST_F(LoopFixture, DashboardImportDefersWhileACaptureRunsAndReportsNewRows) {
  bool safe = false;
  ops.automatic_daily_refresh_is_safe = [&](store::Db&) { return safe; };
  int imports = 0;
  ops.import_dashboard_files = [&](store::Db&) {
    ++imports;
    // The errors are printed as a count, so the one-element array appears as errors=1.
    return json{{"imported_rows", 3}, {"recognized_files", 2}, {"errors", json::array({"x"})}};
  };
  context.options.live_monitor = true;
  ::testing::internal::CaptureStdout();
  // A deferred pass prints nothing, which is why the text captured over both passes holds a single
  // line.
  EXPECT_EQ(dashboard_import_pass(context), 15);
  EXPECT_EQ(imports, 0);
  safe = true;
  EXPECT_EQ(dashboard_import_pass(context), 300);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Background dashboard import: new_rows=3 recognized_files=2 errors=1\n");
  // With the live monitor off the safety test is never asked.
  safe = false;
  context.options.live_monitor = false;
  // The import goes through although safe is false again, which brings the count to 2.
  EXPECT_EQ(dashboard_import_pass(context), 300);
  EXPECT_EQ(imports, 2);
}

// A file that waits is named with its reason, even on a pass that imported nothing.
TEST_F(LoopFixture, DashboardImportSaysWhichFilesWaitAndWhy) {
  ops.import_dashboard_files = [&](store::Db&) {
    // Four files wait but the line names three of them with their reasons and folds the rest into
    // a number: 4 - 3 gives "1 more".
    json waiting = json::array();
    for (int i = 1; i <= 4; ++i) {
      waiting.push_back({{"path", "/d/e" + std::to_string(i) + ".csv"}, {"reason", "modified in the future (x)"}});
    }
    return json{{"imported_rows", 0}, {"recognized_files", 0}, {"errors", json::array()}, {"waiting", waiting}};
  };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(dashboard_import_pass(context), 300);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Background dashboard import: new_rows=0 recognized_files=0 errors=0 waiting=4 (/d/e1.csv: modified in "
            "the future (x); /d/e2.csv: modified in the future (x); /d/e3.csv: modified in the future (x); 1 more)\n");
}

TEST_F(LoopFixture, RefreshWindowOpensOnTheSecondSafeCheckInARow) {
  // Traced: unsafe, so the deferral is printed; safe once; the failed check breaks the row; safe
  // once more; safe for the second time, and the window opens. Five checks have four waits of 15 s
  // between them, and the deferral is printed only once.
  std::deque<int> answers = {0, 1, 2, 1, 1};  // 2: the check fails
  ops.automatic_daily_refresh_is_safe = [&](store::Db&) {
    const int a = answers.front();
    answers.pop_front();
    // A check that throws is reported and counts as not safe; it does not end the waiting.
    if (a == 2) throw std::runtime_error("locked");
    return a == 1;
  };
  context.options.live_monitor = true;
  ::testing::internal::CaptureStdout();
  // True means that the window opened; false is the answer when the shutdown event was set first.
  EXPECT_TRUE(wait_for_refresh_window(context));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Background daily refresh deferred until live acquisition is idle.\n"
            "Background daily refresh safety check failed: locked\n");
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(event.waits, (std::vector<double>{15, 15, 15, 15}));
}

TEST_F(LoopFixture, RefreshAndImportsRunWhileTheMonitorWaitsForAuthorization) {
  // Nobody captures while authorization is missing, so the capture-owner test
  // (false here) must not hold back the refresh and the imports of a new user.
  ops.automatic_daily_refresh_is_safe = [](store::Db&) { return false; };
  int imports = 0;
  ops.import_dashboard_files = [&](store::Db&) {
    ++imports;
    return json{{"imported_rows", 0}, {"errors", json::array()}};
  };
  // The operation captures this by reference, so resetting it later is how the test grants
  // authorization.
  std::optional<std::string> problem = "Twitch credentials are not configured. Run auth status.";
  ops.twitch_authorization_problem = [&](store::Db&) { return problem; };
  ops.monitor_live = [](store::Db&, const MonitorRequest&) { return json{{"stop_reason", "callback"}}; };
  context.options.live_monitor = true;
  ::testing::internal::CaptureStdout();
  // This pass finds the problem and records it in the shared loop status. The import and the
  // refresh window then read it from there, so the order of the calls matters.
  live_monitor_pass(context);
  EXPECT_EQ(dashboard_import_pass(context), 300);
  EXPECT_EQ(imports, 1);
  // Five waits are plenty for two safe checks in a row. If the window stayed shut, the event would
  // end the wait and the result would be false.
  SteppingEvent five(5);
  context.shutdown = &five;
  EXPECT_TRUE(wait_for_refresh_window(context));

  // Once authorized the monitor may capture again, and the owner test decides.
  problem.reset();
  // The status changes only when a monitor pass runs, so this one is needed before the imports go
  // back to the owner test.
  live_monitor_pass(context);
  EXPECT_EQ(dashboard_import_pass(context), 15);
  EXPECT_EQ(imports, 1);
  SteppingEvent three(3);
  context.shutdown = &three;
  // The owner test is false on each check, so the third wait sets the event and the window never
  // opens.
  EXPECT_FALSE(wait_for_refresh_window(context));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Background daily refresh deferred until live acquisition is idle."), std::string::npos);
}

TEST_F(LoopFixture, RefreshLoopIntervals) {
  int refreshes = 0;
  // A busy answer still counts as this round's refresh: the loop neither repeats it at once nor
  // shortens the next wait.
  ops.refresh_daily_data = [&](store::Db&) {
    ++refreshes;
    return json{{"status", "busy"}};
  };
  // Interval 0 with a start-up refresh: one refresh and the loop ends.
  context.options.live_monitor = false;
  context.options.refresh_interval_minutes = 0;
  // The second argument asks for a refresh at start-up. The live monitor is off, so no safety
  // checks come before it and no wait is recorded.
  daily_refresh_loop(context, true);
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(event.waits.empty());

  // One minute is still a 60-second wait; the loop ends when the event is set.
  SteppingEvent two(2);
  context.shutdown = &two;
  context.options.refresh_interval_minutes = 1;
  daily_refresh_loop(context, false);
  // The loop waits first, refreshes, waits again and then finds the event set. Two waits therefore
  // give one refresh, and the total goes from 1 to 2.
  EXPECT_EQ(two.waits, (std::vector<double>{60, 60}));
  EXPECT_EQ(refreshes, 2);
}

TEST_F(LoopFixture, LiveMonitorPassDelays) {
  json answer = {{"stop_reason", "already_running"}};
  // The pass appends the /api/recent path to this base address, as the request check below shows.
  test::ScopedEnv viewer("CORVANE_ENDPOINT_OMBREL", "http://127.0.0.1:5000");
  ops.monitor_live = [&](store::Db&, const MonitorRequest& r) {
    EXPECT_GE(r.sample_seconds, 10);
    EXPECT_EQ(r.recent_url, "http://127.0.0.1:5000/api/recent");
    // A null answer serves as the switch that makes the monitor throw.
    if (answer.is_null()) throw std::runtime_error("helix down");
    return answer;
  };
  std::vector<std::string> reported, released;
  ops.write_live_monitor_reports = [&](json& r) { reported.push_back(r["capture_run_id"]); };
  ops.release_owned_capture_runs = [&](store::Db&, std::string_view reason) { released.emplace_back(reason); };

  context.options.live_sample_seconds = 10;
  // When another monitor is already running, the delay follows the sampling interval but does not
  // drop below 30 s: an interval of 10 gives 30 and one of 120 gives 120.
  EXPECT_EQ(live_monitor_pass(context), 30);
  context.options.live_sample_seconds = 120;
  EXPECT_EQ(live_monitor_pass(context), 120);
  EXPECT_TRUE(reported.empty());

  // A finished run with an id gets its reports written, and the next pass follows after 5 s
  // whatever the sampling interval. The error is printed as the reason for reconnecting.
  answer = {{"stop_reason", "stream_ended"}, {"capture_run_id", "run-1"}, {"error", "chat gap"}};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(live_monitor_pass(context), 5);
  EXPECT_EQ(reported, std::vector<std::string>{"run-1"});

  answer = nullptr;
  // The pass catches the exception and releases the runs this process holds, so that none stays
  // open under a monitor that has failed. The delay is 30 s, not the 120 s sampling interval.
  EXPECT_EQ(live_monitor_pass(context), 30);
  EXPECT_EQ(released, std::vector<std::string>{"monitor_exception"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Background live monitor reconnecting: chat gap\n"
            "Background live monitor failed: helix down\n");
}

TEST_F(LoopFixture, LiveMonitorWaitsForAuthorizationThenBacksOffAndSpeaksOnChangesOnly) {
  std::optional<std::string> problem = "Twitch credentials are not configured. Run auth status.";
  ops.twitch_authorization_problem = [&](store::Db&) { return problem; };
  int tries = 0;
  // This answer has an error and no eventsub entry, so it counts as a try that never reached a
  // working connection.
  json answer = {{"capture_run_id", "run"}, {"stop_reason", "eventsub_error"}, {"error", "connect refused"}};
  ops.monitor_live = [&](store::Db&, const MonitorRequest&) {
    ++tries;
    return answer;
  };
  ::testing::internal::CaptureStdout();
  // Missing authorization is looked at again every 5 s without any back-off, and three equal
  // passes print a single line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(live_monitor_pass(context), 5);
  EXPECT_EQ(tries, 0);  // nothing is claimed while authorization is missing
  // The loop state is merged into whatever object is passed in, here an empty one.
  EXPECT_EQ(with_monitor_loop_state(json::object())["loop_state"], "authorization_needed");

  problem.reset();
  std::vector<double> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(live_monitor_pass(context));
  // The delay doubles from 5 s up to a ceiling: the sixth is 160, and the seventh would be 320 but
  // is held at 300.
  EXPECT_EQ(delays, (std::vector<double>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_EQ(tries, 9);
  EXPECT_EQ(live_monitor_loop_status()["state"], "reconnecting");

  // A try that reached a working connection starts the back-off again.
  answer["eventsub"] = {{"subscriptions", json::array({"stream.online"})}};
  // The error is the same, but the subscriptions show that the connection had worked. This try
  // therefore counts as the first of a new row with 5 s, and the next plain failure gets 10.
  EXPECT_EQ(live_monitor_pass(context), 5);
  answer.erase("eventsub");
  EXPECT_EQ(live_monitor_pass(context), 10);
  answer = {{"capture_run_id", "run"}, {"stop_reason", "callback"}};
  // A run that ends without an error clears the back-off and the remembered message. The failure
  // after it starts at 5 s again and is printed a second time, although its text has not changed.
  EXPECT_EQ(live_monitor_pass(context), 5);
  answer = {{"capture_run_id", "run"}, {"stop_reason", "eventsub_error"}, {"error", "connect refused"}};
  EXPECT_EQ(live_monitor_pass(context), 5);
  // The authorization hint is printed with the program name put in, so "Run auth status." becomes
  // "Run corvane auth status."
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Background live monitor waiting for Twitch authorization: Twitch credentials are not configured. "
            "Run corvane auth status.\n"
            "Background live monitor starting: Twitch authorization is available.\n"
            "Background live monitor reconnecting: connect refused\n"
            "Background live monitor reconnecting: connect refused\n");
}

TEST_F(LoopFixture, AcquisitionWatchdogLeavesAMonitorWaitingForAuthorizationRunning) {
  // No monitor_live is set at this point, so the pass has to return before it would call it.
  ops.twitch_authorization_problem = [](store::Db&) -> std::optional<std::string> { return "no credentials"; };
  ops.live_capture_status = [](store::Db&) { return json{{"status", "stopped"}}; };
  ::testing::internal::CaptureStdout();
  live_monitor_pass(context);
  ::testing::internal::GetCapturedStdout();
  SteppingEvent forty(40);  // 20 minutes of checks
  context.shutdown = &forty;
  std::vector<std::string> stops;
  // With checks 30 s apart, 40 waits make 1200 s, far beyond the 300 s grace, so the missing stop
  // is not just the grace at work.
  acquisition_watchdog_loop(context, [] { return true; }, [&](const std::string& line) { stops.push_back(line); });
  EXPECT_TRUE(stops.empty());

  // Once the monitor runs again, a stopped capture counts as before.
  ops.twitch_authorization_problem = nullptr;
  ops.monitor_live = [](store::Db&, const MonitorRequest&) { return json{{"stop_reason", "callback"}}; };
  live_monitor_pass(context);
  SteppingEvent more(40);
  context.shutdown = &more;
  acquisition_watchdog_loop(context, [] { return true; }, [&](const std::string& line) { stops.push_back(line); });
  // The status carries no owner, which the message shows as none.
  EXPECT_EQ(stops, std::vector<std::string>{"Acquisition watchdog stopping unhealthy app: acquisition heartbeat is "
                                            "stopped owner_pid=none"});
}

TEST_F(LoopFixture, StreamCollectionWaitsForOwnedAcquisitionThenReportsItsWork) {
  // The first status belongs to another process, so collection holds back for 2 s. The second is a
  // capture owned by this process and lets the work begin.
  std::deque<json> statuses = {{{"status", "waiting"}, {"owner_pid", 4242}}, {{"status", "capturing"}, {"owner_pid", kPid}}};
  ops.live_capture_status = [&](store::Db&) {
    json s = statuses.front();
    // The last status stays in the queue and is returned for each later check.
    if (statuses.size() > 1) statuses.pop_front();
    return s;
  };
  test::ScopedEnv viewer("CORVANE_ENDPOINT_OMBREL", "http://127.0.0.1:5000");
  ops.reconcile_stream_collections = [&](store::Db&, const ReconcileRequest& r) {
    EXPECT_EQ(r.recent_url, "http://127.0.0.1:5000/api/recent");
    EXPECT_EQ(r.lookback_hours, 48);
    EXPECT_EQ(r.max_attempts, 6);
    // The line prints collected as new and retried as retry.
    return json{{"collected", 1}, {"retried", 2}, {"actions", json::array({json::object()})}};
  };
  // Only the number of superseded experiments is printed, not their ids.
  ops.supersede_expired_unbound_experiments = [](store::Db&) { return std::vector<std::string>{"e1", "e2"}; };
  ops.finish_completed_experiment = [](store::Db&, std::string_view note, std::int64_t age) {
    EXPECT_EQ(note, "Finished after the stream end confirmation window.");
    EXPECT_EQ(age, 180);
    return json{{"status", "applied"}, {"outcome_id", "o-9"}};
  };
  SteppingEvent three(3);
  context.shutdown = &three;
  ::testing::internal::CaptureStdout();
  stream_collection_loop(context);
  const std::string pass =
      "Background stream collection: new=1 retry=2\n"
      "Background experiment maintenance: expired_unbound=2\n"
      "Background experiment outcome recorded: o-9\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), pass + pass);
  // The 2 s wait belongs to the check that failed; each 60 s wait follows a full pass. The third
  // wait sets the event, so there are two passes, and each prints its three lines again.
  EXPECT_EQ(three.waits, (std::vector<double>{2, 60, 60}));
}

TEST_F(LoopFixture, AcquisitionWatchdogStopsAfterTwoFailingChecksOnceTheGraceHasPassed) {
  // The status itself is a good one, but pid 4242 is not this process, and a foreign owner is
  // enough to make the check fail.
  ops.live_capture_status = [](store::Db&) { return json{{"status", "waiting"}, {"owner_pid", 4242}}; };
  std::vector<std::string> stops;
  const ServiceStopper stop = [&](const std::string& line) { stops.push_back(line); };
  const double start = platform::monotonic_seconds();
  // The callback only records the line, so the loop has to return by itself after asking for the
  // stop. A single entry shows that it asks once.
  acquisition_watchdog_loop(context, [] { return true; }, stop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], "Acquisition watchdog stopping unhealthy app: acquisition heartbeat is waiting owner_pid=4242");
  // The grace is 300 s; checks come every 30 s; the second failing one stops it.
  EXPECT_DOUBLE_EQ(platform::monotonic_seconds() - start, 330);

  // A dead monitor thread counts from the first check, grace or not.
  stops.clear();
  const double again = platform::monotonic_seconds();
  acquisition_watchdog_loop(context, [] { return false; }, stop);
  EXPECT_EQ(stops, std::vector<std::string>{"Acquisition watchdog stopping unhealthy app: live monitor thread exited"});
  // Checks at 30 s and 60 s both fail, and the second brings the stop. Two are needed here as
  // well; only the grace is left out.
  EXPECT_DOUBLE_EQ(platform::monotonic_seconds() - again, 60);
}

TEST_F(LoopFixture, ShortWorkerWatchdogIgnoresAnEarlyExitUntilTheGraceHasPassed) {
  std::vector<std::string> stops;
  const double start = platform::monotonic_seconds();
  // The thread is dead from the start, yet the failures count only from 300 s on, and the second
  // one, at 330 s, stops the service. The acquisition watchdog differs: for a dead thread it does
  // not wait for the grace.
  short_worker_watchdog_loop(context, [] { return false; },
                             [&](const std::string& line) { stops.push_back(line); });
  EXPECT_EQ(stops, std::vector<std::string>{"Short worker watchdog stopping unhealthy app: short worker thread exited"});
  EXPECT_DOUBLE_EQ(platform::monotonic_seconds() - start, 330);
}

TEST_F(LoopFixture, ViewerWatchdogPrintsOnlyChanges) {
  // There is one answer for each pass. The second equals the first and prints nothing; the third
  // changes the status and is printed. An available viewer is shown with its version, an
  // unavailable one with its error.
  std::deque<json> answers = {{{"status", "already_running"}, {"available", true}, {"app_version", "2.1"}},
                              {{"status", "already_running"}, {"available", true}, {"app_version", "2.1"}},
                              {{"status", "start_timeout"}, {"available", false}, {"error", "no answer"}}};
  ops.ensure_viewer_running = [&](double wait) {
    EXPECT_EQ(wait, 10);
    json a = answers.front();
    answers.pop_front();
    return a;
  };
  // The limit has to match the number of answers, because the operation takes one from the queue
  // on each pass.
  SteppingEvent three(3);
  context.shutdown = &three;
  ::testing::internal::CaptureStdout();
  ombrel_watchdog_loop(context);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "OMBREL backup watchdog: already_running 2.1\n"
            "OMBREL backup watchdog: start_timeout no answer\n");
  // The loop leaves its latest result, with the time of the check, where it can be read without a
  // context.
  const json status = ombrel_backup_status();
  EXPECT_EQ(status["status"], "start_timeout");
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["error"], "no answer");
  EXPECT_TRUE(status["checked_at"].is_string());
  EXPECT_EQ(three.waits, (std::vector<double>{300, 300, 300}));
}

// The real command: it prints where it serves, answers "/health" as healthy with
// the live monitor it was told not to run reported as "disabled", answers the error
// document once its store file is moved away, and ends with 130 on Ctrl-C.
TEST(AppServe, ServesHealthAndStopsOnInterrupt) {
  test::TempDir dir;
  test::ServedApp app = test::start_app_serve(dir.path() / "s.sqlite", dir.path(), 4);
  platform::ChildProcess& child = app.process;
  const std::string& out = app.lines;
  const std::string prefix = "Corvane app: http://127.0.0.1:";
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  // The port is taken from the printed address, from the end of the prefix up to the line break,
  // because the requests below and the second start need the number actually in use.
  const std::string port = out.substr(prefix.size(), out.find('\n') - prefix.size());
  EXPECT_NE(out.find("\nDatabase: " + (dir.path() / "s.sqlite").string() + "\n"), std::string::npos);
  EXPECT_NE(out.find("Automatic live monitor: off\nAutomatic short worker: off\n"), std::string::npos);

  platform::CurlTransport http;
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + port + "/health";
  const platform::HttpResponse health = http.send(request);
  EXPECT_EQ(health.status, 200);
  const json body = json::parse(health.body);
  EXPECT_EQ(body["service"], "corvane");
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["acquisition_status"], "disabled");
  EXPECT_EQ(body["ombrel_backup_status"], "disabled");

  // The store file moved away: the service no longer answers from the old file.
  const auto store_file = dir.path() / "s.sqlite";
  // A rename does not disturb a handle that is already open, so a service that simply kept using
  // one would go on answering 200. The 503 shows that it notices the missing path.
  std::filesystem::rename(store_file, dir.path() / "moved.sqlite");
  const platform::HttpResponse moved = http.send(request);
  EXPECT_EQ(moved.status, 503);
  EXPECT_EQ(json::parse(moved.body)["acquisition_status"], "error");
  std::filesystem::rename(dir.path() / "moved.sqlite", store_file);
  // Putting the file back is enough for recovery; the service needs no restart.
  EXPECT_EQ(http.send(request).status, 200);

  // A second one on the same port says what to do about the one already there.
  const test::ProgramResult second = test::run_program(
      test::corvane_binary(), {"--db", (dir.path() / "s.sqlite").string(), "app", "serve", "--port", port,
                               "--no-live-monitor", "--no-short-worker", "--no-refresh-on-start"},
      {.cwd = dir.path()});
  // The second start uses the same store and port. It must end by itself with an ordinary error
  // while the first one keeps running.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "error: could not bind to 127.0.0.1:" + port +
                            ": Address already in use. A dashboard may already run there: open it in the browser, "
                            "stop it (Ctrl-C where it runs), or start this one with another --port\n");

  child.send_signal(SIGINT);
  const auto code = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 130);
}

// The running dashboard keeps answering "/health" while hundreds of clients
// trickle header blocks they never finish, and its socket refuses malformed
// framing as the server frame does.
TEST(AppServe, HealthAnswersBesideSlowClientsAndFramingIsChecked) {
  test::TempDir dir;
  test::ServedApp app = test::start_app_serve(dir.path() / "s.sqlite", dir.path(), 1);
  const std::string prefix = "Corvane app: http://127.0.0.1:";
  ASSERT_EQ(app.lines.rfind(prefix, 0), 0u) << app.lines;
  // std::stoi stops at the first character that is not a digit, so the rest of the start-up text
  // needs no trimming.
  const auto port = static_cast<std::uint16_t>(std::stoi(app.lines.substr(prefix.size())));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  {
    // The 500 connections stay open through the health requests, and this block ends before the
    // framing cases begin.
    test::SlowClients slow(port, 500);
    ASSERT_EQ(slow.fds().size(), 500u);
    // The pause gives the server time to take up the connections, so that the timed requests
    // really compete with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      const std::string answer = test::raw_exchange(port, "GET /health HTTP/1.1\r\n" + host + "\r\n");
      // The limit holds for each request on its own, measured from connecting to the end of the
      // answer.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
      EXPECT_EQ(test::status_line_of(answer), "HTTP/1.0 200 OK");
      EXPECT_NE(answer.find("\"service\":\"corvane\""), std::string::npos);
    }
  }

  // A repeated Host and a bad Content-Length give 400, a chunked body 411 and an unsupported HTTP
  // version 505. Blank lines before the request line are accepted, and the same-site start of the
  // sign-in is refused with 403.
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /health HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", "400"},
      {"GET /health HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "400"},
      {"POST /actions/check-ai HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", "400"},
      {"POST /actions/check-ai HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "411"},
      {"GET /health HTTP/2.0\r\n" + host + "\r\n", "505"},
      {"\r\n\r\nGET /health HTTP/1.1\r\n" + host + "\r\n", "200"},
      {"GET /oauth/youtube/start HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-site\r\n\r\n", "403"},
  };
  for (const auto& c : cases) {
    // The requests go out as raw text, because an ordinary HTTP client would correct such framing
    // or refuse to send it.
    const std::string answer = test::raw_exchange(port, c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 " + c.status + " ")) << c.request << "\n" << test::status_line_of(answer);
    // The header has to be on refusals too, including those made before any page is chosen.
    EXPECT_NE(answer.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << c.request;
  }
  // A form post that waits for "100 Continue" gets it, then its answer.
  const int fd = test::connect_loopback(port);
  const std::string body = "_local_post_token=wrong";
  // Only the header block is sent here. The body is held back until the interim answer arrives,
  // and the announced length must match it exactly.
  test::send_text(fd, "POST /actions/check-ai HTTP/1.1\r\n" + host + "Content-Length: " +
                          std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer has a status line and a blank line and nothing else. It says HTTP/1.1,
  // while the final answer is HTTP/1.0.
  EXPECT_EQ(test::first_bytes(fd, std::chrono::milliseconds(2000)), "HTTP/1.1 100 Continue\r\n\r\n");
  test::send_text(fd, body);
  // The token in the form is wrong, so the post is refused with 403, but only as the final answer
  // after the body was sent.
  EXPECT_EQ(test::status_line_of(test::read_to_close(fd)), "HTTP/1.0 403 Cross-site POST is not allowed");
  ::close(fd);

  app.process.send_signal(SIGINT);
  EXPECT_TRUE(app.process.wait_for(std::chrono::seconds(10)));
}

TEST(AppServe, StartUpLineBracketsAnIpv6Host) {
  test::TempDir dir;
  // The address ::1 is the IPv6 loopback, so the test needs a machine on which that is enabled.
  test::ServedApp app = test::start_app_serve(dir.path() / "s.sqlite", dir.path(), 1, {"--host", "::1"});
  platform::ChildProcess& child = app.process;
  const std::string& out = app.lines;
  // An IPv6 address contains colons itself, so without the brackets the port could not be told
  // from it in a URL. The port number is left unchecked.
  EXPECT_EQ(out.rfind("Corvane app: http://[::1]:", 0), 0u) << out;
  child.send_signal(SIGINT);
  EXPECT_TRUE(child.wait_for(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace corvane::dashboard
