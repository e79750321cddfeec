#pragma once
// Running the built `corvane` in a temporary folder with its own configuration
// folder, no outside credentials from the environment, and every outside address
// pointed at one fake server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/settings.h"
#include "support/fake_http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvane::test {

class CommandTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeHttpServer server;
  std::filesystem::path db_path = dir.path() / "data" / "corvane.sqlite";
  std::map<std::string, std::optional<std::string>> extra_env;

  // The environment changes every run gets.
  std::map<std::string, std::optional<std::string>> command_env() {
    std::map<std::string, std::optional<std::string>> env = {
        {"CORVANE_DB", std::nullopt},
        {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
        {"HOME", (dir.path() / "home").string()},
        {"LOCALAPPDATA", std::nullopt},
        {"TWITCH_CLIENT_ID", std::nullopt},
        {"TWITCH_ACCESS_TOKEN", std::nullopt},
        {"X_BEARER_TOKEN", std::nullopt},
        {"X_API_BEARER_TOKEN", std::nullopt},
        {"CORVANE_ENDPOINT_TWITCH_HELIX", server.url("/helix")},
        {"CORVANE_ENDPOINT_TWITCH_OAUTH", server.url("/oauth2")},
        {"CORVANE_ENDPOINT_X_API", server.url("/2")},
        {"CORVANE_ENDPOINT_GOOGLE_NEWS", server.url()},
        {"CORVANE_ENDPOINT_OMBREL", server.url()},
    };
    for (const auto& [key, value] : extra_env) env[key] = value;
    return env;
  }

  ProgramResult corvane(const std::vector<std::string>& args) {
    return run_program(corvane_binary(), args, {.cwd = dir.path(), .env = command_env(), .timeout_seconds = 30});
  }

  // Plain settings written straight into the store, created with its schema.
  void settings(const std::map<std::string, std::string>& values) {
    store::Db db = store::connect(db_path);
    store::init_db(db);
    for (const auto& [key, value] : values) store::set_setting(db, key, value);
    db.commit();
  }

  store::Db read_db() { return store::connect(db_path, true); }
};

}  // namespace corvane::test
