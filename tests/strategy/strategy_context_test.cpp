#include <gtest/gtest.h>

#include <set>

#include "corvane/platform/clock.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "corvane/strategy/context.h"
#include "support/own_channel_store.h"
#include "support/scoped_env.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using test::utc_plus;

constexpr const char* kNow = "2024-05-10T12:00:00+00:00";

class StrategyContextTest : public test::OwnChannelStoreTest {
 protected:
  // An ended own stream with dashboard summary figures (viewer and chat coverage "summary").
  void summarized_stream(const std::string& id, const std::string& started_at, const std::string& category,
                         std::optional<double> avg, std::optional<std::int64_t> chat = 40) {
    test::StreamRow row = test::ended_stream(id, started_at, 3600);
    row.category = category;
    test::insert_stream(db, row);
    test::insert_metric(db, {.stream_id = id, .avg_viewers = avg, .peak_viewers = 99, .chat_count = chat,
                             .unique_chatters = 9});
  }

  void notification(const std::string& id, std::optional<double> ctr, std::optional<double> open,
                    const std::string& sent_at, std::optional<std::string> title = std::nullopt) {
    db.execute(
        "INSERT INTO notifications (id, notification_text, sent_at, stream_title, click_through_rate, open_rate,"
        " source_type, source_name, captured_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'import', 'creator_dashboard_csv', ?3)",
        {id, "text " + id, sent_at, title, ctr, open});
  }
};

TEST(Insights, JudgementLevelByRowCounts) {
  const struct {
    long long s, n;
    const char* level;
  } cases[] = {{6, 6, "strong"}, {5, 7, "strong"}, {4, 8, "usable"}, {2, 0, "usable"}, {0, 3, "usable"},
               {1, 1, "weak"},   {0, 1, "weak"},   {0, 0, "none"}};
  for (const auto& c : cases) EXPECT_EQ(judgement_level(c.s, c.n), c.level) << c.s << "+" << c.n;
}

TEST(Insights, BestGroupsBreakTiesByGroupSizeThenNewestRow) {
  const json rows = json::parse(R"([
    {"id": "a", "category": "Tetris", "avg_viewers": 10, "started_at": "2024-05-01T12:00:00+00:00"},
    {"id": "b", "category": "Minecraft", "avg_viewers": 12, "started_at": "2024-05-01T12:30:00Z"},
    {"id": "c", "category": "Minecraft", "avg_viewers": 8, "started_at": "2024-04-30T13:00:00+00:00"},
    {"id": "d", "category": "  ", "avg_viewers": 500, "started_at": "bad time"},
    {"id": "e", "category": "Tetris", "avg_viewers": null, "started_at": "2024-04-29T12:00:00+00:00"}
  ])");
  EXPECT_EQ(best_group(rows, "category"), json({{"category", "Minecraft"}, {"count", 2}, {"avg_viewers", 10.0}}));
  // 12:00 UTC is 21:00 in Japan; 21 holds a (10) and b (12) against 22 holding c (8).
  EXPECT_EQ(best_hour_jst(rows), json({{"hour", 21}, {"count", 2}, {"avg_viewers", 11.0}}));
  EXPECT_EQ(top_stream(rows)["id"], "d");

  // Equal means and sizes: the group that appears first (the newer) wins.
  const json tie = json::parse(R"([{"category": "B", "avg_viewers": 5}, {"category": "A", "avg_viewers": 5}])");
  EXPECT_EQ(best_group(tie, "category")["category"], "B");
  EXPECT_TRUE(best_group(json::array(), "category").is_null());
}

