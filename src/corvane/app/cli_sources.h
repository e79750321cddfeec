#pragma once
// Outside signal sources: `sources disable`, `sources enable` and
// `sources probe-rss`.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_sources_disable(const Args& args);
int cmd_sources_enable(const Args& args);
int cmd_sources_probe_rss(const Args& args);

void register_sources_commands(CommandParser& parser);

}  // namespace corvane::app
