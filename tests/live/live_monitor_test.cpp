#include "corvane/live/live_monitor.h"

#include "corvane/live/collection_coverage.h"
#include "corvane/live/monitor_telemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "corvane/store/json.h"
#include "corvane/twitch/eventsub_store.h"
#include "corvane/twitch/eventsub_websocket.h"
#include "live/live_fixture.h"
#include "support/eventsub_messages.h"
#include "support/fake_tls_server.h"
#include "support/stream_rows.h"

namespace corvane::live {
namespace {

using nlohmann::json;
using test::FakeTlsConnection;
using Script = std::function<void(FakeTlsConnection&)>;

json welcome(const std::string& session_id) {
  return {{"metadata", {{"message_id", "w-" + session_id}, {"message_type", "session_welcome"}}},
          {"payload", {{"session", {{"id", session_id}, {"status", "connected"}, {"reconnect_url", nullptr}}}}}};
}
json keepalive() {
  return {{"metadata", {{"message_id", "k"}, {"message_type", "session_keepalive"}}}, {"payload", json::object()}};
}
json online(const std::string& id) {
  return test::eventsub_notification("stream.online", test::online_event("42", "s-1", "2025-12-31T23:00:00Z"), id,
                                     "2025-12-31T23:00:01Z");
}
json channel_update(const std::string& id) {
  return test::eventsub_notification("channel.update", test::channel_update_event("42", "Morning talk", "Just Chatting"),
                                     id, "2026-01-01T00:00:02Z");
}
json offline(const std::string& id, const std::string& at) {
  return test::eventsub_notification("stream.offline", test::offline_event("42"), id, at);
}

void send(FakeTlsConnection& c, const json& message) { c.send_frame(twitch::OPCODE_TEXT, message.dump()); }

class LiveMonitorTest : public test::LiveTest {
 protected:
  LiveMonitorTest() { transport.answer_live("s-1"); }

