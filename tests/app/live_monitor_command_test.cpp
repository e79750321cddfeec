// `live monitor` run as a user runs it, against a fake Helix, a fake EventSub
// WebSocket and a fake comment viewer.
#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/command_fixture.h"
#include "corvane/live/capture_lease.h"
#include "corvane/platform/process.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/outcomes.h"
#include "support/eventsub_messages.h"
#include "support/fake_tls_server.h"
#include "support/stream_rows.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::ProgramResult;

// One entry of the "data" array of Helix's streams answer. The user id matches the broadcaster id
// that authorize() stores, and the tests look for the id s-1, the 12 viewers, the title and the
// category again in the store or the output. Only the start time varies, for the test that needs a
// recent stream.
json live_stream(const std::string& started_at = "2026-12-21T10:00:00Z") {
  return {{"id", "s-1"},          {"user_id", "42"},         {"user_login", "owner"},
          {"user_name", "Owner"}, {"game_id", "509658"},     {"game_name", "Just Chatting"},
          {"title", "朝の雑談"},  {"viewer_count", 12},      {"started_at", started_at},
          {"language", "ja"}};
}

// The message EventSub sends first on a new socket. Its session id is what a client names when it
// creates subscriptions, so the fake sockets send this before any notification.
json welcome() {
  return {{"metadata", {{"message_id", "w-1"}, {"message_type", "session_welcome"}}},
          {"payload", {{"session", {{"id", "sess-1"}, {"status", "connected"}, {"reconnect_url", nullptr}}}}}};
}

// The time is floored to whole seconds because %S prints a fraction for a finer clock: at
// 10:05:30.7 an argument of 2 gives a time ending in "10:03:30Z", not "10:03:30.7Z". Zero gives
// the current second.
std::string iso_minutes_ago(int minutes) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(
                                                   std::chrono::system_clock::now() - std::chrono::minutes(minutes)));
}

// A file that cannot be opened reads as "", so a missing report shows up as a parse error in
// json::parse.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the real program against fakes and then judges it by its output, its exit code, its report
// and the rows it left in the store. `server` answers for Helix and the comment viewer; a test
// that listens to EventSub starts its own TLS socket and points the program at it through
// extra_env before launching it.
class LiveMonitorCommandTest : public test::CommandTest {
 protected:
  // `corvane live monitor` with these options, as a child process with its output piped.
  platform::ChildProcess spawn_monitor(const std::vector<std::string>& options) {
    platform::SpawnOptions spawn;
    spawn.argv = {test::corvane_binary().string(), "live", "monitor"};
    spawn.argv.insert(spawn.argv.end(), options.begin(), options.end());
    // The child works in the test's own folder, the one report_json() looks under. Only standard
    // output is piped here; a test that needs standard error builds its own options.
    spawn.cwd = dir.path();
    spawn.env = command_env();
    spawn.stdout_mode = platform::StdioMode::pipe;
    return platform::ChildProcess::spawn(spawn);
  }
  // What the ended child wrote to one of its piped streams (its standard output unless told).
  static std::string read_output(platform::ChildProcess& child, int fd = -1) {
    // A default argument cannot refer to `child`, so -1 stands for its standard output. read()
    // returns 0 once the write end is closed, which is why the child must have ended first: on a
    // live child this would block. As nothing drains the pipe before that, the child's output has
    // to fit the pipe's buffer.
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd < 0 ? child.stdout_fd() : fd, buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // Interrupts the monitor by `signal` (then sets `interrupted`, when given) and
  // checks that it stops as asked: exit 130, its line naming a signal other than
  // Ctrl-C, and no report.
  void expect_stopped_by_user(platform::ChildProcess& child, std::atomic<bool>* interrupted = nullptr,
                              int signal = SIGINT) {
    // The signal goes out before the flag is set. The flag lets the fake socket send its next
    // message, so the message cannot arrive while no interrupt is pending yet.
    child.send_signal(signal);
    if (interrupted != nullptr) *interrupted = true;
    // An empty result means the child was still running after 10 seconds. The ASSERT then leaves
    // this helper only; the calling test goes on with its own checks.
    const auto code = child.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value());
    // 130 is 128 + 2, the shell's number for SIGINT, and it is expected for SIGTERM and SIGHUP as
    // well, not 143 or 129. Only the printed line tells the signals apart.
    EXPECT_EQ(*code, 130);
    EXPECT_EQ(read_output(child), signal == SIGINT    ? "live monitor stopped by user\n"
                                  : signal == SIGTERM ? "live monitor stopped (SIGTERM)\n"
                                                      : "live monitor stopped (SIGHUP)\n");
    EXPECT_FALSE(std::filesystem::exists(report_json()));
  }

