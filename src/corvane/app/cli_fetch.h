#pragma once
// Single collections run by hand: `fetch twitch`, `fetch rss`, `fetch x-trends`,
// `fetch x-news` and `fetch ombrel-recent`. Every step prints one fetch-result line; a failed step
// is not an error, it only makes the exit code 1.
#include "corvane/app/cli_parser.h"

namespace corvane::app {

int cmd_fetch_twitch(const Args& args);
int cmd_fetch_rss(const Args& args);
int cmd_fetch_x_trends(const Args& args);
int cmd_fetch_x_news(const Args& args);
int cmd_fetch_ombrel(const Args& args);

void register_fetch_commands(CommandParser& parser);

}  // namespace corvane::app