  // Waits (real time, bounded) until the monitor has asked Helix `count` times.
  void wait_for_samples(int count) {
    for (int i = 0; i < 500 && transport.stream_requests() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(transport.stream_requests(), count);
  }

  // Runs the monitor against an EventSub server whose n-th connection runs scripts[n].
  json monitor(std::vector<Script> scripts, MonitorOptions options) {
    test::FakeTlsServer server([&](FakeTlsConnection& c, std::size_t index) {
      if (index < scripts.size()) scripts[index](c);
    });
    test::ScopedEnv ca("SSL_CERT_FILE", server.ca_file().string());
    test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_EVENTSUB", server.url("/ws"));
    json result = monitor_live(db, transport, options);
    server.wait_for_connections(scripts.size());
    for (const auto& e : server.errors()) ADD_FAILURE() << "server script: " << e;
    logs = server.logs();
    return result;
  }

  json capture_record(const json& result) {
    return store::json_loads(run_row(result["capture_run_id"])["raw_json"].get<std::string>());
  }

  std::vector<test::ConnectionLog> logs;
};

TEST_F(LiveMonitorTest, PollingSamplesAtTheIntervalPollsTheViewerAndClosesTheRun) {
  test::RecordingHooks hooks;
  MonitorOptions options;
  options.use_eventsub = false;
  options.max_samples = 3;
  options.ombrel_url = "http://127.0.0.1:17321/api/recent";
  const json result = monitor_live(db, transport, options);

  EXPECT_EQ(result["stop_reason"], "max_samples");
  ASSERT_EQ(result["samples"].size(), 3u);
  EXPECT_EQ(result["sample_count"], 3);
  const std::string stream_id = result["stream_id"];
  EXPECT_EQ(result["samples"][2]["sampled_at"], "2026-01-01T00:02:00+00:00");
  EXPECT_TRUE(result["eventsub"].is_null());
  EXPECT_EQ(result["offline_events"], 0);
  EXPECT_EQ(result["lease_lost"], false);
  EXPECT_FALSE(result.contains("error"));
  EXPECT_EQ(result["chat_link"]["dry_run"], false);
  EXPECT_EQ(result["finish"], (json{{"status", "blocked"},
                                    {"reason", "no_offline_event"},
                                    {"message", "Live monitor did not observe stream.offline; outcome was not created."},
                                    {"proposal_id", nullptr},
                                    {"stream_id", nullptr},
                                    {"candidates", json::array()},
                                    {"outcome_id", nullptr}}));
  // An answer of no new messages is a successful poll.
  EXPECT_EQ(result["ombrel"], (json{{"enabled", true},
                                    {"polls", 3},
                                    {"successful_polls", 3},
                                    {"failed_polls", 0},
                                    {"new_messages", 0},
                                    {"last_error", nullptr},
                                    {"first_success_at", "2026-01-01T00:00:00+00:00"},
                                    {"last_success_at", "2026-01-01T00:02:00+00:00"},
                                    {"max_success_gap_seconds", 60.0}}));

  const json row = run_row(result["capture_run_id"]);
  EXPECT_EQ(row["stream_id"], stream_id);
  EXPECT_EQ(row["ended_at"], "2026-01-01T00:02:00+00:00");
  EXPECT_EQ(row["heartbeat_at"], "2026-01-01T00:02:00+00:00");
  EXPECT_EQ(row["viewer_sample_count"], 3);
  EXPECT_EQ(row["stop_reason"], "max_samples");
  EXPECT_EQ(row["eventsub_connected"], 0);
  EXPECT_EQ(row["chat_capture_enabled"], 0);
  const json record = capture_record(result);
  EXPECT_EQ(record["sample_seconds"], 60);
  EXPECT_EQ(record["max_samples"], 3);
  EXPECT_TRUE(record["max_seconds"].is_null());
  EXPECT_EQ(record["use_eventsub"], false);
  EXPECT_EQ(record["database_busy_retries"], 0);
  EXPECT_EQ(record["eventsub_telemetry"]["welcome_count"], 0);
  EXPECT_EQ(record["ombrel"], result["ombrel"]);
  EXPECT_EQ(hooks.calls.size(), 3u);  // one binding attempt per sample
  EXPECT_EQ(live_capture_status(db)["status"], "stopped");
}

TEST_F(LiveMonitorTest, HelixOfflineAfterLiveClosesTheCaptureWithAnInferredEnd) {
  const auto live = test::RoutingTransport::reply(200, {{"data", {test::RoutingTransport::live_stream()}}});
  const auto gone = test::RoutingTransport::reply(200, {{"data", json::array()}});
  MonitorOptions options;
  options.use_eventsub = false;

  // Two offline answers are not yet an end.
  transport.streams = {live, live, gone, gone};
  options.max_samples = 4;
  json result = monitor_live(db, transport, options);
  EXPECT_EQ(result["stop_reason"], "max_samples");
  const std::string stream_id = result["stream_id"];
  EXPECT_TRUE(db.query_value("SELECT ended_at FROM streams WHERE id = ?", {stream_id}).is_null());

  // Live, then offline on three samples over 120 seconds: the run closes and the
  // stream ends at its last live observation.
  transport.streams = {live, live, gone, gone, gone};
  options.max_samples = 10;
  result = monitor_live(db, transport, options);
  EXPECT_EQ(result["stop_reason"], "helix_offline_inferred");
  ASSERT_EQ(result["samples"].size(), 5u);
  const json row = run_row(result["capture_run_id"]);
  EXPECT_EQ(row["stop_reason"], "helix_offline_inferred");
  EXPECT_FALSE(row["ended_at"].is_null());
  const std::string last_live = result["samples"][1]["sampled_at"];
  auto stream = db.query_one("SELECT ended_at, source_name FROM streams WHERE id = ?", {stream_id});
  EXPECT_EQ((*stream)["ended_at"].as_text(), last_live);
  EXPECT_EQ((*stream)["source_name"].as_text(), "twitch_live_monitor_inferred_end");
  EXPECT_EQ(live_capture_status(db)["status"], "stopped");

  // The offline event that arrives late sets the real end.
  const auto applied = twitch::project_stream_offline(
      db, test::eventsub_notification("stream.offline", test::offline_event("42"), "late-1", "2026-01-01T00:05:30Z"),
      "twitch_eventsub");
  EXPECT_EQ(applied["status"], "applied") << applied.dump();
  stream = db.query_one("SELECT ended_at, source_name FROM streams WHERE id = ?", {stream_id});
  EXPECT_NE((*stream)["ended_at"].as_text(), last_live);
  EXPECT_EQ((*stream)["source_name"].as_text(), "twitch_eventsub");
}

// Helix's record of a later broadcast of the own channel.
json restarted_stream(const std::string& id, const std::string& started_at) {
  json record = test::RoutingTransport::live_stream(id);
  record["started_at"] = started_at;
  return record;
}

// The offline events of a quick restart were both lost: the first stream ends at its
// last live sample (inferred) and the capture goes on for the new one on a run of
// its own.
TEST_F(LiveMonitorTest, ANewBroadcastEndsThePreviousStreamAndMovesTheCaptureToIt) {
  const auto first = test::RoutingTransport::reply(200, {{"data", {test::RoutingTransport::live_stream("900001")}}});
  const auto second =
      test::RoutingTransport::reply(200, {{"data", {restarted_stream("900002", "2026-01-01T00:01:20Z")}}});
  transport.streams = {first, first, second, second};
  MonitorOptions options;
  options.use_eventsub = false;
  options.max_samples = 4;
  const json result = monitor_live(db, transport, options);
  EXPECT_EQ(result["stop_reason"], "max_samples");
  EXPECT_EQ(result["sample_count"], 4);

  const auto runs = db.query("SELECT * FROM live_capture_runs ORDER BY started_at, rowid");
  ASSERT_EQ(runs.size(), 2u);
  const auto stream_of = [&](const char* twitch_id) {
    return db.query_one("SELECT id, ended_at, duration_seconds, source_name FROM streams WHERE platform_stream_id = ?",
                        {twitch_id});
  };
  const auto old_stream = stream_of("900001");
  const auto new_stream = stream_of("900002");
  ASSERT_TRUE(old_stream && new_stream);
  EXPECT_EQ(runs[0]["stream_id"].as_text(), (*old_stream)["id"].as_text());
  EXPECT_EQ(runs[0]["stop_reason"].as_text(), "new_stream_live");
  EXPECT_EQ(runs[0]["viewer_sample_count"].as_int(), 2);
  EXPECT_EQ(runs[0]["ended_at"].as_text(), "2026-01-01T00:02:00+00:00");
  EXPECT_EQ(runs[1]["id"].as_text(), result["capture_run_id"].get<std::string>());
  EXPECT_EQ(runs[1]["stream_id"].as_text(), (*new_stream)["id"].as_text());
  EXPECT_EQ(runs[1]["started_at"].as_text(), "2026-01-01T00:02:00+00:00");
  EXPECT_EQ(runs[1]["stop_reason"].as_text(), "max_samples");
  EXPECT_EQ(runs[1]["viewer_sample_count"].as_int(), 2);
  EXPECT_EQ(result["stream_id"], (*new_stream)["id"].as_text());
  // The first stream ended at its last live sample, the second is still open.
  EXPECT_EQ((*old_stream)["ended_at"].as_text(), "2026-01-01T00:01:00+00:00");
  EXPECT_EQ((*old_stream)["duration_seconds"].as_int(), 3660);
  EXPECT_EQ((*old_stream)["source_name"].as_text(), "twitch_live_monitor_inferred_end");
  EXPECT_TRUE((*new_stream)["ended_at"].is_null());
}

// Over EventSub the connection carries on into the new run, and the offline event
// then ends the new stream, not the old one.
TEST_F(LiveMonitorTest, TheMovedCaptureKeepsItsConnectionAndEndsWithTheNewStream) {
  const auto first = test::RoutingTransport::reply(200, {{"data", {test::RoutingTransport::live_stream("900001")}}});
  const auto second =
      test::RoutingTransport::reply(200, {{"data", {restarted_stream("900002", "2026-01-01T00:01:20Z")}}});
  transport.streams = {first, second};
  store::Db other = store.connect();
  MonitorOptions options;
  options.auto_finish = false;
  const json result = monitor({[&](FakeTlsConnection& c) {
                                 c.accept_websocket();
                                 send(c, welcome("sess-1"));  // samples the first stream
                                 wait_for_samples(1);
                                 clock.advance_seconds(100);
                                 send(c, keepalive());  // due: Helix names the new stream
                                 wait_for_samples(2);
                                 // The new run exists before the clock moves on.
                                 for (int i = 0; i < 500 && other.query_value("SELECT COUNT(*) FROM live_capture_runs")
                                                                    .as_int() < 2;
                                      ++i) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 }
                                 clock.advance_seconds(10);
                                 send(c, offline("n-1", "2026-01-01T00:01:50Z"));
                                 c.wait_client_close();
                               }},
                              options);
  EXPECT_EQ(result["stop_reason"], "stream_offline");
  const auto runs = db.query("SELECT * FROM live_capture_runs ORDER BY started_at, rowid");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["stop_reason"].as_text(), "new_stream_live");
  EXPECT_EQ(runs[0]["eventsub_connected"].as_int(), 1);
  const json closed = store::json_loads(runs[0]["raw_json"].as_text());
  EXPECT_EQ(closed["eventsub_telemetry"]["connection_intervals"],
            (json::array({{{"started_at", "2026-01-01T00:00:00+00:00"},
                           {"ended_at", "2026-01-01T00:01:40+00:00"},
                           {"max_gap_seconds", 100.0},
                           {"end_reason", "new_stream_live"}}})));
  EXPECT_EQ(runs[1]["stop_reason"].as_text(), "stream_offline");
  EXPECT_EQ(runs[1]["eventsub_connected"].as_int(), 1);
  const json telemetry = capture_record(result)["eventsub_telemetry"];
  EXPECT_EQ(telemetry["first_connection_started_at"], "2026-01-01T00:01:40+00:00");
  EXPECT_EQ(telemetry["connection_intervals"],
            (json::array({{{"started_at", "2026-01-01T00:01:40+00:00"},
                           {"ended_at", "2026-01-01T00:01:50+00:00"},
                           {"max_gap_seconds", 10.0},
                           {"end_reason", "stream_offline"}}})));
  const auto ends = db.query("SELECT platform_stream_id, ended_at, source_name FROM streams ORDER BY started_at");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]["source_name"].as_text(), "twitch_live_monitor_inferred_end");
  EXPECT_EQ(ends[0]["ended_at"].as_text(), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(ends[1]["platform_stream_id"].as_text(), "900002");
  EXPECT_EQ(ends[1]["ended_at"].as_text(), "2026-01-01T00:01:50Z");
}

