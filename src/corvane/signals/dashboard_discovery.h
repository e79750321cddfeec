#pragma once
// Finding creator-dashboard exports and copied panel texts that the streamer saved
// as files (the import folders and Downloads), telling by content which of the four
// kinds each one is, and importing them in the background. The imports are
// repeatable, so running over the same files again adds no rows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::signals {

inline constexpr std::string_view STREAM_ANALYTICS_CSV_KIND = "stream_analytics_csv";
inline constexpr std::string_view STREAM_ANALYTICS_TEXT_KIND = "stream_analytics_text";
inline constexpr std::string_view NOTIFICATION_CSV_KIND = "notification_csv";
inline constexpr std::string_view NOTIFICATION_TEXT_KIND = "notification_text";

inline constexpr std::string_view AMBIGUOUS_DASHBOARD_EXPORT = "ambiguous dashboard export: ";
// The background import leaves a file modified more recently than this for its next pass.
inline constexpr double DASHBOARD_FILE_SETTLE_SECONDS = 5.0;

using SearchRoots = std::optional<std::vector<std::filesystem::path>>;

// "data/imports/stream_analytics" (respectively "data/imports/notifications") under
// the working folder, then the Downloads folder ($XDG_DOWNLOAD_DIR, else
// ~/Downloads) when it exists.
std::vector<std::filesystem::path> default_stream_analytics_search_dirs();
std::vector<std::filesystem::path> default_notification_search_dirs();

// A root file with the extension (any letter case) is its own candidate; a folder
// gives every such file below it at any depth; a missing root, or a walk that
// fails, gives none.
std::vector<std::filesystem::path> candidate_csv_paths(const std::filesystem::path& root);
std::vector<std::filesystem::path> candidate_text_paths(const std::filesystem::path& root);

// The classification tests; a file that cannot be read or decoded is of no kind.
// They never throw.
bool is_stream_analytics_csv(const std::filesystem::path& path);
bool is_notification_csv(const std::filesystem::path& path);
bool is_stream_analytics_text(const std::filesystem::path& path);
bool is_notification_text(const std::filesystem::path& path);

// Files of one kind under the roots (none or empty: the kind's default folders),
// modified within max_age_days when set, newest first, at most limit when set.
std::vector<std::filesystem::path> discover_stream_analytics_csvs(const SearchRoots& roots = std::nullopt,
                                                                  std::optional<double> max_age_days = 14,
                                                                  std::optional<std::size_t> limit = std::nullopt);
std::vector<std::filesystem::path> discover_stream_analytics_texts(const SearchRoots& roots = std::nullopt,
                                                                   std::optional<double> max_age_days = 14,
                                                                   std::optional<std::size_t> limit = std::nullopt);
std::vector<std::filesystem::path> discover_notification_csvs(const SearchRoots& roots = std::nullopt,
                                                              std::optional<double> max_age_days = 14,
                                                              std::optional<std::size_t> limit = std::nullopt);
std::vector<std::filesystem::path> discover_notification_texts(const SearchRoots& roots = std::nullopt,
                                                               std::optional<double> max_age_days = 14,
                                                               std::optional<std::size_t> limit = std::nullopt);

struct ImportedDashboardFile {
  std::string path;
  std::string kind;
  std::int64_t rows = 0;
  friend bool operator==(const ImportedDashboardFile&, const ImportedDashboardFile&) = default;
};

struct DashboardFileError {
  std::string path;
  std::string error;
  friend bool operator==(const DashboardFileError&, const DashboardFileError&) = default;
};

// A file the background import left for a later pass, and why.
struct WaitingDashboardFile {
  std::string path;
  std::string reason;
  friend bool operator==(const WaitingDashboardFile&, const WaitingDashboardFile&) = default;
};

// What the background import remembers of each file between its passes: its size
// and modification time when last seen. A file modified in the future (a clock set
// wrong, a copied file) or in the last few seconds is imported once a pass finds
// both the same as the pass before.
struct DashboardFileWatch {
  struct Seen {
    std::int64_t size = 0;
    double modified = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  std::map<std::string, Seen> seen;
};

struct DashboardFileImportResult {
  // Files of exactly one kind whose import was attempted, failed ones included.
  std::int64_t recognized_files = 0;
  // The rise in stored dashboard metric and notification rows over the run (>= 0).
  std::int64_t imported_rows = 0;
  // The sum of the row counts the import operations returned.
  std::int64_t processed_rows = 0;
  std::vector<ImportedDashboardFile> files;
  // Ambiguous and failed files.
  std::vector<DashboardFileError> errors;
  // Files left for a later pass: still being written, or not yet settled.
  std::vector<WaitingDashboardFile> waiting;
};

// {recognized_files, imported_rows, processed_rows, files: [{path, kind, rows}],
//  errors: [{path, error}]}, and waiting: [{path, reason}] when a file waits.
nlohmann::json to_json(const DashboardFileImportResult& result);

// Stored metric and notification rows of the two dashboard source names.
std::int64_t count_dashboard_rows(store::Db& db);

// Finds the files of all four kinds, keeps the limit newest (a limit of 0 or none:
// all; an ambiguous file counts), reports a file of two kinds as ambiguous and
// imports each other one with its kind's operation, which commits by itself. A
// failing file becomes an error entry and the run goes on.
// A file modified in the last DASHBOARD_FILE_SETTLE_SECONDS or in the future, or one
// still open for writing, waits (listed in `waiting` with the reason); with a watch
// kept across passes, one not open for writing is taken once its size and time are
// the same as on the pass before.
DashboardFileImportResult import_discovered_dashboard_files(store::Db& db, const SearchRoots& roots = std::nullopt,
                                                            std::optional<double> max_age_days = 30,
                                                            std::optional<std::int64_t> limit = 80,
                                                            DashboardFileWatch* watch = nullptr);

}  // namespace corvane::signals
