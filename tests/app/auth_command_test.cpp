// The `auth` commands run as a user runs them: a temporary folder with its own
// home and configuration folders, Twitch's OAuth service played by a fake on
// 127.0.0.1, OBS settings as small files.
#include <gtest/gtest.h>

#include "corvane/app/cli_auth.h"
#include <signal.h>
#include <unistd.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/process.h"
#include "corvane/store/connect.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/twitch/oauth.h"
#include "support/fake_http_server.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeAnswer;
using test::ProgramResult;

// The values are chosen to show where a stored or printed one came from: this client id differs
// from those the tests pass in, and the two scopes differ from the single scope in the token
// answer.
const json kValidation = {{"client_id", "cid-from-twitch"},
                          {"login", "streamer"},
                          {"user_id", "4242"},
                          {"scopes", {"user:read:chat", "moderator:read:chatters"}},
                          {"expires_in", 14000}};

// Each test drives the program as a separate process and then inspects the store and the requests
// the fake received. Members are built in the order written: the paths need `dir`, and `env` needs
// the fake server's address, so `dir` and `twitch` must stay above the members that use them.
class AuthCommandTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Where the program keeps its store when run from `dir` without CORVANE_DB. The helpers open
  // this same file, so a change of the default location has to be made here too.
  fs::path db_path = dir.path() / "data" / "corvane.sqlite";
  fs::path config_home = dir.path() / "config";
  test::FakeHttpServer twitch;
  // This process opens the same protected settings as the program.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config_home.string()};
  // Changes a test makes to this map reach the runs started after them, not this process. Both
  // Twitch endpoints lead to the fake, so no run needs the real service.
  std::map<std::string, std::optional<std::string>> env = {
      {"CORVANE_DB", std::nullopt},
      {"XDG_CONFIG_HOME", config_home.string()},
      {"HOME", (dir.path() / "home").string()},
      {"APPDATA", std::nullopt},
      {"PATH", "/usr/bin:/bin"},
      {"CORVANE_ENDPOINT_TWITCH_OAUTH", twitch.url("/oauth2")},
      {"CORVANE_ENDPOINT_TWITCH_HELIX", twitch.url("/helix")},
      {"TWITCH_CLIENT_ID", std::nullopt},
      {"TWITCH_CLIENT_SECRET", std::nullopt},
      {"TWITCH_ACCESS_TOKEN", std::nullopt},
      {"TWITCH_DEVICE_CODE", std::nullopt},
  };

  // Every call is a new process, so whatever one command leaves for the next has to pass through
  // files under `dir`.
  ProgramResult corvane(const std::vector<std::string>& args, const std::string& input = "") {
    return test::run_program(test::corvane_binary(), args, {.cwd = dir.path(), .env = env, .input = input});
  }
  store::Db db() { return store::connect(db_path); }
  // Gives the text as it lies in the store. For a protected secret that is the sealed form, so
  // tests use this to check the protection and `secret` to check the value.
  std::optional<std::string> stored(std::string_view key) {
    store::Db connection = db();
    return store::get_setting(connection, key);
  }
  std::optional<std::string> secret(std::string_view key) {
    store::Db connection = db();
    return store::load_setting_secret(connection, key, "UNSET_FOR_TESTS");
  }
  void set(std::string_view key, std::string_view value) {
    store::Db connection = db();
    store::set_setting(connection, key, value);
  }
  // The item starts with high priority, which lets a test see whether resolving it leaves the
  // priority alone.
  void open_item(std::string_view name, std::string_view source) {
    store::Db connection = db();
    store::upsert_missing(connection, name, "why", source, "failed", {.priority = "high"});
  }
  // A missing row gives JSON null. Looking up "status" in it gives null again, so a comparison
  // with "resolved" fails as a plain expectation instead of ending the test program.
  json item(std::string_view name, std::string_view source) {
    store::Db connection = db();
    auto row = connection.query_one(
        "SELECT status, failure_reason, priority FROM missing_data WHERE data_name = ? AND attempted_source = ?",
        {name, source});
    return row ? row->to_json() : json();
  }
  // The interval is the number of seconds between polls; one second keeps the tests that wait for
  // approval short.
  void answer_device(const std::string& verification_uri, json interval = 1) {
    twitch.set("POST", "/oauth2/device",
               FakeAnswer::json({{"device_code", "device-code-secret"},
                                 {"user_code", "ABCD-EFGH"},
                                 {"verification_uri", verification_uri},
                                 {"interval", interval},
                                 {"expires_in", 1800}}));
  }
  // The token answer grants one scope and the validation names two. The commands' "Scopes:" line
  // shows both, so it reflects the validation and not the token answer.
  void answer_token_and_validation() {
    twitch.set("POST", "/oauth2/token",
               FakeAnswer::json({{"access_token", "access-token-secret"},
                                 {"refresh_token", "refresh-token-secret"},
                                 {"expires_in", 14400},
                                 {"scope", {"user:read:chat"}}}));
    twitch.set("GET", "/oauth2/validate", FakeAnswer::json(kValidation));
  }
  // Looks through output and error text together. "s3cr3t" is the common start of the client
  // secrets used here, so it catches "s3cr3t-value" and "s3cr3t-other" alike. A test with a new
  // secret value has to add it to this list or begin it the same way.
  static void expect_no_secret(const ProgramResult& r) {
    for (const char* value : {"device-code-secret", "access-token-secret", "refresh-token-secret", "s3cr3t"}) {
      EXPECT_EQ((r.out + r.err).find(value), std::string::npos) << value;
    }
  }
};

