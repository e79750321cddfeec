#pragma once
// The `shorts` commands: the streamer's manual access to the shorts pipeline
// (status, candidate scan, transcript enrichment, listing, selection and
// rejection, production, publishing, the publish refresh and one worker cycle).
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "corvane/app/cli_parser.h"

namespace corvane::app {

// The lines of one candidate, numbered from 1 by the caller.
std::string format_short_candidate(std::size_t number, const nlohmann::json& candidate);
void print_short_candidate(std::size_t number, const nlohmann::json& candidate);

int cmd_shorts_status(const Args& args);
int cmd_shorts_scan(const Args& args);
int cmd_shorts_enrich(const Args& args);
int cmd_shorts_list(const Args& args);
int cmd_shorts_select(const Args& args);
int cmd_shorts_reject(const Args& args);
int cmd_shorts_process(const Args& args);
int cmd_shorts_retry(const Args& args);
int cmd_shorts_publish(const Args& args);
int cmd_shorts_retry_publish(const Args& args);
int cmd_shorts_refresh(const Args& args);
int cmd_shorts_worker(const Args& args);

void register_shorts_commands(CommandParser& parser);

}  // namespace corvane::app
