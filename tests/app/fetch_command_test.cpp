// `fetch` commands as a user runs them, against fake Helix, feed, X and viewer
// servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <set>

#include "app/command_fixture.h"
#include "corvane/store/timeutil.h"
#include "corvane/platform/unicode.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::ProgramResult;

// Runs the fetch commands against a fake server whose answers each test sets first, then checks
// three sides: the printed lines, the requests the server logged and the rows in the store.
// login() supplies the credentials for the Twitch steps, and tests without it see the credential
// errors. The request log keeps growing within a test, so clear_log() comes before a run whose
// requests are judged alone. An answer set after answer_helix() replaces the one for its path,
// which is how single steps are made to fail.
class FetchCommandTest : public test::CommandTest {
 protected:
  void login() {
    ProgramResult saved = corvane({"config", "set", "TWITCH_ACCESS_TOKEN", "token-value"});
    // A failed ASSERT in a helper leaves only the helper: the test goes on, but the failure is
    // already recorded with the error text of the command.
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    // User and broadcaster share the id 42, so a request carrying 42 does not show which of the
    // two settings it came from.
    settings({{"TWITCH_CLIENT_ID", "client-1"}, {"TWITCH_USER_ID", "42"}, {"TWITCH_BROADCASTER_ID", "42"}});
  }
  // A set drops order and repeats, so a comparison says which endpoints were asked and not how
  // often. The query is kept apart from the path and plays no part here.
  std::set<std::string> helix_paths() {
    std::set<std::string> paths;
    for (const auto& request : server.requests()) paths.insert(request.path);
    return paths;
  }
};

TEST_F(FetchCommandTest, TwitchRunsTheSelectedStepsInOrder) {
  login();
  answer_helix();

  // Every step is selected by its flag, and each gives one line with its own count. The value of
  // --first is looked for in the chatters requests below.
  ProgramResult all = corvane({"fetch", "twitch", "--top-games", "--streams", "--channel", "--followers",
                               "--chatters", "--clips", "--videos", "--first", "5"});
  EXPECT_EQ(all.exit_code, 0) << all.out << all.err;
  EXPECT_EQ(all.out,
            "twitch top games: 2\n"
            "twitch streams: 1\n"
            "twitch channel info: 1\n"
            "twitch followers: 1\n"
            "twitch chatters: 2\n"
            "twitch clips: 1\n"
            "twitch videos: 1\n");
  for (const auto& request : server.requests_to("GET", "/helix/chat/chatters")) {
    EXPECT_NE(request.query.find("first=5"), std::string::npos) << request.query;
    EXPECT_NE(request.query.find("moderator_id=42"), std::string::npos) << request.query;
    EXPECT_EQ(request.header("Authorization"), "Bearer token-value");
  }

  // Without this, the paths of the seven steps above would still be in the log and the exact set
  // below could not match.
  server.clear_log();
  // With no step flag the command falls back to top games and streams, and the streams request
  // filters by Japanese.
  ProgramResult defaults = corvane({"fetch", "twitch"});
  EXPECT_EQ(defaults.out, "twitch top games: 2\ntwitch streams: 1\n");
  EXPECT_EQ(helix_paths(), (std::set<std::string>{"/helix/games/top", "/helix/streams"}));
  for (const auto& request : server.requests_to("GET", "/helix/streams")) {
    EXPECT_NE(request.query.find("language=ja"), std::string::npos) << request.query;
  }

  server.clear_log();
  // One step flag is enough to switch the two defaults off, and the broadcaster id on the command
  // line wins over the 42 from the settings.
  ProgramResult clips = corvane({"fetch", "twitch", "--clips", "--broadcaster-id", "99"});
  EXPECT_EQ(clips.out, "twitch clips: 1\n");
  // Stops the test when no clips request was made, because the next line reads element 0.
  ASSERT_FALSE(server.requests_to("GET", "/helix/clips").empty());
  EXPECT_NE(server.requests_to("GET", "/helix/clips")[0].query.find("broadcaster_id=99"), std::string::npos);
  EXPECT_EQ(helix_paths().count("/helix/games/top"), 0u);
}