// The store file moved away during a capture: the monitor stops writing into the
// old file at once and says why.
TEST_F(LiveMonitorTest, AStoreFileMovedAwayStopsTheCaptureWithItsReason) {
  const std::filesystem::path path = store.path();
  transport.on_request = [&](const platform::HttpRequest& request) {
    if (request.url.find("/helix/streams") != std::string::npos && transport.stream_requests() == 1) {
      std::filesystem::rename(path, path.string() + ".moved");
    }
  };
  MonitorOptions options;
  options.use_eventsub = false;
  options.max_samples = 5;
  const json result = monitor_live(db, transport, options);
  EXPECT_EQ(result["stop_reason"], "store_file_moved");
  EXPECT_EQ(result["error"], "The store file " + path.string() +
                                 " was moved or deleted while it was open. The live monitor stopped writing to it.");
  EXPECT_EQ(result["samples"].size(), 2u);
  EXPECT_TRUE(result["finish"].is_null());
  // The moved file keeps what was written before the move: the first heartbeat only.
  const json row = run_row(result["capture_run_id"]);
  EXPECT_TRUE(row["ended_at"].is_null());
  EXPECT_EQ(row["viewer_sample_count"], 1);
}

TEST_F(LiveMonitorTest, PollingLimitsAlwaysAllowOneSampleExceptAZeroSampleLimit) {
  struct Case {
    std::optional<std::int64_t> max_samples;
    std::optional<std::int64_t> max_seconds;
    std::int64_t interval;
    std::size_t samples;
    const char* stop;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, 60, 0, "max_samples"},
      {std::nullopt, 0, 60, 1, "max_seconds"},
      {std::nullopt, 100, 60, 3, "max_seconds"},
      {std::nullopt, 3, 0, 4, "max_seconds"},  // an interval below 1 sleeps 1 second
      {2, 1000, 60, 2, "max_samples"},
  };
  for (const Case& c : cases) {
    MonitorOptions options;
    options.use_eventsub = false;
    options.max_samples = c.max_samples;
    options.max_seconds = c.max_seconds;
    options.sample_seconds = c.interval;
    const json result = monitor_live(db, transport, options);
    EXPECT_EQ(result["samples"].size(), c.samples) << c.stop << " " << c.samples;
    EXPECT_EQ(result["stop_reason"], c.stop);
    EXPECT_EQ(run_row(result["capture_run_id"])["stop_reason"], c.stop);
  }
}