  // Sets the standing answers, which serve any number of requests. The stream is offline by
  // default, so a test that wants it live has to queue or set another answer, and the comment
  // viewer is healthy but has nothing new.
  void SetUp() override {
    settings({});
    server.set("POST", "/helix/eventsub/subscriptions", FakeAnswer::json({{"data", {{{"id", "sub-1"}}}}}, 202));
    server.set("GET", "/api/health", FakeAnswer::json({{"ok", true}, {"service", "ombrel-comment-viewer"}}));
    server.set("GET", "/api/recent", FakeAnswer::json({{"messages", json::array()}}));
    server.set("GET", "/helix/streams", FakeAnswer::json({{"data", json::array()}}));
  }

  // Live at the next request, offline after it.
  void live_then_offline(const std::string& started_at = "2026-12-21T10:00:00Z") {
    // A queued answer is used up by one request and goes ahead of the standing one. Tests that
    // need the stream to stay live replace the standing answer with set() instead.
    server.enqueue("GET", "/helix/streams", FakeAnswer::json({{"data", {live_stream(started_at)}}}));
  }

  // The token goes in through the program's own `config set`, the ids through the fixture. The ids
  // differ on purpose: 42 is the channel watched, 7 the user who listens.
  void authorize() {
    ASSERT_EQ(corvane({"config", "set", "TWITCH_ACCESS_TOKEN", "token-value"}).exit_code, 0);
    settings({{"TWITCH_CLIENT_ID", "client-1"}, {"TWITCH_BROADCASTER_ID", "42"}, {"TWITCH_USER_ID", "7"}});
  }

  // Opens the store anew on each call, so it can be polled while a monitor is writing. Rows come
  // oldest first, and the list is empty until the monitor has registered its run; callers that
  // poll test for that before they use runs[0].
  std::vector<json> capture_runs() {
    store::Db db = read_db();
    std::vector<json> rows;
    for (const auto& row : db.query("SELECT * FROM live_capture_runs ORDER BY rowid")) {
      rows.push_back(row.to_json());
    }
    return rows;
  }

  std::filesystem::path report_json() const { return dir.path() / "reports" / "live-monitor-latest.json"; }
};

