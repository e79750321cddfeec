#pragma once
// The experiment loop by hand: `experiment status`, `start`, `cancel` and `finish`.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_experiment_status(const Args& args);
int cmd_experiment_start(const Args& args);
int cmd_experiment_cancel(const Args& args);
int cmd_experiment_finish(const Args& args);

void register_experiment_commands(CommandParser& parser);

}  // namespace corvane::app
