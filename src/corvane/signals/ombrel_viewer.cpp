// Probing, finding and starting the comment viewer.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/endpoints.h"
#include "corvane/platform/error.h"
#include "corvane/platform/process.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/ombrel.h"
#include "corvane/signals/ombrel_detail.h"
#include "corvane/store/json.h"

namespace corvane::signals {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view BAD_URL_MESSAGE = "OMBREL recent URL must be an absolute HTTP(S) URL.";
constexpr std::string_view NOT_OBJECT_MESSAGE = "OMBREL health response was not a JSON object.";
constexpr std::string_view UNEXPECTED_SERVICE_MESSAGE =
    "The local endpoint is not the expected OMBREL comment viewer.";

// A variable set to an empty text counts as absent, so callers use their fallback instead of
// building paths from "".
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Absolute, "~" expanded, "." and ".." folded, without a trailing separator.
fs::path absolute_folder(const fs::path& folder) {
  std::string text = folder.string();
  // Only "~" alone or "~/..." is expanded. With HOME=/home/a, "~/x" becomes "/home/a/x", while
  // "~bob/x" stays as written.
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    if (auto home = env_value("HOME")) text = *home + text.substr(1);
  }
  // The error code form does not throw when the path cannot be made absolute; the text is then
  // used as it is.
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(text), ec);
  if (ec) absolute = fs::path(text);
  absolute = absolute.lexically_normal();
  // Normalising keeps a trailing separator, which leaves an empty file name: "/a/b/" is cut to
  // "/a/b". accept_folder compares whole paths, so the separator would make equal folders differ.
  // A root path is left alone.
  if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return absolute;
}

// Gives nothing for a file that cannot be opened or is not valid UTF-8, while an empty file gives
// an empty text.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// True only for a regular file that is not a link and whose resolved parent is exactly the given
// folder. symlink_status looks at the entry itself; a following status call would report the
// link's target instead.
bool is_real_file_in(const fs::path& file, const fs::path& resolved_folder) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec || fs::is_symlink(status) || !fs::is_regular_file(status)) return false;
  const fs::path resolved = fs::canonical(file, ec);
  return !ec && resolved.parent_path() == resolved_folder;
}

struct Accepted {
  fs::path install_dir;
  fs::path launcher;
  json version;
};

// Every check a trusted installation must pass; nothing when one fails.
std::optional<Accepted> accept_folder(const fs::path& folder, const std::vector<fs::path>& trusted) {
  // Trust is plain path equality, so both sides must have passed through absolute_folder, as
  // detect_viewer_installation arranges.
  bool is_trusted = false;
  for (const auto& candidate : trusted) is_trusted = is_trusted || candidate == folder;
  if (!is_trusted) return std::nullopt;

  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (ec || fs::is_symlink(status) || !fs::is_directory(status)) return std::nullopt;
  const fs::path resolved = fs::canonical(folder, ec);
  // A link anywhere along the path would let another folder pose as the trusted one.
  if (ec || resolved != folder) return std::nullopt;

  const auto package_text = read_utf8_file(resolved / "package.json");
  if (!package_text) return std::nullopt;
  const auto package = store::try_json_loads(*package_text);
  if (!package || !package->is_object()) return std::nullopt;
  const json& pkg = *package;
  // Comparing as JSON values means a name of another type simply differs, where converting it to
  // text would throw.
  if (pkg.value("name", json()) != json(EXPECTED_SERVICE)) return std::nullopt;
  // The type is tested before get<bool>, which throws on anything but a boolean, so "private":
  // "true" is refused quietly.
  if (!pkg.contains("private") || !pkg["private"].is_boolean() || !pkg["private"].get<bool>()) return std::nullopt;
  if (pkg.value("main", json()) != json("main.js")) return std::nullopt;

  for (const auto name : REQUIRED_INSTALL_FILES) {
    if (!is_real_file_in(resolved / fs::path(std::string(name)), resolved)) return std::nullopt;
  }
  const fs::path launcher = fs::canonical(resolved / "start-hidden.vbs", ec);
  if (ec) return std::nullopt;
  const auto script = read_utf8_file(launcher);
  if (!script) return std::nullopt;
  // The quotes are part of the search, so the script must contain exactly this address as a
  // complete literal; a longer address that merely starts with it does not match.
  const std::string quoted_health = fmt::format("\"{}\"", DEFAULT_HEALTH_URL);
  for (const std::string_view needle :
       {std::string_view(R"(CreateObject("WScript.Shell"))"), std::string_view(R"(fso.BuildPath(appDir, "server.js"))"),
        std::string_view(quoted_health)}) {
    // All three texts must occur somewhere in the launcher. It is only read here, not run.
    if (script->find(needle) == std::string::npos) return std::nullopt;
  }
  return Accepted{resolved, launcher, pkg.contains("version") ? pkg["version"] : json()};
}

