#include "corvane/twitch/helix_client.h"

#include <gtest/gtest.h>

namespace corvane::twitch {
namespace {

TEST(TwitchDuration, ReadsHoursMinutesSecondsInAnyOrderAndCase) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"1h2m3s", 3723}, {"45s", 45},         {"2m", 120},       {"90", std::nullopt},
      {"", std::nullopt}, {"  1H 30M ", 5400}, {"3s2m", 123},    {"1 h 5 s", 3605},
      {"abc", std::nullopt}, {"１m", 60},    {"99999999999999999999h", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_twitch_duration_seconds(c.text), c.seconds) << c.text;
  }
  EXPECT_EQ(parse_twitch_duration_seconds(nlohmann::json("10m")), 600);
  EXPECT_EQ(parse_twitch_duration_seconds(nlohmann::json(90)), std::nullopt);
  EXPECT_EQ(parse_twitch_duration_seconds(nlohmann::json()), std::nullopt);
}

TEST(TwitchDuration, BoundedFirstKeepsHelixPageSizes) {
  EXPECT_EQ(bounded_first(0), 1);
  EXPECT_EQ(bounded_first(-5), 1);
  EXPECT_EQ(bounded_first(20), 20);
  EXPECT_EQ(bounded_first(500), 100);
}

}  // namespace
}  // namespace corvane::twitch
