/*
 * Puts fake Claude and Codex programs on PATH, then compares the JSON that the status functions
 * return with the row they keep in missing_data. Reading a status starts no program: it combines
 * what PATH holds, the stored proposals and the last stored verdict. A check runs the tool, or
 * finds that it can't, and turns the outcome into a status; unless the run was busy, it also
 * records the verdict that later reads build on. Tests therefore script PATH and the reply before
 * the check, and look at the row or move the clock after it.
 */
#include "corvane/strategy/ai_status.h"

#include <gtest/gtest.h>

#include "ai_test_env.h"
#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/strategy/ai_providers.h"
#include "corvane/strategy/ai_tools.h"
#include "support/fresh_store.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using test::FakeTool;

// Members are built in the order written, so the clock is pinned and the tool variables are
// cleared before the store opens. They are destroyed in reverse, which keeps the clock and the
// environment in place until the store has closed.
class AiStatusTest : public ::testing::Test {
 protected:
  // Stores one generated proposal, which the status code takes as proof that the provider has
  // worked. The provider fills both ai_provider and source_name, and the id joins provider and
  // time, so two proposals of one provider need different times.
  void add_proposal(const char* provider, const char* created_at) {
    db().execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, ai_provider, source_type, source_name, created_at) "
        "VALUES (?, '2023-11-14', 'topic', 't', ?, 'auto', ?, ?)",
        {std::string("proposal_") + provider + created_at, provider, provider, created_at});
    db().commit();
  }
  // Fetches the connectivity verdict of one provider, whose name is held in attempted_source. The
  // result is empty when no check has been recorded, so callers assert it or use value() before
  // reading columns.
  std::optional<store::Row> item(const char* provider) {
    return db().query_one("SELECT * FROM missing_data WHERE data_name = ? AND attempted_source = ?",
                          {PROPOSAL_AI_CONNECTIVITY_MISSING_DATA_NAME, provider});
  }
  store::Db& db() { return store_.db(); }

  // Microseconds since the epoch, that is 2023-11-14T22:13:20 UTC. Time moves only when a test
  // asks for it, which is why checked_at and the retry countdowns can be compared exactly.
  platform::TestClock clock_{1'700'000'000'000'000};
  test::AiToolEnv env_;
  test::FreshStore store_;
  FakeTool claude_{"claude"};
  FakeTool codex_{"codex"};
};

// PATH is still the empty folder set by env_, so neither command can be found. The first
// comparison covers the whole object, so a key that is added, dropped or renamed fails it too.
TEST_F(AiStatusTest, NothingInstalled) {
  const json claude = proposal_ai_status(db());
  EXPECT_EQ(claude, json({{"provider", "claude-cli"},
                          {"provider_label", "Claude"},
                          {"command_found", false},
                          {"available", false},
                          {"status", "not_installed"},
                          {"checked_now", false},
                          {"checked_at", nullptr},
                          {"latest_success_at", nullptr},
                          {"failure_reason", "Claude CLI was not found."},
                          {"possible_workaround", "Install Claude CLI or set CLAUDE_CMD, then run the AI check again."},
                          {"auto_retry_paused", false},
                          {"auto_retry_after_seconds", 0}}));
  const json codex = codex_proposal_ai_status(db());
  EXPECT_EQ(codex["provider_label"], "Codex (ChatGPT)");
  EXPECT_EQ(codex["failure_reason"], "Codex CLI was not found.");
  EXPECT_EQ(codex["possible_workaround"], "Install Codex CLI or set CODEX_CMD, then run the AI check again.");
  // With neither tool installed the preferred provider falls back to Claude; with both installed
  // it is Codex, as a later test shows.
  EXPECT_EQ(preferred_proposal_ai_status(db())["provider"], "claude-cli");

  // The check records the missing command.
  const json checked = check_claude_provider(db());
  EXPECT_EQ(checked["status"], "not_installed");
  // checked_now says that a check was asked for, not that a program ran: there was none to run
  // here.
  EXPECT_EQ(checked["checked_now"], true);
  const auto row = item("claude-cli");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["status"].as_text(), "open");
  EXPECT_EQ((*row)["failure_reason"].as_text(), "Claude CLI was not found.");
  // A missing command has its own error_type, CommandNotFound. A tool that ran and failed is
  // stored with AiProviderError instead, so the two causes stay apart in the row.
  EXPECT_EQ(store::json_loads((*row)["raw_json"].as_text()),
            json({{"provider", "claude-cli"}, {"check", "live_probe"}, {"error_type", "CommandNotFound"}}));
}

