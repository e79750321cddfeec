#include "corvane/shorts/publish_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "publish_fixture.h"

namespace corvane::shorts {
namespace {

using test::FakeAnswer;
using test_support::error_of;
using ::testing::HasSubstr;
using nlohmann::json;

class PublishJobsTest : public test_support::PublishFixture {
 protected:
  void answer_youtube_upload(const std::string& location_path = "/upload/session/s1") {
    platform::HttpHeaders location{{"Location", server.url(location_path)}};
    server.set("POST", "/upload/youtube/v3/videos", FakeAnswer{200, location, "", {}, 0});
    server.set("PUT", location_path, FakeAnswer::json({{"id", "vid42"}}));
  }
};

TEST_F(PublishJobsTest, ScheduleNormalisation) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> expected;  // "!" followed by the refusal
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"  ", std::nullopt},
      // A time that is not ahead is refused, never taken as "publish at once".
      {"2025-12-31T23:59:59+00:00", "!投稿予約日時には現在より後の日時を指定してください。"},
      {"2026-01-01T00:00:00Z", "!投稿予約日時には現在より後の日時を指定してください。"},  // exactly now
      {"2025-01-05T00:00", "!投稿予約日時には現在より後の日時を指定してください。"},  // the year mistyped
      {"2026-01-01T09:00:00", "!投稿予約日時には現在より後の日時を指定してください。"},  // now, in Tokyo
      {"2026-01-01T09:00:01", "2026-01-01T00:00:01+00:00"},  // local time of Tokyo
      {"2026-01-02T12:00:00+02:00", "2026-01-02T10:00:00+00:00"},
      {"2027-01-01T00:00:00+00:00", "2027-01-01T00:00:00+00:00"},  // 365 days ahead
      {"2027-01-01T00:00:01+00:00", "!投稿予約は365日以内を指定してください。"},
      {"next tuesday", "!投稿予約日時の形式が正しくありません。"},
  };
  test::ScopedTimeZone tokyo("Asia/Tokyo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.value_or("<none>"));
    if (c.expected && c.expected->front() == '!') {
      EXPECT_EQ(error_of<PublishBlocked>([&] { normalize_publish_schedule(c.given); }), c.expected->substr(1));
    } else {
      EXPECT_EQ(normalize_publish_schedule(c.given), c.expected);
    }
  }
}

TEST_F(PublishJobsTest, SchedulingMovesOnlyReviewedYouTubeJobsAndRefusesRemoteState) {
  add_job("pub_yt", "youtube", "queued", {{"request", {{"explicit_publish_consent", true}}}});
  auto job = schedule_publish_job(db, "pub_yt", "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(job["status"], "scheduled");
  EXPECT_EQ(job["scheduled_for"], "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(clear_publish_schedule(db, "pub_yt")["status"], "queued");

  add_job("pub_auto", "other", "scheduled", {{"request", {{"auto_publish", true}}}});
  EXPECT_EQ(clear_publish_schedule(db, "pub_auto")["status"], "ready_for_review");

  add_job("pub_tt", "tiktok", "queued");
  job = schedule_publish_job(db, "pub_tt", "2026-01-05T00:00:00+00:00");
  EXPECT_EQ(job["status"], "ready_for_review");

  db.execute("UPDATE short_publish_jobs SET status = 'processing', remote_id = 'vid' WHERE id = 'pub_yt'");
  db.commit();
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { clear_publish_schedule(db, "pub_yt"); },
           [&] { schedule_publish_job(db, "pub_yt", "2026-01-02T00:00:00+00:00"); }}) {
    EXPECT_EQ(error_of<PublishBlocked>(change), "リモート投稿が始まったジョブの予約日時は変更できません。");
  }
}

