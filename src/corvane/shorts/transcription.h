#pragma once
// Speech transcription of a clip's media: the choice among the installed speech
// backends, each backend's call, and the dispatcher that sanitizes, gates and
// stores the transcript. Captions are never invented: no backend, no speech or a
// rejected transcript ends in ShortsBlocked.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr const char* SHORTS_TRANSCRIPTION_TOOL_MISSING_NAME = "shorts_transcription_tool";
inline constexpr const char* TRANSCRIPT_QUALITY_FAILED_PREFIX = "Transcript quality gate failed: ";
// The settings key (and environment variable) naming the interpreter that runs the
// external transcriber module.
inline constexpr const char* EXTERNAL_TRANSCRIBER_PYTHON_KEY = "SHORTS_FASTER_WHISPER_PYTHON";
inline constexpr const char* EXTERNAL_TRANSCRIBER_MODULE = "short_transcriber";

inline constexpr double DEFAULT_BROWSER_TIMEOUT_SECONDS = 1800;

// Folders and files of one id, relative to the working folder.
std::filesystem::path transcripts_folder();
std::filesystem::path transcript_path(std::string_view id);
std::filesystem::path rejected_transcript_path(std::string_view id);
std::filesystem::path audio_path(std::string_view id);

// Whether the in-process faster-whisper library can be loaded. It cannot: this
// program has no Python runtime to load it into.
bool faster_whisper_loadable();

// The environment the external transcriber runs in: this project's module folder
// ahead of any PYTHONPATH already set.
std::map<std::string, std::optional<std::string>> external_transcriber_env();
// Whether the interpreter can import the transcriber module (asked once per
// interpreter and module path in this process).
bool external_transcriber_importable(const std::filesystem::path& interpreter);

nlohmann::json transcriber_status(store::Db& db);

nlohmann::json transcribe_media(store::Db& db, std::string_view id, const std::filesystem::path& media_path,
                                double browser_timeout_seconds = DEFAULT_BROWSER_TIMEOUT_SECONDS,
                                bool retry_low_quality = true);

nlohmann::json transcribe_with_faster_whisper(store::Db& db, const std::filesystem::path& media_path);
nlohmann::json transcribe_with_external_faster_whisper(store::Db& db, std::string_view id,
                                                       const std::filesystem::path& media_path,
                                                       const nlohmann::json& status);
nlohmann::json transcribe_with_browser_wasm(store::Db& db, std::string_view id,
                                            const std::filesystem::path& media_path, const nlohmann::json& status,
                                            bool conservative = false,
                                            double timeout_seconds = DEFAULT_BROWSER_TIMEOUT_SECONDS);
nlohmann::json transcribe_with_whisper_cpp(store::Db& db, std::string_view id,
                                           const std::filesystem::path& media_path, const nlohmann::json& status);

// Writes a transcript file: two-space indentation, UTF-8, non-ASCII as it is.
void write_transcript_file(const std::filesystem::path& path, const nlohmann::json& transcript);

namespace testing {
// The browser bridge's server port for this process (0: any free port).
void set_bridge_port(std::uint16_t port);
// Forgets which interpreters could import the transcriber module.
void clear_transcriber_probe_cache();
}  // namespace testing

}  // namespace corvane::shorts
