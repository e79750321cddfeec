#pragma once
// The `report` commands: one report each, read from the store without changing it,
// printed or written to the reports folder.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_report_daily(const Args& args);
int cmd_report_learning(const Args& args);
int cmd_report_vod_audit(const Args& args);
int cmd_report_notifications(const Args& args);
int cmd_report_readiness(const Args& args);
int cmd_report_confidence(const Args& args);
int cmd_report_outcome_audit(const Args& args);

void register_report_commands(CommandParser& parser);

}  // namespace corvane::app
