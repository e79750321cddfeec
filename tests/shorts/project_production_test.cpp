/*
 * Drives a selected short through production: clip creation, the wait for its download, the media
 * file, the transcript check, the render and the new states of the publish jobs. HTTP answers come
 * from a scripted queue, so a test queues them in the order in which the run asks. Waits move a
 * test clock forward, so the polling takes no real time. A stopped run keeps its clip id and
 * usable media, and a retry goes on from there. Only the last test runs a real ffmpeg.
 */
#include <gtest/gtest.h>

#include "candidate_rows.h"
#include "corvane/platform/clock.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/projects.h"
#include "corvane/shorts/transcription.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "media_fixture.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/scripted_transport.h"
#include "support/temp_dir.h"

namespace corvane::shorts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One timed segment inside the 30-second clip is enough for the quality gate; the full run below
// shows an empty segment list being refused.
json good_transcript() {
  return {{"provider", "whisper_cpp"},
          {"language", "ja"},
          {"segments", json::array({{{"start", 0.0}, {"end", 3.0}, {"text", "こんにちは"}}})},
          {"text", "こんにちは"}};
}

json downloads(const std::string& clip_id) {
  return {{"data", json::array({{{"clip_id", clip_id}, {"portrait_download_url", "https://clips.example/p.mp4"}}})}};
}
// An empty list means that the clip has no file to download yet, and the run asks again after a
// wait.
const json kNotReady = {{"data", json::array()}};

// Members are built before the constructor body, so the environment is already the test's own when
// the token is saved. The constructor leaves one selected project, whose candidate covers seconds
// 100 to 130 of a 3600-second archive. No ffmpeg can be found until a test installs one.
class ProductionTest : public test_media::MediaTest {
 protected:
  test_media::NoTwitchAccess no_twitch;
  platform::TestClock clock{1767225600LL * 1000000};  // 2026-01-01T00:00:00Z
  test::ScriptedTransport http;
  std::string id;

  ProductionTest() {
    store::set_setting(db(), "TWITCH_CLIENT_ID", "cid");
    store::save_setting_secret(db(), "TWITCH_ACCESS_TOKEN", "at-1");
    store::set_setting(db(), "TWITCH_SCOPES", R"(["channel:manage:clips"])");
    store::set_setting(db(), "TWITCH_USER_ID", "42");
    test::insert_archive(db(), "s1", "v1", "2025-12-30T20:00:00+00:00", 3600);
    test::CandidateRow row;
    row.id = "c1";
    row.video_id = "v1";
    row.stream_id = "s1";
    row.source_kind = "chat_peak";
    row.start = 100;
    row.end = 130;
    row.title = "Funny moment";
    test::insert_candidate(db(), row);
    db().commit();
    id = select_candidate(db(), "c1")["id"];
  }

  // Puts a transcript where the run looks for a finished one, so no transcription tool is needed;
  // the fixture clears the variables that would lead to one.
  void accepted_transcript(const json& transcript = good_transcript()) {
    fs::create_directories(transcripts_folder());
    write_transcript_file(transcript_path(id), transcript);
  }
  void media_answer() { http.enqueue(platform::HttpResponse{200, "OK", {}, "media-bytes"}); }

  // A platform without a job gives null, and reading a key of that gives null again, so a check
  // fails by comparison and does not throw.
  json job(const json& detail, const std::string& platform) {
    for (const auto& item : detail["publish_jobs"]) {
      if (item["platform"] == platform) return item;
    }
    return nullptr;
  }
  std::string missing_status(const std::string& name) {
    return db()
        .query_value("SELECT status FROM missing_data WHERE data_name = ? AND attempted_source = 'local_media_tool'",
                     {name})
        .text_or_null()
        .value_or("");
  }
};

