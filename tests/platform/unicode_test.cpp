/*
 * Checks the Unicode helpers, largely against Python's string behaviour and mostly through tables:
 * normalisation, case mapping, character classes, slicing, UTF-8 repair, white space and the
 * shortening of error texts. Strings go in and come out as UTF-8, while lengths and limits count
 * code points, so 配信 counts 2 and not 6. Broken bytes become U+FFFD instead of raising an error,
 * which the checks of lower, nfkc and outside_error_text rely on too.
 */
#include "corvane/platform/unicode.h"

#include "corvane/platform/outside_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace corvane::platform {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(UnicodeTest, NfkcFoldsWidthAndCompatibilityForms) {
  const TextCase cases[] = {
      {"ＡＢＣ１２３", "ABC123"},
      {"ｶﾞｷﾞ", "ガギ"},          // half-width kana with voicing mark compose
      {"ｱｲｳ　ｴｵ", "アイウ エオ"},  // ideographic space becomes a blank
      {"①②", "12"},
      {"㍻", "平成"},
      {"ﬁ", "fi"},
      {"é", "é"},                // decomposed e + acute composes
      {"plain ascii", "plain ascii"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nfkc(c.input), c.expected) << c.input;
}

TEST(UnicodeTest, LowerAndCasefoldMatchPython) {
  // {input, str.lower(), str.casefold()}
  struct Case {
    std::string input, lower, folded;
  };
  // Case mapping can change the length: İ becomes i plus a combining dot, and folding turns ß into
  // ss. It does not normalise width, so ＡＢＣ stays full-width. The full stop in ΌΣΟΣ. does not stop
  // the last sigma from being final.
  const Case cases[] = {
      {"ß", "ß", "ss"},
      {"Straße", "straße", "strasse"},
      {"İstanbul", "i̇stanbul", "i̇stanbul"},
      {"ΣΑΣ", "σας", "σασ"},          // final sigma in lower, not in casefold
      {"Σ", "σ", "σ"},                // a lone capital sigma is not final
      {"ΌΣΟΣ.", "όσος.", "όσοσ."},
      {"ǅ", "ǆ", "ǆ"},
      {"ﬀ", "ﬀ", "ff"},
      {"配信ゲーム", "配信ゲーム", "配信ゲーム"},
      {"ＡＢＣ", "ａｂｃ", "ａｂｃ"},
      {"HeLLo", "hello", "hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.input), c.lower) << c.input;
    EXPECT_EQ(casefold(c.input), c.folded) << c.input;
  }
  EXPECT_EQ(upper("straße"), "STRASSE");
}

TEST(UnicodeTest, CategoriesAndClassesMatchPython) {
  struct Case {
    char32_t cp;
    const char* category;
    // The number classes nest: decimal implies digit, and digit implies numeric. So ² is a digit
    // without being decimal, ½ is numeric alone, and 四 is both alphabetic and numeric.
    bool alpha, decimal, digit, numeric, space;
  };
  const Case cases[] = {
      {U'A', "Lu", true, false, false, false, false},
      {U'あ', "Lo", true, false, false, false, false},
      {U'ー', "Lm", true, false, false, false, false},
      {U'１', "Nd", false, true, true, true, false},
      {U'²', "No", false, false, true, true, false},
      {U'½', "No", false, false, false, true, false},
      {U'四', "Lo", true, false, false, true, false},
      {U'Ⅻ', "Nl", false, false, false, true, false},
      {U'　', "Zs", false, false, false, false, true},
      {U'\x1f', "Cc", false, false, false, false, true},
      {U'\u180e', "Cf", false, false, false, false, false},
      {U'\u200b', "Cf", false, false, false, false, false},
      {U'_', "Pc", false, false, false, false, false},
      {U'。', "Po", false, false, false, false, false},
      {U'\u0301', "Mn", false, false, false, false, false},
      {0x0378, "Cn", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    EXPECT_EQ(general_category(c.cp), c.category);
    EXPECT_EQ(is_alpha(c.cp), c.alpha);
    EXPECT_EQ(is_decimal(c.cp), c.decimal);
    EXPECT_EQ(is_digit(c.cp), c.digit);
    EXPECT_EQ(is_numeric(c.cp), c.numeric);
    // Numeric is enough here, since it includes the two narrower number classes.
    EXPECT_EQ(is_alnum(c.cp), c.alpha || c.numeric);
    EXPECT_EQ(is_space(c.cp), c.space);
  }
  EXPECT_TRUE(is_word_char(U'_'));
  EXPECT_TRUE(is_alpha("配信ABC"));
  // A string qualifies if it is not empty and each code point does, so the empty string gives
  // false.
  EXPECT_FALSE(is_alpha(""));
  EXPECT_FALSE(is_digit("12a"));
  EXPECT_TRUE(is_digit("１２３"));
}

// The white-space table is written out for speed; it must be Python's rule
// (bidirectional class WS, B or S, or category Zs) over the whole code space.
TEST(UnicodeTest, SpaceTableEqualsBidiRule) {
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    const auto dir = u_charDirection(cp);
    const bool expected = dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR ||
                          dir == U_SEGMENT_SEPARATOR || u_charType(cp) == U_SPACE_SEPARATOR;
    // ASSERT stops at the first mismatch instead of reporting up to a million of them.
    ASSERT_EQ(is_space(static_cast<char32_t>(cp)), expected) << cp;
  }
}

TEST(UnicodeTest, CodePointCountingAndSlicing) {
  // Twelve bytes in five code points: two of three bytes, one of four and two of one.
  const std::string text = "配信a😀b";
  EXPECT_EQ(code_point_length(text), 5u);
  EXPECT_EQ(substr_code_points(text, 1, 3), "信a😀");
  EXPECT_EQ(substr_code_points(text, 3), "😀b");
  EXPECT_EQ(substr_code_points(text, 9, 2), "");
  EXPECT_EQ(truncate_code_points(text, 2), "配信");
  EXPECT_EQ(truncate_code_points(text, 99), text);
  std::u32string cps;
  for (char32_t cp : CodePoints(text)) cps.push_back(cp);
  EXPECT_EQ(cps, U"配信a😀b");
  EXPECT_EQ(to_utf8(cps), text);
}

// A cut-off but valid start of a sequence becomes one U+FFFD, as for f0 9f 98. A byte that cannot
// continue the sequence ends it: a0 is illegal after ed, so the three bytes of ed a0 80 are
// replaced singly.
TEST(UnicodeTest, InvalidUtf8IsRepairedAsPythonReplaceDoes) {
  // {bytes, bytes.decode("utf-8", "replace") re-encoded}
  const TextCase cases[] = {
      {"ok", "ok"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe3\x81", "\xEF\xBF\xBD"},                     // truncated: one replacement
      {"\xe3\x81" "a", "\xEF\xBF\xBD" "a"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong: each byte
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xf0\x9f\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.input), c.expected);
    // Text is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    EXPECT_EQ(code_point_length(c.input), code_point_length(c.expected));
  }
  EXPECT_EQ(lower("A\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(nfkc("Ａ\xff"), "A\xEF\xBF\xBD");
}

TEST(UnicodeTest, WhiteSpaceStripSplitCollapse) {
  const std::string text = "\u3000 配信\t\u00a0タイトル\n x \u2029";
  EXPECT_EQ(strip(text), "配信\t\u00a0タイトル\n x");
  EXPECT_EQ(lstrip("  a "), "a ");
  EXPECT_EQ(rstrip("  a "), "  a");
  EXPECT_EQ(collapse_whitespace(text), "配信 タイトル x");
  const auto parts = split_whitespace(text);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "タイトル");
  EXPECT_TRUE(split_whitespace(" \u3000 ").empty());
  EXPECT_EQ(collapse_whitespace(""), "");
  // The second argument is a set of characters, not a prefix: 。 and ！ go from the front, ！ and ？
  // from the back, whatever their order in the set.
  EXPECT_EQ(strip_chars("。！今回の配信！？", "、。!！?？"), "今回の配信");
  EXPECT_EQ(strip_chars("！！", "！"), "");
}

TEST(OutsideTextTest, ErrorTextsAreCutWithAMarkerAndCollapsedToOneLine) {
  EXPECT_EQ(cut_error_text("short\nanswer"), "short\nanswer");
  EXPECT_EQ(outside_error_text("  HTTP 500:\n<html>\r\n\t<body>  "), "HTTP 500: <html> <body>");
  EXPECT_EQ(outside_error_text("bad \xff byte"), "bad \uFFFD byte");

  // Exactly at the limit nothing is cut; the 2001 characters below are one too many.
  const std::string exact(2000, 'a');
  EXPECT_EQ(cut_error_text(exact), exact);
  struct Case {
    std::string text;
    std::size_t limit;
  };
  for (const Case& c : {Case{std::string(2001, 'a'), 2000}, Case{std::string(300000, 'x'), 2000},
                        Case{[] {
                               std::string kana;
                               for (int i = 0; i < 5000; ++i) kana += "あ";
                               return kana;
                             }(),
                             2000},
                        Case{std::string(100, 'b'), 60}}) {
    const std::string cut = cut_error_text(c.text, c.limit);
    EXPECT_LE(code_point_length(cut), c.limit);
    // The marker counts towards the limit, and the digits of its number depend on how much is cut,
    // hence the slack of two. With 100 characters and limit 60, 32 kept plus a 28 character marker
    // reporting 68 makes 60.
    EXPECT_GE(code_point_length(cut), c.limit - 2);
    EXPECT_TRUE(is_valid_utf8(cut));
    // find gives a byte offset, which suits substr; the kept part is then counted in code points
    // to work out the number the marker must show.
    const std::size_t kept = code_point_length(cut.substr(0, cut.find(" … [cut: ")));
    EXPECT_TRUE(cut.ends_with(" … [cut: " + std::to_string(code_point_length(c.text) - kept) + " more characters]"))
        << cut.substr(cut.size() - 40);
  }
}

}  // namespace
}  // namespace corvane::platform
