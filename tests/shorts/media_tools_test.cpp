/*
 * Checks how the shorts code finds ffmpeg, runs outside commands and fetches clip files, with fake
 * tools and a fake HTTP server in place of real ones. The fixture clears the tool variables and
 * points PATH nowhere, so a test decides what can be found. Failures are compared by their exact
 * text, because the message carries the tool's own error. Inside a test the order of lines
 * matters: later lookups and downloads rely on files left by earlier ones.
 */
#include "corvane/shorts/media_tools.h"

#include <gtest/gtest.h>

#include "corvane/platform/process.h"
#include "corvane/shorts/errors.h"
#include "corvane/store/settings.h"
#include "media_fixture.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace corvane::shorts {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class MediaToolsTest : public test_media::MediaTest {};

TEST_F(MediaToolsTest, FfmpegLookupOrder) {
  EXPECT_EQ(find_ffmpeg(db()), std::nullopt);

  // A configured path that does not exist falls through to the search path...
  test::FakeTool on_path("ffmpeg");
  test::ScopedEnv missing("FFMPEG_PATH", (store_.dir() / "no-ffmpeg").string());
  {
    // This PATH ends with the block. Were it still set below, the ffmpeg on it would hide the copy
    // in the data folder.
    test::ScopedEnv path("PATH", on_path.dir().string());
    EXPECT_EQ(find_ffmpeg(db()), on_path.program());
  }
  // ...then to the data folder's own copy.
  write_file(store_.dir() / "data/tools/ffmpeg.exe", "");
  EXPECT_EQ(find_ffmpeg(db()), store_.dir() / "data/tools/ffmpeg.exe");

  // The environment wins over the setting, and an existing configured file over all.
  store::set_setting(db(), "FFMPEG_PATH", ffmpeg_.program().string());
  EXPECT_EQ(find_ffmpeg(db()), store_.dir() / "data/tools/ffmpeg.exe") << "the environment's missing path hides it";
  // With the variable gone the stored setting is read, and it wins although the data folder's copy
  // still exists.
  test::ScopedEnv unset("FFMPEG_PATH", std::nullopt);
  EXPECT_EQ(find_ffmpeg(db()), ffmpeg_.program());
}

TEST_F(MediaToolsTest, CommandRunnerFailuresAndTimeOut) {
  test::FakeTool tool("tool");
  tool.reply("output\n", 0);
  EXPECT_EQ(run_command({tool.program().string(), "a b"}, 10, "Tool").stdout_text, "output\n");
  EXPECT_EQ(tool.args(), std::vector<std::string>{"a b"});

  std::string many_errors(30, '\n');
  std::string last_errors;
  for (int i = 0; i < 100; ++i) {
    // Each line has 49 characters, so the last 40 joined by 39 newlines make 1999. One line more
    // would give 2049, past the 2000 that the message keeps.
    const std::string line = "error " + std::to_string(100 + i) + std::string(40, '.');
    many_errors += line + "\n";
    if (i >= 60) last_errors += (i > 60 ? "\n" : "") + line;
  }
  // Each row is standard output, standard error and the expected message. Error output is
  // preferred, and standard output stands in when it is empty. A text without line breaks is cut
  // from the front to 2000 characters, here 1996 plus the 4 of TAIL.
  const std::vector<std::tuple<std::string, std::string, std::string>> failures = {
      {"  partial\n", "  broken pipe \n", "Tool failed: broken pipe"},
      {" only output ", "", "Tool failed: only output"},
      {"", std::string(2500, 'e') + "TAIL", "Tool failed: " + std::string(1996, 'e') + "TAIL"},
      // A long banner and progress lines give way to the lines that carry the error.
      {"",
       "ffmpeg version 6.1 Copyright (c) 2000-2023\n  configuration: " + std::string(3000, 'x') +
           "\nInput #0, mov, from 'in.mp4':\nframe=  10 fps=0.0\rframe=  20 fps=9.9\r"
           "[Parsed_ass_0 @ 0x1] Unable to open font\nError initializing filter 'ass'\nConversion failed!\n",
       "Tool failed: [Parsed_ass_0 @ 0x1] Unable to open font\nError initializing filter 'ass'\nConversion failed!"},
      // Of many error lines, the last that fit whole.
      {"", many_errors, "Tool failed: " + last_errors},
  };
  for (const auto& [out, err, message] : failures) {
    tool.reply(out, 3, err);
    try {
      run_command({tool.program().string()}, 10, "Tool");
      ADD_FAILURE();
    } catch (const ShortsError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  tool.reply("");
  // The sleep is named by its full path because the fixture's PATH leads nowhere. With exec it
  // replaces the shell, so stopping the started process leaves no sleeping child behind.
  tool.run_before_reply("exec /bin/sleep 5\n");
  try {
    run_command({tool.program().string()}, 0.2, "Slow tool");
    FAIL();
  } catch (const CommandTimeoutError& error) {
    EXPECT_STREQ(error.what(), "Slow tool timed out after 0.2 seconds.");
  }
  EXPECT_THROW(run_command({(store_.dir() / "none").string()}, 1, "Missing"), platform::ProcessStartError);
}

TEST_F(MediaToolsTest, ClipDownload) {
  test::FakeHttpServer server;
  server.set("GET", "/clip.mp4", test::FakeAnswer::text("video bytes", 200, "video/mp4"));
  server.set("GET", "/empty.mp4", test::FakeAnswer::text("", 200, "video/mp4"));
  platform::CurlTransport transport;
  const fs::path destination = store_.dir() / "data/shorts/media/p1.mp4";

  download_binary(transport, server.url("/clip.mp4"), destination);
  EXPECT_EQ(read_file(destination), "video bytes");
  EXPECT_EQ(server.requests().back().header("User-Agent"), "Corvane/shorts");
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));

  // A 200 answer with no body is a failure too. Both rows run after the successful download, whose
  // file they must leave untouched.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"/missing.mp4", "Clip media download failed: HTTP Error 404: Not Found"},
      {"/empty.mp4", "Clip media download returned an empty file."},
  };
  for (const auto& [path, message] : failures) {
    try {
      download_binary(transport, server.url(path), destination);
      ADD_FAILURE() << path;
    } catch (const ShortsBlocked& error) {
      EXPECT_EQ(error.what(), message);
    }
    EXPECT_FALSE(fs::exists(destination.string() + ".part")) << path;
    EXPECT_EQ(read_file(destination), "video bytes") << "a failed download keeps the earlier file";
  }
}

}  // namespace
}  // namespace corvane::shorts
