/*
 * Covers the way chat messages travel from a local viewer's HTTP answer into chat_messages. An
 * answer is recognised, filtered by platform and channel, given stable ids and stored without
 * repeats, and each fetch leaves a row in fetch_runs and opens or resolves a missing_data item.
 * The first tests check the pure steps on JSON, the next ones use a store, and the last ones add a
 * fake server. State builds up within a test, so later counts depend on earlier calls.
 */
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/signals/ombrel.h"
#include "corvane/store/settings.h"
#include "support/fake_http_server.h"
#include "support/fresh_store.h"

namespace corvane::signals {
namespace {

using nlohmann::json;
using test::FakeAnswer;

// A fetch asks the health address before the recent one, so tests that want to reach the messages
// serve this answer first.
const json kHealthy = {{"ok", true}, {"service", "ombrel-comment-viewer"}, {"version", "1"}};

TEST(OmbrelRecentPayload, RecognisesTheAnswerShapes) {
  struct Case {
    const char* answer;
    bool recognized;
    std::size_t messages;
  };
  const std::vector<Case> cases = {
      {R"([{"text":"a"}, 3, "x", {"text":"b"}])", true, 2},
      {R"({"messages": null})", false, 0},
      {R"({"items": []})", true, 0},
      {R"({"data": [{"text":"a"}]})", true, 1},
      // The first of the list keys present decides, even when it holds no list.
      {R"({"recent": {"text":"a"}, "items": [{"text":"b"}]})", false, 0},
      {R"({"messages": [{"text":"a"}], "data": []})", true, 1},
      {R"({"type": "message", "text": "hi"})", true, 1},
      {R"({"type": "status"})", false, 0},
      {R"("message")", false, 0},
  };
  // The flag separates an empty but valid list, which is recognised with no messages, from a shape
  // that cannot be read. In the first case the 3 and the "x" are skipped, leaving two messages.
  for (const auto& c : cases) {
    const RecentPayload payload = parse_recent_payload(json::parse(c.answer));
    EXPECT_EQ(payload.recognized, c.recognized) << c.answer;
    EXPECT_EQ(payload.messages.size(), c.messages) << c.answer;
  }
  // A single message object is wrapped in an array, so later steps can always loop over a list.
  EXPECT_EQ(normalize_messages(json::parse(R"({"type":"message","text":"hi"})")),
            json::parse(R"([{"type":"message","text":"hi"}])"));
}

TEST(OmbrelRecentPayload, FiltersByPlatformAndChannel) {
  const json messages = json::parse(R"([
    {"id": "1", "platform": "Twitch", "channelId": "  mychannel "},
    {"id": "2", "platform": "twitch", "channel_id": "other"},
    {"id": "3", "platform": "youtube", "channel": "MyChannel"},
    {"id": "4", "text": "no platform or channel"},
    {"id": "5", "platform": "twitch", "channelId": "", "channel": "MYCHANNEL"}
  ])");
  auto ids = [](const json& kept) {
    std::vector<std::string> out;
    for (const auto& m : kept) out.push_back(m["id"]);
    return out;
  };
  // Both sides are compared trimmed and without regard to case. Message 5 has an empty channelId,
  // so its "channel" value counts instead.
  EXPECT_EQ(ids(filter_recent_messages(messages, "twitch", "MyChannel")), (std::vector<std::string>{"1", "5"}));
  // Message 4 names no platform, so it fails as soon as a platform is asked for; the same holds
  // for the channel filter below.
  EXPECT_EQ(ids(filter_recent_messages(messages, " TWITCH ", std::nullopt)), (std::vector<std::string>{"1", "2", "5"}));
  EXPECT_EQ(ids(filter_recent_messages(messages, std::nullopt, "mychannel")),
            (std::vector<std::string>{"1", "3", "5"}));
  // Without filters everything passes, including the message that names neither platform nor
  // channel.
  EXPECT_EQ(filter_recent_messages(messages, std::nullopt, std::nullopt).size(), 5u);
}

TEST(OmbrelStableId, HashesTheIdentifyingFieldsUnlessTheMessageHasAnId) {
  MessageIdentity identity;
  identity.source_name = "ombrel_comment_viewer";
  identity.platform = "twitch";
  identity.user_login = "al";
  identity.body = "hi";
  identity.sent_at = "2026-01-02T03:04:05+00:00";
  const std::string first = stable_message_id(json::object(), identity);
  EXPECT_TRUE(first.starts_with("chat_")) << first;
  // Five characters of prefix and 20 of hash make 25.
  EXPECT_EQ(first.size(), 25u);
  // The same fields must give the same id on each call, because repeats between fetches are
  // recognised by it.
  EXPECT_EQ(stable_message_id(json::object(), identity), first);
  // The occurrence number is part of the hash, which keeps two identical messages of one answer
  // apart.
  identity.occurrence = 2;
  EXPECT_NE(stable_message_id(json::object(), identity), first);
  // An empty id does not count; the next id key does, written as text.
  EXPECT_EQ(stable_message_id(json::parse(R"({"id": "", "message_id": 42})"), identity), "42");
}

// Gives each test its own database and a fixed time. `db` refers into `fresh`, so `fresh` has to
// be declared before it.
class OmbrelStoreTest : public ::testing::Test {
 protected:
  test::FreshStore fresh;
  store::Db& db = fresh.db();
  // The value is in microseconds. The tests never pass the clock on, yet the default send time
  // below is exactly this moment.
  platform::TestClock clock{1'767'323'045'000'000};  // 2026-01-02T03:04:05Z

  // Sorting by rowid returns rows in the order they were stored, so an index in a test matches the
  // order of the messages.
  json chat_rows() {
    return store::rows_to_dicts(db.query("SELECT * FROM chat_messages ORDER BY rowid"));
  }
};

TEST_F(OmbrelStoreTest, ReadsEachFieldFromTheFirstSetKey) {
  const json messages = json::parse(R"([
    {"id": "m1", "text": "", "message": "hello", "username": "", "user": {"login": "nested", "display_name": "Nested",
     "id": 7}, "platform": " Twitch ", "first": "0", "mod": false, "is_mod": 1, "badges": {"sub": 1},
     "timestamp": 1767323000, "channelId": "x"},
    {"id": "m2", "text": 0},
    {"id": "m3", "コメント": "日本語", "ユーザー": "taro", "日時": "2026-01-02 12:00"},
    {"id": "m4", "body": "plain", "userName": "bob", "user": "not an object"}
  ])");
  // Four messages go in and three are stored: the text of m2 is the number 0, which does not count
  // as set, so it has no body.
  EXPECT_EQ(store_messages(db, messages), 3);
  EXPECT_FALSE(db.in_transaction());
  const json rows = chat_rows();
  ASSERT_EQ(rows.size(), 3u);

