/*
 * Pins Regex to the results of Python's re on UTF-8 text: which matches are found, how anchors and
 * flags act, how replacement templates expand and what is rejected. The tests build a Regex from a
 * pattern, run it on a subject and compare strings, or inspect Match objects for groups and byte
 * offsets. Bad patterns, templates and group names are expected as ValueError. The last test
 * shares one const Regex among threads.
 */
#include "corvane/platform/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/error.h"

namespace corvane::platform {
namespace {

using Texts = std::vector<std::string>;

// Expected values are what Python 3.11's re gives for the same pattern and text.
TEST(RegexTest, FindAllTextMatchesPythonFindall) {
  struct Case {
    const char* pattern;
    RegexFlags flags;
    std::string subject;
    // Whole matches when the pattern has no group, the text of group 1 when it has one. The 「…」
    // case therefore expects 星の旅 without brackets, and 「a」 is passed over because {2,48} wants two
    // characters.
    Texts expected;
  };
  // Literals such as "a\x1c" "b" are split because a hex escape swallows the hex digits after it.
  // For x* on axb the matches are empty at 0, x at 1, empty at 2 right after it, and empty at the
  // end, 3.
  const Case cases[] = {
      {R"(\w+)", RegexFlags::none, "ゲーム配信 day1_2 ＡＢ１", {"ゲーム配信", "day1_2", "ＡＢ１"}},
      {R"(\d+)", RegexFlags::none, "第１２回 34 ٣", {"１２", "34", "٣"}},
      {R"(\b\w+\b)", RegexFlags::none, "配信、test。", {"配信", "test"}},
      {R"(x*)", RegexFlags::none, "axb", {"", "x", "", ""}},
      {R"([^\s]+)", RegexFlags::none, "a\x1c" "b\u180e" "c", {"a", "b\u180e" "c"}},
      {R"(\s)", RegexFlags::none, "a\x1c" "b\u180e" "c\u3000", {"\x1c", "\u3000"}},
      {R"(\S+)", RegexFlags::none, "a\x1f" "b", {"a", "b"}},
      {R"((?i)straße)", RegexFlags::none, "STRASSE Straße STRAẞE", {"Straße", "STRAẞE"}},
      {R"(^\w+$)", RegexFlags::multiline, "ab\ncd\n", {"ab", "cd"}},
      {R"(a.b)", RegexFlags::none, "a\nb a\rb", {"a\rb"}},
      {R"(a.b)", RegexFlags::dotall, "a\nb", {"a\nb"}},
      {R"(a{,2})", RegexFlags::none, "aaa", {"aa", "a", ""}},
      {R"([\u3040-\u30ff]{2,})", RegexFlags::none, "ひらがなとカタカナ・ー漢字", {"ひらがなとカタカナ・ー"}},
      {R"(「([^「」]{2,48})」)", RegexFlags::none, "新作「星の旅」と「a」", {"星の旅"}},
      {R"(HELLO)", RegexFlags::ignore_case, "hello Hello", {"hello", "Hello"}},
      {R"(a # letter
          b)", RegexFlags::verbose, "ab a b", {"ab"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern, c.flags).find_all_text(c.subject), c.expected) << c.pattern;
  }
}

TEST(RegexTest, MatchesCarryGroupsAndByteOffsets) {
  const Regex re(R"((\w)(\d)?)");
  const auto matches = re.find_all("a1b");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].group(1), "a");
  EXPECT_EQ(matches[0].group(2), "1");
  EXPECT_FALSE(matches[1].matched(2));
  EXPECT_EQ(matches[1].group_if(2), std::nullopt);
  EXPECT_EQ(matches[1].start(), 2u);

  // The Regex is a temporary, so the matches must stay usable after it is gone.
  const auto found = Regex("配信").find_all("ゲーム配信と配信");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].start(), 9u);  // bytes: three kana of three bytes each
  EXPECT_EQ(found[1].end(), found[1].subject().size());

  const Regex named(R"((?P<year>\d{4})-(?P<month>\d\d))");
  const auto m = named.search("on 2024-05!");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->named("year"), "2024");
  EXPECT_EQ(named.group_index("month"), 2u);
  EXPECT_THROW(m->named("day"), ValueError);
}

