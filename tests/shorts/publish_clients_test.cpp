/*
 * Exercises the YouTube and TikTok upload clients against a fake HTTP server and checks the
 * requests they send, the values they return and the exceptions they throw. The base fixture
 * points the API endpoints at that server and supplies a settled clock and a fresh store; two
 * derived fixtures add a video, stored tokens and callbacks that record what a client hands over
 * before sending bytes. A test puts its canned answers in place, calls the client, then reads the
 * server's request log. Where one test makes several calls, stored settings and logged requests
 * carry over unless it resets them.
 */
#include "corvane/shorts/publish_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/clock.h"
#include "corvane/platform/endpoints.h"
#include "corvane/platform/url.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "publish_fixture.h"
#include "support/fake_http_server.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::shorts {
namespace {

using test::FakeAnswer;
using ::testing::HasSubstr;

using test_support::error_of;

// Members are built in declaration order, and the later ones depend on the earlier: xdg needs the
// path of config, and the endpoint overrides need the address of server. Destruction runs in
// reverse, so the overrides end before the server and the directory they name.
class PublishClientsTest : public ::testing::Test {
 protected:
  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  // Kept as a member so the overrides last as long as the test; as locals of the constructor they
  // would end before the test body ran.
  std::vector<std::unique_ptr<test::ScopedEnv>> cleared;
  test::FakeHttpServer server;
  test::ScopedEnv oauth{platform::endpoint_variable(platform::endpoints::GOOGLE_OAUTH), server.url()};
  test::ScopedEnv upload{platform::endpoint_variable(platform::endpoints::YOUTUBE_UPLOAD), server.url()};
  test::ScopedEnv data{platform::endpoint_variable(platform::endpoints::YOUTUBE_DATA), server.url()};
  test::ScopedEnv web{platform::endpoint_variable(platform::endpoints::YOUTUBE_WEB), "https://yt.example"};
  // Broker tests that set no TIKTOK_BROKER_URL reach the fake server through this address, which
  // is why their answers are registered under /api/tiktok.
  test::ScopedEnv broker{platform::endpoint_variable(platform::endpoints::TIKTOK_BROKER), server.url("/api/tiktok")};
  // The clock counts microseconds, hence the factor of a million; the LL suffix keeps the product
  // in 64 bits. Expiry times in the tests are chosen relative to this instant.
  platform::TestClock clock{1767225600LL * 1000000};  // 2026-01-01T00:00:00Z
  test::FreshStore store;
  store::Db& db = store.db();
  platform::CurlTransport curl;

  // An environment value for the broker address or connection token wins over the stored one, so
  // values left in the shell of whoever runs the tests would change the outcome. Passing nullopt
  // gives each name no value.
  PublishClientsTest() {
    for (const char* name : {"YOUTUBE_CLIENT_ID", "YOUTUBE_CLIENT_SECRET", "YOUTUBE_REFRESH_TOKEN",
                             "YOUTUBE_ACCESS_TOKEN", "TIKTOK_BROKER_URL", "TIKTOK_BROKER_CONNECTION_TOKEN"}) {
      cleared.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    }
  }

  // Supplies what a token refresh needs but no access token. Tests that skip this call see the
  // unconfigured refusal, and tests that want a current token store one themselves. The client id
  // is a plain setting, while the other two go through the secret path.
  void configure_credentials() {
    store::set_setting(db, "YOUTUBE_CLIENT_ID", "client-1");
    store::save_setting_secret(db, "YOUTUBE_CLIENT_SECRET", "secret-1");
    store::save_setting_secret(db, "YOUTUBE_REFRESH_TOKEN", "refresh-1");
  }