// Covers a whole EventSub session. The first sample finds the stream live, the online event
// triggers a second one that finds it offline, and the offline event ends the capture with exit 0.
TEST_F(LiveMonitorCommandTest, EventSubCaptureSamplesUntilTheOfflineEventAndClosesTheRun) {
  authorize();
  live_then_offline();
  // This handler is the server's side of the connection. Opcode 1 marks a WebSocket text frame,
  // and the frames are sent in a row without waiting for the monitor to react.
  test::FakeTlsServer ws([](test::FakeTlsConnection& c, std::size_t) {
    c.accept_websocket();
    c.send_frame(1, welcome().dump());
    // The online notification forces a second sample; Helix already says offline.
    c.send_frame(1, test::eventsub_notification("stream.online", test::online_event("42", "s-1", "2026-12-21T10:00:00Z"),
                                                "n-1", "2026-12-21T10:00:01Z")
                        .dump());
    c.send_frame(1,
                 test::eventsub_notification("stream.offline", test::offline_event("42"), "n-2", "2026-12-21T12:00:00Z")
                     .dump());
    // Keeps the socket open until the monitor closes it. If the server hung up first, the interval
    // could end as a lost connection and not as "stream_offline".
    c.wait_client_close();
  });
  // Makes the program's TLS library trust the certificate of the fake server. Both variables must
  // be set before the program starts, since a process gets its environment at launch.
  extra_env["SSL_CERT_FILE"] = ws.ca_file().string();
  extra_env["CORVANE_ENDPOINT_TWITCH_EVENTSUB"] = ws.url("/ws");

  const ProgramResult run = corvane({"live", "monitor"});
  ASSERT_TRUE(ws.wait_for_connections(1));
  EXPECT_TRUE(ws.errors().empty());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  store::Db db = read_db();
  const std::string stream_id = db.query_value("SELECT id FROM streams WHERE platform_stream_id = 's-1'").as_text();
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM streams").as_int(), 1);
  EXPECT_FALSE(db.query_value("SELECT ended_at FROM streams").is_null());
  // Two samples were taken but samples=1, because only one that finds the stream live is counted.
  // The finish line is left open after its label, as this test is not about its content.
  EXPECT_EQ(run.out.rfind("live monitor: samples=1 offline_events=1 stop=stream_offline\n"
                          // The notification that stopped the listener is not counted as handled.
                          "eventsub: notifications=1 applied=2 keepalives=0\n"
                          "finish: ",
                          0),
            0u)
      << run.out;
  // The last sample is the one the online event forced, so it reads offline although the run did
  // record viewers.
  EXPECT_TRUE(run.out.ends_with("\nlast sample: offline viewers=n/a stream=none\n")) << run.out;

  // The live sample is one viewer metric of the monitor.
  const auto metrics = db.query("SELECT stream_id, viewer_count FROM stream_metrics WHERE source_name = ?",
                                {store::Value("twitch_live_monitor")});
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].to_json(), json({{"stream_id", stream_id}, {"viewer_count", 12}}));
  const auto asked = server.requests_to("GET", "/helix/streams");
  // One request for the first sample and one for the forced sample. The default interval of 60
  // seconds keeps a timed sample from adding a third.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].query, "user_id=42&first=1");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer token-value");

  const auto runs = capture_runs();
  ASSERT_EQ(runs.size(), 1u);
  const json& row = runs[0];
  EXPECT_EQ(row["stream_id"], stream_id);
  EXPECT_EQ(row["stop_reason"], "stream_offline");
  EXPECT_EQ(row["viewer_sample_count"], 1);
  EXPECT_EQ(row["chat_capture_enabled"], 1);
  EXPECT_EQ(row["eventsub_connected"], 1);
  EXPECT_EQ(row["source_name"], "twitch_live_monitor");
  // The owner is the monitor's process, which is a child of this one.
  EXPECT_NE(row["owner_pid"], json(getpid()));
  EXPECT_TRUE(row["id"].get<std::string>().starts_with("capture")) << row;
  EXPECT_TRUE(store::parse_datetime(row["started_at"].get<std::string>()).has_value()) << row;
  EXPECT_TRUE(store::parse_datetime(row["ended_at"].get<std::string>()).has_value()) << row;
  // Closing the run stamps the end and the last heartbeat with the same time.
  EXPECT_EQ(row["heartbeat_at"], row["ended_at"]);

  const json record = store::json_loads(row["raw_json"].get<std::string>());
  std::set<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.insert(key);
  // Compared as a whole set, so a key added to the record fails the test just as a missing one
  // does; extend this list together with the record.
  EXPECT_EQ(keys, (std::set<std::string>{"sample_seconds", "max_seconds", "max_samples", "include_chat", "use_eventsub",
                                         "ombrel", "eventsub_telemetry", "error", "eventsub_transient_reconnects",
                                         "eventsub_last_disconnect_reason", "eventsub_disconnects", "eventsub_subscription_auth_retries",
                                         "eventsub_database_busy_disconnects", "database_busy_retries",
                                         "database_busy_skipped_samples", "database_busy_last_error"}));
  EXPECT_EQ(record["sample_seconds"], 60);
  // Without a limit on the command line the record holds null, not 0.
  EXPECT_TRUE(record["max_seconds"].is_null());
  EXPECT_TRUE(record["error"].is_null());
  // The comment viewer answered no new messages: still a successful poll.
  EXPECT_EQ(record["ombrel"]["enabled"], true);
  EXPECT_EQ(record["ombrel"]["polls"], 1);
  EXPECT_EQ(record["ombrel"]["successful_polls"], 1);
  EXPECT_EQ(record["ombrel"]["new_messages"], 0);
  const json& telemetry = record["eventsub_telemetry"];
  EXPECT_EQ(telemetry["welcome_count"], 1);
  // One connection makes one interval, and it is closed: the null active_connection_started_at
  // below says that none was left open.
  ASSERT_EQ(telemetry["connection_intervals"].size(), 1u) << telemetry;
  EXPECT_EQ(telemetry["connection_intervals"][0]["end_reason"], "stream_offline");
  EXPECT_TRUE(telemetry["active_connection_started_at"].is_null());
  EXPECT_TRUE(telemetry["first_reconnect_at"].is_null());

  // The lease is free again, and the report holds the whole result.
  EXPECT_EQ(live::live_capture_status(db)["status"], "stopped");
  const json report = json::parse(read_text(report_json()));
  EXPECT_EQ(report["capture_run_id"], row["id"]);
  EXPECT_EQ(report["offline_events"], 1);
  // The report lists both samples, the offline one included, while the run's own count is 1.
  EXPECT_EQ(report["samples"].size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "reports" / "live-monitor-latest.md"));
}

