#pragma once
// Publish jobs: one rendered short on one platform. The state machine with its
// guarded status updates, scheduling, processing of queued jobs, retries, the
// YouTube review, the job detail every reader gets and the short project's
// publishing status derived from its jobs.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/shorts/errors.h"
#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr std::array<std::string_view, 10> PUBLISH_JOB_STATUSES = {
    "waiting_render", "ready_for_review", "scheduled", "queued",    "uploading",
    "processing",     "remote_state_unknown", "published", "blocked", "failed",
};
// With a non-empty remote id these mean something may exist on the platform.
inline constexpr std::array<std::string_view, 4> REMOTE_LOCKED_PUBLISH_STATUSES = {
    "published", "uploading", "processing", "remote_state_unknown"};
inline constexpr std::array<std::string_view, 2> REFRESHABLE_PUBLISH_STATUSES = {"processing",
                                                                                 "remote_state_unknown"};
inline constexpr std::array<std::string_view, 8> YOUTUBE_REVIEW_REQUEST_KEYS = {
    "reviewed_title",      "review_file_size",     "reviewed_privacy",       "review_file_sha256",
    "review_confirmed_at", "reviewed_description", "review_confirmation_id", "explicit_publish_consent",
};
inline constexpr int TIKTOK_REVIEW_TTL_MINUTES = 10;
inline constexpr int PUBLISH_SCHEDULE_MAX_DAYS = 365;
inline constexpr std::string_view UPLOAD_SESSION_MASK = "[stored locally for reconciliation]";

inline constexpr std::string_view MSG_RENDERED_OUTPUT_MISSING = "Rendered output file is missing.";
inline constexpr std::string_view MSG_RENDERED_OUTPUT_EMPTY = "Rendered output file is empty.";
inline constexpr std::string_view MSG_YOUTUBE_UNAUDITED =
    "YouTube API project is not marked audited; only private upload is allowed.";

// "1", "on", "yes" or "true", trimmed and lower-cased.
bool truthy(const nlohmann::json& value);

// Lower-case hexadecimal SHA-256 of a file, read in blocks of 1 MiB.
std::string file_sha256(const std::filesystem::path& path);
std::string text_sha256(std::string_view text);

// The job row (without the two JSON texts) with `output_path`, `candidate_id`,
// the candidate's offsets, `clip_duration_seconds`, and the decoded `request`
// and `response` maps (an upload session address masked). PublishError
// "Short publish job not found: <id>" for an unknown id.
nlohmann::json publish_job_detail(store::Db& db, std::string_view job_id);

struct JobUpdate {
  std::optional<nlohmann::json> reply;
  bool published = false;
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_url;
  // Nothing: any current status (but a published job only stays published). An
  // empty list (after dropping empty values) changes nothing.
  std::optional<std::vector<std::string>> expected;
};

// The guarded status update; derives the project in the same transaction and
// commits. On any error the transaction is rolled back and the error passed on.
nlohmann::json update_job(store::Db& db, std::string_view job_id, std::string_view status,
                          const std::optional<std::string>& error, const JobUpdate& update = {});

// One guarded update of a publish job: its project's publish status is derived
// again when a row changed, then everything commits; on any error the transaction
// is rolled back and the error passed on. Returns the rows changed (0 when the
// guard no longer held).
std::int64_t update_publish_job(store::Db& db, std::string_view sql, std::initializer_list<store::Value> params,
                                std::string_view project_id);

// The project's status from its jobs' statuses; true when the project or its
// candidate changed.
bool refresh_project_publish_status(store::Db& db, std::string_view project_id, bool commit = true);
void refresh_project_publish_statuses(store::Db& db);

nlohmann::json clear_youtube_review_request(const nlohmann::json& request);

// UTC "YYYY-MM-DDTHH:MM:SS+00:00", or nothing for no schedule (empty). A value
// without offset is local time. PublishBlocked for unreadable text, a time that
// is not after now (a mistyped date must never mean "publish at once"), or one
// more than 365 days ahead.
std::optional<std::string> normalize_publish_schedule(const std::optional<std::string>& value);
inline constexpr std::string_view MSG_SCHEDULE_NOT_IN_FUTURE = "投稿予約日時には現在より後の日時を指定してください。";
inline constexpr std::string_view MSG_SCHEDULE_MISSING =
    "投稿予約日時を入力してください。予約を取り消すときは「予約を解除」を押してください。";

// Sets the job's schedule to `schedule`, which must name a future time (an empty
// value is refused: clearing is clear_publish_schedule).
nlohmann::json schedule_publish_job(store::Db& db, std::string_view job_id, std::string_view schedule);
// Removes the job's schedule: a scheduled YouTube job with a confirmed review is
// queued, one without goes back to review.
nlohmann::json clear_publish_schedule(store::Db& db, std::string_view job_id);
long long promote_due_youtube_jobs(store::Db& db);

nlohmann::json process_publish_jobs(store::Db& db, platform::HttpTransport& transport, int limit = 1,
                                    const std::optional<std::vector<std::string>>& platforms = std::nullopt);
nlohmann::json process_publish_job(store::Db& db, platform::HttpTransport& transport, std::string_view job_id);
nlohmann::json queue_publish_retry(store::Db& db, std::string_view job_id);
nlohmann::json retry_publish_job(store::Db& db, platform::HttpTransport& transport, std::string_view job_id);
// The way out of "remote_state_unknown" for a job with neither a remote id nor a
// stored upload session, once the operator has checked the platform: nothing was
// published (the job becomes "failed", so it can be retried), or the id of what
// was (the job becomes "published" with that id, and reconciles from there).
nlohmann::json resolve_unknown_publish_job(store::Db& db, std::string_view job_id,
                                           const std::optional<std::string>& published_id);
inline constexpr std::string_view MSG_OPERATOR_NOTHING_PUBLISHED =
    "The operator confirmed that nothing was published; the job can be retried.";
nlohmann::json queue_publish_job(store::Db& db, std::string_view job_id);

// The operator's YouTube review.
nlohmann::json confirm_youtube_publish(store::Db& db, std::string_view job_id, std::string_view title,
                                       std::string_view description, std::string_view privacy,
                                       const std::optional<std::string>& schedule);
// Whether the reviewed title, description, privacy and file still hold.
void validate_youtube_review_request(const nlohmann::json& job, const std::filesystem::path& output_path);
nlohmann::json reset_youtube_review(store::Db& db, std::string_view job_id, const std::optional<std::string>& error);

namespace detail {
// Small readers shared by the publishing files.
std::string text(const nlohmann::json& map, std::string_view key);
bool flag(const nlohmann::json& map, std::string_view key);
bool has_remote_id(const nlohmann::json& job);
bool is_remote_locked(std::string_view status);
std::string upper_ascii(std::string_view text);
std::string lower_ascii(std::string_view text);
// The path made absolute with links followed (a missing tail kept as written).
std::filesystem::path resolve_path(const std::filesystem::path& path);
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);
}  // namespace detail

}  // namespace corvane::shorts
