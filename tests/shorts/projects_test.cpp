/*
 * Checks the stored life of a short project before and after its render: selection of a candidate,
 * edits of interval, layout and subtitles, publish texts, and retry. A selection or an edit
 * touches candidate, project and publish job rows together, so the tests look at more than the
 * returned detail. No rendering takes place: tests write the rendered state straight into the
 * tables and then see what is still allowed and which status follows. Refusals are compared by
 * their full message.
 */
#include "corvane/shorts/projects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "candidate_rows.h"
#include "corvane/platform/clock.h"
#include "corvane/shorts/errors.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

// Only ShortsError is turned into text; another exception passes through and fails the test. A
// call that succeeds gives a fixed marker, which the table of interval bounds uses for its
// accepted rows.
template <typename F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const ShortsError& error) {
    return error.what();
  }
  return "<no error>";
}

// The order of the members matters: the database reference and the working folder both come from
// the store, so the store is declared before them and destroyed after them.
class ProjectTest : public ::testing::Test {
 protected:
  platform::TestClock clock{1767225600LL * 1000000};  // 2026-01-01T00:00:00Z
  test::FreshStore store;
  store::Db& db = store.db();
  test::ScopedCwd cwd{store.dir()};

  ProjectTest() {
    test::insert_archive(db, "s1", "v1", "2025-12-30T20:00:00+00:00", 3600);
    add_candidate("c1", 100, 130);
    db.execute("UPDATE short_candidates SET reason = 'Chat spiked' WHERE id = 'c1'");
    db.commit();
  }

  // The candidates share one archive, so tests give each its own interval; the editor refuses one
  // that another candidate has.
  void add_candidate(const std::string& id, double start, double end, const std::string& status = "proposed") {
    test::CandidateRow row;
    row.id = id;
    row.video_id = "v1";
    row.stream_id = "s1";
    row.source_kind = "chat_peak";
    row.start = start;
    row.end = end;
    row.status = status;
    row.title = "Funny moment";
    test::insert_candidate(db, row);
    db.commit();
  }

  json job(const json& detail, const std::string& platform) {
    for (const auto& item : detail["publish_jobs"]) {
      if (item["platform"] == platform) return item;
    }
    return nullptr;
  }

  json request_of(const json& job_row) { return store::json_loads(job_row["request_json"].get<std::string>()); }

  std::string candidate_status(const std::string& id) {
    return db.query_value("SELECT status FROM short_candidates WHERE id = ?", {id}).as_text();
  }

  // Marks the project rendered with an output file present.
  void render(const std::string& project_id) {
    test::write_file(store.dir() / "output" / "shorts" / "r.mp4", "video");
    // Only the project row changes here. The candidate and the jobs keep their status, so a test
    // that needs them past the render sets them itself.
    db.execute(
        "UPDATE short_projects SET status = 'rendered', output_path = 'output/shorts/r.mp4',"
        " rendered_at = '2026-01-01T00:00:00+00:00' WHERE id = ?",
        {project_id});
    db.commit();
  }
};

