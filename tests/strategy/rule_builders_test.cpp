#include "corvane/strategy/rule_builders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/platform/clock.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/daily_talk_flow.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'767'000'000'000'000;  // 2025-12-29T09:20:00Z

std::string hours_ago(double hours) {
  return store::isoformat(store::add_seconds(store::from_epoch_micros(kNow), -hours * 3600));
}

json premise(std::string category, double confidence, std::string title = "") {
  return {{"category", category}, {"category_id", "cat-1"}, {"confidence", confidence}, {"title", title},
          {"freshness", 1.0},     {"evidence", json::array({{{"type", "stream"}, {"id", "s-1"}, {"note", "n"}}})}};
}

json news_item(std::string id, std::string title) {
  return {{"id", id},        {"title", title},           {"source_name", "rss:news"}, {"category", "game_news"},
          {"score", 50},     {"fetched_at", hours_ago(1)}};
}

std::size_t count_kind(const std::vector<json>& proposals, std::string_view kind) {
  return static_cast<std::size_t>(
      std::count_if(proposals.begin(), proposals.end(), [&](const json& p) { return p["kind"] == kind; }));
}

bool has_evidence_type(const std::vector<json>& proposals, std::string_view type) {
  return std::any_of(proposals.begin(), proposals.end(), [&](const json& p) {
    const json& evidence = p["evidence"];
    return std::any_of(evidence.begin(), evidence.end(), [&](const json& e) { return e["type"] == type; });
  });
}

class RuleBuilders : public ::testing::Test {
 protected:
  platform::TestClock clock{kNow};
};

TEST_F(RuleBuilders, EmptyContextGivesFallbackAndASnapshotGivesTheAudienceProposal) {
  json context = {{"existing_data_insights", {{"judgement_level", "weak"}}}};
  auto proposals = RuleBasedProvider().propose(context);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0], fallback_proposal());

  context["channel_snapshots"] = json::array({{{"id", "snap-0"}}, {{"id", "snap-1"}, {"follower_count", 120}}});
  proposals = RuleBasedProvider().propose(context);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0]["title"], "今日の判定は最新の視聴者スナップショットを基準にする");
  EXPECT_EQ(proposals[0]["evidence"][0]["id"], "snap-1");
}

TEST_F(RuleBuilders, TitleProposalLimits) {
  json context = {{"watchlist_terms", json::array({{{"term", "zelda"}, {"kind", "interest"}, {"weight", 1}}})},
                  {"external_items", json::array({news_item("e1", "Zelda新作の発売日が決定"),
                                                  news_item("e2", "Zelda実写映画の予告が公開"),
                                                  news_item("e3", "Zelda旧作のリマスターを発表"),
                                                  news_item("e4", "Zeldaの新しい大会が開催決定")})}};
  auto proposals = RuleBasedProvider().propose(context);
  EXPECT_EQ(count_kind(proposals, "title"), 3u);
  EXPECT_EQ(proposals[0]["evidence"][0], (json{{"type", "external_item"}, {"id", "e1"}, {"note", "rss:news"}}));
  EXPECT_EQ(proposals[0]["expected_effect"], "Improve opening curiosity and chat starter density.");
  EXPECT_TRUE(proposals[0].contains("score_components"));

  // Target-category and stored-performance proposals and a clip: one title proposal only.
  context["next_stream_context"] = premise("Minecraft", 0.5);
  context["existing_data_insights"] = {{"judgement_level", "usable"},
                                       {"stream_count", 3},
                                       {"baseline_avg_viewers", 12},
                                       {"top_stream", {{"id", "s-9"}, {"title", "建築回"}, {"avg_viewers", 20}}}};
  context["clips"] = json::array({{{"id", "c-1"}, {"title", "old"}, {"created_at", hours_ago(72)}}});
  proposals = RuleBasedProvider().propose(context);
  EXPECT_EQ(proposals[0]["role"], "target_category");
  EXPECT_EQ(proposals[1]["title"], "保存済み実績を今日の配信計画の基準にする");
  EXPECT_EQ(count_kind(proposals, "title"), 1u);

  // A configured interest profile leaves title proposals out.
  context["interest_profile"] = {{"configured", true}};
  proposals = RuleBasedProvider().propose(context);
  EXPECT_EQ(count_kind(proposals, "title"), 0u);
}

