/*
 * Reads a credential from an environment variable, trims the blanks and line ends around it, and
 * treats an unset or all-blank variable as absent.
 */
#include "corvane/platform/environment.h"

#include <cstdlib>

namespace corvane::platform {

std::optional<std::string> credential_from_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view text = value;
  constexpr std::string_view kAround = " \t\r\n";
  const auto first = text.find_first_not_of(kAround);
  if (first == std::string_view::npos) return std::nullopt;
  // For " ab\n", first is 1 and last is 2, so the length is 2.
  return std::string(text.substr(first, text.find_last_not_of(kAround) - first + 1));
}

}  // namespace corvane::platform
