// Processing queued publish jobs: the claim, the upload and what each outcome
// leaves in the job; retries and queueing from review.
#include <algorithm>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/shorts/publish_clients.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/shorts/tiktok_review.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

namespace fs = std::filesystem;
using detail::text;

namespace {

bool is_file(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool may_exist_remotely(const nlohmann::json& job) {
  return detail::has_remote_id(job) || (detail::is_remote_locked(text(job, "status")) &&
                                        text(job, "status") != "published");
}

// A TikTok failure after the claim: the post may exist, unless nothing was started.
nlohmann::json settle_tiktok_failure(store::Db& db, std::string_view job_id, const std::string& message) {
  nlohmann::json job = publish_job_detail(db, job_id);
  if (may_exist_remotely(job)) return update_job(db, job_id, "remote_state_unknown", message);
  return reset_tiktok_review(db, job_id, message);
}

// The stored reply map without the upload session keys.
nlohmann::json without_upload_session(store::Db& db, std::string_view job_id) {
  nlohmann::json reply = store::json_loads(
      db.query_value("SELECT response_json FROM short_publish_jobs WHERE id = ?", {job_id}).text_or_null(),
      nlohmann::json::object());
  if (!reply.is_object()) reply = nlohmann::json::object();
  reply.erase("youtube_resumable_upload_url");
  reply.erase("youtube_upload_phase");
  return reply;
}

// A job that still holds the session of an earlier attempt goes on with it: the
// session says whether the video exists, how much it holds, or that it is gone,
// in which case nothing was created and a new upload starts.
nlohmann::json upload_or_resume_youtube(store::Db& db, platform::HttpTransport& transport, nlohmann::json& job,
                                        const fs::path& file) {
  const nlohmann::json& session = store::json_member(job["response"], "youtube_resumable_upload_url");
  if (!session.is_string() || session.get<std::string>().empty()) return upload_youtube(db, transport, job, file);
  try {
    return resume_youtube_upload(db, transport, session.get<std::string>(), file);
  } catch (const UploadSessionGone&) {
    const std::string job_id = text(job, "id");
    job["response"] = without_upload_session(db, job_id);
    db.execute("UPDATE short_publish_jobs SET response_json = ?, updated_at = ? WHERE id = ? AND status = 'uploading'",
               {store::json_dumps(job["response"]), store::now_iso(), job_id});
    db.commit();
    return upload_youtube(db, transport, job, file);
  }
}

}  // namespace

nlohmann::json process_publish_jobs(store::Db& db, platform::HttpTransport& transport, int limit,
                                    const std::optional<std::vector<std::string>>& platforms) {
  promote_due_youtube_jobs(db);
  std::string sql =
      "SELECT j.id FROM short_publish_jobs j JOIN short_projects p ON p.id = j.project_id "
      "WHERE j.status = 'queued' AND p.status IN ('rendered', 'publishing', 'partially_published', 'published') "
      "AND COALESCE(p.output_path, '') <> '' AND (j.scheduled_for IS NULL OR j.scheduled_for <= ?)";
  std::vector<store::Value> params{store::now_iso()};
  if (platforms) {
    std::vector<std::string> unique;
    for (const auto& p : *platforms) {
      if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
    }
    if (unique.empty()) return nlohmann::json::array();
    sql += " AND j.platform IN (";
    for (std::size_t i = 0; i < unique.size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      params.emplace_back(unique[i]);
    }
    sql += ")";
  }
  sql += " ORDER BY j.created_at, j.id LIMIT ?";
  params.emplace_back(std::max(1, limit));
  std::vector<std::string> ids;
  for (const auto& row : db.query(sql, store::Params(params))) ids.push_back(row[0].as_text());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& id : ids) out.push_back(process_publish_job(db, transport, id));
  return out;
}

