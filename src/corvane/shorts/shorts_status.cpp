// The shorts status record. Reads only.
#include "corvane/shorts/shorts_status.h"

#include <algorithm>

#include "corvane/shorts/account_connection.h"
#include "corvane/shorts/candidate_transcription.h"
#include "corvane/shorts/candidates.h"
#include "corvane/shorts/media_tools.h"
#include "corvane/shorts/transcription.h"
#include "corvane/store/json.h"
#include "corvane/store/values.h"
#include "corvane/twitch/clips.h"

namespace corvane::shorts {

using nlohmann::json;

namespace {

// COUNT(*) yields one row even on an empty table, so the value read here is a number and not a
// missing row. The SQL takes no bound values; callers pass fixed text.
std::int64_t count(store::Db& db, const char* sql) { return db.query_value(sql).as_int(); }

const json& member(const json& record, const char* key) { return store::json_member(record, key); }

// Returns the fields of the job's latest metrics row, ready to be merged into the job's own
// record. When two rows share a capture time, the higher id wins, so the choice is stable.
json newest_metric(store::Db& db, const json& job_id) {
  // A job without metrics returns this as it stands, so readers find the same eight keys, null,
  // whether or not anything was measured.
  json out = {{"metrics_captured_at", nullptr}, {"view_count", nullptr},
              {"engaged_view_count", nullptr},  {"like_count", nullptr},
              {"comment_count", nullptr},       {"share_count", nullptr},
              {"average_view_duration", nullptr}, {"average_view_percentage", nullptr}};
  auto row = db.query_one(
      "SELECT captured_at, view_count, engaged_view_count, like_count, comment_count, share_count,"
      " average_view_duration, average_view_percentage FROM short_publish_metrics WHERE publish_job_id = ?"
      " ORDER BY captured_at DESC, id DESC LIMIT 1",
      {job_id});
  if (!row) return out;
  json values = row->to_json();
  // The capture time is renamed before the merge, and the old key is erased so that the update
  // does not bring it back beside the new one.
  out["metrics_captured_at"] = values["captured_at"];
  values.erase("captured_at");
  out.update(values);
  return out;
}

}  // namespace

// One query fetches the projects, then one more per project fetches its jobs and one per job its
// metrics. Eight projects with two jobs each cost 1 + 8 + 16 = 25 queries, so raising the limit
// multiplies the work.
json recent_projects(store::Db& db, int limit) {
  json out = json::array();
  // The inner join leaves out a project whose candidate row is gone, while the left join keeps one
  // without a stored video and gives it a null vod_url. The limit is raised to at least 1 because
  // SQLite reads a negative LIMIT as no limit at all.
  for (const auto& row : db.query(
           "SELECT p.id, p.candidate_id, p.status, p.output_path, p.error, p.twitch_clip_id, p.source_media_path,"
           " p.layout_mode, p.subtitle_override_text, p.caption_title, p.caption_text, p.hashtags_json,"
           " p.selected_at, p.rendered_at, p.updated_at, c.title AS candidate_title, c.twitch_video_id,"
           " c.source_clip_id, c.start_offset_seconds, c.end_offset_seconds, v.url AS vod_url"
           " FROM short_projects p JOIN short_candidates c ON c.id = p.candidate_id"
           " LEFT JOIN twitch_videos v ON v.video_id = c.twitch_video_id"
           " ORDER BY p.updated_at DESC, p.id LIMIT ?",
           {std::max(1, limit)})) {
    json project = row.to_json();
    // The stored text is replaced by a parsed list. Text that parses to something other than an
    // array, such as an object, becomes an empty list, so readers can iterate without checking.
    json hashtags = store::json_loads(row["hashtags_json"].text_or_null().value_or(""), json::array());
    project["hashtags"] = hashtags.is_array() ? hashtags : json::array();
    project.erase("hashtags_json");
    json jobs = json::array();
    for (const auto& job_row : db.query(
             "SELECT id, platform, privacy_status, status, title, description, scheduled_for, remote_id,"
             " remote_url, error, published_at FROM short_publish_jobs WHERE project_id = ? ORDER BY platform, id",
             {row["id"]})) {
      json job = job_row.to_json();
      // The merge adds keys and overwrites none, since no metric key shares a name with the job
      // columns selected above.
      job.update(newest_metric(db, job["id"]));
      jobs.push_back(std::move(job));
    }
    project["publish_jobs"] = std::move(jobs);
    out.push_back(std::move(project));
  }
  return out;
}

// Lists jobs that have a time set, earliest first. Nothing compares that time with the clock, so
// an overdue job stays in the list until its status or time changes.
json scheduled_publish_jobs(store::Db& db, int limit) {
  json out = json::array();
  // Left joins keep a job whose project or candidate is gone, with a null candidate_title. Failed
  // and blocked jobs are not excluded, so one with a time set can appear both here and in
  // publish_jobs_needing_attention.
  for (const auto& row : db.query(
           "SELECT j.id, j.platform, j.status, j.privacy_status, j.scheduled_for, j.title,"
           " c.title AS candidate_title FROM short_publish_jobs j"
           " LEFT JOIN short_projects p ON p.id = j.project_id LEFT JOIN short_candidates c ON c.id = p.candidate_id"
           " WHERE j.scheduled_for IS NOT NULL AND j.scheduled_for <> ''"
           " AND j.status NOT IN ('published', 'uploading', 'processing', 'remote_state_unknown')"
           " ORDER BY j.scheduled_for, j.platform, j.id LIMIT ?",
           {std::max(1, limit)})) {
    out.push_back(row.to_json());
  }
  return out;
}

json publish_jobs_needing_attention(store::Db& db, int limit) {
  json out = json::array();
  // json_type raises an error on malformed JSON, so json_valid is tested first and other text
  // counts as 0. Only the presence of the upload URL's key is selected; the URL itself does not
  // enter the record.
  for (const auto& row : db.query(
           "SELECT id, project_id, platform, status, remote_id, error, updated_at,"
           " CASE WHEN json_valid(response_json)"
           "  THEN json_type(response_json, '$.youtube_resumable_upload_url') IS NOT NULL ELSE 0 END"
           "  AS upload_session_stored"
           " FROM short_publish_jobs WHERE status IN ('failed', 'blocked', 'remote_state_unknown')"
           " ORDER BY updated_at DESC, id LIMIT ?",
           {std::max(1, limit)})) {
    json job = row.to_json();
    // SQLite has no boolean type and hands back 0 or 1; this turns the number into a JSON true or
    // false.
    job["upload_session_stored"] = store::json_truthy(job["upload_session_stored"]);
    out.push_back(std::move(job));
  }
  return out;
}

json projects_needing_attention(store::Db& db, int limit) {
  json out = json::array();
  for (const auto& row : db.query("SELECT id, candidate_id, status, error, updated_at FROM short_projects"
                                  " WHERE status IN ('failed', 'blocked') ORDER BY updated_at DESC, id LIMIT ?",
                                  {std::max(1, limit)})) {
    out.push_back(row.to_json());
  }
  return out;
}

// Gathers the record through separate queries without opening a transaction here, so a write
// between two of them can make a count and its list differ slightly.
json shorts_status(store::Db& db, int candidate_limit, bool include_quality_rejected) {
  // These counts ignore the list limits and the quality filter, so proposed_candidates can exceed
  // the candidates returned. failed_jobs leaves out remote_state_unknown, which attention_jobs
  // does include.
  json counts = {
      {"proposed_candidates", count(db, "SELECT COUNT(*) FROM short_candidates WHERE status = 'proposed'")},
      {"selected_projects", count(db, "SELECT COUNT(*) FROM short_projects WHERE status = 'selected'")},
      {"blocked_projects", count(db, "SELECT COUNT(*) FROM short_projects WHERE status = 'blocked'")},
      {"rendered_projects", count(db, "SELECT COUNT(*) FROM short_projects WHERE status = 'rendered'")},
      {"published_jobs", count(db, "SELECT COUNT(*) FROM short_publish_jobs WHERE status = 'published'")},
      {"failed_jobs", count(db, "SELECT COUNT(*) FROM short_publish_jobs WHERE status IN ('failed', 'blocked')")},
      {"metric_snapshots", count(db, "SELECT COUNT(*) FROM short_publish_metrics")},
  };
  // The coverage figures join the same object; a key they shared with the counts above would
  // replace that count.
  counts.update(candidate_transcription_coverage(db));

  // Kept in a named local because the two references below may point into it; binding them to a
  // temporary would leave them dangling.
  const json providers = provider_status(db);
  const json& youtube = member(providers, "youtube");
  const json& tiktok = member(providers, "tiktok");
  const bool youtube_connected = store::json_truthy(member(youtube, "connected"));

  // A request for 0 gives 1 and one for 200 gives 50. The clamped number is returned as
  // candidate_limit, so the caller can see which limit was applied.
  const int limit = std::clamp(candidate_limit, 1, 50);
  json candidates;
  // Both branches ask for proposed candidates under the same limit; only the default one also
  // passes the five quality flags and the minimum score of 0.55.
  if (include_quality_rejected) {
    candidates = list_candidates(db, {"proposed"}, limit);
  } else {
    candidates = list_candidates(db, {"proposed"}, limit,
                                 {"content_conflict", "title_low_information", "title_unverified",
                                  "transcription_unavailable", "transcript_unreliable"},
                                 STATUS_MINIMUM_REVIEW_SCORE);
  }

  const auto ffmpeg = find_ffmpeg(db);
  const auto ffmpeg_not_found = configured_file_not_found(db, "FFMPEG_PATH");
  // For YouTube, configured repeats the connected flag, and the state of the client and OAuth
  // set-up has its own keys. The project and job lists use fixed limits of 8 and 20, which
  // candidate_limit does not change.
  return {
      {"counts", std::move(counts)},
      {"twitch_clip_scope_ready", twitch::has_clip_management_scope(db)},
      {"ffmpeg", ffmpeg ? json(ffmpeg->string()) : json(nullptr)},
      {"ffmpeg_not_found", ffmpeg_not_found ? *ffmpeg_not_found : json(nullptr)},
      {"transcriber", transcriber_status(db)},
      {"youtube",
       {{"configured", youtube_connected},
        {"connected", youtube_connected},
        {"client_configured", member(youtube, "client_configured")},
        {"oauth_configured", member(youtube, "oauth_configured")},
        {"identity_verified", member(youtube, "identity_verified")},
        {"account_name", member(youtube, "account_name")},
        {"audited", member(youtube, "audited")},
        {"default_privacy", member(youtube, "default_privacy")}}},
      {"tiktok",
       {{"configured", store::json_truthy(member(tiktok, "connected"))},
        {"account_name", member(tiktok, "account_name")},
        {"audited", member(tiktok, "audited")},
        {"default_privacy", member(tiktok, "default_privacy")}}},
      {"candidate_limit", limit},
      {"include_quality_rejected", include_quality_rejected},
      {"candidates", std::move(candidates)},
      {"projects", recent_projects(db, 8)},
      {"publish_schedule", scheduled_publish_jobs(db, 20)},
      {"attention_jobs", publish_jobs_needing_attention(db, 20)},
      {"attention_projects", projects_needing_attention(db, 20)},
  };
}

}  // namespace corvane::shorts
