/*
 * Walks the given files and folders, or the default ones when none are given, and turns what it
 * finds into a ranked list of import candidates without opening the store. Control runs from
 * cmd_ingest_scan into scan_import_files, which collects paths through candidate_import_files,
 * drops sensitive names, repeats and old files, and only then lets classify_import_file look at
 * content. The name check has to stay ahead of classification, because classification hands the
 * file to detectors that judge what is in it. No state is kept between calls, so the same scan
 * also serves other commands.
 */
#include "corvane/app/cli_import_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <tuple>

#include "corvane/app/cli_args.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/chat_import.h"
#include "corvane/signals/dashboard_discovery.h"
#include "corvane/platform/folders.h"

namespace corvane::app {
namespace fs = std::filesystem;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes. "Report.CSV" gives ".csv", and a name without a dot gives an
// empty string.
std::string lower_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

bool has_import_extension(const fs::path& path) {
  const std::string extension = lower_extension(path);
  return extension == ".csv" || extension == ".txt" || extension == ".json";
}

bool qualifies(const fs::path& path) { return has_import_extension(path) && !is_sensitive_import_candidate(path); }

// Filesystem errors are taken through error codes, so a missing or unreadable root yields an empty
// list and the other roots are still searched. A root that is itself a file must pass the same
// name tests as files found inside a folder.
std::vector<fs::path> files_of_root(const fs::path& root) {
  std::error_code code;
  const auto status = fs::status(root, code);
  if (code || !fs::exists(status)) return {};
  if (!fs::is_directory(status)) {
    if (qualifies(root)) return {root};
    return {};
  }
  std::vector<fs::path> out;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, code);
  for (const fs::recursive_directory_iterator end; !code && it != end; it.increment(code)) {
    // A separate code per entry keeps one unreadable file from ending the walk; only a failing
    // increment sets the outer code and stops the loop.
    std::error_code file_code;
    if (it->is_regular_file(file_code) && qualifies(it->path())) out.push_back(it->path());
  }
  // A walk that broke off gives up what it had gathered, so a folder is either listed completely
  // or not at all.
  if (code) return {};
  // The walk's order is the file system's; a fixed order decides which spelling of
  // a file reached twice is shown.
  std::sort(out.begin(), out.end());
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Holds the sort keys beside the candidate, so they can order the list and be left behind when the
// result is built.
struct ScannedFile {
  ImportCandidate candidate;
  int priority = 2;
  double mtime = 0;
};

}  // namespace

std::vector<fs::path> local_import_folders() {
  return {fs::path("data") / "imports" / "stream_analytics", fs::path("data") / "imports" / "notifications",
          fs::path("data") / "imports" / "chat"};
}

std::vector<fs::path> default_import_scan_roots() {
  std::vector<fs::path> roots = local_import_folders();
  if (auto downloads = platform::downloads_folder()) roots.push_back(*downloads);
  return roots;
}