nlohmann::json process_publish_job(store::Db& db, platform::HttpTransport& transport, std::string_view job_id_view) {
  const std::string job_id(job_id_view);
  nlohmann::json job = publish_job_detail(db, job_id);
  if (text(job, "status") != "queued") return job;
  const std::string platform_name = text(job, "platform");
  const bool tiktok = platform_name == "tiktok";

  ClaimedTikTokJob claimed;
  fs::path file;
  if (tiktok) {
    try {
      claimed = claim_tiktok_publish_job(db, job_id);
    } catch (const PublishBlocked& refusal) {
      try {
        return reset_tiktok_review(db, job_id, refusal.what());
      } catch (const PublishBlocked&) {
        // Another worker claimed it meanwhile: its upload decides the job.
        return publish_job_detail(db, job_id);
      }
    }
    job = claimed.job;
    file = claimed.artifact;
  } else {
    const std::string output = text(job, "output_path");
    if (!is_file(output)) {
      return update_job(db, job_id, "blocked", std::string(MSG_RENDERED_OUTPUT_MISSING),
                        JobUpdate{.expected = std::vector<std::string>{"queued"}});
    }
    file = output;
    if (platform_name == "youtube") {
      try {
        validate_youtube_review_request(job, file);
      } catch (const PublishBlocked& refusal) {
        return reset_youtube_review(db, job_id, refusal.what());
      }
    }
    const auto changed = update_publish_job(
        db,
        "UPDATE short_publish_jobs SET status = 'uploading', attempts = attempts + 1, "
        "started_at = COALESCE(NULLIF(started_at, ''), ?), error = NULL, updated_at = ? "
        "WHERE id = ? AND status = 'queued'",
        {store::now_iso(), store::now_iso(), job_id}, text(job, "project_id"));
    if (changed != 1) return publish_job_detail(db, job_id);
    // The reply map as loaded before the claim, unmasked, for the upload session keys.
    job["response"] = store::json_loads(
        db.query_value("SELECT response_json FROM short_publish_jobs WHERE id = ?", {job_id}).text_or_null(),
        nlohmann::json::object());
    if (!job["response"].is_object()) job["response"] = nlohmann::json::object();
  }

  try {
    nlohmann::json result;
    if (platform_name == "youtube") {
      result = upload_or_resume_youtube(db, transport, job, file);
    } else if (tiktok) {
      result = upload_tiktok(db, transport, claimed.job, claimed.artifact);
    } else {
      throw PublishBlocked("Unsupported publish platform: " + platform_name);
    }
    std::string status = text(result, "status");
    if (status.empty()) status = "processing";
    JobUpdate update;
    update.reply = result.contains("response") && result["response"].is_object() ? result["response"]
                                                                                 : nlohmann::json::object();
    update.published = status == "published";
    if (!text(result, "remote_id").empty()) update.remote_id = text(result, "remote_id");
    if (!text(result, "remote_url").empty()) update.remote_url = text(result, "remote_url");
    update.expected = std::vector<std::string>{"uploading"};
    update_job(db, job_id, status, std::nullopt, update);
  } catch (const PublishBlocked& refusal) {
    db.rollback();
    if (tiktok) {
      settle_tiktok_failure(db, job_id, refusal.what());
    } else {
      update_job(db, job_id, "blocked", std::string(refusal.what()));
    }
  } catch (const UploadSessionGone& gone) {
    // Nothing was created: the job may start again with a new session.
    db.rollback();
    JobUpdate update;
    update.reply = without_upload_session(db, job_id);
    update_job(db, job_id, "failed", std::string(gone.what()), update);
  } catch (const std::exception& failure) {
    db.rollback();
    if (tiktok) {
      settle_tiktok_failure(db, job_id, failure.what());
    } else {
      nlohmann::json current = publish_job_detail(db, job_id);
      const bool session_stored = current["response"].contains("youtube_resumable_upload_url");
      update_job(db, job_id, session_stored ? "remote_state_unknown" : "failed", std::string(failure.what()));
    }
  }
  auto project = text(job, "project_id");
  if (!project.empty()) refresh_project_publish_status(db, project, true);
  return publish_job_detail(db, job_id);
}

