#pragma once
// A store with one rendered short project and its publish jobs, the publishing
// services faked on 127.0.0.1, and a test clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/clock.h"
#include "corvane/platform/endpoints.h"
#include "corvane/platform/http_client.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/store/json.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "support/fake_http_server.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::shorts::test_support {

template <typename E, typename F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  return "<no error>";
}

class PublishFixture : public ::testing::Test {
 protected:
  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  std::vector<std::unique_ptr<test::ScopedEnv>> cleared;
  test::FakeHttpServer server;
  test::ScopedEnv oauth{platform::endpoint_variable(platform::endpoints::GOOGLE_OAUTH), server.url()};
  test::ScopedEnv upload{platform::endpoint_variable(platform::endpoints::YOUTUBE_UPLOAD), server.url()};
  test::ScopedEnv data{platform::endpoint_variable(platform::endpoints::YOUTUBE_DATA), server.url()};
  test::ScopedEnv analytics{platform::endpoint_variable(platform::endpoints::YOUTUBE_ANALYTICS), server.url()};
  test::ScopedEnv web{platform::endpoint_variable(platform::endpoints::YOUTUBE_WEB), "https://yt.example"};
  test::ScopedEnv broker{platform::endpoint_variable(platform::endpoints::TIKTOK_BROKER), server.url("/api/tiktok")};
  test::ScopedTimeZone zone{"UTC"};
  platform::TestClock clock{1767225600LL * 1000000};  // 2026-01-01T00:00:00Z
  test::FreshStore store;
  store::Db& db = store.db();
  platform::CurlTransport curl;
  test::TempDir files;
  std::filesystem::path video = files / "output" / "short.mp4";

  PublishFixture() {
    for (const char* name : {"YOUTUBE_CLIENT_ID", "YOUTUBE_CLIENT_SECRET", "YOUTUBE_REFRESH_TOKEN",
                             "YOUTUBE_ACCESS_TOKEN", "TIKTOK_BROKER_URL", "TIKTOK_BROKER_CONNECTION_TOKEN",
                             "TIKTOK_CLIENT_KEY", "TIKTOK_REDIRECT_URI"}) {
      cleared.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    }
    std::filesystem::create_directories(video.parent_path());
    write_video("rendered-bytes-0123456789");
    db.execute(
        "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds, "
        "title, data_quality, status, created_at, updated_at) VALUES ('cand_1', 'v1', 'chat_peak', 100.0, 130.0, "
        "'Candidate', 'high', 'selected', '2025-12-31T00:00:00+00:00', '2025-12-31T00:00:00+00:00')");
    db.execute(
        "INSERT INTO short_projects (id, candidate_id, output_path, status, selected_at, rendered_at, updated_at) "
        "VALUES ('proj_1', 'cand_1', ?, 'rendered', '2025-12-31T00:00:00+00:00', '2025-12-31T01:00:00+00:00', "
        "'2025-12-31T01:00:00+00:00')",
        {video.string()});
    db.commit();
  }

  // Another rendered project of the same video file, on a candidate of its own.
  void add_project(const std::string& id) {
    std::string candidate = "cand_";
    candidate += id;
    db.execute(
        "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds, "
        "title, data_quality, status, created_at, updated_at) VALUES (?, 'v1', 'chat_peak', 200.0, 230.0, "
        "'Other', 'high', 'selected', '2025-12-31T00:00:00+00:00', '2025-12-31T00:00:00+00:00')",
        {candidate});
    db.execute(
        "INSERT INTO short_projects (id, candidate_id, output_path, status, selected_at, rendered_at, updated_at) "
        "VALUES (?, ?, ?, 'rendered', '2025-12-31T00:00:00+00:00', '2025-12-31T01:00:00+00:00', "
        "'2025-12-31T01:00:00+00:00')",
        {id, candidate, video.string()});
    db.commit();
  }

  void write_video(const std::string& bytes) { test::write_file(video, bytes); }

  // A job of the project; `columns` overrides the defaults.
  std::string add_job(const std::string& id, const std::string& platform, const std::string& status,
                      const nlohmann::json& columns = nlohmann::json::object()) {
    nlohmann::json row = {{"privacy_status", platform == "tiktok" ? "SELF_ONLY" : "private"},
                          {"title", "A title"},
                          {"description", "A description"},
                          {"scheduled_for", nullptr},
                          {"remote_id", nullptr},
                          {"request", nlohmann::json::object()},
                          {"response", nlohmann::json::object()},
                          {"created_at", "2025-12-31T02:00:00+00:00"},
                          {"project_id", "proj_1"}};
    for (auto it = columns.begin(); it != columns.end(); ++it) row[it.key()] = it.value();
    db.execute(
        "INSERT INTO short_publish_jobs (id, project_id, platform, privacy_status, title, description, status, "
        "scheduled_for, remote_id, request_json, response_json, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, row["project_id"], platform, row["privacy_status"], row["title"], row["description"], status,
         row["scheduled_for"], row["remote_id"], store::json_dumps(row["request"]), store::json_dumps(row["response"]),
         row["created_at"], row["created_at"]});
    db.commit();
    return id;
  }

  std::string status_of(const std::string& job_id) {
    return db.query_value("SELECT status FROM short_publish_jobs WHERE id = ?", {job_id}).as_text();
  }
  std::string project_status() {
    return db.query_value("SELECT status FROM short_projects WHERE id = 'proj_1'").as_text();
  }
  nlohmann::json stored_request(const std::string& job_id) {
    return store::json_loads(
        db.query_value("SELECT request_json FROM short_publish_jobs WHERE id = ?", {job_id}).text_or_null(),
        nlohmann::json::object());
  }
  nlohmann::json stored_response(const std::string& job_id) {
    return store::json_loads(
        db.query_value("SELECT response_json FROM short_publish_jobs WHERE id = ?", {job_id}).text_or_null(),
        nlohmann::json::object());
  }

  void connect_youtube() {
    store::set_setting(db, "YOUTUBE_CHANNEL_ID", "UC123");
    store::save_setting_secret(db, "YOUTUBE_ACCESS_TOKEN", "yt-token");
  }
  void connect_tiktok(const std::string& open_id = "open-1") {
    store::save_tiktok_connection_token(db, "tt-connection");
    store::set_setting(db, "TIKTOK_OPEN_ID", open_id);
  }
  void advance_seconds(double seconds) {
    clock.advance(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
  }
};

}  // namespace corvane::shorts::test_support
