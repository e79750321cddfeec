#include <gtest/gtest.h>

#include "corvane/store/quality.h"

namespace corvane::store {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(QualityKeywordsTest, CleanKeywordSourceBlanksBracketsAndCollapsesSpace) {
  EXPECT_EQ(clean_keyword_source("【新作】Aからのお知らせ"), "新作 Aからのお知らせ");
  EXPECT_EQ(clean_keyword_source("＜PV＞（公式）[Trailer] <b>「x」『y』(z)"), "PV 公式 Trailer b x y z");
  EXPECT_EQ(clean_keyword_source("  a\t\n\u3000b  "), "a b");
}

TEST(QualityKeywordsTest, NormalizeKeyword) {
  struct Case {
    std::string value;
    std::string normalized;
  } cases[] = {
      {"本日 PS5", "ps5"},
      {"また本日発表", "本日発表"},  // only one leading filler goes
      {"本作は注目作", "注目作"},   // the longer filler first
      {"今回\u3000新作：", "新作"},   // ideographic space and full-width colon
      {"では、", ""},
      {"  Elden Ring!! ", "elden ring"},
      {"_-hello-_", "hello"},
      {"ＡＢＣ？", "ａｂｃ"},  // full-width letters are lower-cased, not narrowed
      {"ÉCLAIR", "éclair"},
      {"「原神」。", "「原神」"},
      {"また", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_keyword(c.value), c.normalized) << c.value;
  EXPECT_EQ(normalize_keyword(json(nullptr)), "");
  EXPECT_EQ(normalize_keyword(json(" PS5 ")), "ps5");
}

TEST(QualityKeywordsTest, KeywordCandidatesCutAtConnectors) {
  struct Case {
    std::string text;
    Strings keywords;
  } cases[] = {
      {"【新作】Aからのお知らせ", {"新作 a"}},  // "お知らせ" is a generic word
      {"ゲーム実況について", {}},
      {"エルデンリングとはなにか", {"エルデンリング"}},  // "なにか": short hiragana
      {"原神から原神まで", {"原神", "原神"}},            // repeats stay
      {"Apex Legendsの大会およびスト6の新キャラ", {"apex legendsの大会", "スト6の新キャラ"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keyword_candidates(c.text), c.keywords) << c.text;
}

TEST(QualityKeywordsTest, LowInformationKeywords) {
  const char* low[] = {
      "", "   ", "ゲーム", "PS5", "本日 PS5", "また本日発表", "pc", "pv", "dlc", "Just Chatting",
      // generic news grammar
      "を発表", "が決定", "日に実装予定", "にて開催中", "ストアページを公開した", "PV公開", "ティザーサイトを公開",
      "無料", "ver", "新作は本日", "山田氏は", "Switch用ソフト", "にて新情報を公開中", "の最新アップデート",
      // editorial noise, each pattern
      "weekly 4gamer", "Weekly Game Watch", "weekly gamewatch", "weekly ign japan", "WEEKLY AUTOMATON",
      "1000円ぽっきり", "円均一", "５００円以下", "100円台",
      "今週のセール", "今月の大割引率pcゲーム", "今月の高値引き",
      "新作ゲームが", "人気rpgを", "名作タイトルも", "話題の作品に",
      "最近の状況はどう", "今の様子について", "現在の動向",
      "ちょっと面白そう", "かなりヤバいらしい", "わりと来るかも",
      "開発担当者に聞いた", "業界の専門家聞いてみた", "ゲーム識者に訊いた",
      "圧倒的に好評", "賛否両論", "非常に高評価", "不評",
      // digits of any script, single characters, short hiragana, particle endings, two letters
      "2024", "１２３", "٣٤", "あ", "X", "億", "あいうえ", "ゲームは", "東京で", "原神の", "ab",
  };
  for (const char* keyword : low) EXPECT_TRUE(is_low_information_keyword(keyword)) << keyword;

  const char* informative[] = {
      "ゲームが",  // pattern 4 needs something before the genre word
      "あいうえお", "エルデンリング", "abc", "新作 a", "ストリートファイター6", "今週の原神", "weekly",
      "ちょっとそう",  // nothing between the opener and the ending
      "識者に訊いた",  // nobody named before the expert
      "2024年",  "apex legendsの大会", "ps5 pro",
  };
  for (const char* keyword : informative) EXPECT_FALSE(is_low_information_keyword(keyword)) << keyword;

  EXPECT_TRUE(is_low_information_keyword(json(nullptr)));
  EXPECT_FALSE(is_low_information_keyword(json("原神")));
}

TEST(QualityKeywordsTest, GenericNewsGrammar) {
  const char* grammar[] = {
      "", "本日 発表", "を配信", "配信中", "で配信開始予定", "日に配信すると発表した", "の発売",
      "ストアページ を 公開 した", "CM配信", "番組発表", "最新作", "詳細", "後日", "ps5用ソフト",
      "で新作を発表予定", "のアップデート情報",
  };
  for (const char* keyword : grammar) EXPECT_TRUE(is_generic_news_grammar_keyword(keyword)) << keyword;
  const char* other[] = {"原神", "配信者", "発表会", "エルデンリングの発売", "新作rpg"};
  for (const char* keyword : other) EXPECT_FALSE(is_generic_news_grammar_keyword(keyword)) << keyword;
}

}  // namespace
}  // namespace corvane::store
