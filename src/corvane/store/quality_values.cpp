// Loosely typed value readers of the quality rules: they never fail, they fall
// back to an empty map, nothing or 0.
#include <cmath>
#include <cstdlib>
#include <string>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"
#include "corvane/store/values.h"

namespace corvane::store {
namespace {

using nlohmann::json;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?, nothing else.
bool is_decimal_number_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// Takes a map or the JSON text of one, so callers need not know how a column was stored. Other
// JSON, such as "[1]", gives an empty map, which callers cannot tell from a stored {}.
json json_object(const json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    const auto& text = value.get_ref<const json::string_t&>();
    if (text.empty()) return json::object();
    json parsed = json_loads(text, json::object());
    if (parsed.is_object()) return parsed;
  }
  return json::object();
}

std::optional<double> numeric_or_none(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      // Booleans count as numbers, so true reads as 1.
      return value.get<bool>() ? 1.0 : 0.0;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::string: {
      const std::string_view text = platform::strip(value.get_ref<const json::string_t&>());
      // Checked before strtod, which would also accept "inf", "nan", hexadecimal and a number
      // followed by other text.
      if (!is_decimal_number_text(text)) return std::nullopt;
      // The stripped view need not end in a null byte, which strtod needs, hence the copy.
      const double number = std::strtod(std::string(text).c_str(), nullptr);
      // "1e999" has a valid form but overflows to infinity, so it gives nothing.
      if (!std::isfinite(number)) return std::nullopt;
      return number;
    }
    default:
      return std::nullopt;
  }
}

// Reads the "count" of a map such as {"count": 5}; a bare number gives 0.
long long nested_count(const json& value) {
  if (!value.is_object()) return 0;
  const auto it = value.find("count");
  if (it == value.end()) return 0;
  return safe_int(*it, 0).value_or(0);
}

// Strings come back without quotes and other values as JSON text, so true reads as "true". Null
// and an empty string both read as empty.
std::string value_text(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json_dumps(value);
}

}  // namespace corvane::store
