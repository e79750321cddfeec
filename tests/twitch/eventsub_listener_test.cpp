/*
 * Drives the EventSub WebSocket listener against a scripted local TLS server and a queue of canned
 * HTTP replies, then checks its summary, callbacks, database rows and requests. A typical test
 * queues the subscription replies first, because the listener subscribes as soon as it reads a
 * welcome, then hands listen() one script per expected connection. The scripts play the server's
 * side, while listen() runs the listener on the calling thread and returns its summary. The
 * fixture carries the shared state: the server address that scripts build reconnect URLs from, the
 * connection logs, and the number of the last subscription reply. Pauses are measured on the
 * fixture's test clock, so long backoffs cost no real time; only tests about silence or bursts
 * wait for real.
 */
#include "corvane/twitch/eventsub_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/interrupt.h"
#include "corvane/store/json.h"
#include "corvane/twitch/eventsub_store.h"
#include "corvane/twitch/eventsub_websocket.h"
#include "corvane/twitch/token_refusal.h"
#include "support/eventsub_messages.h"
#include "support/fake_tls_server.h"
#include "twitch/auth_fixture.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;
using test::FakeTlsConnection;
using Script = std::function<void(FakeTlsConnection&)>;

// The message id is derived from the session id, so welcomes of different sessions never share an
// id, while two welcomes for the same session do.
json welcome(const std::string& session_id) {
  return {{"metadata", {{"message_id", "w-" + session_id}, {"message_type", "session_welcome"}}},
          {"payload", {{"session", {{"id", session_id}, {"status", "connected"}, {"reconnect_url", nullptr}}}}}};
}
json keepalive() { return {{"metadata", {{"message_id", "k"}, {"message_type", "session_keepalive"}}}, {"payload", json::object()}}; }
// Takes json rather than a string so that a test can also pass nullptr, for a reconnect request
// without an address.
json reconnect(const json& url) {
  return {{"metadata", {{"message_id", "r"}, {"message_type", "session_reconnect"}}},
          {"payload", {{"session", {{"id", "sess-1"}, {"status", "reconnecting"}, {"reconnect_url", url}}}}}};
}
// Carries a subscription_type just as a notification does, so only message_type tells the two
// apart. The tests on raw storage rely on that likeness.
json revocation() {
  return {{"metadata", {{"message_id", "rev-1"}, {"message_type", "revocation"}, {"subscription_type", "stream.online"}}},
          {"payload", {{"subscription", {{"id", "sub-x"}, {"type", "stream.online"}, {"status", "authorization_revoked"}}}}}};
}
// The broadcaster "42" is the one the fixture configures. The message id becomes the event_id of
// the stored event, and the stream id ends up as platform_stream_id in streams.
json online(const std::string& message_id, const std::string& stream_id) {
  return test::eventsub_notification("stream.online", test::online_event("42", stream_id, "2026-01-01T00:00:00Z"),
                                     message_id, "2026-01-01T00:00:01Z");
}
json channel_update(const std::string& message_id) {
  return test::eventsub_notification("channel.update", test::channel_update_event("42", "Title", "Just Chatting"),
                                     message_id, "2026-01-01T00:00:02Z");
}

void send(FakeTlsConnection& c, const json& message) { c.send_frame(OPCODE_TEXT, message.dump()); }

// The script of a connection that sends `messages` and then waits for the client
// to leave.
Script serve(std::vector<json> messages) {
  // Captures by value, because the script runs on the server's side long after this function's
  // parameter is gone.
  return [messages](FakeTlsConnection& c) {
    c.accept_websocket();
    for (const json& m : messages) send(c, m);
    // Holds the connection open until the client leaves, so that it is the listener and not the
    // end of the script that finishes the run.
    c.wait_client_close();
  };
}