// A past, empty or unreadable time leaves a confirmed, scheduled job exactly as it
// was: it is neither queued nor loses its schedule, and the worker uploads nothing.
TEST_F(PublishJobsTest, ARefusedScheduleLeavesTheJobAsItWas) {
  write_video("rendered-bytes-0123456789");
  add_job("pub_yt", "youtube", "ready_for_review");
  confirm_youtube_publish(db, "pub_yt", "Title", "", "private", "2026-12-05T00:00:00+00:00");
  add_project("proj_2");
  add_job("pub_new", "youtube", "ready_for_review", {{"project_id", "proj_2"}});
  const auto row = [&](const char* id) {
    return db.query_one("SELECT status, scheduled_for, request_json FROM short_publish_jobs WHERE id = ?", {id})->to_json();
  };
  const json scheduled = row("pub_yt");
  ASSERT_EQ(scheduled["status"], "scheduled");
  const json waiting = row("pub_new");
  struct Case {
    std::string given, refusal;
  };
  const std::vector<Case> cases = {
      {"2025-12-05T00:00:00+00:00", "投稿予約日時には現在より後の日時を指定してください。"},  // the year mistyped
      {"2025-12-31T23:59:59+00:00", "投稿予約日時には現在より後の日時を指定してください。"},
      {"2026-01-01T00:00:00+00:00", "投稿予約日時には現在より後の日時を指定してください。"},
      {"", "投稿予約日時を入力してください。予約を取り消すときは「予約を解除」を押してください。"},
      {"  ", "投稿予約日時を入力してください。予約を取り消すときは「予約を解除」を押してください。"},
      {"05/01/2027", "投稿予約日時の形式が正しくありません。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(error_of<PublishBlocked>([&] { schedule_publish_job(db, "pub_yt", c.given); }), c.refusal);
    EXPECT_EQ(row("pub_yt"), scheduled);
    if (platform::strip(c.given).empty()) continue;  // the review publishes at once without a time
    EXPECT_EQ(error_of<PublishBlocked>([&] { confirm_youtube_publish(db, "pub_new", "Title", "", "private", c.given); }),
              c.refusal);
    EXPECT_EQ(row("pub_new"), waiting);
  }
  EXPECT_EQ(process_publish_jobs(db, curl, 5), json::array());
  EXPECT_EQ(promote_due_youtube_jobs(db), 0);
}

TEST_F(PublishJobsTest, PromotionMovesDueScheduledYouTubeJobs) {
  add_job("pub_due", "youtube", "scheduled", {{"scheduled_for", "2025-12-31T23:00:00+00:00"}});
  add_project("proj_2");
  add_job("pub_later", "youtube", "scheduled", {{"scheduled_for", "2026-01-01T00:00:01+00:00"}, {"project_id", "proj_2"}});
  EXPECT_EQ(promote_due_youtube_jobs(db), 1);
  EXPECT_EQ(status_of("pub_due"), "queued");
  EXPECT_EQ(status_of("pub_later"), "scheduled");
}

TEST_F(PublishJobsTest, YouTubeReviewLimitsAndStoredBinding) {
  add_job("pub_yt", "youtube", "ready_for_review");
  const std::string hundred = std::string(98, 'a') + "  \t b";  // 100 characters once runs collapse
  struct Case {
    std::string title, description, privacy, refusal;
  };
  const std::vector<Case> refusals = {
      {" \n ", "", "private", "YouTube title is required."},
      {hundred + "c", "", "private", "YouTube title must be 100 characters or fewer."},
      {"t", std::string(2201, 'd'), "private", "YouTube description must be 2200 characters or fewer."},
      {"t", "", "secret", "Select a valid YouTube privacy level."},
      {"t", "", "unlisted", "YouTube API project is not marked audited; only private upload is allowed."},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(error_of<PublishBlocked>(
                  [&] { confirm_youtube_publish(db, "pub_yt", c.title, c.description, c.privacy, std::nullopt); }),
              c.refusal);
  }
  EXPECT_EQ(status_of("pub_yt"), "ready_for_review");

  const std::string description = std::string(2196, 'd') + "  \r\ne";  // 2200 once cleaned
  auto job = confirm_youtube_publish(db, "pub_yt", hundred, description, " PRIVATE ", std::nullopt);
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["privacy_status"], "private");
  EXPECT_EQ(job["title"], std::string(98, 'a') + " b");
  EXPECT_EQ(job["description"], std::string(2196, 'd') + "\ne");
  const auto& request = job["request"];
  EXPECT_EQ(request["explicit_publish_consent"], true);
  EXPECT_EQ(request["auto_publish"], false);
  EXPECT_EQ(request["review_file_size"], 25);
  EXPECT_EQ(request["review_file_sha256"], file_sha256(video));
  EXPECT_THAT(request["review_confirmation_id"].get<std::string>(), ::testing::StartsWith("ytconfirm_"));
  EXPECT_EQ(project_status(), "publishing");

  EXPECT_EQ(error_of<PublishBlocked>([&] { confirm_youtube_publish(db, "pub_yt", "t", "", "private", std::nullopt); }),
            "YouTube publish job is not reviewable in status=queued.");
}

