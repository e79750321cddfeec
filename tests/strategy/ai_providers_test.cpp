/*
 * Runs the Claude and Codex command-line providers against fake programs, then checks when
 * automatic use of Claude is paused. A FakeTool plays back a chosen output, exit code and error
 * text and records the arguments and input it got, so a test can check both directions of a
 * propose call. The pause tests write missing_data rows under a TestClock and ask
 * claude_auto_retry_suppression what it makes of them. Environment variables and the path must be
 * set before a provider that relies on them is built.
 */
#include "corvane/strategy/ai_providers.h"

#include <gtest/gtest.h>

#include "ai_test_env.h"
#include "corvane/platform/clock.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/ai_prompt.h"
#include "corvane/strategy/ai_reply.h"
#include "corvane/strategy/ai_tools.h"
#include "support/fresh_store.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using test::AiToolEnv;
using test::FakeTool;
using test::ScopedEnv;

const json kContext = {{"next_stream_context", {{"category", "Just Chatting"}}}};

// Has prose before the object and line breaks inside it, so a successful proposal also shows that
// the JSON is found within surrounding text.
constexpr const char* kReply = R"(Sure, here it is:
{"proposals": [{"kind": "topic", "title": "今日の話題", "confidence": 0.6,
  "evidence": [{"type": "trend_topic", "id": "trend_1"}]}]}
)";

// Reduces a failed run to its message so that both provider types can share one table. The
// exception type is not checked, and the fallback text matches none of the expected messages.
template <typename Provider>
std::string failure_of(Provider& provider) {
  try {
    provider.propose(kContext);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no failure>";
}

TEST(AiProviderTest, ClaudeProposesFromItsReply) {
  AiToolEnv env;
  FakeTool claude("claude");
  // The provider is built without a command, so it has to find the fake program by searching the
  // path.
  env.put_on_path({&claude});
  claude.reply(kReply);
  ClaudeCliProvider provider;
  EXPECT_EQ(provider.name(), "claude-cli");
  EXPECT_EQ(provider.command(), claude.program().string());
  EXPECT_EQ(provider.timeout_seconds(), 240);

  const std::vector<json> records = provider.propose(kContext);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["title"], "今日の話題");
  EXPECT_EQ(records[0]["semantic_review_source"], "ai_provider");
  EXPECT_EQ(claude.input(), build_claude_prompt(kContext));
  // The first element of the command is the program itself, which args() does not include, so the
  // comparison starts at the second.
  const std::vector<std::string> full = claude_print_command("x");
  EXPECT_EQ(claude.args(), std::vector<std::string>(full.begin() + 1, full.end()));
}

TEST(AiProviderTest, CodexProposesWithItsExecArguments) {
  AiToolEnv env;
  FakeTool codex("codex");
  codex.reply(kReply);
  // Codex is found through its variable here and not through the path. Both variables are in place
  // before the constructor runs.
  ScopedEnv command("CODEX_CMD", codex.program().string());
  ScopedEnv timeout("CODEX_TIMEOUT_SECONDS", "600");
  CodexCliProvider provider;
  EXPECT_EQ(provider.name(), "codex-cli");
  EXPECT_EQ(provider.timeout_seconds(), 600);
  EXPECT_EQ(provider.propose(kContext).size(), 1u);
  const std::vector<std::string> args = codex.args();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "exec");
  EXPECT_EQ(args.back(), "gpt-5.6-sol");
  // Codex gets the same prompt as Claude, despite the function's name.
  EXPECT_EQ(codex.input(), build_claude_prompt(kContext));

  // Fractions of a second are dropped, so 12.9 becomes 12, but the result does not fall below 1:
  // 0.4 gives 1, not 0.
  EXPECT_EQ(CodexCliProvider(std::nullopt, 0.4).timeout_seconds(), 1);
  EXPECT_EQ(CodexCliProvider(std::nullopt, 12.9).timeout_seconds(), 12);
}

