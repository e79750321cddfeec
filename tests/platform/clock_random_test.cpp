/*
 * Checks the free clock functions under a TestClock, which replaces real time while sleeping only
 * moves it forward, and the shape of random identifiers.
 */
#include <gtest/gtest.h>

#include <set>

#include "corvane/platform/clock.h"
#include "corvane/platform/random.h"

namespace corvane::platform {
namespace {

TEST(TestClockTest, SetsWallTimeAndSleepsAdvanceWithoutWaiting) {
  TestClock clock(0);
  clock.set_wall_utc("2024-01-02T03:04:05.999999");
  EXPECT_EQ(wall_now_micros(), 1704164645999999);
  double before = monotonic_seconds();
  sleep_seconds(3600);
  EXPECT_DOUBLE_EQ(monotonic_seconds() - before, 3600.0);
  EXPECT_EQ(wall_now_micros(), 1704164645999999 + 3600LL * 1000000);
}

TEST(RandomTest, Uuid4HasVersionAndVariantAndValuesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = uuid4();
    ASSERT_EQ(id.size(), 36u);
    // Position 14 holds the version digit and position 19 the variant, which is 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Sizes count bytes: 8 become 16 hex digits, 32 become 43 base64 characters without padding.
  EXPECT_EQ(random_hex(8).size(), 16u);
  EXPECT_EQ(random_token_urlsafe(32).size(), 43u);
}

}  // namespace
}  // namespace corvane::platform