TEST_F(FetchCommandTest, AFailedStepShowsItsItemAndTheOthersStillRun) {
  login();
  answer_helix();
  server.set("GET", "/helix/streams", FakeAnswer::json({{"message", "boom"}}, 500));

  ProgramResult r = corvane({"fetch", "twitch"});
  // One failed step makes the whole run fail, even though top games was fetched and its count
  // printed.
  EXPECT_EQ(r.exit_code, 1);
  // The wording of the reason is left open; only the fixed lines before it are compared.
  ASSERT_TRUE(r.out.starts_with("twitch top games: 2\ntwitch streams: error\n  missing_data: twitch_stream_titles\n"
                                "  reason: "))
      << r.out;
  // A failed step is part of the report on standard output, so nothing goes to standard error.
  EXPECT_EQ(r.err, "");
}

TEST_F(FetchCommandTest, AHugeErrorPageIsCutToOneShortLineShownAndStored) {
  login();
  answer_helix();
  // The page has line breaks, a tab and Japanese text, so that both the joining into one line and
  // the cut by characters instead of bytes are put to the test.
  std::string page = "<html>\n<body>\n";
  while (page.size() < 300 * 1024) page += "<p>Bad gateway\tupstream 接続エラー</p>\n";
  server.set("GET", "/helix/streams", FakeAnswer::text(page, 502, "text/html"));

  ProgramResult r = corvane({"fetch", "twitch", "--streams"});
  EXPECT_EQ(r.exit_code, 1);
  // The bound is in bytes. The reason is cut to 2000 code points, and the Japanese characters here
  // take 3 bytes each in UTF-8, so it stays under 6000 bytes and the labels fit in the rest.
  EXPECT_LT(r.out.size(), 8000u);
  // Each line break and the tab has become one space: "<html>", "<body>" and the first paragraph
  // now stand on one line.
  const auto reason_at = r.out.find("  reason: Twitch API HTTP 502: <html> <body> <p>Bad gateway upstream");
  ASSERT_NE(reason_at, std::string::npos) << r.out.substr(0, 300);
  // Takes the text up to the next line break. The check before it matters, since substr throws
  // when the start lies past the end.
  const std::string reason_line = r.out.substr(reason_at, r.out.find('\n', reason_at) - reason_at);
  EXPECT_NE(reason_line.find(" more characters]"), std::string::npos);

  store::Db db = read_db();
  // The same reason is kept in two places, with the fetch run and with the missing-data item, and
  // both have to hold the shortened text.
  const std::string stored_error =
      db.query_value("SELECT error FROM fetch_runs WHERE source_name = 'twitch_streams'").as_text();
  const std::string stored_reason =
      db.query_value("SELECT failure_reason FROM missing_data WHERE data_name = 'twitch_stream_titles'").as_text();
  EXPECT_EQ(stored_error, stored_reason);
  // Exactly 2000, with the "more characters]" note included: the printed line contains the note
  // and equals the stored reason, so the note takes its share of the limit.
  EXPECT_EQ(platform::code_point_length(stored_error), 2000u);
  EXPECT_EQ(stored_error.find('\n'), std::string::npos);
  EXPECT_EQ(reason_line, "  reason: " + stored_reason);
}

