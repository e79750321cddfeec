// Dashboard export files: finding, classifying and importing them in the background.
#include "corvane/signals/dashboard_discovery.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/signals/dashboard_export.h"
#include "corvane/signals/dashboard_import.h"
#include "corvane/signals/dashboard_text.h"
#include "corvane/signals/dashboard_values.h"
#include "corvane/signals/import_files.h"
#include "corvane/store/timeutil.h"
#include "corvane/platform/folders.h"

namespace corvane::signals {

namespace {

namespace fs = std::filesystem;

// The given folder comes first and the downloads folder is added only when the platform reports
// one. The order matters little to callers, since results are sorted by time, but it decides
// between files of equal time.
std::vector<fs::path> with_downloads(fs::path first) {
  std::vector<fs::path> dirs = {std::move(first)};
  if (auto downloads = platform::downloads_folder()) dirs.push_back(*downloads);
  return dirs;
}

// Only the path's extension is lower-cased, so wanted must be lower case with its dot:
// "REPORT.CSV" matches ".csv". The unsigned char parameter is needed because std::tolower is
// undefined for negative values.
bool has_extension(const fs::path& path, std::string_view wanted) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == wanted;
}

// A root may be a folder, which is walked with its subfolders, or a single file, which is returned
// alone when its extension fits. A missing root gives an empty list rather than an error.
std::vector<fs::path> candidate_paths(const fs::path& root, std::string_view extension) {
  std::error_code code;
  const auto status = fs::status(root, code);
  if (code || !fs::exists(status)) return {};
  if (!fs::is_directory(status)) {
    if (has_extension(root, extension)) return {root};
    return {};
  }
  std::vector<fs::path> out;
  // Unreadable subfolders are passed over; any other failure of the walk gives nothing
  // for the root. Links to folders are not followed, so a link loop cannot trap it.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, code);
  for (const fs::recursive_directory_iterator end; !code && it != end; it.increment(code)) {
    // A separate code for each entry, so that a file whose type cannot be read is skipped without
    // ending the walk, which stops on the outer code.
    std::error_code file_code;
    if (!it->is_regular_file(file_code)) continue;
    if (has_extension(it->path(), extension)) out.push_back(it->path());
  }
  if (code) return {};
  return out;
}

std::optional<double> modification_time(const fs::path& path) {
  // Follows symbolic links and gives seconds since the epoch with their fraction, the same scale
  // as store::epoch_seconds, so the two can be compared directly. Nothing is returned when the
  // file cannot be examined, for instance because it has just vanished.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// Normalised non-empty header names, or nothing for a file that cannot be read.
std::optional<std::set<std::string>> csv_headers(const fs::path& path) {
  try {
    std::set<std::string> out;
    for (const auto& name : read_csv_fieldnames(path)) {
      // The alias sets are normalised as well, so headers and aliases can be compared as plain
      // strings. Headers that normalise to the same key count once.
      if (!name.empty()) out.insert(normalize_key(name));
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// Both sets must already be normalised; the comparison itself is exact.
bool any_in(const std::set<std::string>& headers, const std::set<std::string>& aliases) {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) { return aliases.count(h) > 0; });
}

// A file is read only once it has stopped changing: not open for writing anywhere
// (where the system can tell: a read lease is refused while any writer holds the
// file open), and modified at least DASHBOARD_FILE_SETTLE_SECONDS ago or, failing
// that (a time in the future from a clock set wrong or a copied file, or a very
// recent one), the same size and time as on the watch's pass before. Nothing when
// settled, else why it waits.
std::optional<std::string> why_waiting(const fs::path& path, double now, const DashboardFileWatch* previous,
                                       DashboardFileWatch* next) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;  // gone: the import reports what it finds
  // Time is converted exactly as in modification_time, and the same way on each pass, so an
  // untouched file compares equal to its earlier record.
  const DashboardFileWatch::Seen seen{static_cast<std::int64_t>(info.st_size),
                                      static_cast<double>(info.st_mtim.tv_sec) +
                                          static_cast<double>(info.st_mtim.tv_nsec) / 1e9};
  // Recorded before any test, so that a file that has to wait now can be recognised as unchanged
  // on the next pass.
  if (next != nullptr) next->seen[path.string()] = seen;
  // O_NONBLOCK keeps the open from hanging on a named pipe or on another process's lease, and
  // O_NOFOLLOW refuses a path whose last part is a symbolic link. If the open fails, the decision
  // rests on the times alone.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    bool open_for_writing = false;
    // The lease serves only as a probe and is given back at once. EAGAIN or EBUSY is taken as a
    // sign of a writer; other errors, such as a file system without leases or a file owned by
    // another user, say nothing about writers and fall through to the time tests.
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN || errno == EBUSY) {
      open_for_writing = true;
    }
    ::close(fd);
    if (open_for_writing) return std::string("still open for writing");
  }
  // A modification time in the future also fails this test, so such a file can settle only through
  // the comparison with the previous pass.
  if (seen.modified <= now - DASHBOARD_FILE_SETTLE_SECONDS) return std::nullopt;
  // Without a watch, or on the first pass that sees the file, there is nothing to compare with and
  // a recent file waits.
  if (previous != nullptr) {
    const auto before = previous->seen.find(path.string());
    if (before != previous->seen.end() && before->second == seen) return std::nullopt;
  }
  // The fraction is dropped so that the message shows whole seconds.
  if (seen.modified > now) {
    return "modified in the future (" + store::isoformat(store::from_epoch_seconds(std::floor(seen.modified))) +
           "); imported once its size and time stay the same over two passes";
  }
  return std::string("modified moments ago; imported once it stays unchanged");
}

