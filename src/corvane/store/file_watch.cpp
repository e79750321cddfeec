/*
 * Remembers the path, device and inode of a connection's main database file when it is
 * constructed, and on each later call compares them with what the path leads to now.
 */
#include "corvane/store/file_watch.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace corvane::store {
namespace {

std::optional<std::pair<dev_t, ino_t>> identity_of(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

}  // namespace

StoreFileWatch::StoreFileWatch(Db& db) {
  const char* path = sqlite3_db_filename(db.handle(), "main");
  // An empty path_ marks a connection without a file, and vanished then returns before any check.
  if (path == nullptr || *path == '\0') return;
  path_ = path;
  identity_ = identity_of(path_);
}

std::optional<std::string> StoreFileWatch::vanished(Db& db) const {
  if (path_.empty()) return std::nullopt;
  int moved = 0;
  // The VFS compares the inode behind the path with the one it holds open.
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) moved = 0;
  // A failed stat gives no identity and counts as vanished. When SQLite cannot answer, moved is 0
  // and this comparison decides alone.
  const auto now = identity_of(path_);
  if (moved != 0 || !now || !identity_ || *now != *identity_) {
    return fmt::format("The store file {} was moved or deleted while it was open.", path_);
  }
  return std::nullopt;
}

}  // namespace corvane::store
