#include "corvane/shorts/tiktok_review.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/shorts/publish_clients.h"
#include "publish_fixture.h"

namespace corvane::shorts {
namespace {

using test::FakeAnswer;
using test_support::error_of;
using ::testing::HasSubstr;

nlohmann::json creator(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json info = {{"creator_username", "me"},
                         {"creator_nickname", "Me"},
                         {"privacy_level_options", {"SELF_ONLY", "FOLLOWER_OF_CREATOR"}},
                         {"comment_disabled", false},
                         {"duet_disabled", false},
                         {"stitch_disabled", true},
                         {"max_video_post_duration_sec", 60}};
  for (auto it = changes.begin(); it != changes.end(); ++it) info[it.key()] = it.value();
  return info;
}

class TikTokReviewTest : public test_support::PublishFixture {
 protected:
  TikTokReviewTest() {
    connect_tiktok();
    set_creator(creator());
    server.set("POST", "/api/tiktok/account",
               FakeAnswer::json({{"data", {{"user", {{"open_id", "open-1"}, {"display_name", "Me"}}}}}}));
    add_job("pub_tt", "tiktok", "ready_for_review", {{"request", {{"selected_privacy", "SELF_ONLY"}}}});
  }

  void set_creator(const nlohmann::json& info) {
    server.set("POST", "/api/tiktok/creator-info", FakeAnswer::json({{"data", info}}));
  }

  TikTokConfirmation choices(const nlohmann::json& job) {
    TikTokConfirmation c;
    c.preview_id = job["request"]["review_preview_id"].get<std::string>();
    c.post_text = "Post text";
    c.privacy_level = "self_only";
    c.allow_comment = true;
    c.music_usage_confirmed = true;
    return c;
  }

  nlohmann::json confirm(const std::function<void(TikTokConfirmation&)>& change = {}) {
    auto preview = prepare_tiktok_review_preview(db, "pub_tt");
    TikTokConfirmation c = choices(preview);
    if (change) change(c);
    return confirm_tiktok_publish(db, curl, "pub_tt", c);
  }

