#pragma once
// Database maintenance commands: `db doctor`, `db backup`, `db prune-backups` and
// `db compact-eventsub-chat`.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_db_doctor(const Args& args);
int cmd_db_backup(const Args& args);
int cmd_db_prune_backups(const Args& args);
int cmd_db_compact_eventsub_chat(const Args& args);

void register_db_commands(CommandParser& parser);

}  // namespace corvane::app