TEST(AiProviderTest, FailuresOfTheRun) {
  AiToolEnv env;
  // No tool has been put on the path yet. Building a provider without its program succeeds, and
  // the failure comes from propose.
  ClaudeCliProvider missing_claude;
  CodexCliProvider missing_codex;
  EXPECT_EQ(failure_of(missing_claude), "Claude CLI was not found. Set CLAUDE_CMD or use --provider rules.");
  EXPECT_EQ(failure_of(missing_codex), "Codex CLI was not found. Set CODEX_CMD or use --provider rules.");

  FakeTool claude("claude");
  FakeTool codex("codex");
  ClaudeCliProvider claude_provider(claude.program().string());
  CodexCliProvider codex_provider(codex.program().string());
  // One fake run and the message expected from each provider.
  struct Case {
    std::string out;
    int exit_code;
    std::string err;
    std::string claude_failure;
    std::string codex_failure;
  };
  // On a non-zero exit the trimmed error text is the message, or standard output when the error
  // text is blank. On exit 0 the output is read as a reply, so the failure is either that no JSON
  // object was found or that "proposals" is not a list.
  const Case cases[] = {
      {"partial output\n", 1, "  Error: 401 Unauthorized\n", "Error: 401 Unauthorized", "Error: 401 Unauthorized"},
      {"  only stdout \n", 2, " \n", "only stdout", "only stdout"},
      {"{\"result\": []}", 0, "", "Claude output did not include proposals[].", "Codex output did not include proposals[]."},
      {"{\"proposals\": {}}", 0, "", "Claude output did not include proposals[].",
       "Codex output did not include proposals[]."},
      {"I cannot help with that.", 0, "", "No JSON object found in AI output.", "No JSON object found in AI output."},
  };
  for (const Case& c : cases) {
    claude.reply(c.out, c.exit_code, c.err);
    codex.reply(c.out, c.exit_code, c.err);
    EXPECT_EQ(failure_of(claude_provider), c.claude_failure) << c.out;
    EXPECT_EQ(failure_of(codex_provider), c.codex_failure) << c.out;
  }
  // A flood on standard error becomes one bounded line.
  std::string flood;
  while (flood.size() < 1 << 20) flood += "Traceback line\n";
  // The flood is just over 1 MiB in short lines. The message has to stay near 2000 characters,
  // join the lines with spaces and end with a count of what was left out.
  claude.reply("", 1, flood);
  const std::string cut = failure_of(claude_provider);
  EXPECT_LE(cut.size(), 2100u);
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  EXPECT_TRUE(cut.starts_with("Traceback line Traceback line")) << cut.substr(0, 40);
  EXPECT_TRUE(cut.ends_with(" more characters]")) << cut.substr(cut.size() - 40);
  // Replaces the flood with a run that succeeds and has a proposals list. The bad confidence then
  // surfaces as a ValueError from normalizing the reply.
  claude.reply("{\"proposals\": [{\"confidence\": \"high\"}]}");
  EXPECT_THROW(claude_provider.propose(kContext), ValueError);
}

class ClaudeRetryPauseTest : public ::testing::Test {
 protected:
  // Writes one missing_data row at the current test time; "why" is filler that no check reads.
  void record(const char* name, const char* source, const std::string& failure, const char* status = "open") {
    store::MissingOptions options;
    options.status = status;
    store::upsert_missing(store_.db(), name, "why", source, failure, options);
  }

