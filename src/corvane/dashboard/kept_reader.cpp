#include "corvane/dashboard/kept_reader.h"

#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "corvane/store/connect.h"

namespace corvane::dashboard {

struct KeptConnection {
  std::optional<std::filesystem::path> path;
  store::Db db;
  KeptMemo review;
};

namespace {

std::mutex g_mutex;
// Most recently returned last. Never destroyed: connections still kept when the
// process ends are closed by the system, not by static destructors that may run
// after what a connection's destructor needs.
auto& g_free = *new std::vector<std::unique_ptr<KeptConnection>>();
thread_local KeptConnection* t_leased = nullptr;

// Kept beyond this many free connections are closed on return.
constexpr std::size_t kMaxFree = 8;

}  // namespace

KeptReaderLease::KeptReaderLease(const std::optional<std::filesystem::path>& path) {
  {
    std::lock_guard lock(g_mutex);
    for (auto it = g_free.rbegin(); it != g_free.rend(); ++it) {
      if ((*it)->path == path) {
        connection_ = std::move(*it);
        g_free.erase(std::next(it).base());
        break;
      }
    }
  }
  if (!connection_) {
    connection_.reset(new KeptConnection{path, store::connect(path, true), {}});
    // Pages stay in memory between requests: a larger cache, and the file mapped
    // so that reads need no system call.
    connection_->db.exec_script("PRAGMA cache_size = -32768; PRAGMA mmap_size = 268435456;");
  }
  // A statement left stepping would hold an old read snapshot (and stop the WAL
  // from being checkpointed): every request starts from the newest commit.
  sqlite3* handle = connection_->db.handle();
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle, nullptr); stmt; stmt = sqlite3_next_stmt(handle, stmt)) {
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
  }
  if (!sqlite3_get_autocommit(handle)) connection_->db.rollback();
  previous_ = t_leased;
  t_leased = connection_.get();
}

KeptReaderLease::~KeptReaderLease() {
  t_leased = previous_;
  if (discard_) return;
  try {
    connection_->db.rollback();
  } catch (...) {
    return;
  }
  std::lock_guard lock(g_mutex);
  g_free.push_back(std::move(connection_));
  if (g_free.size() > kMaxFree) g_free.erase(g_free.begin());
}

store::Db& KeptReaderLease::db() { return connection_->db; }

KeptMemo* kept_review_memo(const store::Db& db) {
  return t_leased != nullptr && &t_leased->db == &db ? &t_leased->review : nullptr;
}

void drop_kept_readers() {
  std::vector<std::unique_ptr<KeptConnection>> closing;
  std::lock_guard lock(g_mutex);
  closing.swap(g_free);
}

}  // namespace corvane::dashboard
