#pragma once
// Decisions and outcomes by hand: `decide` and the `outcome` family.
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_decide(const Args& args);
int cmd_outcome_auto_evaluate(const Args& args);
int cmd_outcome_backfill_streams(const Args& args);
int cmd_outcome_refresh_insufficient(const Args& args);
int cmd_outcome_confirm_execution(const Args& args);
int cmd_outcome_relink_dry_run(const Args& args);

// A score signed with four decimals ("+0.1250", "-0.0300"), else "missing".
std::string signed_score(const nlohmann::json& score);

void register_outcome_commands(CommandParser& parser);

}  // namespace corvane::app
