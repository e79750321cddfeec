/*
 * Fetches trends and news stories from the X API into the store and lists the built-in external
 * sources. The single fetches pass their own request and store steps to run_x_fetch, which handles
 * the token, the fetch run and the missing-data items around them. Requests go through x_api_get,
 * whose exceptions run_x_fetch turns into a recorded failure and -1. The default refresh checks
 * the token first, drops disabled sources and combines the counts. Source names such as
 * "x_trends:japan" are built in several places here and must agree, because they tie runs,
 * missing-data items and the disabled list together.
 */
#include "corvane/signals/x_api.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/outside_text.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/signals/external_sources.h"
#include "corvane/signals/rss_feeds.h"
#include "corvane/store/fetch_runs.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"

namespace corvane::signals {
namespace {

using nlohmann::json;

constexpr std::string_view kTokenWhy =
    "X trends and X news search add real-time social trend signals to title and topic proposals.";
constexpr std::string_view kTokenReason = "X_BEARER_TOKEN is not configured in the environment or local settings.";
constexpr std::string_view kTokenWorkaround =
    "Enable X API pay-per-use credits, then set X_BEARER_TOKEN or run config set X_BEARER_TOKEN <token>. The RSS "
    "and Google News sources still work without it.";
constexpr std::string_view kTrendsWhy = "Current X location trends can validate whether topics are broadly moving right now.";
constexpr std::string_view kTrendsWorkaround =
    "Retry later, check X API credits/rate limits, or rely on RSS/Google News fallback.";
constexpr std::string_view kNewsWhy = "X news search can surface breaking stories that RSS sources may lag on.";
constexpr std::string_view kNewsWorkaround =
    "Retry later, check X API credits/rate limits, reduce max_results, or use RSS fallback.";
// Goes out as the news.fields parameter, which selects the story fields the API returns.
constexpr std::string_view kNewsFields =
    "category,cluster_posts_results,contexts,disclaimer,hook,id,keywords,name,summary,updated_at";

// source_name serves as the run's source and as both item name and source of the missing-data
// entry. It is an owned string because it is put together per call, while why and workaround view
// constants.
struct XJob {
  std::string source_name;
  std::string_view why;
  std::string_view workaround;
};

// One fetch with its run and missing-data items. `request` gives the items; its
// network and document failures are recorded, anything else reaches the caller.
template <typename Request, typename Store>
std::int64_t run_x_fetch(store::Db& db, platform::HttpTransport& transport, const XJob& job, Request&& request,
                         Store&& store_items) {
  // The run opens before the token check, so a missing token also leaves a run that ended in
  // error.
  const std::string run_id = store::start_fetch_run(db, job.source_name);
  const std::optional<std::string> token = load_x_bearer_token(db);
  // Raises the shared token item instead of one for this job, so several jobs without a token
  // point to the same entry.
  if (!token) {
    record_x_token_missing(db);
    store::finish_fetch_run(db, run_id, "error", 0, X_TOKEN_NOT_CONFIGURED);
    return -1;
  }
  std::vector<json> items;
  std::string error;
  try {
    // The callback covers both the download and the extraction of the items, so a failure of
    // either type caught below ends up in the same record.
    items = request(transport, *token);
  } catch (const platform::NetworkError& e) {
    error = e.what();
  } catch (const XApiError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    store::upsert_missing(db, job.source_name, job.why, job.source_name, error,
                          {.possible_workaround = std::string(job.workaround), .priority = "medium"});
    store::finish_fetch_run(db, run_id, "error", 0, error);
    return -1;
  }
  // Storing is outside the try, so a database error is not mistaken for an API failure.
  const std::int64_t count = store_items(items);
  // A usable answer shows that a token is present, so the shared token item is closed along with
  // the job's own. A failed request leaves the token item as it was.
  store::resolve_missing(db, X_TOKEN_ITEM, X_TOKEN_SOURCE);
  store::resolve_missing(db, job.source_name, job.source_name);
  store::finish_fetch_run(db, run_id, "ok", count);
  return count;
}

}  // namespace

std::string X_API_BASE_URL() { return platform::endpoint(platform::endpoints::X_API); }

json x_news_profile_json(const XNewsProfile& profile) {
  return {{"label", profile.label},
          {"query", profile.query},
          {"category", profile.category},
          {"score", profile.score},
          {"tags", profile.tags}};
}

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and can serve as a default argument. The label is part of the source name, for instance
// "x_news:game_jp": renaming it detaches the query from its earlier runs and from its entry in the
// disabled list.
const std::vector<XNewsProfile>& DEFAULT_X_NEWS_QUERIES() {
  static const std::vector<XNewsProfile> profiles = {
      {"streaming_jp", "(Twitch OR YouTube OR 配信 OR ストリーマー OR ライブ配信)", "streaming_news", 72.0,
       {"x", "streaming", "twitch", "youtube"}},
      {"game_jp", "(ゲーム OR 新作ゲーム OR Steam OR Nintendo OR PlayStation)", "game_news", 68.0,
       {"x", "game", "steam", "console"}},
      {"vtuber_jp", "(VTuber OR ホロライブ OR にじさんじ)", "streaming_culture", 62.0,
       {"x", "vtuber", "streaming", "culture"}},
  };
  return profiles;
}

std::optional<std::string> load_x_bearer_token(store::Db& db) {
  // A blank value does not end the search: with X_BEARER_TOKEN set to two spaces and a real token
  // in X_API_BEARER_TOKEN, the second is used. Stripping also removes a trailing line break, which
  // must not get into the Authorization header.
  for (std::string_view key : {"X_BEARER_TOKEN", "X_API_BEARER_TOKEN"}) {
    const std::optional<std::string> value = store::load_setting_secret(db, key);
    if (!value) continue;
    std::string token(platform::strip(*value));
    if (!token.empty()) return token;
  }
  return std::nullopt;
}

bool has_x_bearer_token(store::Db& db) { return load_x_bearer_token(db).has_value(); }

// Item and source names are fixed, so repeated calls address the same entry. The resolve in
// run_x_fetch must use the same two constants.
std::string record_x_token_missing(store::Db& db) {
  return store::upsert_missing(db, X_TOKEN_ITEM, kTokenWhy, X_TOKEN_SOURCE, kTokenReason,
                               {.possible_workaround = std::string(kTokenWorkaround), .priority = "medium"});
}

// The path needs its leading slash, as it is appended directly to the base: "/2" plus
// "/news/search". Outside values placed in the path are encoded by the caller, as fetch_x_trends
// does; query values go to build_url separately.
json x_api_get(platform::HttpTransport& transport, std::string_view path, std::string_view token,
               const platform::QueryItems& parameters, double timeout_seconds) {
  platform::HttpRequest request;
  request.url = platform::build_url(X_API_BASE_URL() + std::string(path), parameters);
  // The token travels in this header and not in the address or in the error texts built below.
  request.headers.add("Authorization", "Bearer " + std::string(token));
  request.headers.add("Accept", "application/json");
  request.headers.add("User-Agent", std::string(SIGNALS_USER_AGENT));
  request.timeout_seconds = timeout_seconds;
  const platform::HttpResponse response = transport.send(request);
  // The status is tested before the body, so an error answer is reported by its code and not as
  // invalid JSON.
  if (!response.ok()) throw XApiError(platform::outside_error_text(fmt::format("HTTP Error {}: ", response.status), response.reason));
  // Checked on the raw bytes ahead of the JSON parser, so a wrong encoding gets its own message.
  if (!platform::is_valid_utf8(response.body)) throw XApiError("X API response is not UTF-8 text.");
  std::optional<json> document = store::try_json_loads(response.body);
  if (!document) throw XApiError("X API response is not valid JSON.");
  return std::move(*document);
}

// The woeid picks the location in the request while the label names the source, and nothing here
// compares them. A caller that changes one must change the other, or another place's trends are
// stored under "x_trends:japan".
std::int64_t fetch_x_trends(store::Db& db, platform::HttpTransport& transport, std::string_view woeid,
                            std::string_view label) {
  const XJob job{"x_trends:" + std::string(label), kTrendsWhy, kTrendsWorkaround};
  // The lambdas capture by reference, which holds because run_x_fetch calls them before it returns
  // and does not keep them.
  return run_x_fetch(
      db, transport, job,
      [&](platform::HttpTransport& t, const std::string& token) {
        // The location id is one path segment, whatever the caller typed.
        return x_trend_items(x_api_get(t, "/trends/by/woeid/" + platform::percent_encode(woeid), token));
      },
      [&](const std::vector<json>& items) { return store_x_trends(db, items, label, woeid); });
}

// The profile plays no part in the request; it is handed on to store_x_news, and a search may come
// without one.
std::int64_t fetch_x_news_search(store::Db& db, platform::HttpTransport& transport, std::string_view query,
                                 std::string_view label, int max_results, int max_age_hours,
                                 const std::optional<XNewsProfile>& profile) {
  const XJob job{"x_news:" + std::string(label), kNewsWhy, kNewsWorkaround};
  // Values out of range are pulled to the nearest limit instead of failing: max_results 0 becomes
  // 1 and 500 becomes 100, and max_age_hours 1000 becomes 720, which is 30 days.
  const platform::QueryItems parameters = {
      {"query", std::string(query)},
      {"max_results", std::to_string(std::clamp(max_results, 1, 100))},
      {"max_age_hours", std::to_string(std::clamp(max_age_hours, 1, 720))},
      {"news.fields", std::string(kNewsFields)},
  };
  return run_x_fetch(
      db, transport, job,
      [&](platform::HttpTransport& t, const std::string& token) {
        return x_news_items(x_api_get(t, "/news/search", token, parameters));
      },
      [&](const std::vector<json>& items) { return store_x_news(db, items, label, query, profile); });
}

// Runs the searches one after another and carries on past failures. Counts of -1, 4 and 0 give 4:
// the -1 is left out of the sum, and one failure in three is not a total failure. An empty list
// gives 0.
std::int64_t fetch_x_news_queries(store::Db& db, platform::HttpTransport& transport,
                                  const std::vector<XNewsProfile>& profiles, int max_results, int max_age_hours) {
  std::int64_t total = 0;
  std::size_t failures = 0;
  for (const XNewsProfile& profile : profiles) {
    const std::int64_t count =
        fetch_x_news_search(db, transport, profile.query, profile.label, max_results, max_age_hours, profile);
    if (count < 0) {
      ++failures;
    } else {
      total += count;
    }
  }
  if (!profiles.empty() && failures == profiles.size()) return -1;
  return total;
}

std::int64_t fetch_x_default_sources(store::Db& db, platform::HttpTransport& transport, bool include_news,
                                     int max_results, int max_age_hours) {
  // Tested once up front, so a missing token raises its item without opening a run for each
  // source. It comes before the disabled list, so without a token the result is -1 even when
  // nothing is enabled.
  if (!has_x_bearer_token(db)) {
    record_x_token_missing(db);
    return -1;
  }
  const std::set<std::string> disabled = disabled_external_sources(db);
  std::vector<XWoeid> trend_jobs;
  for (const XWoeid& location : DEFAULT_X_WOEIDS) {
    // The worldwide entry is listed by default_external_sources but is not part of this refresh.
    if (location.label != "japan" && location.label != "tokyo") continue;
    // The key must match the source_name that fetch_x_trends builds, or a disabled location would
    // still be fetched.
    if (disabled.count("x_trends:" + std::string(location.label)) == 0) trend_jobs.push_back(location);
  }
  std::vector<XNewsProfile> news_profiles;
  for (const XNewsProfile& profile : DEFAULT_X_NEWS_QUERIES()) {
    if (disabled.count("x_news:" + profile.label) == 0) news_profiles.push_back(profile);
  }
  // With nothing disabled and news included this is 2 + 3 = 5. Queries count only when they will
  // run; otherwise two failed trends without news could not reach job_count and the -1 would be
  // lost.
  const std::size_t job_count = trend_jobs.size() + (include_news ? news_profiles.size() : 0);
  if (job_count == 0) return 0;
  std::int64_t total = 0;
  std::size_t failures = 0;
  for (const XWoeid& location : trend_jobs) {
    const std::int64_t count = fetch_x_trends(db, transport, location.woeid, location.label);
    if (count < 0) {
      ++failures;
    } else {
      total += count;
    }
  }
  if (include_news && !news_profiles.empty()) {
    const std::int64_t count = fetch_x_news_queries(db, transport, news_profiles, max_results, max_age_hours);
    if (count < 0) {
      // A -1 means that no query succeeded, so their full number is added. A partly failed batch
      // adds nothing, which does not change the result, because one success already rules out -1.
      failures += news_profiles.size();
    } else {
      total += count;
    }
  }
  // Two failed trends and three failed queries make 5 of 5 and give -1. Two failed trends with one
  // working query leave failures at 2, and the total is returned.
  if (failures > 0 && failures >= job_count) return -1;
  return total;
}

// Reads the built-in tables without a database, so operator-disabled sources are listed too. The
// source names are built as in the fetch functions and must stay equal to the keys of the disabled
// list.
std::vector<json> default_external_sources() {
  std::vector<json> sources;
  for (const auto& [name, profile] : DEFAULT_RSS_PROFILES()) {
    sources.push_back({{"source_name", std::string(RSS_SOURCE_PREFIX) + name},
                       {"kind", "rss"},
                       {"category", profile.category},
                       {"score", profile.score},
                       {"url", profile.url.value_or("")},
                       {"tags", profile.tags}});
  }
  const std::string base = X_API_BASE_URL();
  for (const XWoeid& location : DEFAULT_X_WOEIDS) {
    // XWoeid carries no category, score or tags, so they are fixed here. The 74 is also the base
    // of x_trend_score, and the two should change together.
    sources.push_back({{"source_name", "x_trends:" + std::string(location.label)},
                       {"kind", "x_trends"},
                       {"category", "social_trend"},
                       {"score", 74.0},
                       {"woeid", location.woeid},
                       {"url", base + "/trends/by/woeid/" + std::string(location.woeid)},
                       {"tags", {"x", "social", "trend", location.label}}});
  }
  for (const XNewsProfile& profile : DEFAULT_X_NEWS_QUERIES()) {
    sources.push_back({{"source_name", "x_news:" + profile.label},
                       {"kind", "x_news"},
                       {"category", profile.category},
                       {"score", profile.score},
                       {"query", profile.query},
                       {"url", base + "/news/search"},
                       {"tags", profile.tags}});
  }
  return sources;
}

}  // namespace corvane::signals
