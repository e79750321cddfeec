/*
 * Runs the device login, token refresh, validation and token storage against queued HTTP replies
 * and the fixture's database, and then once as a whole over real sockets. Replies are consumed in
 * the order they are queued, so each one must be queued before the call that uses it. The waits
 * between polls are read from the platform's monotonic clock and compared exactly, which works
 * only while that clock moves by the requested waits alone. The last test shows the order a login
 * needs: start, poll, add flow and client type to the token, validate, save.
 */
#include "corvane/twitch/oauth.h"

#include <gtest/gtest.h>

#include <vector>

#include "corvane/platform/url.h"
#include "corvane/store/secret_store.h"
#include "support/fake_http_server.h"
#include "twitch/auth_fixture.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;

// Turns the expected AuthError into its text so that a test can compare it in one line. Only
// AuthError is caught; an exception of another type leaves the helper and fails the test. The
// fallback text matches no expected message, so a call that succeeds fails the comparison too.
template <typename Call>
std::string auth_error_of(Call call) {
  try {
    call();
  } catch (const AuthError& e) {
    return e.what();
  }
  return "(no AuthError)";
}

// Records the monotonic time of every request, to see the waits between polls.
class TimedTransport : public test::ScriptedTransport {
 public:
  platform::HttpResponse send(const platform::HttpRequest& request) override {
    // The time is taken before the queued reply is used, so it marks when the poll went out,
    // whatever the reply is.
    times.push_back(platform::monotonic_seconds());
    return ScriptedTransport::send(request);
  }
  std::vector<double> times;
};

class OAuthTest : public test::TwitchAuthTest {};

TEST_F(OAuthTest, DeviceStartPostsTheFormWithOurHeaders) {
  http.enqueue_json(200, {{"device_code", "dc"}, {"user_code", "ABCD"}, {"interval", 5}});
  json payload = start_device_flow(http, "cid");
  EXPECT_EQ(payload["user_code"], "ABCD");

  const auto request = http.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://id.twitch.tv/oauth2/device");
  EXPECT_EQ(request.timeout_seconds, 20);
  EXPECT_EQ(request.headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.headers.get("Accept"), "application/json");
  EXPECT_EQ(request.headers.get("User-Agent"), "corvane/0.1");
  // Comparing decoded pairs leaves the escaping of colons and spaces open but still fixes the
  // names, the values and their order. No scopes were passed, so this is the default list, joined
  // by single spaces into one field.
  EXPECT_EQ(platform::parse_query(request.body),
            (platform::QueryItems{{"client_id", "cid"},
                                  {"scopes",
                                   "user:read:chat moderator:read:chatters moderator:read:followers "
                                   "channel:manage:clips"}}));
}

