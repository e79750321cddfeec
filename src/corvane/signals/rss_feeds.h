#pragma once
// News feeds into external items: one feed, the whole refresh with its status
// record, and the probe that tries a feed without touching the store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/http_client.h"
#include "corvane/signals/external_sources.h"
#include "corvane/store/db.h"

namespace corvane::signals {

// A feed answered with an error status: "HTTP Error 404: Not Found".
class FeedHttpError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

inline constexpr std::string_view SIGNALS_USER_AGENT = "corvane/0.1";
inline constexpr double FEED_TIMEOUT_SECONDS = 20;
inline constexpr double FEED_PROBE_TIMEOUT_SECONDS = 15;
inline constexpr std::string_view RSS_FETCH_FAILED = "RSS fetch failed.";

// The base score (50 without one) plus 4 for each streaming or game term in the
// title and body, at most 100.
double source_score(std::optional<double> base_score, std::string_view title, std::string_view body);

// Writes the feed items as external items of the source ("rss:<feed>"); commits
// once and returns the number written.
std::int64_t store_rss_items(store::Db& db, std::string_view source_name, const std::vector<nlohmann::json>& items);

// Downloads, parses and stores one feed under "rss:<name>" with its fetch run.
// Returns the number stored, or -1 after recording a download or parse failure.
std::int64_t fetch_rss_feed(store::Db& db, platform::HttpTransport& transport, std::string_view name,
                            std::string_view address);

// Every feed in order (default: enabled_default_rss_feeds; feeds given here are
// fetched even when disabled). The total stored, or -1 when every feed failed.
std::int64_t fetch_rss_feeds(store::Db& db, platform::HttpTransport& transport,
                             const std::optional<FeedMap>& feeds = std::nullopt);
// The same refresh with its status record: {status ("skipped", "unavailable",
// "partial", "ok"), count, source_count, success_count, failure_count,
// failed_sources, error, sources}.
nlohmann::json fetch_rss_feeds_detailed(store::Db& db, platform::HttpTransport& transport,
                                        const std::optional<FeedMap>& feeds = std::nullopt);

// {ok true, name, url, item_count, first_title} or {ok false, name, url,
// item_count 0, error}; never throws for a failing feed.
nlohmann::json probe_rss_feed(platform::HttpTransport& transport, std::string_view name, std::string_view address,
                              double timeout_seconds = FEED_PROBE_TIMEOUT_SECONDS);

}  // namespace corvane::signals
