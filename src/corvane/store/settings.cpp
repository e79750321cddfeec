/*
 * Reads and upserts single rows of the settings table: the conflict clause on key turns a repeated
 * write into an update, and each write ends with a commit.
 */
#include "corvane/store/settings.h"

#include "corvane/store/timeutil.h"

namespace corvane::store {

std::optional<std::string> get_setting(Db& db, std::string_view key) {
  return db.query_value("SELECT value FROM settings WHERE key = ?", {key}).text_or_null();
}

void set_setting(Db& db, std::string_view key, std::string_view value) {
  db.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value, now_iso()});
  db.commit();
}

}  // namespace corvane::store