// --max-samples limits attempts, not live samples: the second attempt finds the stream offline, so
// the run stops at 2 samples with a sample_count of 1. One live sample is enough for exit 0.
TEST_F(LiveMonitorCommandTest, PollingStopsAtMaxSamplesAndPrintsTheResultAsJson) {
  authorize();
  live_then_offline();
  // The interval of one second keeps the wait between the two samples short.
  const ProgramResult run = corvane(
      {"live", "monitor", "--no-eventsub", "--sample-seconds", "1", "--max-samples", "2", "--no-ombrel-backup", "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The output has to open with the indented object, so no text line may come before the JSON.
  ASSERT_TRUE(run.out.starts_with("{\n  \"")) << run.out;
  const json result = json::parse(run.out);
  EXPECT_EQ(result["stop_reason"], "max_samples");
  EXPECT_EQ(result["sample_count"], 1);
  ASSERT_EQ(result["samples"].size(), 2u);
  EXPECT_EQ(result["samples"][0]["status"], "sampled");
  EXPECT_EQ(result["samples"][0]["title"], "朝の雑談");
  EXPECT_EQ(result["samples"][1]["status"], "offline");
  EXPECT_TRUE(result["eventsub"].is_null());
  EXPECT_EQ(result["offline_events"], 0);
  EXPECT_EQ(result["lease_lost"], false);
  // An offline answer from Helix is not a stream.offline event, so a polling run that saw the
  // stream go offline still gets no outcome.
  EXPECT_EQ(result["finish"]["status"], "blocked");
  EXPECT_EQ(result["finish"]["reason"], "no_offline_event");
  EXPECT_EQ(result["finish"]["message"], "Live monitor did not observe stream.offline; outcome was not created.");
  EXPECT_EQ(result["ombrel"]["enabled"], false);
  EXPECT_EQ(result["report_paths"].size(), 2u);
  // Without the backup the comment viewer is not even asked once.
  EXPECT_TRUE(server.requests_to("GET", "/api/recent").empty());

  const auto runs = capture_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], result["capture_run_id"]);
  EXPECT_EQ(runs[0]["stream_id"], result["stream_id"]);
  EXPECT_EQ(runs[0]["stop_reason"], "max_samples");
  EXPECT_EQ(runs[0]["viewer_sample_count"], 1);
  // Chat capture counts only with EventSub.
  EXPECT_EQ(runs[0]["chat_capture_enabled"], 0);
  EXPECT_EQ(runs[0]["eventsub_connected"], 0);
  EXPECT_FALSE(runs[0]["ended_at"].is_null());
  EXPECT_EQ(json::parse(read_text(report_json()))["stop_reason"], "max_samples");
}