TEST_F(ProjectTest, SelectingTwiceKeepsOneProjectAndOneJobPerPlatform) {
  json first = select_candidate(db, "c1");
  EXPECT_EQ(first["status"], "selected");
  EXPECT_EQ(first["caption_title"], "Funny moment");
  EXPECT_EQ(first["caption_text"], "Chat spiked");
  EXPECT_EQ(first["hashtags"], json({"#切り抜き", "#Shorts"}));
  EXPECT_EQ(first["raw"], json({{"selection_source", "operator"}}));
  EXPECT_EQ(first["selected_platforms"], json({"youtube", "tiktok"}));
  EXPECT_EQ(first["vod_duration_seconds"], 3600);
  EXPECT_FALSE(first.contains("source_media_url"));
  EXPECT_EQ(candidate_status("c1"), "selected");
  const json youtube = job(first, "youtube");
  const json tiktok = job(first, "tiktok");
  EXPECT_EQ(youtube["status"], "waiting_render");
  EXPECT_EQ(youtube["privacy_status"], "private");
  EXPECT_EQ(youtube["title"], "Funny moment");
  EXPECT_EQ(youtube["description"], "Chat spiked");
  EXPECT_EQ(request_of(youtube),
            json({{"auto_publish", true}, {"selected_privacy", "private"}, {"selection_source", "operator"}}));
  EXPECT_EQ(tiktok["privacy_status"], "SELF_ONLY");
  EXPECT_EQ(request_of(tiktok)["auto_publish"], false);  // never automatic for TikTok

  // A job past review keeps its privacy and request; a failed one takes the new ones.
  db.execute("UPDATE short_publish_jobs SET status = 'queued' WHERE platform = 'youtube'");
  db.execute("UPDATE short_publish_jobs SET status = 'failed' WHERE platform = 'tiktok'");
  db.commit();
  // Moving the clock lets a changed updated_at show that the queued job's row was written again,
  // although its status and privacy stayed.
  clock.advance_seconds(60);
  SelectionOptions again;
  // Names are trimmed and put in lower case, empty ones are dropped and repeats count once, so
  // these four entries give two platforms.
  again.platforms = {" YouTube", "tiktok", "", "TIKTOK"};
  again.privacy = {{"youtube", "PUBLIC"}, {"tiktok", "PUBLIC_TO_EVERYONE"}};
  json second = select_candidate(db, "c1", again);
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["selected_platforms"], json({"youtube", "tiktok"}));
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM short_projects").as_int(), 1);
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM short_publish_jobs").as_int(), 2);
  EXPECT_EQ(job(second, "youtube")["privacy_status"], "private");
  EXPECT_EQ(job(second, "youtube")["status"], "queued");
  EXPECT_EQ(job(second, "youtube")["updated_at"], "2026-01-01T00:01:00+00:00");
  EXPECT_EQ(job(second, "tiktok")["privacy_status"], "PUBLIC_TO_EVERYONE");
  EXPECT_EQ(job(second, "tiktok")["status"], "failed");
}

TEST_F(ProjectTest, ARenderedProjectStartsNewJobsPastTheRender) {
  SelectionOptions none;
  // An empty list is not the same as the default: it asks for no publish job at all.
  none.platforms = {};
  json local = select_candidate(db, "c1", none);  // a local render only
  EXPECT_TRUE(local["publish_jobs"].empty());
  const std::string project_id = local["id"];
  render(project_id);
  db.execute("UPDATE short_candidates SET status = 'rendered' WHERE id = 'c1'");
  db.commit();

  // The jobs are added after the render. At waiting_render they would wait for something already
  // done, so they start one step later.
  json detail = select_candidate(db, "c1");
  EXPECT_EQ(job(detail, "youtube")["status"], "queued");
  EXPECT_EQ(job(detail, "tiktok")["status"], "ready_for_review");
  EXPECT_EQ(candidate_status("c1"), "rendered");

  add_candidate("c2", 200, 230);
  SelectionOptions manual;
  manual.auto_publish = false;
  const std::string second = select_candidate(db, "c2", manual)["id"];
  render(second);
  // The jobs of the first selection are removed so that the next one has to create them; existing
  // jobs would not show the starting status.
  db.execute("DELETE FROM short_publish_jobs WHERE project_id = ?", {second});
  db.commit();
  EXPECT_EQ(job(select_candidate(db, "c2", manual), "youtube")["status"], "ready_for_review");
}

TEST_F(ProjectTest, SelectionRefusalsStoreNothing) {
  add_candidate("gone", 300, 330, "rejected");
  // The fourth row gives no privacy value and so takes this bad default. The first two rows ask
  // for YouTube too, but the candidate is checked first.
  store::set_setting(db, "YOUTUBE_SHORTS_PRIVACY", "friends");
  struct Case {
    std::string candidate;
    std::vector<std::string> platforms;
    std::map<std::string, std::string> privacy;
    std::string message;
  };
  // The third row puts a valid platform before the bad one: the whole request is refused, not just
  // that part. The fifth shows that TikTok's values must match in upper and lower case.
  const Case cases[] = {
      {"nope", {"youtube"}, {}, "Short candidate not found: nope"},
      {"gone", {"youtube"}, {}, "Candidate is not selectable in status=rejected"},
      {"c1", {"tiktok", "x"}, {}, "Unsupported short publish platform: x"},
      {"c1", {"youtube"}, {}, "Unsupported YouTube privacy status: friends"},
      {"c1", {"tiktok"}, {{"tiktok", "self_only"}}, "Unsupported TikTok privacy status: self_only"},
  };
  for (const auto& c : cases) {
    SelectionOptions options;
    options.platforms = c.platforms;
    options.privacy = c.privacy;
    EXPECT_EQ(error_of([&] { select_candidate(db, c.candidate, options); }), c.message);
    EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM short_projects").as_int(), 0) << c.message;
    EXPECT_EQ(candidate_status("c1"), "proposed");
  }
}