TEST_F(FetchCommandTest, ARevokedTokenIsRefreshedOnceAndThenShownByAuthStatus) {
  login();
  ASSERT_EQ(corvane({"config", "set", "TWITCH_REFRESH_TOKEN", "refresh-value"}).exit_code, 0);
  // A token validated just now: no refresh is due before the fetch.
  settings({{"TWITCH_TOKEN_VALIDATED_AT", store::now_iso()}, {"TWITCH_EXPIRES_IN", "14400"}});
  answer_helix();
  server.set("POST", "/oauth2/token",
             FakeAnswer::json({{"access_token", "new-token"}, {"refresh_token", "new-refresh"}, {"expires_in", 14400}}));
  server.set("GET", "/oauth2/validate",
             FakeAnswer::json({{"client_id", "client-1"}, {"login", "me"}, {"user_id", "42"}, {"expires_in", 14400}}));
  const FakeAnswer revoked = FakeAnswer::json({{"status", 401}, {"message", "Invalid OAuth token"}}, 401);

  // Refused once: refreshed, retried with the new token, stored.
  server.enqueue("GET", "/helix/channels", revoked);
  ProgramResult healed = corvane({"fetch", "twitch", "--channel"});
  EXPECT_EQ(healed.exit_code, 0) << healed.out << healed.err;
  EXPECT_EQ(healed.out, "twitch channel info: 1\n");
  const auto channel_requests = server.requests_to("GET", "/helix/channels");
  // Two requests are the proof of the retry: the refused one and the one sent with the new token.
  // The size is asserted because the next line reads the second.
  ASSERT_EQ(channel_requests.size(), 2u);
  EXPECT_EQ(channel_requests[1].header("Authorization"), "Bearer new-token");

  // Refused even with the new token: the token item blocks auth status with the fix.
  server.set("GET", "/helix/channels", revoked);
  ProgramResult failed = corvane({"fetch", "twitch", "--channel"});
  EXPECT_EQ(failed.exit_code, 1);
  {
    // The block closes this connection before auth status runs on the same store. The reason
    // quotes the answer body with "message" before "status", because nlohmann::json keeps object
    // keys sorted.
    store::Db db = read_db();
    EXPECT_EQ(db.query_value("SELECT failure_reason FROM missing_data WHERE data_name = 'twitch_token_refresh' "
                             "AND status = 'open'")
                  .as_text(),
              "Twitch rejected the saved access token: Twitch API HTTP 401: "
              "{\"message\":\"Invalid OAuth token\",\"status\":401}");
  }
  ProgramResult status = corvane({"auth", "status", "--json"});
  const json diagnosis = json::parse(status.out);
  EXPECT_EQ(diagnosis["status"], "blocked");
  bool shown = false;
  // The item is searched for by its code, since its place among the diagnostics is not part of the
  // check; the flag makes a missing item fail.
  for (const json& item : diagnosis["diagnostics"]) {
    if (item["code"] == "access_token_rejected") {
      shown = true;
      EXPECT_EQ(item["severity"], "block");
    }
  }
  EXPECT_TRUE(shown) << status.out;
  EXPECT_EQ(diagnosis["next_commands"], json({"corvane auth twitch-device-start", "corvane auth twitch-device-complete"}));
}

