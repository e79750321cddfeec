/*
 * Checks how loosely written stream proposals, held as JSON, are classified, accepted or rejected,
 * and filled in with concrete text. The first tests take the building blocks one at a time: format
 * inference, the semantic gate, subject matching, question and title checks, category plans and
 * the opening baseline. The enrichment tests then call add_operational_specificity, which returns
 * one object with the title, question, format and metrics together. Generated Japanese sentences
 * are often compared in full, so a change of wording has to be repeated here. Where a TestClock is
 * used it is created before the call and not passed in.
 */
#include "corvane/strategy/validation.h"

#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/unicode.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;

// The title key is present even when no title is given, so such a context carries an empty title,
// not a missing one.
json premise(std::string category, double confidence, std::string title = "") {
  return json{{"next_stream_context", {{"category", category}, {"confidence", confidence}, {"title", title}}}};
}

// The declared format is only one input. Text that spells out choices can override it, an unknown
// name falls back to the wording of the title, and the daily_talk_flow role gives open_question
// even when the title says 3択.
TEST(ProposalValidation, FormatInference) {
  struct Case {
    json proposal;
    std::string format;
  };
  // The first row declares a prediction, but its run of show reads out 3択, so choice_vote wins.
  // The count of labelled options matters too: a "vote" with 1= and 2= becomes binary_choice,
  // while three options without a declared format become choice_vote. Full-width colons count as
  // label marks.
  const std::vector<Case> cases = {
      {{{"experiment_format", "prediction"}, {"run_of_show", json::array({{{"time", "0〜3分"}, {"action", "3択を読む"}}})}},
       "choice_vote"},
      {{{"experiment_format", "demo"}, {"title", "新作を遊ぶ"}}, "demonstration"},
      {{{"experiment_format", " Poll "}}, "choice_vote"},
      {{{"experiment_format", "A-B test"}}, "binary_choice"},
      {{{"experiment_format", "a b TEST"}}, "binary_choice"},
      {{{"experiment_format", "vote"}, {"viewer_question", "どっち？ 1=前半、2=後半"}}, "binary_choice"},
      {{{"viewer_question", "最初は？ 1=建築、2=探索、3=戦闘"}}, "choice_vote"},
      {{{"viewer_question", "1:建築/2：探索"}}, "binary_choice"},
      {{{"experiment_format", "nonsense"}, {"title", "何キルできるか"}}, "prediction"},
      {{{"title", "Apex vs Valorant"}}, "comparison"},
      {{{"title", "ソロで目標達成"}}, "challenge"},
      {{{"title", "名場面を再現"}}, "demonstration"},
      {{{"title", "今日の話"}}, "open_question"},
      {{{"role", "daily_talk_flow"}, {"title", "3択で決める"}}, "open_question"},
  };
  // The dumped proposal is printed on failure, since the rows have no names of their own.
  for (const Case& c : cases) EXPECT_EQ(proposal_experiment_format(c.proposal), c.format) << c.proposal.dump();
  EXPECT_EQ(normalize_experiment_format(json("three-choice vote")), "choice_vote");
  EXPECT_EQ(normalize_experiment_format(json("Timed Goal")), "challenge");
  // Normalizing alone does not guess: an unknown name and a null both give nullopt, which leaves
  // the fallback to proposal_experiment_format.
  EXPECT_EQ(normalize_experiment_format(json("quiz")), std::nullopt);
  EXPECT_EQ(normalize_experiment_format(json()), std::nullopt);
}

// A proposal that passes the gate, from which the failing cases are made by changing a few fields.
// The padded " None " and upper-case "READY" also show that these two values are compared after
// trimming and without regard to case.
json gate_ready() {
  return {{"focus", "Minecraft 1.21"},
          {"semantic_interpretation", "Minecraft 1.21の新要素が話題になっている"},
          {"why_actionable_for_channel", "このチャンネルはminecraft建築配信が多い"},
          {"semantic_risk", " None "},
          {"execution_readiness", "READY"}};
}

