/*
 * Drives the short worker's loop, its recovery and its status report under a clock that moves when
 * a test moves it. run() gives worker_loop the store's path, a pair of shutdown callbacks and
 * scripted steps. The loop's waits arrive in on_wait, where a test reads worker_status(), advances
 * the clock and decides whether to end the loop, while the steps log their name and time. Worker
 * status outlives a single loop, so the fixture resets it around each test, and a second run needs
 * stop set back to false. The recovery tests add owner files and real child processes.
 */
#include "corvane/shorts/short_worker.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "corvane/platform/clock.h"
#include "corvane/platform/process.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/shorts/production_owner.h"
#include "support/fresh_store.h"
#include "support/process_gone.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/scripted_transport.h"
#include "support/stream_rows.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

constexpr std::int64_t kStart = 1767225600LL * 1000000;  // 2026-01-01T00:00:00Z

// Gives expected times in the form the worker reports them: at(300) is 2026-01-01T00:05:00+00:00.
std::string at(double seconds_after_start) {
  return store::utc_iso(store::from_epoch_micros(kStart + static_cast<std::int64_t>(seconds_after_start * 1e6)));
}

// Holds what a loop under test needs. The member order matters: db is a reference obtained from
// store, so store has to be constructed first.
class WorkerTest : public ::testing::Test {
 protected:
  platform::TestClock clock{kStart};
  test::FreshStore store;
  store::Db& db = store.db();
  test::ScriptedTransport http;
  // Atomic because a test may set it inside a running step while the worker's background thread is
  // looking at it.
  std::atomic<bool> stop{false};
  // Called at each wait of the loop with the seconds asked; true ends the loop.
  std::function<bool(double)> on_wait = [](double) { return true; };
  std::vector<std::string> step_calls;

  // The status belongs to the process, not to a loop, so what an earlier test left would otherwise
  // show up in the first reading.
  WorkerTest() { testing::reset_worker_status(); }

  // Two candidates, c1 and c2, for the projects of a test.
  void add_candidates() {
    // Left uncommitted: callers add their projects and commit both together. The commit matters
    // before run(), since the loop gets the store's path and not this handle.
    db.execute("INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds,"
               " end_offset_seconds, title, data_quality, created_at, updated_at)"
               " VALUES ('c1', 'v1', 'chat_peak', 0, 30, 't', 'ok', 'x', 'x'),"
               " ('c2', 'v1', 'chat_peak', 40, 70, 't', 'ok', 'x', 'x')");
  }
  ~WorkerTest() override { testing::reset_worker_status(); }

  // The first callback asks whether to stop, the second stands in for a wait and returns true when
  // the loop should end. Neither sleeps, so an hour of rounds passes at once, and time stands
  // still unless on_wait advances the clock.
  WorkerShutdown shutdown() {
    return {[this] { return stop.load(); },
            [this](double seconds) {
              // A stop set during a cycle ends the loop here without calling on_wait, which the
              // heartbeat test relies on.
              if (stop.load()) return true;
              const bool end = on_wait(seconds);
              // Keeps both callbacks in agreement after on_wait asks for the end.
              if (end) stop = true;
              return end;
            }};
  }

  // Builds a full set of steps that touch neither the network nor the store. A test can replace
  // single steps afterwards, or pass an enrichment result to steer when enrichment comes back.
  CycleSteps steps(json enrichment = {{"enriched", 0}}) {
    auto record = [this](const char* name, json value) {
      // Name and value are captured by copy because the returned step outlives this call and may
      // run in many cycles.
      return [this, name, value](store::Db&, platform::HttpTransport&) {
        // The time comes from the test clock and is cut to whole seconds, so a call at 00:50:15.25
        // is logged as 00:50:15.
        step_calls.push_back(std::string(name) + "@" + store::now_iso());
        return value;
      };
    };
    CycleSteps s;
    // These four return lists, and the cycle reports their lengths as its counts, hence the zeros
    // in the expected result of the first cycle.
    s.collect_metrics = record("metrics", json::array());
    s.refresh_processing = record("processing", json::array());
    s.process_publish = record("publish", json::array());
    s.process_projects = record("projects", json::array());
    s.scan = record("scan", {{"candidate_count", 2}});
    s.enrichment_cleanup = record("cleanup", {{"files_removed", 1}, {"bytes_removed", 10}});
    s.project_audio_cleanup = record("audio", {{"files_removed", 0}, {"bytes_removed", 0}});
    s.enrich = record("enrich", enrichment);
    s.reconcile_cards = record("cards", {{"checked", 0}});
    return s;
  }

