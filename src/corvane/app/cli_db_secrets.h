#pragma once
// `db protect-secrets`: protects the registered credentials still stored as plain
// text by older builds.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_db_protect_secrets(const Args& args);

void register_db_secret_commands(CommandParser& parser);

}  // namespace corvane::app
