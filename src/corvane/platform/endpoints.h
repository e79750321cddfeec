#pragma once
// The base addresses of every outside service, in one table with their real
// defaults. Each can be pointed elsewhere with the environment variable
// CORVANE_ENDPOINT_<NAME> (how tests aim the real clients at fakes on 127.0.0.1).
// Callers append the paths their protocols fix to these bases.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

struct EndpointEntry {
  const char* name;           // TWITCH_HELIX, ...
  const char* default_url;    // without a trailing "/"
  const char* description;
};

// Names of the table, to avoid typos at call sites.
namespace endpoints {
inline constexpr std::string_view TWITCH_OAUTH = "TWITCH_OAUTH";
inline constexpr std::string_view TWITCH_HELIX = "TWITCH_HELIX";
inline constexpr std::string_view TWITCH_EVENTSUB = "TWITCH_EVENTSUB";
inline constexpr std::string_view TWITCH_WEB = "TWITCH_WEB";
inline constexpr std::string_view GOOGLE_ACCOUNTS = "GOOGLE_ACCOUNTS";
inline constexpr std::string_view GOOGLE_OAUTH = "GOOGLE_OAUTH";
inline constexpr std::string_view YOUTUBE_DATA = "YOUTUBE_DATA";
inline constexpr std::string_view YOUTUBE_UPLOAD = "YOUTUBE_UPLOAD";
inline constexpr std::string_view YOUTUBE_ANALYTICS = "YOUTUBE_ANALYTICS";
inline constexpr std::string_view YOUTUBE_WEB = "YOUTUBE_WEB";
inline constexpr std::string_view YOUTUBE_FEEDS = "YOUTUBE_FEEDS";
inline constexpr std::string_view TIKTOK_AUTH = "TIKTOK_AUTH";
inline constexpr std::string_view TIKTOK_BROKER = "TIKTOK_BROKER";
inline constexpr std::string_view X_API = "X_API";
inline constexpr std::string_view GOOGLE_NEWS = "GOOGLE_NEWS";
inline constexpr std::string_view OMBREL = "OMBREL";
inline constexpr std::string_view MODEL_HUB = "MODEL_HUB";
}  // namespace endpoints

// The whole table, in a fixed order.
const std::vector<EndpointEntry>& endpoint_table();

// The name's address: the environment override when set and not empty (trailing
// "/" removed), else the default. An unknown name is a programming error and
// throws corvane::Error.
std::string endpoint(std::string_view name);

// The environment variable that overrides `name`: "CORVANE_ENDPOINT_" + name.
std::string endpoint_variable(std::string_view name);

}  // namespace corvane::platform