  WorkerOptions options(const CycleSteps& s) {
    WorkerOptions o;
    o.transport = &http;
    o.steps = s;
    // Real seconds, not clock seconds: the heartbeat must beat many times within the two seconds
    // that the heartbeat test is ready to poll.
    o.heartbeat_interval_seconds = 0.05;
    return o;
  }

  // Blocks until a shutdown callback returns true, so on_wait has to end the loop at some point.
  void run(const WorkerOptions& o) { worker_loop(store.path().string(), shutdown(), o); }

  std::vector<std::string> calls_of(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& call : step_calls) {
      // The "@" is part of the match, so a step whose name merely begins with the one asked for is
      // not counted.
      if (call.rfind(name + "@", 0) == 0) out.push_back(call.substr(name.size() + 1));
    }
    return out;
  }
};

TEST_F(WorkerTest, TheFirstCycleRunsEverythingAndStoresThreeTimes) {
  json seen;
  // The wait follows the cycle, so the status read here already holds the cycle's result and no
  // current stage. The 15 seconds are the loop's round length, on which the wait counts in the
  // other tests are based.
  on_wait = [&](double seconds) {
    EXPECT_EQ(seconds, 15);
    seen = worker_status();
    return true;
  };
  run(options(steps()));
  for (const char* key : {SHORT_WORKER_LAST_SCAN_AT, SHORT_WORKER_LAST_ENRICHMENT_AT, SHORT_WORKER_LAST_METRICS_AT}) {
    EXPECT_EQ(store::get_setting(db, key), "2026-01-01T00:00:00+00:00") << key;
  }
  EXPECT_EQ(seen["status"], "running");
  EXPECT_TRUE(seen["current_stage"].is_null());
  EXPECT_EQ(seen["last_scan_at"], "2026-01-01T00:00:00+00:00");
  // Enrichment returned nothing but "enriched", and the counters it left out appear as null, not
  // 0, so that unknown is not mistaken for none.
  EXPECT_EQ(seen["last_result"], json({{"projects_processed", 0},
                                       {"publish_jobs_processed", 0},
                                       {"processing_jobs_checked", 0},
                                       {"candidate_count", 2},
                                       {"candidates_enriched", 0},
                                       {"candidate_already_transcribed", nullptr},
                                       {"candidate_without_clip_source", nullptr},
                                       {"candidate_terminal_transcription_failures", nullptr},
                                       {"candidate_transcription_retry_waiting", nullptr},
                                       {"enrichment_files_cleaned", 1},
                                       {"enrichment_bytes_cleaned", 10},
                                       {"project_audio_files_cleaned", 0},
                                       {"project_audio_bytes_cleaned", 0},
                                       {"metric_jobs_checked", 0},
                                       {"deferred_for_live_stream", false}}));
  const json after = worker_status();
  EXPECT_EQ(after["status"], "stopped");
  EXPECT_FALSE(after["running"]);
}