// A connection that sends `messages`, then a text frame that is not JSON.
Script breaks_after(std::vector<json> messages) {
  return [messages](FakeTlsConnection& c) {
    c.accept_websocket();
    for (const json& m : messages) send(c, m);
    // The text is valid UTF-8, so the frame gets past that check and fails only when it is parsed
    // as JSON.
    c.send_frame(OPCODE_TEXT, "<html>gateway</html>");
    c.wait_client_close();
  };
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which makes bind pick a free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // In and out parameter of getsockname, which writes the port that bind chose back into address.
  // It has to be read before the socket is closed.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Fixture for the listener tests: a saved login plus the two ids that the subscription conditions
// need. Tests that expect a configuration error delete these settings again.
class ListenerTest : public test::TwitchAuthTest {
 protected:
  ListenerTest() {
    // This token is the one expected later in "Bearer at-1" and the one that must not appear in
    // the stored refusal.
    save_login("at-1");
    set("TWITCH_BROADCASTER_ID", "42");
    set("TWITCH_USER_ID", "7");
  }

  // Twitch's reply to `count` subscription requests.
  void accept_subscriptions(int count) {
    // The number runs on across calls within a test, so the first four replies are sub-1 to sub-4
    // and the next four sub-5 to sub-8. A session takes four replies with chat and three without
    // it.
    for (int i = 0; i < count; ++i) http.enqueue_json(202, {{"data", {{{"id", "sub-" + std::to_string(++replies_)}}}}});
  }

  // Runs the listener against a server whose n-th connection runs scripts[n].
  json listen(std::vector<Script> scripts, const ListenOptions& options = {}) {
    // The server, the environment and the collector live exactly as long as this call. A test can
    // therefore call listen() several times, each time with a fresh server and fresh logs, while
    // db, http and the clock carry on.
    test::FakeTlsServer::Options concurrent;
    concurrent.concurrent = true;  // a reconnect opens the new connection before leaving the old
    test::FakeTlsServer server(
        [&](FakeTlsConnection& c, std::size_t index) {
          // A connection beyond the last script gets no handshake and no messages; it is simply
          // dropped when the handler returns.
          if (index < scripts.size()) scripts[index](c);
        },
        concurrent);
    // Set before the listener starts, because scripts read it while they run to build a reconnect
    // URL on the same host and port.
    base_url = server.url("/ws");
    // Lets the client verify the test server's certificate against the server's own CA file.
    test::ScopedEnv ca("SSL_CERT_FILE", server.ca_file().string());
    test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_EVENTSUB", base_url);
    // Does its work in a destructor so that the logs are gathered whether the listener returns or
    // throws. It is declared last and so destroyed first, while the server is still alive.
    struct Collect {
      test::FakeTlsServer& server;
      std::size_t expected;
      // Refers to the fixture's member, so the logs outlive the server they came from.
      std::vector<test::ConnectionLog>& logs;
      ~Collect() {
        // Waits for as many connections as there are scripts. An empty list waits for none, which
        // is how tests cover runs that fail before connecting.
        server.wait_for_connections(expected);
        logs = server.logs();
        // An error inside a script happens away from the test body, so it is reported here.
        // ADD_FAILURE records the failure without throwing, which matters in a destructor that may
        // run during unwinding.
        for (const auto& e : server.errors()) ADD_FAILURE() << "server script: " << e;
      }
    } collect{server, scripts.size(), logs};
    // The summary is built before collect is destroyed, so gathering the logs cannot change it.
    return listen_eventsub_websocket(db, http, options);
  }

  // The session ids and types of the subscription requests sent, in order.
  std::vector<std::string> subscription_requests() {
    // Gives one line per request, such as "sess-1 stream.online". It covers the whole test, since
    // http keeps its requests across several listen() calls.
    std::vector<std::string> out;
    for (const auto& request : http.requests()) {
      // Token refreshes go through the same http object and are left out here.
      if (request.url.find("/eventsub/subscriptions") == std::string::npos) continue;
      const json body = json::parse(request.body);
      out.push_back(body["transport"]["session_id"].get<std::string>() + " " + body["type"].get<std::string>());
    }
    return out;
  }

  // Runs listen() and returns the message of the expected exception type E. An exception of
  // another type passes through and fails the test, and a run that does not throw gives a text
  // that matches no expected message.
  template <typename E>
  std::string failure(std::vector<Script> scripts, const ListenOptions& options = {}) {
    try {
      listen(std::move(scripts), options);
    } catch (const E& e) {
      return e.what();
    }
    return "(no failure)";
  }

  std::string base_url;
  // Replaced by each listen() call, so it describes the latest run only.
  std::vector<test::ConnectionLog> logs;
  // Number of the last subscription reply queued; it is not reset between runs.
  int replies_ = 0;
};

// The order matters: the listener's requests are compared with this list one by one, and chat
// comes last, so leaving it out keeps the first three.
const std::vector<std::string> kSubscriptionTypes = {"stream.online", "stream.offline", "channel.update",
                                                     "channel.chat.message"};
// Builds the lines that subscription_requests() should give for one complete round of subscribing
// under this session.
std::vector<std::string> subscribed(const std::string& session) {
  std::vector<std::string> out;
  for (const auto& type : kSubscriptionTypes) out.push_back(session + " " + type);
  return out;
}

// Follows one connection from the welcome to the message limit. The server sends three
// notifications with a limit of two, so n-3 must leave no trace in the callbacks or the database.
TEST_F(ListenerTest, WelcomeSubscribesThenNotificationsAreAppliedAndCallbacksSeeTheLiveSummary) {
  accept_subscriptions(4);
  std::vector<std::string> seen;
  std::vector<std::string> results_seen;
  ListenOptions options;
  // The limit counts notifications only. The welcome, the keepalive and the message of an unknown
  // type do not use it up.
  options.max_messages = 2;
  // Records how many subscriptions the summary holds at each message. It is already 4 at the
  // welcome, because the listener subscribes before it calls back.
  options.on_message = [&](const std::string& type, const json&, const json& summary) {
    seen.push_back(type + "@" + std::to_string(summary["subscriptions"].size()));
    return false;
  };
  // Records the notification count as the callback sees it. The count is raised after on_results
  // returns, so n-1 sees 0 and n-2 sees 1.
  options.on_results = [&](const std::vector<ProjectionResult>& results, const json& message, const json& summary) {
    results_seen.push_back(message["metadata"]["message_id"].get<std::string>() + ":" +
                           results.at(0)["status"].get<std::string>() + ":" +
                           std::to_string(summary["notifications"].get<int>()));
    return false;
  };
  // The message of type "odd" has neither a message id nor a payload; it must reach on_message and
  // otherwise be passed over.
  json summary = listen({serve({welcome("sess-1"), keepalive(), {{"metadata", {{"message_type", "odd"}}}},
                                online("n-1", "s-1"), channel_update("n-2"), online("n-3", "s-3")})},
                        options);

  EXPECT_EQ(summary["session_id"], "sess-1");
  EXPECT_EQ(summary["subscriptions"],
            json::array({{{"data", {{{"id", "sub-1"}}}}}, {{"data", {{{"id", "sub-2"}}}}},
                         {{"data", {{{"id", "sub-3"}}}}}, {{"data", {{{"id", "sub-4"}}}}}}));
  EXPECT_EQ(summary["notifications"], 2);
  EXPECT_EQ(summary["applied"], 2);
  // Applied events are counted under "applied" alone; "stored" belongs to runs that do not apply.
  EXPECT_EQ(summary["stored"], 0);
  EXPECT_EQ(summary["keepalives"], 1);
  EXPECT_EQ(summary["reconnects"], 0);
  EXPECT_EQ(summary["transient_reconnects"], 0);
  EXPECT_EQ(summary["last_disconnect_reason"], nullptr);
  EXPECT_EQ(summary["stop_reason"], "max_messages");
  EXPECT_EQ(seen, (std::vector<std::string>{"session_welcome@4", "session_keepalive@4", "odd@4",
                                            "notification@4", "notification@4"}));
  EXPECT_EQ(results_seen, (std::vector<std::string>{"n-1:applied:0", "n-2:applied:1"}));

  EXPECT_EQ(subscription_requests(), subscribed("sess-1"));
  const auto first = http.requests().at(0);
  EXPECT_EQ(first.url, "https://api.twitch.tv/helix/eventsub/subscriptions");
  EXPECT_EQ(first.headers.get("Authorization"), "Bearer at-1");
  // The fourth request is the chat subscription, whose condition names the reading user as well as
  // the broadcaster.
  EXPECT_EQ(json::parse(http.requests().at(3).body)["condition"],
            (json{{"broadcaster_user_id", "42"}, {"user_id", "7"}}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].request.substr(0, logs[0].request.find("\r\n")),
            "GET /ws?keepalive_timeout_seconds=30 HTTP/1.1");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM streams WHERE platform_stream_id = 's-1'").as_int(), 1);
  // Two rows and not three: n-3 was not even stored.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM eventsub_events").as_int(), 2);
  EXPECT_FALSE(db.in_transaction());
}

// Checks where each callback sits in the handling of a message. When on_results asks to stop, the
// event has been applied but not yet counted as a notification, hence applied 1 and notifications
// 0.
TEST_F(ListenerTest, CallbacksStopTheListenerAndAStoppedNotificationIsNotCounted) {
  accept_subscriptions(4);
  ListenOptions options;
  options.on_results = [](const std::vector<ProjectionResult>&, const json&, const json&) { return true; };
  json summary = listen({serve({welcome("sess-1"), online("n-1", "s-1")})}, options);
  EXPECT_EQ(summary["stop_reason"], "callback");
  EXPECT_EQ(summary["notifications"], 0);
  EXPECT_EQ(summary["applied"], 1);

  // Four replies are queued although only three are needed without chat. The one left over at the
  // end shows that no chat subscription was requested.
  accept_subscriptions(4);
  ListenOptions on_welcome;
  on_welcome.include_chat = false;
  std::size_t subscriptions_at_welcome = 0;
  on_welcome.on_message = [&](const std::string&, const json&, const json& live) {
    subscriptions_at_welcome = live["subscriptions"].size();
    return true;
  };
  summary = listen({serve({welcome("sess-2")})}, on_welcome);
  EXPECT_EQ(summary["stop_reason"], "callback");
  EXPECT_EQ(subscriptions_at_welcome, 3u);  // created before the callback, without chat
  EXPECT_EQ(http.pending(), 1u);
}

// The message id also goes into the chat message's own id, so c-1 gives chat-c-1 and each message
// makes its own row.
json chat(const std::string& message_id, const std::string& text = "hi") {
  return test::eventsub_notification("channel.chat.message", test::chat_event("42", "chat-" + message_id, text),
                                     message_id, "2026-01-01T00:00:03Z");
}

// Chat the server has already sent is applied as one burst: every message's
// callbacks still run in order and see their own result, and the first other
// message ends the burst and is handled after it.
TEST_F(ListenerTest, ChatAlreadyReceivedIsAppliedAsOneBurstWithCallbacksInOrder) {
  // Called from inside on_results, so it shows how much of a burst has been written by the time
  // each callback runs.
  const auto chat_rows = [&] { return db.query_value("SELECT count(*) FROM chat_messages").as_int(); };
  struct Case {
    std::optional<std::int64_t> max_messages;
    std::string stop_on_message;  // on_message stops at this message id (the run ends on one or the other)
    // Each entry reads id:status:notifications counted so far:chat rows in the database; a
    // keepalive is entered by name only.
    std::vector<std::string> expected;
    std::int64_t notifications, chat_rows;
  };
  // In the first case c-1 to c-3 are written together, so all three callbacks see 3 rows. The
  // keepalive ends that burst, c-4 makes 4 rows, n-5 adds none as it is not chat, and c-6 makes 5.
  // In the second case the limit of 2 cuts the burst, so c-3 is not written. In the third,
  // on_message stops at c-3 before it is applied, which also leaves 2 rows.
  const std::vector<Case> cases = {
      {6, "",
       {"c-1:applied:0:3", "c-2:applied:1:3", "c-3:applied:2:3", "keepalive", "c-4:applied:3:4", "n-5:applied:4:4",
        "c-6:applied:5:5"},
       6, 5},
      {2, "", {"c-1:applied:0:2", "c-2:applied:1:2"}, 2, 2},
      {std::nullopt, "c-3", {"c-1:applied:0:2", "c-2:applied:1:2"}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_on_message + std::to_string(c.max_messages.value_or(0)));
    // Every case sends the same message ids again, so both tables are emptied; otherwise the
    // messages would be repeats of the previous case's and the row counts would carry over.
    db.execute("DELETE FROM chat_messages");
    db.execute("DELETE FROM eventsub_events");
    db.commit();
    accept_subscriptions(4);
    std::vector<std::string> seen;
    ListenOptions options;
    options.max_messages = c.max_messages;
    options.on_message = [&](const std::string& type, const json& message, const json&) {
      // Lets the whole burst arrive before the first chat is read.
      if (type == "session_welcome") std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (type == "session_keepalive") seen.push_back("keepalive");
      // Only a notification can stop the run here, so the welcome and the keepalive pass whatever
      // id they carry.
      return type == "notification" && message["metadata"]["message_id"] == c.stop_on_message;
    };
    options.on_results = [&](const std::vector<ProjectionResult>& results, const json& message, const json& summary) {
      // Even in a burst each call carries the result of a single message.
      EXPECT_EQ(results.size(), 1u);
      seen.push_back(fmt::format("{}:{}:{}:{}", message["metadata"]["message_id"].get<std::string>(),
                                 results.at(0)["status"].get<std::string>(),
                                 summary["notifications"].get<int>(), chat_rows()));
      return false;
    };
    const json summary = listen({serve({welcome("sess-1"), chat("c-1"), chat("c-2"), chat("c-3"), keepalive(),
                                        chat("c-4"), online("n-5", "s-5"), chat("c-6")})},
                                options);
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(summary["notifications"], c.notifications);
    EXPECT_EQ(summary["applied"], c.notifications);
    EXPECT_EQ(chat_rows(), c.chat_rows);
    EXPECT_FALSE(db.in_transaction());
  }
}

// A message of a burst that cannot be applied leaves those before it applied, as
// one by one would, and the failure reaches the caller.
TEST_F(ListenerTest, AFailingMessageInABurstLeavesTheOnesBeforeItApplied) {
  // RAISE(ABORT) fails the insert with this text and undoes only that statement, so what the same
  // transaction wrote earlier can survive. The text is what the caller is expected to see.
  db.exec_script(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON chat_messages WHEN NEW.body = 'boom'"
      " BEGIN SELECT RAISE(ABORT, 'chat refused'); END");
  db.commit();
  accept_subscriptions(4);
  ListenOptions options;
  options.on_message = [](const std::string& type, const json&, const json&) {
    // Gives all three chats time to arrive during the welcome callback, so that they are read as
    // one burst and not singly.
    if (type == "session_welcome") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return false;
  };
  EXPECT_EQ(failure<std::exception>({serve({welcome("sess-1"), chat("c-1"), chat("c-2", "boom"), chat("c-3")})}, options),
            "chat refused");
  const auto status = [&](const std::string& id) {
    // Reads the state of the raw event, which exists even for a message whose chat row was
    // refused.
    return db.query_value("SELECT projection_status FROM eventsub_events WHERE event_id = ?", {id}).to_json();
  };
  EXPECT_EQ(status("c-1"), "applied");
  EXPECT_EQ(status("c-2"), "error");
  EXPECT_EQ(status("c-3"), "pending");  // kept raw for a later apply
  EXPECT_EQ(db.query_value("SELECT count(*) FROM chat_messages").as_int(), 1);
}

// With apply off, events are only kept. The revocation does not use up the limit of 2, but the
// repeated n-1 does: both deliveries count as notifications although one row is stored.
TEST_F(ListenerTest, WithoutApplyingNotificationsAndRevocationsAreStoredRaw) {
  accept_subscriptions(4);
  ListenOptions options;
  options.apply = false;
  options.max_messages = 2;
  options.source_name = "cli_listen";
  json summary = listen({serve({welcome("sess-1"), revocation(), online("n-1", "s-1"), online("n-1", "s-1")})},
                        options);
  EXPECT_EQ(summary["revocations"], 1);
  EXPECT_EQ(summary["notifications"], 2);
  EXPECT_EQ(summary["stored"], 1);  // the repeated delivery is stored once
  EXPECT_EQ(summary["applied"], 0);
  // The revocation is kept as one, not as a pending event of the revoked type.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM eventsub_events WHERE source_name = 'cli_listen' AND "
                           "projection_status = 'pending'")
                .as_int(),
            1);
  const auto revoked = db.query_one("SELECT subscription_type, subscription_id, event_id, reason, source_name "
                                    "FROM eventsub_revocations");
  ASSERT_TRUE(revoked);
  EXPECT_EQ((*revoked)["subscription_type"].as_text(), "stream.online");
  EXPECT_EQ((*revoked)["subscription_id"].as_text(), "sub-x");
  EXPECT_EQ((*revoked)["event_id"].as_text(), "rev-1");
  EXPECT_EQ((*revoked)["reason"].as_text(), "authorization_revoked");
  EXPECT_EQ((*revoked)["source_name"].as_text(), "cli_listen");
  // Nothing was projected: the stream of n-1 has no row until the stored events are applied below.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM streams").as_int(), 0);

  // Applying what is stored neither projects nor counts the revocation; an older
  // store's revocation among the events is moved to the revocations the same way.
  db.execute("INSERT INTO eventsub_events (id, subscription_type, event_id, payload_json, source_type, source_name, "
             "received_at, projection_status) VALUES ('evt_old', 'stream.online', 'rev-0', ?, 'auto', 'old', "
             "'2025-12-31T00:00:00+00:00', 'pending')",
             {store::json_dumps(json{{"metadata", {{"message_id", "rev-0"}, {"message_type", "revocation"},
                                                   {"subscription_type", "stream.online"}}},
                                     {"payload", {{"subscription", {{"id", "sub-0"}, {"type", "stream.online"}}}}}})});
  db.commit();
  const auto results = apply_stored_eventsub_events(db, {});
  // Two events were pending, n-1 and the inserted rev-0, but only n-1 gives a result, since rev-0
  // is a revocation.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["type"], "stream.online");
  EXPECT_EQ(results[0]["status"], "applied");
  // rev-1 came from the listener and rev-0 was moved out of the events just now.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM eventsub_revocations").as_int(), 2);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM eventsub_events WHERE event_id LIKE 'rev-%'").as_int(), 0);
  // Applying a message list that holds one stores it and reports it as a revocation.
  const auto listed = apply_eventsub_messages(db, {revocation()}, true, "file");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "revocation");
}

