#pragma once
// The desktop clipboard's text, read through the clipboard tool of the session
// (xclip on X11, wl-paste on Wayland).
#include <string>
#include <string_view>

#include "corvane/platform/error.h"

namespace corvane::platform {

inline constexpr std::string_view CLIPBOARD_READ_FAILED = "Could not read text from the OS clipboard.";

// The clipboard's text as UTF-8 (invalid bytes replaced). Tries wl-paste first in
// a Wayland session, else xclip, then the other one. Throws Error with
// CLIPBOARD_READ_FAILED when neither tool is installed or none of them reads the
// clipboard.
std::string read_clipboard_text();

}  // namespace corvane::platform
