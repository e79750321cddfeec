#include "corvane/platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace corvane::platform {
namespace {

// Chunks are consumed in order, each after its preparation, with or without helpers.
TEST(PrepareAndConsume, ConsumesInOrderAfterEachPreparation) {
  for (std::size_t helpers : {0u, 1u, 3u}) {
    std::vector<std::atomic<bool>> prepared(200);
    std::vector<std::size_t> consumed;
    prepare_and_consume_in_order(
        200, helpers, 4, [&](std::size_t c) { prepared[c] = true; },
        [&](std::size_t c) {
          EXPECT_TRUE(prepared[c]) << c;
          consumed.push_back(c);
        });
    ASSERT_EQ(consumed.size(), 200u) << helpers;
    for (std::size_t c = 0; c < consumed.size(); ++c) EXPECT_EQ(consumed[c], c);
  }
}

// A failure on either side passes on, and nothing is consumed after a failed chunk.
TEST(PrepareAndConsume, FirstFailurePassesOnAfterTheHelpersStop) {
  for (std::size_t helpers : {0u, 3u}) {
    std::size_t consumed = 0;
    EXPECT_THROW(prepare_and_consume_in_order(
                     100, helpers, 8,
                     [](std::size_t c) {
                       if (c == 40) throw std::runtime_error("prepare");
                     },
                     [&](std::size_t) { ++consumed; }),
                 std::runtime_error);
    EXPECT_LE(consumed, 40u);
    EXPECT_THROW(prepare_and_consume_in_order(
                     100, helpers, 8, [](std::size_t) {},
                     [](std::size_t c) {
                       if (c == 10) throw std::logic_error("consume");
                     }),
                 std::logic_error);
  }
}

}  // namespace
}  // namespace corvane::platform
