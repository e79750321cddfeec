#include "corvane/strategy/channel_fit.h"

#include <gtest/gtest.h>

#include <cmath>

#include "corvane/platform/unicode.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;

json premise_context(double confidence, json premise = json::object()) {
  premise["category"] = premise.value("category", "Apex Legends");
  premise["confidence"] = confidence;
  return json{{"next_stream_context", premise},
              {"existing_data_insights", {{"stream_count", 5}, {"best_category", {{"category", "Apex Legends"}}}}},
              {"stream_sessions", json::array({{{"title", "ランクマッチ練習"}, {"category", "Apex Legends"}},
                                               {{"title", "雑談まったり"}, {"category", "Minecraft"}}})}};
}

void expect_fit(Fit actual, Fit expected) {
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (expected) {
    EXPECT_NEAR(*actual, *expected, 1e-9);
  }
}

TEST(ChannelFit, NoWatchlistAndNoHistoryGivesNullFitsAndLetsExternalItemsPass) {
  const json context = json::object();
  const json item = {{"title", "新作RPGの発売日が決定"}};
  expect_fit(channel_fit_for_item(item, context), std::nullopt);
  expect_fit(intent_fit_for_candidate(item, context), std::nullopt);
  EXPECT_TRUE(is_channel_fit_external_candidate(item, context));
}

TEST(ChannelFit, WatchlistScoreTakesBestWeightAndAnAvoidTermWins) {
  json context = {{"watchlist_terms", json::array({{{"term", "Apex"}, {"weight", 1}}})}};
  const json item = {{"title", "Apex新シーズンと炎上騒動"}};
  expect_fit(watchlist_match_score(item, context), 0.8);
  context["watchlist_terms"].push_back({{"term", "apex"}, {"weight", 0.8}, {"kind", "interest"}});
  expect_fit(watchlist_match_score(item, context), 0.8);
  context["watchlist_terms"].push_back({{"term", " 炎上 "}, {"kind", " Avoid "}});
  expect_fit(watchlist_match_score(item, context), 0.0);
  expect_fit(watchlist_match_score({{"title", "unrelated"}}, context), std::nullopt);
  expect_fit(watchlist_match_score(item, json::object()), std::nullopt);
}

TEST(ChannelFit, TermRule) {
  struct Case {
    json item;
    std::string term;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{{"title", "STEAM教育グランプリで科学部が優勝"}}, "steam", false},
      {{{"title", "Steam版の教育ゲームが発売"}}, "steam", true},
      {{{"title", "巨人が延長戦のゲームを制し試合に勝利"}}, "ゲーム", false},
      {{{"title", "今週のゲーム新作まとめ"}, {"category", "game_news"}}, "ゲーム", true},
      {{{"title", "首位とのゲーム差が縮まる"}}, "ゲーム", false},
      {{{"title", "ゲーム実況の新しい形"}}, "ゲーム", true},
      {{{"title", "カードゲームの大会"}}, "ゲーム", false},
      {{{"title", "He said it was fine"}}, "ai", false},
      {{{"title", "New ai-driven tools"}}, "ai", true},
      {{{"title", "Tips for c++ users"}}, "c++", true},
      {{{"title", "配信者の雑談まとめ"}}, "雑談", true},
  };
  for (const Case& c : cases) {
    const std::string text = platform::lower(c.item.value("title", ""));
    EXPECT_EQ(watchlist_term_matches(c.item, c.term, text), c.matches) << c.term << " in " << c.item.dump();
  }
}


TEST(ChannelFit, CategoryAliasesAndMeaningfulTerms) {
  EXPECT_EQ(category_aliases("Apex  Legends"), (std::set<std::string>{"apex legends", "apex"}));
  EXPECT_EQ(category_aliases("Rust"), (std::set<std::string>{"rust"}));
  EXPECT_TRUE(category_aliases("  ").empty());
  const auto terms = meaningful_fit_terms("Apex ranked stream 配信 ランクマッチ -c++-");
  EXPECT_TRUE(terms.count("apex"));
  EXPECT_TRUE(terms.count("ranked"));
  EXPECT_TRUE(terms.count("ランクマッチ"));
  EXPECT_TRUE(terms.count("c++") == 0 && terms.count("c") == 0);  // "-c++-" strips to "c"
  EXPECT_FALSE(terms.count("stream"));
  EXPECT_FALSE(terms.count("配信"));
  EXPECT_EQ(normalize_fit_text("  Apex\u3000 Legends\n"), "apex legends");
}

TEST(ChannelFit, ChannelFitOfText) {
  const json context = premise_context(0.9);
  expect_fit(channel_fit_for_text("APEX LEGENDS の大会", context), 0.85);          // best category
  expect_fit(channel_fit_for_text("ランクマッチ練習", context), 0.85);    // subject in history
  expect_fit(channel_fit_for_text("宇宙 ランクマッチ練習", context), 0.7);          // one shared term
  expect_fit(channel_fit_for_text("宇宙 ランクマッチ練習 minecraft", context), 0.78);
  expect_fit(channel_fit_for_text("宇宙探査の話", context), 0.25);
  expect_fit(channel_fit_for_text("   ", context), 0.25);
  json no_streams = context;
  no_streams["existing_data_insights"]["stream_count"] = 0;
  expect_fit(channel_fit_for_text("Apex Legends", no_streams), std::nullopt);
}

