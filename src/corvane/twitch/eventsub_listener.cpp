// The listener's connection loop. It runs on the caller's thread with the caller's
// connection; the callbacks run between messages.
#include "corvane/twitch/eventsub_listener.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/http_headers.h"
#include "corvane/platform/interrupt.h"
#include "corvane/store/sessions.h"
#include "corvane/store/values.h"
#include "corvane/twitch/eventsub_websocket.h"
#include "corvane/twitch/reply_text.h"
#include "corvane/twitch/token_refusal.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;

constexpr double kMaxBackoffSeconds = 5.0;
// While the new connection of a reconnect is awaited, it is looked at this often.
constexpr double kSuccessorCheckSeconds = 0.05;
// Message ids remembered for telling a message sent on both connections of a
// reconnect.
constexpr std::size_t kRememberedMessageIds = 4096;

// How reading a connection ended: the listener stopped, the connection was lost
// (the detail is the disconnect reason), or the new connection of a reconnect has
// something to say.
struct ConnectionEnd {
  enum class Kind { stop, transient, successor } kind;
  std::string detail;
};

ConnectionEnd stop(std::string_view reason) { return {ConnectionEnd::Kind::stop, std::string(reason)}; }
ConnectionEnd lost(std::string reason) { return {ConnectionEnd::Kind::transient, std::move(reason)}; }

