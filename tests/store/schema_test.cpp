// The schema is checked on a raw SQLite connection so that it stands apart from
// the connection wrapper and from schema application.
#include "corvane/store/schema.h"
#include "corvane/store/session_upkeep.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::store {
namespace {

using Row = std::vector<std::optional<std::string>>;

// Gives each test its own private in-memory SQLite database and turns SQLite errors into
// exceptions. A test builds the tables, indexes and triggers through create_schema, then reads the
// catalogue back or runs statements against the constraints. The golden test renders the catalogue
// as text and compares it line by line with a fixture. Since exec and query throw on failure, an
// unexpected SQL error ends the test, while the constraint test catches it as its result.
class RawDb {
 public:
  RawDb() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    // SQLite enforces foreign keys per connection, and by default leaves them off. Without this
    // line the cases that insert a metric for a missing stream or delete a referenced stream would
    // succeed.
    exec("PRAGMA foreign_keys = ON");
  }
  // sqlite3_close refuses to close while a statement is still open, which is why query finalizes
  // its statement before it looks at the result code.
  ~RawDb() { sqlite3_close(db_); }
  // The destructor closes the handle, so a copy would close the same connection twice.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs every statement in the string in turn and stops at the first error. Statements that ran
  // before the error keep their effect, but a failing statement is undone as a whole, so a
  // multi-row INSERT leaves either all its rows or none.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message buffer belongs to SQLite and must be copied before it is freed. It can be
      // null, hence the fallback word.
      std::string msg = err ? err : "error";
      sqlite3_free(err);
      throw std::runtime_error(msg + " in: " + sql);
    }
  }

  // Runs one statement with text parameters (nullopt binds NULL); returns its rows.
  std::vector<Row> query(const std::string& sql, const std::vector<std::optional<std::string>>& params = {}) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement of the text, so scripts of several statements have to go
    // through exec. When compiling fails, stmt stays null and there is nothing to finalize before
    // the throw.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    // SQLite numbers parameters from 1, so params[0] binds to the first question mark. A
    // placeholder without a matching entry stays NULL.
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i]) {
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes. The length -1 reads up to
        // the first NUL, so a value with an embedded NUL would be cut short there.
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i]->c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(stmt, static_cast<int>(i + 1));
      }
    }
    std::vector<Row> rows;
    int rc;
    // The loop ends on any code but SQLITE_ROW, and rc is kept so that a normal end can be told
    // from an error afterwards. An INSERT without returned rows ends at its first step, which is
    // where a constraint violation shows up.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // Values of other types are converted to text, so a count of 61 arrives as "61", and SQL
        // NULL arrives as a null pointer. The pointer is valid only until the next step, so the
        // text is copied into the row at once.
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    // Finalizing comes before the throw so that a failed statement does not stay open. The error
    // text survives, because finalizing reports the statement's last error again.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    return rows;
  }

  // Takes the first column of the first row. No row at all and a NULL value both give nullopt, so
  // a caller that must tell them apart needs query instead.
  std::optional<std::string> scalar(const std::string& sql,
                                    const std::vector<std::optional<std::string>>& params = {}) {
    auto rows = query(sql, params);
    return rows.empty() || rows[0].empty() ? std::nullopt : rows[0][0];
  }

  // Tables come before the indexes and triggers that refer to them. The golden test calls this
  // twice on one database, so each statement must accept that its object already exists; otherwise
  // exec throws.
  void create_schema(bool with_lookup_index = true, bool with_upkeep = true) {
    exec(schema_tables_script());
    for (const IndexDef& index : schema_indexes()) {
      // Leaves out just this one index, matched by its exact name, so that a test can look at the
      // schema without it.
      if (!with_lookup_index && index.name == IDX_STREAM_METRICS_SOURCE_EXTERNAL_LOOKUP) continue;
      exec(index.create_sql);
    }
    if (!with_upkeep) return;
    for (const TableDef& table : upkeep_tables()) exec(table.create_sql);
    for (const IndexDef& index : upkeep_indexes()) exec(index.create_sql);
    for (const TriggerDef& trigger : upkeep_triggers()) exec(trigger.create_sql);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Makes an absent value visible in listings and failure messages. A real string "NULL" would print
// the same.
std::string text(const std::optional<std::string>& v) { return v ? *v : "NULL"; }

// One line per column, foreign key and index, in the format of the golden file.
std::string schema_listing(RawDb& db) {
  std::string out;
  // Rowid order in sqlite_master follows creation here, so the order in which the tables are
  // created is part of what the golden file fixes. No names are filtered out, so a table that
  // SQLite itself adds to the catalogue would be listed too.
  auto tables = db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  out += "tables " + std::to_string(tables.size()) + "\n";
  for (const Row& t : tables) {
    const std::string table = *t[0];
    out += "table " + table + "\n";
    for (const Row& c : db.query("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?)",
                                 {table})) {
      // A nullable TEXT column id at position 0, without a default and forming the primary key,
      // would give "col 0|id|TEXT|0|NULL|1". The position is part of the line, so moving a column
      // changes the lines of the columns it passes.
      out += "  col " + text(c[0]) + "|" + text(c[1]) + "|" + text(c[2]) + "|" + text(c[3]) + "|" + text(c[4]) +
             "|" + text(c[5]) + "\n";
    }
    std::vector<std::string> lines;
    for (const Row& f :
         db.query("SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?)", {table})) {
      // The target column prints as NULL when the declaration names only the parent table and
      // relies on its primary key.
      lines.push_back("  fk " + text(f[0]) + " -> " + text(f[1]) + "." + text(f[2]) + " on_update=" + text(f[3]) +
                      " on_delete=" + text(f[4]));
    }
    // Sorting makes the listing independent of the order in which SQLite happens to report foreign
    // keys.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) out += l + "\n";
    lines.clear();
    // This also returns the automatic indexes behind UNIQUE and PRIMARY KEY constraints. The
    // origin value tells them from indexes made by CREATE INDEX.
    for (const Row& i : db.query("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)", {table})) {
      const std::string index = *i[0];
      std::string keys;
      // xinfo also reports the extra columns stored in an index, such as the rowid, and key = 1
      // keeps those that make up the key. Ordering by seqno matters because the order of key
      // columns decides which lookups the index can serve.
      for (const Row& k : db.query("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                                   {index})) {
        if (!keys.empty()) keys += ", ";
        // An indexed expression has no column name, so a placeholder stands for it and a change to
        // its text does not show here. An index on column a descending and then an expression
        // lists as "a desc, <expr>".
        keys += k[0] ? *k[0] : "<expr>";
        if (*k[1] == "1") keys += " desc";
      }
      std::string line = "  index " + index + " unique=" + *i[1] + " origin=" + *i[2] + " partial=" + *i[3] + " (" +
                         keys + ")";
      if (*i[3] == "1") {
        const std::string sql = *db.scalar("SELECT sql FROM sqlite_master WHERE name = ?", {index});
        line += " where " + sql.substr(sql.rfind(" WHERE ") + 7);
      }
      lines.push_back(line);
    }
    // Triggers are listed by name, so a change inside a trigger body does not alter the listing.
    for (const Row& tr : db.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?", {table})) {
      lines.push_back("  trigger " + *tr[0]);
    }
    // Index and trigger lines share one sort. The fixture must hold them in that order, after the
    // foreign keys of the same table.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) out += l + "\n";
  }
  return out;
}

// Reads the fixture and drops blank lines and lines starting with '#', so it can carry notes.
// Every kept line ends in a newline, as schema_listing writes it, which lets the two texts be
// compared directly.
std::string golden_listing() {
  std::string out;
  std::string all = test::read_file(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/schema_golden.txt");
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    // A last line without a newline still counts: end becomes the size, and pos then moves past it
    // and ends the loop.
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    if (!line.empty() && line[0] != '#') out += line + "\n";
    pos = end + 1;
  }
  return out;
}

// The lines in which two listings differ, each named by its table, so that a
// failure shows the few wrong lines rather than two whole listings.
std::string listing_diff(const std::string& actual, const std::string& expected) {
  // Cuts a listing into sections of a heading and its lines, with the heading repeated as the
  // first line, so that a missing table shows up by its own line as well.
  auto sections = [](const std::string& listing) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::string line;
    for (size_t pos = 0; pos < listing.size();) {
      // Relies on the listing ending in a newline, as both producers ensure. With npos here, end +
      // 1 would wrap to 0 and the loop would start over.
      size_t end = listing.find('\n', pos);
      line = listing.substr(pos, end - pos);
      pos = end + 1;
      // The blank in "table " matters: the opening count line starts with "tables" and does not
      // match, so it becomes the first section only because none exists yet. The text "tables 1",
      // "table a", "  col ..." gives two sections, headed "tables 1" and "table a".
      if (out.empty() || line.rfind("table ", 0) == 0) out.push_back({line, {}});
      out.back().second.push_back(line);
    }
    return out;
  };
  // An unknown heading gives an empty list, so a table found in one listing alone has all its
  // lines reported as missing or extra.
  auto lines_of = [](const auto& secs, const std::string& head) -> std::vector<std::string> {
    for (const auto& [h, lines] : secs)
      if (h == head) return lines;
    return {};
  };
  const auto a = sections(actual), e = sections(expected);
  std::vector<std::string> heads;
  // Expected headings come first, in fixture order, followed by those found only in the actual
  // listing. Different table counts make different headings, so both count lines are reported.
  for (const auto& s : e) heads.push_back(s.first);
  for (const auto& s : a)
    if (std::find(heads.begin(), heads.end(), s.first) == heads.end()) heads.push_back(s.first);
  std::string diff;
  for (const std::string& head : heads) {
    const auto al = lines_of(a, head), el = lines_of(e, head);
    // A minus marks a line that was expected but is absent, and the plus below marks one that is
    // present but not expected. Only membership is tested, not position.
    for (const std::string& l : el)
      if (std::find(al.begin(), al.end(), l) == al.end()) diff += "[" + head + "] - " + l + "\n";
    for (const std::string& l : al)
      if (std::find(el.begin(), el.end(), l) == el.end()) diff += "[" + head + "] + " + l + "\n";
  }
  // Catches what membership cannot see, such as two tables created in swapped order, so that an
  // empty result really means equal texts.
  if (diff.empty() && actual != expected) diff = "same lines in another order\n";
  return diff;
}

TEST(Schema, ListingMatchesGoldenAndApplyingAgainChangesNothing) {
  RawDb db;
  db.create_schema();
  const std::string first = schema_listing(db);
  EXPECT_EQ(listing_diff(first, golden_listing()), "");
  // The second run works on the same database, so it must neither throw nor alter the catalogue.
  // It is compared with the first listing rather than the fixture, which keeps this check
  // independent of the golden file.
  db.create_schema();
  EXPECT_EQ(listing_diff(schema_listing(db), first), "");
  // Counts the definitions themselves. The count line in the listing covers the tables in the
  // database, including those that upkeep_tables creates.
  EXPECT_EQ(schema_tables().size(), 36u);
}

TEST(Schema, NewStoreHasSixtyOneNamedIndexes) {
  RawDb db;
  db.create_schema(/*with_lookup_index=*/false, /*with_upkeep=*/false);
  // Automatic indexes behind constraints have no SQL text in sqlite_master, so this condition
  // leaves those made by CREATE INDEX. The expected number is a string because scalar returns
  // text.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), "61");
  // The match is on the whole name, so this finds the ordinary source and external id index
  // although the lookup index was left out above.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = ?",
                      {std::string(IDX_STREAM_METRICS_SOURCE_EXTERNAL)}),
            "1");
}

