#pragma once
// The streamer's Twitch user token: the device authorization grant (RFC 8628), the
// refresh grant, token validation, and the Twitch settings that keep the token and
// what validation tells about it.
#include <array>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/platform/url.h"
#include "corvane/store/db.h"
#include "corvane/twitch/errors.h"

namespace corvane::twitch {

// Paths under the Twitch OAuth base (platform endpoint TWITCH_OAUTH, which ends in
// "/oauth2").
inline constexpr std::string_view DEVICE_PATH = "/device";
inline constexpr std::string_view TOKEN_PATH = "/token";
inline constexpr std::string_view VALIDATE_PATH = "/validate";
std::string device_url();
std::string token_url();
std::string validate_url();

inline constexpr std::string_view DEVICE_GRANT_TYPE = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr std::array<std::string_view, 4> DEFAULT_SCOPES = {
    "user:read:chat", "moderator:read:chatters", "moderator:read:followers", "channel:manage:clips"};
std::vector<std::string> default_scopes();

inline constexpr std::string_view OAUTH_USER_AGENT = "corvane/0.1";
inline constexpr double OAUTH_TIMEOUT_SECONDS = 20;
// What callers use when the device reply gives no (or a zero) interval or lifetime.
inline constexpr double DEFAULT_DEVICE_INTERVAL_SECONDS = 5;
inline constexpr double DEFAULT_DEVICE_EXPIRES_IN_SECONDS = 1800;

inline constexpr std::string_view DEVICE_FLOW_TIMED_OUT = "Device authorization timed out.";
inline constexpr std::string_view TOKEN_WITHOUT_ACCESS_TOKEN = "Token response did not include access_token.";
inline constexpr std::string_view AUTH_FLOW_DEVICE_CODE = "device_code";

// Settings keys of the Twitch connection. The three tokens and the client secret
// are protected settings.
inline constexpr std::string_view TWITCH_CLIENT_ID = "TWITCH_CLIENT_ID";
inline constexpr std::string_view TWITCH_ACCESS_TOKEN = "TWITCH_ACCESS_TOKEN";
inline constexpr std::string_view TWITCH_REFRESH_TOKEN = "TWITCH_REFRESH_TOKEN";
inline constexpr std::string_view TWITCH_CLIENT_SECRET = "TWITCH_CLIENT_SECRET";
inline constexpr std::string_view TWITCH_AUTH_FLOW = "TWITCH_AUTH_FLOW";
inline constexpr std::string_view TWITCH_CLIENT_TYPE = "TWITCH_CLIENT_TYPE";
inline constexpr std::string_view TWITCH_EXPIRES_IN = "TWITCH_EXPIRES_IN";
inline constexpr std::string_view TWITCH_SCOPES = "TWITCH_SCOPES";
inline constexpr std::string_view TWITCH_LOGIN = "TWITCH_LOGIN";
inline constexpr std::string_view TWITCH_USER_ID = "TWITCH_USER_ID";
inline constexpr std::string_view TWITCH_TOKEN_VALIDATED_AT = "TWITCH_TOKEN_VALIDATED_AT";
inline constexpr std::string_view TWITCH_TOKEN_VALIDATION = "TWITCH_TOKEN_VALIDATION";
inline constexpr std::string_view TWITCH_BROADCASTER_ID = "TWITCH_BROADCASTER_ID";
inline constexpr std::string_view TWITCH_MODERATOR_ID = "TWITCH_MODERATOR_ID";

// A POST of `data` form-encoded (UTF-8) with Accept "application/json" and the
// User-Agent "corvane/0.1"; the decoded JSON reply. An error status throws
// AuthError with the reply's JSON `message`, else the whole body; no answer throws
// AuthError with the reason; a success body that is not JSON throws JsonReplyError.
nlohmann::json post_form(platform::HttpTransport& http, const std::string& url, const platform::QueryItems& data);

// A GET with exactly `headers`; an error status throws AuthError "HTTP <code>: <body>".
nlohmann::json get_json(platform::HttpTransport& http, const std::string& url, const platform::HttpHeaders& headers);

// {device_code, user_code, verification_uri, interval, expires_in} as Twitch gives
// them. Empty `scopes` asks for DEFAULT_SCOPES.
nlohmann::json start_device_flow(platform::HttpTransport& http, const std::string& client_id,
                                 const std::vector<std::string>& scopes = default_scopes());

// "public" when the query of `verification_uri` has a `public` value that reads
// "true" in any case, else "confidential".
std::string device_client_type(const nlohmann::json& device_payload);

// Polls the token endpoint, sleeping before each poll (max(1, interval) seconds, 5
// more after every "slow_down") until a token arrives or `expires_in` seconds have
// passed ("Device authorization timed out."). Any other refusal throws at once.
nlohmann::json poll_device_token(platform::HttpTransport& http, const std::string& client_id,
                                 const std::string& device_code, const std::vector<std::string>& scopes,
                                 double interval, double expires_in);

// The refresh grant; `client_secret` is sent only when given and non-empty.
nlohmann::json refresh_device_token(platform::HttpTransport& http, const std::string& client_id,
                                    const std::string& refresh_token,
                                    const std::optional<std::string>& client_secret = std::nullopt);

// {client_id, login, scopes, user_id, expires_in} of the token.
nlohmann::json validate_access_token(platform::HttpTransport& http, const std::string& access_token);

// Writes the token reply (and the validation reply when given and non-empty) into
// the Twitch settings, each write committing by itself. Throws AuthError
// "Token response did not include access_token." before writing anything.
void save_twitch_token(store::Db& db, const std::string& client_id, const nlohmann::json& token_payload,
                       const nlohmann::json& validation_payload = nullptr);

// Raises or refreshes the item "twitch_oauth_device_flow" with the reason; commits.
void record_auth_missing(store::Db& db, std::string_view failure_reason);

}  // namespace corvane::twitch
