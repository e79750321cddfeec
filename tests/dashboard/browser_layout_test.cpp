// The dashboard as a browser shows it: a seeded store served by the real
// `corvane app serve`, its pages opened in headless Chromium at three widths by
// tests/browser/layout_check.mjs, which fails on overlapping elements, text out of
// its box, split words and script errors. Screenshots stay under the build folder
// (browser-screenshots/) for a person to look at.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/platform/process.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/sessions.h"
#include "support/app_serve.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvane::dashboard {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BrowserLayout, DashboardPagesHoldTogetherAtThreeWidths) {
  const fs::path scripts = fs::path(CORVANE_SOURCE_DIR) / "tests" / "browser";
  const auto node = on_path("node");
  const auto ffmpeg = on_path("ffmpeg");
  ASSERT_TRUE(node && ffmpeg && (on_path("chromium") || on_path("chromium-browser")))
      << "node, ffmpeg and chromium are needed (scripts/install-deps.sh installs them)";
  if (!fs::exists(scripts / "node_modules" / "playwright-core" / "package.json")) {
    // The same pinned install as scripts/install-deps.sh, for a tree where it has not run yet.
    const auto npm = on_path("npm");
    ASSERT_TRUE(npm);
    test::ProgramOptions install;
    install.cwd = scripts;
    install.timeout_seconds = 240;
    const auto installed = test::run_program(*npm, {"ci", "--ignore-scripts", "--no-audit", "--no-fund"}, install);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  }

  test::TempDir dir;
  const fs::path db_path = dir.path() / "data" / "corvane.sqlite";
  fs::create_directories(db_path.parent_path());
  {
    store::Db db = store::connect(db_path);
    store::init_db(db);
    db.exec_script(read_text(scripts / "seed.sql"));
    store::sync_stream_sessions(db);
    db.commit();
  }
  fs::create_directories(dir.path() / "output" / "shorts");
  test::ProgramOptions quiet;
  quiet.cwd = dir.path();
  const auto rendered = test::run_program(
      *ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=216x384:rate=10:duration=1",
                "-pix_fmt", "yuv420p", "-c:v", "libx264", "output/shorts/project_1.mp4"},
      quiet);
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;

  // Outside services point at a closed local port: pages that ask them show their fallbacks.
  test::ServedApp app = test::start_app_serve(db_path, dir.path(), 1, {},
                                              {{"TZ", "UTC"},
                                               {"CORVANE_ENDPOINT_TIKTOK_BROKER", "http://127.0.0.1:9/api/tiktok"},
                                               {"CORVANE_ENDPOINT_OMBREL", "http://127.0.0.1:9"}});
  platform::ChildProcess& server = app.process;
  const std::string& out = app.lines;
  const std::string prefix = "Corvane app: ";
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  const std::string base = out.substr(prefix.size(), out.find('\n') - prefix.size());

  test::ProgramOptions browse;
  browse.cwd = scripts;
  browse.timeout_seconds = 240;
  const fs::path screenshots = fs::path(CORVANE_BINARY_DIR) / "browser-screenshots";
  const auto checked = test::run_program(
      *node, {(scripts / "layout_check.mjs").string(), "--base", base, "--out", screenshots.string(), "/", "/daily",
              "/shorts/setup", "/shorts/youtube-review?job_id=job_yt", "/shorts/tiktok-review?job_id=job_tt"},
      browse);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

  server.send_signal(SIGINT);
  EXPECT_TRUE(server.wait_for(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace corvane::dashboard
