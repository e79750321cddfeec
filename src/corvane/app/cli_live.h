#pragma once
// `live preflight` (can the live monitor run, and what it will be able to do) and
// `live monitor` (the live monitor in the foreground).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/app/cli_parser.h"
#include "corvane/store/db.h"

namespace corvane::app {

// The stored scope setting as a list: empty gives none, a JSON list its items as
// text, anything else the words between commas and white space.
std::vector<std::string> parse_stored_scopes(const nlohmann::json& stored);

// The preflight record: status, can_monitor, checks in order, next_commands, ...
nlohmann::json build_live_preflight(store::Db& db, const Args& args);
void print_live_preflight(const nlohmann::json& preflight);

int cmd_live_preflight(const Args& args);
int cmd_live_monitor(const Args& args);

void register_live_commands(CommandParser& parser);

}  // namespace corvane::app
