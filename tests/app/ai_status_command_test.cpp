// `ai status` with a stand-in Claude tool on the PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using test::ProgramResult;

// Runs the real program inside a temporary folder. `bin` comes first on the PATH, so a script
// written there is found before a tool in the system folders, and home and configuration folders
// stay inside the temporary one.
class AiStatusCommandTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path bin = dir.path() / "bin";

  void SetUp() override { std::filesystem::create_directories(bin); }
  void claude_replies(const std::string& reply) {
    // The script reads its input to the end before it answers, so the program can finish writing
    // its prompt. The reply sits inside single quotes in the shell text, so it must not contain
    // one itself.
    test::write_file(bin / "claude", "#!/bin/sh\ncat > /dev/null\nprintf '%s\\n' '" + reply + "'\n");
    ::chmod((bin / "claude").c_str(), 0755);
  }
  ProgramResult corvane(const std::vector<std::string>& args) {
    return test::run_program(test::corvane_binary(), args,
                             {.cwd = dir.path(),
                              .env = {{"CORVANE_DB", std::nullopt},
                                      {"HOME", (dir.path() / "home").string()},
                                      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                      {"PATH", bin.string() + ":/usr/bin:/bin"},
                                      {"CLAUDE_CMD", std::nullopt},
                                      {"CODEX_CMD", std::nullopt}}});
  }
};

// An installed but unchecked tool counts as success. The last call has no --check and still says
// ready with a time, which shows that the check's result outlives the process that made it.
TEST_F(AiStatusCommandTest, UncheckedToolDoesNotFail) {
  claude_replies("CORVANE_AI_OK");
  ProgramResult r = corvane({"ai", "status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "AI semantic review: unchecked\n- provider: Claude\n- command: found\n");

  ProgramResult checked = corvane({"ai", "status", "--check", "--timeout", "5", "--json"});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  const auto record = nlohmann::json::parse(checked.out);
  EXPECT_EQ(record["status"], "ready");
  EXPECT_EQ(record["checked_now"], true);
  ProgramResult after = corvane({"ai", "status"});
  EXPECT_TRUE(after.out.starts_with("AI semantic review: ready\n- provider: Claude\n- command: found\n"
                                    "- last_verified_at: "))
      << after.out;
}

TEST_F(AiStatusCommandTest, UnavailableToolFails) {
  // No script has been written yet, so `bin` is empty at this point.
  ProgramResult missing = corvane({"ai", "status"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out,
            "AI semantic review: not_installed\n- provider: Claude\n- command: missing\n"
            "- error: Claude CLI was not found.\n"
            "- next: Install Claude CLI or set CLAUDE_CMD, then run the AI check again.\n");

  // This script is found and exits normally; only its text differs from the expected reply, and
  // that alone must fail the check.
  claude_replies("something else");
  ProgramResult wrong = corvane({"ai", "status", "--check", "--timeout", "5"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.out.find("- error: Claude CLI probe returned an unexpected response.\n"), std::string::npos)
      << wrong.out;
}

}  // namespace
}  // namespace corvane::app
