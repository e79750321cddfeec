/*
 * Passes small JSON values to the functions that render proposals, experiments, talk cards and the
 * interest profile, and checks the returned text. There is no store and no request, so each input
 * shows all that the result depends on. Many inputs leave fields out on purpose, because the
 * renderers must then show a fallback text or return an empty string.
 */
#include "corvane/dashboard/sections_decisions.h"

#include <gtest/gtest.h>

#include "page_text.h"
#include "support/scoped_env.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

// Leaves the matching to test::reads, while count() below searches the HTML exactly as it was
// written.
bool has(const std::string& html, const std::string& part) { return test::reads(html, part); }
// Moves on by one character after each match, so overlapping matches count separately: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& html, const std::string& part) {
  std::size_t n = 0;
  for (auto at = html.find(part); at != std::string::npos; at = html.find(part, at + 1)) ++n;
  return n;
}

// The second of three topics is blank. Two items are shown, numbered 1 and 3, so a number still
// tells the card's place in the original list.
TEST(TalkFlow, BlankTopicsAreSkippedAndNumbersKeepTheirPlace) {
  const json cards = json::array({{{"topic", "A"}, {"source_name", "News"}, {"source_url", "javascript:x"}},
                                  {{"topic", "  "}},
                                  {{"topic", "C"}, {"source_url", "https://example.com"},
                                   {"adoption", {{"start_offset_seconds", 65}, {"end_offset_seconds", 3725},
                                                 {"matched_terms", json::array({"x", "y"})}}}}});
  const std::string html = render_talk_flow(cards);
  EXPECT_EQ(count(html, "<li>"), 2u);
  EXPECT_TRUE(has(html, "<span class=\"talk-flow-order\">1</span>"));
  EXPECT_TRUE(has(html, "<span class=\"talk-flow-order\">3</span>"));
  EXPECT_TRUE(has(html, "<dd>News</dd>"));  // unsafe URL: the name alone
  EXPECT_FALSE(has(html, "example.com"));   // a URL without a name shows no source
  // The offsets are seconds: 65 is 1 minute 5 seconds, and 3725 is 3600 + 120 + 5, which gives
  // 01:02:05.
  EXPECT_TRUE(has(html, "ショート採用済み / 00:01:05〜01:02:05"));
  EXPECT_TRUE(has(html, "採用したショート区間の音声文字起こしと話題が一致（x、y）"));
  // With no usable topic the result is an empty string and not an empty list, so a caller can
  // leave the part out.
  EXPECT_EQ(render_talk_flow(json::array({{{"topic", ""}}})), "");
  // The heading skips the blank topic too. Its second argument is used only when no card has a
  // topic, as in the next check.
  EXPECT_EQ(daily_talk_heading(cards, "T"), "会話カード: A → C");
  EXPECT_EQ(daily_talk_heading(json::array({json::object()}), "T"), "T");
}

TEST(EvidenceAndAvailability, TextsOfTheProposalCard) {
  // The evidence time is shown in local time, so the zone is fixed to keep 10:00 the same on every
  // machine.
  test::ScopedTimeZone zone("UTC");
  // The first item is named by its label, the second by its id because it has no label. "Stream"
  // with a capital still finds its Japanese name, and a time is added only where observed_at is
  // given.
  EXPECT_EQ(test::as_read(render_evidence_list(
                json::array({{{"type", "trend_topic"}, {"label", "L"}},
                             {{"type", "Stream"}, {"id", "s1"}, {"observed_at", "2026-12-20T10:00:00Z"}}}))),
            "市場候補: L<br>配信実績: s1（2026-12-20 10:00）");
  EXPECT_EQ(render_evidence_list(json::array()), "未取得");

  // Joins three inputs: the context sources, the scores and the evidence. The two trend_topic
  // entries give the market signal its count of 2, while external_items brings its own count of
  // 12.
  const json availability = proposal_source_availability(
      {{"next_stream_context", {{"available", true}, {"category", "Just Chatting"}}},
       {"clips", {{"available", false}}},
       {"external_items", {{"available", true}, {"count", 12}}}},
      {{"market_score", 0.4}}, json::array({{{"type", "trend_topic"}}, {{"type", "trend_topic"}}}));
  EXPECT_EQ(format_source_availability(availability),
            "取得済み: 外部情報(12)、次回配信の推定前提(Just Chatting) / 未取得: クリップ / 市場シグナル使用(2件)");
  // The market signal has an entry even when neither score nor evidence supports it, and that
  // entry then carries the reason.
  EXPECT_EQ(proposal_source_availability({{"external_items", {{"available", true}}}}, json::object(), json::array())
                ["market_signal"]["reason"],
            "no_compatible_market_signal");
  EXPECT_EQ(format_source_availability(json::object()), "未取得");
}

