// Transcript enrichment of candidates: claims, media, transcript, signals,
// evidence writes and the clean-up of what the enrichment downloaded.
#include "corvane/shorts/candidates.h"
#include "corvane/shorts/candidate_enrichment.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "corvane/platform/process.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/candidate_transcription.h"
#include "corvane/shorts/card_matching.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/media_tools.h"
#include "corvane/shorts/projects.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/shorts/review_score.h"
#include "corvane/shorts/transcript_alignment.h"
#include "corvane/shorts/transcript_quality.h"
#include "corvane/shorts/transcription.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/twitch/clips.h"

namespace corvane::shorts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Downloaded clips lie here as <key>.mp4, next to the "claims" subfolder with the locks; the audio
// folder holds the matching <key>.wav files.
const fs::path kEnrichmentFolder = fs::path(SHORTS_ROOT) / "enrichment";
const fs::path kAudioFolder = fs::path(SHORTS_ROOT) / "audio";
// A failure whose message starts with this text is stored as not retryable by error_map. The
// comparison is literal, so the wording here and in the message must stay equal.
constexpr std::string_view kQualityGatePrefix = "Transcript quality gate failed:";

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// A letter or digit, then up to 159 letters, digits, ".", "_" or "-".
bool safe_name(std::string_view name) {
  // Names that pass are joined straight onto the media folders. A slash or a leading dot fails, so
  // "../x" cannot lead out of them.
  if (name.empty() || name.size() > 160 || name == "." || name == "..") return false;
  auto ascii_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!ascii_alnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Nothing means that the candidate's row is gone; evidence that does not parse to an object comes
// back as an empty one. The enrichment counts the first as a lost race and works on with the
// second.
std::optional<json> read_evidence(store::Db& db, std::string_view candidate_id) {
  auto value = db.query_one("SELECT evidence_json FROM short_candidates WHERE id = ?", {candidate_id});
  if (!value) return std::nullopt;
  json evidence = store::json_loads((*value)["evidence_json"].text_or_null().value_or(""), json::object());
  return evidence.is_object() ? evidence : json::object();
}

// Stricter than read_evidence: a NULL or non-object value is refused rather than replaced, so
// marking a clean-up leaves such a row untouched.
bool evidence_is_valid(const store::Value& stored) {
  if (!stored.is_text()) return false;
  const json parsed = store::json_loads(stored.as_text(), json());
  return parsed.is_object();
}

// The key to drop travels in the same call as the new value, which is how a stored transcript
// replaces the error of an earlier attempt in one write.
void set_evidence_key(store::Db& db, std::string_view candidate_id, const char* key, const json& value,
                      const char* drop = nullptr) {
  std::vector<std::string> remove;
  if (drop) remove.emplace_back(drop);
  set_candidate_evidence_keys(db, candidate_id, {{key, value}}, remove);
}

// Ages of files are measured on the file system's own clock, as their times are.
std::int64_t file_age_seconds(const fs::path& path, std::error_code& ec) {
  const auto written = fs::last_write_time(path, ec);
  // The 0 returned here is no real age; the caller has to look at ec before using it.
  if (ec) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - written).count();
}

// Removes the plain files and then the folder itself. Anything else inside makes the last step
// fail and the folder stays. Errors are dropped, since a folder left behind can still be taken
// over once it is stale.
void remove_claim_folder(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code inner;
    if (it->is_regular_file(inner)) fs::remove(it->path(), inner);
  }
  fs::remove(folder, ec);
}

// True only when at least one owner record gave a usable process id and none of those processes is
// alive. A folder without such a record gives false, which covers the moment between creating the
// folder and writing the record; its age then decides.
bool claim_owner_dead(const fs::path& folder) {
  bool any = false;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code inner;
    if (!it->is_regular_file(inner) || it->is_symlink(inner) || it->path().extension() != ".json") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const json owner = store::json_loads(text.str(), json());
    const json& pid = store::json_member(owner, "pid");
    if (!pid.is_number_integer() || pid.get<long long>() <= 0) continue;
    any = true;
    // An id that the system has since given to another process also counts as alive. Such a claim
    // ends by age instead.
    if (platform::process_is_alive(pid.get<std::int64_t>())) return false;
  }
  return any;
}

// A dead owner makes the claim stale at once. Otherwise only age counts, even if the owner still
// runs, so work that lasts longer than the limit can lose its claim. When the age cannot be read,
// the claim stands.
bool claim_is_stale(const fs::path& folder) {
  if (claim_owner_dead(folder)) return true;
  std::error_code ec;
  const auto age = file_age_seconds(folder, ec);
  return !ec && static_cast<double>(age) > ENRICHMENT_CLAIM_STALE_SECONDS;
}

