/*
 * Checks the Twitch Helix client from its parsing helpers to request building, error texts,
 * rate-limit waits and the upkeep of saved tokens. Tests with the fixture's scripted transport
 * queue answers before the call, then read the recorded requests, the stored settings and the
 * missing-data items. Tests that need real sockets start a local HTTP server and point the client
 * at it through an environment variable. Waits and token ages are measured on the fixture's clock,
 * which a test can move forward. A rate limit is remembered across clients of the process, so the
 * tests that cause one also clear it.
 */
#include "corvane/twitch/helix_client.h"

#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/interrupt.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/oauth.h"
#include "support/fake_http_server.h"
#include "twitch/auth_fixture.h"

namespace corvane::twitch {
namespace {

TEST(TwitchDuration, ReadsHoursMinutesSecondsInAnyOrderAndCase) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Units add up in whatever order they come: "1h2m3s" is 3600 + 120 + 3 = 3723 and "3s2m" is 3 +
  // 120 = 123. A number without a unit gives nothing, a full-width digit counts as a digit, and an
  // hour count too large for 64 bits gives nothing instead of a wrapped value.
  const Case cases[] = {
      {"1h2m3s", 3723}, {"45s", 45},         {"2m", 120},       {"90", std::nullopt},
      {"", std::nullopt}, {"  1H 30M ", 5400}, {"3s2m", 123},    {"1 h 5 s", 3605},
      {"abc", std::nullopt}, {"１m", 60},    {"99999999999999999999h", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_twitch_duration_seconds(c.text), c.seconds) << c.text;
  }
  // The JSON overload reads a string like the text one. A JSON number carries no unit, so 90 gives
  // nothing, just as the text "90" does, and so does null.
  EXPECT_EQ(parse_twitch_duration_seconds(nlohmann::json("10m")), 600);
  EXPECT_EQ(parse_twitch_duration_seconds(nlohmann::json(90)), std::nullopt);
  EXPECT_EQ(parse_twitch_duration_seconds(nlohmann::json()), std::nullopt);
}

TEST(TwitchDuration, BoundedFirstKeepsHelixPageSizes) {
  // Page sizes are clamped to 1 through 100: zero and negatives rise to 1, 500 drops to 100, and
  // 20 passes through unchanged.
  EXPECT_EQ(bounded_first(0), 1);
  EXPECT_EQ(bounded_first(-5), 1);
  EXPECT_EQ(bounded_first(20), 20);
  EXPECT_EQ(bounded_first(500), 100);
}

using nlohmann::json;

// Error is named by the caller and Call is deduced. An exception of another type is not caught
// here and fails the running test, while a call that throws nothing yields "(no error)", which
// then differs from the expected text.
template <typename Error, typename Call>
std::string error_of(Call call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

class HelixTest : public test::TwitchAuthTest {
 protected:
  // Has no auth hooks, so a 401 comes straight back as an error. The transport is a base class
  // member and therefore exists before this client is built.
  TwitchClient client{{"cid", "tok"}, http};
};

TEST_F(HelixTest, RequestWritesParametersInOrderAndRepeatsLists) {
  struct Case {
    const char* endpoint;
    HelixParams params;
    const char* url;
  };
  // Leading slashes are dropped, however many there are. A list repeats its key, a space becomes
  // "+" and "&" becomes "%26", a boolean is written "True", and an empty parameter set adds no
  // "?". The "period, flag, ratio" row is out of alphabetical order, so a sorted parameter
  // container would fail it.
  const Case cases[] = {
      {"streams", {{"first", 20}, {"language", "ja"}}, "https://api.twitch.tv/helix/streams?first=20&language=ja"},
      {"/users", {{"id", json::array({"1", "2"})}}, "https://api.twitch.tv/helix/users?id=1&id=2"},
      {"//search/categories", {{"query", "Just Chatting & more"}},
       "https://api.twitch.tv/helix/search/categories?query=Just+Chatting+%26+more"},
      {"videos", {{"period", "all"}, {"flag", true}, {"ratio", 1.5}}, "https://api.twitch.tv/helix/videos?period=all&flag=True&ratio=1.5"},
      {"games/top", {}, "https://api.twitch.tv/helix/games/top"},
  };
  for (const Case& c : cases) {
    http.enqueue_json(200, {{"data", json::array()}});
    client.request(c.endpoint, c.params);
    // The transport keeps the requests of earlier rows, so the newest one is at the back.
    EXPECT_EQ(http.requests().back().url, c.url);
  }
}

TEST_F(HelixTest, RequestSendsBothCredentialsAndTheJsonBody) {
  http.enqueue_json(200, {{"data", {{{"id", "x"}}}}});
  // The method is given in lower case on purpose: it has to go out as "POST".
  json reply = client.request("eventsub/subscriptions", {}, "post", json{{"type", "stream.online"}});
  EXPECT_EQ(reply["data"][0]["id"], "x");
  const auto request = http.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.timeout_seconds, 20);
  EXPECT_EQ(request.headers.get("Client-Id"), "cid");
  EXPECT_EQ(request.headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(request.headers.get("Accept"), "application/json");
  EXPECT_EQ(request.headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(request.headers.contains("User-Agent"));
  EXPECT_EQ(json::parse(request.body), (json{{"type", "stream.online"}}));

  // A reply that is a bare array is handed back as it is; the client does not insist on an object
  // with "data". This request has no body, so it must not announce a content type either.
  http.enqueue_json(200, json::array({1, 2}));
  EXPECT_EQ(client.request("streams"), json::array({1, 2}));
  EXPECT_FALSE(http.requests().back().headers.contains("Content-Type"));
}

TEST_F(HelixTest, RequestFailuresAreTwitchErrorsExceptABodyThatIsNotJson) {
  // The body is quoted in the error word for word, so the caller sees Twitch's own message next to
  // the status.
  http.enqueue(answer(401, R"({"error":"Unauthorized","status":401,"message":"Invalid OAuth token"})"));
  EXPECT_EQ(error_of<TwitchError>([&] { client.request("streams"); }),
            R"(Twitch API HTTP 401: {"error":"Unauthorized","status":401,"message":"Invalid OAuth token"})");
  http.enqueue_failure(platform::NetworkErrorKind::name_resolution, "Could not resolve host");
  EXPECT_EQ(error_of<TwitchError>([&] { client.request("streams"); }),
            "Twitch API request failed: Could not resolve host");
  http.enqueue(answer(200, "<html>"));
  // The inner catch tells the two error types apart. If JsonReplyError were derived from
  // TwitchError, EXPECT_THROW alone would still pass, but the inner handler would take the
  // exception first and report a failure.
  EXPECT_THROW(
      {
        try {
          client.request("streams");
        } catch (const TwitchError&) {
          ADD_FAILURE() << "not a TwitchError";
        }
      },
      JsonReplyError);
}

TEST_F(HelixTest, RequestOverRealSocketsUsesTheEndpointOverride) {
  test::FakeHttpServer server;
  // The override already contains "/helix", and the client appends the endpoint name to it. The
  // variable must stay set while requests are made, hence a scoped object that lives to the end of
  // the test.
  test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_HELIX", server.url("/helix"));
  server.set("GET", "/helix/streams", test::FakeAnswer::json({{"data", json::array()}}));
  platform::CurlTransport curl;
  TwitchClient real({"cid", "tok"}, curl);
  EXPECT_EQ(real.request("streams", {{"user_id", "42"}, {"first", 1}}), (json{{"data", json::array()}}));
  const auto logged = server.requests().at(0);
  // The server sees the raw query, which shows that the parameter order also survives the real
  // transport.
  EXPECT_EQ(logged.query, "user_id=42&first=1");
  EXPECT_EQ(logged.header("Client-Id"), "cid");
  EXPECT_EQ(logged.header("Authorization"), "Bearer tok");
}

TEST_F(HelixTest, CredentialsComeFromTheEnvironmentFirst) {
  // With neither environment values nor a saved login there is nothing to return, and that is an
  // empty optional, not an error.
  EXPECT_EQ(load_credentials(db), std::nullopt);
  save_login("stored-token");
  EXPECT_EQ(load_credentials(db), (TwitchCredentials{"cid", "stored-token"}));
  {
    test::ScopedEnv id("TWITCH_CLIENT_ID", "env-cid");
    test::ScopedEnv token("TWITCH_ACCESS_TOKEN", "env-token");
    EXPECT_EQ(load_credentials(db), (TwitchCredentials{"env-cid", "env-token"}));
  }
  {
    // An empty variable counts as not given, so the saved client id is used instead of being
    // replaced by "".
    test::ScopedEnv empty("TWITCH_CLIENT_ID", "");
    EXPECT_EQ(load_credentials(db), (TwitchCredentials{"cid", "stored-token"}));
  }
  // An environment file written on another system ends each value with "\r": the
  // values are read without it, so no request carries a line break.
  for (const char* end : {"\r", "\r\n", "\n", " ", "\t \r\n"}) {
    test::ScopedEnv id("TWITCH_CLIENT_ID", std::string("env-cid") + end);
    // The token also starts with a space, so both ends have to be trimmed, not just the line
    // break.
    test::ScopedEnv token("TWITCH_ACCESS_TOKEN", std::string(" env-token") + end);
    test::ScopedEnv secret("TWITCH_CLIENT_SECRET", std::string("env-secret") + end);
    EXPECT_EQ(load_credentials(db), (TwitchCredentials{"env-cid", "env-token"}));
    // Secrets read by setting name follow the same trimming rule as the credentials.
    EXPECT_EQ(store::load_setting_secret(db, "TWITCH_CLIENT_SECRET"), "env-secret");
  }
  {
    test::ScopedEnv blank("TWITCH_CLIENT_ID", " \r\n");  // nothing but the line end: not given
    EXPECT_EQ(load_credentials(db), (TwitchCredentials{"cid", "stored-token"}));
  }
  set("TWITCH_CLIENT_ID", "");
  // The saved token is still there, but a token without a client id is not a usable pair, so the
  // result is empty.
  EXPECT_EQ(load_credentials(db), std::nullopt);
}

TEST_F(HelixTest, MissingCredentialsAreRecordedAndGiveNothing) {
  EXPECT_EQ(ensure_credentials_or_missing(db, http), std::nullopt);
  EXPECT_EQ(missing("twitch_api_credentials", "twitch_helix"),
            (json{{"status", "open"},
                  {"priority", "high"},
                  {"why_needed", "Required for automatic Twitch streams, top games, clips, and channel metadata fetching."},
                  {"failure_reason", "TWITCH_CLIENT_ID or TWITCH_ACCESS_TOKEN is not configured."},
                  {"possible_workaround", "Run auth/config setup or set environment variables."}}));
  // Missing credentials are settled locally: the item is recorded without asking Twitch anything.
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(HelixTest, ARateLimitThatResetsWithinAMinuteIsWaitedForOnce) {
  test::FakeHttpServer server;
  test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_HELIX", server.url("/helix"));
  platform::CurlTransport curl;
  TwitchClient real({"cid", "tok"}, curl);
  // Ratelimit-Reset is given in whole epoch seconds, so the microsecond clock is divided down
  // before an offset is added.
  const std::int64_t now = platform::wall_now_micros() / 1000000;
  const auto limited = [](std::int64_t reset) {
    test::FakeAnswer answer = test::FakeAnswer::json({{"message", "Too Many Requests"}}, 429);
    answer.headers.add("Ratelimit-Reset", std::to_string(reset));
    return answer;
  };
  const json empty = {{"data", json::array()}};
  // This is the standing answer for the path. Queued answers are served before it, so one queued
  // 429 means the second try succeeds.
  server.set("GET", "/helix/streams", test::FakeAnswer::json(empty));

  // 30 s ahead: waited for on the program clock, then the request is sent again.
  server.enqueue("GET", "/helix/streams", limited(now + 30));
  double before = clock.monotonic();
  EXPECT_EQ(real.request("streams"), empty);
  EXPECT_NEAR(clock.monotonic() - before, 30, 0.3);
  EXPECT_EQ(server.request_count(), 2u);

  // Limited again after the wait, or reset further away than a minute: the error
  // says when the limit resets, and nothing more is waited for.
  struct Case {
    std::vector<std::int64_t> resets;  // of the answers, from the program's now
    double waited;
  };
  // Sixty seconds is still waited for, 61 is not. In the first row the wait ends at start + 60,
  // the second 429 names start + 120, and the call gives up after 60 seconds in total.
  for (const Case& c : {Case{{60, 120}, 60}, Case{{61}, 0}, Case{{86400}, 0}}) {
    // Without this the limit remembered from the previous row could fail the request before it
    // reaches the server, leaving queued answers behind for the next row.
    reset_rate_limit_for_tests();
    const std::int64_t start = platform::wall_now_micros() / 1000000;
    for (std::int64_t reset : c.resets) server.enqueue("GET", "/helix/streams", limited(start + reset));
    before = clock.monotonic();
    // The message names the reset time of the last answer received, which for the first row is 120
    // seconds ahead, not 60.
    const std::int64_t last = start + c.resets.back();
    EXPECT_EQ(error_of<TwitchError>([&] { real.request("streams"); }),
              "Twitch API rate limit reached (HTTP 429); it resets at " +
                  store::utc_iso(store::from_epoch_micros(last * 1000000)) + ".");
    EXPECT_NEAR(clock.monotonic() - before, c.waited, 0.3);
  }
  reset_rate_limit_for_tests();
  // A 429 without a readable reset time is reported as Twitch gave it.
  test::FakeAnswer unreadable = limited(0);
  // The helper has already added a numeric reset header. It is cleared first so that "soon" is the
  // one value the client can find.
  unreadable.headers = {};
  unreadable.headers.add("Ratelimit-Reset", "soon");
  server.enqueue("GET", "/helix/streams", unreadable);
  EXPECT_EQ(error_of<TwitchError>([&] { real.request("streams"); }),
            R"(Twitch API HTTP 429: {"message":"Too Many Requests"})");

  // Ctrl-C ends the wait.
  server.enqueue("GET", "/helix/streams", limited(platform::wall_now_micros() / 1000000 + 20));
  // The interrupt is requested before the call, so the 20 second wait finds it pending and no
  // second thread is needed. It has to be cleared afterwards or it would cut short waits in later
  // tests.
  platform::request_interrupt();
  EXPECT_THROW(real.request("streams"), platform::Interrupted);
  platform::reset_interrupt_for_tests();
}

TEST_F(HelixTest, ALimitThatOutlastsTheWaitFailsTheRestAtOnceAndAPastResetIsNotPrinted) {
  test::FakeHttpServer server;
  test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_HELIX", server.url("/helix"));
  platform::CurlTransport curl;
  // Takes text instead of a number so that values such as "-5" can be sent as they are.
  const auto limited = [](std::string reset) {
    test::FakeAnswer answer = test::FakeAnswer::json({{"message", "Too Many Requests"}}, 429);
    answer.headers.add("Ratelimit-Reset", reset);
    return answer;
  };
  const auto now = [] { return platform::wall_now_micros() / 1000000; };
  server.set("GET", "/helix/users", test::FakeAnswer::json({{"data", json::array()}}));
  reset_rate_limit_for_tests();

  // Four requests of one command: the first waits once, is limited again, and the
  // other three (from another client of the same process) are not even sent.
  server.enqueue("GET", "/helix/users", limited(std::to_string(now() + 30)));
  server.enqueue("GET", "/helix/users", limited(std::to_string(now() + 60)));
  // Built before the first request because now() moves with the wait: computed afterwards it would
  // name a time 30 seconds too late.
  const std::string resets =
      "Twitch API rate limit reached (HTTP 429); it resets at " +
      store::utc_iso(store::from_epoch_micros((now() + 60) * 1000000)) + ".";
  TwitchClient first({"cid", "tok"}, curl);
  TwitchClient second({"cid", "tok"}, curl);
  const double before = clock.monotonic();
  EXPECT_EQ(error_of<TwitchError>([&] { first.request("users"); }), resets);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of<TwitchError>([&] { second.request("users"); }), resets);
  EXPECT_NEAR(clock.monotonic() - before, 30, 0.3);
  // Both requests are from the first client, its original try and its one retry. The three calls
  // of the second client failed without reaching the server.
  EXPECT_EQ(server.request_count(), 2u);
  // Once the limit has reset, requests go out again.
  clock.advance_seconds(31);
  EXPECT_EQ(second.request("users"), (json{{"data", json::array()}}));

  // A reset already past is tried again at once, and a second 429 names no time.
  for (const std::string& past : {std::to_string(now() - 5), std::string("-5")}) {
    SCOPED_TRACE(past);
    // Two limited answers for each value: the first is retried without a wait and the second
    // becomes the error. A past time is no use to the reader, so the plain HTTP 429 text is
    // expected.
    server.enqueue("GET", "/helix/users", limited(past));
    server.enqueue("GET", "/helix/users", limited(past));
    EXPECT_EQ(error_of<TwitchError>([&] { first.request("users"); }),
              R"(Twitch API HTTP 429: {"message":"Too Many Requests"})");
  }
  // A reset in the past must not be remembered as a limit, so the other client can send right
  // away.
  EXPECT_EQ(second.request("users"), (json{{"data", json::array()}}));
  reset_rate_limit_for_tests();
}

TEST_F(HelixTest, A401WithHooksRetriesOnceWithFreshCredentials) {
  std::vector<std::string> rejected;
  int refreshes = 0;
  HelixAuthHooks hooks;
  // Returning credentials tells the client to repeat the request with them; the client id is kept
  // and the token replaced.
  hooks.refresh = [&](const TwitchCredentials& current) -> std::optional<TwitchCredentials> {
    ++refreshes;
    return TwitchCredentials{current.client_id, "fresh"};
  };
  hooks.rejected = [&](const std::string& failure) { rejected.push_back(failure); };
  // The hooks refer to the local counters by reference, so those are declared before the client
  // and outlive it.
  TwitchClient hooked({"cid", "stale"}, http, hooks);
  http.enqueue(answer(401, R"({"message":"Invalid OAuth token"})"));
  http.enqueue_json(200, {{"data", json::array()}});
  EXPECT_EQ(hooked.request("streams"), (json{{"data", json::array()}}));
  ASSERT_EQ(http.requests().size(), 2u);
  EXPECT_EQ(http.requests()[1].headers.get("Authorization"), "Bearer fresh");
  // The client keeps the fresh pair, so later requests start from it instead of the stale token.
  EXPECT_EQ(hooked.credentials().access_token, "fresh");
  // One refresh per client: a later 401 is an error, and the hook hears of it.
  http.enqueue(answer(401, R"({"message":"Invalid OAuth token"})"));
  EXPECT_EQ(error_of<TwitchError>([&] { hooked.request("streams"); }),
            R"(Twitch API HTTP 401: {"message":"Invalid OAuth token"})");
  EXPECT_EQ(refreshes, 1);
  // One entry, from the later 401. The first one was cured by the refresh and is not reported as a
  // rejection.
  EXPECT_EQ(rejected, (std::vector<std::string>{R"(Twitch API HTTP 401: {"message":"Invalid OAuth token"})"}));
}

class TokenUpkeepTest : public test::TwitchAuthTest {
 protected:
  // A token validated `age` seconds ago with the given lifetimes.
  void saved_token(double age, std::string validation_expires_in, std::optional<std::string> expires_in) {
    // The validation time is a fixed date, so the age is right just when the clock stands at the
    // fixture's start time on entry. The lifetime is pasted in as raw JSON, which lets a caller
    // pass a quoted number as well as a plain one.
    save_login("old-token", "old-refresh");
    set("TWITCH_TOKEN_VALIDATED_AT", "2026-01-01T00:00:00+00:00");
    set("TWITCH_TOKEN_VALIDATION", R"({"expires_in":)" + validation_expires_in + R"(,"user_id":"42"})");
    if (expires_in) set("TWITCH_EXPIRES_IN", *expires_in);
    clock.advance_seconds(age);
  }
  void enqueue_refresh(const std::string& access = "new-token") {
    // A successful refresh uses two answers in this order: the new token pair, then the validation
    // of the new access token.
    http.enqueue_json(200, {{"access_token", access}, {"refresh_token", "new-refresh"}, {"expires_in", 14400},
                            {"scope", {"user:read:chat"}}});
    http.enqueue_json(200, {{"client_id", "cid"}, {"login", "me"}, {"user_id", "42"}, {"expires_in", 14400}});
  }
  const TwitchCredentials old{"cid", "old-token"};
};

TEST_F(TokenUpkeepTest, RefreshesOnlyWithinTheMargin) {
  struct Case {
    double age;
    std::string validation_expires_in;
    std::optional<std::string> expires_in;
    bool refreshed;
  };
  // The margin is 300 seconds, inclusive. The last row has its lifetime as a JSON string, which
  // must be read like a number: 3600 seconds are long gone after 999999.
  const Case cases[] = {
      {3299, "3600", std::nullopt, false},  // 301 seconds left
      {3300, "3600", std::nullopt, true},   // exactly 300 left
      {0, "0", "200", true},                // validation lifetime 0: TWITCH_EXPIRES_IN counts
      {0, "0", "soon", false},              // nothing readable: no lifetime, no refresh
      {999999, "\"3600\"", std::nullopt, true},
  };
  for (const Case& c : cases) {
    saved_token(c.age, c.validation_expires_in, c.expires_in);
    if (c.refreshed) enqueue_refresh();
    auto result = refresh_credentials_if_needed(db, http, old);
    EXPECT_EQ(result, (c.refreshed ? TwitchCredentials{"cid", "new-token"} : old)) << c.age << " " << c.validation_expires_in;
    // Both queued answers must have been used, so a refresh that skipped validating its new token
    // would fail here.
    EXPECT_EQ(http.pending(), 0u);
    // Rewinds the clock and empties the settings for the next row. Otherwise the ages would add
    // up, and a TWITCH_EXPIRES_IN saved by one row would still be there in the next.
    clock.set_wall_micros(test::kAuthTestEpochMicros);
    db.execute("DELETE FROM settings");
    db.commit();
  }
}

TEST_F(TokenUpkeepTest, WithoutRefreshTokenOrValidationTimeTheTokenIsUsedAsItIs) {
  save_login("old-token");
  set("TWITCH_TOKEN_VALIDATED_AT", "2025-01-01T00:00:00+00:00");
  set("TWITCH_EXPIRES_IN", "100");
  // By the saved times this token ran out long ago, but without a refresh token there is nothing
  // to renew it with, so it is returned unchanged.
  EXPECT_EQ(refresh_credentials_if_needed(db, http, old), old);

  store::save_setting_secret(db, "TWITCH_REFRESH_TOKEN", "rt");
  // Now a refresh token exists but the validation time does not, so the remaining lifetime cannot
  // be worked out and no refresh is tried.
  db.execute("DELETE FROM settings WHERE key = 'TWITCH_TOKEN_VALIDATED_AT'");
  db.commit();
  EXPECT_EQ(refresh_credentials_if_needed(db, http, old), old);
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(TokenUpkeepTest, RefreshSavesTheNewTokenAndResolvesTheItem) {
  saved_token(3500, "3600", std::nullopt);
  store::upsert_missing(db, "twitch_token_refresh", "why", "twitch_oauth", "earlier failure");
  // The refresh has to use this client id instead of the saved "cid", and the checks below expect
  // it to be saved along with the new token.
  test::ScopedEnv env_id("TWITCH_CLIENT_ID", "env-cid");
  enqueue_refresh();

  auto result = ensure_credentials_or_missing(db, http);

  EXPECT_EQ(result, (TwitchCredentials{"env-cid", "new-token"}));
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 2u);
  // No client_secret is sent, since none is configured; such a client is saved as "public".
  EXPECT_EQ(platform::parse_query(requests[0].body),
            (platform::QueryItems{{"client_id", "env-cid"}, {"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}}));
  EXPECT_EQ(requests[1].headers.get("Authorization"), "Bearer new-token");
  EXPECT_EQ(setting("TWITCH_CLIENT_ID"), "env-cid");
  EXPECT_EQ(secret("TWITCH_ACCESS_TOKEN"), "new-token");
  EXPECT_EQ(secret("TWITCH_REFRESH_TOKEN"), "new-refresh");
  EXPECT_EQ(setting("TWITCH_AUTH_FLOW"), "device_code");
  EXPECT_EQ(setting("TWITCH_CLIENT_TYPE"), "public");
  // The clock stood 3500 seconds after midnight, which is 58 minutes 20 seconds, so the new
  // validation time is the moment of the refresh.
  EXPECT_EQ(setting("TWITCH_TOKEN_VALIDATED_AT"), "2026-01-01T00:58:20+00:00");
  EXPECT_EQ(missing("twitch_token_refresh", "twitch_oauth")["status"], "resolved");
}

TEST_F(TokenUpkeepTest, ConfidentialClientSendsItsSecretAndKeepsItsSavedKind) {
  saved_token(4000, "3600", std::nullopt);
  store::save_setting_secret(db, "TWITCH_CLIENT_SECRET", "shh");
  enqueue_refresh();
  ASSERT_TRUE(refresh_credentials_if_needed(db, http, old));
  EXPECT_EQ(platform::parse_query(http.requests()[0].body).back(), (std::pair<std::string, std::string>{"client_secret", "shh"}));
  // With no kind saved before, a configured secret makes the client "confidential".
  EXPECT_EQ(setting("TWITCH_CLIENT_TYPE"), "confidential");

  set("TWITCH_CLIENT_TYPE", "public");
  set("TWITCH_AUTH_FLOW", "manual");
  enqueue_refresh("third-token");
  // The first refresh gave a lifetime of 14400 seconds, so 20000 more make the new token due
  // again.
  clock.advance_seconds(20000);
  ASSERT_TRUE(refresh_credentials_if_needed(db, http, {"cid", "new-token"}));
  // The secret is still stored, yet the saved kind and flow win over what would be derived from
  // it.
  EXPECT_EQ(setting("TWITCH_CLIENT_TYPE"), "public");
  EXPECT_EQ(setting("TWITCH_AUTH_FLOW"), "manual");
}

TEST_F(TokenUpkeepTest, FailedRefreshRaisesTheItemAndKeepsTheStoredToken) {
  struct Case {
    std::string message;
    std::string workaround;
  };
  // The advice depends on Twitch's message: a complaint about the client secret points to the
  // app's type, since signing in again would not help there.
  const Case cases[] = {
      {"Invalid refresh token", "Run auth twitch-device-start and auth twitch-device-complete again."},
      {"Invalid Client Secret",
       "Use a Twitch app configured as Public for device-code auth, or configure TWITCH_CLIENT_SECRET only for a "
       "confidential client."},
  };
  // Set up once for both rows: a failed refresh changes neither token nor age, so the second row
  // starts from the same 100 seconds left.
  saved_token(3500, "3600", std::nullopt);
  for (const Case& c : cases) {
    http.enqueue_json(400, {{"status", 400}, {"message", c.message}});
    // The old token has 100 seconds left, but after a failed refresh the result is empty instead
    // of that token.
    EXPECT_EQ(ensure_credentials_or_missing(db, http), std::nullopt);
    const json item = missing("twitch_token_refresh", "twitch_oauth");
    EXPECT_EQ(item["status"], "open");
    EXPECT_EQ(item["priority"], "high");
    EXPECT_EQ(item["failure_reason"], c.message);
    EXPECT_EQ(item["possible_workaround"], c.workaround);
  }
  EXPECT_EQ(secret("TWITCH_ACCESS_TOKEN"), "old-token");
  EXPECT_EQ(secret("TWITCH_REFRESH_TOKEN"), "old-refresh");

  // A refreshed token that fails validation is not saved either.
  http.enqueue_json(200, {{"access_token", "fresh-secret"}, {"refresh_token", "r2"}});
  http.enqueue(answer(401, R"({"status":401,"message":"invalid access token"})"));
  EXPECT_EQ(refresh_credentials_if_needed(db, http, old), std::nullopt);
  EXPECT_EQ(secret("TWITCH_ACCESS_TOKEN"), "old-token");
  const std::string reason = missing("twitch_token_refresh", "twitch_oauth")["failure_reason"];
  EXPECT_EQ(reason, R"(HTTP 401: {"status":401,"message":"invalid access token"})");
  // The recorded reason is stored and shown to people, so it must not contain the token that was
  // just received.
  EXPECT_EQ(reason.find("fresh-secret"), std::string::npos);
}

TEST_F(TokenUpkeepTest, StillValidTokenResolvesAnOpenItemAndTheForcedMarginAlwaysRefreshes) {
  saved_token(0, "3600", std::nullopt);
  store::upsert_missing(db, "twitch_token_refresh", "why", "twitch_oauth", "earlier failure");
  EXPECT_EQ(ensure_credentials_or_missing(db, http), (TwitchCredentials{"cid", "old-token"}));
  // The earlier failure text is replaced, so the item no longer tells the user to act on a problem
  // that is gone.
  EXPECT_EQ(missing("twitch_token_refresh", "twitch_oauth")["failure_reason"],
            "Saved Twitch token is still valid; refresh is not currently required.");

  enqueue_refresh();
  // The same token was just kept with 3600 seconds left; the forced margin is wide enough to count
  // that as due.
  EXPECT_EQ(refresh_credentials_if_needed(db, http, old, FORCED_REFRESH_MARGIN_SECONDS),
            (TwitchCredentials{"cid", "new-token"}));
}

TEST_F(HelixTest, OwnIdsPreferTheGivenThenTheExplicitThenTheUserId) {
  EXPECT_EQ(own_broadcaster_id(db), std::nullopt);
  EXPECT_EQ(own_moderator_id(db), std::nullopt);
  set("TWITCH_USER_ID", "1");
  EXPECT_EQ(own_broadcaster_id(db), "1");
  EXPECT_EQ(own_moderator_id(db), "1");
  set("TWITCH_BROADCASTER_ID", "2");
  set("TWITCH_MODERATOR_ID", "3");
  EXPECT_EQ(own_broadcaster_id(db), "2");
  EXPECT_EQ(own_moderator_id(db), "3");
  EXPECT_EQ(own_broadcaster_id(db, "9"), "9");
  EXPECT_EQ(own_moderator_id(db, "8"), "8");
  // An empty argument counts as not given and falls back to the saved broadcaster id. An empty
  // saved id falls through in the same way to the user id below.
  EXPECT_EQ(own_broadcaster_id(db, ""), "2");
  set("TWITCH_BROADCASTER_ID", "");
  EXPECT_EQ(own_broadcaster_id(db), "1");

  // The item is recorded under the name the caller passes, so each feature that lacks the id can
  // have its own entry.
  missing_broadcaster_id(db, "twitch_live_viewer_samples");
  EXPECT_EQ(missing("twitch_live_viewer_samples", "twitch_helix"),
            (json{{"status", "open"},
                  {"priority", "high"},
                  {"why_needed", "Required to fetch authenticated owner-channel Twitch data automatically."},
                  {"failure_reason", "TWITCH_USER_ID or TWITCH_BROADCASTER_ID is not configured."},
                  {"possible_workaround", "Run auth validate or pass --broadcaster-id."}}));
}

}  // namespace
}  // namespace corvane::twitch