// The second argument says that an experiment is running. The notice then appears once for the
// list, while adoption is disabled on both cards. Rejecting stays possible on both.
TEST(ProposalCards, AdoptionIsBlockedWhileAnExperimentRuns) {
  const json recommendations = json::array({{{"id", "p1"}, {"kind", "topic"}, {"title", "T1"}, {"ranking_priority", "rule_fallback"}},
                                            {{"id", "p2"}, {"kind", "TITLE"}, {"title", "T2"}}});
  const std::string html = render_pending_proposals(recommendations, true);
  EXPECT_EQ(count(html, "採用中の実験は同時に1件だけです。"), 1u);
  EXPECT_EQ(count(html, " disabled title=\"採用中の実験を完了または取り消してから選択してください\""), 2u);
  EXPECT_EQ(count(html, "formaction=\"/actions/reject-proposal\""), 2u);
  EXPECT_TRUE(has(html, "話題実験 / ルール候補 / 確信度 未取得 / 素材点 未取得"));
  // "TITLE" is recognised in capitals, and the absent priority is named as missing instead of
  // being left blank.
  EXPECT_TRUE(has(html, "タイトル実験 / 優先理由未取得"));
  EXPECT_TRUE(has(html, "<div class=\"rank\">#2</div>"));
  EXPECT_FALSE(has(render_pending_proposals(recommendations, false), " disabled"));
  EXPECT_TRUE(has(render_pending_proposals(json::array(), false), "提案はありません。"));
}

TEST(ExperimentCards, ActionsFollowTheBinding) {
  // A bound experiment with zero candidates offers no form at all, though its stream is still
  // shown. With two candidates, in the next check, it can be finished.
  const std::string bound_without_candidates =
      render_experiment({{"id", "e1"}, {"target_stream_id", "s1"}, {"reservation_status", "bound"}, {"candidate_count", 0}});
  EXPECT_FALSE(has(bound_without_candidates, "<form"));
  EXPECT_TRUE(has(bound_without_candidates, "<dd>s1</dd>"));
  EXPECT_TRUE(has(render_experiment({{"id", "e1"}, {"target_stream_id", "s1"}, {"candidate_count", 2}}),
                  "/actions/finish-experiment"));
  // The experiment_json field is text that itself holds JSON, and the target category is read from
  // inside it. Games against Just Chatting makes the mismatch, so both names appear in the
  // warning.
  const std::string waiting = render_experiment(
      {{"id", "e2"}, {"reservation_status", "context_mismatch"}, {"experiment_json", R"({"target_category":"Games"})"},
       {"current_context_category", "Just Chatting"}});
  EXPECT_TRUE(has(waiting, "/actions/cancel-experiment"));
  EXPECT_TRUE(has(waiting, "配信前提が変わったため予定の確認が必要（Games → Just Chatting）"));
  EXPECT_TRUE(has(waiting, "次回がGamesなら自動紐付け。Just Chattingなら再選択"));
  EXPECT_TRUE(has(render_active_experiments(json::array()), "採用中の実験はありません。"));
}

TEST(InterestProfile, CountsDomainsAndTerms) {
  // Two known domains plus three custom terms make 5. The unknown domain and the term to avoid are
  // not counted.
  const std::string html = render_interest_profile(
      {{"configured", true}, {"domains", json::array({"games", "technology", "no-such"})},
       {"custom_terms", json::array({"a", "b", "c"})}, {"avoid_terms", json::array({"政治"})}});
  EXPECT_TRUE(has(html, ">5分野を反映中<"));
  EXPECT_TRUE(has(html, "value=\"a、b、c\""));
  EXPECT_TRUE(has(html, "value=\"政治\""));
  EXPECT_TRUE(has(render_interest_profile(json::object()), ">未設定<"));
}

TEST(DailyTalkBrief, LeftOutWithoutCards) {
  // The second list has an entry, but that entry has no talk_flow. The section depends on there
  // being cards to show, not on the length of the list.
  EXPECT_EQ(render_daily_talk_brief(json::array(), json::array({json::object()})), "");
  EXPECT_TRUE(has(render_daily_talk_brief(json::array(), json::array({{{"talk_flow", json::array({{{"topic", "A"}}})}}})),
                  "<span class=\"muted\">1件</span>"));

  // The count is of the cards shown; a flow whose cards have no topic counts as none.
  const json four = json::array({{{"topic", "A"}}, {{"topic", "  "}}, {{"topic", "B"}}, {{"topic", "C"}}});
  const std::string html = render_daily_talk_brief(json::array(), json::array({{{"talk_flow", four}}}));
  EXPECT_TRUE(has(html, "<span class=\"muted\">3件</span>")) << html;
  // An empty topic and a missing topic are treated alike, even when the card has other text such
  // as a summary.
  const json blank = json::array({{{"topic", ""}}, {{"summary", "x"}}});
  EXPECT_EQ(render_daily_talk_brief(json::array(), json::array({{{"talk_flow", blank}}})), "");
}

}  // namespace
}  // namespace corvane::dashboard
