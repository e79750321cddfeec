// Stopping the real service while its short worker renders: the render tool and
// what it started end, the half-written video goes, and the project it left is
// taken back by the next retry.
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/dashboard/service.h"
#include "corvane/live/capture_lease.h"
#include "corvane/platform/interrupt.h"
#include "corvane/platform/process.h"
#include "corvane/shorts/production_owner.h"
#include "corvane/shorts/transcription.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/settings.h"
#include "support/fake_tool.h"
#include "support/process_gone.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::dashboard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Looks for the file every 20 ms. Existence is tested before the deadline, so a path that is
// already there counts even with a limit of zero, and the last sleep can carry the wait about 20
// ms past the limit.
bool appears_within(const fs::path& path, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// std::stol skips the newline that echo writes after the number, and it throws on a file without
// digits, so a missing pid fails the test instead of becoming pid 0.
pid_t pid_in(const fs::path& file) { return static_cast<pid_t>(std::stol(test::read_file(file))); }

TEST(ServiceStop, TerminationEndsTheRenderAndTheRetryTakesTheProjectBack) {
  test::TempDir dir;
  const fs::path db_path = dir / "s.sqlite";
  {
    // The block ends this handle before the service is spawned on the same file.
    store::Db db = store::connect(db_path);
    store::init_db(db);
    store::set_setting(db, "SHORTS_AI_PROVIDER", "rules");
    // The candidate goes in before the project that refers to it. Both are 'selected', and that is
    // enough for the service's short worker to start rendering p1: the test sends no request for
    // it.
    db.execute(
        "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds,"
        " title, data_quality, status, created_at, updated_at)"
        " VALUES ('c1', 'v1', 'viewer_clip', 0, 30, 'T', 'ok', 'selected', 'x', 'x')");
    db.execute(
        "INSERT INTO short_projects (id, candidate_id, twitch_clip_id, source_media_path, status, selected_at,"
        " updated_at) VALUES ('p1', 'c1', 'clip1', 'data/shorts/source/p1.mp4', 'selected', 'x', 'x')");
    db.commit();
  }
  // The row holds a relative media path, which resolves only because the service and the retry
  // both run with this directory as their working directory.
  test::write_file(dir / "data/shorts/source/p1.mp4", "media");
  fs::create_directories(dir / "data/shorts/transcripts");
  shorts::write_transcript_file(
      dir / "data/shorts/transcripts/p1.json",
      {{"provider", "whisper_cpp"},
       {"language", "ja"},
       {"segments", json::array({{{"start", 0.0}, {"end", 3.0}, {"text", "こんにちは"}}})},
       {"text", "こんにちは"}});

  // The render tool writes part of its output, starts a helper of its own and waits.
  test::FakeTool ffmpeg("ffmpeg");
  // The empty loop leaves the last argument, the output path, in out. Without a file named quick
  // the script starts a 60-second sleep, writes that pid, then its own pid, and waits, so tool.pid
  // implies that helper.pid was written. With quick it goes straight on to its reply.
  ffmpeg.run_before_reply(
      "for out in \"$@\"; do :; done\n"
      "/usr/bin/head -c 4096 /dev/zero > \"$out\"\n"
      "if [ ! -f \"$d/quick\" ]; then\n"
      "  sleep 60 & echo $! > \"$d/helper.pid\"\n"
      "  echo $$ > \"$d/tool.pid\"\n"
      "  wait\n"
      "fi\n");
  // The service and the later retry get the same changes, so both run the same fake render tool.
  const platform::EnvChanges env = {{"LOCALAPPDATA", std::nullopt},
                                    {"FFMPEG_PATH", ffmpeg.program().string()},
                                    {"SHORTS_FONT_DIR", dir.path().string()},
                                    {"SHORTS_AI_PROVIDER", "rules"},
                                    {"PATH", "/usr/bin:/bin"}};

  platform::SpawnOptions options;
  // Port 0 lets the system pick a free port. The live monitor and the refresh are switched off,
  // but the short worker is not, since it has to reach the render.
  options.argv = {test::corvane_binary().string(), "--db", db_path.string(), "app", "serve", "--port", "0",
                  "--no-live-monitor", "--no-refresh-on-start", "--refresh-interval-minutes", "0"};
  options.cwd = dir.path();
  options.env = env;
  options.stdout_mode = platform::StdioMode::null;
  options.stderr_mode = platform::StdioMode::pipe;
  platform::ChildProcess service = platform::ChildProcess::spawn(options);
  // The long limit covers service start-up and the worker's way to the render. The helper's pid is
  // written earlier, so a short limit is enough for it.
  ASSERT_TRUE(appears_within(ffmpeg.file("tool.pid"), std::chrono::seconds(30)));
  ASSERT_TRUE(appears_within(ffmpeg.file("helper.pid"), std::chrono::seconds(5)));
  const fs::path partial = dir / "output/shorts/p1.rendering.mp4";
  // The partial video must exist before the signal, or its absence afterwards would prove nothing.
  ASSERT_TRUE(appears_within(partial, std::chrono::seconds(5)));

  service.send_signal(SIGTERM);
  // An empty result means that the service was still running after 20 s. Its helper sleeps for 60
  // s, so ending in time shows that the stop did not simply wait for the render.
  const auto code = service.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 130);
  // From the first pid file on, the limits add up to about 5 + 5 + 20 + 3 + 3 = 36 s. That is less
  // than the helper's 60 s, so it cannot have ended by itself.
  EXPECT_TRUE(test::gone_within(pid_in(ffmpeg.file("tool.pid")), std::chrono::seconds(3)));
  EXPECT_TRUE(test::gone_within(pid_in(ffmpeg.file("helper.pid")), std::chrono::seconds(3)));
  EXPECT_FALSE(fs::exists(partial));
  {
    store::Db db = store::connect(db_path);
    // Stopping leaves the row at 'rendering'; the retry has to start from that state.
    EXPECT_EQ(db.query_value("SELECT status FROM short_projects WHERE id = 'p1'").as_text(), "rendering");
  }

  // The project names a process that is gone: a retry takes it back at once.
  test::write_file(ffmpeg.file("quick"), "");
  // The quick file written just above makes the tool's next run finish at once.
  test::ProgramOptions run;
  run.cwd = dir.path();
  run.env = {env.begin(), env.end()};
  const test::ProgramResult retried = test::run_program(test::corvane_binary(),
                                                        {"--db", db_path.string(), "shorts", "retry", "p1"}, run);
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(retried.out, "short retry: project=p1 status=rendered\n");
  EXPECT_TRUE(fs::exists(dir / "output/shorts/p1.mp4"));
  // The owner file must be gone once the retry has finished with the project.
  EXPECT_FALSE(fs::exists(dir / "data/shorts/production/p1.owner"));

  // A rendered project has nothing to retry, and the command says so.
  const test::ProgramResult again =
      test::run_program(test::corvane_binary(), {"--db", db_path.string(), "shorts", "retry", "p1"}, run);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "error: Short project p1 is rendered; there is nothing to retry.\n");
}

