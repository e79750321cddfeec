// The production run of a selected project: Twitch clip, clip media, transcript,
// captions and subtitles, vertical render. Each step skips what an earlier run
// left, so a retry repeats only the missing work.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/platform/clock.h"
#include "corvane/platform/process.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/captions.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/media_tools.h"
#include "corvane/shorts/production_owner.h"
#include "corvane/shorts/projects.h"
#include "corvane/shorts/subtitles.h"
#include "corvane/shorts/transcript_quality.h"
#include "corvane/shorts/transcription.h"
#include "corvane/shorts/vertical_render.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/twitch/clips.h"

namespace corvane::shorts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }
double number_or(const json& value, double fallback) { return value.is_number() ? value.get<double>() : fallback; }

// A stored path alone proves nothing, as the file may have been deleted since. An empty path, a
// folder or a failed lookup counts as not there.
bool file_exists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// An unreadable or malformed file reads as an empty transcript.
json read_transcript(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::ostringstream text;
  text << in.rdbuf();
  json value = store::json_loads(text.str(), json::object());
  return value.is_object() ? value : json::object();
}

// Builds the error text stored on the project: the fixed prefix, then the gate's reasons joined by
// commas. Entries that are not strings are skipped.
std::string gate_failure(const json& quality) {
  std::string reasons;
  for (const auto& reason : store::json_member(quality, "reasons")) {
    if (!reason.is_string()) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons += reason.get<std::string>();
  }
  std::string message = TRANSCRIPT_QUALITY_FAILED_PREFIX;
  message += reasons;
  return message;
}

// A rendered project whose stored transcript no longer passes the gate is blocked.
json recheck_rendered(store::Db& db, std::string_view project_id, json detail) {
  // Published states pass through unchanged; the gate can still hold back a short that is merely
  // rendered.
  if (text_of(detail["status"]) != "rendered") return detail;
  std::string path = text_of(detail["transcript_path"]);
  // A project without a stored path is looked up at the standard place for its id. If no file is
  // there either, nothing can be judged and the project stays rendered.
  if (path.empty()) path = transcript_path(project_id).string();
  if (!file_exists(path)) return detail;
  const json quality = transcript_quality(read_transcript(path));
  if (store::json_truthy(store::json_member(quality, "acceptable"))) return detail;
  set_project_status(db, project_id, "blocked", gate_failure(quality));
  return project_detail(db, project_id);
}

// Stores the render and releases the publish jobs that waited for it. It relies on the calls at
// its end to commit, so the project, its jobs and its candidate change together.
void finish_render(store::Db& db, std::string_view project_id, const std::string& candidate_id,
                   const fs::path& output) {
  const std::string now = store::now_iso();
  db.execute(
      "UPDATE short_projects SET output_path = ?, status = 'rendered', rendered_at = ?, updated_at = ?,"
      " error = NULL WHERE id = ?",
      {output.string(), now, now, project_id});
  for (const auto& job : db.query(
           "SELECT id, platform, request_json FROM short_publish_jobs WHERE project_id = ? AND status = 'waiting_render'",
           {project_id})) {
    const json request = store::json_loads(job["request_json"].text_or_null().value_or(""), json::object());
    const json& automatic = store::json_member(request, "auto_publish");
    // A job is queued for upload only when auto_publish is a real JSON true; the string "true"
    // does not count. TikTok jobs go to ready_for_review whatever the request says.
    const bool queued =
        job["platform"].text_or_null().value_or("") != "tiktok" && automatic.is_boolean() && automatic.get<bool>();
    db.execute("UPDATE short_publish_jobs SET status = ?, error = NULL, updated_at = ? WHERE id = ?",
               {queued ? "queued" : "ready_for_review", now, job["id"]});
  }
  db.execute("UPDATE short_candidates SET status = 'rendered', updated_at = ? WHERE id = ?", {now, candidate_id});
  // Both resolutions commit: the render's writes go with the first.
  store::resolve_missing(db, SHORTS_FFMPEG_MISSING_NAME, LOCAL_MEDIA_TOOL_SOURCE);
  store::resolve_missing(db, SHORTS_TRANSCRIPTION_TOOL_MISSING_NAME, LOCAL_MEDIA_TOOL_SOURCE);
}

