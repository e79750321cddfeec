/*
 * Follows the path from raw titles to ranked keywords: references are decoded, markup is removed,
 * quoted predicates and publisher suffixes are cut, and the rest is split into tokens and counted.
 * Each stage has its own table of cases before extract_keywords runs them together. The remaining
 * tests cover the patterns for quoted topics and the removal of repeats.
 */
#include <gtest/gtest.h>

#include "corvane/signals/html_text.h"
#include "corvane/signals/keywords.h"

namespace corvane::signals {
namespace {

using Strings = std::vector<std::string>;

TEST(HtmlTextTest, UnescapesReferencesAsBrowsersRead) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&lt;b&gt;", "<b>"},
      {"&#12354;&#x30A2;&#X30a2;", "あアア"},
      {"&copy 2024", "© 2024"},         // legacy name without ";"
      {"&ampfoo", "&foo"},              // longest known prefix
      {"&notit;", "¬it;"},
      {"&unknown; & &#; &#x;", "&unknown; & &#; &#x;"},
      {"&#128;&#150;", "€–"},           // Windows-1252 reading
      {"&#0;&#xD800;&#99999999999;", "\uFFFD\uFFFD\uFFFD"},
      {"a&#1;b&#xFFFF;c", "abc"},
      {"&NotNestedLessLess;", "\u2AA1\u0338"},
  };
  // Numeric references have three outcomes: a valid one gives its character, zero, surrogates and
  // values beyond Unicode give U+FFFD, and control or non-characters such as &#1; vanish. The
  // value 99999999999 does not fit in 32 bits, so it must not wrap round to a valid character.
  for (const Case& c : cases) EXPECT_EQ(unescape_html(c.text), c.expected) << c.text;
}

TEST(KeywordsTest, CleanTextRemovesMarkupAfterReferences) {
  EXPECT_EQ(clean_text("  <p>Hello&nbsp;<b>world</b></p>\n\t again "), "Hello world again");
  // Decoding runs before tags are removed, so the escaped "<b>" turns into a tag and disappears
  // too.
  EXPECT_EQ(clean_text("R&amp;D &lt;b&gt;bold&lt;/b&gt; text"), "R&D bold text");
  EXPECT_EQ(clean_text("a < b and c > d"), "a d");  // "<" .. ">" is a tag
  EXPECT_EQ(clean_text(""), "");
}

TEST(KeywordsTest, KeywordSourceTextDropsQuotedPredicatesAndPublisherSuffix) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"新作 “誰でも遊べる世界を実現できる” 発表", "新作   発表"},  // replaced by a blank
      {"新作 “幻想の王国” 発表", "新作 “幻想の王国” 発表"},  // ends in a noun
      {"Elden Ring DLC arrives - 4Gamer.net", "Elden Ring DLC arrives "},
      {"Title - Part - Publisher", "Title - Part "},
      {"Title - " + std::string(41, 'x'), "Title - " + std::string(41, 'x')},
      {"Title - " + std::string(40, 'x'), "Title "},
      {"half-life story", "half-life story"},
  };
  // The suffix is cut at the last " - ", so "Title - Part - Publisher" loses just the publisher. A
  // suffix of 40 characters is removed and one of 41 stays. The blank before the hyphen remains,
  // and a hyphen without blanks around it, as in "half-life", does not start a suffix.
  for (const Case& c : cases) EXPECT_EQ(keyword_source_text(c.text), c.expected) << c.text;
}

TEST(KeywordsTest, TokensSplitAtEveryChangeOfKind) {
  const std::string text = "abcゲーム実況 x1 ab1_ 12 123456 ＡＢＣ 配信者・ライブ 漢字";
  // Latin and Japanese text separate, but katakana and kanji run together, as in "ゲーム実況". "x1" and
  // "12" are too short, while the two-character "漢字" is long enough. Full-width letters give no
  // token.
  EXPECT_EQ(TOKEN_RE().find_all_text(text),
            (Strings{"abc", "ゲーム実況", "ab1_", "123456", "配信者・ライブ", "漢字"}));
}

