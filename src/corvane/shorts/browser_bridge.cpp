#include "corvane/shorts/browser_bridge.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "corvane/platform/http_server.h"
#include "corvane/platform/interrupt.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/platform/random.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/speech_library.h"
#include "corvane/store/json.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

namespace fs = std::filesystem;

namespace {

std::mutex& install_paths_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::vector<std::string>>& install_paths_override() {
  static std::optional<std::vector<std::string>> paths;
  return paths;
}

std::vector<std::string> browser_install_paths() {
  std::lock_guard lock(install_paths_mutex());
  if (install_paths_override()) return *install_paths_override();
  return {
      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
      // The same browsers where this platform installs them.
      "/usr/bin/google-chrome",
      "/usr/bin/google-chrome-stable",
      "/usr/bin/microsoft-edge",
      "/usr/bin/chromium",
      "/usr/bin/chromium-browser",
  };
}

std::optional<fs::path> regular_file(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(path), ec)) return std::nullopt;
  auto absolute = fs::absolute(fs::path(path), ec);
  if (ec) return std::nullopt;
  return absolute.lexically_normal();
}

bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::int64_t> pid_of(const nlohmann::json& value) {
  if (value.is_boolean()) return std::nullopt;
  return store::safe_int(value);
}

std::string format_seconds(double seconds) {
  if (seconds == static_cast<double>(static_cast<long long>(seconds))) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return fmt::format("{}", seconds);
}

}  // namespace

namespace testing {
void set_browser_install_paths(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(install_paths_mutex());
  install_paths_override() = std::move(paths);
}
}  // namespace testing

fs::path default_profile_folder() {
  return fs::absolute(fs::path("data") / "tools" / "transformers-browser-profile").lexically_normal();
}

std::optional<fs::path> find_browser(const std::optional<std::string>& configured_path) {
  if (const char* env = std::getenv("SHORTS_BROWSER_PATH"); env != nullptr) {
    if (auto found = regular_file(env)) return found;
  }
  if (configured_path) {
    if (auto found = regular_file(*configured_path)) return found;
  }
  for (const auto& path : browser_install_paths()) {
    if (auto found = regular_file(path)) return found;
  }
  return std::nullopt;
}

nlohmann::json browser_paths_not_found(const std::optional<std::string>& configured_path) {
  nlohmann::json out = nlohmann::json::array();
  const auto passed_over = [&out](const char* source, const std::string& path) {
    if (!path.empty() && !regular_file(path)) out.push_back({{"source", source}, {"path", path}});
  };
  if (const char* env = std::getenv("SHORTS_BROWSER_PATH"); env != nullptr) passed_over("environment", env);
  if (configured_path) passed_over("setting", *configured_path);
  return out;
}

// ---- process identity ----

std::optional<std::string> process_creation_token(std::int64_t pid) {
  if (pid <= 0 || !platform::process_is_alive(pid)) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return platform::process_is_alive(pid) ? std::optional<std::string>("alive")
                                                                            : std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return "alive";
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Fields after the command name: state is the 3rd field of the line, start time the 22nd.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X")) return std::nullopt;
    if (index == 22) return field;
  }
  return "alive";
}

bool process_identity_matches(const nlohmann::json& pid, const std::optional<std::string>& expected_token) {
  if (!expected_token || expected_token->empty()) return false;
  const auto id = pid_of(pid);
  if (!id) return false;
  const auto current = process_creation_token(*id);
  return current && equal_secret(*current, *expected_token);
}

void terminate_pid_tree(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
}

bool wait_for_process_exit(std::int64_t pid, const std::optional<std::string>& token, double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  for (;;) {
    if (!process_identity_matches(pid, token)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<nlohmann::json> stop_launched_browser(platform::ChildProcess& process,
                                                    const std::optional<std::string>& token) {
  const pid_t pid = process.pid();
  if (pid <= 0) return std::nullopt;
  if (!process.poll()) {
    if (token && process_identity_matches(pid, token)) {
      terminate_pid_tree(pid);
      process.wait_for(std::chrono::milliseconds(3000));
    } else {
      process.send_signal(SIGTERM);
      if (!process.wait_for(std::chrono::seconds(10))) {
        process.send_signal(SIGKILL);
        process.wait_for(std::chrono::seconds(10));
      }
    }
  }
  if (token && process_identity_matches(pid, token)) {
    return nlohmann::json{{"browser_pid", pid}, {"browser_process_token", *token}};
  }
  return std::nullopt;
}

// ---- the profile lease ----

void acquire_profile_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    throw BrowserTranscriptionError("Browser transcription profile is already in use by another worker.");
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size == 0) {
    write_profile_lease(fd, nlohmann::json::object());
  }
}

void release_profile_lock(int fd) {
  if (fd >= 0) ::flock(fd, LOCK_UN);
}

nlohmann::json read_profile_lease(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
    if (text.size() > (1u << 20)) break;
  }
  const auto lease = store::try_json_loads(text);
  if (!lease || !lease->is_object()) return nlohmann::json::object();
  return *lease;
}

