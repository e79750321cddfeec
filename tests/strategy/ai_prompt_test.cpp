/*
 * Checks how a strategy context is reduced and placed in the text sent to an AI tool.
 * compact_context_for_ai picks known sections and fields, limits their size and puts them in a set
 * order; build_claude_prompt writes instructions, a schema skeleton and then the reduced context
 * as JSON. Key order is part of what is checked, so results are held in ordered_json, whereas the
 * inputs are plain json, which sorts its keys.
 */
#include "corvane/strategy/ai_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::strategy {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Takes ordered_json because it iterates in insertion order; plain json would return sorted keys
// and hide a wrong order.
std::vector<std::string> keys_of(const ordered_json& map) {
  std::vector<std::string> keys;
  for (const auto& item : map.items()) keys.push_back(item.key());
  return keys;
}

// Gives the copies distinct ids, row_0 upward, replacing an id already in the row.
json many(std::size_t count, const json& row) {
  json rows = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    json copy = row;
    copy["id"] = "row_" + std::to_string(i);
    rows.push_back(copy);
  }
  return rows;
}

TEST(AiPromptContextTest, FixedKeyOrderLimitsAndFields) {
  // Mixes valid sections with faulty ones: an unknown key, a list that is too long, text that is
  // too long, fields that must not pass through, a list element that is not a map, and a section
  // of the wrong type.
  const json context = {
      {"proposal_history", {{"recent_generated", json::array()}}},
      {"next_stream_context", {{"category", "Just Chatting"}, {"confidence", 0.8}}},
      {"unrelated", "left out"},
      {"external_items", many(25, {{"title", "t"}, {"body_text", std::string(700, 'x') + "あ"}, {"secret", 1},
                                   {"score", 0.5}, {"source_type", "rss"}})},
      {"trend_topics",
       json::array({{{"topic_name", "n"},
                     {"id", "trend_1"},
                     {"source_availability", {{"source_count", 2}, {"internal_note", "x"}, {"source_names", {"a"}}}},
                     {"score_components", {{"final_score", 0.9}, {"market_score", 0.4}}}},
                    "not a map",
                    {{"id", "trend_2"}, {"source_availability", "as sent"}}})},
      {"clips", "not a list"},
      {"missing_data", many(3, {{"data_name", "d"}, {"raw_json", "{}"}, {"status", "open"}})},
  };
  const json before = context;
  const ordered_json compact = compact_context_for_ai(context);
  // The reduction must build a new value and leave the caller's context as it was.
  EXPECT_EQ(context, before);

  // The sections come out in this order whatever the input holds. Those the context lacks are
  // still present, and "unrelated" is gone.
  EXPECT_EQ(keys_of(compact),
            (std::vector<std::string>{"next_stream_context", "proposal_history", "interest_profile", "external_items",
                                      "trend_topics", "recent_streams", "stream_sessions", "clips",
                                      "channel_snapshots", "watchlist_terms", "missing_data"}));
  // A missing map section becomes null, while a list section of the wrong type becomes an empty
  // list.
  EXPECT_TRUE(compact["interest_profile"].is_null());
  EXPECT_EQ(compact["clips"], ordered_json::array());

  // 25 rows went in and the first 20 are kept. The size is asserted because the next lines read
  // element 0.
  ASSERT_EQ(compact["external_items"].size(), 20u);
  const ordered_json& item = compact["external_items"][0];
  EXPECT_EQ(keys_of(item), (std::vector<std::string>{"id", "source_type", "title", "body_text", "score"}));
  // The body of 700 x and one more character is cut to its first 600 characters, with no mark
  // added.
  EXPECT_EQ(item["body_text"], std::string(600, 'x'));

  ASSERT_EQ(compact["trend_topics"].size(), 2u);  // the element that is not a map is skipped
  const ordered_json& topic = compact["trend_topics"][0];
  EXPECT_EQ(keys_of(topic),
            (std::vector<std::string>{"id", "topic_name", "source_availability", "score_components"}));
  // Nested maps are filtered by field as well, so internal_note is dropped here and final_score
  // below. Comparing the dumped text checks order and content together.
  EXPECT_EQ(topic["source_availability"].dump(), R"({"source_count":2,"source_names":["a"]})");
  EXPECT_EQ(topic["score_components"].dump(), R"({"market_score":0.4})");
  // A value that should be a map but is not passes through unchanged instead of being dropped.
  EXPECT_EQ(compact["trend_topics"][1]["source_availability"], "as sent");

  // Fields are chosen per section: the id added by many() is kept for external items but not for
  // missing data.
  EXPECT_EQ(keys_of(compact["missing_data"][0]), (std::vector<std::string>{"data_name", "status"}));
}

TEST(AiPromptTest, SectionsAndContextJson) {
  const json context = {{"interest_profile", {{"domains", {"ゲーム"}}}},
                        {"recent_streams", json::array({{{"title", "雑談 配信"}, {"id", "stream_1"}}})}};
  const std::string prompt = build_claude_prompt(context);
  EXPECT_TRUE(prompt.starts_with("You are a streaming growth analyst for a Japanese Twitch streamer."));
  // The newline at the start of the search text makes a heading count only at the beginning of a
  // line.
  const auto task = prompt.find("\nTask:\n- ");
  const auto schema = prompt.find("\nRequired schema:\n{");
  const auto context_at = prompt.find("\nContext JSON:\n");
  // The positions feed the offset arithmetic below, so a missing heading has to end the test here.
  ASSERT_NE(task, std::string::npos);
  ASSERT_NE(schema, std::string::npos);
  ASSERT_NE(context_at, std::string::npos);
  EXPECT_LT(task, schema);
  EXPECT_LT(schema, context_at);

  // The schema section is itself a JSON skeleton with the keys in their order.
  const std::string skeleton_text = prompt.substr(schema + 18, context_at - schema - 18);
  // The 18 skipped characters are the schema heading with its two newlines, so the text starts at
  // the brace. Parsing also proves that nothing but JSON stands between the two headings.
  const ordered_json skeleton = ordered_json::parse(skeleton_text);
  const std::vector<std::string> expected_keys = {
      "kind", "role", "candidate_lane", "experiment_format", "focus", "target_category", "target_category_id",
      "title", "body", "semantic_interpretation", "why_actionable_for_channel", "semantic_risk",
      "execution_readiness", "hypothesis", "experiment", "stream_title", "opening_15min", "run_of_show",
      "talk_flow", "viewer_question", "stop_rule", "comparison_baseline", "target_reaction", "expected_effect",
      "success_metric", "success_metrics", "risk", "confidence", "data_quality", "score_components",
      "source_availability", "evidence"};
  EXPECT_EQ(keys_of(skeleton["proposals"][0]), expected_keys);

  // 15 is the length of the context heading with both newlines. The rest must match to the last
  // character, so no text may follow the JSON.
  const std::string tail = prompt.substr(context_at + 15);
  EXPECT_EQ(tail,
            R"({"interest_profile":{"domains":["ゲーム"]},"external_items":[],"trend_topics":[],)"
            R"("recent_streams":[{"id":"stream_1","title":"雑談 配信"}],"stream_sessions":[],"clips":[],)"
            R"("channel_snapshots":[],"watchlist_terms":[],"missing_data":[]})");
}

}  // namespace
}  // namespace corvane::strategy