TEST_F(LiveMonitorCommandTest, AMonitorWhoseLeaseWasTakenExitsWithOne) {
  authorize();
  // Replaces the standing answer, so the stream stays live for as many samples as the monitor
  // takes.
  server.set("GET", "/helix/streams", FakeAnswer::json({{"data", {live_stream()}}}));
  // 30 samples a second apart outlast the 10 seconds the loop below may need, so the limit does
  // not end the run before the lease is taken.
  platform::ChildProcess child = spawn_monitor(
      {"--no-eventsub", "--sample-seconds", "1", "--max-samples", "30", "--no-ombrel-backup", "--no-write-report"});
  // Once it has sampled, another process ends its run.
  bool taken = false;
  // Tries for up to 10 seconds, 500 times 20 ms. The UPDATE matches only an open run that has
  // already sampled; before that it changes no row, `taken` stays false and the loop goes on.
  for (int i = 0; i < 500 && !taken; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store::Db db = store::connect(db_path);
    taken = db.execute(
                "UPDATE live_capture_runs SET ended_at = heartbeat_at, stop_reason = 'owner_process_ended'"
                " WHERE ended_at IS NULL AND viewer_sample_count > 0") > 0;
    db.commit();
  }
  ASSERT_TRUE(taken);
  const auto code = child.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value());
  // Losing the lease is a failure even though the run had live samples.
  EXPECT_EQ(*code, 1);
  const std::string out = read_output(child);
  // The space in front and the line break behind make this match the whole last field of the line.
  EXPECT_NE(out.find(" stop=lease_lost\n"), std::string::npos) << out;
  EXPECT_NE(out.find("finish: blocked reason=lease_lost"), std::string::npos) << out;
}

// Every failure to sample comes back as a sample; the run still closes, and a run
// without a sample exits with 1.
TEST_F(LiveMonitorCommandTest, FailedSamplesAreReportedAndExitWithOne) {
  // `helix` is empty where the sample must fail before any request goes out. `status` is what the
  // last sample prints, and `missing_item` the name under which the gap is noted in missing_data.
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    bool token;
    std::optional<FakeAnswer> helix;
    std::string status;
    std::string missing_item;
  };
  const std::vector<Case> cases = {
      {"no token", {{"TWITCH_CLIENT_ID", "client-1"}, {"TWITCH_BROADCASTER_ID", "42"}}, false, std::nullopt,
       "missing_credentials", "twitch_api_credentials"},
      {"no broadcaster", {{"TWITCH_CLIENT_ID", "client-1"}}, true, std::nullopt, "missing_broadcaster_id",
       "twitch_live_viewer_samples"},
      {"helix error", {{"TWITCH_CLIENT_ID", "client-1"}, {"TWITCH_BROADCASTER_ID", "42"}}, true,
       FakeAnswer::json({{"error", "Internal Server Error"}, {"status", 500}, {"message", "boom"}}, 500), "error",
       "twitch_live_viewer_samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the store and the configuration of the case before, so that neither its token nor its
    // run row leaks into this one. This has to come before settings(), which writes them anew.
    std::filesystem::remove_all(dir.path() / "data");
    std::filesystem::remove_all(dir.path() / "config");
    settings(c.settings);
    if (c.token) {
      ASSERT_EQ(corvane({"config", "set", "TWITCH_ACCESS_TOKEN", "token-value"}).exit_code, 0);
    }
    if (c.helix) server.enqueue("GET", "/helix/streams", *c.helix);
    // Forgets the requests logged so far, so the count below is this case's alone. The answer
    // queued just before is still served.
    server.clear_log();

    const ProgramResult run = corvane({"live", "monitor", "--no-eventsub", "--max-samples", "1", "--no-write-report"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    // The failed attempt uses up the limit of one but is not counted: samples=0 together with
    // stop=max_samples.
    EXPECT_EQ(run.out,
              "live monitor: samples=0 offline_events=0 stop=max_samples\n"
              "finish: blocked reason=no_offline_event proposal=none stream=none outcome=none\n"
              "last sample: " +
                  c.status + " viewers=n/a stream=none\n");
    // Without a token or a broadcaster id the sample fails locally; only the third case reaches
    // Helix, and it asks once, with no retry after the 500.
    EXPECT_EQ(server.requests_to("GET", "/helix/streams").size(), c.helix ? 1u : 0u);
    const auto runs = capture_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["stop_reason"], "max_samples");
    EXPECT_FALSE(runs[0]["ended_at"].is_null());
    store::Db db = read_db();
    // One failure leaves exactly one open entry for the missing item.
    EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM missing_data WHERE data_name = ? AND status = 'open'",
                             {store::Value(c.missing_item)})
                  .as_int(),
              1);
    // Only a request that was really made has a source to name, so the other cases skip this
    // check.
    if (c.helix) {
      EXPECT_EQ(db.query_value("SELECT attempted_source || ' ' || priority FROM missing_data WHERE data_name = ?",
                               {store::Value(c.missing_item)})
                    .as_text(),
                "twitch_helix_streams high");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(report_json()));
}

