#include "corvane/shorts/transcription.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/process.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/browser_bridge.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/media_tools.h"
#include "corvane/shorts/speech_library.h"
#include "corvane/shorts/transcript_quality.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

namespace fs = std::filesystem;

#ifndef CORVANE_PYTHON_MODULE_DIR
#define CORVANE_PYTHON_MODULE_DIR "scripts/python"
#endif

namespace {

std::atomic<int> bridge_port{DEFAULT_SERVER_PORT};

std::mutex probe_mutex;
// (interpreter, PYTHONPATH) -> whether the transcriber module imports there.
std::map<std::pair<std::string, std::string>, bool>& probe_cache() {
  static std::map<std::pair<std::string, std::string>, bool> cache;
  return cache;
}

std::string file_name(std::string_view id, std::string_view suffix) {
  check_file_id(id);
  std::string name(id);
  name += suffix;
  return name;
}

fs::path absolute_path(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The JSON object a transcript file holds, or nothing when it cannot be read.
std::optional<nlohmann::json> read_transcript_object(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<double> number_of(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::string text_value(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

std::string joined_texts(const nlohmann::json& segments) {
  std::string text;
  for (const auto& segment : segments) text += segment["text"].get<std::string>();
  return text;
}

void set_project_transcript(store::Db& db, std::string_view id) {
  db.execute("UPDATE short_projects SET transcript_path = ?, updated_at = ? WHERE id = ?",
             {transcript_path(id).generic_string(), store::now_iso(), std::string(id)});
}

void register_transcription_tool_missing(store::Db& db) {
  store::MissingOptions options;
  options.possible_workaround = "Install faster-whisper or configure WHISPER_CPP_PATH and WHISPER_MODEL_PATH.";
  options.priority = "high";
  store::upsert_missing(db, SHORTS_TRANSCRIPTION_TOOL_MISSING_NAME,
                        "Generate honest spoken-word captions for selected short-form clips.", LOCAL_MEDIA_TOOL_SOURCE,
                        "Neither faster-whisper nor configured whisper.cpp executable/model is available.", options);
}

std::string gate_failure(const nlohmann::json& quality) {
  std::string reasons;
  for (const auto& reason : quality["reasons"]) {
    if (!reasons.empty()) reasons += ", ";
    reasons += reason.get<std::string>();
  }
  return TRANSCRIPT_QUALITY_FAILED_PREFIX + reasons;
}

fs::path extract_audio(store::Db& db, std::string_view id, const fs::path& media_path, bool for_browser) {
  const auto ffmpeg = find_ffmpeg(db);
  if (!ffmpeg) {
    register_ffmpeg_missing(db);
    throw ShortsBlocked(for_browser ? "FFmpeg is unavailable for browser-WASM audio extraction."
                                    : "FFmpeg is unavailable for whisper.cpp audio extraction.");
  }
  fs::create_directories(fs::path("data") / "shorts" / "audio");
  const fs::path wav = audio_path(id);
  run_command({ffmpeg->string(), "-y", "-i", media_path.string(), "-vn", "-ar", "16000", "-ac", "1", "-c:a",
               "pcm_s16le", wav.string()},
              180, for_browser ? "FFmpeg browser-WASM audio extraction" : "FFmpeg audio extraction");
  return wav;
}

std::optional<std::string> status_text(const nlohmann::json& status, std::string_view key) {
  const auto& value = store::json_member(status, key);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace

namespace testing {
void set_bridge_port(std::uint16_t port) { bridge_port = port; }
void clear_transcriber_probe_cache() {
  std::lock_guard lock(probe_mutex);
  probe_cache().clear();
}
}  // namespace testing

platform::EnvChanges external_transcriber_env() {
  std::string path = fs::absolute(CORVANE_PYTHON_MODULE_DIR).lexically_normal().string();
  if (const char* existing = std::getenv("PYTHONPATH"); existing != nullptr && *existing != '\0') {
    path += ":";
    path += existing;
  }
  return {{"PYTHONPATH", path}};
}

bool external_transcriber_importable(const fs::path& interpreter) {
  const platform::EnvChanges env = external_transcriber_env();
  const auto key = std::make_pair(interpreter.string(), *env.at("PYTHONPATH"));
  {
    std::lock_guard lock(probe_mutex);
    if (const auto found = probe_cache().find(key); found != probe_cache().end()) return found->second;
  }
  bool importable = false;
  try {
    run_command({interpreter.string(), "-c", std::string("import ") + EXTERNAL_TRANSCRIBER_MODULE}, 30,
                "faster-whisper probe", env);
    importable = true;
  } catch (const std::exception&) {
    // Cannot start, cannot import, or too slow to answer: not a backend to offer.
  }
  std::lock_guard lock(probe_mutex);
  probe_cache()[key] = importable;
  return importable;
}

fs::path transcripts_folder() { return fs::path("data") / "shorts" / "transcripts"; }
fs::path transcript_path(std::string_view id) { return transcripts_folder() / file_name(id, ".json"); }
fs::path rejected_transcript_path(std::string_view id) { return transcripts_folder() / file_name(id, "-rejected.json"); }
fs::path audio_path(std::string_view id) { return fs::path("data") / "shorts" / "audio" / file_name(id, ".wav"); }

bool faster_whisper_loadable() { return false; }

namespace {

// The order in which the transcript record and its parts are built; keys of no
// record here follow in name order.
int key_rank(std::string_view key) {
  static constexpr std::string_view kOrder[] = {
      "provider", "model", "language", "segments", "reason", "start", "end", "text", "sanitization",
      "input_segment_count", "kept_segment_count", "removed_segment_count", "removed", "quality", "acceptable",
      "status", "reasons", "character_count", "speech_seconds", "characters_per_speech_second",
      "dominant_character_ratio", "compression_ratio"};
  for (std::size_t i = 0; i < std::size(kOrder); ++i) {
    if (kOrder[i] == key) return static_cast<int>(i);
  }
  return static_cast<int>(std::size(kOrder));
}

nlohmann::ordered_json in_record_order(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : value) items.push_back(in_record_order(item));
    return items;
  }
  if (!value.is_object()) return nlohmann::ordered_json(value);
  std::vector<std::string> keys;
  for (const auto& item : value.items()) keys.push_back(item.key());
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return key_rank(a) < key_rank(b); });
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& key : keys) object[key] = in_record_order(value.at(key));
  return object;
}

}  // namespace

void write_transcript_file(const fs::path& path, const nlohmann::json& transcript) {
  const std::string text =
      in_record_order(transcript).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  fs::path partial = path;
  partial += ".tmp";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(partial, ec);
      throw ShortsError("Transcript file could not be written: " + path.string());
    }
  }
  fs::rename(partial, path);
}