TEST_F(ProjectTest, EditorIntervalBounds) {
  const std::string id = select_candidate(db, "c1")["id"];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    json start, end;
    std::string message;  // empty: accepted
  };
  // Both length limits are included: 100 to 105 is 5 seconds and 100 to 160 is 60, while 4.9 and
  // 60.1 are refused. The archive has 3600 seconds and half a second more is allowed, so an end of
  // 3600.5 passes and 3600.6 does not. Their lengths of 50.5 and 50.6 are within the limits, which
  // leaves the end as the only cause.
  const Case cases[] = {
      {100, 105, ""},
      {100, 160, ""},
      {"100", " 110.5 ", ""},
      {100, 104.9, "The selected interval must be 5-60 seconds."},
      {100, 160.1, "The selected interval must be 5-60 seconds."},
      {3550, 3600.5, ""},
      {3550, 3600.6, "The selected interval is outside the VOD duration."},
      {-1, 10, "The clip start must be a non-negative number."},
      {nan, 10, "The clip start must be a non-negative number."},
      {"ten", 20, "Start and end offsets must be numbers."},
      {nullptr, 20, "Start and end offsets must be numbers."},
  };
  for (const auto& c : cases) {
    const std::string message =
        error_of([&] { update_short_project_editor(db, id, c.start, c.end, "fit_blur", std::nullopt); });
    EXPECT_EQ(message, c.message.empty() ? "<no error>" : c.message) << c.start << " " << c.end;
  }
  // The end of the last accepted row, 3550 to 3600.5. The refused rows after it left the stored
  // interval alone.
  EXPECT_EQ(db.query_value("SELECT end_offset_seconds FROM short_candidates WHERE id = 'c1'").as_double(), 3600.5);
}

TEST_F(ProjectTest, EditingARenderedShortSendsItBackToRender) {
  json selected = select_candidate(db, "c1");
  const std::string id = selected["id"];
  render(id);
  // The request carries review results and consents that were given for the old file; after the
  // edit they must not count for the new one.
  json reviewed = {{"auto_publish", true},          {"selected_privacy", "private"},
                   {"reviewed_title", "t"},         {"review_file_sha256", "abc"},
                   {"explicit_publish_consent", 1}, {"music_usage_confirmed", true},
                   {"branded_content_policy_confirmed", true}};
  db.execute(
      "UPDATE short_publish_jobs SET status = 'ready_for_review', error = 'x', started_at = 'y', request_json = ?",
      {store::json_dumps(reviewed)});
  db.execute("UPDATE short_candidates SET status = 'rendered'");
  db.commit();

  // The interval stays the same, so new layout and subtitles are enough to send the short back.
  // The lone carriage return becomes a newline, and blanks and line breaks around the text are
  // removed.
  json detail = update_short_project_editor(db, id, 100, 130, " top_focus ", std::string("\r\n 一行目\r二行目 \n"));
  EXPECT_EQ(detail["status"], "selected");
  EXPECT_EQ(detail["layout_mode"], "top_focus");
  EXPECT_EQ(detail["subtitle_override_text"], "一行目\n二行目");
  EXPECT_TRUE(detail["output_path"].is_null());
  EXPECT_TRUE(detail["rendered_at"].is_null());
  EXPECT_EQ(candidate_status("c1"), "selected");
  for (const auto& item : detail["publish_jobs"]) {
    EXPECT_EQ(item["status"], "waiting_render");
    EXPECT_TRUE(item["error"].is_null());
    EXPECT_TRUE(item["started_at"].is_null());
    // The review and consent fields are gone and the privacy stays. Automatic publishing goes off,
    // so the new render is not published before someone has looked at it.
    EXPECT_EQ(request_of(item), json({{"auto_publish", false},
                                      {"selected_privacy", "private"},
                                      {"selection_source", "operator"},
                                      {"editor_regeneration", true}}));
  }
  // An empty subtitle text clears the override.
  EXPECT_TRUE(update_short_project_editor(db, id, 100, 130, "fit_blur", std::string(" \n "))["subtitle_override_text"]
                  .is_null());
}

