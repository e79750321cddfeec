// The streamer's edits of a project: interval, layout and subtitle text before a
// new render, and the publish metadata of a rendered short.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/candidate_signals.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/projects.h"
#include "corvane/shorts/subtitles.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

namespace {

using nlohmann::json;

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Accepts a JSON number or a string holding one, so offsets typed into a form work too. Blank text
// and other types give nothing.
std::optional<double> number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text(platform::strip(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "12.5" passes and "12.5s" does not. strtod also reads "inf"
  // and "nan", so callers have to test for finite values themselves.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return parsed;
}

// The tolerance is relative to the larger value: around 120 seconds it is about 0.00000012, enough
// to absorb rounding from storage and text. Against 0 only an exact 0 matches.
bool close_enough(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b)); }

std::string line_feeds(std::string_view text) { return platform::unify_line_ends(text); }

// Each line's runs of blanks and tabs collapsed and the line trimmed; the whole trimmed.
std::string normalize_description(std::string_view text) {
  const std::string unified = line_feeds(text);
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // The bound includes the size itself, so a text that ends in a line feed still yields its last,
  // empty line. The step to stop + 1 then passes the size and ends the loop.
  while (start <= unified.size()) {
    std::size_t stop = unified.find('\n', start);
    if (stop == std::string::npos) stop = unified.size();
    std::string line;
    bool blank = false;
    for (std::size_t i = start; i < stop; ++i) {
      const char c = unified[i];
      if (c == ' ' || c == '\t') {
        blank = true;
        continue;
      }
      // The single space is written when the next visible character arrives, which drops blanks at
      // both ends of a line: "  a \t b  " becomes "a b".
      if (blank && !line.empty()) line += ' ';
      blank = false;
      line += c;
    }
    if (!first) out += '\n';
    out += std::string(platform::strip(line));
    first = false;
    start = stop + 1;
  }
  // Trimming the whole removes empty lines at the start and end, while those between paragraphs
  // stay.
  return std::string(platform::strip(out));
}

// Splits at ASCII commas, ideographic commas and Unicode spaces, decoding one code point at a time
// so that multibyte characters stay whole. Empty pieces are skipped: "a,, b、c" gives a, b and c.
std::vector<std::string> hashtag_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  auto flush = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    // The string was moved from, so it is cleared to a known empty state before it is used again.
    current.clear();
  };
  while (pos < text.size()) {
    const std::size_t before = pos;
    const char32_t cp = platform::decode_utf8(text, pos);
    if (cp == U',' || cp == U'、' || platform::is_space(cp)) {
      flush();
    } else {
      current.append(text.substr(before, pos - before));
    }
  }
  flush();
  return out;
}

// Removes Unicode spaces as well as ASCII ones, copying the original bytes of each code point that
// is kept.
std::string without_space(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t before = pos;
    const char32_t cp = platform::decode_utf8(text, pos);
    if (!platform::is_space(cp)) out.append(text.substr(before, pos - before));
  }
  return out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