// A requested reconnect keeps the session and its subscriptions, so the second welcome must not
// cause requests. Only four replies are queued for the two connections.
TEST_F(ListenerTest, ReconnectRequestIsFollowedWithoutNewSubscriptions) {
  accept_subscriptions(4);
  ListenOptions options;
  options.max_messages = 1;
  std::string reconnect_url;
  json summary = listen({[&](FakeTlsConnection& c) {
                           c.accept_websocket();
                           send(c, welcome("sess-1"));
                           // Has to be built inside the script, because the server's port is known
                           // only once listen() has started it.
                           reconnect_url = base_url + "?reconnect=abc";
                           send(c, reconnect(reconnect_url));
                           c.wait_client_close();
                         },
                         serve({welcome("sess-1"), online("n-1", "s-1")})},
                        options);
  EXPECT_EQ(summary["reconnect_url"], reconnect_url);
  // A reconnect that the server asked for counts as a reconnect but not as a lost connection.
  EXPECT_EQ(summary["reconnects"], 1);
  EXPECT_EQ(summary["transient_reconnects"], 0);
  EXPECT_EQ(summary["subscriptions"].size(), 4u);
  EXPECT_EQ(summary["notifications"], 1);
  EXPECT_EQ(subscription_requests(), subscribed("sess-1"));
  ASSERT_EQ(logs.size(), 2u);
  // The given address is used as it stands, without the keepalive parameter that the start address
  // gets.
  EXPECT_EQ(logs[1].request.substr(0, logs[1].request.find("\r\n")), "GET /ws?reconnect=abc HTTP/1.1");
}