TEST_F(ProjectTest, EditorRefusals) {
  const std::string id = select_candidate(db, "c1")["id"];
  add_candidate("c2", 200, 230);
  struct Case {
    // SQL run before the edit to bring the rows into the state under test; empty for refusals that
    // need no special state.
    std::string setup;
    json start, end;
    std::string layout;
    std::string subtitle;
    std::string message;
  };
  const std::string long_text(4001, 'a');
  // The subtitle row in numbers: 30 seconds over 3 lines give 10 seconds each, and 10 / 0.35 is
  // 28.57, so 28 subtitles fit. The 900 characters at 28 each need 32.14, rounded up to 33, and
  // the line is refused.
  const Case cases[] = {
      {"UPDATE short_projects SET status = 'publishing'", 100, 130, "fit_blur", "",
       "The short can no longer be edited after publishing starts."},
      {"UPDATE short_publish_jobs SET remote_id = 'yt1' WHERE platform = 'youtube'", 100, 130, "fit_blur", "",
       "The short can no longer be edited after a remote upload exists."},
      {"UPDATE short_publish_jobs SET status = 'uploading' WHERE platform = 'tiktok'", 100, 130, "fit_blur", "",
       "The short can no longer be edited after a remote upload exists."},
      {"UPDATE short_projects SET status = 'transcribing'", 100, 130, "fit_blur", "",
       "Wait for the active render operation to finish before editing."},
      {"", 100, 130, "square", "", "Unsupported short layout: square"},
      {"", 100, 130, "fit_blur", long_text, "Subtitle override must be 4000 characters or fewer."},
      {"", 100, 130, "fit_blur", "一\n" + std::string(900, 'a') + "\n三",
       "Subtitle override does not fit the selected interval: each of its 3 lines is shown for 10.00 seconds, room "
       "for 28 subtitles of up to 28 characters at 0.35 seconds each; line 2 needs 33. Shorten the text or split it "
       "into more lines."},
      {"UPDATE short_projects SET twitch_clip_id = 'clip1'", 101, 130, "fit_blur", "",
       "The VOD interval cannot change after source media was acquired; create a new candidate instead."},
      {"", 200, 230, "fit_blur", "", "Another candidate already uses the same VOD interval."},
  };
  for (const auto& c : cases) {
    // Undoes the setup of the row before. Without it a status such as publishing would stay, and
    // its refusal would hide the later ones.
    db.execute("UPDATE short_projects SET status = 'selected', twitch_clip_id = NULL");
    db.execute("UPDATE short_publish_jobs SET status = 'waiting_render', remote_id = NULL");
    if (!c.setup.empty()) db.execute(c.setup);
    db.commit();
    EXPECT_EQ(error_of([&] { update_short_project_editor(db, id, c.start, c.end, c.layout, c.subtitle); }),
              c.message);
  }
  // The same interval with a clip present is fine.
  db.execute("UPDATE short_projects SET status = 'selected', twitch_clip_id = 'clip1'");
  db.execute("UPDATE short_publish_jobs SET status = 'waiting_render', remote_id = NULL");
  db.commit();
  EXPECT_EQ(update_short_project_editor(db, id, 100.0, 130.0, "fill_crop", std::nullopt)["layout_mode"], "fill_crop");
  // The same long line fits as one of two: 15 seconds hold 42 subtitles.
  const std::string two_lines = "一\n" + std::string(900, 'a');
  // The long line still needs 33 subtitles, now within the room: 30 seconds over 2 lines give 15
  // each, and 15 / 0.35 is 42.86.
  EXPECT_EQ(update_short_project_editor(db, id, 100.0, 130.0, "fill_crop", two_lines)["subtitle_override_text"],
            two_lines);
}