TEST(ChannelFit, IntentFitByCategoryIdAndAliases) {
  json premise = {{"category", "Apex Legends"}, {"category_id", " 511224 "}};
  const json context = premise_context(0.8, premise);
  const json same = {{"source_name", "twitch_top_games"}, {"title", "Something Else"}, {"category_id", "511224"}};
  const json other = {{"source_name", "twitch_top_games"}, {"title", "Apex Legends"}, {"game_id", 99}};
  expect_fit(intent_fit_for_candidate(same, context), 1.0);
  expect_fit(intent_fit_for_candidate(other, context), 0.1);

  const json by_name = premise_context(0.8);
  expect_fit(intent_fit_for_candidate({{"target_category", "APEX"}}, by_name), 1.0);
  expect_fit(intent_fit_for_candidate({{"category", "twitch_category"}, {"topic_name", "Valorant"}}, by_name), 0.1);
  expect_fit(intent_fit_for_text("今日はapexで練習", by_name), 1.0);
  expect_fit(intent_fit_for_text("minecraft 建築", by_name), 0.1);  // another known channel category
  expect_fit(intent_fit_for_text("宇宙の話", by_name), std::nullopt);
}

TEST(ChannelFit, LowConfidencePremiseGivesNoIntent) {
  const json context = premise_context(0.39);
  const json topic = {{"category", "twitch_category"}, {"topic_name", "Apex Legends"}, {"category_id", "1"}};
  expect_fit(intent_fit_for_candidate(topic, context), std::nullopt);
  expect_fit(intent_fit_for_text("apex", context), std::nullopt);
  EXPECT_TRUE(is_primary_candidate_for_next_stream(topic, context));
  EXPECT_FALSE(is_redundant_next_stream_category_topic(topic, context));
  EXPECT_TRUE(is_redundant_next_stream_category_topic(topic, premise_context(0.4)));
}

TEST(ChannelFit, Combination) {
  struct Case {
    Fit affinity, intent;
    double confidence;
    Fit expected;
  };
  const std::vector<Case> cases = {
      {0.8, 0.1, 0.65, 0.31}, {0.8, 0.1, 0.5, 0.52}, {std::nullopt, 1.0, 0.4, 0.85},
      {0.6, std::nullopt, 0.9, 0.6}, {std::nullopt, std::nullopt, 0.9, std::nullopt},
  };
  for (const Case& c : cases) expect_fit(combine_channel_affinity_and_intent(c.affinity, c.intent, c.confidence), c.expected);
}

TEST(ChannelFit, IntentFitOfProposalFromEvidenceThenTargetThenText) {
  json context = premise_context(0.8);
  context["external_items"] = json::array({{{"id", 7}, {"source_name", "twitch_streams"}, {"category", "Minecraft"}}});
  const json from_evidence = {{"title", "apex"}, {"evidence", json::array({{{"type", "external_item"}, {"id", "7"}}})}};
  expect_fit(intent_fit_for_proposal(from_evidence, context), 0.1);
  const json unknown = {{"title", "apex"}, {"evidence", json::array({{{"type", "clip"}, {"id", "x"}}})}};
  expect_fit(intent_fit_for_proposal(unknown, context), std::nullopt);
  EXPECT_EQ(proposal_role(unknown, context), "supplemental_talk");
  const json target = {{"target_category", "Apex Legends"}, {"role", "target_category"}, {"title", "minecraft"}};
  expect_fit(intent_fit_for_proposal(target, context), 1.0);
  expect_fit(intent_fit_for_proposal({{"title", "x"}, {"body", "apexの立ち回り"}}, context), 1.0);
  EXPECT_EQ(proposal_role({{"kind", "strategy"}}, context), "strategy");
  EXPECT_EQ(proposal_role({{"role", " daily_talk_flow "}}, context), "daily_talk_flow");
}

TEST(ChannelFit, AvoidedTermInAThirdTalkCardDropsTheProposal) {
  const json context = {{"watchlist_terms", json::array({{{"term", "炎上"}, {"kind", "avoid"}}})}};
  json proposal = {{"title", "今日の話題3本"},
                   {"talk_flow", json::array({{{"topic", "新作発表"}}, {{"topic", "大会結果"}},
                                              {{"topic", "配信者の炎上"}}})}};
  EXPECT_TRUE(proposal_matches_avoided_watchlist(proposal, context));
  proposal["talk_flow"].erase(2);
  EXPECT_FALSE(proposal_matches_avoided_watchlist(proposal, context));
}

TEST(ChannelFit, ProfileArticleUsedAsTitle) {
  json context = {{"interest_profile", {{"configured", true}}},
                  {"external_items", json::array({{{"id", 3}, {"source_name", "rss:blog"}}})}};
  const json proposal = {{"kind", " Title "}, {"evidence", json::array({{{"type", "external_item"}, {"id", 3}}})}};
  EXPECT_TRUE(proposal_uses_profile_article_as_title(proposal, context));
  context["interest_profile"]["configured"] = false;
  EXPECT_FALSE(proposal_uses_profile_article_as_title(proposal, context));
}

TEST(ChannelFit, CompactPremiseCarriesTenKeys) {
  const json compact = compact_next_stream_context(premise_context(0.7));
  EXPECT_EQ(compact.size(), 10u);
  EXPECT_EQ(compact["category"], "Apex Legends");
  EXPECT_TRUE(compact["evidence_label"].is_null());
  EXPECT_DOUBLE_EQ(next_stream_confidence({{"next_stream_context", {{"confidence", "bad"}}}}), 0.0);
}

}  // namespace
}  // namespace corvane::strategy
