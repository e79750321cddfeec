#pragma once
// EventSub data by hand: `eventsub plan`, `eventsub store-message`,
// `eventsub apply`, `eventsub link-streams` and `eventsub listen`.
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/app/cli_parser.h"

namespace corvane::app {

// One line of JSON: keys sorted, a blank after each "," and ":", non-ASCII
// characters as they are.
std::string format_json_line(const nlohmann::json& value);

int cmd_eventsub_plan(const Args& args);
int cmd_eventsub_store_message(const Args& args);
int cmd_eventsub_apply(const Args& args);
int cmd_eventsub_link_streams(const Args& args);
int cmd_eventsub_listen(const Args& args);

void register_eventsub_commands(CommandParser& parser);

}  // namespace corvane::app
