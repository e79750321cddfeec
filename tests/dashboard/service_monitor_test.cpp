// The service's live-monitor loop against the real monitor, with EventSub and Helix
// played by local fakes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/dashboard/service.h"
#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/twitch/eventsub_websocket.h"
#include "live/live_fixture.h"
#include "support/fake_http_server.h"
#include "support/fake_tls_server.h"
#include "support/scoped_env.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::FakeTlsConnection;

// Waits pass at once on the test clock and are recorded; a loop that never ends
// is stopped after 20.
class RecordingEvent : public ShutdownEvent {
 public:
  // A wait without a limit is recorded as -1 and sleeps for 0 seconds. The return value tells the
  // loop whether a stop was requested, including the one made here on the twentieth wait.
  bool wait(std::optional<double> seconds) override {
    waits.push_back(seconds.value_or(-1));
    platform::sleep_seconds(seconds.value_or(0));
    if (waits.size() >= 20) set();
    return is_set();
  }
  std::vector<double> waits;
};

void send(FakeTlsConnection& c, const json& message) { c.send_frame(twitch::OPCODE_TEXT, message.dump()); }

// The message id is built from the session id, so welcomes for different sessions also carry
// different message ids.
json welcome(const std::string& session_id) {
  return {{"metadata", {{"message_id", "w-" + session_id}, {"message_type", "session_welcome"}}},
          {"payload", {{"session", {{"id", session_id}, {"status", "connected"}, {"reconnect_url", nullptr}}}}}};
}

json reconnect(const std::string& url) {
  return {{"metadata", {{"message_id", "r-" + url}, {"message_type", "session_reconnect"}}},
          {"payload", {{"session", {{"id", "s"}, {"status", "reconnecting"}, {"reconnect_url", url}}}}}};
}

// Each test drives live_monitor_pass through a context that holds the addresses of the fixture's
// own ops and event. Helix stays up for the whole test, while pass creates a new EventSub server
// for each call. A test that points the context at another event has to put the old one back.
class ServiceMonitorTest : public test::LiveTest {
 protected:
  ServiceMonitorTest() {
    ops = default_service_operations();
    ops.write_live_monitor_reports = nullptr;
    context.options.db_path = store.path();
    context.options.live_chat = false;
    context.ops = &ops;
    context.shutdown = &event;
    // The standing answers say that no stream is live and that subscriptions are accepted. Tests
    // queue refusals on top, and once those are used up the standing answer applies again.
    helix.set("GET", "/helix/streams", FakeAnswer::json({{"data", json::array()}}));
    helix.set("POST", "/helix/eventsub/subscriptions", FakeAnswer::json({{"data", {{{"id", "sub"}}}}}, 202));
    // The loop status lives outside the fixture, so it is cleared before and after each test;
    // otherwise failures counted in one test would lengthen the waits in the next.
    reset_live_monitor_loop_status();
  }
  ~ServiceMonitorTest() override { reset_live_monitor_loop_status(); }

  // Runs one pass against an EventSub server whose n-th connection runs scripts[n].
  double pass(const std::vector<std::function<void(FakeTlsConnection&)>>& scripts) {
    // A connection beyond the last script gets no handshake and ends at once.
    test::FakeTlsServer server([&](FakeTlsConnection& c, std::size_t index) {
      if (index < scripts.size()) scripts[index](c);
    });
    // The certificate and address belong to this one server, so both variables are set before the
    // monitor runs and restored when the pass returns.
    test::ScopedEnv ca("SSL_CERT_FILE", server.ca_file().string());
    test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_EVENTSUB", server.url("/ws"));
    const double delay = live_monitor_pass(context);
    // Confirms that the monitor connected often enough to reach each script; a pass without
    // scripts expects no connection. Errors inside the scripts are then reported as test failures,
    // since they would otherwise go unnoticed.
    EXPECT_TRUE(server.wait_for_connections(scripts.size()));
    for (const auto& e : server.errors()) ADD_FAILURE() << "server script: " << e;
    return delay;
  }

  // Ordered by start time, so index 0 is the earliest capture and a later pass adds its run at the
  // end.
  std::vector<json> runs() {
    std::vector<json> out;
    for (const auto& row : db.query("SELECT * FROM live_capture_runs ORDER BY started_at, id")) {
      out.push_back(row.to_json());
    }
    return out;
  }

  test::FakeHttpServer helix;
  // Needs the address of helix, so it has to stay declared after it: members are initialized in
  // declaration order.
  test::ScopedEnv helix_endpoint{"CORVANE_ENDPOINT_TWITCH_HELIX", helix.url("/helix")};
  ServiceOperations ops;
  RecordingEvent event;
  LoopContext context;
};

// A connection whose welcome the client answers by subscribing; the subscription
// is refused, so the client gives the connection up.
void refused(FakeTlsConnection& c) {
  c.accept_websocket();
  send(c, welcome("refused"));
  // Holds the connection open until the client leaves, so the failure the monitor sees is the
  // refused subscription and not a dropped socket.
  c.wait_client_close();
}

