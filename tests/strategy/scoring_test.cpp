#include "corvane/strategy/scoring.h"

#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/timeutil.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;

// A context whose own inputs alone allow "high" data quality.
json rich_context() {
  return {{"existing_data_insights",
           {{"judgement_level", "strong"}, {"stream_count", 6}, {"notification_count", 2}, {"baseline_chat_count", 40}}},
          {"stream_sessions", json::array({json::object(), json::object()})},
          {"missing_data", json::array()}};
}

json components(json market, json fit, json freshness, json feasibility) {
  return {{"market_score", market}, {"channel_fit_score", fit}, {"freshness_score", freshness},
          {"feasibility_score", feasibility}};
}

json strategy_proposal() {
  return {{"kind", "strategy"}, {"title", "基準配信を作る"}, {"body", "本文"}, {"expected_effect", "効果"}, {"risk", ""}};
}

TEST(Scoring, WeightedScoreCoverageAndConfidence) {
  platform::TestClock clock(1'700'000'000'000'000);
  // Only feasibility known.
  const json scored = apply_scoring_metadata(strategy_proposal(), rich_context(), components({}, {}, {}, 0.5));
  const json& c = scored["score_components"];
  EXPECT_DOUBLE_EQ(c["observed_component_score"], 0.5);
  EXPECT_DOUBLE_EQ(c["component_coverage"], 0.15);
  EXPECT_DOUBLE_EQ(c["uncertainty_multiplier"], 0.575);
  EXPECT_DOUBLE_EQ(c["final_score"], 0.2875);
  EXPECT_DOUBLE_EQ(c["experiment_score"], 0.2875);
  EXPECT_EQ(scored["data_quality"], "low");
  EXPECT_DOUBLE_EQ(scored["confidence"], 0.29);

  // Nothing known: no score, the fallback base under the cap.
  const json none = apply_scoring_metadata(strategy_proposal(), rich_context(), components({}, {}, {}, {}));
  EXPECT_TRUE(none["score_components"]["final_score"].is_null());
  EXPECT_DOUBLE_EQ(none["score_components"]["uncertainty_multiplier"], 0.5);
  EXPECT_DOUBLE_EQ(none["confidence"], 0.35);
  const json blocked = apply_scoring_metadata(strategy_proposal(), json::object(), json::object());
  EXPECT_EQ(blocked["data_quality"], "blocked");
  EXPECT_DOUBLE_EQ(blocked["confidence"], 0.25);

  // A market signal without enough channel fit is capped.
  const json market = apply_scoring_metadata(strategy_proposal(), rich_context(), components(0.9, 0.55, 1.0, 0.75));
  EXPECT_EQ(market["data_quality"], "high");
  EXPECT_DOUBLE_EQ(market["confidence"], 0.55);

  EXPECT_DOUBLE_EQ(confidence_from_score(0.02, "high"), 0.1);
  EXPECT_DOUBLE_EQ(confidence_from_score(0.99, "unheard-of"), 0.55);
  EXPECT_DOUBLE_EQ(score_component_coverage(components(1, {}, "0.3", true)), 0.75);
  EXPECT_DOUBLE_EQ(score_component_coverage(json::object(), {}), 0.0);
  const std::array<ScoreWeight, 2> negative = {{{"market_score", -1.0}, {"feasibility_score", 1.0}}};
  EXPECT_DOUBLE_EQ(*weighted_component_score(components(1, {}, {}, 0.5), negative), 0.5);
}

TEST(Scoring, ExternalItemSignalFromEndToEnd) {
  platform::TestClock clock(1'700'000'000'000'000);
  json context = rich_context();
  // Weight 1.25 makes the watchlist fit 0.6 + 0.2 * 1.25 = 0.85.
  context["watchlist_terms"] = json::array({{{"term", "zelda"}, {"kind", "interest"}, {"weight", 1.25}}});
  context["external_items"] = json::array({{{"id", "ext-1"},
                                            {"title", "Zelda remake announced"},
                                            {"category", "game_news"},
                                            {"score", 80},
                                            {"fetched_at", store::now_iso()}}});
  const json proposal = {{"kind", "title"},
                         {"title", "Zelda remake announced"},
                         {"body", "b"},
                         {"expected_effect", "e"},
                         {"risk", "r"},
                         {"evidence", json::array({{{"type", "external_item"}, {"id", "ext-1"}}})}};
  const json inferred = infer_components_from_evidence(proposal, context);
  EXPECT_EQ(inferred, components(0.8, 0.85, 1.0, 0.75));

  const json scored = ensure_proposal_metadata(proposal, context);
  const json& c = scored["score_components"];
  EXPECT_DOUBLE_EQ(c["channel_affinity_score"], 0.85);
  EXPECT_TRUE(c["intent_fit_score"].is_null());
  EXPECT_DOUBLE_EQ(c["component_coverage"], 1.0);
  EXPECT_DOUBLE_EQ(c["final_score"], 0.835);
  EXPECT_EQ(scored["data_quality"], "high");
  // 0.835 as a double lies just below the tie.
  EXPECT_DOUBLE_EQ(scored["confidence"], 0.83);
  EXPECT_EQ(scored["source_availability"]["market_signal"],
            (json{{"status", "used"}, {"evidence_count", 1}, {"reason", nullptr}}));

  context["existing_data_insights"]["notification_count"] = 0;  // "medium" now
  const json medium = ensure_proposal_metadata(proposal, context);
  EXPECT_EQ(medium["data_quality"], "medium");
  EXPECT_DOUBLE_EQ(medium["confidence"], 0.7);
}

TEST(Scoring, ComponentsInferredFromEvidence) {
  json context = rich_context();
  context["next_stream_context"] = {{"category", "Apex Legends"}, {"confidence", 0.5}, {"freshness", "0.9"}};
  context["clips"] = json::array({{{"id", "clip-1"}, {"view_count", 1000}}});
  context["trend_topics"] = json::array({{{"id", "topic-1"}, {"topic_name", "x"}, {"volume_score", 0.4}}});
  const json stream_only = json::array({{{"type", "stream"}, {"id", "s-1"}}});

  json target = {{"role", "target_category"}, {"evidence", stream_only}};
  EXPECT_EQ(infer_components_from_evidence(target, context), components({}, 0.8, 0.9, 0.9));
  EXPECT_EQ(infer_components_from_evidence({{"evidence", stream_only}}, context), components({}, 0.8, {}, 0.75));
  // Unknown ids and odd elements are passed over; no deciding evidence gives the prior alone.
  const json unknown = json::array({"x", {{"type", "clip"}, {"id", "missing"}}});
  EXPECT_EQ(infer_components_from_evidence({{"evidence", unknown}}, context), components({}, 0.8, {}, 0.5));

  const json clip = infer_components_from_evidence(
      {{"evidence", json::array({{{"type", "clip"}, {"id", "clip-1"}}, {{"type", "stream"}, {"id", "s"}}})}}, context);
  EXPECT_DOUBLE_EQ(clip["market_score"], 1.0);
  EXPECT_DOUBLE_EQ(clip["channel_fit_score"], 0.8);  // the prior beats 0.7
  EXPECT_DOUBLE_EQ(clip["feasibility_score"], 0.85);
  const json topic = infer_components_from_evidence(
      {{"role", "target_category"}, {"evidence", json::array({{{"type", "trend_topic"}, {"id", "topic-1"}}})}},
      context);
  EXPECT_DOUBLE_EQ(topic["market_score"], 0.4);
  EXPECT_DOUBLE_EQ(topic["feasibility_score"], 0.65);

  context["existing_data_insights"]["judgement_level"] = "none";
  EXPECT_DOUBLE_EQ(score_clip_signal({{"view_count", "250"}}, context)["market_score"], 0.5);
  EXPECT_DOUBLE_EQ(score_clip_signal({{"view_count", 1}}, context)["channel_fit_score"], 0.7);
  EXPECT_DOUBLE_EQ(score_trend_topic({{"market_score", 1.7}, {"volume_score", 0.2}}, context)["market_score"], 1.7);
}

TEST(Scoring, FeasibilityAndComponentValues) {
  const std::vector<std::pair<json, Component>> cases = {
      {json(), std::nullopt},       {"General_Talk", 0.45}, {"tech", 0.45},     {"ai_news", 0.45},
      {"game_news", 0.75},          {"Streaming", 0.75},    {"clips", 0.75},    {"", 0.6},
      {"music", 0.6},
  };
  for (const auto& [category, expected] : cases) {
    EXPECT_EQ(feasibility_score_for_category(category), expected) << category;
  }
  EXPECT_EQ(component_value(json(true)), 1.0);
  EXPECT_EQ(component_value(json(" 0.25 ")), 0.25);
  EXPECT_EQ(component_value(json("high")), std::nullopt);
  EXPECT_EQ(component_value(json::array({1})), std::nullopt);
  EXPECT_EQ(normalize_score(json(250)), 1.0);
  EXPECT_EQ(normalize_score(json(-3)), 0.0);
  EXPECT_EQ(max_optional(std::nullopt, 0.7), 0.7);
  EXPECT_EQ(max_optional(0.8, std::nullopt), 0.8);
}

TEST(Scoring, ExploratoryAndUnobservedTalkCards) {
  json exploratory = strategy_proposal();
  exploratory["candidate_lane"] = "exploratory";
  const json low = apply_scoring_metadata(exploratory, json::object(), components(0.9, 0.9, 1.0, 0.9));
  EXPECT_EQ(low["data_quality"], "low");
  EXPECT_DOUBLE_EQ(low["confidence"], 0.45);

  json talk = strategy_proposal();
  talk["role"] = "daily_talk_flow";
  talk["talk_flow"] = json::array({{{"topic", "a"}, {"social_heat_status", "unobserved"}}, "odd"});
  const json capped = apply_scoring_metadata(talk, rich_context(), components(0.9, 0.9, 1.0, 0.9));
  EXPECT_EQ(capped["source_availability"]["social_heat"], (json{{"available", false}, {"status", "unobserved"}}));
  EXPECT_EQ(capped["data_quality"], "medium");
  EXPECT_DOUBLE_EQ(capped["confidence"], 0.6);

  talk["talk_flow"][0]["social_heat_status"] = "observed";
  const json observed = apply_scoring_metadata(talk, rich_context(), components(0.9, 0.9, 1.0, 0.9));
  EXPECT_EQ(observed["source_availability"]["social_heat"], (json{{"available", true}, {"status", "observed"}}));
  EXPECT_EQ(observed["data_quality"], "high");
  EXPECT_FALSE(apply_scoring_metadata(strategy_proposal(), rich_context(), json::object())["source_availability"]
                   .contains("social_heat"));
}

TEST(Scoring, DataQualityLevels) {
  struct Case {
    long long streams;
    bool chat;
    long long notifications;
    long long high_missing;
    bool external;
    std::string level;
  };
  const std::vector<Case> cases = {
      {5, true, 1, 0, false, "high"},   {5, true, 1, 1, false, "medium"}, {5, true, 0, 0, false, "medium"},
      {2, true, 0, 0, false, "medium"}, {4, false, 3, 0, false, "low"},   {1, false, 0, 0, false, "low"},
      {0, false, 0, 0, true, "low"},    {0, true, 5, 0, false, "blocked"},
  };
  for (const Case& c : cases) {
    json context = {{"existing_data_insights", {{"stream_count", c.streams}, {"notification_count", c.notifications}}}};
    if (c.chat) context["existing_data_insights"]["baseline_chat_count"] = 10;
    context["missing_data"] = json::array();
    for (long long i = 0; i < c.high_missing; ++i) context["missing_data"].push_back({{"priority", "high"}});
    if (c.external) context["external_items"] = json::array({{{"id", "e"}}});
    const json availability = source_availability_from_context(context);
    EXPECT_EQ(data_quality_from_context(context, availability), c.level) << c.streams << c.chat << c.notifications;
  }

  // The proposal's level: coverage first, then the metrics its text names.
  json context = rich_context();
  json availability = source_availability_from_context(context);
  const json plain = {{"success_metric", "平均視聴者数"}};
  EXPECT_EQ(proposal_data_quality(plain, context, availability, 1.0), "high");
  EXPECT_EQ(proposal_data_quality(plain, context, availability, 0.85), "medium");
  EXPECT_EQ(proposal_data_quality(plain, context, availability, 0.7), "low");
  EXPECT_EQ(proposal_data_quality({{"success_metric", "clip_views"}}, context, availability, 1.0), "low");
  EXPECT_EQ(proposal_data_quality({{"success_metric", "通知のクリック率"}}, context, availability, 1.0), "high");
  context["existing_data_insights"].erase("baseline_chat_count");
  context["existing_data_insights"]["notification_count"] = 0;
  availability = source_availability_from_context(context);
  EXPECT_EQ(proposal_data_quality({{"success_metric", "CTR"}}, context, availability, 1.0), "low");
  EXPECT_EQ(proposal_data_quality({{"success_metric", "冒頭の反応"}}, context, availability, 1.0), "low");
}

TEST(Scoring, SourceAvailabilityRecord) {
  json context = rich_context();
  context["next_stream_context"] = {{"category", "Minecraft"}, {"confidence", 0.4}, {"title", "建築"}};
  context["missing_data"] = json::array({{{"data_name", "twitch_token"}, {"priority", "high"}},
                                         {{"data_name", " "}, {"priority", "medium"}},
                                         {{"data_name", "chat_logs"}, {"priority", "low"}}});
  context["trend_topics"] = json::array({json::object()});
  const json a = source_availability_from_context(context);
  EXPECT_EQ(a["missing_open"],
            (json{{"high", 1}, {"total", 3}, {"data_names", json::array({"chat_logs", "twitch_token"})}}));
  EXPECT_EQ(a["stream_history"], (json{{"available", true}, {"count", 6}}));
  EXPECT_EQ(a["content_history"], (json{{"available", true}, {"count", 2}}));
  EXPECT_EQ(a["chat_metrics"], (json{{"available", true}}));
  EXPECT_EQ(a["clips"], (json{{"available", false}, {"count", 0}}));
  EXPECT_EQ(a["trend_topics"], (json{{"available", true}, {"count", 1}}));
  EXPECT_EQ(a["next_stream_context"]["available"], true);
  EXPECT_EQ(a["next_stream_context"]["title"], "建築");
  EXPECT_TRUE(a["next_stream_context"].contains("evidence_label"));

  // Market use needs both a market score and market evidence.
  const json no_market = market_signal_usage({{"evidence", json::array({{{"type", "trend_topic"}, {"id", "t"}}})}},
                                             context, components({}, 0.5, {}, {}));
  EXPECT_EQ(no_market, (json{{"status", "not_used"}, {"evidence_count", 0}, {"reason", "no_compatible_market_signal"}}));
  EXPECT_EQ(market_signal_usage(json::object(), json::object(), components(0.5, {}, {}, {}))["reason"],
            "market_sources_unavailable");
}

TEST(Scoring, SuccessMetricsFromText) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"first_15min_messages_per_minute と first_15min_unique_chatters",
       {"first_15min_messages_per_minute", "first_15min_unique_chatters", "messages_per_minute", "unique_chatters"}},
      {"", {"messages_per_minute"}},
      {"peak_viewers", {"peak_viewers", "avg_viewers"}},
      {"冒頭15分のコメント", {"first_15min_messages_per_minute", "first_15min_unique_chatters"}},
      {"Clip_Views と フォロワー", {"clip_views", "clip_count", "follower_delta"}},
      {"通知のクリック率", {"notification_click_through_rate"}},
      {"notification_click_through_rate (CTR)", {"notification_click_through_rate"}},
      {"平均視聴者数", {"avg_viewers"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(success_metrics_from_text(text), expected) << text;
}

TEST(Scoring, FieldsFilledForUnreviewedProposals) {
  json context = rich_context();
  context["next_stream_context"] = {{"category", "Minecraft"}, {"confidence", 0.7}};
  json proposal = strategy_proposal();
  proposal["focus"] = "  建築ツアー ";
  proposal["target_category"] = "Minecraft";
  proposal["success_metric"] = "平均視聴者数";
  const json scored = apply_scoring_metadata(proposal, context, json::object());
  EXPECT_EQ(scored["semantic_interpretation"], "ルールで抽出した題材: 建築ツアー");
  EXPECT_EQ(scored["why_actionable_for_channel"], "効果");
  EXPECT_EQ(scored["semantic_risk"], "not_ai_reviewed");
  EXPECT_EQ(scored["execution_readiness"], "ready");
  EXPECT_EQ(scored["semantic_review_source"], "rules");
  EXPECT_EQ(scored["hypothesis"], "本文");
  EXPECT_EQ(scored["role"], "strategy");
  EXPECT_EQ(scored["inferred_context"]["category"], "Minecraft");
  EXPECT_TRUE(scored["success_metrics"].is_array());
  EXPECT_TRUE(scored.contains("experiment"));

  // An AI-reviewed proposal keeps its own semantic fields and hypothesis.
  json reviewed = strategy_proposal();
  reviewed["semantic_review_source"] = "ai_provider";
  reviewed["semantic_risk"] = "low";
  reviewed["hypothesis"] = "AIの仮説";
  reviewed["success_metrics"] = json::array({"avg_viewers"});
  const json kept = apply_scoring_metadata(reviewed, context, json::object());
  EXPECT_EQ(kept["semantic_risk"], "low");
  EXPECT_EQ(kept["hypothesis"], "AIの仮説");
  EXPECT_EQ(kept["success_metrics"], json::array({"avg_viewers"}));
  EXPECT_FALSE(kept.contains("semantic_interpretation"));

  EXPECT_EQ(hypothesis_from_proposal({{"body", ""}, {"expected_effect", "e"}}), "e");
  EXPECT_EQ(hypothesis_from_proposal(json::object()), "");
}

}  // namespace
}  // namespace corvane::strategy