TEST_F(LiveMonitorTest, ALeaseTakenByAnotherProcessStopsTheMonitorWithoutTouchingTheRunAgain) {
  test::RecordingHooks hooks;
  store::Db other = store.connect();
  transport.on_request = [&](const platform::HttpRequest& request) {
    if (request.url.find("/helix/streams") == std::string::npos) return;
    other.execute("UPDATE live_capture_runs SET ended_at = '2026-01-01T00:00:00+00:00', "
                  "stop_reason = 'owner_process_ended' WHERE ended_at IS NULL");
    other.commit();
  };
  MonitorOptions options;
  options.use_eventsub = false;
  options.proposal_id = "proposal_9";
  const json result = monitor_live(db, transport, options);
  EXPECT_EQ(result["lease_lost"], true);
  EXPECT_EQ(result["stop_reason"], "lease_lost");
  EXPECT_EQ(result["samples"].size(), 1u);
  EXPECT_EQ(result["finish"]["reason"], "lease_lost");
  EXPECT_EQ(result["finish"]["message"], "Live monitor ownership changed; this process did not create an outcome.");
  EXPECT_EQ(result["finish"]["proposal_id"], "proposal_9");
  EXPECT_EQ(result["finish"]["stream_id"], result["stream_id"]);
  const json row = run_row(result["capture_run_id"]);
  EXPECT_EQ(row["stop_reason"], "owner_process_ended");
  EXPECT_EQ(row["viewer_sample_count"], 0);
  EXPECT_TRUE(row["stream_id"].is_null());
  // Only the binding of the sample; no finishing call for a lost lease.
  EXPECT_EQ(hooks.calls.size(), 1u);
}