TEST(KeywordsTest, ExtractKeywords) {
  struct Case {
    const char* name;
    Strings texts;
    std::size_t limit;
    Strings expected;
  } cases[] = {
      {"empty", {}, 30, {}},
      {"only stop words, short words and digits", {"The stream and you", "ab 12 2024 1234567", "配信 動画 ニュース"}, 30, {}},
      {"counts, then code-point order, lower case",
       {"Zelda Minecraft", "zelda minecraft Elden", "Bravo"}, 30, {"minecraft", "zelda", "bravo", "elden"}},
      {"limit", {"Zelda Minecraft", "zelda minecraft Elden", "Bravo"}, 2, {"minecraft", "zelda"}},
      {"publisher suffix yields nothing",
       {"Palworld update - Famitsu Weekly"}, 30, {"palworld", "update"}},
      {"publisher part with a hyphen stays",
       {"Palworld update - Famitsu-Weekly"}, 30, {"famitsu", "palworld", "update", "weekly"}},
      {"quoted predicate yields nothing", {"“誰でも簡単に参加できる” 原神"}, 30, {"原神"}},
      {"quoted noun yields keywords", {"“幻想の王国” 原神"}, 30, {"原神", "幻想の王国"}},
      {"markup and references", {"<p>Splatoon &amp; <b>Kirby</b></p>"}, 30, {"kirby", "splatoon"}},
  };
  // Ranking is by count, highest first, then by code point: minecraft and zelda both occur twice,
  // so m comes before z, ahead of the single bravo and elden. The limit is applied after that
  // sorting.
  for (const Case& c : cases) EXPECT_EQ(extract_keywords(c.texts, c.limit), c.expected) << c.name;
}

TEST(KeywordsTest, ExtractKeywordsOfMixedJapaneseTitles) {
  const Strings texts = {
      "「スプラトゥーン3」の大型アップデートが配信開始 - GameWatch",
      "スプラトゥーン3 新シーズン開幕、Nintendo Switch向けに",
      "ホロライブ所属VTuberがスプラトゥーン3で大会を開催",
  };
  const Strings keywords = extract_keywords(texts);
  ASSERT_FALSE(keywords.empty());
  // The name recurs across the titles, and the digit 3 ends the token, so the counts add up under
  // one spelling.
  EXPECT_EQ(keywords.front(), "スプラトゥーン");
  for (std::string_view stop : {"配信", "nintendo", "vtuber", "gamewatch"}) {
    EXPECT_EQ(std::count(keywords.begin(), keywords.end(), stop), 0) << stop;
  }
}

TEST(KeywordsTest, QuotedTopicPatternsGiveTheInnerText) {
  // The single character in 「A」 is too short to be a topic.
  EXPECT_EQ(CORNER_QUOTED_TOPIC_RE().find_all_text("新作「原神」と「A」と「星のカービィ」"),
            (Strings{"原神", "星のカービィ"}));
  EXPECT_EQ(DOUBLE_CORNER_QUOTED_TOPIC_RE().find_all_text("『ゼルダの伝説』"), Strings{"ゼルダの伝説"});
  // The 49 characters in the second pair of brackets are too many, so just the short label
  // matches.
  EXPECT_EQ(SQUARE_BRACKET_TOPIC_RE().find_all_text("【速報】【" + std::string(49, 'x') + "】"),
            Strings{"速報"});
}

TEST(KeywordsTest, UniquePreserveOrderIsExact) {
  EXPECT_EQ(unique_preserve_order({"a", "b", "a"}), (Strings{"a", "b"}));
  // Comparison is by exact text, so spellings that differ in case both stay.
  EXPECT_EQ(unique_preserve_order({"Twitch", "twitch", "Twitch"}), (Strings{"Twitch", "twitch"}));
}

}  // namespace
}  // namespace corvane::signals