nlohmann::json transcriber_status(store::Db& db) {
  // Configured backends that were passed over, and why, so that a mistyped path
  // or an interpreter without the library is said rather than silently skipped.
  nlohmann::json passed_over = nlohmann::json::array();
  const auto with_passed_over = [&passed_over](nlohmann::json status) {
    if (!passed_over.empty()) status["passed_over"] = passed_over;
    return status;
  };
  try {
    if (faster_whisper_loadable()) return {{"available", true}, {"provider", "faster_whisper"}};
    if (const auto configured = setting_env_first(db, EXTERNAL_TRANSCRIBER_PYTHON_KEY)) {
      const auto executable = existing_file(*configured);
      if (executable && external_transcriber_importable(*executable)) {
        return with_passed_over(
            {{"available", true}, {"provider", "faster_whisper_subprocess"}, {"executable", executable->string()}});
      }
      if (auto note = configured_path_passed_over(db, EXTERNAL_TRANSCRIBER_PYTHON_KEY,
                                                  executable ? "cannot_import" : "not_found")) {
        passed_over.push_back(std::move(*note));
      }
    }
    const auto cpp = setting_env_first(db, "WHISPER_CPP_PATH");
    const auto model = setting_env_first(db, "WHISPER_MODEL_PATH");
    if (cpp && model) {
      const auto executable = existing_file(*cpp);
      const auto model_file = existing_file(*model);
      if (executable && model_file) {
        return with_passed_over({{"available", true},
                                 {"provider", "whisper_cpp"},
                                 {"executable", executable->string()},
                                 {"model", model_file->string()}});
      }
    }
    for (const char* key : {"WHISPER_CPP_PATH", "WHISPER_MODEL_PATH"}) {
      if (auto missing = configured_file_not_found(db, key)) passed_over.push_back(std::move(*missing));
    }
    // The browser is a backend only with the pinned speech library installed intact.
    const auto configured_browser = store::get_setting(db, "SHORTS_BROWSER_PATH");
    const auto browser = find_browser(configured_browser);
    // A configured browser that is not there is said, not passed over in silence.
    const nlohmann::json not_found = browser_paths_not_found(configured_browser);
    if (browser && speech_library_ready()) {
      nlohmann::json status = {{"available", true},
                               {"provider", BROWSER_PROVIDER},
                               {"browser", browser->string()},
                               {"model", setting_or(db, "SHORTS_WASM_WHISPER_MODEL", DEFAULT_MODEL)},
                               {"model_download_may_be_required", true},
                               {"model_source", platform::endpoint(platform::endpoints::MODEL_HUB)},
                               {"model_cache", default_profile_folder().string()}};
      if (!not_found.empty()) status["browser_not_found"] = not_found;
      return with_passed_over(std::move(status));
    }
    if (!not_found.empty()) {
      return with_passed_over({{"available", false}, {"provider", nullptr}, {"browser_not_found", not_found}});
    }
  } catch (const std::exception&) {
    // Settings that cannot be read leave no backend to offer.
  }
  return with_passed_over({{"available", false}, {"provider", nullptr}});
}

