// `eventsub` commands on message files and stored events, run as a user runs them.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "app/command_fixture.h"
#include "corvane/app/cli_eventsub.h"
#include "corvane/platform/process.h"
#include "corvane/store/json.h"
#include "support/eventsub_messages.h"
#include "support/fake_tls_server.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using test::ProgramResult;

TEST(FormatJsonLine, SortedKeysWithBlanksOutsideTexts) {
  // Blanks are added only after the colons and commas between values. The text value holds both
  // signs and escaped quotes, so a formatter that took an escaped quote for the end of the text
  // would add blanks in the wrong place.
  EXPECT_EQ(format_json_line(json{{"b", {1, 2}}, {"a", {{"k", "x, y: \"z\""}}}, {"c", "配信"}}),
            R"({"a": {"k": "x, y: \"z\""}, "b": [1, 2], "c": "配信"})");
  // Here the escape is a backslash itself, and the colon that follows it still belongs to the
  // text.
  EXPECT_EQ(format_json_line(json{{"t", "back\\slash:"}}), R"({"t": "back\\slash:"})");
}

class EventSubCommandTest : public test::CommandTest {
 protected:
  // Writes the document into the test's folder and returns the path, ready to be passed as an
  // argument.
  std::string message_file(const std::string& name, const json& document) {
    const auto path = dir.path() / name;
    test::write_file(path, store::json_dumps(document));
    return path.string();
  }
  // A stream start followed by a change of title. The message ids are fixed, so a second call
  // yields deliveries that the store has already seen.
  json stream_messages() {
    return json::array(
        {test::eventsub_notification("stream.online", test::online_event("42", "s-1", "2026-12-21T10:00:00Z"), "m-1",
                                     "2026-12-21T10:00:01Z"),
         test::eventsub_notification("channel.update", test::channel_update_event("42", "新しい配信", "Game A"),
                                     "m-2", "2026-12-21T10:05:00Z")});
  }
};

