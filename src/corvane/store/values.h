#pragma once
// Small value converters shared by every subsystem.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::store {

// A whole number from a loosely typed value, or `fallback`:
// - integers as they are; floats truncated toward zero (3.9 -> 3, -3.9 -> -3);
// - true and false give 1 and 0;
// - text: a decimal integer with optional sign and surrounding blanks ("42", " -7 ");
// - anything else gives `fallback`: null, empty or other text ("3.5", "abc"),
//   arrays, objects, NaN, infinities, and values outside the 64-bit range.
std::optional<long long> safe_int(const nlohmann::json& value,
                                  std::optional<long long> fallback = std::nullopt);

// Rounds to `decimals` places (0 or more) by the exact binary value of `value`,
// an exact tie going to the even digit: round_to(0.835, 2) == 0.83 because the
// double nearest 0.835 lies below it. NaN and infinities come back unchanged.
// Throws corvane::ValueError for negative `decimals`.
double round_to(double value, int decimals);

// Whether a loosely typed value counts as given: false for null, false, zero, empty
// text, an empty list and an empty map; NaN, not being zero, counts as given.
bool json_truthy(const nlohmann::json& value);

// The member of a map under `key`; null when the value is no map or lacks the key.
const nlohmann::json& json_member(const nlohmann::json& record, std::string_view key);

}  // namespace corvane::store
