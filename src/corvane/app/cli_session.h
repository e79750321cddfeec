#pragma once
// Session utilities for exceptional cases: manual streams and metrics,
// `session link-chat` and `session reconcile`.
#include <cstddef>

#include "corvane/app/cli_parser.h"

namespace corvane::app {

// Candidate lines `session link-chat` shows before summing up the rest.
inline constexpr std::size_t LINK_CHAT_SHOWN_CANDIDATES = 20;

int cmd_session_create(const Args& args);
int cmd_session_metric(const Args& args);
int cmd_session_link_chat(const Args& args);
int cmd_session_reconcile(const Args& args);

void register_session_commands(CommandParser& parser);

}  // namespace corvane::app