TEST_F(RuleBuilders, OnlyTheTopRecentClipIsTried) {
  json context = {{"next_stream_context", premise("Minecraft", 0.7)}};
  context["next_stream_context"]["category_id"] = "27471";
  const json other_game = {{"id", "c-1"}, {"title", "神回"}, {"game_id", "511224"}, {"created_at", hours_ago(2)}};
  const json same_game = {{"id", "c-2"}, {"title", "建築"}, {"game_id", "27471"}, {"created_at", hours_ago(3)}};
  context["clips"] = json::array({other_game, same_game});
  EXPECT_FALSE(has_evidence_type(RuleBasedProvider().propose(context), "clip"));

  context["clips"] = json::array({same_game, other_game});
  const auto proposals = RuleBasedProvider().propose(context);
  ASSERT_TRUE(has_evidence_type(proposals, "clip"));
  const json& clip = proposals.back();
  EXPECT_EQ(clip["title"], "反応検証: 「建築」の何が刺さったか冒頭で聞く");
  EXPECT_EQ(clip["score_components"]["feasibility_score"], 0.85);
}

TEST_F(RuleBuilders, ChattingPremiseAndExploratoryTopic) {
  const json topic = {{"id", "t-1"},
                      {"topic_name", "宇宙望遠鏡"},
                      {"category", "internet_culture"},
                      {"freshness_score", 0.95},
                      {"market_score", 0.6},
                      {"source_count", 2},
                      {"candidate_lane", "exploratory"},
                      {"primary_mention_count", 1},
                      {"published_mention_count", 1},
                      {"explicit_subject_mention_count", 1},
                      {"why_now", ""}};
  json context = {{"next_stream_context", premise("Just  Chatting", 0.65, "まったり")},
                  {"trend_topics", json::array({topic})}};
  const json target = proposal_from_next_stream_context(context);
  EXPECT_EQ(target["experiment_format"], "open_question");
  EXPECT_EQ(target["stream_title"], "雑談 前回いちばん残った場面から");
  EXPECT_EQ(target["body"],
            "次回配信はJust  Chattingの可能性が高い。現在のTwitch設定タイトルは「まったり」。冒頭で「前回の配信で一番印象に残った場面を"
            "一つ教えて」と聞き、実際の15分後の結果と照合する。");
  EXPECT_EQ(target["evidence"], context["next_stream_context"]["evidence"]);

  const json exploratory = proposal_from_exploratory_topic(context);
  ASSERT_FALSE(exploratory.is_null());
  EXPECT_EQ(exploratory["title"], "補助話題テスト: 「宇宙望遠鏡」を5分だけ試す");
  EXPECT_EQ(exploratory["body"].get<std::string>().rfind("新着の外部記事で確認。 ", 0), 0u);
  EXPECT_EQ(exploratory["target_category_source"], "next_stream_context");

  context["next_stream_context"]["confidence"] = 0.5;
  EXPECT_TRUE(proposal_from_exploratory_topic(context).is_null());
  EXPECT_FALSE(proposal_from_next_stream_context(context).is_null());
  context["next_stream_context"]["confidence"] = 0.3;
  EXPECT_TRUE(proposal_from_next_stream_context(context).is_null());
}

