#pragma once
// Upkeep in proportion to change: triggers on the tables the derived rows are
// computed from record which rows are due (the sessions of changed streams, the
// proposals and learning notes the start-up repairs look at), whatever program
// writes; the recomputation then reads only those. A fingerprint of what affects
// every session (the own-channel ids, the computation's rules, the time zone)
// decides when all of them are due.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/store/db.h"
#include "corvane/store/schema.h"

namespace corvane::store {

// The helper tables and the triggers that fill them, made by schema application
// after every column exists; none of them is part of a table the rest of the
// system reads.
std::span<const TableDef> upkeep_tables();
// Indexes beyond the schema's own that the upkeep's reads need.
std::span<const IndexDef> upkeep_indexes();
struct TriggerDef {
  std::string name;
  std::string table;
  std::string create_sql;  // CREATE TRIGGER IF NOT EXISTS ...
};
std::span<const TriggerDef> upkeep_triggers();
void make_upkeep_objects(Db& db);

// Makes the index when absent, and again when it is one remade when changed and
// the store holds another definition under its name.
void make_index(Db& db, const IndexDef& index);

// Whether this store carries the helper tables (a store made by an older build
// does not until its first application).
bool upkeep_tracked(Db& db);

// What every session depends on besides its own stream's rows. `local_timezone`
// is the rebuild's fixed offset, absent for the system's zone.
std::string session_fingerprint(Db& db, std::optional<int> local_timezone);

// The upkeep state key of the sessions' fingerprint.
inline constexpr std::string_view SESSIONS_UPKEEP_KEY = "stream_sessions";

// The stored fingerprint of the sessions as last rebuilt whole, if any.
std::optional<std::string> upkeep_state(Db& db, std::string_view key);
void set_upkeep_state(Db& db, std::string_view key, std::string_view value);

// Streams whose session is due: marked ones and those whose opening context a
// changed snapshot or a changed stream start of their broadcaster may alter.
bool sessions_marked(Db& db);
std::vector<std::string> marked_session_streams(Db& db);
void clear_session_marks(Db& db);
// Only these streams' marks (their sessions were just rebuilt under the write lock).
void clear_session_marks(Db& db, const std::vector<std::string>& stream_ids);
void mark_session_streams(Db& db, const std::vector<std::string>& stream_ids);

// Makes the connection hold the write lock before the reads that a write depends
// on, so no other writer commits between them (a deferred transaction would fail
// with "database is locked" when its snapshot went stale).
void hold_write_lock(Db& db);

// Rows marked for the row-local start-up repairs, by kind ("proposal", "note",
// "outcome", "stream"), and their removal once handled.
std::vector<std::string> marked_rows(Db& db, std::string_view kind);
void clear_marked_rows(Db& db, std::string_view kind);

// Whether schema application finds nothing to add: the helper state records the
// schema this build made and nothing changed the schema since.
bool schema_is_current(Db& db);
void record_schema_current(Db& db);

// Whether schema application would change more than the seeded item's time: the
// schema is not this build's, or sessions or rows wait for their upkeep. A reader
// that cannot write the store tells from it whether what it shows may be stale.
bool upkeep_due(Db& db);

}  // namespace corvane::store
