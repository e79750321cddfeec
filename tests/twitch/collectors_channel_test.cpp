// The own channel's information, followers and chatters.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane/store/json.h"
#include "twitch/collectors_fixture.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;

// Reads back what the collectors stored as json rows, so that a whole row can be compared with one
// literal, nulls included.
class ChannelCollectorsTest : public test::CollectorsTest {
 protected:
  void SetUp() override {
    ready();
    // The collectors take no time argument; the expected captured_at values and the hour in the
    // item ids follow from this setting.
    clock.set_wall_utc("2026-05-01T09:10:00");
  }
  json snapshots() {
    // Rows come back in the order they were inserted, so index 0 is the first snapshot of a test.
    return rows(
        "SELECT platform, broadcaster_id, broadcaster_login, display_name, title, category, category_id, language,"
        " follower_count, chatter_count, fetch_run_id, captured_at, source_type, source_name, raw_json"
        " FROM channel_snapshots ORDER BY rowid");
  }
  json audience_items(std::string_view source) {
    // The external id ends in the hour, so for one channel this order is also the order in time.
    return rows(
        "SELECT external_id, category, title, summary, tags_json, score, raw_json FROM external_items"
        " WHERE source_name = ? ORDER BY external_id",
        {std::string(source)});
  }
};

TEST_F(ChannelCollectorsTest, ChannelInformationBecomesOneSnapshotPerChannel) {
  const json channel = {{"broadcaster_id", "42"},        {"broadcaster_login", "me"},
                        {"broadcaster_name", "Me"},      {"broadcaster_language", "ja"},
                        {"game_id", "509658"},           {"game_name", "Just Chatting"},
                        {"title", "morning talk"},       {"tags", {"talk"}},
                        {"is_branded_content", false}};
  // Only the first of these rows can be stored: the second has an empty broadcaster id and the
  // third has none. Hence the result of 1.
  http.enqueue_json(200, {{"data", {channel, {{"broadcaster_id", ""}}, {{"title", "no id"}}}}});
  // The argument decides which channel is asked for, but the stored id is the one in the reply: 99
  // goes into the URL and 42 into the snapshot.
  EXPECT_EQ(fetch_channel_info(db, http, std::string("99")), 1);
  EXPECT_EQ(http.requests().at(0).url, "https://api.twitch.tv/helix/channels?broadcaster_id=99");
  EXPECT_EQ(snapshots(), (json{{{"platform", "twitch"},
                                {"broadcaster_id", "42"},
                                {"broadcaster_login", "me"},
                                {"display_name", "Me"},
                                {"title", "morning talk"},
                                {"category", "Just Chatting"},
                                {"category_id", "509658"},
                                {"language", "ja"},
                                {"follower_count", nullptr},
                                {"chatter_count", nullptr},
                                {"fetch_run_id", nullptr},
                                {"captured_at", "2026-05-01T09:10:00+00:00"},
                                {"source_type", "auto"},
                                {"source_name", "twitch_helix"},
                                {"raw_json", store::json_dumps(json{{"channel", channel}})}}}));
}