TEST_F(EventSubCommandTest, StoreMessageThenApplyProjectsOnceInArrivalOrder) {
  json messages = stream_messages();
  messages.push_back(test::eventsub_notification("stream.offline", test::offline_event("42"), "m-3",
                                                 "2026-12-21T12:00:00Z"));
  // Here the messages are wrapped in an object, while more.json and chat.json below hold a bare
  // array; the command accepts both forms.
  const std::string file = message_file("messages.json", {{"messages", messages}});
  ProgramResult stored = corvane({"eventsub", "store-message", file});
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "eventsub messages stored: 3\n");
  // The message ids are already known, so the same file adds nothing.
  EXPECT_EQ(corvane({"eventsub", "store-message", file}).out, "eventsub messages stored: 0\n");

  // One file's messages share their storing time; they are projected as they came,
  // so the offline event closes the stream the online event opened.
  ProgramResult applied = corvane({"eventsub", "apply"});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  store::Db db = read_db();
  // The ids are made by the program, so they are read back to build the expected text. Using
  // stream_id twice also proves that the offline event found the stream of the online event.
  const std::string stream_id = db.query_value("SELECT id FROM streams").as_text();
  const std::string snapshot_id = db.query_value("SELECT id FROM channel_snapshots").as_text();
  EXPECT_EQ(applied.out, "applied stream.online " + stream_id + "\napplied channel.update " + snapshot_id +
                             "\napplied stream.offline " + stream_id +
                             "\neventsub apply: applied=3 already_applied=0 skipped=0 errors=0 checked=3\n");
  EXPECT_FALSE(db.query_value("SELECT ended_at FROM streams").is_null());
  // Events that have been applied are not looked at again: even checked is 0.
  EXPECT_EQ(corvane({"eventsub", "apply"}).out,
            "eventsub apply: applied=0 already_applied=0 skipped=0 errors=0 checked=0\n");

  // With --apply a delivery seen before counts as already applied.
  json more = stream_messages();
  more.push_back(test::eventsub_notification("channel.update", test::channel_update_event("42", "次回", "Game B"),
                                             "m-4", "2026-12-21T13:00:00Z"));
  ProgramResult again = corvane({"eventsub", "store-message", message_file("more.json", more), "--apply"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // Two known deliveries and one new one are all counted here, although only m-4 becomes a new
  // row: three rows from before and this one make the 4 below.
  EXPECT_EQ(again.out, "eventsub messages stored: 3\n");
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM eventsub_events").as_int(), 4);
}

TEST_F(EventSubCommandTest, ApplyShowsTwentyResultsAndCountsTheRest) {
  json messages = json::array();
  for (int i = 0; i < 25; ++i) {
    messages.push_back(test::eventsub_notification(
        "channel.chat.message", test::chat_event("42", fmt::format("chat-{}", i), fmt::format("msg {}", i)),
        fmt::format("cm-{}", i), fmt::format("2026-12-21T10:00:{:02}Z", i)));
  }
  ASSERT_EQ(corvane({"eventsub", "store-message", message_file("chat.json", messages)}).out,
            "eventsub messages stored: 25\n");
  // The limit of 30 lies above the 25 events, so all of them are applied and only the printing is
  // cut short.
  ProgramResult r = corvane({"eventsub", "apply", "--limit", "30"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  // Twenty results, one line for the other five and the summary make 22. An ASSERT, since the
  // indexes below need them.
  ASSERT_EQ(lines.size(), 22u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("applied channel.chat.message")) << lines[0];
  EXPECT_EQ(lines[20], "... 5 more event(s)");
  EXPECT_EQ(lines[21], "eventsub apply: applied=25 already_applied=0 skipped=0 errors=0 checked=25");
}

TEST_F(EventSubCommandTest, PlanAndItsRefusals) {
  // Only the user id is set, and the plan uses it for the broadcaster as well, which is why 42
  // appears in both fields of the chat condition.
  settings({{"TWITCH_USER_ID", "42"}});
  ProgramResult plan = corvane({"eventsub", "plan", "--session-id", "abc"});
  EXPECT_EQ(plan.exit_code, 0) << plan.err;
  EXPECT_EQ(plan.out,
            R"({"condition": {"broadcaster_user_id": "42"}, "transport": {"method": "websocket", "session_id": "abc"}, "type": "stream.online", "version": "1"})"
            "\n"
            R"({"condition": {"broadcaster_user_id": "42"}, "transport": {"method": "websocket", "session_id": "abc"}, "type": "stream.offline", "version": "1"})"
            "\n"
            R"({"condition": {"broadcaster_user_id": "42"}, "transport": {"method": "websocket", "session_id": "abc"}, "type": "channel.update", "version": "2"})"
            "\n"
            R"({"condition": {"broadcaster_user_id": "42", "user_id": "42"}, "transport": {"method": "websocket", "session_id": "abc"}, "type": "channel.chat.message", "version": "1"})"
            "\neventsub subscriptions planned: 4\n");
  const std::string no_chat = corvane({"eventsub", "plan", "--no-chat"}).out;
  EXPECT_TRUE(no_chat.ends_with("\"type\": \"channel.update\", \"version\": \"2\"}\neventsub subscriptions planned: 3\n"))
      << no_chat;

  test::write_file(dir.path() / "broken.json", "{not json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    // Only the start is compared, because the rest of a message about a broken or absent file
    // depends on the parser and the system.
    std::string err_start;
  };
  const Case cases[] = {
      {"empty session id", {"eventsub", "plan", "--session-id", ""}, "",
       "error: EventSub websocket session_id is required."},
      {"malformed message file", {"eventsub", "store-message", (dir.path() / "broken.json").string()}, "", "error: "},
      {"missing message file", {"eventsub", "store-message", (dir.path() / "absent.json").string()}, "", "error: "},
      {"listen without credentials", {"eventsub", "listen", "--max-seconds", "1"}, "",
       "error: Twitch credentials are not available. Run auth status.\n"},
  };
  for (const auto& c : cases) {
    ProgramResult r = corvane(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.name << ": " << r.err;
  }

  // Without any id the plan refuses on standard output.
  test::TempDir other;
  // A store in another folder, so the user id set at the top of this test is not found.
  ProgramResult none = corvane({"--db", (other.path() / "x.sqlite").string(), "eventsub", "plan"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "No broadcaster id configured. Run auth validate or pass --broadcaster-id.\n");
}

TEST_F(EventSubCommandTest, LinkStreamsTextAndJson) {
  ProgramResult text = corvane({"eventsub", "link-streams"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  // Without an option to apply, the command only previews, and an empty store gives zeros and no
  // error.
  EXPECT_EQ(text.out, "eventsub stream links: status=preview inspected=0 linkable=0 updated=0 remaining=0\n");
  ProgramResult as_json = corvane({"eventsub", "link-streams", "--json"});
  EXPECT_EQ(as_json.exit_code, 0);
  const json document = json::parse(as_json.out);
  EXPECT_EQ(document["status"], "preview");
  // This document is printed with line breaks and an indent of two, unlike the single-line objects
  // of the plan command.
  EXPECT_TRUE(as_json.out.starts_with("{\n  \"")) << as_json.out;
}

TEST_F(EventSubCommandTest, ListenPrintsTheSessionSummary) {
  ASSERT_EQ(corvane({"config", "set", "TWITCH_ACCESS_TOKEN", "token-value"}).exit_code, 0);
  settings({{"TWITCH_CLIENT_ID", "client-1"}, {"TWITCH_BROADCASTER_ID", "42"}, {"TWITCH_USER_ID", "7"}});
  // Each subscription request gets this same answer; 202 is the status Twitch uses when it accepts
  // one.
  server.set("POST", "/helix/eventsub/subscriptions", test::FakeAnswer::json({{"data", {{{"id", "sub-1"}}}}}, 202));
  const json welcome = {{"metadata", {{"message_id", "w-1"}, {"message_type", "session_welcome"}}},
                        {"payload", {{"session", {{"id", "sess-1"}, {"status", "connected"}}}}}};
  const json online = test::eventsub_notification(
      "stream.online", test::online_event("42", "s-1", "2026-12-21T10:00:00Z"), "n-1", "2026-12-21T10:00:01Z");
  const json later = test::eventsub_notification("channel.update", test::channel_update_event("42", "次", "Game B"),
                                                 "n-2", "2026-12-21T11:00:00Z");
  // Each run of the command opens one connection. The first is sent the online event and the
  // second a different message with its own id, so it cannot be dropped as a repeat of the first.
  test::FakeTlsServer ws([&](test::FakeTlsConnection& c, std::size_t index) {
    c.accept_websocket();
    c.send_frame(1, welcome.dump());
    c.send_frame(1, (index == 0 ? online : later).dump());
    // The server does not hang up by itself, so the session ends because the client reached its
    // message limit, as stop=max_messages states.
    c.wait_client_close();
  });
  // Makes the program accept the fake server's certificate; without it the TLS connection would be
  // refused.
  extra_env["SSL_CERT_FILE"] = ws.ca_file().string();
  extra_env["CORVANE_ENDPOINT_TWITCH_EVENTSUB"] = ws.url("/ws");

  ProgramResult r = corvane({"eventsub", "listen", "--max-messages", "1", "--no-chat"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // An event that is applied at once is not counted as stored; with --store-only further down the
  // two numbers change places.
  EXPECT_EQ(r.out,
            "eventsub session: sess-1\n"
            "eventsub subscriptions: 3\n"
            "eventsub listen: notifications=1 stored=0 applied=1 keepalives=0 revocations=0 stop=max_messages\n");
  // Without chat three subscriptions remain, and each one is a request of its own.
  EXPECT_EQ(server.requests_to("POST", "/helix/eventsub/subscriptions").size(), 3u);
  {
    store::Db db = read_db();
    EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM streams").as_int(), 1);
  }

  // Stored raw only.
  ProgramResult raw = corvane({"eventsub", "listen", "--max-messages", "1", "--no-chat", "--store-only"});
  EXPECT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_TRUE(raw.out.ends_with(" notifications=1 stored=1 applied=0 keepalives=0 revocations=0 stop=max_messages\n"))
      << raw.out;
}

// Ctrl-C or SIGTERM stops `eventsub listen` with its line, also while the server
// sends nothing at all (no keepalive): the stop is noticed within a second.
TEST_F(EventSubCommandTest, AStopWhileListeningEndsWithoutASummary) {
  ASSERT_EQ(corvane({"config", "set", "TWITCH_ACCESS_TOKEN", "token-value"}).exit_code, 0);
  settings({{"TWITCH_CLIENT_ID", "client-1"}, {"TWITCH_BROADCASTER_ID", "42"}});
  server.set("POST", "/helix/eventsub/subscriptions", test::FakeAnswer::json({{"data", {{{"id", "sub-1"}}}}}, 202));
  struct Case {
    int signal;
    bool keepalive_after;  // the server's next message follows the stop
  };
  for (const Case c : {Case{SIGINT, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(c.signal);
    // Set by the test and read by the server's handler, hence atomic. It is declared before ws, so
    // it is destroyed after the server that refers to it.
    std::atomic<bool> interrupted{false};
    test::FakeTlsServer ws([&](test::FakeTlsConnection& conn, std::size_t) {
      conn.accept_websocket();
      conn.send_frame(1, json({{"metadata", {{"message_id", "w-1"}, {"message_type", "session_welcome"}}},
                               {"payload", {{"session", {{"id", "sess-1"}, {"status", "connected"}}}}}})
                             .dump());
      // Keeps the connection silent until the signal has been sent, or for about 500 * 10 ms = 5
      // seconds, so that the listener is waiting for data when the stop arrives.
      for (int i = 0; i < 500 && !interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // With SIGINT a message follows the stop and must not change the outcome. With SIGTERM
      // nothing follows, so the listener has to notice the stop without any data to wake it.
      if (c.keepalive_after) {
        conn.send_frame(1, json({{"metadata", {{"message_id", "k-1"}, {"message_type", "session_keepalive"}}},
                                 {"payload", json::object()}})
                               .dump());
      }
      conn.wait_client_close();
    });
    extra_env["SSL_CERT_FILE"] = ws.ca_file().string();
    extra_env["CORVANE_ENDPOINT_TWITCH_EVENTSUB"] = ws.url("/ws");

    platform::SpawnOptions options;
    options.argv = {test::corvane_binary().string(), "eventsub", "listen"};
    options.cwd = dir.path();
    options.env = command_env();
    options.stdout_mode = platform::StdioMode::pipe;
    // The fake server counts requests across both rounds of the loop, so the count is taken before
    // the child starts and only new requests are waited for.
    const std::size_t before = server.request_count();
    platform::ChildProcess child = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(server.wait_for_requests(before + 3));  // subscribed, now reading
    // The third request has arrived, but the child still has to read its answer and go on to
    // listening.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now();
    child.send_signal(c.signal);
    interrupted = true;
    const auto code = child.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value());
    // The stop should be noticed within a second; the limit of two leaves time for the process to
    // end.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 2.0);
    EXPECT_EQ(*code, 130);
    std::string out;
    char buffer[512];
    // The child has ended, so read returns what is left in the pipe and then 0. Reading this late
    // works because the output is short enough to fit into the pipe; a longer one would block the
    // child before it could exit.
    for (ssize_t n; (n = ::read(child.stdout_fd(), buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<size_t>(n));
    }
    // The whole output is compared, so the stop line stands alone, without the session,
    // subscription and summary lines of a normal run.
    EXPECT_EQ(out, c.signal == SIGINT ? "eventsub listen stopped by user\n" : "eventsub listen stopped (SIGTERM)\n");
  }
}

}  // namespace
}  // namespace corvane::app