TEST_F(FetchCommandTest, FailuresAndMissingCredentials) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // login() is not called, so these commands run without a token or a known login. Nothing is set
  // for /gone.xml, which makes that feed fail. With 1 of 1 feeds failed the run fails as well.
  const Case cases[] = {
      {"no credentials",
       {"fetch", "twitch", "--channel"},
       1,
       "twitch channel info: error\n  missing_data: twitch_api_credentials\n"
       "  reason: TWITCH_CLIENT_ID or TWITCH_ACCESS_TOKEN is not configured.\n"
       "  next: Run auth/config setup or set environment variables.\n",
       ""},
      {"feed item without a name", {"fetch", "rss", "--feed", "news"}, 1, "", "error: Feed must be name=url: news\n"},
      {"feed that fails", {"fetch", "rss", "--feed", "gone=" + server.url("/gone.xml")}, 1,
       "rss items: error (1 of 1 feeds failed)\n", ""},
      {"viewer without a known login", {"fetch", "ombrel-recent"}, 1, "ombrel messages: error\n", ""},
      {"x trends without a token", {"fetch", "x-trends", "--woeid", "12345"}, 1, "x trends 12345: error\n", ""},
      {"video period outside its choices", {"fetch", "twitch", "--video-period", "year"}, 2, "", ""},
  };
  for (const auto& c : cases) {
    ProgramResult r = corvane(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // A usage error prints help text that is not pinned down here, so its error output is skipped;
    // standard output still has to be empty.
    if (c.exit_code != 2) {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
  // A malformed feed list never opened the store; a usage error neither.
  store::Db db = read_db();
  // Limited to the feed named "news" because the cases share one store and another of them fetches
  // a feed.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM fetch_runs WHERE source_name LIKE 'rss:news%'").as_int(), 0);
}

TEST_F(FetchCommandTest, RssStoresTheGivenFeeds) {
  server.set("GET", "/feed.xml",
             FakeAnswer::text(R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Feed</title>
<item><title>Twitch でゲーム大会</title><link>https://example.jp/a</link></item>
<item><title>新作発表</title><link>https://example.jp/b</link></item>
</channel></rss>)",
                              200, "application/rss+xml"));
  // The spaces around name and address are trimmed: the items are found below under rss:mine.
  ProgramResult r = corvane({"fetch", "rss", "--feed", " mine = " + server.url("/feed.xml")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "rss items: 2\n");

  // Some feeds failing leave the run successful but say how many failed.
  ProgramResult partial = corvane({"fetch", "rss", "--feed", "mine=" + server.url("/feed.xml"), "--feed",
                                   "gone=" + server.url("/gone.xml"), "--feed", "bad=" + server.url("/bad.xml")});
  // One feed that works is enough for exit code 0.
  EXPECT_EQ(partial.exit_code, 0) << partial.err;
  EXPECT_EQ(partial.out, "rss items: 2 (2 of 3 feeds failed)\n");
  store::Db db = read_db();
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM external_items WHERE source_name = 'rss:mine'").as_int(), 2);
}

TEST_F(FetchCommandTest, XJobsAndTheirLabels) {
  extra_env["X_BEARER_TOKEN"] = "x-token";
  // The answers differ so that the output shows which id a location used: the one with an empty
  // list gives tokyo its 0, the one with a single trend gives japan its 1.
  server.set("GET", "/2/trends/by/woeid/12345", FakeAnswer::json({{"data", {{{"trend_name", "祭り"}}}}}));
  server.set("GET", "/2/trends/by/woeid/23424856", FakeAnswer::json({{"data", {{{"trend_name", "a"}}}}}));
  server.set("GET", "/2/trends/by/woeid/1118370", FakeAnswer::json({{"data", json::array()}}));
  server.set("GET", "/2/news/search", FakeAnswer::json({{"data", {{{"id", "n1"}, {"name", "Story"}}}}}));

  // The label of the line is the bare id unless --label replaces it, and with no choice at all the
  // command takes japan.
  EXPECT_EQ(corvane({"fetch", "x-trends", "--woeid", "12345"}).out, "x trends 12345: 1\n");
  EXPECT_EQ(corvane({"fetch", "x-trends", "--woeid", "12345", "--label", "mine"}).out, "x trends mine: 1\n");
  EXPECT_EQ(corvane({"fetch", "x-trends"}).out, "x trends japan: 1\n");
  // Several locations run in the order given, here tokyo before japan, and an empty answer counts
  // as 0 and not as an error.
  EXPECT_EQ(corvane({"fetch", "x-trends", "--location", "tokyo", "--location", "japan"}).out,
            "x trends tokyo: 0\nx trends japan: 1\n");
  // One profile runs by default and three with the flag. They share the single news answer, hence
  // 1 for each.
  EXPECT_EQ(corvane({"fetch", "x-news"}).out, "x news streaming_jp: 1\n");
  EXPECT_EQ(corvane({"fetch", "x-news", "--all-default-profiles"}).out,
            "x news streaming_jp: 1\nx news game_jp: 1\nx news vtuber_jp: 1\n");

  server.clear_log();
  ProgramResult custom = corvane({"fetch", "x-news", "--query", "マイクラ", "--max-results", "25"});
  EXPECT_EQ(custom.out, "x news custom: 1\n");
  // A query of its own replaces the default profile instead of adding to it, so there is exactly
  // one request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].query.find("max_results=25"), std::string::npos) << server.requests()[0].query;
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer x-token");
}

TEST_F(FetchCommandTest, OmbrelRecentKeepsTheOwnChannel) {
  // The login has to be known: without one the same command ends in an error, as in the table of
  // failures above.
  settings({{"TWITCH_LOGIN", "me"}});
  answer_comment_viewer();
  ProgramResult r = corvane({"fetch", "ombrel-recent", "--url", server.url("/api/recent")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ombrel messages: 1\n");
}

}  // namespace
}  // namespace corvane::app
