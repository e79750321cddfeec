#include "candidate_rows.h"

#include "corvane/store/json.h"
#include "support/stream_rows.h"

namespace corvane::test {

using store::Value;

void insert_archive(store::Db& db, const std::string& stream_id, const std::string& video_id,
                    const std::string& started_at, std::int64_t duration_seconds, const std::string& category,
                    bool ended) {
  StreamRow stream;
  stream.id = stream_id;
  stream.category = category;
  stream.started_at = started_at;
  if (ended) {
    stream.ended_at = utc_plus(started_at, static_cast<double>(duration_seconds));
    stream.duration_seconds = duration_seconds;
  }
  stream.created_at = started_at;
  insert_stream(db, stream);
  db.execute(
      "INSERT INTO twitch_videos (id, video_id, local_stream_id, broadcaster_id, title, url, created_at, video_type,"
      " duration_seconds, view_count, fetched_at, source_type, source_name)"
      " VALUES (?, ?, ?, 'own-1', ?, ?, ?, 'archive', ?, 50, ?, 'auto', 'twitch_videos')",
      {Value("video_" + video_id), Value(video_id), Value(stream_id), Value("Video " + video_id),
       Value("https://www.twitch.tv/videos/" + video_id), Value(started_at), Value(duration_seconds),
       Value(started_at)});
}

void insert_clip(store::Db& db, const ClipRow& r) {
  db.execute(
      "INSERT INTO clips (id, platform, platform_clip_id, creator_name, title, url, video_id, view_count,"
      " created_at, duration, vod_offset, fetched_at, source_type, source_name)"
      " VALUES (?, 'twitch', ?, 'viewer', ?, ?, ?, ?, ?, ?, ?, ?, 'auto', 'twitch_clips')",
      {Value(r.id), Value("tw-" + r.id), Value(r.title), Value("https://clips.twitch.tv/" + r.id), Value(r.video_id),
       Value(r.view_count), Value(r.created_at), Value(r.duration), Value(r.vod_offset), Value(r.created_at)});
}

void insert_candidate(store::Db& db, const CandidateRow& r) {
  db.execute(
      "INSERT INTO short_candidates (id, twitch_video_id, stream_id, source_kind, source_clip_id,"
      " start_offset_seconds, end_offset_seconds, score, confidence, title, evidence_json, data_quality, status,"
      " rejection_reason, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0.6, ?, ?, 'medium', ?, ?, ?, ?)",
      {Value(r.id), Value(r.video_id), Value(r.stream_id), Value(r.source_kind), Value(r.source_clip_id),
       Value(r.start), Value(r.end), Value(r.score), Value(r.title), Value(store::json_dumps(r.evidence)),
       Value(r.status), Value(r.rejection_reason), Value(r.created_at), Value(r.updated_at)});
}

void insert_published_short(store::Db& db, const std::string& candidate_id, const std::string& published_at,
                            const std::string& captured_at, std::optional<std::int64_t> views) {
  const std::string project = "project_" + candidate_id;
  const std::string job = "publish_" + candidate_id;
  db.execute(
      "INSERT INTO short_projects (id, candidate_id, selected_at, updated_at, status) VALUES (?, ?, ?, ?, 'rendered')",
      {Value(project), Value(candidate_id), Value(published_at), Value(published_at)});
  db.execute(
      "INSERT INTO short_publish_jobs (id, project_id, platform, status, created_at, published_at, updated_at)"
      " VALUES (?, ?, 'youtube', 'published', ?, ?, ?)",
      {Value(job), Value(project), Value(published_at), Value(published_at), Value(published_at)});
  db.execute(
      "INSERT INTO short_publish_metrics (id, publish_job_id, captured_at, view_count) VALUES (?, ?, ?, ?)",
      {Value("metric_" + candidate_id), Value(job), Value(captured_at), Value(views)});
}

nlohmann::json candidate_evidence(store::Db& db, const std::string& candidate_id) {
  auto text = db.query_value("SELECT evidence_json FROM short_candidates WHERE id = ?", {candidate_id});
  return store::json_loads(text.text_or_null(), nlohmann::json::object());
}

}  // namespace corvane::test