std::string digest_prefix(std::string_view text, std::size_t length) { return text_sha256(text).substr(0, length); }

json mark_cleaned_inside(json section) {
  section["enrichment_artifacts_cleaned_at"] = store::now_iso();
  section["enrichment_artifacts_cleanup_version"] = ENRICHMENT_ARTIFACT_CLEANUP_VERSION;
  return section;
}

// A missing version counts as pending, and so does a lower one. If the constant went from 1 to 2,
// candidates marked with 1 would be cleaned once more.
bool cleanup_pending(const json& section) {
  const auto version = store::safe_int(store::json_member(section, "enrichment_artifacts_cleanup_version"));
  return !version || *version < ENRICHMENT_ARTIFACT_CLEANUP_VERSION;
}

// Only an explicit false is final. An error record without the field, or with a value of another
// type, still counts as retryable.
bool is_terminal_error(const json& error) {
  const json& retryable = store::json_member(error, "retryable");
  return error.is_object() && retryable.is_boolean() && !retryable.get<bool>();
}

// Looks at the first place where the label occurs and nowhere else. "mean_volume: -23.4 dB" gives
// -23.4, while "-inf dB" gives nothing because a digit must follow the sign. With want_db, a
// number without the unit is refused as well.
std::optional<double> regex_number_after(std::string_view text, std::string_view label, bool want_db) {
  std::size_t at = text.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + label.size();
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  const std::size_t start = pos;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
  const std::size_t digits = pos;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos == digits) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  }
  const std::string number(text.substr(start, pos - start));
  if (want_db) {
    std::size_t unit = pos;
    while (unit < text.size() && text[unit] == ' ') ++unit;
    if (text.substr(unit, 2) != "dB") return std::nullopt;
  }
  return std::strtod(number.c_str(), nullptr);
}

double round4(double value) { return std::round(value * 10000.0) / 10000.0; }

// Has the same keys as the result of parse_ffmpeg_media_signals, so readers of the evidence meet
// one shape whether or not the analysis ran.
json unavailable_signals() {
  return {{"status", "unavailable"},      {"audio_emotion_score", nullptr}, {"visual_activity_score", nullptr},
          {"mean_volume_db", nullptr},    {"max_volume_db", nullptr},       {"scene_change_count", nullptr},
          {"analyzed_at", store::now_iso()}, {"source", nullptr}};
}

json error_map(const json& previous, const std::string& message, const json& clip_id) {
  // The count carries on from the stored error: 2 attempts before become 3 now, and a missing or
  // unreadable count starts at 1.
  const long long attempts = store::safe_int(store::json_member(previous, "attempts")).value_or(0);
  // Only a failed quality gate is final. A clip that is not downloadable yet, for instance, stays
  // retryable.
  const bool retryable = message.rfind(kQualityGatePrefix, 0) != 0;
  json out = {{"error", message},
              {"clip_id", clip_id},
              {"attempted_at", store::now_iso()},
              {"attempts", attempts + 1},
              {"retryable", retryable}};
  if (!retryable) out["retry_block_reason"] = "manual_review_required";
  return out;
}

void add_count(json& result, const char* key, long long amount = 1) {
  // The counter must already exist as a number: operator[] would insert null for a new key, and
  // get would throw on it. This is why the result records are filled with zeros first.
  result[key] = result[key].get<long long>() + amount;
}

}  // namespace

// The key depends on both ids, so a candidate that gets another clip does not pick up the media of
// the earlier one. Digests also give names of fixed length that pass safe_name whatever the ids
// contain.
std::string enrichment_cache_key(std::string_view candidate_id, std::string_view clip_id) {
  std::string key = "candidate-";
  key += digest_prefix(candidate_id, 16);
  key += "-";
  key += digest_prefix(clip_id, 16);
  return key;
}

