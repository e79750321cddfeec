/*
 * Pins the wording of the daily report, first in pieces and then as a whole. The DailySections
 * tests pass hand-built JSON to the section and formatting functions and need no store, so they
 * can compare exact lines. The DailyReportTest cases run daily_report on a store and search the
 * finished Markdown for blocks that include the headings, which makes them sensitive to blank
 * lines as well as to words.
 */
#include "corvane/reports/daily_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/settings.h"
#include "support/own_channel_store.h"
#include "support/stream_rows.h"

namespace corvane::reports {
namespace {

using nlohmann::json;
using store::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(DailySections, ProposalsOfOneKindTitleAndStatusStandOnce) {
  // The first two match once case, outer blanks and repeated inner blanks are ignored. The third
  // differs in status alone, which is enough to keep it.
  const json proposals = {
      {{"id", "p_new"}, {"kind", "topic"}, {"title", "Night  Talk "}, {"status", "pending"}},
      {{"id", "p_old"}, {"kind", " Topic"}, {"title", "night talk"}, {"status", "Pending"}},
      {{"id", "p_other"}, {"kind", "topic"}, {"title", "night talk"}, {"status", "accepted"}},
  };
  const json kept = dedupe_proposals(proposals);
  ASSERT_EQ(kept.size(), 2u);
  // The first of a group survives, so the caller's order decides which id is shown.
  EXPECT_EQ(kept[0]["id"], "p_new");
  EXPECT_EQ(kept[1]["id"], "p_other");
}

// One proposal reads the same in the experiment loop and in the proposal list.
TEST(DailySections, ScoresAndConfidenceShowTwoDecimalsInEverySection) {
  // The score 0.7345 has more digits than the report shows, so it must come out as 0.73 below.
  const json proposal = {{"id", "p1"}, {"kind", "title"}, {"status", "pending"}, {"title", "Night talk"},
                         {"confidence", 0.55}, {"ranking_score", 0.7345}, {"ranking_priority", "high"}};
  const json status = {{"counts", {{"pending_recommendations", 1}, {"active_experiments", 0}}},
                       {"pending_recommendations", json::array({proposal})}};
  // Contains is used because the section has other lines as well. The two sections label the same
  // figure differently, confidence here and conf in the proposal list, but must print the same
  // digits.
  EXPECT_THAT(section_experiment_loop(status),
              ::testing::Contains("- recommended start: `p1` Night talk priority=high material_score=0.73 "
                                  "confidence=0.55"));
  EXPECT_EQ(section_proposals(json::array({proposal}))[0], "- `p1` [title/pending] Night talk conf=0.55");
}

TEST(DailySections, NotificationSentFallsBackToTheFollowersWithNotificationsOn) {
  // The first row has no sent count, so 120 fills both sent and notification_enabled. The second
  // has neither a title nor sent_at: its text stands in as the title, captured_at as the time, and
  // the separate text line is dropped because it would say the same again.
  const json rows = {{{"stream_title", "Night talk"},
                      {"notification_text", "Live now!"},
                      {"sent_at", "2024-05-09T11:00:00Z"},
                      {"followers_notifications_on", 120},
                      {"open_rate", 0.25}},
                     {{"notification_text", "Going live"}, {"captured_at", "2024-05-08T00:00:00Z"}}};
  EXPECT_THAT(section_notifications(rows),
              ElementsAre("- 2024-05-09T11:00:00Z: Night talk (sent=120 open_rate=25.0% notification_enabled=120)",
                          "  - text: Live now!", "- 2024-05-08T00:00:00Z: Going live (no metrics)"));
}

TEST(DailySections, ObservedFirstFifteenMinuteChatShowsItsCoverage) {
  // Of these values only partial is shown as it is. The others, null among them, read
  // coverage_unverified, so a chat count is not taken for a complete one.
  const struct {
    json coverage;
    const char* shown;
  } cases[] = {{"partial", "partial"}, {"observed_only", "coverage_unverified"}, {nullptr, "coverage_unverified"},
               {"none", "coverage_unverified"}};
  for (const auto& c : cases) {
    // Both viewer figures are present and the measured average wins: the line shows avg=12 and
    // leaves out the sampled 9.5.
    const json session = {{"session_date", "2024-05-01"}, {"title", "Talk"},           {"category", "Just Chatting"},
                          {"avg_viewers", 12.0},          {"sampled_viewer_mean", 9.5}, {"observed_first_15min_chat_count", 7},
                          {"first_15min_coverage_status", c.coverage}};
    EXPECT_THAT(section_stream_sessions(json::array({session})),
                ElementsAre(std::string("- 2024-05-01: Talk [Just Chatting] (avg=12 observed_first15_chat=7[") + c.shown +
                            "])"));
  }
  // With no measured average the sampled one is shown under its own label, with its coverage
  // marked unknown. 3725 seconds are 1 hour, 2 minutes and 5 seconds; the seconds are dropped and
  // the minutes padded to two digits.
  const json bare = {{"started_at", "2024-05-01T20:00:00Z"}, {"sampled_viewer_mean", 9.5}, {"duration_seconds", 3725}};
  EXPECT_THAT(section_streams(json::array({bare})),
              ElementsAre("- 2024-05-01T20:00:00Z: untitled [unknown] (observed_sample_avg=9.5[unknown] duration=1h02m)"));
}

TEST(DailySections, ExternalItemFragmentsBySource) {
  // Each fragment starts with a blank so it can be appended to a line as it is, and an empty
  // string adds nothing. Source names match regardless of case, and the category is trimmed. For
  // top games the rank:3 tag supplies the figure and the score 5 is ignored. A relevance of 0.75
  // is shown with one decimal as 0.8, and a null score gives no metric.
  const struct {
    json item;
    const char* role;
    const char* metric;
  } cases[] = {
      {{{"source_name", "twitch_streams"}, {"category", " Apex "}, {"score", 120}},
       " role=other_channel_market_context category=Apex not_title_template=true", " live_viewers=120"},
      {{{"source_name", "Twitch_Top_Games"}, {"score", 5}, {"tags", {"hot", "rank:3"}}}, " role=category_demand_signal",
       " category_rank=3"},
      {{{"source_name", "rss:4gamer"}, {"score", 0.75}}, " role=news_context", " source_relevance=0.8"},
      {{{"source_name", "import:external_csv"}, {"score", nullptr}}, "", ""},
      {{{"source_name", "manual"}, {"score", 3}}, "", " source_metric=3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_external_source_role(c.item), c.role);
    EXPECT_EQ(format_external_source_metric(c.item), c.metric);
  }
}

class DailyReportTest : public test::OwnChannelStoreTest {};

TEST_F(DailyReportTest, FreshStoreGivesTheFixedSentences) {
  const std::string text = daily_report(db, "2024-05-10");
  EXPECT_TRUE(text.starts_with("# Corvane Daily Report 2024-05-10\n\n## Existing Data Judgement\n\n- judgement=none"))
      << text;
  // Each block is searched for on its own, so this list does not fix the order of the sections.
  // Most entries end with the blank line after the sentence, which proves that nothing else was
  // printed in that section.
  for (const char* expected : {
           "## Latest Completed Stream Observation\n\nNo ended own-channel stream is available.\n\n",
           "- main blocker: Too few metric-ready stream_sessions for reliable learning.\n",
           "## External Trend Coverage\n\nNo external trend coverage yet.\n\n",
           "## Fresh External Evidence (Not Recommendations)\n\nNo fresh, content-bearing external evidence passed the"
           " display gate.\n\n",
           "## Detected Topics\n\nNo channel-fit topic candidate passed today's quality gate.\n\n",
           "## Twitch Channel Snapshots\n\nNo Twitch channel snapshots are stored yet.\n\n",
           "## Stream Sessions\n\nNo stream sessions are synced yet.\n\n",
           "## Recent Stream Performance\n\nNo stream performance rows are stored yet.\n\n",
           "## Recent Twitch Clips\n\nNo Twitch clips are stored yet.\n\n",
           "## Go-Live Notification Performance\n\nNo go-live notification analytics are stored yet.\n\n",
           "## Proposals\n\nNo proposals for this date.\n\n",
           "## Recent Outcomes\n\nNo safely linked experiment outcomes yet.\n\n",
           "- notifications: not imported\n",
           "## Experiment Loop\n\n- pending recommendations: 0\n- active experiments: 0\n- recommended start: none\n",
       }) {
    EXPECT_THAT(text, HasSubstr(expected));
  }
  // The text stops after via, so the source named there may change without breaking this test.
  EXPECT_THAT(text, HasSubstr("## Missing Data Registry\n\n- [high] go_live_notification_engagement via "));
}

TEST_F(DailyReportTest, OnlySafelyMeasuredOutcomesAreListed) {
  const std::string start = "2024-05-08T20:00:00+00:00";
  // All three streams run from 20:00 to 21:00. o_early is recorded at 20:30, before its stream
  // ends, and o_quarantined is recorded late enough but has a quarantine note, so only o_ok
  // qualifies.
  const struct {
    const char* id;
    const char* recorded;
    bool quarantined;
  } cases[] = {{"o_ok", "2024-05-08T23:00:00+00:00", false},
               {"o_early", "2024-05-08T20:30:00+00:00", false},
               {"o_quarantined", "2024-05-08T23:30:00+00:00", true}};
  for (const auto& c : cases) {
    const std::string stream = std::string("s_") + c.id;
    test::StreamRow row = test::ended_stream(stream, start, 3600);
    row.source_name = "twitch_live_monitor";
    test::insert_stream(db, row);
    db.execute(
        "INSERT INTO stream_sessions (id, stream_id, started_at, source_type, source_name, updated_at)"
        " VALUES (?1, ?1, ?2, 'derived', 'x', ?2)",
        {Value(stream), Value(start)});
    const std::string proposal = std::string("p_") + c.id;
    db.execute(
        "INSERT INTO proposals (id, proposal_date, target_stream_id, kind, title, status, ai_provider, source_type,"
        " source_name, created_at) VALUES (?1, '2024-05-08', ?2, 'experiment', 'Try it', 'accepted', 'rules', 'auto',"
        " 'rules', '2024-05-08T10:00:00+00:00')",
        {Value(proposal), Value(stream)});
    // execution_status is left out on purpose of the expected text: the report then prints
    // execution=unknown and adds a line with the confirm command.
    db.execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, effectiveness_score, recorded_at, source_type)"
        " VALUES (?1, ?2, ?3, 'positive', 0.2, ?4, 'auto')",
        {Value(c.id), Value(proposal), Value(stream), Value(c.recorded)});
    // The note is tied to its outcome through source_outcome_id. Its fixed id n1 serves one
    // quarantined case; a second would need an id of its own.
    if (c.quarantined) {
      db.execute(
          "INSERT INTO learning_notes (id, note_date, scope, note, source_outcome_id, weight, created_at)"
          " VALUES ('n1', '2024-05-08', 'quarantined_execution', 'x', ?1, 0, '2024-05-09T00:00:00+00:00')",
          {Value(c.id)});
    }
  }
  const std::string text = daily_report(db, "2024-05-10", false);
  // The expected text runs from one heading to the next, so either of the other outcomes appearing
  // in between would break the match. The stored score 0.2 is printed as a signed percentage,
  // +20.0%.
  EXPECT_THAT(text, HasSubstr("## Recent Outcomes\n\n- `o_ok` positive execution=unknown score=+20.0% proposal=Try it\n"
                              "  - confirm: `corvane outcome confirm-execution o_ok --status fully_applied`\n\n"
                              "## Missing Data Registry\n"));
}

}  // namespace
}  // namespace corvane::reports