// Goes from an empty store to a usable one: `auth status` and `auth doctor` both fail with exit
// code 1 until a client id and a token are saved.
TEST_F(AuthCommandTest, StatusOfAFreshStoreIsBlocked) {
  ProgramResult text = corvane({"auth", "status"});
  EXPECT_EQ(text.exit_code, 1) << text.err;
  EXPECT_TRUE(text.out.starts_with("Twitch auth status:\n- status: blocked\n")) << text.out;
  ProgramResult doc = corvane({"auth", "doctor", "--json"});
  EXPECT_EQ(doc.exit_code, 1);
  const json diagnosis = json::parse(doc.out);
  // The order matters as well as the codes: the client id is reported before the token.
  EXPECT_EQ(diagnosis["diagnostics"][0]["code"], "missing_client_id");
  EXPECT_EQ(diagnosis["diagnostics"][1]["code"], "missing_access_token");
  // Checks the raw text, since parsing would hide the indentation and the order of the keys.
  EXPECT_TRUE(doc.out.starts_with("{\n  \"can_fetch_now\": false,\n")) << doc.out;

  ASSERT_EQ(corvane({"auth", "twitch", "--client-id", "cid", "--access-token", "access-token-secret"}).out,
            "Saved Twitch credential fields that were provided.\n");
  // The client id is stored as plain text; the token saved by the same command must be protected.
  EXPECT_EQ(stored("TWITCH_CLIENT_ID"), "cid");
  EXPECT_TRUE(store::is_protected_secret(stored("TWITCH_ACCESS_TOKEN")));
  // No validation answer has been set on the fake, so "ok" is reached without Twitch confirming
  // the token.
  ProgramResult ready = corvane({"auth", "status", "--json"});
  EXPECT_EQ(ready.exit_code, 0);
  EXPECT_EQ(json::parse(ready.out)["status"], "ok");
  expect_no_secret(ready);
}