  // Counts rows that match on status, source and priority as well as name, so a refusal that filed
  // its gap with, say, another priority would give 0 instead of the expected 1.
  long long open_missing(const std::string& name) {
    return db.query_value("SELECT COUNT(*) FROM missing_data WHERE data_name = ? AND status = 'open' "
                          "AND attempted_source = 'official_publish_api' AND priority = 'high'",
                          {name})
        .as_int();
  }
};

// With the clock at 00:00, an expiry at 00:06 is six minutes off and the stored token is used as
// it stands, while 00:04 falls inside the five-minute margin and triggers a refresh. An absent or
// unreadable expiry does not count as near, so the stored token is used then too.
TEST_F(PublishClientsTest, AccessTokenRefreshedOnlyWithinFiveMinutesOfExpiry) {
  struct Case {
    std::optional<std::string> expires_at;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"2026-01-01T00:06:00+00:00", false},
      {std::nullopt, false},
      {"not a time", false},
      {"2026-01-01T00:04:00+00:00", true},  // last: its request is checked below
  };
  configure_credentials();
  server.set("POST", "/token", FakeAnswer::json({{"access_token", "fresh-token"}, {"expires_in", 1800}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_at.value_or("<none>"));
    // Makes request_count cover the current case alone. After the loop the log still holds the
    // last case's refresh, which the checks below rely on.
    server.clear_log();
    store::save_setting_secret(db, "YOUTUBE_ACCESS_TOKEN", "old-token");
    // A case without an expiry is stored as an empty string, so the client has to read empty as no
    // known expiry.
    store::set_setting(db, "YOUTUBE_ACCESS_TOKEN_EXPIRES_AT", c.expires_at.value_or(""));
    EXPECT_EQ(youtube_access_token(db, curl), c.refreshed ? "fresh-token" : "old-token");
    EXPECT_EQ(server.request_count(), c.refreshed ? 1u : 0u);
  }
  auto refresh = server.requests_to("POST", "/token").at(0);
  EXPECT_EQ(refresh.header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  // The body is form-encoded, so the query parser turns it back into fields for comparison.
  auto fields = platform::parse_query(refresh.body);
  EXPECT_EQ(fields, (platform::QueryItems{{"client_id", "client-1"},
                                          {"client_secret", "secret-1"},
                                          {"grant_type", "refresh_token"},
                                          {"refresh_token", "refresh-1"}}));
  EXPECT_EQ(store::load_setting_secret(db, "YOUTUBE_ACCESS_TOKEN").value_or(""), "fresh-token");
  // get_setting returns the value as it lies in the store, while load_setting_secret above returns
  // the readable token. Together they show that a refreshed token is written back in protected
  // form.
  EXPECT_TRUE(store::is_protected_secret(store::get_setting(db, "YOUTUBE_ACCESS_TOKEN")));
  // The new expiry is the clock's time plus expires_in: 00:00:00 plus 1800 seconds gives 00:30:00.
  EXPECT_EQ(store::get_setting(db, "YOUTUBE_ACCESS_TOKEN_EXPIRES_AT").value_or(""), "2026-01-01T00:30:00+00:00");
}

// Separates the two exception types. Missing credentials and a 401 raise PublishBlocked, while a
// 400 or an unusable answer raises PublishError. No access token is stored here, so every call
// after configure_credentials goes to /token and uses up one queued answer.
TEST_F(PublishClientsTest, AccessTokenRefusalsAndBadRefreshAnswers) {
  EXPECT_EQ(error_of<PublishBlocked>([&] { youtube_access_token(db, curl); }),
            "YouTube upload credentials are not configured.");
  EXPECT_EQ(open_missing("youtube_upload_credentials"), 1);

  configure_credentials();
  server.enqueue("POST", "/token", FakeAnswer::json({{"token_type", "Bearer"}}));
  EXPECT_EQ(error_of<PublishError>([&] { youtube_access_token(db, curl); }),
            "YouTube token refresh returned no access token.");
  // The text is valid JSON but an array, so it passes the parser and fails on the separate demand
  // for an object.
  server.enqueue("POST", "/token", FakeAnswer::text("[1]"));
  EXPECT_EQ(error_of<PublishError>([&] { youtube_access_token(db, curl); }),
            "API returned a non-object JSON payload.");
  server.enqueue("POST", "/token", FakeAnswer::text("{\"error\":\"invalid_grant\"}", 400));
  EXPECT_EQ(error_of<PublishError>([&] { youtube_access_token(db, curl); }),
            "HTTP 400: {\"error\":\"invalid_grant\"}");
  server.enqueue("POST", "/token", FakeAnswer::text("denied", 401));
  EXPECT_EQ(error_of<PublishBlocked>([&] { youtube_access_token(db, curl); }), "HTTP 401: denied");
}

// Contrasts two readers. decode_json takes a response body and throws on bad input, except that an
// empty body reads as an empty object. parse_json takes a JSON value, parses it when it is a
// string, and falls back to an empty object for whatever it cannot use.
TEST_F(PublishClientsTest, DecodeJsonAndLenientReaders) {
  EXPECT_EQ(decode_json(""), nlohmann::json::object());
  EXPECT_EQ(decode_json("{\"a\":1}"), (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(error_of<PublishError>([] { decode_json("{nope"); }), "API returned invalid JSON.");
  // The quotes make this a well-formed JSON string apart from the byte 0xff, which cannot occur in
  // UTF-8. It must therefore fail as invalid JSON, not as a non-object payload.
  EXPECT_EQ(error_of<PublishError>([] { decode_json("\"\xff\""); }), "API returned invalid JSON.");
  EXPECT_EQ(error_of<PublishError>([] { decode_json("[]"); }), "API returned a non-object JSON payload.");
  EXPECT_EQ(parse_json("{\"k\":\"v\"}"), (nlohmann::json{{"k", "v"}}));
  for (const nlohmann::json& bad : {nlohmann::json(""), nlohmann::json("[1]"), nlohmann::json("{x"),
                                    nlohmann::json(nullptr), nlohmann::json(3)}) {
    EXPECT_EQ(parse_json(bad), nlohmann::json::object()) << bad;
  }
  // The optional readers accept numbers and numeric text. Text must be numeric to its end, so "4x"
  // gives nothing rather than 4, and a fractional number is cut toward zero, so 7.9 gives 7.
  EXPECT_EQ(optional_int("42"), 42);
  EXPECT_EQ(optional_int(7.9), 7);
  EXPECT_EQ(optional_int("4x"), std::nullopt);
  EXPECT_EQ(optional_int(nullptr), std::nullopt);
  EXPECT_EQ(optional_float("2.5"), 2.5);
  EXPECT_EQ(optional_float("abc"), std::nullopt);
}

TEST_F(PublishClientsTest, NetworkFailureIsPublishError) {
  // Relies on nothing listening on port 1 of the local machine, so the connection itself fails.
  // The test compares just the prefix, since the remainder depends on the transport's own wording.
  EXPECT_THAT(error_of<PublishError>([&] { request_bytes(curl, "GET", "http://127.0.0.1:1/x", nullptr, nullptr, 5); }),
              HasSubstr("Network request failed: "));
}

// Sets up an upload that passes its local checks: a channel id, an access token without an expiry,
// which is used without a refresh, and a session start whose Location leads back to the fake
// server.
class YouTubeUploadTest : public PublishClientsTest {
 protected:
  test::TempDir files;
  std::filesystem::path video = files / "short.mp4";
  std::vector<nlohmann::json> recorded;
  // Keeps every reply the client asks to have stored, in order, so tests can check both the
  // content and how many sessions were recorded.
  RecordUploadSession record = [this](const nlohmann::json& reply) { recorded.push_back(reply); };

  YouTubeUploadTest() {
    std::string bytes;
    // The pattern repeats every 251 bytes, which does not line up with the resume offsets used
    // below: byte 1000 holds 247 and byte 1500 holds 245. A transfer resumed at a wrong offset
    // would therefore show up as different content. The zero bytes also reveal any handling of the
    // body as a terminated string.
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i % 251);
    test::write_file(video, bytes);
    store::set_setting(db, "YOUTUBE_CHANNEL_ID", "UC123");
    store::save_setting_secret(db, "YOUTUBE_ACCESS_TOKEN", "tok");
    platform::HttpHeaders location{{"Location", server.url("/upload/session/s1")}};
    // An answer given with set serves every matching request, so a test may upload several times
    // and get the same session address each time. Answers given with enqueue are used up one per
    // request, in order.
    server.set("POST", "/upload/youtube/v3/videos", FakeAnswer{200, location, "", {}, 0});
  }
};

// Follows the two steps of an upload, first a POST with the metadata and then a PUT with the
// bytes. The job is filled with values the client must replace or shorten: an empty title becomes
// "Stream short", an empty privacy becomes private, and 6000 characters of description are cut to
// 5000.
TEST_F(YouTubeUploadTest, ResumableSessionThenWholeFilePut) {
  server.set("PUT", "/upload/session/s1", FakeAnswer::json({{"id", "vid42"}, {"kind", "youtube#video"}}));
  std::string long_description(6000, 'd');
  nlohmann::json job = {{"title", ""}, {"description", long_description}, {"privacy_status", ""},
                        {"response", "{\"earlier\":true}"}};
  nlohmann::json result = upload_youtube(db, curl, job, video, record);

  EXPECT_EQ(result["status"], "processing");
  EXPECT_EQ(result["remote_id"], "vid42");
  EXPECT_EQ(result["remote_url"], "https://yt.example/watch?v=vid42");
  EXPECT_EQ(result["response"]["kind"], "youtube#video");
  ASSERT_EQ(recorded.size(), 1u);
  // The job carries its earlier response as JSON text. The client parses it and adds the session
  // address and phase, so the key that was already there survives in what gets recorded.
  EXPECT_EQ(recorded[0], (nlohmann::json{{"earlier", true},
                                         {"youtube_resumable_upload_url", server.url("/upload/session/s1")},
                                         {"youtube_upload_phase", "session_created"}}));

  auto start = server.requests_to("POST", "/upload/youtube/v3/videos").at(0);
  // Compares the raw query text, so both the order of the parameters and the escaping of the comma
  // as %2C are pinned.
  EXPECT_EQ(start.query, "uploadType=resumable&part=snippet%2Cstatus&notifySubscribers=false");
  EXPECT_EQ(start.header("Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(start.header("Content-Type").value_or(""), "application/json; charset=UTF-8");
  EXPECT_EQ(start.header("X-Upload-Content-Length").value_or(""), "3000");
  EXPECT_EQ(start.header("X-Upload-Content-Type").value_or(""), "video/mp4");
  nlohmann::json metadata = start.json();
  EXPECT_EQ(metadata["snippet"]["title"], "Stream short");
  EXPECT_EQ(metadata["snippet"]["description"].get<std::string>().size(), 5000u);
  EXPECT_EQ(metadata["snippet"]["categoryId"], "20");
  EXPECT_EQ(metadata["snippet"]["defaultLanguage"], "ja");
  EXPECT_EQ(metadata["status"], (nlohmann::json{{"privacyStatus", "private"},
                                                {"selfDeclaredMadeForKids", false},
                                                {"containsSyntheticMedia", false}}));

  auto put = server.requests_to("PUT", "/upload/session/s1").at(0);
  EXPECT_EQ(put.header("Content-Type").value_or(""), "video/mp4");
  EXPECT_EQ(put.header("Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(put.body, test::read_file(video));
}

TEST_F(YouTubeUploadTest, TitleCutByCharactersAndCategorySetting) {
  server.set("PUT", "/upload/session/s1", FakeAnswer::json({{"id", "v"}}));
  store::set_setting(db, "YOUTUBE_SHORTS_CATEGORY_ID", "22");
  std::string title;
  // The character takes three bytes in UTF-8, so 120 of them make 360 bytes. The limit of 100
  // counts characters and keeps 300 bytes; a cut at 100 bytes would leave 33 characters and a
  // broken one.
  for (int i = 0; i < 120; ++i) title += "配";
  // The privacy value is upper case and still goes through, which shows that it is compared
  // without regard to case.
  upload_youtube(db, curl, {{"title", title}, {"privacy_status", "PRIVATE"}}, video, record);
  nlohmann::json metadata = server.requests_to("POST", "/upload/youtube/v3/videos").at(0).json();
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "配";
  EXPECT_EQ(metadata["snippet"]["title"], expected);
  EXPECT_EQ(metadata["snippet"]["categoryId"], "22");
  // Looks at the raw body because escaped and unescaped text are the same once parsed. The title
  // has to travel as plain UTF-8.
  EXPECT_EQ(server.requests_to("POST", "/upload/youtube/v3/videos").at(0).body.find("\\u"), std::string::npos);
}

TEST_F(YouTubeUploadTest, MissingLocationFailsBeforeAnythingIsRecorded) {
  // Replaces the fixture's answer with one that succeeds but has no Location header. Without a
  // session address there is nothing to store and nowhere to send bytes, so the upload ends before
  // either step.
  server.set("POST", "/upload/youtube/v3/videos", FakeAnswer::json({}));
  EXPECT_EQ(error_of<PublishError>([&] { upload_youtube(db, curl, {{"title", "t"}}, video, record); }),
            "YouTube resumable upload did not return a Location header.");
  EXPECT_TRUE(recorded.empty());
  EXPECT_TRUE(server.requests_to("PUT", "/upload/session/s1").empty());
}

TEST_F(YouTubeUploadTest, FileAnswerErrors) {
  // A successful PUT is not enough on its own: with no id in the answer the client cannot name the
  // video and reports an error.
  server.enqueue("PUT", "/upload/session/s1", FakeAnswer::json({{"kind", "youtube#video"}}));
  EXPECT_EQ(error_of<PublishError>([&] { upload_youtube(db, curl, {{"title", "t"}}, video, record); }),
            "YouTube upload completed without a video id.");
  server.enqueue("PUT", "/upload/session/s1", FakeAnswer::text("quota", 403));
  EXPECT_EQ(error_of<PublishBlocked>([&] { upload_youtube(db, curl, {{"title", "t"}}, video, record); }),
            "HTTP 403: quota");
  // The 503 is followed by a status query, which fails the same way.
  server.enqueue("PUT", "/upload/session/s1", FakeAnswer::text("oops \xff", 503));
  server.enqueue("PUT", "/upload/session/s1", FakeAnswer::text("oops \xff", 503));
  // The byte 0xff is not valid UTF-8, so it comes out as the replacement character U+FFFD, encoded
  // ef bf bd. This keeps the error message valid text.
  EXPECT_EQ(error_of<PublishError>([&] { upload_youtube(db, curl, {{"title", "t"}}, video, record); }),
            "HTTP 503: oops \xef\xbf\xbd");
  EXPECT_EQ(recorded.size(), 3u);  // the session was stored before each transfer
}

// Answers that do not finish the upload: a 308 resumes after the bytes its Range
// names, a 5xx or a lost answer is followed by a status query, a refused token is
// refreshed once, and a session that is gone ends with nothing created.
TEST_F(YouTubeUploadTest, SessionAnswersThatDoNotFinishTheUpload) {
  // Builds a 308 answer. An empty argument leaves the Range header out, which tells the client
  // that no bytes have been received.
  const auto incomplete = [](const char* range) {
    FakeAnswer answer{308, {}, "", {}, 0};
    if (*range != '\0') answer.headers.add("Range", range);
    return answer;
  };
  const FakeAnswer done = FakeAnswer::json({{"id", "vid9"}});
  struct Case {
    const char* name;
    std::vector<FakeAnswer> answers;  // to the PUTs in order
    std::string outcome;              // the video id, or "!" and the error
    std::vector<std::string> ranges;  // Content-Range of each PUT ("" for none)
  };
  const std::vector<Case> cases = {
      {"308 then resume", {incomplete("bytes=0-999"), done}, "vid9", {"", "bytes 1000-2999/3000"}},
      {"308 without Range starts again", {incomplete(""), done}, "vid9", {"", ""}},
      {"5xx then status query and resume",
       {FakeAnswer::text("busy", 503), incomplete("bytes=0-1499"), done},
       "vid9",
       {"", "bytes */3000", "bytes 1500-2999/3000"}},
      {"5xx after the video was stored", {FakeAnswer::text("bad gateway", 502), done}, "vid9", {"", "bytes */3000"}},
      {"session expired", {FakeAnswer::text("gone", 404)}, "!" + std::string(MSG_UPLOAD_SESSION_GONE), {""}},
      {"session expired at the query",
       {FakeAnswer::text("busy", 500), FakeAnswer::text("", 410)},
       "!" + std::string(MSG_UPLOAD_SESSION_GONE),
       {"", "bytes */3000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_log();
    for (const FakeAnswer& answer : c.answers) server.enqueue("PUT", "/upload/session/s1", answer);
    // The leading mark tells an expected error from a video id and is stripped before the
    // comparison. Expired sessions have their own exception type, so they can be told apart from
    // other failures.
    if (c.outcome.front() == '!') {
      EXPECT_EQ(error_of<UploadSessionGone>([&] { upload_youtube(db, curl, {{"title", "t"}}, video, record); }),
                c.outcome.substr(1));
    } else {
      EXPECT_EQ(upload_youtube(db, curl, {{"title", "t"}}, video, record)["remote_id"], c.outcome);
    }
    const auto puts = server.requests_to("PUT", "/upload/session/s1");
    std::vector<std::string> ranges;
    for (const auto& put : puts) ranges.push_back(put.header("Content-Range").value_or(""));
    // Comparing the whole list also fixes the number of PUTs, so an extra retry or a skipped query
    // fails the case.
    EXPECT_EQ(ranges, c.ranges);
    // A resumed PUT carries the rest of the file; a query carries nothing.
    for (const auto& put : puts) {
      const std::string range = put.header("Content-Range").value_or("");
      if (range.rfind("bytes */", 0) == 0) {
        EXPECT_EQ(put.body, "");
      } else if (!range.empty()) {
        // For "bytes 1000-2999/3000", dropping the first six characters leaves "1000-2999/3000",
        // and stoul stops at the dash and yields 1000. The body must equal the file from that
        // offset on.
        EXPECT_EQ(put.body, test::read_file(video).substr(std::stoul(range.substr(6))));
      }
    }
  }

  // A token that expires during the upload: refreshed once, and the upload goes on.
  configure_credentials();
  // The stored token has no expiry, so the check made before an upload leaves it alone. The
  // refresh seen here can come only from the 401 on the PUT.
  server.set("POST", "/token", FakeAnswer::json({{"access_token", "fresh"}, {"expires_in", 3600}}));
  server.clear_log();
  server.enqueue("PUT", "/upload/session/s1", FakeAnswer::text("token expired", 401));
  server.enqueue("PUT", "/upload/session/s1", done);
  EXPECT_EQ(upload_youtube(db, curl, {{"title", "t"}}, video, record)["remote_id"], "vid9");
  const auto puts = server.requests_to("PUT", "/upload/session/s1");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].header("Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(puts[1].header("Authorization").value_or(""), "Bearer fresh");
  // The refused PUT is repeated from the first byte under the new token.
  EXPECT_EQ(puts[1].body, test::read_file(video));
}

// Every refusal here must come before any network traffic, which the zero request count at the end
// confirms for the whole test.
TEST_F(YouTubeUploadTest, PrivacyAndDestinationRefusals) {
  struct Case {
    std::string privacy;
    bool audited;
    std::string refusal;
  };
  // "secret" is refused as unsupported even with the audited setting turned on. "Unlisted" gets
  // the audit message rather than the unsupported one, so its capital letter does not matter.
  const std::vector<Case> cases = {
      {"secret", true, "Unsupported YouTube privacy status: secret"},
      {"public", false, "YouTube API project is not marked audited; only private upload is allowed."},
      {"Unlisted", false, "YouTube API project is not marked audited; only private upload is allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.privacy);
    store::set_setting(db, "YOUTUBE_API_AUDITED", c.audited ? " Yes " : "no");
    EXPECT_EQ(error_of<PublishBlocked>([&] { upload_youtube(db, curl, {{"privacy_status", c.privacy}}, video, record); }),
              c.refusal);
  }
  store::set_setting(db, "YOUTUBE_CHANNEL_ID", "");
  EXPECT_EQ(error_of<PublishBlocked>([&] { upload_youtube(db, curl, {{"title", "t"}}, video, record); }),
            "YouTube account identity is unverified; reconnect before uploading.");
  EXPECT_EQ(open_missing("youtube_account_identity"), 1);
  // The channel id is still empty from the step above, yet the message is now about credentials.
  // The token is therefore checked before the account identity.
  store::set_setting(db, "YOUTUBE_ACCESS_TOKEN", "");
  EXPECT_EQ(error_of<PublishBlocked>([&] { upload_youtube(db, curl, {{"title", "t"}}, video, record); }),
            "YouTube upload credentials are not configured.");
  EXPECT_EQ(server.request_count(), 0u);
}

// An accepted address keeps its port and its spelling and loses its trailing slashes, while the
// host is matched without regard to case. Each address is tried both from the environment and from
// the settings.
TEST_F(PublishClientsTest, BrokerUrlOnlyTheApprovedHttpsEndpoint) {
  struct Case {
    std::string url;
    std::optional<std::string> accepted;  // the base address, or a refusal
  };
  const std::string host = "tiktok-broker.corvane.app";
  const std::vector<Case> cases = {
      {"https://" + host + "/api/tiktok", "https://" + host + "/api/tiktok"},
      {"https://" + host + "/api/tiktok///", "https://" + host + "/api/tiktok"},
      {"https://" + host + ":8443/api/tiktok/", "https://" + host + ":8443/api/tiktok"},
      {"https://TikTok-Broker.Corvane.App/api/tiktok", "https://TikTok-Broker.Corvane.App/api/tiktok"},
      {"http://" + host + "/api/tiktok", std::nullopt},
      {"https://" + host + "/api/tiktok?x=1", std::nullopt},
      {"https://" + host + "/api/tiktok#f", std::nullopt},
      {"https://user:pw@" + host + "/api/tiktok", std::nullopt},
      {"https://" + host + "@evil.example/api/tiktok", std::nullopt},
      {"https://evil.example/api/tiktok", std::nullopt},
      {"https://" + host + ".evil.example/api/tiktok", std::nullopt},
      {"https://127.0.0.1/api/tiktok", std::nullopt},
      {"https://" + host + "/api/other", std::nullopt},
      {"https://" + host + "/api/tiktok/extra", std::nullopt},
      {"https://" + host, std::nullopt},
      {"https://" + host + ":99999/api/tiktok", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    for (bool from_environment : {true, false}) {
      // Declared inside the inner loop so the override ends with the pass, and the second pass
      // reads the stored setting.
      std::optional<test::ScopedEnv> env;
      if (from_environment) env.emplace("TIKTOK_BROKER_URL", c.url);
      // In the environment pass the stored setting holds a different host, so an accepted address
      // proves that the environment value wins.
      store::set_setting(db, "TIKTOK_BROKER_URL", from_environment ? "https://evil.example/api/tiktok" : c.url);
      if (c.accepted) {
        EXPECT_EQ(tiktok_broker_base_url(db), *c.accepted);
      } else {
        EXPECT_EQ(error_of<PublishBlocked>([&] { tiktok_broker_public_request(db, curl, "config", {}); }),
                  "TikTok broker URL is not the approved HTTPS endpoint.");
      }
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Covers the public call, which carries no Authorization header, then the call that needs a
// connection token, and then where that token comes from: an argument, the store or the
// environment.
TEST_F(PublishClientsTest, BrokerRequestsHeadersTokenAndErrorRule) {
  server.set("POST", "/api/tiktok/config", FakeAnswer::json({{"client_key", "ck"}}));
  EXPECT_EQ(tiktok_broker_public_request(db, curl, "config", nlohmann::json::object())["client_key"], "ck");
  auto config = server.requests_to("POST", "/api/tiktok/config").at(0);
  EXPECT_FALSE(config.header("Authorization").has_value());
  EXPECT_EQ(config.header("Accept").value_or(""), "application/json");
  EXPECT_EQ(config.header("Content-Type").value_or(""), "application/json; charset=UTF-8");
  EXPECT_EQ(config.header("User-Agent").value_or(""), "Corvane/0.1 (+https://corvane.app)");
  EXPECT_EQ(config.body, "{}");

  // No connection token has been stored yet, so the call is refused before sending and leaves one
  // open missing_data row.
  EXPECT_EQ(error_of<PublishBlocked>([&] { tiktok_broker_request(db, curl, "account", {}); }),
            "TikTok broker connection is not configured.");
  EXPECT_EQ(open_missing("tiktok_publish_credentials"), 1);
  EXPECT_EQ(server.requests_to("POST", "/api/tiktok/account").size(), 0u);

  struct Case {
    nlohmann::json answer;
    std::optional<std::string> failure;
  };
  // The presence of an error object does not itself mean failure: a code of "ok" or an empty code
  // is success. Any other code becomes part of the message, and a missing message reads "unknown
  // error".
  const std::vector<Case> cases = {
      {{{"error", {{"code", "ok"}, {"message", ""}}}, {"data", {{"x", 1}}}}, std::nullopt},
      {{{"error", {{"code", ""}}}, {"data", {}}}, std::nullopt},
      {{{"error", {{"code", "access_token_invalid"}, {"message", "expired"}}}}, "TikTok broker error access_token_invalid: expired"},
      {{{"error", {{"code", "rate_limited"}}}}, "TikTok broker error rate_limited: unknown error"},
  };
  store::save_tiktok_connection_token(db, "stored-token");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    server.enqueue("POST", "/api/tiktok/creator-info", FakeAnswer::json(c.answer));
    if (c.failure) {
      EXPECT_EQ(error_of<PublishError>([&] { tiktok_broker_request(db, curl, "creator-info", {}); }), *c.failure);
    } else {
      // On success the caller gets the entire answer, including its error and data wrappers.
      EXPECT_EQ(tiktok_broker_request(db, curl, "creator-info", {}), c.answer);
    }
  }
  auto info = server.requests_to("POST", "/api/tiktok/creator-info");
  EXPECT_EQ(info.at(0).header("Authorization").value_or(""), "Bearer stored-token");

  server.set("POST", "/api/tiktok/publish/status", FakeAnswer::json({{"data", {{"status", "PROCESSING"}}}}));
  // The token passed as the last argument takes the place of "stored-token" for this call. The
  // body is searched as raw text to show that non-ASCII characters are not escaped.
  tiktok_broker_request(db, curl, "publish/status", {{"publish_id", "p1"}, {"note", "日本"}}, "given-token");
  auto status = server.requests_to("POST", "/api/tiktok/publish/status").at(0);
  EXPECT_EQ(status.header("Authorization").value_or(""), "Bearer given-token");
  EXPECT_NE(status.body.find("日本"), std::string::npos);

  // "stored-token" is still in the store at this point, so getting "env-token" back shows that the
  // environment comes first.
  test::ScopedEnv env_token("TIKTOK_BROKER_CONNECTION_TOKEN", "env-token");
  EXPECT_EQ(tiktok_access_token(db), "env-token");

  server.clear_log();
  // Names must match exactly: "config" is accepted above, yet "config/" and "../config" are
  // refused. A token is available here, so these refusals concern the name alone.
  for (std::string_view endpoint : {"video/delete", "", "../config", "config/"}) {
    EXPECT_EQ(error_of<PublishBlocked>([&] { tiktok_broker_request(db, curl, endpoint, {}); }),
              "Unsupported TikTok broker endpoint: " + std::string(endpoint));
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(TikTokChunks, ChunkSizeAndCount) {
  struct Case {
    std::uint64_t size, chunk;
  };
  // Up to 67108864 bytes the file is a single chunk, and one byte more switches to chunks of
  // 10485760. Size 0 gives 1, so a division by the chunk size stays valid.
  for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {67108864, 67108864}, {67108865, 10485760}}) {
    EXPECT_EQ(choose_tiktok_chunk_size(c.size), c.chunk) << c.size;
  }
  // Six full chunks cover 62914560 bytes and leave 4194305, so rounding up gives seven chunks with
  // a shorter last one.
  const std::uint64_t size = 67108865, chunk = choose_tiktok_chunk_size(size);
  EXPECT_EQ((size + chunk - 1) / chunk, 7u);
  EXPECT_EQ(size - 6 * chunk, 4194305u);
}

TEST_F(PublishClientsTest, ChunksCarryContentRangeInOrder) {
  test::TempDir files;
  const auto video = files / "clip.mp4";
  test::write_file(video, "0123456789");
  server.set("PUT", "/upload/p1", FakeAnswer::text("", 201));
  // Ten bytes in chunks of four give 4, 4 and 2. The end of a Content-Range is inclusive, so the
  // last one is 8-9, and its Content-Length is 2 rather than the chunk size.
  upload_tiktok_chunks(curl, server.url("/upload/p1"), video, 4);
  auto puts = server.requests_to("PUT", "/upload/p1");
  ASSERT_EQ(puts.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bytes 0-3/10", "0123"}, {"bytes 4-7/10", "4567"}, {"bytes 8-9/10", "89"}};
  for (std::size_t i = 0; i < puts.size(); ++i) {
    EXPECT_EQ(puts[i].header("Content-Range").value_or(""), expected[i].first);
    EXPECT_EQ(puts[i].header("Content-Type").value_or(""), "video/mp4");
    EXPECT_EQ(puts[i].header("Content-Length").value_or(""), std::to_string(expected[i].second.size()));
    EXPECT_EQ(puts[i].body, expected[i].second);
  }

  // The first chunk is accepted and the second refused; the error carries the status and text of
  // the second answer.
  server.enqueue("PUT", "/upload/p2", FakeAnswer::text("", 201));
  server.enqueue("PUT", "/upload/p2", FakeAnswer::text("bad range", 416));
  EXPECT_EQ(error_of<PublishError>([&] { upload_tiktok_chunks(curl, server.url("/upload/p2"), video, 4); }),
            "HTTP 416: bad range");
}

// Sets up a post that passes every check: the review data in the job agrees with what the hooks
// and the creator answer report. A refusal test can then change one value and know which check it
// hits.
class TikTokUploadTest : public PublishClientsTest {
 protected:
  test::TempDir files;
  std::filesystem::path video = files / "reviewed.mp4";
  nlohmann::json creator = {{"privacy_level_options", {"SELF_ONLY"}}, {"max_video_post_duration_sec", 60}};
  std::vector<std::pair<std::string, nlohmann::json>> recorded;
  TikTokPostHooks hooks;
  // The privacy value and the title have stray spaces on purpose; the client must send "SELF_ONLY"
  // and the trimmed title. The duration of 42.5 seconds is under the creator's limit of 60.
  nlohmann::json job = {
      {"privacy_status", " self_only "},
      {"title", "  配信の切り抜き  "},
      {"clip_duration_seconds", 42.5},
      {"request",
       {{"allow_comment", true}, {"allow_duet", false}, {"allow_stitch", false}, {"branded_content", false},
        {"brand_organic", true}, {"commercial_content", true}, {"branded_content_policy_confirmed", false},
        {"review_confirmation_id", "ttconfirm_1"}, {"review_file_sha256", "abc"},
        {"review_confirmed_at", "2026-01-01T00:00:00+00:00"}, {"review_expires_at", "2026-01-01T00:10:00+00:00"},
        {"review_creator_open_id", "open-1"}, {"review_creator_info_hash", "hash-1"}}},
  };

  TikTokUploadTest() {
    test::write_file(video, "0123456789");
    store::save_tiktok_connection_token(db, "conn");
    hooks.validate_consumed_review = [this](const nlohmann::json&) { return video; };
    // The account depends on the token passed in, so using any token other than "conn" would look
    // like a changed account.
    hooks.current_account = [](const std::string& token) {
      return nlohmann::json{{"open_id", token == "conn" ? "open-1" : "other"}};
    };
    // Compares against the creator member as it is at the time of the call. A test that changes
    // creator must also replace the server's answer, or the two no longer agree and the hash reads
    // "changed".
    hooks.creator_info_hash = [this](const nlohmann::json& info) { return info == creator ? "hash-1" : "changed"; };
    // The check on PUTs has to run inside the callback, while the upload is under way, because the
    // log will contain the chunk by the time the call returns.
    hooks.record_init = [this](const std::string& id, const nlohmann::json& answer) {
      recorded.emplace_back(id, answer);
      EXPECT_TRUE(server.requests_to("PUT", "/upload/t1").empty());  // nothing sent before the id is stored
    };
    server.set("POST", "/api/tiktok/creator-info", FakeAnswer::json({{"data", creator}}));
    server.set("PUT", "/upload/t1", FakeAnswer::text("", 201));
  }
};

// Follows a complete post: the init request, the id handed to record_init, then the file. The
// result has a null remote_url, and its response is the init answer unchanged.
TEST_F(TikTokUploadTest, DirectPostInitThenChunks) {
  const nlohmann::json init = {{"data", {{"publish_id", "pub-9"}, {"upload_url", server.url("/upload/t1")}}}};
  server.set("POST", "/api/tiktok/publish/init", FakeAnswer::json(init));
  nlohmann::json result = upload_tiktok(db, curl, job, video, hooks);
  EXPECT_EQ(result, (nlohmann::json{{"status", "processing"}, {"remote_id", "pub-9"}, {"remote_url", nullptr},
                                    {"response", init}}));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first, "pub-9");
  auto body = server.requests_to("POST", "/api/tiktok/publish/init").at(0).json();
  // The job says what is allowed and the API takes what is disabled, so the flags are inverted:
  // allow_comment true becomes disable_comment false, and allow_duet false becomes disable_duet
  // true.
  EXPECT_EQ(body["post_info"], (nlohmann::json{{"title", "配信の切り抜き"}, {"privacy_level", "SELF_ONLY"},
                                               {"disable_duet", true}, {"disable_comment", false},
                                               {"disable_stitch", true}, {"video_cover_timestamp_ms", 1000},
                                               {"brand_content_toggle", false}, {"brand_organic_toggle", true},
                                               {"is_aigc", false}}));
  // The ten-byte file fits in one chunk, so chunk_size equals video_size and the count is 1.
  EXPECT_EQ(body["source_info"], (nlohmann::json{{"source", "FILE_UPLOAD"}, {"video_size", 10}, {"chunk_size", 10},
                                                 {"total_chunk_count", 1}}));
  EXPECT_EQ(body["review"]["confirmation_id"], "ttconfirm_1");
  EXPECT_EQ(body["review"]["clip_duration_seconds"], 42.5);
  EXPECT_EQ(body["review"]["creator_open_id"], "open-1");
  // The job has no such key; the client adds this value itself.
  EXPECT_EQ(body["review"]["music_usage_confirmed"], true);
  EXPECT_EQ(body["review"]["commercial_content"], true);
  auto put = server.requests_to("PUT", "/upload/t1").at(0);
  EXPECT_EQ(put.header("Content-Range").value_or(""), "bytes 0-9/10");
  EXPECT_EQ(put.body, "0123456789");
}

TEST_F(TikTokUploadTest, RefusalsBeforeAnyPostStarts) {
  struct Case {
    std::function<void()> change;
    std::string refusal;
  };
  test::TempDir other;
  const auto elsewhere = other / "other.mp4";
  test::write_file(elsewhere, "x");
  // Each entry breaks one condition of an otherwise valid post. The lambdas act on the fixture's
  // members when called, not when the list is built. The last one also pins the rounding: 61.26 is
  // shown as 61.3, against a limit taken from the creator data.
  const std::vector<Case> cases = {
      {[&] { job["privacy_status"] = " "; }, "TikTok privacy must be explicitly selected before posting."},
      {[&] { job["privacy_status"] = "PUBLIC_TO_EVERYONE"; },
       "TikTok app is not marked audited; only SELF_ONLY posting is allowed."},
      {[&] { hooks.validate_consumed_review = [&](const nlohmann::json&) { return elsewhere; }; },
       "TikTok upload path does not match the reviewed video artifact."},
      {[&] { job["request"]["review_creator_open_id"] = "open-2"; },
       "The connected TikTok account changed after review; review the post again."},
      {[&] { job["request"]["review_creator_info_hash"] = "old"; },
       "TikTok creator settings changed after review; reload and review the post again."},
      {[&] { job["clip_duration_seconds"] = 0; }, "Rendered clip duration is missing or invalid."},
      {[&] { job["clip_duration_seconds"] = 61.26; }, "Rendered clip duration 61.3s exceeds TikTok creator limit 60s."},
  };
  // Both are copied before the loop and restored ahead of each change, so one case's damage cannot
  // trigger the refusal expected of the next.
  const nlohmann::json original = job;
  const TikTokPostHooks original_hooks = hooks;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].refusal);
    job = original;
    hooks = original_hooks;
    cases[i].change();
    EXPECT_EQ(error_of<PublishBlocked>([&] { upload_tiktok(db, curl, job, video, hooks); }), cases[i].refusal);
  }
  job = original;
  // The served answer is changed together with the member, so the creator hash still matches. What
  // remains is the refusal for an unaudited app whose creator may also post publicly.
  creator["privacy_level_options"] = {"SELF_ONLY", "PUBLIC_TO_EVERYONE"};
  server.set("POST", "/api/tiktok/creator-info", FakeAnswer::json({{"data", creator}}));
  EXPECT_EQ(error_of<PublishBlocked>([&] { upload_tiktok(db, curl, job, video, hooks); }),
            "For an unaudited TikTok app, the creator account itself must be private before posting.");
  EXPECT_TRUE(server.requests_to("POST", "/api/tiktok/publish/init").empty());

  // With the audited setting on, the same job and creator pass and the post reaches init. That
  // answer has a publish_id but no upload address, which counts as a failure, and the id is not
  // recorded.
  store::set_setting(db, "TIKTOK_APP_AUDITED", "1");
  server.set("POST", "/api/tiktok/publish/init", FakeAnswer::json({{"data", {{"publish_id", "p"}}}}));
  EXPECT_EQ(error_of<PublishError>([&] { upload_tiktok(db, curl, job, video, hooks); }),
            "TikTok Direct Post initialization returned no publish/upload id.");
  EXPECT_TRUE(recorded.empty());
}

// Counts UTF-16 units, not bytes or characters. The two Japanese characters take one unit each,
// while the emoji lies beyond U+FFFF and needs a surrogate pair, so "a😀" is 1 + 2 = 3.
TEST(Utf16Length, CountsSurrogatePairsAsTwo) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("配信"), 2u);
  EXPECT_EQ(utf16_length("a😀"), 3u);
}

}  // namespace
}  // namespace corvane::shorts
