/*
 * Serves time readings and sleeps from the system clocks, or from one process-wide fake state
 * while a TestClock is installed. An atomic flag spares ordinary calls the mutex; once it is set,
 * they take the lock and look at `installed` again, since the test clock may have gone in between.
 * A sleep under the fake moves its wall and monotonic values together and returns at once.
 */
#include "corvane/platform/clock.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvane::platform {
namespace {

struct FakeState {
  std::mutex mutex;
  bool installed = false;
  std::int64_t wall = 0;
  double monotonic = 0;
};

// Built on the first call, so it is ready even for a caller that runs during static
// initialisation.
FakeState& fake() {
  static FakeState state;
  return state;
}

std::atomic<bool> g_fake_installed{false};

}  // namespace

std::int64_t wall_now_micros() {
  if (g_fake_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(fake().mutex);
    if (fake().installed) return fake().wall;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double monotonic_seconds() {
  if (g_fake_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(fake().mutex);
    if (fake().installed) return fake().monotonic;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_for(std::chrono::microseconds duration) {
  // A zero or negative duration returns here, so a sleep cannot move the fake clocks backwards.
  if (duration.count() <= 0) return;
  if (g_fake_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(fake().mutex);
    if (fake().installed) {
      fake().wall += duration.count();
      fake().monotonic += static_cast<double>(duration.count()) / 1e6;
      return;
    }
  }
  std::this_thread::sleep_for(duration);
}

TestClock::TestClock(std::int64_t wall_micros, double monotonic) {
  std::lock_guard lock(fake().mutex);
  if (fake().installed) throw std::logic_error("a test clock is already installed");
  fake().installed = true;
  fake().wall = wall_micros;
  fake().monotonic = monotonic;
  g_fake_installed.store(true, std::memory_order_release);
}

TestClock::~TestClock() {
  std::lock_guard lock(fake().mutex);
  fake().installed = false;
  g_fake_installed.store(false, std::memory_order_release);
}

void TestClock::set_wall_micros(std::int64_t wall_micros) {
  std::lock_guard lock(fake().mutex);
  fake().wall = wall_micros;
}

void TestClock::set_wall_utc(const char* iso) {
  int y, mo, d, h, mi, s;
  char frac[16] = {0};
  int n = std::sscanf(iso, "%4d-%2d-%2dT%2d:%2d:%2d.%15[0-9]", &y, &mo, &d, &h, &mi, &s, frac);
  // sscanf counts the filled fields: 6 without a fraction, 7 with one.
  if (n < 6) throw std::invalid_argument("TestClock::set_wall_utc: unreadable time");
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::int64_t micros = static_cast<std::int64_t>(timegm(&tm)) * 1000000;
  if (n == 7) {
    std::int64_t f = 0;
    int digits = 0;
    // Scales the fraction to microseconds: ".5" reads 5, then five tenfold steps give 500000.
    // Digits past the sixth are cut, not rounded.
    for (const char* p = frac; *p && digits < 6; ++p, ++digits) f = f * 10 + (*p - '0');
    for (; digits < 6; ++digits) f *= 10;
    micros += f;
  }
  // Takes the mutex itself, so it must not be held here. The monotonic value stays as it was.
  set_wall_micros(micros);
}

void TestClock::advance(std::chrono::microseconds duration) {
  std::lock_guard lock(fake().mutex);
  fake().wall += duration.count();
  fake().monotonic += static_cast<double>(duration.count()) / 1e6;
}

std::int64_t TestClock::wall_micros() const {
  std::lock_guard lock(fake().mutex);
  return fake().wall;
}

double TestClock::monotonic() const {
  std::lock_guard lock(fake().mutex);
  return fake().monotonic;
}

}  // namespace corvane::platform
