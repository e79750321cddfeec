/*
 * Talks to Twitch's OAuth endpoints through the HttpTransport it is given and writes the resulting
 * token into the settings. A device login runs start_device_flow, then poll_device_token with the
 * device_code of that reply, then save_twitch_token with the token reply; validate_access_token
 * can supply the validation payload of that last step. Network failures and error statuses both
 * become AuthError, and polling depends on this, since it finds Twitch's "keep waiting" answers in
 * the exception's text. No state is held in memory between calls; what lasts is in the database.
 */
#include "corvane/twitch/oauth.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/endpoints.h"
#include "corvane/platform/outside_text.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/reply_text.h"
#include "corvane/store/values.h"

namespace corvane::twitch {

namespace {

std::string oauth_url(std::string_view path) {
  return platform::endpoint(platform::endpoints::TWITCH_OAUTH) + std::string(path);
}

// OAuth writes a scope list as one space-separated string. The conditional yields a temporary
// vector in both cases, and the range-for keeps it alive for the whole loop.
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes.empty() ? default_scopes() : scopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

// Only NetworkError is translated; other exceptions from the transport pass through unchanged. An
// error status is not an exception here, so the callers still have to test response.ok().
platform::HttpResponse send_or_auth_error(platform::HttpTransport& http, const platform::HttpRequest& request) {
  try {
    return http.send(request);
  } catch (const platform::NetworkError& e) {
    throw AuthError(e.what());
  }
}

}  // namespace

std::string device_url() { return oauth_url(DEVICE_PATH); }
std::string token_url() { return oauth_url(TOKEN_PATH); }
std::string validate_url() { return oauth_url(VALIDATE_PATH); }

std::vector<std::string> default_scopes() { return {DEFAULT_SCOPES.begin(), DEFAULT_SCOPES.end()}; }

nlohmann::json post_form(platform::HttpTransport& http, const std::string& url, const platform::QueryItems& data) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout_seconds = OAUTH_TIMEOUT_SECONDS;
  platform::set_form_body(request, data);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.set("Accept", "application/json");
  request.headers.set("User-Agent", std::string(OAUTH_USER_AGENT));
  platform::HttpResponse response = send_or_auth_error(http, request);
  if (!response.ok()) {
    // The body is repaired before parsing because an error page need not be valid UTF-8, and the
    // text ends up in an exception message.
    std::string body = platform::repair_utf8(response.body);
    if (auto parsed = store::try_json_loads(body); parsed && parsed->is_object()) {
      // member_text gives "" for a missing or falsy message, which leads to the whole body below.
      // A reply such as {"status": 400, "message": "authorization_pending"} throws with that
      // message, the text poll_device_token searches for.
      std::string message = detail::member_text(*parsed, "message");
      if (!message.empty()) throw AuthError(platform::outside_error_text(message));
    }
    throw AuthError(platform::outside_error_text(body));
  }
  return detail::decode_json_reply(response.body);
}

nlohmann::json get_json(platform::HttpTransport& http, const std::string& url, const platform::HttpHeaders& headers) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout_seconds = OAUTH_TIMEOUT_SECONDS;
  request.headers = headers;
  platform::HttpResponse response = send_or_auth_error(http, request);
  if (!response.ok()) {
    // Unlike post_form, the status code is put in front and no JSON message is picked out, so a
    // caller can tell a 401 from a 500 by the text.
    throw AuthError(platform::outside_error_text(fmt::format("HTTP {}: ", response.status), response.body));
  }
  return detail::decode_json_reply(response.body);
}

nlohmann::json start_device_flow(platform::HttpTransport& http, const std::string& client_id,
                                 const std::vector<std::string>& scopes) {
  return post_form(http, device_url(), {{"client_id", client_id}, {"scopes", join_scopes(scopes)}});
}

std::string device_client_type(const nlohmann::json& device_payload) {
  // A missing verification_uri reads as "", which has no '?' and so counts as confidential.
  const std::string uri = detail::member_text(device_payload, "verification_uri");
  const auto query_start = uri.find('?');
  if (query_start == std::string::npos) return "confidential";
  std::string_view query = std::string_view(uri).substr(query_start + 1);
  // Cuts off a fragment: "public=true&x=1#top" becomes "public=true&x=1". Without a '#', find
  // gives npos and substr keeps the whole query.
  query = query.substr(0, query.find('#'));
  // The search goes on past a `public` with another value, so "public=false&public=true" still
  // gives "public".
  for (const auto& [name, value] : platform::parse_query(query)) {
    if (name == "public" && platform::lower(value) == "true") return "public";
  }
  return "confidential";
}