TEST_F(ProductionTest, AFullRunCreatesTheClipDownloadsItAndRenders) {
  install_ffmpeg();
  accepted_transcript();
  // A note that ffmpeg is missing exists before the run; the render has to mark it resolved.
  store::upsert_missing(db(), "shorts_ffmpeg", "why", "local_media_tool", "missing");
  http.enqueue_json(200, {{"data", json::array({{{"id", "clipA"}, {"edit_url", "https://edit/clipA"}}})}});
  http.enqueue_json(200, kNotReady);  // Twitch is still processing the new clip
  http.enqueue_json(200, downloads("clipA"));
  media_answer();

  json detail = prepare_project(db(), http, id);
  EXPECT_EQ(detail["status"], "rendered") << detail["error"];
  EXPECT_TRUE(detail["error"].is_null());
  EXPECT_EQ(detail["twitch_clip_id"], "clipA");
  EXPECT_EQ(detail["twitch_edit_url"], "https://edit/clipA");
  EXPECT_EQ(detail["source_media_path"], "data/shorts/source/" + id + ".mp4");
  EXPECT_TRUE(detail["source_media_url_available"]);
  EXPECT_EQ(detail["output_path"], "output/shorts/" + id + ".mp4");
  EXPECT_TRUE(fs::exists(detail["output_path"].get<std::string>()));
  EXPECT_FALSE(detail["subtitle_path"].is_null());
  EXPECT_EQ(job(detail, "youtube")["status"], "queued");
  EXPECT_EQ(job(detail, "tiktok")["status"], "ready_for_review");
  EXPECT_EQ(db().query_value("SELECT status FROM short_candidates WHERE id = 'c1'").as_text(), "rendered");
  EXPECT_EQ(missing_status("shorts_ffmpeg"), "resolved");
  EXPECT_EQ(clock.wall_micros(), 1767225602LL * 1000000);  // one wait of 2 seconds between the download checks
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The offset sent is the end of the interval, not its start: 130 with a duration of 30 covers
  // seconds 100 to 130.
  EXPECT_NE(requests[0].url.find("vod_offset=130"), std::string::npos) << requests[0].url;
  EXPECT_NE(requests[0].url.find("duration=30"), std::string::npos) << requests[0].url;
  EXPECT_EQ(requests[3].url, "https://clips.example/p.mp4");

  // A second call only rechecks the stored transcript of the rendered short.
  EXPECT_EQ(prepare_project(db(), http, id)["status"], "rendered");
  accepted_transcript({{"segments", json::array()}, {"text", ""}});
  detail = prepare_project(db(), http, id);
  EXPECT_EQ(detail["status"], "blocked");
  EXPECT_EQ(detail["error"], "Transcript quality gate failed: no_timed_speech");
  // The count is still that of the first run, so neither later call asked Twitch for anything.
  EXPECT_EQ(http.requests().size(), 4u);
}

// Fifteen checks have fourteen waits of 2 seconds between them, which is the 28 seconds seen in
// both rounds. In the first round the fifteenth check finds the file; in the second it does not,
// and the run stops without another wait.
TEST_F(ProductionTest, TheClipDownloadIsAwaitedFifteenTimes) {
  for (int ready_at : {15, 16}) {
    // A clip id set beforehand makes the run skip clip creation, so its first request is already a
    // download check.
    db().execute("UPDATE short_projects SET status = 'selected', twitch_clip_id = 'clipB', error = NULL");
    db().commit();
    const std::int64_t started = clock.wall_micros();
    for (int attempt = 1; attempt < ready_at && attempt <= 15; ++attempt) http.enqueue_json(200, kNotReady);
    if (ready_at <= 15) {
      http.enqueue_json(200, downloads("clipB"));
      media_answer();
    }
    json detail = prepare_project(db(), http, id);
    EXPECT_EQ(clock.wall_micros() - started, 28LL * 1000000) << ready_at;
    EXPECT_EQ(http.pending(), 0u);
    if (ready_at <= 15) {
      EXPECT_EQ(detail["status"], "blocked");  // the media arrived; no transcription tool
      EXPECT_EQ(detail["source_media_path"], "data/shorts/source/" + id + ".mp4");
    } else {
      EXPECT_EQ(detail["status"], "blocked");
      EXPECT_EQ(detail["error"], "The selected Twitch clip is still processing; retry after Twitch finishes it.");
      EXPECT_EQ(job(detail, "youtube")["status"], "waiting_render");
    }
    // Without this the second round would find the first round's media and have no reason to poll.
    // In the second round there is no file, which remove accepts.
    fs::remove("data/shorts/source/" + id + ".mp4");
    db().execute("UPDATE short_projects SET source_media_path = NULL");
    db().commit();
  }
}

TEST_F(ProductionTest, ABlockedProjectWaitsForARetryWhichResumes) {
  accepted_transcript();
  // No clip scope: Twitch refuses before any request.
  store::set_setting(db(), "TWITCH_SCOPES", "[]");
  json detail = prepare_project(db(), http, id);
  EXPECT_EQ(detail["status"], "blocked");
  EXPECT_EQ(detail["error"], "Twitch clip management scope is missing; re-authorize with channel:manage:clips.");

  store::set_setting(db(), "TWITCH_SCOPES", R"(["editor:manage:clips"])");
  // A new scope does not restart the project by itself: a blocked one is returned as it stands
  // until a retry puts it back to selected.
  EXPECT_EQ(prepare_project(db(), http, id)["status"], "blocked");
  EXPECT_TRUE(http.requests().empty());

  // The clip id survives a failed render; the retry only renders.
  db().execute("UPDATE short_projects SET twitch_clip_id = 'clipC'");
  db().commit();
  EXPECT_EQ(queue_project_retry(db(), id)["status"], "selected");
  http.enqueue_json(200, downloads("clipC"));
  media_answer();
  detail = prepare_project(db(), http, id);
  EXPECT_EQ(detail["status"], "blocked");  // no ffmpeg
  EXPECT_EQ(detail["error"], "FFmpeg is unavailable; the vertical video was not fabricated.");
  EXPECT_EQ(missing_status("shorts_ffmpeg"), "open");

  // A tool that is not there gives blocked, while one that ran and returned an error gives failed.
  auto& ffmpeg = install_ffmpeg();
  ffmpeg.reply("", 1, "encoder exploded");
  detail = retry_project(db(), http, id);
  EXPECT_EQ(detail["status"], "failed");
  EXPECT_NE(detail["error"].get<std::string>().find("encoder exploded"), std::string::npos) << detail["error"];
  EXPECT_EQ(http.requests().size(), 2u);  // media reused: no new download
  EXPECT_EQ(job(detail, "youtube")["status"], "waiting_render");
}

