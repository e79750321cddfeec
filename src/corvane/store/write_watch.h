#pragma once
// Which tables a connection changes rows of while a watch is on it. Work that reads
// the last committed snapshot through other connections asks it whether that
// snapshot still equals what this connection's transaction sees.
#include <sqlite3.h>

#include <span>
#include <set>
#include <string>
#include <string_view>

#include "corvane/store/db.h"

namespace corvane::store {

class TableWriteWatch {
 public:
  // Watches `db` until destroyed. A connection carries at most one watch; a second
  // one on the same connection stays inactive and reports every table as touched.
  explicit TableWriteWatch(Db& db);
  ~TableWriteWatch();
  TableWriteWatch(const TableWriteWatch&) = delete;
  TableWriteWatch& operator=(const TableWriteWatch&) = delete;

  // True when no row of any of these main-database tables was inserted, updated or
  // deleted since the watch began (also by triggers, foreign-key actions, REPLACE
  // and blob writes: the pre-update hook sees them all). A change later rolled back
  // still counts.
  bool untouched(std::span<const std::string_view> tables) const;

  // The active watch of the connection, or null.
  static const TableWriteWatch* of(const Db& db);

 private:
  static void on_change(void* self, sqlite3* handle, int op, const char* database, const char* table,
                        sqlite3_int64 old_rowid, sqlite3_int64 new_rowid);

  sqlite3* handle_ = nullptr;
  bool active_ = false;
  std::set<std::string, std::less<>> touched_;  // lower-case names of main tables
};

}  // namespace corvane::store
