#include "corvane/store/row_tallies.h"

#include <array>
#include <fmt/format.h>

namespace corvane::store {
namespace {

struct Tallied {
  std::string_view table;
  // The key of a row, over the columns prefixed by "{r}." (NEW or OLD; empty
  // for the counting pass).
  std::string_view key;
  // The columns the key reads (the update trigger watches only these).
  std::string_view columns;
};

constexpr std::array<Tallied, 4> kTallied{{
    {"chat_messages",
     "ifnull(lower({r}platform) = 'twitch', 0) || '|' || CASE WHEN {r}stream_id IS NULL THEN 'n' WHEN {r}stream_id = '' THEN 'e'"
     " ELSE 's' END || '|' || ifnull({r}source_name, '')",
     "platform, stream_id, source_name"},
    {"external_items", "ifnull({r}source_name, '')", "source_name"},
    {"stream_metrics", "ifnull({r}source_name, '')", "source_name"},
    {"streams", "ifnull({r}source_name, '')", "source_name"},
}};

std::string key_of(const Tallied& t, std::string_view row) {
  return fmt::format(fmt::runtime(t.key), fmt::arg("r", row));
}

std::string trigger_name(const Tallied& t, std::string_view event) {
  return fmt::format("row_tally_{}_{}", t.table, event);
}

std::string add_one(const Tallied& t, std::string_view row) {
  return fmt::format(
      "INSERT INTO row_tallies (tally, key, rows) VALUES ('{}', {}, 1)"
      " ON CONFLICT (tally, key) DO UPDATE SET rows = rows + 1;",
      t.table, key_of(t, row));
}

std::string remove_one(const Tallied& t, std::string_view row) {
  return fmt::format("UPDATE row_tallies SET rows = rows - 1 WHERE tally = '{}' AND key = {};", t.table,
                     key_of(t, row));
}

std::string triggers_sql(const Tallied& t) {
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS {0} AFTER INSERT ON {3} BEGIN {4} END;\n"
      "CREATE TRIGGER IF NOT EXISTS {1} AFTER DELETE ON {3} BEGIN {5} END;\n"
      "CREATE TRIGGER IF NOT EXISTS {2} AFTER UPDATE OF {6} ON {3} WHEN ({7}) IS NOT ({8}) BEGIN {5} {4} END;\n",
      trigger_name(t, "insert"), trigger_name(t, "delete"), trigger_name(t, "update"), t.table, add_one(t, "NEW."),
      remove_one(t, "OLD."), t.columns, key_of(t, "OLD."), key_of(t, "NEW."));
}

bool table_present(Db& db, std::string_view name) {
  return db.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).as_int() > 0;
}

// True when the table and all three triggers of `table` exist.
bool tally_kept(Db& db, std::string_view table) {
  return db.query_value(
                 "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'row_tallies')"
                 " + (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1"
                 " AND name IN ('row_tally_' || ?1 || '_insert', 'row_tally_' || ?1 || '_delete',"
                 " 'row_tally_' || ?1 || '_update'))",
                 {table})
             .as_int() == 4;
}

}  // namespace

void make_row_tallies(Db& db) {
  const bool had_table = table_present(db, ROW_TALLIES_TABLE);
  if (!had_table) {
    db.exec_script(
        "CREATE TABLE IF NOT EXISTS row_tallies (tally TEXT NOT NULL, key TEXT NOT NULL, rows INTEGER NOT NULL,"
        " PRIMARY KEY (tally, key))");
  }
  for (const Tallied& t : kTallied) {
    if (had_table && tally_kept(db, t.table)) continue;
    // Counted afresh whenever a trigger was missing: rows written meanwhile were not counted.
    db.execute("DELETE FROM row_tallies WHERE tally = ?", {t.table});
    db.exec_script(triggers_sql(t));
    db.execute(fmt::format("INSERT INTO row_tallies (tally, key, rows) SELECT '{}', k, COUNT(*) FROM"
                           " (SELECT {} AS k FROM {}) GROUP BY k",
                           t.table, key_of(t, ""), t.table));
  }
}

std::optional<std::map<std::string, std::int64_t>> row_tally(Db& db, std::string_view table) {
  if (!tally_kept(db, table)) return std::nullopt;
  std::map<std::string, std::int64_t> out;
  db.each("SELECT key, rows FROM row_tallies WHERE tally = ?", {table},
          [&](const Row& row) { out[row[0].as_text()] = row[1].as_int(); });
  return out;
}

std::optional<ChatTally> chat_tally(Db& db) {
  const auto rows = row_tally(db, "chat_messages");
  if (!rows) return std::nullopt;
  ChatTally tally;
  for (const auto& [key, n] : *rows) {
    // "<1|0>|<n|e|s>|<source name>"
    if (key.size() < 4) continue;
    const bool twitch = key[0] == '1';
    const char link = key[2];
    tally.total += n;
    tally.by_source[key.substr(4)] += n;
    if (twitch) {
      tally.twitch += n;
      if (link == 's') tally.twitch_linked += n;
      if (link == 'n') tally.twitch_null_stream += n;
    } else if (link == 'n') {
      tally.other_null_stream += n;
    }
  }
  return tally;
}

}  // namespace corvane::store
