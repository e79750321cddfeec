// What every collector shares: its fetch run, the missing-credential and missing-id
// refusals, a Helix failure recorded and then resolved by the next success.
#include <functional>

#include <gtest/gtest.h>

#include "corvane/store/fetch_runs.h"
#include "support/fake_http_server.h"
#include "twitch/collectors_fixture.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;

// One row of the table that the tests below run through. fetch_source names the run in fetch_runs
// and data_name the missing-data item; they differ for live streams, which record runs as
// twitch_streams but report twitch_stream_titles as missing.
struct Collector {
  const char* fetch_source;
  const char* data_name;
  const char* priority;
  bool needs_own_id;
  std::function<std::int64_t(store::Db&, platform::HttpTransport&)> run;
  json reply;  // a one-item success
};

// The lambdas give the collectors one signature and leave their optional arguments at the
// defaults. The replies for videos and clips carry an empty pagination map, so one queued reply is
// enough for a full run.
std::vector<Collector> collectors() {
  return {
      {"twitch_top_games", "twitch_top_games", "high", false,
       [](auto& db, auto& http) { return fetch_top_games(db, http); },
       {{"data", {{{"id", "509658"}, {"name", "Just Chatting"}}}}}},
      {"twitch_streams", "twitch_stream_titles", "high", false,
       [](auto& db, auto& http) { return fetch_streams(db, http); },
       {{"data", {{{"id", "s1"}, {"user_login", "other"}, {"title", "t"}, {"viewer_count", 5}}}}}},
      {"twitch_videos", "twitch_videos", "high", true, [](auto& db, auto& http) { return fetch_videos(db, http); },
       {{"data", {{{"id", "v1"}, {"user_id", "42"}, {"type", "archive"}}}}, {"pagination", json::object()}}},
      {"twitch_channel_info", "twitch_channel_info", "high", true,
       [](auto& db, auto& http) { return fetch_channel_info(db, http); },
       {{"data", {{{"broadcaster_id", "42"}, {"title", "hello"}}}}}},
      {"twitch_followers", "twitch_followers", "high", true,
       [](auto& db, auto& http) { return fetch_followers(db, http); },
       {{"data", {{{"user_id", "u1"}}}}, {"total", 10}}},
      {"twitch_chatters", "twitch_chatters", "high", true,
       [](auto& db, auto& http) { return fetch_chatters(db, http); }, {{"data", {{{"user_id", "u1"}}}}, {"total", 1}}},
      {"twitch_clips", "twitch_clips", "medium", true, [](auto& db, auto& http) { return fetch_clips(db, http); },
       {{"data", {{{"id", "c1"}}}}, {"pagination", json::object()}}},
  };
}

class CollectorFrameTest : public test::CollectorsTest {
 protected:
  // An expired token: validated two hours ago for one hour, with a refresh token.
  void save_expired_login() {
    // Both tests that use this call ready() first, because it adds just the refresh token and the
    // two values that date the access token. 22:00 plus 3600 seconds puts the end of the token at
    // 23:00.
    store::save_setting_secret(db, "TWITCH_REFRESH_TOKEN", "rt-1");
    set("TWITCH_TOKEN_VALIDATED_AT", "2025-12-31T22:00:00+00:00");
    set("TWITCH_EXPIRES_IN", "3600");
  }
};

// No login is saved here, so each collector has to stop before its request, return -1 and still
// leave a run behind.
TEST_F(CollectorFrameTest, WithoutCredentialsNothingIsAskedAndTheRunSaysWhy) {
  for (const auto& c : collectors()) {
    EXPECT_EQ(c.run(db, http), -1) << c.fetch_source;
    json run = run_of(c.fetch_source);
    // The id is generated for each run, so it is dropped and the remaining columns can be compared
    // as one map.
    run.erase("id");
    EXPECT_EQ(run, (json{{"status", "missing_credentials"},
                                            {"fetched_count", 0},
                                            {"error", "Missing Twitch credentials"},
                                            {"parent_run_id", nullptr}}))
        << c.fetch_source;
  }
  // The transport keeps its requests across the loop, so this one check covers every collector in
  // the table.
  EXPECT_TRUE(http.requests().empty());
  // Missing credentials are reported under one shared item, not under the data_name of the
  // collector that noticed them.
  EXPECT_EQ(missing("twitch_api_credentials", "twitch_helix")["status"], "open");
}

