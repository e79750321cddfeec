#pragma once
// The user's default web browser.
#include <string_view>

namespace corvane::platform {

// Opens an http or https address that names a host in the default browser
// (xdg-open, started detached) and gives true once it was started. False, with
// nothing started, when no launcher is installed or the address is of another
// kind: an address that came from outside must not open a local file or program.
bool open_in_browser(std::string_view url);

// True for "http://" or "https://" (any case) followed by a host.
bool is_web_address(std::string_view url);

}  // namespace corvane::platform
