#include "corvane/strategy/signal_selection.h"

#include <gtest/gtest.h>

#include <set>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;

constexpr const char* kNow = "2024-05-02T12:00:00+00:00";

struct Item {
  std::string id;
  std::string source_name = "rss:4gamer";
  std::optional<std::string> category = "game_news";
  std::string title;
  std::optional<double> score = 50;
  std::optional<std::string> published_at;
  std::string fetched_at = "2024-05-02T11:00:00+00:00";
  std::optional<std::string> summary;
};

void insert_item(store::Db& db, const Item& item) {
  db.execute(
      "INSERT INTO external_items (id, source_type, source_name, external_id, category, title, published_at,"
      " fetched_at, summary, tags_json, score) VALUES (?1, 'rss', ?2, ?1, ?3, ?4, ?5, ?6, ?7, '[\"a\"]', ?8)",
      {item.id, item.source_name, item.category, item.title, item.published_at, item.fetched_at, item.summary,
       item.score});
}

std::set<std::string> ids_of(const json& items) {
  std::set<std::string> ids;
  for (const json& item : items) ids.insert(item["id"].get<std::string>());
  return ids;
}

class SignalSelectionTest : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  test::FreshStore store;
  store::Db& db = store.db();
  void SetUp() override { clock.set_wall_utc("2024-05-02T12:00:00"); }
};

TEST(SignalRank, ScalesEachSourceToItsOwnBand) {
  const struct {
    const char* source;
    json score;
    double rank;
  } cases[] = {
      {"rss:4gamer", 100, 200},       {"x_news:jp", 250, 200},        {"rss:a", "30", 130},
      {"twitch_clips", 2500, 50},     {"twitch_clips", 1e9, 120},     {"twitch_streams", 20000, 40},
      {"twitch_top_games", 100, 45},  {"import:external_csv", 80, 50}, {"import:external_csv", 12.5, 12.5},
      {"rss:a", nullptr, -1},         {"twitch_clips", "many", -1},   {"RSS:upper", 100, 50},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(topic_signal_rank({{"source_name", c.source}, {"score", c.score}}), c.rank)
        << c.source << " " << c.score;
  }
  EXPECT_EQ(external_item_lane("RSS:upper"), "news");
  EXPECT_EQ(external_item_lane("twitch_clips"), "twitch");
  EXPECT_EQ(external_item_lane("import:external_csv"), "other");
}

