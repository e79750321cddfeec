// `shorts` commands as a user runs them, on a store in a temporary folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "app/command_fixture.h"
#include "corvane/platform/process.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "support/process_gone.h"
#include "support/stream_rows.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using store::Value;
using test::ProgramResult;

// Inside every scan window: yesterday.
const std::string kCreated = test::utc_plus(store::now_iso(), -86400);

// Compares what the built program prints and returns with rows the test put in the store
// beforehand or reads back afterwards. The constructor leaves one ended stream with its archived
// video; `candidate` and `job` add rows on top of that, and the inherited `corvane` runs a
// command. The helpers commit on a connection of their own that closes before the program starts,
// so the program sees their rows. Exit code 0 includes having nothing to do, 1 is a refusal or a
// failed job, and 2 is a usage error. Two tests also need a real ffmpeg under /usr/bin.
class ShortsCommandTest : public test::CommandTest {
 protected:
  // The video `v1` is tied to `stream_1` and is the one every candidate of this fixture is cut
  // from, so both rows must exist before `candidate` is called.
  ShortsCommandTest() {
    settings({});
    store::Db db = store::connect(db_path);
    test::insert_stream(db, test::ended_stream("stream_1", kCreated, 7200));
    db.execute(
        "INSERT INTO twitch_videos (id, video_id, local_stream_id, broadcaster_id, title, url, created_at, video_type,"
        " duration_seconds, fetched_at, source_type, source_name)"
        " VALUES ('video_v1', 'v1', 'stream_1', 'own-1', 'Archive', 'https://www.twitch.tv/videos/v1', ?, 'archive', 7200, ?,"
        " 'auto', 'twitch_videos')",
        {kCreated, kCreated});
    db.commit();
  }

  // Tests fill this with designated initializers, which C++ accepts only in the order of
  // declaration, so moving a field breaks the callers. An empty optional is stored as null, which
  // the list prints as `missing` for score and confidence.
  struct Candidate {
    std::string id;
    std::string status = "proposed";
    std::optional<double> score = 0.5;
    std::optional<double> confidence;
    // 3725 seconds is 1 h 2 min 5 s, so the default interval prints as 01:02:05-01:02:35.
    double start = 3725;
    double end = 3755;
    std::optional<std::string> reason;
  };
  // The video, the source kind and the quality are fixed here; a test that needs another kind
  // updates the row afterwards. Callers that add several candidates give them different intervals.
  void candidate(const Candidate& c) {
    store::Db db = store::connect(db_path);
    db.execute(
        "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds,"
        " score, confidence, title, reason, evidence_json, data_quality, status, created_at, updated_at)"
        " VALUES (?, 'v1', 'chat_peak', ?, ?, ?, ?, ?, ?, '{}', 'medium', ?, ?, ?)",
        {Value(c.id), Value(c.start), Value(c.end), Value(c.score), Value(c.confidence), Value("Title " + c.id),
         Value(c.reason), Value(c.status), Value(kCreated), Value(kCreated)});
    db.commit();
  }
  // A project of the candidate with one job; the rendered file does not exist.
  void job(const std::string& id, const std::string& platform, const std::string& status,
           const std::string& candidate_id) {
    // The rows go in from the outside in: candidate, project, job, each naming the one before it.
    // The project's id is the job's id with `project_` in front.
    candidate({.id = candidate_id, .status = "rendered"});
    store::Db db = store::connect(db_path);
    // Nothing creates this file, and that is what makes a publish of the job end as blocked.
    const std::string output = (dir.path() / "out" / (id + ".mp4")).string();
    db.execute(
        "INSERT INTO short_projects (id, candidate_id, output_path, status, selected_at, rendered_at, updated_at)"
        " VALUES (?, ?, ?, 'rendered', ?, ?, ?)",
        {Value("project_" + id), Value(candidate_id), Value(output), Value(kCreated), Value(kCreated),
         Value(kCreated)});
    db.execute(
        "INSERT INTO short_publish_jobs (id, project_id, platform, privacy_status, title, status, created_at,"
        " updated_at) VALUES (?, ?, ?, 'private', 'Title', ?, ?, ?)",
        {Value(id), Value("project_" + id), Value(platform), Value(status), Value(kCreated), Value(kCreated)});
    db.commit();
  }
  std::string candidate_status(const std::string& id) {
    return read_db().query_value("SELECT status FROM short_candidates WHERE id = ?", {id}).as_text();
  }
};

