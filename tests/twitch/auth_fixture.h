#pragma once
// A fresh store with the protection key in a temporary configuration folder, no
// Twitch variables from the environment, a test clock and a scripted transport:
// the setting of the OAuth, Helix and clip tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/platform/clock.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/scripted_transport.h"
#include "support/temp_dir.h"

namespace corvane::test {

// 2026-01-01T00:00:00Z
inline constexpr std::int64_t kAuthTestEpochMicros = 1767225600LL * 1000000;

class TwitchAuthTest : public ::testing::Test {
 protected:
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  ScopedEnv no_client_id{"TWITCH_CLIENT_ID", std::nullopt};
  ScopedEnv no_access_token{"TWITCH_ACCESS_TOKEN", std::nullopt};
  ScopedEnv no_refresh_token{"TWITCH_REFRESH_TOKEN", std::nullopt};
  ScopedEnv no_client_secret{"TWITCH_CLIENT_SECRET", std::nullopt};
  ScopedEnv no_helix{"CORVANE_ENDPOINT_TWITCH_HELIX", std::nullopt};
  ScopedEnv no_oauth{"CORVANE_ENDPOINT_TWITCH_OAUTH", std::nullopt};
  platform::TestClock clock{kAuthTestEpochMicros};
  FreshStore store;
  store::Db& db = store.db();
  ScriptedTransport http;

  void set(std::string_view key, std::string_view value) { store::set_setting(db, key, value); }
  std::optional<std::string> setting(std::string_view key) { return store::get_setting(db, key); }
  std::optional<std::string> secret(std::string_view key) { return store::load_setting_secret(db, key); }

  // Client id, access token and (when given) refresh token as the device login saves them.
  void save_login(const std::string& access = "at-1", const std::optional<std::string>& refresh = std::nullopt) {
    set("TWITCH_CLIENT_ID", "cid");
    store::save_setting_secret(db, "TWITCH_ACCESS_TOKEN", access);
    if (refresh) store::save_setting_secret(db, "TWITCH_REFRESH_TOKEN", *refresh);
  }

  // The registry item as a map (data_name, status, failure_reason, ...), or null.
  nlohmann::json missing(std::string_view data_name, std::string_view source) {
    auto row = db.query_one(
        "SELECT status, priority, why_needed, failure_reason, possible_workaround FROM missing_data "
        "WHERE data_name = ? AND attempted_source = ?",
        {std::string(data_name), std::string(source)});
    if (!row) return nullptr;
    nlohmann::json item;
    for (const char* column : {"status", "priority", "why_needed", "failure_reason", "possible_workaround"}) {
      const auto& value = (*row)[column];
      item[column] = value.is_null() ? nlohmann::json() : nlohmann::json(value.as_text());
    }
    return item;
  }

  static platform::HttpResponse answer(int status, std::string body) {
    platform::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
  }
};

}  // namespace corvane::test
