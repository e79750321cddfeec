#include "corvane/store/schema_names.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace corvane::store {
namespace {

struct Names {
  std::int64_t schema_version = -1;
  std::set<std::string, std::less<>> names;
};

std::mutex memo_mutex;
std::unordered_map<sqlite3*, std::unique_ptr<Names>>& memos() {
  static auto* map = new std::unordered_map<sqlite3*, std::unique_ptr<Names>>();
  return *map;
}

void forget_connection(void* handle) {
  const std::lock_guard lock(memo_mutex);
  memos().erase(static_cast<sqlite3*>(handle));
}

void unused_function(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

// The memo of this connection, made on first use. A function registered on the
// connection drops the memo when the connection closes, so a later connection
// at the same address starts afresh. Null when the registration fails.
Names* memo_of(Db& db) {
  sqlite3* handle = db.handle();
  {
    const std::lock_guard lock(memo_mutex);
    const auto found = memos().find(handle);
    if (found != memos().end()) return found->second.get();
  }
  // Outside the lock: a failed registration calls the destructor at once.
  if (sqlite3_create_function_v2(handle, "corvane_schema_names_memo", 0, SQLITE_UTF8, handle, &unused_function,
                                 nullptr, nullptr, &forget_connection) != SQLITE_OK) {
    return nullptr;
  }
  const std::lock_guard lock(memo_mutex);
  return memos().emplace(handle, std::make_unique<Names>()).first->second.get();
}

}  // namespace

const std::set<std::string, std::less<>>& schema_names(Db& db) {
  Names* memo = memo_of(db);
  if (memo == nullptr) {
    thread_local Names unkept;
    memo = &unkept;
    memo->schema_version = -1;
  }
  const std::int64_t version = db.query_value("PRAGMA schema_version").as_int();
  if (version != memo->schema_version) {
    memo->names.clear();
    db.each("SELECT name FROM sqlite_master WHERE type IN ('table', 'index', 'trigger')", {},
            [&](const Row& row) { memo->names.insert(row[0].as_text()); });
    memo->schema_version = version;
  }
  return memo->names;
}

}  // namespace corvane::store
