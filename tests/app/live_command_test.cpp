// `live preflight` and `live monitor`, run as a user runs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "command_fixture.h"
#include "corvane/app/cli_live.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/outcomes.h"
#include "support/stream_rows.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using store::Value;

// Flattens each check to "name=status" in the order the program printed it, so one comparison with
// a vector pins names, statuses and order together: name "chat_scope" with status "block" becomes
// "chat_scope=block". A field that is not text throws, which fails the test.
std::vector<std::string> names_of(const json& checks) {
  std::vector<std::string> names;
  for (const json& item : checks) names.push_back(item["name"].get<std::string>() + "=" + item["status"].get<std::string>());
  return names;
}

// Compares whole command strings, not prefixes, so an entry with extra options after "corvane live
// monitor" would not count as that command.
bool suggests(const json& preflight, const std::string& command) {
  for (const json& item : preflight["next_commands"]) {
    if (item == command) return true;
  }
  return false;
}

class LiveCommandTest : public test::CommandTest {
 protected:
  void SetUp() override { settings({}); }

  // Stores the proposal as pending and lets record_decision accept it, so the accepted state comes
  // from the strategy code and not from the INSERT. The row is committed before the decision is
  // recorded.
  void accepted(const std::string& id) {
    store::Db db = store::connect(db_path);
    db.execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, success_metric, status, ai_provider, source_type,"
        " source_name, created_at) VALUES (?1, ?2, 'format', 'Try it', 'avg_viewers', 'pending', 'rules', 'auto',"
        " 'rules', ?3)",
        {Value(id), Value(store::today_key()), Value(store::now_iso())});
    db.commit();
    strategy::record_decision(db, id, "accepted");
  }

  // Runs preflight with `extra` placed after --json. The exit code is checked with EXPECT because
  // gtest's ASSERT macros need a void function; after a mismatch the output is still parsed, and
  // output that is not JSON throws.
  json preflight(const std::vector<std::string>& extra, int expected_exit) {
    std::vector<std::string> args = {"live", "preflight", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = corvane(args);
    EXPECT_EQ(run.exit_code, expected_exit) << run.err << run.out;
    return json::parse(run.out);
  }
};

TEST_F(LiveCommandTest, PreflightWithoutIdsIsBlocked) {
  const json result = preflight({}, 1);
  EXPECT_EQ(result["status"], "blocked");
  EXPECT_EQ(result["can_monitor"], false);
  // Only "block" stands for a failure here: the monitor that is not running is a skip and the lack
  // of an accepted experiment a warning.
  EXPECT_EQ(names_of(result["checks"]),
            (std::vector<std::string>{"twitch_auth=block", "broadcaster_id=block", "chat_user_id=block",
                                      "chat_scope=block", "automatic_monitor=skip", "active_experiment=warn"}));
  EXPECT_FALSE(suggests(result, "corvane live monitor"));
  EXPECT_TRUE(suggests(result, "corvane auth validate"));
  EXPECT_EQ(result["auth_status"], "blocked");
  EXPECT_TRUE(result["readiness_status"].is_string());

  // With --no-chat the chat_user_id check is gone from the list and chat_scope turns from block to
  // skip, but the login and the broadcaster id still block, so the exit code stays 1.
  const auto text = corvane({"live", "preflight", "--no-chat"});
  EXPECT_EQ(text.exit_code, 1);
  // rfind with position 0 matches only at the start, so this pins the opening lines and leaves
  // whatever follows them free.
  EXPECT_EQ(text.out.rfind("Live monitor preflight:\n- status: blocked\n- can_monitor: false\n"
                           "- monitor_already_running: false\n- can_capture_chat: false\n"
                           "- can_auto_finish_candidate: false\n- broadcaster_id: missing\n- user_id: missing\n"
                           "Checks:\n- [block] twitch_auth: Twitch auth is blocked.\n"
                           "- [block] broadcaster_id: No broadcaster id is configured.\n"
                           "- [skip] chat_scope: Chat capture disabled by --no-chat.\n"
                           "- [skip] automatic_monitor: No live acquisition monitor is running yet.\n",
                           0),
            0u)
      << text.out;
}

