#pragma once
// The desktop clipboard's text, read through the clipboard tool of the session
// (xclip on X11, wl-paste on Wayland).
#include <string>
#include <string_view>

#include "corvane/platform/error.h"

namespace corvane::platform {

inline constexpr std::string_view CLIPBOARD_READ_FAILED = "Could not read text from the OS clipboard.";

inline constexpr std::string_view CLIPBOARD_NO_TOOL = "No clipboard tool (xclip or wl-paste) is installed.";
inline constexpr std::string_view CLIPBOARD_NO_DISPLAY = "No graphical display session (DISPLAY or WAYLAND_DISPLAY).";

// The machine has no clipboard to read (no tool, no display session, or no tool
// that could read it): a step that reads it can be skipped rather than failed.
// `reason()` says which, with each tool's own words when the tools failed.
class ClipboardUnavailable : public Error {
 public:
  explicit ClipboardUnavailable(std::string_view reason)
      : Error(std::string(CLIPBOARD_READ_FAILED)), reason_(reason) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The clipboard's text as UTF-8 (invalid bytes replaced). Tries wl-paste first in
// a Wayland session, else xclip, then the other one. Throws ClipboardUnavailable
// when neither tool is installed, there is no display session, or every installed
// tool failed (its reason lists each tool's exit and standard error, or time-out).
std::string read_clipboard_text();

}  // namespace corvane::platform
