#pragma once
// The browser speech bridge: a headless Chromium-family browser runs a Whisper
// model in WebAssembly on a page served from a loopback server, reads the audio
// from that server and posts the transcript back. One browser at a time per
// profile folder, under a locked lease file that also remembers a browser that
// would not stop, so the next run can end it once its identity is confirmed.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/process.h"

namespace corvane::shorts {

inline constexpr const char* TRANSFORMERS_JS_VERSION = "3.8.1";
inline constexpr const char* DEFAULT_MODEL = "onnx-community/whisper-small";
inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 17329;
inline constexpr const char* PROFILE_LEASE_FILENAME = ".corvane-browser-lease.json";
inline constexpr const char* BROWSER_PROVIDER = "transformers_js_browser_wasm";
inline constexpr std::uint64_t MAX_BRIDGE_POST_BYTES = 8388608;

// A model download that makes no progress this long ends the run with an error.
inline constexpr double MODEL_DOWNLOAD_STALL_SECONDS = 45;

// Where the page loads a file of the pinned library from the bridge's server.
std::string library_file_address(std::string_view name, std::string_view run_token);

class BrowserTranscriptionError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

// data/tools/transformers-browser-profile under the working folder, absolute.
std::filesystem::path default_profile_folder();

// SHORTS_BROWSER_PATH from the environment, the configured path, then the usual
// install places of Chrome and Edge (and Chromium on this platform).
std::optional<std::filesystem::path> find_browser(const std::optional<std::string>& configured_path);
// What find_browser passed over: each place SHORTS_BROWSER_PATH names (the
// environment, then the configured path) that holds no file, as {`source`
// "environment" or "setting", `path`}.
nlohmann::json browser_paths_not_found(const std::optional<std::string>& configured_path);

struct BridgeOptions {
  std::string model = DEFAULT_MODEL;
  double timeout_seconds = 1800;
  std::optional<std::filesystem::path> profile_folder;  // the default when absent
  bool conservative = false;
  std::uint16_t server_port = DEFAULT_SERVER_PORT;  // 0: any free port
};

// Runs one transcription and returns the page's result record unchanged.
// Throws BrowserTranscriptionError.
nlohmann::json transcribe(const std::filesystem::path& audio_path, const std::filesystem::path& browser_path,
                          const BridgeOptions& options = {});

// ---- process identity ----

// The start-time field of /proc/<pid>/stat, "alive" when that cannot be read but
// the process exists; nothing for ids of 0 or less, and for processes that do not
// exist or have already ended (zombies).
std::optional<std::string> process_creation_token(std::int64_t pid);
bool process_identity_matches(const nlohmann::json& pid, const std::optional<std::string>& expected_token);
// The terminate signal to the process alone; nothing for ids of 0 or less.
void terminate_pid_tree(std::int64_t pid);
// Whether the identity stopped matching within the time-out (polls every 0.05 s).
bool wait_for_process_exit(std::int64_t pid, const std::optional<std::string>& token, double timeout_seconds = 3);
// Stops a browser this run launched; the identity to keep in the lease when it
// outlived every attempt, else nothing.
std::optional<nlohmann::json> stop_launched_browser(platform::ChildProcess& process,
                                                    const std::optional<std::string>& token);

// ---- the profile lease ----

struct ProfileLease {
  std::filesystem::path lease_path;
  std::string lease_id;
  int fd = -1;  // open and locked until release_profile
};

ProfileLease claim_profile(const std::filesystem::path& profile_folder);
// Records the browser in the lease; returns its identity token.
std::optional<std::string> update_profile_lease(int fd, std::string_view lease_id, pid_t browser_pid);
// Writes the browser to keep (or the free form) when the lease is still ours,
// then unlocks and closes the file.
void release_profile(ProfileLease& lease, const std::optional<nlohmann::json>& keep = std::nullopt);
// Throws BrowserTranscriptionError when another holder has the lock.
void acquire_profile_lock(int fd);
void release_profile_lock(int fd);
nlohmann::json read_profile_lease(int fd);
void write_profile_lease(int fd, const nlohmann::json& lease);

// ---- the loopback page ----

bool valid_token(std::string_view query, std::string_view run_token);
std::string render_page(std::string_view run_token, std::string_view model, bool conservative);

namespace testing {
// Replaces the install places that find_browser tries after the two settings.
void set_browser_install_paths(std::optional<std::vector<std::string>> paths);
// How long the page lets a model download make no progress.
void set_model_stall_seconds(double seconds);
}  // namespace testing

}  // namespace corvane::shorts
