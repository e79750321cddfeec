#include "corvane/app/cli_missing.h"

#include <iostream>
#include <optional>
#include <string>

#include "corvane/app/cli_store.h"
#include "corvane/store/missing_data.h"

namespace corvane::app {
namespace {

std::optional<std::string> optional_text(const Args& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

int cmd_missing_list(const Args& args) {
  const bool all = args.value("all", false);
  store::Db db = open_db_for_reading(args);
  const auto rows = db.query(
      "SELECT data_name, attempted_source, failure_reason, possible_workaround, priority, status"
      " FROM missing_data WHERE (? OR status = 'open')"
      " ORDER BY CASE priority WHEN 'high' THEN 0 WHEN 'medium' THEN 1 ELSE 2 END, last_seen_at DESC, id",
      {all});
  for (const auto& row : rows) {
    // An absent source and the empty one are the same source; both read "none".
    std::string source = row["attempted_source"].text_or_null().value_or("");
    if (source.empty()) source = "none";
    std::cout << "[" << row["priority"].text_or_null().value_or("") << "/"
              << row["status"].text_or_null().value_or("") << "] " << row["data_name"].text_or_null().value_or("")
              << " via " << source << ": " << row["failure_reason"].text_or_null().value_or("") << "\n";
    const std::string workaround = row["possible_workaround"].text_or_null().value_or("");
    if (!workaround.empty()) std::cout << "  workaround: " << workaround << "\n";
  }
  return 0;
}

int cmd_missing_add(const Args& args) {
  store::MissingOptions options;
  options.possible_workaround = optional_text(args, "workaround");
  options.priority = args.value("priority", std::string("medium"));
  options.status = "open";
  const std::optional<std::string> source = optional_text(args, "attempted_source");
  store::Db db = open_db(args);
  const std::string id = store::upsert_missing(
      db, args.at("data_name").get<std::string>(), args.at("why_needed").get<std::string>(),
      source ? std::optional<std::string_view>(*source) : std::nullopt, args.at("failure_reason").get<std::string>(),
      options);
  std::cout << "missing data recorded: " << id << "\n";
  return 0;
}

void register_missing_commands(CommandParser& parser) {
  Command& missing = parser.command("missing");
  Command& list = missing.command("list");
  list.arg("--all").flag();
  list.handler(cmd_missing_list);

  Command& add = missing.command("add");
  add.arg("data_name").name();
  add.arg("--why-needed").required();
  add.arg("--attempted-source");
  add.arg("--failure-reason").required();
  add.arg("--workaround");
  add.arg("--priority").choices({"low", "medium", "high"}).default_value("medium");
  add.handler(cmd_missing_add);
}

}  // namespace corvane::app
