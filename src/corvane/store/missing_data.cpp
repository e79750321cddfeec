/*
 * Records gaps in the missing_data table by looking a row up, then updating or inserting it. Both
 * functions match rows with the same COALESCE comparison, so an item recorded by one is found by
 * the other. upsert_missing joins a transaction that is already open or begins its own, whereas
 * resolve_missing commits whatever is pending on the connection, earlier changes of the caller
 * included.
 */
#include "corvane/store/missing_data.h"

#include "corvane/platform/outside_text.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"

namespace corvane::store {

namespace {

std::string raw_text(const nlohmann::json& raw) {
  // Null, {} and [] all become "{}"; other scalars, such as 0 or an empty text, go through
  // json_dumps.
  if (raw.is_null() || ((raw.is_object() || raw.is_array()) && raw.empty())) return "{}";
  return json_dumps(raw);
}

}  // namespace

std::string upsert_missing(Db& db, std::string_view data_name, std::string_view why_needed,
                           std::optional<std::string_view> attempted_source, std::string_view failure_reason,
                           const MissingOptions& options) {
  const std::string now = now_iso();
  const std::string raw_json = raw_text(options.raw);
  const Value source(attempted_source);
  // A reason may carry an outside answer; the stored copy stays bounded.
  const std::string reason = platform::cut_error_text(failure_reason);

  // Without the write lock, two processes could both miss the item and insert it
  // twice (the unique key does not hold for a null source).
  const bool began = !db.in_transaction();
  if (began) db.begin_immediate();
  try {
    std::string id;
    // If several rows match, the one with the lowest rowid is refreshed and the others stay
    // untouched.
    const auto existing = db.query_one(
        "SELECT id, status, failure_reason FROM missing_data "
        "WHERE data_name = ? AND COALESCE(attempted_source, '') = COALESCE(?, '') "
        "ORDER BY rowid LIMIT 1",
        {data_name, source});
    if (existing) {
      id = (*existing)["id"].as_text();
      // Keeping a resolved item holds only its status and failure reason; the remaining listed
      // columns are still refreshed. Otherwise the item takes options.status, which reopens it by
      // default.
      const bool keep = options.preserve_resolved && (*existing)["status"].text_or_null() == "resolved";
      db.execute(
          "UPDATE missing_data SET why_needed = ?, failure_reason = ?, possible_workaround = ?, priority = ?, "
          "status = ?, last_seen_at = ?, raw_json = ? WHERE id = ?",
          {why_needed, keep ? (*existing)["failure_reason"] : Value(reason), options.possible_workaround,
           options.priority, keep ? Value("resolved") : Value(options.status), now, raw_json, id});
    } else {
      id = new_id(MISSING_ID_PREFIX);
      db.execute(
          "INSERT INTO missing_data (id, data_name, why_needed, attempted_source, failure_reason, "
          "possible_workaround, priority, status, first_seen_at, last_seen_at, raw_json) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, data_name, why_needed, source, reason, options.possible_workaround, options.priority,
           options.status, now, now, raw_json});
    }
    // This also commits a transaction the caller had open. Without it, a transaction begun here
    // keeps the write lock until the caller ends it.
    if (options.commit) db.commit();
    return id;
  } catch (...) {
    // A transaction that was open on entry is left for its owner to roll back. A failing rollback
    // is swallowed so that the first error reaches the caller.
    if (began) {
      try {
        db.rollback();
      } catch (...) {
      }
    }
    throw;
  }
}

void resolve_missing(Db& db, std::string_view data_name, std::optional<std::string_view> attempted_source,
                     std::string_view note) {
  db.execute(
      "UPDATE missing_data SET status = 'resolved', failure_reason = ?, last_seen_at = ? "
      "WHERE data_name = ? AND COALESCE(attempted_source, '') = COALESCE(?, '') AND status = 'open'",
      {note, now_iso(), data_name, Value(attempted_source)});
  db.commit();
}

}  // namespace corvane::store
