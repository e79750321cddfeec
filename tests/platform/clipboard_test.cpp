// The clipboard is read through whichever clipboard tool the session has.
#include <gtest/gtest.h>

#include <functional>

#include "corvane/platform/clipboard.h"
#include "support/fake_tool.h"
#include "support/scoped_env.h"

namespace corvane::platform {
namespace {

std::string failure_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Clipboard, ReadsThroughTheSessionsTool) {
  test::FakeTool xclip("xclip");
  test::FakeTool wl_paste("wl-paste");
  xclip.reply("from x11 \xFF");
  wl_paste.reply("from wayland");
  test::ScopedEnv path("PATH", xclip.dir().string() + ":" + wl_paste.dir().string());
  test::ScopedEnv display("DISPLAY", ":0");

  {
    test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(read_clipboard_text(), "from x11 \xEF\xBF\xBD");
    EXPECT_EQ(xclip.args(), (std::vector<std::string>{"-selection", "clipboard", "-o"}));
  }
  {
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(read_clipboard_text(), "from wayland");
    EXPECT_EQ(wl_paste.args(), std::vector<std::string>{"--no-newline"});
    // A tool that fails gives way to the other one.
    wl_paste.reply("", 1, "Nothing is copied");
    EXPECT_EQ(read_clipboard_text(), "from x11 \xEF\xBF\xBD");
  }
}

std::string unavailable_reason() {
  try {
    read_clipboard_text();
  } catch (const ClipboardUnavailable& e) {
    return e.reason();
  } catch (const Error& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

// No tool, no display session, or tools that cannot read it (a stale DISPLAY or
// WAYLAND_DISPLAY): the clipboard is unavailable, and the reason says which,
// with each failing tool's own words.
TEST(Clipboard, IsUnavailableWithoutAWorkingTool) {
  test::FakeTool xclip("xclip");
  test::FakeTool wl_paste("wl-paste");
  xclip.reply("", 1, "Error: Can't open display: :99\n");
  wl_paste.reply("", 1, "Failed to connect to a Wayland server: No such file or directory\n");
  test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  {
    test::ScopedEnv path("PATH", xclip.dir().string());
    test::ScopedEnv display("DISPLAY", ":99");
    EXPECT_EQ(failure_of([] { read_clipboard_text(); }), CLIPBOARD_READ_FAILED);
    EXPECT_EQ(unavailable_reason(), "xclip failed (exit 1): Error: Can't open display: :99.");
  }
  {
    test::ScopedEnv path("PATH", xclip.dir().string() + ":" + wl_paste.dir().string());
    test::ScopedEnv display("DISPLAY", ":99");
    test::ScopedEnv stale_wayland("WAYLAND_DISPLAY", "wayland-9");
    EXPECT_EQ(unavailable_reason(),
              "wl-paste failed (exit 1): Failed to connect to a Wayland server: No such file or directory; "
              "xclip failed (exit 1): Error: Can't open display: :99.");
  }
  {
    // No display session: there is no clipboard to read, whatever the tools.
    test::ScopedEnv path("PATH", xclip.dir().string());
    test::ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_EQ(unavailable_reason(), CLIPBOARD_NO_DISPLAY);
  }
  test::ScopedEnv path("PATH", (xclip.dir() / "empty").string());
  EXPECT_EQ(failure_of([] { read_clipboard_text(); }), CLIPBOARD_READ_FAILED);
  EXPECT_EQ(unavailable_reason(), CLIPBOARD_NO_TOOL);
}

}  // namespace
}  // namespace corvane::platform
