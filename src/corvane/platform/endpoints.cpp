/*
 * Resolves a service's short name to its base address. The name is looked up in a fixed table,
 * then an environment variable built from the name may replace the table's default, and closing
 * slashes are cut so that callers can append paths beginning with "/". The environment is read on
 * each call, so nothing but the table is kept between calls.
 */
#include "corvane/platform/endpoints.h"

#include <cstdlib>

#include <fmt/format.h>

#include "corvane/platform/error.h"

namespace corvane::platform {

// Built once, on the first call, so the returned reference stays good afterwards. Some entries
// share an address, such as YOUTUBE_DATA and YOUTUBE_UPLOAD, yet each can be overridden alone. The
// names must match the constants in the header letter for letter, since the look-up compares text.
const std::vector<EndpointEntry>& endpoint_table() {
  static const std::vector<EndpointEntry> table = {
      {"TWITCH_OAUTH", "https://id.twitch.tv/oauth2",
       "Twitch OAuth: /device, /token and /validate"},
      {"TWITCH_HELIX", "https://api.twitch.tv/helix",
       "Twitch Helix API, including /eventsub/subscriptions"},
      {"TWITCH_EVENTSUB", "wss://eventsub.wss.twitch.tv/ws", "Twitch EventSub WebSocket"},
      {"TWITCH_WEB", "https://www.twitch.tv", "Twitch web site: channel and category pages"},
      {"GOOGLE_ACCOUNTS", "https://accounts.google.com",
       "Google OAuth authorization page: /o/oauth2/v2/auth"},
      {"GOOGLE_OAUTH", "https://oauth2.googleapis.com", "Google OAuth token endpoint: /token"},
      {"YOUTUBE_DATA", "https://www.googleapis.com",
       "YouTube Data API v3: /youtube/v3/videos, /youtube/v3/channels"},
      {"YOUTUBE_UPLOAD", "https://www.googleapis.com",
       "YouTube resumable upload: /upload/youtube/v3/videos"},
      {"YOUTUBE_ANALYTICS", "https://youtubeanalytics.googleapis.com",
       "YouTube Analytics API v2: /v2/reports"},
      {"YOUTUBE_WEB", "https://www.youtube.com", "YouTube watch pages: /watch?v="},
      {"YOUTUBE_FEEDS", "https://www.youtube.com",
       "YouTube channel feeds: /feeds/videos.xml?channel_id="},
      {"TIKTOK_AUTH", "https://www.tiktok.com", "TikTok authorization page: /v2/auth/authorize/"},
      {"TIKTOK_BROKER", "https://tiktok-broker.corvane.app/api/tiktok",
       "TikTok authorization backend (every call a POST to /<endpoint>)"},
      {"X_API", "https://api.x.com/2", "X API v2: /trends/by/woeid/<id>, /news/search"},
      {"GOOGLE_NEWS", "https://news.google.com", "Google News feed search: /rss/search"},
      {"OMBREL", "http://127.0.0.1:17321",
       "Ombrel comment viewer: /api/health and /api/recent"},
      {"MODEL_HUB", "https://huggingface.co",
       "Public model hub: the browser transcriber's speech model, /<model>/resolve/main/..."},
  };
  return table;
}

std::string endpoint_variable(std::string_view name) {
  // Does not check that the name is in the table; endpoint calls it only after a match.
  return "CORVANE_ENDPOINT_" + std::string(name);
}

std::string endpoint(std::string_view name) {
  for (const auto& entry : endpoint_table()) {
    if (name != entry.name) continue;
    const char* override_value = std::getenv(endpoint_variable(name).c_str());
    // An empty variable counts as unset, so it cannot blank out an address.
    std::string value = (override_value != nullptr && *override_value != '\0')
                            ? std::string(override_value)
                            : std::string(entry.default_url);
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
  }
  throw Error(fmt::format("unknown endpoint: {}", name));
}

}  // namespace corvane::platform