TEST_F(ServiceMonitorTest, FailedStartsShareOneCaptureRunAndALaterLossIsHandledAsBefore) {
  // One refusal for each refused script in the pass below. The fourth connection then finds the
  // queue empty and its subscription is accepted; the two numbers have to change together.
  for (int i = 0; i < 3; ++i) {
    helix.enqueue("POST", "/helix/eventsub/subscriptions", FakeAnswer::json({{"message", "no scope"}}, 403));
  }
  ::testing::internal::CaptureStdout();
  // Three refused tries, then a good connection that is lost to a bad reconnect address.
  const double first = pass({refused, refused, refused, [](FakeTlsConnection& c) {
                               c.accept_websocket();
                               send(c, welcome("good"));
                               send(c, reconnect("wss://elsewhere.example/ws"));
                               c.wait_client_close();
                             }});
  std::vector<json> rows = runs();
  ASSERT_EQ(rows.size(), 1u);
  // The wait doubles with each failure in a row. The fourth connection succeeded before it was
  // lost, so the pass returns 5 and not 40.
  EXPECT_EQ(event.waits, (std::vector<double>{5, 10, 20}));
  EXPECT_EQ(first, 5);  // the loss after a good connection starts the back-off again
  EXPECT_EQ(rows[0]["stop_reason"], "eventsub_error");
  EXPECT_FALSE(rows[0]["ended_at"].is_null());
  EXPECT_EQ(rows[0]["owner_pid"], static_cast<std::int64_t>(::getpid()));
  const json record = store::json_loads(rows[0]["raw_json"].get<std::string>());
  EXPECT_EQ(record["sample_seconds"], 60);
  // Four welcomes were sent, but the three connections whose subscription was refused are not
  // counted.
  EXPECT_EQ(record["eventsub_telemetry"]["welcome_count"], 1);
  EXPECT_EQ(record["eventsub_telemetry"]["connection_intervals"].size(), 1u);
  EXPECT_EQ(record["error"], "EventSub reconnect URL names another host: elsewhere.example");
  EXPECT_EQ(helix.requests_to("GET", "/helix/streams").size(), 1u);  // the good welcome's sample

  // The next capture is a run of its own; its refused try is the second failure
  // since the good connection.
  event.waits.clear();
  helix.enqueue("POST", "/helix/eventsub/subscriptions", FakeAnswer::json({{"message", "no scope"}}, 403));
  const double second = pass({refused, [](FakeTlsConnection& c) {
                                c.accept_websocket();
                                send(c, welcome("good"));
                                // An empty address gives the monitor nowhere to move to, which
                                // ends the run with a stop reason of its own.
                                send(c, reconnect(""));
                                c.wait_client_close();
                              }});
  // The earlier loss counted as the first failure with a delay of 5, so the refusal waits 10. The
  // good connection then clears the count, and the pass returns the base delay of 5 with failures
  // at 0.
  EXPECT_EQ(second, 5);
  EXPECT_EQ(event.waits, std::vector<double>{10});
  rows = runs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["stop_reason"], "reconnect_url_missing");
  EXPECT_EQ(live_monitor_loop_status()["failures"], 0);

  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string refusal = "Background live monitor reconnecting: Twitch EventSub HTTP 403";
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(out.substr(at, end - at));
  }
  // Six connections ended but three lines were printed. The same message is not repeated while it
  // stays the latest one, so three refusals give one line. The refusal after the loss is printed
  // again, and the missing address prints nothing.
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0].rfind(refusal, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1],
            "Background live monitor reconnecting: EventSub reconnect URL names another host: elsewhere.example");
  EXPECT_EQ(lines[2], lines[0]);
}