  // Declared before the store, so the clock exists when the store is created and is destroyed
  // after it.
  platform::TestClock clock_{1'700'000'000'000'000};
  test::FreshStore store_;
};

TEST_F(ClaudeRetryPauseTest, AuthenticationFailureSeenRecentlyPausesAutomaticUse) {
  EXPECT_TRUE(claude_auto_retry_suppression(store_.db()).is_null());
  record(PROPOSAL_AI_CONNECTIVITY_MISSING_DATA_NAME, "claude-cli", "API Error: 401 Unauthorized");
  // Read before the clock moves, as the result must repeat the stored time and not the time of the
  // query.
  const std::string seen = store_.db().query_value("SELECT last_seen_at FROM missing_data").as_text();
  // The default pause is 1800 seconds. After 600.7 of them 1199.3 remain, reported as the whole
  // number 1200.
  clock_.advance_seconds(600.7);
  EXPECT_EQ(claude_auto_retry_suppression(store_.db()),
            json({{"failure_reason", "API Error: 401 Unauthorized"}, {"last_seen_at", seen},
                  {"retry_after_seconds", 1200}}));
  // With a pause of 600 seconds the same row is already too old.
  EXPECT_TRUE(claude_auto_retry_suppression(store_.db(), 600).is_null());
  clock_.advance_seconds(1200);
  EXPECT_TRUE(claude_auto_retry_suppression(store_.db()).is_null());
}

TEST_F(ClaudeRetryPauseTest, OnlyTheNewestOpenClaudeItemNamingAnAuthProblemCounts) {
  struct Case {
    const char* name;
    const char* source;
    const char* failure;
    const char* status;
    bool paused;
  };
  // The failure text has to name 401, authentication or credentials, in upper or lower case; a
  // timeout does not pause. The last three rows each break one other condition: the status, the
  // source or the item name.
  const Case cases[] = {
      {PROPOSAL_AI_MISSING_DATA_NAME, "claude-cli", "Invalid authentication", "open", true},
      {PROPOSAL_AI_MISSING_DATA_NAME, "claude-cli", "Missing CREDENTIALS", "open", true},
      {PROPOSAL_AI_MISSING_DATA_NAME, "claude-cli", "Claude CLI timed out after 240 seconds.", "open", false},
      {PROPOSAL_AI_MISSING_DATA_NAME, "claude-cli", "401", "resolved", false},
      {PROPOSAL_AI_MISSING_DATA_NAME, "codex-cli", "401", "open", false},
      {"other_item", "claude-cli", "401", "open", false},
  };
  for (const Case& c : cases) {
    // Rows are judged by which is newest, so the previous case must be removed first.
    store_.db().execute("DELETE FROM missing_data");
    store_.db().commit();
    record(c.name, c.source, c.failure, c.status);
    EXPECT_EQ(!claude_auto_retry_suppression(store_.db()).is_null(), c.paused) << c.failure << " " << c.status;
  }

  // A later resolved connection item outranks an older open generation item.
  store_.db().execute("DELETE FROM missing_data");
  store_.db().commit();
  record(PROPOSAL_AI_MISSING_DATA_NAME, "claude-cli", "401");
  // Stored times have whole seconds, so the clock moves on to make the second row clearly newer.
  clock_.advance_seconds(5);
  record(PROPOSAL_AI_CONNECTIVITY_MISSING_DATA_NAME, "claude-cli", "ok", "resolved");
  // The newest row is picked before its status is considered. Filtering for open rows first would
  // find the older 401 and pause.
  EXPECT_TRUE(claude_auto_retry_suppression(store_.db()).is_null());

  // An unreadable time gives no pause; a naive one reads as UTC.
  store_.db().execute("UPDATE missing_data SET status = 'open', failure_reason = '401', last_seen_at = 'soon'");
  store_.db().commit();
  // The update has no WHERE clause, so both rows now carry the unreadable time and neither can
  // supply a usable one.
  EXPECT_TRUE(claude_auto_retry_suppression(store_.db()).is_null());
  std::string naive = store::now_iso();
  naive.resize(naive.size() - 6);  // "+00:00" dropped
  store_.db().execute("UPDATE missing_data SET last_seen_at = ?", {naive});
  store_.db().commit();
  clock_.advance_seconds(10);
  // 1800 less the 10 seconds just passed is 1790, which holds only if the time without an offset
  // is read as UTC.
  EXPECT_EQ(claude_auto_retry_suppression(store_.db())["retry_after_seconds"], 1790);
}

}  // namespace
}  // namespace corvane::strategy
