#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/store/values.h"
#include "corvane/strategy/trend_topics.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using store::Value;

constexpr const char* kNow = "2024-05-10T12:00:00";
constexpr const char* kHourAgo = "2024-05-10T11:00:00+00:00";

TEST(TrendTopicText, BracketedSubjectsAndKeywords) {
  EXPECT_EQ(quoted_topic_matches("【速報】「Foo Bar」発表、『Baz Qux』も"), (std::vector<std::string>{"Foo Bar", "Baz Qux"}));
  EXPECT_EQ(quoted_topic_matches("『外側「内側」』と【PR】"), std::vector<std::string>{"内側"});
  EXPECT_EQ(trend_item_keywords("【速報】「Elden Ring」 発表", ""), std::vector<std::string>{"elden ring"});
  // A title whose only bracketed subject says nothing gives no keyword at all,
  // not the words of the rest of the title.
  EXPECT_TRUE(trend_item_keywords("「これ」 Minecraft speedrun record", "").empty());
  EXPECT_EQ(quoted_topic_display_name("新作「Foo  Bar」登場", "foo  bar"), std::optional<std::string>("Foo Bar"));
  EXPECT_EQ(quoted_topic_display_name("新作「Foo Bar」登場", "other"), std::nullopt);
  EXPECT_EQ(trend_article_key("id-1", "Big News! 新作", "2024-05-10T11:00:00+00:00"),
            std::make_pair(std::string("bignews新作"), std::string("2024-05-10")));
  EXPECT_EQ(trend_article_key("id-1", "!!!", "2024-05-10T11:00:00+00:00").first, "id-1");
  EXPECT_EQ(trend_topic_id("elden ring").rfind("topic_", 0), 0u);
  EXPECT_EQ(trend_topic_id("elden ring").size(), 22u);
}

