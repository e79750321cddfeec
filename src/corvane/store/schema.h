#pragma once
// The store's tables, indexes, seed rows and the two shared SQL pieces of
// external items. Only schema application creates tables or indexes; every other
// writer only changes rows.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::store {

struct TableDef {
  std::string name;
  std::string create_sql;  // CREATE TABLE IF NOT EXISTS ...
};

struct IndexDef {
  std::string name;
  std::string table;
  std::string create_sql;  // CREATE [UNIQUE] INDEX IF NOT EXISTS ...
  // Made again when a store holds it under another definition (an earlier build's
  // index over stored times, which a value such as "now" made refuse writes).
  bool remade_when_changed = false;
};

// Whether `stored_sql` (as sqlite_master keeps it) is the index `def` defines.
bool same_index_definition(std::string_view stored_sql, const IndexDef& def);

// The 35 tables in their order of creation.
std::span<const TableDef> schema_tables();

// "PRAGMA foreign_keys = ON;" followed by every table's create statement, in
// order, as one script (run after "BEGIN EXCLUSIVE;").
const std::string& schema_tables_script();

// Every index, in the order schema application makes them. The list holds both
// indexes on stream_metrics (source_name, external_id): the unique one and its
// non-unique fallback; application chooses between them (see the names below).
std::span<const IndexDef> schema_indexes();

inline constexpr std::string_view IDX_STREAM_METRICS_SOURCE_EXTERNAL = "idx_stream_metrics_source_external";
inline constexpr std::string_view IDX_STREAM_METRICS_SOURCE_EXTERNAL_LOOKUP =
    "idx_stream_metrics_source_external_lookup";
inline constexpr std::string_view IDX_EXTERNAL_ITEMS_OBSERVED_AT_UTC = "idx_external_items_observed_at_utc";
// Older index that the observed-at index replaces; dropped just before making it.
inline constexpr std::string_view LEGACY_IDX_EXTERNAL_ITEMS_OBSERVED_AT = "idx_external_items_observed_at";

// Conflict clause appended to every INSERT INTO external_items (...) VALUES (...):
// on (source_name, external_id) the row takes every new column but its id.
// Starts with a blank so it can be appended directly.
extern const char* const EXTERNAL_ITEM_UPSERT;

// Expression over an external_items row: its observation time as UTC text
// YYYY-MM-DDTHH:MM:SS+00:00, or NULL. Queries must use this text unchanged so
// that idx_external_items_observed_at_utc serves them.
extern const char* const EXTERNAL_ITEM_OBSERVED_AT_SQL;
// Over stream_sessions without a prefix: the session has an end and viewer
// figures under full or summary coverage, or full or summary chat coverage, or
// full first-15-minute coverage (the latest metric-ready session's condition
// besides its end having passed; the condition of its partial index).
extern const char* const LATEST_METRIC_SESSION_SQL;

// Over live_capture_runs without a prefix: the Julian day of the latest of its
// start, end and heartbeat, or 1e300 when one of them is text SQLite cannot
// read as a time (so such runs sort after every other).
extern const char* const LIVE_CAPTURE_RUN_LATEST_DAY_SQL;
inline constexpr std::string_view IDX_LIVE_CAPTURE_RUNS_START_JD = "idx_live_capture_runs_start_jd";
inline constexpr std::string_view IDX_LIVE_CAPTURE_RUNS_LATEST_JD = "idx_live_capture_runs_latest_jd";

// Condition over a stream_sessions row: its chat window may reach more than a few
// days past the date its start is written with (a start or end not written as
// YYYY-MM-DD..., an end two or more days after the start's day, a duration of a
// day or more). The chat link reads every such session and, of the others, only
// those starting near the messages; queries must use this text unchanged so that
// idx_stream_sessions_long_windows serves them.
inline constexpr std::string_view IDX_STREAM_SESSIONS_LONG_WINDOWS = "idx_stream_sessions_long_windows";
extern const char* const STREAM_SESSION_LONG_WINDOW_SQL;

// Default data sources, inserted only when no row of that name exists.
struct DataSourceSeed {
  std::string_view name;
  std::string_view source_type;
  std::optional<std::string_view> url;
};
std::span<const DataSourceSeed> default_data_sources();  // 11 rows, in order

inline constexpr std::string_view DATA_SOURCE_ID_PREFIX = "src";

// Parameters: ?1 id (new_id with DATA_SOURCE_ID_PREFIX), ?2 name, ?3 source_type,
// ?4 url (NULL when absent), ?5 created_at (one timestamp for all rows).
// The row gets enabled 1 and reliability 0.8. Inserts nothing when a row of that
// name exists; an existing row is never changed.
extern const char* const SEED_DATA_SOURCE_SQL;

// The missing-data item recorded by every schema application (through
// upsert_missing with preserve_resolved set and without commit).
struct MissingDataSeed {
  std::string_view data_name;
  std::string_view why_needed;
  std::string_view attempted_source;
  std::string_view failure_reason;
  std::string_view possible_workaround;
  std::string_view priority;
  std::string_view status;
};
extern const MissingDataSeed SEEDED_MISSING_DATA;

}  // namespace corvane::store
