#pragma once
// `propose today`: the day's proposals generated and stored by hand.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_propose_today(const Args& args);

void register_propose_commands(CommandParser& parser);

}  // namespace corvane::app