TEST(ProposalValidation, SemanticGate) {
  EXPECT_TRUE(ai_semantic_proposal_is_actionable(gate_ready()));

  // The stock sentence is recognised despite its capitals and full stop. It does not name the
  // focus, yet no unlinked reason appears, because the channel reason mentions "minecraft 1.21"
  // and one of the two texts is enough.
  json generic = gate_ready();
  generic["semantic_interpretation"] = "This Topic Is Currently Trending.";
  generic["why_actionable_for_channel"] = "minecraft 1.21 fits the channel";
  EXPECT_EQ(ai_semantic_proposal_rejection_reasons(generic),
            (std::vector<std::string>{"semantic_interpretation_generic"}));

  // Reasons come back in a fixed order, which the vector comparison checks. Two absent texts count
  // as too short, not as duplicates of each other or as unlinked.
  const json empty = json::object();
  EXPECT_EQ(ai_semantic_proposal_rejection_reasons(empty),
            (std::vector<std::string>{"focus_missing", "semantic_interpretation_too_short", "channel_reason_too_short",
                                      "semantic_risk_not_none", "execution_not_ready"}));

  // One shared sentence in both fields gives two separate reasons, unlinked and duplicated.
  // Readiness stays "READY" from the base, so no execution reason follows.
  json unlinked = gate_ready();
  unlinked["semantic_interpretation"] = "まったく別の話題について";
  unlinked["why_actionable_for_channel"] = "まったく別の話題について";
  unlinked["semantic_risk"] = "high";
  EXPECT_EQ(ai_semantic_proposal_rejection_reasons(unlinked),
            (std::vector<std::string>{"semantic_subject_unlinked", "semantic_fields_duplicated",
                                      "semantic_risk_not_none"}));
  // The target category counts as a subject as well. 別の話題 occurs inside the shared sentence, so
  // the unlinked reason disappears and the duplicate one moves to the front.
  unlinked["target_category"] = "別の話題";
  EXPECT_EQ(ai_semantic_proposal_rejection_reasons(unlinked).front(), "semantic_fields_duplicated");
}

// A long kanji subject need not appear whole. 東京都知事選 is found through the shared four-character
// run 東京都知, whereas 東京 alone is too short to count.
TEST(ProposalValidation, SubjectMentionThroughFourKanjiRuns) {
  EXPECT_TRUE(semantic_text_mentions_subject("今回は東京都知事の話", "東京都知事選"));
  EXPECT_FALSE(semantic_text_mentions_subject("東京の話", "東京都知事選"));
  EXPECT_TRUE(semantic_text_mentions_subject("About MINECRAFT builds!", "minecraft"));
  EXPECT_FALSE(semantic_text_mentions_subject("", "minecraft"));
  EXPECT_TRUE(semantic_text_mentions_any_subject("apex大会", {" ", "apex"}));
  EXPECT_EQ(semantic_cjk_ngrams("ab 東京都知 の話", 4), (std::set<std::string>{"東京都知"}));
  // Five characters give two overlapping windows of four, starting at the first and second
  // character.
  EXPECT_EQ(semantic_cjk_ngrams("東京都知事", 4), (std::set<std::string>{"東京都知", "京都知事"}));
  // The key is lower-cased and loses outer spaces and closing punctuation, but the comma inside
  // stays.
  EXPECT_EQ(semantic_text_key("  Hello, World!。 "), "hello, world");
}

