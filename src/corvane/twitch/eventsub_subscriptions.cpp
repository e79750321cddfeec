// The parts of the EventSub listener that stand without a connection: addresses,
// subscription payloads and requests, and the busy-database retry.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/outside_text.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/twitch/eventsub_listener.h"
#include "corvane/twitch/reply_text.h"

namespace corvane::twitch {

std::string eventsub_websocket_url() { return platform::endpoint(platform::endpoints::TWITCH_EVENTSUB); }

// Values outside 10 to 600 move to the nearer bound: 5 becomes 10 and 900 becomes 600.
int clamp_keepalive_seconds(int keepalive_timeout_seconds) {
  return std::clamp(keepalive_timeout_seconds, 10, 600);
}

std::string eventsub_start_url(int keepalive_timeout_seconds) {
  return platform::build_url(
      eventsub_websocket_url(),
      {{"keepalive_timeout_seconds", std::to_string(clamp_keepalive_seconds(keepalive_timeout_seconds))}});
}

// Waits five seconds longer than the keepalive interval, so a keepalive that is slightly late does
// not end the read, and never less than 15. For example 10 gives 15 and 30 gives 35. The argument
// is used as passed, without the clamp above.
double eventsub_read_timeout_seconds(int keepalive_timeout_seconds) {
  return std::max(15.0, static_cast<double>(keepalive_timeout_seconds) + 5.0);
}

std::string eventsub_subscriptions_url() { return helix_base() + "/eventsub/subscriptions"; }

nlohmann::json subscription_payload(std::string_view subscription_type, std::string_view version,
                                    const nlohmann::json& condition, std::string_view session_id) {
  // A WebSocket subscription is bound to the session named in its transport, so an empty id is
  // refused before any request is built.
  if (session_id.empty()) throw ValueError("EventSub websocket session_id is required.");
  nlohmann::json texts = nlohmann::json::object();
  if (condition.is_object()) {
    // Condition values are sent as strings: text is copied, and anything else goes through
    // value_text. A condition that is not an object gives an empty one.
    for (const auto& [key, value] : condition.items()) {
      texts[key] = value.is_string() ? value.get<std::string>() : detail::value_text(value);
    }
  }
  return nlohmann::json{
      {"type", std::string(subscription_type)},
      {"version", std::string(version)},
      {"condition", std::move(texts)},
      {"transport", {{"method", "websocket"}, {"session_id", std::string(session_id)}}},
  };
}

// The session id is checked by subscription_payload, so an empty one throws ValueError as soon as
// a payload is built. The order is the default list first, then chat.
std::vector<nlohmann::json> default_subscription_payloads(std::string_view broadcaster_id,
                                                          std::string_view session_id,
                                                          std::optional<std::string_view> user_id,
                                                          bool include_chat) {
  std::vector<nlohmann::json> payloads;
  const nlohmann::json condition{{"broadcaster_user_id", std::string(broadcaster_id)}};
  for (const auto& spec : DEFAULT_WEBSOCKET_SUBSCRIPTIONS) {
    payloads.push_back(subscription_payload(spec.type, spec.version, condition, session_id));
  }
  // Chat subscriptions also name the user who reads the chat. Without a user id they are left out,
  // even when `include_chat` is set, and the rest are still returned.
  if (include_chat && user_id && !user_id->empty()) {
    const nlohmann::json chat_condition{{"broadcaster_user_id", std::string(broadcaster_id)},
                                        {"user_id", std::string(*user_id)}};
    for (const auto& spec : CHAT_WEBSOCKET_SUBSCRIPTIONS) {
      payloads.push_back(subscription_payload(spec.type, spec.version, chat_condition, session_id));
    }
  }
  return payloads;
}

std::optional<std::string> broadcaster_id_for_eventsub(store::Db& db, std::optional<std::string_view> broadcaster_id) {
  return own_broadcaster_id(db, broadcaster_id);
}

// The caller's id wins over the stored TWITCH_USER_ID setting. An empty string counts as absent in
// both places, so a returned id is never empty.
std::optional<std::string> user_id_for_eventsub_chat(store::Db& db, std::optional<std::string_view> user_id) {
  if (user_id && !user_id->empty()) return std::string(*user_id);
  auto stored = store::get_setting(db, "TWITCH_USER_ID");
  if (!stored || stored->empty()) return std::nullopt;
  return stored;
}

// Failures come in two kinds: TwitchError when the request got no reply, and EventSubRequestError
// with the HTTP status when Twitch refused it. The second lets a caller decide by status code.
nlohmann::json create_eventsub_subscription(platform::HttpTransport& http, const TwitchCredentials& credentials,
                                            const nlohmann::json& payload) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = eventsub_subscriptions_url();
  request.timeout_seconds = EVENTSUB_REQUEST_TIMEOUT_SECONDS;
  request.headers.add("Client-Id", credentials.client_id);
  request.headers.add("Authorization", "Bearer " + credentials.access_token);
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Accept", "application/json");
  request.headers.add("User-Agent", EVENTSUB_USER_AGENT);
  request.body = store::json_dumps(payload);

  platform::HttpResponse response;
  try {
    response = http.send(request);
  } catch (const platform::NetworkError& e) {
    throw TwitchError(fmt::format("Twitch EventSub request failed: {}", e.what()));
  }
  // The reply body is outside text, so it is passed through outside_error_text with a limit 32
  // characters below the general one.
  if (!response.ok()) throw EventSubRequestError(response.status, platform::outside_error_text(response.body, platform::MAX_ERROR_TEXT_CHARS - 32));
  // Reached only for a successful status; the body is decoded as JSON and handed back.
  return detail::decode_json_reply(response.body);
}

// SQLite words a lock on the database and a lock on a single table differently, and neither phrase
// contains the other, so both are looked for. The text is lower-cased first to make the match
// independent of case.
bool is_sqlite_busy_error(const std::exception& error) {
  if (dynamic_cast<const store::StoreError*>(&error) == nullptr) return false;
  const std::string text = platform::lower(error.what());
  return text.find("database is locked") != std::string::npos ||
         text.find("database table is locked") != std::string::npos;
}

}  // namespace corvane::twitch
