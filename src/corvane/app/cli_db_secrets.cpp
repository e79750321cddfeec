#include "corvane/app/cli_db_secrets.h"

#include <iostream>
#include <string>

#include <fmt/format.h>

#include "corvane/app/cli_store.h"
#include "corvane/store/secret_store.h"

namespace corvane::app {

int cmd_db_protect_secrets(const Args& args) {
  nlohmann::json result;
  {
    store::Db db = open_db(args);
    if (args.value("drop_unreadable", false)) {
      const std::vector<std::string> dropped = store::drop_unreadable_secrets(db);
      std::cout << "Dropped unreadable secrets: "
                << (dropped.empty() ? std::string("none") : fmt::format("{}", fmt::join(dropped, ", "))) << "\n";
      if (!dropped.empty()) std::cout << "Enter them again (for Twitch: corvane auth twitch-device).\n";
    }
    result = store::migrate_sensitive_settings(db);
  }
  std::cout << "secret protection: protected=" << result["protected_count"].get<std::int64_t>()
            << " already_protected=" << result["already_protected_count"].get<std::int64_t>()
            << " failed=" << result["failed_count"].get<std::int64_t>() << "\n";
  if (result["failed_keys"].empty()) return 0;
  std::string keys;
  for (const auto& key : result["failed_keys"]) {
    if (!keys.empty()) keys += ", ";
    keys += key.get<std::string>();
  }
  std::cout.flush();
  std::cerr << "Unreadable setting keys: " << keys << "\n";
  return 1;
}

void register_db_secret_commands(CommandParser& parser) {
  Command& db = parser.command("db");
  // Reserves the group's help order whichever family registers first.
  db.command("doctor", "Run non-destructive database checks");
  db.command("backup", "Create a verified online SQLite backup");
  db.command("prune-backups", "Preview or remove old automatically named database backups");
  Command& protect = db.command("protect-secrets", "Protect supported saved credentials with the per-user protection key");
  protect.arg("--drop-unreadable")
      .flag()
      .help("First delete saved credentials that no key here opens (a lost or another key file), so they can be "
            "entered again under a new key");
  protect.handler(cmd_db_protect_secrets);
  db.command("compact-eventsub-chat",
             "Replace duplicate EventSub chat JSON with verified references to preserved raw events");
}

}  // namespace corvane::app