// Works on its own copy, so the caller's probe stays unchanged. The probe's status is overwritten,
// but its other fields, such as `error` and `health_url`, are carried into the result.
json with_status(json record, std::string_view status, bool started) {
  record["status"] = status;
  record["started"] = started;
  return record;
}

}  // namespace

std::string default_recent_url() { return platform::endpoint(platform::endpoints::OMBREL) + "/api/recent"; }

std::string viewer_health_url(std::string_view recent_url) {
  const std::size_t mark = recent_url.find("://");
  if (mark == std::string_view::npos) throw ValueError(std::string(BAD_URL_MESSAGE));
  const std::string scheme = platform::lower(recent_url.substr(0, mark));
  if (scheme != "http" && scheme != "https") throw ValueError(std::string(BAD_URL_MESSAGE));
  const std::string_view rest = recent_url.substr(mark + 3);
  // The host part keeps its port and ends at the first "/", "?" or "#": from
  // "localhost:80/api/recent?n=5" it takes "localhost:80". Path and query are discarded.
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) throw ValueError(std::string(BAD_URL_MESSAGE));
  return fmt::format("{}://{}/api/health", scheme, host);
}

json probe_viewer(platform::HttpTransport& http, std::string_view recent_url, double timeout_seconds) {
  std::string health_url;
  try {
    health_url = viewer_health_url(recent_url);
  } catch (const ValueError& error) {
    // No health address could be formed, so the address as given is reported in its place.
    return {{"status", "unreachable"}, {"available", false}, {"health_url", recent_url}, {"error", error.what()}};
  }
  json answer;
  try {
    // Raises very small, zero or negative timeouts to 0.1 seconds.
    answer = detail::get_json(http, health_url, timeout_seconds < 0.1 ? 0.1 : timeout_seconds);
  } catch (const std::exception& error) {
    return {{"status", "unreachable"}, {"available", false}, {"health_url", health_url}, {"error", error.what()}};
  }
  // Must come before the lookups below, because value() throws on anything but an object.
  if (!answer.is_object()) {
    return {{"status", "invalid_response"},
            {"available", false},
            {"health_url", health_url},
            {"error", NOT_OBJECT_MESSAGE}};
  }
  const json service = answer.contains("service") ? answer["service"] : json();
  // Both conditions are needed, and `ok` must be the boolean true; 1 or "true" is not accepted.
  if (answer.value("ok", json()) != json(true) || service != json(EXPECTED_SERVICE)) {
    return {{"status", "unexpected_service"},
            {"available", false},
            {"health_url", health_url},
            {"service", service},
            {"error", UNEXPECTED_SERVICE_MESSAGE}};
  }
  // Optional details become null when the viewer leaves them out, so a ready record has the same
  // keys each time.
  auto passed = [&](const char* key) { return answer.contains(key) ? answer[key] : json(); };
  return {{"status", "ready"},       {"available", true},   {"health_url", health_url},
          {"service", service},      {"version", passed("version")}, {"app_version", passed("appVersion")},
          {"mode", passed("mode")}};
}

std::vector<fs::path> default_viewer_install_dirs() {
  const auto base = env_value("LOCALAPPDATA");
  if (!base) return {};
  std::vector<fs::path> folders;
  // The order of INSTALL_FOLDER_NAMES is also the order of preference, since detection stops at
  // the first accepted folder.
  for (const auto name : INSTALL_FOLDER_NAMES) folders.push_back(fs::path(*base) / std::string(name));
  return folders;
}