TEST_F(ChannelCollectorsTest, FollowersAreKeptCurrentWithTheTotalAsMetricSnapshotAndHourlyItem) {
  // The second row has no user_id and is not stored, yet it counts as fetched. The call therefore
  // returns 2 and the item's summary says 2, while the table holds one follower.
  http.enqueue_json(200, {{"data",
                           {{{"user_id", "u1"}, {"user_login", "ann"}, {"followed_at", "2026-04-30T01:00:00Z"}},
                            {{"user_login", "no id"}}}},
                          {"total", 120}});
  EXPECT_EQ(fetch_followers(db, http, std::nullopt, 2), 2);
  EXPECT_EQ(http.requests().at(0).url, "https://api.twitch.tv/helix/channels/followers?broadcaster_id=42&first=2");
  const std::string run_id = run_of("twitch_followers")["id"];
  const json follower_id = rows("SELECT id FROM twitch_followers")[0]["id"];

  json snapshot = snapshots().at(0);
  EXPECT_EQ(snapshot["follower_count"], 120);
  EXPECT_EQ(snapshot["fetch_run_id"], run_id);
  EXPECT_EQ(json::parse(snapshot["raw_json"].get<std::string>())["followers_total"], 120);
  // The total is a fact about the channel and not about a broadcast, so the metric row has no
  // stream id. Its raw_json keeps the channel and the total without the follower rows.
  EXPECT_EQ(rows("SELECT stream_id, follower_count, unique_chatters, source_name, raw_json FROM stream_metrics"),
            (json{{{"stream_id", nullptr},
                   {"follower_count", 120},
                   {"unique_chatters", nullptr},
                   {"source_name", "twitch_helix"},
                   {"raw_json", R"({"broadcaster_id":"42","total":120})"}}}));
  // The item's id is built from the channel and the current hour, so 09:10 gives "T09". This is
  // what makes later fetches in the same hour update the row.
  json item = audience_items("twitch_followers").at(0);
  EXPECT_EQ(item["external_id"], "followers:42:2026-05-01T09");
  EXPECT_EQ(item["category"], "audience");
  EXPECT_EQ(item["title"], "Twitch followers total: 120");
  EXPECT_EQ(item["summary"], "Recent follower rows fetched: 2");
  EXPECT_EQ(item["tags_json"], R"(["twitch","followers","audience"])");
  EXPECT_EQ(item["score"], 120.0);

  // Same hour: the follower keeps its id, the item its row with the later total.
  clock.set_wall_utc("2026-05-01T09:50:00");
  // This reply leaves out followed_at. The update writes null over the earlier time and does not
  // keep the old value, while the row's own id survives.
  http.enqueue_json(200, {{"data", {{{"user_id", "u1"}, {"user_login", "ann_renamed"}}}}, {"total", 121}});
  EXPECT_EQ(fetch_followers(db, http), 1);
  EXPECT_EQ(rows("SELECT id, user_login, followed_at FROM twitch_followers"),
            (json{{{"id", follower_id}, {"user_login", "ann_renamed"}, {"followed_at", nullptr}}}));
  ASSERT_EQ(audience_items("twitch_followers").size(), 1u);
  EXPECT_EQ(audience_items("twitch_followers")[0]["title"], "Twitch followers total: 121");

  // Next hour: a second item.
  clock.set_wall_utc("2026-05-01T10:00:00");
  // An empty page that carries a total still writes a snapshot and an item. After three fetches
  // there are three snapshots but two items, because snapshots are added per fetch and items are
  // kept per hour.
  http.enqueue_json(200, {{"data", json::array()}, {"total", 122}});
  EXPECT_EQ(fetch_followers(db, http), 0);
  EXPECT_EQ(audience_items("twitch_followers").size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM channel_snapshots"), 3);
}

TEST_F(ChannelCollectorsTest, FollowerReplyWithoutTotalStoresTheRowsOnly) {
  // The metric, the snapshot and the hourly item all depend on the total, so without one none of
  // them is written, and no zero is stored in its place.
  http.enqueue_json(200, {{"data", {{{"user_id", "u1"}}}}});
  EXPECT_EQ(fetch_followers(db, http), 1);
  EXPECT_EQ(count("SELECT count(*) FROM twitch_followers"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM stream_metrics"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM channel_snapshots"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM external_items"), 0);
}

TEST_F(ChannelCollectorsTest, RowsPastThePageAskedForAreNotStored) {
  set("TWITCH_MODERATOR_ID", "500");
  // Builds a reply of n distinct users whatever page size was requested, to imitate a server that
  // returns more than it was asked for.
  const auto many = [](int n) {
    json data = json::array();
    for (int i = 0; i < n; ++i) data.push_back({{"user_id", fmt::format("u{}", i)}, {"user_login", "l"}});
    return json{{"data", data}, {"total", n}};
  };
  http.enqueue_json(200, many(250));
  // Of 250 returned rows the first 100 are used, and the result counts those alone. The chatters
  // below follow the same rule with 20 of 30.
  EXPECT_EQ(fetch_followers(db, http, std::nullopt, 100), 100);
  EXPECT_EQ(count("SELECT count(*) FROM twitch_followers"), 100);
  http.enqueue_json(200, many(30));
  EXPECT_EQ(fetch_chatters(db, http, std::nullopt, std::nullopt, 20), 20);
  EXPECT_EQ(count("SELECT count(*) FROM twitch_chatters"), 20);
}

TEST_F(ChannelCollectorsTest, ChattersAreAppendedPerFetchAndTheirSnapshotCarriesNoRun) {
  set("TWITCH_MODERATOR_ID", "500");
  // The same user is returned twice on purpose: chatters are a record per fetch, so u1 ends up
  // with two rows, where a follower would have been updated in place.
  for (int fetch = 0; fetch < 2; ++fetch) {
    http.enqueue_json(200, {{"data", {{{"user_id", "u1"}, {"user_login", "ann"}}, {{"user_id", ""}}}}, {"total", 7}});
    // The result counts both rows of the reply, including the one with an empty user id. The 300
    // asked for is lowered to 100 in the request.
    EXPECT_EQ(fetch_chatters(db, http, std::nullopt, std::nullopt, 300), 2);
  }
  EXPECT_EQ(http.requests().at(0).url,
            "https://api.twitch.tv/helix/chat/chatters?broadcaster_id=42&moderator_id=500&first=100");
  EXPECT_EQ(count("SELECT count(*) FROM twitch_chatters WHERE user_id = 'u1' AND broadcaster_id = '42'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM stream_metrics WHERE unique_chatters = 7 AND follower_count IS NULL"), 2);
  // Unlike the follower snapshot, this one is stored without the id of its fetch run.
  const json snapshot = snapshots().at(0);
  EXPECT_EQ(snapshot["chatter_count"], 7);
  EXPECT_EQ(snapshot["fetch_run_id"], nullptr);
  EXPECT_EQ(json::parse(snapshot["raw_json"].get<std::string>())["chatters_total"], 7);
  // Both fetches fall in the hour 09, so they share one item. Its raw_json holds the reply's rows
  // unfiltered, the empty user id included, with the keys in sorted order.
  EXPECT_EQ(audience_items("twitch_chatters"),
            (json{{{"external_id", "chatters:42:2026-05-01T09"},
                   {"category", "audience"},
                   {"title", "Twitch current chatters: 7"},
                   {"summary", "Current chatter rows fetched: 2"},
                   {"tags_json", R"(["twitch","chatters","audience"])"},
                   {"score", 7.0},
                   {"raw_json", R"({"broadcaster_id":"42","chatters":[{"user_id":"u1","user_login":"ann"},)"
                                R"({"user_id":""}],"total":7})"}}}));
}

TEST_F(ChannelCollectorsTest, ASnapshotOnItsOwnDefaultsToNowAndAnEmptyMapAndWaitsForTheCallersCommit) {
  // Neither captured_at nor the raw data is set, so the defaults checked below are the clock's
  // time and an empty map.
  ChannelSnapshot snapshot;
  snapshot.broadcaster_id = "42";
  snapshot.live_viewer_count = 31;
  snapshot.live_stream_id = "s9";
  const std::string id = store_channel_snapshot(db, snapshot);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(id.rfind("chan_", 0), 0u);
  // The function writes but does not commit, so a caller can group it with other writes. The
  // rollback below removing the row proves that nothing was committed.
  EXPECT_TRUE(db.in_transaction());
  EXPECT_EQ(rows("SELECT live_viewer_count, live_stream_id, captured_at, raw_json FROM channel_snapshots WHERE id = ?",
                 {id}),
            (json{{{"live_viewer_count", 31},
                   {"live_stream_id", "s9"},
                   {"captured_at", "2026-05-01T09:10:00+00:00"},
                   {"raw_json", "{}"}}}));
  db.rollback();
  EXPECT_EQ(count("SELECT count(*) FROM channel_snapshots"), 0);
}

}  // namespace
}  // namespace corvane::twitch
