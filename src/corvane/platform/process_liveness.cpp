/*
 * Answers whether a process id is in use and when that process started, from the kill system call
 * and the text files under /proc. Ids held as JSON are first reduced to a 64-bit integer, then
 * take the same range check and probe as plain integers. The start time comes from the process's
 * own stat line, and the wall-clock form adds the boot time read from /proc/stat. Failures come
 * back as false or as an empty optional.
 */
#include "corvane/platform/process_liveness.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "corvane/platform/unicode.h"

namespace corvane::platform {
namespace {

// Reads an integer as Python's int(text) does for decimal text: blanks around,
// an optional sign, digits (any Unicode decimal digit) with single "_" between.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  text = strip(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Saturates: anything past the pid range is refused by the caller anyway.
  constexpr std::int64_t kCap = std::int64_t{1} << 40;
  // Capping after each digit keeps value * 10 + digit far below the 64-bit limit, however long the
  // text is. "1_0" gives 1, then 10; "_1" and "1__0" are refused because an underscore must follow
  // a digit.
  std::int64_t value = 0;
  bool last_was_digit = false;
  for (const char32_t cp : CodePoints(text)) {
    if (cp == '_') {
      if (!last_was_digit) return std::nullopt;
      last_was_digit = false;
      continue;
    }
    if (!is_decimal(cp)) return std::nullopt;
    // ASCII digits are worked out directly; other scripts' digits go through ICU, so full-width
    // "１２" reads as 12.
    const int digit = cp < 0x80 ? static_cast<int>(cp - '0') : u_charDigitValue(static_cast<UChar32>(cp));
    if (digit < 0 || digit > 9) return std::nullopt;
    value = std::min(kCap, value * 10 + digit);
    last_was_digit = true;
  }
  // Refuses a trailing underscore, as in "12_".
  if (!last_was_digit) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::string> read_stat_after_name(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name is in parentheses and may itself hold ")" and blanks.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "12 (a) b) S 1" this returns " S 1", so the first token left is the state.
  return line.substr(close + 1);
}

std::optional<std::int64_t> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::int64_t value;
      if (in >> value) return value;
      return std::nullopt;
    }
    // Drops the rest of the line, so that the next word read is again the first of a line and a
    // value is not taken for a key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

bool process_is_alive(std::int64_t pid) {
  // Zero and negative ids address process groups in kill, so they must be refused before the call;
  // the upper bound keeps the cast from changing the id.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only checks existence and permission. A process we may not
  // signal therefore gives false as well.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool process_is_alive(const nlohmann::json& pid) {
  if (pid.is_number_integer()) {
    // Compared while still unsigned, since a value above the signed 64-bit range would turn
    // negative in the cast.
    if (pid.is_number_unsigned()) {
      const auto v = pid.get<std::uint64_t>();
      return v <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) &&
             process_is_alive(static_cast<std::int64_t>(v));
    }
    return process_is_alive(pid.get<std::int64_t>());
  }
  if (pid.is_number_float()) {
    // 12.9 becomes 12, and 0.5 becomes 0 and is refused. The range test must come before the cast,
    // as converting an infinite, NaN or too large double to an integer is undefined.
    const double v = std::trunc(pid.get<double>());
    if (!std::isfinite(v) || v <= 0 || v > static_cast<double>(std::numeric_limits<pid_t>::max())) return false;
    return process_is_alive(static_cast<std::int64_t>(v));
  }
  if (pid.is_string()) {
    const auto v = parse_decimal(pid.get_ref<const std::string&>());
    return v && process_is_alive(*v);
  }
  return false;
}

std::optional<std::uint64_t> process_start_ticks(std::int64_t pid) {
  const auto rest = read_stat_after_name(pid);
  if (!rest) return std::nullopt;
  // After the name: state is field 3, so the start time (22) is the 20th token.
  std::istringstream fields(*rest);
  std::string token;
  for (int i = 0; i < 20; ++i) {
    if (!(fields >> token)) return std::nullopt;
  }
  try {
    std::size_t used = 0;
    const unsigned long long ticks = std::stoull(token, &used);
    // Trailing characters make the token invalid: "12x" uses 2 of 3 characters. No digits at all,
    // or an overflow, arrives as an exception instead.
    if (used != token.size()) return std::nullopt;
    return static_cast<std::uint64_t>(ticks);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> process_creation_time(std::int64_t pid) {
  const auto ticks = process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  const auto boot = boot_time_seconds();
  const long hz = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure, so this check also guards the division. With boot time 1000,
  // 250 ticks and 100 ticks per second the result is 1002.5.
  if (!boot || hz <= 0) return std::nullopt;
  return static_cast<double>(*boot) + static_cast<double>(*ticks) / static_cast<double>(hz);
}

}  // namespace corvane::platform
