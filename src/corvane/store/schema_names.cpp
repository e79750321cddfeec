#include "corvane/store/schema_names.h"

#include <sqlite3.h>

#include <cstdint>

namespace corvane::store {
namespace {

struct Names {
  std::int64_t schema_version = -1;
  std::set<std::string, std::less<>> names;
};

constexpr const char* kMemoFunction = "corvane_schema_names_memo";

// Answers the address of the connection's memo, which the connection owns: it is
// made with the function and deleted when the connection closes, so nothing is
// shared between connections or threads (and nothing locked across a fork).
void memo_address(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_int64(context, static_cast<sqlite3_int64>(reinterpret_cast<std::intptr_t>(sqlite3_user_data(context))));
}

void delete_memo(void* memo) { delete static_cast<Names*>(memo); }

// The memo of this connection, made on first use; null when that fails.
Names* memo_of(Db& db) {
  const std::string call = std::string("SELECT ") + kMemoFunction + "()";
  try {
    return reinterpret_cast<Names*>(static_cast<std::intptr_t>(db.query_value(call).as_int()));
  } catch (const StoreError&) {
    // Not made yet on this connection.
  }
  auto* memo = new Names();
  if (sqlite3_create_function_v2(db.handle(), kMemoFunction, 0, SQLITE_UTF8, memo, &memo_address, nullptr, nullptr,
                                 &delete_memo) != SQLITE_OK) {
    return nullptr;  // the destructor has already run
  }
  return memo;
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
