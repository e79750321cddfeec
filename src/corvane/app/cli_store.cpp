#include "corvane/app/cli_store.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "corvane/platform/error.h"
#include "corvane/store/backup.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/session_upkeep.h"

namespace corvane::app {
namespace {

// Failures that say the file itself cannot be used, as opposed to a busy or
// refused statement.
bool is_damage(const store::StoreError& e) {
  switch (e.code()) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      return true;
    default:
      return false;
  }
}

bool is_write_refusal(const store::StoreError& e) {
  return e.code() == SQLITE_READONLY || (e.code() == SQLITE_CANTOPEN && e.extended_code() != SQLITE_CANTOPEN_ISDIR);
}

// Reading a store without writing it: query-only; for a write-ahead-logged store in a
// folder where SQLite can make no -wal and -shm files, the file as it stands (it can
// have no log that is not yet in it, since no writer could make one there either).
store::Db read_only_connection(const std::filesystem::path& path) {
  store::Db db = store::connect(path, true);
  try {
    db.query_value("PRAGMA schema_version");
    return db;
  } catch (const store::StoreError& e) {
    std::error_code ec;
    const bool log_beside = std::filesystem::exists(std::filesystem::path(path.string() + "-wal"), ec);
    if (!is_write_refusal(e) || log_beside || !store::store_write_refusal_text(path)) throw;
  }
  db.close();
  return store::connect_as_it_stands(path);
}

}  // namespace

store::Db open_store_as_it_is(const std::filesystem::path& path, bool tell_stale) {
  store::Db db = read_only_connection(path);
  if (tell_stale && store::upkeep_due(db)) {
    std::cerr << "note: " << store::store_write_refusal_text(path).value_or("the store cannot be written")
              << "; its upkeep (schema application, repairs and session rebuild) was skipped, so what is shown may be"
                 " stale\n";
  }
  return db;
}

std::string store_failure_text(const store::StoreError& e, const std::filesystem::path& db_path) {
  // The folder text says all there is: no doctor or backup reads a folder.
  if (e.extended_code() == SQLITE_CANTOPEN_ISDIR) return e.what();
  const std::string where = " (store: " + std::filesystem::absolute(db_path).string() + ")";
  if (is_write_refusal(e)) {
    if (const auto refusal = store::store_write_refusal_text(db_path)) return std::string(e.what()) + ": " + *refusal;
  }
  if (e.code() == SQLITE_READONLY) return std::string(e.what()) + where;
  std::string text = std::string(e.what()) + where + ". Check it with: corvane db doctor";
  try {
    const nlohmann::json backups = store::prune_database_backups(db_path, store::DEFAULT_BACKUP_KEEP, false);
    const nlohmann::json& kept = backups["kept"];
    if (kept.is_array() && !kept.empty()) text += "; the newest backup is " + kept[0]["path"].get<std::string>();
  } catch (const std::exception&) {
    // No readable backup folder: nothing to point at.
  }
  return text;
}

std::string command_store_failure_text(const store::StoreError& e, const Args& args) {
  if (e.code() != SQLITE_READONLY && !is_damage(e)) return e.what();
  return store_failure_text(e, command_db_path(args));
}

std::filesystem::path command_db_path(const Args& args) {
  std::optional<std::filesystem::path> given;
  if (args.is_object()) {
    const auto found = args.find("db");
    if (found != args.end() && found->is_string()) given = found->get<std::string>();
  }
  return store::resolved_db_path(given);
}

store::Db open_db(const Args& args) {
  store::Db db = store::connect(command_db_path(args));
  store::init_db(db);
  return db;
}

store::Db open_db_for_reading(const Args& args, ReadingUpkeep upkeep) {
  const std::filesystem::path path = command_db_path(args);
  if (!std::filesystem::exists(path)) return open_db(args);
  try {
    store::Db db = store::connect(path);
    // SQLite opens a file this user may not write read-only, without a word.
    if (sqlite3_db_readonly(db.handle(), "main") == 0) {
      if (upkeep == ReadingUpkeep::apply || !store::schema_is_current(db)) store::init_db(db);
      return db;
    }
  } catch (const store::StoreError& e) {
    // A folder that lets SQLite make no -wal or -shm file refuses the first write.
    if (!is_write_refusal(e) || !store::store_write_refusal_text(path)) throw;
  }
  return open_store_as_it_is(path, upkeep == ReadingUpkeep::apply);
}

void require_stream(store::Db& db, const std::string& stream_id) {
  if (!db.query_one("SELECT 1 FROM streams WHERE id = ?", {stream_id})) {
    throw ValueError("Unknown stream id: " + stream_id);
  }
}

store::Db open_db_readonly(const Args& args) {
  const std::filesystem::path path = command_db_path(args);
  if (!std::filesystem::exists(path)) open_db(args).close();
  store::Db db = open_store_as_it_is(path, false);
  // A file with no schema yet is one another process has just made and is still
  // setting up: open_db waits for that, as it does when this process makes it.
  if (db.query_value("SELECT count(*) FROM sqlite_master").as_int() == 0) {
    db.close();
    open_db(args).close();
    db = open_store_as_it_is(path, false);
  }
  return db;
}

bool print_fetch_result(std::string_view label, std::int64_t count, store::Db* db,
                        std::optional<std::string_view> missing_data_name) {
  if (count < 0) {
    std::cout << label << ": error\n";
    if (db) print_fetch_error_detail(*db, missing_data_name);
    return false;
  }
  std::cout << label << ": " << count << "\n";
  return true;
}

void print_fetch_error_detail(store::Db& db, std::optional<std::string_view> missing_data_name) {
  std::vector<std::string> names;
  for (const std::optional<std::string_view> name :
       {missing_data_name, std::optional<std::string_view>("twitch_token_refresh"),
        std::optional<std::string_view>("twitch_api_credentials")}) {
    if (!name || name->empty()) continue;
    if (std::find(names.begin(), names.end(), *name) == names.end()) names.emplace_back(*name);
  }
  for (const std::string& name : names) {
    const auto item = db.query_one(
        "SELECT data_name, failure_reason, possible_workaround FROM missing_data "
        "WHERE data_name = ? AND status = 'open' ORDER BY last_seen_at DESC, rowid DESC LIMIT 1",
        {name});
    if (!item) continue;
    std::cout << "  missing_data: " << (*item)["data_name"].as_text() << "\n";
    std::cout << "  reason: " << (*item)["failure_reason"].text_or_null().value_or("") << "\n";
    const auto workaround = (*item)["possible_workaround"].text_or_null();
    if (workaround && !workaround->empty()) std::cout << "  next: " << *workaround << "\n";
    return;
  }
}

}  // namespace corvane::app