TEST_F(LiveMonitorTest, AHeldLeaseIsReportedWithoutCapturing) {
  insert_run("capture_held", before_epoch(10), ::getpid());
  const json result = monitor_live(db, transport, {});
  EXPECT_EQ(result, (json{{"started_at", nullptr},
                          {"capture_run_id", nullptr},
                          {"source_name", "twitch_live_monitor"},
                          {"samples", json::array()},
                          {"sample_count", 0},
                          {"eventsub", nullptr},
                          {"chat_link", nullptr},
                          {"finish", nullptr},
                          {"stop_reason", "already_running"},
                          {"active_capture_run_id", "capture_held"}}));
  EXPECT_EQ(transport.urls().size(), 0u);
}

TEST_F(LiveMonitorTest, AListenerThatCannotStartEndsTheRunWithItsError) {
  db.execute("DELETE FROM settings WHERE key IN ('TWITCH_BROADCASTER_ID', 'TWITCH_USER_ID')");
  db.commit();
  const json result = monitor_live(db, transport, {});
  EXPECT_EQ(result["stop_reason"], "eventsub_error");
  EXPECT_EQ(result["error"], "No broadcaster id configured. Run auth validate or pass --broadcaster-id.");
  EXPECT_TRUE(result["eventsub"].is_null());
  EXPECT_EQ(result["finish"]["reason"], "no_offline_event");
  const json row = run_row(result["capture_run_id"]);
  EXPECT_EQ(row["stop_reason"], "eventsub_error");
  EXPECT_EQ(capture_record(result)["error"], result["error"]);
}

// A WebSocket handshake the server refuses.
void refuse_handshake(FakeTlsConnection& c) {
  c.read_handshake();
  c.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  c.close();
}

