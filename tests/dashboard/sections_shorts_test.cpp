/*
 * Renders the shorts section and its smaller parts (candidates, projects and publish jobs) from
 * JSON built in the tests, then checks which texts, links and forms appear. Much of it concerns
 * which actions are offered in which state, since a project's editors depend on its jobs and a
 * job's buttons depend on its platform, status and stored remote data. Nothing is stored or sent,
 * so the fields given in each test decide the result.
 */
#include "corvane/dashboard/sections_shorts.h"

#include <gtest/gtest.h>

#include "page_text.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

bool has(const std::string& html, const std::string& part) { return test::reads(html, part); }

// The total in counts and the number of listed candidates are set separately, so a test can say
// that more candidates exist than are shown. The last two arguments describe the view that also
// includes rejected candidates.
json shorts_with(long long proposed, int shown, bool audit = false, int limit = 8) {
  json candidates = json::array();
  for (int i = 0; i < shown; ++i) {
    std::string id = "c";
    id += std::to_string(i);
    candidates.push_back({{"id", id}, {"title", "t"}});
  }
  return {{"counts", {{"proposed_candidates", proposed}}}, {"candidates", candidates}, {"include_quality_rejected", audit},
          {"candidate_limit", limit}};
}

// With 30 in total and 8 shown, the link offers all 30. With 120 it names the limit of 50 next to
// the total. With 8 of 8 nothing is hidden and there is no link. In the wider view the link leads
// back instead.
TEST(ShortsSection, AuditLinks) {
  EXPECT_TRUE(has(render_shorts(shorts_with(30, 8)), "除外候補も確認（全30件）"));
  EXPECT_TRUE(has(render_shorts(shorts_with(120, 8)), "除外候補も確認（最大50件 / 全120件）"));
  EXPECT_FALSE(has(render_shorts(shorts_with(8, 8)), "除外候補も確認"));
  EXPECT_TRUE(has(render_shorts(shorts_with(120, 50, true, 50)), "推薦候補に戻す"));
  // An empty object has neither counts nor candidates, and the section must still render with its
  // message for an empty list.
  EXPECT_TRUE(has(render_shorts(json::object()), "直近VODから提案できる切り抜き候補はまだありません。"));
}

TEST(ShortsSection, ReadinessAndWorkerNote) {
  // Three conditions hold at once: the worker is stopped, work is deferred during a live stream,
  // and there is an error. The note joins them with slashes and puts a general Japanese sentence
  // before the raw error text.
  const std::string html = render_shorts({{"youtube", {{"client_configured", true}}},
                                          {"worker", {{"running", false}, {"last_error", "disk full"},
                                                      {"last_result", {{"deferred_for_live_stream", true}}}}}});
  EXPECT_TRUE(has(html, "自動処理はアプリ起動時に開始します。 / 配信中のためショートの全自動処理を保留中 / エラー: "));
  EXPECT_TRUE(has(html, "詳細を確認してください。 disk full"));
  // A configured client is only half of the setup: without a finished sign-in the state is shown
  // as incomplete.
  EXPECT_TRUE(has(html, ">OAuth未完了<"));
  EXPECT_TRUE(has(html, "<strong class=\"blocked-text\">停止中</strong>"));
  EXPECT_TRUE(has(html, "予約投稿はありません。"));
}

TEST(ShortCandidate, ScoreAxesAndHistory) {
  // Only hook_score is given among the components. An absent axis must read as not observed and
  // not as 0, while 0.5 is printed with two decimals.
  const std::string html = render_short_candidate(
      {{"id", "c1"}, {"title", "T"}, {"start_offset_seconds", 65}, {"end_offset_seconds", 95},
       {"multi_axis_score", {{"score", 0.7}, {"components", {{"hook_score", 0.5}}}}},
       {"evidence", {{"outcome_history", json::object()}}}},
      false, false, "private");
  EXPECT_TRUE(has(html, "<strong>映像の動き</strong> 未観測"));
  EXPECT_TRUE(has(html, "<strong>つかみ</strong> 0.50"));
  EXPECT_TRUE(has(html, "過去投稿学習 未計測"));
  EXPECT_TRUE(has(html, "VOD URL未取得"));
  EXPECT_TRUE(has(html, "投稿先は未認証です。まずローカル動画だけ生成できます。"));
  EXPECT_TRUE(has(html, "<strong>00:01:05</strong>"));
  // Without a multi_axis_score the whole block of axes is left out. The last argument is the
  // default privacy and decides which option is selected.
  EXPECT_FALSE(has(render_short_candidate({{"id", "c2"}}, true, false, "unlisted"), "short-score-axes"));
  EXPECT_TRUE(has(render_short_candidate({{"id", "c2"}}, true, false, "unlisted"), "<option value=\"unlisted\" selected>"));
}