// A question passes by offering labelled choices or by asking about something concrete. Open
// requests for an opinion fail in both languages, and so does an empty question.
TEST(ProposalValidation, ViewerQuestions) {
  struct Case {
    std::string question;
    bool specific;
  };
  const std::vector<Case> cases = {
      {"どっち？ 1=建築、2=探索", true},
      {"A) 建築 / B) 探索 どっちがいい", true},
      {"Which one: a. build b. explore", true},
      {"どう思う？", false},
      {"What do you think?", false},
      {"みんなはこの配信どう感じた", false},
      {"今日一番よかった場面はどこ", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(specific_viewer_question(c.question), c.specific) << c.question;
  // This question asks for impressions, but it names the subject given as the second argument, and
  // that makes it specific.
  EXPECT_TRUE(specific_viewer_question("minecraftの新要素を見てどんな感想？", std::string_view("minecraft")));
  // The labels match those on the next line; the added "either is fine" wording is what cancels
  // the choice.
  EXPECT_FALSE(viewer_question_has_actionable_choices("1=建築、2=探索 どっちでもいいよ"));
  EXPECT_TRUE(viewer_question_has_actionable_choices("1=建築、2=探索"));
}

TEST(ProposalValidation, CoherenceTest) {
  const json context = premise("Minecraft", 0.2, "いつもの建築");
  // One proposal is changed step by step through this test, so each check builds on the fields set
  // before it and the order of the steps matters.
  json proposal = {{"viewer_question", "どっち？ 1=建築、2=探索 どっちでも"}, {"focus", "新バイオーム"}};
  EXPECT_FALSE(ai_operational_plan_is_coherent(proposal, context));
  proposal["viewer_question"] = "新バイオームで一番見たいのは？ 1=景色、2=生き物";
  EXPECT_TRUE(ai_operational_plan_is_coherent(proposal, context));
  // Naming the focus does not rescue a title that only promises to do "something"; the fixed
  // length and activity in the next title do.
  proposal["stream_title"] = "新バイオームで何かする検証";
  EXPECT_FALSE(ai_operational_plan_is_coherent(proposal, context));
  proposal["stream_title"] = "新バイオームを15分で探索";
  EXPECT_TRUE(ai_operational_plan_is_coherent(proposal, context));

  // the category plan's own question is the generic one
  proposal["viewer_question"] = "最初の15分はどれ？ 1=建築、2=探索、3=新要素の検証";
  EXPECT_FALSE(ai_operational_plan_is_coherent(proposal, context));
  // The same question becomes acceptable once the role is target_category, since the plan is then
  // about the category and not about the focus.
  proposal["role"] = "target_category";
  EXPECT_TRUE(ai_operational_plan_is_coherent(proposal, context));
}

// A vague title is tolerated when it repeats the current one and the context is confident enough.
// The limit includes 0.4: at 0.4 the title passes even with an extra "!", while at 0.39 an exact
// repeat fails.
TEST(ProposalValidation, StreamTitleSpecificity) {
  const json proposal = {{"stream_title", "今日は何かするチャレンジ"}};
  EXPECT_FALSE(stream_title_is_operationally_specific(proposal, premise("雑談", 0.9)));
  EXPECT_TRUE(stream_title_is_operationally_specific(proposal, premise("雑談", 0.4, "今日は何かするチャレンジ!")));
  EXPECT_FALSE(stream_title_is_operationally_specific(proposal, premise("雑談", 0.39, "今日は何かするチャレンジ")));
  EXPECT_TRUE(stream_title_is_operationally_specific({{"stream_title", "建築を3択で決める"}}, json::object()));
  EXPECT_FALSE(stream_title_is_operationally_specific({{"stream_title", "のんびり建築"}}, json::object()));
  // A blank title passes, because there is nothing to judge.
  EXPECT_TRUE(stream_title_is_operationally_specific({{"stream_title", "  "}}, json::object()));
}

TEST(ProposalValidation, CategoryPlansAndRunOfShow) {
  // A name that fits two plans shows their precedence: Resident Evil wins over Apex.
  EXPECT_EQ(category_experiment_plan("Resident Evil Apex")["fallback_choice"], "本編を進める");
  EXPECT_EQ(category_experiment_plan("Apex Legends")["fallback_choice"], "勝利・順位");
  EXPECT_EQ(category_experiment_plan("Rust")["fallback_choice"], "資源集め・拠点");
  // "Trust" contains "rust" but must not get the Rust plan, so it falls to the general one.
  EXPECT_EQ(category_experiment_plan("Trust Me")["fallback_choice"], "今日の主目標");
  EXPECT_EQ(category_experiment_plan("")["question"], "最初の15分はどれ？ 1=今日の配信の主目標、2=新しい挑戦、3=視聴者案");

  // With the first field empty, the second decides the plan, here the 料理 one. A name without a
  // plan of its own, such as Elden Ring, gets the general plan with the name placed in the title.
  const json cooking = operational_run_of_show({"", "深夜の飯店", "x", false});
  EXPECT_EQ(cooking["stream_title"], "料理｜最初の見どころを3択で決める");
  const json general = operational_run_of_show({"Elden Ring", "", "x", false});
  EXPECT_EQ(general["stream_title"], "【Elden Ring】最初の15分を3択で決める");
  EXPECT_EQ(general["run_of_show"][0]["action"], "今日の主目標、新しい挑戦、視聴者からの案の3択を読み上げる。");
  EXPECT_EQ(general["stop_rule"], "5分時点で回答が3件未満なら1=今日の主目標を選び、投票を繰り返さず通常進行へ移る。");
  EXPECT_TRUE(valid_run_of_show(general["run_of_show"]));
  // A single step whose action is only a space makes the whole list invalid.
  json broken = general["run_of_show"];
  broken[2]["action"] = " ";
  EXPECT_FALSE(valid_run_of_show(broken));
  EXPECT_FALSE(valid_run_of_show(json::array()));
}

TEST(ProposalValidation, FocusAndItemTexts) {
  // The bracketed tag, the 15分テスト prefix, the quotes and the closing phrase are stripped, leaving
  // 新マップ. This undoes the wrapping that make_title_from_item adds for "rss" below.
  EXPECT_EQ(proposal_operational_focus({{"title", "【速報】15分テスト： 「新マップ」でチャット反応を見る"}}, "Apex"),
            "新マップ");
  // A title that only repeats the category yields the category in its own spelling. With both
  // empty, a fixed phrase stands in.
  EXPECT_EQ(proposal_operational_focus({{"title", "apex"}}, "Apex"), "Apex");
  EXPECT_EQ(proposal_operational_focus({{"title", ""}}, ""), "今日の配信");
  EXPECT_EQ(platform::code_point_length(proposal_operational_focus({{"focus", std::string(60, 'x')}}, "")), 48u);

  EXPECT_EQ(make_title_from_item("Elden Ring", "rss"), "15分テスト: Elden Ringでチャット反応を見る");
  EXPECT_EQ(make_title_from_item("Elden Ring", "top_game"), "なぜ今Elden Ringが伸びているか15分だけ検証");
}

TEST(ProposalValidation, FormatMetric) {
  EXPECT_EQ(format_metric(json(12.0)), "12");
  EXPECT_EQ(format_metric(json(12.34)), "12.3");
  // 0.25 is exact in binary, so one decimal is a true tie and goes to the even digit: 0.2, not
  // 0.3.
  EXPECT_EQ(format_metric(json(0.25)), "0.2");
  EXPECT_EQ(format_metric(json(16.5)), "16.5");
  EXPECT_EQ(format_metric(json()), "unknown");
}

json session(std::string ended, double chats, std::string category = "Apex") {
  return {{"ended_at", ended},
          {"category", category},
          {"first_15min_coverage_status", "full"},
          {"first_15min_chat_count", chats}};
}

// Four sessions count, with 10, 12, 20 and 30 comments, so the median is (12 + 20) / 2 = 16 and
// the goal lies above it at 19. The 500 ends after the clock's date, the 900 belongs to another
// category and the 999 has only partial coverage. Category case and the form of the time offset
// make no difference.
TEST(ProposalValidation, OpeningBaseline) {
  platform::TestClock clock(0);
  clock.set_wall_utc("2024-05-10T00:00:00");
  json context = {{"stream_sessions", json::array({session("2024-05-01T12:00:00+00:00", 10),
                                                   session("2024-05-02T12:00:00", 12), session("2024-05-03T12:00:00Z", 20),
                                                   session("2024-05-04T12:00:00+09:00", 30, "APEX"),
                                                   session("2024-05-11T12:00:00+00:00", 500),
                                                   session("2024-05-05T12:00:00+00:00", 900, "Other")})}};
  context["stream_sessions"].push_back({{"ended_at", "2024-05-06T00:00:00Z"}, {"category", "Apex"},
                                        {"first_15min_coverage_status", "partial"}, {"first_15min_chat_count", 999}});
  const json baseline = comparable_opening_baseline(context, "apex");
  EXPECT_EQ(baseline["description"],
            "apex直近4配信の開始15分中央値（コメント16件）と比較する。両指標を満たした場合だけ成功候補とする。");
  EXPECT_EQ(baseline["success_metric"], "開始15分でコメント19件以上。両指標を満たした場合だけ成功候補とする。");

  const json none = comparable_opening_baseline(json::object(), "");
  EXPECT_EQ(none["description"], "同カテゴリの比較可能な開始15分データがないため、今回は基準値を作る配信として扱う。");
}

TEST(ProposalValidation, EnrichmentOfTargetCategoryChatting) {
  platform::TestClock clock(1'700'000'000'000'000);
  const json out = add_operational_specificity({{"target_category", " 雑談 "}, {"role", "target_category"}}, json::object());
  EXPECT_EQ(out["target_category"], "雑談");
  EXPECT_EQ(out["target_category_source"], "proposal");
  EXPECT_EQ(out["stream_title"], "雑談｜最初の話題を3択で決める");
  EXPECT_EQ(out["viewer_question"], "最初はどれ？ 1=昨日の配信、2=今日やること、3=質問回答");
  EXPECT_EQ(out["experiment_format"], "choice_vote");
  EXPECT_EQ(out["target_reaction"], "問いへの1/2/3回答と、その後の具体的なコメントが開始15分に増えること。");
  EXPECT_EQ(out["success_metrics"], json::array({"first_15min_messages_per_minute", "first_15min_unique_chatters"}));
  // rfind with position 0 tests for a prefix, so the rest of the opening text may change without
  // failing here.
  EXPECT_EQ(out["opening_15min"].get<std::string>().rfind("0〜3分: 今日の予定を一文で伝え", 0), 0u);
  EXPECT_EQ(out["experiment"],
            "配信タイトルを「雑談｜最初の話題を3択で決める」にし、冒頭で「最初はどれ？ 1=昨日の配信、2=今日やること、3="
            "質問回答」と読み上げ、15分だけ結果を測る。");
}

// The 50-character focus is cut to 36 in both title and question. The context's category id
// replaces the stale one, and a single metric given as a string becomes the first array element,
// ahead of the two standard ones.
TEST(ProposalValidation, EnrichmentOfTopicSpecificProposal) {
  platform::TestClock clock(1'700'000'000'000'000);
  json context = premise("Apex Legends", 0.8, "ランク配信");
  context["next_stream_context"]["category_id"] = "511224";
  const std::string focus(50, 'f');
  const json out = add_operational_specificity(
      {{"focus", focus}, {"kind", "title"}, {"success_metrics", "chat_rate"}, {"target_category_id", "stale"}}, context);
  const std::string subject(36, 'f');
  EXPECT_EQ(out["target_category"], "Apex Legends");
  EXPECT_EQ(out["target_category_source"], "next_stream_context");
  EXPECT_EQ(out["target_category_id"], "511224");
  EXPECT_EQ(out["stream_title"], subject + "｜15分だけ3択で話す");
  EXPECT_EQ(out["viewer_question"], "「" + subject + "」で一番聞きたいのは？ 1=何が起きたか、2=配信への影響、3=みんなの予想");
  EXPECT_EQ(out["success_metrics"],
            json::array({"chat_rate", "first_15min_messages_per_minute", "first_15min_unique_chatters"}));

  // a supplemental talk keeps the current title and its own question when specific
  const json talk = add_operational_specificity({{"candidate_lane", "exploratory"}, {"role", "supplemental_talk"},
                                                 {"focus", "新キャラ"}, {"stream_title", "別タイトル"},
                                                 {"viewer_question", "新キャラの性能で一番気になる場面は？"}},
                                                context);
  // The title comes from the context, not from the proposal's 別タイトル, and the experiment text
  // accordingly says it stays unchanged and measures 5 minutes, not 15.
  EXPECT_EQ(talk["stream_title"], "ランク配信");
  EXPECT_EQ(talk["viewer_question"], "新キャラの性能で一番気になる場面は？");
  EXPECT_EQ(talk["experiment"], "配信タイトルは変更せず、冒頭で「新キャラの性能で一番気になる場面は？」と読み上げ、5分だけ反応を測る。");

  const json daily = add_operational_specificity(
      {{"candidate_lane", "daily_talk"}, {"role", "daily_talk_flow"}, {"viewer_question", "1=a 2=b"},
       {"talk_flow", json::array({{{"topic", " 新作 "}}, {{"topic", ""}}, {{"topic", "大会"}}})}},
      premise("雑談", 0.1));
  EXPECT_FALSE(daily.contains("stream_title"));
  EXPECT_FALSE(daily.contains("target_category"));
  // The placeholder choices are replaced by a question built from the talk flow, with topics
  // trimmed and the blank one dropped.
  EXPECT_EQ(daily["viewer_question"], "今日の話題なら「新作、大会」のどれをもう少し話してほしい？");
  EXPECT_EQ(daily["experiment_format"], "open_question");
}

TEST(ProposalValidation, StrategySuccessMetricKeepsItsOwnText) {
  platform::TestClock clock(1'700'000'000'000'000);
  // For a strategy, the author's metric is trimmed and kept in front of the generated opening
  // metric, and success_metrics stays an empty array.
  const json out = add_operational_specificity({{"kind", "Strategy"}, {"success_metric", " 継続率を上げる "}}, json::object());
  EXPECT_EQ(out["success_metric"].get<std::string>().rfind("継続率を上げる 冒頭実験は開始15分コメント数", 0), 0u);
  EXPECT_EQ(out["success_metrics"], json::array());
}

}  // namespace
}  // namespace corvane::strategy
