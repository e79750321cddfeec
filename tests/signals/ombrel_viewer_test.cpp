/*
 * Checks how the local comment viewer is located, probed and started, using a fake HTTP server,
 * temporary folders and environment overrides. A recent-comments URL is turned into a health URL,
 * the answer there is sorted into a status, and a viewer that does not answer leads on to the
 * installation check and then the launcher. The fixtures build on each other: the install fixture
 * points LOCALAPPDATA at a temporary folder, and the start fixture adds a server and a script host
 * that leaves a record file. Tests create the installation themselves, because the fixture leaves
 * the folders absent.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/error.h"
#include "corvane/signals/ombrel.h"
#include "corvane/store/json.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::signals {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeAnswer;

// The base answer for a ready viewer. The probe cases also send it with status 503 and wrapped in
// a list, which shows that a correct body is not enough without a good status and an object at the
// top level.
const json kHealthy = {{"ok", true}, {"service", "ombrel-comment-viewer"}, {"version", "1.2"},
                       {"appVersion", "3.4.5"}, {"mode", "hidden"}};

// Parent folders come first because an output stream does not create them. The stream is a
// temporary, so the file is flushed and closed when the statement ends and the next step sees it
// complete.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Detection reads this text. The refusal case further down keeps the shell and server.js parts but
// drops the health address, so all three lines must stay here for an installation to count as
// intact.
const char* kLauncher =
    "Set shell = CreateObject(\"WScript.Shell\")\n"
    "server = fso.BuildPath(appDir, \"server.js\")\n"
    "health = \"http://127.0.0.1:17321/api/health\"\n";

// A complete installation in `folder`; the package text can be replaced.
void make_installation(const fs::path& folder,
                       std::string package = R"({"name":"ombrel-comment-viewer","private":true,"main":"main.js","version":"0.9.1"})") {
  write_file(folder / "package.json", package);
  write_file(folder / "main.js", "// main");
  write_file(folder / "server.js", "// server");
  write_file(folder / "start-hidden.vbs", kLauncher);
}

// The path, query and fragment are replaced as a whole: "/api/recent?limit=5#x" becomes
// "/api/health". The scheme is lowercased, while the host and port are kept.
TEST(OmbrelHealthUrl, KeepsSchemeAndHostAndRefusesWhatIsNotAbsoluteHttp) {
  EXPECT_EQ(viewer_health_url("http://127.0.0.1:17321/api/recent?limit=5#x"), "http://127.0.0.1:17321/api/health");
  EXPECT_EQ(viewer_health_url("HTTPS://viewer.local:8443"), "https://viewer.local:8443/api/health");
  EXPECT_EQ(viewer_health_url(DEFAULT_RECENT_URL), DEFAULT_HEALTH_URL);
  // One input for each way to fail: no scheme or host, a scheme other than HTTP(S), an empty host,
  // and a host with a port but no scheme.
  for (const char* bad : {"/api/recent", "ftp://127.0.0.1/api/recent", "http:///api/recent", "127.0.0.1:17321"}) {
    try {
      viewer_health_url(bad);
      // Reached when no exception was thrown. An exception that is not a ValueError passes the
      // handler below and fails the test as well.
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "OMBREL recent URL must be an absolute HTTP(S) URL.") << bad;
    }
  }
}

TEST(OmbrelProbe, ClassifiesHealthAnswers) {
  test::FakeHttpServer server;
  platform::CurlTransport http;
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* status;
  };
  // The first four cases after "ready" parse as JSON and fail on content, the last three fail on
  // status or decoding. "ok" has to be the boolean true, so the text "true" is refused. The byte
  // 0xFF cannot occur in UTF-8, so that body counts as unreadable, just like the cut-off "{ok".
  const std::vector<Case> cases = {
      {"ready", FakeAnswer::json(kHealthy), "ready"},
      {"other service", FakeAnswer::json({{"ok", true}, {"service", "something-else"}}), "unexpected_service"},
      {"ok false", FakeAnswer::json({{"ok", false}, {"service", "ombrel-comment-viewer"}}), "unexpected_service"},
      {"ok as text", FakeAnswer::json({{"ok", "true"}, {"service", "ombrel-comment-viewer"}}), "unexpected_service"},
      {"list", FakeAnswer::json(json::array({kHealthy})), "invalid_response"},
      {"503", FakeAnswer::json(kHealthy, 503), "unreachable"},
      {"not json", FakeAnswer::text("{ok"), "unreachable"},
      {"not utf-8", FakeAnswer::text("{\"ok\": \"\xff\"}"), "unreachable"},
  };
  for (const auto& c : cases) {
    server.set("GET", "/api/health", c.answer);
    // The probe is given the recent URL with a query, and the health URL it reports must have lost
    // both the path and the query.
    const json probe = probe_viewer(http, server.url("/api/recent?x=1"));
    EXPECT_EQ(probe["status"], c.status) << c.name;
    EXPECT_EQ(probe["available"], std::string(c.status) == "ready") << c.name;
    EXPECT_EQ(probe["health_url"], server.url("/api/health")) << c.name;
    if (std::string(c.status) != "ready") {
      EXPECT_TRUE(probe["error"].is_string()) << c.name;
    }
  }

  server.set("GET", "/api/health", FakeAnswer::json(kHealthy));
  const json ready = probe_viewer(http, server.url("/api/recent"));
  EXPECT_EQ(ready["app_version"], "3.4.5");
  EXPECT_EQ(ready["version"], "1.2");
  EXPECT_EQ(ready["mode"], "hidden");
  EXPECT_EQ(ready["service"], "ombrel-comment-viewer");

  // Without a service name the result still has the "service" key, holding null, so callers can
  // read it without checking for it first.
  server.set("GET", "/api/health", FakeAnswer::json({{"ok", true}}));
  const json no_service = probe_viewer(http, server.url("/api/recent"));
  EXPECT_TRUE(no_service["service"].is_null());
  EXPECT_EQ(no_service["error"], "The local endpoint is not the expected OMBREL comment viewer.");

  server.set("GET", "/api/health", FakeAnswer::json(json::array()));
  EXPECT_EQ(probe_viewer(http, server.url("/api/recent"))["error"], "OMBREL health response was not a JSON object.");

  // A malformed address is reported as a result and does not throw, unlike viewer_health_url. As
  // no health URL can be derived, the input comes back unchanged in "health_url".
  const json malformed = probe_viewer(http, "not a url");
  EXPECT_EQ(malformed["status"], "unreachable");
  EXPECT_EQ(malformed["health_url"], "not a url");
  EXPECT_EQ(malformed["error"], "OMBREL recent URL must be an absolute HTTP(S) URL.");
}

TEST(OmbrelProbe, NothingListeningIsUnreachable) {
  std::string url;
  {
    // The server exists just long enough to supply an address. Its destructor runs at the closing
    // brace, before the probe is made.
    test::FakeHttpServer gone;
    url = gone.url("/api/recent");
  }
  platform::CurlTransport http;
  const json probe = probe_viewer(http, url, 0.5);
  EXPECT_EQ(probe["status"], "unreachable");
  EXPECT_FALSE(probe["error"].get<std::string>().empty());
}

TEST(OmbrelProbe, DefaultAddressFollowsTheEndpointOverride) {
  {
    test::ScopedEnv env("CORVANE_ENDPOINT_OMBREL", std::nullopt);
    EXPECT_EQ(default_recent_url(), DEFAULT_RECENT_URL);
  }
  // The override ends in a slash, and the expected address has a single slash before "api", so the
  // two parts are joined without doubling it.
  test::ScopedEnv env("CORVANE_ENDPOINT_OMBREL", "http://127.0.0.1:5000/");
  EXPECT_EQ(default_recent_url(), "http://127.0.0.1:5000/api/recent");
}

// Members are initialised in declaration order, and each path is built from the one before: dir,
// then local, then the environment value and the two install folders. Moving them would read a
// member that is not yet constructed. The folder "local" is named but not created, which lets a
// test put a symlink in its place.
class OmbrelInstallTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path local = dir.path() / "local";
  test::ScopedEnv local_env{"LOCALAPPDATA", local.string()};
  fs::path primary = local / "OmbrelCommentViewer";
  fs::path secondary = local / "Marlowick";
};

TEST_F(OmbrelInstallTest, DefaultFoldersComeFromLocalAppData) {
  EXPECT_EQ(default_viewer_install_dirs(), (std::vector<fs::path>{primary, secondary}));
  // This override hides the fixture's value until the test ends. An empty LOCALAPPDATA gives no
  // folders at all, not paths relative to the current one.
  test::ScopedEnv empty("LOCALAPPDATA", "");
  EXPECT_TRUE(default_viewer_install_dirs().empty());
  EXPECT_EQ(detect_viewer_installation()["checked"], json::array());
}

TEST_F(OmbrelInstallTest, FindsTheFirstIntactTrustedFolder) {
  // Just the second folder is filled, so detection has to pass over the absent first one. Both
  // appear in "checked", in the order they were tried. The reported paths are canonical, while
  // "checked" keeps the spelling of the default folders.
  make_installation(secondary);
  const json found = detect_viewer_installation();
  EXPECT_EQ(found["status"], "installed");
  EXPECT_EQ(found["install_dir"], fs::canonical(secondary).string());
  EXPECT_EQ(found["launcher"], fs::canonical(secondary / "start-hidden.vbs").string());
  EXPECT_EQ(found["version"], "0.9.1");
  EXPECT_EQ(found["checked"], json::array({primary.string(), secondary.string()}));

  // A trailing separator and "." parts name the same trusted folder.
  const json given = detect_viewer_installation(std::vector<fs::path>{local / "." / "Marlowick/"});
  EXPECT_EQ(given["status"], "installed");
  EXPECT_EQ(given["checked"], json::array({secondary.string()}));
}

// Each case breaks one property of an otherwise complete installation, so a refusal can be traced
// to that property.
TEST_F(OmbrelInstallTest, RefusesTamperedOrUntrustedFolders) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const fs::path elsewhere = dir.path() / "elsewhere";
  const std::vector<Case> cases = {
      {"private as text",
       [&] { make_installation(primary, R"({"name":"ombrel-comment-viewer","private":"true","main":"main.js"})"); }},
      {"other name", [&] { make_installation(primary, R"({"name":"x","private":true,"main":"main.js"})"); }},
      {"package not an object", [&] { make_installation(primary, "[]"); }},
      {"missing server.js", [&] { make_installation(primary); fs::remove(primary / "server.js"); }},
      {"main.js a link",
       [&] {
         make_installation(primary);
         write_file(elsewhere / "main.js", "// other");
         // The old file must go first, since a symlink cannot be created over an existing path.
         // The link target exists and is readable, so the refusal comes from the link itself and
         // not from a missing file.
         fs::remove(primary / "main.js");
         fs::create_symlink(elsewhere / "main.js", primary / "main.js");
       }},
      {"launcher without the health address",
       [&] {
         make_installation(primary);
         write_file(primary / "start-hidden.vbs", "CreateObject(\"WScript.Shell\")\nfso.BuildPath(appDir, \"server.js\")\n");
       }},
      {"folder a link",
       [&] {
         make_installation(elsewhere);
         // Creating a symlink does not create its parent folder. The installation behind the link
         // is complete, so the link is what gets it refused.
         fs::create_directories(local);
         fs::create_directory_symlink(elsewhere, primary);
       }},
  };
  for (const auto& c : cases) {
    // Both trees are cleared before each case. Otherwise a main.js left as a link would make the
    // next write_file write through it into "elsewhere".
    fs::remove_all(local);
    fs::remove_all(elsewhere);
    c.spoil();
    const json found = detect_viewer_installation();
    EXPECT_EQ(found["status"], "not_installed") << c.name;
    EXPECT_TRUE(found["install_dir"].is_null()) << c.name;
    EXPECT_TRUE(found["launcher"].is_null()) << c.name;
  }

  // A valid installation outside the default folders is looked at but not trusted.
  fs::remove_all(local);
  make_installation(elsewhere);
  const json outside = detect_viewer_installation(std::vector<fs::path>{elsewhere});
  EXPECT_EQ(outside["status"], "not_installed");
  EXPECT_EQ(outside["checked"], json::array({elsewhere.string()}));
}

// Here the install folder is a real directory and the link sits one level higher, so checking the
// last path component alone would miss it.
TEST_F(OmbrelInstallTest, LinkedParentOfTheTrustedFolderIsRefused) {
  const fs::path real = dir.path() / "real_local";
  make_installation(real / "OmbrelCommentViewer");
  fs::create_directory_symlink(real, local);
  EXPECT_EQ(detect_viewer_installation()["status"], "not_installed");
}

class OmbrelStartTest : public OmbrelInstallTest {
 protected:
  test::FakeHttpServer server;
  platform::CurlTransport http;
  fs::path windows = dir.path() / "Windows";
  test::ScopedEnv windir{"WINDIR", windows.string()};
  fs::path record = dir.path() / "started.txt";

  std::string recent() const { return server.url("/api/recent"); }

  // A stand-in script host that records its arguments, folder and environment.
  void install_script_host(bool executable = true) {
    const fs::path host = windows / "System32" / "wscript.exe";
    // The script writes to a temporary name and then renames it. A reader that waits for the final
    // name therefore never sees a half-written line.
    write_file(host, "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$(pwd)\" \"$OMBREL_COMMENT_HOST\" > '" +
                         record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    // With mode 0644 the host exists but cannot be executed, which leads to "start_failed" and not
    // to "launcher_unavailable".
    fs::permissions(host, executable ? fs::perms(0755) : fs::perms(0644));
  }

  // Polls in real time for up to 500 x 10 ms, about 5 seconds. If the record never appears the
  // result is an empty string, so a comparison fails and the test does not hang.
  std::string wait_for_record() {
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    return line;
  }
};

TEST_F(OmbrelStartTest, RunningOrForeignServiceStartsNothing) {
  // Installation and script host are both in place, so the health answer is the one thing that
  // holds back a start.
  make_installation(primary);
  install_script_host();
  server.set("GET", "/api/health", FakeAnswer::json(kHealthy));
  const json running = ensure_viewer_running(http, recent());
  EXPECT_EQ(running["status"], "already_running");
  EXPECT_EQ(running["started"], false);
  EXPECT_EQ(running["app_version"], "3.4.5");
  EXPECT_FALSE(running.contains("installation"));

  server.set("GET", "/api/health", FakeAnswer::json({{"ok", true}, {"service", "another-app"}}));
  const json foreign = ensure_viewer_running(http, recent());
  EXPECT_EQ(foreign["status"], "unexpected_service");
  EXPECT_EQ(foreign["started"], false);
  EXPECT_FALSE(foreign.contains("installation"));
  EXPECT_FALSE(fs::exists(record));
}

// Each step adds one piece and moves the failure one stage on: no installation, then no script
// host, then a host that cannot run. The 503 answer keeps the viewer unreachable throughout.
TEST_F(OmbrelStartTest, StoppedViewerWithoutInstallationOrScriptHost) {
  server.set("GET", "/api/health", FakeAnswer::text("down", 503));
  const json missing = ensure_viewer_running(http, recent());
  EXPECT_EQ(missing["status"], "not_installed");
  EXPECT_EQ(missing["started"], false);
  EXPECT_EQ(missing["installation"]["status"], "not_installed");

  make_installation(primary);
  const json no_host = ensure_viewer_running(http, recent());
  EXPECT_EQ(no_host["status"], "launcher_unavailable");
  EXPECT_EQ(no_host["started"], false);
  EXPECT_EQ(no_host["installation"]["status"], "installed");

  install_script_host(false);
  const json failed = ensure_viewer_running(http, recent());
  EXPECT_EQ(failed["status"], "start_failed");
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
}

TEST_F(OmbrelStartTest, StartsTheLauncherAndPollsUntilTheViewerAnswers) {
  make_installation(primary);
  install_script_host();
  // Two failures and then a healthy answer give three requests: the first probe, the one at the
  // start, and one after the first sleep.
  server.enqueue("GET", "/api/health", FakeAnswer::text("down", 503));
  server.enqueue("GET", "/api/health", FakeAnswer::text("down", 503));
  server.set("GET", "/api/health", FakeAnswer::json(kHealthy));
  platform::TestClock clock(1'700'000'000'000'000);

  const json started = ensure_viewer_running(http, recent());
  EXPECT_EQ(started["status"], "started");
  EXPECT_EQ(started["started"], true);
  EXPECT_EQ(started["available"], true);
  EXPECT_EQ(started["installation"]["status"], "installed");
  EXPECT_EQ(server.requests_to("GET", "/api/health").size(), 3u);

  const std::string root = fs::canonical(primary).string();
  // The four recorded fields are the two arguments, the working folder and OMBREL_COMMENT_HOST.
  // The viewer is thus started from its own folder with the loopback address as host.
  EXPECT_EQ(wait_for_record(), "//B|" + root + "/start-hidden.vbs|" + root + "|127.0.0.1");
}

TEST_F(OmbrelStartTest, GivesUpAfterTheWait) {
  make_installation(primary);
  install_script_host();
  server.set("GET", "/api/health", FakeAnswer::text("down", 503));
  platform::TestClock clock(1'700'000'000'000'000);

  const json timed_out = ensure_viewer_running(http, recent(), std::nullopt, 1.0);
  EXPECT_EQ(timed_out["status"], "start_timeout");
  // The launcher did run here, yet "started" stays false: it reports that the viewer answered, not
  // that a process was created.
  EXPECT_EQ(timed_out["started"], false);
  EXPECT_EQ(timed_out["available"], false);
  // The first probe, one at the start and one after each of the four 0.25 s sleeps.
  EXPECT_EQ(server.requests_to("GET", "/api/health").size(), 6u);
  // The returned line is not used. The call holds the test until the script has written its
  // record, before the fixture's folders are torn down.
  wait_for_record();
}

}  // namespace
}  // namespace corvane::signals
