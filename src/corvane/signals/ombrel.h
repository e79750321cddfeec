#pragma once
// The client of the Ombrel comment viewer: a companion desktop program that shows
// the channel's live chat and serves it on the loopback interface. We probe it,
// find a trusted installation, start it hidden when it does not answer, and store
// its recent messages as chat messages.
//
// Off Windows there is no Windows Script Host: the start keeps its contract (the
// script host "wscript.exe" under WINDIR\System32 started detached with "//B" and
// the launcher) and only runs when that file exists, else "launcher_unavailable".
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"

namespace corvane::signals {

// The viewer's own fixed address; the launcher must name its health address.
inline constexpr std::string_view DEFAULT_RECENT_URL = "http://127.0.0.1:17321/api/recent";
inline constexpr std::string_view DEFAULT_HEALTH_URL = "http://127.0.0.1:17321/api/health";
inline constexpr std::string_view EXPECTED_SERVICE = "ombrel-comment-viewer";
inline constexpr std::array<std::string_view, 3> REQUIRED_INSTALL_FILES = {"main.js", "server.js",
                                                                            "start-hidden.vbs"};
// The decode order of imported chat files (a UTF-16 byte-order mark goes first;
// see import_files.h).
inline constexpr std::array<std::string_view, 4> TEXT_ENCODINGS = {"utf-8-sig", "cp932", "shift_jis",
                                                                    "utf-16"};
inline constexpr std::array<std::string_view, 2> INSTALL_FOLDER_NAMES = {"OmbrelCommentViewer", "Marlowick"};

inline constexpr std::string_view OMBREL_SOURCE = "ombrel_comment_viewer";
inline constexpr std::string_view RECENT_CHAT_DATA_NAME = "ombrel_recent_chat";
inline constexpr std::string_view CHANNEL_IDENTITY_DATA_NAME = "ombrel_channel_identity";

inline constexpr double PROBE_TIMEOUT_SECONDS = 2.0;
inline constexpr double RECENT_TIMEOUT_SECONDS = 10.0;
inline constexpr double START_WAIT_SECONDS = 10.0;
inline constexpr double START_POLL_SECONDS = 0.25;

// The recent address in effect: DEFAULT_RECENT_URL, or "/api/recent" under
// CORVANE_ENDPOINT_OMBREL when that points elsewhere.
std::string default_recent_url();

// The recent URL's scheme and host part with the path "/api/health". Throws
// ValueError "OMBREL recent URL must be an absolute HTTP(S) URL." otherwise.
std::string viewer_health_url(std::string_view recent_url);

// The viewer probe: `status` "ready", "unreachable", "invalid_response" or
// "unexpected_service", `available`, `health_url` and the keys of each status.
// Never throws.
nlohmann::json probe_viewer(platform::HttpTransport& http, std::string_view recent_url,
                            double timeout_seconds = PROBE_TIMEOUT_SECONDS);
inline nlohmann::json probe_viewer(platform::HttpTransport& http) {
  return probe_viewer(http, default_recent_url());
}

// The two install folders under LOCALAPPDATA; none when it is absent or empty.
std::vector<std::filesystem::path> default_viewer_install_dirs();

// The first trusted, intact installation among the folders (the defaults when
// none are given): `status` "installed" or "not_installed", `install_dir`,
// `launcher`, `version`, `checked`. Only the default folders are trusted. Never throws.
nlohmann::json detect_viewer_installation(
    const std::optional<std::vector<std::filesystem::path>>& folders = std::nullopt);

// Probes, and when nothing answers starts the installed viewer and polls until it
// answers or `wait_seconds` have passed. Never throws.
nlohmann::json ensure_viewer_running(platform::HttpTransport& http, std::string_view recent_url,
                                     const std::optional<std::vector<std::filesystem::path>>& folders = std::nullopt,
                                     double wait_seconds = START_WAIT_SECONDS);
inline nlohmann::json ensure_viewer_running(platform::HttpTransport& http) {
  return ensure_viewer_running(http, default_recent_url());
}

// --- recent chat -----------------------------------------------------------------

struct RecentPayload {
  bool recognized = false;
  nlohmann::json messages = nlohmann::json::array();  // the message objects
};
RecentPayload parse_recent_payload(const nlohmann::json& answer);
nlohmann::json normalize_messages(const nlohmann::json& answer);

// The messages of the platform and channel (trimmed, case-folded); nothing asked
// for lets every message pass.
nlohmann::json filter_recent_messages(const nlohmann::json& messages, std::optional<std::string_view> platform,
                                      std::optional<std::string_view> channel_id);

// What tells apart a chat message that carries no id of its own: its content and
// its number (from 1) among identical messages of one answer.
struct MessageIdentity {
  std::string source_name, platform, channel, user_login, display_name, sent_at, body;
  std::int64_t occurrence = 1;
  nlohmann::json content_key() const;  // every field but the occurrence
};

// The message's own id when it carries one, else "chat_" and 20 hexadecimal digits
// of the SHA-1 of its identity.
std::string stable_message_id(const nlohmann::json& message, const MessageIdentity& identity);

// Inserts the messages with a body that are not stored yet; commits once and
// returns the number newly stored.
std::int64_t store_messages(store::Db& db, const nlohmann::json& messages,
                            const std::optional<std::string>& stream_id = std::nullopt,
                            std::string_view source_name = OMBREL_SOURCE, std::string_view source_type = "auto");
// The same for `count` messages read through `message_at`, which returns message
// i (it may build it in `scratch`); it runs on helper threads for large imports.
// `file_bytes`, the size of the file they come from, bounds the page cache the
// import takes, so its memory stays in proportion to the file.
using MessageAt = std::function<const nlohmann::json&(std::size_t index, nlohmann::json& scratch)>;
std::int64_t store_messages(store::Db& db, std::size_t count, const MessageAt& message_at,
                            const std::optional<std::string>& stream_id = std::nullopt,
                            std::string_view source_name = OMBREL_SOURCE, std::string_view source_type = "auto",
                            std::int64_t file_bytes = 0);

struct FetchRecentOptions {
  std::optional<std::string> url;  // default_recent_url() when absent
  std::optional<std::string> stream_id;
  std::optional<std::string> platform;
  std::optional<std::string> channel_id;
};

// Fetches and stores the viewer's recent chat under a fetch run. Returns the
// number stored, or -1 after recording the failure as "ombrel_recent_chat".
// Database errors reach the caller.
std::int64_t fetch_recent(store::Db& db, platform::HttpTransport& http, const FetchRecentOptions& options = {});

// fetch_recent limited to the channel's own Twitch login (TWITCH_LOGIN, else the
// newest Twitch channel snapshot's login); -1 without asking the viewer when
// neither is known.
std::int64_t fetch_own_twitch_recent(store::Db& db, platform::HttpTransport& http,
                                     const std::optional<std::string>& url = std::nullopt,
                                     const std::optional<std::string>& stream_id = std::nullopt);

}  // namespace corvane::signals