TEST(MissingDataRelevance, LeavesOutShortsAndYouTubeIdentityItems) {
  const struct {
    json name;
    bool relevant;
  } cases[] = {{"twitch_token_refresh", true}, {" youtube_account_identity ", false},
               {"youtube_account_identity_extra", true}, {"shorts_transcript_quality", false},
               {"  shorts_x", false}, {"my_shorts_", true}, {"   ", false}, {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(strategy_relevant_missing_data({{"data_name", c.name}}), c.relevant) << c.name;
  }
}

TEST(Insights, NaiveStartTimesAreReadInTheSystemZone) {
  test::ScopedTimeZone zone("America/New_York");
  const json rows = json::parse(R"([{"avg_viewers": 3, "started_at": "2024-05-01T08:00:00"}])");
  EXPECT_EQ(best_hour_jst(rows)["hour"], 21);  // 08:00 EDT is 12:00 UTC
}

TEST(Insights, NotificationBenchmarkRanksByClickThenOpenRate) {
  const json rows = json::parse(R"([
    {"notification_text": "new", "stream_title": "", "open_rate": 0.2, "click_through_rate": 0.05},
    {"notification_text": "old", "stream_title": "Big night", "open_rate": 0.5, "click_through_rate": 0.05},
    {"notification_text": "none", "stream_title": null, "open_rate": null, "click_through_rate": null,
     "engagement_rate": 0.9}
  ])");
  const json best = notification_benchmark(rows);
  EXPECT_EQ(best["label"], "Big night");
  EXPECT_DOUBLE_EQ(best["open_rate"].get<double>(), 0.5);
  EXPECT_TRUE(best["engagement_rate"].is_null());
  EXPECT_DOUBLE_EQ(best["avg_open_rate"].get<double>(), 0.35);
  EXPECT_DOUBLE_EQ(best["avg_click_through_rate"].get<double>(), 0.05);
  EXPECT_EQ(notification_benchmark(json::array({rows[0]}))["label"], "new");
  EXPECT_TRUE(notification_benchmark(json::array()).is_null());
  EXPECT_EQ(round_metric(1.23456), 1.2346);
  EXPECT_TRUE(round_metric(nullptr).is_null());
}

TEST_F(StrategyContextTest, InsightsReadEndedCoveredSessionsAndNotifications) {
  summarized_stream("s1", "2024-05-09T12:00:00+00:00", "Tetris", 30);
  summarized_stream("s2", "2024-05-08T12:00:00+00:00", "Minecraft", 10);
  summarized_stream("s3", "2024-05-07T12:00:00+00:00", "Minecraft", 21, std::nullopt);
  // Not counted: still running, and ended in the future.
  test::insert_stream(db, {.id = "open", .started_at = utc_plus(kNow, -600)});
  test::StreamRow future = test::ended_stream("future", utc_plus(kNow, -600), 3600);
  test::insert_stream(db, future);
  test::insert_metric(db, {.stream_id = "future", .avg_viewers = 1000, .peak_viewers = 1000});
  notification("n1", 0.1, 0.3, "2024-05-09T11:00:00+00:00");
  db.commit();

  const json insights = existing_data_insights(db);
  EXPECT_EQ(insights["stream_count"], 3);
  EXPECT_EQ(insights["notification_count"], 1);
  EXPECT_EQ(insights["judgement_level"], "usable");
  EXPECT_DOUBLE_EQ(insights["baseline_avg_viewers"].get<double>(), 21.0);
  EXPECT_DOUBLE_EQ(insights["baseline_chat_count"].get<double>(), 40.0);
  EXPECT_EQ(insights["top_stream"]["id"], "s1");
  EXPECT_EQ(insights["best_category"]["category"], "Tetris");
  EXPECT_EQ(insights["best_hour_jst"]["hour"], 21);
  EXPECT_EQ(insights["notification_benchmark"]["label"], "text n1");
}

