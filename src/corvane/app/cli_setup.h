#pragma once
// Setup and database commands: `init`.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

void register_setup_commands(CommandParser& parser);

int cmd_init(const Args& args);

}  // namespace corvane::app