nlohmann::json poll_device_token(platform::HttpTransport& http, const std::string& client_id,
                                 const std::string& device_code, const std::vector<std::string>& scopes,
                                 double interval, double expires_in) {
  // The monotonic clock keeps the deadline right when the system time is changed during the wait.
  // With expires_in of 0 or less the loop is never entered and the timeout is thrown without a
  // request.
  const double deadline = platform::monotonic_seconds() + expires_in;
  double wait = std::max(1.0, interval);
  const platform::QueryItems data = {{"client_id", client_id},
                                     {"scopes", join_scopes(scopes)},
                                     {"device_code", device_code},
                                     {"grant_type", std::string(DEVICE_GRANT_TYPE)}};
  // The deadline is tested before the sleep, not after it. With interval 5 and expires_in 12, and
  // requests that take no time, polls happen at 5, 10 and 15 seconds, and the timeout follows the
  // third.
  while (platform::monotonic_seconds() < deadline) {
    platform::sleep_seconds(wait);
    try {
      return post_form(http, token_url(), data);
    } catch (const AuthError& e) {
      const std::string_view message = e.what();
      if (message.find("authorization_pending") != std::string_view::npos) continue;
      if (message.find("slow_down") != std::string_view::npos) {
        // The longer wait lasts for the rest of the polling: an interval of 5 becomes 10 after one
        // "slow_down" and 15 after a second.
        wait += 5;
        continue;
      }
      throw;
    }
  }
  throw AuthError(std::string(DEVICE_FLOW_TIMED_OUT));
}

nlohmann::json refresh_device_token(platform::HttpTransport& http, const std::string& client_id,
                                    const std::string& refresh_token,
                                    const std::optional<std::string>& client_secret) {
  platform::QueryItems data = {
      {"client_id", client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
  if (client_secret && !client_secret->empty()) data.emplace_back("client_secret", *client_secret);
  return post_form(http, token_url(), data);
}

// A refused token surfaces as the AuthError of get_json, not as an empty reply.
nlohmann::json validate_access_token(platform::HttpTransport& http, const std::string& access_token) {
  return get_json(http, validate_url(), platform::HttpHeaders{{"Authorization", "Bearer " + access_token}});
}

// Fields that the payloads lack leave their settings as they were. A refresh reply without a new
// refresh_token therefore keeps the stored one usable.
void save_twitch_token(store::Db& db, const std::string& client_id, const nlohmann::json& token_payload,
                       const nlohmann::json& validation_payload) {
  const std::string access_token = detail::member_text(token_payload, "access_token");
  // Also catches a payload that is null or not an object, since member_text gives "" for both.
  if (access_token.empty()) throw AuthError(std::string(TOKEN_WITHOUT_ACCESS_TOKEN));

  store::set_setting(db, TWITCH_CLIENT_ID, client_id);
  store::save_setting_secret(db, TWITCH_ACCESS_TOKEN, access_token);
  if (auto flow = detail::member_text(token_payload, "auth_flow"); !flow.empty()) {
    store::set_setting(db, TWITCH_AUTH_FLOW, flow);
  }
  if (auto type = detail::member_text(token_payload, "client_type"); !type.empty()) {
    store::set_setting(db, TWITCH_CLIENT_TYPE, type);
  }
  if (auto refresh = detail::member_text(token_payload, "refresh_token"); !refresh.empty()) {
    store::save_setting_secret(db, TWITCH_REFRESH_TOKEN, refresh);
  }
  // A lifetime of 0 is still a lifetime: stored as "0".
  if (auto it = token_payload.find("expires_in"); it != token_payload.end() && !it->is_null()) {
    store::set_setting(db, TWITCH_EXPIRES_IN, detail::value_text(*it));
  }
  if (auto it = token_payload.find("scope"); it != token_payload.end() && !it->is_null()) {
    // Stored as JSON, so a list of scopes stays a list. An empty list is stored as well, because
    // only a missing or null scope is skipped.
    store::set_setting(db, TWITCH_SCOPES, store::json_dumps(*it));
  }
  // The default null skips this block, so the login, user id and validation time of an earlier
  // validation stay in the settings.
  if (store::json_truthy(validation_payload)) {
    if (auto login = detail::member_text(validation_payload, "login"); !login.empty()) {
      store::set_setting(db, TWITCH_LOGIN, login);
    }
    if (auto user_id = detail::member_text(validation_payload, "user_id"); !user_id.empty()) {
      store::set_setting(db, TWITCH_USER_ID, user_id);
    }
    store::set_setting(db, TWITCH_TOKEN_VALIDATED_AT, store::now_iso());
    store::set_setting(db, TWITCH_TOKEN_VALIDATION, store::json_dumps(validation_payload));
  }
  db.commit();
}

void record_auth_missing(store::Db& db, std::string_view failure_reason) {
  store::MissingOptions options;
  options.possible_workaround = "Register a Twitch app, provide client_id, or use auth twitch with an existing token.";
  options.priority = "high";
  // The fixed key makes repeated failures update one item instead of adding one for each attempt.
  store::upsert_missing(db, "twitch_oauth_device_flow",
                        "Required to fetch authenticated Twitch data and future chat/EventSub signals without "
                        "manual token entry.",
                        "twitch_oauth", failure_reason, options);
}

}  // namespace corvane::twitch
