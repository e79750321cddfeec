/*
 * Follows an AI tool from being found to being run: the lookup through a variable or PATH, the
 * argument list, the clamped time limit, and a run with its input, decoded output, time-out and
 * lock. Fake programs record what they receive, and AiToolEnv keeps the machine's own tools and
 * settings out. One lock serves both tools across the process, so a test that holds it or keeps a
 * program running must let go before another run can start. Lock waits are measured on a test
 * clock, while killed programs are timed on the real one.
 */
#include "corvane/strategy/ai_tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "ai_test_env.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/process.h"
#include "support/process_gone.h"

namespace corvane::strategy {
namespace {

using test::AiToolEnv;
using test::FakeTool;
using test::ScopedEnv;

using test::gone_within;

// Looks every 5 milliseconds until the path exists or the limit has passed. It proves that the
// file is there, not that its content has been written, so a caller that reads it must wait for
// the text as well.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  // The real steady clock is used, so the limit holds even if a test clock is installed.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(AiToolLookupTest, VariableWinsUnchangedThenPathThenNothing) {
  AiToolEnv env;
  FakeTool claude("claude");
  FakeTool codex("codex");
  // AiToolEnv starts with PATH set to an empty folder, so a tool installed on the machine can't be
  // found by accident.
  EXPECT_EQ(find_claude_command(), std::nullopt);
  EXPECT_EQ(find_codex_command(), std::nullopt);

  env.put_on_path({&claude, &codex});
  EXPECT_EQ(find_claude_command(), claude.program().string());
  EXPECT_EQ(find_codex_command(), codex.program().string());

  {
    ScopedEnv claude_cmd("CLAUDE_CMD", "my claude --flag");  // not looked up, not split
    ScopedEnv codex_cmd("CODEX_CMD", "");                     // empty: the lookup stands
    // The variable is returned as it stands, although no such program exists. A wrong value
    // therefore shows up when the program is started, not during the lookup.
    EXPECT_EQ(find_claude_command(), "my claude --flag");
    EXPECT_EQ(find_codex_command(), codex.program().string());
  }
}

TEST(AiToolLookupTest, ToolInstalledLaterIsFoundOnceTheMinuteTurns) {
  AiToolEnv env;
  platform::TestClock clock(1'700'000'000'000'000, 6000.0);
  // The tool is copied into this folder later, so the text of PATH stays the same while the
  // folder's content changes. That isolates the remembered answer, which a new PATH text would
  // bypass.
  test::TempDir bin;
  ::setenv("PATH", bin.path().string().c_str(), 1);
  EXPECT_EQ(find_claude_command(), std::nullopt);

  FakeTool claude("claude");
  std::filesystem::copy_file(claude.program(), bin / "claude");
  EXPECT_EQ(find_claude_command(), std::nullopt);  // the answer of this minute stands
  // Sixty seconds are enough to reach the next minute, where the remembered "not found" no longer
  // counts.
  clock.advance_seconds(60);
  EXPECT_EQ(find_claude_command(), (bin / "claude").string());

  // The program is gone, but the found path would still be remembered for this minute. The added
  // colon makes PATH a different text, which forces a new lookup.
  std::filesystem::remove(bin / "claude");
  ::setenv("PATH", (bin.path().string() + ":").c_str(), 1);  // another PATH is asked afresh
  EXPECT_EQ(find_claude_command(), std::nullopt);
}

TEST(AiToolCommandTest, ClaudePrintArguments) {
  // The empty string after --tools is an argument in its own right. Dropping it would make the
  // next option the value of --tools.
  const std::vector<std::string> expected = {"/opt/claude",  "-p",       "--input-format",
                                             "text",         "--output-format", "text",
                                             "--no-session-persistence", "--tools", "",
                                             "--disable-slash-commands", "--no-chrome", "--setting-sources",
                                             "project,local"};
  EXPECT_EQ(claude_print_command("/opt/claude"), expected);
  // No command interpreter here: a ".CMD" file runs as it is.
  EXPECT_EQ(claude_print_command("/opt/CLAUDE.CMD").front(), "/opt/CLAUDE.CMD");
}

TEST(AiToolCommandTest, CodexArgumentsModelAndWorkFolder) {
  AiToolEnv env;
  // The default work folder lies under TMPDIR, which the environment has pointed at the test's own
  // folder.
  const std::filesystem::path folder = env.tmp() / "corvane-codex-provider";
  // The arguments shared by all cases, ending with the work folder. A model, if there is one, is
  // added after them.
  const std::vector<std::string> base = {"codex",        "exec",        "-",           "--ephemeral",
                                         "--sandbox",    "read-only",   "--skip-git-repo-check",
                                         "--ignore-user-config", "--ignore-rules", "--disable", "apps",
                                         "--disable",    "plugins",     "--disable",   "browser_use",
                                         "--disable",    "computer_use", "--disable",  "multi_agent",
                                         "--disable",    "goals",       "--color",     "never",
                                         "-C",           folder.string()};
  auto with_model = [&](const std::string& model) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--model", model});
    return args;
  };

  // "variable" is the content of CODEX_PROPOSAL_MODEL, with nullopt for unset; "given" is the
  // model passed by the caller.
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> given;
    std::vector<std::string> expected;
  };
  // An unset or empty variable gives the default model, but one of blanks is trimmed to nothing
  // and gives no --model at all. A given model wins over the variable and is trimmed, so "
  // given-model " becomes "given-model". A given empty string also wins, and turns the model off
  // even though the variable names one.
  const Case cases[] = {
      {std::nullopt, std::nullopt, with_model("gpt-5.6-sol")},
      {"", std::nullopt, with_model("gpt-5.6-sol")},
      {"   ", std::nullopt, base},  // blanks only: no model at all
      {" gpt-test ", std::nullopt, with_model("gpt-test")},
      {"gpt-test", " given-model ", with_model("given-model")},
      {"gpt-test", "", base},
  };
  for (const Case& c : cases) {
    ScopedEnv model("CODEX_PROPOSAL_MODEL", c.variable);
    EXPECT_EQ(codex_exec_command("codex", std::nullopt, c.given), c.expected)
        << c.variable.value_or("<unset>") << " / " << c.given.value_or("<none>");
  }

