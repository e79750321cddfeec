#include "corvane/dashboard/kept_reader.h"

#include <sqlite3.h>

#include "corvane/store/connect.h"

namespace corvane::dashboard {
namespace {

struct KeptReader {
  std::optional<std::filesystem::path> path;
  std::optional<store::Db> db;
  std::uint64_t opening = 0;
};
thread_local KeptReader t_kept;

}  // namespace

store::Db& kept_reader(const std::optional<std::filesystem::path>& path) {
  KeptReader& kept = t_kept;
  if (!kept.db || kept.path != path) {
    kept.db.reset();
    kept.db.emplace(store::connect(path, true));
    kept.path = path;
    ++kept.opening;
    // Pages stay in memory between requests: a larger cache, and the file mapped
    // so that reads need no system call.
    kept.db->exec_script("PRAGMA cache_size = -32768; PRAGMA mmap_size = 268435456;");
  }
  // A statement left stepping would hold an old read snapshot (and stop the WAL
  // from being checkpointed): every request starts from the newest commit.
  sqlite3* handle = kept.db->handle();
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle, nullptr); stmt; stmt = sqlite3_next_stmt(handle, stmt)) {
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
  }
  if (!sqlite3_get_autocommit(handle)) kept.db->rollback();
  return *kept.db;
}

std::optional<std::uint64_t> kept_reader_opening(const store::Db& db) {
  if (!t_kept.db || &*t_kept.db != &db) return std::nullopt;
  return t_kept.opening;
}

void drop_kept_reader() { t_kept.db.reset(); }

}  // namespace corvane::dashboard
