#include "corvane/store/replace_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "corvane/store/session_upkeep.h"

namespace corvane::store {
namespace {

// The delete triggers whose work a REPLACE would skip: the tallies', the kept
// counts' and the upkeep marks'.
constexpr const char* kOurTriggers =
    "(name LIKE 'row\\_tally\\_%' ESCAPE '\\' OR name LIKE 'kept\\_count\\_%' ESCAPE '\\'"
    " OR name LIKE 'upkeep\\_%' ESCAPE '\\')";

constexpr std::string_view kCopyPrefix = "kept_replaced_rows_";
constexpr std::string_view kGuardPrefix = "kept_replace_guard_";
constexpr std::string_view kTwinPrefix = "kept_replaced_";

struct DeleteTrigger {
  std::string name;
  std::string when;  // over OLD., empty when the trigger has none
  std::string body;
};

// "CREATE TRIGGER <name> AFTER DELETE ON <table>[ WHEN <when>] BEGIN <body> END",
// as sqlite_master keeps the triggers this program makes.
std::optional<DeleteTrigger> parse_delete_trigger(const std::string& name, const std::string& table,
                                                  std::string_view sql) {
  const std::string head = fmt::format("CREATE TRIGGER {} AFTER DELETE ON {}", name, table);
  if (!sql.starts_with(head)) return std::nullopt;
  std::string_view rest = sql.substr(head.size());
  DeleteTrigger out{name, {}, {}};
  if (rest.starts_with(" WHEN ")) {
    const std::size_t begin = rest.find(" BEGIN ");
    if (begin == std::string_view::npos) return std::nullopt;
    out.when = std::string(rest.substr(6, begin - 6));
    rest.remove_prefix(begin);
  }
  if (!rest.starts_with(" BEGIN ") || !rest.ends_with(" END")) return std::nullopt;
  out.body = std::string(rest.substr(7, rest.size() - 7 - 4));
  return out;
}

// The columns that "OLD.<column>" names in the text.
void old_columns(std::string_view text, std::set<std::string>& out) {
  for (std::size_t at = text.find("OLD."); at != std::string_view::npos; at = text.find("OLD.", at + 4)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    std::size_t end = at + 4;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    if (end > at + 4) out.insert(std::string(text.substr(at + 4, end - at - 4)));
  }
}

std::string sql_name(std::string_view identifier) {
  std::string out = "\"";
  for (const char c : identifier) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Each unique index of the table as its columns (indexes over expressions are
// left out: their conflicts cannot be named column by column).
std::vector<std::vector<std::string>> unique_keys(Db& db, const std::string& table) {
  std::vector<std::vector<std::string>> keys;
  for (const Row& index : db.query("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1 ORDER BY name",
                                   {Value(table)})) {
    std::vector<std::string> columns;
    bool plain = true;
    db.each("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index[0]}, [&](const Row& column) {
      if (column[0].is_text()) {
        columns.push_back(column[0].as_text());
      } else {
        plain = false;
      }
    });
    if (plain && !columns.empty()) keys.push_back(std::move(columns));
  }
  return keys;
}

// Rows of the table (unqualified) whose key equals the row `prefix` names.
std::string key_match(const std::vector<std::vector<std::string>>& keys, std::string_view prefix) {
  std::vector<std::string> alternatives;
  for (const auto& key : keys) {
    std::vector<std::string> equal;
    for (const std::string& column : key) equal.push_back(fmt::format("{0} = {1}{0}", sql_name(column), prefix));
    alternatives.push_back(fmt::format("({})", joined(equal, " AND ")));
  }
  return alternatives.empty() ? std::string("0") : joined(alternatives, " OR ");
}

// The kept counts' triggers compute what they change afresh from the rows (a
// stream's contribution, a bucket's greatest start): their conditions only spare
// work, so their twins can do without them.
bool recomputes_from_rows(std::string_view trigger) { return trigger.starts_with("kept_count_"); }

struct Object {
  std::string type;  // "table" or "trigger"
  std::string name;
  std::string sql;   // as sqlite_master keeps it
};

// The copy table, twins and guards of one table.
std::vector<Object> guard_objects(const std::string& table, const std::vector<DeleteTrigger>& triggers,
                                  const std::vector<std::vector<std::string>>& keys) {
  std::set<std::string> columns = {"rowid"};
  for (const DeleteTrigger& t : triggers) {
    old_columns(t.when, columns);
    old_columns(t.body, columns);
  }
  std::vector<std::string> copied(columns.begin(), columns.end());  // rowid sorts among them
  const std::string copy = std::string(kCopyPrefix) + table;
  const std::string list = joined(copied, ", ");
  std::vector<Object> out;
  out.push_back({"table", copy, fmt::format("CREATE TABLE {} (replaced_ INTEGER NOT NULL DEFAULT 0, {})", copy, list)});
  // One twin for all of the table's delete triggers: their bodies in turn, each
  // under its condition.
  std::string body;
  for (const DeleteTrigger& t : triggers) {
    if (t.when.empty() || recomputes_from_rows(t.name)) {
      body += t.body + " ";
    } else {
      // Statements guarded one by one would need rewriting; a trigger of its own keeps its condition.
      const std::string name = std::string(kTwinPrefix) + t.name;
      out.push_back({"trigger", name,
                     fmt::format("CREATE TRIGGER {} AFTER DELETE ON {} WHEN OLD.replaced_ = 1 AND ({}) BEGIN {} END",
                                 name, copy, t.when, t.body)});
    }
  }
  if (!body.empty()) {
    const std::string name = std::string(kTwinPrefix) + table;
    out.push_back({"trigger", name,
                   fmt::format("CREATE TRIGGER {} AFTER DELETE ON {} WHEN OLD.replaced_ = 1 BEGIN {}END", name, copy,
                               body)});
  }
  const std::string gone = fmt::format("NOT EXISTS (SELECT 1 FROM {} r WHERE r.rowid = {}.rowid)", table, copy);
  const std::string guard = std::string(kGuardPrefix) + table;
  const std::string on_insert = "(rowid = NEW.rowid OR " + key_match(keys, "NEW.") + ")";
  out.push_back({"trigger", guard + "_before_insert",
                 fmt::format("CREATE TRIGGER {0}_before_insert BEFORE INSERT ON {1} WHEN EXISTS (SELECT 1 FROM {2})"
                             " OR EXISTS (SELECT 1 FROM {1} WHERE {3}) BEGIN DELETE FROM {2};"
                             " INSERT INTO {2} SELECT 0, {4} FROM {1} WHERE {3}; END",
                             guard, table, copy, on_insert, list)});
  out.push_back({"trigger", guard + "_after_insert",
                 fmt::format("CREATE TRIGGER {0}_after_insert AFTER INSERT ON {1} WHEN EXISTS (SELECT 1 FROM {2})"
                             " BEGIN UPDATE {2} SET replaced_ = 1 WHERE rowid = NEW.rowid OR {3};"
                             " DELETE FROM {2}; END",
                             guard, table, copy, gone)});
  // A delete that fired its own triggers (recursive triggers on) is not done again.
  out.push_back({"trigger", guard + "_after_delete",
                 fmt::format("CREATE TRIGGER {0}_after_delete AFTER DELETE ON {1} WHEN EXISTS (SELECT 1 FROM {2})"
                             " BEGIN DELETE FROM {2} WHERE rowid = OLD.rowid; END",
                             guard, table, copy)});
  return out;
}

bool is_guard_object(std::string_view type, std::string_view name) {
  if (type == "table") return name.starts_with(kCopyPrefix);
  return type == "trigger" && (name.starts_with(kGuardPrefix) || name.starts_with(kTwinPrefix));
}

}  // namespace

std::string replace_guard_schema_text() {
  // The statements of a table with one key and one delete trigger stand for the form of all.
  return joined(
      [] {
        std::vector<std::string> sql;
        for (const Object& o : guard_objects("t", {{"d", "OLD.w", "SELECT OLD.c;"}}, {{"k"}})) sql.push_back(o.sql);
        return sql;
      }(),
      ";");
}

void make_replace_guards(Db& db) {
  // A store this build completed has this build's triggers, keys and guards.
  if (schema_is_current(db)) return;
  std::map<std::string, std::vector<DeleteTrigger>> by_table;
  db.each(std::string("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger' AND ") + kOurTriggers +
              " ORDER BY name",
          {}, [&](const Row& row) {
            if (!row[2].is_text()) return;
            const std::string name = row[0].as_text();
            const std::string table = row[1].as_text();
            if (is_guard_object("table", table)) return;
            if (auto trigger = parse_delete_trigger(name, table, row[2].as_text())) {
              by_table[table].push_back(std::move(*trigger));
            }
          });
  std::vector<Object> wanted;
  for (const auto& [table, triggers] : by_table) {
    for (Object& o : guard_objects(table, triggers, unique_keys(db, table))) wanted.push_back(std::move(o));
  }
  std::map<std::string, std::pair<std::string, std::string>> stored;  // name -> (type, sql)
  db.each("SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'trigger')", {}, [&](const Row& row) {
    const std::string name = row[1].as_text();
    if (is_guard_object(row[0].as_text(), name)) stored[name] = {row[0].as_text(), row[2].text_or_null().value_or("")};
  });
  const auto is_wanted = [&](const std::string& name, const std::string& sql) {
    return std::any_of(wanted.begin(), wanted.end(), [&](const Object& o) { return o.name == name && o.sql == sql; });
  };
  // Copy tables first (dropping one drops its twins), then stray triggers.
  for (const auto& [name, entry] : stored) {
    if (entry.first == "table" && !is_wanted(name, entry.second)) db.exec_script("DROP TABLE IF EXISTS " + name);
  }
  for (const auto& [name, entry] : stored) {
    if (entry.first == "trigger" && !is_wanted(name, entry.second)) db.exec_script("DROP TRIGGER IF EXISTS " + name);
  }
  // Dropping a copy table took its twins along: make whatever is absent now.
  std::set<std::string> present;
  db.each("SELECT type, name FROM sqlite_master WHERE type IN ('table', 'trigger')", {}, [&](const Row& row) {
    if (is_guard_object(row[0].as_text(), row[1].as_text())) present.insert(row[1].as_text());
  });
  for (const Object& o : wanted) {
    if (!present.contains(o.name)) db.exec_script(o.sql);
  }
}

}  // namespace corvane::store