nlohmann::json transcribe_with_faster_whisper(store::Db&, const fs::path&) {
  throw ShortsBlocked("The faster-whisper speech library cannot be loaded in this program.");
}

nlohmann::json transcribe_with_external_faster_whisper(store::Db& db, std::string_view id, const fs::path& media_path,
                                                       const nlohmann::json& status) {
  const fs::path models = fs::path("data") / "tools" / "whisper-models";
  fs::create_directories(models);
  const fs::path output = absolute_path(transcripts_folder() / file_name(id, "-external.json"));
  std::error_code ec;
  // A file of an earlier run must not pass for this run's answer.
  fs::remove(output, ec);
  const std::vector<std::string> args = {
      status_text(status, "executable").value_or(""),
      "-m",
      EXTERNAL_TRANSCRIBER_MODULE,
      "--media",
      absolute_path(media_path).string(),
      "--output",
      output.string(),
      "--model",
      setting_or(db, "SHORTS_WHISPER_MODEL", "small"),
      "--device",
      setting_or(db, "SHORTS_WHISPER_DEVICE", "cpu"),
      "--compute-type",
      setting_or(db, "SHORTS_WHISPER_COMPUTE_TYPE", "int8"),
      "--language",
      "ja",
      "--download-root",
      absolute_path(models).string(),
  };
  try {
    run_command(args, 1800, "faster-whisper transcription", external_transcriber_env());
  } catch (const std::exception& error) {
    fs::remove(output, ec);
    throw ShortsBlocked(std::string("Speech transcription failed: ") + error.what());
  }
  if (!fs::is_regular_file(output, ec)) throw ShortsBlocked("Speech transcription finished without a JSON transcript.");
  nlohmann::json result;
  try {
    const auto text = read_text_file(output);
    if (!text) throw ShortsError("the transcript file could not be read");
    result = nlohmann::json::parse(*text);
  } catch (const std::exception& error) {
    throw ShortsBlocked(std::string("Speech transcription returned invalid JSON: ") + error.what());
  }
  if (!result.is_object()) throw ShortsBlocked("Speech transcription returned an invalid result object.");
  return result;
}

nlohmann::json transcribe_with_whisper_cpp(store::Db& db, std::string_view id, const fs::path& media_path,
                                           const nlohmann::json& status) {
  const fs::path wav = extract_audio(db, id, media_path, false);
  const fs::path base = transcripts_folder() / file_name(id, "-whisper");
  fs::path output = base;
  output += ".json";
  std::error_code ec;
  fs::remove(output, ec);
  run_command({status_text(status, "executable").value_or(""), "-m", status_text(status, "model").value_or(""), "-f",
               wav.string(), "-l", "ja", "-oj", "-of", base.string()},
              600, "whisper.cpp transcription");
  if (!fs::is_regular_file(output, ec)) throw ShortsBlocked("whisper.cpp finished without a JSON transcript.");
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(read_text_file(output).value_or(""));
  } catch (const nlohmann::json::exception& error) {
    throw ShortsError(error.what());
  }
  const nlohmann::json* items = &store::json_member(document, "transcription");
  if (!items->is_array()) items = &store::json_member(document, "segments");
  nlohmann::json segments = nlohmann::json::array();
  if (items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      const auto& offsets = store::json_member(item, "offsets");
      auto start = number_of(store::json_member(item, "start"));
      auto end = number_of(store::json_member(item, "end"));
      if (!start) {
        if (auto ms = number_of(store::json_member(offsets, "from"))) start = *ms / 1000.0;
      }
      if (!end) {
        if (auto ms = number_of(store::json_member(offsets, "to"))) end = *ms / 1000.0;
      }
      const std::string text(platform::strip(text_value(store::json_member(item, "text"))));
      if (!start || !end || text.empty()) continue;
      segments.push_back({{"start", *start}, {"end", *end}, {"text", text}});
    }
  }
  return {{"provider", "whisper_cpp"}, {"language", "ja"}, {"segments", segments}, {"text", joined_texts(segments)}};
}

