/*
 * Pins down small value helpers whose edge cases are easy to change by accident: safe_int,
 * round_to, json_truthy and new_id, plus the version text. The first three run over tables of
 * inputs and expected results, with NaN, signed zero and errors checked apart where plain equality
 * cannot express them. new_id is random, so its tests check the shape and distinctness of ids
 * instead of fixed values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "corvane/platform/error.h"
#include "corvane/store/ids.h"
#include "corvane/store/values.h"
#include "corvane/store/version.h"

namespace corvane::store {
namespace {

using nlohmann::json;

// Numbers and text follow different rules: the number 3.9 is truncated toward zero to 3, but the
// text "3.5" is refused. Text may have outer whitespace and a sign, yet the sign must touch the
// digits. Values beyond long long give the default, such as 9.3e18, which exceeds 2^63 (about
// 9.22e18).
TEST(SafeIntTest, ConvertsWhatReadsAsAWholeNumberElseGivesTheDefault) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    json value;
    std::optional<long long> expected;
  } cases[] = {
      {"42", 42},
      {" -7 ", -7},
      {"+5", 5},
      {"\t12\n", 12},
      {3.9, 3},
      {-3.9, -3},
      {3.5, 3},
      {-0.5, 0},
      {true, 1},
      {false, 0},
      {17, 17},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"3.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"- 5", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {9.3e18, std::nullopt},
      {kNaN, std::nullopt},
      {kInf, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    // dump() writes NaN and infinity as null, so a failure message showing null may come from one
    // of those rows.
    EXPECT_EQ(safe_int(c.value), c.expected) << c.value.dump();
  }
  EXPECT_EQ(safe_int("abc", -1), -1);
  EXPECT_EQ(safe_int(nullptr, 0), 0);
  EXPECT_EQ(safe_int("8", -1), 8);
}

// Rounding looks at the exact value of the double, not its short decimal form. 0.125 is exact, so
// 12.5 hundredths is a true tie and goes to the even 12; 0.375 goes to 38. With 400 decimals,
// 10^400 does not fit in a double, so the tiny value must come back unchanged.
TEST(RoundToTest, RoundsTheBinaryValueWithExactTiesToEven) {
  struct Case {
    double value;
    int decimals;
    double expected;
  } cases[] = {
      {0.835, 2, 0.83},      // the double lies just below the tie
      {0.53625, 4, 0.5363},  // the double lies just above the tie
      {2.675, 2, 2.67},
      {0.125, 2, 0.12},  // exact ties go to the even digit
      {0.375, 2, 0.38},
      {-0.125, 2, -0.12},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {0.1234567, 4, 0.1235},
      {1e20, 2, 1e20},
      {5e-324, 400, 5e-324},
      {1.23456789e-10, 12, 1.23e-10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.value, c.decimals), c.expected) << c.value << " to " << c.decimals;
  }
  // -0.0 equals 0.0 in a comparison, so signbit is needed to see that the sign survives.
  double negative_zero = round_to(-0.00004, 4);
  EXPECT_EQ(negative_zero, 0.0);
  EXPECT_TRUE(std::signbit(negative_zero));
  EXPECT_TRUE(std::isnan(round_to(std::nan(""), 2)));
  EXPECT_EQ(round_to(-INFINITY, 2), -INFINITY);
  EXPECT_THROW(round_to(1.0, -1), ValueError);
}

// Zero is tested in its signed, unsigned and floating forms, which are separate JSON number types.
// Contents are not inspected: "0", a single space, [0] and {"a": null} all count as given, and so
// does NaN.
TEST(JsonTruthyTest, OnlyNullFalseZeroAndEmptyCountAsNotGiven) {
  using nlohmann::json;
  const std::vector<std::pair<json, bool>> cases = {
      {json(), false},          {json(false), false},        {json(true), true},
      {json(0), false},         {json(0u), false},           {json(0.0), false},
      {json(-0.0), false},      {json(std::nan("")), true},  {json(-3), true},
      {json(18446744073709551615u), true},                   {json(0.5), true},
      {json(""), false},        {json(" "), true},           {json("0"), true},
      {json::array(), false},   {json::array({0}), true},    {json::object(), false},
      {json::object({{"a", nullptr}}), true},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(json_truthy(value), expected) << value.dump();
}

TEST(NewIdTest, IsThePrefixAndSixteenHexDigitsOfAVersionFourUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_id("stream");
    // Six letters, an underscore and 16 digits make 23. The assertion stops the test here because
    // the lines below index into the id.
    ASSERT_EQ(id.size(), 23u);
    EXPECT_EQ(id.substr(0, 7), "stream_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << id;
    // The 13th hex digit of a UUID is its version, so it sits at index 12 after the
    // seven-character prefix.
    EXPECT_EQ(id[7 + 12], '4') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  std::string metric = new_id("metric");
  EXPECT_EQ(metric.size(), 23u);
  EXPECT_EQ(metric.rfind("metric_", 0), 0u);
}

// A change to kVersion has to be made in this literal too.
TEST(VersionTest, IsTheReleaseText) { EXPECT_EQ(kVersion, "0.1.0"); }

}  // namespace
}  // namespace corvane::store
