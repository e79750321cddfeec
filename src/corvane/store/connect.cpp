#include "corvane/store/connect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::store {

namespace fs = std::filesystem;

fs::path resolved_db_path(const std::optional<fs::path>& path) {
  if (path && !path->empty()) return *path;
  const char* env = std::getenv("CORVANE_DB");
  if (env && *env) return fs::path(env);
  return fs::path(kDefaultDbPath);
}

std::string sqlite_file_uri(const fs::path& path, const std::string& query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string text = fs::absolute(path).string();
  // An empty authority ("file://" + "/abs/path"): a path that itself begins with
  // "//" would otherwise be read as a host name.
  std::string uri = "file://";
  uri.reserve(text.size() + 16);
  for (const unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0f];
    }
  }
  if (!query.empty()) uri += "?" + query;
  return uri;
}

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw corvane::Error(what + ": " + path.string() + ": " + std::strerror(errno));
}

// Creates the missing folders above the database owner-only; folders that exist
// keep their modes.
void create_parent_folders(const fs::path& file) {
  const fs::path parent = fs::absolute(file).parent_path();
  std::vector<fs::path> missing;
  for (fs::path dir = parent; !dir.empty() && !fs::exists(dir); dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw_errno("Cannot create folder", *it);
  }
}

// The store holds settings and tokens: a new database file is created 0600 before
// SQLite opens it, and SQLite gives its -wal and -shm files the database's mode.
void create_private_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw_errno("Cannot create database file", file);
  }
}

// SQLite answers a journal-mode change that meets another connection's lock at
// once, without its busy handler: on a store that does not exist yet, every
// process that starts together makes the same switch. It is tried again until
// the busy wait runs out; by then another process has normally switched the
// file, and the pragma only reports the mode.
void switch_to_wal(Db& db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMillis);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    try {
      db.execute("PRAGMA journal_mode = WAL");
      return;
    } catch (const StoreError& e) {
      if (!e.is_locked() || std::chrono::steady_clock::now() + pause >= deadline) throw;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Db open_handle(const std::string& target, int flags, bool read_only) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(target.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    const int extended = handle ? sqlite3_extended_errcode(handle) : rc;
    sqlite3_close_v2(handle);
    throw StoreError(message, rc & 0xff, extended);
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, kBusyTimeoutMillis);
  return Db(handle, read_only);
}

}  // namespace

std::string store_folder_path_text(const fs::path& path) {
  const fs::path shown = fs::absolute(path);
  return "The store path is a folder, not a database file: " + shown.string() +
         ". Point --db or CORVANE_DB at a database file, or move the folder away.";
}

std::optional<std::string> store_write_refusal_text(const fs::path& path) {
  const fs::path file = fs::absolute(path);
  const fs::path folder = file.parent_path();
  if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), W_OK) != 0) {
    return "the store is read-only for this user: " + file.string() +
           "; to change it, make the file writable (for example: chmod u+w " + file.string() + ")";
  }
  if (::access(folder.c_str(), F_OK) == 0 && ::access(folder.c_str(), W_OK) != 0) {
    return "the store's folder cannot be written by this user: " + folder.string() +
           "; SQLite keeps the store's -wal and -shm files beside it, so make the folder writable (for example:"
           " chmod u+w " + folder.string() + ")";
  }
  return std::nullopt;
}

Db connect_as_it_stands(const fs::path& path) {
  Db db = open_handle(sqlite_file_uri(path, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, true);
  db.execute("PRAGMA foreign_keys = ON");
  db.execute("PRAGMA query_only = ON");
  return db;
}

Db connect(const std::optional<fs::path>& path, bool read_only) {
  const fs::path chosen = resolved_db_path(path);
  const bool in_memory = chosen == ":memory:";
  // SQLite reports a folder as a disk I/O error at the first statement.
  if (std::error_code ec; !in_memory && fs::is_directory(chosen, ec)) {
    throw StoreError(store_folder_path_text(chosen), SQLITE_CANTOPEN, SQLITE_CANTOPEN_ISDIR);
  }
  Db db = [&] {
    if (read_only) {
      return open_handle(in_memory ? ":memory:" : sqlite_file_uri(chosen, "mode=ro"),
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, true);
    }
    if (in_memory) return open_handle(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, false);
    create_parent_folders(chosen);
    create_private_file(chosen);
    return open_handle(sqlite_file_uri(chosen, ""), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                       false);
  }();
  db.execute("PRAGMA foreign_keys = ON");
  db.execute("PRAGMA busy_timeout = 30000");
  if (read_only) {
    db.execute("PRAGMA query_only = ON");
  } else {
    switch_to_wal(db);
  }
  return db;
}

}  // namespace corvane::store
