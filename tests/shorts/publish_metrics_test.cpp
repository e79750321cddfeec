#include "corvane/shorts/publish_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/platform/url.h"
#include "publish_fixture.h"

namespace corvane::shorts {
namespace {

using test::FakeAnswer;
using ::testing::HasSubstr;

constexpr char kDefaultWorkaround[] =
    "Retry after YouTube Analytics processing completes. If it persists, verify that the API is enabled and that the "
    "connected account owns the channel.";

nlohmann::json youtube_video(const nlohmann::json& processing) {
  nlohmann::json item = {{"id", "vid42"},
                         {"statistics", {{"viewCount", "120"}, {"likeCount", "7"}, {"commentCount", "2"}}}};
  if (!processing.is_null()) item["processingDetails"] = {{"processingStatus", processing}};
  return {{"items", {item}}};
}

class PublishMetricsTest : public test_support::PublishFixture {
 protected:
  PublishMetricsTest() { connect_youtube(); }

  long long checkpoints() { return db.query_value("SELECT COUNT(*) FROM short_publish_metrics").as_int(); }
  std::optional<std::string> open_missing_workaround(const std::string& name) {
    auto row = db.query_one("SELECT possible_workaround FROM missing_data WHERE data_name = ? AND status = 'open'",
                            {name});
    if (!row) return std::nullopt;
    return (*row)[0].text_or_null();
  }
  void answer_analytics(const nlohmann::json& row) {
    nlohmann::json headers = nlohmann::json::array();
    nlohmann::json values = nlohmann::json::array();
    for (auto it = row.begin(); it != row.end(); ++it) {
      headers.push_back({{"name", it.key()}});
      values.push_back(it.value());
    }
    server.set("GET", "/v2/reports", FakeAnswer::json({{"columnHeaders", headers}, {"rows", {values}}}));
  }
};

TEST_F(PublishMetricsTest, YouTubeProcessingStates) {
  struct Case {
    nlohmann::json processing;
    std::string status;
    long long checkpoints;
  };
  const std::vector<Case> cases = {
      {nullptr, "processing", 0},
      {"uploaded", "processing", 0},
      {"failed", "failed", 0},
      {"succeeded", "published", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processing.dump());
    db.execute("DELETE FROM short_publish_metrics");
    db.execute("DELETE FROM short_publish_jobs");
    add_job("pub_yt", "youtube", "remote_state_unknown", {{"remote_id", "vid42"}});
    server.set("GET", "/youtube/v3/videos", FakeAnswer::json(youtube_video(c.processing)));
    auto jobs = refresh_processing_jobs(db, curl, 10);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["status"], c.status);
    EXPECT_EQ(checkpoints(), c.checkpoints);
  }
  EXPECT_EQ(publish_job_detail(db, "pub_yt")["published_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(db.query_value("SELECT view_count FROM short_publish_metrics").as_int(), 120);
  auto query = platform::parse_query(server.requests_to("GET", "/youtube/v3/videos").back().query);
  EXPECT_THAT(query, ::testing::Contains(std::pair<std::string, std::string>{"part", "status,processingDetails,statistics"}));
  EXPECT_EQ(project_status(), "published");
}

TEST_F(PublishMetricsTest, TikTokPublishStates) {
  connect_tiktok();
  struct Case {
    nlohmann::json data;
    std::string status;
    std::string remote_id;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{{"status", "SEND_TO_USER_INBOX"}}, "processing", "p-1", std::nullopt},
      {{{"status", "MADE_UP"}}, "remote_state_unknown", "p-1", "Unknown TikTok publish status: MADE_UP"},
      {{{"status", "FAILED"}, {"fail_reason", "spam_risk"}}, "failed", "p-1", "spam_risk"},
      {{{"status", "PUBLISH_COMPLETE"}, {"publicaly_available_post_id", {7301}}}, "published", "7301", std::nullopt},
      {{{"status", "PUBLISH_COMPLETE"}, {"publicaly_available_post_id", nlohmann::json::array()}}, "published", "p-1",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump());
    db.execute("DELETE FROM short_publish_jobs");
    add_job("pub_tt", "tiktok", "processing", {{"remote_id", "p-1"}});
    server.set("POST", "/api/tiktok/publish/status", FakeAnswer::json({{"data", c.data}}));
    auto job = refresh_processing_jobs(db, curl, 10).at(0);
    EXPECT_EQ(job["status"], c.status);
    EXPECT_EQ(job["remote_id"], c.remote_id);
    EXPECT_EQ(job["error"].is_null() ? std::nullopt : std::optional<std::string>(job["error"]), c.error);
  }
  EXPECT_EQ(server.requests_to("POST", "/api/tiktok/publish/status").back().json(),
            (nlohmann::json{{"publish_id", "p-1"}}));

  // The publish id of a post without a public id cannot be measured.
  auto results = collect_published_metrics(db, curl, 20);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "missing_data");
  EXPECT_THAT(results[0]["data"]["reason"].get<std::string>(), HasSubstr("the stored remote ID is a publish_id"));
  EXPECT_THAT(open_missing_workaround("shorts_tiktok_metrics").value_or(""), HasSubstr("SELF_ONLY posts"));
}

TEST_F(PublishMetricsTest, TikTokMetricsOfAPublicPost) {
  connect_tiktok();
  add_job("pub_tt", "tiktok", "published", {{"remote_id", "7301"}});
  server.set("POST", "/api/tiktok/video/query",
             FakeAnswer::json({{"data", {{"videos", {{{"view_count", 50}, {"like_count", 4}, {"share_count", 1}}}}}}}));
  auto result = collect_published_metrics(db, curl, 20).at(0);
  EXPECT_EQ(result["status"], "collected");
  auto row = db.query_one("SELECT view_count, like_count, comment_count, share_count FROM short_publish_metrics");
  EXPECT_EQ((*row)[0].as_int(), 50);
  EXPECT_TRUE((*row)[2].is_null());
  EXPECT_EQ(server.requests_to("POST", "/api/tiktok/video/query").at(0).json(),
            (nlohmann::json{{"video_ids", {"7301"}}}));
}

TEST_F(PublishMetricsTest, AnalyticsNotReadyKeepsTheStatisticsCheckpoint) {
  add_job("pub_yt", "youtube", "published", {{"remote_id", "vid42"}});
  db.execute("UPDATE short_publish_jobs SET published_at = '2025-12-20T10:00:00+00:00'");
  db.commit();
  server.set("GET", "/youtube/v3/videos", FakeAnswer::json(youtube_video(nullptr)));
  answer_analytics({{"video", "vid42"}, {"views", 130}, {"engagedViews", nullptr}, {"likes", 9}});
  auto raw = collect_youtube_metrics(db, curl, "pub_yt");
  EXPECT_EQ(raw["analytics_status"], "not_yet_available");
  EXPECT_EQ(raw["analytics_error"],
            "YouTube Analytics matching row is not complete yet; unavailable metrics: averageViewDuration, "
            "averageViewPercentage, engagedViews");
  EXPECT_EQ(open_missing_workaround("shorts_youtube_analytics"), kDefaultWorkaround);
  auto row = db.query_one("SELECT view_count, like_count, comment_count, engaged_view_count FROM short_publish_metrics");
  EXPECT_EQ((*row)[0].as_int(), 120);
  EXPECT_EQ((*row)[1].as_int(), 7);
  EXPECT_EQ((*row)[2].as_int(), 2);
  EXPECT_TRUE((*row)[3].is_null());
  auto query = platform::parse_query(server.requests_to("GET", "/v2/reports").at(0).query);
  EXPECT_THAT(query, ::testing::Contains(std::pair<std::string, std::string>{"startDate", "2025-12-20"}));
  EXPECT_THAT(query, ::testing::Contains(std::pair<std::string, std::string>{"endDate", "2026-01-01"}));
  EXPECT_THAT(query, ::testing::Contains(std::pair<std::string, std::string>{"filters", "video==vid42"}));

  // Complete figures resolve the item and come from the analytics row.
  answer_analytics({{"engagedViews", 100}, {"likes", 9}, {"comments", 3}, {"shares", 1},
                    {"averageViewDuration", 12.5}, {"averageViewPercentage", 80.0}});
  raw = collect_youtube_metrics(db, curl, "pub_yt");
  EXPECT_EQ(raw["analytics_status"], "available");
  EXPECT_EQ(open_missing_workaround("shorts_youtube_analytics"), std::nullopt);
  EXPECT_EQ(checkpoints(), 1);  // the same second: one row, overwritten
  row = db.query_one("SELECT like_count, engaged_view_count, average_view_duration FROM short_publish_metrics");
  EXPECT_EQ((*row)[0].as_int(), 9);
  EXPECT_EQ((*row)[1].as_int(), 100);
  EXPECT_EQ((*row)[2].as_double(), 12.5);
}

TEST_F(PublishMetricsTest, UnchangedFiguresLeaveOneCheckpointEverySixHours) {
  add_job("pub_yt", "youtube", "published", {{"remote_id", "vid42"}});
  MetricFigures figures;
  figures.view_count = 10;
  const nlohmann::json raw = {{"analytics_status", "available"}, {"analytics_error", nullptr}};
  const std::string first = insert_metrics(db, "pub_yt", figures, raw);
  advance_seconds(21599);
  EXPECT_EQ(insert_metrics(db, "pub_yt", figures, raw), first);
  advance_seconds(1);
  EXPECT_NE(insert_metrics(db, "pub_yt", figures, raw), first);
  EXPECT_EQ(checkpoints(), 2);
  advance_seconds(10);
  insert_metrics(db, "pub_yt", figures, {{"analytics_status", "error"}, {"analytics_error", "x"}});
  EXPECT_EQ(checkpoints(), 3);
}

TEST_F(PublishMetricsTest, AnalyticsWorkarounds) {
  struct Case {
    std::string error;
    std::string expected;
  };
  const std::string enable = "Enable the YouTube Analytics API in the Google Cloud project";
  const std::string enable_tail = ". Wait a few minutes, then retry short metrics collection.";
  const std::vector<Case> cases = {
      {R"(HTTP 403: {"error":{"errors":[{"reason":"accessNotConfigured","activationUrl":"https://evil.example/x"}]}})",
       enable + enable_tail},
      {R"(HTTP 403: {"error":{"details":[{"reason":"SERVICE_DISABLED"}],"activationUrl":"https://console.developers.google.com/apis/api/youtubeanalytics.googleapis.com/overview?project=1"}})",
       enable + ": https://console.developers.google.com/apis/api/youtubeanalytics.googleapis.com/overview?project=1" +
           enable_tail},
      {R"(HTTP 403: {"error":{"errors":[{"reason":"quotaExceeded"}]}})",
       "Wait for the YouTube Analytics API quota to reset or request a quota increase, then retry metrics collection."},
      {"HTTP 403: Request had insufficient authentication scopes.",
       "Reconnect YouTube with yt-analytics.readonly, then retry metrics collection."},
      {"HTTP 401: {broken", "Reconnect YouTube, then retry metrics collection."},
      {"YouTube Analytics returned no matching row", kDefaultWorkaround},
  };
  for (const Case& c : cases) EXPECT_EQ(youtube_analytics_workaround(c.error), c.expected) << c.error;
}

TEST_F(PublishMetricsTest, UnsupportedPlatformAndFailuresAreWrittenIntoTheJob) {
  add_job("pub_x", "vimeo", "processing", {{"remote_id", "r"}});
  add_job("pub_yt", "youtube", "processing", {{"remote_id", "vid42"}});
  server.set("GET", "/youtube/v3/videos", FakeAnswer::json({{"items", nlohmann::json::array()}}));
  auto jobs = refresh_processing_jobs(db, curl, 10);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["status"], "blocked");
  EXPECT_EQ(jobs[0]["error"], "Unsupported publish platform cannot be reconciled: vimeo");
  EXPECT_EQ(jobs[1]["status"], "remote_state_unknown");
  EXPECT_EQ(jobs[1]["error"], "YouTube status query returned no matching video.");

  // A published job's metrics failure is reported, not raised.
  db.execute("UPDATE short_publish_jobs SET status = 'published' WHERE id = 'pub_yt'");
  db.commit();
  auto results = collect_published_metrics(db, curl, 20);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "error");
  EXPECT_EQ(results[0]["error"], "YouTube metrics query returned no matching video.");
}

}  // namespace
}  // namespace corvane::shorts
