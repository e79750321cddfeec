// Reconciling uploaded jobs with the platforms' processing state.
#include <algorithm>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/url.h"
#include "corvane/shorts/publish_clients.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/shorts/publish_metrics.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

using detail::text;

namespace {

const std::vector<std::string> kRefreshable = {"processing", "remote_state_unknown"};

bool is_refreshable(const nlohmann::json& job) {
  const std::string status = text(job, "status");
  return status == "processing" || status == "remote_state_unknown";
}

JobUpdate guarded(std::optional<nlohmann::json> reply = std::nullopt) {
  JobUpdate update;
  update.reply = std::move(reply);
  update.expected = kRefreshable;
  return update;
}

std::vector<std::pair<std::string, std::string>> reconcilable(store::Db& db, bool supported, int limit) {
  std::string sql =
      "SELECT id, platform FROM short_publish_jobs WHERE (status = 'processing' OR "
      "(status = 'remote_state_unknown' AND COALESCE(remote_id, '') <> '')) AND platform ";
  sql += supported ? "IN ('youtube', 'tiktok')" : "NOT IN ('youtube', 'tiktok')";
  sql += " ORDER BY updated_at, id LIMIT ?";
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : db.query(sql, {std::max(1, limit)})) {
    out.emplace_back(row[0].as_text(), row[1].is_text() ? row[1].as_text() : std::string());
  }
  return out;
}

std::string id_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return "";
}

}  // namespace

nlohmann::json refresh_processing_jobs(store::Db& db, platform::HttpTransport& transport, int limit) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, platform_name] : reconcilable(db, false, limit)) {
    out.push_back(update_job(db, id, "blocked", "Unsupported publish platform cannot be reconciled: " + platform_name,
                             guarded()));
  }
  for (const auto& [id, platform_name] : reconcilable(db, true, limit)) {
    try {
      out.push_back(platform_name == "youtube" ? refresh_youtube_job(db, transport, id)
                                               : refresh_tiktok_job(db, transport, id));
    } catch (const PublishBlocked& refusal) {
      db.rollback();
      const bool remote = detail::has_remote_id(publish_job_detail(db, id));
      out.push_back(update_job(db, id, remote ? "remote_state_unknown" : "blocked", std::string(refusal.what()),
                               guarded()));
    } catch (const std::exception& failure) {
      db.rollback();
      const bool remote = detail::has_remote_id(publish_job_detail(db, id));
      out.push_back(update_job(db, id, remote ? "remote_state_unknown" : "failed", std::string(failure.what()),
                               guarded()));
    }
  }
  return out;
}

nlohmann::json refresh_youtube_job(store::Db& db, platform::HttpTransport& transport, std::string_view job_id) {
  nlohmann::json job = publish_job_detail(db, job_id);
  if (!is_refreshable(job)) return job;
  const std::string token = youtube_access_token(db, transport);
  platform::HttpHeaders headers{{"Authorization", "Bearer " + token}};
  const std::string url = platform::build_url(platform::endpoint(platform::endpoints::YOUTUBE_DATA) + "/youtube/v3/videos",
                                              {{"part", "status,processingDetails,statistics"},
                                               {"id", text(job, "remote_id")}});
  nlohmann::json answer = decode_json(request_bytes(transport, "GET", url, &headers, nullptr, 60).body);
  const nlohmann::json& items = store::json_member(answer, "items");
  if (!items.is_array() || items.empty()) throw PublishError("YouTube status query returned no matching video.");
  const nlohmann::json& item = items[0];
  std::string state = text(store::json_member(item, "processingDetails"), "processingStatus");
  if (state.empty()) state = "processing";
  if (state == "failed") return update_job(db, job_id, "failed", std::string("YouTube video processing failed."), guarded());
  if (state == "succeeded") {
    JobUpdate update = guarded(answer);
    update.published = true;
    nlohmann::json published = update_job(db, job_id, "published", std::nullopt, update);
    if (text(published, "status") == "published") store_youtube_metrics(db, job_id, item);
    return publish_job_detail(db, job_id);
  }
  return update_job(db, job_id, "processing", std::nullopt, guarded(answer));
}

nlohmann::json refresh_tiktok_job(store::Db& db, platform::HttpTransport& transport, std::string_view job_id) {
  nlohmann::json job = publish_job_detail(db, job_id);
  if (!is_refreshable(job)) return job;
  nlohmann::json answer = tiktok_broker_request(db, transport, "publish/status", {{"publish_id", text(job, "remote_id")}});
  const nlohmann::json& data = store::json_member(answer, "data");
  const std::string status = text(data, "status");
  if (status.empty()) throw PublishError("TikTok status response contained no status.");
  if (status == "FAILED") {
    std::string reason = text(data, "fail_reason");
    if (reason.empty()) reason = "TikTok processing failed.";
    return update_job(db, job_id, "failed", reason, guarded(answer));
  }
  if (status == "PUBLISH_COMPLETE") {
    JobUpdate update = guarded(answer);
    update.published = true;
    const nlohmann::json& posts = store::json_member(data, "publicaly_available_post_id");
    if (posts.is_array() && !posts.empty() && !id_text(posts[0]).empty()) update.remote_id = id_text(posts[0]);
    return update_job(db, job_id, "published", std::nullopt, update);
  }
  if (std::find(TIKTOK_PROCESSING_STATUSES.begin(), TIKTOK_PROCESSING_STATUSES.end(), status) !=
      TIKTOK_PROCESSING_STATUSES.end()) {
    return update_job(db, job_id, "processing", std::nullopt, guarded(answer));
  }
  throw PublishError("Unknown TikTok publish status: " + status);
}

}  // namespace corvane::shorts