TEST_F(LiveMonitorCommandTest, ListenerFailureStopsWithItsText) {
  // No client id and no token, so the listener cannot start and the run ends before its first
  // sample.
  settings({{"TWITCH_BROADCASTER_ID", "42"}});
  const ProgramResult run = corvane({"live", "monitor", "--json", "--no-write-report"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const json result = json::parse(run.out);
  EXPECT_EQ(result["stop_reason"], "eventsub_error");
  EXPECT_EQ(result["error"], "Twitch credentials are not available. Run auth status.");
  EXPECT_TRUE(result["samples"].empty());
  const auto runs = capture_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["stop_reason"], "eventsub_error");
  // The reason is kept in the run's record too, so it can be read from the store without the
  // report.
  EXPECT_EQ(store::json_loads(runs[0]["raw_json"].get<std::string>())["error"], result["error"]);

  // The text form says why too, with the command that helps.
  const ProgramResult text = corvane({"live", "monitor", "--no-write-report"});
  EXPECT_EQ(text.exit_code, 1);
  // No eventsub line and no "last sample" line here: there was neither a connection nor a sample
  // to describe.
  EXPECT_EQ(text.out, "live monitor: samples=0 offline_events=0 stop=eventsub_error\n"
                      "finish: blocked reason=no_offline_event proposal=none stream=none outcome=none\n");
  // The same reason goes to standard error, with the command spelled out as it is typed: "Run
  // corvane auth status." where the JSON says "Run auth status."
  EXPECT_EQ(text.err, "error: Twitch credentials are not available. Run corvane auth status.\n");
}

TEST_F(LiveMonitorCommandTest, AnotherLiveMonitorRefusesTheRunAndTheReportSaysSo) {
  authorize();
  {
    store::Db db = store::connect(db_path);
    // A run held by this test's process, which is alive, with a fresh heartbeat: the monitor has
    // to take it for a live one and may not recover it.
    test::CaptureRunRow held;
    held.id = "capture-held";
    held.started_at = store::now_iso();
    held.heartbeat_at = store::now_iso();
    held.owner_pid = getpid();
    held.stop_reason = "";
    test::insert_capture_run(db, held);
    db.commit();
  }
  const ProgramResult run = corvane({"live", "monitor", "--no-eventsub"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  // A refused monitor prints this one line, without a finish line, as no capture took place.
  EXPECT_EQ(run.out, "live monitor: samples=0 offline_events=0 stop=already_running\n");
  EXPECT_TRUE(server.requests_to("GET", "/helix/streams").empty());
  // The refusal adds no row of its own, and the holder's run stays open.
  const auto runs = capture_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0]["ended_at"].is_null());
  // The report is written even for a refusal and names the run that was in the way.
  const json report = json::parse(read_text(report_json()));
  EXPECT_EQ(report["stop_reason"], "already_running");
  EXPECT_EQ(report["active_capture_run_id"], "capture-held");
}

// Ctrl-C, SIGTERM or SIGHUP ends the capture: the run is closed with its stop reason, and
// the next monitor takes a new one without recovering anything.
TEST_F(LiveMonitorCommandTest, AnInterruptOfAnyKindClosesTheRunAndWritesNoReport) {
  authorize();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    {
      store::Db db = store::connect(db_path);
      // Clears the two runs that the signal before left behind, so that runs[0] below is this
      // round's monitor.
      db.execute("DELETE FROM live_capture_runs");
      db.commit();
    }
    live_then_offline();
    // The server's count goes on from one signal to the next, so the wait below is for one request
    // more than this, not for a fixed number.
    const std::size_t asked = server.request_count();
    platform::ChildProcess child = spawn_monitor({"--no-eventsub", "--no-ombrel-backup"});
    ASSERT_TRUE(server.wait_for_requests(asked + 1));  // sampled once, now waiting for the next
    // The heartbeat follows the sample; wait for it before interrupting.
    for (int i = 0; i < 500; ++i) {
      // Waits up to 5 seconds, 500 times 10 ms, and gives up silently; if the count never came,
      // the check of viewer_sample_count after the stop fails. With the default interval of 60
      // seconds the monitor is then idle between samples.
      const auto runs = capture_runs();
      if (!runs.empty() && runs[0]["viewer_sample_count"] == 1) break;
      ::usleep(10000);
    }
    expect_stopped_by_user(child, nullptr, signal);

    auto runs = capture_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0]["ended_at"].is_null());
    EXPECT_EQ(runs[0]["stop_reason"], "interrupted");
    EXPECT_EQ(runs[0]["viewer_sample_count"], 1);
    {
      store::Db db = read_db();
      EXPECT_EQ(live::live_capture_status(db)["status"], "stopped");
    }
    // The queued live answer is used up, so this monitor samples an offline stream. That it gets
    // as far as max_samples shows that the lease was free.
    const ProgramResult next = corvane({"live", "monitor", "--no-eventsub", "--max-samples", "1", "--no-write-report"});
    EXPECT_EQ(next.exit_code, 1) << next.out << next.err;  // offline by now
    runs = capture_runs();
    ASSERT_EQ(runs.size(), 2u);
    // Still "interrupted": the next monitor did not rewrite the closed run as one it had to
    // recover.
    EXPECT_EQ(runs[0]["stop_reason"], "interrupted");
    EXPECT_EQ(runs[1]["stop_reason"], "max_samples");
  }
}