  std::string refusal(const std::function<void(TikTokConfirmation&)>& change) {
    return error_of<PublishBlocked>([&] { confirm(change); });
  }
};

TEST_F(TikTokReviewTest, PreviewCopiesTheVideoUnderItsDigest) {
  auto job = prepare_tiktok_review_preview(db, "pub_tt");
  const auto& request = job["request"];
  const std::string digest = file_sha256(video);
  const auto expected = std::filesystem::canonical(video.parent_path()) / ".tiktok-review" / "pub_tt" / (digest + ".mp4");
  EXPECT_EQ(request["review_preview_file_path"], expected.string());
  EXPECT_EQ(request["review_preview_file_sha256"], digest);
  EXPECT_EQ(request["review_preview_file_size"], 25);
  EXPECT_EQ(request["selected_privacy"], "SELF_ONLY");
  EXPECT_THAT(request["review_preview_id"].get<std::string>(), ::testing::StartsWith("ttpreview_"));
  // Only the artifact is left in the review folder.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(expected.parent_path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(TikTokReviewTest, FormOfAnEarlierPageLoadIsRefused) {
  auto first = prepare_tiktok_review_preview(db, "pub_tt");
  prepare_tiktok_review_preview(db, "pub_tt");
  EXPECT_EQ(error_of<PublishBlocked>([&] { confirm_tiktok_publish(db, curl, "pub_tt", choices(first)); }),
            "TikTok preview changed or expired; reload and review the video again.");
  EXPECT_EQ(status_of("pub_tt"), "ready_for_review");
}

TEST_F(TikTokReviewTest, ConfirmationRefusals) {
  std::string at_limit(2198, 'a');
  at_limit += "\xF0\x9F\x98\x80";  // one character, two UTF-16 units: 2200
  struct Case {
    const char* name;
    std::function<void(TikTokConfirmation&)> change;
    std::optional<nlohmann::json> info;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"text over 2200 units", [&](auto& c) { c.post_text = at_limit + "b"; }, std::nullopt,
       "TikTok post text must be 2200 UTF-16 code units or fewer."},
      {"no music consent", [](auto& c) { c.music_usage_confirmed = false; }, std::nullopt,
       "You must agree to TikTok's Music Usage Confirmation before posting."},
      {"public account", [](auto&) {}, creator({{"privacy_level_options", {"SELF_ONLY", "PUBLIC_TO_EVERYONE"}}}),
       "For an unaudited TikTok app, the creator account itself must be private before posting."},
      {"followers while unaudited", [](auto& c) { c.privacy_level = "FOLLOWER_OF_CREATOR"; }, std::nullopt,
       "TikTok app is not marked audited; only SELF_ONLY posting is allowed."},
      {"level not offered", [](auto& c) { c.privacy_level = "MUTUAL_FOLLOW_FRIENDS"; }, std::nullopt,
       "TikTok creator does not currently allow privacy level MUTUAL_FOLLOW_FRIENDS."},
      {"branded and self only",
       [](auto& c) {
         c.commercial_content = c.branded_content = c.branded_content_policy_confirmed = true;
       },
       std::nullopt, "Branded content cannot use SELF_ONLY visibility on TikTok."},
      {"disclosure without commercial", [](auto& c) { c.brand_organic = true; }, std::nullopt,
       "Enable commercial content before selecting a disclosure type."},
      {"disabled interactions", [](auto& c) { c.allow_duet = c.allow_stitch = true; },
       creator({{"comment_disabled", true}}), "TikTok creator settings currently disable: comment, stitch."},
      {"clip too long", [](auto&) {}, creator({{"max_video_post_duration_sec", 29}}),
       "Rendered clip duration 30.0s exceeds TikTok creator limit 29s."},
      {"no maximum", [](auto&) {}, creator({{"max_video_post_duration_sec", "60"}}),
       "TikTok did not return the creator's maximum video duration."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_creator(c.info.value_or(creator()));
    EXPECT_EQ(refusal(c.change), c.message);
    EXPECT_EQ(status_of("pub_tt"), "ready_for_review");
  }
  set_creator(creator());
  auto job = confirm([&](auto& c) {
    c.post_text = "  ";
    c.post_text += at_limit;
    c.post_text += " ";
    c.commercial_content = c.brand_organic = true;
  });
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["title"], at_limit);
  EXPECT_EQ(job["privacy_status"], "SELF_ONLY");
  const auto& request = job["request"];
  EXPECT_EQ(request["review_expires_at"], "2026-01-01T00:10:00+00:00");
  EXPECT_EQ(request["review_creator_open_id"], "open-1");
  EXPECT_EQ(request["review_creator_info_hash"], tiktok_creator_info_hash(creator()));
  EXPECT_FALSE(request.contains("review_preview_id"));
  EXPECT_EQ(request["selected_privacy"], "SELF_ONLY");
}

TEST_F(TikTokReviewTest, ClipDurationAtTheCreatorLimit) {
  db.execute("UPDATE short_candidates SET end_offset_seconds = 160.0");
  db.commit();
  EXPECT_EQ(confirm()["status"], "queued");
  db.execute("UPDATE short_publish_jobs SET status = 'ready_for_review'");
  db.execute("UPDATE short_candidates SET end_offset_seconds = 160.1");
  db.commit();
  EXPECT_EQ(refusal({}), "Rendered clip duration 60.1s exceeds TikTok creator limit 60s.");
}

TEST_F(TikTokReviewTest, CreatorInfoDigestIgnoresOnlyTheNickname) {
  const std::string base = tiktok_creator_info_hash(creator());
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(tiktok_creator_info_hash(creator({{"creator_nickname", "Other"}})), base);
  EXPECT_EQ(tiktok_creator_info_hash(creator({{"privacy_level_options", {" self_only ", "", "FOLLOWER_OF_CREATOR"}}})),
            base);
  EXPECT_NE(tiktok_creator_info_hash(creator({{"max_video_post_duration_sec", 180}})), base);
  EXPECT_NE(tiktok_creator_info_hash(creator({{"duet_disabled", true}})), base);
}

TEST_F(TikTokReviewTest, FutureScheduleWaitsAndConfirmationClearsIt) {
  db.execute("UPDATE short_publish_jobs SET scheduled_for = '2026-01-01T01:00:00'");
  db.commit();
  EXPECT_EQ(refusal({}), "TikTokは予約時刻になってから投稿内容を再確認してください。");
  advance_seconds(3600);
  auto job = confirm();
  EXPECT_EQ(job["status"], "queued");
  EXPECT_TRUE(job["scheduled_for"].is_null());
}

TEST_F(TikTokReviewTest, ReviewedPostUploadsOnceThroughTheClaim) {
  confirm();
  server.set("POST", "/api/tiktok/publish/init",
             FakeAnswer::json({{"data", {{"publish_id", "pub-77"}, {"upload_url", server.url("/put/77")}}}}));
  server.set("PUT", "/put/77", FakeAnswer::json({}));
  auto job = process_publish_job(db, curl, "pub_tt");
  EXPECT_EQ(job["status"], "processing");
  EXPECT_EQ(job["remote_id"], "pub-77");
  EXPECT_EQ(job["attempts"], 1);
  EXPECT_EQ(job["request"]["review_consumed_at"], "2026-01-01T00:00:00+00:00");
  auto init = server.requests_to("POST", "/api/tiktok/publish/init").at(0).json();
  EXPECT_EQ(init["post_info"]["title"], "Post text");
  EXPECT_EQ(init["post_info"]["disable_comment"], false);
  EXPECT_EQ(init["review"]["confirmation_id"], job["request"]["review_confirmation_id"]);
  auto put = server.requests_to("PUT", "/put/77").at(0);
  EXPECT_EQ(put.header("Content-Range").value_or(""), "bytes 0-24/25");

  // The consumed review cannot be claimed again.
  db.execute("UPDATE short_publish_jobs SET status = 'queued', remote_id = NULL");
  db.commit();
  EXPECT_EQ(error_of<PublishBlocked>([&] { claim_tiktok_publish_job(db, "pub_tt"); }),
            "TikTok review confirmation has already been used.");
}

TEST_F(TikTokReviewTest, RefusedClaimAndLateFailureOutcomes) {
  confirm();
  advance_seconds(11 * 60);
  auto job = process_publish_job(db, curl, "pub_tt");
  EXPECT_EQ(job["status"], "ready_for_review");
  EXPECT_EQ(job["error"], "TikTok review confirmation expired; review the post again.");
  EXPECT_FALSE(job["request"].contains("review_confirmation_id"));

  // After the claim every failure leaves the remote state open.
  advance_seconds(60);
  confirm();
  set_creator(creator({{"max_video_post_duration_sec", 180}}));
  job = process_publish_job(db, curl, "pub_tt");
  EXPECT_EQ(job["status"], "remote_state_unknown");
  EXPECT_EQ(job["error"], "TikTok creator settings changed after review; reload and review the post again.");
  EXPECT_THAT(error_of<PublishBlocked>([&] { reset_tiktok_review(db, "pub_tt", std::nullopt); }),
              HasSubstr("reconcile it before resetting review"));
  EXPECT_EQ(project_status(), "blocked");
}

TEST_F(TikTokReviewTest, OneReviewIsClaimedOnceAcrossConnections) {
  confirm();
  store::Db other = store.connect();
  auto claimed = claim_tiktok_publish_job(db, "pub_tt");
  EXPECT_EQ(claimed.job["status"], "uploading");
  EXPECT_EQ(error_of<PublishBlocked>([&] { claim_tiktok_publish_job(other, "pub_tt"); }),
            "TikTok publish job is no longer queued for review-confirmed upload.");

  // The upload checks the consumed review again: past its expiry it refuses.
  advance_seconds(10 * 60);
  EXPECT_EQ(error_of<PublishBlocked>([&] { upload_tiktok(db, curl, claimed.job, claimed.artifact); }),
            "TikTok review confirmation expired; review the post again.");
  EXPECT_EQ(server.requests_to("POST", "/api/tiktok/publish/init").size(), 0u);
}

TEST_F(TikTokReviewTest, ReviewCheckRefusesAnArtifactOutsideItsFolder) {
  auto job = confirm();
  auto request = job["request"];
  request["review_file_path"] = video.string();
  job["request"] = request;
  db.execute("UPDATE short_publish_jobs SET request_json = ?", {store::json_dumps(request)});
  db.commit();
  EXPECT_EQ(error_of<PublishBlocked>([&] { validate_tiktok_review_request(db, job, true); }),
            "TikTok reviewed video path is outside its review directory.");
  store::set_setting(db, "TIKTOK_OPEN_ID", "open-2");
  EXPECT_EQ(error_of<PublishBlocked>([&] { validate_tiktok_review_request(db, job, true); }),
            "The connected TikTok account changed after review; review the post again.");
}

TEST_F(TikTokReviewTest, PostTextForTheReviewPage) {
  struct Case {
    std::string title, description, expected;
  };
  for (const Case& c : std::vector<Case>{{" T ", " D ", "T\n\nD"}, {"", "D", "D"}, {"T", "T", "T"}, {"T", "", "T"}}) {
    EXPECT_EQ(tiktok_post_text({{"title", c.title}, {"description", c.description}}), c.expected);
  }
}

}  // namespace
}  // namespace corvane::shorts
