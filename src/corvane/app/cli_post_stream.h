#pragma once
// After a stream: `post-stream` (clipboard import, folder scan, Twitch refresh,
// chat linking, outcome refresh, the experiment's finish and the reports in one
// run) and `experiment complete` (the same steps, each chosen by options, without
// the folder scan). Refused while the live monitor still captures a stream.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/app/cli_ingest.h"
#include "corvane/app/cli_parser.h"
#include "corvane/store/db.h"

namespace corvane::app {

inline constexpr std::string_view CLIPBOARD_GUIDANCE =
    "Clipboard did not contain supported Twitch Creator Dashboard stream summary or go-live notification text.";

// What the workflow needs from the reports: the readiness summary, the three
// report texts it writes and the report folder's writer.
struct PostStreamServices {
  ReadinessSummaryFn readiness;
  ClipboardReaderFn clipboard;
  std::function<std::string(store::Db&, const std::string& day_key)> daily_report;
  std::function<std::string(store::Db&)> confidence_json;
  std::function<std::string(store::Db&)> outcome_audit_json;
  std::function<std::filesystem::path(std::string_view file_name)> report_path;
  std::function<std::filesystem::path(std::string_view text, const std::filesystem::path& path)> write_report;
};

// Each stream's dashboard-metric version: its update time, ":" and the greatest
// id of its dashboard metrics, for streams of a dashboard source or with such metrics.
std::map<std::string, std::string> dashboard_metric_versions(store::Db& db);

// The Markdown summary written as post-stream-latest.md.
std::string post_stream_summary(const nlohmann::json& result);

// Runs the workflow; `post_stream` fixes the finish, the clipboard and the reports on
// and adds the folder scan. Prints the result; returns the exit code.
int run_post_stream_workflow(const Args& args, const PostStreamServices& services, bool post_stream);

// Registers both commands when the services are complete.
void register_post_stream_commands(CommandParser& parser, PostStreamServices services);

}  // namespace corvane::app