// Input of nothing but white space counts as no secret, and the refusal is printed as normal
// output with exit code 1, leaving the error stream empty.
TEST_F(AuthCommandTest, SetClientSecret) {
  ProgramResult empty = corvane({"auth", "set-client-secret", "--stdin"}, " \n\t");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, "No Twitch Client Secret provided.\n");
  EXPECT_EQ(empty.err, "");
  EXPECT_FALSE(fs::exists(db_path));  // the store is not touched without a secret

  // The spaces before the secret and the newline after it are cut off: "  s3cr3t-value\n" is
  // stored as "s3cr3t-value".
  ProgramResult saved = corvane({"auth", "set-client-secret", "--stdin"}, "  s3cr3t-value\n");
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved TWITCH_CLIENT_SECRET.\nNext: corvane fetch twitch --channel\n");
  EXPECT_TRUE(store::is_protected_secret(stored("TWITCH_CLIENT_SECRET")));
  EXPECT_EQ(secret("TWITCH_CLIENT_SECRET"), "s3cr3t-value");
  // Saving a client secret also marks the client as confidential.
  EXPECT_EQ(stored("TWITCH_CLIENT_TYPE"), "confidential");
  expect_no_secret(saved);

  // A secret given as an argument replaces the one saved from standard input.
  ASSERT_EQ(corvane({"auth", "set-client-secret", "--secret", "s3cr3t-other"}).exit_code, 0);
  EXPECT_EQ(secret("TWITCH_CLIENT_SECRET"), "s3cr3t-other");
}