  // Building the command has created the folder as a side effect. It must be open to its owner
  // alone, hence mode 0700.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Neither "a" nor "b" exists yet, so a folder given by the caller is created together with its
  // parent.
  const std::filesystem::path given = env.tmp() / "a" / "b";
  const auto args = codex_exec_command("codex", given);
  EXPECT_TRUE(std::filesystem::is_directory(given));
  // The list ends with the folder, --model and the default model, which puts the folder third from
  // the end.
  EXPECT_EQ(args[args.size() - 3], given.string());
}

TEST(AiToolCommandTest, DefaultWorkFolderMustBeOursAlone) {
  AiToolEnv env;
  const std::filesystem::path folder = env.tmp() / "corvane-codex-provider";
  test::TempDir elsewhere;
  // The link leads to a real directory, yet it is refused: the default folder has a predictable
  // name, so it must be a directory itself and not lead elsewhere.
  std::filesystem::create_directory_symlink(elsewhere.path(), folder);
  EXPECT_THROW(codex_exec_command("codex"), AiProviderError);

  // This removes the link and leaves its target alone, making room for a real directory of the
  // same name.
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  // Mode 0777 lets other users write into the folder, so it is refused.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  EXPECT_THROW(codex_exec_command("codex"), AiProviderError);

  // Mode 0750 is accepted: the group may read and enter the folder, but nobody except the owner
  // can write to it.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
  EXPECT_NO_THROW(codex_exec_command("codex"));
}

TEST(AiToolTimeoutTest, WholeSecondsClampedWithDefault) {
  // Numbers are clamped to 30 through 900, so "10" gives 30 and "5000" gives 900, while text that
  // is not a whole number gives 240. "-5" is a number and is raised to 30. A single underscore
  // between digits is allowed, so "1_20" is 120, but "1__20" is not a number. The twenty-digit
  // value must end at 900 rather than overflow.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 240}, {"", 240},     {"10", 30},     {"5000", 900},  {"word", 240},  {"45.5", 240},
      {" 120 ", 120},      {"+60", 60},   {"-5", 30},     {"1_20", 120},  {"1__20", 240}, {"99999999999999999999", 900},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv claude("CLAUDE_TIMEOUT_SECONDS", value);
    ScopedEnv codex("CODEX_TIMEOUT_SECONDS", value);
    EXPECT_EQ(claude_timeout_seconds(), expected) << value.value_or("<unset>");
    EXPECT_EQ(codex_timeout_seconds(), expected) << value.value_or("<unset>");
  }
}

