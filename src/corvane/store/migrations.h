#pragma once
// Columns that stores written by older builds lack. There is no schema version: a
// column's presence is the state, so each addition is made only when it is absent.
#include <cstdint>
#include <span>
#include <string_view>

#include "corvane/store/db.h"

namespace corvane::store {

struct ColumnAddition {
  std::string_view name;
  // What follows "ALTER TABLE <table> ADD COLUMN <name> ": the type and any default.
  std::string_view definition;
};

// Adds, in list order, each listed column that the table lacks (by name). Columns
// that exist are left as they are, whatever their definition. Returns the number
// added. Table and column names must be plain identifiers (ValueError otherwise).
std::int64_t ensure_columns(Db& db, std::string_view table, std::span<const ColumnAddition> columns);

// The columns added to `table` when an older store lacks them, in order; empty for
// a table that gained none.
std::span<const ColumnAddition> added_columns(std::string_view table);

// ensure_columns with that table's list.
std::int64_t migrate_columns(Db& db, std::string_view table);

}  // namespace corvane::store
