#include "corvane/app/cli_db.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "corvane/app/cli_store.h"
#include "corvane/platform/interrupt.h"
#include "corvane/store/backup.h"
#include "corvane/store/connect.h"
#include "corvane/store/doctor.h"
#include "corvane/store/init_db.h"
#include "corvane/store/maintenance.h"
#include "corvane/store/timeutil.h"

namespace corvane::app {

namespace {

std::optional<std::string> text_arg(const Args& args, const char* name) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool flag_arg(const Args& args, const char* name) { return args.value(name, false); }

std::int64_t int_arg(const Args& args, const char* name, std::int64_t fallback) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_number_integer()) return fallback;
  return found->get<std::int64_t>();
}

}  // namespace

int cmd_db_doctor(const Args& args) {
  const std::filesystem::path path = command_db_path(args);
  nlohmann::json checks;
  try {
    store::Db db = open_db_for_reading(args);
    try {
      checks = store::db_doctor(db);
    } catch (const store::StoreError& e) {
      // A store read as it is, whose schema is not this build's, answers what it can.
      if (!db.read_only()) throw;
      checks = store::db_doctor_without_schema(db, e.what());
    }
    // Figures found apart from their rows are counted afresh at the next writing open.
    if (!db.read_only() && store::forget_drifted_kept_figures(db, checks)) db.commit();
  } catch (const store::StoreError& e) {
    // A store that cannot take its schema is still examined, read-only, as far as
    // the checks can run on it; the exit code then says it is not healthy. A folder
    // in its place is named as such.
    std::error_code ec;
    if (e.extended_code() == SQLITE_CANTOPEN_ISDIR) {
      std::cout << "error store_path: " << e.what() << "\n";
      return 1;
    }
    if (!std::filesystem::exists(path, ec)) throw;
    store::Db db = store::connect(path, true);
    checks = store::db_doctor_without_schema(db, e.what());
  }
  for (const auto& check : checks) {
    std::cout << check["status"].get<std::string>() << " " << check["name"].get<std::string>() << ": "
              << check.value("detail", "") << "\n";
  }
  return store::doctor_has_errors(checks) ? 1 : 0;
}

int cmd_db_backup(const Args& args) {
  const std::filesystem::path db_path = command_db_path(args);
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) {
    std::cerr << "Database does not exist: " << db_path.string() << "\n";
    return 1;
  }
  const std::optional<std::string> output = text_arg(args, "output");
  const std::filesystem::path destination =
      output ? std::filesystem::path(*output) : store::automatic_backup_path(db_path, store::now_utc());
  nlohmann::json result;
  {
    // Ctrl-C or SIGTERM unwinds the copy, so its partial file is removed.
    platform::InterruptPolling interruptible;
    // Read-only and without schema application: a backup copies the file as it is.
    store::Db db = open_store_as_it_is(db_path, false);
    result = store::backup_database(db, destination);
  }
  std::cout << "Backup created: " << result["path"].get<std::string>() << "\n";
  std::cout << "Integrity: " << result["integrity_check"].get<std::string>()
            << "; bytes: " << result["size_bytes"].get<std::int64_t>() << "\n";
  return 0;
}

int cmd_db_prune_backups(const Args& args) {
  const nlohmann::json result = store::prune_database_backups(
      command_db_path(args), int_arg(args, "keep", store::DEFAULT_BACKUP_KEEP), flag_arg(args, "apply"));
  std::cout << "Automatic backups: found=" << result["candidate_count"].get<std::int64_t>()
            << " keep=" << result["keep"].get<std::int64_t>()
            << " directory=" << result["directory"].get<std::string>() << "\n";
  const bool applied = result["applied"].get<bool>();
  const nlohmann::json& listed = applied ? result["removed"] : result["would_remove"];
  if (applied) {
    std::cout << "Removed: " << listed.size() << "; bytes: " << result["removed_bytes"].get<std::int64_t>() << "\n";
  } else {
    std::cout << "Dry run: would remove " << listed.size()
              << "; bytes: " << result["reclaimable_bytes"].get<std::int64_t>() << "\n";
  }
  for (const auto& entry : listed) std::cout << "- " << entry["path"].get<std::string>() << "\n";
  for (const auto& path : result["stale_partials_removed"]) {
    std::cout << "Removed the partial copy of an interrupted backup: " << path.get<std::string>() << "\n";
  }
  return 0;
}

int cmd_db_compact_eventsub_chat(const Args& args) {
  const bool apply = flag_arg(args, "apply");
  nlohmann::json result;
  {
    store::Db db = open_db_unless_reading(args, apply);
    result = store::compact_eventsub_chat_raw(db, apply, int_arg(args, "limit", 5000));
  }
  const double mib = static_cast<double>(result["bytes_saved_estimate"].get<std::int64_t>()) / 1048576.0;
  std::cout << "eventsub chat compaction (" << (apply ? "applied" : "preview")
            << "): eligible=" << result["eligible_rows"].get<std::int64_t>()
            << " compacted=" << result["compacted_rows"].get<std::int64_t>() << " reusable_mib=" << fmt::format("{:.2f}", mib)
            << "\n";
  if (!apply && result["eligible_rows"].get<std::int64_t>() > 0) {
    std::cout << "Run again with --apply after live capture has ended.\n";
  }
  if (apply && result["compacted_rows"].get<std::int64_t>() > 0) {
    std::cout << "Freed SQLite pages are reusable; the database file may not shrink immediately.\n";
  }
  return 0;
}

void register_db_commands(CommandParser& parser) {
  Command& db = parser.command("db");
  db.command("doctor", "Run non-destructive database checks").handler(cmd_db_doctor);

  Command& backup = db.command("backup", "Create a verified online SQLite backup");
  backup.arg("--output").path().help("Destination path; must not already exist");
  backup.handler(cmd_db_backup);

  Command& prune = db.command("prune-backups", "Preview or remove old automatically named database backups");
  prune.arg("--keep").integer().default_value(5).help("Number of newest automatic backups to retain (minimum 1)");
  prune.arg("--apply").flag().help("Remove the planned old automatic backups; default is a dry run");
  prune.handler(cmd_db_prune_backups);

  db.command("protect-secrets", "Protect supported saved credentials with the per-user protection key");

  Command& compact = db.command("compact-eventsub-chat",
                                "Replace duplicate EventSub chat JSON with verified references to preserved raw events");
  compact.arg("--apply").flag().help("Apply the verified compaction plan");
  compact.arg("--limit").integer().default_value(5000).help("Maximum rows to inspect/apply per run");
  compact.handler(cmd_db_compact_eventsub_chat);
}

}  // namespace corvane::app