TEST_F(ProjectTest, PublishMetadataOfARenderedShort) {
  const std::string id = select_candidate(db, "c1")["id"];
  EXPECT_EQ(error_of([&] { update_project_publish_metadata(db, id, "t", "d", json::array()); }),
            "Publish metadata can only be edited after rendering and before publishing.");
  render(id);
  db.execute("UPDATE short_publish_jobs SET status = 'ready_for_review'");
  db.commit();

  // Runs of blanks shrink to one space and the ends are trimmed; the description does this line by
  // line and so keeps its break. Hashtags given as text are split at commas, spaces and their
  // Japanese forms, get a # where it is missing, and a repeated one is dropped.
  json detail = update_project_publish_metadata(db, id, "  新しい \t タイトル ", " 一行目  です \r\n\t二行目\t\t\n",
                                                "雑談, ゲーム　#配信 ,  #配信 、a");
  EXPECT_EQ(detail["caption_title"], "新しい タイトル");
  EXPECT_EQ(detail["caption_text"], "一行目 です\n二行目");
  EXPECT_EQ(detail["hashtags"], json({"#雑談", "#ゲーム", "#配信", "#a"}));
  EXPECT_EQ(detail["raw"]["metadata_provider"], "operator");
  EXPECT_EQ(detail["raw"]["selection_source"], "operator");
  EXPECT_EQ(detail["raw"]["metadata_edited_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(job(detail, "youtube")["title"], "新しい タイトル");
  EXPECT_EQ(job(detail, "youtube")["description"], "一行目 です\n二行目 #雑談 #ゲーム #配信 #a");

  // The lone # and the empty text are dropped before the limit of 8 counts. Cut to 8 entries
  // first, the list would end at #6; as it is, #8 is the last and 9 falls away.
  EXPECT_EQ(publish_hashtags(json({"#1", "2", " 3 ", "#", "", "4", "5", "6", "7", "8", "9"})),
            std::vector<std::string>({"#1", "#2", "#3", "#4", "#5", "#6", "#7", "#8"}));

  const std::string long_title(101, 'x');
  const std::string long_description(2191, 'y');
  struct Case {
    std::string title, description;
    json hashtags;
    std::string message;
  };
  const Case cases[] = {
      {"  ", "d", json::array(), "Publish title is required."},
      {long_title, "d", json::array(), "Publish title must be 100 characters or fewer."},
      // 2191 + 1 + 9 characters.
      {"t", long_description, "#tag12345", "Publish description and hashtags must be 2200 characters or fewer."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { update_project_publish_metadata(db, id, c.title, c.description, c.hashtags); }),
              c.message);
  }
  db.execute("UPDATE short_publish_jobs SET status = 'uploading' WHERE platform = 'youtube'");
  db.execute("UPDATE short_publish_jobs SET status = 'queued' WHERE platform = 'tiktok'");
  db.commit();
  // The whole edit is refused, since the jobs take their title and description from the project's
  // texts. The message names the statuses of both blocking jobs.
  EXPECT_EQ(error_of([&] { update_project_publish_metadata(db, id, "t", "d", json::array()); }),
            "Publish metadata is locked while a job is in status=queued,uploading");
}

TEST_F(ProjectTest, RetryPutsOnlyUnfinishedProjectsBack) {
  const std::string id = select_candidate(db, "c1")["id"];
  set_project_status(db, id, "blocked", std::string("Twitch clip id is unavailable."));
  json detail = queue_project_retry(db, id);
  EXPECT_EQ(detail["status"], "selected");
  EXPECT_TRUE(detail["error"].is_null());

  set_project_status(db, id, "rendering", std::nullopt);
  EXPECT_EQ(queue_project_retry(db, id)["status"], "rendering");  // a running preparation is left alone

  render(id);
  // The output exists and has a render time, so this failure came after the render. Putting the
  // project back would render a finished short again.
  set_project_status(db, id, "failed", std::string("publish derived"));
  EXPECT_EQ(queue_project_retry(db, id)["status"], "failed");  // output, render time and jobs: done
  EXPECT_EQ(error_of([&] { queue_project_retry(db, "missing"); }), "Short project not found: missing");
}

}  // namespace
}  // namespace corvane::shorts