TEST(TrendTopicText, SourceFamilies) {
  const struct {
    const char* name;
    const char* url;
    const char* family;
  } cases[] = {{"rss:google_news_game", "", "google_news"},
               {"Google-News-X", "", "google_news"},
               {"rss:4gamer", "https://news.google.com/rss/articles/x", "google_news"},
               {"x_trends:jp", "", "x_trends"},
               {"x_news:abc", "", "x_news"},
               {" RSS:4Gamer ", "https://www.4gamer.net/a", "rss:4gamer"},
               {"", "", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(trend_source_family(c.name, c.url), c.family) << c.name;
}

TEST(TrendTopicText, EditorialTests) {
  const auto event_of = [](const std::string& test) {
    const auto open = test.find("「");
    const auto close = test.find("」");
    return test.substr(open + 3, close - open - 3);
  };
  const struct {
    const char* topic;
    const char* title;
    const char* event;
  } cases[] = {{"Foo", "Foo が 50% オフのセール", "Fooが50%オフのセール中"},
               {"在宅率", "在宅ワーク調査 中央値は約12.5 %に", "在宅率の中央値は約12.5%"},
               {"睡眠", "睡眠時間のアンケート", "睡眠に関する調査結果"},
               {"Foo", "Foo の体験版が登場", "Fooの体験版が配信中"},
               {"Foo", "Foo が無料で配布", "Fooを無料で試せる"},
               {"Foo", "Foo にコラボ衣装が追加", "Fooのコラボ・追加内容"},
               {"Foo", "Foo 大型アプデ", "Fooの新しい追加内容"},
               {"Foo", "Foo が本日リリース", "Fooの発売・配信開始"},
               {"Foo", "Foo の続報", "Fooの新着情報"}};
  for (const auto& c : cases) EXPECT_EQ(event_of(editorial_topic_test(c.topic, c.title)), c.event) << c.title;
  EXPECT_EQ(editorial_topic_test("Foo", "Foo の続報"),
            "記事の要点「Fooの新着情報」を30秒だけ紹介し、「Fooを配信で10分試すなら見たい？」と聞く。"
            "3人以上から具体的な反応が出た場合だけ次回候補に残す。");
}

TEST(TrendTopicScoring, ObservedComponentsAndCoverage) {
  const std::map<std::string, double> weights = {
      {"market_score", 0.45}, {"channel_fit_score", 0.25}, {"freshness_score", 0.15}, {"feasibility_score", 0.15}};
  const auto all = score_observed_components(
      {{"market_score", 0.5}, {"channel_fit_score", 0.8}, {"freshness_score", 1.0}, {"feasibility_score", 0.65}},
      weights);
  EXPECT_EQ(all.multiplier, 1.0);
  EXPECT_EQ(all.coverage, 1.0);
  const auto no_fit = score_observed_components(
      {{"market_score", 0.5}, {"channel_fit_score", std::nullopt}, {"freshness_score", 1.0}, {"feasibility_score", 0.65}},
      weights);
  EXPECT_EQ(no_fit.multiplier, 0.875);
  const auto bare = score_observed_components({{"freshness_score", 1.0}, {"feasibility_score", 0.65}}, weights);
  EXPECT_EQ(bare.multiplier, 0.65);
  EXPECT_EQ(bare.score, 0.825);
  EXPECT_EQ(store::round_to(*bare.score * bare.multiplier, 4), 0.5363);
  const auto none = score_observed_components({}, {{"a", -1.0}});
  EXPECT_EQ(none.score, std::nullopt);
  EXPECT_EQ(none.coverage, 0.0);
  EXPECT_EQ(none.multiplier, 0.5);
}

TEST(TrendTopicScoring, SelectionKeepsExploratoryPlaces) {
  platform::TestClock clock{0};
  clock.set_wall_utc(kNow);
  const store::Instant now = store::now_utc();
  TopicBuckets buckets;
  for (int i = 0; i < 100; ++i) {
    TopicBucket bucket;
    bucket.last_seen_at = kHourAgo;
    bucket.source_names.insert("feed");
    const bool exploratory = i < 20;
    bucket.candidate_lane = exploratory ? "exploratory" : "market_only";
    // Exploratory buckets all rank below the others.
    bucket.score_values.push_back(exploratory ? 10.0 + i : 50.0 + i / 2.0);
    std::string key = exploratory ? "e" : "o";
    key += std::to_string(100 + i);
    buckets[key] = bucket;
  }
  const std::vector<std::string> selected = select_trend_topic_buckets(buckets, now);
  ASSERT_EQ(selected.size(), 50u);
  for (std::size_t i = 0; i < 35; ++i) EXPECT_EQ(selected[i][0], 'o') << i;
  for (std::size_t i = 35; i < 50; ++i) EXPECT_EQ(selected[i][0], 'e') << i;
  EXPECT_EQ(selected.front(), "o199");
  EXPECT_EQ(selected[35], "e119");
  EXPECT_EQ(selected.back(), "e105");
}

class TrendBuildTest : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  test::FreshStore store;
  store::Db& db = store.db();

  void SetUp() override { clock.set_wall_utc(kNow); }

  void item(const std::string& id, const std::string& source, const std::string& title, std::optional<double> score,
            const std::optional<std::string>& published = std::string(kHourAgo),
            const std::optional<std::string>& category = std::string("game_news"), const std::string& raw = "{}",
            const std::string& fetched = kHourAgo) {
    db.execute(
        "INSERT INTO external_items (id, source_type, source_name, external_id, category, title, url, published_at,"
        " fetched_at, score, raw_json) VALUES (?1, 'auto', ?2, ?1, ?3, ?4, 'https://example.test/' || ?1, ?5, ?6, ?7,"
        " ?8)",
        {id, source, Value(category), title, Value(published), fetched, Value(score), raw});
    db.commit();
  }

  void live_stream(const std::string& id, const std::string& user, const std::string& category,
                   const std::string& title, double viewers) {
    item(id, "twitch_streams", title, viewers, std::string(kHourAgo), category, store::json_dumps({{"user_id", user}}));
  }

  json topic(const std::string& name) {
    const auto row = db.query_one("SELECT * FROM trend_topics WHERE topic_name = ?1", {name});
    if (!row) return nullptr;
    json out = row->to_json();
    out["availability"] = store::json_loads(row->operator[]("source_availability_json").as_text());
    out["components"] = store::json_loads(row->operator[]("score_components_json").as_text());
    return out;
  }

  std::int64_t topic_count() { return db.query_value("SELECT COUNT(*) FROM trend_topics").as_int(); }
};

TEST_F(TrendBuildTest, ArticlesMergeByStoryAndScoreByReliability) {
  // One story from two feeds: the higher-scored feed alone counts.
  item("a1", "rss:feed_a", "【速報】「Elden Ring」 DLC 発表", 70);
  item("a2", "rss:feed_b", "【速報】「Elden Ring」 DLC 発表", 60);
  // Two stories about one subject: market (68 x 0.8 + 52 x 0.8) / 2 / 100.
  item("b1", "rss:feed_a", "新作「Star Fox Zero」 続報", 68, std::string("2024-05-10T09:00:00+00:00"));
  item("b2", "rss:feed_c", "『star fox zero』 体験版", 52, std::string("2024-05-10T10:00:00+00:00"));
  // The newest article names the display form.
  item("c1", "rss:feed_a", "「foo bar」 note", std::nullopt, std::string("2024-05-10T08:00:00+00:00"));
  item("c2", "rss:feed_c", "「Foo Bar」 update", std::nullopt, std::string("2024-05-10T10:30:00+00:00"));
  // Not read: too old, an audience item, a disabled source row.
  item("old", "rss:feed_a", "「Old Thing」 story", 90, std::string("2024-05-06T10:00:00+00:00"));
  item("aud", "rss:feed_a", "「Audience Thing」 story", 90, std::string(kHourAgo), std::string("audience"));
  db.execute("INSERT INTO data_sources (id, name, source_type, enabled, reliability, created_at)"
             " VALUES ('ds-off', 'rss:off', 'rss', 0, 0.8, ?1)", {kHourAgo});
  item("off", "rss:off", "「Off Thing」 story", 90);

  EXPECT_EQ(build_trend_topics(db), 3u);
  const json elden = topic("Elden Ring");
  ASSERT_FALSE(elden.is_null());
  EXPECT_EQ(elden["mention_count"], 1);
  EXPECT_EQ(elden["source_count"], 1);
  EXPECT_EQ(elden["availability"]["source_names"], json::array({"rss:feed_a"}));
  EXPECT_DOUBLE_EQ(elden["market_score"].get<double>(), 0.56);
  EXPECT_EQ(elden["id"], trend_topic_id("elden ring"));
  EXPECT_EQ(elden["keywords_json"], "[\"elden ring\"]");
  EXPECT_EQ(elden["availability"]["explicit_subject_mention_count"], 1);

  const json fox = topic("star fox zero");
  ASSERT_FALSE(fox.is_null());
  EXPECT_DOUBLE_EQ(fox["market_score"].get<double>(), 0.48);
  EXPECT_EQ(fox["mention_count"], 2);
  EXPECT_EQ(fox["first_seen_at"], "2024-05-10T09:00:00+00:00");
  EXPECT_EQ(fox["last_seen_at"], "2024-05-10T10:00:00+00:00");
  EXPECT_EQ(fox["suggested_test"].get<std::string>().find("記事の要点「star fox zeroの体験版が配信中」"), 0u);

  const json foo = topic("Foo Bar");
  ASSERT_FALSE(foo.is_null());
  // No score, no channel fit: freshness and feasibility alone.
  EXPECT_TRUE(foo["market_score"].is_null());
  EXPECT_TRUE(foo["channel_fit_score"].is_null());
  EXPECT_EQ(foo["experiment_score"], 0.5363);
  EXPECT_EQ(foo["confidence"], 0.5363);
  EXPECT_EQ(foo["availability"]["candidate_lane"], "market_only");
  EXPECT_EQ(foo["why_now"], "新着記事「「Foo Bar」 update」を確認。2系統の取得元で、重複除外後2件。");
  EXPECT_EQ(foo["why_for_this_channel"], "このチャンネルとの相性は未検証。市場候補としてのみ扱う。");
  EXPECT_EQ(foo["risk_reason"], "配信実績は0件のため、相性評価の確度はまだ低い。");
  EXPECT_TRUE(foo["risk_score"].is_null());
}

TEST_F(TrendBuildTest, ChannelFitFromTheWatchlistSetsLaneAndTexts) {
  const struct {
    const char* term;
    const char* kind;
    double weight;
  } terms[] = {{"elden ring", "interest", 1.0}, {"zelda", "interest", 0.5}, {"foo bar", "avoid", 1.0}};
  for (const auto& t : terms) {
    db.execute("INSERT INTO watchlist_terms (id, term, kind, weight, enabled, created_at) VALUES (?1, ?1, ?2, ?3, 1, ?4)",
               {t.term, t.kind, t.weight, kHourAgo});
  }
  db.commit();
  item("a1", "rss:feed_a", "「Elden Ring」 DLC", 90);
  item("a2", "rss:feed_a", "「Zelda」 続報", 90);
  item("a3", "rss:feed_a", "「Foo Bar」 続報", 90);
  build_trend_topics(db);
  const json elden = topic("Elden Ring");
  ASSERT_FALSE(elden.is_null());
  EXPECT_DOUBLE_EQ(elden["channel_fit_score"].get<double>(), 0.8);
  EXPECT_EQ(elden["fit_score"], elden["channel_fit_score"]);
  EXPECT_EQ(elden["availability"]["candidate_lane"], "channel_fit");
  EXPECT_EQ(elden["availability"]["channel_fit_available"], true);
  EXPECT_EQ(elden["confidence"], 0.65);
  EXPECT_EQ(elden["why_for_this_channel"],
            "保存済み配信0件のカテゴリ・タイトル傾向と強く一致。実績件数が増えるまでは暫定評価として扱う。");
  const json zelda = topic("Zelda");
  ASSERT_FALSE(zelda.is_null());
  EXPECT_EQ(zelda["why_for_this_channel"], "保存済み配信0件のカテゴリ・タイトル傾向と一致。小さな実験で反応を確認する。");
  const json foo = topic("Foo Bar");
  ASSERT_FALSE(foo.is_null());
  EXPECT_EQ(foo["channel_fit_score"], 0.0);
  EXPECT_EQ(foo["why_for_this_channel"], "保存済み配信0件との一致は弱い。市場スコアだけを理由に採用しない。");
  EXPECT_EQ(foo["availability"]["candidate_lane"], "market_only");
  // Better-fitting topics rank first.
  const auto first = db.query_value("SELECT topic_name FROM trend_topics ORDER BY rowid LIMIT 1");
  EXPECT_EQ(first.as_text(), "Elden Ring");
}

TEST_F(TrendBuildTest, TwitchCategoriesAndCrossStreamTopics) {
  // Three broadcasters of one category share "rta"; a fourth repeats it under the
  // same broadcaster, which counts once.
  live_stream("s1", "u1", "Minecraft", "rta alpha", 100);
  live_stream("s2", "u2", "Minecraft", "rta bravo", 100);
  live_stream("s3", "u3", "Minecraft", "rta charlie", 100);
  live_stream("s3b", "u3", "Minecraft", "rta delta", 100);
  // Only two broadcasters share "speedrun".
  live_stream("s4", "u4", "Valorant", "speedrun echo", 100);
  live_stream("s5", "u5", "Valorant", "speedrun foxtrot", 100);
  item("g1", "twitch_top_games", "Tetris", 100, std::nullopt, std::nullopt);

  build_trend_topics(db);
  const json rta = topic("RTA Minecraft");
  ASSERT_FALSE(rta.is_null());
  EXPECT_EQ(rta["source_count"], 1);
  EXPECT_EQ(rta["mention_count"], 3);
  EXPECT_EQ(rta["category"], "twitch_cross_stream_event");
  EXPECT_EQ(rta["why_now"], "Twitchで異なる配信者3件のタイトルに共通して出現。");
  EXPECT_EQ(rta["suggested_test"],
            "Minecraftを配信する日に限り、冒頭15分で「RTA Minecraftで今日やること」を1つ宣言し、コメント反応を通常回と比較する。");
  EXPECT_TRUE(topic("SPEEDRUN Valorant").is_null());

  // Every stream of a category is one mention but one scored value each.
  const json minecraft = topic("Minecraft");
  ASSERT_FALSE(minecraft.is_null());
  EXPECT_EQ(minecraft["category"], "twitch_category");
  EXPECT_EQ(minecraft["mention_count"], 1);
  EXPECT_DOUBLE_EQ(minecraft["market_score"].get<double>(), 0.8);
  const json tetris = topic("Tetris");
  ASSERT_FALSE(tetris.is_null());
  EXPECT_DOUBLE_EQ(tetris["market_score"].get<double>(), 0.8);
  EXPECT_EQ(tetris["availability"]["source_names"], json::array({"twitch_top_games"}));
}

TEST_F(TrendBuildTest, NoCandidatesKeepsThePreviousTopics) {
  item("a1", "rss:feed_a", "「Elden Ring」 DLC", 70);
  ASSERT_EQ(build_trend_topics(db), 1u);
  db.execute("DELETE FROM external_items");
  db.commit();
  EXPECT_EQ(build_trend_topics(db), 0u);
  EXPECT_EQ(topic_count(), 1);
  const auto missing = db.query_one(
      "SELECT status, priority, attempted_source FROM missing_data WHERE data_name = 'external_trend_items'");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["status"].as_text(), "open");
  EXPECT_EQ((*missing)["priority"].as_text(), "high");
  EXPECT_EQ((*missing)["attempted_source"].as_text(), "trend_builder");

  item("a2", "rss:feed_a", "「Star Fox Zero」 続報", 70);
  EXPECT_EQ(build_trend_topics(db), 1u);
  EXPECT_EQ(topic_count(), 1);
  EXPECT_FALSE(topic("Star Fox Zero").is_null());
  EXPECT_EQ(db.query_value("SELECT status FROM missing_data WHERE data_name = 'external_trend_items'").as_text(),
            "resolved");
}

TEST_F(TrendBuildTest, OperatorSwitchesAndScheduleTitlesAreSkipped) {
  store::set_setting(db, "DISABLED_EXTERNAL_SOURCES_JSON", "[\"rss:feed_a\"]");
  db.commit();
  item("a1", "rss:feed_a", "「Elden Ring」 DLC", 70);
  item("a2", "rss:feed_b", "「Star Fox Zero」 続報", 70);
  build_trend_topics(db);
  EXPECT_TRUE(topic("Elden Ring").is_null());
  EXPECT_FALSE(topic("Star Fox Zero").is_null());
}

TEST_F(TrendBuildTest, NeverMoreThanFiftyRows) {
  for (int i = 0; i < 70; ++i) {
    std::string id = "i";
    id += std::to_string(i);
    std::string title = "「Subject";
    title += std::to_string(1000 + i);
    title += "」 story";
    item(id, "rss:feed_a", title, 10.0 + i);
  }
  EXPECT_EQ(build_trend_topics(db, 5000), 50u);
  EXPECT_EQ(topic_count(), 50);
}

}  // namespace
}  // namespace corvane::strategy
