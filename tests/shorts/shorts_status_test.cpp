#include "corvane/shorts/shorts_status.h"

#include <gtest/gtest.h>

#include "candidate_rows.h"
#include "corvane/platform/clock.h"
#include "corvane/shorts/candidate_transcription.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

TEST(CandidateTranscription, StatesAndRetryTiming) {
  const auto now = store::parse_datetime("2026-01-01T12:00:00+00:00");
  const json with_clip = {{"platform_clip_id", "clip1"}};
  const json no_clip = {{"platform_clip_id", nullptr}};
  auto error_at = [](const std::string& at, json retryable = true) {
    return json{{"speech_transcription_error", {{"error", "x"}, {"attempted_at", at}, {"retryable", retryable}}}};
  };
  struct Case {
    json candidate, evidence;
    std::string state;
  };
  const Case cases[] = {
      {no_clip, {{"speech_transcript", {{"status", "observed"}}}}, "observed"},
      {with_clip, error_at("2025-01-01T00:00:00+00:00", false), "terminal_failure"},
      {with_clip, error_at("2026-01-01T06:01:00+00:00"), "retry_waiting"},  // 5 h 59 min ago
      {with_clip, error_at("2026-01-01T06:00:00"), "ready"},                // 6 h, read as UTC
      {with_clip, error_at("not a time"), "ready"},
      {no_clip, error_at("2026-01-01T06:00:00+00:00"), "ready"},  // the error names clip1
      {no_clip, json::object(), "no_clip_source"},
      {no_clip, {{"overlap_signals", {{{"clip_id", "c9"}}}}}, "ready"},
      {with_clip, json::object(), "ready"},
  };
  for (const auto& c : cases) {
    json evidence = c.evidence;
    if (evidence.contains("speech_transcription_error") && c.candidate == no_clip) {
      evidence["speech_transcription_error"]["clip_id"] = "clip1";
    }
    EXPECT_EQ(candidate_transcription_state(c.candidate, evidence, now), c.state) << evidence.dump();
  }
}

class StatusTest : public ::testing::Test {
 protected:
  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  test::ScopedEnv path{"PATH", "/nonexistent-bin"};
  test::ScopedEnv ffmpeg{"FFMPEG_PATH", std::nullopt};
  platform::TestClock clock{1767225600LL * 1000000};  // 2026-01-01T00:00:00Z
  test::FreshStore store;
  store::Db& db = store.db();
  test::ScopedCwd cwd{store.dir()};

  void candidate(const std::string& id, const json& evidence, const std::string& status = "proposed",
                 std::optional<std::string> clip = std::nullopt) {
    test::CandidateRow row;
    row.id = id;
    row.video_id = "v1";
    row.stream_id = "s1";
    row.start = 10.0 * static_cast<double>(db.query_value("SELECT COUNT(*) FROM short_candidates").as_int());
    row.end = row.start + 30;
    row.evidence = evidence;
    row.status = status;
    row.source_clip_id = clip;
    test::insert_candidate(db, row);
  }
  void project(const std::string& id, const std::string& candidate_id, const std::string& status,
               const std::string& updated_at) {
    db.execute(
        "INSERT INTO short_projects (id, candidate_id, status, hashtags_json, selected_at, updated_at)"
        " VALUES (?, ?, ?, '[\"#a\"]', ?, ?)",
        {id, candidate_id, status, updated_at, updated_at});
  }
  void job(const std::string& id, const std::string& project_id, const std::string& platform,
           const std::string& status, std::optional<std::string> scheduled = std::nullopt) {
    db.execute(
        "INSERT INTO short_publish_jobs (id, project_id, platform, status, scheduled_for, title, created_at,"
        " updated_at) VALUES (?, ?, ?, ?, ?, 'Job title', 'x', 'x')",
        {id, project_id, platform, status, scheduled});
  }
};

