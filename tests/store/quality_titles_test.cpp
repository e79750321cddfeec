/*
 * Checks the rules that decide whether a title is worth showing and what short subject can be
 * drawn from it. The single-title rules run through tables in expect_all, where each row pairs a
 * title with the answer it must get. Later tests combine the title with its source name and
 * category, as title_quality does, and then with a watchlist, which can let through a title that
 * would otherwise be refused. The tests hold no state in common, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "corvane/store/quality.h"

namespace corvane::store {
namespace {

using nlohmann::json;

// One table row: a title and the answer the rule under test must give for it.
struct TitleCase {
  std::string title;
  bool expected;
};

// Takes the rule as a plain function pointer, so one loop serves every rule of this signature.
// EXPECT_EQ does not stop at a failure, so one run reports all wrong rows, each with the rule's
// name and its title.
void expect_all(bool (*rule)(std::string_view), const std::vector<TitleCase>& cases, const char* name) {
  for (const TitleCase& c : cases) EXPECT_EQ(rule(c.title), c.expected) << name << ": " << c.title;
}

TEST(QualityTitlesTest, CleanTitle) {
  // The ideographic space U+3000 and the line break count as blanks too: U+3000 followed by a
  // space becomes one space, and so does the newline.
  EXPECT_EQ(clean_title("  原神\u3000 新マップ\n探索 "), "原神 新マップ 探索");
  // The JSON overload turns null into an empty title instead of throwing, so callers can pass a
  // field that holds null.
  EXPECT_EQ(clean_title(json(nullptr)), "");
  EXPECT_EQ(clean_title(json(" a  b ")), "a b");
}

// The rows fix three limits: the sender before the phrase may have up to 30 characters, brackets
// are not accepted in it, and only some closing marks may follow. A full-width exclamation mark
// passes, while a full-width question mark or further text does not.
TEST(QualityTitlesTest, GenericAnnouncement) {
  expect_all(is_generic_announcement_title,
             {
                 {"公式からのお知らせ！", true},
                 {"運営からのお知らせ", true},
                 {"山田太郎より重大発表", true},
                 {"重要なご報告。", true},
                 {"VTuber Aからのお知らせ!!", true},
                 {"Team_Aより告知 . ！", true},
                 {"ゲーム・ライブ ニュースからのお知らせ", true},
                 {"ｺﾞｰｽﾄ運営からのお知らせ", true},  // half-width kana are word characters
                 {std::string(30, 'a') + "からのお知らせ", true},
                 {std::string(31, 'a') + "からのお知らせ", false},  // more than 30 characters before
                 {"ご報告", false},                                  // nothing before it
                 {"公式からのお知らせ？", false},
                 {"【公式】からのお知らせ", false},
                 {"新作発表会のお知らせ", false},
                 {"公式からのお知らせ：新作", false},
                 {"", false},
             },
             "generic announcement");
}

// Near misses stand beside the matches: "playoff day" needs its blank, while "watchparty" matches
// with or without one.
TEST(QualityTitlesTest, OtherStreamEventBroadcastScheduleAndAggregatorVideos) {
  expect_all(is_other_stream_event_title,
             {
                 {"Apex ウォッチパーティー", true},
                 {"WATCH PARTY tonight", true},
                 {"watchparty", true},
                 {"LoL Playoffs Day 2", true},
                 {"playoff day", true},
                 {"周年記念生放送", true},
                 {"公式生放送 #12", true},
                 {"playoffday", false},
                 {"watch the party", false},
                 {"生配信", false},
             },
             "other stream event");
  // A ranking table matches with either the national team or FIFA beside it. The commentary
  // wording matches next to the World Cup but not alone, and the World Cup alone is not enough
  // either.
  expect_all(is_broadcast_schedule_title,
             {
                 {"FIFAワールドカップ 地上波テレビ放送・中継・ネット配信", true},
                 {"順位表 日本代表", true},
                 {"fifa 順位表", true},
                 {"実況・解説 ワールドカップ", true},
                 {"実況・解説はこちら", false},
                 {"ワールドカップ予選", false},
             },
             "broadcast schedule");
  // The site name must close the title after a hyphen with blanks on both sides. Letter case and a
  // trailing blank do not matter, so " - twitch " matches and " -YouTube" does not.
  expect_all(is_news_aggregator_video_title,
             {
                 {"新作発表会 - YouTube", true},
                 {"Apex大会 - twitch ", true},
                 {"Foo -YouTube", false},
                 {"YouTube新機能 - まとめ", false},
             },
             "aggregator video");
}

// Some phrases must open the title and need more text behind them, while the "live reaction"
// suffix needs text before it. Matches end at word boundaries, so "streamer" does not count as
// "stream".
TEST(QualityTitlesTest, LegacyRuleTitle) {
  expect_all(is_legacy_rule_title,
             {
                 {"Today's stream: Elden Ring", true},
                 {"TODAY'S STREAM: x", true},
                 {"Today's stream:", false},  // nothing after the phrase
                 {"Checking why chat dropped", true},
                 {"Checking whyever", false},  // not a word boundary
                 {"Checking why", false},
                 {"Open with viewer reactions to 原神", true},
                 {"Bias today's plan toward talk", true},
                 {"Use the current audience snapshot now", true},
                 {"Run a baseline stream today", true},
                 {"Run a baseline streamer", false},
                 {"Elden Ring - live reaction and chat check", true},
                 {"- live reaction and chat check", false},
                 {"原神 新マップ探索", false},
             },
             "legacy rule title");
}

// An empty title counts as low information. Dropping the middle dot or the underscore can turn a
// title into a known general word, but the hyphen in "Just-Chatting!" does not make it equal to
// "Just Chatting".
TEST(QualityTitlesTest, LowInformationTitle) {
  expect_all(is_low_information_title,
             {
                 {"", true},
                 {"  ", true},
                 {"Just Chatting", true},
                 {"ゲーム・実況", true},      // punctuation removed: "ゲーム実況"
                 {"Nintendo Switch!", true},  // compact: "nintendoswitch"
                 {"PS_5", true},
                 {"【新作】", true},
                 {"Just-Chatting!", false},
                 {"エルデンリング 新DLC", false},
             },
             "low information title");
}

// Full-width and half-width forms are tested as their ordinary forms, so they are
// hidden exactly when those are; the text itself is left as it was written.
TEST(QualityTitlesTest, WidthFormsAreTestedAsTheirOrdinaryForms) {
  // The same word in full-width or half-width form and in its ordinary form.
  struct Pair {
    const char* wide;
    const char* plain;
  };
  for (const Pair& p : {Pair{"ＤＬＣ", "DLC"}, Pair{"ＰＳ５", "PS5"}, Pair{"ＰＣ", "pc"}, Pair{"ｹﾞｰﾑ実況", "ゲーム実況"},
                        Pair{"ｹﾞｰﾑ・実況", "ゲーム・実況"}}) {
    EXPECT_TRUE(is_low_information_title(p.plain)) << p.plain;
    EXPECT_TRUE(is_low_information_title(p.wide)) << p.wide;
    // The source rss:4gamer lets an ordinary title through in ActionableExternalItems, so the
    // refusal here comes from the title alone.
    EXPECT_FALSE(is_actionable_external_item(json{{"title", p.wide}, {"source_name", "rss:4gamer"}})) << p.wide;
  }
  EXPECT_TRUE(is_low_information_keyword(std::string_view("ＰＳ５")));
  // Width and letter case are both folded for the comparison: the full-width capitals match the
  // lower-case ASCII term.
  EXPECT_TRUE(title_matches_watchlist({{"title", "ＥＬＤＥＮ ＲＩＮＧ 新ＤＬＣ"}},
                                      {{"watchlist_terms", {{{"term", "elden ring"}}}}}));
  // Cleaning trims and joins blanks but keeps the full-width letters, so the folding must stay
  // inside the comparisons.
  EXPECT_EQ(clean_title(" ＤＬＣ  情報 "), "ＤＬＣ 情報");
}

TEST(QualityTitlesTest, QualityFlags) {
  const json announcement = title_quality_flags("公式からのお知らせ！", "rss:4gamer");
  // The whole object is compared, so a flag that is added, dropped or renamed fails here as well
  // as a wrong value.
  EXPECT_EQ(announcement, (json{{"empty", false},
                                {"low_information", false},
                                {"generic_announcement", true},
                                {"other_stream_title", false},
                                {"broadcast_schedule", false},
                                {"audience_source", false},
                                {"other_streamer_announcement", true},
                                {"other_stream_event", false}}));

  // A title of blanks is judged after cleaning, so it is both empty and low information.
  const auto empty = title_quality("   ");
  EXPECT_TRUE(empty.empty);
  EXPECT_TRUE(empty.low_information);
  EXPECT_FALSE(empty.generic_announcement);

  // This flag needs the aggregator title and a Google News source together; the next two lines
  // take away one of them each. The source name is compared without regard to case and may carry a
  // suffix.
  EXPECT_TRUE(title_quality("新作発表会 - YouTube", "RSS:Google_News_Game").other_stream_title);
  EXPECT_FALSE(title_quality("新作発表会 - YouTube", "rss:4gamer").other_stream_title);
  EXPECT_FALSE(title_quality("新作発表会", "rss:google_news").other_stream_title);
  // For these Twitch stream sources the source name is enough, whatever the title says.
  EXPECT_TRUE(title_quality("原神 攻略", "twitch_streams_ja").other_stream_title);
  EXPECT_TRUE(title_quality("原神 攻略", "twitch_top_streams").other_stream_title);
  EXPECT_TRUE(title_quality("原神 攻略", "x_news", "audience").audience_source);
  // Unlike the source name, the category is compared with its exact case.
  EXPECT_FALSE(title_quality("原神 攻略", "x_news", "Audience").audience_source);
  // An announcement from a Twitch channel is that streamer's own news.
  EXPECT_TRUE(title_quality("山田より重大発表", "twitch_streams").other_streamer_announcement);
  // The same title as above with a news source: the wording "重大発表" is not enough there, while
  // "ご報告" in the next line is.
  EXPECT_FALSE(title_quality("山田より重大発表", "rss:4gamer").other_streamer_announcement);
  EXPECT_TRUE(title_quality("山田よりご報告", "rss:4gamer").other_streamer_announcement);
}

TEST(QualityTitlesTest, ActionableExternalItems) {
  // The blanks around the term are trimmed before matching, otherwise it would not be found in
  // "新作発表会".
  const json watch_new = {{"watchlist_terms", {{{"term", " 新作 "}}}}};
  // The blank second term must be skipped. If it matched as an empty text, "原神 攻略" from
  // twitch_streams would pass below.
  const json watch_apex = {{"watchlist_terms", {{{"term", "APEX"}}, {{"term", "  "}}}}};
  // One item with its context and the expected verdict. Rows that repeat an item with another
  // context show that the watchlist match alone changes the answer.
  struct Case {
    json item;
    json context;
    bool actionable;
  } cases[] = {
      {{{"title", "エルデンリング新DLC発表"}, {"source_name", "rss:4gamer"}}, json::object(), true},
      {{{"title", "新作発表会 - YouTube"}, {"source_name", "rss:google_news"}}, json::object(), false},
      {{{"title", "新作発表会 - YouTube"}, {"source_name", "rss:google_news"}}, watch_new, true},
      {{{"title", "Apex ウォッチパーティー"}, {"source_name", "rss:x"}}, json::object(), false},
      {{{"title", "Apex ウォッチパーティー"}, {"source_name", "rss:x"}}, watch_apex, true},
      {{{"title", "apex ランク"}, {"source_name", "twitch_streams"}}, watch_apex, true},
      {{{"title", "原神 攻略"}, {"source_name", "twitch_streams"}}, watch_apex, false},
      {{{"title", "FIFAワールドカップ 順位表"}, {"source_name", "rss:x"}}, watch_apex, false},
      {{{"title", "公式からのお知らせ！"}, {"source_name", "rss:x"}}, json::object(), false},
      {{{"title", "エルデンリング"}, {"category", "audience"}}, json::object(), false},
      {{{"title", "ゲーム"}}, json::object(), false},
      {{{"title", nullptr}}, json::object(), false},
      {json::object(), json::object(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_actionable_external_item(c.item, c.context), c.actionable) << c.item;
  // The context may be left out, and an item without a source name is still accepted when its
  // title is good.
  EXPECT_TRUE(is_actionable_external_item(json{{"title", "エルデンリング新DLC"}}));
}

TEST(QualityTitlesTest, WatchlistMatch) {
  const json item = {{"title", " Elden  Ring 新DLC "}};
  EXPECT_TRUE(title_matches_watchlist(item, {{"watchlist_terms", {{{"term", " ELDEN RING"}}}}}));
  // A term is trimmed at its ends only. Its inner double blank stays, while the title's is joined
  // to one, so the two cannot match.
  EXPECT_FALSE(title_matches_watchlist(item, {{"watchlist_terms", {{{"term", "elden  ring"}}}}}));
  // Blank terms, null terms and entries that are not objects are passed over without an exception.
  EXPECT_FALSE(title_matches_watchlist(item, {{"watchlist_terms", {{{"term", " "}}, {{"term", nullptr}}, "x"}}}));
  EXPECT_FALSE(title_matches_watchlist(item, {{"watchlist_terms", json::array()}}));
  EXPECT_FALSE(title_matches_watchlist(item, json::object()));
  EXPECT_FALSE(title_matches_watchlist({{"title", " "}}, {{"watchlist_terms", {{{"term", " "}}}}}));
}

TEST(QualityTitlesTest, ActionableSubject) {
  // Exactly 36 characters of three UTF-8 bytes each, the longest subject kept whole. The ASCII "X"
  // added below makes 37, the first length that is cut.
  const std::string name36 = "ファイナルファンタジーセブンリメイクインターグレードエディション完全版２";
  const std::string name37 = name36 + "X";
  // Guards the sample itself: if an edit changed its length, the two limit rows below would test
  // something else.
  ASSERT_EQ(name36.size(), 36u * 3u);
  // A title and the subject expected from it, where an empty subject means that none could be
  // drawn. A cut keeps 33 characters and adds "...", 36 in total. In the last row the 33rd
  // character is a blank, which is dropped, so 32 letters remain before the dots.
  struct Case {
    std::string title;
    std::string subject;
  } cases[] = {
      {"「エルデンリング」の新DLCを発表", "エルデンリング"},
      {"【速報】『ゼルダの伝説』最新作 - IGN Japan", "ゼルダの伝説"},
      {"「新作」と「スト6」の最新情報", "スト6"},  // a generic quote is passed over
      {"任天堂、新型Switchを発表", "任天堂"},
      {"新作RPGが配信開始 - 4Gamer", "新作RPGが配信開始"},
      {"原神アップデートを公開で", "原神アップデート"},  // whole title ends in a particle
      {"「あ」", ""},
      {"ゲーム、配信開始", ""},
      {"原神 公式生放送", ""},
      {"   ", ""},
      {"「" + name36 + "」", name36},
      {"「" + name37 + "」", name36.substr(0, 33 * 3) + "..."},
      {std::string(32, 'a') + " " + std::string(10, 'b'), std::string(32, 'a') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(actionable_title_subject(c.title), c.subject) << c.title;
}

}  // namespace
}  // namespace corvane::store