  const json& first = rows[0];
  EXPECT_EQ(first["id"], "m1");
  // The empty "text" is passed over in favour of "message". The same rule takes the login from the
  // nested user object, since "username" is empty.
  EXPECT_EQ(first["body"], "hello");
  EXPECT_EQ(first["user_login"], "nested");
  EXPECT_EQ(first["display_name"], "Nested");
  // Numbers are stored as text here, and the timestamp below likewise keeps its digits without
  // being turned into a date.
  EXPECT_EQ(first["user_id"], "7");
  EXPECT_EQ(first["platform"], "twitch");
  EXPECT_EQ(first["sent_at"], "1767323000");
  EXPECT_EQ(first["is_first_message"], 1);  // the text "0" is set
  // "mod" is false and so does not count as set; "is_mod" decides.
  EXPECT_EQ(first["is_mod"], 1);
  // A "sub" entry among the badges does not set this column.
  EXPECT_EQ(first["is_sub"], 0);
  EXPECT_EQ(first["badges_json"], R"({"sub":1})");
  EXPECT_EQ(first["emotes_json"], "[]");
  EXPECT_EQ(first["source_type"], "auto");
  EXPECT_EQ(first["source_name"], "ombrel_comment_viewer");
  EXPECT_TRUE(first["stream_id"].is_null());
  // The message is also kept whole, as it arrived, next to the fields drawn from it.
  EXPECT_EQ(json::parse(first["raw_json"].get<std::string>()), messages[0]);