// Two promises fix the order between the scripts: the new connection is opened, then m-2 to m-4 go
// out on the old one, and only then is the new one welcomed. A listener that left the old
// connection early would miss those messages.
TEST_F(ListenerTest, AReconnectReadsTheOldConnectionUntilTheNewOneIsWelcomed) {
  accept_subscriptions(4);
  std::promise<void> new_connected, old_done;
  std::string reconnect_url;
  int old_close = 0;
  ListenOptions options;
  // Also checks that the repeated m-4 is not counted. If it were, it would be the fifth
  // notification and the run would stop before m-5.
  options.max_messages = 5;
  std::vector<std::string> seen;
  options.on_message = [&](const std::string& type, const json& message, const json&) {
    if (type == "notification") seen.push_back(message["metadata"]["message_id"].get<std::string>());
    return false;
  };
  json summary = listen({[&](FakeTlsConnection& c) {
                           c.accept_websocket();
                           send(c, welcome("sess-1"));
                           send(c, chat("m-1"));
                           reconnect_url = base_url + "?reconnect=abc";
                           send(c, reconnect(reconnect_url));
                           // The time limit keeps the test from hanging if the listener never
                           // opens the second connection.
                           new_connected.get_future().wait_for(std::chrono::seconds(5));
                           // Sent on the old connection after the reconnect message.
                           send(c, chat("m-2"));
                           send(c, channel_update("m-3"));
                           send(c, chat("m-4"));
                           old_done.set_value();
                           // The client's next frame on the old connection, which should be its
                           // close once the new one has taken over.
                           old_close = c.read_frame().opcode;
                         },
                         [&](FakeTlsConnection& c) {
                           c.accept_websocket();
                           // Set after the handshake but before the welcome, which opens the gap
                           // in which the old connection must still be read.
                           new_connected.set_value();
                           old_done.get_future().wait_for(std::chrono::seconds(5));
                           send(c, welcome("sess-1"));
                           send(c, chat("m-4"));  // also sent on the old one
                           send(c, chat("m-5"));
                           c.wait_client_close();
                         }},
                        options);
  EXPECT_EQ(seen, (std::vector<std::string>{"m-1", "m-2", "m-3", "m-4", "m-5"}));
  EXPECT_EQ(summary["notifications"], 5);
  EXPECT_EQ(summary["stop_reason"], "max_messages");
  EXPECT_EQ(summary["reconnects"], 1);
  EXPECT_EQ(summary["transient_reconnects"], 0);
  EXPECT_EQ(subscription_requests(), subscribed("sess-1"));
  // Six notifications were sent, and the repeated m-4 shares one row with its first delivery.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM eventsub_events").as_int(), 5);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].request.substr(0, logs[1].request.find("\r\n")), "GET /ws?reconnect=abc HTTP/1.1");
  EXPECT_EQ(old_close, OPCODE_CLOSE);  // and closed by the client
}

