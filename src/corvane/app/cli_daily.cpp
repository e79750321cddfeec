#include "corvane/app/cli_daily.h"

#include <iostream>
#include <memory>

#include "corvane/app/cli_args.h"
#include "corvane/app/cli_format.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/chat_import.h"
#include "corvane/signals/dashboard_discovery.h"
#include "corvane/signals/dashboard_import.h"
#include "corvane/signals/ombrel.h"
#include "corvane/signals/rss_feeds.h"
#include "corvane/signals/x_api.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/generation.h"
#include "corvane/strategy/outcomes.h"
#include "corvane/strategy/trend_topics.h"
#include "corvane/twitch/collectors.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path identity_of(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (!error) return resolved;
  return fs::absolute(path, error).lexically_normal();
}

std::vector<fs::path> paths_arg(const Args& args, const char* name) {
  std::vector<fs::path> out;
  for (const std::string& item : list_arg(args, name)) out.emplace_back(item);
  return out;
}

signals::SearchRoots roots_arg(const Args& args, const char* name) {
  std::vector<fs::path> roots = paths_arg(args, name);
  if (roots.empty()) return std::nullopt;
  return roots;
}

// The newest discovered file only, unless every one is asked for.
std::vector<fs::path> newest_unless_all(std::vector<fs::path> found, bool all) {
  if (!all && found.size() > 1) found.resize(1);
  return found;
}

bool is_text_export(const fs::path& path) {
  return platform::lower(path.extension().string()) == ".txt" || signals::is_stream_analytics_text(path);
}

}  // namespace

std::vector<fs::path> merge_export_paths(const std::vector<fs::path>& given, const std::vector<fs::path>& discovered) {
  std::vector<fs::path> out;
  std::vector<fs::path> seen;
  for (const auto* list : {&given, &discovered}) {
    for (const fs::path& path : *list) {
      fs::path identity = identity_of(path);
      if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
      seen.push_back(std::move(identity));
      out.push_back(path);
    }
  }
  return out;
}

int run_daily(const Args& args, const DailyServices& services) {
  const std::string day = text_arg(args, "date").value_or(store::today_key());
  const std::int64_t first = int_arg(args, "first", 20);
  const std::int64_t days = int_arg(args, "days", 7);
  const double max_age = static_cast<double>(days);
  std::optional<std::string> report;
  {
    store::Db db = open_db(args);
    platform::CurlTransport http;

    if (flag_arg(args, "skip_twitch")) {
      std::cout << "twitch fetch: skipped\n";
    } else {
      print_fetch_result("twitch top games", twitch::fetch_top_games(db, http, first), &db, "twitch_top_games");
      twitch::StreamsQuery streams;
      streams.first = first;
      streams.language = text_arg(args, "language").value_or("ja");
      print_fetch_result("twitch streams", twitch::fetch_streams(db, http, streams), &db, "twitch_stream_titles");
      print_fetch_result("twitch channel info", twitch::fetch_channel_info(db, http), &db, "twitch_channel_info");
      print_fetch_result("twitch followers", twitch::fetch_followers(db, http, std::nullopt, first), &db,
                         "twitch_followers");
      print_fetch_result("twitch chatters", twitch::fetch_chatters(db, http, std::nullopt, std::nullopt, first), &db,
                         "twitch_chatters");
      print_fetch_result("twitch clips", twitch::fetch_clips(db, http, std::nullopt, first, days), &db, "twitch_clips");
      if (flag_arg(args, "skip_videos")) {
        std::cout << "twitch videos: skipped\n";
      } else {
        twitch::VideosQuery videos;
        videos.first = int_arg(args, "video_first", 100);
        videos.period = "all";
        videos.video_type = "archive";
        print_fetch_result("twitch videos", twitch::fetch_videos(db, http, videos), &db, "twitch_videos");
      }
    }

    if (flag_arg(args, "skip_rss")) {
      std::cout << "rss fetch: skipped\n";
    } else {
      print_fetch_result("rss items", signals::fetch_rss_feeds(db, http), nullptr);
    }
    if (flag_arg(args, "include_x_api")) {
      print_fetch_result("x api external items", signals::fetch_x_default_sources(db, http), nullptr);
    } else {
      std::cout << "x api fetch: skipped\n";
    }
    if (flag_arg(args, "skip_ombrel")) {
      std::cout << "ombrel fetch: skipped\n";
    } else {
      print_fetch_result("ombrel messages", signals::fetch_own_twitch_recent(db, http), nullptr);
    }

    if (flag_arg(args, "skip_chat_imports")) {
      std::cout << "chat file: skipped\n";
    } else {
      const auto paths = merge_export_paths(
          paths_arg(args, "chat_file"),
          newest_unless_all(signals::discover_chat_files(roots_arg(args, "chat_dir"), max_age), flag_arg(args, "chat_all")));
      std::int64_t total = 0;
      for (const fs::path& path : paths) {
        const std::int64_t count = signals::import_chat_file(db, path);
        total += count;
        std::cout << "chat file: " << count << " from " << path.string() << "\n";
      }
      if (paths.empty()) {
        std::cout << "chat file: no matching export found\n";
      } else {
        std::cout << "chat file total: " << total << "\n";
      }
    }

    if (flag_arg(args, "skip_stream_analytics")) {
      std::cout << "stream analytics: skipped\n";
    } else {
      const signals::SearchRoots roots = roots_arg(args, "stream_analytics_dir");
      const bool all = flag_arg(args, "stream_analytics_all");
      std::vector<fs::path> discovered =
          newest_unless_all(signals::discover_stream_analytics_csvs(roots, max_age), all);
      for (fs::path& path : newest_unless_all(signals::discover_stream_analytics_texts(roots, max_age), all)) {
        discovered.push_back(std::move(path));
      }
      const auto paths = merge_export_paths(paths_arg(args, "stream_analytics_file"), discovered);
      std::int64_t total = 0;
      for (const fs::path& path : paths) {
        if (is_text_export(path)) {
          const std::int64_t count = signals::import_stream_analytics_text(db, path);
          total += count;
          std::cout << "stream analytics text: " << count << " from " << path.string() << "\n";
        } else {
          const std::int64_t count = signals::import_stream_analytics_csv(db, path);
          total += count;
          std::cout << "stream analytics csv: " << count << " from " << path.string() << "\n";
        }
      }
      if (paths.empty()) {
        std::cout << "stream analytics: no matching export found\n";
      } else {
        std::cout << "stream analytics total: " << total << "\n";
      }
    }

    if (flag_arg(args, "skip_notifications")) {
      std::cout << "notification csv: skipped\n";
    } else {
      const auto paths = merge_export_paths(
          paths_arg(args, "notification_file"),
          newest_unless_all(signals::discover_notification_csvs(roots_arg(args, "notification_dir"), max_age),
                            flag_arg(args, "notification_all")));
      std::int64_t total = 0;
      for (const fs::path& path : paths) {
        const std::int64_t count = signals::import_notification_csv(db, path);
        total += count;
        std::cout << "notification csv: " << count << " from " << path.string() << "\n";
      }
      if (paths.empty()) {
        std::cout << "notification csv: no matching export found\n";
      } else {
        std::cout << "notification csv total: " << total << "\n";
      }
    }

    if (flag_arg(args, "skip_trends")) {
      std::cout << "trend build: skipped\n";
    } else {
      std::cout << "trend topics: " << strategy::build_trend_topics(db) << "\n";
    }

    if (flag_arg(args, "skip_proposals")) {
      std::cout << "proposals: skipped\n";
    } else {
      const auto stored =
          strategy::generate_and_store_proposals(db, text_arg(args, "provider").value_or("auto"), day);
      std::cout << "proposals: " << stored.size() << "\n";
      for (const json& proposal : stored) {
        std::cout << "  " << shown_member(proposal, "id") << " [" << shown_member(proposal, "kind")
                  << "] conf=" << two_decimals(store::json_member(proposal, "confidence")) << " "
                  << shown_member(proposal, "title") << "\n";
      }
    }

    if (flag_arg(args, "skip_outcomes")) {
      std::cout << "outcome backfill: skipped\n";
    } else {
      std::cout << "outcomes backfilled: " << strategy::backfill_stream_outcomes(db).size() << "\n";
    }

    print_readiness_status(services.readiness(db));

    if (flag_arg(args, "skip_report")) {
      std::cout << "daily report: skipped\n";
    } else {
      report = services.daily_report(db, day);
      if (db.in_transaction()) db.commit();
    }
  }
  if (!report) return 0;
  if (flag_arg(args, "no_write_report")) {
    std::cout << *report << "\n";
    return 0;
  }
  const auto output = text_arg(args, "report_output");
  const fs::path path =
      services.write_report(*report, output ? fs::path(*output) : services.report_path("daily-" + day + ".md"));
  std::cout << "wrote " << path.string() << "\n";
  return 0;
}