TEST_F(StrategyContextTest, ProposalHistoryShowsOnlyLearntEffects) {
  // A stream with an accepted, bound experiment and its measured outcome.
  test::insert_stream(db, test::ended_stream("st", "2024-05-09T12:00:00+00:00", 3600));
  store::sync_stream_sessions(db);
  auto proposal = [&](const std::string& id, const std::string& status, const std::string& created) {
    db.execute(
        "INSERT INTO proposals (id, proposal_date, target_stream_id, experiment_bound_at, experiment_binding_source,"
        " kind, title, status, ai_provider, source_type, source_name, experiment_json, created_at)"
        " VALUES (?1, '2024-05-09', ?2, ?3, ?4, 'topic', ?1, ?5, 'rules', 'auto', 'rules', ?6, ?7)",
        {id, status == "accepted" ? json("st") : json(nullptr),
         status == "accepted" ? json("2024-05-09T12:05:00+00:00") : json(nullptr),
         status == "accepted" ? json("auto_live") : json(nullptr), status,
         R"({"experiment_format": "prediction", "stream_title": "予想回", "viewer_question": "どっち?"})", created});
  };
  proposal("p_acc", "accepted", "2024-05-09T10:00:00+00:00");
  proposal("p_pending", "pending", "2024-05-09T09:00:00+00:00");
  proposal("p_super", "superseded", "2024-05-09T11:00:00+00:00");
  db.execute(
      "INSERT INTO decisions (id, proposal_id, status, reason_code, decided_at, source_type) VALUES"
      " ('d1', 'p_acc', 'accepted', 'try_it', '2024-05-09T12:01:00+00:00', 'dashboard'),"
      " ('d2', 'p_acc', 'partially_accepted', NULL, '2024-05-09T12:02:00+00:00', 'dashboard'),"
      " ('d3', 'p_pending', 'accepted', NULL, '2024-05-09T12:03:00+00:00', 'dashboard')");
  db.execute(
      "INSERT INTO outcomes (id, proposal_id, stream_id, effect, execution_status, effectiveness_score, recorded_at,"
      " source_type, calc_json) VALUES ('o1', 'p_acc', 'st', 'positive', 'fully_applied', 0.42,"
      " '2024-05-09T14:00:00+00:00', 'auto', '{\"evaluation\": {\"sample_count\": 4}}')");
  db.commit();

  json history = proposal_history(db);
  EXPECT_EQ(history["rejected"], json::array());
  ASSERT_EQ(history["adopted"].size(), 2u) << "one row per accepting decision of an accepted proposal";
  EXPECT_EQ(history["adopted"][0]["decision_at"], "2024-05-09T12:02:00+00:00");
  // No positive-weight learning note yet: the outcome does not join at all.
  EXPECT_TRUE(history["adopted"][1]["effect"].is_null());
  EXPECT_TRUE(history["adopted"][1]["effectiveness_score"].is_null());
  EXPECT_TRUE(history["adopted"][1]["stream_id"].is_null());

  db.execute(
      "INSERT INTO learning_notes (id, note_date, scope, note, source_outcome_id, weight, created_at)"
      " VALUES ('l1', '2024-05-09', 'outcome', 'n', 'o1', 1.0, '2024-05-09T14:00:00+00:00')");
  db.commit();
  history = proposal_history(db);
  const json& learnt = history["adopted"][1];
  EXPECT_EQ(learnt["reason_code"], "try_it");
  EXPECT_EQ(learnt["effect"], "positive");
  EXPECT_DOUBLE_EQ(learnt["effectiveness_score"].get<double>(), 0.42);
  EXPECT_EQ(learnt["stream_started_at"], "2024-05-09T12:00:00+00:00");

  // Bound after the 15-minute deadline: the binding is not verified, so nothing is learnt.
  db.execute("UPDATE proposals SET experiment_bound_at = '2024-05-09T12:30:00+00:00' WHERE id = 'p_acc'");
  db.commit();
  history = proposal_history(db);
  EXPECT_TRUE(history["adopted"][1]["effect"].is_null());
  EXPECT_TRUE(history["adopted"][1]["effectiveness_score"].is_null());
  EXPECT_EQ(history["adopted"][1]["execution_status"], "fully_applied");

  const json& generated = history["recent_generated"];
  ASSERT_EQ(generated.size(), 2u);
  EXPECT_EQ(generated[0]["id"], "p_super");
  EXPECT_EQ(generated[1]["experiment_format"], "prediction");
  EXPECT_EQ(generated[1]["viewer_question"], "どっち?");
  EXPECT_FALSE(generated[1].contains("experiment_json"));
}

TEST_F(StrategyContextTest, ContextHoldsItsKeysAndOnlyRelevantMissingData) {
  for (int i = 0; i < 25; ++i) {
    store::upsert_missing(db, "item_" + std::to_string(i), "why", "src", "failed", {.priority = "low"});
  }
  store::upsert_missing(db, "shorts_transcript_quality", "why", "local_media_tool", "failed", {.priority = "high"});
  store::upsert_missing(db, "youtube_account_identity", "why", "youtube", "failed", {.priority = "high"});
  store::upsert_missing(db, "strategy_high", "why", "x", "failed", {.priority = "high"});
  test::insert_stream(db, test::ended_stream("st", "2024-05-09T12:00:00+00:00", 3600));
  db.commit();

  const json context = build_strategy_context(db);
  std::set<std::string> keys;
  for (const auto& [key, value] : context.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"next_stream_context", "recent_streams", "stream_sessions",
                                         "existing_data_insights", "external_signal_summary", "interest_profile",
                                         "external_items", "trend_topics", "channel_snapshots", "watchlist_terms",
                                         "clips", "proposal_history", "missing_data"}));
  const json& missing = context["missing_data"];
  ASSERT_EQ(missing.size(), 20u);
  std::set<std::string> high;
  for (const json& item : missing) {
    EXPECT_NE(item["data_name"], "shorts_transcript_quality");
    EXPECT_NE(item["data_name"], "youtube_account_identity");
    if (item["priority"] == "high") high.insert(item["data_name"]);
  }
  EXPECT_EQ(high, (std::set<std::string>{"strategy_high", "go_live_notification_engagement"}));
  EXPECT_EQ(missing[0]["priority"], "high");

  // The rebuild ran and committed: the stream's session is visible to another connection.
  EXPECT_EQ(context["stream_sessions"].size(), 1u);
  EXPECT_EQ(context["recent_streams"][0]["id"], "st");
  EXPECT_TRUE(context["recent_streams"][0].contains("metric_points"));
  store::Db other = store.connect(true);
  EXPECT_EQ(other.query_value("SELECT COUNT(*) FROM stream_sessions").as_int(), 1);
  EXPECT_EQ(context["next_stream_context"]["source"], "session_history");
  EXPECT_TRUE(context["interest_profile"].is_object());
}

