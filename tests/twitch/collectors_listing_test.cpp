// Top categories, other channels' live streams and the own archive videos.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "twitch/collectors_fixture.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;

// Each test starts with a login and own id 42, so a -1 in these tests comes from the reply and not
// from a refusal.
class ListingCollectorsTest : public test::CollectorsTest {
 protected:
  void SetUp() override { ready(); }

  // The order is that of the id text, not of the rank: "top_game:27471" sorts before
  // "top_game:509658", so rank 3 comes first in the checks below.
  json top_game_items() {
    return rows(
        "SELECT external_id, category, title, url, summary, tags_json, score, raw_json, fetched_at"
        " FROM external_items WHERE source_name = 'twitch_top_games' ORDER BY external_id");
  }

  static json video(const std::string& id) {
    return {{"id", id}, {"user_id", "42"}, {"type", "archive"}, {"title", "VOD " + id}};
  }
  // Without a cursor the pagination is an empty map, which is how a last page looks to the
  // collector.
  static json page(const json& rows, const std::string& cursor = "") {
    return {{"data", rows}, {"pagination", cursor.empty() ? json::object() : json{{"cursor", cursor}}}};
  }
  // The upper bound is excluded: videos(0, 100) makes v0 to v99.
  static json videos(int from, int to) {
    json list = json::array();
    for (int i = from; i < to; ++i) list.push_back(video(fmt::format("v{}", i)));
    return list;
  }
};

