/*
 * Pins the date and value helpers of quality.h to exact boundary results: whether a timestamp
 * counts as recent, which score its age earns, and how loosely typed JSON turns into objects,
 * numbers and counts. The timestamp tables pass a fixed reference instant, so the real time has no
 * influence on them. One test leaves that instant out and sets a TestClock first, because the
 * helpers then take the current time from the clock. Unusable input is expected to give false, no
 * value, zero or an empty object, depending on the helper.
 */
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/quality.h"

namespace corvane::store {
namespace {

using nlohmann::json;

// The parse result is dereferenced unchecked, so the text must be one that parse_datetime accepts.
Instant at(const char* text) { return *parse_datetime(text); }

TEST(QualityFreshnessTest, RecentTimestampWindow) {
  const Instant ref = at("2025-03-10T12:00:00+00:00");
  struct Case {
    json value;
    double max_age_days;
    bool recent;
  } cases[] = {
      {"2025-03-03T12:00:00+00:00", 7, true},     // exactly 7 days old
      {"2025-03-03T11:59:59+00:00", 7, false},    // one second older
      {"2025-03-03T21:00:00+09:00", 7, true},     // offsets are compared in UTC
      {"2025-03-03T12:00:00", 7, true},           // no offset: UTC
      {"2025-03-11T00:00:00+00:00", 7, true},     // 12 hours ahead
      {"2025-03-11T01:00:00+00:00", 7, false},    // 13 hours ahead
      {"2025-03-09T11:59:59+00:00", 1, false},
      {"2025-03-09T12:00:00+00:00", 1, true},
      {"Sun, 09 Mar 2025 21:00:00 +0900", 1, true},  // RFC 2822 as feeds write it
      {"yesterday", 7, false},
      {"", 7, false},
      {nullptr, 7, false},
      {12345, 7, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_recent_timestamp(c.value, c.max_age_days, ref), c.recent) << c.value << " " << c.max_age_days;
  }
}

TEST(QualityFreshnessTest, DefaultsToSevenDaysBeforeTheClock) {
  platform::TestClock clock(0);
  // The wall time has to be set before the calls below, which pass neither an age limit nor a
  // reference: the cut-off becomes noon UTC on 3 March.
  clock.set_wall_utc("2025-03-10T12:00:00");
  EXPECT_TRUE(is_recent_timestamp("2025-03-03T12:00:00Z"));
  EXPECT_FALSE(is_recent_timestamp("2025-03-03T11:59:59Z"));
  EXPECT_FALSE(is_recent_timestamp("2025-03-11T01:00:00Z"));
  EXPECT_EQ(recency_score("2025-03-10T00:00:00Z"), 1.0);
}

TEST(QualityFreshnessTest, RecencyScoreSteps) {
  const Instant ref = at("2025-03-10T12:00:00+00:00");
  struct Case {
    json value;
    std::optional<double> score;
  } cases[] = {
      {"2025-03-10T12:00:00Z", 1.0},
      {"2025-03-11T00:00:00Z", 1.0},  // ahead within 12 hours: age 0
      {"2025-03-11T00:00:01Z", 0.0},  // further ahead
      {"2025-03-10T00:00:00Z", 1.0},  // 12 hours
      {"2025-03-09T23:59:59Z", 0.9},
      {"2025-03-09T12:00:00Z", 0.9},  // 24 hours
      {"2025-03-09T11:59:59Z", 0.7},  // 24 hours and one second
      {"2025-03-08T12:00:00Z", 0.7},  // 48 hours
      {"2025-03-07T12:00:00Z", 0.5},  // 72 hours
      {"2025-03-07T11:59:59Z", 0.25},
      {"2025-03-03T12:00:00Z", 0.25},  // 168 hours
      {"2025-03-02T04:00:00Z", 0.05},  // 200 hours
      {"not a time", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  // An empty optional means unreadable input and is kept apart from 0.0, which marks a readable
  // time too far ahead.
  for (const Case& c : cases) EXPECT_EQ(recency_score(c.value, ref), c.score) << c.value;
}

TEST(QualityValuesTest, JsonObjectNeverFails) {
  EXPECT_EQ(json_object(json{{"a", 1}}), (json{{"a", 1}}));
  EXPECT_EQ(json_object("{\"a\":1}"), (json{{"a", 1}}));
  // The quoted entries are JSON strings holding text, so "[1]" and "null" do parse but are turned
  // down for not being objects.
  for (const json& value : {json(nullptr), json(""), json("[1]"), json("{"), json("null"), json(3), json::array()}) {
    EXPECT_EQ(json_object(value), json::object()) << value;
  }
}

TEST(QualityValuesTest, NumericOrNone) {
  struct Case {
    json value;
    std::optional<double> number;
  } cases[] = {
      {0.7, 0.7},       {3, 3.0},          {true, 1.0},          {false, 0.0},        {"0.5", 0.5},
      {" -2 ", -2.0},   {"1e-3", 0.001},   {".5", 0.5},          {"abc", std::nullopt}, {"", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"1,5", std::nullopt}, {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(numeric_or_none(c.value), c.number) << c.value;
}

TEST(QualityValuesTest, NestedCount) {
  EXPECT_EQ(nested_count(json{{"count", 4}}), 4);
  // Fractions are cut, not rounded.
  EXPECT_EQ(nested_count(json{{"count", 4.9}}), 4);
  EXPECT_EQ(nested_count(json{{"count", "7"}}), 7);
  EXPECT_EQ(nested_count(json{{"count", "many"}}), 0);
  EXPECT_EQ(nested_count(json{{"count", nullptr}}), 0);
  EXPECT_EQ(nested_count(json::object()), 0);
  EXPECT_EQ(nested_count(json(5)), 0);
}

}  // namespace
}  // namespace corvane::store
