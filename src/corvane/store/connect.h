#pragma once
// Where the database lies and how a connection to it is opened.
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "corvane/store/db.h"

namespace corvane::store {

inline constexpr const char* kDefaultDbPath = "data/corvane.sqlite";
inline constexpr int kBusyTimeoutMillis = 30000;

// The given path when not empty, else CORVANE_DB when set and not empty, else
// "data/corvane.sqlite". The path is returned as chosen (a relative one stays relative).
std::filesystem::path resolved_db_path(const std::optional<std::filesystem::path>& path = std::nullopt);
inline std::filesystem::path db_path_from_env(const std::optional<std::filesystem::path>& path = std::nullopt) {
  return resolved_db_path(path);
}

// Opens a connection on the resolved path. Read-write creates the missing folders
// (0700) and the file (0600) and switches to write-ahead logging; read-only opens the
// existing file as a "mode=ro" URI and fails with SQLite's "unable to open database
// file" when it is missing, creating nothing. The schema is never touched here.
Db connect(const std::optional<std::filesystem::path>& path = std::nullopt, bool read_only = false);

// A read-only, query-only connection that reads the file as it stands (SQLite's
// immutable mode): the one way SQLite reads a write-ahead-logged store whose folder
// lets it make no -wal and -shm files. Right only while nothing writes the file,
// which such a folder keeps every writer but the superuser from doing.
Db connect_as_it_stands(const std::filesystem::path& path);

// "The store path is a folder, not a database file: ..." with what to change.
// `connect` fails with it (SQLITE_CANTOPEN_ISDIR) on such a path.
std::string store_folder_path_text(const std::filesystem::path& path);

// Why this user cannot write the store at `path`, naming the file or folder and
// what to change: the file is write-protected, or its folder (where SQLite makes
// the -wal and -shm files) is. Nothing when neither holds.
std::optional<std::string> store_write_refusal_text(const std::filesystem::path& path);

// The absolute path as an SQLite file URI with its query ("mode=ro"), percent-encoded
// so that "?", "#" and "%" in folder names stay part of the path.
std::string sqlite_file_uri(const std::filesystem::path& path, const std::string& query);

// Opens a connection for one block of work: commits when the block returns, rolls
// back and passes the failure on when it throws, and closes in both cases.
template <typename F>
auto connection_scope(const std::optional<std::filesystem::path>& path, bool read_only, F&& block) {
  Db db = connect(path, read_only);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F, Db&>>) {
      block(db);
      db.commit();
    } else {
      auto result = block(db);
      db.commit();
      return result;
    }
  } catch (...) {
    try {
      db.rollback();
    } catch (...) {
    }
    throw;
  }
}

template <typename F>
auto connection_scope(const std::optional<std::filesystem::path>& path, F&& block) {
  return connection_scope(path, false, std::forward<F>(block));
}

}  // namespace corvane::store