TEST_F(CollectorFrameTest, WithoutTheOwnIdTheCollectorRaisesItsOwnNameWithTheMissingIdTexts) {
  save_login();
  for (const auto& c : collectors()) {
    // Collectors that work without an own id would go on to send a request here, and no reply is
    // queued for them.
    if (!c.needs_own_id) continue;
    EXPECT_EQ(c.run(db, http), -1) << c.fetch_source;
    const json run = run_of(c.fetch_source);
    // Chatters need two ids, so their refusal has its own status and error text. The item compared
    // below is worded the same for both kinds.
    const bool chatters = std::string(c.fetch_source) == "twitch_chatters";
    EXPECT_EQ(run["status"], chatters ? "missing_broadcaster_or_moderator_id" : "missing_broadcaster_id");
    EXPECT_EQ(run["error"], chatters ? "Missing broadcaster/moderator id" : "Missing broadcaster id");
    // The priority is "high" for clips too, although their table row says "medium": this refusal
    // does not use the priority of the collector.
    EXPECT_EQ(missing(c.data_name, "twitch_helix"),
              (json{{"status", "open"},
                    {"priority", "high"},
                    {"why_needed", "Required to fetch authenticated owner-channel Twitch data automatically."},
                    {"failure_reason", "TWITCH_USER_ID or TWITCH_BROADCASTER_ID is not configured."},
                    {"possible_workaround", "Run auth validate or pass --broadcaster-id."}}))
        << c.fetch_source;
  }
  EXPECT_TRUE(http.requests().empty());
}

// The broadcaster setting names the channel but does not stand in for the moderator, so the first
// call is refused although one id is known.
TEST_F(CollectorFrameTest, ChattersNeedTheModeratorIdToo) {
  save_login();
  set("TWITCH_BROADCASTER_ID", "42");
  EXPECT_EQ(fetch_chatters(db, http), -1);
  EXPECT_EQ(run_of("twitch_chatters")["status"], "missing_broadcaster_or_moderator_id");

  // A given moderator id is enough; the broadcaster setting still names the channel.
  http.enqueue_json(200, {{"data", json::array()}});
  // The nullopt leaves the broadcaster to the setting. An empty list is a success with count 0,
  // which callers can tell from the -1 of a failure.
  EXPECT_EQ(fetch_chatters(db, http, std::nullopt, std::string("7")), 0);
  EXPECT_EQ(param(http.requests().at(0), "broadcaster_id"), "42");
  EXPECT_EQ(param(http.requests().at(0), "moderator_id"), "7");
  // A run that found nobody still resolves the item that the refusal above opened.
  EXPECT_EQ(missing("twitch_chatters", "twitch_helix")["status"], "resolved");
}

TEST_F(CollectorFrameTest, AHelixFailureIsRecordedAndTheNextSuccessResolvesIt) {
  ready();
  const std::string body = R"({"error":"Unauthorized","status":401,"message":"Invalid OAuth token"})";
  for (const auto& c : collectors()) {
    // One failing reply is queued for one run. A second attempt after the 401 would find the queue
    // empty.
    http.enqueue(answer(401, body));
    EXPECT_EQ(c.run(db, http), -1) << c.fetch_source;
    // The recorded text is the status followed by the whole reply body, and the run and the
    // missing-data item carry the same text.
    const std::string failure = "Twitch API HTTP 401: " + body;
    EXPECT_EQ(run_of(c.fetch_source)["status"], "error");
    EXPECT_EQ(run_of(c.fetch_source)["error"], failure);
    const json item = missing(c.data_name, "twitch_helix");
    EXPECT_EQ(item["status"], "open") << c.fetch_source;
    // Unlike the missing-id refusal, a Helix failure takes the priority of the collector, so clips
    // are expected as "medium" here.
    EXPECT_EQ(item["priority"], c.priority) << c.fetch_source;
    EXPECT_EQ(item["failure_reason"], failure) << c.fetch_source;

    http.enqueue_json(200, c.reply);
    EXPECT_EQ(c.run(db, http), 1) << c.fetch_source;
    EXPECT_EQ(run_of(c.fetch_source)["status"], "ok");
    EXPECT_EQ(run_of(c.fetch_source)["fetched_count"], 1);
    // run_of reads the newest run, so this null belongs to the second run; it does not show that
    // the failed one was rewritten.
    EXPECT_EQ(run_of(c.fetch_source)["error"], nullptr);
    EXPECT_EQ(missing(c.data_name, "twitch_helix")["status"], "resolved") << c.fetch_source;
    EXPECT_EQ(missing(c.data_name, "twitch_helix")["failure_reason"], "Latest automatic fetch succeeded.");
  }
  // Seven collectors with two replies each: all 14 were used, so each run sent exactly one
  // request.
  EXPECT_EQ(http.pending(), 0u);
}

