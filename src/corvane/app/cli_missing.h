#pragma once
// Missing-data registry commands: `missing list` and `missing add`.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_missing_list(const Args& args);
int cmd_missing_add(const Args& args);

void register_missing_commands(CommandParser& parser);

}  // namespace corvane::app