TEST_F(ProductionTest, SubtitleOverrideAndMetadataReset) {
  install_ffmpeg();
  accepted_transcript();
  update_short_project_editor(db(), id, 100, 130, "fill_crop", std::string("自分の字幕\n二行目"));
  db().execute("UPDATE short_projects SET twitch_clip_id = 'clipD'");
  db().commit();
  http.enqueue_json(200, downloads("clipD"));
  media_answer();
  json detail = process_selected_projects(db(), http)[0];
  ASSERT_EQ(detail["status"], "rendered") << detail["error"];
  const std::string subtitles = test::read_file(detail["subtitle_path"].get<std::string>());
  EXPECT_NE(subtitles.find("自分の字幕"), std::string::npos);
  // The override takes the place of the transcript's words; the two are not mixed.
  EXPECT_EQ(subtitles.find("こんにちは"), std::string::npos);
  EXPECT_EQ(job(detail, "youtube")["status"], "ready_for_review");  // the edit turned automatic publishing off

  update_project_publish_metadata(db(), id, "Edited", "Edited text", "#one");
  // The reset takes the title from the candidate again but keeps the operator's hashtags.
  detail = reset_project_publish_metadata(db(), id);
  EXPECT_EQ(detail["caption_title"], "Funny moment");
  EXPECT_EQ(detail["hashtags"], json({"#one"}));
  EXPECT_EQ(detail["raw"]["metadata_provider"], "rules-regenerated");
  EXPECT_EQ(job(detail, "youtube")["title"], "Funny moment");
}

// A clip whose download was cut off is set aside, not reused: the retry fetches it
// again and renders (real ffmpeg).
TEST_F(ProductionTest, AnUnreadableDownloadIsSetAsideAndFetchedAgainOnRetry) {
  test::ScopedEnv real_ffmpeg{"FFMPEG_PATH", "/usr/bin/ffmpeg"};
  // The fixture's font file holds only the word font, which a real ffmpeg could not draw with, so
  // the fake font list is switched off here.
  shorts::testing::set_font_list_program(std::nullopt);
  accepted_transcript();
  const auto made = test::run_program(
      "/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x203040:size=320x180:rate=30:d=2", "-c:v",
                          "libx264", "-preset", "ultrafast", "good.mp4"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string good = test::read_file("good.mp4");
  db().execute("UPDATE short_projects SET twitch_clip_id = 'clipE'");
  db().commit();

  http.enqueue_json(200, downloads("clipE"));
  // ffmpeg writes the moov index of an mp4 at the end of the file unless told otherwise, so the
  // first half lacks it and cannot be opened.
  http.enqueue(platform::HttpResponse{200, "OK", {}, good.substr(0, good.size() / 2)});
  json detail = prepare_project(db(), http, id);
  const std::string source = "data/shorts/source/" + id + ".mp4";
  const std::string aside = "data/shorts/source/" + id + ".unreadable.mp4";
  EXPECT_EQ(detail["status"], "blocked");
  EXPECT_EQ(detail["error"], "The downloaded clip media " + source + " could not be read (moov atom not found; Invalid "
                             "data found when processing input); it was moved to " + aside +
                             " and will be downloaded again on retry.");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(fs::file_size(aside), good.size() / 2);

  // The bad file has left its place, so the retry asks for the download address again and fetches
  // the media, but it does not create a new clip.
  http.enqueue_json(200, downloads("clipE"));
  http.enqueue(platform::HttpResponse{200, "OK", {}, good});
  detail = retry_project(db(), http, id);
  EXPECT_EQ(detail["status"], "rendered") << detail["error"];
  EXPECT_EQ(test::read_file(source), good);
  EXPECT_EQ(http.pending(), 0u);
}

}  // namespace
}  // namespace corvane::shorts