// Runs the steps in the order their results are needed: clip, media, transcript, subtitles,
// render. It catches nothing itself; prepare_project turns an exception into a blocked or failed
// status.
void produce(store::Db& db, platform::HttpTransport& transport, std::string_view project_id) {
  ensure_project_clip(db, transport, project_id);
  json detail = ensure_project_media(db, transport, project_id);
  const fs::path source = text_of(detail["source_media_path"]);
  fs::path aside = source;
  // Gives a neighbour of the source file: abc.mp4 is paired with abc.unreadable.mp4 for media that
  // cannot be read.
  aside.replace_extension(".unreadable.mp4");
  const auto probed = check_downloaded_media(db, source, aside, "retry");

  set_project_status(db, project_id, "transcribing", std::nullopt);
  const json transcript = transcribe_media(db, project_id, source);

  // Read again because the steps so far have changed the project's rows, and the captions and the
  // render work from this copy.
  detail = project_detail(db, project_id);
  const json metadata = caption_metadata(db, detail, transcript);
  json segments = store::json_member(transcript, "segments");
  // A missing offset counts as 0. An interval of 120 to 150 gives 30; a result of 0 or less is not
  // used as the clip length below.
  const double length = number_or(detail["end_offset_seconds"], 0.0) - number_or(detail["start_offset_seconds"], 0.0);
  const std::string override_text = text_of(detail["subtitle_override_text"]);
  // The override replaces the spoken segments for the subtitles alone; the captions above were
  // still made from the transcript.
  if (!override_text.empty()) segments = override_subtitle_segments(override_text, length);
  // Subtitles end with the clip: its own length when ffprobe told it, else the interval's.
  std::optional<double> clip_seconds;
  if (probed && probed->duration) {
    clip_seconds = probed->duration;
  } else if (length > 0) {
    clip_seconds = length;
  }
  const fs::path subtitles =
      write_ass_subtitles(project_id, segments.is_array() ? segments : json::array(), clip_seconds);
  // Stored before the render starts, so captions and subtitle path are already kept if the render
  // fails.
  update_project_metadata(db, project_id, metadata, transcript, subtitles.string());

  set_project_status(db, project_id, "rendering", std::nullopt);
  std::string layout = text_of(detail["layout_mode"]);
  if (layout.empty()) layout = DEFAULT_LAYOUT_MODE;
  const fs::path output = render_vertical_short(db, project_id, source, subtitles, layout);
  finish_render(db, project_id, text_of(detail["candidate_id"]), output);
}

}  // namespace

// Asks for the download addresses until the clip has one, and throws ShortsBlocked when the tries
// run out. An attempts value of 0 or less still makes one try.
json wait_for_twitch_clip_download(store::Db& db, platform::HttpTransport& transport, std::string_view clip_id,
                                   int attempts, double interval_seconds) {
  const std::string id(clip_id);
  const int tries = std::max(1, attempts);
  for (int attempt = 1; attempt <= tries; ++attempt) {
    json entries = json::array();
    try {
      entries = twitch::get_clip_downloads(db, transport, {id});
    } catch (const twitch::TwitchError& error) {
      // This phrase means the clip has no download yet, so the loop goes on to the next try.
      // Another Twitch error would not pass by waiting and blocks the project at once.
      if (std::string_view(error.what()).find(twitch::NO_DOWNLOADABLE_CLIPS_PHRASE) == std::string_view::npos) {
        throw ShortsBlocked(error.what());
      }
    }
    for (const auto& entry : entries) {
      if (text_of(store::json_member(entry, "clip_id")) != id) continue;
      // An entry without an address in either format is treated like a clip still in processing.
      if (!text_of(store::json_member(entry, "portrait_download_url")).empty() ||
          !text_of(store::json_member(entry, "landscape_download_url")).empty()) {
        return entry;
      }
    }
    // There is no wait after the last try: three attempts with an interval of 10 seconds sleep
    // twice, 20 seconds in all.
    if (attempt < tries) platform::sleep_seconds(std::max(0.0, interval_seconds));
  }
  throw ShortsBlocked(std::string(MSG_CLIP_STILL_PROCESSING));
}