TEST(AiToolRunTest, PromptOnStandardInputAndTextOutputs) {
  AiToolEnv env;
  FakeTool tool("claude");
  // The reply mixes what the decoding must handle: "\r\n" becomes "\n", and the byte FF, which
  // can't occur in UTF-8, becomes the replacement character, written EF BF BD below.
  tool.reply("答え\r\nline\xff\n", 3, "warn\n");
  // The empty argument and the one with a space must arrive as they are, which shows that no shell
  // splits or drops them.
  const std::vector<std::string> args = {tool.program().string(), "-p", "", "two words"};
  const std::string prompt = "日本語のプロンプト\n{\"a\":1}";
  const ToolRunResult result = run_text_command_with_timeout(args, prompt, 30, "Claude CLI");
  EXPECT_EQ(result.args, args);
  EXPECT_EQ(result.returncode, 3);  // a failing exit is a result, not an error
  EXPECT_EQ(result.stdout_text, "答え\nline\xEF\xBF\xBD\n");
  EXPECT_EQ(result.stderr_text, "warn\n");
  // The prompt reaches the program byte for byte, with no newline added at its end.
  EXPECT_EQ(tool.input(), prompt);
  EXPECT_EQ(tool.args(), std::vector<std::string>(args.begin() + 1, args.end()));
}

TEST(AiToolRunTest, OverstayingRunIsKilledWithItsChildren) {
  AiToolEnv env;
  FakeTool tool("claude");
  // The script starts one sleep in the background, writes down its process id and then waits in a
  // second sleep. Killing just the script would leave the background sleep alive.
  tool.run_before_reply("/bin/sleep 30 &\necho $! > \"$d/grandchild\"\n/bin/sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  try {
    run_text_command_with_timeout({tool.program().string()}, "", 0.5, "Claude CLI");
    FAIL() << "expected a time-out";
  } catch (const AiProviderError& error) {
    EXPECT_STREQ(error.what(), "Claude CLI timed out after 0.5 seconds.");
  }
  // Far below the 30 seconds of the sleeps, so the run can't have waited for them to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  const pid_t grandchild = std::stoi(test::read_file(tool.file("grandchild")));
  // The process may take a moment to disappear after the kill, so its end is awaited rather than
  // tested once.
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(2)));

  // Whole-second limits read as such in the text.
  tool.run_before_reply("/bin/sleep 30\n");
  try {
    run_text_command_with_timeout({tool.program().string()}, "", 1, "Codex CLI probe");
    FAIL() << "expected a time-out";
  } catch (const AiProviderError& error) {
    EXPECT_STREQ(error.what(), "Codex CLI probe timed out after 1 seconds.");
  }
}

TEST(AiToolRunTest, KillProcessTreeEndsTheProgramAndItsChildren) {
  test::TempDir dir;
  platform::SpawnOptions options;
  // With "sh -c", the argument after the script becomes $0, so the path reaches the script without
  // being quoted into its text.
  options.argv = {"/bin/sh", "-c", "/bin/sleep 30 & echo $! > \"$0\"; /bin/sleep 30", (dir / "child").string()};
  platform::ChildProcess program = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(wait_for_file(dir / "child", std::chrono::seconds(5)));
  std::string written;
  // The shell creates the file before echo writes to it. Waiting for the newline, for about a
  // second at most, keeps an empty or half-written process id from being parsed.
  for (int i = 0; i < 500 && !written.ends_with('\n'); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    written = test::read_file(dir / "child");
  }
  const pid_t child = std::stoi(written);
  kill_process_tree(program.pid());
  // A program ended by a signal reports the negated signal number, so an ordinary exit can't pass
  // for a kill.
  EXPECT_EQ(program.wait(), -SIGKILL);
  EXPECT_TRUE(gone_within(child, std::chrono::seconds(2)));
}

