// The project record: its detail, selection with its publish jobs, status and retry.
#include <algorithm>
#include <filesystem>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/card_matching.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/projects.h"
#include "corvane/shorts/production_owner.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

namespace {

using nlohmann::json;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

constexpr char kDetailSql[] =
    "SELECT p.*, c.title AS candidate_title, c.reason AS candidate_reason, c.twitch_video_id,"
    " c.start_offset_seconds, c.end_offset_seconds, c.source_kind, c.source_clip_id,"
    " v.url AS vod_url, v.title AS vod_title, v.duration_seconds AS vod_duration_seconds,"
    " s.category AS stream_category"
    " FROM short_projects p JOIN short_candidates c ON c.id = p.candidate_id"
    " LEFT JOIN twitch_videos v ON v.video_id = c.twitch_video_id"
    " LEFT JOIN streams s ON s.id = c.stream_id WHERE p.id = ?";

const std::vector<std::string> kDefaultHashtags = {"#切り抜き", "#Shorts"};
constexpr std::array<std::string_view, 3> kYouTubePrivacy = {"public", "private", "unlisted"};
constexpr std::array<std::string_view, 4> kTikTokPrivacy = {"SELF_ONLY", "PUBLIC_TO_EVERYONE", "FOLLOWER_OF_CREATOR",
                                                            "MUTUAL_FOLLOW_FRIENDS"};
// A job's privacy and request are replaced on a repeated selection only in these.
constexpr std::array<std::string_view, 4> kReselectableJobStatuses = {"waiting_render", "ready_for_review", "blocked",
                                                                      "failed"};

std::string joined(std::string_view prefix, std::string_view value) {
  std::string out(prefix);
  out += value;
  return out;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

bool output_ready(const json& project) {
  const std::string output = text_of(store::json_member(project, "output_path"));
  if (output.empty() || text_of(store::json_member(project, "rendered_at")).empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(output, ec);
}

std::string platform_privacy(store::Db& db, const std::string& platform, const SelectionOptions& options) {
  std::string value;
  if (auto it = options.privacy.find(platform); it != options.privacy.end()) value = it->second;
  const bool youtube = platform == "youtube";
  if (platform::strip(value).empty()) {
    auto stored = store::get_setting(db, youtube ? "YOUTUBE_SHORTS_PRIVACY" : "TIKTOK_SHORTS_PRIVACY");
    value = stored && !platform::strip(*stored).empty() ? std::string(platform::strip(*stored))
                                                        : std::string(youtube ? "private" : "SELF_ONLY");
  }
  if (youtube) {
    std::string lowered = detail::lower_ascii(platform::strip(value));
    if (!contains(kYouTubePrivacy, lowered)) {
      throw ShortsError(joined("Unsupported YouTube privacy status: ", value));
    }
    return lowered;
  }
  if (!contains(kTikTokPrivacy, value)) {
    throw ShortsError(joined("Unsupported TikTok privacy status: ", value));
  }
  return value;
}

std::vector<std::string> clean_platforms(const std::vector<std::string>& platforms) {
  std::vector<std::string> out;
  for (const auto& raw : platforms) {
    std::string value = detail::lower_ascii(platform::strip(raw));
    if (value.empty() || std::find(out.begin(), out.end(), value) != out.end()) continue;
    out.push_back(std::move(value));
  }
  return out;
}

json select_in_transaction(store::Db& db, std::string_view candidate_id, const SelectionOptions& options) {
  auto candidate = db.query_one("SELECT * FROM short_candidates WHERE id = ?", {candidate_id});
  if (!candidate) {
    throw ShortsError(joined("Short candidate not found: ", candidate_id));
  }
  const std::string candidate_status = (*candidate)["status"].text_or_null().value_or("");
  if (candidate_status == "rejected" || candidate_status == "superseded") {
    throw ShortsError(joined("Candidate is not selectable in status=", candidate_status));
  }
  const std::string now = store::now_iso();
  const json title = (*candidate)["title"].to_json();
  const json reason = (*candidate)["reason"].to_json();

  auto existing = db.query_one("SELECT * FROM short_projects WHERE candidate_id = ?", {candidate_id});
  std::string project_id;
  bool ready = false;
  if (existing) {
    project_id = (*existing)["id"].as_text();
    ready = output_ready(existing->to_json());
  } else {
    project_id = store::new_id("shortproj");
    db.execute(
        "INSERT INTO short_projects (id, candidate_id, caption_title, caption_text, hashtags_json, status,"
        " selected_at, updated_at, raw_json) VALUES (?, ?, ?, ?, ?, 'selected', ?, ?, ?)",
        {project_id, candidate_id, title, reason, store::json_dumps(kDefaultHashtags), now, now,
         store::json_dumps(json{{"selection_source", "operator"}})});
  }
  if (!existing || (candidate_status != "rendered" && candidate_status != "published")) {
    db.execute("UPDATE short_candidates SET status = 'selected', updated_at = ? WHERE id = ?", {now, candidate_id});
  }

  json handled = json::array();
  for (const auto& name : clean_platforms(options.platforms)) {
    if (!contains(SHORT_PUBLISH_PLATFORMS, name)) throw ShortsError(joined("Unsupported short publish platform: ", name));
    const std::string privacy = platform_privacy(db, name, options);
    const bool auto_publish = options.auto_publish && name != "tiktok";
    const std::string status = ready ? (auto_publish ? "queued" : "ready_for_review") : "waiting_render";
    const std::string request = store::json_dumps(
        json{{"auto_publish", auto_publish}, {"selected_privacy", privacy}, {"selection_source", "operator"}});
    auto job = db.query_one("SELECT id, status FROM short_publish_jobs WHERE project_id = ? AND platform = ?",
                            {project_id, name});
    if (!job) {
      db.execute(
          "INSERT INTO short_publish_jobs (id, project_id, platform, privacy_status, title, description, status,"
          " request_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {store::new_id("publish"), project_id, name, privacy, title, reason, status, request, now, now});
    } else if (contains(kReselectableJobStatuses, (*job)["status"].text_or_null().value_or(""))) {
      db.execute("UPDATE short_publish_jobs SET privacy_status = ?, request_json = ?, updated_at = ? WHERE id = ?",
                 {privacy, request, now, (*job)["id"]});
    } else {
      db.execute("UPDATE short_publish_jobs SET updated_at = ? WHERE id = ?", {now, (*job)["id"]});
    }
    handled.push_back(name);
  }

  json adoptions = json::array();
  for (auto& adoption : record_selected_short_conversation_card_adoptions(db, candidate_id)) {
    adoptions.push_back(std::move(adoption));
  }
  db.commit();
  json out = project_detail(db, project_id);
  out["selected_platforms"] = std::move(handled);
  out["conversation_card_adoptions"] = std::move(adoptions);
  return out;
}

}  // namespace

bool is_final_project_status(std::string_view status) { return contains(FINAL_PROJECT_STATUSES, status); }
bool is_busy_project_status(std::string_view status) { return contains(BUSY_PROJECT_STATUSES, status); }

json project_detail(store::Db& db, std::string_view project_id) {
  auto row = db.query_one(kDetailSql, {project_id});
  if (!row) {
    throw ShortsError(joined("Short project not found: ", project_id));
  }
  json out = row->to_json();
  out["source_media_url_available"] = !text_of(out["source_media_url"]).empty();
  json hashtags = store::json_loads(text_of(out["hashtags_json"]), json::array());
  out["hashtags"] = hashtags.is_array() ? hashtags : json::array();
  json raw = store::json_loads(text_of(out["raw_json"]), json::object());
  out["raw"] = raw.is_object() ? raw : json::object();
  out.erase("source_media_url");
  out.erase("hashtags_json");
  out.erase("raw_json");
  json jobs = json::array();
  for (const auto& job : db.query("SELECT * FROM short_publish_jobs WHERE project_id = ? ORDER BY platform, id",
                                  {project_id})) {
    jobs.push_back(job.to_json());
  }
  out["publish_jobs"] = std::move(jobs);
  return out;
}

json select_candidate(store::Db& db, std::string_view candidate_id, const SelectionOptions& options) {
  try {
    return select_in_transaction(db, candidate_id, options);
  } catch (...) {
    if (db.in_transaction()) db.rollback();
    throw;
  }
}

void set_project_status(store::Db& db, std::string_view project_id, std::string_view status,
                        const std::optional<std::string>& error) {
  db.execute("UPDATE short_projects SET status = ?, error = ?, updated_at = ? WHERE id = ?",
             {status, error, store::now_iso(), project_id});
  db.commit();
}

json queue_project_retry(store::Db& db, std::string_view project_id) {
  json detail = project_detail(db, project_id);
  // A running preparation is left alone: a second one must not start beside it.
  // One whose process is gone is taken back, its half-written files removed.
  if (project_retry_refusal(detail)) return detail;
  if (is_busy_project_status(text_of(detail["status"]))) discard_partial_production(project_id);
  db.execute("UPDATE short_projects SET status = 'selected', error = NULL, updated_at = ? WHERE id = ?",
             {store::now_iso(), project_id});
  db.commit();
  return project_detail(db, project_id);
}

}  // namespace corvane::shorts
