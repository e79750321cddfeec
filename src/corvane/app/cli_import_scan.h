#pragma once
// Finding the files the streamer exported or saved for import: the local import
// folders and Downloads, searched without touching the store, each file told apart
// by its content. Files whose names suggest credentials are never opened.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/app/cli_parser.h"

namespace corvane::app {

inline constexpr std::array<std::string_view, 5> SENSITIVE_IMPORT_EXACT_NAMES = {
    "token.json", "secret.json", "tokens.json", "secrets.json", "credentials.json"};
inline constexpr std::array<std::string_view, 8> SENSITIVE_IMPORT_NAME_MARKERS = {
    "access_token", "api_key",         "client_secret",   "oauth_credentials",
    "private_key",  "refresh_token",   "service_account", "service_credentials"};

inline constexpr std::string_view CHAT_FILE_KIND = "chat_file";
inline constexpr std::string_view AMBIGUOUS_KIND = "ambiguous";
inline constexpr std::string_view UNKNOWN_KIND = "unknown";

struct ImportCandidate {
  std::string path;  // as found, not resolved
  std::string kind;
  std::string reason;
  friend bool operator==(const ImportCandidate&, const ImportCandidate&) = default;
};

// data/imports/stream_analytics, data/imports/notifications, data/imports/chat,
// relative to the working folder.
std::vector<std::filesystem::path> local_import_folders();
// The local import folders, then Downloads ($XDG_DOWNLOAD_DIR, else ~/Downloads)
// when it is a folder.
std::vector<std::filesystem::path> default_import_scan_roots();

// Whether the last component of the path names a credential file.
bool is_sensitive_import_candidate(const std::filesystem::path& path);

// ".csv", ".txt" and ".json" files (any letter case) under the roots, sensitive
// names left out: a qualifying root file itself, a folder searched at any depth.
// Missing roots and folders that cannot be walked give nothing.
std::vector<std::filesystem::path> candidate_import_files(const std::vector<std::filesystem::path>& roots);

// (kind, reason) by extension and content.
std::pair<std::string, std::string> classify_import_file(const std::filesystem::path& path);

// Candidates of the paths (empty: the default roots), modified within `days` when
// given; recognised kinds first, then ambiguous, then unknown, each newest first,
// then by path. At most `limit` (0: all).
std::vector<ImportCandidate> scan_import_files(const std::vector<std::filesystem::path>& paths,
                                               std::optional<std::int64_t> days, std::int64_t limit);

int cmd_ingest_scan(const Args& args);

void register_import_scan_commands(CommandParser& parser);

}  // namespace corvane::app
