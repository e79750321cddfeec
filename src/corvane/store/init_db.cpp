#include "corvane/store/init_db.h"

#include <array>
#include <string>

#include "corvane/store/ids.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/schema.h"
#include "corvane/store/timeutil.h"

namespace corvane::store {

namespace {

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

void make_indexes(Db& db) {
  std::optional<std::int64_t> metric_duplicates;
  const auto duplicates = [&] {
    if (!metric_duplicates) metric_duplicates = source_external_duplicate_count(db, "stream_metrics");
    return *metric_duplicates;
  };
  for (const IndexDef& index : schema_indexes()) {
    // Stored duplicates would make the unique index fail; the lookup index serves
    // the same queries until they are gone. A lookup index once made stays.
    if (index.name == IDX_STREAM_METRICS_SOURCE_EXTERNAL && duplicates() != 0) continue;
    if (index.name == IDX_STREAM_METRICS_SOURCE_EXTERNAL_LOOKUP && duplicates() == 0) continue;
    if (index.name == IDX_EXTERNAL_ITEMS_OBSERVED_AT_UTC) {
      db.exec_script("DROP INDEX IF EXISTS " + std::string(LEGACY_IDX_EXTERNAL_ITEMS_OBSERVED_AT));
    }
    db.exec_script(index.create_sql);
  }
}

void seed_data_sources(Db& db) {
  const std::string now = now_iso();
  for (const DataSourceSeed& seed : default_data_sources()) {
    db.execute(SEED_DATA_SOURCE_SQL, {new_id(DATA_SOURCE_ID_PREFIX), seed.name, seed.source_type, seed.url, now});
  }
}

void seed_missing_data(Db& db) {
  const MissingDataSeed& seed = SEEDED_MISSING_DATA;
  upsert_missing(db, seed.data_name, seed.why_needed, seed.attempted_source, seed.failure_reason,
                 {.possible_workaround = std::string(seed.possible_workaround),
                  .priority = std::string(seed.priority),
                  .status = std::string(seed.status),
                  .raw = nullptr,
                  .preserve_resolved = true,
                  .commit = false});
}

// The finishing sequence, in order. The column additions and repairs for stores
// written by older builds, the ownership backfill and the session rebuild take
// their places in this list between and after the steps below.
constexpr std::array kFinishingSteps = {
    SchemaStep{"make_indexes", &make_indexes},
    SchemaStep{"seed_data_sources", &seed_data_sources},
    SchemaStep{"seed_missing_data", &seed_missing_data},
};

}  // namespace

std::span<const SchemaStep> schema_finishing_steps() { return kFinishingSteps; }

std::int64_t source_external_duplicate_count(Db& db, std::string_view table) {
  if (!is_identifier(table)) throw corvane::ValueError("Invalid table name: " + std::string(table));
  const std::string sql =
      "SELECT COUNT(*) FROM (SELECT source_name, external_id FROM \"" + std::string(table) +
      "\" WHERE external_id IS NOT NULL GROUP BY source_name, external_id HAVING COUNT(*) > 1)";
  return db.query_value(sql).as_int();
}

void init_db(Db& db) {
  db.commit();
  try {
    db.exec_script("BEGIN EXCLUSIVE;\n" + schema_tables_script());
    for (const SchemaStep& step : schema_finishing_steps()) step.run(db);
    db.commit();
  } catch (...) {
    try {
      db.rollback();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace corvane::store