// Having the command is not enough for "ready". The status stays "unchecked" until there is a
// proposal by the same provider or a successful check.
TEST_F(AiStatusTest, InstalledToolIsUncheckedUntilItHasMadeAProposal) {
  env_.put_on_path({&claude_});
  EXPECT_EQ(proposal_ai_status(db())["status"], "unchecked");
  // Null means not known yet, which callers must keep apart from false, the value for a tool that
  // is missing or has failed.
  EXPECT_TRUE(proposal_ai_status(db())["available"].is_null());
  add_proposal("claude-cli", "2023-11-13T10:00:00+00:00");
  add_proposal("claude-cli", "2023-11-14T09:00:00+00:00");
  add_proposal("codex-cli", "2023-11-14T12:00:00+00:00");
  const json status = proposal_ai_status(db());
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["command_found"], true);
  // The newest of Claude's own two proposals. The Codex proposal at 12:00 is later, but it says
  // nothing about Claude and must not be picked.
  EXPECT_EQ(status["latest_success_at"], "2023-11-14T09:00:00+00:00");
  EXPECT_EQ(claude_.runs(), 0);
}

TEST_F(AiStatusTest, SuccessfulCheckSendsTheProbeAndRecordsReady) {
  env_.put_on_path({&claude_});
  // The newline at the end is accepted, so the probe answer is compared without the white space
  // that follows it. Other text in place of the token is refused, as the failure cases show.
  claude_.reply("CORVANE_AI_OK\n");
  const json status = check_claude_provider(db());
  EXPECT_EQ(claude_.input(),
            "This is a provider connectivity check. Reply with exactly CORVANE_AI_OK and no other text.");
  // The probe must use the same arguments as a real generation run, or it would prove little about
  // one. The fake tool records its arguments without the program name, so the first element is
  // skipped and "x" can be any name.
  const std::vector<std::string> full = claude_print_command("x");
  EXPECT_EQ(claude_.args(), std::vector<std::string>(full.begin() + 1, full.end()));
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["checked_now"], true);
  EXPECT_EQ(status["checked_at"], "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(status["failure_reason"].is_null());
  const auto row = item("claude-cli");
  ASSERT_TRUE(row);
  // A success is kept in the same row as a failure would be, marked "resolved" rather than
  // deleted. This is what lets a later status read know that the check took place.
  EXPECT_EQ((*row)["status"].as_text(), "resolved");
  EXPECT_EQ((*row)["failure_reason"].as_text(), "AI provider connectivity check succeeded.");
  EXPECT_TRUE((*row)["possible_workaround"].is_null());
  EXPECT_EQ((*row)["priority"].as_text(), "medium");
  EXPECT_EQ((*row)["why_needed"].as_text(),
            "Verify that semantic proposal review can run before relying on AI-generated candidates.");
  EXPECT_EQ(store::json_loads((*row)["raw_json"].as_text()),
            json({{"provider", "claude-cli"}, {"check", "live_probe"}, {"result", "success"}}));

  // The stored verdict stands without another run.
  EXPECT_EQ(ensure_preferred_proposal_provider(db())["status"], "ready");
  // Still one run, the one made by the explicit check: the ensure call starts a tool when the
  // stored verdict leaves the status "unchecked", not when it is already "ready".
  EXPECT_EQ(claude_.runs(), 1);
}