// Turns a string or an array into a list of tags that start with #, without spaces or repeats, in
// the order given. A string is split into pieces, but an array item stays one tag: "big win" as an
// item becomes #bigwin. Other input types give an empty list.
std::vector<std::string> publish_hashtags(const json& hashtags) {
  std::vector<std::string> raw;
  if (hashtags.is_string()) {
    raw = hashtag_pieces(hashtags.get<std::string>());
  } else if (hashtags.is_array()) {
    for (const auto& item : hashtags) {
      if (item.is_string()) {
        raw.push_back(item.get<std::string>());
      } else if (item.is_number()) {
        // A number such as 2024 is taken as its JSON text and becomes #2024.
        raw.push_back(item.dump());
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& value : raw) {
    std::string tag = without_space(value);
    if (tag.rfind('#', 0) != 0) tag.insert(tag.begin(), '#');
    // An empty value has become a lone # by now, which is one code point long and no tag.
    if (platform::code_point_length(tag) <= 1) continue;
    // Comparing after the # was added makes "win" and "#win" the same tag. Letter case counts, so
    // #Win and #win are both kept.
    if (std::find(out.begin(), out.end(), tag) != out.end()) continue;
    out.push_back(std::move(tag));
    // The limit counts accepted tags, so repeats and empty values do not use up places.
    if (out.size() == PUBLISH_HASHTAGS_MAX) break;
  }
  return out;
}

// Checks the whole edit before the first write, then puts the candidate, the project and its
// publish jobs back to the state before a render in one transaction. The project ends as selected,
// the status prepare_project claims, so the next run renders it again.
json update_short_project_editor(store::Db& db, std::string_view project_id, const json& start_value,
                                 const json& end_value, std::string_view layout_mode,
                                 std::optional<std::string> subtitle_text) {
  json detail = project_detail(db, project_id);
  const std::string status = text_of(detail["status"]);
  if (status == "published" || status == "publishing" || status == "partially_published") {
    throw ShortsError("The short can no longer be edited after publishing starts.");
  }
  // The project status alone is not enough: a single job may already have a remote upload, which a
  // new render could no longer change.
  for (const auto& job : detail["publish_jobs"]) {
    if (detail::has_remote_id(job) || detail::is_remote_locked(text_of(job["status"]))) {
      throw ShortsError("The short can no longer be edited after a remote upload exists.");
    }
  }
  // A running preparation read the old interval, layout and subtitles, and its finish would
  // overwrite the state set here.
  if (is_busy_project_status(status)) {
    throw ShortsError("Wait for the active render operation to finish before editing.");
  }
  const auto start = number_of(start_value);
  const auto end = number_of(end_value);
  if (!start || !end) throw ShortsError("Start and end offsets must be numbers.");
  // number_of can return infinity or NaN. NaN compares false with everything, so it would slip
  // through the range checks below.
  if (!std::isfinite(*start) || !std::isfinite(*end) || *start < 0) {
    throw ShortsError("The clip start must be a non-negative number.");
  }
  const double duration = *end - *start;
  // Both limits are inclusive, so an interval of exactly the minimum or maximum length is
  // accepted.
  if (duration < MIN_CLIP_SECONDS || duration > MAX_CLIP_SECONDS) {
    throw ShortsError("The selected interval must be 5-60 seconds.");
  }
  // Half a second of slack allows for rounding in the stored duration: for a VOD of 600 seconds an
  // end of 600.5 passes and 600.6 does not. Without a numeric duration there is nothing to compare
  // with.
  if (auto vod = detail["vod_duration_seconds"]; vod.is_number() && *end > vod.get<double>() + 0.5) {
    throw ShortsError("The selected interval is outside the VOD duration.");
  }
  const std::string layout(platform::strip(layout_mode));
  if (!contains(SHORT_LAYOUT_MODES, layout)) {
    std::string message = "Unsupported short layout: ";
    message += layout_mode;
    throw ShortsError(message);
  }
  // Stays empty both when no text was given and when the text is blank, so the update below
  // removes an earlier override and the subtitles come from the transcript again.
  std::optional<std::string> override_text;
  if (subtitle_text) {
    std::string cleaned(platform::strip(line_feeds(*subtitle_text)));
    // The limit is counted in code points after trimming, so multibyte text is not cut short by
    // its byte length.
    if (platform::code_point_length(cleaned) > SUBTITLE_OVERRIDE_MAX_CHARACTERS) {
      throw ShortsError("Subtitle override must be 4000 characters or fewer.");
    }
    if (!cleaned.empty()) {
      // The fit is judged against the new interval, so text that suited a longer clip can be
      // refused after the clip is shortened.
      if (auto refusal = override_fit_refusal(cleaned, *end - *start)) throw ShortsError(*refusal);
      override_text = std::move(cleaned);
    }
  }
  const double old_start = detail["start_offset_seconds"].is_number() ? detail["start_offset_seconds"].get<double>() : 0;
  const double old_end = detail["end_offset_seconds"].is_number() ? detail["end_offset_seconds"].get<double>() : 0;
  const bool moved = !close_enough(*start, old_start) || !close_enough(*end, old_end);
  // The clip and its media were cut from the old interval, and a later run reuses them. Moving the
  // offsets would leave the video and its recorded times in disagreement; layout and subtitle
  // edits remain possible.
  if (moved && (!text_of(detail["twitch_clip_id"]).empty() || !text_of(detail["source_clip_id"]).empty() ||
                !text_of(detail["source_media_path"]).empty())) {
    throw ShortsError(
        "The VOD interval cannot change after source media was acquired; create a new candidate instead.");
  }
  const std::string candidate_id = text_of(detail["candidate_id"]);
  // The candidate's own row is left out by its id, otherwise saving an unchanged interval would be
  // refused as a duplicate.
  if (db.query_one("SELECT 1 FROM short_candidates WHERE twitch_video_id = ? AND source_kind = ? AND id <> ?"
                   " AND start_offset_seconds = ? AND end_offset_seconds = ?",
                   {detail["twitch_video_id"], detail["source_kind"], candidate_id, *start, *end})) {
    throw ShortsError("Another candidate already uses the same VOD interval.");
  }

  const std::string now = store::now_iso();
  try {
    db.execute(
        "UPDATE short_candidates SET start_offset_seconds = ?, end_offset_seconds = ?, status = 'selected',"
        " updated_at = ? WHERE id = ?",
        {*start, *end, now, candidate_id});
    // Clearing the output and render time makes the old video stop counting as the result. The
    // source media path is not touched, so the next run can skip the download.
    db.execute(
        "UPDATE short_projects SET layout_mode = ?, subtitle_override_text = ?, status = 'selected',"
        " output_path = NULL, rendered_at = NULL, error = NULL, updated_at = ? WHERE id = ?",
        {layout, override_text, now, project_id});
    // Each job returns to waiting_render, the status finish_render looks for when the new video is
    // ready.
    for (const auto& job : detail["publish_jobs"]) {
      json request = store::json_loads(text_of(job["request_json"]), json::object());
      if (!request.is_object()) request = json::object();
      json kept = json::object();
      for (auto it = request.begin(); it != request.end(); ++it) {
        // Review answers and consents were given for the old video, so they are dropped and must
        // be given again; the other request keys are carried over.
        const std::string& key = it.key();
        if (key.rfind("review_", 0) == 0 || key.rfind("reviewed_", 0) == 0 || key == "explicit_publish_consent" ||
            key == "music_usage_confirmed" || key == "branded_content_policy_confirmed") {
          continue;
        }
        kept[key] = it.value();
      }
      // With auto_publish false, finish_render moves the job to ready_for_review instead of
      // queueing it, so an edited short waits for a person.
      kept["auto_publish"] = false;
      kept["selection_source"] = "operator";
      kept["editor_regeneration"] = true;
      db.execute(
          "UPDATE short_publish_jobs SET status = 'waiting_render', error = NULL, started_at = NULL,"
          " request_json = ?, updated_at = ? WHERE id = ?",
          {store::json_dumps(kept), now, job["id"]});
    }
    db.commit();
  } catch (...) {
    // The error may come after some of the updates, so they are undone together and the original
    // exception goes on to the caller.
    if (db.in_transaction()) db.rollback();
    throw;
  }
  return project_detail(db, project_id);
}

// Normalizes and checks the new text, then stores it on the project and copies it to the jobs that
// can still change. Nothing is rendered again.
json update_project_publish_metadata(store::Db& db, std::string_view project_id, std::string_view title_text,
                                     std::string_view description_text, const json& hashtags,
                                     std::string_view provider) {
  json detail = project_detail(db, project_id);
  const std::string status = text_of(detail["status"]);
  if (!is_final_project_status(status)) {
    throw ShortsError("Publish metadata can only be edited after rendering and before publishing.");
  }
  // A set, so a status shared by several jobs appears once in the message, and in a fixed order.
  std::set<std::string> locked;
  for (const auto& job : detail["publish_jobs"]) {
    const std::string job_status = text_of(job["status"]);
    // A published job does not block the edit: the update below passes it over, so its text stays
    // as it was published.
    if (!contains(EDITABLE_PUBLISH_JOB_STATUSES, job_status) && job_status != "published") locked.insert(job_status);
  }
  if (!locked.empty()) {
    std::string message = "Publish metadata is locked while a job is in status=";
    bool first = true;
    for (const auto& value : locked) {
      if (!first) message += ",";
      message += value;
      first = false;
    }
    throw ShortsError(message);
  }
  const std::string title = platform::collapse_whitespace(title_text);
  if (title.empty()) throw ShortsError("Publish title is required.");
  if (platform::code_point_length(title) > PUBLISH_TITLE_MAX_CHARACTERS) {
    throw ShortsError("Publish title must be 100 characters or fewer.");
  }
  const std::string description = normalize_description(description_text);
  const std::vector<std::string> tags = publish_hashtags(hashtags);
  std::string tag_text;
  for (const auto& tag : tags) {
    if (!tag_text.empty()) tag_text += ' ';
    tag_text += tag;
  }
  // The jobs get one text with the tags at the end, while the project keeps description and tags
  // apart. "Great run" with #a and #b becomes "Great run #a #b", and the length limit applies to
  // this joined text.
  std::string publish_description = description;
  if (!tag_text.empty()) {
    if (!publish_description.empty()) publish_description += ' ';
    publish_description += tag_text;
  }
  if (platform::code_point_length(publish_description) > PUBLISH_DESCRIPTION_MAX_CHARACTERS) {
    throw ShortsError("Publish description and hashtags must be 2200 characters or fewer.");
  }

  const std::string now = store::now_iso();
  // Starts from the stored raw data so that its other keys survive; the two keys set here tell
  // where the current text came from and when.
  json raw = detail["raw"];
  raw["metadata_provider"] = std::string(provider);
  raw["metadata_edited_at"] = now;
  try {
    // The status is tested again in the statement, so a project row that left these states after
    // it was read keeps its text.
    db.execute(
        "UPDATE short_projects SET caption_title = ?, caption_text = ?, hashtags_json = ?, raw_json = ?,"
        " updated_at = ? WHERE id = ? AND status IN ('rendered', 'partially_published', 'published')",
        {title, description, store::json_dumps(tags), store::json_dumps(raw), now, project_id});
    // The status list keeps queued, running and published jobs out of the update, even when one
    // changed state after the check above.
    db.execute(
        "UPDATE short_publish_jobs SET title = ?, description = ?, updated_at = ?"
        " WHERE project_id = ? AND status IN ('ready_for_review', 'blocked', 'failed')",
        {title, publish_description, now, project_id});
    db.commit();
  } catch (...) {
    if (db.in_transaction()) db.rollback();
    throw;
  }
  return project_detail(db, project_id);
}

}  // namespace corvane::shorts
