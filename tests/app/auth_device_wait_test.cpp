// How long `auth twitch-device-complete` keeps polling: measured on the test clock
// while Twitch keeps answering "authorization_pending".
#include <gtest/gtest.h>

#include "corvane/app/cli_auth.h"
#include "corvane/platform/clock.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/twitch/errors.h"
#include "support/fake_http_server.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// Runs the device-code completion command once per table row against a local fake of the token
// endpoint that never grants a token, so a run can only end in the time-out error. The rows share
// one store and one clock. Each row resets the wall time and the stored start before the call,
// then compares the monotonic seconds that passed with the expected wait.
constexpr std::int64_t kNowSeconds = 1767225600;

TEST(DeviceCompleteWait, RemainingLifeOfTheCodeCappedByTheTimeout) {
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  test::ScopedEnv no_code("TWITCH_DEVICE_CODE", std::nullopt);
  test::FakeHttpServer twitch;
  test::ScopedEnv oauth("CORVANE_ENDPOINT_TWITCH_OAUTH", twitch.url("/oauth2"));
  twitch.set("POST", "/oauth2/token",
             test::FakeAnswer::json({{"status", 400}, {"message", "authorization_pending"}}, 400));
  platform::TestClock clock(kNowSeconds * 1000000);
  test::FreshStore store;
  store::set_setting(store.db(), "TWITCH_DEVICE_CLIENT_ID", "cid");
  store::save_setting_secret(store.db(), "TWITCH_DEVICE_CODE", "device-code-value");
  store::set_setting(store.db(), "TWITCH_DEVICE_INTERVAL", "5");

  struct Case {
    const char* name;
    std::optional<std::string> started_at;  // nothing: no stored start
    json timeout;
    double waited;
  };
  // 1767225600 - 301 = 1767225299, and the appended ".5" puts the start 300.5 seconds back. Of the
  // 1800 seconds 1499.5 remain, which at one poll every 5 seconds comes to a wait of 1500.
  const std::string five_minutes_ago = std::to_string(kNowSeconds - 301) + ".5";
  const Case cases[] = {
      {"timeout shorter than the code's life", five_minutes_ago, 30, 30},
      {"no timeout: the rest of the code's life", five_minutes_ago, nullptr, 1500},
      {"timeout 0 counts as none", five_minutes_ago, 0, 1500},
      {"timeout longer than the code's life", five_minutes_ago, 3600, 1500},
      {"no stored start", std::nullopt, nullptr, 60},
      {"no stored start, timeout given", std::nullopt, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set_wall_micros(kNowSeconds * 1000000);
    if (c.started_at) {
      store::set_setting(store.db(), "TWITCH_DEVICE_STARTED_AT", *c.started_at);
      store::set_setting(store.db(), "TWITCH_DEVICE_EXPIRES_IN", "1800");
    } else {
      // Earlier rows stored both keys in the shared store, so they have to go before the start
      // counts as absent. The command is handed only the database path, hence the commit.
      store.db().execute("DELETE FROM settings WHERE key IN ('TWITCH_DEVICE_STARTED_AT', 'TWITCH_DEVICE_EXPIRES_IN')");
      store.db().commit();
    }
    const json args = {{"db", store.path().string()}, {"timeout_seconds", c.timeout}};
    const double before = platform::monotonic_seconds();
    try {
      cmd_auth_twitch_device_complete(args);
      // Records the failure without leaving the function, so the remaining rows still run.
      ADD_FAILURE() << "expected a time-out";
    } catch (const twitch::AuthError& e) {
      EXPECT_STREQ(e.what(), "Device authorization timed out.");
    }
    EXPECT_DOUBLE_EQ(platform::monotonic_seconds() - before, c.waited);
    // A failed completion keeps the pending login.
    EXPECT_TRUE(store::get_setting(store.db(), "TWITCH_DEVICE_CODE"));
  }
}

}  // namespace
}  // namespace corvane::app
