#pragma once
// `daily`: the daily loop on the command line. Twitch and outside signals, the
// newest exports, trend topics, the day's proposals, the outcome backfill, the
// readiness line and the daily report, one step after another, each skippable.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/app/cli_ingest.h"
#include "corvane/app/cli_parser.h"
#include "corvane/store/db.h"

namespace corvane::app {

struct DailyServices {
  ReadinessSummaryFn readiness;
  std::function<std::string(store::Db&, const std::string& day_key)> daily_report;
  std::function<std::filesystem::path(std::string_view file_name)> report_path;
  std::function<std::filesystem::path(std::string_view text, const std::filesystem::path& path)> write_report;
};

// The given files in order, then the discovered ones; a file reached twice (the
// same resolved file, or the same absolute path when it does not exist) once.
std::vector<std::filesystem::path> merge_export_paths(const std::vector<std::filesystem::path>& given,
                                                      const std::vector<std::filesystem::path>& discovered);

int run_daily(const Args& args, const DailyServices& services);

// Registers `daily` when the services are complete.
void register_daily_commands(CommandParser& parser, DailyServices services);

}  // namespace corvane::app