// Asks for both a start time or stream id and an average or peak viewer figure; either group alone
// is not enough. The alias sets are built on the first call and then reused.
bool has_stream_level_columns(const std::set<std::string>& headers) {
  static const std::set<std::string> identity =
      normalized_aliases({ANALYTICS_STARTED_AT_ALIASES, ANALYTICS_STREAM_ID_ALIASES});
  static const std::set<std::string> viewers =
      normalized_aliases({ANALYTICS_AVG_VIEWERS_ALIASES, ANALYTICS_PEAK_VIEWERS_ALIASES});
  return any_in(headers, identity) && any_in(headers, viewers);
}

// The parser doubles as the classifier: a result other than null means that it recognised the
// text. A failure to read, decode or parse counts as not recognised.
bool is_text_of(const fs::path& path, nlohmann::json (*parse)(std::string_view)) {
  try {
    // Read as a file even when named "-": classifying must not swallow standard input.
    const std::string text = decode_import_bytes(read_file_bytes(path));
    return !parse(text).is_null();
  } catch (...) {
    return false;
  }
}

using Classifier = bool (*)(const fs::path&);
using Candidates = std::vector<fs::path> (*)(const fs::path&);

// Runs the cheap tests first: extension, then age, and only then the classifier, which has to open
// and read the file. The survivors are returned newest first.
std::vector<fs::path> discover(const SearchRoots& roots, std::vector<fs::path> (*defaults)(), Candidates candidates,
                               Classifier accepts, std::optional<double> max_age_days,
                               std::optional<std::size_t> limit) {
  // Missing roots and an empty list both mean the default folders; given roots replace the
  // defaults and are not added to them.
  const auto search = roots && !roots->empty() ? *roots : defaults();
  const double now = store::epoch_seconds(store::now_utc());
  struct Found {
    fs::path path;
    double modified;
  };
  std::vector<Found> found;
  for (const auto& root : search) {
    for (auto& path : candidates(root)) {
      const auto modified = modification_time(path);
      if (!modified) continue;
      // The age limit is in days: 2 days allow files modified within the last 172800 seconds.
      // Without a limit, age is not tested.
      if (max_age_days && *modified < now - *max_age_days * 86400.0) continue;
      if (!accepts(path)) continue;
      found.push_back({std::move(path), *modified});
    }
  }
  // Files of equal time keep the order in which the roots and the walk gave them.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified > b.modified; });
  // Cut only after sorting, so the newest files stay. A limit of 0 gives an empty list here,
  // unlike in import_discovered_dashboard_files, where 0 means no limit.
  if (limit && found.size() > *limit) found.resize(*limit);
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& item : found) out.push_back(std::move(item.path));
  return out;
}

}  // namespace

std::vector<fs::path> default_stream_analytics_search_dirs() {
  // The folder is relative to the working directory at the time of the call, so a process that
  // changes directory searches elsewhere afterwards.
  return with_downloads(fs::current_path() / "data" / "imports" / "stream_analytics");
}

std::vector<fs::path> default_notification_search_dirs() {
  return with_downloads(fs::current_path() / "data" / "imports" / "notifications");
}