TEST(SignalRank, SortsByRankThenFetchTimeKeepingTiesInOrder) {
  const json ranked = rank_external_items(json::array({
      {{"id", "a"}, {"source_name", "other"}, {"score", 10}, {"fetched_at", "2024-05-01"}},
      {{"id", "b"}, {"source_name", "other"}, {"score", 10}, {"fetched_at", "2024-05-02"}},
      {{"id", "c"}, {"source_name", "rss:x"}, {"score", 0}, {"fetched_at", "2024-05-01"}},
      {{"id", "d"}, {"source_name", "other"}, {"score", 10}, {"fetched_at", "2024-05-01"}},
  }));
  std::vector<std::string> order;
  for (const json& item : ranked) order.push_back(item["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "d"}));
  EXPECT_DOUBLE_EQ(ranked[0]["signal_rank"].get<double>(), 100.0);
}

json ranked_item(const std::string& id, const std::string& source, const std::string& category, double rank) {
  return {{"id", id}, {"source_name", source}, {"category", category}, {"title", "title " + id},
          {"signal_rank", rank}};
}

// "prefix" + std::to_string(i) trips a false -Wrestrict in g++ 12 at -O3.
std::string numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return prefix;
}

TEST(Diversify, LaneQuotasThenBestRemainingInRankedOrder) {
  json ranked = json::array();
  for (int i = 0; i < 10; ++i) ranked.push_back(ranked_item(numbered("n", i), numbered("rss:", i), "c", 200 - i));
  for (int i = 0; i < 10; ++i) ranked.push_back(ranked_item(numbered("t", i), "twitch_clips", "c", 90 - i));
  for (int i = 0; i < 3; ++i) ranked.push_back(ranked_item(numbered("o", i), numbered("other", i), "c", 40 - i));

  const json six = diversify_external_items(ranked, 6);
  ASSERT_EQ(six.size(), 6u);
  std::vector<std::string> order;
  for (const json& item : six) order.push_back(item["id"]);
  // Three news, three clips; within the clip lane one source means pass 3 takes them in rank order.
  EXPECT_EQ(order, (std::vector<std::string>{"n0", "n1", "n2", "t0", "t1", "t2"}));

  // Fewer Twitch items than their quota: the rest goes to the best remaining, any lane.
  json few_twitch = json::array();
  for (int i = 0; i < 10; ++i) few_twitch.push_back(ranked[i]);
  few_twitch.push_back(ranked_item("t0", "twitch_clips", "c", 90));
  const json ten = diversify_external_items(few_twitch, 10);
  EXPECT_EQ(ids_of(ten), (std::set<std::string>{"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "t0"}));
  EXPECT_EQ(ten.back()["id"], "t0");

  EXPECT_TRUE(diversify_external_items(ranked, 0).empty());
  EXPECT_TRUE(diversify_external_items(ranked, -3).empty());
  EXPECT_EQ(diversify_external_items(ranked, 1)[0]["id"], "n0") << "m / 2 is 0: the one slot goes to the pool of all";
}

TEST(Diversify, PrefersUnseenSourceCategoryPairsAndDropsRepeatedTitles) {
  const json ranked = json::array({
      ranked_item("a", "rss:a", "x", 200),
      ranked_item("b", "rss:a", "x", 199),  // same pair: only after unseen ones
      ranked_item("c", "rss:a", "y", 198),  // same source, new pair
      ranked_item("d", "rss:b", "x", 197),
      {{"id", "e"}, {"source_name", "rss:c"}, {"category", "z"}, {"title", "Ｅｌｄｅｎ  Ring\tDLC "}, {"signal_rank", 196}},
      {{"id", "f"}, {"source_name", "rss:d"}, {"category", "z"}, {"title", "elden ring dlc"}, {"signal_rank", 195}},
  });
  EXPECT_EQ(normalized_external_title(json("Ｅｌｄｅｎ  Ring\tDLC ")), "elden ring dlc");
  const json four = diversify_external_items(ranked, 4);  // news quota 2, then 2 from all
  EXPECT_EQ(ids_of(four), (std::set<std::string>{"a", "c", "d", "e"}));
  const json all = diversify_external_items(ranked, 20);
  EXPECT_EQ(ids_of(all), (std::set<std::string>{"a", "b", "c", "d", "e"})) << "f repeats e's title";
}

TEST_F(SignalSelectionTest, SelectionDropsOffSourcesAvoidedStaleAndUnfitItems) {
  insert_item(db, {.id = "good", .title = "新作RPG『星の記憶』の発売日が6月に決定", .score = 60});
  insert_item(db, {.id = "off", .source_name = "rss:switched_off", .title = "人気シリーズ最新作『蒼の塔』を発表",
                   .score = 100});
  db.execute(
      "INSERT INTO data_sources (id, name, source_type, enabled, created_at)"
      " VALUES ('src_x', 'rss:switched_off', 'rss', 0, '2024-01-01')");
  insert_item(db, {.id = "avoided", .title = "格闘ゲーム大会『拳の祭典』の結果まとめ", .score = 90,
                   .summary = "優勝は 炎上 騒動の選手"});
  db.execute(
      "INSERT INTO watchlist_terms (id, term, kind, weight, enabled, created_at)"
      " VALUES ('w1', ' 炎上 ', 'Profile_Avoid ', 1.0, 1, '2024-01-01')");
  insert_item(db, {.id = "old_published", .title = "老舗パズル『積み木の国』のリメイクが登場", .score = 95,
                   .published_at = "2024-05-01T11:00:00+00:00", .fetched_at = "2024-05-02T11:59:00+00:00"});
  insert_item(db, {.id = "audience", .category = "audience", .title = "視聴者層の分析レポートが公開された", .score = 99});
  insert_item(db, {.id = "fresh_published", .title = "話題のインディー『灯台守』が急上昇", .score = 10,
                   .published_at = "2024-05-02T09:00:00Z", .fetched_at = "2024-04-01T00:00:00+00:00"});
  // Other channels' stream titles count only when they touch the channel's own subjects.
  test::insert_snapshot(db, {.id = "snap1", .category = "Elden Ring", .captured_at = "2024-05-02T10:00:00+00:00"});
  insert_item(db, {.id = "stream_fit", .source_name = "twitch_streams", .category = "Elden Ring",
                   .title = "Elden Ring 初見プレイ DLC攻略", .score = 5000});
  insert_item(db, {.id = "stream_unfit", .source_name = "twitch_streams", .category = "Minecraft",
                   .title = "まったり建築 雑談しながら", .score = 9000});
  insert_item(db, {.id = "followers", .source_name = "twitch_followers", .category = "channel",
                   .title = "Followers total 120", .score = 120});
  db.commit();

  const json items = recent_external_items(db, 30);
  EXPECT_EQ(ids_of(items), (std::set<std::string>{"good", "fresh_published", "stream_fit"}));
  for (const json& item : items) {
    EXPECT_EQ(item["tags"], json::array({"a"}));
    EXPECT_FALSE(item.contains("tags_json"));
    EXPECT_TRUE(item["signal_rank"].is_number());
  }
  const json best = recent_external_items(db, 1);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0]["id"], "good");
  EXPECT_EQ(recent_external_items(db, 0).size(), 1u);
}

TEST_F(SignalSelectionTest, FitContextTakesPositiveTermsAndNewCategoriesOnce) {
  db.execute(
      "INSERT INTO watchlist_terms (id, term, kind, weight, enabled, created_at) VALUES"
      " ('w1', 'Elden Ring', 'interest', 2.0, 1, '2024-01-02'),"
      " ('w2', 'zero weight', 'interest', 0, 1, '2024-01-03'),"
      " ('w3', 'avoid me', 'avoid', 5.0, 1, '2024-01-04'),"
      " ('w4', 'off', 'interest', 1.0, 0, '2024-01-05')");
  test::insert_snapshot(db, {.id = "s1", .category = " elden ring ", .captured_at = "2024-05-02T10:00:00+00:00"});
  test::insert_snapshot(db, {.id = "s2", .category = "Just Chatting", .captured_at = "2024-05-02T09:00:00+00:00"});
  test::insert_snapshot(db, {.id = "s3", .category = "Tetris", .captured_at = "2024-05-02T08:00:00+00:00"});
  test::insert_snapshot(db, {.id = "s4", .category = "TETRIS", .captured_at = "2024-05-02T07:00:00+00:00"});
  db.commit();
  const json terms = external_item_fit_context(db)["watchlist_terms"];
  std::vector<std::string> names;
  for (const json& t : terms) names.push_back(t["term"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Elden Ring", "Tetris"}));
  EXPECT_EQ(terms[1]["kind"], "derived_category");

  const json enabled = enabled_watchlist_terms(db);
  ASSERT_EQ(enabled.size(), 3u);
  EXPECT_EQ(enabled[0]["id"], "w3");
}

TEST(SignalFreshness, ObservedTimePrefersPublicationAndNeedsOneDayOfAge) {
  const auto at = store::parse_iso("2024-05-02T12:00:00+00:00");
  const struct {
    json published;
    json fetched;
    json observed;
    bool recent;
  } cases[] = {
      {"2024-05-02T20:00:00+09:00", "2024-04-01T00:00:00Z", "2024-05-02T11:00:00+00:00", true},
      {"2024-05-01T11:00:00+00:00", "2024-05-02T11:59:00+00:00", "2024-05-01T11:00:00+00:00", false},
      {nullptr, "2024-05-02T11:59:00+00:00", "2024-05-02T11:59:00+00:00", true},
      {"", "2024-05-02T23:00:00+00:00", "2024-05-02T23:00:00+00:00", true},
      {nullptr, "2024-05-03T00:30:00+00:00", "2024-05-03T00:30:00+00:00", false},
      {"garbage", "also garbage", nullptr, false},
  };
  for (const auto& c : cases) {
    const json item = {{"published_at", c.published}, {"fetched_at", c.fetched}};
    EXPECT_EQ(external_item_observed_at(item), c.observed) << c.published;
    EXPECT_EQ(is_recent_daily_external_item(item, at), c.recent) << c.published;
  }
}

TEST_F(SignalSelectionTest, SummaryCountsSourcesAndCategoriesWithMeanScores) {
  EXPECT_EQ(external_signal_summary(db),
            json({{"item_count", 0}, {"top_sources", json::array()}, {"top_categories", json::array()}}));

  insert_item(db, {.id = "1", .source_name = "rss:b", .category = "beta", .title = "t1", .score = 10});
  insert_item(db, {.id = "2", .source_name = "rss:b", .category = "beta", .title = "t2", .score = 20});
  insert_item(db, {.id = "3", .source_name = "rss:a", .category = "alpha", .title = "t3", .score = 10});
  insert_item(db, {.id = "4", .source_name = "rss:a", .category = "alpha", .title = "t4", .score = std::nullopt});
  insert_item(db, {.id = "5", .source_name = "rss:c", .category = "gamma", .title = "t5", .score = 15});
  insert_item(db, {.id = "6", .source_name = "rss:c", .category = "gamma", .title = "t6", .score = 15});
  insert_item(db, {.id = "7", .source_name = "x_trends:jp", .category = std::nullopt, .title = "t7", .score = 1.0 / 3});
  insert_item(db, {.id = "8", .source_name = "twitch_chatters", .category = "channel", .title = "t8"});
  insert_item(db, {.id = "9", .source_name = "rss:a", .category = "audience", .title = "t9"});
  db.commit();

  const json summary = external_signal_summary(db);
  EXPECT_EQ(summary["item_count"], 7);
  EXPECT_EQ(summary["top_sources"], json::parse(R"([{"name":"rss:a","count":2},{"name":"rss:b","count":2},
      {"name":"rss:c","count":2},{"name":"x_trends:jp","count":1}])"));
  const json& categories = summary["top_categories"];
  ASSERT_EQ(categories.size(), 4u);
  // Equal counts: mean 15 for beta and gamma (name decides), 10 for alpha.
  EXPECT_EQ(categories[0], json({{"category", "beta"}, {"count", 2}, {"score", 15.0}}));
  EXPECT_EQ(categories[1]["category"], "gamma");
  EXPECT_EQ(categories[2], json({{"category", "alpha"}, {"count", 2}, {"score", 10.0}}));
  EXPECT_EQ(categories[3], json({{"category", "unknown"}, {"count", 1}, {"score", 0.3333}}));
  EXPECT_EQ(external_signal_summary(db, 2)["item_count"], 2);
}

}  // namespace
}  // namespace corvane::strategy