nlohmann::json queue_publish_retry(store::Db& db, std::string_view job_id) {
  nlohmann::json job = publish_job_detail(db, job_id);
  const std::string status = text(job, "status");
  if (status == "published") return job;
  if (text(job, "platform") == "tiktok") {
    if (may_exist_remotely(job)) {
      throw PublishBlocked(
          "TikTok publish state may already exist remotely; reconcile it before starting another upload.");
    }
    return reset_tiktok_review(db, job_id, std::nullopt);
  }
  // A job that keeps its upload session is queued too: processing asks that
  // session first, so no second video can start beside the first.
  const bool session_stored = job["response"].contains("youtube_resumable_upload_url");
  const bool in_flight = status == "uploading" || status == "processing";
  if (detail::has_remote_id(job) || in_flight || (status == "remote_state_unknown" && !session_stored)) {
    throw PublishBlocked(
        "YouTube upload state may already exist remotely; verify or reconcile it before starting another upload.");
  }
  // Guarded on the status read above and on no remote id, so a concurrent claim wins.
  update_publish_job(db,
                     "UPDATE short_publish_jobs SET status = 'queued', error = NULL, updated_at = ? "
                     "WHERE id = ? AND status = ? AND COALESCE(remote_id, '') = ''",
                     {store::now_iso(), job_id, status}, text(job, "project_id"));
  return publish_job_detail(db, job_id);
}

nlohmann::json retry_publish_job(store::Db& db, platform::HttpTransport& transport, std::string_view job_id) {
  queue_publish_retry(db, job_id);
  return process_publish_job(db, transport, job_id);
}

nlohmann::json resolve_unknown_publish_job(store::Db& db, std::string_view job_id,
                                           const std::optional<std::string>& published_id) {
  nlohmann::json job = publish_job_detail(db, job_id);
  if (text(job, "status") != "remote_state_unknown") {
    throw PublishBlocked("Only a job whose remote state is unknown is resolved this way (status=" +
                         text(job, "status") + ").");
  }
  if (detail::has_remote_id(job)) {
    throw PublishBlocked("This job has a remote id; refresh it to reconcile with the platform.");
  }
  if (job["response"].contains("youtube_resumable_upload_url")) {
    throw PublishBlocked("This job keeps its upload session; retry it to ask the session what YouTube holds.");
  }
  const std::vector<std::string> expected{"remote_state_unknown"};
  if (!published_id) {
    return update_job(db, job_id, "failed", std::string(MSG_OPERATOR_NOTHING_PUBLISHED),
                      JobUpdate{.expected = expected});
  }
  const std::string id(platform::strip(*published_id));
  const bool well_formed = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!well_formed) throw PublishBlocked("A published id is letters, digits, '-' and '_' only: " + *published_id);
  JobUpdate update;
  update.published = true;
  update.remote_id = id;
  if (text(job, "platform") == "youtube") {
    update.remote_url =
        platform::build_url(platform::endpoint(platform::endpoints::YOUTUBE_WEB) + "/watch", {{"v", id}});
  }
  update.expected = expected;
  return update_job(db, job_id, "published", std::nullopt, update);
}

nlohmann::json queue_publish_job(store::Db& db, std::string_view job_id) {
  nlohmann::json job = publish_job_detail(db, job_id);
  const std::string platform_name = text(job, "platform");
  if (platform_name == "tiktok") throw PublishBlocked("TikTok publish jobs require explicit review confirmation.");
  if (text(job, "status") != "ready_for_review") return job;
  if (platform_name == "youtube") {
    std::string privacy = text(job, "privacy_status");
    if (privacy.empty()) privacy = "private";
    return confirm_youtube_publish(db, job_id, text(job, "title"), text(job, "description"), privacy, std::nullopt);
  }
  update_publish_job(db,
                     "UPDATE short_publish_jobs SET status = 'queued', error = NULL, updated_at = ? "
                     "WHERE id = ? AND status = 'ready_for_review'",
                     {store::now_iso(), job_id}, text(job, "project_id"));
  return publish_job_detail(db, job_id);
}

}  // namespace corvane::shorts