  // The Japanese key names for body, user and time are read like the English ones.
  EXPECT_EQ(rows[1]["body"], "日本語");
  EXPECT_EQ(rows[1]["user_login"], "taro");
  EXPECT_EQ(rows[1]["display_name"], "taro");  // falls back to the login
  EXPECT_EQ(rows[1]["sent_at"], "2026-01-02 12:00");

  EXPECT_EQ(rows[2]["user_login"], "bob");
  // "user" is a plain text in this message, so no nested id can be taken from it.
  EXPECT_TRUE(rows[2]["user_id"].is_null());
  // A message that names no platform is stored as twitch.
  EXPECT_EQ(rows[2]["platform"], "twitch");
  EXPECT_EQ(rows[2]["sent_at"], "2026-01-02T03:04:05+00:00");  // now
}

TEST_F(OmbrelStoreTest, MessagesWithoutIdAreKnownByTheirContentAsTheWindowSlides) {
  auto message = [](const char* text, const char* time) {
    return json{{"text", text}, {"username", "u"}, {"time", time}, {"channelId", "me"}};
  };
  const json m1 = message("one", "t1"), m2 = message("two", "t2"), m3 = message("three", "t3"),
             m4 = message("four", "t4");
  EXPECT_EQ(store_messages(db, json::array({m1, m2})), 2);
  // The answer is a sliding window: m2 is seen again and just m3 is new. The return value counts
  // the rows added, not the messages received.
  EXPECT_EQ(store_messages(db, json::array({m2, m3})), 1);
  EXPECT_EQ(store_messages(db, json::array({m3, m4})), 1);
  EXPECT_EQ(store_messages(db, json::array({m3, m4})), 0);
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM chat_messages").as_int(), 4);

  // Two identical messages of one second count twice, and only twice.
  const json twice = json::array({message("gg", "t5"), message("gg", "t5")});
  // The two copies are told apart as first and second occurrence within the answer.
  EXPECT_EQ(store_messages(db, twice), 2);
  // A single copy counts as the first occurrence, which is already stored.
  EXPECT_EQ(store_messages(db, json::array({message("gg", "t5")})), 0);
  EXPECT_EQ(store_messages(db, twice), 0);

  // A row stored under an earlier kind of id is still known by its content.
  db.execute(
      "INSERT INTO chat_messages (id, platform, user_login, display_name, body, sent_at, source_type, source_name)"
      " VALUES ('chat_legacy', 'twitch', 'u', 'u', 'old', 't0', 'auto', 'ombrel_comment_viewer')");
  db.commit();
  EXPECT_EQ(store_messages(db, json::array({message("old", "t0"), m1})), 0);
  // Four messages from the window, two identical ones and the legacy row make seven; the last call
  // added nothing.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM chat_messages").as_int(), 7);
  EXPECT_EQ(store_messages(db, json::array()), 0);

  // So is a row of the same answer: the same words at the same time under another channel id.
  json other_channel = message("same", "t6");
  other_channel["channelId"] = "other";
  // The two differ in channel id alone, so the second is recognised as the first and one row is
  // added.
  EXPECT_EQ(store_messages(db, json::array({message("same", "t6"), other_channel})), 1);
}

// Adds a fake server and a curl transport to the store, so these tests go through real HTTP
// requests.
class OmbrelFetchTest : public OmbrelStoreTest {
 protected:
  test::FakeHttpServer server;
  platform::CurlTransport http;

