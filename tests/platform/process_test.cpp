/*
 * Runs small helper programs through the process layer and checks what reaches the child, what
 * comes back and what remains afterwards. The tests cover blocking runs with captured output,
 * children that are spawned and handled step by step, and detached programs. Many helpers write
 * the pid of a process they start to stdout or a file, which lets a test look for survivors after
 * a timeout, an interrupt or the death of a parent. Interrupt and shutdown state is shared by the
 * whole test program, so tests that set it must also reset it.
 */
#include "corvane/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "corvane/platform/interrupt.h"
#include "support/temp_dir.h"
#include "support/process_gone.h"

namespace corvane::platform {
namespace {

using nlohmann::json;

const std::string kHelper = std::string(CORVANE_BINARY_DIR) + "/test-programs/corvane_test_helper";

// Puts the helper's path in front of the arguments and runs it to its end. The options are taken
// by value because argv is replaced here; any argv set by the caller is lost.
RunResult run_helper(std::vector<std::string> args, RunOptions options = {}) {
  options.argv = {kHelper};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return run_process(options);
}

using test::gone_within;

TEST(ProcessTest, ArgumentsEnvironmentAndFolderArriveUnchanged) {
  test::TempDir dir;
  // Quotes, dollar signs, backquotes, a star, a line break and an empty string would all change if
  // a shell came between. They must arrive as separate, untouched arguments.
  const std::vector<std::string> args = {
      "info", "two words", "\"double\" and 'single'", "", "$HOME `id` ; | &&", "配信 タイトル", "-", "a\nb", "*"};
  RunOptions options;
  options.cwd = dir.path();
  // A value sets the variable in the child and nullopt removes it. The second name is set in this
  // process just before the run, so its absence in the child proves the removal.
  options.env = {{"CORVANE_TEST_SET", "a value=with equals"}, {"CORVANE_TEST_UNSET", std::nullopt}};
  ::setenv("CORVANE_TEST_UNSET", "present", 1);
  RunResult result = run_helper(args, options);
  ::unsetenv("CORVANE_TEST_UNSET");
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  const json doc = json::parse(result.stdout_text);
  std::vector<std::string> expected = {kHelper};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(doc["args"].get<std::vector<std::string>>(), expected);
  // The child reports its real folder, so the temporary path is resolved too, in case it leads
  // through a symbolic link.
  EXPECT_EQ(std::filesystem::path(doc["cwd"].get<std::string>()), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(doc["env"]["CORVANE_TEST_SET"], "a value=with equals");
  EXPECT_FALSE(doc["env"].contains("CORVANE_TEST_UNSET"));
  EXPECT_TRUE(doc["env"].contains("PATH"));  // the rest of the environment is kept
}

TEST(ProcessTest, ProgramIsLookedUpOnTheChildsPath) {
  RunOptions options;
  options.argv = {"corvane_test_helper", "exit", "4"};
  // The first folder does not exist, so the search must go on to the second. The program is found
  // only through the PATH given for the child.
  options.env = {{"PATH", "/nonexistent:" + std::string(CORVANE_BINARY_DIR) + "/test-programs"}};
  EXPECT_EQ(run_process(options).exit_code, 4);
  EXPECT_TRUE(find_program("sh"));
  EXPECT_EQ(find_program("corvane-no-such-program"), std::nullopt);
  // A name that contains a slash is taken as a path and not searched for.
  EXPECT_EQ(find_program(kHelper), std::filesystem::path(kHelper));
  test::TempDir dir;
  test::write_file(dir / "plain", "data");
  std::filesystem::permissions(dir / "plain", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(find_program((dir / "plain").string()), std::nullopt);  // not executable
  EXPECT_EQ(find_program("plain", dir.path().string()), std::nullopt);
  // The folder has execute permission, yet only a regular file counts as a program.
  EXPECT_EQ(find_program("test-programs", CORVANE_BINARY_DIR), std::nullopt);  // a folder
}

TEST(ProcessTest, StartFailuresAreClearErrors) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    std::string message_part;
  };
  // The three failures share ENOENT, so the message has to tell a missing program from a missing
  // working folder.
  const Case cases[] = {
      {{"corvane-no-such-program"}, std::nullopt, "cannot start \"corvane-no-such-program\": program not found"},
      {{(dir.path() / "missing").string()}, std::nullopt, "program not found"},
      {{kHelper}, dir.path() / "no-folder", "working folder"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.argv = c.argv;
    options.cwd = c.cwd;
    try {
      run_process(options);
      ADD_FAILURE() << "started " << c.argv[0];
    } catch (const ProcessStartError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      EXPECT_EQ(e.error_code(), ENOENT);
    }
  }
  // An empty argv is a caller's mistake and gives a ValueError, not a failure to start.
  EXPECT_THROW(run_process(RunOptions{}), ValueError);
}

TEST(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::optional<int> signal;
  };
  // A normal exit gives its code and no signal. Death by signal n gives the code -n and the signal
  // itself, so 9 becomes -9 and cannot be mistaken for exit code 9.
  const Case cases[] = {
      {{"exit", "0"}, 0, std::nullopt},
      {{"exit", "3"}, 3, std::nullopt},
      {{"exit", "255"}, 255, std::nullopt},
      {{"signal", "9"}, -9, 9},
      {{"signal", "15"}, -15, 15},
      {{"signal", "13"}, -13, 13},  // SIGPIPE is back to its default in the child
  };
  for (const auto& c : cases) {
    const RunResult result = run_helper(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[1];
    EXPECT_EQ(result.signal, c.signal) << c.args[1];
    EXPECT_FALSE(result.timed_out);
  }
  const RunResult result = run_helper({"exit", "1"});
  EXPECT_EQ(result.stdout_text, "out");
  EXPECT_EQ(result.stderr_text, "err");
}

TEST(ProcessTest, LargeInputAndOutputDoNotDeadlock) {
  // Two MiB is far more than a pipe holds. Writing all the input before reading any output would
  // block both sides: the child on its full stdout, the parent on the child's full stdin.
  std::string input(2u << 20, '\0');
  // Each step moves 15 letters on, since 7919 % 26 is 15: the text starts a, p, e. A lost or
  // swapped piece is therefore likely to show, which a single repeated letter would hide.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + (i * 7919) % 26);
  RunOptions options;
  options.input = input;
  // Turns a deadlock into a failed check and not a test that hangs.
  options.timeout_seconds = 30;
  const RunResult result = run_helper({"echo"}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text.size(), input.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2 MiB.
  EXPECT_TRUE(result.stdout_text == input);
  EXPECT_EQ(result.stderr_text, "read " + std::to_string(input.size()));
}

TEST(ProcessTest, ChildThatIgnoresItsInputDoesNotBreakTheWriter) {
  RunOptions options;
  // The child exits without reading, so most of these 4 MiB meet a closed pipe. The write then
  // fails with EPIPE or raises SIGPIPE, and neither may end this process or spoil the result.
  options.input = std::string(4u << 20, 'x');
  const RunResult result = run_helper({"exit", "0"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, "out");
}

TEST(ProcessTest, OutputCapsKeepTheHeadOfStdoutAndTheTailOfStderr) {
  RunOptions options;
  options.max_stderr_bytes = 1000;
  const RunResult err = run_helper({"stderr", "100000"}, options);
  EXPECT_EQ(err.stderr_text, std::string(1000, 'e'));
  EXPECT_TRUE(err.stderr_truncated);

  RunOptions echo;
  echo.input = "0123456789abcdef";
  // Of 16 bytes the first 10 are kept. The rest is still read and dropped, so the child can finish
  // and exit with 0.
  echo.max_stdout_bytes = 10;
  const RunResult out = run_helper({"echo"}, echo);
  EXPECT_EQ(out.stdout_text, "0123456789");
  EXPECT_TRUE(out.stdout_truncated);
  EXPECT_EQ(out.exit_code, 0);

  RunOptions discard;
  discard.capture_stdout = false;
  discard.capture_stderr = false;
  const RunResult none = run_helper({"exit", "0"}, discard);
  // The helper does write to both streams, as the exit code test shows; uncaptured output is
  // simply left empty.
  EXPECT_EQ(none.stdout_text, "");
  EXPECT_EQ(none.stderr_text, "");
}

TEST(ProcessTest, TimeOutKillsTheWholeGroup) {
  RunOptions options;
  options.timeout_seconds = 0.5;
  // The helper starts a child of its own and prints that child's pid. Killing only the helper
  // would leave the grandchild asleep for 30 s.
  const RunResult result = run_helper({"grandchild", "30"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_LT(result.elapsed_seconds, 5.0);
  // Output captured before the kill is still returned after a timeout, which is how the pid gets
  // here.
  const pid_t grandchild = static_cast<pid_t>(std::stol(result.stdout_text));
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(3)));
  EXPECT_TRUE(gone_within(result.pid, std::chrono::seconds(1)));
}

TEST(ProcessTest, TimeOutOfTheSingleProcessLeavesItsChildren) {
  RunOptions options;
  options.timeout_seconds = 0.3;
  options.kill_scope = KillScope::process;
  options.output_grace_seconds = 0.2;  // the grandchild keeps the outputs open
  const RunResult result = run_helper({"grandchild", "30"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_LT(result.elapsed_seconds, 5.0);
  const pid_t grandchild = static_cast<pid_t>(std::stol(result.stdout_text));
  // With the process scope the grandchild must survive, so the test has to kill it by hand
  // afterwards.
  EXPECT_FALSE(gone_within(grandchild, std::chrono::milliseconds(100)));
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(3)));
}

TEST(ProcessTest, EndlessOutputIsCappedAndStillTimesOut) {
  RunOptions options;
  options.timeout_seconds = 0.3;
  // The cap of 1 MiB limits what is kept, not how long the child runs. The flood goes on being
  // read until the timeout, so reaching the cap must not end the run early.
  options.max_stdout_bytes = 1u << 20;
  const RunResult result = run_helper({"flood"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.stdout_text.size(), 1u << 20);
  EXPECT_TRUE(result.stdout_truncated);
  EXPECT_LT(result.elapsed_seconds, 5.0);
}

TEST(ProcessTest, FinishingInTimeIsNotATimeOut) {
  RunOptions options;
  options.timeout_seconds = 20;
  const RunResult result = run_helper({"sleep", "0.05"}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
}

TEST(ProcessTest, InterruptKillsTheGroupAndThrows) {
  test::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  // The interrupt flag belongs to the whole program. It is cleared before the run so that an older
  // request cannot end it early, and again afterwards so that later tests can start programs.
  reset_interrupt_for_tests();
  std::thread interrupter([&] {
    // Waits for the real program to be up; the test clock cannot drive it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Interrupting before the grandchild exists would prove nothing about the group. The 10 s
    // bound keeps a failed start from looping for ever.
    while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    request_interrupt();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_helper({"grandchild", "30", pid_file.string()}), Interrupted);
  // Joined before the reset, otherwise a late request could set the flag again for the next test.
  interrupter.join();
  reset_interrupt_for_tests();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  EXPECT_TRUE(gone_within(static_cast<pid_t>(std::stol(test::read_file(pid_file))), std::chrono::seconds(3)));
}

// A stop of the whole program ends what every thread started, group and all,
// and leaves detached programs alone.
TEST(ProcessTest, EndingChildProcessesStopsEveryRunningToolAndItsGroup) {
  test::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  // Started outside the tracked children: it must be missing from the count below and survive the
  // shutdown.
  const pid_t detached = start_detached({kHelper, "sleep", "30"});
  SpawnOptions spawn;
  spawn.argv = {kHelper, "sleep", "30"};
  ChildProcess watched = ChildProcess::spawn(spawn);
  // A plain bool is enough, because it is read only after join().
  bool interrupted = false;
  std::thread runner([&] {
    try {
      run_helper({"grandchild", "30", pid_file.string()});
    } catch (const Interrupted&) {
      interrupted = true;
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  // The runner's child is tracked once its spawn returns, which can be a moment after
  // its own child wrote the file.
  while (testing::tracked_child_count() < 2u && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The two are the watched child and the runner's helper. The grandchild is not tracked itself
  // and has to end with its group.
  EXPECT_EQ(testing::tracked_child_count(), 2u);

  const auto started = std::chrono::steady_clock::now();
  end_child_processes(3.0);
  // The runner's blocking call ends by throwing Interrupted, so this join returns soon and not
  // after the helper's 30 s.
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(gone_within(static_cast<pid_t>(std::stol(test::read_file(pid_file))), std::chrono::seconds(3)));
  // SIGTERM was enough for this child, so it was asked to end and not killed outright.
  EXPECT_EQ(watched.wait_for(std::chrono::seconds(3)), -SIGTERM);
  EXPECT_EQ(testing::tracked_child_count(), 0u);
  // Nothing new starts once the program stops.
  EXPECT_THROW(run_helper({"exit", "0"}), Interrupted);
  // Lifts the refusal to start programs, which would otherwise hold for all later tests in this
  // process.
  testing::reset_child_processes_ending();
  EXPECT_EQ(run_helper({"exit", "0"}).exit_code, 0);

  EXPECT_FALSE(gone_within(detached, std::chrono::milliseconds(50)));
  ::kill(detached, SIGKILL);
}

const std::string kSpawner = std::string(CORVANE_BINARY_DIR) + "/test-programs/corvane_test_spawner";

// The id a tool wrote to `file`, once it is there.
std::optional<pid_t> written_pid(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    long long pid = 0;
    // The file can exist before its number is written. A failed read or a zero counts as not there
    // yet and is tried again.
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// A tool ends when the program that started it dies, however it dies (kill -9
// leaves no time to end anything).
TEST(ProcessTest, AToolEndsWithTheProgramThatStartedIt) {
  test::TempDir dir;
  SpawnOptions options;
  options.argv = {kSpawner, "hold", (dir / "tool.pid").string(), "30"};
  ChildProcess spawner = ChildProcess::spawn(options);
  const auto tool = written_pid(dir / "tool.pid", std::chrono::seconds(10));
  ASSERT_TRUE(tool);
  // The tool must be alive while its starter lives, or its later absence would prove nothing.
  EXPECT_FALSE(gone_within(*tool, std::chrono::milliseconds(100)));
  // Only the spawner gets the signal, and SIGKILL leaves it no chance to clean up, so the tool has
  // to end by other means.
  spawner.send_signal(SIGKILL);
  spawner.wait();
  EXPECT_TRUE(gone_within(*tool, std::chrono::seconds(3)));
  if (!gone_within(*tool, std::chrono::milliseconds(0))) ::kill(*tool, SIGKILL);
}

// The parent-death signal is set in the child after it started: a parent that
// died before that is caught by the check of who the parent is, and the tool
// never runs.
TEST(ProcessTest, AToolWhoseParentDiedBeforeItStartedDoesNotRun) {
  test::TempDir dir;
  SpawnOptions options;
  options.argv = {kSpawner, "late", (dir / "tool.pid").string(), "30"};
  ChildProcess spawner = ChildProcess::spawn(options);
  // The spawner dies by SIGKILL in this mode, before its tool gets to run.
  EXPECT_EQ(spawner.wait(), -SIGKILL);
  // Here the full wait is the normal case: the test passes when no pid appears within 1.5 s.
  const auto tool = written_pid(dir / "tool.pid", std::chrono::milliseconds(1500));
  EXPECT_FALSE(tool) << "the tool ran after its parent was gone";
  if (tool) ::kill(*tool, SIGKILL);
}

// A watch hears of every program its thread starts, detached ones aside.
TEST(ProcessTest, StartedProgramsAreToldToTheThreadsWatch) {
  std::vector<pid_t> seen;
  {
    StartedProgramWatch watch([&seen](pid_t pid) { seen.push_back(pid); });
    const RunResult first = run_helper({"exit", "0"});
    {
      // While it lives, the inner watch takes the place of the outer one, so this run's pid is
      // absent from seen. Its exception is swallowed and the program still runs to its end.
      StartedProgramWatch inner([](pid_t) { throw std::runtime_error("ignored"); });
      EXPECT_EQ(run_helper({"exit", "0"}).exit_code, 0);
    }
    // The outer watch hears again once the inner one has gone out of scope.
    const RunResult second = run_helper({"exit", "0"});
    start_detached({kHelper, "exit", "0"});
    // The current watch belongs to a thread: a new thread has none, even while this one is
    // watching.
    std::thread([] { EXPECT_FALSE(StartedProgramWatch::current()); }).join();
    EXPECT_EQ(seen, (std::vector<pid_t>{first.pid, second.pid}));
  }
  EXPECT_FALSE(StartedProgramWatch::current());
}

TEST(ProcessTest, DetachedProgramRunsInItsOwnSession) {
  const pid_t pid = start_detached({kHelper, "sleep", "30"});
  ASSERT_GT(pid, 0);
  // A session id equal to the pid means the program leads its own session, so it is cut off from
  // this process's terminal and group.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_FALSE(gone_within(pid, std::chrono::milliseconds(50)));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(3)));
  EXPECT_THROW(start_detached({"corvane-no-such-program"}), ProcessStartError);
}

TEST(ProcessTest, ChildProcessCanBeWaitedForAndSignalled) {
  SpawnOptions options;
  options.argv = {kHelper, "sleep", "30"};
  ChildProcess child = ChildProcess::spawn(options);
  // poll() returns at once; an empty result means the child is still running, as it does when
  // wait_for() runs out of time.
  EXPECT_EQ(child.poll(), std::nullopt);
  EXPECT_EQ(child.wait_for(std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_FALSE(child.has_exited());
  child.send_signal(SIGTERM);
  EXPECT_EQ(child.wait_for(std::chrono::seconds(5)), -SIGTERM);
  child.send_signal(SIGKILL);  // reaped: no longer signalled
  // The child was reaped by wait_for() above, so wait() has to return the remembered result. It is
  // still SIGTERM, which shows that the later SIGKILL changed nothing.
  EXPECT_EQ(child.wait(), -SIGTERM);
}

}  // namespace
}  // namespace corvane::platform
