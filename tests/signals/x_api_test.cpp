/*
 * Checks how X API payloads turn into numbers, scores and item lists, and how fetches turn them
 * into database rows. The XValuesTest cases need neither a server nor a store. The XApiTest cases
 * send requests through the curl transport to a local fake server, then read the outcome back with
 * SQL from external_items, fetch_runs and missing_data. The environment variables carry the
 * endpoint and the token, so they must be in place before a fetch, and the test clock supplies the
 * hour that goes into some external ids. A fetch returns a count of items, or -1 when it fails.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "corvane/platform/clock.h"
#include "corvane/platform/url.h"
#include "corvane/signals/external_sources.h"
#include "corvane/signals/x_api.h"
#include "corvane/store/json.h"
#include "corvane/store/secret_store.h"
#include "support/fake_http_server.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::signals {
namespace {

using nlohmann::json;

// A distinctive text, so that finding it in a stored column can only mean the token was written
// there.
constexpr const char* kToken = "secret-bearer-XYZ";

// Strings are trimmed, lose their thousands commas and may end in k or m in either case, so
// "12.5K" is 12.5 * 1000 = 12500. The suffix must touch the digits and end the text, which rules
// out "1.5 k" and "12kb". A minus sign in a string is refused, true counts as 1, and a 1 followed
// by 400 zeros gives no value because it exceeds the range of a double.
TEST(XValuesTest, NumbersAsXWritesThem) {
  struct Case {
    json value;
    std::optional<double> number;
  } cases[] = {
      {json(nullptr), std::nullopt}, {json(""), std::nullopt},  {json(12), 12.0},
      {json(true), 1.0},             {json(" 12,345 "), 12345.0}, {json("12.5K"), 12500.0},
      {json("3m"), 3000000.0},       {json("1.5 k"), std::nullopt}, {json("-5"), std::nullopt},
      {json("12kb"), std::nullopt},  {json::array({1}), std::nullopt}, {json("1" + std::string(400, '0')), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(x_number(c.value), c.number) << c.value.dump();

  // The expected scores fit 74 + 5 * log10(volume): 10 gives 74 + 5 = 79 and 100 gives 74 + 10 =
  // 84. For 12500 that is about 94.5, and rank 3 lifts it to the ceiling of 100.
  EXPECT_EQ(x_trend_score({{"tweet_volume", "12.5K"}, {"rank", 3}}), 100.0);
  EXPECT_EQ(x_trend_score({{"tweet_volume", 10}}), 79.0);
  // A zero is still a number, so it ends the search before post_count is looked at; by the same
  // sum, 1000 would have given 89. Rank 0 earns no bonus.
  EXPECT_EQ(x_trend_score({{"tweet_volume", 0}, {"post_count", 1000}, {"rank", 0}}), 74.0);  // first number counts
  // Text that is no number is passed over, unlike the zero above, so post_count supplies the 100.
  // Position 12 adds nothing.
  EXPECT_DOUBLE_EQ(x_trend_score({{"volume", "abc"}, {"post_count", "100"}, {"position", 12}}), 84.0);
}

// Runs each payload through both readers, because they share the general keys such as data but
// differ in the specific ones: topics only feeds trends and stories only feeds news. Entries that
// are not objects are dropped from a list. An empty list under data still settles the answer, so
// the trends key beside it is not consulted.
TEST(XValuesTest, PayloadLists) {
  const json a = {{"name", "a"}};
  const json b = {{"name", "b"}};
  struct Case {
    const char* name;
    json payload;
    // What x_trend_items should return; the news column is separate because a lone map under data
    // can be a story but not a trend. It needs a text such as a name for that: an id alone yields
    // nothing.
    std::vector<json> trends;
    std::vector<json> news;
  } cases[] = {
      {"top-level list, objects only", json::array({a, 3, "x", b}), {a, b}, {a, b}},
      {"first key with a list", {{"items", {b}}, {"data", {a}}}, {a}, {a}},
      {"empty list under an earlier key wins", {{"data", json::array()}, {"trends", {a}}}, {}, {}},
      {"nested map gives its non-empty list", {{"data", {{"trends", {a}}, {"news", {b}}}}}, {a}, {b}},
      {"kind-specific keys", {{"topics", {a}}, {"stories", {b}}}, {a}, {b}},
      {"single story under data", {{"data", {{"name", "story"}, {"id", "1"}}}}, {}, {{{"name", "story"}, {"id", "1"}}}},
      {"data map without a story text", {{"data", {{"id", "1"}}}}, {}, {}},
      {"nothing", json("text"), {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x_trend_items(c.payload), c.trends) << c.name;
    EXPECT_EQ(x_news_items(c.payload), c.news) << c.name;
  }
}

TEST(XValuesTest, DefaultExternalSources) {
  // Has to be set before the list is built, since the expected urls below start with this
  // endpoint.
  test::ScopedEnv base("CORVANE_ENDPOINT_X_API", "http://127.0.0.1:9/2");
  const auto sources = default_external_sources();
  // Fatal on a mismatch, because the indexes up to 24 below would otherwise read past the end. The
  // positions are part of the expectation: adding or reordering a default source means updating
  // them.
  ASSERT_EQ(sources.size(), 25u);
  EXPECT_EQ(sources[0]["source_name"], "rss:automaton");
  // Compares the whole object, so an extra or missing key fails too. The woeid is text, not a
  // number, and the score of 74 equals what x_trend_score gives an item without a usable volume.
  EXPECT_EQ(sources[19], (json{{"source_name", "x_trends:worldwide"},
                               {"kind", "x_trends"},
                               {"category", "social_trend"},
                               {"score", 74.0},
                               {"woeid", "1"},
                               {"url", "http://127.0.0.1:9/2/trends/by/woeid/1"},
                               {"tags", {"x", "social", "trend", "worldwide"}}}));
  EXPECT_EQ(sources[24]["source_name"], "x_news:vtuber_jp");
  EXPECT_EQ(sources[24]["url"], "http://127.0.0.1:9/2/news/search");
  EXPECT_EQ(sources[24]["query"], "(VTuber OR ホロライブ OR にじさんじ)");
}

// Gives each test its own server, config directory, database and environment, with a token under
// X_BEARER_TOKEN and none under X_API_BEARER_TOKEN. Tests override single variables with a local
// ScopedEnv.
class XApiTest : public ::testing::Test {
 protected:
  XApiTest()
      : clock_(0),
        base_("CORVANE_ENDPOINT_X_API", server_.url("/2")),
        xdg_("XDG_CONFIG_HOME", config_.path().string()),
        token_("X_BEARER_TOKEN", kToken),
        api_token_("X_API_BEARER_TOKEN", std::nullopt) {
    // Quarter past the hour leaves room to move the clock within the same hour and then across its
    // end.
    clock_.set_wall_utc("2024-03-01T10:15:00");
  }

  store::Db& db() { return store_.db(); }
  std::int64_t count(const std::string& sql) { return db().query_value(sql).as_int(); }

  // No stored text may hold the token.
  void expect_token_nowhere() {
    // Table names cannot be bound as SQL parameters, so they are joined into the statement; they
    // come from this fixed list. Only text values are searched, and only for kToken, so a test
    // that uses another token is not covered. A new table that stores fetch results or errors has
    // to be added here.
    for (const char* table : {"missing_data", "fetch_runs", "external_items", "data_sources", "settings"}) {
      for (const store::Row& row : db().query(std::string("SELECT * FROM ") + table)) {
        for (const store::Value& value : row.values()) {
          if (value.is_text()) {
            EXPECT_EQ(value.as_text().find(kToken), std::string::npos) << table;
          }
        }
      }
    }
  }

  // Members are built in the order of declaration, whatever the initializer list says. The server
  // must exist before base_ asks for its url, and config_ before xdg_ takes its path; destruction
  // runs the other way, so the variables go before the things they point to.
  platform::TestClock clock_;
  test::FakeHttpServer server_;
  test::TempDir config_;
  test::ScopedEnv base_;
  test::ScopedEnv xdg_;
  test::ScopedEnv token_;
  test::ScopedEnv api_token_;
  test::FreshStore store_;
  platform::CurlTransport curl_;
};

TEST_F(XApiTest, TokenFromEitherKey) {
  EXPECT_EQ(load_x_bearer_token(db()), kToken);
  {
    // A value of spaces counts as unset, so the lookup moves on to the second variable, whose
    // value is returned trimmed. Both overrides end with this block, which leaves the second
    // variable unset again for the checks that follow.
    test::ScopedEnv blank("X_BEARER_TOKEN", "   ");
    test::ScopedEnv other("X_API_BEARER_TOKEN", " other-token ");
    EXPECT_EQ(load_x_bearer_token(db()), "other-token");
  }
  test::ScopedEnv none("X_BEARER_TOKEN", std::nullopt);
  EXPECT_FALSE(has_x_bearer_token(db()));
  // With both variables unset, the stored setting is the last place that can supply a token.
  store::save_setting_secret(db(), "X_API_BEARER_TOKEN", "stored-token");
  EXPECT_EQ(load_x_bearer_token(db()), "stored-token");
}

TEST_F(XApiTest, TrendsBecomeExternalItemsPerHour) {
  // Three items of which the middle one has no title. It is skipped, so the fetch reports 2, but
  // it still uses up its position: the stored ids carry 0 and 2, not 0 and 1.
  const json payload = {{"data",
                         {{{"trend_name", " 新作ゲーム発表会 "}, {"tweet_count", "12.5K"}, {"rank", 3}},
                          {{"description", "no title"}},
                          {{"name", "Splatoon"}, {"post_count", 10}, {"id", "t-9"}, {"url", "https://x.example/t"}}}}};
  server_.set("GET", "/2/trends/by/woeid/23424856", test::FakeAnswer::json(payload));
  EXPECT_EQ(fetch_x_trends(db(), curl_), 2);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "corvane/0.1");

  const auto first = db().query_one("SELECT * FROM external_items WHERE external_id LIKE '%:0:%'");
  ASSERT_TRUE(first);
  // The id joins label, woeid, hour, position in the payload and the item's own id. This item has
  // none, so its trimmed title stands in; the later one ends in its id, t-9.
  EXPECT_EQ((*first)["external_id"].as_text(), "japan:23424856:2024-03-01T10:0:新作ゲーム発表会");
  EXPECT_EQ((*first)["source_name"].as_text(), "x_trends:japan");
  EXPECT_EQ((*first)["category"].as_text(), "social_trend");
  EXPECT_EQ((*first)["title"].as_text(), "新作ゲーム発表会");
  // An item without a url gets a web search link for its title, with the title form-quoted because
  // it is not ASCII.
  EXPECT_EQ((*first)["url"].as_text(),
            std::string(X_WEB_SEARCH_URL) + "?q=" + platform::form_quote("新作ゲーム発表会"));
  EXPECT_EQ((*first)["summary"].as_text(), "新作ゲーム発表会");
  EXPECT_EQ((*first)["body_text"].as_text(), "");
  EXPECT_TRUE((*first)["published_at"].is_null());
  EXPECT_EQ((*first)["score"].as_double(), 100.0);
  const json tags = store::json_loads((*first)["tags_json"].as_text());
  // Only the leading tags are compared, so tags that follow them can change without breaking this.
  EXPECT_EQ(json(std::vector<json>(tags.begin(), tags.begin() + 4)), json({"x", "social", "trend", "japan"}));
  const json raw = store::json_loads((*first)["raw_json"].as_text());
  EXPECT_EQ(raw["woeid"], "23424856");
  // The raw record keeps the item as received, with "12.5K" unparsed.
  EXPECT_EQ(raw["item"]["tweet_count"], "12.5K");

  const auto third = db().query_one("SELECT * FROM external_items WHERE external_id = ?",
                                    {"japan:23424856:2024-03-01T10:2:t-9"});
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["score"].as_double(), 79.0);
  EXPECT_EQ((*third)["url"].as_text(), "https://x.example/t");

  const auto run = db().query_one("SELECT status, fetched_count FROM fetch_runs WHERE source_name = 'x_trends:japan'");
  EXPECT_EQ((*run)["status"].as_text(), "ok");
  EXPECT_EQ((*run)["fetched_count"].as_int(), 2);

  // 10:59 is still in hour 10, so the ids repeat and the two rows are reused. At 11:00 the hour
  // part changes and the same trends make two new rows, four in all. The return value is 2 each
  // time because it counts handled items, not new rows.
  clock_.set_wall_utc("2024-03-01T10:59:00");
  EXPECT_EQ(fetch_x_trends(db(), curl_), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_items"), 2);
  clock_.set_wall_utc("2024-03-01T11:00:00");
  EXPECT_EQ(fetch_x_trends(db(), curl_), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_items"), 4);
  expect_token_nowhere();
}

TEST_F(XApiTest, NewsStoriesWithProfileScoresAndTags) {
  // Two post lists, one of 50 and one of 100 entries, both long enough to reach the limit on the
  // score addition.
  json many_posts = json::array();
  for (int i = 0; i < 50; ++i) many_posts.push_back({{"id", i}});
  json more_posts = many_posts;
  for (int i = 0; i < 50; ++i) more_posts.push_back({{"id", i}});
  const json payload = {
      {"data",
       {{{"rest_id", "n1"},
         {"name", "配信者の大会"},
         {"summary", "Twitchで大会が開催"},
         {"hook", "大会のフック"},
         {"updated_at", "2024-03-01T18:00:00+09:00"},
         {"keywords", {"大会", "", 42}},
         {"contexts", {{"topics", {{{"name", " eスポーツ "}}, {{"name", ""}}}}, {"entities", {"Twitch"}}}},
         {"cluster_posts_results", many_posts}},
        {{"name", "Second story"}, {"last_updated_at_ms", 1709251200000}, {"cluster_posts_results", more_posts}}}}};
  server_.set("GET", "/2/news/search", test::FakeAnswer::json(payload));
  const XNewsProfile& streaming = DEFAULT_X_NEWS_QUERIES()[0];
  // The limits are deliberately out of range: 500 results are cut to 100 and an age of 0 hours is
  // raised to 1, as the query check below shows.
  EXPECT_EQ(fetch_x_news_search(db(), curl_, streaming.query, streaming.label, 500, 0, streaming), 2);

  const auto query = platform::parse_query(server_.requests()[0].query);
  EXPECT_EQ(query, (platform::QueryItems{
                       {"query", streaming.query},
                       {"max_results", "100"},
                       {"max_age_hours", "1"},
                       {"news.fields",
                        "category,cluster_posts_results,contexts,disclaimer,hook,id,keywords,name,summary,updated_at"}}));

  // A story with its own id, here under rest_id, gets label and id only. There is no hour in it,
  // so fetching it in a later hour yields the same external id, unlike trends.
  const auto story = db().query_one("SELECT * FROM external_items WHERE external_id = 'streaming_jp:n1'");
  ASSERT_TRUE(story);
  EXPECT_EQ((*story)["source_name"].as_text(), "x_news:streaming_jp");
  EXPECT_EQ((*story)["category"].as_text(), "streaming_news");
  // Times are stored in UTC: 18:00 at +09:00 becomes 09:00.
  EXPECT_EQ((*story)["published_at"].as_text(), "2024-03-01T09:00:00+00:00");
  // The story's summary goes to body_text, while its hook becomes the stored summary.
  EXPECT_EQ((*story)["body_text"].as_text(), "Twitchで大会が開催");
  EXPECT_EQ((*story)["summary"].as_text(), "大会のフック");
  EXPECT_EQ((*story)["score"].as_double(), 92.0);
  const json tags = store::json_loads((*story)["tags_json"].as_text());
  // Profile tags come before the story's keywords. The empty keyword is dropped and the number 42
  // becomes text. The comparison of tags is case-sensitive, as both "twitch" and "Twitch" stay.
  EXPECT_EQ(json(std::vector<json>(tags.begin(), tags.begin() + 7)),
            json({"x", "streaming", "twitch", "youtube", "大会", "42", "Twitch"}));
  // The topic name arrives with spaces around it and is stored trimmed. It is searched for because
  // its place in the list is not fixed here.
  EXPECT_NE(std::find(tags.begin(), tags.end(), "eスポーツ"), tags.end());
  EXPECT_LE(tags.size(), 20u);
  EXPECT_EQ(store::json_loads((*story)["raw_json"].as_text())["profile"]["label"], "streaming_jp");

  const auto second = db().query_one("SELECT * FROM external_items WHERE title = 'Second story'");
  ASSERT_TRUE(second);
  // Without an id, the external id falls back to hour, position and title, as for trends. The body
  // falls back to the title too.
  EXPECT_EQ((*second)["external_id"].as_text(), "streaming_jp:2024-03-01T10:1:Second story");
  // last_updated_at_ms is in milliseconds: 1709251200000 / 1000 seconds after the epoch is
  // midnight UTC on 1 March 2024.
  EXPECT_EQ((*second)["published_at"].as_text(), "2024-03-01T00:00:00+00:00");
  EXPECT_EQ((*second)["score"].as_double(), 92.0);  // the addition stops at 20
  EXPECT_EQ((*second)["body_text"].as_text(), "Second story");

  // Without a profile: the default category, score and tags, an empty profile map.
  server_.set("GET", "/2/news/search", test::FakeAnswer::json({{"data", {{"id", "solo"}, {"hook", "Only hook"}}}}));
  EXPECT_EQ(fetch_x_news_search(db(), curl_, "custom query", "custom"), 1);
  const auto custom = db().query_one("SELECT * FROM external_items WHERE external_id = 'custom:solo'");
  ASSERT_TRUE(custom);
  EXPECT_EQ((*custom)["category"].as_text(), "x_news");
  EXPECT_EQ((*custom)["score"].as_double(), 64.0);
  EXPECT_EQ((*custom)["title"].as_text(), "Only hook");
  EXPECT_EQ(store::json_loads((*custom)["raw_json"].as_text())["profile"], json::object());
  EXPECT_EQ(json(store::json_loads((*custom)["tags_json"].as_text())[0]), "x");
}

TEST_F(XApiTest, FailuresAreRecordedWithoutTheToken) {
  // Two different failures: an HTTP error status, whose valid JSON body does not help, and a
  // successful status with a body that cannot be parsed.
  server_.set("GET", "/2/trends/by/woeid/1118370", test::FakeAnswer::text("{}", 429));
  server_.set("GET", "/2/news/search", test::FakeAnswer::text("<html>not json</html>"));
  EXPECT_EQ(fetch_x_trends(db(), curl_, "1118370", "tokyo"), -1);
  EXPECT_EQ(fetch_x_news_search(db(), curl_, "q", "custom"), -1);

  const auto trends = db().query_one("SELECT * FROM missing_data WHERE data_name = 'x_trends:tokyo'");
  ASSERT_TRUE(trends);
  EXPECT_EQ((*trends)["attempted_source"].as_text(), "x_trends:tokyo");
  // The reason is built from the status code and its standard phrase.
  EXPECT_EQ((*trends)["failure_reason"].as_text(), "HTTP Error 429: Too Many Requests");
  EXPECT_EQ((*trends)["why_needed"].as_text(),
            "Current X location trends can validate whether topics are broadly moving right now.");
  EXPECT_EQ((*trends)["possible_workaround"].as_text(),
            "Retry later, check X API credits/rate limits, or rely on RSS/Google News fallback.");
  EXPECT_EQ((*trends)["priority"].as_text(), "medium");
  const auto news = db().query_one("SELECT * FROM missing_data WHERE data_name = 'x_news:custom'");
  ASSERT_TRUE(news);
  EXPECT_EQ((*news)["failure_reason"].as_text(), "X API response is not valid JSON.");
  EXPECT_EQ((*news)["possible_workaround"].as_text(),
            "Retry later, check X API credits/rate limits, reduce max_results, or use RSS fallback.");
  const auto run = db().query_one("SELECT status, fetched_count, error FROM fetch_runs WHERE source_name = 'x_news:custom'");
  EXPECT_EQ((*run)["status"].as_text(), "error");
  EXPECT_EQ((*run)["error"].as_text(), "X API response is not valid JSON.");
  expect_token_nowhere();

  // A later success resolves the item.
  server_.set("GET", "/2/trends/by/woeid/1118370", test::FakeAnswer::json(json::array()));
  // An empty list is a success with 0 items, distinct from -1, so it also settles the open entry
  // in missing_data.
  EXPECT_EQ(fetch_x_trends(db(), curl_, "1118370", "tokyo"), 0);
  EXPECT_EQ(db().query_value("SELECT status FROM missing_data WHERE data_name = 'x_trends:tokyo'").as_text(),
            "resolved");
}

TEST_F(XApiTest, WithoutATokenOneItemAndNoRequest) {
  // The fixture already leaves the other variable unset and stores no token setting, so no source
  // is left.
  test::ScopedEnv none("X_BEARER_TOKEN", std::nullopt);
  EXPECT_EQ(fetch_x_default_sources(db(), curl_), -1);
  // The combined fetch gives up before it starts a run, whereas the single fetch below does record
  // one with status error. That order lets the next query read fetch_runs without a filter.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_runs"), 0);
  EXPECT_EQ(fetch_x_trends(db(), curl_), -1);
  const auto run = db().query_one("SELECT status, fetched_count, error FROM fetch_runs");
  EXPECT_EQ((*run)["status"].as_text(), "error");
  EXPECT_EQ((*run)["error"].as_text(), "X_BEARER_TOKEN is not configured.");
  const auto item = db().query_one("SELECT * FROM missing_data WHERE data_name = 'x_api_bearer_token'");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["attempted_source"].as_text(), "x_api");
  EXPECT_EQ((*item)["failure_reason"].as_text(),
            "X_BEARER_TOKEN is not configured in the environment or local settings.");
  EXPECT_EQ((*item)["priority"].as_text(), "medium");
  // Both calls report the missing token, yet they share one entry because it is keyed by the token
  // and not by the source.
  EXPECT_EQ(count("SELECT COUNT(*) FROM missing_data WHERE data_name = 'x_api_bearer_token'"), 1);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(XApiTest, DefaultSourcesCountFailuresPerJob) {
  server_.set("GET", "/2/trends/by/woeid/23424856", test::FakeAnswer::json(json::array({{{"name", "A"}}})));
  server_.set("GET", "/2/trends/by/woeid/1118370", test::FakeAnswer::json(json::array({{{"name", "B"}}, {{"name", "C"}}})));
  server_.set("GET", "/2/news/search", test::FakeAnswer::text("down", 503));
  // Leaves one news job enabled, so exactly one search request is expected.
  set_external_source_enabled(db(), "x_news:game_jp", false);
  set_external_source_enabled(db(), "x_news:vtuber_jp", false);
  // One trend for the first location and two for the second give 3. The failed news job adds
  // nothing and does not turn the total into -1.
  EXPECT_EQ(fetch_x_default_sources(db(), curl_), 3);
  EXPECT_EQ(server_.requests_to("GET", "/2/news/search").size(), 1u);
  EXPECT_EQ(fetch_x_default_sources(db(), curl_, false), 3);

  // Both trend locations failing as well: every attempted source failed.
  server_.set("GET", "/2/trends/by/woeid/23424856", test::FakeAnswer::text("", 500));
  server_.set("GET", "/2/trends/by/woeid/1118370", test::FakeAnswer::text("", 500));
  EXPECT_EQ(fetch_x_default_sources(db(), curl_), -1);

  // Empties the request log so that the final count covers the last call only.
  server_.clear_log();
  set_external_source_enabled(db(), "x_news:streaming_jp", false);
  set_external_source_enabled(db(), "x_trends:japan", false);
  set_external_source_enabled(db(), "x_trends:tokyo", false);
  // With these jobs disabled as well, nothing is attempted. That gives 0, since -1 needs at least
  // one attempt that failed.
  EXPECT_EQ(fetch_x_default_sources(db(), curl_), 0);
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace corvane::signals