// Covers what the listener accepts as a reconnect address. A missing one ends the run with a stop
// reason, while another host or another scheme throws.
TEST_F(ListenerTest, ReconnectAddressMustBeOnTheEventSubHost) {
  accept_subscriptions(4);
  json summary = listen({serve({welcome("sess-1"), reconnect(nullptr)})});
  EXPECT_EQ(summary["stop_reason"], "reconnect_url_missing");
  EXPECT_EQ(summary["reconnect_url"], nullptr);

  for (const std::string& url : {std::string("wss://eventsub.example/ws"), std::string("wss://127.0.0.1/ws"),
                                 std::string("wss://localhost.example/ws")}) {
    accept_subscriptions(4);
    // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
    // the message varies with the URL.
    EXPECT_EQ(failure<TwitchError>({serve({welcome("sess-1"), reconnect(url)})}).rfind(
                  "EventSub reconnect URL names another host:", 0),
              0u)
        << url;
  }
  accept_subscriptions(4);
  // The host is right here, so it is the scheme alone that is refused, with a different exception
  // type.
  EXPECT_EQ(failure<ValueError>({serve({welcome("sess-1"), reconnect("ws://localhost/ws")})}),
            "EventSub WebSocket URL must use wss://");

  // The same host on another port (in any letter case) is followed.
  for (const char* host : {"localhost", "LocalHost"}) {
    accept_subscriptions(4);
    // Nothing listens on that port, so the connect error shows that the listener did try the new
    // address.
    const std::string other_port = std::string("wss://") + host + ":" + std::to_string(closed_port()) + "/ws";
    ListenOptions options;
    // With a limit of 0 the first failed connect ends the run instead of leading back to the start
    // address.
    options.max_transient_reconnects = 0;
    json followed = listen({serve({welcome("sess-1"), reconnect(other_port)})}, options);
    EXPECT_EQ(followed["reconnect_url"], other_port);
    // One for the server's request and one for the connection that failed.
    EXPECT_EQ(followed["reconnects"], 2);
    EXPECT_EQ(followed["stop_reason"], "transient_reconnect_limit");
    EXPECT_EQ(followed["last_disconnect_reason"].get<std::string>().rfind("connect_error:", 0), 0u)
        << followed["last_disconnect_reason"];
  }
}

// Each kind of bad frame must lose only its connection: the listener reconnects, subscribes again
// and gives the cause as last_disconnect_reason.
TEST_F(ListenerTest, AMalformedFrameIsALostConnection) {
  const Script not_json = breaks_after({welcome("sess-1")});
  const Script not_utf8 = [](FakeTlsConnection& c) {
    c.accept_websocket();
    send(c, welcome("sess-2"));
    // The byte 0xff cannot occur in UTF-8, so this frame is turned down for its encoding before
    // its JSON matters.
    c.send_frame(OPCODE_TEXT, "{\"a\":\"\xff\"}");
    c.wait_client_close();
  };
  const Script oversized = [](FakeTlsConnection& c) {
    c.accept_websocket();
    send(c, welcome("sess-3"));
    // The header of a frame one byte over the limit; the client leaves before its payload.
    std::string header = "\x81\x7f";
    // The two header bytes mean a final text frame whose length follows in 64 bits. The limit plus
    // one is 16777217, the number expected in the reason.
    const std::uint64_t length = MAX_WEBSOCKET_FRAME_BYTES + 1;
    // Writes the length with the highest byte first, as WebSocket requires: 16777217 is
    // 0x01000001, giving 00 00 00 00 01 00 00 01.
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
    c.send(header);
    c.wait_client_close();
  };
  std::vector<json> reasons;
  ListenOptions options;
  options.max_messages = 1;
  options.on_message = [&](const std::string& type, const json&, const json& summary) {
    // At each welcome the summary still names the loss before it, so entry n belongs to the
    // connection that script n-1 broke.
    if (type == "session_welcome") reasons.push_back(summary["last_disconnect_reason"]);
    return false;
  };
  // Four connections with four subscriptions each, since every lost connection means a new
  // session.
  accept_subscriptions(16);
  json summary = listen({not_json, not_utf8, oversized, serve({welcome("sess-4"), online("n-1", "s-1")})}, options);
  EXPECT_EQ(summary["stop_reason"], "max_messages");
  EXPECT_EQ(summary["transient_reconnects"], 3);
  EXPECT_EQ(summary["applied"], 1);
  EXPECT_EQ(summary["subscriptions"].size(), 16u);  // subscribed again after each loss
  ASSERT_EQ(reasons.size(), 4u);
  EXPECT_EQ(reasons[1], "malformed_message:EventSub WebSocket message is not valid JSON.");
  EXPECT_EQ(reasons[2], "malformed_message:WebSocket text message is not valid UTF-8.");
  EXPECT_EQ(reasons[3].get<std::string>().rfind("malformed_message:WebSocket frame of 16777217 bytes", 0), 0u)
      << reasons[3];

  // Bad frames count against the limit of lost connections like any other loss.
  accept_subscriptions(8);
  // A limit of 1 allows one loss. The second one ends the run and is itself counted, which gives
  // 2.
  options.max_transient_reconnects = 1;
  options.on_message = nullptr;
  json limited = listen({not_json, not_json}, options);
  EXPECT_EQ(limited["stop_reason"], "transient_reconnect_limit");
  EXPECT_EQ(limited["transient_reconnects"], 2);
}

