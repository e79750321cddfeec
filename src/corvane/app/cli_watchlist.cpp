#include "corvane/app/cli_watchlist.h"

#include <iostream>
#include <string>

#include "corvane/app/cli_store.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"

namespace corvane::app {
namespace {

std::string kind_of(const Args& args) { return args.value("kind", std::string(DEFAULT_WATCHLIST_KIND)); }

}  // namespace

int cmd_watchlist_list(const Args& args) {
  store::Db db = open_db_for_reading(args);
  const auto rows = db.query(
      "SELECT term, kind, weight, enabled FROM watchlist_terms"
      " ORDER BY enabled DESC, weight DESC, created_at DESC, id");
  for (const auto& row : rows) {
    // The weight always shows its fraction (1.0), as a stored real reads back.
    std::cout << row["term"].text_or_null().value_or("") << " kind=" << row["kind"].text_or_null().value_or("")
              << " weight=" << store::json_dumps(row["weight"].is_null() ? nlohmann::json(nullptr)
                                                                          : nlohmann::json(row["weight"].as_double()))
              << " " << (row["enabled"].as_int() != 0 ? "enabled" : "disabled") << "\n";
  }
  return 0;
}

int cmd_watchlist_add(const Args& args) {
  const std::string term = args.at("term").get<std::string>();
  const double weight = args.value("weight", 1.0);
  store::Db db = open_db(args);
  // An existing (term, kind) keeps its id and creation time.
  db.execute(
      "INSERT INTO watchlist_terms (id, term, kind, weight, enabled, created_at) VALUES (?, ?, ?, ?, 1, ?)"
      " ON CONFLICT (term, kind) DO UPDATE SET weight = excluded.weight, enabled = 1",
      {store::new_id(WATCHLIST_ID_PREFIX), term, kind_of(args), weight, store::now_iso()});
  db.commit();
  std::cout << "watchlist saved: " << term << "\n";
  return 0;
}

int cmd_watchlist_disable(const Args& args) {
  const std::string term = args.at("term").get<std::string>();
  store::Db db = open_db(args);
  db.execute("UPDATE watchlist_terms SET enabled = 0 WHERE term = ? AND kind = ?", {term, kind_of(args)});
  db.commit();
  std::cout << "watchlist disabled: " << term << "\n";
  return 0;
}

void register_watchlist_commands(CommandParser& parser) {
  Command& watchlist = parser.command("watchlist");
  watchlist.command("list").handler(cmd_watchlist_list);

  Command& add = watchlist.command("add");
  add.arg("term").name();
  add.arg("--kind").default_value(DEFAULT_WATCHLIST_KIND);
  add.arg("--weight").number().default_value(1.0);
  add.handler(cmd_watchlist_add);

  Command& disable = watchlist.command("disable");
  disable.arg("term").name();
  disable.arg("--kind").default_value(DEFAULT_WATCHLIST_KIND);
  disable.handler(cmd_watchlist_disable);
}

}  // namespace corvane::app