TEST(AiToolRunTest, ProgramThatCannotStartReleasesTheLock) {
  AiToolEnv env;
  // A program that can't be started raises ProcessStartError, not the AiProviderError of a failed
  // or late run.
  EXPECT_THROW(run_text_command_with_timeout({"/nonexistent/claude"}, "x", 30, "Claude CLI"),
               platform::ProcessStartError);
  FakeTool tool("claude");
  tool.reply("ok");
  // This run would end as busy if the failed start had kept the lock.
  EXPECT_EQ(run_text_command_with_timeout({tool.program().string()}, "x", 30, "Claude CLI").stdout_text, "ok");
}

TEST(AiToolLockTest, SecondRunWhileOneRunsIsBusyAndStartsNothing) {
  AiToolEnv env;
  FakeTool slow("claude");
  // The script announces that it runs and then waits for the "release" file, so the test decides
  // how long the lock is held.
  slow.run_before_reply(": > \"$d/started\"\nwhile [ ! -f \"$d/release\" ]; do /bin/sleep 0.02; done\n");
  slow.reply("first");
  FakeTool other("codex");
  other.reply("second");

  // The run blocks its caller and so needs its own thread. If a failed assertion leaves the test
  // early, the future's destructor waits for the run, which the 30-second limit brings to an end.
  auto first = std::async(std::launch::async, [&] {
    return run_text_command_with_timeout({slow.program().string()}, "", 30, "Claude CLI");
  });
  ASSERT_TRUE(wait_for_file(slow.file("started"), std::chrono::seconds(10)));
  {
    // Installed once the first program is known to run, and gone at the closing brace, so it
    // covers just the busy attempt.
    platform::TestClock clock(1'700'000'000'000'000);
    const double before = platform::monotonic_seconds();
    try {
      run_text_command_with_timeout({other.program().string()}, "", 240, "Codex CLI");
      FAIL() << "expected busy";
    } catch (const ClaudeProviderBusyError& error) {
      // The text names Claude CLI although the caller was Codex CLI: the message is the same for
      // both tools, as is the lock.
      EXPECT_STREQ(error.what(), "Claude CLI is already processing another app task.");
    }
    EXPECT_NEAR(platform::monotonic_seconds() - before, 3.0, 0.02);
  }
  EXPECT_EQ(other.runs(), 0);
  test::write_file(slow.file("release"), "");
  // get() waits until the first run has returned and given up the lock, so the next run can start
  // at once.
  EXPECT_EQ(first.get().stdout_text, "first");
  EXPECT_EQ(run_text_command_with_timeout({other.program().string()}, "", 30, "Codex CLI").stdout_text, "second");
}

TEST(AiToolLockTest, WaitIsTheShorterOfThreeSecondsAndTheLimitButAtLeastATenth) {
  AiToolEnv env;
  FakeTool tool("claude");
  tool.reply("never");
  platform::TestClock clock(1'700'000'000'000'000);
  ASSERT_TRUE(claude_process_lock().try_lock_for(0));
  // The wait is the smaller of the limit and 3 seconds, but no less than 0.1. So 45 and 240 both
  // give 3, 1 gives 1, and 0.05 is raised to 0.1.
  for (const auto& [limit, wait] : {std::pair{45.0, 3.0}, {240.0, 3.0}, {1.0, 1.0}, {0.05, 0.1}}) {
    // A value no wait can have, so a call that leaves without measuring fails the comparison.
    double waited = -1;
    // The call comes from another thread because this one holds the lock. Joining before "waited"
    // is read makes the thread's write visible here.
    std::thread caller([&, limit = limit] {
      const double before = platform::monotonic_seconds();
      EXPECT_THROW(run_text_command_with_timeout({tool.program().string()}, "", limit, "Claude CLI"),
                   ClaudeProviderBusyError);
      waited = platform::monotonic_seconds() - before;
    });
    caller.join();
    EXPECT_NEAR(waited, wait, 0.02) << limit;
  }
  claude_process_lock().unlock();
  EXPECT_EQ(tool.runs(), 0);
}

}  // namespace
}  // namespace corvane::strategy