TEST(Schema, ConstraintsRefuseConflictsButNeverMatchNulls) {
  RawDb db;
  db.create_schema(/*with_lookup_index=*/false);
  // With foreign keys enforced, the stream and the proposal must exist before the rows that refer
  // to them. These rows are what the cases below collide with.
  db.exec(
      "INSERT INTO streams (id, platform, source_type, source_name, created_at, updated_at)"
      " VALUES ('s1', 'twitch', 'auto', 'x', 't', 't');"
      "INSERT INTO proposals (id, proposal_date, kind, title, ai_provider, source_type, source_name, created_at)"
      " VALUES ('p1', '2024-01-01', 'k', 'T', 'rules', 'auto', 'x', 't');"
      "INSERT INTO stream_sessions (id, stream_id, source_type, source_name, updated_at)"
      " VALUES ('ss1', 's1', 'auto', 'stream_sync', 't');"
      "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type)"
      " VALUES ('o1', 'p1', 's1', 'neutral', 't', 'auto');"
      "INSERT INTO missing_data (id, data_name, why_needed, attempted_source, failure_reason, first_seen_at,"
      " last_seen_at) VALUES ('m1', 'd', 'w', 'src', 'f', 't', 't');"
      "INSERT INTO stream_metrics (id, stream_id, external_id, captured_at, source_type, source_name)"
      " VALUES ('sm1', 's1', 'e1', 't', 'import', 'csv');"
      "INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
      " VALUES ('c1', 's1', 'twitch', 'hi', 't', 'auto', 'x');");

  // The field fails says whether the database must refuse the statement, and what names the case
  // in a failure message.
  struct Case {
    const char* what;
    const char* sql;
    bool fails;
  };
  // The cases run in order on one database, and accepted rows stay for those that follow. UNIQUE
  // treats NULLs as distinct: o3 and o4 share proposal p1 but have no stream, so both are
  // accepted, while o2 repeats the pair p1 and s1 of o1 and is refused. The metric sm2 has no
  // stream, so its clash with sm1 comes from the source and external id. The delete stands last
  // because the other cases need s1.
  const Case cases[] = {
      {"second session of a stream",
       "INSERT INTO stream_sessions (id, stream_id, source_type, source_name, updated_at)"
       " VALUES ('ss2', 's1', 'auto', 'stream_sync', 't')",
       true},
      {"second outcome of a proposal and stream",
       "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type)"
       " VALUES ('o2', 'p1', 's1', 'positive', 't', 'auto')",
       true},
      {"outcomes of a proposal without a stream",
       "INSERT INTO outcomes (id, proposal_id, effect, recorded_at, source_type) VALUES"
       " ('o3', 'p1', 'neutral', 't', 'auto'), ('o4', 'p1', 'neutral', 't', 'auto')",
       false},
      {"same data name and source",
       "INSERT INTO missing_data (id, data_name, why_needed, attempted_source, failure_reason, first_seen_at,"
       " last_seen_at) VALUES ('m2', 'd', 'w', 'src', 'f', 't', 't')",
       true},
      {"same data name, both sources null",
       "INSERT INTO missing_data (id, data_name, why_needed, failure_reason, first_seen_at, last_seen_at)"
       " VALUES ('m3', 'd', 'w', 'f', 't', 't'), ('m4', 'd', 'w', 'f', 't', 't')",
       false},
      {"boundary other than start or end",
       "INSERT INTO stream_collection_claims (stream_id, boundary, owner_id, claimed_at, lease_expires_at)"
       " VALUES ('s1', 'middle', 'o', 't', 't')",
       true},
      {"boundary end",
       "INSERT INTO stream_collection_claims (stream_id, boundary, owner_id, claimed_at, lease_expires_at)"
       " VALUES ('s1', 'end', 'o', 't', 't')",
       false},
      {"metric with a repeated source and external id",
       "INSERT INTO stream_metrics (id, external_id, captured_at, source_type, source_name)"
       " VALUES ('sm2', 'e1', 't', 'import', 'csv')",
       true},
      {"metrics without external id",
       "INSERT INTO stream_metrics (id, captured_at, source_type, source_name)"
       " VALUES ('sm3', 't', 'import', 'csv'), ('sm4', 't', 'import', 'csv')",
       false},
      {"metric of a stream that does not exist",
       "INSERT INTO stream_metrics (id, stream_id, captured_at, source_type, source_name)"
       " VALUES ('sm5', 'nope', 't', 'auto', 'x')",
       true},
      {"deleting a referenced stream", "DELETE FROM streams WHERE id = 's1'", true},
  };
  for (const Case& c : cases) {
    bool failed = false;
    try {
      // Any SQL error counts as a refusal, so a refusing case should be valid in every respect but
      // the rule it is named for.
      db.exec(c.sql);
    } catch (const std::runtime_error&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.fails) << c.what;
  }
  // Only the other references keep the stream: with them gone it can be deleted.
  db.exec(
      "DELETE FROM stream_sessions; DELETE FROM stream_metrics; DELETE FROM chat_messages;"
      " DELETE FROM outcomes; DELETE FROM stream_collection_claims; DELETE FROM streams");
}

