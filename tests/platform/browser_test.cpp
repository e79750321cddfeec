// Only web addresses reach the browser launcher, as one argument.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "corvane/platform/browser.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

// A scheme in capitals and a one-letter host both pass. The refused strings cover other schemes, a
// missing host (even behind a user name), a leading option dash, and a space or line break.
TEST(Browser, WebAddressesOnly) {
  for (const char* url : {"https://www.twitch.tv/activate?public=true", "HTTP://127.0.0.1:8765/", "https://h"}) {
    EXPECT_TRUE(is_web_address(url)) << url;
  }
  for (const char* url : {"", "file:///etc/passwd", "https://", "https:///path", "javascript:alert(1)",
                          "--help", "https://host/a b", "https://host/\n", "ftp://host/", "https://user@/x"}) {
    EXPECT_FALSE(is_web_address(url)) << url;
  }
}

TEST(Browser, OpensThroughTheLauncherOnThePath) {
  test::TempDir bin;
  const auto log = bin / "opened.txt";
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + log.string() + ".part'\nmv '" +
                                         log.string() + ".part' '" + log.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

  EXPECT_FALSE(open_in_browser("file:///etc/passwd"));
  ASSERT_TRUE(open_in_browser("https://www.twitch.tv/activate?x=1&y=2"));
  // Waits at most 200 × 10 ms, about two seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(log); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a real child process
  }
  EXPECT_EQ(test::read_file(log), "https://www.twitch.tv/activate?x=1&y=2|");

  // This folder is never created, so the search finds no launcher.
  test::ScopedEnv no_launcher("PATH", (bin / "empty").string());
  EXPECT_FALSE(open_in_browser("https://www.twitch.tv/activate"));
}

}  // namespace
}  // namespace corvane::platform
