// The dashboard as a browser shows it: a store served by the real
// `corvane app serve`, its pages opened in headless Chromium at three widths by
// tests/browser/layout_check.mjs, which fails on overlapping elements, text out of
// its box, tables cut off at an edge, words split across lines (Japanese words
// too, on wide screens), English left on a Japanese page, count tiles that lead
// to no list, and script errors. Two stores: a small seeded one where
// every section has something to show, and the three-year history store after a
// daily refresh that found Twitch and the news feeds unreachable. Screenshots stay
// under the build folder (browser-screenshots/) for a person to look at.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/dashboard/daily_refresh.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/process.h"
#include "corvane/signals/external_sources.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "support/app_serve.h"
#include "support/history_store.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::dashboard {
namespace {

namespace fs = std::filesystem;

// A port nothing listens on: every outside service the pages or the refresh ask
// answers "connection refused" at once.
constexpr const char* kDeadAddress = "http://127.0.0.1:9";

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

fs::path browser_scripts() { return fs::path(CORVANE_SOURCE_DIR) / "tests" / "browser"; }

// node with playwright-core installed beside the scripts; the test fails when a
// part a user has is missing.
void require_browser_tools() {
  ASSERT_TRUE(on_path("node") && on_path("ffmpeg") && (on_path("chromium") || on_path("chromium-browser")))
      << "node, ffmpeg and chromium are needed (scripts/install-deps.sh installs them)";
  if (!fs::exists(browser_scripts() / "node_modules" / "playwright-core" / "package.json")) {
    // The same pinned install as scripts/install-deps.sh, for a tree where it has not run yet.
    const auto npm = on_path("npm");
    ASSERT_TRUE(npm);
    test::ProgramOptions install;
    install.cwd = browser_scripts();
    install.timeout_seconds = 240;
    const auto installed = test::run_program(*npm, {"ci", "--ignore-scripts", "--no-audit", "--no-fund"}, install);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  }
}

const platform::EnvChanges& dead_outside_services() {
  static const platform::EnvChanges env = {
      {"TZ", "UTC"},
      {"CORVANE_ENDPOINT_TWITCH_HELIX", std::string(kDeadAddress) + "/helix"},
      {"CORVANE_ENDPOINT_TWITCH_OAUTH", std::string(kDeadAddress) + "/oauth2"},
      {"CORVANE_ENDPOINT_GOOGLE_NEWS", kDeadAddress},
      {"CORVANE_ENDPOINT_X_API", std::string(kDeadAddress) + "/2"},
      {"CORVANE_ENDPOINT_TIKTOK_BROKER", std::string(kDeadAddress) + "/api/tiktok"},
      {"CORVANE_ENDPOINT_OMBREL", kDeadAddress},
      {"CLAUDE_CMD", "/nonexistent/claude"},
      {"CODEX_CMD", "/nonexistent/codex"},
  };
  return env;
}

// Posts a form as a browser does (the page's token, Accept naming HTML) and
// returns where the answer sends the browser.
std::string post_form_as_browser(const std::string& base, const std::string& action, const std::string& fields) {
  platform::CurlTransport http;
  platform::HttpRequest page;
  page.url = base + "/";
  const std::string html = http.send(page).body;
  const std::string marker = "name=\"_local_post_token\" value=\"";
  const auto at = html.find(marker);
  if (at == std::string::npos) return "";
  const std::string token = html.substr(at + marker.size(), html.find('"', at + marker.size()) - at - marker.size());
  platform::HttpRequest post;
  post.method = "POST";
  post.url = base + action;
  post.follow_redirects = false;
  post.headers.add("Accept", "text/html,application/xhtml+xml");
  post.headers.add("Content-Type", "application/x-www-form-urlencoded");
  post.body = fields + "&_local_post_token=" + token;
  const platform::HttpResponse answer = http.send(post);
  return answer.status == 303 ? answer.headers.get("Location").value_or("") : "";
}

// Serves the store and runs the layout check over `paths`; screenshots go to
// browser-screenshots/<name>/. With `failed_post`, the page a browser is sent back
// to after that failing form post (action, fields) is checked too.
void check_pages(const fs::path& db_path, const fs::path& cwd, const std::string& name,
                 std::vector<std::string> paths,
                 std::optional<std::pair<std::string, std::string>> failed_post = std::nullopt) {
  test::ServedApp app = test::start_app_serve(db_path, cwd, 1, {}, dead_outside_services());
  const std::string prefix = "Corvane app: ";
  ASSERT_EQ(app.lines.rfind(prefix, 0), 0u) << app.lines;
  const std::string base = app.lines.substr(prefix.size(), app.lines.find('\n') - prefix.size());
  if (failed_post) {
    const std::string back = post_form_as_browser(base, failed_post->first, failed_post->second);
    EXPECT_NE(back.find("message="), std::string::npos) << back;
    paths.push_back(back.substr(0, back.find('#')));  // from the top: the sticky header covers an anchor's neighbours
  }

  test::ProgramOptions browse;
  browse.cwd = browser_scripts();
  browse.timeout_seconds = 300;
  const fs::path screenshots = fs::path(CORVANE_BINARY_DIR) / "browser-screenshots" / name;
  std::vector<std::string> args = {(browser_scripts() / "layout_check.mjs").string(), "--base", base, "--out",
                                   screenshots.string()};
  args.insert(args.end(), paths.begin(), paths.end());
  const auto checked = test::run_program(*on_path("node"), args, browse);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

  app.process.send_signal(SIGINT);
  EXPECT_TRUE(app.process.wait_for(std::chrono::seconds(10)));
}

TEST(BrowserLayout, SeededPagesHoldTogetherAtThreeWidths) {
  require_browser_tools();
  if (HasFatalFailure()) return;
  test::TempDir dir;
  const fs::path db_path = dir.path() / "data" / "corvane.sqlite";
  fs::create_directories(db_path.parent_path());
  {
    store::Db db = store::connect(db_path);
    store::init_db(db);
    db.exec_script(read_text(browser_scripts() / "seed.sql"));
    store::sync_stream_sessions(db);
    db.commit();
  }
  fs::create_directories(dir.path() / "output" / "shorts");
  test::ProgramOptions quiet;
  quiet.cwd = dir.path();
  const auto rendered = test::run_program(
      *on_path("ffmpeg"),
      {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=216x384:rate=10:duration=1", "-pix_fmt",
       "yuv420p", "-c:v", "libx264", "output/shorts/project_1.mp4"},
      quiet);
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;

  // The pages, two error pages and the page a failed form post goes back to.
  check_pages(db_path, dir.path(), "seeded",
              {"/", "/daily", "/shorts/setup", "/shorts/youtube-review?job_id=job_yt",
               "/shorts/tiktok-review?job_id=job_tt", "/no-such-page", "/shorts/youtube-review?job_id=none"},
              std::pair{std::string("/actions/add-competitor"), std::string("platform=twitch&identifier=+++")});
}

// Three years of one channel, then a daily refresh with Twitch and the news
// feeds unreachable: long tables, many sources, every failure text the refresh
// leaves behind.
TEST(BrowserLayout, ThreeYearStoreAfterARefreshWithoutNetwork) {
  require_browser_tools();
  if (HasFatalFailure()) return;
  test::TempDir dir;
  const fs::path db_path = dir.path() / "data" / "corvane.sqlite";
  test::copy_history_store(db_path);
  {
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const auto& [name, value] : dead_outside_services()) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    env.push_back(std::make_unique<test::ScopedEnv>("TWITCH_CLIENT_ID", "layout-check-client"));
    env.push_back(std::make_unique<test::ScopedEnv>("TWITCH_ACCESS_TOKEN", "layout-check-token"));
    store::Db db = store::connect(db_path);
    store::init_db(db);
    // The built-in feeds on outside hosts would look up names beyond this machine;
    // the news-search feeds go to the dead local address instead. A feed whose
    // host name did not resolve leaves the item below.
    for (const auto& [feed, url] : signals::DEFAULT_RSS_FEEDS()) {
      if (url.rfind(kDeadAddress, 0) != 0) signals::set_external_source_enabled(db, feed, false);
    }
    store::MissingOptions unresolved;
    unresolved.possible_workaround = "Retry later, run sources disable rss:4gamer, or replace it with another RSS source.";
    store::upsert_missing(db, "rss_feed:4gamer", "Needed for fresh game news.", "rss:4gamer",
                          "Could not resolve host: www.4gamer.net", unresolved);
    refresh_daily_data(db);
    db.commit();
  }
  check_pages(db_path, dir.path(), "three-year", {"/", "/daily"});
}

}  // namespace
}  // namespace corvane::dashboard