TEST_F(StrategyContextTest, TrendTopicsComeScoredFirstDecodedAndDisplayableOnly) {
  auto topic = [&](const std::string& id, std::optional<double> experiment, double fit, const std::string& seen,
                   const std::string& keywords) {
    db.execute(
        "INSERT INTO trend_topics (id, topic_name, category, keywords_json, first_seen_at, last_seen_at, source_count,"
        " channel_fit_score, experiment_score, source_availability_json, score_components_json)"
        " VALUES (?1, ?2, 'game_news', ?3, ?4, ?4, 2, ?5, ?6, '{\"x_trends\": {\"available\": true}}', 'not json')",
        {id, "星の記憶 " + id, keywords, seen, fit, experiment});
  };
  const std::string fresh = utc_plus(kNow, -3600);
  topic("a", 0.9, 0.8, fresh, "not json");
  topic("b", std::nullopt, 0.9, fresh, R"(["RPG"])");
  topic("c", 0.5, 0.8, fresh, R"({"not": "a list"})");
  topic("low_fit", 0.99, 0.1, fresh, "[]");
  topic("stale", 0.95, 0.9, utc_plus(kNow, -3 * 86400), "[]");
  db.commit();

  const json topics = recent_trend_topics(db);
  std::vector<std::string> ids;
  for (const json& t : topics) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(topics[0]["keywords"], json::array());
  EXPECT_EQ(topics[1]["keywords"], json::array());
  EXPECT_EQ(topics[2]["keywords"], json::array({"RPG"}));
  EXPECT_EQ(topics[0]["source_availability"]["x_trends"]["available"], true);
  EXPECT_EQ(topics[0]["score_components"], json::object());
  EXPECT_FALSE(topics[0].contains("keywords_json"));
  EXPECT_EQ(recent_trend_topics(db, 2).size(), 2u);
}

TEST_F(StrategyContextTest, RecentClipsKeepFreshOnesByViewsWithTheirCategoryName) {
  db.execute(
      "INSERT INTO twitch_games (game_id, name, fetched_at, source_type, source_name)"
      " VALUES ('33', 'Tetris', '2024-05-01', 'auto', 'twitch_top_games')");
  auto clip = [&](const std::string& id, std::optional<std::int64_t> views, const std::string& created) {
    db.execute(
        "INSERT INTO clips (id, platform, platform_clip_id, title, game_id, view_count, created_at, fetched_at,"
        " source_type, source_name) VALUES (?1, 'twitch', ?1, 'clip', '33', ?2, ?3, ?3, 'auto', 'twitch_clips')",
        {id, views, created});
  };
  clip("few", 3, utc_plus(kNow, -3600));
  clip("many", 300, utc_plus(kNow, -5 * 86400));
  clip("unviewed", std::nullopt, utc_plus(kNow, -60));
  clip("old", 9000, utc_plus(kNow, -8 * 86400));
  clip("day_old", 50, utc_plus(kNow, -30 * 3600));
  db.commit();

  const json week = recent_clips(db);
  std::vector<std::string> ids;
  for (const json& c : week) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"many", "day_old", "few", "unviewed"}));
  EXPECT_EQ(week[0]["game_name"], "Tetris");

  const json today = recent_clips(db, 10, 1);
  ASSERT_EQ(today.size(), 2u);
  EXPECT_EQ(today[0]["id"], "few");
  EXPECT_EQ(recent_clips(db, 1).size(), 1u);
}

}  // namespace
}  // namespace corvane::strategy
