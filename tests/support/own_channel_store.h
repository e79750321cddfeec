#pragma once
// A new store of the own channel "own-1" with the test clock at 2024-05-10 12:00
// UTC: where the strategy and report tests start.
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"

namespace corvane::test {

class OwnChannelStoreTest : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  FreshStore store;
  store::Db& db = store.db();

  void SetUp() override {
    clock.set_wall_utc("2024-05-10T12:00:00");
    store::set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
  }
};

}  // namespace corvane::test
