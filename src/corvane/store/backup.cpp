/*
 * Copies a live SQLite database into a new file, checks the copy before giving it its final name,
 * and thins out older automatic copies. A backup run claims a locked partial file in the target
 * folder, fills it from one read snapshot, checks it, syncs it and links it to the target name.
 * The lock ties the two main operations together: both first clear partial files whose lock is
 * free. Pruning recognises backups by the same name parts that automatic naming uses, so the two
 * must change together. The publish hook is process-wide and guarded by a mutex.
 */
#include "corvane/store/backup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/interrupt.h"
#include "corvane/store/ids.h"

namespace corvane::store {

namespace fs = std::filesystem;

namespace {

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_publish_hook;

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Like create_directories, but new folders are private to the user.
void make_folders(const fs::path& folder) {
  // A relative path ends in an empty parent, which stops the recursion; for other paths it stops
  // at the first folder that exists. Missing parents are created from the top down.
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  make_folders(folder.parent_path());
  // EEXIST is accepted because another process may have made the folder since the check above. The
  // test that follows then makes sure the name is a folder and not a file.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(errno, folder.string());
  if (!fs::is_directory(folder, ec)) throw_errno(ENOTDIR, folder.string());
}

// The steps depend on their order: "~" has to be replaced before the path is made absolute, or it
// would be taken as a folder name. The weak form allows a target that does not exist yet, and
// resolved links let two spellings of one file compare equal.
fs::path resolve_path(const fs::path& path) { return fs::weakly_canonical(fs::absolute(expand_user(path))); }

// The copy and the files SQLite may keep beside it.
void remove_temporary(const fs::path& temporary) {
  // The empty suffix stands for the copy itself. Results of unlink are ignored, since the side
  // files are often not there.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((temporary.string() + suffix).c_str());
  }
}

// A copy in progress is named ".<target name>.backup_<id>.partial" and holds an
// exclusive flock for as long as its writer lives (SQLite's own locks are fcntl
// locks, which do not meet it). A partial file nobody holds belongs to a run that
// died (killed, power lost) and is removed, with whatever SQLite left beside it.
constexpr std::string_view kPartialSuffix = ".partial";

// Must stay in step with the temporary name built in backup_database; a partial file with another
// pattern would not be cleaned up after a crash.
bool is_partial_name(const std::string& name) {
  return name.size() > kPartialSuffix.size() + 1 && name[0] == '.' && name.ends_with(kPartialSuffix) &&
         name.find(".backup_") != std::string::npos;
}

std::vector<std::string> remove_stale_partials(const fs::path& folder) {
  std::vector<std::string> removed;
  std::error_code ec;
  // The error-code forms keep a missing or unreadable folder from throwing; the result is then an
  // empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The status is that of the entry itself, so a symbolic link is skipped. O_NOFOLLOW below
    // repeats this for a name that turns into a link between the check and the open.
    if (!is_partial_name(name) || !fs::is_regular_file(it->symlink_status(ec))) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // LOCK_NB makes a held lock fail at once, so a backup still running elsewhere is passed over
    // instead of waited for. The files are deleted while this lock is held, before the descriptor
    // is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove_temporary(it->path());
      removed.push_back(it->path().string());
    }
    ::close(fd);
  }
  return removed;
}

// Between copy steps and during the check of the copy, an interrupt stops the work
// so the partial file is removed on the way out instead of being left behind.
int interrupt_progress(void*) { return platform::interrupt_requested() ? 1 : 0; }

// The flags let one helper serve files and folders alike. A path that cannot be opened is skipped
// and does not fail the backup.
void sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

class CopyConnection {
 public:
  explicit CopyConnection(const fs::path& path) {
    // SQLITE_OPEN_CREATE is left out, so the file must already exist. This keeps SQLite to the
    // private file that backup_database has made.
    const int rc = sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and it carries the message; it
      // is null when there was no memory for one. The destructor does not run after a throw from
      // the constructor, so the handle is closed by hand.
      const std::string message = handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
      close();
      throw StoreError(message, rc, rc);
    }
  }
  ~CopyConnection() { close(); }
  CopyConnection(const CopyConnection&) = delete;
  CopyConnection& operator=(const CopyConnection&) = delete;

  sqlite3* handle() const { return handle_; }
  // May be called more than once: the handle is null afterwards, so the destructor does nothing
  // after an early close.
  void close() {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
  [[noreturn]] void fail(int rc) const {
    // The low byte of an extended code is its primary code: 778, a write error, gives 10, the
    // general I/O error. Call this before close(), because the message is read from the handle.
    throw StoreError(sqlite3_errmsg(handle_), rc & 0xff, sqlite3_extended_errcode(handle_));
  }

 private:
  sqlite3* handle_ = nullptr;
};

