// The pre-update hook is declared only under this option; Debian's SQLite is built
// with it (its session extension needs it).
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "corvane/store/write_watch.h"

#include <mutex>
#include <unordered_map>

namespace corvane::store {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<sqlite3*, TableWriteWatch*>& registry() {
  static std::unordered_map<sqlite3*, TableWriteWatch*> watches;
  return watches;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

TableWriteWatch::TableWriteWatch(Db& db) : handle_(db.handle()) {
  {
    std::lock_guard lock(registry_mutex());
    active_ = registry().emplace(handle_, this).second;
  }
  if (!active_) return;
  sqlite3_preupdate_hook(handle_, &TableWriteWatch::on_change, this);
}

TableWriteWatch::~TableWriteWatch() {
  if (!active_) return;
  sqlite3_preupdate_hook(handle_, nullptr, nullptr);
  std::lock_guard lock(registry_mutex());
  registry().erase(handle_);
}

void TableWriteWatch::on_change(void* self, sqlite3* /*handle*/, int /*op*/, const char* database, const char* table,
                                sqlite3_int64 /*old_rowid*/, sqlite3_int64 /*new_rowid*/) {
  auto* watch = static_cast<TableWriteWatch*>(self);
  if (database != nullptr && std::string_view(database) == "main" && table != nullptr) {
    watch->touched_.insert(ascii_lower(table));
  }
}

bool TableWriteWatch::untouched(std::span<const std::string_view> tables) const {
  if (!active_) return false;
  for (std::string_view table : tables) {
    if (touched_.contains(ascii_lower(table))) return false;
  }
  return true;
}

const TableWriteWatch* TableWriteWatch::of(const Db& db) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(db.handle());
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace corvane::store