// The lock is the folder itself: creating a directory succeeds for one caller, and others get
// false because it exists. Nothing is returned both when someone else holds the claim and when the
// file system fails, and callers treat the two alike.
std::optional<EnrichmentClaim> acquire_candidate_enrichment_claim(std::string_view candidate_id) {
  std::error_code ec;
  const fs::path claims = kEnrichmentFolder / "claims";
  fs::create_directories(claims, ec);
  if (ec) return std::nullopt;
  EnrichmentClaim claim{claims / joined(digest_prefix(candidate_id, 32), ".lock"), store::new_id("claim")};
  bool created = fs::create_directory(claim.folder, ec);
  if (ec) return std::nullopt;
  if (!created) {
    if (!claim_is_stale(claim.folder)) return std::nullopt;
    fs::path moved = claim.folder;
    moved += joined(".", store::new_id("stale"));
    // The stale folder leaves the lock's path in one step, under a name of its own, before its
    // files are deleted. If it has already gone, the rename fails and this attempt ends.
    fs::rename(claim.folder, moved, ec);
    if (ec) return std::nullopt;
    remove_claim_folder(moved);
    created = fs::create_directory(claim.folder, ec);
    // Another process may create the folder between the rename and this point. It then owns the
    // claim, and this caller gives up.
    if (ec || !created) return std::nullopt;
  }
  const json owner = {{"token", claim.token},
                      {"pid", static_cast<std::int64_t>(::getpid())},
                      {"claimed_at", store::now_iso()},
                      {"candidate", std::string(candidate_id)}};
  // The file name carries the token, which release uses to recognise its own claim; the process id
  // inside is what claim_owner_dead checks.
  std::ofstream out(claim.folder / joined(claim.token, ".json"), std::ios::binary);
  out << store::json_dumps(owner);
  out.close();
  // Tested after close(), so that a failure to flush the last bytes counts too. Without the
  // removal, a folder with no owner record would block the candidate until it grew old enough.
  if (!out) {
    remove_claim_folder(claim.folder);
    return std::nullopt;
  }
  return claim;
}

void release_candidate_enrichment_claim(const std::optional<EnrichmentClaim>& claim) {
  if (!claim) return;
  std::error_code ec;
  // Already gone: the claim was taken over, and the folder is someone else's now.
  if (!fs::remove(claim->folder / joined(claim->token, ".json"), ec)) return;
  remove_claim_folder(claim->folder);
}

// Deletes what an enrichment may have left for one candidate and reports problems in "errors"
// instead of throwing. Names that fail the check lead to an error with nothing touched; missing
// files are no error, so a repeated call does no harm.
json remove_candidate_enrichment_artifacts(std::string_view cache_key, std::string_view candidate_id) {
  json result = {{"files_removed", 0}, {"bytes_removed", 0}, {"errors", json::array()}};
  if (!safe_name(cache_key) || !safe_name(candidate_id)) {
    result["errors"].push_back("Invalid candidate enrichment cache key or candidate ID.");
    return result;
  }
  const std::string id(candidate_id);
  const std::string key(cache_key);
  // Three spellings are tried for both kinds of file: the cache key, the bare candidate id and the
  // id with "candidate-" in front.
  const std::vector<fs::path> files = {
      kEnrichmentFolder / (key + ".mp4"),          kAudioFolder / (key + ".wav"),
      kEnrichmentFolder / (id + ".mp4"),           kAudioFolder / (id + ".wav"),
      kEnrichmentFolder / ("candidate-" + id + ".mp4"), kAudioFolder / ("candidate-" + id + ".wav"),
  };
  std::set<fs::path> seen;
  for (const auto& file : files) {
    // The spellings can coincide, for example when the cache key equals the id, and the file must
    // not be handled twice.
    if (!seen.insert(file).second) continue;
    std::error_code ec;
    // Looks at the entry itself and not at a link's target, so a symbolic link is removed as a
    // link, even a dangling one, and counts 0 bytes.
    const auto status = fs::symlink_status(file, ec);
    if (ec || !fs::exists(status)) continue;
    // The size has to be read before the removal. If that fails, the file is still removed and
    // counted with 0 bytes.
    std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(file, ec) : 0;
    if (ec) size = 0;
    ec.clear();
    if (!fs::remove(file, ec) || ec) {
      // remove() returning false without an error means the file vanished in the meantime, which
      // is neither a removal nor a problem.
      if (ec) result["errors"].push_back(file.filename().string() + ": " + ec.message());
      continue;
    }
    add_count(result, "files_removed");
    add_count(result, "bytes_removed", static_cast<long long>(size));
  }
  return result;
}

