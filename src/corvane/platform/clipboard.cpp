#include "corvane/platform/clipboard.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/outside_text.h"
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

std::string tool_failure(const std::string& tool, const RunResult& result) {
  if (result.timed_out) {
    return fmt::format("{} did not answer within {:g} seconds", tool, kClipboardTimeoutSeconds);
  }
  const std::string said = outside_error_text(strip(result.stderr_text));
  return fmt::format("{} failed (exit {}){}{}", tool, result.exit_code, said.empty() ? "" : ": ", said);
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
  // A tool that is installed but cannot reach the session (a stale DISPLAY or
  // WAYLAND_DISPLAY, an empty clipboard) leaves nothing to read either; each one's
  // own words say why.
  std::vector<std::string> failures;
  for (const auto& argv : commands) {
    if (!find_program(argv.front())) continue;
    try {
      RunResult result = run_process({.argv = argv, .timeout_seconds = kClipboardTimeoutSeconds});
      if (!result.timed_out && result.exit_code == 0) return repair_utf8(result.stdout_text);
      failures.push_back(tool_failure(argv.front(), result));
    } catch (const ProcessStartError& e) {
      // Vanished between the look-up and the start: try the other tool.
      failures.push_back(argv.front() + " could not start: " + outside_error_text(e.what()));
    }
  }
  std::string reason;
  for (const std::string& failure : failures) reason += (reason.empty() ? "" : "; ") + failure;
  // A sentence, as the other reasons are.
  if (!reason.ends_with('.')) reason += '.';
  throw ClipboardUnavailable(reason);
}

}  // namespace corvane::platform
