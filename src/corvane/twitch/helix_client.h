#pragma once
// The one door to the Twitch Helix API: credentials, token upkeep, the own channel's
// ids, Helix requests and Twitch's duration texts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"
#include "corvane/twitch/errors.h"

namespace corvane::twitch {

inline constexpr double HELIX_TIMEOUT_SECONDS = 20;
// The margin under which the saved token is refreshed before a collection.
inline constexpr double DEFAULT_REFRESH_MARGIN_SECONDS = 300;
// Ten years: a margin that always refreshes (the EventSub listener's forced refresh).
inline constexpr double FORCED_REFRESH_MARGIN_SECONDS = 315360000;

inline constexpr std::string_view TOKEN_REFRESH_DATA_NAME = "twitch_token_refresh";
inline constexpr std::string_view API_CREDENTIALS_DATA_NAME = "twitch_api_credentials";
inline constexpr std::string_view HELIX_SOURCE = "twitch_helix";
inline constexpr std::string_view OAUTH_SOURCE = "twitch_oauth";

// The Helix base address ("https://api.twitch.tv/helix" unless
// CORVANE_ENDPOINT_TWITCH_HELIX points elsewhere), without a trailing "/".
std::string helix_base();

struct TwitchCredentials {
  std::string client_id;
  std::string access_token;
  friend bool operator==(const TwitchCredentials&, const TwitchCredentials&) = default;
};

// Query parameters in order. A JSON array value repeats the key once per element;
// other values are written as text (numbers as written, true as "True", null as
// "None").
using HelixParams = std::vector<std::pair<std::string, nlohmann::json>>;

// A rate limit that resets this close is waited for (once per request) rather
// than reported.
inline constexpr double RATE_LIMIT_WAIT_LIMIT_SECONDS = 60;
// The start of the "twitch_token_refresh" reason when Helix refused the token.
inline constexpr std::string_view TOKEN_REJECTED_PREFIX = "Twitch rejected the saved access token: ";

// What a client does when Twitch refuses its token (HTTP 401): `refresh` gives
// the credentials to retry with once (nothing, or the same token: no retry);
// `rejected` hears of a 401 that stayed, with the error's text. Without hooks a
// 401 is an error like any other.
struct HelixAuthHooks {
  std::function<std::optional<TwitchCredentials>(const TwitchCredentials&)> refresh;
  std::function<void(const std::string& failure)> rejected;
};

class TwitchClient {
 public:
  TwitchClient(TwitchCredentials credentials, platform::HttpTransport& transport, HelixAuthHooks hooks = {})
      : credentials_(std::move(credentials)), transport_(&transport), hooks_(std::move(hooks)) {}

  const TwitchCredentials& credentials() const { return credentials_; }

  // One Helix request to HELIX_BASE/<endpoint without leading slashes>, with the
  // Client-Id and Bearer headers and a 20-second time-out; returns the decoded
  // reply whatever its shape. An error status throws TwitchError "Twitch API HTTP
  // <code>: <body>" (the body on one line, cut), no answer TwitchError "Twitch API
  // request failed: <reason>", a body that is not JSON JsonReplyError. Retried once:
  // a 401 when the hooks give fresh credentials (kept for later requests of this
  // client), and a 429 whose Ratelimit-Reset is at most a minute away, after
  // waiting for it (Ctrl-C ends the wait); a later reset fails with the time it
  // resets, and so does every later request of the process (without being sent)
  // until then, or for a minute at most. A 429 whose reset has passed is
  // reported as Twitch gave it.
  nlohmann::json request(std::string_view endpoint, const HelixParams& params = {},
                         std::string_view method = "GET",
                         const std::optional<nlohmann::json>& json_body = std::nullopt) const;

 private:
  platform::HttpResponse send(std::string_view endpoint, const platform::QueryItems& query, std::string_view method,
                              const std::optional<nlohmann::json>& json_body) const;

  mutable TwitchCredentials credentials_;
  platform::HttpTransport* transport_;
  HelixAuthHooks hooks_;
  mutable bool refresh_spent_ = false;
};

// Raises "twitch_token_refresh" with TOKEN_REJECTED_PREFIX and the failure: Twitch
// refused the saved token even after a forced refresh; commits.
void record_token_rejected(store::Db& db, const std::string& failure);

// Tests only: forgets a rate limit seen earlier in the process.
void reset_rate_limit_for_tests();

// The client of collections and clip operations: on an HTTP 401 it forces one token
// refresh and retries with the new token; a 401 that stays (or a failed refresh)
// raises the "twitch_token_refresh" item that `auth status` shows.
TwitchClient authorized_twitch_client(store::Db& db, platform::HttpTransport& http,
                                      const TwitchCredentials& credentials);

// --- credentials and token upkeep ----------------------------------------------------

// Client id from the environment TWITCH_CLIENT_ID (when set and non-empty), else the
// setting; the access token from the protected setting (environment first).
// Nothing when either is empty. No refresh, no missing-data item.
std::optional<TwitchCredentials> load_credentials(store::Db& db);

// load_credentials, then refresh_credentials_if_needed with the default margin.
// Without credentials raises "twitch_api_credentials" and gives nothing; after a
// failed refresh gives nothing (the refresh has raised "twitch_token_refresh").
std::optional<TwitchCredentials> ensure_credentials_or_missing(store::Db& db, platform::HttpTransport& http);

// The same credentials while more than `min_seconds_left` remain of the saved
// token (or when no refresh token or lifetime is known), new ones after a
// refresh, nothing after a failed refresh.
std::optional<TwitchCredentials> refresh_credentials_if_needed(
    store::Db& db, platform::HttpTransport& http, const TwitchCredentials& credentials,
    double min_seconds_left = DEFAULT_REFRESH_MARGIN_SECONDS);

// --- the own channel -----------------------------------------------------------------

// The given id, else TWITCH_BROADCASTER_ID, else TWITCH_USER_ID; empty counts as absent.
std::optional<std::string> own_broadcaster_id(store::Db& db,
                                              std::optional<std::string_view> broadcaster_id = std::nullopt);
// The given id, else TWITCH_MODERATOR_ID, else TWITCH_USER_ID.
std::optional<std::string> own_moderator_id(store::Db& db,
                                            std::optional<std::string_view> moderator_id = std::nullopt);
// Raises the high missing-data item `data_name` (source "twitch_helix") for an
// unknown own id; commits.
void missing_broadcaster_id(store::Db& db, std::string_view data_name);

// --- small helpers -------------------------------------------------------------------

// max(1, min(first, 100)): the page size Helix list calls accept.
inline std::int64_t bounded_first(std::int64_t first) { return first < 1 ? 1 : (first > 100 ? 100 : first); }

// Twitch duration text ("1h2m3s", "45s", "2m") in whole seconds; nothing for empty
// text or text without any h/m/s unit ("90").
std::optional<std::int64_t> parse_twitch_duration_seconds(std::string_view text);
// As above for a JSON value: only a non-empty string can give a number.
std::optional<std::int64_t> parse_twitch_duration_seconds(const nlohmann::json& value);
inline std::optional<std::int64_t> parse_twitch_duration_seconds(const std::string& text) {
  return parse_twitch_duration_seconds(std::string_view(text));
}
inline std::optional<std::int64_t> parse_twitch_duration_seconds(const char* text) {
  return parse_twitch_duration_seconds(std::string_view(text));
}

}  // namespace corvane::twitch
