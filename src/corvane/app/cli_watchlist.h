#pragma once
// The streamer's watchlist of fit terms: `watchlist list`, `add` and `disable`.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

inline constexpr const char* WATCHLIST_ID_PREFIX = "watch";
inline constexpr const char* DEFAULT_WATCHLIST_KIND = "interest";

int cmd_watchlist_list(const Args& args);
int cmd_watchlist_add(const Args& args);
int cmd_watchlist_disable(const Args& args);

void register_watchlist_commands(CommandParser& parser);

}  // namespace corvane::app
