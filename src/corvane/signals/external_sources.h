#pragma once
// The built-in news feeds, the feed profiles, canonical source names and the
// operator's on/off switches for every external source (feeds and X sources).
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::signals {

// An ordered map from feed name to feed address.
using FeedMap = std::vector<std::pair<std::string, std::string>>;

struct RssProfile {
  std::optional<std::string> url;  // only the built-in feeds have one
  std::string category;
  double score = 50.0;
  std::vector<std::string> tags;
};
// {category, score, tags} and, when there is one, url.
nlohmann::json profile_json(const RssProfile& profile);

// The 19 built-in feeds in fetching, listing and probing order. The news-search
// feeds take the search host from the GOOGLE_NEWS endpoint, so these are built on
// each call.
std::vector<std::pair<std::string, RssProfile>> DEFAULT_RSS_PROFILES();
FeedMap DEFAULT_RSS_FEEDS();
bool is_default_rss_feed(std::string_view name);
std::optional<std::string> default_rss_feed_url(std::string_view name);

// The news-search feed address of a query: /rss/search?q=...&hl=ja&gl=JP&ceid=JP:ja.
std::string google_news_rss(std::string_view query);

inline constexpr std::string_view RSS_SOURCE_PREFIX = "rss:";
inline constexpr std::string_view INTEREST_FEED_PREFIX = "interest_";

// The profile of a source name ("rss:" optional): a personalised feed, a built-in
// feed, or the general news profile.
RssProfile rss_profile_for_source(std::string_view source_name);

inline constexpr std::string_view DISABLED_EXTERNAL_SOURCES_SETTING = "DISABLED_EXTERNAL_SOURCES_JSON";
inline constexpr std::string_view SOURCE_DISABLED_NOTE = "Source disabled by operator.";
inline constexpr double DATA_SOURCE_RELIABILITY = 0.8;

// Trimmed; a built-in feed name without a colon gets the "rss:" prefix.
std::string canonical_source_name(std::string_view value);

// The operator-disabled sources by canonical name; an absent or unreadable setting
// gives none.
std::set<std::string> disabled_external_sources(store::Db& db);
bool is_external_source_disabled(store::Db& db, std::string_view source_name);

// Switches the source on or off in the setting and its data_sources row, resolving
// a disabled feed's missing-data item; commits and returns the canonical name.
std::string set_external_source_enabled(store::Db& db, std::string_view source_name, bool enabled);

}  // namespace corvane::signals
