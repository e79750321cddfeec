// The publish job record: detail, guarded update, project derivation, schedules.
#include "corvane/shorts/publish_jobs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"

namespace corvane::shorts {

namespace fs = std::filesystem;

namespace detail {

// Never throws for a wrong shape: a value that is no map, a missing key, null or a number all read
// as empty text.
std::string text(const nlohmann::json& map, std::string_view key) {
  if (!map.is_object()) return "";
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Strict on purpose of type: the text "true" or the number 1 reads as false here, unlike in
// truthy.
bool flag(const nlohmann::json& map, std::string_view key) {
  if (!map.is_object()) return false;
  auto it = map.find(key);
  return it != map.end() && it->is_boolean() && it->get<bool>();
}

bool has_remote_id(const nlohmann::json& job) { return !text(job, "remote_id").empty(); }

bool is_remote_locked(std::string_view status) {
  return std::find(REMOTE_LOCKED_PUBLISH_STATUSES.begin(), REMOTE_LOCKED_PUBLISH_STATUSES.end(), status) !=
         REMOTE_LOCKED_PUBLISH_STATUSES.end();
}

// Changes only the bytes a to z, so multi-byte UTF-8 characters pass through untouched and the
// locale plays no part.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Follows links for the part of the path that exists and keeps a missing tail, so it also works
// for files not written yet. File system errors fall back to tidying the path as text instead of
// throwing.
fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

// Compares whole path components, so "/a/bc" is not inside "/a/b", while a folder counts as inside
// itself. It does not touch the disk, so both paths should be resolved beforehand.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A folder written with a trailing slash ends in an empty component, which must not be
    // compared.
    if (f->empty()) continue;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace detail

namespace {

using detail::text;

// Job columns without request_json and response_json.
constexpr char kDetailSql[] =
    "SELECT j.id, j.project_id, j.platform, j.privacy_status, j.title, j.description, j.status, "
    "j.scheduled_for, j.remote_id, j.remote_url, j.attempts, j.error, j.created_at, j.started_at, "
    "j.published_at, j.updated_at, j.request_json, j.response_json, p.output_path, p.candidate_id, "
    "c.start_offset_seconds, c.end_offset_seconds "
    "FROM short_publish_jobs j LEFT JOIN short_projects p ON p.id = j.project_id "
    "LEFT JOIN short_candidates c ON c.id = p.candidate_id WHERE j.id = ?";

// Null, unreadable JSON and JSON of another type all become an empty map, so one damaged column
// does not make the job unreadable.
nlohmann::json decode_map(const store::Value& value) {
  if (!value.is_text()) return nlohmann::json::object();
  nlohmann::json parsed = store::json_loads(value.as_text(), nlohmann::json::object());
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

// Drops empty and repeated statuses and keeps the order. The result may be empty, which update_job
// treats as "no status allows this write".
std::vector<std::string> clean_expected(const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  for (const auto& status : expected) {
    if (status.empty() || std::find(out.begin(), out.end(), status) != out.end()) continue;
    out.push_back(status);
  }
  return out;
}

// 3 gives "?, ?, ?". Zero gives empty text, so the caller has to leave out the IN clause itself.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

std::string lower_local(std::string_view text) { return detail::lower_ascii(text); }

// High half first: the byte 0xAF becomes "af", so a 32-byte digest gives 64 characters.
std::string hex_of(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

// Accepts the same words as setting_truthy, but from JSON. The integer 1 is on and 2 is off; a
// fractional number such as 1.0 is off, as are null, lists and maps.
bool truthy(const nlohmann::json& value) {
  std::string written;
  if (value.is_string()) {
    written = value.get<std::string>();
  } else if (value.is_boolean()) {
    written = value.get<bool>() ? "true" : "false";
  } else if (value.is_number_integer()) {
    written = std::to_string(value.get<long long>());
  } else {
    return false;
  }
  std::string t = lower_local(platform::strip(written));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PublishError("Could not read file for hashing: " + path.string());
  // Owned by the pointer so that the throws below release it too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw PublishError("SHA-256 is not available.");
  }
  std::vector<char> block(1048576);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::streamsize got = in.gcount();
    // The last read usually comes up short and marks the stream as ended, yet its bytes still
    // count, so they are hashed before the loop tests the stream again.
    if (got > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
  }
  // Reaching the end also leaves the stream in a failed state; only bad() tells a real read error
  // from that.
  if (in.bad()) throw PublishError("Could not read file for hashing: " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex_of(digest, length);
}

std::string text_sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw PublishError("SHA-256 is not available.");
  }
  return hex_of(digest, length);
}

// Joins the job with its project and candidate. The joins are outer ones, so a job whose project
// or candidate is gone still gives a detail, with null in those columns.
nlohmann::json publish_job_detail(store::Db& db, std::string_view job_id) {
  auto row = db.query_one(kDetailSql, {job_id});
  if (!row) throw PublishError("Short publish job not found: " + std::string(job_id));
  nlohmann::json detail = nlohmann::json::object();
  for (std::size_t i = 0; i < row->size(); ++i) {
    const std::string& column = row->columns()[i];
    // The raw texts stay out of the detail; they are added below as the decoded maps "request" and
    // "response".
    if (column == "request_json" || column == "response_json") continue;
    detail[column] = (*row)[i].to_json();
  }
  detail["request"] = decode_map((*row)["request_json"]);
  nlohmann::json response = decode_map((*row)["response_json"]);
  if (response.contains("youtube_resumable_upload_url")) {
    // The real session address does not leave through the detail. Writing this response map back
    // to the job would therefore store the mask in place of the address.
    response["youtube_resumable_upload_url"] = UPLOAD_SESSION_MASK;
  }
  detail["response"] = std::move(response);
  auto start = (*row)["start_offset_seconds"].is_null() ? std::nullopt
                                                          : std::optional<double>((*row)["start_offset_seconds"].as_double());
  auto end = (*row)["end_offset_seconds"].is_null() ? std::nullopt
                                                      : std::optional<double>((*row)["end_offset_seconds"].as_double());
  // Offsets 12.5 and 42.0 give 29.5. If either is missing the duration is null, not 0.
  detail["clip_duration_seconds"] = start && end ? nlohmann::json(*end - *start) : nlohmann::json(nullptr);
  return detail;
}

// Builds one guarded UPDATE and refreshes the project in the same transaction, so job and project
// change together or not at all. The fresh detail is returned even when the guard matched nothing,
// so callers must read its status to learn whether the write took place.
nlohmann::json update_job(store::Db& db, std::string_view job_id, std::string_view status,
                          const std::optional<std::string>& error, const JobUpdate& update) {
  std::vector<std::string> expected;
  if (update.expected) {
    expected = clean_expected(*update.expected);
    // A list that was given but holds no usable status allows no write. A list not given at all
    // means the write is not tied to a status.
    if (expected.empty()) return publish_job_detail(db, job_id);
  }
  try {
    const std::string now = store::now_iso();
    std::string sql = "UPDATE short_publish_jobs SET status = ?, error = ?, updated_at = ?";
    // The values are bound by position, so each part added to the SQL below must append its value
    // in the same order.
    std::vector<store::Value> params{std::string(status), error, now};
    if (update.reply) {
      sql += ", response_json = ?";
      params.emplace_back(store::json_dumps(update.reply->is_object() ? *update.reply : nlohmann::json::object()));
    }
    if (update.remote_id) {
      sql += ", remote_id = ?";
      params.emplace_back(*update.remote_id);
    }
    if (update.remote_url) {
      sql += ", remote_url = ?";
      params.emplace_back(*update.remote_url);
    }
    if (update.published) {
      // Keeps the first publication time when a job is marked published again; null and empty text
      // both count as not set.
      sql += ", published_at = COALESCE(NULLIF(published_at, ''), ?)";
      params.emplace_back(now);
    }
    sql += " WHERE id = ?";
    params.emplace_back(std::string(job_id));
    // A published job can be written again as published, but never moved to another status here.
    if (status != "published") sql += " AND status <> 'published'";
    if (!expected.empty()) {
      sql += " AND status IN (" + placeholders(expected.size()) + ")";
      for (const auto& s : expected) params.emplace_back(s);
    }
    if (db.execute(sql, store::Params(params)) > 0) {
      auto project = db.query_value("SELECT project_id FROM short_publish_jobs WHERE id = ?", {job_id});
      // Passes false because the commit below has to cover both writes.
      if (project.is_text()) refresh_project_publish_status(db, project.as_text(), false);
    }
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  return publish_job_detail(db, job_id);
}

// For callers with their own UPDATE text. The count returned tells whether its conditions matched;
// at 0 the project is not refreshed, though the transaction is still committed.
std::int64_t update_publish_job(store::Db& db, std::string_view sql, std::initializer_list<store::Value> params,
                                std::string_view project_id) {
  try {
    const std::int64_t changed = db.execute(sql, params);
    if (changed > 0) refresh_project_publish_status(db, project_id, false);
    db.commit();
    return changed;
  } catch (...) {
    db.rollback();
    throw;
  }
}

// Derives the project's status from the set of its jobs' statuses, where the first matching case
// below wins. Returns whether a project or candidate row was changed; with `commit` false the
// caller has to commit.
bool refresh_project_publish_status(store::Db& db, std::string_view project_id, bool commit) {
  auto project = db.query_one(
      "SELECT status, error, rendered_at, output_path, candidate_id FROM short_projects WHERE id = ?", {project_id});
  if (!project) return false;
  auto rendered = (*project)["rendered_at"].text_or_null();
  auto output = (*project)["output_path"].text_or_null();
  // A project without a finished render keeps the status it has, whatever its jobs say.
  if (!rendered || rendered->empty() || !output || output->empty()) return false;
  std::set<std::string> statuses;
  for (const auto& row : db.query("SELECT status FROM short_publish_jobs WHERE project_id = ?", {project_id})) {
    statuses.insert(row[0].is_text() ? row[0].as_text() : std::string());
  }
  if (statuses.empty()) return false;
  auto holds = [&](std::initializer_list<std::string_view> any) {
    for (auto s : any) {
      if (statuses.count(std::string(s)) > 0) return true;
    }
    return false;
  };
  const std::string current = (*project)["status"].is_text() ? (*project)["status"].as_text() : std::string();
  // Stays as it is when no case below matches. `error` starts empty, so an old message is cleared
  // unless a case sets a new one.
  std::string next = current;
  std::optional<std::string> error;
  if (statuses.size() == 1 && *statuses.begin() == "published") {
    // Only when every job is published; a single other status leads to one of the cases below.
    next = "published";
  } else if (holds({"queued", "uploading", "processing"})) {
    // Work under way comes before results: one published and one queued job give "publishing", not
    // "partially_published".
    next = "publishing";
  } else if (holds({"published"})) {
    // Published plus failed gives this status with an error text; published plus scheduled gives
    // it without one, as nothing needs attention yet.
    next = "partially_published";
    if (holds({"failed", "blocked", "remote_state_unknown"})) {
      error = "At least one destination is published; another destination requires attention.";
    }
  } else if (holds({"failed", "blocked", "remote_state_unknown"})) {
    next = "blocked";
    error = "A selected publish destination requires operator attention.";
  } else if (holds({"scheduled", "waiting_render", "ready_for_review"})) {
    next = "rendered";
  }
  bool changed = false;
  // Writes only on a real difference, so a refresh that finds nothing new leaves updated_at alone
  // and returns false.
  if (next != current || error != (*project)["error"].text_or_null()) {
    changed = db.execute("UPDATE short_projects SET status = ?, error = ?, updated_at = ? WHERE id = ?",
                         {next, error, store::now_iso(), project_id}) > 0;
  }
  // One published destination is enough for the candidate, even while the project is only
  // partially published.
  if (holds({"published"})) {
    auto candidate = (*project)["candidate_id"].text_or_null();
    if (candidate) {
      // IS NOT also matches a null status, which <> would pass over.
      changed |= db.execute("UPDATE short_candidates SET status = 'published', updated_at = ? "
                            "WHERE id = ? AND status IS NOT 'published'",
                            {store::now_iso(), *candidate}) > 0;
    }
  }
  if (commit) db.commit();
  return changed;
}

// Collects all projects into one commit, so each refresh is told not to commit by itself.
void refresh_project_publish_statuses(store::Db& db) {
  for (const auto& row : db.query("SELECT DISTINCT project_id FROM short_publish_jobs ORDER BY project_id")) {
    if (row[0].is_text()) refresh_project_publish_status(db, row[0].as_text(), false);
  }
  db.commit();
}

// Works on a copy and stores nothing; the caller has to save the result for the review to be
// cleared.
nlohmann::json clear_youtube_review_request(const nlohmann::json& request) {
  nlohmann::json out = request.is_object() ? request : nlohmann::json::object();
  for (auto key : YOUTUBE_REVIEW_REQUEST_KEYS) out.erase(std::string(key));
  return out;
}

// Turns the text into the UTC form the jobs store. No value and blank text both give none, and the
// caller decides whether that is allowed.
std::optional<std::string> normalize_publish_schedule(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string trimmed(platform::strip(*value));
  if (trimmed.empty()) return std::nullopt;
  auto parsed = store::parse_iso(trimmed);
  if (!parsed) throw PublishBlocked("投稿予約日時の形式が正しくありません。");
  store::Instant instant = *parsed;
  if (instant.is_naive()) {
    // Local wall time: find the offset in force at that wall time (two steps
    // settle it across a change of offset).
    int offset = store::local_offset_seconds_at(instant.micros);
    offset = store::local_offset_seconds_at(instant.micros - static_cast<std::int64_t>(offset) * 1000000);
    // A wall time of 09:00 at an offset of 32400 seconds becomes 00:00 UTC. A time that names its
    // own offset skips this block.
    instant = store::from_epoch_micros(instant.micros - static_cast<std::int64_t>(offset) * 1000000, 0);
  }
  const std::string when = store::utc_iso(instant);
  const std::string now = store::now_iso();
  // Compares texts, which works because both are in the same UTC form, where text order is time
  // order. A time equal to now is refused as well.
  if (when <= now) throw PublishBlocked(std::string(MSG_SCHEDULE_NOT_IN_FUTURE));
  auto when_instant = store::parse_iso(when);
  auto now_instant = store::parse_iso(now);
  if (store::seconds_between(*now_instant, *when_instant) > PUBLISH_SCHEDULE_MAX_DAYS * 86400.0) {
    throw PublishBlocked("投稿予約は365日以内を指定してください。");
  }
  return when;
}

namespace {

// Writes a new schedule (or none) with the status it implies; every refusal comes
// before the write, so a refused change leaves the job as it was.
nlohmann::json write_publish_schedule(store::Db& db, const nlohmann::json& job, std::string_view job_id,
                                      const std::optional<std::string>& when) {
  const std::string status = text(job, "status");
  const bool consent = detail::flag(job["request"], "explicit_publish_consent");
  std::string next = status;
  // Any change of time sends a TikTok job back to review, consent or not.
  if (text(job, "platform") == "tiktok") {
    next = "ready_for_review";
  } else if (when) {
    // Without consent, or in another status, the time is stored but the status stays, so setting a
    // time alone never releases a job.
    if ((status == "queued" || status == "scheduled") && consent) next = "scheduled";
  } else if (status == "scheduled") {
    // Clearing the time of a job with consent releases it at once; without consent it has to be
    // reviewed.
    next = consent ? "queued" : "ready_for_review";
  }
  // Guarded on the status read above, so a job claimed meanwhile is left alone.
  db.execute("UPDATE short_publish_jobs SET scheduled_for = ?, status = ?, error = NULL, updated_at = ? "
             "WHERE id = ? AND status = ? AND COALESCE(remote_id, '') = ''",
             {when, next, store::now_iso(), job_id, status});
  db.commit();
  // Read again after the write, so when the guard matched nothing the caller sees what the job has
  // become.
  return publish_job_detail(db, job_id);
}

// The shared gate for setting and clearing a time. Either a remote id or a locked status is enough
// to refuse.
nlohmann::json schedulable_job(store::Db& db, std::string_view job_id) {
  nlohmann::json job = publish_job_detail(db, job_id);
  if (detail::has_remote_id(job) || detail::is_remote_locked(text(job, "status"))) {
    throw PublishBlocked("リモート投稿が始まったジョブの予約日時は変更できません。");
  }
  return job;
}

}  // namespace

// Blank text is refused here instead of clearing the time; clear_publish_schedule is the way to do
// that.
nlohmann::json schedule_publish_job(store::Db& db, std::string_view job_id, std::string_view schedule) {
  const nlohmann::json job = schedulable_job(db, job_id);
  const auto when = normalize_publish_schedule(std::string(schedule));
  if (!when) throw PublishBlocked(std::string(MSG_SCHEDULE_MISSING));
  return write_publish_schedule(db, job, job_id, when);
}

nlohmann::json clear_publish_schedule(store::Db& db, std::string_view job_id) {
  return write_publish_schedule(db, schedulable_job(db, job_id), job_id, std::nullopt);
}

long long promote_due_youtube_jobs(store::Db& db) {
  // Moves all due jobs in one statement and leaves scheduled_for in place. The time is compared as
  // text, which relies on the UTC form normalize_publish_schedule produces. Jobs that already have
  // a remote id are left out so they are not uploaded twice.
  auto changed = db.execute(
      "UPDATE short_publish_jobs SET status = 'queued', error = NULL, updated_at = ? "
      "WHERE platform = 'youtube' AND status = 'scheduled' AND scheduled_for IS NOT NULL "
      "AND scheduled_for <= ? AND COALESCE(remote_id, '') = ''",
      {store::now_iso(), store::now_iso()});
  db.commit();
  return std::max<long long>(0, changed);
}

}  // namespace corvane::shorts
