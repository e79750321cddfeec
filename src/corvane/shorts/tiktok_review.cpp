// The TikTok review artifact, preview, confirmation, review check, claim and reset.
#include "corvane/shorts/tiktok_review.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/publish_clients.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

namespace fs = std::filesystem;
using detail::text;

namespace {

constexpr std::string_view kOnlyTikTok = "This review flow is only available for TikTok publish jobs.";
constexpr std::string_view kPreviewChanged = "TikTok preview changed or expired; reload and review the video again.";
constexpr std::string_view kUnaudited = "TikTok app is not marked audited; only SELF_ONLY posting is allowed.";
constexpr std::string_view kAccountPublic =
    "For an unaudited TikTok app, the creator account itself must be private before posting.";

// Gives the creator's privacy levels stripped and upper-cased, in the order received, so "
// self_only " becomes "SELF_ONLY". A missing or non-array field gives an empty list, which
// confirm_tiktok_publish refuses, and entries that are blank or not strings are skipped.
std::vector<std::string> privacy_options(const nlohmann::json& info) {
  std::vector<std::string> out;
  const nlohmann::json& options = store::json_member(info, "privacy_level_options");
  if (!options.is_array()) return out;
  for (const auto& option : options) {
    if (!option.is_string()) continue;
    std::string level = detail::upper_ascii(platform::strip(option.get_ref<const std::string&>()));
    if (!level.empty()) out.push_back(level);
  }
  return out;
}

// Accepts signed and unsigned JSON integers, so a file size stored from a uint64 reads back. A
// float such as 60.0, a string, a boolean or null gives nullopt, which callers treat as a missing
// value.
std::optional<long long> integer_of(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  return std::nullopt;
}

// The comparison is exact and case-sensitive, so privacy levels must be upper-cased on both sides
// before they get here.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Returns an empty string when the job has no output path. Both validators test for that first and
// refuse, so no containment check is made against a folder derived from an empty path.
std::string job_review_folder(const nlohmann::json& job) {
  const std::string output = text(job, "output_path");
  if (output.empty()) return "";
  return tiktok_review_folder(output, text(job, "id")).string();
}

// Best effort: a file that cannot be opened is skipped and the result of fsync is not reported.
// The caller's size and hash checks decide whether the copy is usable.
void fsync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A file whose size cannot be read counts as 0 bytes. Artifacts are refused when empty, so a
// stored size is above 0 and an unreadable file fails the size comparison instead of throwing.
std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

// Joins title and description into one post text with a blank line between them: "A" and "B" give
// "A\n\nB". A description equal to the title is not repeated, and when both are blank the result
// is empty.
std::string tiktok_post_text(const nlohmann::json& job) {
  const std::string title(platform::strip(text(job, "title")));
  const std::string description(platform::strip(text(job, "description")));
  if (title.empty()) return description;
  if (description.empty() || description == title) return title;
  return title + "\n\n" + description;
}

nlohmann::json tiktok_creator_info(store::Db& db, platform::HttpTransport& transport,
                                   const std::optional<std::string>& connection_token) {
  nlohmann::json answer = tiktok_broker_request(db, transport, "creator-info", nlohmann::json::object(),
                                                connection_token);
  const nlohmann::json& data = store::json_member(answer, "data");
  // An empty object is refused along with a missing one, so callers can rely on at least one field
  // being there, though not on any particular field.
  if (!data.is_object() || data.empty()) throw PublishError("TikTok creator info query returned no creator data.");
  return data;
}

// Asks the broker which account the token belongs to and stores its open_id as TIKTOK_OPEN_ID.
// Confirmation copies that setting into the review and validation compares the two, so running
// this for a different account makes reviews confirmed under the earlier one fail.
nlohmann::json tiktok_current_account(store::Db& db, platform::HttpTransport& transport,
                                      const std::string& connection_token) {
  nlohmann::json answer = tiktok_broker_request(db, transport, "account", nlohmann::json::object(), connection_token);
  const nlohmann::json& user = store::json_member(store::json_member(answer, "data"), "user");
  const std::string open_id = text(user, "open_id");
  const std::string name = text(user, "display_name");
  if (open_id.empty()) throw PublishError("TikTok account check returned no open_id.");
  store::set_setting(db, "TIKTOK_OPEN_ID", open_id);
  // An empty display name leaves the stored one as it was, while the returned object still carries
  // the empty name.
  if (!name.empty()) store::set_setting(db, "TIKTOK_DISPLAY_NAME", name);
  db.commit();
  return {{"open_id", open_id}, {"display_name", name}};
}

// Fingerprints the creator settings that limit a post. Values are normalized first, so a change in
// letter case or padding of a privacy level, or a missing flag in place of a false one, leaves the
// hash alone. The levels are not sorted, so the same levels in another order hash differently.
std::string tiktok_creator_info_hash(const nlohmann::json& creator_info) {
  // A limit that is not an integer is hashed as null, the same as a missing one.
  const nlohmann::json& max = store::json_member(creator_info, "max_video_post_duration_sec");
  nlohmann::json snapshot = {
      {"creator_username", text(creator_info, "creator_username")},
      {"privacy_level_options", privacy_options(creator_info)},
      {"comment_disabled", store::json_truthy(store::json_member(creator_info, "comment_disabled"))},
      {"duet_disabled", store::json_truthy(store::json_member(creator_info, "duet_disabled"))},
      {"stitch_disabled", store::json_truthy(store::json_member(creator_info, "stitch_disabled"))},
      {"max_video_post_duration_sec", max.is_number_integer() ? max : nlohmann::json(nullptr)},
  };
  const std::string canonical = store::json_dumps(snapshot);
  return text_sha256(canonical);
}

// The folder sits beside the rendered output, one per job: for /out/clip.mp4 and job j1 it is
// /out/, then TIKTOK_REVIEW_FOLDER, then j1. Artifact creation and both validators derive it here,
// so changing the layout makes artifacts of pending reviews fail the containment check.
fs::path tiktok_review_folder(const fs::path& output_path, std::string_view job_id) {
  return detail::resolve_path(detail::resolve_path(output_path).parent_path() / std::string(TIKTOK_REVIEW_FOLDER) /
                              std::string(job_id));
}

// Copies the rendered video to a file named after its SHA-256, so the reviewed bytes stay put when
// the render is later overwritten. Reviewing unchanged content again finds the same name and
// reuses the file, while a new render gets a new name beside the old one.
ReviewArtifact create_tiktok_review_artifact(const fs::path& rendered_path, std::string_view job_id) {
  const fs::path source = detail::resolve_path(rendered_path);
  std::error_code ec;
  if (rendered_path.empty() || !fs::is_regular_file(source, ec)) {
    throw PublishBlocked(std::string(MSG_RENDERED_OUTPUT_MISSING));
  }
  // Size and digest are taken from the source before copying. Everything after is compared with
  // these two values, so a render still being written shows up as a mismatch.
  const std::uint64_t size = size_of(source);
  if (size == 0) throw PublishBlocked(std::string(MSG_RENDERED_OUTPUT_EMPTY));
  const std::string digest = file_sha256(source);
  const fs::path folder = tiktok_review_folder(source, job_id);
  fs::create_directories(folder, ec);
  if (ec) throw PublishError("Could not create the TikTok review folder: " + ec.message());
  std::string suffix = detail::lower_ascii(source.extension().string());
  if (suffix.empty()) suffix = ".mp4";
  const fs::path artifact = folder / (digest + suffix);

  // Size is a quick test for whether an existing artifact can be reused, for example to replace a
  // truncated one. The full hash before returning covers the reused file as well.
  if (!fs::is_regular_file(artifact, ec) || size_of(artifact) != size) {
    // The temporary file lives in the artifact's own folder so the rename stays on one filesystem
    // and replaces the target in one step. The new id in its name keeps two simultaneous copies
    // from writing to the same file.
    const fs::path temporary = folder / ("." + artifact.filename().string() + "." + store::new_id("tmp"));
    try {
      fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
      // Flushed before the rename, so the final name is not given to data that has yet to be
      // handed to the disk.
      fsync_file(temporary);
      if (size_of(temporary) != size || file_sha256(temporary) != digest) {
        throw PublishBlocked("The rendered video changed while it was being reviewed.");
      }
      fs::rename(temporary, artifact);
    } catch (const fs::filesystem_error& error) {
      // Removal uses the error_code overload so that a failed cleanup cannot throw and hide the
      // original error.
      fs::remove(temporary, ec);
      // File system failures become PublishError. The PublishBlocked thrown above for a changed
      // video goes through the catch-all below and keeps its type.
      throw PublishError(std::string("Could not copy the rendered video for review: ") + error.code().message());
    } catch (...) {
      fs::remove(temporary, ec);
      throw;
    }
  }
  if (file_sha256(artifact) != digest) throw PublishBlocked("The reviewed video artifact failed its integrity check.");
  return {artifact, digest, size};
}

// Returns a copy without earlier review data, keeping the job's other request settings. Anything
// but an object, such as null on a job with no request, gives an empty object.
nlohmann::json clear_tiktok_review_request(const nlohmann::json& request) {
  nlohmann::json out = nlohmann::json::object();
  if (!request.is_object()) return out;
  for (auto it = request.begin(); it != request.end(); ++it) {
    const std::string& key = it.key();
    // The prefix test covers review_file_path and review_preview_id alike, but not reviewed_title,
    // where an "e" stands in place of the underscore. A key without the prefix is dropped only
    // when TIKTOK_REVIEW_REQUEST_KEYS lists it, so a new consent field needs adding there.
    if (key.rfind("review_", 0) == 0 || contains(std::vector<std::string>(TIKTOK_REVIEW_REQUEST_KEYS.begin(),
                                                                          TIKTOK_REVIEW_REQUEST_KEYS.end()),
                                                 key)) {
      continue;
    }
    out[key] = it.value();
  }
  return out;
}

// Puts a job back to ready_for_review with its consents removed and the given error recorded. It
// refuses while an upload may have reached TikTok, since a fresh review could then lead to a
// second post of the same clip.
nlohmann::json reset_tiktok_review(store::Db& db, std::string_view job_id, const std::optional<std::string>& error) {
  nlohmann::json job = publish_job_detail(db, job_id);
  const std::string status = text(job, "status");
  if (detail::has_remote_id(job) || status == "uploading" || status == "processing" ||
      status == "remote_state_unknown") {
    throw PublishBlocked("TikTok publish state may already exist remotely; reconcile it before resetting review.");
  }
  // The WHERE clause repeats the state checks because the row may have changed since it was read.
  // COALESCE makes a NULL remote_id count as empty; a plain comparison with '' would not match
  // NULL. When no row matches, the job is returned as it stands.
  update_publish_job(
      db,
      "UPDATE short_publish_jobs SET status = 'ready_for_review', request_json = ?, error = ?, remote_id = NULL, "
      "remote_url = NULL, started_at = NULL, updated_at = ? WHERE id = ? AND platform = 'tiktok' "
      "AND status NOT IN ('published', 'uploading', 'processing', 'remote_state_unknown') "
      "AND COALESCE(remote_id, '') = ''",
      {store::json_dumps(clear_tiktok_review_request(job["request"])), error, store::now_iso(), job_id},
      text(job, "project_id"));
  return publish_job_detail(db, job_id);
}

// Creates the artifact the reviewer will watch and records its path, hash and size under a new
// preview id. Any earlier consent is cleared, and a page loaded before this call holds an old id
// that validate_tiktok_preview refuses.
nlohmann::json prepare_tiktok_review_preview(store::Db& db, std::string_view job_id) {
  nlohmann::json job = publish_job_detail(db, job_id);
  if (text(job, "platform") != "tiktok") throw PublishBlocked(std::string(kOnlyTikTok));
  // A failed or blocked job is reset first, so it can be reviewed again without a separate step.
  // The reset throws if the job may exist remotely, and the status below is read from the job it
  // returns.
  if (text(job, "status") == "failed" || text(job, "status") == "blocked") {
    job = reset_tiktok_review(db, job_id, std::nullopt);
  }
  const std::string status = text(job, "status");
  if (status != "ready_for_review") {
    throw PublishBlocked("TikTok publish job is not reviewable in status=" + status + ".");
  }
  const ReviewArtifact artifact = create_tiktok_review_artifact(text(job, "output_path"), job_id);
  nlohmann::json request = clear_tiktok_review_request(job["request"]);
  request["review_preview_id"] = store::new_id("ttpreview");
  request["review_preview_prepared_at"] = store::now_iso();
  request["review_preview_file_path"] = artifact.path.string();
  request["review_preview_file_sha256"] = artifact.sha256;
  request["review_preview_file_size"] = artifact.size;
  // The status condition keeps this from overwriting the request of a job that left review while
  // the video was being copied and hashed.
  db.execute(
      "UPDATE short_publish_jobs SET request_json = ?, error = NULL, updated_at = ? "
      "WHERE id = ? AND platform = 'tiktok' AND status = 'ready_for_review'",
      {store::json_dumps(request), store::now_iso(), job_id});
  db.commit();
  return publish_job_detail(db, job_id);
}

// Checks that the page being confirmed shows the latest preview and that its file is still the one
// prepared. The returned artifact carries the stored hash and size, which confirmation then binds
// to the consent.
ReviewArtifact validate_tiktok_preview(const nlohmann::json& job, const std::optional<std::string>& preview_id) {
  const nlohmann::json& request = store::json_member(job, "request");
  const std::string stored_id = text(request, "review_preview_id");
  if (!preview_id || preview_id->empty() || stored_id.empty() || *preview_id != stored_id) {
    throw PublishBlocked(std::string(kPreviewChanged));
  }
  const std::string path = text(request, "review_preview_file_path");
  const std::string digest = text(request, "review_preview_file_sha256");
  auto size = integer_of(store::json_member(request, "review_preview_file_size"));
  if (path.empty() || digest.empty() || !size) throw PublishBlocked("TikTok preview is incomplete; reload the review page.");
  const std::string folder = job_review_folder(job);
  const fs::path resolved = detail::resolve_path(path);
  // The stored path must lie below this job's own review folder, and the folder itself is refused
  // too. An edited path, or one from another job, therefore stops here before any file is read.
  if (folder.empty() || !detail::lies_inside(resolved, folder) || resolved == fs::path(folder)) {
    throw PublishBlocked("TikTok preview path is outside its review directory.");
  }
  std::error_code ec;
  // The cheap tests come first, so a file that is missing or has another size is refused without
  // hashing the whole video.
  if (!fs::is_regular_file(resolved, ec) || static_cast<long long>(size_of(resolved)) != *size ||
      file_sha256(resolved) != digest) {
    throw PublishBlocked("TikTok preview video changed; reload and review the video again.");
  }
  return {resolved, digest, static_cast<std::uint64_t>(*size)};
}

// Compares the confirmed review with the job, account and file as they are now, and returns the
// path of the reviewed artifact for upload. With require_unconsumed true it is the check before a
// claim; with false it demands that the claim has already happened.
fs::path validate_tiktok_review_request(store::Db& db, const nlohmann::json& job, bool require_unconsumed) {
  const nlohmann::json& request = store::json_member(job, "request");
  constexpr std::string_view kFresh = "TikTok publish requires a fresh review confirmation.";
  if (!detail::flag(request, "explicit_publish_consent")) throw PublishBlocked(std::string(kFresh));
  if (!detail::flag(request, "music_usage_confirmed")) throw PublishBlocked("TikTok Music Usage Confirmation is missing.");
  if (detail::flag(request, "branded_content") && !detail::flag(request, "branded_content_policy_confirmed")) {
    throw PublishBlocked("TikTok Branded Content Policy confirmation is missing.");
  }
  if (text(request, "review_confirmation_id").empty()) throw PublishBlocked(std::string(kFresh));
  // Confirmation writes null here and the claim writes the time, so a value that parses as a time
  // marks the review as used.
  const bool consumed = store::parse_datetime(text(request, "review_consumed_at")).has_value();
  if (require_unconsumed && consumed) throw PublishBlocked("TikTok review confirmation has already been used.");
  if (!require_unconsumed && !consumed) throw PublishBlocked("TikTok review confirmation was not atomically claimed.");
  auto expires = store::parse_datetime(text(request, "review_expires_at"));
  // A missing or unreadable expiry counts as expired, and so does the exact moment of expiry,
  // because the remaining time must be above zero.
  if (!expires || !(store::seconds_between(store::now_utc(), *expires) > 0)) {
    throw PublishBlocked("TikTok review confirmation expired; review the post again.");
  }
  const std::string title(platform::strip(text(job, "title")));
  // Confirmation wrote the same stripped text to the job's title and to reviewed_title, so any
  // later edit of the title shows up here.
  if (title.empty() || title != text(request, "reviewed_title")) {
    throw PublishBlocked("TikTok post text changed after review; review the post again.");
  }
  if (utf16_length(title) > TIKTOK_POST_TEXT_LIMIT) throw PublishBlocked("TikTok post text exceeds 2200 UTF-16 code units.");
  const std::string privacy = detail::upper_ascii(platform::strip(text(job, "privacy_status")));
  if (privacy.empty() || privacy != detail::upper_ascii(platform::strip(text(request, "reviewed_privacy")))) {
    throw PublishBlocked("TikTok privacy changed after review; review the post again.");
  }
  const std::string reviewed_open_id = text(request, "review_creator_open_id");
  // Compares with the account stored now, not with one fetched from TikTok, so this check makes no
  // network request.
  const std::string stored_open_id = store::get_setting(db, "TIKTOK_OPEN_ID").value_or("");
  if (reviewed_open_id.empty() || stored_open_id.empty()) {
    throw PublishBlocked("TikTok account identity is missing; reconnect and review the post again.");
  }
  if (reviewed_open_id != stored_open_id) {
    throw PublishBlocked("The connected TikTok account changed after review; review the post again.");
  }
  if (text(request, "review_creator_info_hash").empty()) {
    throw PublishBlocked("TikTok creator information was not bound to this review.");
  }
  const std::string path = text(request, "review_file_path");
  if (path.empty()) throw PublishBlocked("TikTok review confirmation has no reviewed video artifact.");
  const std::string folder = job_review_folder(job);
  const fs::path resolved = detail::resolve_path(path);
  if (folder.empty() || !detail::lies_inside(resolved, folder) || resolved == fs::path(folder)) {
    throw PublishBlocked("TikTok reviewed video path is outside its review directory.");
  }
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec)) throw PublishBlocked("The reviewed TikTok video is missing; review the post again.");
  auto size = integer_of(store::json_member(request, "review_file_size"));
  // A missing stored hash reads as empty text and cannot equal a digest, so it is refused like a
  // changed file.
  if (!size || static_cast<long long>(size_of(resolved)) != *size ||
      file_sha256(resolved) != text(request, "review_file_sha256")) {
    throw PublishBlocked("The rendered video changed after it was reviewed. Review it again.");
  }
  return resolved;
}