// Turns ffmpeg's log into two scores from 0 to 1. A score without data is null and not 0, so "not
// measured" stays distinct from "quiet" or "static". The status is "observed" as soon as either
// score exists.
json parse_ffmpeg_media_signals(std::string_view output, double duration_seconds) {
  const auto mean = regex_number_after(output, "mean_volume:", true);
  const auto max = regex_number_after(output, "max_volume:", true);
  long long scenes = 0;
  for (std::size_t at = output.find("pts_time:"); at != std::string_view::npos;
       at = output.find("pts_time:", at + 1)) {
    // Skips longer names that merely end in this label, such as "best_pts_time:". A number must
    // follow too, so a frame without a time is not counted as a scene change.
    const bool word_start = at == 0 || !(std::isalnum(static_cast<unsigned char>(output[at - 1])) || output[at - 1] == '_');
    if (!word_start) continue;
    std::size_t pos = at + 9;
    while (pos < output.size() && output[pos] == ' ') ++pos;
    if (pos < output.size() && (output[pos] == '-' || std::isdigit(static_cast<unsigned char>(output[pos])))) ++scenes;
  }
  json audio = nullptr;
  if (max) {
    const double peak = clamp((*max + 30.0) / 30.0, 0.0, 1.0);
    double score = peak;
    // Loudness weighs 0.7 and the distance between peak and mean 0.3. A maximum of -6 dB and a
    // mean of -20 dB give 24/30 = 0.8 and 14/24 = 0.583, together 0.735. Without a mean, the peak
    // alone is the score.
    if (mean) score = 0.7 * peak + 0.3 * clamp((*max - *mean) / 24.0, 0.0, 1.0);
    audio = round4(score);
  }
  json visual = nullptr;
  if (scenes > 0) {
    // Twelve scene changes a minute reach the full score, so 6 in 60 seconds give 0.5. The floor
    // of one second prevents a division by zero when the duration is unknown.
    const double minutes = std::max(1.0 / 60.0, duration_seconds / 60.0);
    visual = round4(clamp(static_cast<double>(scenes) / minutes / 12.0, 0.0, 1.0));
  }
  const bool observed = !audio.is_null() || !visual.is_null();
  return {{"status", observed ? "observed" : "unavailable"},
          {"audio_emotion_score", audio},
          {"visual_activity_score", visual},
          {"mean_volume_db", mean ? json(*mean) : json(nullptr)},
          {"max_volume_db", max ? json(*max) : json(nullptr)},
          {"scene_change_count", scenes > 0 ? json(scenes) : json(nullptr)},
          {"analyzed_at", store::now_iso()},
          {"source", observed ? json("ffmpeg_signal_analysis") : json(nullptr)}};
}

json analyze_candidate_media_signals(store::Db& db, const fs::path& media_path) {
  const auto ffmpeg = find_ffmpeg(db);
  std::error_code ec;
  // A missing tool or file gives the unavailable record and no exception, because the signals are
  // an extra and must not cost the candidate its transcript.
  if (!ffmpeg || !fs::is_regular_file(media_path, ec)) return unavailable_signals();
  platform::RunOptions run;
  // volumedetect logs the two volume lines, and showinfo logs one line for each frame that select
  // lets through, here those with a scene score above 0.35. The comma is escaped because a bare
  // one would end the filter. The decoded output is thrown away.
  run.argv = {ffmpeg->string(), "-hide_banner", "-i", media_path.string(), "-af", "volumedetect",
              "-vf", "select=gt(scene\\,0.35),showinfo", "-f", "null", "/dev/null"};
  // ffmpeg writes its log to standard error, which is the only stream read below.
  run.capture_stdout = false;
  run.timeout_seconds = 120;
  platform::RunResult result;
  try {
    result = platform::run_process(run);
  } catch (const platform::ProcessStartError&) {
    return unavailable_signals();
  }
  if (result.timed_out) return unavailable_signals();
  const std::string output = platform::repair_utf8(result.stderr_text);
  double duration = 0;
  if (auto at = output.find("Duration:"); at != std::string::npos) {
    int hours = 0, minutes = 0;
    double seconds = 0;
    // "Duration: 00:01:30.50" gives 90.5 seconds. A text such as "N/A" does not match and leaves
    // 0, which the parser handles with its one-second floor.
    if (std::sscanf(output.c_str() + at + 9, " %d:%d:%lf", &hours, &minutes, &seconds) == 3) {
      duration = hours * 3600.0 + minutes * 60.0 + seconds;
    }
  }
  return parse_ffmpeg_media_signals(output, duration);
}

// The transcript is written first because the score refresh at the end reads the evidence back
// from the database. Nothing is committed here, so the caller can keep or roll back the transcript
// and what follows from it together.
void update_candidate_speech_transcript(store::Db& db, std::string_view candidate_id, const json& transcript) {
  set_evidence_key(db, candidate_id, "speech_transcript", transcript, "speech_transcription_error");
  update_candidate_conversation_card_match(db, candidate_id);
  record_selected_short_conversation_card_adoptions(db, candidate_id);
  refresh_candidate_explainable_score(db, candidate_id);
}

