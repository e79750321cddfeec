/*
 * Answers requests for video files whose paths come from the store, after checking that each path
 * stays in the folder it belongs to. Both handlers look up a row by id, resolve the stored path
 * and the allowed folder with links followed, compare the two, and hand a regular .mp4 file to
 * media_file_response. The review handler also demands the preview id and file size recorded with
 * the job, so a reviewer is not shown a file other than the recorded one. Paths must be resolved
 * before they are compared, since the comparison goes by path components alone.
 */
#include <cmath>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "corvane/dashboard/request_protection.h"
#include "corvane/platform/unicode.h"

namespace corvane::dashboard {

namespace fs = std::filesystem;
using platform::HttpServerRequest;
using platform::HttpServerResponse;

namespace {

// A job id also becomes a folder name below, where a separator would add path levels.
bool is_plain_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

// Absolute with links followed; a missing tail stays as written.
std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Compares whole components, so "/out/shorts2/a.mp4" is not inside "/out/shorts" although the text
// begins alike. Both paths must be resolved already, as ".." gets no special treatment here. The
// folder itself counts as inside.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing "" of a folder written with "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The extension is matched without regard to case, and a file that cannot be examined counts as
// unfit.
bool is_mp4_regular_file(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::error_code ec;
  return extension == ".mp4" && fs::is_regular_file(path, ec);
}

// Reads a size stored as a number or as digits. Negative, non-finite and other values give
// nothing, and a fraction is cut off, so 12.9 becomes 12.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = platform::strip(value.get_ref<const std::string&>());
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 unsigned bits, so
  // the sum below cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

}  // namespace

// Follows the process's working directory at the time of the call.
fs::path shorts_output_root() { return fs::current_path() / "output" / "shorts"; }

HttpServerResponse short_media_response(const HttpServerRequest& request, store::Db& db,
                                        std::string_view project_id, const fs::path& output_root) {
  if (!is_plain_id(project_id)) return HttpServerResponse::error(404);
  const auto row =
      db.query_one("SELECT output_path FROM short_projects WHERE id = ?", {project_id});
  if (!row) return HttpServerResponse::error(404);
  const auto output_path = (*row)[0].text_or_null();
  if (!output_path || output_path->empty()) return HttpServerResponse::error(404);
  const auto path = resolve(*output_path);
  const auto root = resolve(output_root);
  // A link inside the root that leads elsewhere is refused too, because its target is what gets
  // compared.
  if (!path || !root || !lies_inside(*path, *root)) return HttpServerResponse::error(403);
  if (!is_mp4_regular_file(*path)) return HttpServerResponse::error(404);
  return media_file_response(request, *path);
}

// The preview id in the request must equal the one stored with the job, so a link to an earlier
// preview gets a 404 once the job records a new id.
HttpServerResponse tiktok_review_media_response(const HttpServerRequest& request, store::Db& db,
                                                std::string_view job_id,
                                                const std::optional<std::string>& preview_id) {
  if (!is_plain_id(job_id) || !preview_id) return HttpServerResponse::error(404);
  const auto row = db.query_one(
      "SELECT j.request_json, p.output_path FROM short_publish_jobs j "
      "LEFT JOIN short_projects p ON p.id = j.project_id WHERE j.id = ?",
      {job_id});
  if (!row) return HttpServerResponse::error(404);
  nlohmann::json review = nlohmann::json::object();
  if (const auto text = (*row)[0].text_or_null()) {
    // Parsing without exceptions yields a discarded value for broken JSON. It is replaced by an
    // empty object, and the lookups below then end in a 404.
    review = nlohmann::json::parse(*text, nullptr, false);
    if (!review.is_object()) review = nlohmann::json::object();
  }
  const auto given = review.find("review_preview_id");
  if (given == review.end() || !given->is_string() || given->get<std::string>() != *preview_id) {
    return HttpServerResponse::error(404);
  }
  const auto output_path = (*row)[1].text_or_null();
  const auto file_entry = review.find("review_preview_file_path");
  if (!output_path || output_path->empty() || file_entry == review.end() ||
      !file_entry->is_string() || file_entry->get_ref<const std::string&>().empty()) {
    return HttpServerResponse::error(404);
  }
  const auto path = resolve(file_entry->get<std::string>());
  // For an output at "/out/a.mp4" and job "7" the preview must lie under "/out/.tiktok-review/7".
  const auto folder = resolve(fs::path(*output_path).parent_path() / ".tiktok-review" /
                              std::string(job_id));
  if (!path || !folder || !lies_inside(*path, *folder)) return HttpServerResponse::error(404);
  std::error_code ec;
  const std::uint64_t size = fs::file_size(*path, ec);
  if (ec) return HttpServerResponse::error(404);
  const auto size_entry = review.find("review_preview_file_size");
  const auto expected =
      size_entry == review.end() ? std::nullopt : whole_number(*size_entry);
  // A recorded size of 1000 against a file of 1001 bytes gives a 409, and so does a size that is
  // missing or unreadable.
  if (!expected || *expected != size) {
    return HttpServerResponse::error(409, "TikTok preview changed; reload the review page");
  }
  if (!is_mp4_regular_file(*path)) return HttpServerResponse::error(404);
  return media_file_response(request, *path);
}

}  // namespace corvane::dashboard