// Ends the read transaction copy_into opened on the source, unless the caller had one.
struct SourceSnapshot {
  sqlite3* source;
  bool opened = false;
  explicit SourceSnapshot(sqlite3* db) : source(db) {
    // Autocommit is off while a transaction is open. The caller's transaction then serves as the
    // snapshot, and opened stays false so the destructor does not roll it back.
    if (sqlite3_get_autocommit(source) == 0) return;
    // BEGIN alone reads nothing: the first read fixes the snapshot.
    opened = sqlite3_exec(source, "BEGIN; SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) ==
             SQLITE_OK;
  }
  ~SourceSnapshot() {
    if (opened) sqlite3_exec(source, "ROLLBACK", nullptr, nullptr, nullptr);
  }
};

void copy_into(sqlite3* source, CopyConnection& copy) {
  // All steps inside one read transaction on the source, so the copy is one
  // consistent snapshot while other connections go on writing; the steps are
  // bounded so an interrupt is noticed between them.
  SourceSnapshot snapshot(source);
  sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", source, "main");
  // sqlite3_backup_init reports its errors on the destination connection, so the code and message
  // are read from the copy.
  if (backup == nullptr) copy.fail(sqlite3_errcode(copy.handle()));
  constexpr int kPagesPerStep = 4096;
  int step_rc = SQLITE_OK;
  // SQLITE_OK means pages remain and SQLITE_DONE means the copy is complete. Other results, a busy
  // database included, also leave the loop and become a StoreError without a retry.
  while (step_rc == SQLITE_OK) {
    if (platform::interrupt_requested()) {
      sqlite3_backup_finish(backup);
      throw platform::Interrupted();
    }
    step_rc = sqlite3_backup_step(backup, kPagesPerStep);
  }
  // Finishing comes before the results are examined, so the backup object is released after a
  // failed step too.
  const int finish_rc = sqlite3_backup_finish(backup);
  if (step_rc != SQLITE_DONE) {
    throw StoreError(sqlite3_errstr(step_rc), step_rc & 0xff, step_rc);
  }
  if (finish_rc != SQLITE_OK) copy.fail(finish_rc);
}

std::string quick_check(CopyConnection& copy) {
  // The handler runs about once per 1000 virtual machine instructions. A nonzero return makes the
  // running statement end with SQLITE_INTERRUPT, which is told apart from other failures below.
  sqlite3_progress_handler(copy.handle(), 1000, interrupt_progress, nullptr);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(copy.handle(), "PRAGMA quick_check", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) copy.fail(rc);
  std::string result = "missing";
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    // The text belongs to the statement and is gone after finalize, so it is copied here. Just the
    // first row is read: it is "ok" for a sound database and otherwise describes a problem.
    result = text != nullptr ? reinterpret_cast<const char*>(text) : "missing";
  }
  sqlite3_finalize(stmt);
  if (rc == SQLITE_INTERRUPT && platform::interrupt_requested()) throw platform::Interrupted();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) copy.fail(rc);
  return result;
}

struct BackupName {
  std::string prefix;  // <stem>-backup-
  std::string suffix;  // the last extension, or ""
};

// For data/corvane.sqlite the parts are "corvane-backup-" and ".sqlite"; what stands between them
// in a file name is the stamp.
BackupName backup_name_parts(const fs::path& db_path) {
  return {db_path.stem().string() + BACKUP_NAME_MARKER, db_path.extension().string()};
}

