#pragma once
// The outside media tools every shorts step shares: settings read environment
// first, the ffmpeg lookup and its missing-data item, the runner of outside
// commands and the download of a clip's media file. Paths under "data/" and
// "output/" are relative to the working folder, which is the data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/process.h"
#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr const char* SHORTS_FFMPEG_MISSING_NAME = "shorts_ffmpeg";
inline constexpr const char* LOCAL_MEDIA_TOOL_SOURCE = "local_media_tool";
inline constexpr const char* DOWNLOAD_USER_AGENT = "Corvane/shorts";

// An outside command passed its time-out; the process was killed.
class CommandTimeoutError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

// The environment variable of the same name when set and not empty, else the
// stored setting; nothing when neither holds a value.
std::optional<std::string> setting_env_first(store::Db& db, std::string_view key);
// The stored setting trimmed, else `fallback` (empty values count as unset).
std::string setting_or(store::Db& db, std::string_view key, std::string_view fallback);

// The absolute path of an existing regular file, or nothing.
std::optional<std::filesystem::path> existing_file(std::string_view path);

// A tool path set in `key` (as setting_env_first reads it) that was not used:
// {"name": key, "source": "environment" or "setting", "path": the value,
// "reason": `reason`}, so that a mistyped path is said instead of passed over.
// Nothing when `key` is unset.
std::optional<nlohmann::json> configured_path_passed_over(store::Db& db, std::string_view key,
                                                          std::string_view reason);
// The same for a path that names no file; nothing when unset or found.
std::optional<nlohmann::json> configured_file_not_found(store::Db& db, std::string_view key);

// FFMPEG_PATH (environment first) when it exists; else "ffmpeg" on the program
// search path (cached per minute and PATH value); else data/tools/ffmpeg.exe or
// data/tools/ffmpeg. No media package supplies one on this platform.
std::optional<std::filesystem::path> find_ffmpeg(store::Db& db);
void register_ffmpeg_missing(store::Db& db);

struct CommandResult {
  int exit_code = 0;
  std::string stdout_text;  // UTF-8, bad bytes replaced
  std::string stderr_text;
};

// Runs the argument list without a shell. A time-out kills the process alone and
// throws CommandTimeoutError; a program that cannot start throws
// platform::ProcessStartError; a non-zero exit throws ShortsError
// "<label> failed: <tool_error_excerpt of the error or output>".
CommandResult run_command(const std::vector<std::string>& args, double timeout_seconds, std::string_view label,
                          const platform::EnvChanges& env = {});

// What a failed tool said about its failure: its last lines that carry an error
// word (banners, settings and progress left out), else its last lines, as many
// whole lines as fit in `max_characters`.
std::string tool_error_excerpt(std::string_view output, std::size_t max_characters = 2000);

// What ffprobe tells of a media file.
struct MediaProbe {
  std::optional<double> duration;  // seconds, when the container says
  bool has_audio = false;
};

// ffprobe said it cannot read the file (a broken or cut-off download, say).
class UnreadableMediaError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

// Asks the ffprobe beside `ffmpeg` about `file`. Nothing when there is no ffprobe
// or it could not answer (it did not start, or timed out); UnreadableMediaError,
// with ffprobe's own words, when it exits with an error.
std::optional<MediaProbe> probe_media(const std::filesystem::path& ffmpeg, const std::filesystem::path& file);

// Checks a downloaded clip before any tool works on it. A file that ffprobe cannot
// read is moved to `aside` (removed when no place is given) and ShortsBlocked
// says so and that it is downloaded again on `next` ("retry", "the next
// attempt"); otherwise what ffprobe knows, or nothing without ffmpeg and
// ffprobe.
std::optional<MediaProbe> check_downloaded_media(store::Db& db, const std::filesystem::path& media,
                                                 const std::optional<std::filesystem::path>& aside,
                                                 std::string_view next);

// Downloads to `destination` + ".part" and moves it into place when it is not
// empty. Throws ShortsBlocked "Clip media download failed: ..." or
// "Clip media download returned an empty file."
void download_binary(platform::HttpTransport& transport, const std::string& address,
                     const std::filesystem::path& destination);

// An id that names files of its own under a shorts folder: not empty, not "." or
// "..", no path separator. Throws ValueError otherwise.
void check_file_id(std::string_view id);

namespace testing {
// Forgets the cached search-path answers.
void clear_ffmpeg_cache();
}  // namespace testing

}  // namespace corvane::shorts