TEST_F(ShortsCommandTest, ListPrintsCandidateLinesOfTheChosenStatuses) {
  // The four candidates have one status each, so a line in the output tells which filter let it
  // through.
  candidate({.id = "c_prop", .score = 0.5, .confidence = std::nullopt, .reason = "チャットが急増"});
  candidate({.id = "c_sel", .status = "selected", .score = 0.9, .confidence = 0.456, .start = 10, .end = 40});
  candidate({.id = "c_ren", .status = "rendered", .score = std::nullopt, .confidence = 0.3, .start = 50, .end = 80});
  candidate({.id = "c_rej", .status = "rejected", .start = 90, .end = 120});

  const ProgramResult proposed = corvane({"shorts", "list"});
  ASSERT_EQ(proposed.exit_code, 0) << proposed.err;
  // Without `--status` the proposed candidates alone are listed. The preview link opens 15 seconds
  // before the clip: 3725 - 15 = 3710 seconds, which is 1h1m50s.
  EXPECT_EQ(proposed.out,
            "- #1 c_prop score=0.50 conf=missing 01:02:05-01:02:35 Title c_prop\n"
            "  source=chat_peak quality=medium\n"
            "  reason: チャットが急増\n"
            "  preview: https://www.twitch.tv/videos/v1?t=1h1m50s\n");

  // A repeated `--status` adds to the choice, and naming statuses replaces the default, so the
  // proposed candidate is gone. The confidence 0.456 is rounded to 0.46, and the candidate without
  // a score comes second.
  const ProgramResult both = corvane({"shorts", "list", "--status", "selected", "--status", "rendered"});
  ASSERT_EQ(both.exit_code, 0) << both.err;
  EXPECT_NE(both.out.find("- #1 c_sel score=0.90 conf=0.46 00:00:10-00:00:40 Title c_sel\n"), std::string::npos)
      << both.out;
  EXPECT_NE(both.out.find("- #2 c_ren score=missing conf=0.30 "), std::string::npos) << both.out;
  EXPECT_EQ(both.out.find("c_prop"), std::string::npos);

  const ProgramResult as_json = corvane({"shorts", "list", "--status", "rejected", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  const json listed = store::json_loads(as_json.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "c_rej");
  // This title comes from the video row made in the constructor, not from the candidate, whose own
  // title is `Title c_rej`.
  EXPECT_EQ(listed[0]["vod_title"], "Archive");

  // An empty result is no failure: exit code 0 and a line that says so.
  const ProgramResult none = corvane({"shorts", "list", "--status", "published"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "No short candidates.\n");
}

TEST_F(ShortsCommandTest, RejectChangesOnlyAProposedCandidate) {
  candidate({.id = "c1"});
  candidate({.id = "c2", .status = "selected", .start = 10, .end = 40});

  // The blanks around the note are there to be trimmed; the stored note below is `dull`.
  const ProgramResult rejected = corvane({"shorts", "reject", "c1", "--reason", "weak_hook", "--note", "  dull "});
  EXPECT_EQ(rejected.exit_code, 0) << rejected.err;
  EXPECT_EQ(rejected.out, "short candidate rejected: c1\n");
  // The printed line names just the id, so the reason and the note have to be read from the store.
  const auto row = read_db().query_one("SELECT status, rejection_reason, rejection_note FROM short_candidates"
                                       " WHERE id = 'c1'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["status"].as_text(), "rejected");
  EXPECT_EQ((*row)["rejection_reason"].as_text(), "weak_hook");
  EXPECT_EQ((*row)["rejection_note"].as_text(), "dull");

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // The first three are valid requests that find no proposed candidate (already rejected, already
  // selected, not there) and end with 1 and a line on stdout. The last two are refused as usage: a
  // reason outside the accepted ones and an option `reject` does not take.
  const std::vector<Case> cases = {
      {{"shorts", "reject", "c1"}, 1, "short candidate not changed: c1\n"},
      {{"shorts", "reject", "c2"}, 1, "short candidate not changed: c2\n"},
      {{"shorts", "reject", "missing"}, 1, "short candidate not changed: missing\n"},
      {{"shorts", "reject", "c2", "--reason", "boring"}, 2, ""},
      {{"shorts", "reject", "c2", "--json"}, 2, ""},
  };
  for (const auto& c : cases) {
    const ProgramResult result = corvane(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back() << result.err;
    EXPECT_EQ(result.out, c.out) << c.args.back();
  }
  // Three of the cases above name `c2`, and none of them may have moved it.
  EXPECT_EQ(candidate_status("c2"), "selected");
}

TEST_F(ShortsCommandTest, PublishReportsEachJobAndFailsWhenOneIsBlocked) {
  // No job at all is success without output, which lets a timer run the command unconditionally.
  const ProgramResult idle = corvane({"shorts", "publish"});
  EXPECT_EQ(idle.exit_code, 0) << idle.err;
  EXPECT_EQ(idle.out, "");

  job("job_yt", "youtube", "queued", "c_yt");
  // The platform filter passes over the YouTube job and leaves it queued, so the next run still
  // has something to take.
  const ProgramResult other_platform = corvane({"shorts", "publish", "--platform", "tiktok"});
  EXPECT_EQ(other_platform.exit_code, 0) << other_platform.err;
  EXPECT_EQ(other_platform.out, "");

  // One blocked job is enough for exit code 1, although the run itself went through and reported
  // it on stdout.
  const ProgramResult blocked = corvane({"shorts", "publish", "--platform", "youtube", "--limit", "5"});
  EXPECT_EQ(blocked.exit_code, 1) << blocked.err;
  EXPECT_EQ(blocked.out,
            "publish job: job_yt platform=youtube status=blocked remote=none\n"
            "  error: Rendered output file is missing.\n");

  // The job is blocked by now. The retry takes it up again and meets the same missing file, so the
  // status is blocked once more.
  const ProgramResult retried = corvane({"shorts", "retry-publish", "job_yt"});
  EXPECT_EQ(retried.exit_code, 1) << retried.err;
  EXPECT_EQ(retried.out,
            "publish retry: job=job_yt status=blocked\n"
            "error: Rendered output file is missing.\n");

  // With `--job-id` the JSON is a single job object and not a list.
  const ProgramResult by_id = corvane({"shorts", "publish", "--job-id", "job_yt", "--json"});
  EXPECT_EQ(by_id.exit_code, 1);
  EXPECT_EQ(store::json_loads(by_id.out)["status"], "blocked") << by_id.out;

  // An id that is not in the store is found out at run time and gives 1; a platform the option
  // does not know is refused while parsing and gives 2.
  const ProgramResult unknown = corvane({"shorts", "publish", "--job-id", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "error: Short publish job not found: nope\n");
  EXPECT_EQ(corvane({"shorts", "publish", "--platform", "vimeo"}).exit_code, 2);
}

// A job whose remote state is unknown is not a success; the operator settles it
// with resolve-publish once the platform was checked.
TEST_F(ShortsCommandTest, UnknownRemoteStateFailsPublishAndIsResolvedByTheOperator) {
  // The steps below share this one job, and their order matters: its state must stay unknown until
  // `--nothing-published` settles it near the end.
  job("job_u", "youtube", "remote_state_unknown", "c_u");
  // The same advice is expected from publish, retry and status, so a change of its wording has to
  // reach all three.
  const std::string settle =
      "check the platform, then run corvane shorts resolve-publish job_u --video-id VIDEO_ID if it was published, or "
      "corvane shorts resolve-publish job_u --nothing-published if it was not";
  const ProgramResult published = corvane({"shorts", "publish", "--job-id", "job_u"});
  EXPECT_EQ(published.exit_code, 1) << published.err;
  EXPECT_EQ(published.out, "publish job: job_u platform=youtube status=remote_state_unknown remote=none\n"
                           "  next: " + settle + "\n");

  // Every command that meets the job names the way out and its two answers.
  const ProgramResult retried = corvane({"shorts", "retry-publish", "job_u"});
  EXPECT_EQ(retried.exit_code, 1);
  // A retry is refused here, on stderr, because a second upload could duplicate a post that
  // already exists.
  EXPECT_EQ(retried.err,
            "error: YouTube upload state may already exist remotely; verify or reconcile it before starting another "
            "upload. Next: " + settle + ".\n");
  const ProgramResult status = corvane({"shorts", "status"});
  EXPECT_NE(status.out.find("- publish jobs needing attention: 1\n"
                            "  - job_u youtube remote_state_unknown\n"
                            "    next: " + settle + "\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(store::json_loads(corvane({"shorts", "status", "--json"}).out)["attention_jobs"][0]["id"], "job_u");

  // Giving neither answer ends with 1 and not 2, and leaves the job as it was, or the next call
  // could not resolve it.
  const ProgramResult neither = corvane({"shorts", "resolve-publish", "job_u"});
  EXPECT_EQ(neither.exit_code, 1);
  EXPECT_EQ(neither.err,
            "error: Give either --nothing-published or --video-id with the id of the published post.\n");

  // The answer turns the unknown state into `failed`, from which a retry is possible. The command
  // itself succeeded, hence exit code 0.
  const ProgramResult resolved = corvane({"shorts", "resolve-publish", "job_u", "--nothing-published"});
  EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
  EXPECT_EQ(resolved.out,
            "publish job: job_u platform=youtube status=failed remote=none\n"
            "  error: The operator confirmed that nothing was published; the job can be retried.\n");
  // The job is `failed` by now, so a second answer is refused even though it carries a video id; a
  // settled job cannot be overwritten this way.
  const ProgramResult again = corvane({"shorts", "resolve-publish", "job_u", "--video-id", "v1"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "error: Only a job whose remote state is unknown is resolved this way (status=failed).\n");
}

TEST_F(ShortsCommandTest, RefreshCountsJobsAndMetrics) {
  const ProgramResult empty = corvane({"shorts", "refresh"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "short publish refresh: jobs=0 metrics=0\n");

  const ProgramResult as_json = corvane({"shorts", "refresh", "--json"});
  // The whole object is compared, so an extra key or a null in place of an empty list fails.
  EXPECT_EQ(store::json_loads(as_json.out), (json{{"jobs", json::array()}, {"metrics", json::array()}}));
}

TEST_F(ShortsCommandTest, ScanReportsCountsAndTheTwitchRefresh) {
  const ProgramResult plain = corvane({"shorts", "scan"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // The one video is the fixture's. Only the first line is compared; what may follow it is left
  // open.
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')), "shorts scan: videos=1 candidates=0 deferred_live=0");

  // Without Twitch credentials both fetches are recorded failures; the scan still runs.
  const ProgramResult refreshed = corvane({"shorts", "scan", "--refresh-twitch", "--json", "--days", "3"});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err;
  const json result = store::json_loads(refreshed.out);
  // -1 marks a fetch that failed and keeps it apart from 0, a fetch that found nothing.
  EXPECT_EQ(result["refreshed"], (json{{"videos", -1}, {"clips", -1}}));
  EXPECT_EQ(result["status"], "ok");
}

TEST_F(ShortsCommandTest, SelectCreatesTheProjectWithItsPublishJobs) {
  candidate({.id = "c1"});
  candidate({.id = "c2", .start = 10, .end = 40});

  const ProgramResult selected = corvane({"shorts", "select", "c1"});
  ASSERT_EQ(selected.exit_code, 0) << selected.err;
  // The program makes up the project's id, so it is looked up through the candidate and then put
  // into the expected line.
  const std::string project =
      read_db().query_value("SELECT id FROM short_projects WHERE candidate_id = 'c1'").as_text();
  EXPECT_EQ(selected.out, "short selected: project=" + project + " status=selected candidate=c1\n");
  // The command's own privacy defaults, whatever the stored defaults say.
  std::vector<std::string> jobs;
  // Sorting by platform fixes the order of the rows, so the list can be compared as a whole. The
  // jobs wait for the render because there is no file to upload yet.
  for (const auto& row : read_db().query("SELECT platform, privacy_status, status FROM short_publish_jobs"
                                         " WHERE project_id = ? ORDER BY platform",
                                         {project})) {
    jobs.push_back(row["platform"].as_text() + " " + row["privacy_status"].as_text() + " " + row["status"].as_text());
  }
  EXPECT_EQ(jobs, (std::vector<std::string>{"tiktok SELF_ONLY waiting_render", "youtube private waiting_render"}));

  // `--local-only` wins over `--platform youtube`: the project is made, but no publish job.
  const ProgramResult local = corvane({"shorts", "select", "c2", "--local-only", "--platform", "youtube", "--json"});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_EQ(store::json_loads(local.out)["candidate_id"], "c2");
  // Counts through the candidate, so the project's id need not be known; a job for any platform
  // would show.
  EXPECT_EQ(read_db()
                .query_value("SELECT COUNT(*) FROM short_publish_jobs j JOIN short_projects p ON p.id = j.project_id"
                             " WHERE p.candidate_id = 'c2'")
                .as_int(),
            0);

  const ProgramResult missing = corvane({"shorts", "select", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: Short candidate not found: nope\n");
  // The privacy value is checked while parsing, so this is a usage error although `c1` exists.
  EXPECT_EQ(corvane({"shorts", "select", "c1", "--youtube-privacy", "friends"}).exit_code, 2);
}

TEST_F(ShortsCommandTest, ProcessAndRetryReportProjects) {
  const ProgramResult idle = corvane({"shorts", "process"});
  EXPECT_EQ(idle.exit_code, 0) << idle.err;
  EXPECT_EQ(idle.out, "");

  const ProgramResult unknown = corvane({"shorts", "retry", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "error: Short project not found: nope\n");

  // Without a Twitch clip or media tools the preparation stops at its first step.
  candidate({.id = "c1"});
  // `--local-only` keeps publish jobs out, so what follows concerns the preparation alone.
  ASSERT_EQ(corvane({"shorts", "select", "c1", "--local-only"}).exit_code, 0);
  const std::string project =
      read_db().query_value("SELECT id FROM short_projects WHERE candidate_id = 'c1'").as_text();
  const ProgramResult blocked = corvane({"shorts", "process", "--project-id", project});
  EXPECT_EQ(blocked.exit_code, 1) << blocked.out << blocked.err;
  // Which error stops the preparation depends on the machine. The test reads the stored error and
  // status and demands that the command printed exactly those.
  const std::string error = read_db().query_value("SELECT error FROM short_projects WHERE id = ?", {project}).as_text();
  const std::string status =
      read_db().query_value("SELECT status FROM short_projects WHERE id = ?", {project}).as_text();
  EXPECT_EQ(blocked.out, "short project: " + project + " status=" + status + " output=none\n  error: " + error + "\n");

  // The retry stops at the same place, so the status and error read before it must still fit its
  // output.
  const ProgramResult retried = corvane({"shorts", "retry", project});
  EXPECT_EQ(retried.exit_code, 1);
  EXPECT_EQ(retried.out, "short retry: project=" + project + " status=" + status + "\nerror: " + error + "\n");
}

// The select report leads with the project's real status, here a render that
// failed in ffmpeg (a source without a picture).
TEST_F(ShortsCommandTest, SelectPrintsTheProjectsOwnStatus) {
  // Makes two seconds of sound without a video stream: a valid media file that the render cannot
  // turn into a vertical picture.
  const auto made = test::run_program("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                          "sine=frequency=440:duration=2", "-c:a", "aac", "-f", "mp4",
                                                          (dir.path() / "sound.mp4").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The candidate is already selected and gets its project below, so `select` has to carry on with
  // `proj_f` instead of making a new project.
  candidate({.id = "c_f", .status = "selected"});
  std::filesystem::create_directories(dir.path() / "data" / "shorts" / "source");
  // The file takes the project's id as its name, the same path the project row gives. The folder
  // is created first because a rename does not create it.
  std::filesystem::rename(dir.path() / "sound.mp4", dir.path() / "data" / "shorts" / "source" / "proj_f.mp4");
  // With a transcript in place for the project, the run gets past transcription and reaches the
  // render.
  test::write_file(dir.path() / "data" / "shorts" / "transcripts" / "proj_f.json",
                   R"({"provider": "whisper_cpp", "language": "ja", "text": "こんにちは",
                       "segments": [{"start": 0.0, "end": 1.5, "text": "こんにちは"}]})");
  {
    // The inner scope closes this connection before the program opens the store.
    store::Db db = store::connect(db_path);
    db.execute(
        "INSERT INTO short_projects (id, candidate_id, twitch_clip_id, source_media_path, status, selected_at,"
        " updated_at) VALUES ('proj_f', 'c_f', 'clipF', 'data/shorts/source/proj_f.mp4', 'selected', ?, ?)",
        {kCreated, kCreated});
    store::set_setting(db, "SHORTS_AI_PROVIDER", "rules");
    db.commit();
  }
  // The fixture passes `extra_env` on to the program, so these values hold for the run below.
  extra_env["FFMPEG_PATH"] = "/usr/bin/ffmpeg";
  extra_env["SHORTS_FONT_DIR"] = dir.path().string();
  const ProgramResult selected = corvane({"shorts", "select", "c_f", "--local-only", "--process"});
  // The selection worked, but with `--process` the exit code also answers for the render.
  EXPECT_EQ(selected.exit_code, 1) << selected.err;
  const std::string error = read_db().query_value("SELECT error FROM short_projects WHERE id = 'proj_f'").as_text();
  // The text after the prefix is ffmpeg's own and changes with its version, so the prefix alone is
  // fixed here and the stored error is used in the line below.
  EXPECT_EQ(error.rfind("FFmpeg vertical short render failed: ", 0), 0u) << error;
  EXPECT_EQ(selected.out, "short selected: project=proj_f status=failed candidate=c_f\nfailed: " + error + "\n");
}

// The ids of the running processes whose parent is `parent` and whose program is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    // On Linux the entries of /proc that are named by a number alone are processes; the others are
    // skipped.
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read, so a file that cannot be read is passed
    // over and is no error.
    if (!in || !std::getline(in, line)) continue;
    const auto open = line.find('(');
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // last one is searched. In `12 (a) b) S 7` the name is `a) b`; stopping at the first would cut
    // it to `a`.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name) {
      continue;
    }
    // After the name come the state and the parent's id. State Z is a process that has ended but
    // was not yet collected by its parent; it no longer works, so it does not count.
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long long ppid = 0;
    if (fields >> state >> ppid && ppid == parent && state != "Z") out.push_back(static_cast<pid_t>(std::stoll(id)));
  }
  return out;
}

// kill -9 of a command in the middle of a preparation: the tools it started (the
// render's ffmpeg runs, a transcriber) end with it, and the next worker cycle
// takes the project back (real ffmpeg).
TEST_F(ShortsCommandTest, ToolsEndWithTheCommandAndTheNextCycleTakesTheProjectBack) {
  // Forty seconds of picture and sound give the render enough work to be caught in the middle.
  // Both cases copy this clip.
  const std::filesystem::path source = dir.path() / "clip.mp4";
  const auto made = test::run_program(
      "/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:d=40", "-f",
                          "lavfi", "-i", "sine=frequency=440:duration=40", "-c:v", "libx264", "-preset", "ultrafast",
                          "-c:a", "aac", "-shortest", source.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // A whisper.cpp that takes its time.
  const std::filesystem::path whisper = dir.path() / "tools" / "whisper-cli";
  // `exec` replaces the shell by `sleep`, so the process stays a direct child of the command and
  // is found under the name `sleep`. Without it `sleep` would be a grandchild, which
  // `children_named` does not see.
  test::write_file(whisper, "#!/bin/sh\nexec sleep 30\n");
  // A written file is not executable by itself, and the program has to be able to start it.
  std::filesystem::permissions(whisper, std::filesystem::perms::owner_all);
  test::write_file(dir.path() / "tools" / "model.bin", "model");
  {
    store::Db db = store::connect(db_path);
    store::set_setting(db, "SHORTS_AI_PROVIDER", "rules");
    db.commit();
  }
  extra_env["FFMPEG_PATH"] = "/usr/bin/ffmpeg";
  extra_env["SHORTS_FONT_DIR"] = dir.path().string();
  extra_env["WHISPER_CPP_PATH"] = whisper.string();
  extra_env["WHISPER_MODEL_PATH"] = (dir.path() / "tools" / "model.bin").string();

  // One stage at which the command is killed: the tool to wait for, how many of it must run at
  // once, and the project status expected at that moment.
  struct Case {
    std::string project, tool, status;
    bool transcribed;
    std::size_t tools;
    double start;  // of the candidate's interval
  };
  // `proj_r` has its transcript, goes on to the render and is killed once two ffmpeg runs are
  // seen. `proj_w` has none and is killed while the slow transcriber runs. The starts 100 and 200
  // give the intervals 100-140 and 200-240, which do not overlap.
  for (const Case& c : {Case{"proj_r", "ffmpeg", "rendering", true, 2, 100},
                        Case{"proj_w", "sleep", "transcribing", false, 1, 200}}) {
    SCOPED_TRACE(c.project);
    std::filesystem::create_directories(dir.path() / "data" / "shorts" / "source");
    std::filesystem::copy_file(source, dir.path() / "data" / "shorts" / "source" / (c.project + ".mp4"));
    if (c.transcribed) {
      test::write_file(dir.path() / "data" / "shorts" / "transcripts" / (c.project + ".json"),
                       R"({"provider": "whisper_cpp", "language": "ja", "text": "こんにちは",
                           "segments": [{"start": 0.0, "end": 1.5, "text": "こんにちは"}]})");
    }
    // The interval is as long as the clip, 40 seconds.
    candidate({.id = "c_" + c.project, .status = "selected", .start = c.start, .end = c.start + 40});
    {
      store::Db db = store::connect(db_path);
      db.execute(
          "INSERT INTO short_projects (id, candidate_id, twitch_clip_id, source_media_path, status, selected_at,"
          " updated_at) VALUES (?, ?, 'clipK', ?, 'selected', ?, ?)",
          {Value(c.project), Value("c_" + c.project), Value("data/shorts/source/" + c.project + ".mp4"),
           Value(kCreated), Value(kCreated)});
      db.commit();
    }
    platform::SpawnOptions spawn;
    spawn.argv = {test::corvane_binary().string(), "shorts", "process", "--project-id", c.project};
    spawn.cwd = dir.path();
    spawn.env = command_env();
    // Spawned directly and not through `corvane`, which returns only when the command has ended;
    // here its process id is needed while it works.
    platform::ChildProcess command = platform::ChildProcess::spawn(spawn);

    std::vector<pid_t> tools;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 50 ms for up to 30 seconds, and stops early when the command ends by itself, so
    // a broken run fails quickly.
    while (tools.size() < c.tools && std::chrono::steady_clock::now() < until && !command.has_exited()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The list is replaced on each round and not added to, so the tools counted were seen
      // running in the same look.
      tools = children_named(command.pid(), c.tool);
    }
    ASSERT_GE(tools.size(), c.tools) << "the render's stretches run side by side";
    // SIGKILL cannot be caught, so the command gets no chance to stop its tools; they have to end
    // without its help.
    command.send_signal(SIGKILL);
    // `wait` reports death by a signal as the negative signal number, here -9.
    EXPECT_EQ(command.wait(), -SIGKILL);
    for (const pid_t tool : tools) EXPECT_TRUE(test::gone_within(tool, std::chrono::seconds(3))) << tool;
    // Ends the tools that outlived the check above, so that a failing test leaves no work running
    // on the machine.
    for (const pid_t tool : tools) ::kill(tool, SIGKILL);
    // The killed command could not write a last status, so the store still shows the stage it died
    // in. That is what the next cycle has to recognise.
    EXPECT_EQ(read_db().query_value("SELECT status FROM short_projects WHERE id = ?", {c.project}).as_text(), c.status);

    // The worker does not resume the project by itself: it marks it blocked and leaves the retry
    // to the operator. Its own exit code stays 0, since the cycle went through.
    const ProgramResult cycle = corvane({"shorts", "worker"});
    EXPECT_EQ(cycle.exit_code, 0) << cycle.err;
    const auto row = read_db().query_one("SELECT status, error FROM short_projects WHERE id = ?", {c.project});
    EXPECT_EQ((*row)["status"].as_text(), "blocked");
    EXPECT_EQ((*row)["error"].as_text(), "Previous media processing stopped unexpectedly; operator retry is required.");
    // The operator learns of it from the status, with the command that takes it up again.
    EXPECT_NE(corvane({"shorts", "status"})
                  .out.find("  - " + c.project +
                            " blocked: Previous media processing stopped unexpectedly; operator retry is required.\n"
                            "    next: retry it: corvane shorts retry " + c.project + "\n"),
              std::string::npos);
    // Nothing of the render is left: its file, stretches, sound or list of parts.
    std::vector<std::string> left;
    // With an error code, a folder that does not exist gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "output" / "shorts", ec)) {
      if (entry.path().filename().string().rfind(c.project + ".rendering", 0) == 0) {
        left.push_back(entry.path().filename().string());
      }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    // The project's owner file must be gone as well after the cycle.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "shorts" / "production" / (c.project + ".owner")));
  }
}

TEST_F(ShortsCommandTest, StatusAndWorkerOnAnEmptyPipeline) {
  const ProgramResult status = corvane({"shorts", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = status.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(status.out.substr(start, end - start));
  }
  // Fatal, because the checks below index up to `lines[8]` and count back from the end.
  ASSERT_GE(lines.size(), 11u) << status.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"Shorts pipeline status:", "- proposed candidates: 0", "- selected projects: 0",
                                      "- rendered projects: 0", "- published jobs: 0", "- Twitch clip scope: missing"}));
  // The tools depend on the machine; what the transcriber still needs is said under it.
  EXPECT_EQ(lines[6].rfind("- FFmpeg: ", 0), 0u);
  EXPECT_EQ(lines[7].rfind("- transcriber: ", 0), 0u);
  // The line under the transcriber is checked for two outcomes, the browser one and none at all;
  // with another transcriber installed it is not looked at.
  if (lines[7] == "- transcriber: transformers_js_browser_wasm") {
    EXPECT_EQ(lines[8].rfind("  model: onnx-community/whisper-small is downloaded from ", 0), 0u) << lines[8];
    EXPECT_NE(lines[8].find("at the first transcription (internet access needed then) into " +
                            (dir.path() / "data" / "tools" / "transformers-browser-profile").string() +
                            "; to transcribe offline, install faster-whisper"),
              std::string::npos)
        << lines[8];
  } else if (lines[7] == "- transcriber: missing") {
    EXPECT_EQ(lines[8].rfind("  install one: faster-whisper (set SHORTS_FASTER_WHISPER_PYTHON), whisper.cpp", 0), 0u)
        << lines[8];
  }
  // Counted from the end, since the number of tool lines before them varies with the machine.
  EXPECT_EQ(lines[lines.size() - 2], "- YouTube: missing credentials");
  EXPECT_EQ(lines.back(), "- TikTok: missing credentials");

  // A tool path that names nothing is said, whatever is used instead.
  const std::string nowhere = (dir.path() / "no-such-tool").string();
  // The first two texts end in `; ` because the line goes on after it; the last two end with the
  // newline, so nothing more may follow there.
  for (const auto& [name, line] : std::vector<std::pair<std::string, std::string>>{
           {"SHORTS_BROWSER_PATH", "\n- browser: SHORTS_BROWSER_PATH (environment) names " + nowhere + ", which was not found; "},
           {"FFMPEG_PATH", "\n  FFMPEG_PATH (environment) names " + nowhere + ", which was not found; "},
           {"WHISPER_CPP_PATH", "\n  WHISPER_CPP_PATH (environment) names " + nowhere + ", which was not found\n"},
           {"SHORTS_FASTER_WHISPER_PYTHON",
            "\n  SHORTS_FASTER_WHISPER_PYTHON (environment) names " + nowhere + ", which was not found\n"}}) {
    extra_env[name] = nowhere;
    const ProgramResult wrong = corvane({"shorts", "status"});
    EXPECT_NE(wrong.out.find(line), std::string::npos) << name << "\n" << wrong.out;
    // Removed again so that one wrong path is tested at a time and the runs after the loop see
    // none.
    extra_env.erase(name);
  }

  const ProgramResult as_json = corvane({"shorts", "status", "--json"});
  EXPECT_EQ(store::json_loads(as_json.out)["counts"]["proposed_candidates"], 0) << as_json.out;

  // An idle cycle is a success and still prints its counts.
  const ProgramResult worker = corvane({"shorts", "worker", "--metrics"});
  EXPECT_EQ(worker.exit_code, 0) << worker.err;
  EXPECT_EQ(worker.out, "short worker cycle: projects=0 publishes=0 processing=0\n");
}

TEST_F(ShortsCommandTest, EnrichFailsOnlyWhenEveryTriedCandidateFailed) {
  // A limit of 0 tries no candidate. With none tried there is no failure, so the exit code is 0.
  const ProgramResult idle = corvane({"shorts", "enrich", "--limit", "0"});
  EXPECT_EQ(idle.exit_code, 0) << idle.err;
  EXPECT_EQ(idle.out,
            "shorts enrich: checked=0 enriched=0 aligned_existing=0 claimed_elsewhere=0 retry_backoff=0 skipped=0"
            " errors=0\n");

  // A candidate of an existing clip; without Twitch credentials its download cannot be asked for.
  {
    store::Db db = store::connect(db_path);
    db.execute(
        "INSERT INTO clips (id, platform, platform_clip_id, title, url, video_id, created_at, duration, vod_offset,"
        " fetched_at, source_type, source_name) VALUES ('clip1', 'twitch', 'tw-clip1', 'Clip', "
        "'https://clips.twitch.tv/clip1', 'v1', ?, 30, 100, ?, 'auto', 'twitch_clips')",
        {kCreated, kCreated});
    db.commit();
  }
  candidate({.id = "c1"});
  {
    // `candidate` writes the kind `chat_peak`, so the row is turned into a viewer clip afterwards
    // and tied to the clip inserted above.
    store::Db db = store::connect(db_path);
    db.execute("UPDATE short_candidates SET source_kind = 'viewer_clip', source_clip_id = 'clip1' WHERE id = 'c1'");
    db.commit();
  }
  const ProgramResult failed = corvane({"shorts", "enrich"});
  // The one candidate tried has failed, which is the case that turns the exit code to 1.
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  // The counts between this start and the error count are left open; the failed candidate's id
  // must follow on a line of its own.
  EXPECT_EQ(failed.out.rfind("shorts enrich: checked=1 enriched=0 ", 0), 0u) << failed.out;
  EXPECT_NE(failed.out.find(" errors=1\n  c1: "), std::string::npos) << failed.out;

  const ProgramResult as_json = corvane({"shorts", "enrich", "--json"});
  // This run comes right after a failed one, so just the presence of the key is checked and not
  // how many errors it holds.
  EXPECT_TRUE(store::json_loads(as_json.out).contains("errors")) << as_json.out;
}

}  // namespace
}  // namespace corvane::app