// Does not refresh the score. The enrichment stores the signals before the transcript, whose
// update then scores both.
void update_candidate_media_signals(store::Db& db, std::string_view candidate_id, const json& signals) {
  set_evidence_key(db, candidate_id, "media_signals", signals);
}

void update_candidate_transcription_error(store::Db& db, std::string_view candidate_id, const json& error) {
  set_evidence_key(db, candidate_id, "speech_transcription_error", error);
}

json refresh_candidate_explainable_score(store::Db& db, std::string_view candidate_id) {
  auto row = db.query_one("SELECT title, score, confidence, source_kind FROM short_candidates WHERE id = ?",
                          {candidate_id});
  auto evidence = read_evidence(db, candidate_id);
  // A candidate that no longer exists gives null, and nothing is written.
  if (!row || !evidence) return nullptr;
  json candidate = row->to_json();
  candidate["evidence"] = *evidence;
  json score = explainable_short_score(candidate);
  set_candidate_evidence_keys(db, candidate_id, {{"explainable_score", score}});
  return score;
}

// Call it after the files are gone. It reads the row again and writes only if the transcript is
// still observed, or the error still final, and the mark is still due; otherwise it returns false.
// The commit is left to the caller.
bool mark_candidate_enrichment_artifacts_cleaned(store::Db& db, std::string_view candidate_id, bool terminal_failure) {
  auto row = db.query_one("SELECT evidence_json FROM short_candidates WHERE id = ?", {candidate_id});
  if (!row || !evidence_is_valid((*row)["evidence_json"])) return false;
  json evidence = store::json_loads((*row)["evidence_json"].as_text(), json::object());
  const char* key = terminal_failure ? "speech_transcription_error" : "speech_transcript";
  // For a missing key this adds a null to the local copy only; null is not eligible, so it never
  // reaches the database.
  const json& section = evidence[key];
  const bool eligible = terminal_failure ? is_terminal_error(section)
                                         : store::json_member(section, "status") == "observed";
  if (!eligible || !cleanup_pending(section)) return false;
  set_candidate_evidence_keys(db, candidate_id, {{key, mark_cleaned_inside(section)}});
  return true;
}

