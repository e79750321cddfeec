#pragma once
// The Helix collectors: the own channel's information, followers, chatters, archive
// videos and clips, and the market signals (top categories, other channels' live
// streams), each fetched through the Helix client and stored.
//
// A collector is one fetch attempt recorded as a fetch run (under the caller's
// fetch-parent scope, if any). It returns the number of items it stored, or -1
// after recording why in the missing-data registry and ending its run with a
// missing or error status; a Twitch failure never reaches the caller.
//
// The storing operations can be used on their own: each commits at its end and
// returns a count.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"
#include "corvane/twitch/helix_client.h"

namespace corvane::twitch {

// Fetch-run sources; each is also the collector's missing-data name except where a
// separate data name follows.
inline constexpr std::string_view TOP_GAMES_FETCH = "twitch_top_games";
inline constexpr std::string_view STREAMS_FETCH = "twitch_streams";
inline constexpr std::string_view STREAM_TITLES_DATA_NAME = "twitch_stream_titles";
inline constexpr std::string_view VIDEOS_FETCH = "twitch_videos";
inline constexpr std::string_view CHANNEL_INFO_FETCH = "twitch_channel_info";
inline constexpr std::string_view FOLLOWERS_FETCH = "twitch_followers";
inline constexpr std::string_view CHATTERS_FETCH = "twitch_chatters";
inline constexpr std::string_view CLIPS_FETCH = "twitch_clips";
inline constexpr std::string_view GAME_METADATA_DATA_NAME = "twitch_game_metadata";

// Fetch-run statuses besides "ok" and "error".
inline constexpr std::string_view MISSING_CREDENTIALS_STATUS = "missing_credentials";
inline constexpr std::string_view MISSING_BROADCASTER_STATUS = "missing_broadcaster_id";
inline constexpr std::string_view MISSING_BROADCASTER_OR_MODERATOR_STATUS = "missing_broadcaster_or_moderator_id";

// Pages of clips followed at most; a window needing more is refused whole.
inline constexpr int TWITCH_CLIP_MAX_PAGES = 1000;

inline constexpr std::string_view CHANNEL_SNAPSHOT_ID_PREFIX = "chan";
inline constexpr std::string_view FOLLOWER_ID_PREFIX = "follower";
inline constexpr std::string_view CHATTER_ID_PREFIX = "chatter";
inline constexpr std::string_view CLIP_ID_PREFIX = "clip";

// ---- collectors ----------------------------------------------------------------------

// GET games/top (first bounded to 1..100); one hourly "twitch_top_games" item per
// category.
std::int64_t fetch_top_games(store::Db& db, platform::HttpTransport& http, std::int64_t first = 20);

struct StreamsQuery {
  std::int64_t first = 20;
  std::optional<std::string> language = "ja";  // sent only when given and not empty
  std::optional<std::string> game_id;
  std::vector<std::string> user_login;  // one user_login per entry
};
// GET streams: other channels' live streams, stored by store_streams with its
// hourly title items.
std::int64_t fetch_streams(store::Db& db, platform::HttpTransport& http, const StreamsQuery& query = {});

struct VideosQuery {
  std::optional<std::string> broadcaster_id;  // default: the own channel
  std::int64_t first = 20;                    // how many videos in all, over pages
  std::string period = "all";
  std::string video_type = "archive";  // "all" sends no type
};
// GET videos, paged until max(1, first) videos are collected; nothing is stored
// unless paging ends cleanly.
std::int64_t fetch_videos(store::Db& db, platform::HttpTransport& http, const VideosQuery& query = {});

// GET channels for the own channel: one snapshot per channel row.
std::int64_t fetch_channel_info(store::Db& db, platform::HttpTransport& http,
                                const std::optional<std::string>& broadcaster_id = std::nullopt);

// GET channels/followers, one page. Returns the number of rows in the page.
std::int64_t fetch_followers(store::Db& db, platform::HttpTransport& http,
                             const std::optional<std::string>& broadcaster_id = std::nullopt,
                             std::int64_t first = 20);

// GET chat/chatters, one page; needs both the broadcaster and the moderator id.
// Returns the number of rows in the page.
std::int64_t fetch_chatters(store::Db& db, platform::HttpTransport& http,
                            const std::optional<std::string>& broadcaster_id = std::nullopt,
                            const std::optional<std::string>& moderator_id = std::nullopt,
                            std::int64_t first = 100);

// GET clips of the last max(1, days) days, every page (first is only the page
// size), then the names of their categories. Returns the number of clips stored.
std::int64_t fetch_clips(store::Db& db, platform::HttpTransport& http,
                         const std::optional<std::string>& broadcaster_id = std::nullopt, std::int64_t first = 20,
                         std::int64_t days = 7);

// ---- storing -------------------------------------------------------------------------

// Top categories in reply order (the rank counts skipped rows too); returns the
// number of categories stored.
std::int64_t store_top_games(store::Db& db, const nlohmann::json& games);

// One snapshot per channel row with a broadcaster_id; returns how many.
std::int64_t store_channel_info(store::Db& db, const nlohmann::json& channels);

// Upserts follower rows; with a total also a follower metric, a snapshot carrying
// `fetch_run_id`, and the hourly "twitch_followers" item. Returns the number of
// rows given.
std::int64_t store_followers(store::Db& db, std::string_view broadcaster_id, const nlohmann::json& followers,
                             std::optional<std::int64_t> total = std::nullopt,
                             const std::optional<std::string>& fetch_run_id = std::nullopt);

// Appends chatter rows; with a total also a chatter metric, a snapshot and the
// hourly "twitch_chatters" item. Returns the number of rows given.
std::int64_t store_chatters(store::Db& db, std::string_view broadcaster_id, const nlohmann::json& chatters,
                            std::optional<std::int64_t> total = std::nullopt);

// Upserts clips (keeping the first insert's broadcaster_id, created_at and source
// columns) and their "twitch_clips" items; returns the number stored.
std::int64_t store_clips(store::Db& db, const nlohmann::json& clips);

// Upserts Twitch categories with a trimmed id and name; returns how many.
std::int64_t store_games(store::Db& db, const nlohmann::json& games);

// Looks up the names of the stored clips' categories that have none yet. Returns
// the number stored, 0 when nothing was missing, -1 after a failed request (which
// stores nothing). Reports through "twitch_game_metadata"; commits.
std::int64_t refresh_clip_game_metadata(store::Db& db, const TwitchClient& client);

struct ChannelSnapshot {
  std::string broadcaster_id;
  std::optional<std::string> broadcaster_login;
  std::optional<std::string> display_name;
  std::optional<std::string> title;
  std::optional<std::string> category;
  std::optional<std::string> category_id;
  std::optional<std::string> language;
  std::optional<std::int64_t> follower_count;
  std::optional<std::int64_t> chatter_count;
  std::optional<std::int64_t> live_viewer_count;
  std::optional<std::string> live_stream_id;
  std::optional<std::string> fetch_run_id;
  std::optional<std::string> captured_at;  // default: now
  nlohmann::json raw = nlohmann::json::object();
};
// Inserts a "twitch_helix" snapshot of the channel and returns its id; does not
// commit.
std::string store_channel_snapshot(store::Db& db, const ChannelSnapshot& snapshot);

}  // namespace corvane::twitch
