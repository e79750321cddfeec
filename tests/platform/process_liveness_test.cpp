/*
 * Checks how stored process ids are judged alive or dead, and how start times tell one process
 * from another. The test's own pid serves as the living process, written in many JSON forms. A
 * helper program supplies one child that is already reaped and one that still runs. The ids may
 * come from stored data of any type, so odd values must give false and not an exception.
 */
#include "corvane/platform/process_liveness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvane/platform/clock.h"
#include "corvane/platform/process.h"
#include "corvane/platform/unicode.h"

namespace corvane::platform {
namespace {

using nlohmann::json;

const std::string kHelper = std::string(CORVANE_BINARY_DIR) + "/test-programs/corvane_test_helper";

TEST(ProcessLivenessTest, ValuesOfAnyTypeAsStoredIds) {
  const auto self = static_cast<std::int64_t>(::getpid());
  // Writes the pid with another script's digits by adding each digit's value to that script's
  // zero. With the fullwidth zero U+FF10, a 7 becomes U+FF17.
  auto in_digits = [&](char32_t zero) {
    std::string text;
    for (char c : std::to_string(self)) append_utf8(text, zero + static_cast<char32_t>(c - '0'));
    return text;
  };
  const std::string digits = std::to_string(self);
  struct Case {
    json value;
    bool alive;
  };
  // The living forms all lead back to this process's own pid, so a false result there is a parsing
  // error. Zero and negative numbers must be false because kill() gives them a meaning for process
  // groups. JSON true is refused and not read as 1. Numbers beyond pid_t are refused before they
  // are narrowed.
  const Case cases[] = {
      {self, true},
      {static_cast<double>(self) + 0.7, true},  // truncated
      {digits, true},
      {std::string(" +").append(digits).append("\n"), true},
      {std::string("0_").append(digits), true},  // as int() reads it
      {std::string("_").append(digits), false},
      {in_digits(U'０'), true},  // int() reads any script's decimal digits
      {in_digits(U'٠'), true},
      {0, false},
      {-1, false},
      {-static_cast<double>(self), false},
      {"abc", false},
      {"", false},
      {std::string(digits).append(".0"), false},  // decimal text only, as int() reads it
      {nullptr, false},
      {true, false},
      {json::array({self}), false},
      {json::object({{"pid", self}}), false},
      {std::int64_t{std::numeric_limits<pid_t>::max()} + self, false},
      {std::numeric_limits<std::uint64_t>::max(), false},
      {1e30, false},
      {std::nan(""), false},
      {"99999999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_is_alive(c.value), c.alive) << c.value.dump();
  EXPECT_TRUE(process_is_alive(self));
  // For pid 1234 the value is 4294968530, whose low 32 bits are again 1234. A range check has to
  // come before the cast.
  EXPECT_FALSE(process_is_alive(std::int64_t{1} << 32 | self));  // would wrap to self as pid_t
}

TEST(ProcessLivenessTest, ReapedChildIsDeadAndHasNoStartTime) {
  RunOptions options;
  options.argv = {kHelper, "exit", "0"};
  const RunResult result = run_process(options);
  ASSERT_EQ(result.exit_code, 0);
  // run_process has already waited for the child, so not even a zombie keeps the pid in the
  // process table.
  EXPECT_FALSE(process_is_alive(static_cast<std::int64_t>(result.pid)));
  EXPECT_EQ(process_start_ticks(result.pid), std::nullopt);
  EXPECT_EQ(process_creation_time(result.pid), std::nullopt);
  // Ids that cannot name a single process give an empty result, just as a vanished one does.
  EXPECT_EQ(process_start_ticks(0), std::nullopt);
  EXPECT_EQ(process_start_ticks(-5), std::nullopt);
}

TEST(ProcessLivenessTest, CreationTimeTellsProcessesApart) {
  SpawnOptions options;
  options.argv = {kHelper, "sleep", "5"};
  ChildProcess child = ChildProcess::spawn(options);
  const auto child_ticks = process_start_ticks(child.pid());
  const auto self_ticks = process_start_ticks(::getpid());
  // Both values are dereferenced below, so the test stops here if either is missing.
  ASSERT_TRUE(child_ticks && self_ticks);
  // Ticks are coarse, and a child started soon after this process may share its tick, so equality
  // is allowed.
  EXPECT_GE(*child_ticks, *self_ticks);
  EXPECT_EQ(process_start_ticks(child.pid()), child_ticks);  // stable while it runs
  const auto created = process_creation_time(child.pid());
  ASSERT_TRUE(created);
  // Boot time is recorded in whole seconds, so allow a little either way.
  const double now = static_cast<double>(wall_now_micros()) / 1e6;
  EXPECT_NEAR(*created, now, 3.0);
  // Ends the sleeping helper early; the wait() after it reaps the child so that no zombie is left
  // for later tests.
  child.kill(KillScope::group);
  child.wait();
}

}  // namespace
}  // namespace corvane::platform
