#pragma once
// X (API version 2) signals as external items: the trends of a location and the
// stories of a news search, and the list of built-in external sources. Every
// request needs a bearer token; without one a single missing-data item is raised
// and the news feeds carry on. The token never appears in an item, a run, a log or
// a result.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"

namespace corvane::signals {

// A request that got an answer but no usable document: an error status, a body
// that is not UTF-8 or not JSON.
class XApiError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

// The API's base address, ending in "/2" (the X_API endpoint).
std::string X_API_BASE_URL();
// The X web search page that items without their own address link to.
inline constexpr std::string_view X_WEB_SEARCH_URL = "https://x.com/search";

struct XWoeid {
  std::string_view label;
  std::string_view woeid;
};
inline constexpr std::array<XWoeid, 3> DEFAULT_X_WOEIDS = {{
    {"worldwide", "1"}, {"japan", "23424856"}, {"tokyo", "1118370"}}};

struct XNewsProfile {
  std::string label;
  std::string query;
  std::string category;
  double score = 64.0;
  std::vector<std::string> tags;
};
// {label, query, category, score, tags}.
nlohmann::json x_news_profile_json(const XNewsProfile& profile);
const std::vector<XNewsProfile>& DEFAULT_X_NEWS_QUERIES();

inline constexpr std::string_view X_TOKEN_ITEM = "x_api_bearer_token";
inline constexpr std::string_view X_TOKEN_SOURCE = "x_api";
inline constexpr std::string_view X_TOKEN_NOT_CONFIGURED = "X_BEARER_TOKEN is not configured.";
inline constexpr double X_API_TIMEOUT_SECONDS = 20;

// X_BEARER_TOKEN, else X_API_BEARER_TOKEN (each: its environment variable when set
// and not empty, else the protected setting), trimmed; the first not blank.
std::optional<std::string> load_x_bearer_token(store::Db& db);
bool has_x_bearer_token(store::Db& db);
// Raises the missing-token item and returns its id.
std::string record_x_token_missing(store::Db& db);

// GET of base + path with the parameters as query string (a name given twice is
// sent twice); the decoded JSON document. Throws NetworkError or XApiError.
nlohmann::json x_api_get(platform::HttpTransport& transport, std::string_view path, std::string_view token,
                         const platform::QueryItems& parameters = {},
                         double timeout_seconds = X_API_TIMEOUT_SECONDS);

// Fetch counts: items stored, or -1 after the failure was recorded.
std::int64_t fetch_x_trends(store::Db& db, platform::HttpTransport& transport, std::string_view woeid = "23424856",
                            std::string_view label = "japan");
std::int64_t fetch_x_news_search(store::Db& db, platform::HttpTransport& transport, std::string_view query,
                                 std::string_view label, int max_results = 10, int max_age_hours = 168,
                                 const std::optional<XNewsProfile>& profile = std::nullopt);
// The total, or -1 when there was at least one query and every one failed.
std::int64_t fetch_x_news_queries(store::Db& db, platform::HttpTransport& transport,
                                  const std::vector<XNewsProfile>& profiles = DEFAULT_X_NEWS_QUERIES(),
                                  int max_results = 10, int max_age_hours = 168);
// japan and tokyo trends and (with news) every news query, leaving out the
// operator-disabled: the total, 0 when all are disabled, -1 without a token or
// when every attempted source failed.
std::int64_t fetch_x_default_sources(store::Db& db, platform::HttpTransport& transport, bool include_news = true,
                                     int max_results = 10, int max_age_hours = 168);

// The trend or story objects of a payload (see x_items.cpp for the shapes read).
std::vector<nlohmann::json> x_trend_items(const nlohmann::json& payload);
std::vector<nlohmann::json> x_news_items(const nlohmann::json& payload);

// Write the items as external items; each commits once and returns the number
// written.
std::int64_t store_x_trends(store::Db& db, const std::vector<nlohmann::json>& items, std::string_view label,
                            std::string_view woeid);
std::int64_t store_x_news(store::Db& db, const std::vector<nlohmann::json>& items, std::string_view label,
                          std::string_view query, const std::optional<XNewsProfile>& profile);

// A volume or rank as X writes it: numbers, true as 1, texts like "12,345",
// "12.5K" or "3m"; nothing for anything else.
std::optional<double> x_number(const nlohmann::json& value);
// 74 plus up to 24 for the volume and up to 9 for the rank, at most 100.
double x_trend_score(const nlohmann::json& item);

// The built-in external sources: the 19 feeds, the three trend locations and the
// three news queries, each {source_name, kind, category, score, url, tags, ...}.
std::vector<nlohmann::json> default_external_sources();

}  // namespace corvane::signals