// Works through proposed candidates, best score first, until the wanted number has been enriched;
// failures and skips do not use up the limit. For each one it takes the claim, reads the evidence
// again, obtains the media, transcribes it, commits and only then cleans up. A failure is stored
// with its candidate and the loop goes on.
json enrich_candidate_transcripts(store::Db& db, platform::HttpTransport& transport, int limit) {
  json result = json::object();
  for (const char* key : {"checked", "enriched", "aligned_existing", "claimed_elsewhere", "retry_backoff",
                          "retry_not_due", "terminal_transcription_failures", "already_observed", "no_clip_source",
                          "race_skipped", "skipped", "cleaned_files", "cleaned_bytes", "cleanup_marked"}) {
    result[key] = 0;
  }
  result["cleanup_errors"] = json::array();
  result["errors"] = json::array();
  const int wanted = std::max(1, limit);
  // A limit of 3 reads 60 rows at a time, as many candidates are likely to be passed over before
  // three succeed.
  const int page = std::max(20, 20 * wanted);

  // Counts a state that stops work on the candidate; false for "ready".
  auto passed_over = [&](const std::string& state) {
    if (state == "terminal_failure") {
      add_count(result, "terminal_transcription_failures");
      add_count(result, "retry_backoff");
    } else if (state == "retry_waiting") {
      add_count(result, "retry_not_due");
      add_count(result, "retry_backoff");
    } else if (state == "no_clip_source") {
      add_count(result, "no_clip_source");
      add_count(result, "skipped");
    } else {
      return false;
    }
    return true;
  };

  for (int offset = 0;; offset += page) {
    // Candidates without a score come last. The id breaks ties, which gives the pages a definite
    // order and keeps equal rows from moving between them.
    const auto rows = db.query(
        "SELECT c.*, cl.platform_clip_id FROM short_candidates c LEFT JOIN clips cl ON cl.id = c.source_clip_id"
        " WHERE c.status = 'proposed' ORDER BY (c.score IS NULL), c.score DESC, c.created_at DESC, c.id"
        " LIMIT ? OFFSET ?",
        {page, offset});
    for (const auto& row : rows) {
      if (result["enriched"].get<int>() >= wanted) return result;
      const json candidate = row.to_json();
      const std::string id = candidate["id"];
      json evidence = store::json_loads(text_of(candidate["evidence_json"]), json::object());
      if (!evidence.is_object()) evidence = json::object();

      const json& stored = store::json_member(evidence, "speech_transcript");
      if (store::json_member(stored, "status") == "observed") {
        // An observed transcript needs no media. If either alignment is out of date, both are
        // computed again from the stored text; the candidate still counts as already observed.
        if (!transcript_alignment_is_current(store::json_member(stored, "context_alignment")) ||
            !transcript_alignment_is_current(store::json_member(stored, "title_alignment"))) {
          json refreshed = stored;
          const std::string spoken = text_of(stored["text"]);
          refreshed["context_alignment"] = transcript_chat_alignment(spoken, text_of(candidate["transcript_preview"]));
          refreshed["title_alignment"] = transcript_chat_alignment(spoken, text_of(candidate["title"]));
          update_candidate_speech_transcript(db, id, refreshed);
          db.commit();
          add_count(result, "aligned_existing");
        }
        add_count(result, "already_observed");
        add_count(result, "skipped");
        continue;
      }
      const json clip = existing_candidate_clip_id(candidate, evidence);
      const std::string state = candidate_transcription_state(candidate, evidence);
      // A first check on the row as the page query read it, so that candidates which cannot
      // proceed cost no claim folder.
      if (passed_over(clip.is_null() && state == "ready" ? "no_clip_source" : state)) continue;

      const auto claim = acquire_candidate_enrichment_claim(id);
      if (!claim) {
        add_count(result, "claimed_elsewhere");
        continue;
      }
      add_count(result, "checked");
      json previous_error = json::object();
      std::string clip_id;
      try {
        // Another process may have finished or deleted this candidate between the page query and
        // the claim, so the checks are repeated on fresh evidence. From here on, a path that
        // leaves the loop body early must release the claim itself.
        auto fresh = read_evidence(db, id);
        if (!fresh) {
          add_count(result, "race_skipped");
          add_count(result, "skipped");
          release_candidate_enrichment_claim(claim);
          continue;
        }
        // Kept for the catch block, where error_map continues its count of attempts.
        previous_error = store::json_member(*fresh, "speech_transcription_error");
        if (store::json_member(store::json_member(*fresh, "speech_transcript"), "status") == "observed") {
          add_count(result, "already_observed");
          add_count(result, "skipped");
          release_candidate_enrichment_claim(claim);
          continue;
        }
        const json fresh_clip = existing_candidate_clip_id(candidate, *fresh);
        const std::string fresh_state = candidate_transcription_state(candidate, *fresh);
        if (passed_over(fresh_clip.is_null() && fresh_state == "ready" ? "no_clip_source" : fresh_state)) {
          release_candidate_enrichment_claim(claim);
          continue;
        }
        // Set before the download so that a later failure can be stored with its clip and its
        // files can be found again.
        clip_id = fresh_clip.get<std::string>();
        const std::string key = enrichment_cache_key(id, clip_id);
        const fs::path media = kEnrichmentFolder / (key + ".mp4");
        std::error_code ec;
        // A file left by an earlier attempt at the same clip is used again; a missing or empty one
        // is downloaded.
        if (!fs::is_regular_file(media, ec) || fs::file_size(media, ec) == 0) {
          const json entries = twitch::get_clip_downloads(db, transport, {clip_id});
          const json* entry = nullptr;
          for (const auto& item : entries) {
            // The entry must carry the requested id; the first one is not taken blindly.
            if (text_of(store::json_member(item, "clip_id")) == clip_id) {
              entry = &item;
              break;
            }
          }
          if (!entry) throw ShortsBlocked("Twitch did not return an existing clip download entry.");
          std::string address = text_of(store::json_member(*entry, "portrait_download_url"));
          // The portrait version is preferred, and the landscape one serves when there is none.
          if (address.empty()) address = text_of(store::json_member(*entry, "landscape_download_url"));
          if (address.empty()) throw ShortsBlocked("The existing Twitch clip is not downloadable yet.");
          download_binary(transport, address, media);
        }
        // Runs for a reused file as well as for a new one, before time is spent on transcription.
        check_downloaded_media(db, media, std::nullopt, "the next attempt");
        const json transcript = transcribe_media(db, key, media, ENRICHMENT_BROWSER_TIMEOUT_SECONDS, false);
        const std::string spoken = speech_transcript_text(transcript);
        if (spoken.empty()) throw ShortsBlocked("Speech transcription produced no usable spoken text.");

        // Must come before the transcript update, which refreshes the score from whatever evidence
        // is stored by then.
        update_candidate_media_signals(db, id, analyze_candidate_media_signals(db, media));
        std::string source = text_of(store::json_member(transcript, "provider"));
        if (source.empty()) source = "local_transcriber";
        // The alignments are measured on the whole spoken text, while only its first 1600 code
        // points are stored. A later refresh of the alignments has just that stored part to work
        // with.
        const json observed = {
            {"status", "observed"},
            {"text", std::string(platform::truncate_code_points(spoken, 1600))},
            {"source", source},
            {"quality", store::json_member(transcript, "quality")},
            {"context_alignment", transcript_chat_alignment(spoken, text_of(candidate["transcript_preview"]))},
            {"title_alignment", transcript_chat_alignment(spoken, text_of(candidate["title"]))},
            {"clip_id", clip_id},
            {"transcribed_at", store::now_iso()},
        };
        update_candidate_speech_transcript(db, id, observed);
        // Committed before the files are deleted. In the other order, a failed commit would lose
        // the media as well as the transcript and force another download.
        db.commit();

        const json removed = remove_candidate_enrichment_artifacts(key, id);
        for (const auto& error : removed["errors"]) result["cleanup_errors"].push_back(error);
        // Without the mark the transcript still counts as pending, so
        // cleanup_completed_candidate_enrichment can try the leftover files again.
        if (removed["errors"].empty()) {
          try {
            if (mark_candidate_enrichment_artifacts_cleaned(db, id)) add_count(result, "cleanup_marked");
            db.commit();
          } catch (const std::exception& error) {
            if (db.in_transaction()) db.rollback();
            result["cleanup_errors"].push_back(joined("Could not mark enrichment cleanup: ", error.what()));
          }
        }
        add_count(result, "enriched");
        add_count(result, "cleaned_files", removed["files_removed"].get<long long>());
        add_count(result, "cleaned_bytes", removed["bytes_removed"].get<long long>());
      } catch (const std::exception& failure) {
        // Drops half-finished writes, such as signals without a transcript, before the error is
        // stored in a transaction of its own.
        if (db.in_transaction()) db.rollback();
        const std::string message = failure.what();
        const json error = error_map(previous_error, message, clip_id.empty() ? json(nullptr) : json(clip_id));
        try {
          update_candidate_transcription_error(db, id, error);
          db.commit();
          // After a final failure no retry will want the media, so it is removed. After a
          // retryable one it stays for the next attempt.
          if (!error["retryable"].get<bool>() && !clip_id.empty()) {
            const json removed = remove_candidate_enrichment_artifacts(enrichment_cache_key(id, clip_id), id);
            for (const auto& item : removed["errors"]) result["cleanup_errors"].push_back(item);
            if (removed["errors"].empty()) {
              try {
                mark_candidate_enrichment_artifacts_cleaned(db, id, true);
                db.commit();
              } catch (const std::exception& mark_error) {
                if (db.in_transaction()) db.rollback();
                result["cleanup_errors"].push_back(
                    joined("Could not mark terminal enrichment cleanup: ", mark_error.what()));
              }
            }
          }
        } catch (const std::exception& store_error) {
          if (db.in_transaction()) db.rollback();
          result["cleanup_errors"].push_back(store_error.what());
        }
        result["errors"].push_back({{"candidate_id", id}, {"error", message}});
      }
      // Reached after success and after failure alike, since neither catch block leaves the loop.
      release_candidate_enrichment_claim(claim);
    }
    // A page that is not full was the last one.
    if (static_cast<int>(rows.size()) < page) break;
  }
  return result;
}