void write_profile_lease(int fd, const nlohmann::json& lease) {
  const std::string text = lease.dump(-1, ' ', true);
  if (::ftruncate(fd, 0) != 0) throw BrowserTranscriptionError(std::string("Lease write failed: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw BrowserTranscriptionError(std::string("Lease write failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
}

ProfileLease claim_profile(const fs::path& profile_folder) {
  fs::create_directories(profile_folder);
  ProfileLease lease;
  lease.lease_path = profile_folder / PROFILE_LEASE_FILENAME;
  lease.lease_id = platform::random_token_urlsafe(24);
  // Rewritten in place (pwrite), so appending mode would get in the way here.
  lease.fd = ::open(lease.lease_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lease.fd < 0) {
    throw BrowserTranscriptionError(std::string("Browser transcription profile lease could not be opened: ") +
                                    std::strerror(errno));
  }
  try {
    acquire_profile_lock(lease.fd);
  } catch (...) {
    ::close(lease.fd);
    lease.fd = -1;
    throw;
  }
  try {
    const nlohmann::json previous = read_profile_lease(lease.fd);
    const auto& browser_pid = store::json_member(previous, "browser_pid");
    const auto& browser_token = store::json_member(previous, "browser_process_token");
    if (!browser_pid.is_null()) {
      if (!browser_token.is_string() || browser_token.get_ref<const std::string&>().empty()) {
        throw BrowserTranscriptionError(
            "A previous browser transcription process has an unverified identity; automatic process cleanup was "
            "refused.");
      }
      const std::optional<std::string> token = browser_token.get<std::string>();
      if (process_identity_matches(browser_pid, token)) {
        const auto pid = *pid_of(browser_pid);
        terminate_pid_tree(pid);
        if (!wait_for_process_exit(pid, token, 3)) {
          throw BrowserTranscriptionError("A stale browser transcription process could not be stopped safely.");
        }
      }
    }
    const auto self = static_cast<std::int64_t>(::getpid());
    write_profile_lease(lease.fd, {
                                      {"lease_id", lease.lease_id},
                                      {"owner_pid", self},
                                      {"owner_process_token", process_creation_token(self).value_or("alive")},
                                      {"browser_pid", nullptr},
                                      {"browser_process_token", nullptr},
                                  });
  } catch (...) {
    release_profile_lock(lease.fd);
    ::close(lease.fd);
    lease.fd = -1;
    throw;
  }
  return lease;
}

std::optional<std::string> update_profile_lease(int fd, std::string_view lease_id, pid_t browser_pid) {
  nlohmann::json lease = read_profile_lease(fd);
  const auto& stored = store::json_member(lease, "lease_id");
  if (!stored.is_string() || !equal_secret(stored.get_ref<const std::string&>(), lease_id)) {
    throw BrowserTranscriptionError("Browser transcription profile lease changed unexpectedly.");
  }
  const auto token = process_creation_token(browser_pid);
  lease["browser_pid"] = browser_pid;
  lease["browser_process_token"] = token ? nlohmann::json(*token) : nlohmann::json(nullptr);
  write_profile_lease(fd, lease);
  return token;
}

void release_profile(ProfileLease& lease, const std::optional<nlohmann::json>& keep) {
  if (lease.fd < 0) return;
  try {
    const nlohmann::json current = read_profile_lease(lease.fd);
    const auto& stored = store::json_member(current, "lease_id");
    if (stored.is_string() && equal_secret(stored.get_ref<const std::string&>(), lease.lease_id)) {
      write_profile_lease(lease.fd, keep ? *keep : nlohmann::json::object());
    }
  } catch (const std::exception&) {
    // The lock still goes; the next claim reads whatever the file holds.
  }
  release_profile_lock(lease.fd);
  ::close(lease.fd);
  lease.fd = -1;
}

// ---- the run ----

namespace {

struct Completion {
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
  // Answers to completing posts that the server is about to send.
  int answers_pending = 0;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
};

platform::HttpServerResponse answer(int status, std::string body, std::string content_type) {
  auto response = platform::HttpServerResponse::text(status, std::move(body), std::move(content_type));
  response.headers.set("Cache-Control", "no-store");
  return response;
}

platform::HttpServerResponse ok_json() { return answer(200, "{\"ok\": true}", "application/json; charset=utf-8"); }

// What the store may keep of a page's error: its first line (a stack trace says
// nothing the operator can act on and names the run's address), never the token.
std::string page_error_text(const std::string& message, const std::string& token) {
  std::string_view rest(message);
  std::string_view line;
  while (!rest.empty() && line.empty()) {
    const auto end = rest.find_first_of("\r\n");
    line = platform::strip(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::string out(line);
  if (!token.empty()) {
    for (auto at = out.find(token); at != std::string::npos; at = out.find(token, at)) {
      out.replace(at, token.size(), "[redacted]");
    }
  }
  return out;
}

platform::HttpServerResponse handle(const platform::HttpServerRequest& request, const std::string& token,
                                    const std::string& page, const fs::path& audio, Completion& completion) {
  if (request.method == "GET") {
    if (request.path == "/health") return ok_json();
    const bool allowed = valid_token(request.query, token);
    if (allowed && request.path == "/") return answer(200, page, "text/html; charset=utf-8");
    if (allowed && request.path.rfind("/lib/", 0) == 0) {
      // The pinned library's files as they are on disk: the page's digests decide.
      const PinnedLibraryFile* pinned = pinned_library_file(std::string_view(request.path).substr(5));
      if (pinned == nullptr) return platform::HttpServerResponse::error(404);
      const fs::path path = speech_library_folder() / pinned->name;
      std::error_code ec;
      const auto size = fs::file_size(path, ec);
      if (ec) return platform::HttpServerResponse::error(404);
      platform::HttpServerResponse response;
      response.headers.set("Content-Type", pinned->content_type);
      response.headers.set("Cache-Control", "no-store");
      response.file = platform::HttpFileRange{path, 0, size};
      return response;
    }
    if (allowed && request.path == "/audio.wav") {
      std::ifstream in(audio, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      if (!in) return platform::HttpServerResponse::error(404);
      return answer(200, bytes.str(), "audio/wav");
    }
    return platform::HttpServerResponse::error(404);
  }
  if (request.method != "POST") return platform::HttpServerResponse::error(404);
  if (!platform::is_valid_utf8(request.body)) return platform::HttpServerResponse::error(400);
  const auto body = store::try_json_loads(request.body);
  if (!body) return platform::HttpServerResponse::error(400);
  if (!body->is_object() || (request.path != "/result" && request.path != "/error")) {
    return platform::HttpServerResponse::error(404);
  }
  {
    std::lock_guard lock(completion.mutex);
    if (request.path == "/result") {
      completion.result = *body;
    } else {
      const auto& text = store::json_member(*body, "error");
      std::string message = text.is_string() ? page_error_text(text.get<std::string>(), token) : "";
      completion.error = message.empty() ? "Browser transcription failed." : message;
    }
    completion.done = true;
    ++completion.answers_pending;
  }
  completion.signal.notify_all();
  auto response = ok_json();
  response.headers.add("X-Corvane-Completion", "1");
  return response;
}

}  // namespace

nlohmann::json transcribe(const fs::path& audio_path, const fs::path& browser_path, const BridgeOptions& options) {
  std::error_code ec;
  const fs::path audio = fs::absolute(audio_path, ec).lexically_normal();
  if (ec || !fs::is_regular_file(audio, ec) || fs::file_size(audio, ec) == 0 || ec) {
    throw BrowserTranscriptionError("Audio input is missing or empty.");
  }
  const std::string token = platform::random_token_urlsafe(32);
  const fs::path profile = fs::absolute(options.profile_folder.value_or(default_profile_folder())).lexically_normal();
  ProfileLease lease = claim_profile(profile);

  Completion completion;
  const std::string page = render_page(token, options.model, options.conservative);
  std::optional<platform::HttpServer> server;
  try {
    platform::HttpServerOptions server_options;
    server_options.host = "127.0.0.1";
    server_options.port = options.server_port;
    server_options.name = "browser-stt";
    server_options.max_body_bytes = MAX_BRIDGE_POST_BYTES;
    server.emplace(server_options, [&](const platform::HttpServerRequest& request) {
      return handle(request, token, page, audio, completion);
    });
  } catch (const platform::HttpServerBindError& error) {
    release_profile(lease);
    throw BrowserTranscriptionError(fmt::format("Browser transcription server could not bind to 127.0.0.1:{}: {}",
                                                options.server_port, error.system_error()));
  } catch (...) {
    release_profile(lease);
    throw;
  }
  server->add_pre_routing_hook([&token](const platform::HttpServerRequest& request)
                                   -> std::optional<platform::HttpServerResponse> {
    if (request.method != "POST") return std::nullopt;
    if (!valid_token(request.query, token)) return platform::HttpServerResponse::error(403);
    if (!request.content_length || *request.content_length == 0 || *request.content_length > MAX_BRIDGE_POST_BYTES) {
      return platform::HttpServerResponse::error(413);
    }
    return std::nullopt;
  });

  // The page should see its completing post answered: the server stops only once
  // that answer has been handed to the socket (or after a short grace).
  server->add_response_hook([&completion](const platform::HttpServerRequest*, platform::HttpServerResponse& response) {
    if (response.headers.remove("X-Corvane-Completion") == 0) return;
    std::lock_guard lock(completion.mutex);
    --completion.answers_pending;
    completion.signal.notify_all();
  });

  std::optional<platform::ChildProcess> browser;
  std::optional<std::string> browser_token;
  const auto finish = [&] {
    {
      std::unique_lock lock(completion.mutex);
      completion.signal.wait_for(lock, std::chrono::seconds(1), [&] { return completion.answers_pending <= 0; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server->stop();
    std::optional<nlohmann::json> keep;
    if (browser) keep = stop_launched_browser(*browser, browser_token);
    release_profile(lease, keep);
  };

  try {
    server->start();
    platform::SpawnOptions spawn;
    spawn.argv = {
        browser_path.string(),
        "--headless=new",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-component-update",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-gpu",
        "--disable-quic",
        "--disable-sync",
    };
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) spawn.argv.push_back("--no-sandbox");
    spawn.argv.push_back("--user-data-dir=" + profile.string());
    spawn.argv.push_back(fmt::format("http://127.0.0.1:{}/?token={}", server->port(), token));
    try {
      browser.emplace(platform::ChildProcess::spawn(spawn));
    } catch (const platform::ProcessStartError& error) {
      throw BrowserTranscriptionError(std::string("Browser transcription process could not be started: ") +
                                      error.what());
    }
    browser_token = update_profile_lease(lease.fd, lease.lease_id, browser->pid());

    platform::InterruptPolling polling;
    const double limit = std::max(1.0, options.timeout_seconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    std::unique_lock lock(completion.mutex);
    while (!completion.done) {
      platform::throw_if_interrupted();
      // The program is stopping and ends the browser: that is no transcription failure.
      if (platform::child_processes_ending()) throw platform::Interrupted();
      lock.unlock();
      const auto exit_code = browser->poll();
      lock.lock();
      if (completion.done) break;
      if (exit_code) {
        throw BrowserTranscriptionError(
            fmt::format("Browser transcription process exited before returning a result (exit {}).", *exit_code));
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        throw BrowserTranscriptionError(
            fmt::format("Browser transcription timed out after {} seconds.", format_seconds(options.timeout_seconds)));
      }
      const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - now);
      completion.signal.wait_for(lock, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(500), left),
                                 [&] { return completion.done; });
    }
    const std::optional<std::string> error = completion.error;
    const std::optional<nlohmann::json> result = completion.result;
    lock.unlock();
    if (error) throw BrowserTranscriptionError(*error);
    if (!result || !result->is_object()) throw BrowserTranscriptionError("Browser transcription returned no result object.");
    const auto& segments = store::json_member(*result, "segments");
    if (!segments.is_array() || segments.empty()) {
      throw BrowserTranscriptionError("Browser transcription returned no timed speech segments.");
    }
    finish();
    return *result;
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace corvane::shorts