const json* member(const json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::string message_type_of(const json& message) {
  const json* metadata = member(message, "metadata");
  const json* type = metadata ? member(*metadata, "message_type") : nullptr;
  return type && type->is_string() ? type->get<std::string>() : std::string();
}

// payload.session.<key> as text; "" when missing, empty or not a scalar.
std::string session_field(const json& message, const char* key) {
  const json* payload = member(message, "payload");
  const json* session = payload ? member(*payload, "session") : nullptr;
  const json* value = session ? member(*session, key) : nullptr;
  if (!value || value->is_structured() || !store::json_truthy(*value)) return {};
  return value->is_string() ? value->get<std::string>() : detail::value_text(*value);
}

// A reconnect address comes from the server; only an address on the EventSub
// host we were configured with is followed (any port: the service moves sessions
// between its own servers), so a message cannot send the listener (and its reads)
// to another peer. Both addresses are wss (the parser refuses any other scheme).
void check_reconnect_url(const std::string& url) {
  const WebSocketUrl target = parse_websocket_url(url);
  const WebSocketUrl home = parse_websocket_url(eventsub_websocket_url());
  auto bare = [](std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    return host;
  };
  if (!platform::iequals_ascii(bare(target.host), bare(home.host))) {
    throw TwitchError(fmt::format("EventSub reconnect URL names another host: {}", target.host));
  }
}

void increment(json& summary, const char* key, std::int64_t by = 1) {
  summary[key] = summary[key].get<std::int64_t>() + by;
}

// A pause that a stop request still ends within a second.
void pause_interruptibly(double seconds) {
  const double until = platform::monotonic_seconds() + seconds;
  for (;;) {
    platform::throw_if_interrupted();
    const double left = until - platform::monotonic_seconds();
    if (left <= 0) return;
    platform::sleep_seconds(std::min(left, LISTENER_STOP_CHECK_SECONDS));
  }
}

// The wait after the n-th malformed frame in a row: the usual pause first, then
// doubling from at least a second up to the cap.
double malformed_backoff_seconds(double usual, int streak) {
  if (streak < 2) return usual;
  double wait = std::max(usual, 1.0);
  for (int i = 1; i < streak && wait < LISTENER_MALFORMED_BACKOFF_MAX_SECONDS; ++i) wait *= 2;
  return std::min(wait, LISTENER_MALFORMED_BACKOFF_MAX_SECONDS);
}

class Listener {
 public:
  Listener(store::Db& db, platform::HttpTransport& http, const ListenOptions& options)
      : db_(db), http_(http), options_(options) {
    summary_ = json{
        {"session_id", nullptr},
        {"subscriptions", json::array()},
        {"notifications", 0},
        {"stored", 0},
        {"applied", 0},
        {"keepalives", 0},
        {"revocations", 0},
        {"reconnect_url", nullptr},
        {"reconnects", 0},
        {"transient_reconnects", 0},
        {"last_disconnect_reason", nullptr},
        {"subscription_auth_retries", 0},
        {"database_busy_retries", 0},
        {"database_busy_disconnects", 0},
    };
  }

  json run() {
    auto credentials = ensure_credentials_or_missing(db_, http_);
    if (!credentials) throw TwitchError("Twitch credentials are not available. Run auth status.");
    // Credentials Twitch has refused are not tried again until they change.
    if (const auto refusal = token_refusal(db_)) throw TwitchError(token_refusal_message(*refusal));
    credentials_ = std::move(*credentials);
    auto broadcaster_id = broadcaster_id_for_eventsub(db_, options_.broadcaster_id);
    if (!broadcaster_id) {
      throw TwitchError("No broadcaster id configured. Run auth validate or pass --broadcaster-id.");
    }
    broadcaster_id_ = *broadcaster_id;
    user_id_ = user_id_for_eventsub_chat(db_, options_.user_id);
    const std::string start_url = eventsub_start_url(options_.keepalive_timeout_seconds);
    read_timeout_ = eventsub_read_timeout_seconds(options_.keepalive_timeout_seconds);
    if (options_.max_seconds && *options_.max_seconds != 0) {
      deadline_ = platform::monotonic_seconds() + *options_.max_seconds;
    }

    for (;;) {
      ConnectionEnd end = run_connection(start_url);
      if (end.kind == ConnectionEnd::Kind::stop) {
        summary_["stop_reason"] = end.detail;
        break;
      }
      summary_["last_disconnect_reason"] = end.detail;
      increment(summary_, "transient_reconnects");
      increment(summary_, "reconnects");
      if (options_.on_disconnect) options_.on_disconnect(end.detail, summary_);
      if (options_.max_transient_reconnects &&
          summary_["transient_reconnects"].get<std::int64_t>() > *options_.max_transient_reconnects) {
        summary_["stop_reason"] = STOP_TRANSIENT_RECONNECT_LIMIT;
        break;
      }
      subscribed_ = false;
      if (deadline_passed()) {
        summary_["stop_reason"] = STOP_MAX_SECONDS;
        break;
      }
      double wait = std::min(std::max(0.0, options_.reconnect_backoff_seconds), kMaxBackoffSeconds);
      if (end.detail.starts_with(DISCONNECT_MALFORMED_MESSAGE)) {
        // A server that breaks every connection the same way is not helped by
        // connecting (and subscribing) again every second.
        wait = malformed_backoff_seconds(wait, ++malformed_streak_);
        if (malformed_streak_ == 2 && !backoff_announced_) {
          backoff_announced_ = true;
          std::cerr << "EventSub keeps receiving malformed frames (" << end.detail
                    << "); reconnecting after longer pauses, up to "
                    << static_cast<int>(LISTENER_MALFORMED_BACKOFF_MAX_SECONDS) << " s." << std::endl;
        }
      }
      if (deadline_) wait = std::min(wait, *deadline_ - platform::monotonic_seconds());
      if (wait > 0) pause_interruptibly(wait);
    }
    store::sync_stream_sessions(db_);
    db_.commit();
    return summary_;
  }

 private:
  bool deadline_passed() const { return deadline_ && platform::monotonic_seconds() >= *deadline_; }

  ConnectionEnd run_connection(const std::string& url) {
    std::unique_ptr<EventSubWebSocket> socket;
    try {
      socket = std::make_unique<EventSubWebSocket>(url, EVENTSUB_CONNECT_TIMEOUT_SECONDS);
    } catch (const platform::NetworkError& e) {
      return lost(std::string(DISCONNECT_CONNECT_ERROR) + e.what());
    }
    ++connection_number_;
    try {
      ConnectionEnd end = read_messages(socket);
      successor_.reset();
      return end;
    } catch (const platform::NetworkError& e) {
      successor_.reset();
      return lost(std::string(DISCONNECT_CONNECT_ERROR) + e.what());
    } catch (...) {
      successor_.reset();
      throw;
    }
  }

  bool message_callback(const std::string& type, const json& message) {
    return options_.on_message && options_.on_message(type, message, summary_);
  }

  // The next message, or how the connection ended while waiting for it. A stop
  // request is noticed within a second whatever the server sends. With `other`
  // (the other connection of a reconnect), the wait also ends when that one has
  // something to read (ConnectionEnd::Kind::successor).
  std::variant<json, ConnectionEnd> receive(EventSubWebSocket& socket, EventSubWebSocket* other = nullptr) {
    platform::throw_if_interrupted();
    if (deadline_passed()) return stop(STOP_MAX_SECONDS);
    double timeout = read_timeout_;
    bool bounded_by_deadline = false;
    if (deadline_) {
      const double left = *deadline_ - platform::monotonic_seconds();
      if (left < timeout) {
        timeout = left;
        bounded_by_deadline = true;
      }
    }
    WebSocketWait wait;
    wait.every_seconds = other ? kSuccessorCheckSeconds : LISTENER_STOP_CHECK_SECONDS;
    wait.give_up = [other] {
      platform::throw_if_interrupted();
      return other && other->more_received();
    };
    std::string text;
    try {
      const WebSocketReceipt receipt = socket.receive_text(text, timeout, wait);
      if (receipt == WebSocketReceipt::gave_up) return ConnectionEnd{ConnectionEnd::Kind::successor, {}};
      if (receipt == WebSocketReceipt::closed) return lost(std::string(DISCONNECT_CLOSED));
      return eventsub_message_json(text);
    } catch (const platform::NetworkError& e) {
      if (!e.is_timeout()) return lost(std::string(DISCONNECT_SOCKET_ERROR) + e.what());
      // A read cut short by the deadline is the end of the run, not a lost connection.
      if (bounded_by_deadline) return stop(STOP_MAX_SECONDS);
      return lost(std::string(DISCONNECT_TIMEOUT));
    } catch (const EventSubMalformedMessage& e) {
      // One bad frame is a broken connection, not the end of the run.
      return lost(std::string(DISCONNECT_MALFORMED_MESSAGE) + e.what());
    } catch (const EventSubWebSocketError& e) {
      if (std::strcmp(e.what(), WEBSOCKET_CLOSED_MID_FRAME) == 0) return lost(std::string(DISCONNECT_READ_CLOSED));
      throw;
    }
  }

  ConnectionEnd read_messages(std::unique_ptr<EventSubWebSocket>& socket) {
    held_.reset();
    for (;;) {
      json message;
      if (held_) {
        message = std::move(*held_);
        held_.reset();
      } else {
        auto received = receive(*socket, successor_.get());
        if (auto* end = std::get_if<ConnectionEnd>(&received)) {
          if (end->kind == ConnectionEnd::Kind::stop || !successor_) return *end;
          if (end->kind == ConnectionEnd::Kind::transient) {
            // The old connection went away before the new one spoke.
            switch_to_successor(socket);
            continue;
          }
          // The new connection has something: its welcome, once whole. The old one
          // is read on should it have more first.
          auto first = receive(*successor_, socket.get());
          if (auto* new_end = std::get_if<ConnectionEnd>(&first)) {
            if (new_end->kind == ConnectionEnd::Kind::stop) return *new_end;
            if (new_end->kind == ConnectionEnd::Kind::transient) successor_.reset();  // it failed; stay
            continue;
          }
          // Everything the old connection delivered has been read: it is left now.
          switch_to_successor(socket);
          message = std::move(std::get<json>(first));
        } else {
          message = std::move(std::get<json>(received));
        }
      }
      if (seen_on_earlier_connection(message)) continue;
      if (auto end = handle_message(*socket, std::move(message))) {
        if (end->kind != ConnectionEnd::Kind::stop && successor_) {
          switch_to_successor(socket);
          continue;
        }
        return *end;
      }
    }
  }

  void switch_to_successor(std::unique_ptr<EventSubWebSocket>& socket) {
    socket->close();
    socket = std::move(successor_);
    ++connection_number_;
  }

  // True for a notification or revocation already handled on an earlier connection:
  // around a reconnect the service may send one on both.
  bool seen_on_earlier_connection(const json& message) {
    const std::string type = message_type_of(message);
    if (type != "notification" && type != "revocation") return false;
    const json* metadata = member(message, "metadata");
    const json* id = metadata ? member(*metadata, "message_id") : nullptr;
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return false;
    const std::string& key = id->get_ref<const std::string&>();
    const auto found = seen_ids_.find(key);
    if (found != seen_ids_.end()) return found->second != connection_number_;
    seen_ids_.emplace(key, connection_number_);
    seen_order_.push_back(key);
    if (seen_order_.size() > kRememberedMessageIds) {
      seen_ids_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
    return false;
  }

  std::optional<ConnectionEnd> handle_message(EventSubWebSocket& socket, json message) {
    const std::string type = message_type_of(message);

    if (type == "session_welcome") {
      const std::string session_id = session_field(message, "id");
      if (session_id.empty()) throw TwitchError("EventSub welcome did not include session.id.");
      summary_["session_id"] = session_id;
      if (!subscribed_) subscribe(session_id);
      if (message_callback(type, message)) return stop(STOP_CALLBACK);
      return std::nullopt;
    }
    // The connection works beyond its welcome.
    malformed_streak_ = 0;
    if (message_callback(type, message)) return stop(STOP_CALLBACK);

    if (type == "session_keepalive") {
      increment(summary_, "keepalives");
    } else if (type == "session_reconnect") {
      const std::string reconnect_url = session_field(message, "reconnect_url");
      summary_["reconnect_url"] = reconnect_url.empty() ? json() : json(reconnect_url);
      if (reconnect_url.empty()) return stop(STOP_RECONNECT_URL_MISSING);
      check_reconnect_url(reconnect_url);
      increment(summary_, "reconnects");
      if (successor_) return std::nullopt;  // already moving to a new connection
      // The old connection is read on until the new one is welcomed, so nothing
      // sent on it in the meantime is lost.
      try {
        successor_ = std::make_unique<EventSubWebSocket>(reconnect_url, EVENTSUB_CONNECT_TIMEOUT_SECONDS);
      } catch (const platform::NetworkError& e) {
        return lost(std::string(DISCONNECT_CONNECT_ERROR) + e.what());
      }
    } else if (type == "revocation") {
      increment(summary_, "revocations");
      store_eventsub_messages(db_, {message}, options_.source_name);
      if (revokes_own_authorization(message)) {
        // Every subscription of the channel goes with it, and no refresh brings it back.
        const json& subscription = message["payload"]["subscription"];
        record_token_refusal(db_, credentials_, REFUSAL_REVOKED,
                             fmt::format("EventSub revocation authorization_revoked of {} (subscription {})",
                                         detail::member_text(subscription, "type"),
                                         detail::member_text(subscription, "id")));
        throw TwitchError(token_refusal_message(TokenRefusal{std::string(REFUSAL_REVOKED), {}, {}}));
      }
    } else if (type == "notification") {
      if (options_.apply && is_chat(message)) {
        if (auto end = handle_chat_burst(socket, std::move(message))) return end;
      } else if (auto end = handle_notifications({message})) {
        return end;
      }
    }
    return std::nullopt;
  }

  // An "authorization_revoked" revocation of a subscription of the own channel.
  bool revokes_own_authorization(const json& message) const {
    const json* payload = member(message, "payload");
    const json* subscription = payload ? member(*payload, "subscription") : nullptr;
    if (!subscription || detail::member_text(*subscription, "status") != "authorization_revoked") return false;
    const json* condition = member(*subscription, "condition");
    if (!condition) return false;
    return detail::member_text(*condition, "broadcaster_user_id") == broadcaster_id_ ||
           (user_id_ && detail::member_text(*condition, "user_id") == *user_id_);
  }

  static bool is_chat(const json& message) {
    return message_type_of(message) == "notification" && eventsub_subscription_type(message) == SUBSCRIPTION_CHAT_MESSAGE;
  }

  // Notifications still to be handled before max_messages stops the run.
  std::optional<std::int64_t> notifications_left() const {
    if (!options_.max_messages || *options_.max_messages == 0) return std::nullopt;
    return *options_.max_messages - summary_["notifications"].get<std::int64_t>();
  }

  // Chat comes in bursts: the chat notifications the server has already sent are
  // read at once and applied in one transaction, so a burst costs one commit
  // instead of one per message. Each message's callbacks still run in order; the
  // first other message ends the burst and is handled next, as it would have been.
  std::optional<ConnectionEnd> handle_chat_burst(EventSubWebSocket& socket, json first) {
    constexpr std::size_t kMaxBurst = 256;
    std::vector<json> burst;
    burst.push_back(std::move(first));
    std::optional<ConnectionEnd> ended;
    bool stopped = false;
    const auto left = notifications_left();
    while (burst.size() < kMaxBurst && (!left || static_cast<std::int64_t>(burst.size()) < *left) &&
           socket.more_received()) {
      auto received = receive(socket);
      if (auto* end = std::get_if<ConnectionEnd>(&received)) {
        ended = *end;
        break;
      }
      json next = std::move(std::get<json>(received));
      if (seen_on_earlier_connection(next)) continue;
      if (!is_chat(next)) {
        held_ = std::move(next);
        break;
      }
      if (message_callback("notification", next)) {
        stopped = true;
        break;
      }
      burst.push_back(std::move(next));
    }
    if (auto end = handle_notifications(burst)) return end;
    if (stopped) return stop(STOP_CALLBACK);
    return ended;
  }

  std::optional<ConnectionEnd> handle_notifications(const std::vector<json>& messages) {
    if (options_.apply) {
      std::vector<ProjectionResult> results;
      int retries = 0;
      try {
        std::tie(results, retries) = retry_sqlite_busy(
            db_, [&] { return apply_burst(messages); }, LISTENER_BUSY_ATTEMPTS, LISTENER_BUSY_DELAY_SECONDS);
      } catch (const std::exception& e) {
        if (!is_sqlite_busy_error(e)) throw;
        db_.rollback();
        increment(summary_, "database_busy_disconnects");
        return lost(std::string(DISCONNECT_DATABASE_BUSY));
      }
      increment(summary_, "database_busy_retries", retries);
      const auto applied = std::count_if(results.begin(), results.end(), [](const ProjectionResult& result) {
        const json* status = member(result, "status");
        return status && status->is_string() &&
               (*status == PROJECTION_APPLIED || *status == RESULT_ALREADY_APPLIED);
      });
      increment(summary_, "applied", applied);
      for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::vector<ProjectionResult> own{results.at(i)};
        if (options_.on_results && options_.on_results(own, messages[i], summary_)) return stop(STOP_CALLBACK);
        if (auto end = count_notification()) return end;
      }
    } else {
      increment(summary_, "stored", store_eventsub_messages(db_, messages, options_.source_name));
      if (auto end = count_notification()) return end;
    }
    return std::nullopt;
  }

  // One transaction for the whole burst. When it fails for another reason than a
  // busy store, the messages are applied one by one, so those before the failing
  // one are applied exactly as without the burst and the failure passes on.
  std::vector<ProjectionResult> apply_burst(const std::vector<json>& messages) {
    if (messages.size() == 1) return apply_eventsub_messages(db_, messages, true, options_.source_name);
    try {
      return apply_eventsub_messages(db_, messages, true, options_.source_name);
    } catch (const std::exception& e) {
      if (is_sqlite_busy_error(e)) throw;
    }
    std::vector<ProjectionResult> results;
    for (const json& message : messages) {
      auto one = apply_eventsub_messages(db_, {message}, true, options_.source_name);
      results.insert(results.end(), one.begin(), one.end());
    }
    return results;
  }

  std::optional<ConnectionEnd> count_notification() {
    increment(summary_, "notifications");
    if (options_.max_messages && *options_.max_messages != 0 &&
        summary_["notifications"].get<std::int64_t>() >= *options_.max_messages) {
      return stop(STOP_MAX_MESSAGES);
    }
    return std::nullopt;
  }

  void subscribe(const std::string& session_id) {
    auto credentials = ensure_credentials_or_missing(db_, http_);
    if (!credentials) throw TwitchError("Twitch credentials became unavailable while reconnecting EventSub.");
    credentials_ = *credentials;
    const auto payloads = default_subscription_payloads(
        broadcaster_id_, session_id, user_id_ ? std::optional<std::string_view>(*user_id_) : std::nullopt,
        options_.include_chat);
    for (const json& payload : payloads) {
      json reply;
      try {
        reply = create_eventsub_subscription(http_, credentials_, payload);
      } catch (const EventSubRequestError& e) {
        if (e.status_code() != 401) throw;
        if (refresh_spent_) refuse_token(e.what(), true);
        refresh_spent_ = true;
        summary_["subscription_auth_retries"] = 1;
        auto refreshed = refresh_credentials_if_needed(db_, http_, credentials_, FORCED_REFRESH_MARGIN_SECONDS);
        // The failed refresh has recorded why it failed.
        if (!refreshed) refuse_token(e.what(), false);
        credentials_ = std::move(*refreshed);
        try {
          reply = create_eventsub_subscription(http_, credentials_, payload);
        } catch (const EventSubRequestError& again) {
          if (again.status_code() == 401) refuse_token(again.what(), true);
          throw;
        }
      }
      summary_["subscriptions"].push_back(std::move(reply));
    }
    subscribed_ = true;
  }

  // A 401 that the one forced refresh did not mend: the token is recorded as
  // refused (so nothing retries it until the credentials change) and the listener
  // ends with the line that says what to do.
  [[noreturn]] void refuse_token(const std::string& failure, bool record_item) {
    record_token_refusal(db_, credentials_, REFUSAL_REJECTED, failure);
    if (record_item) record_token_rejected(db_, failure);
    throw TwitchError(token_refusal_message(TokenRefusal{std::string(REFUSAL_REJECTED), failure, {}}));
  }

  store::Db& db_;
  platform::HttpTransport& http_;
  const ListenOptions& options_;
  json summary_;
  std::string broadcaster_id_;
  std::optional<std::string> user_id_;
  double read_timeout_ = 35;
  std::optional<double> deadline_;
  TwitchCredentials credentials_;  // the ones the subscriptions were last made with
  std::optional<json> held_;    // read while gathering a chat burst, handled next
  bool subscribed_ = false;     // for the current session
  bool refresh_spent_ = false;  // one forced refresh per run
  // The new connection of a followed reconnect, until it speaks.
  std::unique_ptr<EventSubWebSocket> successor_;
  std::uint64_t connection_number_ = 0;
  std::unordered_map<std::string, std::uint64_t> seen_ids_;  // message id -> connection
  std::deque<std::string> seen_order_;
  int malformed_streak_ = 0;  // connections in a row lost to a malformed frame
  bool backoff_announced_ = false;
};

}  // namespace

nlohmann::json listen_eventsub_websocket(store::Db& db, platform::HttpTransport& http, const ListenOptions& options) {
  return Listener(db, http, options).run();
}

}  // namespace corvane::twitch
