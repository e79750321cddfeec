#pragma once
#include <string>
#include <string_view>

namespace corvane::store {

// A record identifier: the prefix, "_" and the first 16 lower-case hexadecimal
// digits of a random version-4 UUID (so the 13th digit is always "4").
std::string new_id(std::string_view prefix);

}  // namespace corvane::store
