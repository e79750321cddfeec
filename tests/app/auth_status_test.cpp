// The Twitch authorization diagnosis on small stores: which items each state
// raises, the expiry arithmetic, the order of open items, and the text form.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>

#include "corvane/app/cli_auth.h"
#include "corvane/platform/clock.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/token_refusal.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// 2026-01-01T00:00:00Z
constexpr std::int64_t kNowSeconds = 1767225600;

// Builds the diagnosis from a store filled with just the settings, secrets, open items and token
// refusals a state needs, then checks the resulting JSON and its printed text. Each fixture test
// starts with a temporary configuration directory, the client secret and access token unset in the
// environment, a clock at kNowSeconds and a fresh store. The helpers write through `db`;
// `validated` counts back from kNowSeconds, not from the clock, so advancing the clock ages the
// token. Members are built in declaration order, so `config` must precede `xdg`, and `store` must
// precede `db`.
class AuthStatusTest : public ::testing::Test {
 public:
  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  test::ScopedEnv no_secret{"TWITCH_CLIENT_SECRET", std::nullopt};
  test::ScopedEnv no_token{"TWITCH_ACCESS_TOKEN", std::nullopt};
  platform::TestClock clock{kNowSeconds * 1000000};
  test::FreshStore store;
  store::Db& db = store.db();

  void set(std::string_view key, std::string_view value) { store::set_setting(db, key, value); }
  void secret(std::string_view key, std::string_view value) { store::save_setting_secret(db, key, value); }
  // Stores the client id and token only. Without a validation time or lifetime the expiry reads
  // "unknown", which still counts as ready.
  void login() {
    set("TWITCH_CLIENT_ID", "cid");
    secret("TWITCH_ACCESS_TOKEN", "access-token-value");
  }
  // Validated `ago` seconds before now with a lifetime of `lifetime` seconds.
  void validated(long long ago, long long lifetime) {
    set("TWITCH_TOKEN_VALIDATED_AT", store::utc_iso(store::from_epoch_micros((kNowSeconds - ago) * 1000000)));
    set("TWITCH_EXPIRES_IN", std::to_string(lifetime));
  }
  // Items with the same name but different sources stay separate, which the ordering test relies
  // on to hold three credentials items at once.
  void open_item(std::string_view name, std::string_view source, std::string_view reason, std::string priority) {
    store::MissingOptions options;
    options.priority = std::move(priority);
    options.possible_workaround = "Run auth status.";
    store::upsert_missing(db, name, "why", source, reason, options);
  }
  // A refusal belongs to a client id and token pair. It blocks only while both match what is
  // stored, so tests pass "cid" and "access-token-value" to hit the login above, or change one of
  // them to miss it.
  void refuse(const std::string& client_id, const std::string& token, std::string_view kind) {
    twitch::record_token_refusal(db, {client_id, token}, kind, "EventSub revocation authorization_revoked");
  }
  // Keeps the order of the diagnostics, so comparing the result checks their order as well as
  // which ones were raised.
  static std::vector<std::string> codes(const json& diagnosis) {
    std::vector<std::string> out;
    for (const auto& item : diagnosis["diagnostics"]) out.push_back(item["code"]);
    return out;
  }
};