json detect_viewer_installation(const std::optional<std::vector<fs::path>>& folders) {
  std::vector<fs::path> trusted;
  // Built from the defaults even when folders are passed in, so a caller can narrow or reorder the
  // search but cannot add a trusted place.
  for (const auto& folder : default_viewer_install_dirs()) trusted.push_back(absolute_folder(folder));
  const std::vector<fs::path> candidates = folders ? *folders : default_viewer_install_dirs();

  json record = {{"status", "not_installed"}, {"install_dir", nullptr}, {"launcher", nullptr},
                 {"version", nullptr},        {"checked", json::array()}};
  for (const auto& candidate : candidates) {
    const fs::path folder = absolute_folder(candidate);
    // Recorded before the check, so rejected folders are listed too; folders after the accepted
    // one are not.
    record["checked"].push_back(folder.string());
    std::optional<Accepted> accepted;
    try {
      accepted = accept_folder(folder, trusted);
    } catch (const std::exception&) {
      // An exception counts as a rejection, so a faulty folder does not stop the next one from
      // being tried.
      accepted.reset();
    }
    if (!accepted) continue;
    record["status"] = "installed";
    record["install_dir"] = accepted->install_dir.string();
    record["launcher"] = accepted->launcher.string();
    record["version"] = accepted->version;
    break;
  }
  return record;
}

// Works in stages, each with its own status: probe, find the installation, find the script host,
// start, poll. Every result is built on the latest probe record, and from the installation stage
// on it also carries the `installation` record.
json ensure_viewer_running(platform::HttpTransport& http, std::string_view recent_url,
                           const std::optional<std::vector<fs::path>>& folders, double wait_seconds) {
  json probe = probe_viewer(http, recent_url, PROBE_TIMEOUT_SECONDS);
  if (probe.value("available", false)) return with_status(probe, "already_running", false);
  // Another program answers on the port: starting ours could only fail or collide.
  if (probe.value("status", "") == "unexpected_service") {
    // The status stays "unexpected_service" so the caller can see why nothing was started.
    probe["started"] = false;
    return probe;
  }
  const json installation = detect_viewer_installation(folders);
  if (installation["status"] != "installed") {
    json result = with_status(probe, "not_installed", false);
    result["installation"] = installation;
    return result;
  }

  const fs::path windir = env_value("WINDIR").value_or("C:\\Windows");
  const fs::path script_host = windir / "System32" / "wscript.exe";
  std::error_code ec;
  // The error code form reports a missing or unreadable path as false instead of throwing.
  if (!fs::is_regular_file(script_host, ec)) {
    json result = with_status(probe, "launcher_unavailable", false);
    result["installation"] = installation;
    return result;
  }

  const std::string install_dir = installation["install_dir"].get<std::string>();
  const std::string launcher = installation["launcher"].get<std::string>();
  try {
    // "//B" is the script host's batch mode, which suppresses script errors and prompts. The child
    // works in the install folder and is given the loopback host through its environment.
    platform::start_detached({script_host.string(), "//B", launcher}, fs::path(install_dir),
                             {{"OMBREL_COMMENT_HOST", std::string("127.0.0.1")}});
  } catch (const std::exception& error) {
    json result = with_status(probe, "start_failed", false);
    result["error"] = error.what();
    result["installation"] = installation;
    return result;
  }

  // Uses the monotonic clock so that a change of the system time cannot stretch or cut the wait. A
  // negative wait counts as zero.
  const double deadline = platform::monotonic_seconds() + (wait_seconds > 0 ? wait_seconds : 0);
  for (;;) {
    probe = probe_viewer(http, recent_url, PROBE_TIMEOUT_SECONDS);
    if (probe.value("available", false)) {
      json result = with_status(probe, "started", true);
      result["installation"] = installation;
      return result;
    }
    // Tested after the probe, so even a wait of zero probes once after the start. The last probe
    // may run past the deadline.
    if (platform::monotonic_seconds() >= deadline) {
      // `started` is false because no answer was confirmed, although the process was launched and
      // is not stopped here.
      json result = with_status(probe, "start_timeout", false);
      result["installation"] = installation;
      return result;
    }
    platform::sleep_seconds(START_POLL_SECONDS);
  }
}

}  // namespace corvane::signals