TEST(ShortProject, EditorsFollowTheJobs) {
  // The extra fields are merged last, so they can add to the basic project or replace one of its
  // values.
  auto project = [](const std::string& status, json jobs, json extra = json::object()) {
    json p = {{"id", "p1"}, {"candidate_id", "c1"}, {"status", status}, {"publish_jobs", jobs}};
    p.update(extra);
    return p;
  };
  // A failed project that already has its video gets no retry of the rendering, while a blocked
  // one without a video does.
  EXPECT_FALSE(has(render_short_project(project("failed", json::array(), {{"output_path", "x.mp4"}}), false, false), "/actions/retry-short"));
  EXPECT_TRUE(has(render_short_project(project("blocked", json::array()), false, false), "/actions/retry-short"));

  // The YouTube job is still waiting for review, so the title and description can be edited. The
  // TikTok job is already published, so the cut itself must no longer change.
  const json reviewable = json::array({{{"platform", "youtube"}, {"status", "ready_for_review"}},
                                       {{"platform", "tiktok"}, {"status", "published"}, {"remote_id", "r1"}}});
  const std::string both = render_short_project(project("rendered", reviewable, {{"output_path", "x.mp4"}}), true, true);
  EXPECT_TRUE(has(both, "投稿タイトル・説明を編集"));
  EXPECT_FALSE(has(both, "切り抜き区間・字幕・縦画面を編集"));  // a job reached the platform

  // One job in the middle of uploading closes both editors, even though the other job is still
  // waiting for review.
  const json uploading = json::array({{{"platform", "youtube"}, {"status", "ready_for_review"}},
                                      {{"platform", "tiktok"}, {"status", "uploading"}}});
  const std::string neither = render_short_project(project("rendered", uploading, {{"output_path", "x.mp4"}}), true, true);
  EXPECT_FALSE(has(neither, "投稿タイトル・説明を編集"));
  EXPECT_FALSE(has(neither, "切り抜き区間・字幕・縦画面を編集"));

  // Once the project has a source_clip_id the range is fixed: the start of 10 seconds is shown in
  // a read-only field. There is no output_path, so the project reads as waiting for its video in
  // spite of its rendered status.
  const std::string fixed = render_short_project(project("rendered", json::array(), {{"source_clip_id", "clip"}, {"start_offset_seconds", 10}}), false, false);
  EXPECT_TRUE(has(fixed, "元動画取得済みのため区間は固定です。"));
  EXPECT_TRUE(has(fixed, "value=\"10\" readonly"));
  EXPECT_TRUE(has(fixed, "動画生成待ち"));
  EXPECT_TRUE(has(render_short_project(project("rendered", json::array(), {{"output_path", "x.mp4"}}), true, false),
                  "YouTube非公開投稿を追加"));
}

TEST(ShortPublishJob, ActionsByPlatformAndStatus) {
  // The space in the id must be escaped in the link, so "j 1" becomes "j%201". A blocked TikTok
  // job is sent to its review page, while a blocked YouTube job gets a retry button.
  const std::string tiktok = render_short_publish_job({{"id", "j 1"}, {"platform", "tiktok"}, {"status", "blocked"}});
  EXPECT_TRUE(has(tiktok, "/shorts/tiktok-review?job_id=j%201"));
  EXPECT_FALSE(has(tiktok, "/actions/retry-short-publish"));
  EXPECT_TRUE(has(render_short_publish_job({{"id", "j2"}, {"platform", "youtube"}, {"status", "blocked"}}), "/actions/retry-short-publish"));
  // The stored address is not a web link, so no link to the post is made from it. A published job
  // has no schedule form but does show its view count.
  const std::string published = render_short_publish_job({{"id", "j3"}, {"platform", "youtube"}, {"status", "published"}, {"remote_id", "v"},
                                                          {"remote_url", "javascript:x"}, {"view_count", 12}});
  EXPECT_FALSE(has(published, "/actions/schedule-short-publish"));
  EXPECT_FALSE(has(published, "投稿を開く"));
  EXPECT_TRUE(has(published, "再生 12"));
  // A queued job can be given a time, but it has none yet, so there is no button for clearing it.
  const std::string queued = render_short_publish_job({{"id", "j4"}, {"platform", "youtube"}, {"status", "queued"}});
  EXPECT_TRUE(has(queued, "/actions/schedule-short-publish"));
  EXPECT_FALSE(has(queued, "name=\"clear_schedule\""));
  // Clearing a schedule is a button of its own; the time field must be filled to save.
  const std::string scheduled = render_short_publish_job(
      {{"id", "j4"}, {"platform", "youtube"}, {"status", "scheduled"}, {"scheduled_for", "2026-03-01T03:30:00+00:00"}});
  EXPECT_TRUE(has(scheduled, "name=\"scheduled_for\" required"));
  // The formnovalidate attribute lets this button submit the form while the required time field is
  // empty. Without it the browser would stop the clearing.
  EXPECT_TRUE(has(scheduled, "name=\"clear_schedule\" value=\"1\" formnovalidate>予約を解除</button>"));

  // An unknown remote state: a stored session is asked by a retry; without one
  // the operator settles it; with a remote id reconciliation does.
  const std::string with_session = render_short_publish_job(
      {{"id", "j5"}, {"platform", "youtube"}, {"status", "remote_state_unknown"},
       {"response", {{"youtube_resumable_upload_url", "[stored locally for reconciliation]"}}}});
  EXPECT_TRUE(has(with_session, "/actions/retry-short-publish"));
  EXPECT_FALSE(has(with_session, "/actions/resolve-short-publish"));
  // No session and no remote id leave only the operator's answer, so the form offers both ways to
  // settle the job: nothing was published, or the id of the video that was.
  const std::string without = render_short_publish_job({{"id", "j6"}, {"platform", "tiktok"}, {"status", "remote_state_unknown"}});
  EXPECT_TRUE(has(without, "/actions/resolve-short-publish"));
  EXPECT_TRUE(has(without, "name=\"nothing_published\""));
  EXPECT_TRUE(has(without, "name=\"video_id\""));
  EXPECT_FALSE(has(render_short_publish_job({{"id", "j7"}, {"platform", "youtube"}, {"status", "remote_state_unknown"},
                                             {"remote_id", "v"}}),
                   "/actions/resolve-short-publish"));
}

}  // namespace
}  // namespace corvane::dashboard
