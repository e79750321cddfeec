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

}  // namespace

std::string store_failure_text(const store::StoreError& e, const std::filesystem::path& db_path) {
  const std::string where = " (store: " + std::filesystem::absolute(db_path).string() + ")";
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

store::Db open_db_for_reading(const Args& args) {
  const std::filesystem::path path = command_db_path(args);
  if (!std::filesystem::exists(path)) return open_db(args);
  // Read-write when the file allows it; SQLite opens a write-protected file
  // read-only, which is all a current schema needs here.
  store::Db db = store::connect(path);
  if (!store::schema_is_current(db)) store::init_db(db);
  return db;
}

void require_stream(store::Db& db, const std::string& stream_id) {
  if (!db.query_one("SELECT 1 FROM streams WHERE id = ?", {stream_id})) {
    throw ValueError("Unknown stream id: " + stream_id);
  }
}

store::Db open_db_readonly(const Args& args) {
  const std::filesystem::path path = command_db_path(args);
  if (!std::filesystem::exists(path)) open_db(args).close();
  return store::connect(path, true);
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
