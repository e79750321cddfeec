// The operator's review of a YouTube post, bound to the rendered file's digest.
#include <cstdlib>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/publish_clients.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"

namespace corvane::shorts {

namespace fs = std::filesystem;
using detail::text;

namespace {

constexpr std::string_view kOnlyYouTube = "This review flow is only available for YouTube publish jobs.";

// Line ends unified, each line's trailing white space removed, the whole trimmed.
std::string clean_description(std::string_view raw) {
  std::string unified;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      unified += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      unified += raw[i];
    }
  }
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = unified.find('\n', start);
    std::string_view line = std::string_view(unified).substr(start, end == std::string::npos ? std::string::npos
                                                                                               : end - start);
    out += platform::rstrip(line);
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return std::string(platform::strip(out));
}

// "~" or "~/..." under the home folder, as a shell would expand it.
fs::path expand_home(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || path.empty() || path[0] != '~') return path;
  if (path.size() == 1) return fs::path(home);
  if (path[1] != '/') return path;
  return fs::path(home) / path.substr(2);
}

std::optional<long long> whole_number(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  return std::nullopt;
}

}  // namespace

nlohmann::json confirm_youtube_publish(store::Db& db, std::string_view job_id, std::string_view raw_title,
                                       std::string_view raw_description, std::string_view raw_privacy,
                                       const std::optional<std::string>& schedule) {
  nlohmann::json job = publish_job_detail(db, job_id);
  if (text(job, "platform") != "youtube") throw PublishBlocked(std::string(kOnlyYouTube));
  const std::string status = text(job, "status");
  if (status != "ready_for_review") {
    throw PublishBlocked("YouTube publish job is not reviewable in status=" + status + ".");
  }
  const std::string title = platform::collapse_whitespace(raw_title);
  if (title.empty()) throw PublishBlocked("YouTube title is required.");
  if (platform::code_point_length(title) > 100) throw PublishBlocked("YouTube title must be 100 characters or fewer.");
  const std::string description = clean_description(raw_description);
  if (platform::code_point_length(description) > 2200) {
    throw PublishBlocked("YouTube description must be 2200 characters or fewer.");
  }
  const std::string privacy = detail::lower_ascii(platform::strip(raw_privacy));
  if (privacy != "public" && privacy != "private" && privacy != "unlisted") {
    throw PublishBlocked("Select a valid YouTube privacy level.");
  }
  if (privacy != "private" && !setting_truthy(store::get_setting(db, "YOUTUBE_API_AUDITED"))) {
    throw PublishBlocked(std::string(MSG_YOUTUBE_UNAUDITED));
  }
  const std::string output = text(job, "output_path");
  const fs::path file = output.empty() ? fs::path() : detail::resolve_path(expand_home(output));
  std::error_code ec;
  if (output.empty() || !fs::is_regular_file(file, ec)) throw PublishBlocked(std::string(MSG_RENDERED_OUTPUT_MISSING));
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) throw PublishBlocked(std::string(MSG_RENDERED_OUTPUT_EMPTY));
  const std::string digest = file_sha256(file);
  const auto when = normalize_publish_schedule(schedule);

  nlohmann::json request = clear_youtube_review_request(job["request"]);
  request["auto_publish"] = false;
  request["explicit_publish_consent"] = true;
  request["review_confirmation_id"] = store::new_id("ytconfirm");
  request["review_confirmed_at"] = store::now_iso();
  request["review_file_sha256"] = digest;
  request["review_file_size"] = size;
  request["reviewed_title"] = title;
  request["reviewed_description"] = description;
  request["reviewed_privacy"] = privacy;

  const auto changed = update_publish_job(
      db,
      "UPDATE short_publish_jobs SET title = ?, description = ?, privacy_status = ?, request_json = ?, "
      "scheduled_for = ?, status = ?, error = NULL, updated_at = ? "
      "WHERE id = ? AND platform = 'youtube' AND status = 'ready_for_review'",
      {title, description, privacy, store::json_dumps(request), when, when ? "scheduled" : "queued",
       store::now_iso(), job_id},
      text(job, "project_id"));
  if (changed != 1) throw PublishBlocked("YouTube publish job changed while it was being reviewed.");
  return publish_job_detail(db, job_id);
}

void validate_youtube_review_request(const nlohmann::json& job, const fs::path& output_path) {
  const nlohmann::json& request = job.contains("request") ? job["request"] : nlohmann::json::object();
  if (!detail::flag(request, "explicit_publish_consent")) return;
  if (text(job, "title") != text(request, "reviewed_title")) {
    throw PublishBlocked("YouTube title changed after review; review the post again.");
  }
  if (text(job, "description") != text(request, "reviewed_description")) {
    throw PublishBlocked("YouTube description changed after review; review the post again.");
  }
  if (detail::lower_ascii(text(job, "privacy_status")) != detail::lower_ascii(text(request, "reviewed_privacy"))) {
    throw PublishBlocked("YouTube privacy changed after review; review the post again.");
  }
  auto size = request.contains("review_file_size") ? whole_number(request["review_file_size"]) : std::nullopt;
  const std::string digest = text(request, "review_file_sha256");
  if (!size || digest.empty()) throw PublishBlocked("YouTube review did not bind the rendered video; review it again.");
  std::error_code ec;
  bool same = fs::is_regular_file(output_path, ec);
  if (same) {
    auto actual = fs::file_size(output_path, ec);
    same = !ec && static_cast<long long>(actual) == *size && file_sha256(output_path) == digest;
  }
  if (!same) throw PublishBlocked("Rendered video changed after review; review it again.");
}

nlohmann::json reset_youtube_review(store::Db& db, std::string_view job_id, const std::optional<std::string>& error) {
  nlohmann::json job = publish_job_detail(db, job_id);
  if (text(job, "platform") != "youtube") throw PublishBlocked(std::string(kOnlyYouTube));
  const std::string status = text(job, "status");
  if (detail::has_remote_id(job) || (detail::is_remote_locked(status) && status != "published")) {
    throw PublishBlocked("YouTube publish state may already exist remotely; reconcile it before resetting review.");
  }
  nlohmann::json request = clear_youtube_review_request(job["request"]);
  update_publish_job(db,
                     "UPDATE short_publish_jobs SET status = 'ready_for_review', request_json = ?, error = ?, "
                     "started_at = NULL, updated_at = ? WHERE id = ? AND platform = 'youtube' "
                     "AND status NOT IN ('published', 'uploading', 'processing', 'remote_state_unknown') "
                     "AND COALESCE(remote_id, '') = ''",
                     {store::json_dumps(request), error, store::now_iso(), job_id}, text(job, "project_id"));
  return publish_job_detail(db, job_id);
}

}  // namespace corvane::shorts