TEST_F(ListenerTest, MalformedFramesOnConnectionAfterConnectionLengthenThePauseAndSaySoOnce) {
  const Script bad = breaks_after({welcome("sess-bad")});
  // The keepalive after the welcome is what makes this a working connection. A welcome alone does
  // not shorten the pause again, as the eight connections before it show.
  const Script working_then_bad = breaks_after({welcome("sess-ok"), keepalive()});
  // Eight bad connections, one that worked before its bad frame, one more bad one.
  std::vector<Script> scripts(8, bad);
  scripts.push_back(working_then_bad);
  scripts.push_back(bad);
  scripts.push_back(serve({welcome("sess-last"), online("n-1", "s-1")}));
  // Eleven connections with four subscriptions each, 44 replies in all.
  accept_subscriptions(4 * static_cast<int>(scripts.size()));
  ListenOptions options;
  options.max_messages = 1;
  // The pauses add up to 186 seconds, which pass on the test clock only.
  const double before = clock.monotonic();
  // The whole of stderr is compared below, so a second notice would fail the test, even one from
  // the bad connection after the working one.
  testing::internal::CaptureStderr();
  json summary = listen(scripts, options);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(summary["stop_reason"], "max_messages");
  EXPECT_EQ(summary["transient_reconnects"], 10);
  // 1, 2, 4 ... 32, then the cap of 60 twice; after the working connection 1, 2 again.
  EXPECT_NEAR(clock.monotonic() - before, 1 + 2 + 4 + 8 + 16 + 32 + 60 + 60 + 1 + 2, 1e-6);
  EXPECT_EQ(said,
            "EventSub keeps receiving malformed frames (malformed_message:EventSub WebSocket message is not valid "
            "JSON.); reconnecting after longer pauses, up to 60 s.\n");
}

TEST_F(ListenerTest, AStopRequestIsNoticedWithinASecondOfSilence) {
  accept_subscriptions(4);
  // Set on the listener's thread and polled on this one, hence atomic.
  std::atomic<bool> welcomed = false;
  ListenOptions options;
  options.max_transient_reconnects = 0;
  options.on_message = [&](const std::string& type, const json&, const json&) {
    if (type == "session_welcome") welcomed = true;
    return false;
  };
  // The server says nothing after its welcome: no keepalive, no ping.
  int closing = 0;
  // The listener blocks, so it runs on a thread of its own; the future carries its exception back
  // to run.get().
  auto run = std::async(std::launch::async, [&] {
    listen({[&](FakeTlsConnection& c) {
             c.accept_websocket();
             send(c, welcome("sess-1"));
             closing = c.read_frame().opcode;
           }},
           options);
  });
  while (!welcomed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Gives the listener time to get from the welcome callback into its waiting read, the state this
  // test is about.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Real time, because the test clock does not move while the listener waits on the socket.
  const auto asked = std::chrono::steady_clock::now();
  platform::request_interrupt();
  EXPECT_THROW(run.get(), platform::Interrupted);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 1.5);
  // The request is process-wide state and would stop the listener in later tests too.
  platform::reset_interrupt_for_tests();
  EXPECT_EQ(closing, OPCODE_CLOSE);  // the socket was closed on the way out
}

// Ends three connections in three ways, with a close frame, a frame cut short and a reset, and
// expects a separate reason for each but the same recovery.
TEST_F(ListenerTest, LostConnectionsReconnectAfterAPauseAndSubscribeAgain) {
  accept_subscriptions(16);
  ListenOptions options;
  options.max_messages = 1;
  options.reconnect_backoff_seconds = 10;
  std::vector<json> reasons_at_welcome;
  options.on_message = [&](const std::string& type, const json&, const json& summary) {
    if (type == "session_welcome") reasons_at_welcome.push_back(summary["last_disconnect_reason"]);
    return false;
  };
  const double before = clock.monotonic();
  json summary = listen({[](FakeTlsConnection& c) {
                           c.accept_websocket();
                           send(c, welcome("sess-1"));
                           c.send_frame(OPCODE_CLOSE, "");
                           // Waiting for the answer gets the client's close frame into the log
                           // that is checked below.
                           c.read_frame();  // the client's answer
                         },
                         [](FakeTlsConnection& c) {
                           c.accept_websocket();
                           send(c, welcome("sess-2"));
                           // The header announces a length in two bytes but only one of them is
                           // sent, so the connection ends in the middle of a frame.
                           c.send(std::string("\x81\x7e\x01", 3));  // a frame cut short
                           c.close();
                         },
                         [](FakeTlsConnection& c) {
                           c.accept_websocket();
                           send(c, welcome("sess-3"));
                           c.send_frame(OPCODE_PING, "p");
                           c.read_frame();  // the pong: the welcome has been read
                           c.reset();
                         },
                         serve({welcome("sess-4"), online("n-1", "s-1")})},
                        options);
  EXPECT_EQ(summary["transient_reconnects"], 3);
  // Reconnects after a loss are counted here as well, so without a requested one both counters
  // agree.
  EXPECT_EQ(summary["reconnects"], 3);
  ASSERT_EQ(reasons_at_welcome.size(), 4u);
  EXPECT_EQ(reasons_at_welcome[0], nullptr);
  EXPECT_EQ(reasons_at_welcome[1], "websocket_closed");
  EXPECT_EQ(reasons_at_welcome[2], "websocket_read_closed");
  EXPECT_EQ(reasons_at_welcome[3].get<std::string>().rfind("socket_error:", 0), 0u) << reasons_at_welcome[3];
  // The reason stays in the summary although the connection after it worked.
  EXPECT_EQ(summary["last_disconnect_reason"], reasons_at_welcome[3]);
  EXPECT_EQ(summary["session_id"], "sess-4");
  EXPECT_EQ(summary["subscriptions"].size(), 16u);
  std::vector<std::string> expected;
  // Each loss starts a new session, so the complete set of subscriptions is requested once under
  // each id.
  for (const char* session : {"sess-1", "sess-2", "sess-3", "sess-4"}) {
    for (const auto& line : subscribed(session)) expected.push_back(line);
  }
  EXPECT_EQ(subscription_requests(), expected);
  EXPECT_NEAR(clock.monotonic() - before, 15.0, 1e-6);  // three pauses, each cut to 5 seconds
  ASSERT_GE(logs.size(), 1u);
  ASSERT_FALSE(logs[0].frames.empty());
  EXPECT_EQ(logs[0].frames[0].opcode, OPCODE_CLOSE);
  // WebSocket requires frames from a client to be masked, the close frame included.
  EXPECT_TRUE(logs[0].frames[0].masked);
  // Every connection after a loss starts again at the start address.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[3].request.substr(0, logs[2].request.find("\r\n")), "GET /ws?keepalive_timeout_seconds=30 HTTP/1.1");
}

