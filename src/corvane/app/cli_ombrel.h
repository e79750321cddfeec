#pragma once
// The companion comment viewer: `ombrel status` and `ombrel start`. Neither opens
// the store.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_ombrel_status(const Args& args);
int cmd_ombrel_start(const Args& args);

void register_ombrel_commands(CommandParser& parser);

}  // namespace corvane::app
