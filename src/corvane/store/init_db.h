#pragma once
// Schema application: brings a store to the current schema in one exclusive
// transaction. Opening a connection never does this; every writing command and the
// dashboard's start call `init_db` on their connection.
#include <cstdint>
#include <span>
#include <string_view>

#include "corvane/store/db.h"

namespace corvane::store {

// Commits what is pending, then creates the missing tables and runs every finishing
// step in order inside one exclusive transaction; commits. A failing step rolls the
// whole application back and its error passes on unchanged.
void init_db(Db& db);

// One step of the finishing sequence. Each is safe to repeat on a current store.
struct SchemaStep {
  std::string_view name;
  void (*run)(Db& db);
};
std::span<const SchemaStep> schema_finishing_steps();

// Distinct (source_name, external_id) pairs with a non-null external id that occur
// in more than one row of the table.
std::int64_t source_external_duplicate_count(Db& db, std::string_view table);

}  // namespace corvane::store
