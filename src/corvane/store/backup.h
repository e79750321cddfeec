#pragma once
// Verified online backups of the store and the retention of automatically named
// backups. A backup never overwrites a file: it is written under a temporary name,
// checked, and published by a hard link, which fails when the name is taken.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::store {

// A file that must not be replaced is already there.
class FileExistsError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

inline constexpr const char* BACKUP_FOLDER_NAME = "backups";
inline constexpr const char* BACKUP_NAME_MARKER = "-backup-";
inline constexpr long long DEFAULT_BACKUP_KEEP = 5;

// A leading "~" or "~user" as that user's home folder; otherwise the path unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// "backups" beside the database, named <stem>-backup-YYYYMMDD-HHMMSS<suffix> with
// the UTC time of `when`: data/corvane.sqlite -> data/backups/corvane-backup-20240102-030405.sqlite.
std::filesystem::path automatic_backup_path(const std::filesystem::path& db_path, const Instant& when);

// Copies the whole database of `source` through SQLite's online backup into
// `destination` (made absolute, "~" expanded, links resolved), checks the copy and
// publishes it; the file is created 0600. Returns {path, size_bytes,
// integrity_check: "ok"}. Throws ValueError when the destination is the source,
// FileExistsError when it exists (also when it appears during the copy),
// StoreError "Backup integrity check failed: <result>" when the copy does not pass
// its check; every failure removes the temporary file first.
nlohmann::json backup_database(Db& source, const std::filesystem::path& destination);

// Lists the automatic backups beside `db_path` (newest first), keeps the newest
// max(1, keep) and, only with `apply`, deletes the others. Files not named exactly
// as automatic backups, links and folders are never touched. Returns {directory,
// applied, keep, candidate_count, kept, would_remove, removed, reclaimable_bytes,
// removed_bytes, stale_partials_removed}; each entry is {path, timestamp,
// size_bytes}. Partial copies left by backup runs that died are removed (preview
// or not): they are no backups, only lost space.
nlohmann::json prune_database_backups(const std::filesystem::path& db_path, long long keep = DEFAULT_BACKUP_KEEP,
                                      bool apply = false);

namespace testing {
// Called with the temporary file's path just before it is published (tests use it
// to make the destination appear meanwhile or to fail the publish). Empty: none.
void set_backup_publish_hook(std::function<void(const std::filesystem::path& temporary)> hook);
}  // namespace testing

}  // namespace corvane::store