// Checks the restored schedule first, then lets the loop run on it, so the scan has to wait for
// its stored time while metrics and enrichment start at once.
TEST_F(WorkerTest, SchedulesComeBackOnTheirIntervals) {
  // The last scan 10 minutes ago; a metrics time in the future counts as never run.
  store::set_setting(db, SHORT_WORKER_LAST_SCAN_AT, "2025-12-31T23:50:00.5+00:00");
  store::set_setting(db, SHORT_WORKER_LAST_METRICS_AT, "2026-01-02T00:00:00+00:00");
  const json schedule = restore_worker_schedule(db);
  // The last time is handed back as it was stored, and the next one is an hour later, written with
  // six digits of fraction.
  EXPECT_EQ(schedule["scan"], json({{"last_at", "2025-12-31T23:50:00.5+00:00"},
                                    {"next_at", "2026-01-01T00:50:00.500000+00:00"}}));
  EXPECT_EQ(schedule["metrics"]["next_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(schedule["metrics"]["last_at"].is_null());
  // The scan's time is the latest usable one. The metrics time lies in the future and is ignored
  // here too.
  EXPECT_EQ(schedule["last_cycle_at"], "2025-12-31T23:50:00.5+00:00");

  clock.advance_seconds(0.25);  // the schedule keeps the fraction of a second
  // 242 waits of 15 seconds move the clock 3630 seconds, to 01:00:30.25, just past the fifth
  // metrics run.
  int waits = 0;
  on_wait = [&](double seconds) {
    clock.advance_seconds(seconds);
    return ++waits == 60 * 4 + 2;  // one hour and a half
  };
  run(options(steps({{"enriched", 1}})));
  // Enrichment that transcribed comes back after a minute; the scan at the first round after 00:50:00.5.
  EXPECT_EQ(calls_of("scan"), std::vector<std::string>({"2026-01-01T00:50:15+00:00"}));
  const auto enrich = calls_of("enrich");
  // Stops the test before the indexing below if enrichment ran too rarely.
  ASSERT_GE(enrich.size(), 3u);
  EXPECT_EQ(enrich[0], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(enrich[1], "2026-01-01T00:01:00+00:00");
  EXPECT_EQ(calls_of("metrics"),
            std::vector<std::string>({"2026-01-01T00:00:00+00:00", "2026-01-01T00:15:00+00:00",
                                      "2026-01-01T00:30:00+00:00", "2026-01-01T00:45:00+00:00",
                                      "2026-01-01T01:00:00+00:00"}));
  // The stored time keeps the fraction that the log drops, so the next interval is counted from
  // the exact moment.
  EXPECT_EQ(store::get_setting(db, SHORT_WORKER_LAST_SCAN_AT), "2026-01-01T00:50:15.250000+00:00");
}

TEST_F(WorkerTest, ALiveCaptureDefersEveryCycle) {
  // A stream row together with a capture run that has no end is what the worker takes for a live
  // capture.
  test::StreamRow stream;
  stream.id = "live1";
  stream.started_at = "2025-12-31T23:00:00+00:00";
  test::insert_stream(db, stream);
  db.execute(
      "INSERT INTO live_capture_runs (id, stream_id, started_at, source_name) VALUES ('run1', 'live1', ?, 'x')",
      {"2025-12-31T23:00:00+00:00"});
  db.commit();
  std::vector<std::string> cycles;
  int waits = 0;
  on_wait = [&](double seconds) {
    const json status = worker_status();
    // Most rounds run no cycle and show the old time again, so an entry is added just when the
    // time changes.
    if (status["last_cycle_at"].is_string() && (cycles.empty() || cycles.back() != status["last_cycle_at"])) {
      cycles.push_back(status["last_cycle_at"]);
      EXPECT_TRUE(status["last_result"]["deferred_for_live_stream"]);
    }
    clock.advance_seconds(seconds);
    return ++waits == 61;  // 15 minutes
  };
  run(options(steps()));
  // A deferred cycle comes back after five minutes, not at the next round. The 61 waits reach
  // second 900 and leave the clock at 915, where the second half of the test begins.
  EXPECT_EQ(cycles, std::vector<std::string>({at(0), at(300), at(600), at(900)}));
  EXPECT_TRUE(step_calls.empty());
  // Deferring must not store a time, or work that was skipped would count as done for its whole
  // interval.
  EXPECT_FALSE(store::get_setting(db, SHORT_WORKER_LAST_SCAN_AT));
  EXPECT_FALSE(store::get_setting(db, SHORT_WORKER_LAST_METRICS_AT));

  // A selected project asks for a cycle at every round, which still does nothing.
  db.execute("INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds,"
             " end_offset_seconds, title, data_quality, created_at, updated_at)"
             " VALUES ('c1', 'v1', 'chat_peak', 0, 30, 't', 'ok', 'x', 'x')");
  db.execute("INSERT INTO short_projects (id, candidate_id, status, selected_at, updated_at)"
             " VALUES ('p1', 'c1', 'selected', 'x', 'x')");
  db.commit();
  EXPECT_TRUE(immediate_work_pending(db));
  cycles.clear();
  waits = 0;
  // Without this the first wait of the second loop would end it before on_wait is called.
  stop = false;
  on_wait = [&](double seconds) {
    cycles.push_back(worker_status()["last_cycle_at"]);
    clock.advance_seconds(seconds);
    return ++waits == 3;
  };
  run(options(steps()));
  // One cycle per round, 15 seconds apart, instead of one in five minutes.
  EXPECT_EQ(cycles, std::vector<std::string>({at(915), at(930), at(945)}));
  EXPECT_TRUE(step_calls.empty());
}

// The publish step throws in the first cycle and succeeds in the next. The exception must stay
// inside the loop, show up in the status and shorten the way to the next attempt.
TEST_F(WorkerTest, AFailedCycleKeepsItsErrorAndComesBackAfterAMinute) {
  CycleSteps s = steps();
  int failures = 1;
  s.process_publish = [&](store::Db&, platform::HttpTransport&) -> json {
    // Logged before the throw, so the failed attempt is recorded as well.
    step_calls.push_back("publish@" + store::now_iso());
    if (failures-- > 0) throw std::runtime_error("upload exploded");
    return json::array();
  };
  std::vector<json> seen;
  // Five waits cover the rounds at 0, 15, 30, 45 and 60 seconds. The first cycle fails at 0 and
  // the second runs at 60, so seen[4] is the status after the recovery.
  int waits = 0;
  on_wait = [&](double seconds) {
    seen.push_back(worker_status());
    clock.advance_seconds(seconds);
    return ++waits == 5;
  };
  run(options(s));
  EXPECT_EQ(seen[0]["last_error"], "upload exploded");
  EXPECT_EQ(seen[0]["status"], "running");
  EXPECT_EQ(calls_of("projects").size(), 1u);  // the later steps did not run in the failed cycle
  // The scan was due at 0 but was not reached. It runs in the cycle at 60, which shows that the
  // failure did not use up its turn.
  EXPECT_EQ(calls_of("scan"), std::vector<std::string>({at(60)}));
  // A successful cycle clears the error of the one before it.
  EXPECT_TRUE(seen[4]["last_error"].is_null());
  EXPECT_TRUE(store::get_setting(db, SHORT_WORKER_LAST_SCAN_AT).has_value());
}

// Health has two parts: the age of the heartbeat and, inside a cycle, the age of the stage. A
// fresh heartbeat must not hide a stage that has run too long, and a long stage within its limit
// must not be called stalled.
TEST_F(WorkerTest, HeartbeatAndStageHealth) {
  json at90, at91;
  // Nothing beats during a wait, so the age grows with the clock: 90 seconds are still accepted
  // and 91 are not.
  on_wait = [&](double) {
    clock.advance_seconds(90);
    at90 = worker_status();
    clock.advance_seconds(1);
    at91 = worker_status();
    // A limit of 0 is raised to one second.
    EXPECT_EQ(worker_status(0)["stale_after_seconds"], 1);
    return true;
  };
  WorkerOptions o = options(steps());
  // Refers to the steps inside the options, so the replacement below reaches the loop without
  // being copied back.
  CycleSteps& s = *o.steps;
  json legitimate_cycle, long_cycle, stopping;
  s.reconcile_cards = [&](store::Db&, platform::HttpTransport&) -> json {
    // The heartbeat thread runs on real time while the clock stands still, so the test has to
    // poll. It gives up after 400 tries of 5 ms, about two seconds, and returns the last status,
    // so a missing beat shows up as failed expectations and not as a hang.
    auto until = [&](const std::function<bool(const json&)>& test) {
      for (int i = 0; i < 400; ++i) {
        json status = worker_status();
        if (test(status)) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return worker_status();
    };
    // Every media step at its own limit is still a healthy cycle.
    clock.advance_seconds(SHORT_WORKER_LONGEST_MEDIA_SECONDS);
    // After the jump the heartbeat looks as old as the jump until the thread beats again. An age
    // of 0 proves that it did, while the stage keeps its age.
    legitimate_cycle = until([](const json& st) { return st["heartbeat_age_seconds"] == 0; });
    // Brings the stage to one second past its limit: 5820 + (9420 - 5820 + 1) = 9421.
    clock.advance_seconds(SHORT_WORKER_CYCLE_TIMEOUT_SECONDS - SHORT_WORKER_LONGEST_MEDIA_SECONDS + 1);
    long_cycle = until([](const json& st) { return st["heartbeat_age_seconds"] == 0; });
    // Requested while the step is still running. The stage name has to change before the step
    // returns, so that a slow shutdown is visible.
    stop = true;
    stopping = until([](const json& st) { return st["current_stage"] == "short-worker-cycle-stopping"; });
    return json::object();
  };
  run(o);
  EXPECT_EQ(legitimate_cycle["stage_age_seconds"], 5820);
  EXPECT_TRUE(legitimate_cycle["stage_healthy"]);
  EXPECT_EQ(legitimate_cycle["status"], "running");
  EXPECT_EQ(long_cycle["current_stage"], "short-worker-cycle");
  EXPECT_EQ(long_cycle["heartbeat_age_seconds"], 0);
  EXPECT_EQ(long_cycle["stage_age_seconds"], 9421);
  EXPECT_FALSE(long_cycle["stage_healthy"]);
  EXPECT_EQ(long_cycle["status"], "stalled");
  EXPECT_EQ(stopping["current_stage"], "short-worker-cycle-stopping");
  EXPECT_TRUE(at90.is_null()) << "the shutdown during the cycle ends the loop without another wait";

  // Between cycles only the heartbeat counts.
  stop = false;
  // Puts back plain steps, since the polling step would move the clock and stop the loop again.
  o.steps = steps();
  run(o);
  EXPECT_EQ(at90["status"], "running");
  EXPECT_EQ(at90["heartbeat_age_seconds"], 90);
  EXPECT_EQ(at91["status"], "stalled");
  EXPECT_EQ(worker_status()["status"], "stopped");
}

// With no recorded owner the age of a row decides. Against the clock's midnight, the first project
// is two hours old and the second ten minutes.
TEST_F(WorkerTest, RecoveryRepairsOnlyStaleWork) {
  add_candidates();
  db.execute("INSERT INTO short_projects (id, candidate_id, status, selected_at, updated_at) VALUES"
             " ('old', 'c1', 'transcribing', 'x', '2025-12-31T22:00:00+00:00'),"
             " ('new', 'c2', 'rendering', 'x', '2025-12-31T23:50:00+00:00')");
  // A time that cannot be read counts as stale, so such a job is repaired and does not stay in
  // uploading.
  db.execute("INSERT INTO short_publish_jobs (id, project_id, platform, status, created_at, updated_at) VALUES"
             " ('j1', 'new', 'youtube', 'uploading', 'x', 'unreadable')");
  db.commit();

  // A shutdown during the start delay ends the loop before any repair.
  WorkerOptions o = options(steps());
  o.startup_delay_seconds = 30;
  json guarded;
  // The loop's first wait is the start delay. Ending it here shows in the status which stage
  // guards the start.
  on_wait = [&](double seconds) {
    EXPECT_EQ(seconds, 30);
    guarded = worker_status();
    return true;
  };
  run(o);
  EXPECT_EQ(guarded["current_stage"], "startup_guard");
  EXPECT_EQ(guarded["stage_timeout_seconds"], 90);
  // The stale project is untouched, so the repair comes after the delay and not before it.
  EXPECT_EQ(db.query_value("SELECT status FROM short_projects WHERE id = 'old'").as_text(), "transcribing");

  // Called directly, without the loop, to get at the counts of repaired rows.
  EXPECT_EQ(recover_interrupted(db), json({{"projects", 1}, {"publish_jobs", 1}}));
  auto project = db.query_one("SELECT status, error, updated_at FROM short_projects WHERE id = 'old'");
  EXPECT_EQ((*project)["status"].as_text(), "blocked");
  EXPECT_EQ((*project)["error"].as_text(), MSG_PROJECT_INTERRUPTED);
  EXPECT_EQ((*project)["updated_at"].as_text(), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(db.query_value("SELECT status FROM short_projects WHERE id = 'new'").as_text(), "rendering");
  auto job = db.query_one("SELECT status, error FROM short_publish_jobs WHERE id = 'j1'");
  // An interrupted upload gets a status of its own and is not marked blocked as a project is.
  EXPECT_EQ((*job)["status"].as_text(), "remote_state_unknown");
  EXPECT_EQ((*job)["error"].as_text(), MSG_UPLOAD_INTERRUPTED);
}

// A recorded owner decides at once: what a gone process left is taken back with
// its half-written render; a preparation whose process still runs is left alone.
TEST_F(WorkerTest, RecoveryTakesBackAtOnceWhatAGoneProcessLeft) {
  // Owner files and renders are found by relative paths, so the working directory has to be the
  // test's own folder before any of them is touched.
  test::ScopedCwd cwd{store.dir()};
  add_candidates();
  // The ages point the wrong way on purpose: the project to be taken back is one minute old, and
  // the one to be left alone is four hours old. By age alone both results would be reversed.
  db.execute("INSERT INTO short_projects (id, candidate_id, status, selected_at, updated_at) VALUES"
             " ('gone', 'c1', 'rendering', 'x', '2025-12-31T23:59:00+00:00'),"
             " ('alive', 'c2', 'transcribing', 'x', '2025-12-31T20:00:00+00:00')");
  db.commit();
  record_production_owner("alive");
  // This process's id with a start time that is not its own: a later process.
  test::write_file("data/shorts/production/gone.owner",
                   json({{"pid", static_cast<long long>(::getpid())}, {"process_token", "1"}}).dump());
  test::write_file("output/shorts/gone.rendering.mp4", "half");
  // The process id alone is not enough: it exists in both records, and the start token tells the
  // two apart.
  EXPECT_EQ(production_owner_state("gone"), OwnerState::gone);
  EXPECT_EQ(production_owner_state("alive"), OwnerState::running);

  EXPECT_EQ(recover_interrupted(db), json({{"projects", 1}, {"publish_jobs", 0}}));
  EXPECT_EQ(db.query_value("SELECT status FROM short_projects WHERE id = 'gone'").as_text(), "blocked");
  EXPECT_EQ(db.query_value("SELECT status FROM short_projects WHERE id = 'alive'").as_text(), "transcribing");
  EXPECT_FALSE(std::filesystem::exists("output/shorts/gone.rendering.mp4"));
  // Taking a project back also removes its owner record, so a later look finds no owner rather
  // than a gone one.
  EXPECT_EQ(production_owner_state("gone"), OwnerState::unknown);
  clear_production_owner("alive");
}

// Every cycle takes back a preparation whose process is gone, and ends first the
// tools that process recorded (here a group whose leader ended and left a member
// running); a recorded id that now names another process is left alone.
TEST_F(WorkerTest, EveryCycleTakesBackWhatAGoneProcessLeftAndEndsItsTools) {
  test::ScopedCwd cwd{store.dir()};
  add_candidates();
  db.execute("INSERT INTO short_projects (id, candidate_id, status, selected_at, updated_at) VALUES"
             " ('gone', 'c1', 'rendering', 'x', '2025-12-31T23:59:00+00:00'),"
             " ('alive', 'c2', 'rendering', 'x', '2025-12-31T23:59:00+00:00')");
  db.commit();

  // A tool group as a render leaves it: the leader is gone, its child still runs.
  platform::SpawnOptions spawn;
  // The shell starts the sleep in the background, prints its id and exits, which is how the test
  // learns the id of a process it did not spawn itself.
  spawn.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; exit 0"};
  spawn.stdout_mode = platform::StdioMode::pipe;
  platform::ChildProcess leader = platform::ChildProcess::spawn(spawn);
  const pid_t group = leader.pid();
  // Read before wait(), because the start time can no longer be looked up once the leader has been
  // reaped.
  const auto leader_ticks = platform::process_start_ticks(group);
  ASSERT_TRUE(leader_ticks);
  char buffer[32] = {};
  // Blocks until the shell has printed the id. One byte is held back so that the zeroed buffer
  // stays terminated for stol.
  ASSERT_GT(::read(leader.stdout_fd(), buffer, sizeof buffer - 1), 0);
  const pid_t member = static_cast<pid_t>(std::stol(buffer));
  // Reaps the leader, so that from here on the group exists through its remaining member alone.
  EXPECT_EQ(leader.wait(), 0);
  // A running process whose recorded start time is not its own: an id taken again.
  platform::ChildProcess stranger = platform::ChildProcess::spawn({.argv = {"/bin/sleep", "30"}});

  // The first entry has the leader's true start time and the second a false one. The recovery must
  // end the first group and spare the second process, though both ids are in the same record.
  const json tools = json::array({{{"pid", group}, {"start_ticks", *leader_ticks}},
                                  {{"pid", stranger.pid()}, {"start_ticks", 1}}});
  test::write_file("data/shorts/production/gone.owner",
                   json({{"pid", static_cast<long long>(::getpid())}, {"process_token", "1"},
                         {"session", static_cast<long long>(::getsid(0))}, {"tools", tools}})
                       .dump());
  // Written by the real function, so this project belongs to the running test process and must
  // survive the cycle.
  record_production_owner("alive");
  test::write_file("output/shorts/gone.rendering.mp4", "half");

  // The cycle of `shorts worker`: not the loop's start-up recovery.
  const json result = run_cycle(db, http, false, false, false, steps());
  EXPECT_FALSE(result["deferred_for_live_stream"]);
  const auto row = db.query_one("SELECT status, error FROM short_projects WHERE id = 'gone'");
  EXPECT_EQ((*row)["status"].as_text(), "blocked");
  EXPECT_EQ((*row)["error"].as_text(), MSG_PROJECT_INTERRUPTED);
  EXPECT_EQ(db.query_value("SELECT status FROM short_projects WHERE id = 'alive'").as_text(), "rendering");
  // Ending a process takes a moment, so up to three seconds are allowed. This check comes before
  // the one on the stranger, which gives a wrongly sent signal time to show.
  EXPECT_TRUE(test::gone_within(member, std::chrono::seconds(3)));
  EXPECT_FALSE(test::gone_within(stranger.pid(), std::chrono::milliseconds(200)));
  EXPECT_FALSE(std::filesystem::exists("output/shorts/gone.rendering.mp4"));
  EXPECT_EQ(production_owner_state("gone"), OwnerState::unknown);
  // The spared process is the test's own to end, and wait() reaps it after the kill.
  stranger.kill(platform::KillScope::process);
  stranger.wait();
  clear_production_owner("alive");
}

}  // namespace
}  // namespace corvane::shorts