TEST_F(LiveCommandTest, PreflightSeesTheRunningMonitorAndCountsExperiments) {
  // The scopes are stored as text that holds a JSON array, one of the forms parse_stored_scopes
  // accepts.
  settings({{"TWITCH_BROADCASTER_ID", "b1"}, {"TWITCH_USER_ID", "u1"}, {"TWITCH_SCOPES", "[\"user:read:chat\"]"}});
  {
    store::Db db = store::connect(db_path);
    const std::string stream = strategy::create_stream(db, "Live", std::nullopt, store::now_iso(), std::nullopt);
    test::CaptureRunRow run;
    run.stream_id = stream;
    run.started_at = store::now_iso();
    run.heartbeat_at = store::now_iso();
    // The run belongs to this test's own process, which is alive while preflight looks, and its
    // heartbeat is fresh: that makes it a running monitor.
    run.owner_pid = getpid();
    test::insert_capture_run(db, run);
    db.commit();
  }
  accepted("p1");
  accepted("p2");
  // Still exit 1: ids and scope pass now, but no client id or token is configured.
  const json result = preflight({}, 1);
  EXPECT_EQ(names_of(result["checks"]),
            (std::vector<std::string>{"twitch_auth=block", "broadcaster_id=pass", "chat_user_id=pass",
                                      "chat_scope=pass", "automatic_monitor=pass", "active_experiment=warn"}));
  // Index 5 is active_experiment, the sixth check. With two accepted proposals none is picked,
  // which is why active_proposal_id is null below.
  EXPECT_EQ(result["checks"][5]["detail"],
            "2 accepted experiments are waiting; choose exactly one before outcome automation.");
  EXPECT_EQ(result["monitor_already_running"], true);
  EXPECT_EQ(result["monitor_status"], "capturing");
  EXPECT_TRUE(result["active_proposal_id"].is_null());
  EXPECT_EQ(result["scopes"], json({"user:read:chat"}));
  EXPECT_FALSE(suggests(result, "corvane live monitor"));
}

TEST_F(LiveCommandTest, PreflightTakesTheCredentialsOfTheEnvironmentAsTheMonitorDoes) {
  settings({{"TWITCH_BROADCASTER_ID", "b1"}, {"TWITCH_USER_ID", "u1"}, {"TWITCH_SCOPES", "[\"user:read:chat\"]"}});
  extra_env["TWITCH_CLIENT_ID"] = "env-client";
  extra_env["TWITCH_ACCESS_TOKEN"] = "env-token";
  // Exit 0 although no experiment is accepted and no monitor runs: neither of these blocks.
  const json result = preflight({}, 0);
  EXPECT_EQ(result["checks"][0],
            json({{"name", "twitch_auth"}, {"status", "pass"}, {"detail", "Twitch auth is configured."}}));
  EXPECT_EQ(result["can_monitor"], true);
  // Without the token the environment gives nothing the store lacks.
  extra_env["TWITCH_ACCESS_TOKEN"] = std::nullopt;
  // The client id is still set in the environment, so half of the pair does not pass.
  EXPECT_EQ(preflight({}, 1)["checks"][0]["status"], "block");
}

TEST(StoredScopes, ListsTextAndBlank) {
  // Commas, spaces and tabs all separate, and the comma followed by a space yields no empty entry
  // between the first two scopes.
  EXPECT_EQ(parse_stored_scopes(json("user:read:chat, moderator:read:chatters\tbits:read")),
            (std::vector<std::string>{"user:read:chat", "moderator:read:chatters", "bits:read"}));
  // The argument is a JSON string whose text is an array, as the settings store it, not a JSON
  // array itself.
  EXPECT_EQ(parse_stored_scopes(json("[\"a\", \"b\"]")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parse_stored_scopes(json("  ")).empty());
  // A default json is null, the value of a setting that is absent.
  EXPECT_TRUE(parse_stored_scopes(json()).empty());
}

}  // namespace
}  // namespace corvane::app
