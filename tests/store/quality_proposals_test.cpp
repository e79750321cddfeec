/*
 * Checks which proposals and trend topics are fit to be shown. Proposal fields may sit in the
 * record, in a map or in JSON text, so the lookup tests come first and the low-fit and display
 * tests then rely on the same fallbacks. Trend topics are sorted into lanes by their scores,
 * mentions and sources, and the selection at the end fills a limited list from those lanes. Tables
 * change a passing or typical base record a few fields at a time. The topic tests run under a
 * fixed clock because display depends on when a topic was last seen.
 */
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"

namespace corvane::store {
namespace {

using nlohmann::json;

// Applies changes to a copy of the record, with null meaning that the key is removed. Rows use
// this to take away a map so that its text counterpart is read instead.
json with(json record, const json& changes) {
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      record.erase(key);
    } else {
      // Replaces the whole value without merging. A row that gives score_components only a
      // channel_fit_score therefore also drops the base's market_score.
      record[key] = value;
    }
  }
  return record;
}

// The fit of 0.9 lies above the 0.7 threshold, so a proposal with these components is not held
// back as low fit.
const json kFitComponents = {{"market_score", 0.8}, {"channel_fit_score", 0.9}};

TEST(QualityProposalsTest, MetadataLookupFallsBackToExperimentThenResponse) {
  // Built directly and not through with(), so the null lane really is stored. Empty and null
  // values at one level must not hide a usable value further down, and the experiment is text
  // while the response is a map, which covers both forms.
  const json record = {{"role", ""},
                       {"candidate_lane", nullptr},
                       {"experiment_json", json_dumps({{"role", "daily_talk_flow"}, {"focus", ""}})},
                       {"response_json", {{"candidate_lane", "exploratory"}, {"focus", "原神"}, {"role", "primary"}}}};
  // The record's own role is empty, so the experiment is asked next and wins over "primary" in the
  // response.
  EXPECT_EQ(proposal_metadata_value(record, "role"), "daily_talk_flow");
  EXPECT_EQ(proposal_metadata_value(record, "candidate_lane"), "exploratory");  // only in response_json
  // The experiment does have a focus, but it is empty and gets skipped.
  EXPECT_EQ(proposal_metadata_value(record, "focus"), "原神");
  EXPECT_TRUE(proposal_metadata_value(record, "stop_rule").is_null());
  // A value found in the record itself is returned even though the experiment text cannot be
  // parsed.
  EXPECT_EQ(proposal_metadata_value({{"role", "strategy"}, {"experiment_json", "{broken"}}, "role"), "strategy");
  EXPECT_TRUE(proposal_metadata_value(json("not a record"), "role").is_null());
}

TEST(QualityProposalsTest, ComponentsAndAvailabilityFromMapOrText) {
  EXPECT_EQ(proposal_components({{"score_components", kFitComponents}}), kFitComponents);
  // An empty map counts as absent, so the text column is read.
  EXPECT_EQ(proposal_components({{"score_components", json::object()}, {"score_components_json", json_dumps(kFitComponents)}}),
            kFitComponents);
  // Here the fallback goes two levels down: the response is text that must be parsed before its
  // components can be found.
  EXPECT_EQ(proposal_components({{"response_json", json_dumps({{"score_components", kFitComponents}})}}),
            kFitComponents);
  // The text parses, but an array is not a set of components, so the result is an empty object and
  // not null.
  EXPECT_EQ(proposal_components({{"score_components_json", "[1,2]"}}), json::object());
  EXPECT_EQ(proposal_source_availability({{"source_availability_json", "{\"content_history\":{\"count\":3}}"}}),
            (json{{"content_history", {{"count", 3}}}}));
}