// Uses up a confirmation and moves the job to uploading in one transaction, so one confirmation
// starts at most one upload. If validation fails, the rollback leaves the job queued and the
// confirmation unused.
ClaimedTikTokJob claim_tiktok_publish_job(store::Db& db, std::string_view job_id) {
  // Commit anything the caller left pending, so the claim's transaction is its own.
  db.commit();
  // Takes the write lock before the job is read. Another connection therefore cannot claim or edit
  // it between validation and the update; it has to wait and then finds the job no longer queued.
  db.begin_immediate();
  try {
    nlohmann::json job = publish_job_detail(db, job_id);
    if (text(job, "platform") != "tiktok" || text(job, "status") != "queued") {
      throw PublishBlocked("TikTok publish job is no longer queued for review-confirmed upload.");
    }
    fs::path artifact = validate_tiktok_review_request(db, job, true);
    nlohmann::json request = job["request"];
    request["review_consumed_at"] = store::now_iso();
    auto changed = db.execute(
        "UPDATE short_publish_jobs SET status = 'uploading', attempts = attempts + 1, started_at = ?, "
        "request_json = ?, error = NULL, updated_at = ? WHERE id = ? AND status = 'queued'",
        {store::now_iso(), store::json_dumps(request), store::now_iso(), job_id});
    if (changed != 1) throw PublishBlocked("TikTok review confirmation could not be claimed atomically.");
    refresh_project_publish_status(db, text(job, "project_id"), false);
    db.commit();
    return {publish_job_detail(db, job_id), artifact};
  } catch (...) {
    db.rollback();
    throw;
  }
}

