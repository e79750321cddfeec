#pragma once
// How commands reach the store, and the fetch-result lines the fetch commands share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "corvane/app/cli_parser.h"
#include "corvane/store/db.h"

namespace corvane::app {

// The database path of the global "--db" option, else CORVANE_DB, else the default.
std::filesystem::path command_db_path(const Args& args);

// A read-write connection on the command's database after schema application
// (init_db); closed when the returned Db goes, which discards uncommitted work.
store::Db open_db(const Args& args);

// What a reading command needs of the store's upkeep: all of it, as open_db gives,
// or only a current schema (settings are read as stored).
enum class ReadingUpkeep { apply, schema_only };

// For commands that only read. On a store this user can write: open_db, or with
// `schema_only` the same connection without schema application when the schema is
// already current (no write, no lock). On a store this user cannot write (a
// write-protected file, or a folder where SQLite can make no -wal and -shm files):
// open_store_as_it_is, the upkeep that would write skipped.
store::Db open_db_for_reading(const Args& args, ReadingUpkeep upkeep = ReadingUpkeep::apply);

// open_db for a command that writes, open_db_for_reading for its dry run.
inline store::Db open_db_unless_reading(const Args& args, bool writes) {
  return writes ? open_db(args) : open_db_for_reading(args);
}

// A read-only, query-only connection on the existing store, as it is: for a
// write-ahead-logged store in a folder where SQLite can make no -wal and -shm files,
// the file as it stands. With `tell_stale`, says once on standard error, naming the
// file or folder and what to change, when upkeep was due and what is shown may be
// stale.
store::Db open_store_as_it_is(const std::filesystem::path& path, bool tell_stale);

// SQLite's text (first, where callers look for it) with the store's path; for a file
// that is damaged or cannot be opened also the doctor command and the newest
// automatic backup when one exists.
std::string store_failure_text(const store::StoreError& e, const std::filesystem::path& db_path);

// The text a command's failure ends with: for a damaged, unopenable or read-only
// store, store_failure_text on the command's store; otherwise SQLite's text as is.
// The command frame uses it for every store failure, at opening or later.
std::string command_store_failure_text(const store::StoreError& e, const Args& args);

// Fails with "Unknown stream id: <id>" when no stream has that id.
void require_stream(store::Db& db, const std::string& stream_id);

// A read-only, query-only connection on the same path. A database that does not
// exist yet, or holds no schema yet, is first given its full schema through open_db.
store::Db open_db_readonly(const Args& args);

// "<label>: <count>" and true; for a count below 0 "<label>: error", then the error
// detail when a connection is given, and false.
bool print_fetch_result(std::string_view label, std::int64_t count, store::Db* db,
                        std::optional<std::string_view> missing_data_name = std::nullopt);

// The newest open missing-data item of the given name, else of the Twitch token or
// credential items, as indented "missing_data", "reason" and "next" lines.
void print_fetch_error_detail(store::Db& db, std::optional<std::string_view> missing_data_name);

}  // namespace corvane::app
