#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/store/json.h"

namespace corvane::store {
namespace {

using nlohmann::json;

TEST(JsonDumpsTest, SortsKeysByCodePointAtEveryDepthWithoutBlanks) {
  json value = json::array({json{{"b", 1}, {"a", "配信"}, {"\xC3\x89", true}, {"B", nullptr}, {"_", {{"z", 1}, {"Z", 2}}}}});
  EXPECT_EQ(json_dumps(value), "[{\"B\":null,\"_\":{\"Z\":2,\"z\":1},\"a\":\"配信\",\"b\":1,\"\xC3\x89\":true}]");
}

TEST(JsonDumpsTest, WritesFloatsInShortestRoundTripForm) {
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

TEST(JsonLoadsTest, ReadsAnyValueAndFallsBackOnBadText) {
  EXPECT_EQ(json_loads("[1]"), json::array({1}));
  EXPECT_TRUE(json_loads("null", json::object()).is_null());
  EXPECT_EQ(json_loads("{", json::object()), json::object());
  EXPECT_EQ(json_loads("", 7), json(7));
  EXPECT_EQ(json_loads(std::nullopt, "x"), json("x"));
  EXPECT_EQ(json_loads("{\"a\":1,\"a\":2}"), json({{"a", 2}}));
  EXPECT_TRUE(std::isnan(json_loads("NaN").get<double>()));
}

}  // namespace
}  // namespace corvane::store
