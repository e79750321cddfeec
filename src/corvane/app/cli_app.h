#pragma once
// `app serve`: the dashboard service in the foreground.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_app_serve(const Args& args);

void register_app_commands(CommandParser& parser);

}  // namespace corvane::app
