/*
 * Checks how the desktop launcher picks its data folder, builds the server's arguments, recognises
 * a running dashboard and keeps to a single instance. The helper functions are called directly,
 * under changed environment variables or against a fake server, while the single-instance and
 * invalid-port cases run the corvane-desktop program itself. Launchers find each other through a
 * health request on the port and through a named event, so the tests of the event set
 * XDG_RUNTIME_DIR to a temporary folder of their own. What the program has to say is read from
 * logs/desktop.log in its data folder.
 */
#include "corvane/app/desktop_launcher.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/named_event.h"
#include "corvane/platform/process.h"
#include "support/fake_http_server.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using test::FakeAnswer;

TEST(DesktopLauncher, DataFolderChoice) {
  test::TempDir dir;
  {
    // CORVANE_HOME wins over XDG_DATA_HOME, and its leading ~ is replaced by HOME. A folder given
    // as an argument wins over both.
    test::ScopedEnv a("CORVANE_HOME", "~/corvane-home"), b("HOME", dir.path().string()), c("XDG_DATA_HOME", "/x");
    EXPECT_EQ(default_data_dir(), dir.path() / "corvane-home");
    EXPECT_EQ(default_data_dir(std::string("/given")), "/given");
  }
  {
    // Neither --data-dir nor CORVANE_HOME: the desktop's data folder, whatever LOCALAPPDATA says.
    test::ScopedEnv a("CORVANE_HOME", ""), b("XDG_DATA_HOME", "/data-home"), c("LOCALAPPDATA", "/local");
    EXPECT_EQ(default_data_dir(), "/data-home/corvane");
  }
  // An unset XDG_DATA_HOME and a relative one are treated alike: the XDG standard has relative
  // paths ignored, so both fall back to .local/share below HOME.
  for (const auto& data_home : {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    test::ScopedEnv a("CORVANE_HOME", std::nullopt), b("XDG_DATA_HOME", data_home), c("HOME", dir.path().string());
    EXPECT_EQ(default_data_dir(), dir.path() / ".local" / "share" / "corvane");
  }
  {
    test::ScopedEnv a("CORVANE_HOME", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
    try {
      default_data_dir();
      // Reached only when nothing was thrown. An exception of any type other than Error is not
      // caught here and fails the test by itself.
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "HOME is unavailable; the desktop data directory cannot be resolved.");
    }
  }
}

TEST(DesktopLauncher, ServeArguments) {
  EXPECT_EQ(serve_arguments(8765, true, true),
            (std::vector<std::string>{"app", "serve", "--host", "127.0.0.1", "--port", "8765", "--no-live-monitor",
                                      "--no-short-worker"}));
  // Six arguments are always there, and each option that is switched on adds one: eight above,
  // seven here and six below.
  EXPECT_EQ(serve_arguments(9000, false, true).back(), "--no-short-worker");
  EXPECT_EQ(serve_arguments(9000, false, false).size(), 6u);
}

TEST(DesktopLauncher, OnlyOurHealthDocumentCountsAsARunningDashboard) {
  // Held by pointer so that the server can be shut down in the middle of the test, for the case
  // where nothing answers on the port.
  auto owned = std::make_unique<test::FakeHttpServer>();
  test::FakeHttpServer& server = *owned;
  // The service name decides, not the state: a dashboard that reports itself unhealthy with status
  // 503 is still a running one.
  server.set("GET", "/health", FakeAnswer::json({{"service", "corvane"}, {"ok", false}}, 503));
  EXPECT_TRUE(probe_service(server.port()));
  server.set("GET", "/health", FakeAnswer::json({{"service", "other"}}));
  EXPECT_FALSE(probe_service(server.port()));
  server.set("GET", "/health", FakeAnswer::text("<html>corvane</html>", 200, "text/html"));
  EXPECT_FALSE(probe_service(server.port()));
  // Valid JSON that is not an object has no service field to look up; the probe must answer false
  // and not throw.
  server.set("GET", "/health", FakeAnswer::json(nlohmann::json::array({"corvane"})));
  EXPECT_FALSE(probe_service(server.port()));
  // The port is copied first, because the reference to the server is invalid after the reset.
  const std::uint16_t port = server.port();
  owned.reset();
  EXPECT_FALSE(probe_service(port));
}

TEST(NamedEvent, OneHolderSignalsAndRelease) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  test::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().string());
  const std::string name = "Local\\test-event";
  EXPECT_EQ(platform::probe_named_event(name), platform::NamedEventOpen::not_found);
  EXPECT_EQ(platform::signal_named_event(name), platform::NamedEventOpen::not_found);
  auto first = platform::NamedEvent::create(name);
  ASSERT_TRUE(first.event);
  EXPECT_FALSE(first.already_existed);
  // The second caller learns that the name is taken and gets no event, so the first one stays the
  // only holder.
  auto second = platform::NamedEvent::create(name);
  EXPECT_TRUE(second.already_existed);
  EXPECT_FALSE(second.event);
  EXPECT_EQ(platform::probe_named_event(name), platform::NamedEventOpen::opened);
  EXPECT_FALSE(first.event->signalled());
  EXPECT_EQ(platform::signal_named_event(name), platform::NamedEventOpen::opened);
  // Returns at once because the signal has already been sent. The event is still signalled
  // afterwards, so waiting does not use the signal up.
  first.event->wait();
  EXPECT_TRUE(first.event->signalled());
  // Destroying the holder's event frees the name, so a later launcher does not find a stale one.
  first.event.reset();
  EXPECT_EQ(platform::probe_named_event(name), platform::NamedEventOpen::not_found);
  // Nothing runs: a stop request succeeds at once.
  EXPECT_TRUE(request_shutdown(5));
}

