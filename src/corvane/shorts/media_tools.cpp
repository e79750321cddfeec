#include "corvane/shorts/media_tools.h"

#include <cmath>
#include <cstdlib>
#include <list>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/platform/clock.h"
#include "corvane/platform/process.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/errors.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/settings.h"

namespace corvane::shorts {

namespace fs = std::filesystem;

std::optional<std::string> setting_env_first(store::Db& db, std::string_view key) {
  const std::string name(key);
  if (const char* value = std::getenv(name.c_str()); value != nullptr && *value != '\0') return std::string(value);
  auto stored = store::get_setting(db, key);
  if (stored && stored->empty()) return std::nullopt;
  return stored;
}

std::string setting_or(store::Db& db, std::string_view key, std::string_view fallback) {
  const auto stored = store::get_setting(db, key);
  if (stored) {
    const auto trimmed = platform::strip(*stored);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

std::optional<fs::path> existing_file(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path p(path);
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto absolute = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return absolute.lexically_normal();
}

std::optional<nlohmann::json> configured_path_passed_over(store::Db& db, std::string_view key,
                                                          std::string_view reason) {
  const auto configured = setting_env_first(db, key);
  if (!configured) return std::nullopt;
  const char* env = std::getenv(std::string(key).c_str());
  return nlohmann::json{{"name", std::string(key)},
                        {"source", env != nullptr && *env != '\0' ? "environment" : "setting"},
                        {"path", *configured},
                        {"reason", std::string(reason)}};
}

std::optional<nlohmann::json> configured_file_not_found(store::Db& db, std::string_view key) {
  const auto configured = setting_env_first(db, key);
  if (!configured || existing_file(*configured)) return std::nullopt;
  return configured_path_passed_over(db, key, "not_found");
}

namespace {

constexpr std::size_t kMaxCachedSearches = 8;

struct SearchCache {
  std::mutex mutex;
  // (minute, PATH, PATHEXT) -> answer, newest first.
  std::list<std::pair<std::tuple<long long, std::string, std::string>, std::optional<fs::path>>> entries;
};

SearchCache& search_cache() {
  static SearchCache cache;
  return cache;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::optional<fs::path> search_path_ffmpeg() {
  const auto minute = static_cast<long long>(std::floor(platform::monotonic_seconds() / 60.0));
  auto key = std::make_tuple(minute, env_or_empty("PATH"), env_or_empty("PATHEXT"));
  auto& cache = search_cache();
  {
    std::lock_guard lock(cache.mutex);
    for (const auto& [k, answer] : cache.entries) {
      if (k == key) return answer;
    }
  }
  std::optional<fs::path> found;
  if (auto program = platform::find_program("ffmpeg")) found = existing_file(program->string());
  std::lock_guard lock(cache.mutex);
  cache.entries.emplace_front(std::move(key), found);
  while (cache.entries.size() > kMaxCachedSearches) cache.entries.pop_back();
  return found;
}

}  // namespace

namespace testing {
void clear_ffmpeg_cache() {
  std::lock_guard lock(search_cache().mutex);
  search_cache().entries.clear();
}
}  // namespace testing

std::optional<fs::path> find_ffmpeg(store::Db& db) {
  if (const auto configured = setting_env_first(db, "FFMPEG_PATH")) {
    if (auto found = existing_file(*configured)) return found;
  }
  if (auto found = search_path_ffmpeg()) return found;
  for (const char* local : {"data/tools/ffmpeg.exe", "data/tools/ffmpeg"}) {
    if (auto found = existing_file(local)) return found;
  }
  return std::nullopt;
}

void register_ffmpeg_missing(store::Db& db) {
  store::MissingOptions options;
  options.possible_workaround = "Install FFmpeg or configure FFMPEG_PATH.";
  options.priority = "high";
  store::upsert_missing(db, SHORTS_FFMPEG_MISSING_NAME,
                        "Render selected Twitch clips as captioned 1080x1920 short-form video files.",
                        LOCAL_MEDIA_TOOL_SOURCE, "FFmpeg executable was not found.", options);
}

namespace {

std::string format_seconds(double seconds) {
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return fmt::format("{}", static_cast<long long>(seconds));
  }
  return fmt::format("{}", seconds);
}

std::string tail_characters(std::string_view text, std::size_t count) {
  const std::size_t length = platform::code_point_length(text);
  if (length <= count) return std::string(text);
  return std::string(platform::substr_code_points(text, length - count, count));
}

}  // namespace

std::string tool_error_excerpt(std::string_view output, std::size_t max_characters) {
  // Progress lines end with a carriage return; every one counts as a line.
  std::vector<std::string> lines;
  std::string current;
  for (const char c : output) {
    if (c == '\n' || c == '\r') {
      if (auto line = platform::strip(current); !line.empty()) lines.emplace_back(line);
      current.clear();
    } else {
      current += c;
    }
  }
  if (auto line = platform::strip(current); !line.empty()) lines.emplace_back(line);
  static const char* const kMarkers[] = {"error", "fail", "invalid", "cannot", "can't", "could not", "unable",
                                         "not found", "no such", "denied", "unknown", "unrecognized",
                                         "not supported", "abort", "fatal", "exception", "traceback"};
  const auto carries_error = [](const std::string& line) {
    const std::string lowered = platform::lower(line);
    for (const char* marker : kMarkers) {
      if (lowered.find(marker) != std::string::npos) return true;
    }
    return false;
  };
  std::vector<const std::string*> chosen;
  for (const auto& line : lines) {
    if (carries_error(line)) chosen.push_back(&line);
  }
  // Nothing names an error: the last lines are the best account of the end.
  if (chosen.empty()) {
    for (const auto& line : lines) chosen.push_back(&line);
  }
  // The last of them, as many whole lines as fit.
  std::string excerpt;
  std::size_t used = 0;
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
    const std::size_t length = platform::code_point_length(**it) + (excerpt.empty() ? 0 : 1);
    if (used + length > max_characters) {
      if (excerpt.empty()) excerpt = tail_characters(**it, max_characters);
      break;
    }
    excerpt = excerpt.empty() ? **it : **it + "\n" + excerpt;
    used += length;
  }
  return excerpt;
}

CommandResult run_command(const std::vector<std::string>& args, double timeout_seconds, std::string_view label,
                          const platform::EnvChanges& env) {
  platform::RunOptions options;
  options.argv = args;
  options.env = env;
  options.timeout_seconds = timeout_seconds;
  options.kill_scope = platform::KillScope::process;
  const platform::RunResult run = platform::run_process(options);
  if (run.timed_out) {
    throw CommandTimeoutError(fmt::format("{} timed out after {} seconds.", label, format_seconds(timeout_seconds)));
  }
  CommandResult result{run.exit_code, platform::repair_utf8(run.stdout_text), platform::repair_utf8(run.stderr_text)};
  if (result.exit_code != 0) {
    std::string_view output = platform::strip(result.stderr_text);
    if (output.empty()) output = platform::strip(result.stdout_text);
    throw ShortsError(fmt::format("{} failed: {}", label, tool_error_excerpt(output)));
  }
  return result;
}

std::optional<MediaProbe> probe_media(const fs::path& ffmpeg, const fs::path& file) {
  const fs::path ffprobe = ffmpeg.parent_path() / "ffprobe";
  std::error_code ec;
  if (!fs::is_regular_file(ffprobe, ec)) return std::nullopt;
  platform::RunOptions options;
  options.argv = {ffprobe.string(), "-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "json",
                  file.string()};
  options.timeout_seconds = 60;
  options.kill_scope = platform::KillScope::process;
  platform::RunResult run;
  try {
    run = platform::run_process(options);
  } catch (const platform::ProcessStartError&) {
    return std::nullopt;
  }
  if (run.timed_out) return std::nullopt;
  if (run.exit_code != 0) {
    // Its lines lose what only varies: the reader's "[mov,mp4 @ 0x55d0...] " and
    // the file name, which the caller gives.
    const std::string output = platform::repair_utf8(run.stderr_text);
    std::string said;
    for (std::string_view rest = output; !rest.empty();) {
      const auto end = rest.find('\n');
      std::string_view line = platform::strip(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.rfind('[', 0) == 0 && line.find(" @ 0x") < line.find(']')) line = platform::strip(line.substr(line.find(']') + 1));
      if (line.rfind(file.string() + ": ", 0) == 0) line.remove_prefix(file.string().size() + 2);
      if (!line.empty()) said += std::string(said.empty() ? "" : "\n") + std::string(line);
    }
    said = tool_error_excerpt(said, 300);
    for (auto at = said.find('\n'); at != std::string::npos; at = said.find('\n', at)) said.replace(at, 1, "; ");
    throw UnreadableMediaError(said.empty() ? fmt::format("ffprobe exited with {}", run.exit_code) : said);
  }
  MediaProbe probe;
  const auto document = nlohmann::json::parse(platform::repair_utf8(run.stdout_text), nullptr, false);
  if (!document.is_object()) return probe;
  if (const auto format = document.find("format"); format != document.end() && format->is_object()) {
    if (const auto duration = format->find("duration"); duration != format->end() && duration->is_string()) {
      try {
        const double seconds = std::stod(duration->get<std::string>());
        if (std::isfinite(seconds) && seconds > 0) probe.duration = seconds;
      } catch (const std::exception&) {
        // A duration that is no number is no duration.
      }
    }
  }
  if (const auto streams = document.find("streams"); streams != document.end() && streams->is_array()) {
    for (const auto& stream : *streams) {
      probe.has_audio = probe.has_audio || (stream.is_object() && stream.value("codec_type", "") == "audio");
    }
  }
  return probe;
}

std::optional<MediaProbe> check_downloaded_media(store::Db& db, const fs::path& media,
                                                 const std::optional<fs::path>& aside, std::string_view next) {
  const auto ffmpeg = find_ffmpeg(db);
  if (!ffmpeg) return std::nullopt;
  try {
    return probe_media(*ffmpeg, media);
  } catch (const UnreadableMediaError& error) {
    // Kept as it was fetched, out of the way, so the next attempt fetches it anew.
    const std::string unreadable =
        fmt::format("The downloaded clip media {} could not be read ({})", media.string(), error.what());
    std::error_code ec;
    if (aside) {
      fs::rename(media, *aside, ec);
      if (!ec) {
        throw ShortsBlocked(fmt::format("{}; it was moved to {} and will be downloaded again on {}.", unreadable,
                                        aside->string(), next));
      }
    }
    fs::remove(media, ec);
    if (ec) throw ShortsBlocked(fmt::format("{}; delete it (it could not be removed: {}), then retry.", unreadable, ec.message()));
    throw ShortsBlocked(fmt::format("{}; it was removed and will be downloaded again on {}.", unreadable, next));
  }
}

void download_binary(platform::HttpTransport& transport, const std::string& address, const fs::path& destination) {
  fs::path partial = destination;
  partial += ".part";
  std::error_code ec;
  const auto discard_partial = [&] { fs::remove(partial, ec); };
  try {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    platform::HttpRequest request;
    request.url = address;
    request.headers.add("User-Agent", DOWNLOAD_USER_AGENT);
    request.timeout_seconds = 120;
    const platform::HttpResponse response = transport.download(request, partial);
    if (!response.ok()) {
      const std::string reason = response.reason.empty() ? "" : " " + response.reason;
      throw ShortsError(fmt::format("HTTP Error {}:{}", response.status, reason));
    }
  } catch (const std::exception& error) {
    discard_partial();
    throw ShortsBlocked(std::string("Clip media download failed: ") + error.what());
  } catch (...) {
    discard_partial();  // an interrupt leaves no half-written file
    throw;
  }
  if (!fs::is_regular_file(partial, ec) || fs::file_size(partial, ec) == 0 || ec) {
    discard_partial();
    throw ShortsBlocked("Clip media download returned an empty file.");
  }
  fs::rename(partial, destination, ec);
  if (ec) {
    discard_partial();
    throw ShortsBlocked("Clip media download failed: " + ec.message());
  }
}

void check_file_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    throw ValueError("Invalid shorts file id: " + std::string(id));
  }
}

}  // namespace corvane::shorts
