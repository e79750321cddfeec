#include "corvane/platform/clipboard.h"

#include <cstdlib>
#include <vector>

#include "corvane/platform/process.h"
#include "corvane/platform/unicode.h"

namespace corvane::platform {
namespace {

constexpr double kClipboardTimeoutSeconds = 5.0;

std::vector<std::vector<std::string>> clipboard_commands() {
  std::vector<std::string> xclip = {"xclip", "-selection", "clipboard", "-o"};
  // --no-newline: wl-paste adds a line end of its own unless told not to.
  std::vector<std::string> wl_paste = {"wl-paste", "--no-newline"};
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') return {wl_paste, xclip};
  return {xclip, wl_paste};
}

bool has_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::string read_clipboard_text() {
  const auto commands = clipboard_commands();
  bool any_tool = false;
  for (const auto& argv : commands) any_tool = any_tool || find_program(argv.front()).has_value();
  if (!any_tool) throw ClipboardUnavailable(CLIPBOARD_NO_TOOL);
  if (!has_env("DISPLAY") && !has_env("WAYLAND_DISPLAY")) throw ClipboardUnavailable(CLIPBOARD_NO_DISPLAY);
  for (const auto& argv : commands) {
    if (!find_program(argv.front())) continue;
    try {
      RunResult result = run_process({.argv = argv, .timeout_seconds = kClipboardTimeoutSeconds});
      if (!result.timed_out && result.exit_code == 0) return repair_utf8(result.stdout_text);
    } catch (const ProcessStartError&) {
      // Vanished between the look-up and the start: try the other tool.
    }
  }
  throw Error(std::string(CLIPBOARD_READ_FAILED));
}

}  // namespace corvane::platform