TEST_F(PublishJobsTest, RenderedFileEditedAfterReviewSendsJobBackToReview) {
  connect_youtube();
  add_job("pub_yt", "youtube", "ready_for_review");
  confirm_youtube_publish(db, "pub_yt", "Title", "Text", "private", std::nullopt);
  write_video("rendered-bytes-XXXXXXXXXX");  // same size, other bytes
  auto job = process_publish_job(db, curl, "pub_yt");
  EXPECT_EQ(job["status"], "ready_for_review");
  EXPECT_EQ(job["error"], "Rendered video changed after review; review it again.");
  EXPECT_FALSE(job["request"].contains("review_file_sha256"));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PublishJobsTest, ReviewedYouTubeJobUploadsAndDetailMasksSession) {
  connect_youtube();
  answer_youtube_upload();
  add_job("pub_yt", "youtube", "ready_for_review", {{"response", {{"earlier", 1}}}});
  confirm_youtube_publish(db, "pub_yt", "Title", "Text", "private", std::nullopt);
  auto processed = process_publish_jobs(db, curl, 5, std::vector<std::string>{"youtube", "youtube"});
  ASSERT_EQ(processed.size(), 1u);
  auto job = processed[0];
  EXPECT_EQ(job["status"], "processing");
  EXPECT_EQ(job["remote_id"], "vid42");
  EXPECT_EQ(job["remote_url"], "https://yt.example/watch?v=vid42");
  EXPECT_EQ(job["attempts"], 1);
  EXPECT_EQ(job["started_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(project_status(), "publishing");

  // A reply holding the session address is shown masked; the row keeps it.
  db.execute("UPDATE short_publish_jobs SET response_json = ? WHERE id = 'pub_yt'",
             {R"({"youtube_resumable_upload_url":"https://upload.example/s?token=abc"})"});
  db.commit();
  EXPECT_EQ(publish_job_detail(db, "pub_yt")["response"]["youtube_resumable_upload_url"],
            "[stored locally for reconciliation]");
  EXPECT_EQ(stored_response("pub_yt")["youtube_resumable_upload_url"], "https://upload.example/s?token=abc");
  EXPECT_EQ(error_of<PublishError>([&] { publish_job_detail(db, "nope"); }), "Short publish job not found: nope");
}

TEST_F(PublishJobsTest, UploadFailureOutcomes) {
  connect_youtube();
  struct Case {
    const char* name;
    std::optional<FakeAnswer> session;  // nothing: session address on a closed port
    FakeAnswer put;
    std::string status;
  };
  platform::HttpHeaders to_put{{"Location", server.url("/upload/session/s1")}};
  platform::HttpHeaders to_nowhere{{"Location", "http://127.0.0.1:1/session"}};
  const std::vector<Case> cases = {
      {"network after session", FakeAnswer{200, to_nowhere, "", {}, 0}, FakeAnswer::json({}), "remote_state_unknown"},
      {"no Location header", FakeAnswer::json({}), FakeAnswer::json({}), "failed"},
      {"401 on session", FakeAnswer::text("no", 401), FakeAnswer::json({}), "blocked"},
      {"403 on the file", FakeAnswer{200, to_put, "", {}, 0}, FakeAnswer::text("quota", 403), "blocked"},
      {"500 on the file", FakeAnswer{200, to_put, "", {}, 0}, FakeAnswer::text("oops", 500), "remote_state_unknown"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "pub_";
    id += std::to_string(n);
    db.execute("DELETE FROM short_publish_jobs");
    add_job(id, "youtube", "queued");
    server.set("POST", "/upload/youtube/v3/videos", *c.session);
    server.set("PUT", "/upload/session/s1", c.put);
    auto job = process_publish_job(db, curl, id);
    EXPECT_EQ(job["status"], c.status);
    EXPECT_FALSE(job["error"].is_null());
    EXPECT_EQ(project_status(), "blocked");
    ++n;
  }
}

TEST_F(PublishJobsTest, TwoWorkersProcessingOneJobUploadOnce) {
  connect_youtube();
  answer_youtube_upload();
  add_job("pub_yt", "youtube", "queued");
  std::vector<std::string> statuses(2);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&, i] {
      store::Db own = store.connect();
      platform::CurlTransport transport;
      statuses[i] = process_publish_job(own, transport, "pub_yt")["status"].get<std::string>();
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(server.requests_to("POST", "/upload/youtube/v3/videos").size(), 1u);
  EXPECT_EQ(db.query_value("SELECT attempts FROM short_publish_jobs").as_int(), 1);
  EXPECT_THAT(statuses, ::testing::Contains("processing"));
}

TEST_F(PublishJobsTest, MissingRenderedFileBlocksQueuedJob) {
  add_job("pub_other", "vimeo", "queued");
  std::filesystem::remove(video);
  auto job = process_publish_job(db, curl, "pub_other");
  EXPECT_EQ(job["status"], "blocked");
  EXPECT_EQ(job["error"], "Rendered output file is missing.");
}

TEST_F(PublishJobsTest, RetryRules) {
  add_job("pub_pub", "youtube", "published", {{"remote_id", "v1"}});
  EXPECT_EQ(queue_publish_retry(db, "pub_pub")["status"], "published");

  // A stored session is kept and asked first when the job is processed; an
  // unknown state without one, or an upload in flight, is refused.
  db.execute("DELETE FROM short_publish_jobs");
  add_job("pub_session", "youtube", "blocked",
          {{"response", {{"youtube_resumable_upload_url", "https://upload.example/s"}}}});
  EXPECT_EQ(queue_publish_retry(db, "pub_session")["status"], "queued");
  for (const char* status : {"remote_state_unknown", "uploading"}) {
    db.execute("DELETE FROM short_publish_jobs");
    add_job("pub_unknown", "youtube", status);
    EXPECT_THAT(error_of<PublishBlocked>([&] { queue_publish_retry(db, "pub_unknown"); }),
                HasSubstr("YouTube upload state may already exist remotely"));
  }

  db.execute("DELETE FROM short_publish_jobs");
  add_job("pub_failed", "youtube", "failed");
  EXPECT_EQ(queue_publish_retry(db, "pub_failed")["status"], "queued");

  db.execute("DELETE FROM short_publish_jobs");
  add_job("pub_tt", "tiktok", "failed", {{"request", {{"review_confirmation_id", "ttconfirm_1"},
                                                       {"explicit_publish_consent", true},
                                                       {"selected_privacy", "SELF_ONLY"}}}});
  auto job = queue_publish_retry(db, "pub_tt");
  EXPECT_EQ(job["status"], "ready_for_review");
  EXPECT_EQ(job["request"], (nlohmann::json{{"selected_privacy", "SELF_ONLY"}}));

  db.execute("UPDATE short_publish_jobs SET status = 'remote_state_unknown'");
  db.commit();
  EXPECT_THAT(error_of<PublishBlocked>([&] { queue_publish_retry(db, "pub_tt"); }),
              HasSubstr("TikTok publish state may already exist remotely"));
  EXPECT_EQ(error_of<PublishBlocked>([&] { queue_publish_job(db, "pub_tt"); }),
            "TikTok publish jobs require explicit review confirmation.");
}

// A retried job whose upload session is stored asks that session first: the
// video it already holds completes the job, a partial upload is resumed, and a
// session that is gone gives way to a new upload.
TEST_F(PublishJobsTest, RetryGoesOnWithTheStoredSession) {
  connect_youtube();
  platform::HttpHeaders location{{"Location", server.url("/upload/session/new")}};
  server.set("POST", "/upload/youtube/v3/videos", FakeAnswer{200, location, "", {}, 0});
  server.set("PUT", "/upload/session/new", FakeAnswer::json({{"id", "vid_new"}}));
  FakeAnswer partial{308, {{"Range", "bytes=0-1"}}, "", {}, 0};
  struct Case {
    const char* name;
    std::vector<FakeAnswer> old_session;  // answers of the stored session, in order
    std::string remote_id;
    std::size_t new_sessions;
  };
  const std::vector<Case> cases = {
      {"complete", {FakeAnswer::json({{"id", "vid_old"}})}, "vid_old", 0},
      {"partial", {partial, FakeAnswer::json({{"id", "vid_old"}})}, "vid_old", 0},
      {"gone", {FakeAnswer::text("", 404)}, "vid_new", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_log();
    db.execute("DELETE FROM short_publish_jobs");
    add_job("pub_s", "youtube", "remote_state_unknown",
            {{"response", {{"youtube_resumable_upload_url", server.url("/upload/session/old")},
                           {"youtube_upload_phase", "session_created"}}}});
    for (const FakeAnswer& answer : c.old_session) server.enqueue("PUT", "/upload/session/old", answer);
    const auto job = retry_publish_job(db, curl, "pub_s");
    EXPECT_EQ(job["status"], "processing") << job["error"];
    EXPECT_EQ(job["remote_id"], c.remote_id);
    EXPECT_EQ(server.requests_to("POST", "/upload/youtube/v3/videos").size(), c.new_sessions);
    const auto old_puts = server.requests_to("PUT", "/upload/session/old");
    EXPECT_EQ(old_puts.at(0).header("Content-Range").value_or(""), "bytes */" + std::to_string(std::filesystem::file_size(video)));
  }
}

// Without a session, the operator settles an unknown remote state after checking
// the platform: nothing published makes the job retryable; a published id
// publishes it.
TEST_F(PublishJobsTest, UnknownRemoteStateWayOut) {
  add_job("pub_u", "youtube", "remote_state_unknown");
  auto job = resolve_unknown_publish_job(db, "pub_u", std::nullopt);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error"], std::string(MSG_OPERATOR_NOTHING_PUBLISHED));
  EXPECT_EQ(queue_publish_retry(db, "pub_u")["status"], "queued");

  db.execute("DELETE FROM short_publish_jobs");
  add_job("pub_u", "youtube", "remote_state_unknown");
  job = resolve_unknown_publish_job(db, "pub_u", std::string(" dQw4w9WgXcQ "));
  EXPECT_EQ(job["status"], "published");
  EXPECT_EQ(job["remote_id"], "dQw4w9WgXcQ");
  EXPECT_THAT(job["remote_url"].get<std::string>(), HasSubstr("/watch?v=dQw4w9WgXcQ"));
  EXPECT_FALSE(job["published_at"].is_null());
  EXPECT_EQ(project_status(), "published");

  struct Refusal {
    const char* status;
    nlohmann::json columns;
    std::optional<std::string> id;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {"failed", nlohmann::json::object(), std::nullopt, "Only a job whose remote state is unknown"},
      {"remote_state_unknown", {{"remote_id", "v1"}}, std::nullopt, "refresh it to reconcile"},
      {"remote_state_unknown", {{"response", {{"youtube_resumable_upload_url", "https://u.example/s"}}}},
       std::nullopt, "retry it to ask the session"},
      {"remote_state_unknown", nlohmann::json::object(), std::string("a b"), "letters, digits"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    db.execute("DELETE FROM short_publish_jobs");
    add_job("pub_r", "youtube", r.status, r.columns);
    EXPECT_THAT(error_of<PublishBlocked>([&] { resolve_unknown_publish_job(db, "pub_r", r.id); }), HasSubstr(r.text));
    EXPECT_EQ(status_of("pub_r"), r.status);
  }
}

TEST_F(PublishJobsTest, ProjectStatusFollowsItsJobs) {
  struct Case {
    std::vector<std::string> statuses;
    std::string project;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{"published", "failed"}, "partially_published",
       "At least one destination is published; another destination requires attention."},
      {{"published", "ready_for_review"}, "partially_published", std::nullopt},
      {{"queued", "failed"}, "publishing", std::nullopt},
      {{"blocked", "scheduled"}, "blocked", "A selected publish destination requires operator attention."},
      {{"waiting_render", "ready_for_review"}, "rendered", std::nullopt},
      {{"published"}, "published", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    db.execute("DELETE FROM short_publish_jobs");
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      std::string id = "pub_";
      id += std::to_string(i);
      add_job(id, i == 0 ? "youtube" : "tiktok", c.statuses[i]);
    }
    refresh_project_publish_status(db, "proj_1");
    EXPECT_EQ(project_status(), c.project);
    EXPECT_EQ(db.query_value("SELECT error FROM short_projects").text_or_null(), c.error);
  }
  EXPECT_EQ(db.query_value("SELECT status FROM short_candidates").as_text(), "published");
}

TEST_F(PublishJobsTest, GuardedUpdateNeverLeavesPublished) {
  add_job("pub_yt", "youtube", "published");
  EXPECT_EQ(update_job(db, "pub_yt", "failed", std::string("x"))["status"], "published");
  JobUpdate none;
  none.expected = std::vector<std::string>{"", ""};
  db.execute("UPDATE short_publish_jobs SET status = 'processing'");
  db.commit();
  EXPECT_EQ(update_job(db, "pub_yt", "failed", std::string("x"), none)["status"], "processing");
  JobUpdate publish;
  publish.published = true;
  publish.expected = std::vector<std::string>{"processing"};
  auto job = update_job(db, "pub_yt", "published", std::nullopt, publish);
  EXPECT_EQ(job["published_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(project_status(), "published");
}

}  // namespace
}  // namespace corvane::shorts
