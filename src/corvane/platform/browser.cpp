#include "corvane/platform/browser.h"

#include <string>

#include "corvane/platform/process.h"
#include "corvane/platform/unicode.h"

namespace corvane::platform {

bool is_web_address(std::string_view url) {
  const std::string lowered = lower(url.substr(0, 8));
  std::string_view rest;
  if (lowered.starts_with("https://")) {
    rest = url.substr(8);
  } else if (lowered.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view host_port = authority.substr(authority.rfind('@') == std::string_view::npos
                                                          ? 0
                                                          : authority.rfind('@') + 1);
  if (host_port.empty() || host_port.front() == ':') return false;
  // Control characters and blanks have no place in an address handed to a program.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool open_in_browser(std::string_view url) {
  if (!is_web_address(url)) return false;
  const auto launcher = find_program("xdg-open");
  if (!launcher) return false;
  try {
    start_detached({launcher->string(), std::string(url)});
  } catch (const ProcessStartError&) {
    return false;
  }
  return true;
}

}  // namespace corvane::platform