// Removes media that earlier runs left behind for candidates that are finished, either with a
// transcript or with a final error. The limit counts candidates with a clean-up due, which is
// decided here and not in SQL, so the query itself has none.
json cleanup_completed_candidate_enrichment(store::Db& db, int limit) {
  json result = {{"candidates_checked", 0}, {"files_removed", 0}, {"bytes_removed", 0},
                 {"skipped_claimed", 0},    {"candidates_marked", 0}, {"errors", json::array()}};
  const int wanted = std::clamp(limit, 1, 10000);
  int taken = 0;
  for (const auto& row : db.query(
           "SELECT c.*, cl.platform_clip_id FROM short_candidates c LEFT JOIN clips cl ON cl.id = c.source_clip_id"
           " WHERE json_valid(c.evidence_json) ORDER BY c.updated_at DESC, c.id")) {
    if (taken >= wanted) break;
    const json candidate = row.to_json();
    json evidence = store::json_loads(text_of(candidate["evidence_json"]), json());
    if (!evidence.is_object()) continue;
    const json& transcript = store::json_member(evidence, "speech_transcript");
    const json& error = store::json_member(evidence, "speech_transcription_error");
    const bool observed = store::json_member(transcript, "status") == "observed";
    // A transcript takes precedence: an error stored beside it is ignored, and the mark then goes
    // into the transcript.
    const bool terminal = !observed && is_terminal_error(error);
    if (!(observed && cleanup_pending(transcript)) && !(terminal && cleanup_pending(error))) continue;
    ++taken;
    add_count(result, "candidates_checked");
    const json clip = existing_candidate_clip_id(candidate, evidence);
    if (clip.is_null()) continue;
    const std::string id = candidate["id"];
    // Keeps the files of a candidate that another process is enriching right now from being
    // deleted under it.
    const auto claim = acquire_candidate_enrichment_claim(id);
    if (!claim) {
      add_count(result, "skipped_claimed");
      continue;
    }
    const json removed = remove_candidate_enrichment_artifacts(enrichment_cache_key(id, clip.get<std::string>()), id);
    release_candidate_enrichment_claim(claim);
    add_count(result, "files_removed", removed["files_removed"].get<long long>());
    add_count(result, "bytes_removed", removed["bytes_removed"].get<long long>());
    // Left unmarked, so the next run tries again. Finding no files is not an error, and such a
    // candidate is marked as done.
    if (!removed["errors"].empty()) {
      for (const auto& item : removed["errors"]) result["errors"].push_back(item);
      continue;
    }
    try {
      if (mark_candidate_enrichment_artifacts_cleaned(db, id, terminal)) add_count(result, "candidates_marked");
      db.commit();
    } catch (const std::exception& failure) {
      if (db.in_transaction()) db.rollback();
      std::string message = "Could not mark enrichment cleanup for ";
      message += id;
      message += ": ";
      message += failure.what();
      result["errors"].push_back(message);
    }
  }
  return result;
}

