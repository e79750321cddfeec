#pragma once
// The EventSub listener: keeps the own channel subscribed to its stream, channel and
// chat events over EventSub's WebSocket transport. It connects, waits for the
// welcome, creates the session's subscriptions through Helix, then reads messages
// until told to stop: notifications are stored raw and projected, revocations
// stored, keepalives counted, reconnect requests followed (the old connection is
// read until the new one is welcomed), and lost connections re-established after
// a short pause with fresh subscriptions. Credentials Twitch refused (a 401 the
// forced refresh did not mend, the channel's authorization revoked) end the run and
// are not tried again until they change.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/clock.h"
#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"
#include "corvane/twitch/errors.h"
#include "corvane/twitch/eventsub_store.h"
#include "corvane/twitch/helix_client.h"

namespace corvane::twitch {

inline constexpr const char* EVENTSUB_USER_AGENT = "corvane/0.1";
inline constexpr double EVENTSUB_REQUEST_TIMEOUT_SECONDS = 20;
inline constexpr double EVENTSUB_CONNECT_TIMEOUT_SECONDS = 20;

struct EventSubSubscriptionSpec {
  const char* type;
  const char* version;
};
// Each with the condition {broadcaster_user_id}.
inline constexpr EventSubSubscriptionSpec DEFAULT_WEBSOCKET_SUBSCRIPTIONS[] = {
    {"stream.online", "1"}, {"stream.offline", "1"}, {"channel.update", "2"}};
// With the condition {broadcaster_user_id, user_id}.
inline constexpr EventSubSubscriptionSpec CHAT_WEBSOCKET_SUBSCRIPTIONS[] = {{"channel.chat.message", "1"}};

// Stop reasons of the summary.
inline constexpr std::string_view STOP_MAX_SECONDS = "max_seconds";
inline constexpr std::string_view STOP_CALLBACK = "callback";
inline constexpr std::string_view STOP_RECONNECT_URL_MISSING = "reconnect_url_missing";
inline constexpr std::string_view STOP_MAX_MESSAGES = "max_messages";
inline constexpr std::string_view STOP_TRANSIENT_RECONNECT_LIMIT = "transient_reconnect_limit";

// Reasons of a lost connection ("socket_error:" and "connect_error:" are followed
// by the failure's text).
inline constexpr std::string_view DISCONNECT_TIMEOUT = "timeout";
inline constexpr std::string_view DISCONNECT_SOCKET_ERROR = "socket_error:";
inline constexpr std::string_view DISCONNECT_READ_CLOSED = "websocket_read_closed";
inline constexpr std::string_view DISCONNECT_CLOSED = "websocket_closed";
inline constexpr std::string_view DISCONNECT_DATABASE_BUSY = "database_busy";
inline constexpr std::string_view DISCONNECT_CONNECT_ERROR = "connect_error:";
// A frame that could not be read as a message; the connection is dropped and made again.
inline constexpr std::string_view DISCONNECT_MALFORMED_MESSAGE = "malformed_message:";

// The EventSub WebSocket endpoint (EVENTSUB_WEBSOCKET_URL): wss, path "/ws", from
// the endpoints table (CORVANE_ENDPOINT_TWITCH_EVENTSUB overrides it).
std::string eventsub_websocket_url();
// The requested keepalive clamped to 10..600.
int clamp_keepalive_seconds(int keepalive_timeout_seconds);
// The start address: the endpoint with keepalive_timeout_seconds=<clamped keepalive>.
std::string eventsub_start_url(int keepalive_timeout_seconds);
// max(15, keepalive + 5), from the requested keepalive, not the clamped one.
double eventsub_read_timeout_seconds(int keepalive_timeout_seconds);
// HELIX_BASE + "/eventsub/subscriptions".
std::string eventsub_subscriptions_url();

// One subscription request body: {type, version, condition (texts), transport
// {method "websocket", session_id}}. An empty session id throws ValueError
// "EventSub websocket session_id is required.".
nlohmann::json subscription_payload(std::string_view subscription_type, std::string_view version,
                                    const nlohmann::json& condition, std::string_view session_id);

// The three default payloads, then the chat one when `include_chat` and a user id
// are given.
std::vector<nlohmann::json> default_subscription_payloads(std::string_view broadcaster_id,
                                                          std::string_view session_id,
                                                          std::optional<std::string_view> user_id = std::nullopt,
                                                          bool include_chat = false);

// The given id, else TWITCH_BROADCASTER_ID, else TWITCH_USER_ID, else nothing.
std::optional<std::string> broadcaster_id_for_eventsub(store::Db& db,
                                                       std::optional<std::string_view> broadcaster_id = std::nullopt);
// The given id, else TWITCH_USER_ID, else nothing.
std::optional<std::string> user_id_for_eventsub_chat(store::Db& db,
                                                     std::optional<std::string_view> user_id = std::nullopt);

// POSTs the payload's canonical JSON to the subscription endpoint; returns Twitch's
// decoded reply. An error status throws EventSubRequestError; no answer throws
// TwitchError "Twitch EventSub request failed: <reason>".
nlohmann::json create_eventsub_subscription(platform::HttpTransport& http, const TwitchCredentials& credentials,
                                            const nlohmann::json& payload);

// True for a store error whose text, lower-cased, holds "database is locked" or
// "database table is locked".
bool is_sqlite_busy_error(const std::exception& error);

// Runs `operation` up to max(1, attempts) times. A busy error before the last
// attempt rolls the connection back, counts a retry and sleeps delay x the
// attempt's number; a busy error on the last attempt, and any other error, pass on.
// Returns (the operation's result, the number of retries).
template <typename F>
auto retry_sqlite_busy(store::Db& db, F&& operation, int attempts = 2, double delay_seconds = 0.05)
    -> std::pair<std::invoke_result_t<F&>, int> {
  const int total = attempts < 1 ? 1 : attempts;
  int retries = 0;
  for (int attempt = 1;; ++attempt) {
    try {
      return {operation(), retries};
    } catch (const std::exception& error) {
      if (attempt >= total || !is_sqlite_busy_error(error)) throw;
    }
    db.rollback();
    ++retries;
    platform::sleep_seconds(delay_seconds * attempt);
  }
}

// However quiet the server, a stop request (Ctrl-C, SIGTERM) is noticed within
// this many seconds, also during the pause before a reconnect.
inline constexpr double LISTENER_STOP_CHECK_SECONDS = 1.0;
// After malformed frames on consecutive connections the pause before the next
// doubles, up to this. The cap stays well below the age at which a capture's
// heartbeat counts as stale (180 s): the live monitor only beats while a
// connection delivers messages.
inline constexpr double LISTENER_MALFORMED_BACKOFF_MAX_SECONDS = 60;

// A notification is applied with this many attempts and this base delay.
inline constexpr int LISTENER_BUSY_ATTEMPTS = 6;
inline constexpr double LISTENER_BUSY_DELAY_SECONDS = 0.1;

// Called for every message (and after a welcome's subscriptions); true stops the
// listener with "callback". `summary` is the live summary.
using EventSubMessageCallback =
    std::function<bool(const std::string& message_type, const nlohmann::json& message, const nlohmann::json& summary)>;
// Called after each applied notification with its projection results.
using EventSubResultsCallback = std::function<bool(const std::vector<ProjectionResult>& results,
                                                   const nlohmann::json& message, const nlohmann::json& summary)>;
// Called for every lost connection, once it is counted, with its disconnect reason.
using EventSubDisconnectCallback = std::function<void(const std::string& reason, const nlohmann::json& summary)>;

struct ListenOptions {
  std::optional<std::string> broadcaster_id;
  std::optional<std::string> user_id;
  bool include_chat = true;
  bool apply = true;                                 // project; else store raw only
  std::optional<std::int64_t> max_messages;          // 0 or absent: no limit
  std::optional<double> max_seconds;                 // 0 or absent: no limit
  int keepalive_timeout_seconds = 30;
  std::string source_name = std::string(EVENTSUB_SOURCE_NAME);
  EventSubMessageCallback on_message;
  EventSubResultsCallback on_results;
  EventSubDisconnectCallback on_disconnect;
  double reconnect_backoff_seconds = 1.0;
  std::optional<std::int64_t> max_transient_reconnects;  // absent: no limit
};

// Runs the listener on the caller's thread until it stops, then rebuilds all stream
// sessions, commits and returns the summary: session_id, subscriptions,
// notifications, stored, applied, keepalives, revocations, reconnect_url,
// reconnects, transient_reconnects, last_disconnect_reason,
// subscription_auth_retries, database_busy_retries, database_busy_disconnects,
// stop_reason. A failure passes to the caller and rebuilds nothing. A stop request
// (platform::interrupt_requested) ends the run with platform::Interrupted within
// LISTENER_STOP_CHECK_SECONDS.
nlohmann::json listen_eventsub_websocket(store::Db& db, platform::HttpTransport& http,
                                         const ListenOptions& options = {});

}  // namespace corvane::twitch