// A slow_down reply lengthens the interval for the rest of the polling, not just for the next
// wait.
TEST_F(OAuthTest, PollWaitsBeforeEachPostAndSlowsDownForGood) {
  TimedTransport timed;
  timed.enqueue_json(400, {{"status", 400}, {"message", "authorization_pending"}});
  timed.enqueue_json(400, {{"status", 400}, {"message", "slow_down"}});
  timed.enqueue_json(400, {{"status", 400}, {"message", "authorization_pending"}});
  timed.enqueue_json(200, {{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 14400}});
  const double start = platform::monotonic_seconds();

  json token = poll_device_token(timed, "cid", "dc", {"user:read:chat"}, 2, 1800);

  EXPECT_EQ(token["access_token"], "at");
  // Asserted, not just expected, because the next lines index four entries.
  ASSERT_EQ(timed.times.size(), 4u);
  const std::vector<double> offsets = {timed.times[0] - start, timed.times[1] - start, timed.times[2] - start,
                                       timed.times[3] - start};
  // The interval starts at 2, giving polls at 2 and 4. The second reply is slow_down, which adds 5
  // seconds, so the following polls come 7 seconds apart: 4 + 7 = 11 and 11 + 7 = 18. A one-time
  // delay would have put the last poll at 13.
  EXPECT_EQ(offsets, (std::vector<double>{2, 4, 11, 18}));
  const auto request = timed.requests().at(0);
  EXPECT_EQ(request.url, "https://id.twitch.tv/oauth2/token");
  EXPECT_EQ(platform::parse_query(request.body),
            (platform::QueryItems{{"client_id", "cid"},
                                  {"scopes", "user:read:chat"},
                                  {"device_code", "dc"},
                                  {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
}

// An interval of 0 is raised to 1 second. Without that floor a pending login would be polled again
// with no pause between the requests.
TEST_F(OAuthTest, PollIntervalOfZeroPollsEverySecond) {
  TimedTransport timed;
  timed.enqueue_json(400, {{"message", "authorization_pending"}});
  timed.enqueue_json(200, {{"access_token", "at"}});
  const double start = platform::monotonic_seconds();
  poll_device_token(timed, "cid", "dc", {}, 0, 60);
  EXPECT_EQ(timed.times, (std::vector<double>{start + 1, start + 2}));
}

// The deadline is checked before each wait and not again after it. With interval 2 and lifetime 3
// the check at 0 and the one at +2 both pass, the second wait ends at +4 and still posts, and the
// check at +4 gives up.
TEST_F(OAuthTest, PollTimesOutAfterTheLifetimeWithOneLatePollAtMost) {
  TimedTransport timed;
  // The third reply is a spare. A loop that polled once too often would still get an answer, and
  // the count below would show it.
  for (int i = 0; i < 3; ++i) timed.enqueue_json(400, {{"message", "authorization_pending"}});
  EXPECT_EQ(auth_error_of([&] { poll_device_token(timed, "cid", "dc", {}, 2, 3); }),
            "Device authorization timed out.");
  EXPECT_EQ(timed.times.size(), 2u);  // at +2 and at +4, past the deadline of +3

  // A lifetime of 0 has already run out at the first check, so no request is sent at all.
  TimedTransport unused;
  EXPECT_EQ(auth_error_of([&] { poll_device_token(unused, "cid", "dc", {}, 5, 0); }),
            "Device authorization timed out.");
  EXPECT_TRUE(unused.times.empty());
}

// Only authorization_pending and slow_down keep the loop going. These other messages end it at
// once and become the text of the error, although nearly all of the 600 seconds are left.
TEST_F(OAuthTest, PollStopsAtOnceWhenTwitchRefuses) {
  http.enqueue_json(400, {{"status", 400}, {"message", "authorization_pending"}});
  http.enqueue_json(400, {{"status", 400}, {"message", "access_denied"}});
  EXPECT_EQ(auth_error_of([&] { poll_device_token(http, "cid", "dc", {}, 1, 600); }), "access_denied");
  EXPECT_EQ(http.requests().size(), 2u);

  // Both earlier replies are used up, so this one answers the first poll of the second run. A
  // refusal needs no pending reply before it.
  http.enqueue_json(400, {{"status", 400}, {"message", "expired_token"}});
  EXPECT_EQ(auth_error_of([&] { poll_device_token(http, "cid", "dc", {}, 1, 600); }), "expired_token");
}

TEST_F(OAuthTest, FormPostErrorsCarryTwitchsMessageElseTheBody) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // An empty message counts as missing, so the whole body is reported instead, and an "error"
  // field is not used in its place. The last case holds the byte ff, which is never valid in
  // UTF-8; it comes out as the replacement character U+FFFD, encoded as ef bf bd, so the error
  // text stays valid UTF-8.
  const Case cases[] = {
      {R"({"status":400,"message":"invalid client"})", "invalid client"},
      {R"({"status":400,"message":""})", R"({"status":400,"message":""})"},
      {R"({"status":400,"error":"Bad Request"})", R"({"status":400,"error":"Bad Request"})"},
      {"plain failure", "plain failure"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    http.enqueue(answer(400, c.body));
    EXPECT_EQ(auth_error_of([&] { post_form(http, token_url(), {{"a", "b"}}); }), c.expected) << c.body;
  }
  // A request that gets no reply also ends as an AuthError, with the transport's own text, so
  // callers need a single handler for both kinds of failure.
  http.enqueue_failure(platform::NetworkErrorKind::connection_refused, "Connection refused");
  EXPECT_EQ(auth_error_of([&] { post_form(http, token_url(), {}); }), "Connection refused");
}

TEST_F(OAuthTest, ValidationSendsOnlyTheBearerHeaderAndReportsHttpErrors) {
  http.enqueue_json(200, {{"client_id", "cid"}, {"login", "me"}, {"user_id", "42"}, {"expires_in", 5000}});
  json validation = validate_access_token(http, "tok");
  EXPECT_EQ(validation["user_id"], "42");
  const auto request = http.requests().at(0);
  EXPECT_EQ(request.url, "https://id.twitch.tv/oauth2/validate");
  // The whole header set is compared, so one header more would fail. Form posts carry
  // Content-Type, Accept and User-Agent; validation carries none of them.
  EXPECT_EQ(request.headers, (platform::HttpHeaders{{"Authorization", "Bearer tok"}}));

  // Unlike a form post, validation does not pick the message out of the body. It puts the status
  // in front and quotes the body as it came.
  http.enqueue(answer(401, R"({"status":401,"message":"invalid access token"})"));
  EXPECT_EQ(auth_error_of([&] { validate_access_token(http, "tok"); }),
            R"(HTTP 401: {"status":401,"message":"invalid access token"})");
  http.enqueue_failure(platform::NetworkErrorKind::timeout, "Operation timed out");
  EXPECT_EQ(auth_error_of([&] { validate_access_token(http, "tok"); }), "Operation timed out");
}

TEST_F(OAuthTest, ReplyThatIsNotJsonFailsWithoutQuotingIt) {
  // The reply has status 200, but its string and its object are never closed. Parser messages tend
  // to quote the last text they read, which here would be the token, so the error must not pass
  // such a message on.
  http.enqueue(answer(200, R"({"access_token":"secret-abc)"));
  try {
    refresh_device_token(http, "cid", "rt");
    FAIL() << "no error";
  } catch (const AuthError&) {
    // This handler stands first on purpose: if JsonReplyError were ever derived from AuthError,
    // the exception would land here and fail the test.
    FAIL() << "a reply that is not JSON is no AuthError";
  } catch (const JsonReplyError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret-abc"), std::string::npos);
  }
}

TEST_F(OAuthTest, RefreshSendsTheClientSecretOnlyWhenGiven) {
  http.enqueue_json(200, {{"access_token", "a"}});
  http.enqueue_json(200, {{"access_token", "b"}});
  http.enqueue_json(200, {{"access_token", "c"}});
  refresh_device_token(http, "cid", "rt");
  // An empty secret counts as none given. The field is left out, not sent with an empty value.
  refresh_device_token(http, "cid", "rt", "");
  refresh_device_token(http, "cid", "rt", "sec ret");
  const auto requests = http.requests();
  const platform::QueryItems base = {{"client_id", "cid"}, {"grant_type", "refresh_token"}, {"refresh_token", "rt"}};
  EXPECT_EQ(platform::parse_query(requests[0].body), base);
  EXPECT_EQ(platform::parse_query(requests[1].body), base);
  // The secret goes last, after the three base fields, and its space must survive the form
  // encoding.
  auto with_secret = base;
  with_secret.emplace_back("client_secret", "sec ret");
  EXPECT_EQ(platform::parse_query(requests[2].body), with_secret);
}

TEST(DeviceClientType, PublicOnlyForATrueValueOfThePublicParameter) {
  struct Case {
    json payload;
    const char* expected;
  };
  // The parameter name must be exactly "public" and its value must be "true" in any letter case,
  // so "1" and "notpublic=true" do not count. A true value still counts when a false one stands
  // before it. A null or absent address gives "confidential" instead of an error.
  const Case cases[] = {
      {{{"verification_uri", "https://www.twitch.tv/activate?public=True"}}, "public"},
      {{{"verification_uri", "https://www.twitch.tv/activate?public=TRUE&x=1"}}, "public"},
      {{{"verification_uri", "https://www.twitch.tv/activate?public=false&public=true"}}, "public"},
      {{{"verification_uri", "https://www.twitch.tv/activate"}}, "confidential"},
      {{{"verification_uri", "https://www.twitch.tv/activate?public=1"}}, "confidential"},
      {{{"verification_uri", "https://www.twitch.tv/activate?notpublic=true"}}, "confidential"},
      {{{"verification_uri", nullptr}}, "confidential"},
      {json::object(), "confidential"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_client_type(c.payload), c.expected) << c.payload.dump();
}

TEST_F(OAuthTest, SaveWritesTheTokenProtectedAndWhatValidationTells) {
  // Token and validation disagree on purpose in scopes and lifetime, so the checks below can tell
  // which of the two each setting came from. Scopes and expiry are taken from the token, login and
  // user id from the validation.
  const json token = {{"access_token", "at-secret"},
                      {"refresh_token", "rt-secret"},
                      {"expires_in", 14400},
                      {"scope", {"user:read:chat", "channel:manage:clips"}},
                      {"auth_flow", "device_code"},
                      {"client_type", "public"}};
  const json validation = {{"client_id", "cid"}, {"login", "streamer"}, {"user_id", "42"},
                           {"scopes", {"user:read:chat"}}, {"expires_in", 14399}};
  save_twitch_token(db, "cid", token, validation);

  EXPECT_EQ(setting("TWITCH_CLIENT_ID"), "cid");
  // The stored text itself is checked first, because reading the secret back would also succeed if
  // it had been stored in plain form.
  EXPECT_TRUE(store::is_protected_secret(setting("TWITCH_ACCESS_TOKEN")));
  EXPECT_TRUE(store::is_protected_secret(setting("TWITCH_REFRESH_TOKEN")));
  EXPECT_EQ(secret("TWITCH_ACCESS_TOKEN"), "at-secret");
  EXPECT_EQ(secret("TWITCH_REFRESH_TOKEN"), "rt-secret");
  EXPECT_EQ(setting("TWITCH_AUTH_FLOW"), "device_code");
  EXPECT_EQ(setting("TWITCH_CLIENT_TYPE"), "public");
  EXPECT_EQ(setting("TWITCH_EXPIRES_IN"), "14400");
  EXPECT_EQ(setting("TWITCH_SCOPES"), R"(["user:read:chat","channel:manage:clips"])");
  EXPECT_EQ(setting("TWITCH_LOGIN"), "streamer");
  EXPECT_EQ(setting("TWITCH_USER_ID"), "42");
  EXPECT_EQ(setting("TWITCH_TOKEN_VALIDATED_AT"), "2026-01-01T00:00:00+00:00");
  // The whole validation reply is kept as one compact text. Its keys are in alphabetical order
  // because nlohmann::json sorts object keys, not because the service sent them so.
  EXPECT_EQ(setting("TWITCH_TOKEN_VALIDATION"),
            R"({"client_id":"cid","expires_in":14399,"login":"streamer","scopes":["user:read:chat"],"user_id":"42"})");
  // Committed: another connection sees it.
  auto other = store.connect(true);
  EXPECT_EQ(store::get_setting(other, "TWITCH_USER_ID"), "42");
}

TEST_F(OAuthTest, SaveKeepsWhatTheReplyDoesNotCarry) {
  save_twitch_token(db, "cid", {{"access_token", "a1"}, {"refresh_token", "r1"}, {"scope", {"x"}}},
                    {{"login", "me"}, {"user_id", "7"}});
  // With the clock moved, a second save that touched the validation time would leave 00:01:00
  // behind instead of the time checked below.
  clock.advance_seconds(60);
  // No validation is passed this time. The number 0 is a value and gets stored, but an empty
  // refresh token counts as absent; overwriting r1 with it would make the next refresh impossible.
  save_twitch_token(db, "cid2", {{"access_token", "a2"}, {"expires_in", 0}, {"refresh_token", ""}});

  EXPECT_EQ(setting("TWITCH_CLIENT_ID"), "cid2");
  EXPECT_EQ(secret("TWITCH_ACCESS_TOKEN"), "a2");
  EXPECT_EQ(secret("TWITCH_REFRESH_TOKEN"), "r1");
  EXPECT_EQ(setting("TWITCH_EXPIRES_IN"), "0");
  EXPECT_EQ(setting("TWITCH_SCOPES"), R"(["x"])");
  EXPECT_EQ(setting("TWITCH_LOGIN"), "me");
  EXPECT_EQ(setting("TWITCH_USER_ID"), "7");
  EXPECT_EQ(setting("TWITCH_TOKEN_VALIDATED_AT"), "2026-01-01T00:00:00+00:00");
  // Neither save carried a flow, so there is no row at all, not an empty value.
  EXPECT_EQ(setting("TWITCH_AUTH_FLOW"), std::nullopt);
}

TEST_F(OAuthTest, SaveWithoutAnAccessTokenWritesNothing) {
  // The key is missing, then empty, then the token is a JSON null and not an object. All three
  // must end in the same AuthError. A validation is passed each time, so a save that wrote its
  // user id before checking the token would show up in the count below.
  for (const json& token : {json{{"refresh_token", "r"}}, json{{"access_token", ""}}, json()}) {
    EXPECT_EQ(auth_error_of([&] { save_twitch_token(db, "cid", token, {{"user_id", "1"}}); }),
              "Token response did not include access_token.");
  }
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM settings WHERE key LIKE 'TWITCH_%'").as_int(), 0);
}

TEST_F(OAuthTest, MissingClientIdIsRecordedAsTheDeviceFlowItem) {
  // The reason given here becomes the failure reason; the other texts belong to the item itself.
  record_auth_missing(db, "Twitch Client ID is not configured.");
  EXPECT_EQ(missing("twitch_oauth_device_flow", "twitch_oauth"),
            (json{{"status", "open"},
                  {"priority", "high"},
                  {"why_needed",
                   "Required to fetch authenticated Twitch data and future chat/EventSub signals without manual "
                   "token entry."},
                  {"failure_reason", "Twitch Client ID is not configured."},
                  {"possible_workaround",
                   "Register a Twitch app, provide client_id, or use auth twitch with an existing token."}}));
}

// The whole device login over real sockets against a fake OAuth service.
TEST_F(OAuthTest, DeviceLoginAgainstTheOAuthService) {
  test::FakeHttpServer server;
  // The variable replaces the base address of the service, and the code adds /device, /token and
  // /validate to it. It must be set before the first call.
  test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_OAUTH", server.url("/oauth2"));
  server.enqueue("POST", "/oauth2/device",
                 test::FakeAnswer::json({{"device_code", "dc"},
                                         {"user_code", "WXYZ"},
                                         {"verification_uri", "https://www.twitch.tv/activate?public=true"},
                                         {"interval", 1},
                                         {"expires_in", 1800}}));
  // The pending answer forces a second poll, so the loop is also exercised over a real connection.
  server.enqueue("POST", "/oauth2/token", test::FakeAnswer::json({{"status", 400}, {"message", "authorization_pending"}}, 400));
  server.enqueue("POST", "/oauth2/token",
                 test::FakeAnswer::json({{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 100}}));
  server.enqueue("GET", "/oauth2/validate", test::FakeAnswer::json({{"user_id", "9"}, {"login", "me"}}));
  platform::CurlTransport curl;

  json device = start_device_flow(curl, "cid");
  json token = poll_device_token(curl, "cid", device["device_code"], default_scopes(), device["interval"],
                                 device["expires_in"]);
  // The service sends neither of these two fields. The caller has to add them before saving, since
  // the save takes them from the token and otherwise leaves their settings unwritten.
  token["auth_flow"] = "device_code";
  token["client_type"] = device_client_type(device);
  save_twitch_token(db, "cid", token, validate_access_token(curl, token["access_token"]));

  EXPECT_EQ(setting("TWITCH_CLIENT_TYPE"), "public");
  EXPECT_EQ(setting("TWITCH_USER_ID"), "9");
  EXPECT_EQ(server.requests_to("POST", "/oauth2/token").size(), 2u);
  const auto validate = server.requests_to("GET", "/oauth2/validate").at(0);
  EXPECT_EQ(validate.header("Authorization"), "Bearer at");
  // Looked up in what the server received, so it also shows that the real transport adds no
  // User-Agent of its own.
  EXPECT_EQ(validate.header("User-Agent"), std::nullopt);
  EXPECT_EQ(server.requests_to("POST", "/oauth2/device").at(0).header("User-Agent"), "corvane/0.1");
}

}  // namespace
}  // namespace corvane::twitch
