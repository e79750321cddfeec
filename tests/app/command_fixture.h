#pragma once
// Running the built `corvane` in a temporary folder with its own configuration
// folder, no outside credentials from the environment, and every outside address
// pointed at one fake server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/clock.h"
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

  // The same run with standard input given.
  ProgramResult corvane_with_input(const std::vector<std::string>& args, const std::string& input) {
    return run_program(corvane_binary(), args,
                       {.cwd = dir.path(), .env = command_env(), .input = input, .timeout_seconds = 30});
  }

  // The same run as a user who may not write files of others (run_program_unprivileged).
  ProgramResult corvane_unprivileged(const std::vector<std::string>& args) {
    return run_program_unprivileged(corvane_binary(), args,
                                    {.cwd = dir.path(), .env = command_env(), .timeout_seconds = 30});
  }

  // Plain settings written straight into the store, created with its schema.
  void settings(const std::map<std::string, std::string>& values) {
    store::Db db = store::connect(db_path);
    store::init_db(db);
    for (const auto& [key, value] : values) store::set_setting(db, key, value);
    db.commit();
  }

  store::Db read_db() { return store::connect(db_path, true); }

  // Helix as the collectors read it: two top games, one live stream (with this
  // title), the own channel, one follower of five, two chatters, a clip and an
  // archive video.
  void answer_helix(const std::string& live_title = "配信中") {
    using nlohmann::json;
    server.set("GET", "/helix/games/top", FakeAnswer::json({{"data", {{{"id", "1"}, {"name", "Game A"}},
                                                                      {{"id", "2"}, {"name", "Game B"}}}}}));
    server.set("GET", "/helix/streams",
               FakeAnswer::json({{"data",
                                  {{{"id", "s1"}, {"user_id", "77"}, {"user_login", "other"}, {"title", live_title},
                                    {"game_id", "1"}, {"game_name", "Game A"}, {"viewer_count", 12},
                                    {"started_at", "2026-12-21T10:00:00Z"}, {"language", "ja"}}}},
                                 {"pagination", json::object()}}));
    server.set("GET", "/helix/channels",
               FakeAnswer::json({{"data", {{{"broadcaster_id", "42"}, {"broadcaster_login", "me"},
                                            {"title", "my stream"}, {"game_name", "Game A"}}}}}));
    server.set("GET", "/helix/channels/followers",
               FakeAnswer::json({{"data", {{{"user_id", "u1"}, {"user_login", "ann"}}}}, {"total", 5}}));
    server.set("GET", "/helix/chat/chatters",
               FakeAnswer::json({{"data", {{{"user_id", "u1"}, {"user_login", "ann"}},
                                           {{"user_id", "u2"}, {"user_login", "bob"}}}},
                                 {"total", 2}}));
    server.set("GET", "/helix/clips",
               FakeAnswer::json({{"data", {{{"id", "c1"}, {"title", "clip"}, {"view_count", 3},
                                            {"created_at", "2026-12-20T10:00:00Z"}}}},
                                 {"pagination", json::object()}}));
    server.set("GET", "/helix/videos",
               FakeAnswer::json({{"data", {{{"id", "v1"}, {"user_id", "42"}, {"title", "vod"},
                                            {"created_at", "2026-12-20T10:00:00Z"}, {"duration", "1h2m3s"},
                                            {"type", "archive"}}}},
                                 {"pagination", json::object()}}));
  }

  // The comment viewer: healthy, with one message of the own channel ("me") and
  // one of another.
  void answer_comment_viewer() {
    server.set("GET", "/api/health", FakeAnswer::json({{"ok", true}, {"service", "ombrel-comment-viewer"}}));
    server.set("GET", "/api/recent",
               FakeAnswer::json({{"messages",
                                  {{{"id", "m1"}, {"platform", "twitch"}, {"channelId", "me"}, {"text", "こんにちは"},
                                    {"userName", "ann"}, {"timestamp", "2026-12-21T10:00:00Z"}},
                                   {{"id", "m2"}, {"platform", "twitch"}, {"channelId", "someone"}, {"text", "hi"},
                                    {"userName", "bob"}, {"timestamp", "2026-12-21T10:00:01Z"}}}}}));
  }
};

// Writes the file and dates it days_ago before now.
inline std::filesystem::path aged_file(const std::filesystem::path& path, const std::string& text, double days_ago) {
  write_file(path, text);
  const double when = static_cast<double>(platform::wall_now_micros()) / 1e6 - days_ago * 86400.0;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  return path;
}

}  // namespace corvane::test