TEST(QualityProposalsTest, LowFitMarketProposal) {
  // Low fit as it stands: there is a market score, no channel fit, and a history of three streams
  // to judge the channel by.
  const json base = {{"kind", "topic"},
                     {"title", "原神 新マップ探索"},
                     {"score_components", {{"market_score", 0.8}}},
                     {"source_availability", {{"content_history", {{"count", 3}}}}}};
  // A fit of 0.69 is low and 0.7 is not. The history needs a count of at least two: one is too
  // few, and a content_history of 1 is used even beside a stream_history of 9, whereas a
  // content_history of 0 gives way to the stream count. Talk proposals are exempt only if kind,
  // role and lane agree, so the same role and lane on a topic, or the role "primary" on a
  // strategy, stay low fit.
  struct Case {
    const char* name;
    json changes;
    bool low_fit;
  } cases[] = {
      {"no channel fit with history", json::object(), true},
      {"no market score", {{"score_components", {{"channel_fit_score", 0.1}}}}, false},
      {"unreadable market score", {{"score_components", {{"market_score", "high"}}}}, false},
      {"fit below threshold", {{"score_components", {{"market_score", 0.8}, {"channel_fit_score", 0.69}}}}, true},
      {"fit at threshold", {{"score_components", {{"market_score", 0.8}, {"channel_fit_score", 0.7}}}}, false},
      {"fit as text", {{"score_components", {{"market_score", "0.8"}, {"channel_fit_score", "0.75"}}}}, false},
      {"one stream", {{"source_availability", {{"content_history", {{"count", 1}}}, {"stream_history", {{"count", 9}}}}}},
       false},
      {"stream history when content is 0",
       {{"source_availability", {{"content_history", {{"count", 0}}}, {"stream_history", {{"count", 2}}}}}}, true},
      {"no availability", {{"source_availability", json::object()}}, false},
      {"availability as text", {{"source_availability", nullptr}, {"source_availability_json", "{\"stream_history\":{\"count\":5}}"}},
       true},
      {"daily talk strategy",
       {{"kind", "Strategy"},
        {"experiment_json", {{"role", "daily_talk_flow"}}},
        {"response_json", json_dumps({{"candidate_lane", "daily_talk"}})}},
       false},
      {"supplemental exploratory strategy",
       {{"kind", "strategy"}, {"role", "supplemental_talk"}, {"candidate_lane", "exploratory"}}, false},
      {"talk role on a topic", {{"role", "daily_talk_flow"}, {"candidate_lane", "daily_talk"}}, true},
      {"strategy with another role", {{"kind", "strategy"}, {"role", "primary"}, {"candidate_lane", "daily_talk"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_low_fit_market_proposal(with(base, c.changes)), c.low_fit) << c.name;
}

TEST(QualityProposalsTest, DisplayableProposal) {
  // Carries no source availability, so rows that test titles and kinds cannot fail for low fit.
  const json base = {{"kind", "topic"}, {"title", "原神 新マップ探索"}, {"score_components", kFitComponents}};
  // Some refusals depend on the kind: a title needs score components while a topic does not, and
  // the legacy "Today's stream" wording is refused for a topic but allowed for a custom proposal.
  // In the viewer reaction rows the verdict follows the subject inside the fixed phrase: the
  // generic "ゲーム" is refused, "エルデンリング" passes, and the capital in "To" makes no difference.
  struct Case {
    const char* name;
    json changes;
    bool displayable;
  } cases[] = {
      {"informative topic", json::object(), true},
      {"blank title", {{"title", "  "}}, false},
      {"title only in response", {{"title", ""}, {"response_json", {{"title", "原神 新マップ探索"}}}}, true},
      {"low fit", {{"score_components", {{"market_score", 0.8}}}, {"source_availability", {{"content_history", {{"count", 4}}}}}},
       false},
      {"title kind without components", {{"kind", "Title"}, {"score_components", json::object()}}, false},
      {"title kind with components as text",
       {{"kind", "title"}, {"score_components", nullptr}, {"score_components_json", json_dumps(kFitComponents)}}, true},
      {"topic without components", {{"score_components", nullptr}}, true},
      {"legacy rule title", {{"title", "Today's stream: Apex Legends"}}, false},
      {"legacy title of another kind", {{"kind", "custom"}, {"title", "Today's stream: Apex Legends"}}, true},
      {"generic announcement", {{"title", "公式からのお知らせ！"}}, false},
      {"other stream event", {{"title", "Apex ウォッチパーティー"}}, false},
      {"broadcast schedule", {{"title", "順位表 日本代表"}}, false},
      {"reaction to a generic word", {{"kind", "custom"}, {"title", "Open with viewer reactions to ゲーム"}}, false},
      {"reaction to a subject", {{"kind", "custom"}, {"title", "Open with viewer reactions To エルデンリング"}}, true},
      {"reaction tail on an announcement",
       {{"kind", "custom"}, {"title", "運営からのお知らせ - Live Reaction and Chat Check"}}, false},
      {"reaction tail on a subject", {{"kind", "custom"}, {"title", "エルデンリング - live reaction and chat check"}},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_displayable_proposal(with(base, c.changes)), c.displayable) << c.name;
}

// Fixes the current time at noon UTC on 10 March, two hours after the sample topics were last
// seen. Without it they would be too old to display, and the results would change with the day of
// the run.
class QualityTrendTopicsTest : public ::testing::Test {
 protected:
  QualityTrendTopicsTest() : clock_(0) { clock_.set_wall_utc("2025-03-10T12:00:00"); }

  // Sits right at the limits of the exploratory lane: freshness 0.9 and market score 0.5 are just
  // enough, as 0.89 and 0.49 fail below, and a channel fit of 0.69 stays just under the 0.7 that
  // would move the topic to the channel_fit lane.
  static json exploratory_topic(const std::string& name) {
    return {{"topic_name", name},
            {"last_seen_at", "2025-03-10T10:00:00+00:00"},
            {"category", "game_news"},
            {"channel_fit_score", 0.69},
            {"freshness_score", 0.9},
            {"market_score", 0.5},
            {"primary_mention_count", 1},
            {"published_mention_count", 1},
            {"explicit_subject_mention_count", 1},
            {"source_names", {"rss:automaton"}},
            {"candidate_lane", "exploratory"}};
  }
  static json channel_fit_topic(const std::string& name) {
    // Only the fit changes. The recorded lane still says exploratory, so these topics also show
    // that a sufficient fit outweighs the recorded lane.
    return with(exploratory_topic(name), {{"channel_fit_score", 0.8}});
  }

  platform::TestClock clock_;
};

// The two functions part ways over the recorded lane. classify_trend_topic_lane works from scores,
// mentions and sources, while trend_topic_lane also wants the topic to be recorded as exploratory.
// With a blank candidate_lane the first still answers exploratory and the second market_only. One
// source is enough if it is a trusted name; otherwise two are needed, and " RSS:A " and "rss:a"
// count as one.
TEST_F(QualityTrendTopicsTest, LaneAndClassification) {
  const json base = exploratory_topic("エルデンリング");
  struct Case {
    const char* name;
    json changes;
    const char* lane;
    const char* classified;
  } cases[] = {
      {"trusted single source", json::object(), "exploratory", "exploratory"},
      {"untrusted single source", {{"source_names", {"rss:other"}}, {"source_count", 1}}, "market_only", "market_only"},
      {"untrusted two sources", {{"source_names", {"rss:other"}}, {"source_count", 2}}, "exploratory", "exploratory"},
      {"count from distinct names", {{"source_names", {"rss:a", "rss:b"}}}, "exploratory", "exploratory"},
      {"names compared trimmed and lower-cased", {{"source_names", {"rss:a", " RSS:A "}}}, "market_only", "market_only"},
      {"trusted name in any case", {{"source_names", {" RSS:4Gamer "}}}, "exploratory", "exploratory"},
      {"channel fit", {{"channel_fit_score", 0.7}}, "channel_fit", "channel_fit"},
      {"channel fit as text", {{"channel_fit_score", "0.9"}}, "channel_fit", "channel_fit"},
      {"category trimmed and lower-cased", {{"category", " Game_News "}}, "exploratory", "exploratory"},
      {"other category", {{"category", "sports"}}, "market_only", "market_only"},
      {"stale", {{"freshness_score", 0.89}}, "market_only", "market_only"},
      {"no freshness", {{"freshness_score", nullptr}}, "market_only", "market_only"},
      {"weak market", {{"market_score", 0.49}}, "market_only", "market_only"},
      {"no primary mention", {{"primary_mention_count", 0}}, "market_only", "market_only"},
      {"no explicit mention", {{"explicit_subject_mention_count", nullptr}}, "market_only", "market_only"},
      {"not recorded as exploratory", {{"candidate_lane", " "}}, "market_only", "exploratory"},
      {"recorded lane trimmed", {{"candidate_lane", " exploratory "}}, "exploratory", "exploratory"},
      {"availability's lane comes first",
       {{"source_availability", {{"candidate_lane", "market"}}}}, "market_only", "exploratory"},
      {"everything in the availability text",
       {{"candidate_lane", nullptr},
        {"source_names", nullptr},
        {"primary_mention_count", nullptr},
        {"published_mention_count", nullptr},
        {"explicit_subject_mention_count", nullptr},
        {"source_availability_json",
         json_dumps({{"candidate_lane", "exploratory"},
                     {"source_names", {"rss:x", "rss:y"}},
                     {"primary_mention_count", 2},
                     {"published_mention_count", 1},
                     {"explicit_subject_mention_count", 1}})}},
       "exploratory", "exploratory"},
      {"availability's source count when the topic's is 0",
       {{"source_names", {"rss:x"}}, {"source_count", 0}, {"source_availability", {{"source_count", 3}}}},
       "exploratory", "exploratory"},
  };
  for (const Case& c : cases) {
    const json topic = with(base, c.changes);
    EXPECT_EQ(trend_topic_lane(topic), c.lane) << c.name;
    EXPECT_EQ(classify_trend_topic_lane(topic), c.classified) << c.name;
  }
}

TEST_F(QualityTrendTopicsTest, DisplayableAndExploratory) {
  const json exploratory = exploratory_topic("エルデンリング");
  EXPECT_TRUE(is_exploratory_trend_topic(exploratory));
  EXPECT_TRUE(is_displayable_trend_topic(exploratory));
  EXPECT_TRUE(is_displayable_trend_topic(channel_fit_topic("スト6")));
  EXPECT_FALSE(is_exploratory_trend_topic(channel_fit_topic("スト6")));

  // Removing the recorded lane makes the topic market_only, which is not shown although its scores
  // are unchanged.
  const json market_only = with(exploratory, {{"candidate_lane", nullptr}});
  EXPECT_FALSE(is_displayable_trend_topic(market_only));
  EXPECT_FALSE(is_displayable_trend_topic(channel_fit_topic("ゲーム")));  // generic name
  // The age limit is 24 hours, inclusive: one second beyond it hides the topic, while exactly noon
  // on the day before still passes. A time that cannot be read hides it too.
  EXPECT_FALSE(is_displayable_trend_topic(with(channel_fit_topic("スト6"), {{"last_seen_at", "2025-03-09T11:59:59Z"}})));
  EXPECT_TRUE(is_displayable_trend_topic(with(channel_fit_topic("スト6"), {{"last_seen_at", "2025-03-09T12:00:00Z"}})));
  EXPECT_FALSE(is_displayable_trend_topic(with(channel_fit_topic("スト6"), {{"last_seen_at", "soon"}})));
}

TEST_F(QualityTrendTopicsTest, SelectionReservesPlacesForExploratoryTopics) {
  auto names = [](const json& topics) {
    std::vector<std::string> out;
    for (const json& t : topics) out.push_back(t["topic_name"]);
    return out;
  };
  auto list = [](std::initializer_list<json> topics) { return json(topics); };
  const json p1 = channel_fit_topic("p1"), p2 = channel_fit_topic("p2"), p3 = channel_fit_topic("p3");
  const json e1 = exploratory_topic("e1"), e2 = exploratory_topic("e2"), e3 = exploratory_topic("e3"),
             e4 = exploratory_topic("e4");
  // Scores like the other exploratory topics but has no recorded lane, so it must never take up a
  // place.
  const json hidden = with(exploratory_topic("h1"), {{"candidate_lane", nullptr}});
  using Names = std::vector<std::string>;

  // Three places go to exploratory topics by default, leaving two of the five for channel fit, so
  // p3 and e4 drop out. Channel-fit topics are listed first, and each group keeps its input order.
  EXPECT_EQ(names(select_displayable_trend_topics(list({e1, p1, e2, hidden, p2, e3, p3, e4}), 5)),
            (Names{"p1", "p2", "e1", "e2", "e3"}));
  EXPECT_EQ(names(select_displayable_trend_topics(list({e1, p1}), 5)), (Names{"p1", "e1"}));
  // The reservation is cut to the limit, so with two places the exploratory topics take both and
  // no channel-fit topic gets in.
  EXPECT_EQ(names(select_displayable_trend_topics(list({e1, e2, e3, p1, p2, p3}), 2)), (Names{"e1", "e2"}));
  EXPECT_EQ(names(select_displayable_trend_topics(list({e1, p1, p2}), 5, 0)), (Names{"p1", "p2"}));
  // A negative reservation acts like zero.
  EXPECT_EQ(names(select_displayable_trend_topics(list({e1, p1, p2}), 5, -1)), (Names{"p1", "p2"}));
  // The reservation is also a ceiling: e2 is left out although three of the five places remain
  // free.
  EXPECT_EQ(names(select_displayable_trend_topics(list({e1, e2, p1}), 5, 1)), (Names{"p1", "e1"}));
  EXPECT_TRUE(select_displayable_trend_topics(list({p1, e1}), 0).empty());
  EXPECT_TRUE(select_displayable_trend_topics(list({p1, e1}), -3).empty());
  // Input that is not a list of topics gives an empty selection.
  EXPECT_TRUE(select_displayable_trend_topics(json::object(), 5).empty());
}

}  // namespace
}  // namespace corvane::store