std::vector<fs::path> candidate_csv_paths(const fs::path& root) { return candidate_paths(root, ".csv"); }
std::vector<fs::path> candidate_text_paths(const fs::path& root) { return candidate_paths(root, ".txt"); }

// Accepts a file with at least one figure column and at least one column that says which stream
// the figure belongs to. A file whose headers cannot be read is refused.
bool is_stream_analytics_csv(const fs::path& path) {
  static const std::set<std::string> figures = normalized_aliases(
      {ANALYTICS_AVG_VIEWERS_ALIASES, ANALYTICS_PEAK_VIEWERS_ALIASES, ANALYTICS_CHAT_COUNT_ALIASES,
       ANALYTICS_UNIQUE_CHATTERS_ALIASES, ANALYTICS_FOLLOWER_COUNT_ALIASES, ANALYTICS_DURATION_SECONDS_ALIASES,
       ANALYTICS_DURATION_MINUTES_ALIASES, ANALYTICS_DURATION_TEXT_ALIASES});
  static const std::set<std::string> context =
      normalized_aliases({ANALYTICS_STREAM_ID_ALIASES, ANALYTICS_TITLE_ALIASES, ANALYTICS_CATEGORY_ALIASES,
                          ANALYTICS_STARTED_AT_ALIASES, ANALYTICS_ENDED_AT_ALIASES});
  const auto headers = csv_headers(path);
  return headers && any_in(*headers, figures) && any_in(*headers, context);
}

bool is_notification_csv(const fs::path& path) {
  // One set per figure rather than one joined set, because the test at the end counts different
  // figures: two columns that are aliases of the same figure count once.
  static const std::vector<std::set<std::string>> figure_tables = {
      normalized_aliases({SENT_COUNT_ALIASES}),
      normalized_aliases({OPEN_COUNT_ALIASES}),
      normalized_aliases({CLICK_COUNT_ALIASES}),
      normalized_aliases({ENGAGED_COUNT_ALIASES}),
      normalized_aliases({ENGAGEMENT_RATE_ALIASES}),
      normalized_aliases({OPEN_RATE_ALIASES}),
      normalized_aliases({CLICK_RATE_ALIASES}),
      normalized_aliases({FOLLOWERS_NOTIFICATIONS_ON_ALIASES}),
      normalized_aliases({TOTAL_FOLLOWERS_ALIASES}),
      normalized_aliases({NOTIFICATION_REACH_RATE_ALIASES}),
  };
  static const std::set<std::string> context = normalized_aliases(
      {EXTERNAL_ID_ALIASES, TEXT_ALIASES, SENT_AT_ALIASES, STREAM_TITLE_ALIASES, STREAM_STARTED_AT_ALIASES});
  // Figures that can vouch for a notification export when no context column is present. Clicks and
  // engagement are left out and cannot do so alone.
  static const std::set<std::string> notification_only = normalized_aliases(
      {SENT_COUNT_ALIASES, OPEN_COUNT_ALIASES, OPEN_RATE_ALIASES, FOLLOWERS_NOTIFICATIONS_ON_ALIASES});
  static const std::set<std::string> followers = normalized_aliases({TOTAL_FOLLOWERS_ALIASES});
  const auto headers = csv_headers(path);
  if (!headers) return false;
  // A stream export often carries a followers column; with a start or stream id and a
  // viewer figure, a file whose only notification figure is followers is a stream export.
  if (has_stream_level_columns(*headers) &&
      std::all_of(headers->begin(), headers->end(), [&](const std::string& header) {
        // True for a header that is the followers figure or no notification figure at all. A start
        // time, average viewers and total followers therefore make a stream export, while an added
        // open count makes this false and lets the file go on to the tests below.
        return followers.count(header) > 0 || std::none_of(figure_tables.begin(), figure_tables.end(),
                                                           [&](const auto& table) { return table.count(header) > 0; });
      })) {
    return false;
  }
  const auto tables_hit = std::count_if(figure_tables.begin(), figure_tables.end(),
                                        [&](const std::set<std::string>& table) { return any_in(*headers, table); });
  if (tables_hit == 0) return false;
  // With a context column a single figure is enough. Without one, at least two figures are needed
  // and one column must be in notification_only: sent and click counts pass, click count and click
  // rate do not.
  return any_in(*headers, context) || (any_in(*headers, notification_only) && tables_hit >= 2);
}