// Follows a login split over two processes: the start command stores the device code and what
// belongs to it, the complete command picks that up, trades it for a token, and removes the
// pending state. A refused attempt in between must not lose the code.
TEST_F(AuthCommandTest, DeviceLoginInTwoSteps) {
  ASSERT_EQ(corvane({"init"}).exit_code, 0);
  answer_device("https://www.twitch.tv/activate?public=TRUE&device-code=ABCD-EFGH");
  set("TWITCH_CLIENT_ID", "cid");
  // Both items stand for problems that a new token settles, so the completed login has to resolve
  // them.
  open_item("twitch_token_refresh", "twitch_oauth");
  open_item("twitch_api_credentials", "twitch_helix");

  ProgramResult start =
      corvane({"auth", "twitch-device-start", "--no-browser", "--scope", "user:read:chat", "--scope", "bits:read"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out,
            "Open: https://www.twitch.tv/activate?public=TRUE&device-code=ABCD-EFGH\n"
            "Code: ABCD-EFGH\n"
            "After approving in Twitch, run:\n"
            "corvane auth twitch-device-complete\n");
  const auto device_requests = twitch.requests_to("POST", "/oauth2/device");
  ASSERT_EQ(device_requests.size(), 1u);
  // Scopes travel as one form value in the order given: a colon becomes %3A and the space between
  // two scopes becomes a plus sign.
  EXPECT_EQ(device_requests[0].body, "client_id=cid&scopes=user%3Aread%3Achat+bits%3Aread");
  EXPECT_TRUE(store::is_protected_secret(stored("TWITCH_DEVICE_CODE")));
  EXPECT_EQ(secret("TWITCH_DEVICE_CODE"), "device-code-secret");
  // The client id is kept with the device code, because the later token request has to name the
  // client that asked for the code.
  EXPECT_EQ(stored("TWITCH_DEVICE_CLIENT_ID"), "cid");
  EXPECT_EQ(stored("TWITCH_DEVICE_EXPIRES_IN"), "1800");
  EXPECT_EQ(stored("TWITCH_DEVICE_INTERVAL"), "1");
  EXPECT_EQ(stored("TWITCH_DEVICE_SCOPES"), R"(["user:read:chat","bits:read"])");
  // The verification address here carries public=TRUE and the client is stored as public. In the
  // one-step login below the address lacks it and the type is confidential.
  EXPECT_EQ(stored("TWITCH_DEVICE_CLIENT_TYPE"), "public");
  // The start time is text holding seconds since the epoch with a fraction, so the current
  // microseconds are divided by a million to compare. Sixty seconds of tolerance leaves room for a
  // slow machine.
  const std::string started = stored("TWITCH_DEVICE_STARTED_AT").value_or("");
  EXPECT_NE(started.find('.'), std::string::npos) << started;
  EXPECT_NEAR(std::stod(started), static_cast<double>(platform::wall_now_micros()) / 1e6, 60);
  EXPECT_EQ(json::parse(corvane({"auth", "status", "--json"}).out)["settings"]["pending_device_login"], true);

  // Twitch refuses once: the pending login stays for another try.
  twitch.enqueue("POST", "/oauth2/token", FakeAnswer::json({{"status", 400}, {"message", "invalid device code"}}, 400));
  // This message ends the command at once, unlike authorization_pending, on which it goes on
  // polling.
  ProgramResult refused = corvane({"auth", "twitch-device-complete"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: invalid device code\n");
  EXPECT_TRUE(stored("TWITCH_DEVICE_CODE"));

  answer_token_and_validation();
  ProgramResult complete = corvane({"auth", "twitch-device-complete"});
  ASSERT_EQ(complete.exit_code, 0) << complete.err;
  EXPECT_EQ(complete.out,
            "Saved Twitch token for login=streamer user_id=4242\nScopes: user:read:chat, moderator:read:chatters\n");
  const auto token_requests = twitch.requests_to("POST", "/oauth2/token");
  // One request is the refused attempt and one the successful one, so index 1 is the exchange that
  // brought the token.
  ASSERT_EQ(token_requests.size(), 2u);
  EXPECT_NE(token_requests[1].body.find("device_code=device-code-secret"), std::string::npos);
  EXPECT_NE(token_requests[1].body.find("client_id=cid"), std::string::npos);
  EXPECT_EQ(secret("TWITCH_ACCESS_TOKEN"), "access-token-secret");
  EXPECT_EQ(secret("TWITCH_REFRESH_TOKEN"), "refresh-token-secret");
  EXPECT_EQ(stored("TWITCH_AUTH_FLOW"), "device_code");
  EXPECT_EQ(stored("TWITCH_CLIENT_TYPE"), "public");
  EXPECT_EQ(stored("TWITCH_LOGIN"), "streamer");
  // The whole pending state goes, not just the code; the next complete command therefore finds
  // nothing to finish.
  for (std::string_view key : TWITCH_DEVICE_PENDING_KEYS) EXPECT_FALSE(stored(key)) << key;
  EXPECT_EQ(item("twitch_token_refresh", "twitch_oauth")["status"], "resolved");
  EXPECT_EQ(item("twitch_api_credentials", "twitch_helix")["status"], "resolved");
  for (const auto* r : {&start, &refused, &complete}) expect_no_secret(*r);

  // Having no pending login is reported as normal output with the command to run first, and still
  // exits with 1.
  ProgramResult nothing_pending = corvane({"auth", "twitch-device-complete"});
  EXPECT_EQ(nothing_pending.exit_code, 1);
  EXPECT_EQ(nothing_pending.out, "No pending Twitch device login. Run auth twitch-device-start first.\n");
}

// The fake answers every poll with authorization_pending, so the command cannot finish by itself
// and the interrupt is sure to reach it while it waits.
TEST_F(AuthCommandTest, CtrlCWhileWaitingForApprovalKeepsThePendingLogin) {
  ASSERT_EQ(corvane({"init"}).exit_code, 0);
  answer_device("https://www.twitch.tv/activate");
  set("TWITCH_CLIENT_ID", "cid");
  ASSERT_EQ(corvane({"auth", "twitch-device-start", "--no-browser"}).exit_code, 0);
  twitch.set("POST", "/oauth2/token", FakeAnswer::json({{"message", "authorization_pending"}}, 400));

  // The child is started directly because `run_program` returns only a finished result, and the
  // test needs a running process to signal.
  platform::SpawnOptions options;
  options.argv = {test::corvane_binary().string(), "auth", "twitch-device-complete"};
  options.cwd = dir.path();
  options.env = platform::EnvChanges(env.begin(), env.end());
  options.stderr_mode = platform::StdioMode::pipe;
  platform::ChildProcess child = platform::ChildProcess::spawn(options);
  // Its first poll shows it is waiting.
  ASSERT_TRUE(twitch.wait_for_requests(2, std::chrono::seconds(10)));
  // The two requests awaited above are the device request of the start command and the first token
  // poll of this child. A signal sent earlier could arrive before the command had begun to wait.
  child.send_signal(SIGINT);
  const auto code = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(code);
  // 130 is the shell convention for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(*code, 130);
  std::string err;
  char buffer[256];
  // The child has ended, so its side of the pipe is closed and `read` returns 0 once the text is
  // used up. That, or an error below 0, stops the loop.
  for (ssize_t got; (got = ::read(child.stderr_fd(), buffer, sizeof buffer)) > 0;) err.append(buffer, got);
  EXPECT_EQ(err, "Interrupted\n");
  // The code is still there and no token was saved, so the user can run the complete command
  // again.
  EXPECT_EQ(secret("TWITCH_DEVICE_CODE"), "device-code-secret");
  EXPECT_FALSE(stored("TWITCH_ACCESS_TOKEN"));
}

// The same login in a single command, on a folder where `init` was not run: the command has to
// create the store itself.
TEST_F(AuthCommandTest, DeviceLoginInOneStep) {
  answer_device("https://www.twitch.tv/activate");
  answer_token_and_validation();
  ProgramResult login = corvane({"auth", "twitch-device", "--client-id", "given-cid", "--no-browser"});
  ASSERT_EQ(login.exit_code, 0) << login.err;
  // Without --scope the command asks for its four default scopes. The last line names two, as it
  // reports what the validation answer grants and not what was asked for.
  EXPECT_EQ(login.out,
            "Starting Twitch device login with scopes: user:read:chat, moderator:read:chatters, "
            "moderator:read:followers, channel:manage:clips\n"
            "Open: https://www.twitch.tv/activate\n"
            "Code: ABCD-EFGH\n"
            "Saved Twitch token for login=streamer user_id=4242\n"
            "Scopes: user:read:chat, moderator:read:chatters\n");
  // An id given with --client-id is used for the login and also saved for later commands.
  EXPECT_EQ(stored("TWITCH_CLIENT_ID"), "given-cid");
  EXPECT_EQ(stored("TWITCH_CLIENT_TYPE"), "confidential");
  EXPECT_EQ(secret("TWITCH_ACCESS_TOKEN"), "access-token-secret");
  expect_no_secret(login);
}

TEST_F(AuthCommandTest, DeviceLoginWithoutAClientId) {
  // The environment's client id is not used for a new login.
  env["TWITCH_CLIENT_ID"] = "env-cid";
  // Both ways to begin a login must refuse alike.
  for (const char* command : {"twitch-device", "twitch-device-start"}) {
    ProgramResult r = corvane({"auth", command, "--no-browser"});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.out, "No Twitch Client ID configured.\nTry: corvane auth import-obs-client-id --write\n") << command;
  }
  // The refusal also leaves an item in the store, so the gap shows up outside this one command's
  // output.
  EXPECT_EQ(item("twitch_oauth_device_flow", "twitch_oauth")["failure_reason"], "Twitch Client ID is not configured.");
  // The check comes before any network call: the fake has seen no request at all.
  EXPECT_EQ(twitch.request_count(), 0u);
}

// Walks `auth validate` through no token, a good token, an answer without client id, and a refused
// token.
TEST_F(AuthCommandTest, ValidateSavesTheTokenItChecked) {
  ProgramResult none = corvane({"auth", "validate"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "No saved TWITCH_ACCESS_TOKEN.\n");

  twitch.set("GET", "/oauth2/validate", FakeAnswer::json(kValidation));
  open_item("twitch_api_credentials", "twitch_helix");
  // The token is given through the environment alone, so finding it in the store afterwards proves
  // that validation saved it.
  env["TWITCH_ACCESS_TOKEN"] = "access-token-secret";
  ProgramResult valid = corvane({"auth", "validate"});
  ASSERT_EQ(valid.exit_code, 0) << valid.err;
  EXPECT_EQ(valid.out,
            "valid login=streamer user_id=4242 expires_in=14000\nScopes: user:read:chat, moderator:read:chatters\n");
  // The token goes out as a Bearer header.
  EXPECT_EQ(twitch.requests_to("GET", "/oauth2/validate")[0].header("Authorization"), "Bearer access-token-secret");
  // The client id comes from Twitch when none is stored; the token is now stored, protected.
  EXPECT_EQ(stored("TWITCH_CLIENT_ID"), "cid-from-twitch");
  EXPECT_TRUE(store::is_protected_secret(stored("TWITCH_ACCESS_TOKEN")));
  EXPECT_EQ(stored("TWITCH_USER_ID"), "4242");
  EXPECT_EQ(item("twitch_api_credentials", "twitch_helix")["status"], "resolved");
  expect_no_secret(valid);

  // This answer names a login but no client_id. The id saved by the run before is overwritten too,
  // so the command cannot take it from the store.
  twitch.set("GET", "/oauth2/validate", FakeAnswer::json({{"login", "streamer"}}));
  set("TWITCH_CLIENT_ID", "");
  ProgramResult no_client = corvane({"auth", "validate"});
  EXPECT_EQ(no_client.exit_code, 1);
  EXPECT_EQ(no_client.err, "error: Twitch validation response did not include client_id.\n");

  twitch.set("GET", "/oauth2/validate", FakeAnswer::json({{"status", 401}, {"message", "invalid access token"}}, 401));
  ProgramResult refused = corvane({"auth", "validate"});
  EXPECT_EQ(refused.exit_code, 1);
  // Only the start is compared, because the answer's body follows the status code; the check after
  // it makes sure the token is not part of that text.
  EXPECT_TRUE(refused.err.starts_with("error: HTTP 401: ")) << refused.err;
  expect_no_secret(refused);
}

// Separates what a reset clears from what it keeps: token state goes, while the client id, the
// broadcaster id and the client secret stay.
TEST_F(AuthCommandTest, ResetClearsTokenStateAndItsOpenItems) {
  ASSERT_EQ(corvane({"init"}).exit_code, 0);
  {
    // The inner block closes this connection before the program opens the same store.
    store::Db connection = db();
    // Every key on the reset list gets a value first, so one that the command fails to clear is
    // found by the loop after the run.
    for (std::string_view key : TWITCH_AUTH_RESET_KEYS) store::set_setting(connection, key, "x");
    for (std::string_view key : {"TWITCH_CLIENT_ID", "TWITCH_CLIENT_ID_SOURCE", "TWITCH_BROADCASTER_ID"}) {
      store::set_setting(connection, key, "kept");
    }
    store::save_setting_secret(connection, "TWITCH_CLIENT_SECRET", "s3cr3t");
  }
  open_item("twitch_token_refresh", "twitch_oauth");
  // The source differs from the one used elsewhere in these tests, to show that the reset matches
  // this item by its name. The followers item is not about credentials and must stay open.
  open_item("twitch_api_credentials", "elsewhere");
  open_item("twitch_followers", "twitch_helix");

  ProgramResult reset = corvane({"auth", "reset-twitch"});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(reset.out,
            "Cleared saved Twitch OAuth token state.\nKept saved Twitch Client ID.\n"
            "Next: corvane auth twitch-device-start\nThen: corvane auth twitch-device-complete\n");
  for (std::string_view key : TWITCH_AUTH_RESET_KEYS) EXPECT_FALSE(stored(key)) << key;
  EXPECT_EQ(stored("TWITCH_CLIENT_ID"), "kept");
  EXPECT_EQ(stored("TWITCH_BROADCASTER_ID"), "kept");
  EXPECT_EQ(secret("TWITCH_CLIENT_SECRET"), "s3cr3t");
  // Resolving replaces the reason with a note on what cleared the item and leaves the priority as
  // it was.
  EXPECT_EQ(item("twitch_token_refresh", "twitch_oauth"),
            json({{"status", "resolved"}, {"failure_reason", "cleared by auth reset-twitch"}, {"priority", "high"}}));
  EXPECT_EQ(item("twitch_api_credentials", "elsewhere")["status"], "resolved");
  EXPECT_EQ(item("twitch_followers", "twitch_helix")["status"], "open");

  set("TWITCH_DEVICE_CLIENT_ID", "x");
  // With --remove-client-id the saved id, its source and the id of a device login go as well; the
  // broadcaster id is kept even then.
  ProgramResult remove = corvane({"auth", "reset-twitch", "--remove-client-id"});
  EXPECT_NE(remove.out.find("Cleared saved Twitch Client ID.\n"), std::string::npos);
  for (const char* key : {"TWITCH_CLIENT_ID", "TWITCH_DEVICE_CLIENT_ID", "TWITCH_CLIENT_ID_SOURCE"}) {
    EXPECT_FALSE(stored(key)) << key;
  }
  EXPECT_EQ(stored("TWITCH_BROADCASTER_ID"), "kept");
}

// Adds OBS settings files beneath the configuration folder that the base fixture hands to the
// program. The base is built first, so `config_home` is ready when these paths are made.
class ObsImportTest : public AuthCommandTest {
 protected:
  fs::path obs = config_home / "obs-studio";
  fs::path plugin_settings = obs / "plugin_config" / "obs-ombrel-multistream" / "settings.json";
  fs::path profile_settings = obs / "basic" / "profiles" / "Main" / "ombrel-multistream.json";

  void SetUp() override {
    // The file opens with a UTF-8 byte order mark, which the reader has to skip. Of its five
    // targets one candidate remains: "  first-cid " is trimmed, the second target then repeats it
    // and is dropped, the Google target is not Twitch, the fourth has no client id, and the last
    // is not an object.
    test::write_file(plugin_settings, "\xEF\xBB\xBF" + json{{"targets",
                                                             {{{"name", "Twitch main"},
                                                               {"authMode", "twitch-oauth"},
                                                               {"oauthClientId", "  first-cid "}},
                                                              {{"name", "Same again"},
                                                               {"authMode", "twitch-oauth"},
                                                               {"oauthClientId", "first-cid"}},
                                                              {{"name", "YouTube"},
                                                               {"authMode", "google-oauth"},
                                                               {"platformId", "youtube"},
                                                               {"oauthClientId", "not-twitch"}},
                                                              {{"authMode", "twitch-oauth"}},
                                                              "not an object"}}}
                                                           .dump());
    // This target signs in with a stream key, so only its platformId marks it as Twitch; that has
    // to be enough.
    test::write_file(profile_settings, json{{"targets",
                                             {{{"name", "By platform"},
                                               {"authMode", "stream-key"},
                                               {"platformId", "twitch"},
                                               {"oauthClientId", "second-cid"}}}}}
                                           .dump());
    // Invalid JSON, and below it a list where an object is expected: both names fit the search,
    // and both files must be passed over without stopping it.
    test::write_file(obs / "basic" / "profiles" / "Main" / "settings-broken.json", "{not json");
    test::write_file(obs / "basic" / "profiles" / "Main" / "settings-list.json", R"([{"targets": []}])");
    // The content would be a valid candidate, but the file name is not one that is searched. If it
    // were read, "ignored-name" would appear in the listing.
    test::write_file(obs / "basic" / "profiles" / "Main" / "other.json",
                     R"({"targets": [{"platformId": "twitch", "oauthClientId": "ignored-name"}]})");
  }
};

// Without --write the command only lists; with it, the chosen candidate's id and the file it came
// from are saved.
TEST_F(ObsImportTest, ListsCandidatesAndSavesTheChosenOne) {
  const std::string listing = "[0] client_id=first-cid source=" + plugin_settings.string() +
                              "\n[1] client_id=second-cid source=" + profile_settings.string() + "\n";
  ProgramResult preview = corvane({"auth", "import-obs-client-id"});
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(preview.out, listing + "Run again with --write to save one of these Client IDs.\n");
  EXPECT_FALSE(fs::exists(db_path));  // nothing to write, no store opened

  struct Case {
    const char* index;
    int chosen;
  };
  // An index outside the list is moved to the nearest end. With two candidates, 9 becomes 1, -3
  // becomes 0, and 1 stays.
  for (const Case& c : {Case{"9", 1}, Case{"-3", 0}, Case{"1", 1}}) {
    ProgramResult r = corvane({"auth", "import-obs-client-id", "--write", "--index", c.index});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, listing + "Saved TWITCH_CLIENT_ID from candidate " + std::to_string(c.chosen) + ".\n");
    EXPECT_EQ(stored("TWITCH_CLIENT_ID"), c.chosen == 0 ? "first-cid" : "second-cid") << c.index;
    EXPECT_EQ(stored("TWITCH_CLIENT_ID_SOURCE"), (c.chosen == 0 ? plugin_settings : profile_settings).string());
  }

  // Only the given files with --path; APPDATA, when set, is the roaming folder.
  ProgramResult given = corvane({"auth", "import-obs-client-id", "--path", profile_settings.string()});
  // The same candidate was number 1 before; numbers follow the current list, so here it is 0.
  EXPECT_EQ(given.out, "[0] client_id=second-cid source=" + profile_settings.string() +
                           "\nRun again with --write to save one of these Client IDs.\n");
  // The new folder is empty. The files under XDG_CONFIG_HOME still exist, so finding nothing shows
  // that APPDATA takes their place and is not searched in addition.
  test::TempDir appdata;
  env["APPDATA"] = appdata.path().string();
  ProgramResult none = corvane({"auth", "import-obs-client-id"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "No Twitch Client ID found in OBS OMBREL settings.\n");
  // A search without result is recorded as an open item even though --write was not given.
  EXPECT_EQ(item("obs_twitch_client_id", "obs_ombrel_multistream_settings"),
            json({{"status", "open"},
                  {"failure_reason", "No Twitch OAuth Client ID was found in the searched OBS OMBREL settings files."},
                  {"priority", "medium"}}));
}

// Calls the search function directly, since the order of the files decides the candidate numbers
// that the import command shows.
TEST(ObsSettingsPaths, PluginThenProfilesEachSettingsBeforeMultistreamFiles) {
  test::TempDir roaming;
  test::ScopedEnv appdata("APPDATA", roaming.path().string());
  const fs::path obs = roaming.path() / "obs-studio";
  // Listed in the expected order. The plugin folder comes first, with its subfolders. Among the
  // profiles the kind of file counts before the profile: settings.json of A and of B both precede
  // the multistream file of A.
  const fs::path files[] = {
      obs / "plugin_config" / "obs-ombrel-multistream" / "settings.json",
      obs / "plugin_config" / "obs-ombrel-multistream" / "sub" / "settings-2.json",
      obs / "plugin_config" / "obs-ombrel-multistream" / "ombrel-multistream.json",
      obs / "basic" / "profiles" / "A" / "settings.json",
      obs / "basic" / "profiles" / "B" / "settings.json",
      obs / "basic" / "profiles" / "A" / "ombrel-multistream-1.json",
  };
  for (const auto& file : files) test::write_file(file, "{}");
  // Neither belongs in the result: one has another name, the other begins like a settings file but
  // does not end in .json.
  test::write_file(obs / "basic" / "profiles" / "A" / "basic.ini", "");
  test::write_file(obs / "basic" / "profiles" / "A" / "settings.txt", "");
  const std::vector<fs::path> found = obs_settings_paths({});
  EXPECT_EQ(found, std::vector<fs::path>(std::begin(files), std::end(files)));

  // With APPDATA unset the search falls back to XDG_CONFIG_HOME. It points at the same folder, so
  // the same six files are expected.
  test::ScopedEnv no_appdata("APPDATA", std::nullopt);
  test::ScopedEnv xdg("XDG_CONFIG_HOME", roaming.path().string());
  EXPECT_EQ(obs_settings_paths({}).size(), 6u);
  // A given path replaces the search and comes back as it is, even though no such file was
  // created.
  EXPECT_EQ(obs_settings_paths({"/given/one.json"}), std::vector<fs::path>{"/given/one.json"});
}

}  // namespace
}  // namespace corvane::app