TEST_F(ServiceMonitorTest, AStopOrLostAuthorizationDuringTheBackOffEndsTheOneRun) {
  struct Case {
    const char* name;
    std::function<void()> during_wait;
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"stop", [&] { context.shutdown->set(); }, {5}},
      {"own ids removed",
       [this] {
         // The loop finds its own ids in settings, so deleting them between two tries looks like
         // lost authorization. The commit makes the deletion visible to other connections to the
         // store.
         db.execute("DELETE FROM settings WHERE key IN ('TWITCH_BROADCASTER_ID', 'TWITCH_USER_ID')");
         db.commit();
       },
       {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.execute("DELETE FROM live_capture_runs");
    db.commit();
    helix.enqueue("POST", "/helix/eventsub/subscriptions", FakeAnswer::json({{"message", "no scope"}}, 403));
    // Runs the hook during the first wait and then records the wait as usual. The exchange empties
    // the hook before calling it, so later waits do not repeat it, and a stop set by the hook is
    // already visible in this wait's result.
    struct Once : RecordingEvent {
      std::function<void()> hook;
      bool wait(std::optional<double> seconds) override {
        if (hook) std::exchange(hook, nullptr)();
        return RecordingEvent::wait(seconds);
      }
    } once;
    once.hook = c.during_wait;
    // The stop case reaches its event through the context, so this has to be set before the pass
    // starts.
    context.shutdown = &once;
    ::testing::internal::CaptureStdout();
    pass({refused});
    ::testing::internal::GetCapturedStdout();
    // A single wait shows that the loop ended there and did not go on to a second try with a wait
    // of 10.
    EXPECT_EQ(once.waits, c.waits);
    const std::vector<json> rows = runs();
    ASSERT_EQ(rows.size(), 1u);
    // The run keeps the failure that came before the wait as its reason; the later stop or missing
    // ids do not overwrite it.
    EXPECT_EQ(rows[0]["stop_reason"], "eventsub_error");
    EXPECT_FALSE(rows[0]["ended_at"].is_null());
    set("TWITCH_BROADCASTER_ID", "42");
    set("TWITCH_USER_ID", "7");
    // The event is local to this iteration, so the context must point back to the fixture's event
    // before it goes out of scope.
    context.shutdown = &event;
    reset_live_monitor_loop_status();
  }
}

// Twitch refusing the token, or the channel's authorization revoked, leaves the
// loop waiting for authorization as missing credentials do: one line, and no
// further tries until the credentials change.
TEST_F(ServiceMonitorTest, RefusedOrRevokedCredentialsWaitForNewOnesLikeMissingOnes) {
  // Broadcaster 42 is the channel these tests use as their own, so the revocation concerns the
  // monitored channel.
  const json revoked = {
      {"metadata", {{"message_id", "rev-1"}, {"message_type", "revocation"}, {"subscription_type", "stream.online"}}},
      {"payload",
       {{"subscription",
         {{"id", "sub"}, {"type", "stream.online"}, {"status", "authorization_revoked"},
          {"condition", {{"broadcaster_user_id", "42"}}}}}}}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(FakeTlsConnection&)> script;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"401 that a refresh cannot mend",
       [this] {
         // A standing answer rather than a queued one: the try after a token refresh must meet the
         // 401 as well, or it would be accepted and the case would not arise.
         helix.set("POST", "/helix/eventsub/subscriptions", FakeAnswer::json({{"error", "Unauthorized"}}, 401));
       },
       refused,
       "Background live monitor waiting for Twitch authorization: Twitch credentials were rejected (HTTP 401) and a "
       "refresh did not mend them; authorize again. Run corvane auth status."},
      {"authorization revoked",
       [] {},
       [&](FakeTlsConnection& c) {
         c.accept_websocket();
         send(c, welcome("good"));
         send(c, revoked);
         c.wait_client_close();
       },
       "Background live monitor waiting for Twitch authorization: Twitch credentials lost this channel's "
       "authorization (authorization_revoked); authorize again. Run corvane auth status."},
  };
  // Raised before each use, so the logins are at-2 and then at-3 and each differs from the one
  // before.
  int token = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ::testing::internal::CaptureStdout();
    pass({c.script});
    // The count after the failed pass is the baseline; finding it unchanged below shows that the
    // three waiting passes sent no subscription request.
    const std::size_t subscribing = helix.requests_to("POST", "/helix/eventsub/subscriptions").size();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pass({}), 5);  // no connection, no request
    EXPECT_EQ(helix.requests_to("POST", "/helix/eventsub/subscriptions").size(), subscribing);
    // The capture spans all four passes, so an exact match also shows that the waiting passes
    // printed nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line + "\n");
    // Adds the loop's state to an empty status. This value is the one the daily page turns into
    // its notice about waiting for authorization.
    const json state = with_monitor_loop_state(json::object());
    EXPECT_EQ(state["loop_state"], "authorization_needed");
    EXPECT_EQ(runs().size(), 1u);

    // New credentials: the loop tries again.
    helix.set("POST", "/helix/eventsub/subscriptions", FakeAnswer::json({{"data", {{{"id", "sub"}}}}}, 202));
    // The changed login is what releases the loop. Subscriptions have to be accepted again by now,
    // or the new credentials would be refused as well.
    save_login("at-" + std::to_string(++token));
    ::testing::internal::CaptureStdout();
    pass({[](FakeTlsConnection& conn) {
      conn.accept_websocket();
      send(conn, welcome("again"));
      // Ends the pass without a message of its own, which leaves the starting line as the only
      // output.
      send(conn, reconnect(""));
      conn.wait_client_close();
    }});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Background live monitor starting: Twitch authorization is available.\n");
    // The next case expects exactly one run and its own printed line, so both the stored runs and
    // the remembered loop status have to be cleared.
    db.execute("DELETE FROM live_capture_runs");
    db.commit();
    reset_live_monitor_loop_status();
  }
}

}  // namespace
}  // namespace corvane::dashboard
