/*
 * Pins down the store's JSON text in both directions: json_dumps writes one canonical form,
 * json_loads reads text or gives a fallback, and outline_json splits a document into its top-level
 * pieces without building the whole. Most tests walk a table of cases. The reading tests compare
 * through json_dumps, so a change in the writer's form can make them fail as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "corvane/store/db.h"
#include "corvane/store/json.h"

namespace corvane::store {
namespace {

using nlohmann::json;

TEST(JsonDumpsTest, SortsKeysByCodePointAtEveryDepthWithoutBlanks) {
  // The keys tell code point order from other orders. Capitals come before the underscore and
  // small letters, as in B, _, a, b. The last two inner keys are U+FF41 and U+1F600: by UTF-16
  // units the second would come first, since its surrogates start at D83D, but by code point it
  // comes last.
  json value = json::array(
      {json{{"b", 1}, {"a", "配信"}, {"\xC3\x89", true}, {"B", nullptr}, {"_", {{"z", 1}, {"Z", 2}, {"\xF0\x9F\x98\x80", 3}, {"\xEF\xBD\x81", 4}}}}});
  EXPECT_EQ(json_dumps(value),
            "[{\"B\":null,\"_\":{\"Z\":2,\"z\":1,\"\xEF\xBD\x81\":4,\"\xF0\x9F\x98\x80\":3},"
            "\"a\":\"配信\",\"b\":1,\"\xC3\x89\":true}]");
}

TEST(JsonDumpsTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
  // The zero byte is added as a single char, because a string literal with it inside would be cut
  // off there when turned into a std::string.
  std::string text = std::string("q\"b\\n\nr\rt\tb\bf\f") + '\0' + "\x01\x1f\x7f/\xE2\x80\xA8\xF0\x9F\x8E\xAE";
  // Five control characters have a short escape and the others get four lowercase hex digits. DEL,
  // the slash, the line separator U+2028 and the emoji pass through unchanged.
  EXPECT_EQ(json_dumps(text),
            "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0000\\u0001\\u001f\x7f/\xE2\x80\xA8\xF0\x9F\x8E\xAE\"");
}

TEST(JsonDumpsTest, WritesFloatsInShortestRoundTripForm) {
  // Plain digits are used from 0.0001 up to below 1e16, and an exponent outside that range, with a
  // sign and at least two digits. The trailing ".0" matters: without it 1.0 would read back as a
  // whole number. The last three forms are not standard JSON, but json_loads accepts them.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.00001, "1e-05"},
      {2.5e-07, "2.5e-07"},
      {0.0001, "0.0001"},
      {1000000000000000.0, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-1.5, "-1.5"},
      {123456.789, "123456.789"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_dumps(json(c.value)), c.text) << c.text;
}

TEST(JsonDumpsTest, WritesScalarsAndWholeNumbersOfEveryWidth) {
  // The lowest signed and the highest unsigned 64-bit value do not fit one common integer type, so
  // the writer has to treat the two kinds apart. Binary data has no JSON form and is written as a
  // list of byte values.
  json value = {{"min", std::numeric_limits<std::int64_t>::min()},
                {"umax", std::numeric_limits<std::uint64_t>::max()},
                {"zero", 0},
                {"t", true},
                {"f", false},
                {"n", nullptr},
                {"bin", json::binary({1, 255})}};
  EXPECT_EQ(json_dumps(value),
            "{\"bin\":[1,255],\"f\":false,\"min\":-9223372036854775808,\"n\":null,\"t\":true,"
            "\"umax\":18446744073709551615,\"zero\":0}");
}

TEST(JsonDumpsTest, InvalidUtf8IsReplacedNotThrown) {
  // Some literals are split, as in "a\xFF" "b", because a hex escape takes in each hex digit that
  // follows and would swallow the b. A byte that cannot continue the sequence starts a new
  // replacement: after ED the byte A0 is not allowed, so the surrogate gives three marks, while E3
  // 81 is a valid start cut short and gives one.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"\xE3\x81" "x", "\xEF\xBF\xBD" "x"},                       // one replacement per broken sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_dumps(c.in), "\"" + c.out + "\"");
  }
  // A broken key sorts by its written form, so the output stays in order.
  json obj = {{"\xFF", 1}, {"\xEF\xBF\xBC", 2}, {"a", 3}, {"\"", 4}};
  // The broken key is written as U+FFFD, one code point after the U+FFFC key, and therefore comes
  // last.
  EXPECT_EQ(json_dumps(obj), "{\"\\\"\":4,\"a\":3,\"\xEF\xBF\xBC\":2,\"\xEF\xBF\xBD\":1}");
  EXPECT_THROW((void)obj.dump(), json::type_error);  // what the library writer would do
}

TEST(JsonLoadsTest, ReadsValidTextAndFallsBackOnAnythingElse) {
  // A text that parses is compared by its canonical form, so blanks, key order and number spelling
  // in the input do not matter. Numbers out of range are not errors: 1e400 becomes Infinity and
  // 1e-400 becomes 0.0.
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: malformed, gives the fallback
  } cases[] = {
      {"[1]", "[1]"},
      {"null", "null"},
      {"\"x\"", "\"x\""},
      {"-12", "-12"},
      {" \t\n{\"b\" : [1, 2.5, -0.0, 1E5], \"a\":{}}\r\n", "{\"a\":{},\"b\":[1,2.5,-0.0,100000.0]}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"[NaN,Infinity,-Infinity]", "[NaN,Infinity,-Infinity]"},
      {"[1e400,-1e400,1e-400]", "[Infinity,-Infinity,0.0]"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"\"\\u00e9\\ud83d\\ude00\\/\\u0000\"", "\"é😀/\\u0000\""},
      {"\"\\ud800x\"", "\"\xEF\xBF\xBDx\""},  // a lone surrogate escape
      {"\"a\xFF\"", "\"a\xEF\xBF\xBD\""},
      {"", nullptr},
      {" ", nullptr},
      {"{", nullptr},
      {"[1,]", nullptr},
      {"{\"a\":1,}", nullptr},
      {"{'a':1}", nullptr},
      {"01", nullptr},
      {"1.", nullptr},
      {".5", nullptr},
      {"+1", nullptr},
      {"-", nullptr},
      {"1e+", nullptr},
      {"-NaN", nullptr},
      {"nan", nullptr},
      {"tru", nullptr},
      {"true false", nullptr},
      {"\"a\tb\"", nullptr},  // raw control character
      {"\"\\x\"", nullptr},
      {"\"abc", nullptr},
      {"\xEF\xBB\xBF[1]", nullptr},  // a byte-order mark is not JSON
  };
  // None of the well-formed cases gives this object, so getting it back proves that the text was
  // refused.
  const json fallback = {{"fallback", true}};
  for (const auto& c : cases) {
    json got = json_loads(c.text, fallback);
    if (c.canonical == nullptr) {
      EXPECT_EQ(got, fallback) << c.text;
    } else {
      EXPECT_EQ(json_dumps(got), c.canonical) << c.text;
    }
  }
  EXPECT_EQ(json_loads(std::nullopt, 7), json(7));
  // Without a fallback the result is null, just as for the valid text "null". A caller that must
  // tell the two apart can use try_json_loads.
  EXPECT_TRUE(json_loads("nope").is_null());
}

TEST(JsonLoadsTest, WholeNumbersBeyondSixtyFourBitsKeepTheirDigits) {
  // The third and fourth texts are the first whole numbers past each end of the 64-bit range:
  // 2^64, and one below -2^63.
  for (const char* text : {"123456789012345678901234567890", "-123456789012345678901234567890",
                           "18446744073709551616", "-9223372036854775809",
                           "{\"id\":123456789012345678901234567890,\"n\":[1,99999999999999999999999]}"}) {
    const json value = json_loads(text);
    EXPECT_EQ(json_dumps(value), text);
    // A second pass shows that the written digits are read back into the same form, not merely
    // echoed once.
    EXPECT_EQ(json_dumps(json_loads(json_dumps(value))), text);
  }
  // The largest 64-bit values stay numbers; a fraction or an exponent stays a float.
  EXPECT_TRUE(json_loads("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(json_loads("-9223372036854775808").is_number_integer());
  EXPECT_EQ(json_dumps(json_loads("123456789012345678901234567890.0")), "1.2345678901234568e+29");
  // A column gets the nearest real number, as before.
  const store::Value column(json_loads("123456789012345678901234567890"));
  ASSERT_TRUE(column.is_real());
  EXPECT_DOUBLE_EQ(column.as_double(), 1.2345678901234568e+29);
}

TEST(JsonOutlineTest, TopLevelPiecesReadAsTheWholeDocumentDoes) {
  const std::string list = R"( [ {"a":1}, "x" , [2,[3]], 123456789012345678901234567890 ] )";
  const auto outline = outline_json(list);
  ASSERT_TRUE(outline);
  EXPECT_EQ(outline->kind, JsonOutline::Kind::list);
  const json whole = json_loads(list);
  ASSERT_EQ(outline->items.size(), whole.size());
  // Each piece is parsed alone and compared in canonical form, so it does not matter whether a
  // piece keeps the blanks around it.
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(json_dumps(json_loads(outline->items[i])), json_dumps(whole[i]));

  const auto map = outline_json(R"({"messages":[1],"b":{"c":[]},"messages":[2,3]})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->kind, JsonOutline::Kind::map);
  // Keys stand in order of first appearance, unsorted, and a repeated key is listed once. items
  // runs parallel to keys, so the later value takes over place 0.
  EXPECT_EQ(map->keys, (std::vector<std::string>{"messages", "b"}));
  EXPECT_EQ(map->items[0], "[2,3]");  // a repeated key: the last wins
  EXPECT_EQ(outline_json("\"text\"")->kind, JsonOutline::Kind::other);
  EXPECT_TRUE(outline_json("[]")->items.empty());

  // What try_json_loads refuses, the outline refuses too, however deep it stands.
  for (const std::string bad : {"", "[1,]", "[tru]", "{\"a\":1,}", "[\"a\tb\"]", "[\"\\x\"]", "[1] 2", "[01]",
                                "[1.]", "{\"a\" 1}", "[{\"a\":[\"\\u12\"]}]", "[[\"abc]]"}) {
    EXPECT_FALSE(outline_json(bad)) << bad;
    EXPECT_FALSE(try_json_loads(bad)) << bad;
  }
  EXPECT_TRUE(outline_json(std::string(1000, '[') + std::string(1000, ']')));
  // The limit is 1000 levels: exactly 1000 passes and one more is refused, matching what
  // json_loads accepts in the nesting test below.
  EXPECT_FALSE(outline_json(std::string(1001, '[') + std::string(1001, ']')));
  EXPECT_TRUE(outline_json("[NaN,-Infinity,\"\xFF\"]"));  // accepted words and repaired text
}

TEST(JsonLoadsTest, DeepNestingIsRefusedWithoutCrashing) {
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(json_loads(ok).is_array());
  // The brackets are balanced and the text is valid apart from its depth, so depth alone can cause
  // the refusal.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(json_loads(deep, "deep"), json("deep"));
}

TEST(JsonRoundTripTest, DumpsOfLoadsIsStable) {
  json value = {{"title", "雑談 & ゲーム \"配信\"\n"},
                {"scores", {0.1, 1e-7, 2.0, -3, std::numeric_limits<double>::quiet_NaN()}},
                {"nested", {{{"z", nullptr}, {"a", {true, false}}}}},
                {"big", std::numeric_limits<std::uint64_t>::max()}};
  std::string text = json_dumps(value);
  // Texts are compared instead of values because the NaN among the scores is not equal to itself.
  EXPECT_EQ(json_dumps(json_loads(text)), text);
}

}  // namespace
}  // namespace corvane::store