  // Leaving both arguments out means no filtering. The address comes from the server at the time
  // of the call.
  FetchRecentOptions options(std::optional<std::string> platform = std::nullopt,
                             std::optional<std::string> channel = std::nullopt) {
    FetchRecentOptions o;
    o.url = server.url("/api/recent");
    o.platform = std::move(platform);
    o.channel_id = std::move(channel);
    return o;
  }
  // Sets both answers together, because a fetch needs a healthy probe before it reads the
  // messages.
  void viewer(const json& recent) {
    server.set("GET", "/api/health", FakeAnswer::json(kHealthy));
    server.set("GET", "/api/recent", FakeAnswer::json(recent));
  }
  json last_run() {
    // The highest rowid is the latest run, so this has to be read before another fetch starts.
    return db.query_one("SELECT status, fetched_count, error, source_name FROM fetch_runs ORDER BY rowid DESC")
        ->to_json();
  }
  // Gives null JSON when the viewer has no item of that name.
  json item(std::string_view name) {
    auto row = db.query_one(
        "SELECT status, priority, failure_reason, possible_workaround FROM missing_data WHERE data_name = ? "
        "AND attempted_source = 'ombrel_comment_viewer'",
        {name});
    return row ? row->to_json() : json();
  }
};

TEST_F(OmbrelFetchTest, StoresRecentChatAndResolvesTheItem) {
  viewer(json::parse(R"({"items": []})"));
  // Zero means a fetch that worked and found nothing new; failures return -1, so callers must not
  // treat the two alike.
  EXPECT_EQ(fetch_recent(db, http, options()), 0);
  EXPECT_EQ(last_run()["status"], "ok");
  EXPECT_EQ(last_run()["fetched_count"], 0);

  server.set("GET", "/api/health", FakeAnswer::text("down", 503));
  EXPECT_EQ(fetch_recent(db, http, options()), -1);
  EXPECT_EQ(last_run()["status"], "error");
  const json failed = item("ombrel_recent_chat");
  EXPECT_EQ(failed["status"], "open");
  EXPECT_EQ(failed["priority"], "medium");
  // The run and the item carry the same text, so either one explains the failure.
  EXPECT_EQ(failed["failure_reason"], last_run()["error"]);
  EXPECT_EQ(failed["possible_workaround"], "Start the OMBREL comment viewer, use Twitch EventSub capture, or import chat logs.");
  // The one request counted here belongs to the first fetch.
  EXPECT_EQ(server.requests_to("GET", "/api/recent").size(), 1u);  // the failed probe asked nothing more

  viewer(json::parse(R"({"type": "message", "text": "hi"})"));
  EXPECT_EQ(fetch_recent(db, http, options()), 1);
  // A later success closes the item that the failed probe opened.
  EXPECT_EQ(item("ombrel_recent_chat")["status"], "resolved");
  EXPECT_EQ(db.query_value("SELECT platform FROM chat_messages").as_text(), "twitch");
}

TEST_F(OmbrelFetchTest, FailuresOfTheRecentAnswerAreRecorded) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<std::string> platform;
    std::optional<std::string> channel;
    std::string reason;  // empty: any text
  };
  const std::vector<Case> cases = {
      {"unrecognised", FakeAnswer::json({{"messages", nullptr}}), std::nullopt, std::nullopt,
       "OMBREL recent endpoint returned an unrecognized response schema."},
      {"message naming no platform", FakeAnswer::json({{"type", "message"}, {"text", "hi"}}), "twitch",
       std::nullopt, "OMBREL recent response contained messages, but none matched the configured channel."},
      {"all of another channel",
       FakeAnswer::json(json::parse(R"([{"text":"x","platform":"twitch","channelId":"someoneelse"}])")),
       "twitch", "mychannel", "OMBREL recent response contained messages, but none matched the configured channel."},
      {"server error", FakeAnswer::text("oops", 500), std::nullopt, std::nullopt, ""},
      {"not json", FakeAnswer::text("[{"), std::nullopt, std::nullopt, ""},
  };
  server.set("GET", "/api/health", FakeAnswer::json(kHealthy));
  // The cases share one database, which is why the count after the loop can show that none of them
  // stored a message. A message without a platform fails the twitch filter here, although storing
  // it unfiltered would have filed it under twitch.
  for (const auto& c : cases) {
    server.set("GET", "/api/recent", c.answer);
    EXPECT_EQ(fetch_recent(db, http, options(c.platform, c.channel)), -1) << c.name;
    const json run = last_run();
    EXPECT_EQ(run["status"], "error") << c.name;
    EXPECT_EQ(run["fetched_count"], 0) << c.name;
    // For the server error and the broken JSON the wording is left open; the item must still
    // repeat whatever the run recorded.
    if (!c.reason.empty()) {
      EXPECT_EQ(run["error"], c.reason) << c.name;
    }
    EXPECT_EQ(item("ombrel_recent_chat")["failure_reason"], run["error"]) << c.name;
  }
  EXPECT_EQ(db.query_value("SELECT count(*) FROM chat_messages").as_int(), 0);

  // Matching messages pass, the rest of the answer is dropped.
  server.set("GET", "/api/recent", FakeAnswer::json(json::parse(
                                       R"([{"text":"mine","platform":"Twitch","channelId":" MyChannel "},
                                           {"text":"theirs","platform":"twitch","channelId":"other"}])")));
  // One of two messages matches, which is enough for success; " MyChannel " is trimmed before the
  // comparison.
  EXPECT_EQ(fetch_recent(db, http, options("twitch", "MyChannel")), 1);
  EXPECT_EQ(db.query_value("SELECT body FROM chat_messages").as_text(), "mine");
}