TEST_F(StatusTest, CountsProjectsJobsAndSchedule) {
  test::insert_archive(db, "s1", "v1", "2025-12-30T20:00:00+00:00", 3600);
  test::ClipRow clip;
  clip.id = "cl1";
  clip.video_id = "v1";
  test::insert_clip(db, clip);
  candidate("observed", {{"speech_transcript", {{"status", "observed"}}}});
  candidate("terminal", {{"speech_transcription_error", {{"retryable", false}}}});
  candidate("waiting", {{"speech_transcription_error",
                         {{"retryable", true}, {"attempted_at", "2025-12-31T23:00:00+00:00"}, {"clip_id", "x"}}}});
  candidate("noclip", json::object());
  candidate("ready", json::object(), "proposed", "cl1");
  candidate("chosen1", json::object(), "selected");
  candidate("chosen2", json::object(), "rendered");
  candidate("chosen3", json::object(), "selected");
  project("p_old", "chosen1", "blocked", "2025-12-01T00:00:00+00:00");
  project("p_new", "chosen2", "rendered", "2025-12-31T00:00:00+00:00");
  project("p_sel", "chosen3", "selected", "2025-12-15T00:00:00+00:00");
  job("j1", "p_new", "youtube", "published");
  job("j2", "p_new", "tiktok", "failed", "2026-01-03T00:00:00+00:00");
  job("j3", "p_old", "youtube", "blocked", "2026-01-02T00:00:00+00:00");
  job("j4", "p_old", "tiktok", "uploading", "2026-01-01T06:00:00+00:00");  // in flight: not scheduled
  job("j5", "p_sel", "tiktok", "queued", "2026-01-02T00:00:00+00:00");
  for (const auto& [at, views] : {std::pair{"2025-12-31T10:00:00+00:00", 5}, {"2025-12-31T12:00:00+00:00", 9}}) {
    db.execute(
        "INSERT INTO short_publish_metrics (id, publish_job_id, captured_at, view_count) VALUES (?, 'j1', ?, ?)",
        {std::string("m") + at, at, views});
  }
  store::set_setting(db, "TWITCH_SCOPES", R"(["editor:manage:clips"])");
  db.commit();

  json status = shorts_status(db, 0);
  EXPECT_EQ(status["counts"], json({{"proposed_candidates", 5},
                                    {"selected_projects", 1},
                                    {"blocked_projects", 1},
                                    {"rendered_projects", 1},
                                    {"published_jobs", 1},
                                    {"failed_jobs", 2},
                                    {"metric_snapshots", 2},
                                    {"transcribed_candidates", 1},
                                    {"transcription_unavailable_candidates", 1},
                                    {"transcription_retry_waiting_candidates", 1},
                                    {"candidates_without_existing_clip_source", 1},
                                    {"transcription_ready_candidates", 1}}));
  EXPECT_TRUE(status["twitch_clip_scope_ready"]);
  EXPECT_TRUE(status["ffmpeg"].is_null());
  EXPECT_EQ(status["candidate_limit"], 1);
  EXPECT_EQ(shorts_status(db, 99, true)["candidate_limit"], 50);
  EXPECT_FALSE(status["youtube"]["connected"]);
  EXPECT_FALSE(status["tiktok"]["configured"]);

  const json& projects = status["projects"];
  ASSERT_EQ(projects.size(), 3u);
  EXPECT_EQ(projects[0]["id"], "p_new");
  EXPECT_EQ(projects[0]["hashtags"], json({"#a"}));
  EXPECT_EQ(projects[0]["vod_url"], "https://www.twitch.tv/videos/v1");
  EXPECT_EQ(projects[2]["id"], "p_old");
  const json& jobs = projects[0]["publish_jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["platform"], "tiktok");
  EXPECT_TRUE(jobs[0]["view_count"].is_null());
  EXPECT_EQ(jobs[1]["view_count"], 9);
  EXPECT_EQ(jobs[1]["metrics_captured_at"], "2025-12-31T12:00:00+00:00");

  json schedule = json::array();
  for (const auto& item : status["publish_schedule"]) schedule.push_back(item["id"]);
  EXPECT_EQ(schedule, json({"j5", "j3", "j2"}));  // by time, then platform
}

}  // namespace
}  // namespace corvane::shorts
