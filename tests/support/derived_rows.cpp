/*
 * Reads session and stream rows in a fixed order, so that two snapshots can be compared position
 * by position.
 */
#include "support/derived_rows.h"

#include "corvane/store/sessions.h"

namespace corvane::test {

std::vector<std::vector<store::Value>> derived_rows(store::Db& db) {
  std::vector<std::vector<store::Value>> out;
  db.each("SELECT * FROM stream_sessions ORDER BY stream_id, id", {}, [&](const store::Row& r) {
    std::vector<store::Value> values;
    for (std::size_t i = 0; i < r.size(); ++i) {
      // The rebuild time would differ between otherwise equal rows.
      if (r.columns()[i] != "updated_at") values.push_back(r[i]);
    }
    out.push_back(std::move(values));
  });
  db.each(
      "SELECT id, opening_title, opening_category, opening_category_id, opening_context_observed_at,"
      " opening_context_source FROM streams ORDER BY id",
      {}, [&](const store::Row& r) { out.push_back(r.values()); });
  return out;
}

std::vector<std::vector<store::Value>> rebuilt_rows(store::Db& db) {
  db.begin();
  store::rebuild_all_stream_sessions(db);
  // The rows must be copied before the rollback, while the rebuilt state is still visible on this
  // connection.
  auto rows = derived_rows(db);
  db.rollback();
  return rows;
}

}  // namespace corvane::test