// Checks the operator's choices against the creator's live settings, binds them to the previewed
// file and queues the job. Choices that can be judged locally are checked before the creator
// query, and the job is not written until every check has passed.
nlohmann::json confirm_tiktok_publish(store::Db& db, platform::HttpTransport& transport, std::string_view job_id,
                                      const TikTokConfirmation& choices) {
  nlohmann::json job = publish_job_detail(db, job_id);
  if (text(job, "platform") != "tiktok") throw PublishBlocked(std::string(kOnlyTikTok));
  const std::string status = text(job, "status");
  if (status != "ready_for_review") {
    throw PublishBlocked("TikTok publish job is not reviewable in status=" + status + ".");
  }
  // A job whose scheduled time lies ahead cannot be confirmed yet, since consent expires after
  // TIKTOK_REVIEW_TTL_MINUTES and could lapse before posting. A job with no readable schedule
  // passes.
  if (auto scheduled = store::parse_datetime(text(job, "scheduled_for"));
      scheduled && store::seconds_between(store::now_utc(), *scheduled) > 0) {
    throw PublishBlocked("TikTokは予約時刻になってから投稿内容を再確認してください。");
  }
  const std::string post_text(platform::strip(choices.post_text));
  if (post_text.empty()) throw PublishBlocked("TikTok post text is required.");
  if (utf16_length(post_text) > TIKTOK_POST_TEXT_LIMIT) {
    throw PublishBlocked("TikTok post text must be 2200 UTF-16 code units or fewer.");
  }
  if (!choices.music_usage_confirmed) {
    throw PublishBlocked("You must agree to TikTok's Music Usage Confirmation before posting.");
  }
  const std::string level = detail::upper_ascii(platform::strip(choices.privacy_level));
  if (level.empty()) throw PublishBlocked("Select a TikTok privacy level before posting.");

  const nlohmann::json info = tiktok_creator_info(db, transport);
  // Taken as soon as the creator data arrives, so the stored time reflects the query and not the
  // later hashing of the video.
  const std::string checked_at = store::now_iso();
  const std::vector<std::string> options = privacy_options(info);
  if (options.empty()) throw PublishBlocked("TikTok did not return any privacy choices for this creator.");
  if (!contains(options, level)) {
    throw PublishBlocked("TikTok creator does not currently allow privacy level " + level + ".");
  }
  if (!setting_truthy(store::get_setting(db, "TIKTOK_APP_AUDITED"))) {
    if (level != "SELF_ONLY") throw PublishBlocked(std::string(kUnaudited));
    // PUBLIC_TO_EVERYONE among the choices is taken as the sign of a public account, so choosing
    // SELF_ONLY is not enough by itself.
    if (contains(options, "PUBLIC_TO_EVERYONE")) throw PublishBlocked(std::string(kAccountPublic));
  }
  auto max_duration = integer_of(store::json_member(info, "max_video_post_duration_sec"));
  if (!max_duration) throw PublishBlocked("TikTok did not return the creator's maximum video duration.");
  const double duration = optional_float(store::json_member(job, "clip_duration_seconds")).value_or(0.0);
  // A missing duration becomes 0.0 and is refused. The negated comparison also catches NaN, and
  // isfinite catches infinity.
  if (!(duration > 0) || !std::isfinite(duration)) throw PublishBlocked("Rendered clip duration is missing or invalid.");
  // A clip exactly at the limit passes: with a limit of 60, 60.0 is accepted and 60.4 is refused.
  if (duration > static_cast<double>(*max_duration)) {
    throw PublishBlocked(
        fmt::format("Rendered clip duration {:.1f}s exceeds TikTok creator limit {}s.", duration, *max_duration));
  }
  // Collects each conflicting choice so that one message names them all, for example "comment,
  // stitch". A feature the creator has disabled matters only if the operator asked for it.
  std::vector<std::string> disabled;
  if (choices.allow_comment && store::json_truthy(store::json_member(info, "comment_disabled"))) {
    disabled.push_back("comment");
  }
  if (choices.allow_duet && store::json_truthy(store::json_member(info, "duet_disabled"))) disabled.push_back("duet");
  if (choices.allow_stitch && store::json_truthy(store::json_member(info, "stitch_disabled"))) {
    disabled.push_back("stitch");
  }
  if (!disabled.empty()) {
    throw PublishBlocked("TikTok creator settings currently disable: " + fmt::format("{}", fmt::join(disabled, ", ")) +
                         ".");
  }
  // This check and the next tie the switch to its details: commercial content needs at least one
  // disclosure type, and a disclosure type needs the switch on.
  if (choices.commercial_content && !choices.brand_organic && !choices.branded_content) {
    throw PublishBlocked("Select Your brand, Branded content, or both for commercial content.");
  }
  if ((choices.brand_organic || choices.branded_content) && !choices.commercial_content) {
    throw PublishBlocked("Enable commercial content before selecting a disclosure type.");
  }
  // Together with the unaudited rule above, which requires SELF_ONLY, this means an unaudited app
  // cannot post branded content at all.
  if (choices.branded_content && level == "SELF_ONLY") {
    throw PublishBlocked("Branded content cannot use SELF_ONLY visibility on TikTok.");
  }
  if (choices.branded_content && !choices.branded_content_policy_confirmed) {
    throw PublishBlocked("You must agree to TikTok's Branded Content Policy before posting branded content.");
  }
  const std::string open_id = store::get_setting(db, "TIKTOK_OPEN_ID").value_or("");
  if (open_id.empty()) throw PublishBlocked("TikTok account identity is missing; reconnect before posting.");
  const ReviewArtifact artifact = validate_tiktok_preview(job, choices.preview_id);

  // One instant serves both the confirmation and its expiry, so they differ by exactly the TTL; 10
  // minutes would give 600 seconds.
  const auto confirmed = store::now_utc();
  // Clearing also drops the preview id, so the same preview cannot be confirmed a second time. It
  // has to come before the new fields are written, or it would remove them.
  nlohmann::json request = clear_tiktok_review_request(job["request"]);
  request["auto_publish"] = false;
  request["post_mode"] = "direct_post";
  request["explicit_publish_consent"] = true;
  request["music_usage_confirmed"] = true;
  request["branded_content_policy_confirmed"] = choices.branded_content_policy_confirmed;
  request["allow_comment"] = choices.allow_comment;
  request["allow_duet"] = choices.allow_duet;
  request["allow_stitch"] = choices.allow_stitch;
  request["commercial_content"] = choices.commercial_content;
  request["brand_organic"] = choices.brand_organic;
  request["branded_content"] = choices.branded_content;
  request["creator_nickname"] = text(info, "creator_nickname");
  request["creator_username"] = text(info, "creator_username");
  request["creator_info_checked_at"] = checked_at;
  request["privacy_options"] = options;
  request["review_confirmation_id"] = store::new_id("ttconfirm");
  request["review_confirmed_at"] = store::utc_iso(confirmed);
  request["review_expires_at"] = store::utc_iso(store::add_seconds(confirmed, TIKTOK_REVIEW_TTL_MINUTES * 60.0));
  request["review_consumed_at"] = nullptr;
  request["review_file_path"] = artifact.path.string();
  request["review_file_sha256"] = artifact.sha256;
  request["review_file_size"] = artifact.size;
  request["reviewed_title"] = post_text;
  request["reviewed_privacy"] = level;
  request["review_creator_open_id"] = open_id;
  request["review_creator_info_hash"] = tiktok_creator_info_hash(info);

  // The status condition lets one of two simultaneous confirmations through; the other changes no
  // row and is refused below. The schedule is cleared because its time has already come.
  const auto changed = update_publish_job(
      db,
      "UPDATE short_publish_jobs SET title = ?, privacy_status = ?, request_json = ?, status = 'queued', "
      "scheduled_for = NULL, error = NULL, updated_at = ? "
      "WHERE id = ? AND platform = 'tiktok' AND status = 'ready_for_review'",
      {post_text, level, store::json_dumps(request), store::now_iso(), job_id}, text(job, "project_id"));
  if (changed != 1) throw PublishBlocked("TikTok publish job changed while it was being reviewed.");
  return publish_job_detail(db, job_id);
}

}  // namespace corvane::shorts
