#pragma once
// The `corvane` command frame: builds the grammar, prepares the standard streams,
// runs the one handler the command line names and turns its result, an interrupt
// or an error into the exit code (0 success, 1 error or refused, 2 usage error or
// no command, 130 interrupt).
//
// Handlers print through std::cout and std::cerr (not printf), which
// configure_stdio makes safe for any bytes.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/app/cli_parser.h"
#include "corvane/reports/readiness_advice.h"
#include "corvane/store/version.h"

namespace corvane::app {

inline constexpr const char* kProgramName = "corvane";
// The one version text, shared with the reports and the health document.
inline constexpr std::string_view kProgramVersion = store::kVersion;
inline constexpr const char* kDescription = "Corvane CLI";

// The program's entry; the process arguments.
int main(int argc, char** argv);
// The same with an argument list (without the program name).
int main(const std::vector<std::string>& args);

// Gives the live capture the strategy engine's experiment binding and finishing.
void install_experiment_hooks();

// Parses with the given grammar and runs the handler; what main does after
// preparing the streams and the interrupt handler.
int run(const CommandParser& parser, const std::vector<std::string>& args);

// Standard output and error written as UTF-8: bytes that are not valid UTF-8 come
// out as "?", one per byte, instead of reaching the console as they are.
void configure_stdio();
// Writes out what configure_stdio still holds back (an unfinished character).
void finish_stdio();

// The whole command grammar, every registered command with its handler.
CommandParser build_parser();

// Store access for handlers (open_db, open_db_readonly) and the fetch-result lines
// (print_fetch_result, print_fetch_error_detail) live with the store's commands.

// One JSON document: UTF-8, non-ASCII characters as they are, indented by two
// spaces, keys sorted, then a line end.
std::string format_json(const nlohmann::json& value);
void print_json(const nlohmann::json& value);

// "--feed name=url" items, in order; a name given again keeps its place and takes
// the later address. Throws ValueError "Feed must be name=url: <item>".
using FeedList = std::vector<std::pair<std::string, std::string>>;
FeedList parse_feeds(const std::vector<std::string>& items);

// The texts in their order, each kept only at its first occurrence.
using reports::dedupe_strings;

}  // namespace corvane::app