// Binding to port 0 lets the system choose an unused port, and getsockname then tells which one it
// was. The socket is closed before the return so that the launcher can bind the port itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One instance serves; a second launcher only finds it; a stop request ends it.
TEST(DesktopLauncher, SingleInstanceAndStopRequest) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  // The blank in the name checks that the path comes through the argument list in one piece.
  const auto data = dir.path() / "data home";
  const std::uint16_t port = free_port();
  const std::filesystem::path desktop = test::corvane_binary().parent_path() / "corvane-desktop";
  platform::EnvChanges env = {{"XDG_RUNTIME_DIR", dir.path().string()}, {"HOME", dir.path().string()},
                              {"CORVANE_DB", std::nullopt}, {"LOCALAPPDATA", std::nullopt},
                              {"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
  // The instance's start-up refresh must not leave this machine.
  for (const char* name : {"TWITCH_HELIX", "TWITCH_OAUTH", "X_API", "GOOGLE_NEWS", "OMBREL"}) {
    env[std::string("CORVANE_ENDPOINT_") + name] = "http://127.0.0.1:9";
  }

  platform::SpawnOptions options;
  options.argv = {desktop.string(), "--data-dir", data.string(), "--port", std::to_string(port), "--no-browser",
                  "--no-live-monitor", "--no-short-worker"};
  options.env = env;
  platform::ChildProcess instance = platform::ChildProcess::spawn(options);
  bool up = false;
  // Starting takes time, as the store has to be created and the port opened. The loop ends at the
  // first answer; its pauses alone add up to 200 * 50 ms = 10 seconds.
  for (int i = 0; i < 200 && !up; ++i) {
    up = probe_service(port, 0.5);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);
  EXPECT_TRUE(std::filesystem::exists(data / "data" / "corvane.sqlite"));

  const test::ProgramOptions run = {.env = {env.begin(), env.end()}, .timeout_seconds = 30};
  // On the same port the second launcher finds the dashboard and ends with success, although it
  // did not start a server.
  EXPECT_EQ(test::run_program(desktop, {"--data-dir", data.string(), "--port", std::to_string(port), "--no-browser"},
                              run)
                .exit_code,
            0);
  // Another port, no dashboard there, but the event is held: a second instance refuses
  // and its own log says which instance runs and where.
  const auto other_data = dir.path() / "other";
  // The port and the data folder both differ, so only the event in the shared runtime folder can
  // reveal the first instance.
  const std::uint16_t other_port = free_port();
  EXPECT_EQ(test::run_program(desktop, {"--data-dir", other_data.string(), "--port", std::to_string(other_port),
                                        "--no-browser"},
                              run)
                .exit_code,
            1);
  {
    std::ifstream other_log(other_data / "logs" / "desktop.log");
    std::stringstream line;
    line << other_log.rdbuf();
    EXPECT_EQ(line.str(), "Corvane is already running (process " + std::to_string(instance.pid()) +
                              ") at http://127.0.0.1:" + std::to_string(port) + "/ with the data folder " +
                              data.string() + "; this launcher (port " + std::to_string(other_port) +
                              ") exits without starting a second one. Open the running dashboard, or stop it "
                              "with corvane-desktop --shutdown.\n");
  }

  const auto stop = test::run_program(desktop, {"--shutdown", "--wait-seconds", "10"}, run);
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  const auto code = instance.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(code);
  // A stop request ends the instance as an interruption would: with code 130 and the "Interrupted"
  // line in its log.
  EXPECT_EQ(*code, 130);

  std::ifstream log(data / "logs" / "desktop.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Corvane app: http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_NE(text.str().find("Interrupted\n"), std::string::npos);
}

TEST(DesktopLauncher, InvalidPortGoesToTheLog) {
  test::TempDir dir;
  const auto result = test::run_program(test::corvane_binary().parent_path() / "corvane-desktop",
                                        {"--data-dir", dir.path().string(), "--port", "0"});
  EXPECT_EQ(result.exit_code, 1);
  std::ifstream log(dir.path() / "logs" / "desktop.log");
  std::stringstream text;
  text << log.rdbuf();
  // The whole log is compared, so the port is refused before the launcher writes anything else.
  EXPECT_EQ(text.str(), "error: port must be between 1 and 65535\n");
}

}  // namespace
}  // namespace corvane::app
