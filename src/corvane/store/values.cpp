/*
 * Lenient helpers for JSON values and decimals: they turn a value of any JSON type into an integer
 * or a truth value, look up a member that may be absent, and round a double to decimal places. The
 * JSON helpers answer unsuitable input with a fallback, false or null instead of an error, while
 * round_to throws on a negative count of decimals. The one thing they share between calls is a
 * constant null that json_member hands out.
 */
#include "corvane/store/values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "corvane/platform/error.h"

namespace corvane::store {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<long long> int_from_text(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // At most one sign is allowed and a digit must follow it, so "+-5", "- 5" and blank text are
  // refused.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  unsigned long long magnitude = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The digits must reach the end of the text, so "12.5" gives nothing rather than 12; a number
  // beyond 64 bits fails here too.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    // The negative range reaches one further than the positive. The minimum has no positive
    // counterpart to negate, so it is returned by name.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<long long>::min()
                                 : -static_cast<long long>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<long long>(magnitude);
}

}  // namespace

std::optional<long long> safe_int(const nlohmann::json& value, std::optional<long long> fallback) {
  using json = nlohmann::json;
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return value.get<json::number_integer_t>();
    case json::value_t::number_unsigned: {
      auto v = value.get<json::number_unsigned_t>();
      if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<long long>::max())) return fallback;
      return static_cast<long long>(v);
    }
    case json::value_t::number_float: {
      // Cut toward zero, so -2.9 gives -2.
      double d = std::trunc(value.get<double>());
      // 2^63 itself is out of range; NaN fails both comparisons.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return fallback;
      return static_cast<long long>(d);
    }
    case json::value_t::string: {
      auto parsed = int_from_text(value.get_ref<const json::string_t&>());
      return parsed ? parsed : fallback;
    }
    default:
      return fallback;
  }
}

double round_to(double value, int decimals) {
  if (decimals < 0) throw ValueError("round_to needs zero or more decimals");
  if (!std::isfinite(value)) return value;
  // Beyond 2^53 every double is whole, and no double has more than 1074 fraction
  // digits that matter at the sizes where they exist; both come back unchanged.
  if (std::fabs(value) >= 9007199254740992.0 || decimals > 340) return value;
  // glibc's printf rounds the exact binary value, ties to even.
  char buf[400];
  // At most a sign, 16 digits, a point and 340 decimals are written, 358 characters, which fits
  // buf. The double for 2.675 lies slightly below it, so two decimals give 2.67.
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return value;
  return std::strtod(buf, nullptr);
}

bool json_truthy(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // Text counts by its length alone, so "0" and "false" are true.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_binary()) return !value.get_binary().empty();
  return !value.empty();
}

// The reference points into record or to the shared null, so record must stay alive and unchanged
// while it is used.
const nlohmann::json& json_member(const nlohmann::json& record, std::string_view key) {
  static const nlohmann::json null_value;
  if (!record.is_object()) return null_value;
  const auto it = record.find(key);
  return it == record.end() ? null_value : *it;
}

}  // namespace corvane::store