// A capture whose store file is moved away stops writing and fails, saying why,
// though it had sampled: nothing of it reaches the store the path names.
TEST_F(LiveMonitorCommandTest, AStoreFileMovedAwayEndsTheCaptureAsAFailure) {
  authorize();
  server.set("GET", "/helix/streams", FakeAnswer::json({{"data", {live_stream()}}}));
  // Built by hand and not with spawn_monitor, because the message is expected on standard error,
  // which that helper does not pipe.
  platform::SpawnOptions spawn;
  spawn.argv = {test::corvane_binary().string(), "live",       "monitor",           "--no-eventsub",
                "--no-ombrel-backup",            "--sample-seconds", "1",            "--no-write-report"};
  spawn.cwd = dir.path();
  spawn.env = command_env();
  spawn.stdout_mode = platform::StdioMode::pipe;
  spawn.stderr_mode = platform::StdioMode::pipe;
  platform::ChildProcess child = platform::ChildProcess::spawn(spawn);
  // The run must have sampled before the file goes away, or exit 1 could just mean that there was
  // no sample.
  for (int i = 0; i < 500; ++i) {
    const auto runs = capture_runs();
    if (!runs.empty() && runs[0]["viewer_sample_count"] == 1) break;
    ::usleep(10000);
  }
  // Renaming does not close the file: the monitor's open handle still reaches it under its new
  // name, while the old path names nothing. The monitor has to notice this by itself, and with a
  // one-second interval it soon gets the chance.
  std::filesystem::rename(db_path, db_path.string() + ".moved");
  const auto code = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(read_output(child).find("stop=store_file_moved"), std::string::npos);
  const std::string err = read_output(child, child.stderr_fd());
  EXPECT_TRUE(err.starts_with("error: The store file ")) << err;
  EXPECT_NE(err.find("was moved or deleted while it was open. The live monitor stopped writing to it.\n"),
            std::string::npos)
      << err;
}

// In the default EventSub mode the first Ctrl-C is noticed at the next message.
TEST_F(LiveMonitorCommandTest, CtrlCWhileListeningStopsTheMonitor) {
  authorize();
  live_then_offline();
  // Shared between the test and the handler of the fake server, hence atomic. It is declared
  // before `ws`, whose handler holds a reference to it, so it is destroyed after the server.
  std::atomic<bool> interrupted{false};
  test::FakeTlsServer ws([&](test::FakeTlsConnection& c, std::size_t) {
    c.accept_websocket();
    c.send_frame(1, welcome().dump());
    // Stays silent until the signal has been sent, for at most 5 seconds, and then sends a
    // keepalive, so the monitor has a message at which to notice the interrupt.
    for (int i = 0; i < 500 && !interrupted; ++i) ::usleep(10000);
    c.send_frame(1, json({{"metadata", {{"message_id", "k-1"}, {"message_type", "session_keepalive"}}},
                          {"payload", json::object()}})
                        .dump());
    c.wait_client_close();
  });
  extra_env["SSL_CERT_FILE"] = ws.ca_file().string();
  extra_env["CORVANE_ENDPOINT_TWITCH_EVENTSUB"] = ws.url("/ws");

  platform::ChildProcess child = spawn_monitor({"--no-ombrel-backup"});
  // Interrupts only once the run is marked as connected; an earlier signal would test a start that
  // was cut short, not a monitor that listens.
  for (int i = 0; i < 500; ++i) {
    const auto runs = capture_runs();
    if (!runs.empty() && runs[0]["eventsub_connected"] == 1) break;
    ::usleep(10000);
  }
  expect_stopped_by_user(child, &interrupted);
  const auto runs = capture_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0]["ended_at"].is_null());
  EXPECT_EQ(runs[0]["stop_reason"], "interrupted");
  // The one live sample taken at the start survives the interrupt.
  EXPECT_EQ(runs[0]["viewer_sample_count"], 1);
  const json telemetry = store::json_loads(runs[0]["raw_json"].get<std::string>())["eventsub_telemetry"];
  ASSERT_EQ(telemetry["connection_intervals"].size(), 1u);
  // The connection's interval is closed with the user's interrupt as its reason, not as a
  // disconnect.
  EXPECT_EQ(telemetry["connection_intervals"][0]["end_reason"], "interrupted");
}