TEST_F(ListingCollectorsTest, TopCategoriesRankByReplyPositionAndKeyByTheHour) {
  clock.set_wall_utc("2026-05-01T09:15:00");
  // The entry without an id is not stored but keeps its place, so the third entry still gets rank
  // 3. A blank name is replaced by a fallback title instead.
  http.enqueue_json(200, {{"data",
                           {{{"id", "509658"}, {"name", "Just Chatting"}},
                            {{"id", ""}, {"name", "skipped"}},
                            {{"id", "27471"}, {"name", ""}}}}});
  // The 500 asked for is cut to 100 in the request, and the result counts the two stored rows, not
  // the three received.
  EXPECT_EQ(fetch_top_games(db, http, 500), 2);
  EXPECT_EQ(param(http.requests().at(0), "first"), "100");
  EXPECT_EQ(path_of(http.requests().at(0)), "games/top");

  const json items = top_game_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["external_id"], "top_game:27471:2026-05-01T09");
  EXPECT_EQ(items[0]["title"], "Unknown Twitch category");
  EXPECT_EQ(items[0]["summary"], "Twitch top category rank 3: Unknown Twitch category");
  // The score is 101 minus the rank: 98 for rank 3 and 100 for rank 1.
  EXPECT_EQ(items[0]["score"], 98.0);
  EXPECT_EQ(items[0]["tags_json"], R"(["twitch","top_game","rank:3"])");
  EXPECT_EQ(items[1]["external_id"], "top_game:509658:2026-05-01T09");
  EXPECT_EQ(items[1]["category"], "top_game");
  EXPECT_EQ(items[1]["title"], "Just Chatting");
  EXPECT_EQ(items[1]["url"], "https://www.twitch.tv/directory/category/just-chatting");
  EXPECT_EQ(items[1]["summary"], "Twitch top category rank 1: Just Chatting");
  EXPECT_EQ(items[1]["score"], 100.0);
  EXPECT_EQ(items[1]["raw_json"], R"({"game":{"id":"509658","name":"Just Chatting"},"rank":1})");
  EXPECT_EQ(items[1]["fetched_at"], "2026-05-01T09:15:00+00:00");

  // Later the same hour refreshes the row; the next hour adds one.
  clock.set_wall_utc("2026-05-01T09:59:00");
  // Storing again at 09:59 builds the same key, ending in T09, so the row gets a new fetched_at
  // and the count stays at 2.
  EXPECT_EQ(store_top_games(db, json{{{"id", "509658"}, {"name", "Just Chatting"}}}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM external_items WHERE source_name = 'twitch_top_games'"), 2);
  EXPECT_EQ(top_game_items()[1]["fetched_at"], "2026-05-01T09:59:00+00:00");
  clock.set_wall_utc("2026-05-01T10:00:00");
  // At 10:00 the key ends in T10, so the same category gets a second row.
  EXPECT_EQ(store_top_games(db, json{{{"id", "509658"}, {"name", "Just Chatting"}}}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM external_items WHERE source_name = 'twitch_top_games'"), 3);
}

TEST_F(ListingCollectorsTest, TopCategoryScoresAndPageLinks) {
  json games = json::array();
  // 102 entries carry the score past its lower end: rank 100 gives 1, rank 101 gives 0, and rank
  // 102 stays at 0 instead of going to -1.
  for (int i = 1; i <= 102; ++i) games.push_back({{"id", std::to_string(i)}, {"name", "g"}});
  // The two names cover the link rules: lower case, hyphens for spaces, percent escapes for é, the
  // colon and the ampersand, and a slash left as it is.
  games[0]["name"] = "Pokémon Legends: Z-A";
  games[1]["name"] = "Music & Art/Crafts";
  EXPECT_EQ(store_top_games(db, games), 102);
  // The colon before the wildcard keeps id 1 from matching 10 or 100, and the wildcard stands for
  // the hour.
  auto item = [&](int id) {
    return rows("SELECT score, url FROM external_items WHERE external_id LIKE ?",
                {"top_game:" + std::to_string(id) + ":%"})[0];
  };
  EXPECT_EQ(item(1)["url"], "https://www.twitch.tv/directory/category/pok%C3%A9mon-legends%3A-z-a");
  EXPECT_EQ(item(2)["url"], "https://www.twitch.tv/directory/category/music-%26-art/crafts");
  EXPECT_EQ(item(100)["score"], 1.0);
  EXPECT_EQ(item(101)["score"], 0.0);
  EXPECT_EQ(item(102)["score"], 0.0);
}

TEST_F(ListingCollectorsTest, LiveStreamsSendOnlyTheGivenFiltersAndAreStoredWithTitleItems) {
  http.enqueue_json(200, {{"data", json::array()}});
  // The default query sends a page size of 20 and the language ja; filters that are not set do not
  // appear in the URL at all.
  EXPECT_EQ(fetch_streams(db, http), 0);
  EXPECT_EQ(http.requests().at(0).url, "https://api.twitch.tv/helix/streams?first=20&language=ja");

  http.enqueue_json(200, {{"data",
                           {{{"id", "s1"},
                             {"user_login", "other"},
                             {"title", "night run"},
                             {"game_name", "Elden Ring"},
                             {"viewer_count", 321},
                             {"started_at", "2026-01-01T00:00:00Z"}}}}});
  StreamsQuery query;
  // A page size of 0 is raised to 1. Clearing the language removes its parameter, and the two
  // logins become two user_login parameters.
  query.first = 0;
  query.language = std::nullopt;
  query.game_id = "32982";
  query.user_login = {"a", "b"};
  EXPECT_EQ(fetch_streams(db, http, query), 1);
  EXPECT_EQ(http.requests().at(1).url,
            "https://api.twitch.tv/helix/streams?first=1&game_id=32982&user_login=a&user_login=b");
  EXPECT_EQ(count("SELECT count(*) FROM streams WHERE platform_stream_id = 's1'"), 1);
  // The viewer count serves twice, as text in the summary and as the score, and the one reply
  // fills both tables.
  EXPECT_EQ(rows("SELECT summary, score FROM external_items WHERE source_name = 'twitch_streams'"),
            (json{{{"summary", "321 viewers in Elden Ring"}, {"score", 321.0}}}));
}

TEST_F(ListingCollectorsTest, VideosArePagedUpToTheTargetAndStoredForTheOwnChannel) {
  http.enqueue_json(200, page(videos(0, 100), "c1"));
  // The second request asks for the 50 still needed, but the reply holds 60. Collecting stops
  // after v149, and cursor c2 is not followed.
  http.enqueue_json(200, page(videos(100, 160), "c2"));
  EXPECT_EQ(fetch_videos(db, http, {.first = 150}), 150);
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://api.twitch.tv/helix/videos?user_id=42&period=all&sort=time&first=100&type=archive");
  EXPECT_EQ(requests[1].url,
            "https://api.twitch.tv/helix/videos?user_id=42&period=all&sort=time&first=50&type=archive&after=c1");
  EXPECT_EQ(count("SELECT count(*) FROM twitch_videos"), 150);
  EXPECT_EQ(count("SELECT count(*) FROM twitch_videos WHERE video_id = 'v150'"), 0);

  // "all" sends no type; a repeated id replaces its row in place and an empty
  // cursor ends paging short of the target.
  json first_page = json::array({video("w1"), video("w2"), video("w1")});
  // The third entry repeats w1 under a new title. The later one wins, and the result counts two
  // distinct videos, not three rows.
  first_page[2]["title"] = "renamed";
  http.enqueue_json(200, page(first_page));
  // The broadcaster given here takes precedence over the saved 42, as the user_id in the URL
  // shows.
  EXPECT_EQ(fetch_videos(db, http, {.broadcaster_id = "77", .first = 10, .period = "week", .video_type = "all"}), 2);
  EXPECT_EQ(http.requests().at(2).url, "https://api.twitch.tv/helix/videos?user_id=77&period=week&sort=time&first=10");
  EXPECT_EQ(rows("SELECT title FROM twitch_videos WHERE video_id = 'w1'")[0]["title"], "renamed");
}

TEST_F(ListingCollectorsTest, UntrustworthyVideoPagesStoreNothing) {
  // One reply sequence and the exact error it must end in. Cases with two pages need the first
  // page to be accepted before the second one fails.
  struct Case {
    const char* name;
    std::vector<json> pages;
    std::string error;
  };
  // Here the cursor is a bare string where a map is expected.
  const json bare_cursor = json::parse(R"({"data":[{"id":"a"}],"pagination":"c1"})");
  const Case cases[] = {
      {"not a map", {json::array()}, "Twitch videos returned an invalid paginated payload."},
      {"data not a list", {json::parse(R"({"data":{}})")}, "Twitch videos returned an invalid paginated payload."},
      {"row not a map", {page(json::array({video("a"), "b"}))}, "Twitch videos returned an invalid video row."},
      {"blank id", {page(json::array({video("a"), {{"id", "  "}}}))},
       "Twitch videos returned a row without a video id."},
      {"pagination not a map", {bare_cursor}, "Twitch videos returned an invalid pagination object."},
      {"repeated cursor", {page(json::array({video("a")}), "c1"), page(json::array({video("b")}), "c1")},
       "Twitch videos returned a repeated pagination cursor; refusing partial results."},
      {"no progress", {page(json::array({video("a")}), "c1"), page(json::array({video("a")}), "c2")},
       "Twitch videos pagination made no progress; refusing partial results."},
  };
  for (const Case& c : cases) {
    for (const json& reply : c.pages) http.enqueue_json(200, reply);
    // The target of 5 is more than any case delivers, so collecting cannot end early and each case
    // reaches the check that it is meant for.
    EXPECT_EQ(fetch_videos(db, http, {.first = 5}), -1) << c.name;
    EXPECT_EQ(run_of("twitch_videos")["error"], c.error) << c.name;
    EXPECT_EQ(missing("twitch_videos", "twitch_helix")["failure_reason"], c.error) << c.name;
    // Nothing left over shows that the two-page cases did ask for their second page.
    EXPECT_EQ(http.pending(), 0u) << c.name;
  }
  // Several cases contain a valid video before the fault. None is stored, so rows are written
  // after the last page has passed, not page by page.
  EXPECT_EQ(count("SELECT count(*) FROM twitch_videos"), 0);
}

TEST_F(ListingCollectorsTest, VideoCollectionStopsInsideAPageAtTheTarget) {
  // The cursor is never followed once the target is reached, whatever it is.
  http.enqueue_json(200, {{"data", videos(0, 5)}, {"pagination", "not even a map"}});
  // Five rows arrive for a target of 3. The first three are taken and the malformed pagination is
  // not looked at.
  EXPECT_EQ(fetch_videos(db, http, {.first = 3}), 3);
  EXPECT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(param(http.requests().at(0), "first"), "3");

  http.enqueue_json(200, page(videos(0, 1), "c1"));
  // A target of 0 is raised to 1, in the request and in the result alike, and cursor c1 is left
  // alone.
  EXPECT_EQ(fetch_videos(db, http, {.first = 0}), 1);
  EXPECT_EQ(param(http.requests().at(1), "first"), "1");
}

}  // namespace
}  // namespace corvane::twitch