bool is_stream_analytics_text(const fs::path& path) { return is_text_of(path, parse_stream_summary_dashboard_text); }
bool is_notification_text(const fs::path& path) { return is_text_of(path, parse_notification_dashboard_text); }

std::vector<fs::path> discover_stream_analytics_csvs(const SearchRoots& roots, std::optional<double> max_age_days,
                                                     std::optional<std::size_t> limit) {
  return discover(roots, default_stream_analytics_search_dirs, candidate_csv_paths, is_stream_analytics_csv,
                  max_age_days, limit);
}

std::vector<fs::path> discover_stream_analytics_texts(const SearchRoots& roots, std::optional<double> max_age_days,
                                                      std::optional<std::size_t> limit) {
  return discover(roots, default_stream_analytics_search_dirs, candidate_text_paths, is_stream_analytics_text,
                  max_age_days, limit);
}

std::vector<fs::path> discover_notification_csvs(const SearchRoots& roots, std::optional<double> max_age_days,
                                                 std::optional<std::size_t> limit) {
  return discover(roots, default_notification_search_dirs, candidate_csv_paths, is_notification_csv, max_age_days,
                  limit);
}

std::vector<fs::path> discover_notification_texts(const SearchRoots& roots, std::optional<double> max_age_days,
                                                  std::optional<std::size_t> limit) {
  return discover(roots, default_notification_search_dirs, candidate_text_paths, is_notification_text, max_age_days,
                  limit);
}

nlohmann::json to_json(const DashboardFileImportResult& result) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& file : result.files) files.push_back({{"path", file.path}, {"kind", file.kind}, {"rows", file.rows}});
  nlohmann::json errors = nlohmann::json::array();
  for (const auto& error : result.errors) errors.push_back({{"path", error.path}, {"error", error.error}});
  nlohmann::json out = {{"recognized_files", result.recognized_files},
                        {"imported_rows", result.imported_rows},
                        {"processed_rows", result.processed_rows},
                        {"files", std::move(files)},
                        {"errors", std::move(errors)}};
  // The waiting key is present only when a file waits, while the other keys are always written,
  // even with empty arrays. Readers of this JSON must allow for its absence.
  if (!result.waiting.empty()) {
    nlohmann::json waiting = nlohmann::json::array();
    for (const auto& file : result.waiting) waiting.push_back({{"path", file.path}, {"reason", file.reason}});
    out["waiting"] = std::move(waiting);
  }
  return out;
}

// Counts only rows that came from dashboard files, in both tables. The numbered parameters are
// used twice, so two bound values serve both subqueries. The import calls this before and after
// its work to measure growth.
std::int64_t count_dashboard_rows(store::Db& db) {
  return db
      .query_value(
          "SELECT (SELECT COUNT(*) FROM stream_metrics WHERE source_name IN (?1, ?2))"
          " + (SELECT COUNT(*) FROM notifications WHERE source_name IN (?1, ?2))",
          {DASHBOARD_CSV_SOURCE_NAME, DASHBOARD_TEXT_SOURCE_NAME})
      .as_int();
}

