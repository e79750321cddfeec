#pragma once
// The competitor watchlist: other Twitch or YouTube channels the streamer names,
// their recent archive videos or uploads, and the outlier score of each item (its
// view velocity over the median velocity of the channel's earlier items).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::signals {

inline constexpr std::array<std::string_view, 2> PLATFORMS = {"twitch", "youtube"};
inline constexpr std::string_view COMPETITOR_ID_PREFIX = "competitor";
inline constexpr std::string_view COMPETITOR_ITEM_ID_PREFIX = "competitoritem";
inline constexpr std::string_view COMPETITOR_SOURCE = "competitor_watchlist";
inline constexpr std::size_t COMPETITOR_ERROR_LIMIT = 1000;
inline constexpr double YOUTUBE_FEED_TIMEOUT_SECONDS = 20;
inline constexpr std::string_view YOUTUBE_FEED_USER_AGENT = "Corvane/1.0";

// Every refusal of the watchlist and the fetch failures it detects itself.
class CompetitorError : public Error {
 public:
  using Error::Error;
};

// TWITCH_LOGIN_RE: the whole text is 2 to 25 ASCII letters, digits or "_".
bool is_twitch_login(std::string_view text);
// YOUTUBE_CHANNEL_ID_RE: the whole text is "UC" and 20 or more ASCII letters,
// digits, "_" or "-".
bool is_youtube_channel_id(std::string_view text);

// The login (a channel address works too) or the channel id; throws CompetitorError.
std::string normalize_identifier(std::string_view platform, std::string_view identifier);

// Adds the channel, or re-enables an existing one and clears its error; commits
// and returns the stored row.
nlohmann::json add_channel(store::Db& db, std::string_view platform, std::string_view identifier);

// Switches the channel on or off; commits; false when no row has that id.
bool set_channel_enabled(store::Db& db, std::string_view channel_id, bool enabled);

// Every channel (enabled first, then by platform and identifier) with `items`: its
// best-scored then newest items, at most `item_limit` (at least 1).
nlohmann::json list_channels(store::Db& db, std::int64_t item_limit = 8);

// Refreshes every enabled channel: {status "skipped"|"ok"|"partial"|"error",
// count, channels, error}. A failing channel is recorded on its row and never
// stops the others.
nlohmann::json refresh_all(store::Db& db, platform::HttpTransport& http);

// Fetches and stores one channel's items, rescores them and marks the row "ok";
// commits; returns {status "ok", count}.
nlohmann::json refresh_channel(store::Db& db, platform::HttpTransport& http, const nlohmann::json& channel);

struct CompetitorFetch {
  // Each: platform_content_id, title, url, published_at, view_count, raw.
  nlohmann::json items = nlohmann::json::array();
  // display_name, channel_url.
  nlohmann::json identity = nlohmann::json::object();
};

// The channel's 20 newest archive videos through Helix (saved credentials, no
// renewal). Request failures stay TwitchError.
CompetitorFetch fetch_twitch_channel(store::Db& db, platform::HttpTransport& http, std::string_view login);
// The channel's public Atom feed of uploads.
CompetitorFetch fetch_youtube_channel(platform::HttpTransport& http, std::string_view channel_id);

// Rewrites view velocity, baseline and outlier score of the channel's items as of
// `now`; leaves the commit to the caller.
void recompute_outliers(store::Db& db, std::string_view channel_id, const store::Instant& now);

}  // namespace corvane::signals
