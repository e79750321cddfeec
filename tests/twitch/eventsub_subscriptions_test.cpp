/*
 * Checks how EventSub subscriptions are addressed, built and posted, and how database work is
 * repeated while SQLite reports a lock. Payloads made by the builder functions are compared as
 * JSON, and one of them is then posted to a local fake server whose log shows the exact bytes
 * sent. The tests on the auth fixture share its database, fake transport and clock, so pauses
 * between retries are measured on that clock. Endpoint variables are overridden before an address
 * is asked for, because the address depends on them.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "corvane/twitch/eventsub_listener.h"
#include "support/fake_http_server.h"
#include "twitch/auth_fixture.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;

// The address holds the keepalive clamped to 10 to 600 seconds. The read time-out follows the
// lower bound but not the upper one, and adds 5 seconds: 5 gives 10 + 5 = 15, while 1000 gives
// 1005 although the address says 600.
TEST(EventSubAddresses, KeepaliveIsClampedInTheAddressButNotInTheReadTimeOut) {
  test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_EVENTSUB", std::nullopt);
  struct Case {
    int keepalive;
    const char* url;
    double read_timeout;
  };
  const Case cases[] = {
      {5, "wss://eventsub.wss.twitch.tv/ws?keepalive_timeout_seconds=10", 15},
      {30, "wss://eventsub.wss.twitch.tv/ws?keepalive_timeout_seconds=30", 35},
      {1000, "wss://eventsub.wss.twitch.tv/ws?keepalive_timeout_seconds=600", 1005},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eventsub_start_url(c.keepalive), c.url) << c.keepalive;
    EXPECT_EQ(eventsub_read_timeout_seconds(c.keepalive), c.read_timeout) << c.keepalive;
  }
  test::ScopedEnv helix("CORVANE_ENDPOINT_TWITCH_HELIX", std::nullopt);
  EXPECT_EQ(eventsub_subscriptions_url(), "https://api.twitch.tv/helix/eventsub/subscriptions");
}

// The chat subscription needs both the flag and a user id that is not empty. The calls that leave
// out the id, pass "" or turn the flag off all give the three defaults.
TEST(EventSubPayloads, DefaultsThenChatOnlyWithAUserId) {
  // Reduces a payload to "type/version", so one comparison covers the order, the types and the
  // versions. The get calls throw if a version is a number instead of text.
  const auto types = [](const std::vector<json>& payloads) {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(p["type"].get<std::string>() + "/" + p["version"].get<std::string>());
    return out;
  };
  const std::vector<std::string> defaults = {"stream.online/1", "stream.offline/1", "channel.update/2"};
  EXPECT_EQ(types(default_subscription_payloads("42", "sess")), defaults);
  EXPECT_EQ(types(default_subscription_payloads("42", "sess", std::nullopt, true)), defaults);
  EXPECT_EQ(types(default_subscription_payloads("42", "sess", "", true)), defaults);
  EXPECT_EQ(types(default_subscription_payloads("42", "sess", "7", false)), defaults);

  const auto with_chat = default_subscription_payloads("42", "sess", "7", true);
  ASSERT_EQ(with_chat.size(), 4u);
  EXPECT_EQ(with_chat[0], (json{{"type", "stream.online"},
                                {"version", "1"},
                                {"condition", {{"broadcaster_user_id", "42"}}},
                                {"transport", {{"method", "websocket"}, {"session_id", "sess"}}}}));
  EXPECT_EQ(with_chat[3]["type"], "channel.chat.message");
  EXPECT_EQ(with_chat[3]["condition"], (json{{"broadcaster_user_id", "42"}, {"user_id", "7"}}));

  // Condition values always go out as text.
  EXPECT_EQ(subscription_payload("x", "1", {{"n", 5}, {"s", "a"}}, "sess")["condition"],
            (json{{"n", "5"}, {"s", "a"}}));
  // The message is checked as well as the type, hence the try block; ADD_FAILURE is reached when
  // nothing was thrown.
  try {
    subscription_payload("stream.online", "1", json::object(), "");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "EventSub websocket session_id is required.");
  }
}

class EventSubIdsTest : public test::TwitchAuthTest {};

// For the broadcaster the order is argument, TWITCH_BROADCASTER_ID, TWITCH_USER_ID, nothing. The
// chat user comes from the argument or TWITCH_USER_ID, so setting a broadcaster leaves it at "7".
// An empty argument counts as none given.
TEST_F(EventSubIdsTest, GivenIdsWinThenTheSettings) {
  EXPECT_EQ(broadcaster_id_for_eventsub(db), std::nullopt);
  EXPECT_EQ(user_id_for_eventsub_chat(db), std::nullopt);
  set("TWITCH_USER_ID", "7");
  EXPECT_EQ(broadcaster_id_for_eventsub(db), "7");
  EXPECT_EQ(user_id_for_eventsub_chat(db), "7");
  set("TWITCH_BROADCASTER_ID", "42");
  EXPECT_EQ(broadcaster_id_for_eventsub(db), "42");
  EXPECT_EQ(user_id_for_eventsub_chat(db), "7");
  EXPECT_EQ(broadcaster_id_for_eventsub(db, "1"), "1");
  EXPECT_EQ(user_id_for_eventsub_chat(db, "2"), "2");
  EXPECT_EQ(user_id_for_eventsub_chat(db, ""), "7");
}

TEST_F(EventSubIdsTest, SubscriptionRequestOverHttpSendsCanonicalJsonAndItsHeaders) {
  test::FakeHttpServer server;
  test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_HELIX", server.url("/helix"));
  // The answers are used in the order they are queued: the first post gets the 202, which counts
  // as success, and the second gets the 401.
  server.enqueue("POST", "/helix/eventsub/subscriptions",
                 test::FakeAnswer::json({{"data", {{{"id", "sub-1"}, {"status", "enabled"}}}}, {"total", 1}}, 202));
  // The byte \xff is not valid UTF-8. The error detail must carry U+FFFD (ef bf bd) in its place,
  // so that the text stays valid.
  server.enqueue("POST", "/helix/eventsub/subscriptions",
                 test::FakeAnswer::text("{\"error\":\"Unauthorized\",\"msg\":\"bad \xff token\"}", 401));
  platform::CurlTransport curl;
  const json payload = subscription_payload("stream.online", "1", {{"broadcaster_user_id", "42"}}, "sess-é");

  EXPECT_EQ(create_eventsub_subscription(curl, {"cid", "tok"}, payload)["data"][0]["id"], "sub-1");
  const auto logged = server.requests().at(0);
  EXPECT_EQ(logged.header("Client-Id"), "cid");
  EXPECT_EQ(logged.header("Authorization"), "Bearer tok");
  EXPECT_EQ(logged.header("Content-Type"), "application/json");
  EXPECT_EQ(logged.header("Accept"), "application/json");
  EXPECT_EQ(logged.header("User-Agent"), "corvane/0.1");
  EXPECT_EQ(logged.body,
            "{\"condition\":{\"broadcaster_user_id\":\"42\"},\"transport\":{\"method\":\"websocket\","
            "\"session_id\":\"sess-é\"},\"type\":\"stream.online\",\"version\":\"1\"}");

  try {
    create_eventsub_subscription(curl, {"cid", "tok"}, payload);
    ADD_FAILURE() << "no error";
  } catch (const EventSubRequestError& e) {
    EXPECT_EQ(e.status_code(), 401);
    EXPECT_EQ(e.detail(), "{\"error\":\"Unauthorized\",\"msg\":\"bad \xef\xbf\xbd token\"}");
    EXPECT_EQ(std::string(e.what()), "Twitch EventSub HTTP 401: " + e.detail());
  }

  // This part uses the fixture's fake transport instead of curl: a failure without any HTTP answer
  // becomes a TwitchError with the transport's text. The failed request is still logged, which
  // lets its time-out be checked.
  http.enqueue_failure(platform::NetworkErrorKind::connection_refused, "Connection refused");
  try {
    create_eventsub_subscription(http, {"cid", "tok"}, payload);
    ADD_FAILURE() << "no error";
  } catch (const TwitchError& e) {
    EXPECT_STREQ(e.what(), "Twitch EventSub request failed: Connection refused");
  }
  EXPECT_EQ(http.requests().at(0).timeout_seconds, 20);
}

store::StoreError store_error(const char* text, int code = SQLITE_BUSY) { return store::StoreError(text, code, code); }

// Letter case does not matter, but the error type does: a plain Error with the very same text is
// not a busy error.
TEST(SqliteBusy, RecognisesLockTextsOfStoreErrorsOnly) {
  EXPECT_TRUE(is_sqlite_busy_error(store_error("database is locked")));
  EXPECT_TRUE(is_sqlite_busy_error(store_error("Database Table Is Locked", SQLITE_LOCKED)));
  EXPECT_FALSE(is_sqlite_busy_error(store_error("UNIQUE constraint failed: streams.id", SQLITE_CONSTRAINT)));
  EXPECT_FALSE(is_sqlite_busy_error(Error("database is locked")));
}

class BusyRetryTest : public test::TwitchAuthTest {};

// No pause follows the last attempt, so two failures in two attempts sleep 0.05 seconds, not more.
// Five failures sleep 0.75 in total, where equal pauses of 0.05 would give 0.25. An attempt count
// of zero or below still runs the operation once.
TEST_F(BusyRetryTest, RetriesWithGrowingPausesAndPassesOtherFailuresAtOnce) {
  struct Case {
    int attempts;
    int busy_failures;      // busy errors before the operation succeeds
    bool passes_through;    // the caller sees the busy error
    int calls;
    double slept;
  };
  const Case cases[] = {
      {2, 0, false, 1, 0},       {2, 1, false, 2, 0.05},   {2, 2, true, 2, 0.05},
      {6, 5, false, 6, 0.75},    {0, 1, true, 1, 0},       {-3, 0, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attempts << "/" << c.busy_failures);
    int calls = 0;
    const double before = clock.monotonic();
    // Writes before it fails, so a missing rollback would leave a row behind. The key carries the
    // call number: after five failures and a success, busy-6 must be the one row left.
    auto operation = [&] {
      ++calls;
      db.execute("INSERT INTO settings (key, value, updated_at) VALUES (?, 'v', 'now')",
                 {"busy-" + std::to_string(calls)});
      if (calls <= c.busy_failures) throw store_error("database is locked");
      return calls * 10;
    };
    if (c.passes_through) {
      EXPECT_THROW(retry_sqlite_busy(db, operation, c.attempts), store::StoreError);
    } else {
      auto [result, retries] = retry_sqlite_busy(db, operation, c.attempts);
      EXPECT_EQ(result, calls * 10);
      EXPECT_EQ(retries, c.busy_failures);
      // Every failed attempt's writes were rolled back before the next one.
      EXPECT_EQ(db.query_value("SELECT count(*) FROM settings WHERE key LIKE 'busy-%'").as_int(), 1);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_NEAR(clock.monotonic() - before, c.slept, 1e-6);
    // Drops the row a successful case left in the open transaction, so the next case counts from
    // none.
    db.rollback();
  }

  int calls = 0;
  // The return type is spelled out because the body only throws and would otherwise be deduced as
  // void. Five attempts are allowed, yet an error that is not a lock must end it after one call.
  EXPECT_THROW(retry_sqlite_busy(db, [&]() -> int {
                 ++calls;
                 throw store_error("no such table: nope", SQLITE_ERROR);
               }, 5),
               store::StoreError);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvane::twitch