void register_daily_commands(CommandParser& parser, DailyServices services) {
  if (!services.readiness || !services.daily_report || !services.report_path || !services.write_report) return;
  const auto shared = std::make_shared<DailyServices>(std::move(services));
  Command& daily = parser.command("daily");
  daily.arg("--date").date();
  daily.arg("--provider").choices({"auto", "rules", "claude-cli", "codex-cli"}).default_value("auto");
  daily.arg("--first").integer().default_value(20);
  daily.arg("--language").default_value("ja");
  daily.arg("--days").integer().default_value(7).help("Clip and notification export lookback window in days");
  daily.arg("--video-first").integer().default_value(100).help("Number of own archive VODs to refresh");
  daily.arg("--notification-file").path().repeatable().help("Specific Twitch analytics CSV to import");
  daily.arg("--notification-dir").path().repeatable().help("Directory to scan for Twitch analytics CSV files");
  daily.arg("--notification-all").flag().help("Import all detected notification CSVs instead of only the newest one");
  daily.arg("--stream-analytics-file").path()
      .repeatable()
      .help("Specific Creator Dashboard stream analytics CSV or copied text to import");
  daily.arg("--stream-analytics-dir").path().repeatable().help("Directory to scan for stream analytics CSV/text files");
  daily.arg("--stream-analytics-all")
      .flag()
      .help("Import all detected stream analytics files instead of only the newest one");
  daily.arg("--chat-file").path().repeatable().help("Specific chat CSV/JSON file to import");
  daily.arg("--chat-dir").path().repeatable().help("Directory to scan for chat CSV/JSON files");
  daily.arg("--chat-all").flag().help("Import all detected chat files instead of only the newest one");
  daily.arg("--skip-twitch").flag();
  daily.arg("--skip-rss").flag();
  daily.arg("--include-x-api").flag().help("Also call paid/credit-based X API sources");
  for (const char* name : {"--skip-ombrel", "--skip-videos", "--skip-stream-analytics", "--skip-chat-imports",
                           "--skip-notifications", "--skip-trends", "--skip-proposals", "--skip-outcomes",
                           "--skip-report", "--no-write-report"}) {
    daily.arg(name).flag();
  }
  daily.arg("--report-output").path().help("Write the daily report to this path");
  daily.handler([shared](const Args& args) { return run_daily(args, *shared); });
}

}  // namespace corvane::app