TEST_F(ListenerTest, RefusedConnectionsAreTransientUntilTheLimit) {
  struct Case {
    double backoff;
    double waited;
  };
  // A limit of 2 means three losses with a pause after the first two. A backoff of 2.5 gives 5
  // seconds in total, 10 is cut to 5 per pause and gives 10, and -1 counts as no pause. Unlike
  // malformed frames, refused connections do not lengthen the pause.
  for (const Case c : {Case{0, 0}, Case{10, 10}, Case{-1, 0}, Case{2.5, 5}}) {
    SCOPED_TRACE(c.backoff);
    // There is no server here, so the listener is called directly with an address that refuses
    // connections.
    test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_EVENTSUB",
                             "wss://127.0.0.1:" + std::to_string(closed_port()) + "/ws");
    ListenOptions options;
    options.max_transient_reconnects = 2;
    options.reconnect_backoff_seconds = c.backoff;
    const double before = clock.monotonic();
    json summary = listen_eventsub_websocket(db, http, options);
    EXPECT_EQ(summary["stop_reason"], "transient_reconnect_limit");
    EXPECT_EQ(summary["transient_reconnects"], 3);
    EXPECT_EQ(summary["reconnects"], 3);
    EXPECT_EQ(summary["session_id"], nullptr);
    EXPECT_EQ(summary["last_disconnect_reason"].get<std::string>().rfind("connect_error:", 0), 0u);
    EXPECT_NEAR(clock.monotonic() - before, c.waited, 1e-6);  // no pause after the last loss
  }
  // Without a welcome there is no session to subscribe, so no reply had to be queued.
  EXPECT_TRUE(http.requests().empty());
}

// Expected whenever the token remains refused: after a useless refresh, after a failed refresh,
// and at the start of a later run with the same token.
const std::string kRejected =
    "Twitch credentials were rejected (HTTP 401) and a refresh did not mend them; authorize again. Run auth status.";

// The queued replies are used in order: the 401 and the four acceptances serve sess-1, and the
// last 401 meets the first request of sess-2.
TEST_F(ListenerTest, OneForcedRefreshPerRunAfterA401) {
  // No refresh token: the refresh gives the same credentials, and the request is
  // sent once more with them.
  http.enqueue_json(401, {{"error", "Unauthorized"}});
  accept_subscriptions(4);
  http.enqueue_json(401, {{"error", "Unauthorized"}});
  json retries_after_first = nullptr;
  ListenOptions options;
  options.on_message = [&](const std::string& type, const json&, const json& summary) {
    if (type == "session_welcome") retries_after_first = summary["subscription_auth_retries"];
    return false;
  };
  // A second 401 in the run, after a reconnect, is one the refresh did not mend.
  EXPECT_EQ(failure<TwitchError>({[](FakeTlsConnection& c) {
                                    c.accept_websocket();
                                    send(c, welcome("sess-1"));
                                    c.send_frame(OPCODE_CLOSE, "");
                                    c.read_frame();
                                  },
                                  serve({welcome("sess-2")})},
                                 options),
            kRejected);
  EXPECT_EQ(retries_after_first, 1);
  // sess-1 asks for stream.online twice because of its one retry. sess-2 asks once and fails,
  // since the run has already used its refresh.
  std::vector<std::string> expected = {"sess-1 stream.online"};
  for (const auto& line : subscribed("sess-1")) expected.push_back(line);
  expected.push_back("sess-2 stream.online");
  EXPECT_EQ(subscription_requests(), expected);
}

// A refusal is remembered in the database and tied to the token it was given for, so it outlasts
// the run but not a change of credentials.
TEST_F(ListenerTest, ATokenTwitchKeepsRefusingIsNotTriedAgainUntilTheCredentialsChange) {
  // Refused, and refused again after the refresh (which had no refresh token to use).
  http.enqueue_json(401, {{"error", "Unauthorized"}, {"status", 401}});
  http.enqueue_json(401, {{"error", "Unauthorized"}, {"status", 401}});
  EXPECT_EQ(failure<TwitchError>({serve({welcome("sess-1")})}), kRejected);
  const auto refusal = token_refusal(db);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->kind, "rejected");
  EXPECT_EQ(refusal->detail, R"(Twitch EventSub HTTP 401: {"error":"Unauthorized","status":401})");
  EXPECT_EQ(missing("twitch_token_refresh", "twitch_oauth")["failure_reason"],
            R"(Twitch rejected the saved access token: Twitch EventSub HTTP 401: {"error":"Unauthorized","status":401})");
  // The token is digested, never kept.
  EXPECT_EQ(setting("TWITCH_TOKEN_REFUSAL")->find("at-1"), std::string::npos);

  // The next run fails at once: no connection, no request.
  const std::size_t requests = http.requests().size();
  // The script list is empty, so listen() waits for no connection, and the logs it leaves behind
  // show whether one was made.
  EXPECT_EQ(failure<TwitchError>({}), kRejected);
  EXPECT_EQ(http.requests().size(), requests);
  EXPECT_TRUE(logs.empty());

  // A token from the environment is other credentials, and so is a new login.
  for (const char* how : {"environment", "login"}) {
    SCOPED_TRACE(how);
    // Optional so that the variable is set only in the environment case; it goes at the end of
    // that pass, before the login case begins.
    std::optional<test::ScopedEnv> env;
    if (std::string(how) == "environment") {
      env.emplace("TWITCH_ACCESS_TOKEN", "at-env");
    } else {
      save_login("at-2");
    }
    // The earlier refusal is no longer reported, because it belongs to a token that is not the
    // current one.
    EXPECT_EQ(token_refusal(db), std::nullopt);
    accept_subscriptions(4);
    ListenOptions options;
    options.on_message = [](const std::string&, const json&, const json&) { return true; };
    EXPECT_EQ(listen({serve({welcome("sess-2")})}, options)["subscriptions"].size(), 4u);
  }
}