TEST_F(OmbrelFetchTest, OwnRecentChatNeedsTheChannelLogin) {
  viewer(json::parse(R"([{"text":"mine","platform":"twitch","channel":"mychannel"}])"));
  // With no login known, the fetch stops before it sends anything, so not even the health address
  // is asked. The run gets its own status and the problem its own item, separate from
  // ombrel_recent_chat.
  EXPECT_EQ(fetch_own_twitch_recent(db, http, server.url("/api/recent")), -1);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(last_run()["status"], "missing_channel_identity");
  EXPECT_EQ(last_run()["error"],
            "Authenticated Twitch channel login is unavailable; OMBREL messages cannot be safely isolated.");
  EXPECT_EQ(item("ombrel_channel_identity")["status"], "open");

  // A channel snapshot's login stands in for the setting.
  db.execute(
      "INSERT INTO channel_snapshots (id, platform, broadcaster_id, broadcaster_login, captured_at, source_type, "
      "source_name) VALUES ('s1', 'twitch', '1', 'MyChannel', '2026-01-01T00:00:00+00:00', 'auto', 'twitch_helix'), "
      "('s2', 'twitch', '1', NULL, '2026-01-02T00:00:00+00:00', 'auto', 'twitch_helix')");
  db.commit();
  // The newer snapshot s2 has no login, so the older s1 supplies "MyChannel", which matches
  // "mychannel" without regard to case. The identity item closes as a result.
  EXPECT_EQ(fetch_own_twitch_recent(db, http, server.url("/api/recent")), 1);
  EXPECT_EQ(item("ombrel_channel_identity")["status"], "resolved");

  // The setting outranks the snapshot: the filter now looks for someoneelse, and the message that
  // matched a moment ago is refused.
  store::set_setting(db, "TWITCH_LOGIN", "someoneelse");
  EXPECT_EQ(fetch_own_twitch_recent(db, http, server.url("/api/recent")), -1);
  EXPECT_EQ(item("ombrel_recent_chat")["failure_reason"],
            "OMBREL recent response contained messages, but none matched the configured channel.");
}

}  // namespace
}  // namespace corvane::signals