// Each way a probe can fail must give status "unavailable", a one-line reason and advice that
// suits the tool and the failure.
TEST_F(AiStatusTest, FailedChecksBecomeUnavailableWithTheirWorkaround) {
  env_.put_on_path({&claude_, &codex_});
  struct Case {
    // Points at a fixture member; the loop compares this address with claude_ to choose the
    // matching check and row.
    FakeTool* tool;
    std::string out;
    int exit_code;
    std::string err;
    const char* failure;
    const char* workaround;
  };
  // The first two cases exit with 0 but give the wrong text; Codex even returns Claude's token,
  // while its own is CORVANE_CODEX_AI_OK. In the third, the error output "Error:\n  Not logged
  // in\n" is folded into "Error: Not logged in", and that wording selects the login advice. In the
  // fourth the error output is empty, so the reason is taken from standard output.
  const Case cases[] = {
      {&claude_, "Hello! CORVANE_AI", 0, "", "Claude CLI probe returned an unexpected response.",
       "Run `claude auth status`, verify Claude CLI access, then regenerate today's proposals."},
      {&codex_, "CORVANE_AI_OK", 0, "", "Codex CLI probe returned an unexpected response.",
       "Run `codex login status`, verify ChatGPT access, then regenerate today's proposals."},
      {&codex_, "", 1, "Error:\n  Not logged in\n", "Error: Not logged in",
       "Run `codex login`, then regenerate today's proposals."},
      {&claude_, "Invalid API key\n", 1, "", "Invalid API key",
       "Run `claude auth status`, verify Claude CLI access, then regenerate today's proposals."},
  };
  // The cases share one store, so the third and fourth meet the row that an earlier failure of the
  // same tool left, and must leave it open.
  for (const Case& c : cases) {
    c.tool->reply(c.out, c.exit_code, c.err);
    const bool is_claude = c.tool == &claude_;
    const json status = is_claude ? check_claude_provider(db()) : check_codex_provider(db());
    EXPECT_EQ(status["status"], "unavailable") << c.failure;
    EXPECT_EQ(status["available"], false);
    EXPECT_EQ(status["failure_reason"], c.failure);
    EXPECT_EQ(status["possible_workaround"], c.workaround);
    const auto row = item(is_claude ? "claude-cli" : "codex-cli");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["status"].as_text(), "open");
    EXPECT_EQ(store::json_loads((*row)["raw_json"].as_text())["error_type"], "AiProviderError");
  }
}

TEST_F(AiStatusTest, AuthenticationFailurePausesClaudeOnly) {
  env_.put_on_path({&claude_, &codex_});
  claude_.reply("", 1, "API Error: 401 {\"error\":\"authentication_error\"}");
  codex_.reply("", 1, "401 Unauthorized");
  // Both checks run before the clock moves, because the pause is counted from the moment of the
  // failure.
  check_claude_provider(db());
  check_codex_provider(db());
  clock_.advance_seconds(600);
  const json claude = proposal_ai_status(db());
  EXPECT_EQ(claude["status"], "unavailable");
  EXPECT_EQ(claude["auto_retry_paused"], true);
  // The pause lasts 1800 seconds; 600 have passed, so 1200 remain.
  EXPECT_EQ(claude["auto_retry_after_seconds"], 1200);
  EXPECT_EQ(claude["possible_workaround"],
            "Run `claude auth logout`, then `claude auth login`, and regenerate today's proposals.");
  const json codex = codex_proposal_ai_status(db());
  EXPECT_EQ(codex["status"], "unavailable");
  // Codex failed with a 401 as well, yet it is not paused: an authentication failure holds back
  // automatic retries for Claude alone.
  EXPECT_EQ(codex["auto_retry_paused"], false);
  EXPECT_EQ(codex["auto_retry_after_seconds"], 0);
}

// An authentication failure during generation pauses automatic retry before any
// connection check has run: the status says so and why.
TEST_F(AiStatusTest, APauseFromGenerationShowsWithoutAConnectionCheck) {
  env_.put_on_path({&claude_});
  // This row has the name used for generation failures, not the connectivity name that item()
  // looks up. The status has to consult both.
  store::upsert_missing(db(), PROPOSAL_AI_MISSING_DATA_NAME, "why", "claude-cli", "Claude CLI failed: 401 Unauthorized");
  clock_.advance_seconds(60);
  const json claude = proposal_ai_status(db());
  // No connectivity row exists, so the verdict itself stays "unchecked", while the pause and its
  // reason come from the generation row. Of the 1800 seconds 60 have passed, which leaves 1740.
  EXPECT_EQ(claude["status"], "unchecked");
  EXPECT_EQ(claude["auto_retry_paused"], true);
  EXPECT_EQ(claude["auto_retry_after_seconds"], 1740);
  EXPECT_EQ(claude["failure_reason"], "Claude CLI failed: 401 Unauthorized");
}

// A check made before the tool was installed left "was not found": once the command
// is there, that verdict is not shown beside it.
TEST_F(AiStatusTest, ANotFoundVerdictIsDroppedOnceTheToolIsInstalled) {
  check_claude_provider(db());
  EXPECT_EQ(proposal_ai_status(db())["status"], "not_installed");
  // The clock stands still, so the tool is found because PATH has changed, not because time has
  // passed.
  env_.put_on_path({&claude_});
  const json claude = proposal_ai_status(db());
  EXPECT_EQ(claude["status"], "unchecked");
  EXPECT_EQ(claude["command_found"], true);
  EXPECT_TRUE(claude["failure_reason"].is_null());
}