TEST_F(LiveMonitorTest, FailedStartsAreRetriedOnTheSameRunWhileTheCallerAsks) {
  MonitorOptions options;
  options.auto_finish = false;
  std::vector<std::string> errors;
  options.retry_failed_start = [&](const std::string& error) {
    errors.push_back(error);
    clock.advance_seconds(400);  // the caller's back-off, past the staleness limit
    return true;
  };
  const json result = monitor({refuse_handshake, refuse_handshake,
                               [&](FakeTlsConnection& c) {
                                 c.accept_websocket();
                                 send(c, welcome("sess-1"));
                                 wait_for_samples(1);
                                 send(c, offline("n-1", "2026-01-01T00:13:21Z"));
                                 c.wait_client_close();
                               }},
                              options);
  EXPECT_EQ(errors, std::vector<std::string>(2, "EventSub WebSocket handshake failed: HTTP/1.1 503 Service Unavailable"));
  EXPECT_EQ(result["stop_reason"], "stream_offline");
  EXPECT_FALSE(result.contains("error"));
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM live_capture_runs").as_int(), 1);
  const json row = run_row(result["capture_run_id"]);
  EXPECT_EQ(row["started_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(row["eventsub_connected"], 1);
  EXPECT_EQ(capture_record(result)["eventsub_telemetry"]["welcome_count"], 1);
  EXPECT_TRUE(capture_record(result)["error"].is_null());

  // A run ended by another process during the wait is not taken up again.
  store::Db other = store.connect();
  options.retry_failed_start = [&](const std::string&) {
    other.execute("UPDATE live_capture_runs SET ended_at = '2026-01-01T00:20:00+00:00', "
                  "stop_reason = 'stale_heartbeat_owner_alive' WHERE ended_at IS NULL");
    other.commit();
    return true;
  };
  const json lost = monitor({refuse_handshake}, options);
  EXPECT_EQ(lost["stop_reason"], "lease_lost");
  EXPECT_EQ(lost["lease_lost"], true);
  EXPECT_EQ(run_row(lost["capture_run_id"])["stop_reason"], "stale_heartbeat_owner_alive");
}

TEST(MonitorKeepalive, IsTheIntervalWithinTenToThirtySeconds) {
  const std::vector<std::pair<std::int64_t, int>> cases = {{5, 10}, {10, 10}, {20, 20}, {60, 30}, {0, 10}};
  for (const auto& [interval, keepalive] : cases) EXPECT_EQ(monitor_keepalive_seconds(interval), keepalive);
}

TEST_F(LiveMonitorTest, EventSubSamplesOnWelcomeAndOnlineOtherwiseWhenDueAndStopsAtOffline) {
  test::RecordingHooks hooks;
  hooks.make_preview = [this] {
    return json{{"status", "ready"},
                {"reason", "bound_metric_ready_stream"},
                {"stream_id", db.query_value("SELECT id FROM streams").as_text()},
                {"outcome_id", nullptr}};
  };
  MonitorOptions options;
  options.sample_seconds = 60;
  const json result = monitor(
      {[&](FakeTlsConnection& c) {
        c.accept_websocket();
        send(c, welcome("sess-1"));          // forced sample 1
        wait_for_samples(1);
        send(c, channel_update("n-1"));      // not due
        send(c, online("n-2"));              // forced sample 2
        wait_for_samples(2);
        clock.advance_seconds(61);
        send(c, channel_update("n-3"));      // due: sample 3
        wait_for_samples(3);
        send(c, offline("n-4", "2026-01-01T00:01:01Z"));
        c.wait_client_close();
      }},
      options);

  EXPECT_EQ(result["stop_reason"], "stream_offline");
  EXPECT_EQ(result["offline_events"], 1);
  EXPECT_EQ(result["samples"].size(), 3u);
  EXPECT_EQ(transport.stream_requests(), 3);
  EXPECT_EQ(result["eventsub"]["session_id"], "sess-1");
  EXPECT_EQ(logs.at(0).request.substr(0, logs.at(0).request.find("\r\n")),
            "GET /ws?keepalive_timeout_seconds=30 HTTP/1.1");

  // The bound experiment's end is too fresh to finish now.
  EXPECT_EQ(result["finish"]["status"], "blocked");
  EXPECT_EQ(result["finish"]["reason"], "stream_end_confirmation_pending");
  EXPECT_EQ(result["finish"]["confirmation_remaining_seconds"], 180);
  EXPECT_EQ(result["finish"]["proposal_id"], "proposal_1");
  EXPECT_EQ(hooks.calls.back(), "finish_preview:proposal_1:Finished automatically by live monitor.");

  const json row = run_row(result["capture_run_id"]);
  EXPECT_EQ(row["eventsub_connected"], 1);
  EXPECT_EQ(row["chat_capture_enabled"], 1);
  EXPECT_EQ(row["stop_reason"], "stream_offline");
  EXPECT_EQ(row["viewer_sample_count"], 3);
  const json telemetry = capture_record(result)["eventsub_telemetry"];
  EXPECT_EQ(telemetry, result["eventsub_telemetry"]);
  EXPECT_EQ(telemetry["welcome_count"], 1);
  EXPECT_EQ(telemetry["first_connection_started_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(telemetry["first_connection_last_observed_at"], "2026-01-01T00:01:01+00:00");
  EXPECT_EQ(telemetry["first_connection_max_gap_seconds"], 61.0);
  EXPECT_TRUE(telemetry["first_reconnect_at"].is_null());
  EXPECT_EQ(telemetry["connection_intervals"],
            (json::array({{{"started_at", "2026-01-01T00:00:00+00:00"},
                           {"ended_at", "2026-01-01T00:01:01+00:00"},
                           {"max_gap_seconds", 61.0},
                           {"end_reason", "stream_offline"}}})));
  EXPECT_TRUE(telemetry["active_connection_started_at"].is_null());
  EXPECT_FALSE(db.query_value("SELECT ended_at FROM streams").is_null());
}

// Lost connections on the way leave the run connected, with every disconnect and
// its time in the capture record; the offline event is the stop reason.
TEST_F(LiveMonitorTest, ACaptureWithReconnectsIsStoredAsConnectedWithEveryDisconnect) {
  MonitorOptions options;
  options.auto_finish = false;
  const json result = monitor({[&](FakeTlsConnection& c) {
                                 c.accept_websocket();
                                 send(c, welcome("sess-1"));
                                 wait_for_samples(1);
                                 clock.advance_seconds(5);
                                 send(c, keepalive());
                                 c.send_frame(twitch::OPCODE_CLOSE, "");
                                 c.read_frame();  // the client's answer
                               },
                               [&](FakeTlsConnection& c) {
                                 clock.advance_seconds(200);  // a drop longer than the allowed gap
                                 c.accept_websocket();
                                 send(c, welcome("sess-2"));
                                 wait_for_samples(2);
                                 clock.advance_seconds(30);
                                 c.send_frame(twitch::OPCODE_TEXT, "not json");
                                 c.wait_client_close();
                               },
                               [&](FakeTlsConnection& c) {
                                 c.accept_websocket();
                                 send(c, welcome("sess-3"));
                                 wait_for_samples(3);
                                 send(c, offline("n-9", "2026-01-01T00:04:30Z"));
                                 c.wait_client_close();
                               }},
                              options);
  EXPECT_EQ(result["stop_reason"], "stream_offline");
  EXPECT_EQ(result["eventsub"]["stop_reason"], "callback");
  EXPECT_EQ(result["eventsub"]["transient_reconnects"], 2);
  EXPECT_TRUE(result["finish"].is_null());
  const json row = run_row(result["capture_run_id"]);
  EXPECT_EQ(row["eventsub_connected"], 1);
  EXPECT_EQ(row["stop_reason"], "stream_offline");
  const json record = capture_record(result);
  EXPECT_EQ(record["eventsub_transient_reconnects"], 2);
  const json& disconnects = record["eventsub_disconnects"];
  ASSERT_EQ(disconnects.size(), 2u) << disconnects.dump();
  EXPECT_EQ(disconnects[0], (json{{"at", "2026-01-01T00:00:05+00:00"}, {"reason", "websocket_closed"}}));
  EXPECT_GT(disconnects[1]["at"].get<std::string>(), "2026-01-01T00:03:50+00:00");
  EXPECT_EQ(disconnects[1]["reason"].get<std::string>().rfind("malformed_message:", 0), 0u);
  EXPECT_EQ(record["eventsub_last_disconnect_reason"], disconnects[1]["reason"]);
  const json telemetry = result["eventsub_telemetry"];
  EXPECT_EQ(telemetry["welcome_count"], 3);
  ASSERT_EQ(telemetry["connection_intervals"].size(), 3u);
  EXPECT_EQ(telemetry["connection_intervals"][0]["end_reason"], "reconnected");
  EXPECT_EQ(telemetry["connection_intervals"][0]["max_gap_seconds"], 5.0);
  EXPECT_EQ(telemetry["connection_intervals"][2]["end_reason"], "stream_offline");
  EXPECT_EQ(telemetry["first_reconnect_at"], telemetry["connection_intervals"][1]["started_at"]);
  EXPECT_EQ(telemetry["first_connection_max_gap_seconds"], 5.0);

  // The coverage of that stream reads EventSub as observed, with reconnects.
  const json coverage = stream_collection_coverage(db);
  ASSERT_EQ(coverage.size(), 1u);
  const json& reasons = coverage[0]["reason_codes"];
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "eventsub_reconnected"), reasons.end()) << reasons;
  EXPECT_EQ(std::find(reasons.begin(), reasons.end(), "eventsub_not_observed"), reasons.end()) << reasons;
}

TEST(DisconnectLog, KeepsEveryReasonAndFoldsBackToBackRepeats) {
  DisconnectLog log;
  log.record("timeout", "t1");
  log.record("connect_error: refused", "t2");
  log.record("connect_error: refused", "t3");
  log.record("connect_error: refused", "t4");
  log.record("timeout", "t5");
  EXPECT_EQ(log.to_json(), (json::array({{{"at", "t1"}, {"reason", "timeout"}},
                                         {{"at", "t2"}, {"reason", "connect_error: refused"}, {"count", 3},
                                          {"last_at", "t4"}},
                                         {{"at", "t5"}, {"reason", "timeout"}}})));
}

TEST_F(LiveMonitorTest, ASampleRefusedByABusyStoreIsSkippedAndTakenAtTheNextMessage) {
  sqlite3_busy_timeout(db.handle(), 20);
  store::Db other = store.connect();
  MonitorOptions options;
  options.auto_finish = false;
  const json result = monitor({[&](FakeTlsConnection& c) {
                                 c.accept_websocket();
                                 send(c, welcome("sess-1"));
                                 // The welcome has been handled once its run is marked connected.
                                 for (int i = 0; i < 500; ++i) {
                                   if (other.query_value("SELECT max(eventsub_connected) FROM live_capture_runs")
                                           .to_json() == json(1)) {
                                     break;
                                   }
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 }
                                 other.begin_immediate();  // another writer holds the store
                                 clock.advance_seconds(61);
                                 send(c, keepalive());  // due, but the sample cannot be stored
                                 wait_for_samples(2);
                                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                 other.rollback();
                                 send(c, keepalive());  // not due by time, taken because it was skipped
                                 wait_for_samples(3);
                                 send(c, offline("n-9", "2026-01-01T00:01:05Z"));
                                 c.wait_client_close();
                               }},
                              options);
  EXPECT_EQ(result["stop_reason"], "stream_offline");
  EXPECT_EQ(result["database_busy_skipped_samples"], 1);
  EXPECT_EQ(result["database_busy_last_error"], "database is locked");
  EXPECT_EQ(result["samples"].size(), 2u);  // the skipped one is not kept
  EXPECT_EQ(transport.stream_requests(), 3);
  const json record = capture_record(result);
  EXPECT_EQ(record["database_busy_skipped_samples"], 1);
  EXPECT_EQ(run_row(result["capture_run_id"])["viewer_sample_count"], 2);
}

TEST_F(LiveMonitorTest, FinishingWaitsForAnEndedStreamOldEnough) {
  EXPECT_TRUE(finish_completed_experiment(db).is_null());  // nothing installed

  test::RecordingHooks hooks;
  test::insert_stream(db, {.id = "stream_open"});
  test::insert_stream(db, {.id = "stream_ended", .ended_at = "2025-12-31T23:59:00+00:00"});
  test::insert_stream(db, {.id = "stream_odd_end", .ended_at = "soon"});
  struct Case {
    json preview;
    double minimum_age;
    const char* status;
    const char* reason;
    json remaining;
  };
  const std::vector<Case> cases = {
      {{{"status", "blocked"}, {"reason", "experiment_not_bound"}}, 180, "blocked", "experiment_not_bound", nullptr},
      {{{"status", "ready"}, {"stream_id", nullptr}}, 180, "ready", nullptr, nullptr},
      {{{"status", "ready"}, {"stream_id", "stream_open"}}, 180, "blocked", "stream_not_ended", nullptr},
      {{{"status", "ready"}, {"stream_id", "stream_ended"}}, 180, "blocked", "stream_end_confirmation_pending", 120},
      {{{"status", "ready"}, {"stream_id", "stream_ended"}}, 60, "applied", "bound_metric_ready_stream", nullptr},
      {{{"status", "ready"}, {"stream_id", "stream_ended"}}, 0, "applied", "bound_metric_ready_stream", nullptr},
      {{{"status", "ready"}, {"stream_id", "stream_odd_end"}}, 180, "applied", "bound_metric_ready_stream", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preview.dump() + " " + std::to_string(c.minimum_age));
    hooks.preview = c.preview;
    hooks.calls.clear();
    const json finish = finish_completed_experiment(db, std::nullopt, std::string("note"), c.minimum_age);
    EXPECT_EQ(finish["status"], c.status);
    EXPECT_EQ(finish.value("reason", json()), c.reason ? json(c.reason) : json());
    EXPECT_EQ(finish.value("confirmation_remaining_seconds", json()), c.remaining);
    const bool applied = std::string(c.status) == "applied";
    std::vector<std::string> expected = {"latest", "bind_current:proposal_1", "finish_preview:proposal_1:note"};
    if (applied) expected.push_back("finish_apply:proposal_1:note");
    EXPECT_EQ(hooks.calls, expected);
    if (std::string(c.reason ? c.reason : "") == "stream_not_ended") {
      EXPECT_TRUE(finish["outcome_id"].is_null());
    }
  }

  // A given proposal skips the look-up; without one and with none active, nothing is bound.
  hooks.preview = {{"status", "blocked"}, {"reason", "no_active_experiment"}};
  hooks.calls.clear();
  finish_completed_experiment(db, std::string("proposal_7"));
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"bind_current:proposal_7", "finish_preview:proposal_7:-"}));
  hooks.latest = std::nullopt;
  hooks.calls.clear();
  finish_completed_experiment(db);
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"latest", "finish_preview:-:-"}));
}

}  // namespace
}  // namespace corvane::live
