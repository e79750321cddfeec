#pragma once
// The one clock of the program. Every "now" reading (wall time) and every sleep or
// deadline (monotonic time) goes through here, so tests can set and drive time.
#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane::platform {

// Microseconds since the Unix epoch, UTC.
std::int64_t wall_now_micros();

// Seconds on a clock that never jumps with the wall clock.
double monotonic_seconds();

// Sleeps on the monotonic clock. Under a test clock it advances the clock instead.
void sleep_for(std::chrono::microseconds duration);
inline void sleep_seconds(double seconds) {
  sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
}

// Test control. While a test clock is installed, wall and monotonic readings come
// from it and sleeps advance it without waiting. Installing is process-wide.
class TestClock {
 public:
  explicit TestClock(std::int64_t wall_micros, double monotonic = 1000.0);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void set_wall_micros(std::int64_t wall_micros);
  // Sets the wall clock from a UTC timestamp "YYYY-MM-DDTHH:MM:SS[.ffffff]".
  void set_wall_utc(const char* iso);
  // Moves both clocks forward.
  void advance(std::chrono::microseconds duration);
  void advance_seconds(double seconds) {
    advance(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
  }
  std::int64_t wall_micros() const;
  double monotonic() const;
};

}  // namespace corvane::platform