TEST_F(AiStatusTest, CodexIsPreferredAndItsSuccessClearsClaudesItem) {
  env_.put_on_path({&claude_, &codex_});
  claude_.reply("", 1, "401");
  check_claude_provider(db());
  ASSERT_EQ(item("claude-cli").value()["status"].as_text(), "open");

  // Codex is chosen because it is installed. It has not been checked yet, so the ensure call below
  // has to run its probe.
  EXPECT_EQ(preferred_proposal_ai_status(db())["provider"], "codex-cli");
  codex_.reply("CORVANE_CODEX_AI_OK");
  const json checked = ensure_preferred_proposal_provider(db());  // unchecked: runs the Codex check
  EXPECT_EQ(checked["provider"], "codex-cli");
  EXPECT_EQ(checked["status"], "ready");
  EXPECT_EQ(codex_.runs(), 1);
  // The one Claude run is the failed check at the start. Ensuring the preferred provider must not
  // probe the other tool as well.
  EXPECT_EQ(claude_.runs(), 1);
  EXPECT_EQ(codex_.input(),
            "This is a provider connectivity check. Reply with exactly CORVANE_CODEX_AI_OK and no other text.");
  EXPECT_EQ(codex_.args().front(), "exec");

  const auto claude_item = item("claude-cli");
  EXPECT_EQ((*claude_item)["status"].as_text(), "resolved");
  EXPECT_EQ((*claude_item)["failure_reason"].as_text(), "Preferred Codex provider connectivity succeeded.");
  // The status follows the stored row, which the Codex success has resolved, so Claude reads as
  // ready although its own run failed.
  EXPECT_EQ(proposal_ai_status(db())["status"], "ready");

  // A successful Claude check leaves Codex's item alone.
  codex_.reply("", 1, "boom");
  check_codex_provider(db());
  claude_.reply("CORVANE_AI_OK");
  check_claude_provider(db());
  EXPECT_EQ(item("codex-cli").value()["status"].as_text(), "open");
  // Codex's last check failed and Claude's succeeded, yet the preferred check still goes to Codex:
  // verdicts do not move the preference while the command is installed.
  EXPECT_EQ(check_preferred_proposal_provider(db())["provider"], "codex-cli");
}

TEST_F(AiStatusTest, BusyLockIsReportedAndNothingIsWritten) {
  env_.put_on_path({&claude_});
  claude_.reply("CORVANE_AI_OK");
  add_proposal("claude-cli", "2023-11-14T09:00:00+00:00");
  // Holding the lock here has the same effect as another AI task in progress: the check can't get
  // it and must give up after its wait.
  ASSERT_TRUE(claude_process_lock().try_lock_for(0));
  const double before = platform::monotonic_seconds();
  const json status = check_claude_provider(db());
  const double waited = platform::monotonic_seconds() - before;
  // Released before the expectations, since the lock belongs to the whole process and later tests
  // need it.
  claude_process_lock().unlock();
  EXPECT_NEAR(waited, 3.0, 0.02);  // a 45-second check waits three seconds
  EXPECT_EQ(status["status"], "busy");
  EXPECT_TRUE(status["available"].is_null());
  EXPECT_EQ(status["checked_now"], true);
  EXPECT_EQ(status["failure_reason"], "Claude CLI is already processing another app task.");
  EXPECT_EQ(status["possible_workaround"], "Wait for the current AI task to finish, then check again.");
  EXPECT_EQ(status["latest_success_at"], "2023-11-14T09:00:00+00:00");
  // Busy says nothing about whether the provider works, so it must neither open an item nor
  // overwrite a verdict. The latest success is still reported from the proposals.
  EXPECT_FALSE(item("claude-cli"));
  EXPECT_EQ(claude_.runs(), 0);
}

TEST_F(AiStatusTest, CheckTimeLimitIsAtLeastOneSecond) {
  env_.put_on_path({&claude_});
  // The sleep is far longer than the limit, so the right answer set below can't arrive in time.
  // The command needs its full path because PATH holds just the tool's folder.
  claude_.run_before_reply("/bin/sleep 20\n");
  claude_.reply("CORVANE_AI_OK");
  // A limit of 0 is raised to 1 second, as the reason text shows, so the tool gets a moment to
  // answer.
  const json status = check_claude_provider(db(), 0);
  EXPECT_EQ(status["status"], "unavailable");
  EXPECT_EQ(status["failure_reason"], "Claude CLI probe timed out after 1 seconds.");
  EXPECT_EQ(status["possible_workaround"],
            "Retry after Claude is available. If generation regularly exceeds four minutes, set "
            "CLAUDE_TIMEOUT_SECONDS up to 900 before restarting the app.");
}

}  // namespace
}  // namespace corvane::strategy
