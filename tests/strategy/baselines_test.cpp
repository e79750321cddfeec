/*
 * Exercises baseline, outcome and stream review calculations against a store created anew for each
 * fixture test. Helpers write stream, session, sample, collection-run and clip rows; the functions
 * under test then read them back, typically with the last argument false so that hand-written
 * session rows are not rebuilt. Figures flow from earlier streams into a baseline, from the target
 * stream into its actual values, and from both into a score and a verdict. Baselines are medians,
 * so expected values must be worked out that way and not as means. The clock has to be set before
 * anything asks whether a stream is over.
 */
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "corvane/strategy/baselines.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using store::Value;
using test::utc_plus;

// Streams last 3600 seconds in these tests, so one starting here ends at 21:00 UTC. Offsets in the
// tests below are seconds from this start.
constexpr const char* kStart = "2024-05-01T20:00:00+00:00";

std::string numbered(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

// Column values for one session row. A null figure is stored as SQL NULL, meaning unknown and not
// zero. Tests fill it with designated initialisers, which C++ requires in declaration order, so
// moving a field can stop callers compiling.
struct SessionFigures {
  std::string category = "Just Chatting";
  json avg_viewers = nullptr;
  json peak_viewers = nullptr;
  json chat_count = nullptr;
  json messages_per_minute = nullptr;
  std::string viewer_coverage = "full";
  std::string chat_coverage = "full";
  std::string first_15min_coverage = "none";
};

class BaselinesTest : public ::testing::Test {
 protected:
  // Declaration order matters here: the clock is built before the store and destroyed after it,
  // and the reference below can only bind once the store exists.
  platform::TestClock clock{0};
  test::FreshStore store;
  store::Db& db = store.db();

  void SetUp() override {
    // This time is later than every stream start built from kStart, the furthest being 20 days on
    // (21 May), so those streams have all ended.
    clock.set_wall_utc("2024-06-01T12:00:00");
    // The same id is written as broadcaster_id by the clip helper, so the test clips belong to the
    // configured channel.
    store::set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
  }

  // An ended own stream (one hour, `day` days after kStart) with its session row as
  // the rebuild would leave it; tests read with sync off so the row stays as given.
  std::string session(const std::string& id, int day, const SessionFigures& f) {
    // The day offset is turned into seconds as a double, so day 3 gives 259200 seconds after
    // kStart.
    const std::string started = utc_plus(kStart, day * 86400.0);
    test::StreamRow row = test::ended_stream(id, started, 3600);
    row.category = f.category;
    test::insert_stream(db, row);
    // Numbered placeholders let ?4 fill both started_at and updated_at. The empty raw_json object
    // carries no availability marks, so the coverage columns alone decide which figures of these
    // rows count.
    db.execute(
        "INSERT INTO stream_sessions (id, stream_id, title, category, started_at, ended_at, duration_seconds,"
        " avg_viewers, peak_viewers, chat_count, messages_per_minute, viewer_coverage_status, chat_coverage_status,"
        " first_15min_coverage_status, source_type, source_name, raw_json, updated_at)"
        " VALUES (?1, ?2, 'Stream title', ?3, ?4, ?5, 3600, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'auto', 'stream_sync', '{}', ?4)",
        {Value(store::new_id("session")), Value(id), Value(f.category), Value(started),
         Value(utc_plus(started, 3600)), Value(f.avg_viewers), Value(f.peak_viewers), Value(f.chat_count),
         Value(f.messages_per_minute), Value(f.viewer_coverage), Value(f.chat_coverage),
         Value(f.first_15min_coverage)});
    return started;
  }

  // Writes one live monitor sample. The game sits only inside raw_json under game_name, which is
  // why tests can later break or change it by updating that column alone.
  void live_sample(const std::string& stream_id, const std::string& at, const std::string& game) {
    db.execute(
        "INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, source_type, source_name, raw_json)"
        " VALUES (?1, ?2, ?3, 10, 'auto', 'twitch_live_monitor', ?4)",
        {Value(store::new_id("metric")), Value(stream_id), Value(at),
         Value(store::json_dumps({{"game_name", game}}))});
  }

  // Writes one collection run whose start and end are the same instant, since ?4 is bound to both.
  // The default time is an hour after a kStart stream ends. Runs left on the default tie on time,
  // so a test that depends on which run is latest must pass its own.
  void collection_run(const std::string& stream_id, const std::string& phase, const json& details,
                      const std::string& status = "ok", const std::string& started_at = "2024-05-01T22:00:00+00:00") {
    db.execute(
        "INSERT INTO stream_collection_runs (id, stream_id, phase, started_at, ended_at, status, source_name,"
        " details_json) VALUES (?1, ?2, ?3, ?4, ?4, ?5, 'auto_stream_reconciliation', ?6)",
        {Value(store::new_id("collection")), Value(stream_id), Value(phase), Value(started_at), Value(status),
         Value(store::json_dumps(details))});
  }

  // One id serves as both row id and platform clip id, and the creation time doubles as the fetch
  // time. Null views mean the count is unknown, which the clip totals treat differently from zero.
  void clip(const std::string& id, const std::string& created_at, json views, json video_id = nullptr) {
    db.execute(
        "INSERT INTO clips (id, platform, platform_clip_id, broadcaster_id, title, video_id, view_count, created_at,"
        " fetched_at, source_type, source_name) VALUES (?1, 'twitch', ?1, 'own-1', 'clip', ?2, ?3, ?4, ?4, 'auto',"
        " 'twitch_helix')",
        {Value(id), Value(video_id), Value(views), Value(created_at)});
  }
};

// Feeds hand-built rows straight to session_outcome_values. Partial viewer coverage yields the
// average only when the summary marks it available. Chat count and chat rate are judged
// separately: observed_only coverage with a mark keeps the count of 30 but still drops the rate.
TEST_F(BaselinesTest, SessionFiguresCountOnlyUnderTheirCoverage) {
  const struct {
    const char* name;
    std::string viewer, chat, first15;
    json availability;
    json expect_avg, expect_chat, expect_mpm, expect_f15_mpm;
  } cases[] = {
      {"viewer partial, summary marks avg", "partial", "full", "none", {{"avg_viewers", true}}, 50.0, 30, 0.5,
       nullptr},
      {"viewer partial, no mark", "partial", "full", "none", json::object(), nullptr, 30, 0.5, nullptr},
      {"chat summary keeps the rate", "full", "summary", "full", json::object(), 50.0, 30, 0.5, 2.0},
      {"chat observed only drops the rate even when marked", "full", "observed_only", "partial",
       {{"chat_count", true}}, 50.0, 30, nullptr, nullptr},
      {"unreadable coverage and no availability", "unknown", "none", "full", nullptr, nullptr, nullptr, nullptr,
       2.0},
  };
  for (const auto& c : cases) {
    // The first 15 minutes hold 30 messages, so full coverage gives 30 / 15 = 2.0 per minute. A
    // null availability in the case table stands for raw_json that cannot be parsed, which must
    // behave as if no mark were present.
    json row = {{"stream_id", "s1"}, {"avg_viewers", 50.0}, {"peak_viewers", 80.0}, {"chat_count", 30},
                {"unique_chatters", 9}, {"messages_per_minute", 0.5}, {"first_15min_chat_count", 30},
                {"first_15min_unique_chatters", 4}, {"viewer_coverage_status", c.viewer},
                {"chat_coverage_status", c.chat}, {"first_15min_coverage_status", c.first15},
                {"raw_json", c.availability.is_null() ? "not json"
                                                      : store::json_dumps({{"summary_metric_availability",
                                                                            c.availability}})}};
    const json out = session_outcome_values(db, row);
    EXPECT_EQ(out["avg_viewers"], c.expect_avg) << c.name;
    EXPECT_EQ(out["chat_count"], c.expect_chat) << c.name;
    EXPECT_EQ(out["messages_per_minute"], c.expect_mpm) << c.name;
    EXPECT_EQ(out["first_15min_messages_per_minute"], c.expect_f15_mpm) << c.name;
    EXPECT_EQ(out["first_15min_chat_count"].is_null(), c.first15 != "full") << c.name;
    // Keys must be present even when their value is null. Reading a missing key through a const
    // json object is not allowed, so callers rely on this as much as the lines above do.
    EXPECT_TRUE(out.contains("follower_delta") && out.contains("notification_click_through_rate")) << c.name;
  }
}

TEST_F(BaselinesTest, SameCategoryScopeWithTooFewSamplesDecidesNothing) {
  session("a", 0, {.avg_viewers = 100.0});
  session("b", 1, {.avg_viewers = 120.0});
  session("c", 2, {.category = "Minecraft", .avg_viewers = 10.0});
  session("target", 3, {.avg_viewers = 150.0});

  // Only a and b share the target's category, giving a median of (100 + 120) / 2 = 110. The target
  // has no live samples, so its context rests on the declared category alone.
  const json baseline = baseline_for_stream(db, "target", false);
  EXPECT_EQ(baseline["baseline_scope"], "same_category");
  EXPECT_EQ(baseline["baseline_category"], "Just Chatting");
  EXPECT_EQ(baseline["target_category_context"], "declared_only");
  EXPECT_EQ(baseline["avg_viewers"], 110.0);
  EXPECT_EQ(baseline["sample_count"], 2);
  EXPECT_EQ(baseline["metric_sample_counts"]["avg_viewers"], 2);

  const json actual = actual_for_stream(db, "target", false);
  const json evaluation = outcome_effectiveness(actual, baseline, json::array({"avg_viewers"}));
  // Two samples are too few to pick a deciding metric, so the top-level metric is null and its
  // count 0, while three are enough in the imported-figures test. The individual result is still
  // reported: (150 - 110) / 110 = 0.3636.
  EXPECT_TRUE(evaluation["metric"].is_null());
  EXPECT_EQ(evaluation["sample_count"], 0);
  EXPECT_EQ(evaluation["requested_metrics"], json::array({"avg_viewers"}));
  ASSERT_EQ(evaluation["metric_results"].size(), 1u);
  EXPECT_EQ(evaluation["metric_results"][0]["score"], 0.3636);
  EXPECT_EQ(evaluation["metric_results"][0]["sample_count"], 2);

  // A later session is not a baseline of an earlier one; no category means all of them.
  const json all = session_baseline(db, "b", std::nullopt);
  EXPECT_EQ(all["baseline_scope"], "all_categories");
  EXPECT_TRUE(all["baseline_category"].is_null());
  // Only a started before b, so one session remains although four exist.
  EXPECT_EQ(all["sample_count"], 1);
}

TEST_F(BaselinesTest, CategoryBaselineSkipsSessionsSeenInAnotherGameAndFallsBackToAll) {
  // Names are compared without regard to case or outer spaces, so " minecraft " in the next row
  // declares the same category. That session is left out only because its sample shows another
  // game.
  session("a", 0, {.category = "Minecraft", .avg_viewers = 100.0});
  session("b", 1, {.category = " minecraft ", .avg_viewers = 50.0});
  live_sample("b", utc_plus(kStart, 86400 + 60), "Just Chatting");
  // A sample row whose raw_json is not JSON excludes nothing and fails nothing.
  live_sample("a", utc_plus(kStart, 60), "Minecraft");
  db.execute("UPDATE stream_metrics SET raw_json = '{broken' WHERE stream_id = 'a'");
  session("c", 2, {.category = "Other", .avg_viewers = 10.0});
  // Games on either side of the category exclude; none, or the same one spelt
  // otherwise, do not.
  session("d", 3, {.category = "Minecraft", .avg_viewers = 20.0});
  live_sample("d", utc_plus(kStart, 3 * 86400 + 60), "Zelda");
  session("e", 4, {.category = "Minecraft", .avg_viewers = 30.0});
  live_sample("e", utc_plus(kStart, 4 * 86400 + 60), "");
  session("f", 5, {.category = "Minecraft", .avg_viewers = 40.0});
  live_sample("f", utc_plus(kStart, 5 * 86400 + 60), " MINECRAFT ");

  // With no stream id there is no start to cut off at, so all sessions are candidates. a, e and f
  // remain with 100, 30 and 40; the median is 40, where a mean would be about 56.7.
  json same = session_baseline(db, std::nullopt, std::string("MINECRAFT"));
  EXPECT_EQ(same["baseline_scope"], "same_category");
  EXPECT_EQ(same["sample_count"], 3);
  EXPECT_EQ(same["avg_viewers"], 40.0);

  // No session is in Chess, so the scope widens to all six, including b and d, whose samples
  // disagree with their category. Sorted, the values are 10, 20, 30, 40, 50 and 100, and the
  // median is (30 + 40) / 2 = 35.
  json none = session_baseline(db, std::nullopt, std::string("Chess"));
  EXPECT_EQ(none["baseline_scope"], "all_categories");
  EXPECT_EQ(none["sample_count"], 6);
  EXPECT_EQ(none["avg_viewers"], 35.0);
}

// The games of each stream's live samples come from counts the store keeps; with
// their triggers gone the samples themselves are read. Both decide alike, also
// after samples change or go.
TEST_F(BaselinesTest, KeptSampleGamesDecideAsReadingTheSamples) {
  // All six sessions declare Just Chatting, so the samples written below are what decides whether
  // each one stays in the baseline.
  for (int n = 0; n < 6; ++n) session(numbered("s", n), n, {.avg_viewers = 100.0 + n});
  session("target", 9, {.avg_viewers = 150.0});
  live_sample("s0", utc_plus(kStart, 60), " just chatting");
  live_sample("s1", utc_plus(kStart, 86400 + 60), "Minecraft");
  live_sample("s2", utc_plus(kStart, 2 * 86400 + 60), "");
  live_sample("s3", utc_plus(kStart, 3 * 86400 + 60), "Chess");
  live_sample("s4", utc_plus(kStart, 4 * 86400 + 60), "Chess");
  // s3 and s4 both start with a Chess sample that would exclude them. Making one unreadable and
  // changing the other to the declared category must bring both back, which requires the kept
  // counts to follow updates.
  db.execute("UPDATE stream_metrics SET raw_json = 'not json' WHERE stream_id = 's3'");
  db.execute("UPDATE stream_metrics SET raw_json = ? WHERE stream_id = 's4'",
             {Value(store::json_dumps({{"game_name", "JUST CHATTING"}}))});
  // Inserting and then deleting a foreign game checks that the kept counts also go down. A count
  // left behind would exclude s5.
  live_sample("s5", utc_plus(kStart, 5 * 86400 + 60), "Apex");
  db.execute("DELETE FROM stream_metrics WHERE stream_id = 's5'");
  db.commit();

  const json kept = baseline_for_stream(db, "target", false);
  EXPECT_EQ(kept["baseline_scope"], "same_category");
  // Only s1 drops out, for its Minecraft sample, leaving five of six.
  EXPECT_EQ(kept["sample_count"], 5) << kept.dump();
  // All three triggers have to go for the samples themselves to be read. The whole result is then
  // compared, not just the count, so a difference in any figure or label shows up.
  for (const char* event : {"insert", "delete", "update"}) {
    db.exec_script(std::string("DROP TRIGGER row_tally_live_sample_games_").append(event));
  }
  EXPECT_EQ(baseline_for_stream(db, "target", false), kept);
}

// Checks how observed games and a declared category combine. Two distinct games give a mixed
// status, and one game that differs from the declared category gives a mismatch; neither has an
// effective category. When they agree, the result is spelt Minecraft even though minecraft was
// declared.
TEST_F(BaselinesTest, CategoryContextProfiles) {
  test::insert_stream(db, test::ended_stream("mixed", kStart, 3600));
  live_sample("mixed", utc_plus(kStart, 60), "Minecraft");
  live_sample("mixed", utc_plus(kStart, 120), "Just  Chatting ");
  live_sample("mixed", utc_plus(kStart, 180), "MINECRAFT");
  test::insert_stream(db, test::ended_stream("single", kStart, 3600));
  live_sample("single", utc_plus(kStart, 60), "Minecraft");
  test::insert_stream(db, test::ended_stream("plain", kStart, 3600));

  // An absent declared category and a blank one are different inputs. For the stream without
  // samples, absent falls back to the category on the stream row, while blank overrides it and
  // leaves nothing to use.
  const struct {
    const char* stream;
    std::optional<std::string> declared;
    const char* status;
    json effective;
  } cases[] = {
      {"mixed", std::nullopt, "mixed_categories", nullptr},
      {"single", std::string("Chess"), "category_mismatch", nullptr},
      {"single", std::string("minecraft"), "single_category", "Minecraft"},
      {"plain", std::nullopt, "declared_only", "Just Chatting"},
      {"plain", std::string("  "), "unobserved", nullptr},
  };
  for (const auto& c : cases) {
    const json profile = stream_category_context_profile(db, std::string(c.stream), c.declared);
    EXPECT_EQ(profile["status"], c.status) << c.stream;
    EXPECT_EQ(profile["effective_category"], c.effective) << c.stream;
  }
  // Case variants merge and repeated inner spaces collapse, so three samples become two names. The
  // comparison is order sensitive: Just Chatting comes first although it was sampled later and
  // less often.
  EXPECT_EQ(stream_category_context_profile(db, std::string("mixed"), std::nullopt)["observed_categories"],
            json::array({"Just Chatting", "Minecraft"}));
}

// These streams get metric rows but no session rows, so the baseline has to come from the imported
// figures.
TEST_F(BaselinesTest, ImportedFiguresStandInWhenNoSessionHasOne) {
  for (int i = 0; i < 3; ++i) {
    std::string id = "old";
    id += std::to_string(i);
    test::insert_stream(db, test::ended_stream(id, utc_plus(kStart, i * 86400.0), 3600));
    // Each old stream has two metric rows. The manual override wins for the peak, but it has no
    // average, so the average still comes from this row: precedence is decided per metric, not per
    // row.
    test::insert_metric(db, {.stream_id = id, .avg_viewers = 10.0 * (i + 1), .peak_viewers = 50});
    test::insert_metric(db, {.stream_id = id, .source_name = "manual_override", .peak_viewers = 60 + i});
  }
  test::insert_stream(db, test::ended_stream("target", utc_plus(kStart, 5 * 86400.0), 3600));
  // Two rows from the same source are combined instead of one replacing the other: 30 and 50
  // become 40, and chat counts 10 and 20 become 15.
  test::insert_metric(db, {.stream_id = "target", .avg_viewers = 30.0, .chat_count = 10});
  test::insert_metric(db, {.stream_id = "target", .avg_viewers = 50.0, .chat_count = 20});

  const json baseline = baseline_for_stream(db, "target", false);
  EXPECT_EQ(baseline["baseline_scope"], "same_category");
  // Counts streams, not metric rows. The medians are 20 from averages 10, 20 and 30, and 61 from
  // override peaks 60, 61 and 62.
  EXPECT_EQ(baseline["sample_count"], 3);
  EXPECT_EQ(baseline["avg_viewers"], 20.0);
  EXPECT_EQ(baseline["peak_viewers"], 61.0);
  EXPECT_TRUE(baseline["messages_per_minute"].is_null());

  const json actual = actual_for_stream(db, "target", false);
  EXPECT_EQ(actual["avg_viewers"], 40.0);
  EXPECT_EQ(actual["chat_count"], 15.0);
  EXPECT_EQ(actual["chat_rate"], 15.0);
  const json evaluation = outcome_effectiveness(actual, baseline);
  EXPECT_EQ(evaluation["metric"], "avg_viewers");
  // The target's 40 against the baseline's 20 gives (40 - 20) / 20 = 1.0, and three samples are
  // enough for the metric to decide.
  EXPECT_EQ(evaluation["score"], 1.0);

  // A target without a start has no imported baseline at all.
  test::StreamRow undated = test::ended_stream("undated", kStart, 3600);
  undated.started_at = std::nullopt;
  test::insert_stream(db, undated);
  const json empty = metric_baseline(db, std::string("undated"), std::nullopt);
  EXPECT_EQ(empty["sample_count"], 0);
  EXPECT_FALSE(empty.contains("baseline_scope"));
}

TEST(Effectiveness, ScoresAndMetricNames) {
  // The score is the relative change from the baseline, rounded to four decimals: (120 - 100) /
  // 100 = 0.2, and (1 - 3) / 3 = -0.6667 below. A zero baseline or a null input gives null, not
  // zero.
  EXPECT_EQ(effectiveness(120, 100), 0.2);
  EXPECT_TRUE(effectiveness(120, 0).is_null());
  EXPECT_TRUE(effectiveness(nullptr, 100).is_null());
  EXPECT_EQ(effectiveness(1, 3), -0.6667);
  // Names are trimmed and lowercased, aliases are mapped to their full metric names, and repeats
  // collapse to the first occurrence. Unknown names and non-string entries such as 7 are dropped
  // without an error.
  EXPECT_EQ(normalize_outcome_metrics(json::array({"chat_rate", " ENGAGEMENT_RATE", "chat_rate", "bogus", 7})),
            (std::vector<std::string>{"messages_per_minute", "notification_engagement_rate"}));

  // Named metrics alone decide, even when another metric would qualify.
  json counts = json::object();
  // Gives every metric enough samples, so the outcomes below depend on the requested names and the
  // available values, not on the sample minimum.
  for (auto metric : OUTCOME_METRIC_PRIORITY) counts[std::string(metric)] = 5;
  const json baseline = {{"avg_viewers", 100}, {"peak_viewers", 200}, {"metric_sample_counts", counts}};
  const json actual = {{"avg_viewers", 110}, {"peak_viewers", 100}};
  EXPECT_TRUE(outcome_effectiveness(actual, baseline, json::array({"chat_count"}))["metric"].is_null());
  // The order of the request beats the built-in priority, so peak_viewers decides with (100 - 200)
  // / 200 = -0.5. Only that result is listed, although avg_viewers would qualify too. A null
  // request, as in the last check, goes back to the priority order, where avg_viewers comes before
  // peak_viewers.
  const json chosen = outcome_effectiveness(actual, baseline, json::array({"PEAK_VIEWERS", "avg_viewers"}));
  EXPECT_EQ(chosen["metric"], "peak_viewers");
  EXPECT_EQ(chosen["score"], -0.5);
  EXPECT_EQ(chosen["metric_results"].size(), 1u);
  EXPECT_EQ(outcome_effectiveness(actual, baseline, nullptr)["metric"], "avg_viewers");
}

TEST_F(BaselinesTest, ClipsCountOnlyAfterAnObservedClipCollection) {
  session("s1", 0, {});
  const std::string start = kStart;
  // Runs the query anew on each call, so the same helper shows the state before and after each
  // added row.
  auto clips_of = [&] {
    const json aux = stream_auxiliary_metrics(db, "s1");
    return std::pair(aux["clip_count"], aux["clip_views"]);
  };
  EXPECT_EQ(clips_of(), std::pair(json(nullptr), json(nullptr)));
  // Neither of these runs counts as an observation: in the first the clips step failed, and in the
  // second the step succeeded but the run itself was invalidated. Clip figures therefore stay
  // null, meaning not known.
  collection_run("s1", "end", {{"steps", {{"clips", {{"status", "error"}}}}}});
  collection_run("s1", "retry", {{"steps", {{"clips", {{"status", "ok"}}}}}}, "invalidated_live_resume");
  EXPECT_EQ(clips_of(), std::pair(json(nullptr), json(nullptr)));
  // A pending run counts as long as its clips step is ok. With no clips stored, the answer changes
  // from unknown to a real zero.
  collection_run("s1", "retry", {{"steps", {{"clips", {{"status", "ok"}}}}}}, "pending");
  EXPECT_EQ(clips_of(), std::pair(json(0), json(0)));

  test::insert_video(db, {.id = "v-row", .local_stream_id = "s1"});
  // Sets the platform video id apart from the row id, so c1 is linked through video_id and not
  // through the primary key.
  db.execute("UPDATE twitch_videos SET video_id = 'v1' WHERE id = 'v-row'");
  clip("c1", utc_plus(start, 100), 5, "v1");
  clip("c2", utc_plus(start, 200), 7);
  // Lies within the stream's hour and carries a video id no stored video has, yet still counts by
  // its creation time. Its null views are what make the total below unknown.
  clip("c3", utc_plus(start, 300), nullptr, "unlinked-video");
  clip("outside", utc_plus(start, 7200), 9);
  // Three clips fall within the stream, while the fourth comes an hour after its end. The view
  // total is null because one clip's views are missing; a partial sum would look complete.
  EXPECT_EQ(clips_of(), std::pair(json(3), json(nullptr)));
  // The summary does give the partial sum of 5 + 7 = 12, together with how many clips it covers (2
  // of 3), so a reader can tell it is incomplete. Blank stream ids are skipped.
  EXPECT_EQ(stream_clip_metric_summaries(db, {"s1", " "})["s1"],
            (json{{"clip_count", 3}, {"clip_view_count", 2}, {"clip_views", 12}}));
  EXPECT_EQ(stream_clip_metric_summaries(db, {" "}), json::object());
}

TEST_F(BaselinesTest, ClipInsideTwoOverlappingSessionsCountsForNeither) {
  session("a", 0, {});
  // Stream a runs from 0 to 3600 seconds and b from 1800 to 5400, so they overlap between 1800 and
  // 3600. No session row is written by hand for b; the sync below has to supply it.
  test::insert_stream(db, test::ended_stream("b", utc_plus(kStart, 1800), 3600));
  store::sync_stream_sessions(db);
  // At 2000 seconds this clip fits both streams and is given to neither, while the next one at 600
  // fits only a. A stream left without clips is missing from the result instead of appearing with
  // zero.
  clip("c1", utc_plus(kStart, 2000), 4);
  clip("c2", utc_plus(kStart, 600), 4);
  const json summaries = stream_clip_metric_summaries(db, {"a", "b"});
  EXPECT_EQ(summaries["a"]["clip_count"], 1);
  EXPECT_FALSE(summaries.contains("b"));
}

TEST_F(BaselinesTest, FollowerChangeFromBoundaryCheckpoints) {
  test::insert_stream(db, test::ended_stream("s1", kStart, 3600));
  const std::string end = utc_plus(kStart, 3600);
  // Runs start a minute apart in the order written, so the latest end-side run is
  // well defined; `earlier` places a run before all others.
  int runs = 0;
  // Takes the count as json so that text counts can be tried too. The run counter advances only
  // for runs not marked earlier; an earlier run is placed at 21:00, an hour before the first of
  // the others.
  auto checkpoint = [&](const std::string& phase, json count, const std::string& at, bool earlier = false) {
    collection_run("s1", phase,
                   {{"steps", {{"followers", {{"status", "ok"}}}}},
                    {"follower_checkpoint", {{"count", count}, {"captured_at", at}}}},
                   "ok", utc_plus("2024-05-01T22:00:00+00:00", earlier ? -3600.0 : 60.0 * runs++));
  };
  checkpoint("end", 1040, utc_plus(end, 280));
  // Taken 400 seconds before the start, this is too far away to serve as the opening count, so
  // there is no delta even though a usable end count exists.
  checkpoint("start", 900, utc_plus(kStart, -400));
  EXPECT_TRUE(collection_follower_delta(db, "s1").is_null());
  checkpoint("start", 1000, utc_plus(kStart, -200));
  // This run is written later but its checkpoint lies further from the start than the 1000 above.
  // The expected 40 is 1040 - 1000, so closeness to the start decides on that side, not run order;
  // taking 990 would give 50.
  checkpoint("start", 990, utc_plus(kStart, -250));
  // Belongs to an older run, so the 1040 from the later one stays the closing count. Using this
  // one would give 100.
  checkpoint("retry", "1100", utc_plus(end, 299), /*earlier=*/true);
  EXPECT_EQ(collection_follower_delta(db, "s1"), 40);
  EXPECT_EQ(stream_auxiliary_metrics(db, "s1")["follower_delta"], 40);
  // The same rows gave 40 just above, so the third argument of -5 alone is what removes the
  // result.
  EXPECT_TRUE(collection_follower_delta(db, "s1", -5).is_null());

  // A dashboard follower figure takes precedence over the checkpoints.
  test::insert_metric(db, {.stream_id = "s1"});
  // The stored follower_count of 12 is reported as the change itself; nothing is subtracted from
  // it.
  db.execute("UPDATE stream_metrics SET follower_count = 12 WHERE source_name = 'creator_dashboard_csv'");
  EXPECT_EQ(stream_auxiliary_metrics(db, "s1")["follower_delta"], 12);
}

TEST_F(BaselinesTest, ReviewOfTheLatestStream) {
  // An empty store has no completed stream, and the result is null rather than an object with
  // empty fields.
  EXPECT_TRUE(latest_completed_stream_review(db, false).is_null());
  for (int i = 0; i < 6; ++i) {
    session(numbered("old", i), i, {.peak_viewers = 100.0, .chat_coverage = "none"});
  }
  session("target", 7, {.peak_viewers = 85.0, .chat_coverage = "observed_only"});
  // Stored in its own column, this count is reported under observed_chat_metrics but does not
  // enter the comparison, so actual_metric_count stays at 1.
  db.execute("UPDATE stream_sessions SET observed_chat_count = 12 WHERE stream_id = 'target'");
  // Not over yet by the clock: not reviewed.
  test::StreamRow future = test::ended_stream("future", "2024-06-01T11:30:00+00:00", 3600);
  test::insert_stream(db, future);
  // Limited to this one stream so that the figures written by hand for the others are left alone.
  store::sync_stream_sessions(db, std::vector<std::string>{"future"});

  const json review = latest_completed_stream_review(db, false);
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(review["stream_id"], "target");
  EXPECT_EQ(review["verdict"], "below_baseline");
  EXPECT_EQ(review["confidence"], "medium");
  EXPECT_EQ(review["comparison_metric"], "peak_viewers");
  // (85 - 100) / 100 = -0.15, far enough down for below_baseline. Six earlier sessions give medium
  // confidence.
  EXPECT_EQ(review["comparison_score"], -0.15);
  EXPECT_EQ(review["baseline_sample_count"], 6);
  EXPECT_EQ(review["actual_metric_count"], 1);
  EXPECT_EQ(review["data_quality"], "low");
  EXPECT_EQ(review["metric_results"].size(), 1u);
  EXPECT_EQ(review["observed_chat_metrics"]["chat_count"], 12);
  EXPECT_EQ(review["observed_chat_metrics"]["coverage_status"], "observed_only");
  EXPECT_EQ(review["learning_status"], "descriptive_only");
  EXPECT_EQ(review["interpretation_warnings"], json::array());

  // Samples in two games: the baseline spans all categories and the review warns.
  live_sample("target", utc_plus(kStart, 7 * 86400 + 60), "Minecraft");
  live_sample("target", utc_plus(kStart, 7 * 86400 + 120), "Chess");
  const json mixed = latest_completed_stream_review(db, false);
  EXPECT_EQ(mixed["target_category_context"], "mixed_categories");
  EXPECT_EQ(mixed["baseline_scope"], "all_categories");
  EXPECT_EQ(mixed["interpretation_warnings"], json::array({"mixed_category_stream"}));
}

// With a baseline peak of 100, a change of exactly 10 percent either way is still similar; 111 and
// 89 are the first whole values beyond it. Confidence follows the sample count alone: 3 and 4 are
// low, 5 is medium and 8 is high.
TEST_F(BaselinesTest, ReviewVerdictThresholds) {
  const struct {
    double peak;
    int samples;
    const char* verdict;
    const char* confidence;
  } cases[] = {{111, 8, "above_baseline", "high"}, {110, 3, "similar", "low"}, {90, 5, "similar", "medium"},
               {89, 4, "below_baseline", "low"}};
  for (const auto& c : cases) {
    // The cases reuse the same ids, and sessions left from a larger case would raise the next
    // sample count, so both tables are emptied each time.
    db.execute("DELETE FROM stream_sessions");
    db.execute("DELETE FROM streams");
    for (int i = 0; i < c.samples; ++i) {
      session(numbered("old", i), i, {.peak_viewers = 100.0});
    }
    // Day 20 puts the target after every earlier session, which makes it the latest stream and all
    // the others its baseline.
    session("target", 20, {.peak_viewers = c.peak});
    const json review = latest_completed_stream_review(db, false);
    EXPECT_EQ(review["verdict"], c.verdict) << c.peak;
    EXPECT_EQ(review["confidence"], c.confidence) << c.peak;
  }
}

}  // namespace
}  // namespace corvane::strategy
