#pragma once
#include <string_view>

namespace corvane::store {

// The program's version text, shown by the command line and stored in reports.
inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace corvane::store