// Case, hyphens and spaces are evened out first, so "Client-Secret.json" becomes
// "client_secret.json" and hits the marker "client_secret". Exact names must equal the whole file
// name, while markers match anywhere in it. Folder names play no part.
bool is_sensitive_import_candidate(const fs::path& path) {
  std::string name = platform::casefold(path.filename().string());
  std::replace(name.begin(), name.end(), '-', '_');
  std::replace(name.begin(), name.end(), ' ', '_');
  for (const auto exact : SENSITIVE_IMPORT_EXACT_NAMES) {
    if (name == exact) return true;
  }
  for (const auto marker : SENSITIVE_IMPORT_NAME_MARKERS) {
    if (name.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<fs::path> candidate_import_files(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    for (auto& file : files_of_root(root)) out.push_back(std::move(file));
  }
  return out;
}

// JSON has a single detector, so it is either chat or unknown. For text and CSV all detectors for
// the extension run, and their hits are collected: one hit names the kind, two or more give the
// ambiguous kind with the hits listed in the reason, none gives unknown.
std::pair<std::string, std::string> classify_import_file(const fs::path& path) {
  const std::string extension = lower_extension(path);
  if (extension == ".json") {
    if (signals::is_chat_file(path)) return {std::string(CHAT_FILE_KIND), "recognized chat JSON"};
    return {std::string(UNKNOWN_KIND), "JSON did not match supported chat formats"};
  }
  std::vector<std::string> kinds;
  if (extension == ".txt") {
    if (signals::is_notification_text(path)) kinds.emplace_back(signals::NOTIFICATION_TEXT_KIND);
    if (signals::is_stream_analytics_text(path)) kinds.emplace_back(signals::STREAM_ANALYTICS_TEXT_KIND);
    if (kinds.size() == 1) return {kinds.front(), "recognized Twitch dashboard copied text"};
    if (kinds.size() > 1) return {std::string(AMBIGUOUS_KIND), "matched multiple text import types: " + join(kinds, ", ")};
    return {std::string(UNKNOWN_KIND), "text did not match supported Twitch dashboard text formats"};
  }
  if (extension == ".csv") {
    if (signals::is_stream_analytics_csv(path)) kinds.emplace_back(signals::STREAM_ANALYTICS_CSV_KIND);
    if (signals::is_notification_csv(path)) kinds.emplace_back(signals::NOTIFICATION_CSV_KIND);
    if (signals::is_chat_file(path)) kinds.emplace_back(CHAT_FILE_KIND);
    if (kinds.size() == 1) return {kinds.front(), "recognized by headers"};
    if (kinds.size() > 1) return {std::string(AMBIGUOUS_KIND), "matched multiple import types: " + join(kinds, ", ")};
    return {std::string(UNKNOWN_KIND), "headers did not match stream analytics, notification, or chat import formats"};
  }
  return {std::string(UNKNOWN_KIND), "unsupported extension"};
}

std::vector<ImportCandidate> scan_import_files(const std::vector<fs::path>& paths, std::optional<std::int64_t> days,
                                               std::int64_t limit) {
  std::optional<double> cutoff;
  // With days at 14, the cutoff lies 14 * 86400 = 1209600 seconds before now. Without days it
  // stays empty and age is not tested.
  if (days) cutoff = static_cast<double>(platform::wall_now_micros()) / 1e6 - static_cast<double>(*days) * 86400.0;

  std::vector<ScannedFile> scanned;
  std::set<fs::path> seen;
  for (const auto& file : candidate_import_files(paths.empty() ? default_import_scan_roots() : paths)) {
    std::error_code code;
    // Resolving links gives one identity per file, used for the repeat check and the sensitive
    // name check. A file that vanished since the walk, or a dangling link, is skipped here.
    const fs::path resolved = fs::canonical(file, code);
    if (code) continue;
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) continue;
    // A link may give a harmless name to a credential file.
    if (is_sensitive_import_candidate(file) || is_sensitive_import_candidate(resolved)) continue;
    // The first spelling reached wins: if two roots lead to the same file, the path found under
    // the earlier root is the one reported.
    if (!seen.insert(resolved).second) continue;
    const double mtime = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    if (cutoff && mtime < *cutoff) continue;
    auto [kind, reason] = classify_import_file(file);
    // Lower sorts first: 0 for a recognised kind, 1 for ambiguous, 2 for unknown.
    const int priority = kind == UNKNOWN_KIND ? 2 : kind == AMBIGUOUS_KIND ? 1 : 0;
    scanned.push_back({{file.string(), std::move(kind), std::move(reason)}, priority, mtime});
  }
  // The mtime operands are swapped between the two sides, which turns that key alone to
  // descending: priority and path rise while newer files come first.
  std::stable_sort(scanned.begin(), scanned.end(), [](const ScannedFile& a, const ScannedFile& b) {
    return std::tie(a.priority, b.mtime, a.candidate.path) < std::tie(b.priority, a.mtime, b.candidate.path);
  });
  // Cutting after the sort means the limit drops unknown and older files first. Zero or a negative
  // limit keeps the full list, and the sign test also guards the cast to an unsigned size.
  if (limit > 0 && scanned.size() > static_cast<std::size_t>(limit)) scanned.resize(static_cast<std::size_t>(limit));
  std::vector<ImportCandidate> out;
  out.reserve(scanned.size());
  for (auto& item : scanned) out.push_back(std::move(item.candidate));
  return out;
}

namespace {

std::vector<fs::path> path_args(const Args& args) {
  std::vector<fs::path> out;
  for (const auto& item : list_arg(args, "path")) out.emplace_back(item);
  return out;
}

}  // namespace

// Finding nothing is still a success: the total reads 0 and the exit code is 0.
int cmd_ingest_scan(const Args& args) {
  const auto candidates = scan_import_files(path_args(args), optional_int_arg(args, "days"), int_arg(args, "limit", 80));
  for (const auto& candidate : candidates) {
    std::cout << candidate.kind << " " << candidate.path << "\n";
    if (!candidate.reason.empty()) std::cout << "  " << candidate.reason << "\n";
  }
  std::cout << "scan total: " << candidates.size() << "\n";
  return 0;
}

void register_import_scan_commands(CommandParser& parser) {
  Command& scan = parser.command("ingest").command("scan", "Classify importable files without writing to the database");
  scan.arg("path").path().zero_or_more().help("Files or directories to scan. Defaults to import folders and Downloads");
  scan.arg("--days").integer().default_value(14);
  scan.arg("--limit").integer().default_value(80);
  scan.handler(cmd_ingest_scan);
}

}  // namespace corvane::app
