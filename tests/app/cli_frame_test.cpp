#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "corvane/app/cli.h"
#include "corvane/app/cli_stdio.h"
#include "corvane/platform/error.h"
#include "corvane/platform/interrupt.h"
#include "corvane/store/connect.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using test::run_program;

// ---- the built program ----

TEST(CorvaneBinaryTest, VersionPrintsNameAndVersionAndTouchesNothing) {
  test::TempDir dir;
  auto result = run_program(test::corvane_binary(), {"--version"},
                            {.cwd = dir.path(), .env = {{"CORVANE_DB", std::nullopt}}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "corvane 0.1.0\n");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CorvaneBinaryTest, NoCommandPrintsTopLevelHelpAndExits2) {
  test::TempDir dir;
  auto result = run_program(test::corvane_binary(), {}, {.cwd = dir.path()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out.rfind("usage: corvane [-h] [--db DB] [--version]", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\nCorvane CLI\n"), std::string::npos);
  EXPECT_NE(result.out.find("  --db DB "), std::string::npos);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  auto help = run_program(test::corvane_binary(), {"--help"}, {.cwd = dir.path()});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, result.out);
}

TEST(CorvaneBinaryTest, UnknownOptionIsAUsageErrorOnStandardError) {
  test::TempDir dir;
  auto result = run_program(test::corvane_binary(), {"--bogus"}, {.cwd = dir.path()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  // The usage line grows with every registered command; its start and the error line stay.
  EXPECT_TRUE(result.err.starts_with("usage: corvane [-h] [--db DB] [--version]")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\ncorvane: error: unrecognized arguments: --bogus\n")) << result.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- the frame over a test grammar ----

struct Captured {
  int code;
  std::string out;
  std::string err;
};

// Runs the frame with std::cout and std::cerr captured.
Captured run_frame(const CommandParser& parser, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  int code = run(parser, args);
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {code, out.str(), err.str()};
}

CommandParser frame_parser(int* calls) {
  CommandParser parser("corvane", "Corvane CLI");
  parser.set_width(80);
  Command& root = parser.root();
  root.arg("--db");
  Command& group = root.command("db", "Inspect and maintain the local database");
  group.command("ok", "Succeeds").handler([calls](const Args& args) {
    ++*calls;
    std::cout << "db=" << args["db"].dump() << " n=" << args["n"] << "\n";
    return 0;
  }).arg("--n").integer().default_value(1);
  group.command("refused").handler([](const Args&) { return 1; });
  group.command("value-error").handler([](const Args&) -> int { throw ValueError("Feed must be name=url: news"); });
  group.command("other-error").handler([](const Args&) -> int { throw std::runtime_error("database is locked"); });
  group.command("interrupted").handler([](const Args&) -> int {
    std::cout << "partial\n";
    throw platform::Interrupted();
  });
  return parser;
}

TEST(CliFrameTest, HandlerResultsErrorsAndInterruptsBecomeExitCodes) {
  int calls = 0;
  CommandParser parser = frame_parser(&calls);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--db", "a.sqlite", "db", "ok", "--n", "3"}, 0, "db=\"a.sqlite\" n=3\n", ""},
      {{"db", "refused"}, 1, "", ""},
      {{"db", "value-error"}, 1, "", "error: Feed must be name=url: news\n"},
      {{"db", "other-error"}, 1, "", "error: database is locked\n"},
      {{"db", "interrupted"}, 130, "partial\n", "Interrupted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Args(c.args).dump());
    Captured got = run_frame(parser, c.args);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(CliFrameTest, UsageErrorsAndBareGroupsNeverReachAHandler) {
  int calls = 0;
  CommandParser parser = frame_parser(&calls);
  Captured usage = run_frame(parser, {"db", "ok", "--n", "x"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("corvane db ok: error: argument --n: invalid int value: 'x'"), std::string::npos);

  Captured after = run_frame(parser, {"db", "ok", "--db", "x"});
  EXPECT_EQ(after.code, 2);
  EXPECT_NE(after.err.find("corvane: error: unrecognized arguments: --db x"), std::string::npos);

  // A group without its sub-command shows the top-level help, as does no command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"db"}}) {
    Captured bare = run_frame(parser, args);
    EXPECT_EQ(bare.code, 2);
    EXPECT_EQ(bare.out, parser.format_help());
    EXPECT_NE(bare.out.find("Corvane CLI"), std::string::npos);
    EXPECT_EQ(bare.err, "");
  }
  EXPECT_EQ(calls, 0);
}

// ---- Ctrl-C, in a forked child running the frame ----

struct ChildResult {
  int code = -1;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// The child runs `handler` under the real frame and prints "ready" first; the
// parent then interrupts it by the signal given (SIGINT, SIGTERM, SIGHUP), or by SIGUSR1
// for the shutdown listener.
ChildResult interrupt_child(Handler handler, int signal) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  // The child would otherwise write out, as its own, whatever this process still
  // holds in its buffers (the test runner's lines when its output is not a terminal).
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // SIGUSR1 stands for the launcher's shutdown event; only its listener takes it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    ::signal(SIGHUP, SIG_DFL);  // whatever the test runner was started with
    platform::reset_interrupt_for_tests();
    platform::install_interrupt_handler();
    CommandParser parser("corvane", "Corvane CLI");
    parser.root().command("wait", "Waits").handler(handler);
    int code = run(parser, {"wait"});
    std::fflush(stdout);
    _exit(code);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildResult result;
  // Wait (bounded) for the handler to say it is running.
  std::string seen;
  pollfd p{out_pipe[0], POLLIN, 0};
  while (seen.find("ready\n") == std::string::npos && poll(&p, 1, 10000) > 0) {
    char buf[256];
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  if (seen.find("ready\n") == std::string::npos) {
    kill(pid, SIGKILL);
  } else {
    kill(pid, signal);  // SIGUSR1: the child's own thread turns it into request_interrupt
  }
  result.out = seen + read_all(out_pipe[0]);
  result.err = read_all(err_pipe[0]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

int ready() {
  std::cout << "ready" << std::endl;
  return 0;
}

// A handler that never looks at the interrupt: the process ends after the grace time.
int blocked_handler(const Args&) {
  ready();
  for (;;) pause();
}

// A handler that polls: it waits on the interrupt token and unwinds.
int polling_handler(const Args&) {
  platform::InterruptPolling polling;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  ready();
  wake.wait(lock, platform::interrupt_token(), [] { return false; });
  std::cout << "cleaned up\n";
  platform::throw_if_interrupted();
  return 0;
}

// A handler that does not poll but runs a store statement that never ends: the
// interrupt cuts the statement short, so the run unwinds and its clean-up runs.
int long_query_handler(const Args&) {
  struct CleanUp {
    ~CleanUp() { std::cout << "cleaned up\n"; }
  } clean_up;
  store::Db db = store::connect(":memory:");
  ready();
  db.query_value("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n");
  return 0;
}

// The launcher's shutdown listener: another thread interrupts the main thread.
int listener_handler(const Args& args) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    platform::request_interrupt();
  }).detach();
  return polling_handler(args);
}

TEST(CliFrameTest, InterruptEndsTheCommandWith130) {
  struct Case {
    const char* name;
    Handler handler;
    int signal;
    std::string out;
  };
  const Case cases[] = {
      {"handler not polling, Ctrl-C", blocked_handler, SIGINT, "ready\n"},
      {"polling handler, Ctrl-C", polling_handler, SIGINT, "ready\ncleaned up\n"},
      {"handler not polling, SIGTERM", blocked_handler, SIGTERM, "ready\n"},
      {"polling handler, SIGTERM", polling_handler, SIGTERM, "ready\ncleaned up\n"},
      {"handler not polling, SIGHUP", blocked_handler, SIGHUP, "ready\n"},
      {"polling handler, SIGHUP", polling_handler, SIGHUP, "ready\ncleaned up\n"},
      {"polling handler, shutdown listener", listener_handler, SIGUSR1, "ready\ncleaned up\n"},
      {"long store statement, Ctrl-C", long_query_handler, SIGINT, "ready\ncleaned up\n"},
      {"long store statement, SIGTERM", long_query_handler, SIGTERM, "ready\ncleaned up\n"},
      {"long store statement, SIGHUP", long_query_handler, SIGHUP, "ready\ncleaned up\n"},
  };
  // The line names the signal of a stop request or a hang-up; Ctrl-C and the
  // launcher's shutdown say only "Interrupted".
  auto line = [](int signal) -> std::string {
    if (signal == SIGTERM) return "Interrupted (SIGTERM)\n";
    if (signal == SIGHUP) return "Interrupted (SIGHUP)\n";
    return "Interrupted\n";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult got = interrupt_child(c.handler, c.signal);
    EXPECT_EQ(got.code, 130);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, line(c.signal));
  }
}

// ---- shared helpers ----

TEST(CliHelpersTest, ParseFeedsKeepsFirstPlaceAndLaterAddress) {
  FeedList feeds = parse_feeds({" news = https://a.example/rss ", "games=https://b.example/?q=1&x=y", "news=https://c.example"});
  FeedList expected{{"news", "https://c.example"}, {"games", "https://b.example/?q=1&x=y"}};
  EXPECT_EQ(feeds, expected);
  EXPECT_TRUE(parse_feeds({}).empty());

  try {
    parse_feeds({"ok=https://a.example", "news"});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Feed must be name=url: news");
  }
}

TEST(CliHelpersTest, DedupeStringsKeepsFirstOccurrences) {
  using List = std::vector<std::string>;
  EXPECT_EQ(dedupe_strings({"a", "b", "a", "c"}), (List{"a", "b", "c"}));
  EXPECT_EQ(dedupe_strings({"corvane init", "Corvane init", "corvane init", ""}),
            (List{"corvane init", "Corvane init", ""}));
  EXPECT_EQ(dedupe_strings({}), List{});
}

TEST(CliHelpersTest, JsonOutputIsSortedIndentedUtf8) {
  nlohmann::json value = {{"zeta", 1}, {"alpha", {{"名前", "配信"}, {"b", nlohmann::json::array()}}},
                          {"missing", nullptr}, {"ratio", 0.5}, {"bad", std::string("x\xff")},
                          {"floats", {1.0, 1e16, 1e-05, std::nan("")}}, {"text", "a,b:{\"c\"}"}};
  EXPECT_EQ(format_json(value),
            "{\n"
            "  \"alpha\": {\n"
            "    \"b\": [],\n"
            "    \"名前\": \"配信\"\n"
            "  },\n"
            "  \"bad\": \"x\xEF\xBF\xBD\",\n"
            "  \"floats\": [\n"
            "    1.0,\n"
            "    1e+16,\n"
            "    1e-05,\n"
            "    NaN\n"
            "  ],\n"
            "  \"missing\": null,\n"
            "  \"ratio\": 0.5,\n"
            "  \"text\": \"a,b:{\\\"c\\\"}\",\n"
            "  \"zeta\": 1\n"
            "}\n");
}

TEST(CliStdioTest, InvalidUtf8BecomesQuestionMarksAndSplitCharactersSurvive) {
  struct Case {
    std::vector<std::string> writes;
    std::string expected;
  };
  const Case cases[] = {
      {{"plain ascii, 配信 ✓"}, "plain ascii, 配信 ✓"},
      {{"a\xff" "b"}, "a?b"},
      {{"\xe3\x81" "A"}, "??A"},  // cut-off character
      {{"\xed\xa0\x80"}, "???"},  // surrogate
      {{"\xc0\xaf"}, "??"},  // overlong
      {{"\xf4\x90\x80\x80"}, "????"},  // beyond U+10FFFF
      {{"\xe9", "\x85", "\x8d!"}, "配!"},  // one character over three writes
      {{"ok\xe9\x85"}, "ok??"},  // unfinished at the end
  };
  for (const auto& c : cases) {
    std::ostringstream sink;
    Utf8ReplacingBuf buf(sink.rdbuf());
    std::ostream out(&buf);
    for (const auto& w : c.writes) out << w;
    buf.finish();
    EXPECT_EQ(sink.str(), c.expected);
  }
}

}  // namespace
}  // namespace corvane::app