nlohmann::json transcribe_with_browser_wasm(store::Db& db, std::string_view id, const fs::path& media_path,
                                            const nlohmann::json& status, bool conservative, double timeout_seconds) {
  const fs::path wav = extract_audio(db, id, media_path, true);
  BridgeOptions options;
  options.model = setting_or(db, "SHORTS_WASM_WHISPER_MODEL", DEFAULT_MODEL);
  options.timeout_seconds = std::max(1.0, timeout_seconds);
  options.conservative = conservative;
  options.server_port = static_cast<std::uint16_t>(bridge_port.load());
  try {
    return transcribe(wav, status_text(status, "browser").value_or(""), options);
  } catch (const BrowserTranscriptionError& error) {
    throw ShortsBlocked(std::string("Browser-WASM speech transcription failed: ") + error.what());
  }
}

nlohmann::json transcribe_media(store::Db& db, std::string_view id, const fs::path& media_path,
                                double browser_timeout_seconds, bool retry_low_quality) {
  check_file_id(id);
  fs::create_directories(transcripts_folder());
  const fs::path accepted_path = transcript_path(id);
  const fs::path rejected_path = rejected_transcript_path(id);
  bool conservative = false;

  // Reuse an accepted transcript; one that no longer passes becomes the rejected one.
  if (auto stored = read_transcript_object(accepted_path); stored && store::json_member(*stored, "segments").is_array()) {
    nlohmann::json transcript = sanitize_transcript(*stored);
    const nlohmann::json quality = transcript_quality(transcript);
    if (quality["acceptable"].get<bool>()) {
      transcript["quality"] = quality;
      write_transcript_file(accepted_path, transcript);
      return transcript;
    }
    fs::rename(accepted_path, rejected_path);
    conservative = true;
  }

  // A rejected transcript is tried again first: the sanitizer may now save it.
  std::error_code ec;
  if (fs::exists(rejected_path, ec)) {
    conservative = true;
    if (auto stored = read_transcript_object(rejected_path)) {
      nlohmann::json transcript = sanitize_transcript(*stored);
      const nlohmann::json quality = transcript_quality(transcript);
      if (quality["acceptable"].get<bool>()) {
        transcript["quality"] = quality;
        write_transcript_file(accepted_path, transcript);
        set_project_transcript(db, id);
        db.commit();
        return transcript;
      }
    }
  }

  const nlohmann::json status = transcriber_status(db);
  if (!status["available"].get<bool>()) {
    register_transcription_tool_missing(db);
    db.commit();
    throw ShortsBlocked("Speech transcription is unavailable; captions were not fabricated.");
  }
  const std::string provider = status["provider"].get<std::string>();
  const bool browser = provider == BROWSER_PROVIDER;
  const auto run_backend = [&](bool conservative_mode) -> nlohmann::json {
    if (provider == "faster_whisper") return transcribe_with_faster_whisper(db, media_path);
    if (provider == "faster_whisper_subprocess") return transcribe_with_external_faster_whisper(db, id, media_path, status);
    if (provider == "whisper_cpp") return transcribe_with_whisper_cpp(db, id, media_path, status);
    return transcribe_with_browser_wasm(db, id, media_path, status, conservative_mode, browser_timeout_seconds);
  };

  nlohmann::json raw = run_backend(conservative);
  const auto& raw_segments = store::json_member(raw, "segments");
  if (!raw_segments.is_array() || raw_segments.empty()) {
    throw ShortsBlocked("Speech transcription produced no caption segments.");
  }
  nlohmann::json transcript = sanitize_transcript(raw);
  nlohmann::json quality = transcript_quality(transcript);
  if (!quality["acceptable"].get<bool>() && browser && !conservative && retry_low_quality) {
    transcript = sanitize_transcript(run_backend(true));
    quality = transcript_quality(transcript);
  }
  transcript["quality"] = quality;
  if (!quality["acceptable"].get<bool>()) {
    write_transcript_file(rejected_path, transcript);
    throw ShortsBlocked(gate_failure(quality));
  }
  write_transcript_file(accepted_path, transcript);
  set_project_transcript(db, id);
  db.commit();
  return transcript;
}

}  // namespace corvane::shorts