TEST_F(RuleBuilders, NonChoicePlans) {
  struct Case {
    std::string category, title, stream_title, format;
  };
  const std::vector<Case> cases = {
      {"Apex Legends", "", "Apex 最初の15分で合計何キルできるか", "prediction"},
      {"Rust", "", "Rust 15分で拠点の土台を置けるか", "prediction"},
      {"Trusty Quest", "", "Trusty Quest 15分でどこまで進めるか", "prediction"},
      {"Minecraft", "雑談しながら建築", "雑談 前回いちばん残った場面から", "open_question"},
      {"Resident Evil 4", "", "Resident Evil 4 15分でどこまで進めるか", "prediction"},
      {"Elden Ring", "白樺飯店の営業", "白樺飯店 最初の15分で仕込みを一つ見せる", "prediction"},
      {"Slay the Spire", "", "Slay the Spire 15分でどこまで進めるか", "prediction"},
  };
  for (const Case& c : cases) {
    const json plan = category_non_choice_plan(c.category, c.title);
    EXPECT_EQ(plan["stream_title"], c.stream_title) << c.category;
    EXPECT_EQ(plan["experiment_format"], c.format) << c.category;
    EXPECT_EQ(plan["run_of_show"].size(), 4u);
  }
  EXPECT_EQ(category_non_choice_plan("Slay the Spire")["proposal_title"],
            "Slay the Spire Slay the Spireの開始15分の到達点を配信前に予想する");
}

TEST_F(RuleBuilders, StoredPerformanceProposal) {
  json insights = {{"judgement_level", "strong"},
                   {"notification_count", 1},
                   {"baseline_chat_count", 300},
                   {"best_category", {{"category", "Minecraft"}, {"count", 4}}},
                   {"best_hour_jst", {{"hour", 7}, {"count", 1}}},
                   {"notification_benchmark", {{"label", "新作告知"}, {"click_through_rate", 0.045}, {"open_rate", 0.3}}}};
  const json p = proposal_from_existing_data(insights);
  EXPECT_EQ(p["body"],
            "保存済みデータで平均視聴者数が最も高い暫定カテゴリは Minecraft（4配信）。 JST 07:00 "
            "前後は保存済み1配信のみの暫定観測で、開始時刻の優劣はまだ比較できない。 保存済み1件の暫定観測でCTRが最も高い通知は「新作告知」で"
            "CTR=4.5%。");
  EXPECT_EQ(p["success_metrics"], json::array({"chat_count", "notification_click_through_rate"}));
  EXPECT_EQ(p["success_metric"], "配信全体のコメント数、通知CTRが保存済み基準を上回る。");
  EXPECT_EQ(p["risk"], "過去サンプルは十分。保証ではなく判断材料として扱う。");
  EXPECT_EQ(p["evidence"], json::array({{{"type", "notification"}, {"id", "新作告知"},
                                         {"note", "highest observed notification response"}}}));

  insights["judgement_level"] = "weak";
  EXPECT_TRUE(proposal_from_existing_data(insights).is_null());
  // Sentences without any baseline metric make no proposal.
  EXPECT_TRUE(proposal_from_existing_data({{"judgement_level", "usable"},
                                           {"best_category", {{"category", "Minecraft"}}}})
                  .is_null());
  EXPECT_EQ(format_percent(json(0.045)), "4.5%");
  EXPECT_EQ(format_percent(json()), "unknown");
}

TEST_F(RuleBuilders, FormatDiversity) {
  const json vote = {{"kind", "topic"}, {"title", "A"}, {"experiment_format", "choice_vote"}};
  const json comparison = {{"kind", "topic"}, {"title", "B"}, {"experiment_format", "comparison"}};
  json context = {{"proposal_history",
                   {{"recent_generated",
                     json::array({{{"experiment_format", "choice_vote"}}, {{"experiment_format", "poll"}}})}}}};
  auto kept = diversify_proposal_formats({vote, comparison}, context);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["title"], "B");

  context["next_stream_context"] = premise("Apex Legends", 0.8);
  kept = diversify_proposal_formats({vote, vote, vote}, context);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["title"], "A");
  EXPECT_EQ(kept[1]["role"], "format_alternative");
  EXPECT_EQ(kept[1]["kind"], "strategy");
  EXPECT_EQ(kept[1]["experiment_format"], "prediction");

  context["proposal_history"] = json::object();
  kept = diversify_proposal_formats({vote, comparison, vote}, context);
  ASSERT_EQ(kept.size(), 2u);  // the first vote stays, later ones go
  EXPECT_TRUE(diversify_proposal_formats({}, context).empty());
}

