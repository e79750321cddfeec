/*
 * Checks how competitor channels are normalised, stored, scored, listed and refreshed. The
 * identifier cases are plain table-driven calls, while the rest run against a fresh store and a
 * clock that moves when a test advances it, so stored times and view rates are exact. The refresh
 * cases add a local fake HTTP server: a test adds channels, registers answers, runs the refresh,
 * then reads back both the requests received and the rows written. Endpoint and credential
 * settings reach the code through environment variables, which the fixtures override for each
 * test.
 */
#include "corvane/signals/competitors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/url.h"
#include "corvane/twitch/errors.h"
#include "support/fake_http_server.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"

namespace corvane::signals {
namespace {

using nlohmann::json;
using test::FakeAnswer;

// Has 24 characters, "UC" plus 22 more, and the tests expect it back unchanged with its letter
// case intact.
constexpr const char* kChannelId = "UCabcdefghijklmnopqrst12";

// Returns the refusal text so that a table row can compare it. An identifier that is wrongly
// accepted shows up as a readable "(accepted)" mismatch, and an exception of another type still
// escapes and fails the test.
std::string competitor_error(std::string_view platform, std::string_view identifier) {
  try {
    normalize_identifier(platform, identifier);
  } catch (const CompetitorError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(CompetitorIdentifier, NormalisesLoginsAndChannelIds) {
  // Each row is platform, input, expected result. The platform is trimmed and matched without
  // regard to case, Twitch logins are lower-cased, and URL paths after the login are dropped.
  // Logins of 2 and 25 characters mark the accepted limits. For YouTube a "UC" run that is too
  // short is passed over and the search goes on, so the last row still finds the full ID.
  const std::vector<std::array<const char*, 3>> accepted = {
      {"twitch", "https://www.Twitch.TV/SomeOne/videos", "someone"},
      {" Twitch ", " HTTP://twitch.tv/abc ", "abc"},
      {"twitch", "Foo_Bar9", "foo_bar9"},
      {"twitch", "ab", "ab"},
      {"twitch", "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxy"},
      {"youtube", "https://www.youtube.com/channel/UCabcdefghijklmnopqrst12", kChannelId},
      {"YouTube", "  UCabcdefghijklmnopqrst12-_x/featured", "UCabcdefghijklmnopqrst12-_x"},
      {"youtube", "UCshort then UCabcdefghijklmnopqrst12", kChannelId},
  };
  for (const auto& [platform, identifier, expected] : accepted) {
    EXPECT_EQ(normalize_identifier(platform, identifier), expected) << identifier;
  }

  const std::string twitch_message = "Twitchにはチャンネル名またはチャンネルURLを指定してください。";
  const std::string youtube_message = "YouTubeはUCで始まるチャンネルIDが必要です。@handleはAPIなしで推測しません。";
  // The one-letter and 26-letter logins sit just outside the accepted range. A URL on a foreign
  // host is refused even though its path would be a valid login, and a YouTube handle is refused
  // in both bare and URL form.
  const std::vector<std::array<std::string, 3>> refused = {
      {"twitch", "a", twitch_message},
      {"twitch", "abcdefghijklmnopqrstuvwxyz", twitch_message},
      {"twitch", "some one", twitch_message},
      {"twitch", "", twitch_message},
      {"twitch", "https://example.com/someone", twitch_message},
      {"youtube", "@somehandle", youtube_message},
      {"youtube", "https://www.youtube.com/@somehandle", youtube_message},
      {"youtube", "UCshort", youtube_message},
      {"tiktok", "someone", "Unsupported competitor platform: tiktok"},
  };
  for (const auto& [platform, identifier, message] : refused) {
    EXPECT_EQ(competitor_error(platform, identifier), message) << identifier;
  }
}

// Members are built in declaration order, so `fresh` must stay above `db`, which is a reference
// into it. The clock takes effect without being passed to the calls under test: advancing it
// changes the times they store.
class CompetitorStoreTest : public ::testing::Test {
 protected:
  test::ScopedEnv no_web{"CORVANE_ENDPOINT_TWITCH_WEB", std::nullopt};
  test::ScopedEnv no_youtube_web{"CORVANE_ENDPOINT_YOUTUBE_WEB", std::nullopt};
  // Counted in microseconds, so 1,767,225,600 seconds times one million. The expected ages and
  // timestamps below are worked out from this instant.
  platform::TestClock clock{1'767'225'600'000'000};  // 2026-01-01T00:00:00Z
  test::FreshStore fresh;
  store::Db& db = fresh.db();

  // The query result is dereferenced without a check, so the id must belong to an existing row.
  json channel_row(std::string_view id) {
    return db.query_one("SELECT * FROM competitor_channels WHERE id = ?", {id})->to_json();
  }
  // Leaves the velocity and score columns unset and does not commit. The row id is built from
  // `content`, and `item` looks up by that value alone, so use a different one for each item even
  // across channels.
  void insert_item(const std::string& channel, const std::string& content, std::optional<std::string> published,
                   std::optional<std::int64_t> views) {
    db.execute(
        "INSERT INTO competitor_items (id, competitor_channel_id, platform_content_id, title, published_at, "
        "view_count, fetched_at) VALUES (?, ?, ?, 't', ?, ?, '2026-01-01T00:00:00+00:00')",
        {"competitoritem_" + content, channel, content, published, views});
  }
  json item(const std::string& content) {
    return db.query_one("SELECT * FROM competitor_items WHERE platform_content_id = ?", {content})->to_json();
  }
};

// A channel is identified by its platform and normalised identifier, so adding it twice updates
// one row instead of creating another.
TEST_F(CompetitorStoreTest, AddingAgainReEnablesAndClearsTheErrorOnly) {
  const json added = add_channel(db, " Twitch ", "https://twitch.tv/Rival/videos");
  EXPECT_EQ(added["platform"], "twitch");
  EXPECT_EQ(added["identifier"], "rival");
  EXPECT_EQ(added["channel_url"], "https://www.twitch.tv/rival");
  EXPECT_EQ(added["enabled"], 1);
  EXPECT_TRUE(added["display_name"].is_null());
  EXPECT_TRUE(added["fetch_status"].is_null());
  // `rfind` with position 0 can match only at the start, which makes this a prefix test; the rest
  // of the id is not fixed.
  EXPECT_EQ(added["id"].get<std::string>().rfind("competitor_", 0), 0u);
  EXPECT_FALSE(db.in_transaction());

  EXPECT_EQ(add_channel(db, "youtube", kChannelId)["channel_url"],
            std::string("https://www.youtube.com/channel/") + kChannelId);

  const std::string id = added["id"];
  // Puts the row in the state of a disabled channel whose last fetch failed, so that the second
  // add has something to reset and something to preserve.
  db.execute(
      "UPDATE competitor_channels SET display_name = 'Rival', fetch_status = 'error', error = 'boom', "
      "last_fetched_at = '2025-12-31T00:00:00+00:00', enabled = 0 WHERE id = ?",
      {id});
  db.commit();
  // Moves time on by a minute so that an untouched `created_at` can be told apart from a renewed
  // `updated_at`.
  clock.advance_seconds(60);
  const json again = add_channel(db, "twitch", "RIVAL");
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["enabled"], 1);
  EXPECT_TRUE(again["error"].is_null());
  EXPECT_EQ(again["display_name"], "Rival");
  // Just the error text is cleared; the status of the last fetch stays until another refresh
  // replaces it.
  EXPECT_EQ(again["fetch_status"], "error");
  EXPECT_EQ(again["last_fetched_at"], "2025-12-31T00:00:00+00:00");
  EXPECT_EQ(again["created_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(again["updated_at"], "2026-01-01T00:01:00+00:00");

  try {
    add_channel(db, "tiktok", "rival");
    ADD_FAILURE();
  } catch (const CompetitorError& e) {
    EXPECT_STREQ(e.what(), "Unsupported competitor platform: tiktok");
  }
  // The two rows are the Twitch and YouTube channels: neither the repeated add nor the refused
  // platform left an extra one.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM competitor_channels").as_int(), 2);

  // The return value tells whether a row matched. No transaction is left open afterwards, even
  // when the id is unknown.
  EXPECT_TRUE(set_channel_enabled(db, id, false));
  EXPECT_EQ(channel_row(id)["enabled"], 0);
  EXPECT_FALSE(set_channel_enabled(db, "competitor_missing", true));
  EXPECT_FALSE(db.in_transaction());
}

// Velocity is views divided by age in hours, and the score is velocity divided by the baseline. A
// baseline needs at least three earlier velocities, so "a", "b" and "c" get none, while "d" has
// 100, 200 and 100, giving a median of 100 and a score of 300 / 100 = 3.
TEST_F(CompetitorStoreTest, OutliersCompareEachItemWithTheMedianOfEarlierVelocities) {
  const std::string channel = add_channel(db, "twitch", "rival")["id"];
  // Reference time 2026-01-01T00:00:00Z; ages in hours give easy velocities.
  insert_item(channel, "undated", std::nullopt, 500);
  insert_item(channel, "a", "2025-12-31T14:00:00+00:00", 1000);   // 10 h -> 100
  insert_item(channel, "b", "2025-12-31T19:00:00+00:00", 1000);   // 5 h -> 200
  insert_item(channel, "c", "2025-12-31T20:00:00Z", 400);         // 4 h -> 100
  insert_item(channel, "d", "2025-12-31T22:00:00+00:00", 600);    // 2 h -> 300, baseline 100
  insert_item(channel, "e", "2025-12-31T23:30:00+00:00", 600);    // 0.5 h counts as 1 h -> 600
  // Lies between "d" and "e" in time to show that an item without views is left out of later
  // baselines. Counted as 0 it would pull the median for "e" from 150 down to 100.
  insert_item(channel, "noviews", "2025-12-31T23:00:00+00:00", std::nullopt);
  insert_item(channel, "f", "2025-12-31T23:40:00+00:00", -5);     // negative views -> 0
  recompute_outliers(db, channel, store::now_utc());

  for (const char* content : {"undated", "noviews"}) {
    EXPECT_TRUE(item(content)["view_velocity"].is_null()) << content;
    EXPECT_TRUE(item(content)["outlier_score"].is_null()) << content;
  }
  for (const char* content : {"a", "b", "c"}) {
    EXPECT_TRUE(item(content)["baseline_velocity"].is_null()) << content;
    EXPECT_TRUE(item(content)["outlier_score"].is_null()) << content;
  }
  EXPECT_DOUBLE_EQ(item("b")["view_velocity"].get<double>(), 200);
  EXPECT_DOUBLE_EQ(item("d")["baseline_velocity"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(item("d")["outlier_score"].get<double>(), 3);
  EXPECT_DOUBLE_EQ(item("e")["view_velocity"].get<double>(), 600);
  EXPECT_DOUBLE_EQ(item("e")["baseline_velocity"].get<double>(), 150);  // even count: mean of 100 and 200
  EXPECT_DOUBLE_EQ(item("e")["outlier_score"].get<double>(), 4);
  EXPECT_DOUBLE_EQ(item("f")["view_velocity"].get<double>(), 0);
  // A zero velocity still gets a score of 0 rather than null, because the five earlier velocities
  // provide a baseline of 200.
  EXPECT_DOUBLE_EQ(item("f")["outlier_score"].get<double>(), 0);
  EXPECT_TRUE(db.in_transaction());  // the caller commits
}

TEST_F(CompetitorStoreTest, BaselineUsesTheLastTwentyVelocitiesAndRoundsItsFigures) {
  const std::string channel = add_channel(db, "twitch", "rival")["id"];
  // 23 items, each one hour apart from 2025-12-30T00:00Z: the first two have huge
  // views that fall out of the window of the last one.
  for (int i = 0; i < 23; ++i) {
    const std::string published = fmt::format("2025-12-30T{:02d}:00:00+00:00", i);
    // Age at the reference time, 48 hours after the first item. Multiplying by it gives
    // whole-number velocities: "v22" is 26 hours old, so 260 views make exactly 10 per hour.
    const std::int64_t hours = 48 - i;
    insert_item(channel, fmt::format("v{:02d}", i), published, (i < 2 ? 1'000'000 : 10) * hours);
  }
  // A velocity of 1/3 to see the rounding.
  insert_item(channel, "third", "2025-12-31T21:00:00+00:00", 1);
  recompute_outliers(db, channel, store::now_utc());
  EXPECT_DOUBLE_EQ(item("v22")["baseline_velocity"].get<double>(), 10);
  // One view in three hours is kept to six decimals. Its baseline is 10, so the score 0.0333333 is
  // kept to four.
  EXPECT_DOUBLE_EQ(item("third")["view_velocity"].get<double>(), 0.333333);
  EXPECT_DOUBLE_EQ(item("third")["outlier_score"].get<double>(), 0.0333);
}

// Items sort by score from high to low, those without a score come last, and among these the newer
// goes first. With a limit of 3 that gives "high" (9), "low" (1.5) and "new", and "old" is cut
// off.
TEST_F(CompetitorStoreTest, ListingPutsEnabledChannelsAndBestItemsFirst) {
  const std::string off = add_channel(db, "twitch", "aaa")["id"];
  const std::string on = add_channel(db, "youtube", kChannelId)["id"];
  set_channel_enabled(db, off, false);
  insert_item(on, "old", "2025-01-01T00:00:00+00:00", 1);
  insert_item(on, "new", "2025-06-01T00:00:00+00:00", 1);
  insert_item(on, "low", "2025-02-01T00:00:00+00:00", 1);
  insert_item(on, "high", "2025-03-01T00:00:00+00:00", 1);
  db.execute("UPDATE competitor_items SET outlier_score = 1.5 WHERE platform_content_id = 'low'");
  db.execute("UPDATE competitor_items SET outlier_score = 9 WHERE platform_content_id = 'high'");
  db.commit();

  const json listed = list_channels(db, 3);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], on);
  EXPECT_EQ(listed[1]["id"], off);
  std::vector<std::string> order;
  for (const auto& it : listed[0]["items"]) order.push_back(it["platform_content_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"high", "low", "new"}));
  // A channel without items still carries an empty array, not null.
  EXPECT_EQ(listed[1]["items"], json::array());
  // A limit of 0 is treated as 1 and does not mean "no items" or "no limit".
  EXPECT_EQ(list_channels(db, 0)[0]["items"].size(), 1u);
}

// Both arguments are pasted in as raw XML, so they must be well formed. Pass an empty `title` to
// build a feed with no title element at all.
std::string youtube_feed(const std::string& entries, const std::string& title = "<title>Rival Tube</title>") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns:yt="http://www.youtube.com/xml/schemas/2015" xmlns:media="http://search.yahoo.com/mrss/"
      xmlns="http://www.w3.org/2005/Atom">)" +
         title + entries + "</feed>";
}

// The nested `media:title` is a decoy: the stored title must come from the entry's own `title`.
// Empty arguments leave empty elements in place rather than removing them.
std::string youtube_entry(const std::string& id, const std::string& title, const std::string& published) {
  return "<entry><id>yt:video:" + id + "</id><yt:videoId>" + id + "</yt:videoId><title>" + title +
         "</title><published>" + published + "</published><media:group><media:title>x</media:title>"
         "</media:group></entry>";
}

// `server` must be declared before the endpoint overrides, since their initialisers ask it for its
// URL.
class CompetitorRefreshTest : public CompetitorStoreTest {
 protected:
  test::FakeHttpServer server;
  test::ScopedEnv helix{"CORVANE_ENDPOINT_TWITCH_HELIX", server.url("/helix")};
  test::ScopedEnv feeds{"CORVANE_ENDPOINT_YOUTUBE_FEEDS", server.url()};
  test::ScopedEnv client_id{"TWITCH_CLIENT_ID", "cid"};
  test::ScopedEnv token{"TWITCH_ACCESS_TOKEN", "at-1"};
  platform::CurlTransport http;

  // The three videos differ on purpose: a numeric id with a numeric view count, a string id with
  // an empty title, a string count and just `created_at`, and one with neither date nor views.
  void twitch_answers() {
    server.set("GET", "/helix/users",
               FakeAnswer::json({{"data", json::array({{{"id", "77"}, {"login", "rival"}, {"display_name", "Rival"}}})}}));
    server.set("GET", "/helix/videos", FakeAnswer::json({{"data", json::parse(R"([
      {"id": 101, "title": "Big stream", "url": "https://www.twitch.tv/videos/101",
       "published_at": "2025-12-31T20:00:00Z", "view_count": 400},
      {"id": "102", "title": "", "created_at": "2025-12-31T22:00:00Z", "view_count": "90"},
      {"id": "103", "title": "No views"}
    ])")}}));
  }
};

// Having no enabled channel is reported as "skipped" with a count of 0, unlike a failed refresh,
// whose count is null.
TEST_F(CompetitorRefreshTest, NothingEnabledIsSkippedWithoutRequests) {
  set_channel_enabled(db, add_channel(db, "twitch", "rival")["id"].get<std::string>(), false);
  EXPECT_EQ(refresh_all(db, http), json({{"status", "skipped"}, {"count", 0}, {"channels", 0}, {"error", nullptr}}));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CompetitorRefreshTest, RefreshesTwitchAndYouTubeChannels) {
  const std::string twitch_id = add_channel(db, "twitch", "rival")["id"];
  const std::string youtube_id = add_channel(db, "youtube", kChannelId)["id"];
  twitch_answers();
  server.set("GET", "/feeds/videos.xml",
             FakeAnswer::text(youtube_feed(youtube_entry("vidA", " First upload ", "2025-12-30T10:00:00+00:00") +
                                           "<entry><title>no id</title></entry>" +
                                           youtube_entry("vidB", "", "")),
                              200, "application/atom+xml"));

  // Three Twitch videos plus two feed entries; the entry without a video id is passed over without
  // failing its channel.
  EXPECT_EQ(refresh_all(db, http), json({{"status", "ok"}, {"count", 5}, {"channels", 2}, {"error", nullptr}}));

  const auto users = server.requests_to("GET", "/helix/users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].query, "login=rival");
  EXPECT_EQ(users[0].header("Authorization"), "Bearer at-1");
  const auto videos = server.requests_to("GET", "/helix/videos");
  ASSERT_EQ(videos.size(), 1u);
  // The user id 77 comes from the answer to the login lookup, so that request has to succeed
  // before videos can be asked for.
  EXPECT_EQ(platform::parse_query(videos[0].query),
            (platform::QueryItems{{"user_id", "77"}, {"type", "archive"}, {"first", "20"}}));
  const auto feed = server.requests_to("GET", "/feeds/videos.xml");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].query, std::string("channel_id=") + kChannelId);
  EXPECT_EQ(feed[0].header("User-Agent"), "Corvane/1.0");

  const json twitch_row = channel_row(twitch_id);
  EXPECT_EQ(twitch_row["display_name"], "Rival");
  EXPECT_EQ(twitch_row["fetch_status"], "ok");
  EXPECT_EQ(twitch_row["last_fetched_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(channel_row(youtube_id)["display_name"], "Rival Tube");

  const json big = item("101");
  EXPECT_EQ(big["title"], "Big stream");
  EXPECT_EQ(big["view_count"], 400);
  EXPECT_DOUBLE_EQ(big["view_velocity"].get<double>(), 100);
  // `raw_json` keeps the id as the number that was received, although the item is looked up by the
  // text "101".
  EXPECT_EQ(json::parse(big["raw_json"].get<std::string>())["id"], 101);
  const json untitled = item("102");
  EXPECT_EQ(untitled["title"], "(untitled)");
  // Falls back to `created_at` when `published_at` is absent, and keeps the timestamp text as
  // received, including the "Z".
  EXPECT_EQ(untitled["published_at"], "2025-12-31T22:00:00Z");
  EXPECT_EQ(untitled["view_count"], 90);
  EXPECT_TRUE(item("103")["view_count"].is_null());

  const json upload = item("vidA");
  EXPECT_EQ(upload["title"], "First upload");
  EXPECT_EQ(upload["url"], "https://www.youtube.com/watch?v=vidA");
  EXPECT_EQ(upload["published_at"], "2025-12-30T10:00:00+00:00");
  EXPECT_TRUE(upload["view_count"].is_null());
  // The feed entry has no view count, so no velocity can be worked out despite a known publication
  // time.
  EXPECT_TRUE(upload["view_velocity"].is_null());
  EXPECT_EQ(json::parse(upload["raw_json"].get<std::string>())["feed"], "youtube_atom");
  EXPECT_EQ(item("vidB")["title"], "(untitled)");
  EXPECT_TRUE(item("vidB")["published_at"].is_null());

  // A second refresh updates items in place and keeps a published time the feed dropped.
  server.set("GET", "/feeds/videos.xml",
             FakeAnswer::text(youtube_feed(youtube_entry("vidA", "Renamed", ""), "")));
  clock.advance_seconds(3600);
  // Three Twitch videos and one feed entry were written this time. "vidB" is gone from the feed
  // but its row is kept, which is why the table still holds five items below.
  EXPECT_EQ(refresh_all(db, http)["count"], 4);
  EXPECT_EQ(item("vidA")["title"], "Renamed");
  EXPECT_EQ(item("vidA")["published_at"], "2025-12-30T10:00:00+00:00");
  EXPECT_EQ(item("vidA")["fetched_at"], "2026-01-01T01:00:00+00:00");
  // The channel ID takes the place of the earlier "Rival Tube", so a missing feed title does not
  // preserve the old name.
  EXPECT_EQ(channel_row(youtube_id)["display_name"], kChannelId);  // feed without a title
  EXPECT_EQ(db.query_value("SELECT count(*) FROM competitor_items").as_int(), 5);
}

TEST_F(CompetitorRefreshTest, AFailingChannelIsRecordedAndTheOthersStillRefresh) {
  const std::string twitch_id = add_channel(db, "twitch", "rival")["id"];
  const std::string youtube_id = add_channel(db, "youtube", kChannelId)["id"];
  twitch_answers();
  server.set("GET", "/feeds/videos.xml", FakeAnswer::text("gone", 404));
  const json partial = refresh_all(db, http);
  EXPECT_EQ(partial["status"], "partial");
  EXPECT_EQ(partial["count"], 3);
  // The combined result prefixes the message with platform and identifier, while the channel row
  // stores the bare message.
  EXPECT_EQ(partial["error"], std::string("youtube:") + kChannelId + ": YouTube feed HTTP 404");
  const json failed = channel_row(youtube_id);
  EXPECT_EQ(failed["fetch_status"], "error");
  EXPECT_EQ(failed["error"], "YouTube feed HTTP 404");
  // The fetch time is set for a failed attempt too, so it does not by itself prove success.
  EXPECT_EQ(failed["last_fetched_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_FALSE(db.in_transaction());

  // Both failing: "error" with no count; the Twitch channel keeps its items.
  server.set("GET", "/feeds/videos.xml", FakeAnswer::text("<feed><entry></feed>"));
  server.set("GET", "/helix/videos", FakeAnswer::json({{"message", "boom"}}, 500));
  const json both = refresh_all(db, http);
  EXPECT_EQ(both["status"], "error");
  EXPECT_TRUE(both["count"].is_null());
  EXPECT_EQ(channel_row(youtube_id)["error"], "YouTube feed returned invalid XML.");
  EXPECT_EQ(channel_row(twitch_id)["error"].get<std::string>().rfind("Twitch API HTTP 500", 0), 0u);
  // The three items come from the first refresh; a failed fetch does not delete what was stored
  // before.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM competitor_items WHERE competitor_channel_id = ?", {twitch_id}).as_int(), 3);
}

// Missing credentials stop just the Twitch channel. The YouTube feed is valid but empty, so its
// row says "ok" while the total stored is 0, and the overall status becomes "error" instead of
// "partial".
TEST_F(CompetitorRefreshTest, TwitchNeedsCredentialsAndAKnownUser) {
  add_channel(db, "twitch", "rival");
  const std::string youtube_id = add_channel(db, "youtube", kChannelId)["id"];
  server.set("GET", "/feeds/videos.xml", FakeAnswer::text(youtube_feed("")));
  {
    // Lives in its own block so that the token is back before the direct calls below, which need
    // it to reach the server's answers.
    test::ScopedEnv no_token("TWITCH_ACCESS_TOKEN", std::nullopt);
    const json result = refresh_all(db, http);
    // One channel failed and the other stored nothing.
    EXPECT_EQ(result["status"], "error");
    EXPECT_TRUE(result["count"].is_null());
    EXPECT_EQ(result["error"], "twitch:rival: Twitch認証がないため競合チャンネルを取得できません。");
    EXPECT_EQ(channel_row(youtube_id)["fetch_status"], "ok");
  }
  // A successful answer with an empty list means that the login is unknown, which is a
  // `CompetitorError`; the 401 further down surfaces as a `TwitchError` instead.
  server.set("GET", "/helix/users", FakeAnswer::json({{"data", json::array()}}));
  try {
    fetch_twitch_channel(db, http, "rival");
    ADD_FAILURE();
  } catch (const CompetitorError& e) {
    EXPECT_STREQ(e.what(), "Twitch channel was not found: rival");
  }
  server.set("GET", "/helix/users", FakeAnswer::json({{"message", "unauthorized"}}, 401));
  EXPECT_THROW(fetch_twitch_channel(db, http, "rival"), twitch::TwitchError);
}

TEST_F(CompetitorRefreshTest, UnreachableFeedNamesTheReason) {
  std::string url;
  {
    // Destroyed at the end of this block, leaving a URL where nothing is listening. The string is
    // copied out first because it is needed after the server is gone.
    test::FakeHttpServer gone;
    url = gone.url();
  }
  test::ScopedEnv dead{"CORVANE_ENDPOINT_YOUTUBE_FEEDS", url};
  try {
    fetch_youtube_channel(http, kChannelId);
    ADD_FAILURE();
  } catch (const CompetitorError& e) {
    // Only the prefix is compared, since the reason after it depends on the transport and the
    // system.
    EXPECT_EQ(std::string(e.what()).rfind("YouTube feed request failed: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace corvane::signals
