#pragma once
// The names of a store's tables, indexes and triggers, read once per connection
// and schema version: readers that ask whether a kept count's triggers exist ask
// several times per page, and each pass over sqlite_master costs more than the
// answer it guards.
#include <set>
#include <string>
#include <string_view>

#include "corvane/store/db.h"

namespace corvane::store {

// The names of the tables, indexes and triggers as this connection sees the
// schema now (its own uncommitted changes included); valid until the next call
// on the same connection.
const std::set<std::string, std::less<>>& schema_names(Db& db);

// Whether a table, index or trigger of that name exists.
inline bool schema_object_exists(Db& db, std::string_view name) { return schema_names(db).contains(name); }

}  // namespace corvane::store