TEST_F(RuleBuilders, TargetCategoryInsertion) {
  json context = {{"next_stream_context", premise("Minecraft", 0.7)},
                  {"clips", json::array({{{"id", "c-1"}, {"game_name", "Minecraft"}, {"game_id", "cat-1"}}})}};
  const json other = {{"kind", "strategy"}, {"title", "x"}};
  auto out = ensure_target_category_proposal({other}, context);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["role"], "target_category");

  // A topic proposal on a known signal of the next category already covers it.
  const json covered = {{"kind", "topic"}, {"evidence", json::array({{{"type", "clip"}, {"id", "c-1"}}})}};
  EXPECT_EQ(ensure_target_category_proposal({other, covered}, context).size(), 2u);
  EXPECT_EQ(ensure_target_category_proposal({{{"role", "target_category"}}}, context).size(), 1u);
  context["next_stream_context"]["confidence"] = 0.2;
  EXPECT_EQ(ensure_target_category_proposal({other}, context).size(), 1u);
}

json article(std::string id, std::string title, std::string url, std::string summary = "") {
  return {{"id", id},
          {"title", title},
          {"url", url},
          {"summary", summary},
          {"source_name", "rss:news"},
          {"category", "game_news"},
          {"published_at", hours_ago(3)},
          {"fetched_at", hours_ago(2)}};
}

json profile_context(json items, json terms) {
  return {{"interest_profile", {{"configured", true}}}, {"external_items", items}, {"watchlist_terms", terms}};
}

TEST_F(RuleBuilders, InterestArticlesMergeByArticleKey) {
  const json terms = json::array({{{"term", "Steam"}, {"kind", "profile_interest"}, {"weight", 1}}});
  const json via_news = article("a1", "Steamの大型セールが開始 - ゲーム速報", "https://news.google.com/rss/articles/x",
                                "Steamで大型セールが始まった。対象は数千本。");
  const json direct = article("a2", "Steamの大型セールが開始", "https://www.example.jp/sale", "短い");
  EXPECT_EQ(conversation_card_article_key(via_news["title"].get<std::string>()),
            conversation_card_article_key(direct["title"].get<std::string>()));
  const auto candidates = interest_profile_article_candidates(profile_context(json::array({via_news, direct}), terms));
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0]["id"], "a2");
  EXPECT_EQ(candidates[0]["matched_interests"], json::array({"Steam"}));
  EXPECT_EQ(conversation_card_source_name(candidates[0]), "example.jp");
  EXPECT_EQ(conversation_card_source_name(via_news), "Google News");
  EXPECT_EQ(conversation_card_source_name({{"source_name", "rss:4gamer"}}), "4gamer");
  EXPECT_EQ(conversation_card_source_name(json::object()), "外部記事");

  // Both indirect: the longer summary wins.
  json longer = via_news;
  longer["id"] = "a3";
  longer["summary"] = "Steamで大型セールが始まった。対象は数千本で、期間は二週間。";
  const auto merged = interest_profile_article_candidates(profile_context(json::array({via_news, longer}), terms));
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0]["id"], "a3");

  // Not configured, or old, twitch-sourced, bad-URL and avoided articles are no candidates.
  EXPECT_TRUE(interest_profile_article_candidates({{"external_items", json::array({direct})},
                                                   {"watchlist_terms", terms}})
                  .empty());
  json old = direct;
  old["published_at"] = hours_ago(60);
  json twitch = direct;
  twitch["source_name"] = "twitch_streams";
  json bad_url = direct;
  bad_url["url"] = "ftp://example.jp/x";
  json avoided_terms = terms;
  avoided_terms.push_back({{"term", "セール"}, {"kind", "avoid"}, {"weight", 1}});
  EXPECT_TRUE(interest_profile_article_candidates(profile_context(json::array({old, twitch, bad_url}), terms)).empty());
  EXPECT_TRUE(interest_profile_article_candidates(profile_context(json::array({direct}), avoided_terms)).empty());
}