TEST_F(ListenerTest, ForcedRefreshServesTheRetryAndTheRemainingSubscriptions) {
  // With a refresh token saved, the forced refresh really sends a request, unlike in the tests
  // above.
  store::save_setting_secret(db, "TWITCH_REFRESH_TOKEN", "rt-1");
  set("TWITCH_TOKEN_VALIDATED_AT", "2026-01-01T00:00:00+00:00");
  set("TWITCH_EXPIRES_IN", "14400");
  // The first subscription is accepted with the old token and the second meets the 401. Then come
  // the replies to the refresh and to the check of the new token, and the last three serve the
  // retry and the two remaining types.
  accept_subscriptions(1);
  http.enqueue_json(401, {{"error", "Unauthorized"}});
  http.enqueue_json(200, {{"access_token", "at-2"}, {"refresh_token", "rt-2"}, {"expires_in", 14400}});
  http.enqueue_json(200, {{"client_id", "cid"}, {"login", "me"}, {"user_id", "7"}, {"expires_in", 14400}});
  accept_subscriptions(3);
  ListenOptions options;
  options.on_message = [](const std::string&, const json&, const json&) { return true; };
  json summary = listen({serve({welcome("sess-1")})}, options);
  EXPECT_EQ(summary["subscription_auth_retries"], 1);
  EXPECT_EQ(summary["subscriptions"].size(), 4u);
  std::vector<std::string> tokens;
  for (const auto& request : http.requests()) {
    if (request.url.find("/eventsub/subscriptions") != std::string::npos) {
      tokens.push_back(request.headers.get("Authorization").value_or(""));
    }
  }
  // Five requests for four subscriptions: only the refused one is repeated, and the one accepted
  // under at-1 is not made again.
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer at-1", "Bearer at-1", "Bearer at-2", "Bearer at-2",
                                              "Bearer at-2"}));

  // A refresh that fails ends the listener, the token refused; the item keeps the
  // refresh's own reason.
  store::save_setting_secret(db, "TWITCH_REFRESH_TOKEN", "rt-2");
  set("TWITCH_TOKEN_VALIDATED_AT", "2026-01-01T00:00:00+00:00");
  http.enqueue_json(401, {{"error", "Unauthorized"}});
  http.enqueue_json(400, {{"status", 400}, {"message", "Invalid refresh token"}});
  EXPECT_EQ(failure<TwitchError>({serve({welcome("sess-2")})}), kRejected);
  // Both replies were used, so the refresh was attempted, and no further subscription request
  // followed its failure.
  EXPECT_EQ(http.pending(), 0u);
  EXPECT_EQ(missing("twitch_token_refresh", "twitch_oauth")["failure_reason"], "Invalid refresh token");
  EXPECT_TRUE(token_refusal(db).has_value());
}

TEST_F(ListenerTest, ABusyDatabaseIsRetriedThenDropsTheConnection) {
  accept_subscriptions(4);
  // Makes SQLite report a busy database at once, so that the waiting seen here is the listener's
  // own, on the test clock.
  db.execute("PRAGMA busy_timeout = 0");
  store::Db other = store.connect();
  // Takes the write lock on a second connection and keeps it for the whole run, so that no retry
  // can succeed.
  other.begin_immediate();
  ListenOptions options;
  options.max_transient_reconnects = 0;
  const double before = clock.monotonic();
  json summary = listen({serve({welcome("sess-1"), online("n-1", "s-1")})}, options);
  other.rollback();
  EXPECT_EQ(summary["stop_reason"], "transient_reconnect_limit");
  EXPECT_EQ(summary["last_disconnect_reason"], "database_busy");
  EXPECT_EQ(summary["database_busy_disconnects"], 1);
  EXPECT_EQ(summary["database_busy_retries"], 0);
  EXPECT_EQ(summary["notifications"], 0);
  // Five growing pauses, 1.5 seconds in total. With a limit of 0 the dropped connection ends the
  // run, so no reconnect pause is added.
  EXPECT_NEAR(clock.monotonic() - before, 0.1 + 0.2 + 0.3 + 0.4 + 0.5, 1e-6);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM streams").as_int(), 0);
}

TEST_F(ListenerTest, TheDeadlineEndsARunWithoutCountingALostConnection) {
  accept_subscriptions(4);
  ListenOptions options;
  options.max_seconds = 0.3;  // the test clock stands still: the read waits the whole 0.3 seconds
  // The script stays silent and open after the welcome, so nothing but the deadline can end the
  // run.
  json summary = listen({serve({welcome("sess-1")})}, options);
  EXPECT_EQ(summary["stop_reason"], "max_seconds");
  EXPECT_EQ(summary["transient_reconnects"], 0);
  EXPECT_EQ(summary["last_disconnect_reason"], nullptr);
}

TEST_F(ListenerTest, FailuresReachTheCaller) {
  // The id is present but empty, and must be treated like a missing one.
  const json without_session = {{"metadata", {{"message_type", "session_welcome"}}},
                                {"payload", {{"session", {{"id", ""}}}}}};
  EXPECT_EQ(failure<TwitchError>({serve({without_session})}), "EventSub welcome did not include session.id.");
  // Only a 401 leads to a refresh. A 403 goes straight to the caller, so this single reply is
  // enough.
  http.enqueue_json(403, {{"error", "Forbidden"}});
  EXPECT_EQ(failure<EventSubRequestError>({serve({welcome("sess-1")})}),
            "Twitch EventSub HTTP 403: {\"error\":\"Forbidden\"}");

  db.execute("DELETE FROM settings WHERE key = 'TWITCH_BROADCASTER_ID' OR key = 'TWITCH_USER_ID'");
  db.commit();
  // Configuration errors come before any connection, hence the empty script list here and below.
  EXPECT_EQ(failure<TwitchError>({}), "No broadcaster id configured. Run auth validate or pass --broadcaster-id.");
  db.execute("DELETE FROM settings WHERE key = 'TWITCH_CLIENT_ID'");
  db.commit();
  // The ids are still missing at this point, so this message also shows that credentials are
  // checked first.
  EXPECT_EQ(failure<TwitchError>({}), "Twitch credentials are not available. Run auth status.");
}

}  // namespace
}  // namespace corvane::twitch
