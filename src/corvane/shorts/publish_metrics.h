#pragma once
// After an upload: reconciling processing jobs with the platforms, and metrics
// checkpoints of published jobs.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/shorts/errors.h"
#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr int UNCHANGED_METRIC_CHECKPOINT_SECONDS = 21600;
inline constexpr std::array<std::string_view, 3> TIKTOK_PROCESSING_STATUSES = {
    "PROCESSING_UPLOAD", "SEND_TO_USER_INBOX", "PROCESSING_DOWNLOAD"};

// Jobs in "processing", or "remote_state_unknown" with a remote id, asked of
// their platform; each failure is written into its job. The details looked at.
nlohmann::json refresh_processing_jobs(store::Db& db, platform::HttpTransport& transport, int limit = 20);
nlohmann::json refresh_youtube_job(store::Db& db, platform::HttpTransport& transport, std::string_view job_id);
nlohmann::json refresh_tiktok_job(store::Db& db, platform::HttpTransport& transport, std::string_view job_id);

// One result per published job: {job_id, platform, status, data | error}.
nlohmann::json collect_published_metrics(store::Db& db, platform::HttpTransport& transport, int limit = 20);
// {video, analytics, analytics_error, analytics_status}, or null for a job that is
// not a published YouTube job with a remote id.
nlohmann::json collect_youtube_metrics(store::Db& db, platform::HttpTransport& transport, std::string_view job_id);
nlohmann::json query_youtube_analytics(platform::HttpTransport& transport, const nlohmann::json& job,
                                       const std::string& video_id, const std::string& access_token);
std::string youtube_analytics_workaround(std::string_view error_text);
// The video map, {status "missing_data", reason}, or null for a job that is not
// a published TikTok job.
nlohmann::json collect_tiktok_metrics(store::Db& db, platform::HttpTransport& transport, std::string_view job_id);

void store_youtube_metrics(store::Db& db, std::string_view job_id, const nlohmann::json& video);

struct MetricFigures {
  std::optional<long long> view_count, engaged_view_count, like_count, comment_count, share_count;
  std::optional<double> average_view_duration, average_view_percentage;
};
// The id of the checkpoint kept: the latest one when nothing changed within six
// hours, else a new one (one row per job and second).
std::string insert_metrics(store::Db& db, std::string_view job_id, const MetricFigures& figures,
                           const nlohmann::json& raw);

}  // namespace corvane::shorts
