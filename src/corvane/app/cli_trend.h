#pragma once
// `trend build` and `trend list`: rebuilding and reading the trend topics.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_trend_build(const Args& args);
int cmd_trend_list(const Args& args);

void register_trend_commands(CommandParser& parser);

}  // namespace corvane::app