TEST(Schema, ObservedAtExpressionGivesUtcOrNull) {
  RawDb db;
  db.create_schema();
  struct Case {
    std::optional<std::string> published;
    std::string fetched;
    std::optional<std::string> observed;
  };
  // The half second shows that fractions are dropped: the fallback cases expect 00:00:00 without
  // it.
  const std::string fetched_ok = "2024-01-05T00:00:00.5+00:00";
  // Times are moved to UTC by subtracting the offset: 03:04:05+09:00 becomes 18:04:05 on the day
  // before, and 03:04:05 with -01:30 becomes 04:34:05. The fraction .987 is cut, not rounded, and
  // blanks around the value or before the offset are accepted. A time without an offset is read as
  // UTC. The fetch time has to pass the same shape check when it serves as the fallback.
  const Case cases[] = {
      {"2024-01-02T03:04:05+09:00", fetched_ok, "2024-01-01T18:04:05+00:00"},
      {"2024-01-02T03:04:05Z", fetched_ok, "2024-01-02T03:04:05+00:00"},
      {"  2024-01-02T03:04:05.987 -01:30 ", fetched_ok, "2024-01-02T04:34:05+00:00"},
      {"2024-01-02T03:04:05", fetched_ok, "2024-01-02T03:04:05+00:00"},
      // Readable to other parsers, but not of the required shape: no fallback.
      {"2024-01-02 03:04:05", fetched_ok, std::nullopt},
      {"2024-01-02t03:04:05", fetched_ok, std::nullopt},
      {"2024-01-02T03:04:05+0900", fetched_ok, std::nullopt},
      {"2024-01-02T03:04:05 JST", fetched_ok, std::nullopt},
      {"unknown", fetched_ok, std::nullopt},
      {"Tue, 02 Jan 2024 03:04:05 +0900", fetched_ok, std::nullopt},
      // 'now' would make the indexed expression depend on the clock and fail the insert.
      {"now", fetched_ok, std::nullopt},
      {"", "now", std::nullopt},
      // Empty or absent published time falls back to the fetch time.
      {"", fetched_ok, "2024-01-05T00:00:00+00:00"},
      {"   ", fetched_ok, "2024-01-05T00:00:00+00:00"},
      {std::nullopt, "2024-01-05T09:00:00+09:00", "2024-01-05T00:00:00+00:00"},
      {std::nullopt, "2024-01-05 00:00:00", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The same fresh value serves as id and external id. All rows share the source feed, so a
    // repeated external id would collide with an earlier case.
    const std::string id = "ext" + std::to_string(++n);
    db.query("INSERT INTO external_items (id, source_type, source_name, external_id, title, published_at, fetched_at)"
             " VALUES (?, 'auto', 'feed', ?, 'T', ?, ?)",
             {id, id, c.published, c.fetched});
    // Evaluates the expression on the stored row. As that row was just inserted, nullopt here
    // means that the expression gave NULL.
    EXPECT_EQ(db.scalar(std::string("SELECT ") + EXTERNAL_ITEM_OBSERVED_AT_SQL + " FROM external_items WHERE id = ?",
                        {id}),
              c.observed)
        << text(c.published) << " / " << c.fetched;
  }

  // Filtering and ordering by the same expression text is served by its index.
  std::string plan;
  for (const Row& r : db.query(std::string("EXPLAIN QUERY PLAN SELECT id FROM external_items WHERE ") +
                               EXTERNAL_ITEM_OBSERVED_AT_SQL + " >= ? ORDER BY " + EXTERNAL_ITEM_OBSERVED_AT_SQL,
                               {std::string("2024-01-01T00:00:00+00:00")})) {
    // The last column of EXPLAIN QUERY PLAN holds the readable step, which names the index in use.
    // The query itself is not run.
    plan += text(r.back()) + "\n";
  }
  EXPECT_NE(plan.find(std::string(IDX_EXTERNAL_ITEMS_OBSERVED_AT_UTC)), std::string::npos) << plan;
}

TEST(Schema, ExternalItemUpsertOverwritesAllButIdAndNullKeysNeverConflict) {
  RawDb db;
  db.create_schema();
  const std::string insert = std::string(
                                 "INSERT INTO external_items (id, source_type, source_name, external_id, category,"
                                 " title, url, author, published_at, fetched_at, language, body_text, summary,"
                                 " tags_json, score, raw_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)") +
                             EXTERNAL_ITEM_UPSERT;
  // Both rows share the source name and external id but differ in source type, and they must still
  // count as the same item. Every other value differs too, so a column missing from the upsert
  // would keep its old value and show.
  const Row first = {"ext_1", "auto",  "rss:a", "item-9", "news", "Old", "u1", "a1",
                     "p1",    "f1",    "ja",    "b1",     "s1",   "[]",  "1.5", "{}"};
  const Row second = {"ext_2", "import", "rss:a", "item-9", "game", "New", std::nullopt, "a2",
                      "p2",    "f2",     "en",    "b2",     "s2",   "[\"x\"]", "2.5", "{\"k\":1}"};
  db.query(insert, first);
  db.query(insert, second);
  auto rows = db.query(
      "SELECT id, source_type, source_name, external_id, category, title, url, author, published_at, fetched_at,"
      " language, body_text, summary, tags_json, score, raw_json FROM external_items");
  ASSERT_EQ(rows.size(), 1u);
  Row expected = second;
  // Only the id survives from the first row. The second row's missing url must replace "u1", so an
  // incoming NULL overwrites as well.
  expected[0] = "ext_1";
  EXPECT_EQ(rows[0], expected);

  Row keyless_a = first, keyless_b = second;
  keyless_a[0] = "ext_3";
  keyless_b[0] = "ext_4";
  // Position 3 is the external id. Both rows keep the source name rss:a, yet neither conflicts
  // with the other or with the stored row, which makes 1 + 2 = 3 rows.
  keyless_a[3] = keyless_b[3] = std::nullopt;
  db.query(insert, keyless_a);
  db.query(insert, keyless_b);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM external_items"), "3");
}

TEST(Schema, DataSourceSeedsInsertOnceAndNeverChangeARow) {
  RawDb db;
  db.create_schema();
  // Runs the seed statement for the whole default list. Ids are the tag plus the position in the
  // list, so the fourth source gets src_a4 in the first round and would get src_b4 in the second.
  auto seed_all = [&](const std::string& tag) {
    int n = 0;
    for (const DataSourceSeed& s : default_data_sources()) {
      db.query(SEED_DATA_SOURCE_SQL,
               {tag + std::to_string(++n), std::string(s.name), std::string(s.source_type),
                s.url ? std::optional<std::string>(std::string(*s.url)) : std::nullopt,
                std::string("2024-01-01T00:00:00+00:00")});
    }
  };
  seed_all("src_a");
  // The order follows the default list, as the query sorts by rowid. The enabled and reliability
  // values are not among the bound parameters, so the seed statement or the table supplies them.
  const std::vector<Row> expected = {
      {"src_a1", "twitch_helix", "auto", "https://api.twitch.tv/helix", "1", "0.8"},
      {"src_a2", "twitch_eventsub", "auto", "https://dev.twitch.tv/docs/eventsub", "1", "0.8"},
      {"src_a3", "ombrel_comment_viewer", "auto", "http://127.0.0.1:17321", "1", "0.8"},
      {"src_a4", "rss_news", "auto", std::nullopt, "1", "0.8"},
      {"src_a5", "x_api_trends", "auto", "https://api.x.com/2/trends", "1", "0.8"},
      {"src_a6", "x_api_news", "auto", "https://api.x.com/2/news", "1", "0.8"},
      {"src_a7", "creator_dashboard_csv", "import", std::nullopt, "1", "0.8"},
      {"src_a8", "creator_dashboard_text", "import", std::nullopt, "1", "0.8"},
      {"src_a9", "chat_log_import", "import", std::nullopt, "1", "0.8"},
      {"src_a10", "manual_override", "manual_override", std::nullopt, "1", "0.8"},
      {"src_a11", "manual_note", "manual_note", std::nullopt, "1", "0.8"},
  };
  const std::string select =
      "SELECT id, name, source_type, url, enabled, reliability FROM data_sources ORDER BY rowid";
  EXPECT_EQ(db.query(select), expected);

  // Stands for a change made after seeding, which the next round must not undo.
  db.exec("UPDATE data_sources SET enabled = 0, url = 'changed' WHERE name = 'rss_news'");
  // The new tag gives fresh ids, so a clash of ids cannot be what stops a second insert. The
  // existing source must be recognised by its other columns.
  seed_all("src_b");
  auto rows = db.query(select);
  ASSERT_EQ(rows.size(), 11u);
  // The row keeps its first id as well as the changed url and enabled flag, so it was neither
  // replaced nor updated.
  EXPECT_EQ(rows[3], (Row{"src_a4", "rss_news", "auto", "changed", "0", "0.8"}));
}

}  // namespace
}  // namespace corvane::store