// A termination request or a hang-up closes the capture run the service's
// monitor holds, as a Ctrl-C does, and the service ends with 130.
TEST(ServiceStop, TerminationClosesTheCaptureRunTheServiceOwns) {
  // Each signal gets its own directory, store and child, so a run left by the first round cannot
  // be counted in the second.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    test::TempDir dir;
    const fs::path db_path = dir / "s.sqlite";
    {
      store::Db db = store::connect(db_path);
      store::init_db(db);
      db.commit();
    }
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child inherits the parent's interrupt state, so it starts from a clean one before it
      // installs its own handler.
      platform::reset_interrupt_for_tests();
      platform::install_interrupt_handler();
      ServiceOptions options;
      options.db_path = db_path;
      options.port = 0;
      options.refresh_on_start = false;
      options.refresh_interval_minutes = 0;
      options.short_worker = false;
      options.live_chat = false;
      ServiceOperations ops;
      // Holds a capture run until the stop reaches it.
      ops.monitor_live = [](store::Db& db, const MonitorRequest&) {
        // The claim is made inside the child, which makes the service process the owner of the
        // run.
        live::claim_live_capture_run(db, false, false, 60);
        platform::InterruptPolling polling;
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate stays false, so neither a notification nor a spurious wake-up ends this
        // wait; a stop request on the token does.
        wake.wait(lock, platform::interrupt_token(), [] { return false; });
        // The return below is never reached, but it gives the lambda its json result type.
        throw platform::Interrupted();
        return json::object();
      };
      ops.release_owned_capture_runs = [](store::Db& db, std::string_view reason) {
        live::release_owned_capture_runs(db, reason);
      };
      try {
        // A normal return from serve leads to exit code 0 and fails the test. Both ways out use
        // _exit, so the child does not run the exit handlers it copied from the test program.
        serve(options, ops);
      } catch (const platform::Interrupted&) {
        ::_exit(130);
      }
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    const auto open_runs = [&] {
      store::Db db = store::connect(db_path);
      return db.query_value("SELECT COUNT(*) FROM live_capture_runs WHERE ended_at IS NULL").as_int();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Signalling before the claim would leave no run to close, so the parent first waits until it
    // can see one open.
    while (open_runs() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(open_runs(), 1);
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An unhandled SIGTERM or SIGHUP would kill the child, and WIFEXITED would be false. This
    // tells an orderly stop from that death.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    store::Db db = store::connect(db_path);
    // No id is needed: the store is new in each round and holds just the one run.
    const auto run = db.query_one("SELECT ended_at, stop_reason FROM live_capture_runs");
    ASSERT_TRUE(run);
    EXPECT_TRUE((*run)["ended_at"].text_or_null());
    EXPECT_EQ((*run)["stop_reason"].as_text(), "service_stopped");
  }
}

}  // namespace
}  // namespace corvane::dashboard