// Gives the project a Twitch clip id, either from a clip already stored or by creating one from
// the VOD. The id is committed right away, so a retry after a later failure does not create a
// second clip.
json ensure_project_clip(store::Db& db, platform::HttpTransport& transport, std::string_view project_id) {
  json detail = project_detail(db, project_id);
  if (!text_of(detail["twitch_clip_id"]).empty()) return detail;
  std::string clip_id;
  std::string edit_url;
  const std::string source_clip = text_of(detail["source_clip_id"]);
  std::optional<store::Row> clip;
  if (!source_clip.empty()) {
    clip = db.query_one("SELECT platform_clip_id, url FROM clips WHERE id = ?", {source_clip});
  }
  // A source clip id with no matching row falls through to the creation of a new clip.
  if (clip) {
    clip_id = (*clip)["platform_clip_id"].text_or_null().value_or("");
    edit_url = (*clip)["url"].text_or_null().value_or("");
  } else {
    const double start = number_or(detail["start_offset_seconds"], 0.0);
    const double end = number_or(detail["end_offset_seconds"], 0.0);
    twitch::ClipFromVodRequest request;
    request.vod_id = text_of(detail["twitch_video_id"]);
    // The request names the end of the clip and its length, not its start: an interval of 100 to
    // 130 asks for offset 130 and duration 30.
    request.vod_offset = end;
    // Keeps the length within 5 to 60 seconds even when the stored offsets are missing or wrong: 3
    // becomes 5 and 75 becomes 60.
    request.duration = std::clamp(end - start, 5.0, 60.0);
    request.title = text_of(detail["caption_title"]);
    // The title falls back from caption to candidate title to a fixed text, so the request does
    // not go out with a blank one.
    if (platform::strip(request.title).empty()) request.title = text_of(detail["candidate_title"]);
    if (platform::strip(request.title).empty()) request.title = "Selected short";
    json created;
    try {
      created = twitch::create_clip_from_vod(db, transport, request);
    } catch (const twitch::TwitchError& error) {
      throw ShortsBlocked(error.what());
    }
    clip_id = text_of(store::json_member(created, "id"));
    edit_url = text_of(store::json_member(created, "edit_url"));
  }
  // An empty id is stored as NULL, so the project still counts as having no clip, and
  // ensure_project_media then stops with a clear message.
  db.execute("UPDATE short_projects SET twitch_clip_id = ?, twitch_edit_url = ?, updated_at = ? WHERE id = ?",
             {clip_id.empty() ? store::Value() : store::Value(clip_id),
              edit_url.empty() ? store::Value() : store::Value(edit_url), store::now_iso(), project_id});
  db.commit();
  return project_detail(db, project_id);
}

// Needs the clip id that ensure_project_clip stores. It downloads when the recorded file is
// absent, so a deleted source file is fetched again.
json ensure_project_media(store::Db& db, platform::HttpTransport& transport, std::string_view project_id) {
  json detail = project_detail(db, project_id);
  if (file_exists(text_of(detail["source_media_path"]))) return detail;
  const std::string clip_id = text_of(detail["twitch_clip_id"]);
  if (clip_id.empty()) throw ShortsBlocked("Twitch clip id is unavailable for media download.");
  const json entry = wait_for_twitch_clip_download(db, transport, clip_id);
  // Portrait comes first, being closer to the vertical result; landscape serves when there is no
  // portrait address.
  std::string address = text_of(store::json_member(entry, "portrait_download_url"));
  if (address.empty()) address = text_of(store::json_member(entry, "landscape_download_url"));
  // The id becomes a file name below, so it is checked before the path is built.
  check_file_id(project_id);
  const fs::path folder = fs::path(SHORTS_ROOT) / "source";
  fs::create_directories(folder);
  std::string name(project_id);
  name += ".mp4";
  const fs::path destination = folder / name;
  download_binary(transport, address, destination);
  const std::string now = store::now_iso();
  // The path is recorded after the download has returned, so a failed download does not leave a
  // path that a retry would trust.
  db.execute(
      "UPDATE short_projects SET source_media_url = ?, source_media_path = ?, status = 'downloaded',"
      " prepared_at = ?, updated_at = ?, error = NULL WHERE id = ?",
      {address, destination.string(), now, now, project_id});
  db.commit();
  return project_detail(db, project_id);
}