TEST_F(RuleBuilders, InterestCardProposal) {
  const json terms = json::array({{{"term", "steam"}, {"kind", "profile_interest"}, {"weight", 1}},
                                  {{"term", "Nintendo"}, {"kind", "Profile_Interest"}, {"weight", 2}}});
  const json items = json::array({
      article("a1", "Steamのセール情報", "https://a.example/1", "Steamのセール情報"),
      article("a2", "Steamの新機能", "https://b.example/2", "Steamに新しいライブラリ機能。"),
      article("a3", "Steamの不具合", "https://c.example/3", "Steamで障害が発生した。"),
      article("a4", "Nintendoの決算発表", "https://d.example/4", "Nintendoが決算を発表した。"),
  });
  json context = profile_context(items, terms);
  context["next_stream_context"] = premise("Minecraft", 0.5, " 建築配信 ");
  const json p = proposal_from_interest_profile_articles(context);
  ASSERT_FALSE(p.is_null());
  // The heavier term ranks first; the third "steam" article is not chosen.
  const json& cards = p["talk_flow"];
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0]["evidence_id"], "a4");
  EXPECT_EQ(cards[1]["evidence_id"], "a1");
  EXPECT_EQ(cards[2]["evidence_id"], "a2");
  EXPECT_EQ(cards[1]["summary"], "出典では「Steamのセール情報」と報じられている。詳細はリンク先を確認してから話す。");
  EXPECT_EQ(cards[1]["transition"], "「Nintendoの決算発表」の次に、同じく今日の新着として「Steamのセール情報」へ移る。");
  EXPECT_EQ(cards[0]["interest_reason"], "興味設定「Nintendo」に一致");
  EXPECT_EQ(cards[0]["social_heat_status"], "unobserved");
  EXPECT_TRUE(cards[0]["social_heat_note"].is_null());
  EXPECT_EQ(p["title"], "今日の会話カード: 出典付き新着3件");
  EXPECT_EQ(p["stream_title"], "建築配信");
  EXPECT_EQ(p["role"], "daily_talk_flow");
  EXPECT_EQ(p["evidence"][0], (json{{"type", "external_item"}, {"id", "a4"}, {"note", "d.example"}}));

  const std::string long_text(400, 'x');
  const std::string cut = conversation_card_summary({{"title", "t"}, {"summary", long_text}});
  EXPECT_EQ(cut, std::string(317, 'x') + "...");
  EXPECT_TRUE(conversation_card_source_url_is_valid(" HTTPS://example.jp/a "));
  EXPECT_FALSE(conversation_card_source_url_is_valid("https:///nohost"));
  EXPECT_FALSE(conversation_card_source_url_is_valid("example.jp/a"));
}

TEST_F(RuleBuilders, DailyTalkFlowStep) {
  const json ai_card = {{"kind", "strategy"}, {"role", "daily_talk_flow"}, {"talk_flow", json::array({{{"order", 1}}})}};
  const json plain = {{"kind", "topic"}, {"title", "x"}};
  const json other = {{"kind", "title"}, {"title", "y"}};
  // No profile: provider cards go, the rest keep their order.
  auto out = ensure_daily_talk_flow_proposal({ai_card, plain, ai_card, other}, json::object());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], plain);
  EXPECT_EQ(out[1], other);

  const json context = profile_context(
      json::array({article("a1", "Steamの新機能", "https://b.example/2", "Steamに新しいライブラリ機能。")}),
      json::array({{{"term", "steam"}, {"kind", "profile_interest"}, {"weight", 1}}}));
  out = ensure_daily_talk_flow_proposal({plain, ai_card}, context);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], proposal_from_interest_profile_articles(context));
  EXPECT_EQ(out[1], plain);
}

}  // namespace
}  // namespace corvane::strategy
