#pragma once
// Credentials given as environment variables.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The variable's value without the blanks, tabs and line ends around it (an
// environment file written on another system leaves a "\r" at the end of each
// value, which no token, id or secret holds); nothing when it is unset or holds
// nothing else.
std::optional<std::string> credential_from_environment(std::string_view name);

}  // namespace corvane::platform
