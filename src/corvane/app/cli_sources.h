#pragma once
// Outside signal sources: `sources list`, `sources disable`, `sources enable` and
// `sources probe-rss`.
#include "corvane/app/cli_parser.h"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::app {

// One `sources list` line of a built-in source entry.
std::string format_source_line(const nlohmann::json& source, const std::set<std::string>& disabled,
                               bool x_token_available);

int cmd_sources_list(const Args& args);

int cmd_sources_disable(const Args& args);
int cmd_sources_enable(const Args& args);
int cmd_sources_probe_rss(const Args& args);

void register_sources_commands(CommandParser& parser);

}  // namespace corvane::app