// Works in three steps: collects the files of all four kinds into one list without duplicates,
// sorts and limits that list, then imports each file that is settled and has exactly one kind.
// Waiting, ambiguous and failing files are reported in the result and do not stop the rest.
DashboardFileImportResult import_discovered_dashboard_files(store::Db& db, const SearchRoots& roots,
                                                            std::optional<double> max_age_days,
                                                            std::optional<std::int64_t> limit,
                                                            DashboardFileWatch* watch) {
  using Finder = std::vector<fs::path> (*)(const SearchRoots&, std::optional<double>, std::optional<std::size_t>);
  using Importer = std::int64_t (*)(store::Db&, const fs::path&, std::string_view);
  struct KindSpec {
    std::string_view kind;
    Finder find;
    Importer import;
    std::string_view source_name;
  };
  // Entries of found keep pointers into this array, so it must stay in place until the import loop
  // is done.
  const KindSpec kinds[] = {
      {STREAM_ANALYTICS_CSV_KIND, discover_stream_analytics_csvs, import_stream_analytics_csv,
       DASHBOARD_CSV_SOURCE_NAME},
      {STREAM_ANALYTICS_TEXT_KIND, discover_stream_analytics_texts, import_stream_analytics_text,
       DASHBOARD_TEXT_SOURCE_NAME},
      {NOTIFICATION_CSV_KIND, discover_notification_csvs, import_notification_csv, DASHBOARD_CSV_SOURCE_NAME},
      {NOTIFICATION_TEXT_KIND, discover_notification_texts, import_notification_text, DASHBOARD_TEXT_SOURCE_NAME},
  };

  DashboardFileImportResult result;
  const std::int64_t before = count_dashboard_rows(db);

  struct Found {
    fs::path path;
    std::vector<const KindSpec*> kinds;
    double modified = 0;
  };
  std::vector<Found> found;
  // Holds positions in found rather than pointers, because found grows and may move its elements.
  std::map<fs::path, std::size_t> index;
  for (const auto& spec : kinds) {
    // No limit is passed here, because the limit applies to the merged list; a limit per kind
    // would let through up to four times as many files.
    for (const auto& path : spec.find(roots, max_age_days, std::nullopt)) {
      std::error_code code;
      // The canonical path makes a file reached through overlapping roots or through a link a
      // single entry. A path that can no longer be resolved is skipped.
      fs::path real = fs::canonical(path, code);
      if (code) continue;
      // try_emplace copies the path as its key, so real is still intact when it is moved into the
      // new entry.
      auto [it, inserted] = index.try_emplace(real, found.size());
      if (inserted) found.push_back({std::move(real), {}, 0});
      auto& entry = found[it->second];
      // The same kind can find a file twice, through two roots for example. Adding it again would
      // make the file look ambiguous below.
      if (std::find(entry.kinds.begin(), entry.kinds.end(), &spec) == entry.kinds.end()) entry.kinds.push_back(&spec);
    }
  }
  // A file gone since it was found sorts last.
  for (auto& entry : found) entry.modified = modification_time(entry.path).value_or(0.0);
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified > b.modified; });
  // No limit and 0 both keep all files, and a negative limit is raised to 1. With 5 files found, a
  // limit of 2 keeps the 2 newest and -3 keeps only the newest.
  if (limit && *limit != 0) {
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(1, *limit));
    if (found.size() > keep) found.resize(keep);
  }

  const double now = store::epoch_seconds(store::now_utc());
  // Kept apart from watch, whose records of the previous pass are still being read in the loop.
  DashboardFileWatch next;  // what this pass saw, for the next one
  for (const auto& entry : found) {
    const std::string path = entry.path.string();
    // Comes before the ambiguity test and the import, so a file still being written is neither
    // reported as an error nor counted as recognised.
    if (auto reason = why_waiting(entry.path, now, watch, &next)) {
      result.waiting.push_back({path, std::move(*reason)});
      continue;
    }
    // A file that several classifiers accept is not imported under any of them. The kinds are
    // sorted so that the message does not depend on the order of the table above.
    if (entry.kinds.size() > 1) {
      std::vector<std::string> names;
      for (const auto* spec : entry.kinds) names.emplace_back(spec->kind);
      std::sort(names.begin(), names.end());
      std::string message(AMBIGUOUS_DASHBOARD_EXPORT);
      for (std::size_t i = 0; i < names.size(); ++i) message += (i ? ", " : "") + names[i];
      result.errors.push_back({path, std::move(message)});
      continue;
    }
    const KindSpec& spec = *entry.kinds.front();
    // Counted before the import, so a file whose import throws is counted here and also listed in
    // errors, but not in files.
    ++result.recognized_files;
    try {
      // Rows are added to the total only when the importer returns; if it throws, the file adds
      // nothing to processed_rows, whatever it had already written.
      const std::int64_t rows = spec.import(db, entry.path, spec.source_name);
      result.processed_rows += rows;
      result.files.push_back({path, std::string(spec.kind), rows});
    } catch (const std::exception& error) {
      result.errors.push_back({path, error.what()});
    }
  }

  // Replaces the old records as a whole, so files not looked at in this pass, because they are
  // gone or beyond the limit, are forgotten and must be seen afresh.
  if (watch != nullptr) *watch = std::move(next);
  // Measures the growth of the tables, not the work done: with 100 rows before, 130 after and
  // importers reporting 50, imported_rows is 30 and processed_rows 50. A shrunken count gives 0
  // instead of a negative number.
  result.imported_rows = std::max<std::int64_t>(0, count_dashboard_rows(db) - before);
  return result;
}

}  // namespace corvane::signals