TEST(RegexTest, AnchoringSearchMatchFullMatch) {
  // Search and match can settle for the first alternative, a; full_match has to go on to ab to
  // reach the end.
  const Regex alt("a|ab");
  EXPECT_TRUE(alt.full_match("ab"));
  EXPECT_FALSE(alt.full_match("abc"));
  EXPECT_TRUE(alt.match("abc"));
  EXPECT_FALSE(alt.match("cab"));
  EXPECT_TRUE(alt.search("cab"));
  EXPECT_EQ(alt.search("cab", 2), std::nullopt);
  // \Z holds at the very end alone, while $ also holds before a final newline.
  EXPECT_FALSE(Regex(R"(ab\Z)").contains("ab\n"));
  EXPECT_TRUE(Regex(R"(ab$)").contains("ab\n"));
  EXPECT_TRUE(Regex(R"(ab\Z)").contains("xab"));
}

TEST(RegexTest, ReplaceAndSplitMatchPython) {
  // Empty matches at 0 and 1, x at 2, then empty at 3 and at the end, 4, give five dashes.
  EXPECT_EQ(Regex("x*").replace_all("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(Regex(R"((?P<y>\d{4})-(\d\d))").replace_all("on 2024-05!", R"(\2/\g<y>\101\\)"),
            "on 05/2024A\\!");
  EXPECT_EQ(Regex(R"(\s+)").replace_all("a  b\u3000\u3000c", " "), "a b c");
  EXPECT_EQ(Regex("a").replace_all("aaa", "b", 2), "bba");
  EXPECT_EQ(Regex(R"((a)|b)").replace_all("ab", "[\\1]"), "[a][]");
  EXPECT_EQ(Regex(R"(\d)").replace_all("a1b22", [](const Match& m) { return "<" + m.str() + ">"; }),
            "a<1>b<2><2>");
  EXPECT_EQ(Regex(R"(\b)").split("a b"), (Texts{"", "a", " ", "b", ""}));
  // Captured separators go between the pieces, two per split here; the group that took no part
  // appears as an empty string.
  EXPECT_EQ(Regex(R"((-)|(\+))").split("a-b+c"), (Texts{"a", "-", "", "b", "", "+", "c"}));
  EXPECT_EQ(Regex("、").split("あ、い、う", 1), (Texts{"あ", "い、う"}));
  EXPECT_EQ(Regex("x").split(""), (Texts{""}));
  EXPECT_EQ(Regex::escape("a.b*c 配信"), "a\\.b\\*c\\ 配信");
  EXPECT_TRUE(Regex(Regex::escape("1+1=(2)")).full_match("1+1=(2)"));
}

TEST(RegexTest, BadPatternsAndTemplatesRaiseValueError) {
  for (const char* pattern : {"(", "[a-", "a{2,1}", "(?P<n>a)(?P<n>b)", "\\"}) {
    // Braces matter: Regex(pattern) as a statement would declare a variable named pattern instead
    // of building a Regex.
    EXPECT_THROW(Regex{pattern}, ValueError) << pattern;
  }
  const Regex re("(a)");
  for (const char* tmpl : {"\\2", "\\g<x>", "\\q", "\\", "\\g<1"}) {
    EXPECT_THROW(re.replace_all("a", tmpl), ValueError) << tmpl;
  }
  EXPECT_THROW(Regex("(a)(b)").find_all_text("ab"), ValueError);
}

// Bad bytes in the subject match nothing but do not stop the search.
TEST(RegexTest, InvalidUtf8SubjectIsSearchedAround) {
  EXPECT_EQ(Regex(R"(\w+)").find_all_text("ab\xff" "cd"), (Texts{"ab", "cd"}));
  EXPECT_FALSE(Regex(".").full_match("\xff"));
}

TEST(RegexTest, OneRegexServesManyThreads) {
  const Regex re(R"((\d+)-(\w+))");
  std::vector<std::thread> threads;
  // One slot per thread, sized up front: the threads write to different elements and need no lock,
  // and the joins come before the counts are read.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string subject = std::to_string(t) + "-配信" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        const auto m = re.search(subject);
        if (m && m->group(1) == std::to_string(t) && m->group(2) == "配信" + std::to_string(t)) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 2000);
}

}  // namespace
}  // namespace corvane::platform