// A stream that began minutes ago binds the one accepted experiment at its first
// sample; after the offline event the finish speaks for that experiment and stream.
TEST_F(LiveMonitorCommandTest, TheSampleBindsTheAcceptedExperimentAndTheFinishNamesIt) {
  authorize();
  live_then_offline(iso_minutes_ago(2));
  {
    store::Db db = store::connect(db_path);
    // The target category equals the game_name of live_stream(), so the experiment fits the stream
    // that the monitor is about to see.
    db.execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, success_metric, status, ai_provider, source_type,"
        " source_name, created_at, experiment_json) VALUES ('p1', ?1, 'format', 'Try it', 'avg_viewers', 'pending',"
        " 'rules', 'auto', 'rules', ?2, '{\"target_category\": \"Just Chatting\"}')",
        {store::Value(store::today_key()), store::Value(store::now_iso())});
    // The proposal is committed as pending first; the decision that follows is what makes it the
    // one accepted experiment.
    db.commit();
    strategy::record_decision(db, "p1", "accepted");
  }
  // There is no online event this time, so no second sample is forced and the last one stays the
  // live one.
  test::FakeTlsServer ws([](test::FakeTlsConnection& c, std::size_t) {
    c.accept_websocket();
    c.send_frame(1, welcome().dump());
    c.send_frame(1,
                 test::eventsub_notification("stream.offline", test::offline_event("42"), "n-1", iso_minutes_ago(0))
                     .dump());
    c.wait_client_close();
  });
  extra_env["SSL_CERT_FILE"] = ws.ca_file().string();
  extra_env["CORVANE_ENDPOINT_TWITCH_EVENTSUB"] = ws.url("/ws");

  const ProgramResult run = corvane({"live", "monitor", "--no-write-report"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  store::Db db = read_db();
  const std::string stream_id = db.query_value("SELECT id FROM streams").as_text();
  // applied=1 with notifications=0: the only event is the offline one, which is applied but ends
  // the listener before it is counted. The finish is blocked, yet the exit code is 0, since the
  // capture itself worked.
  EXPECT_EQ(run.out, "live monitor: samples=1 offline_events=1 stop=stream_offline\n"
                     "eventsub: notifications=0 applied=1 keepalives=0\n"
                     "finish: blocked reason=bound_stream_not_metric_ready proposal=p1 stream=" +
                         stream_id + " outcome=none\n"
                     "last sample: sampled viewers=12 stream=" + stream_id + "\n");
  // No WHERE is needed, as p1 is the only proposal in this store.
  const auto proposal =
      db.query_one("SELECT target_stream_id, experiment_binding_source, experiment_bound_at FROM proposals");
  ASSERT_TRUE(proposal.has_value());
  EXPECT_EQ((*proposal)["target_stream_id"].text_or_null(), stream_id);
  EXPECT_EQ((*proposal)["experiment_binding_source"].text_or_null(), "live_monitor");
  EXPECT_FALSE((*proposal)["experiment_bound_at"].is_null());
  // Binding alone creates no outcome: while the finish is blocked the table stays empty.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM outcomes").as_int(), 0);
}

}  // namespace
}  // namespace corvane::app