// Three malformed answers go to three different collectors, and each must come back as -1 with an
// error run instead of an exception.
TEST_F(CollectorFrameTest, ReplyThatIsNotJsonOrNotAListIsAFailureNotACrash) {
  ready();
  http.enqueue(answer(200, "<html>maintenance</html>"));
  EXPECT_EQ(fetch_top_games(db, http), -1);
  EXPECT_EQ(run_of("twitch_top_games")["status"], "error");
  // A braced pair that starts with a string becomes a JSON object, so data is the map {"not": "a
  // list"} and fails the list check.
  http.enqueue_json(200, {{"data", {{"not", "a list"}}}});
  EXPECT_EQ(fetch_channel_info(db, http), -1);
  EXPECT_EQ(run_of("twitch_channel_info")["error"], "Twitch channels returned an invalid payload.");
  http.enqueue(answer(599, ""));
  EXPECT_EQ(fetch_followers(db, http), -1);
  // An empty body leaves the text ending right after the colon and space.
  EXPECT_EQ(run_of("twitch_followers")["error"], "Twitch API HTTP 599: ");
}

TEST_F(CollectorFrameTest, RunsStartedInsideAParentScopeCarryItsId) {
  ready();
  http.enqueue_json(200, {{"data", json::array()}, {"total", 0}});
  // The collector has no parameter for the parent. The scope holds the id while the callback runs,
  // and the callback's result is handed back.
  const auto count = store::fetch_parent_context(std::string("collect_1"), [&] { return fetch_followers(db, http); });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(run_of("twitch_followers")["parent_run_id"], "collect_1");
}

TEST_F(CollectorFrameTest, AFailedTokenRefreshEndsTheRunAsMissingCredentials) {
  ready();
  save_expired_login();
  // This reply answers the refresh request, which goes out before any Helix request because the
  // saved token has run out.
  http.enqueue_json(400, {{"status", 400}, {"message", "Invalid refresh token"}});
  EXPECT_EQ(fetch_channel_info(db, http), -1);
  EXPECT_EQ(run_of("twitch_channel_info")["status"], "missing_credentials");
  EXPECT_EQ(missing("twitch_token_refresh", "twitch_oauth")["status"], "open");
  // The problem is filed under the token refresh alone; the collector opens no item of its own for
  // data it never asked for.
  EXPECT_EQ(missing("twitch_channel_info", "twitch_helix"), nullptr);
  EXPECT_EQ(http.requests().size(), 1u);  // the refresh, no Helix request
}

// The whole chain over real sockets: the token is refreshed first, and the Helix
// request goes out with the new one.
TEST_F(CollectorFrameTest, CollectsOverRealSocketsWithARefreshedToken) {
  test::FakeHttpServer server;
  // Both endpoints are redirected to the local server before the collector runs, so the real
  // transport sends the refresh and the Helix request there.
  test::ScopedEnv helix("CORVANE_ENDPOINT_TWITCH_HELIX", server.url("/helix"));
  test::ScopedEnv oauth("CORVANE_ENDPOINT_TWITCH_OAUTH", server.url("/oauth2"));
  ready();
  save_expired_login();
  // The refresh hands out at-2, which the checks below look for in the Authorization header and in
  // the saved secret.
  server.set("POST", "/oauth2/token",
             test::FakeAnswer::json({{"access_token", "at-2"}, {"refresh_token", "rt-2"}, {"expires_in", 14400}}));
  server.set("GET", "/oauth2/validate",
             test::FakeAnswer::json({{"client_id", "cid"}, {"user_id", "42"}, {"login", "me"}, {"expires_in", 14400}}));
  server.set("GET", "/helix/channels/followers",
             test::FakeAnswer::json({{"data", {{{"user_id", "u1"}, {"user_login", "ann"}}}}, {"total", 5}}));
  platform::CurlTransport curl;

  EXPECT_EQ(fetch_followers(db, curl), 1);
  const auto logged = server.requests_to("GET", "/helix/channels/followers").at(0);
  // The channel is the 42 that ready() saved, and 20 is the page size when the caller gives none.
  EXPECT_EQ(logged.query, "broadcaster_id=42&first=20");
  EXPECT_EQ(logged.header("Authorization"), "Bearer at-2");
  EXPECT_EQ(logged.header("Client-Id"), "cid");
  EXPECT_EQ(secret("TWITCH_ACCESS_TOKEN"), "at-2");
  EXPECT_EQ(run_of("twitch_followers")["status"], "ok");
  EXPECT_EQ(count("SELECT count(*) FROM twitch_followers WHERE user_login = 'ann'"), 1);
}

}  // namespace
}  // namespace corvane::twitch