// Claims one selected project, produces it and returns its new detail. Production errors end up in
// the project's status and error, not with the caller, so a batch can go on to the next project.
json prepare_project(store::Db& db, platform::HttpTransport& transport, std::string_view project_id) {
  json detail = project_detail(db, project_id);
  if (is_final_project_status(text_of(detail["status"]))) return recheck_rendered(db, project_id, std::move(detail));

  // The claim is the status test inside the update: when two runs try the same project, one
  // changes the row and the other gets a count of 0. The commit makes the claim visible before the
  // long work begins.
  const auto claimed = db.execute(
      "UPDATE short_projects SET status = 'preparing', error = NULL, updated_at = ? WHERE id = ? AND status = 'selected'",
      {store::now_iso(), project_id});
  db.commit();
  if (claimed == 0) return detail;

  // An interrupt leaves the record: the project then names a process that is gone,
  // and the tools it had running, which whoever takes the project back ends.
  record_production_owner(project_id);
  {
    // The watch reports each program started while it lives. It sits in its own block so that it
    // ends before the owner record is cleared. The id is copied into the callback, which then does
    // not depend on the caller's text.
    platform::StartedProgramWatch tools([id = std::string(project_id)](pid_t pid) { record_production_tool(id, pid); });
    try {
      produce(db, transport, project_id);
    } catch (const ShortsBlocked& error) {
      set_project_status(db, project_id, "blocked", std::string(error.what()));
    } catch (const std::exception& error) {
      set_project_status(db, project_id, "failed", std::string(error.what()));
    }
  }
  clear_production_owner(project_id);
  return project_detail(db, project_id);
}

// Works through the oldest selections first, with the id deciding between equal times. A limit of
// 0 or less still takes one project. Each project is claimed again in prepare_project, so one
// taken by another run since the query is not produced twice.
json process_selected_projects(store::Db& db, platform::HttpTransport& transport, int limit) {
  json out = json::array();
  for (const auto& row : db.query("SELECT id FROM short_projects WHERE status = 'selected'"
                                  " ORDER BY selected_at, id LIMIT ?",
                                  {std::max(1, limit)})) {
    out.push_back(prepare_project(db, transport, row["id"].as_text()));
  }
  return out;
}

json retry_project(store::Db& db, platform::HttpTransport& transport, std::string_view project_id) {
  // This has to come first, since prepare_project claims nothing but a selected project. If
  // queueing throws, no work is started.
  queue_project_retry(db, project_id);
  return prepare_project(db, transport, project_id);
}

// Rebuilds the title and caption from the candidate and the default rules, discarding edits made
// to them. Saving goes through update_project_publish_metadata, so the same status checks, locks
// and length limits apply as for a manual edit.
json reset_project_publish_metadata(store::Db& db, std::string_view project_id) {
  const json detail = project_detail(db, project_id);
  std::string title = text_of(detail["candidate_title"]);
  if (platform::strip(title).empty()) title = FALLBACK_SHORT_TITLE;
  json hashtags = detail["hashtags"];
  // Existing hashtags are kept; the defaults for the stream's category step in when the list is
  // empty or not an array.
  if (!hashtags.is_array() || hashtags.empty()) hashtags = default_hashtags(text_of(detail["stream_category"]));
  return update_project_publish_metadata(db, project_id, title, default_publish_caption(detail), hashtags,
                                         "rules-regenerated");
}

}  // namespace corvane::shorts