// Deletes a project's cached audio only when it is no longer needed: the source media must exist
// and the transcript must pass the quality check again. Here the limit counts projects looked at,
// with or without audio.
json cleanup_completed_project_audio(store::Db& db, int limit) {
  json result = {{"projects_checked", 0}, {"files_removed", 0}, {"bytes_removed", 0},
                 {"skipped_unverified", 0}, {"errors", json::array()}};
  for (const auto& row : db.query(
           "SELECT id, source_media_path, transcript_path FROM short_projects"
           " WHERE COALESCE(source_media_path, '') <> '' AND COALESCE(transcript_path, '') <> ''"
           " ORDER BY updated_at DESC, id LIMIT ?",
           {std::clamp(limit, 1, 10000)})) {
    add_count(result, "projects_checked");
    const std::string id = row["id"].as_text();
    if (!safe_name(id)) {
      result["errors"].push_back("Invalid short project ID: '" + id + "'");
      continue;
    }
    const fs::path audio = kAudioFolder / (id + ".wav");
    std::error_code ec;
    // Without cached audio there is nothing to verify, and the project is not counted as skipped.
    if (!fs::exists(audio, ec)) continue;
    const fs::path source = row["source_media_path"].as_text();
    const fs::path transcript_file = row["transcript_path"].as_text();
    // The source has to be there so that the audio could be extracted again; the path in the
    // database alone does not prove it.
    bool verified = fs::is_regular_file(source, ec) && fs::is_regular_file(transcript_file, ec);
    if (verified) {
      std::ifstream in(transcript_file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      const json transcript = store::json_loads(text.str(), json());
      // This catches a file that could not be opened. It is reported as an error and also counts
      // as unverified, so the audio stays.
      if (!in.good() && !in.eof()) {
        result["errors"].push_back(id + ": could not verify transcript: unreadable file");
        verified = false;
      } else {
        verified = transcript.is_object() &&
                   store::json_truthy(store::json_member(transcript_quality(transcript), "acceptable"));
      }
    }
    if (!verified) {
      add_count(result, "skipped_unverified");
      continue;
    }
    const std::uintmax_t size = fs::file_size(audio, ec);
    if (!fs::remove(audio, ec) || ec) {
      result["errors"].push_back(id + ": could not remove audio cache: " + ec.message());
      continue;
    }
    add_count(result, "files_removed");
    add_count(result, "bytes_removed", static_cast<long long>(ec ? 0 : size));
  }
  return result;
}

}  // namespace corvane::shorts