// Empty text passes as well, so the caller fixes the length first.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits and does not check for overflow; the longest piece passed in is a four-digit
// year.
int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// "YYYYMMDD-HHMMSS" as "YYYY-MM-DDTHH:MM:SS+00:00", or nothing.
std::optional<std::string> backup_timestamp(std::string_view stamp) {
  if (stamp.size() != 15 || stamp[8] != '-') return std::nullopt;
  const std::string_view date = stamp.substr(0, 8), time = stamp.substr(9);
  if (!all_digits(date) || !all_digits(time)) return std::nullopt;
  const int year = number(date.substr(0, 4)), month = number(date.substr(4, 2)), day = number(date.substr(6, 2));
  const int hour = number(time.substr(0, 2)), minute = number(time.substr(2, 2)), second = number(time.substr(4, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The leap day is added for February: 20240229 passes because 28 + 1 = 29, while 20230229 is
  // refused. A century such as 1900 has no leap day, but 2000 does.
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > month_days || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, month, day, hour, minute, second);
}

// The stamp is the raw text from the file name and serves for sorting; the timestamp is the same
// moment in ISO form for the report.
struct Candidate {
  fs::path path;
  std::string name;
  std::string stamp;
  std::string timestamp;
  std::uintmax_t size = 0;
};

nlohmann::json entry_json(const Candidate& candidate) {
  return {{"path", candidate.path.string()},
          {"timestamp", candidate.timestamp},
          {"size_bytes", static_cast<std::int64_t>(candidate.size)}};
}

}  // namespace

fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text[0] != '~') return path;
  const std::size_t slash = text.find('/');
  // For "~name/x" the slash is at 5, so 4 characters after "~" give "name". For "~/x" the length
  // is 0, which means the current user.
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    const char* env = std::getenv("HOME");
    // A HOME that is set but empty counts as unset, and the password database is asked instead.
    if (env != nullptr && *env != '\0') {
      home = env;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      home = entry->pw_dir;
    }
  } else if (const passwd* entry = ::getpwnam(user.c_str()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  // An unknown user or one without a home leaves the path as it was, "~" included.
  if (home.empty()) return path;
  return fs::path(home + (slash == std::string::npos ? std::string() : text.substr(slash)));
}

// The name is exact to the second, so two calls within one second give the same path and
// backup_database refuses the second once the first is published.
fs::path automatic_backup_path(const fs::path& db_path, const Instant& when) {
  const CivilTime t = civil(to_utc(when));
  const BackupName parts = backup_name_parts(db_path);
  return db_path.parent_path() / BACKUP_FOLDER_NAME /
         fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}{}", parts.prefix, t.year, t.month, t.day, t.hour, t.minute,
                     t.second, parts.suffix);
}

nlohmann::json backup_database(Db& source, const fs::path& destination) {
  const fs::path target = resolve_path(destination);
  const std::string source_file = source.filename();
  // The file name is empty for a database that has no file, such as one in memory, and there is
  // then nothing to compare.
  if (!source_file.empty() && resolve_path(source_file) == target) {
    throw ValueError("Backup destination must differ from the source database.");
  }
  std::error_code ec;
  // The link itself is examined, so a dangling symbolic link also counts as an existing
  // destination.
  if (fs::exists(fs::symlink_status(target, ec))) {
    throw FileExistsError("Backup destination already exists: " + target.string());
  }
  make_folders(target.parent_path());
  remove_stale_partials(target.parent_path());

  // The partial file has to be in the target's own folder because a hard link cannot cross file
  // systems.
  const fs::path temporary = target.parent_path() /
                             ("." + target.filename().string() + "." + new_id("backup") + std::string(kPartialSuffix));
  // Created here, exclusively and private, so SQLite only ever writes into our file;
  // the descriptor keeps the flock that marks the copy as alive until we are done.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno(errno, temporary.string());
  ::flock(fd, LOCK_EX);
  // Stands outside the try block so the lock outlives the cleanup in the catch. Closing the
  // descriptor releases it.
  struct CloseLock {
    int fd;
    ~CloseLock() { ::close(fd); }
  } lock_holder{fd};

  try {
    {
      CopyConnection copy(temporary);
      copy_into(source.handle(), copy);
      const std::string result = quick_check(copy);
      if (result != "ok") {
        throw StoreError("Backup integrity check failed: " + result, SQLITE_CORRUPT, SQLITE_CORRUPT);
      }
      // SQLite must be done with the file before it is synced and published.
      copy.close();
    }
    sync_path(temporary, O_RDONLY);
    {
      std::function<void(const fs::path&)> hook;
      {
        std::lock_guard lock(g_hook_mutex);
        // The hook is copied under the mutex and called after its release, so a hook that sets
        // another hook does not deadlock.
        hook = g_publish_hook;
      }
      if (hook) hook(temporary);
    }
    // link() refuses an existing name, so a file that appeared meanwhile is kept.
    if (::link(temporary.c_str(), target.c_str()) != 0) {
      // errno is saved at once, since building the message may change it.
      const int error = errno;
      if (error == EEXIST) throw FileExistsError("Backup destination already exists: " + target.string());
      throw_errno(error, target.string());
    }
    // The target is by now a second name for the same file, so removing the temporary name leaves
    // the data in place.
    remove_temporary(temporary);
    // The folder is synced as well because the new name is stored there, not in the file.
    sync_path(target.parent_path(), O_RDONLY | O_DIRECTORY);
  } catch (...) {
    remove_temporary(temporary);
    throw;
  }

  return {{"path", target.string()},
          {"size_bytes", static_cast<std::int64_t>(fs::file_size(target))},
          {"integrity_check", "ok"}};
}

