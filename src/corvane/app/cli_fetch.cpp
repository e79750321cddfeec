#include "corvane/app/cli_fetch.h"

#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "corvane/app/cli.h"
#include "corvane/app/cli_args.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/http_client.h"
#include "corvane/signals/ombrel.h"
#include "corvane/signals/rss_feeds.h"
#include "corvane/signals/x_api.h"
#include "corvane/twitch/collectors.h"

namespace corvane::app {
namespace {

struct TwitchStep {
  const char* flag;  // destination of the source flag
  const char* label;
  const char* missing_data_name;
  std::function<std::int64_t(store::Db&, platform::HttpTransport&, const Args&)> run;
};

const std::vector<TwitchStep>& twitch_steps() {
  static const std::vector<TwitchStep> steps = {
      {"top_games", "twitch top games", "twitch_top_games",
       [](store::Db& db, platform::HttpTransport& http, const Args& args) {
         return twitch::fetch_top_games(db, http, int_arg(args, "first", 20));
       }},
      {"streams", "twitch streams", "twitch_stream_titles",
       [](store::Db& db, platform::HttpTransport& http, const Args& args) {
         twitch::StreamsQuery query;
         query.first = int_arg(args, "first", 20);
         query.language = text_arg(args, "language");
         query.game_id = text_arg(args, "game_id");
         query.user_login = list_arg(args, "user_login");
         return twitch::fetch_streams(db, http, query);
       }},
      {"channel", "twitch channel info", "twitch_channel_info",
       [](store::Db& db, platform::HttpTransport& http, const Args& args) {
         return twitch::fetch_channel_info(db, http, text_arg(args, "broadcaster_id"));
       }},
      {"followers", "twitch followers", "twitch_followers",
       [](store::Db& db, platform::HttpTransport& http, const Args& args) {
         return twitch::fetch_followers(db, http, text_arg(args, "broadcaster_id"), int_arg(args, "first", 20));
       }},
      {"chatters", "twitch chatters", "twitch_chatters",
       [](store::Db& db, platform::HttpTransport& http, const Args& args) {
         return twitch::fetch_chatters(db, http, text_arg(args, "broadcaster_id"), text_arg(args, "moderator_id"),
                                       int_arg(args, "first", 20));
       }},
      {"clips", "twitch clips", "twitch_clips",
       [](store::Db& db, platform::HttpTransport& http, const Args& args) {
         return twitch::fetch_clips(db, http, text_arg(args, "broadcaster_id"), int_arg(args, "first", 20),
                                    int_arg(args, "days", 7));
       }},
      {"videos", "twitch videos", "twitch_videos",
       [](store::Db& db, platform::HttpTransport& http, const Args& args) {
         twitch::VideosQuery query;
         query.broadcaster_id = text_arg(args, "broadcaster_id");
         query.first = int_arg(args, "first", 20);
         query.period = text_arg(args, "video_period").value_or("all");
         query.video_type = text_arg(args, "video_type").value_or("archive");
         return twitch::fetch_videos(db, http, query);
       }},
  };
  return steps;
}

}  // namespace

int cmd_fetch_twitch(const Args& args) {
  bool any_flag = false;
  for (const auto& step : twitch_steps()) any_flag = any_flag || flag_arg(args, step.flag);

  store::Db db = open_db(args);
  platform::CurlTransport http;
  bool all_ok = true;
  for (const auto& step : twitch_steps()) {
    const bool default_step = std::string_view(step.flag) == "top_games" || std::string_view(step.flag) == "streams";
    if (!(flag_arg(args, step.flag) || (!any_flag && default_step))) continue;
    const std::int64_t count = step.run(db, http, args);
    all_ok = print_fetch_result(step.label, count, &db, step.missing_data_name) && all_ok;
  }
  return all_ok ? 0 : 1;
}

int cmd_fetch_rss(const Args& args) {
  const std::vector<std::string> items = list_arg(args, "feed");
  // A malformed item fails before the store is touched.
  std::optional<signals::FeedMap> feeds;
  if (!items.empty()) feeds = parse_feeds(items);
  store::Db db = open_db(args);
  platform::CurlTransport http;
  const nlohmann::json result = signals::fetch_rss_feeds_detailed(db, http, feeds);
  const auto failures = result["failure_count"].get<std::int64_t>();
  std::cout << "rss items: ";
  if (result["count"].is_null()) {
    std::cout << "error";
  } else {
    std::cout << result["count"].get<std::int64_t>();
  }
  // Which feeds failed and why is kept in their fetch runs; the line says only how many.
  if (failures > 0) std::cout << " (" << failures << " of " << result["source_count"].get<std::int64_t>() << " feeds failed)";
  std::cout << "\n";
  return result["count"].is_null() ? 1 : 0;
}

int cmd_fetch_x_trends(const Args& args) {
  std::vector<std::pair<std::string, std::string>> jobs;  // (label, WOEID)
  if (const auto woeid = text_arg(args, "woeid")) {
    jobs.emplace_back(text_arg(args, "label").value_or(*woeid), *woeid);
  } else {
    std::vector<std::string> locations = list_arg(args, "location");
    if (locations.empty()) locations.emplace_back("japan");
    for (const auto& location : locations) {
      for (const auto& known : signals::DEFAULT_X_WOEIDS) {
        if (known.label == location) jobs.emplace_back(location, std::string(known.woeid));
      }
    }
  }
  store::Db db = open_db(args);
  platform::CurlTransport http;
  bool all_ok = true;
  for (const auto& [label, woeid] : jobs) {
    const std::int64_t count = signals::fetch_x_trends(db, http, woeid, label);
    all_ok = print_fetch_result("x trends " + label, count, nullptr) && all_ok;
  }
  return all_ok ? 0 : 1;
}

int cmd_fetch_x_news(const Args& args) {
  struct Search {
    std::string label;
    std::string query;
    std::optional<signals::XNewsProfile> profile;
  };
  std::vector<Search> searches;
  if (const auto query = text_arg(args, "query")) {
    searches.push_back({text_arg(args, "label").value_or("custom"), *query, std::nullopt});
  } else {
    std::vector<std::string> labels;
    if (flag_arg(args, "all_default_profiles")) {
      for (const auto& profile : signals::DEFAULT_X_NEWS_QUERIES()) labels.push_back(profile.label);
    } else {
      labels = list_arg(args, "profile");
      if (labels.empty()) labels.emplace_back("streaming_jp");
    }
    for (const auto& label : labels) {
      for (const auto& profile : signals::DEFAULT_X_NEWS_QUERIES()) {
        if (profile.label == label) searches.push_back({label, profile.query, profile});
      }
    }
  }
  const int max_results = static_cast<int>(int_arg(args, "max_results", 10));
  const int max_age_hours = static_cast<int>(int_arg(args, "max_age_hours", 168));
  store::Db db = open_db(args);
  platform::CurlTransport http;
  bool all_ok = true;
  for (const auto& search : searches) {
    const std::int64_t count =
        signals::fetch_x_news_search(db, http, search.query, search.label, max_results, max_age_hours, search.profile);
    all_ok = print_fetch_result("x news " + search.label, count, nullptr) && all_ok;
  }
  return all_ok ? 0 : 1;
}

int cmd_fetch_ombrel(const Args& args) {
  store::Db db = open_db(args);
  platform::CurlTransport http;
  const std::int64_t count = signals::fetch_own_twitch_recent(
      db, http, text_arg(args, "url").value_or(signals::default_recent_url()), text_arg(args, "stream_id"));
  return print_fetch_result("ombrel messages", count, nullptr) ? 0 : 1;
}

void register_fetch_commands(CommandParser& parser) {
  Command& fetch = parser.command("fetch");

  Command& twitch = fetch.command("twitch", "Fetch Twitch trends and streams");
  twitch.arg("--top-games").flag();
  twitch.arg("--streams").flag();
  twitch.arg("--first").integer().default_value(20);
  twitch.arg("--language").default_value("ja");
  twitch.arg("--game-id");
  twitch.arg("--user-login").repeatable();
  twitch.arg("--channel").flag().help("Fetch authenticated broadcaster channel info");
  twitch.arg("--followers").flag().help("Fetch authenticated broadcaster followers");
  twitch.arg("--chatters").flag().help("Fetch authenticated broadcaster current chatters");
  twitch.arg("--clips").flag().help("Fetch authenticated broadcaster recent clips");
  twitch.arg("--videos").flag().help("Fetch authenticated broadcaster past VOD metadata");
  twitch.arg("--broadcaster-id").help("Override Twitch broadcaster ID for owner-channel fetches");
  twitch.arg("--moderator-id").help("Override Twitch moderator ID for chatters");
  twitch.arg("--days").integer().default_value(7).help("Clip lookback window in days");
  twitch.arg("--video-period").choices({"all", "day", "week", "month"}).default_value("all");
  twitch.arg("--video-type").choices({"archive", "highlight", "upload", "all"}).default_value("archive");
  twitch.handler(cmd_fetch_twitch);

  Command& rss = fetch.command("rss", "Fetch RSS news feeds");
  rss.arg("--feed").repeatable().help("name=url; can be repeated");
  rss.handler(cmd_fetch_rss);

  Command& trends = fetch.command("x-trends", "Fetch official X trends by WOEID");
  trends.arg("--location")
      .repeatable()
      .choices({"japan", "tokyo", "worldwide"})
      .help("Default WOEID label; repeatable. Defaults to japan.");
  trends.arg("--woeid").help("Custom Yahoo WOEID");
  trends.arg("--label").help("Label for a custom WOEID");
  trends.handler(cmd_fetch_x_trends);

  Command& news = fetch.command("x-news", "Fetch official X news search results");
  news.arg("--profile")
      .repeatable()
      .choices({"game_jp", "streaming_jp", "vtuber_jp"})
      .help("Default X news search profile; repeatable. Defaults to streaming_jp.");
  news.arg("--all-default-profiles").flag();
  news.arg("--query").help("Custom X news search query");
  news.arg("--label").help("Label for a custom query");
  news.arg("--max-results").integer().default_value(10);
  news.arg("--max-age-hours").integer().default_value(168);
  news.handler(cmd_fetch_x_news);

  Command& ombrel = fetch.command("ombrel-recent", "Fetch recent messages from OMBREL comment viewer");
  ombrel.arg("--url").default_value(signals::default_recent_url());
  ombrel.arg("--stream-id");
  ombrel.handler(cmd_fetch_ombrel);
}

}  // namespace corvane::app
