#pragma once
// Chat log files (JSON in the comment viewer's shapes, or CSV with one message per
// row): finding them, recognising them and importing them, and linking unlinked
// Twitch chat to the one own stream session whose time window holds each message.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::signals {

inline constexpr std::string_view CHAT_JSON_SOURCE = "import:chat_json";
inline constexpr std::string_view CHAT_CSV_SOURCE = "import:chat_csv";
inline constexpr std::string_view CHAT_LINK_REASON = "single session time-window match";

inline constexpr double CHAT_LINK_GRACE_SECONDS = 300;
inline constexpr double CHAT_LINK_OPEN_WINDOW_HOURS = 18.0;
inline constexpr std::int64_t CHAT_LINK_LIMIT = 5000;

// ---- files -------------------------------------------------------------------------------

// Number of messages newly stored. ".json" and ".csv" (any letter case); another
// extension fails with ValueError "Unsupported chat file type: {path}".
std::int64_t import_chat_file(store::Db& db, const std::filesystem::path& path,
                              const std::optional<std::string>& stream_id = std::nullopt,
                              const std::optional<std::string>& source_name = std::nullopt);
// Both commit. Invalid JSON fails with ValueError before anything is stored.
std::int64_t import_chat_json(store::Db& db, const std::filesystem::path& path,
                              const std::optional<std::string>& stream_id = std::nullopt,
                              std::string_view source_name = CHAT_JSON_SOURCE);
std::int64_t import_chat_csv(store::Db& db, const std::filesystem::path& path,
                             const std::optional<std::string>& stream_id = std::nullopt,
                             std::string_view source_name = CHAT_CSV_SOURCE);

// The text in the first encoding that decodes it; ValueError
// "Could not read text file {path}: {error}" when none does.
std::string read_text_with_fallback(const std::filesystem::path& path);

// The header form used to recognise chat files: letters and digits lower-cased,
// every other character "_" (runs kept), "_" trimmed at both ends.
std::string normalize_chat_key(std::string_view text);

// Whether the file is a chat log (never throws).
bool is_chat_file(const std::filesystem::path& path);

// "data/imports/chat" under the working folder, then the Downloads folder when it exists.
std::vector<std::filesystem::path> default_chat_search_dirs();
// A root file of ".csv" or ".json", or the files directly in a root folder (".csv"
// ones first); nothing for a missing root.
std::vector<std::filesystem::path> candidate_chat_paths(const std::filesystem::path& root);
// Chat files of the roots, modified within max_age_days (when set), newest first.
std::vector<std::filesystem::path> discover_chat_files(
    const std::optional<std::vector<std::filesystem::path>>& roots = std::nullopt,
    std::optional<double> max_age_days = 14, std::optional<std::size_t> limit = std::nullopt);

// ---- linking ---------------------------------------------------------------------------

struct SessionWindow {
  std::string stream_id;
  nlohmann::json title, started_at, ended_at;  // the session's stored values
  store::Instant window_start, window_end;
};

std::vector<SessionWindow> prepare_chat_session_windows(store::Db& db, double grace_seconds = CHAT_LINK_GRACE_SECONDS,
                                                        double open_window_hours = CHAT_LINK_OPEN_WINDOW_HOURS);
// The windows holding the time, each as {stream_id, title, started_at, ended_at}.
nlohmann::json chat_session_candidates_from_windows(const store::Instant& time,
                                                    const std::vector<SessionWindow>& windows);
// start <= time <= end as instants; a naive time is read in the offset of the first
// of the three that has one.
bool datetime_in_closed_range(const store::Instant& time, const store::Instant& start, const store::Instant& end);

struct ChatLinkOptions {
  bool dry_run = true;
  double grace_seconds = CHAT_LINK_GRACE_SECONDS;
  double open_window_hours = CHAT_LINK_OPEN_WINDOW_HOURS;
  // Messages read per page. A run walks page after page, oldest first, past the
  // ones that match no session, until every unlinked message was examined.
  std::int64_t limit = CHAT_LINK_LIMIT;
  bool sync = true;
  // Pages to walk at most (0: all). The reports' preview looks at the first page.
  std::int64_t max_pages = 0;
  // Only messages that can lie in this stream's session window (the live
  // capture's link after each sample); nothing when the stream has no session.
  std::optional<std::string> within_stream_window;
};

// The chat link result: dry_run, checked, ignored_other_platform, linkable, linked,
// unmatched, ambiguous, invalid_time, candidates (those of the first page only,
// so that a run over a large history stays small).
nlohmann::json link_chat_messages_to_sessions(store::Db& db, const ChatLinkOptions& options = {});

// Unlinked (stream_id NULL) Twitch chat messages, what a link run examines.
std::int64_t unlinked_twitch_chat_count(store::Db& db);

}  // namespace corvane::signals