nlohmann::json prune_database_backups(const fs::path& db_path, long long keep, bool apply) {
  // Links are not resolved here, so the backups folder is looked for beside the path as given,
  // where automatic_backup_path puts it.
  const fs::path database = fs::absolute(expand_user(db_path)).lexically_normal();
  const fs::path directory = database.parent_path() / BACKUP_FOLDER_NAME;
  // A keep of 0 or less becomes 1, so the newest backup stays even then.
  const long long effective_keep = std::max(1LL, keep);
  const BackupName parts = backup_name_parts(database);
  const std::vector<std::string> stale = remove_stale_partials(directory);

  std::vector<Candidate> candidates;
  std::error_code ec;
  const fs::file_status folder_status = fs::status(directory, ec);
  if (fs::exists(folder_status)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      const fs::file_status status = entry.symlink_status();
      if (!fs::is_regular_file(status)) continue;
      const std::string name = entry.path().filename().string();
      // Guards the subtractions below and keeps prefix and suffix from overlapping in a short
      // name.
      if (name.size() < parts.prefix.size() + parts.suffix.size()) continue;
      if (name.compare(0, parts.prefix.size(), parts.prefix) != 0) continue;
      if (name.compare(name.size() - parts.suffix.size(), parts.suffix.size(), parts.suffix) != 0) continue;
      // In corvane-backup-20240102-030405.sqlite, 37 - 15 - 7 leaves the 15 characters of the
      // stamp. Something like corvane-backup-old.sqlite fails the stamp check and is left alone.
      const std::string stamp =
          name.substr(parts.prefix.size(), name.size() - parts.prefix.size() - parts.suffix.size());
      const std::optional<std::string> timestamp = backup_timestamp(stamp);
      if (!timestamp) continue;
      candidates.push_back({entry.path(), name, stamp, *timestamp, fs::file_size(entry.path())});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Stamps have a fixed width with the year first, so comparing them as text orders them by
    // time, newest first.
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.name > b.name;
  });

  nlohmann::json kept = nlohmann::json::array();
  nlohmann::json would_remove = nlohmann::json::array();
  nlohmann::json removed = nlohmann::json::array();
  std::int64_t reclaimable = 0, removed_bytes = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    // With 7 candidates and a keep of 5, indexes 0 to 4 stay and 5 and 6 go.
    if (static_cast<long long>(i) < effective_keep) {
      kept.push_back(entry_json(candidate));
      continue;
    }
    // Counted in a preview and in a real run, while removed_bytes grows just when files are
    // deleted.
    reclaimable += static_cast<std::int64_t>(candidate.size);
    if (!apply) {
      would_remove.push_back(entry_json(candidate));
      continue;
    }
    // Throws when the file cannot be deleted. The run then ends without a report, and backups
    // deleted before it stay deleted.
    fs::remove(candidate.path);
    removed.push_back(entry_json(candidate));
    removed_bytes += static_cast<std::int64_t>(candidate.size);
  }

  return {{"directory", directory.string()},
          {"applied", apply},
          {"keep", effective_keep},
          {"candidate_count", static_cast<std::int64_t>(candidates.size())},
          {"kept", kept},
          {"would_remove", would_remove},
          {"removed", removed},
          {"reclaimable_bytes", reclaimable},
          {"removed_bytes", removed_bytes},
          {"stale_partials_removed", stale}};
}

namespace testing {
// Replaces the hook for the whole process until it is set again; an empty function turns it off.
void set_backup_publish_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_publish_hook = std::move(hook);
}
}  // namespace testing

}  // namespace corvane::store