TEST_F(AuthStatusTest, ItemsRaisedForEachState) {
  struct Case {
    const char* name;
    std::function<void(AuthStatusTest&)> setup;
    std::vector<std::string> codes;
    std::string status;
    std::string expiry;
  };
  const std::vector<Case> cases = {
      {"fresh store", [](AuthStatusTest&) {}, {"missing_client_id", "missing_access_token"}, "blocked",
       "not_configured"},
      {"token without metadata", [](AuthStatusTest& t) { t.login(); }, {"ready"}, "ok", "unknown"},
      {"expiring soon",
       [](AuthStatusTest& t) {
         t.login();
         // 14400 - 14200 leaves 200 seconds: close enough to the end to be "expiring", yet still
         // ready.
         t.validated(14200, 14400);
       },
       {"ready"}, "ok", "expiring"},
      {"expired with refresh token",
       [](AuthStatusTest& t) {
         t.login();
         t.secret("TWITCH_REFRESH_TOKEN", "refresh-token-value");
         // 14400 - 20000 = -5600, so the token is well past its end. The stored refresh token is
         // what keeps this at "warn"; the same age without one is "blocked".
         t.validated(20000, 14400);
       },
       {"token_expired_refresh_required"}, "warn", "expired"},
      {"expired without refresh token",
       [](AuthStatusTest& t) {
         t.login();
         t.validated(20000, 14400);
       },
       {"token_expired_without_refresh"}, "blocked", "expired"},
      {"expired, refresh refused for want of a client secret",
       [](AuthStatusTest& t) {
         t.login();
         t.secret("TWITCH_REFRESH_TOKEN", "refresh-token-value");
         t.validated(20000, 14400);
         // The reason is matched whatever its case: "Client Secret" here, "CLIENT SECRET" and
         // "client secret" in later tests. The item found this way takes the place of the plain
         // expiry item.
         t.open_item("twitch_token_refresh", "twitch_oauth", "400: Invalid Client Secret", "high");
       },
       {"refresh_requires_client_secret_or_public_app"}, "blocked", "expired"},
      {"open credentials item without a reason",
       [](AuthStatusTest& t) {
         t.login();
         t.open_item("twitch_api_credentials", "twitch_helix", "", "medium");
       },
       {"open_missing_data:twitch_api_credentials"}, "warn", "unknown"},
      {"device code without a start time is pending",
       [](AuthStatusTest& t) {
         t.set("TWITCH_CLIENT_ID", "cid");
         t.secret("TWITCH_DEVICE_CODE", "device-code-value");
         // A lifetime without a start gives no end to compare with, so the login stays pending.
         // The missing access token is raised beside it and makes the status "blocked".
         t.set("TWITCH_DEVICE_EXPIRES_IN", "1800");
       },
       {"pending_device_login", "missing_access_token"}, "blocked", "not_configured"},
      {"device code past its lifetime is stale, not pending",
       [](AuthStatusTest& t) {
         t.login();
         t.secret("TWITCH_DEVICE_CODE", "device-code-value");
         // The start lies 1801 - 0.25 = 1800.75 seconds back, just past the 1800 second lifetime.
         t.set("TWITCH_DEVICE_STARTED_AT", std::to_string(kNowSeconds - 1801) + ".25");
         t.set("TWITCH_DEVICE_EXPIRES_IN", "1800");
       },
       {"ready"}, "ok", "unknown"},
      {"token Twitch rejected although its expiry says valid",
       [](AuthStatusTest& t) {
         t.login();
         t.validated(100, 14400);
         // The pair matches the login, so the refusal outweighs the 14300 seconds the token has
         // left. The expiry is still reported as "valid", because it comes from the arithmetic
         // alone. The open item added next raises no second diagnostic.
         t.refuse("cid", "access-token-value", "rejected");
         t.open_item("twitch_token_refresh", "twitch_oauth",
                     "Twitch rejected the saved access token: Twitch EventSub HTTP 401: {}", "high");
       },
       {"access_token_rejected"}, "blocked", "valid"},
      {"authorization revoked",
       [](AuthStatusTest& t) {
         t.login();
         t.validated(100, 14400);
         t.refuse("cid", "access-token-value", "revoked");
       },
       {"authorization_revoked"}, "blocked", "valid"},
      {"refusal of a token since replaced",
       [](AuthStatusTest& t) {
         t.login();
         // The refused token differs from the stored one, so a new login is not held back by the
         // refusal of the old.
         t.refuse("cid", "old-token-value", "revoked");
       },
       {"ready"}, "ok", "unknown"},
      {"refusal under another client id",
       [](AuthStatusTest& t) {
         t.login();
         t.refuse("old-cid", "access-token-value", "rejected");
       },
       {"ready"}, "ok", "unknown"},
      {"validation lifetime wins over the stored one",
       [](AuthStatusTest& t) {
         t.login();
         t.validated(100, 14400);
         // The 50 seconds in the validation answer replace the stored 14400: 50 - 100 = -50 is
         // expired, where 14400 - 100 = 14300 would have been valid.
         t.set("TWITCH_TOKEN_VALIDATION", R"({"expires_in": 50, "login": "streamer"})");
       },
       {"token_expired_without_refresh"}, "blocked", "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run in one fixture and reuse the same client id and token, so whatever one case
    // left behind would change the diagnosis of the next.
    db.execute("DELETE FROM settings WHERE key LIKE 'TWITCH_%'");
    db.execute("DELETE FROM missing_data");
    db.commit();
    c.setup(*this);
    const json diagnosis = build_twitch_auth_status(db);
    EXPECT_EQ(codes(diagnosis), c.codes);
    EXPECT_EQ(diagnosis["status"], c.status);
    EXPECT_EQ(diagnosis["token"]["expiry_status"], c.expiry);
  }
}

TEST_F(AuthStatusTest, ARevocationSaysAuthorizationMustBeGivenAgain) {
  login();
  validated(100, 14400);
  refuse("cid", "access-token-value", "revoked");
  const json diagnosis = build_twitch_auth_status(db);
  // An assertion that ends the test, since the lines below index the first element and must not do
  // so on an empty array.
  ASSERT_EQ(diagnosis["diagnostics"].size(), 1u);
  EXPECT_EQ(diagnosis["diagnostics"][0]["message"],
            "Twitch revoked this app's authorization for the channel (EventSub revocation authorization_revoked, "
            "2026-01-01T00:00:00+00:00); authorize again.");
  EXPECT_EQ(diagnosis["next_commands"], json({"corvane auth twitch-device-start", "corvane auth twitch-device-complete"}));
  EXPECT_FALSE(diagnosis["can_fetch_now"]);
}

TEST_F(AuthStatusTest, FreshStoreNextCommandsInTableOrder) {
  const json diagnosis = build_twitch_auth_status(db);
  EXPECT_EQ(diagnosis["next_commands"],
            json({"corvane auth import-obs-client-id --write", "corvane config set TWITCH_CLIENT_ID <client_id>",
                  "corvane auth twitch-device-start", "corvane auth twitch-device-complete"}));
  EXPECT_FALSE(diagnosis["can_fetch_now"]);
  // This check follows the open items, of which there are none, so it is "ok" even though nothing
  // can be fetched yet.
  EXPECT_EQ(diagnosis["checks"]["twitch_token_refresh"]["status"], "ok");

  // A pending login repeats "twitch-device-complete": it is listed once.
  secret("TWITCH_DEVICE_CODE", "device-code-value");
  // The pending login contributes "twitch-device-complete" ahead of the missing token's
  // "twitch-device-start". The later repeat is dropped and the first place kept, which is why the
  // two commands swap compared with the list above.
  const json pending = build_twitch_auth_status(db);
  EXPECT_EQ(pending["next_commands"],
            json({"corvane auth import-obs-client-id --write", "corvane config set TWITCH_CLIENT_ID <client_id>",
                  "corvane auth twitch-device-complete", "corvane auth twitch-device-start"}));
  EXPECT_TRUE(pending["settings"]["pending_device_login"]);
}

TEST_F(AuthStatusTest, ExpiringTokenIsReadyToFetch) {
  login();
  validated(14200, 14400);
  set("TWITCH_LOGIN", "streamer");
  set("TWITCH_SCOPES", R"(["user:read:chat"])");
  const json diagnosis = build_twitch_auth_status(db);
  EXPECT_TRUE(diagnosis["can_fetch_now"]);
  EXPECT_EQ(diagnosis["token"], json({{"expiry_status", "expiring"}, {"expires_in_seconds", 200},
                                      {"metadata_complete", true}}));
  EXPECT_EQ(diagnosis["next_commands"],
            json({"corvane fetch twitch --channel --followers --chatters --clips --videos"}));
  EXPECT_EQ(diagnosis["settings"]["login"], "streamer");
  EXPECT_EQ(diagnosis["settings"]["scopes"], R"(["user:read:chat"])");
  EXPECT_EQ(diagnosis["diagnostics"][0]["severity"], "ok");

  // Whole seconds, negative once past.
  clock.advance_seconds(200.9);
  // The fraction is dropped toward zero: 200 - 200.9 = -0.9 gives 0, where rounding down would
  // give -1.
  EXPECT_EQ(build_twitch_auth_status(db)["token"]["expires_in_seconds"], 0);
  clock.advance_seconds(100);
  // By now 300.9 seconds have passed since the start of the test: 200 - 300.9 = -100.9 gives -100.
  EXPECT_EQ(build_twitch_auth_status(db)["token"]["expires_in_seconds"], -100);
}

TEST_F(AuthStatusTest, OpenItemsByPriorityThenNewestAndClientSecretItem) {
  login();
  secret("TWITCH_REFRESH_TOKEN", "refresh-token-value");
  validated(20000, 14400);
  open_item("twitch_api_credentials", "twitch_helix", "older low", "low");
  // The two low items need different times, or "newest first" would have nothing to decide between
  // them.
  clock.advance_seconds(10);
  open_item("twitch_api_credentials", "other_source", "newer low", "low");
  clock.advance_seconds(10);
  open_item("twitch_token_refresh", "twitch_oauth", "Refresh needs the CLIENT SECRET.", "high");
  open_item("twitch_api_credentials", "medium_source", "medium one", "medium");
  // Shares its source and its high priority with the item that comes first, yet must not appear:
  // items are chosen by name, not by source.
  open_item("unrelated_item", "twitch_oauth", "not an auth item", "high");

  const json diagnosis = build_twitch_auth_status(db);
  std::vector<std::string> reasons;
  for (const auto& item : diagnosis["open_missing_data"]) reasons.push_back(item["failure_reason"]);
  EXPECT_EQ(reasons, (std::vector<std::string>{"Refresh needs the CLIENT SECRET.", "medium one", "newer low",
                                                "older low"}));
  // No expiry item while an item is open; the open items follow in their order.
  EXPECT_EQ(codes(diagnosis),
            (std::vector<std::string>{"refresh_requires_client_secret_or_public_app",
                                      "open_missing_data:twitch_api_credentials",
                                      "open_missing_data:twitch_api_credentials",
                                      "open_missing_data:twitch_api_credentials"}));
  const json& first = diagnosis["diagnostics"][0];
  EXPECT_EQ(first["severity"], "block");
  EXPECT_EQ(first["fix_options"].size(), 3u);
  EXPECT_EQ(diagnosis["diagnostics"][1]["severity"], "warn");
  // The client secret item supplies the first four commands. "corvane auth status" comes from the
  // plain open items and is listed once although there are three of them.
  EXPECT_EQ(diagnosis["next_commands"],
            json({"corvane auth set-client-secret", "corvane auth reset-twitch", "corvane auth twitch-device-start",
                  "corvane auth twitch-device-complete", "corvane auth status"}));
  // The check only warns about the open item, while the diagnostic made from the same item has
  // severity "block".
  EXPECT_EQ(diagnosis["checks"]["twitch_token_refresh"]["status"], "warn");
}

// Secrets may show up as where they come from or whether they are set, never as values. The search
// runs over the whole dumped JSON, so a value leaking into any field fails the test, not just one
// in the fields checked by name.
TEST_F(AuthStatusTest, SecretsAppearOnlyAsFacts) {
  login();
  secret("TWITCH_REFRESH_TOKEN", "refresh-token-value");
  secret("TWITCH_CLIENT_SECRET", "client-secret-value");
  secret("TWITCH_DEVICE_CODE", "device-code-value");
  const json stored_secret = build_twitch_auth_status(db);
  EXPECT_EQ(stored_secret["settings"]["client_secret_source"], "config");
  EXPECT_TRUE(stored_secret["settings"]["client_secret_configured"]);
  {
    // The environment wins over the stored secret, which is still in place. The inner block ends
    // the override before the rest of the test.
    test::ScopedEnv env_secret("TWITCH_CLIENT_SECRET", "env-secret-value");
    EXPECT_EQ(build_twitch_auth_status(db)["settings"]["client_secret_source"], "env");
  }
  const std::string text = stored_secret.dump();
  for (const char* value : {"access-token-value", "refresh-token-value", "client-secret-value", "device-code-value",
                            "dpapi:"}) {
    EXPECT_EQ(text.find(value), std::string::npos) << value;
  }
}

TEST_F(AuthStatusTest, TextForm) {
  set("TWITCH_CLIENT_ID", "cid");
  set("TWITCH_LOGIN", "streamer");
  secret("TWITCH_ACCESS_TOKEN", "access-token-value");
  validated(100, 14400);
  // With a valid token and a medium item the client secret diagnostic is only a warning, unlike
  // the expired token with a high item in the test above, which blocks.
  open_item("twitch_token_refresh", "twitch_oauth", "Twitch said: missing client secret", "medium");

  std::ostringstream captured;
  // Printing goes straight to std::cout, so its buffer is swapped for the length of the call.
  std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
  print_twitch_auth_status(build_twitch_auth_status(db));
  // Put back before the comparison, so that a failure message reaches the real output, and before
  // `captured` is destroyed, which would leave std::cout pointing at a dead buffer.
  std::cout.rdbuf(previous);
  EXPECT_EQ(captured.str(),
            "Twitch auth status:\n"
            "- status: warn\n"
            "- client_id: configured\n"
            "- client_secret: missing\n"
            "- access_token: configured\n"
            "- refresh_token: missing\n"
            "- login: streamer\n"
            "- token_validated_at: 2025-12-31T23:58:20+00:00\n"
            "- token_expiry: valid\n"
            "- token_expires_in_seconds: 14300\n"
            "- token_check: warn open missing_data: Twitch said: missing client secret; next: Run auth status.\n"
            "Open auth missing_data:\n"
            "- [medium] twitch_token_refresh: Twitch said: missing client secret\n"
            "  next: Run auth status.\n"
            "Diagnosis:\n"
            "- [warn] refresh_requires_client_secret_or_public_app: Twitch rejected refresh without a client "
            "secret. The saved Client ID likely belongs to a confidential app, or Twitch requires the secret for "
            "this app.\n"
            "  option: Run auth set-client-secret for the confidential Twitch app currently in use.\n"
            "  option: Or switch to a Public Twitch app Client ID and re-run device-code auth.\n"
            "  option: Re-auth alone can restore short-term access, but refresh may fail again if the app still "
            "requires a secret.\n"
            "Next commands:\n"
            "- corvane auth set-client-secret\n"
            "- corvane auth reset-twitch\n"
            "- corvane auth twitch-device-start\n"
            "- corvane auth twitch-device-complete\n");
}

// The whole text has to be a finite number, with blanks around it allowed; otherwise the caller's
// default comes back. An absent value takes the same way out, so optional settings can be passed
// in directly.
TEST(ReadDecimal, DefaultForWhatDoesNotRead) {
  // Exact comparison is fine here, because a fraction of .25 has an exact binary form at this
  // size.
  EXPECT_EQ(read_decimal(std::string("1767225600.25"), 0), 1767225600.25);
  EXPECT_EQ(read_decimal(std::string(" 30 "), 0), 30);
  // "1.5x" must not be read as 1.5, and "nan" and "inf" are turned down although common number
  // parsers accept them. The default of 7 cannot be mistaken for a value read from one of these
  // texts.
  for (const char* text : {"", "  ", "abc", "1.5x", "nan", "inf"}) {
    EXPECT_EQ(read_decimal(std::string(text), 7), 7) << text;
  }
  EXPECT_EQ(read_decimal(std::nullopt, 5), 5);
}

}  // namespace
}  // namespace corvane::app
