#include "corvane/shorts/browser_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/platform/process.h"
#include "corvane/shorts/speech_library.h"
#include "support/process_gone.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::shorts {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

fs::path fake_browser() { return fs::path(CORVANE_BINARY_DIR) / "test-programs" / "corvane_test_fake_browser"; }
fs::path helper_program() { return fs::path(CORVANE_BINARY_DIR) / "test-programs" / "corvane_test_helper"; }

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP/1.0 exchange by hand, so a request can declare a length it never sends.
RawReply raw_request(int port, const std::string& text) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[8192];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  RawReply out;
  const auto split = reply.find("\r\n\r\n");
  out.head = reply.substr(0, split);
  out.body = split == std::string::npos ? "" : reply.substr(split + 4);
  if (reply.size() > 12) out.status = std::stoi(reply.substr(9, 3));
  return out;
}

std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_ = dir_ / "clip.wav";
    write_file(audio_, std::string(1234, 'a'));
    profile_ = dir_ / "profile";
    options_.profile_folder = profile_;
    options_.server_port = 0;
    options_.timeout_seconds = 20;
  }

  void use_mode(const std::string& mode) { mode_.emplace("CORVANE_FAKE_BROWSER_MODE", mode); }

  std::vector<std::string> browser_args() {
    std::vector<std::string> lines;
    std::string text = read_file(dir_ / "args");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // Waits for the fake browser to start; gives the page address's port and token.
  std::pair<int, std::string> wait_for_page_address() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(dir_ / "args") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string url = browser_args().back();
    const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
    return {port, url.substr(url.find("?token=") + 7)};
  }

  nlohmann::json lease_file() { return nlohmann::json::parse(read_file(profile_ / PROFILE_LEASE_FILENAME)); }

  test::TempDir dir_;
  test::ScopedEnv browser_dir_{"CORVANE_FAKE_BROWSER_DIR", dir_.path().string()};
  std::optional<test::ScopedEnv> mode_;
  fs::path audio_;
  fs::path profile_;
  BridgeOptions options_;
};

TEST(BridgeTokenTest, QueryMustHoldTheRunTokenExactlyOnce) {
  const std::string token = "abcDEF_-123";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"token=abcDEF_-123", true},
      {"x=1&token=abcDEF_-123", true},
      {"token=abcDEF_-123&token=abcDEF_-123", false},
      {"token=abcDEF_-124", false},
      {"token=abcDEF_-12", false},
      {"token=", false},
      {"", false},
      {"Token=abcDEF_-123", false},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(valid_token(query, token), expected) << query;
}

TEST(BridgePageTest, EmbedsRunValuesAndPinsEveryLibraryFile) {
  const std::string page = render_page("tok\"en", "model</script>", true);
  EXPECT_NE(page.find("<html lang=\"ja\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Short transcription</title>"), std::string::npos);
  EXPECT_NE(page.find("\"tok\\\"en\""), std::string::npos);
  EXPECT_EQ(page.find("model</script>"), std::string::npos) << "a model id must not end the script element";
  EXPECT_NE(page.find("conservative: true"), std::string::npos);
  EXPECT_NE(page.find("generation: \"3.8.1:model\\u003c/script>\""), std::string::npos);
  // Nothing comes from outside but the model: the library is served by the bridge,
  // each file under its digest.
  EXPECT_EQ(page.find("https://cdn"), std::string::npos);
  const std::string plain = render_page("abc", "m", false);
  for (const auto& file : pinned_library_files()) {
    EXPECT_NE(plain.find(file.integrity), std::string::npos) << file.name;
    EXPECT_NE(plain.find(library_file_address(file.name, "abc")), std::string::npos) << file.name;
  }
}

TEST_F(BridgeTest, EmptyAudioFailsBeforeAnyLeaseOrBrowser) {
  write_file(audio_, "");
  try {
    transcribe(audio_, fake_browser(), options_);
    FAIL();
  } catch (const BrowserTranscriptionError& error) {
    EXPECT_STREQ(error.what(), "Audio input is missing or empty.");
  }
  EXPECT_FALSE(fs::exists(profile_));
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

TEST_F(BridgeTest, PagePostsTranscriptAndTheRunCleansUp) {
  use_mode("result");
  const nlohmann::json result = transcribe(audio_, fake_browser(), options_);
  EXPECT_EQ(result["provider"], BROWSER_PROVIDER);
  EXPECT_EQ(result["segments"][0]["text"], "audio 1234 bytes");
  EXPECT_EQ(result["text"], "audio 1234 bytes");

  std::vector<std::string> expected = {fake_browser().string(),
                                       "--headless=new",
                                       "--disable-extensions",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--no-first-run",
                                       "--no-default-browser-check",
                                       "--disable-gpu",
                                       "--disable-quic",
                                       "--disable-sync"};
  // The sandbox goes only for root, who cannot start Chromium with it.
  if (::geteuid() == 0) expected.push_back("--no-sandbox");
  expected.push_back("--user-data-dir=" + profile_.string());
  auto args = browser_args();
  ASSERT_EQ(args.size(), expected.size() + 1);
  EXPECT_EQ(args.back().rfind("http://127.0.0.1:", 0), 0u);
  args.pop_back();
  EXPECT_EQ(args, expected);
  EXPECT_EQ(lease_file(), nlohmann::json::object()) << "the lease is free again";
}

TEST_F(BridgeTest, FailuresOfThePageAndTheBrowser) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"error", "Browser transcription failed."},
      {"error_text", "model exploded"},
      {"empty", "Browser transcription returned no timed speech segments."},
      {"exit", "Browser transcription process exited before returning a result (exit 3)."},
  };
  for (const auto& [mode, message] : cases) {
    use_mode(mode);
    const auto started = std::chrono::steady_clock::now();
    try {
      transcribe(audio_, fake_browser(), options_);
      ADD_FAILURE() << mode;
    } catch (const BrowserTranscriptionError& error) {
      EXPECT_EQ(error.what(), message);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << mode;
    EXPECT_EQ(lease_file(), nlohmann::json::object()) << mode;
  }

  // A page error keeps its first line only, and never the run's token.
  use_mode("error_stack");
  std::string message;
  try {
    transcribe(audio_, fake_browser(), options_);
  } catch (const BrowserTranscriptionError& error) {
    message = error.what();
  }
  const std::string args = test::read_file(dir_ / "args");
  const std::string token = args.substr(args.rfind("?token=") + 7, 43);
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(message.rfind("TypeError: Failed to fetch http://127.0.0.1:", 0), 0u) << message;
  EXPECT_NE(message.find("/audio.wav?token=[redacted]"), std::string::npos) << message;
  EXPECT_EQ(message.find(token), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

TEST_F(BridgeTest, SilentPageTimesOutAndTheBrowserIsEnded) {
  use_mode("wait");
  options_.timeout_seconds = 0.2;  // at least one second is waited
  const auto started = std::chrono::steady_clock::now();
  try {
    transcribe(audio_, fake_browser(), options_);
    FAIL();
  } catch (const BrowserTranscriptionError& error) {
    EXPECT_STREQ(error.what(), "Browser transcription timed out after 0.2 seconds.");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
  EXPECT_EQ(lease_file(), nlohmann::json::object());
}

TEST_F(BridgeTest, LoopbackServerRules) {
  use_mode("wait");
  auto run = std::async(std::launch::async, [&] { return transcribe(audio_, fake_browser(), options_); });
  const auto [port, token] = wait_for_page_address();
  const std::string q = "?token=" + token;
  const std::string get_head = " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

  const auto health = raw_request(port, "GET /health" + get_head);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\": true}");
  EXPECT_NE(health.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(health.head.find("application/json; charset=utf-8"), std::string::npos);

  const auto audio = raw_request(port, "GET /audio.wav" + q + get_head);
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.body.size(), 1234u);
  EXPECT_NE(audio.head.find("audio/wav"), std::string::npos);
  EXPECT_EQ(raw_request(port, "GET /" + q + get_head).status, 200);

  const std::vector<std::pair<std::string, int>> refused = {
      {"GET /audio.wav" + get_head, 404},
      {"GET /audio.wav" + q + "&token=" + token + get_head, 404},
      {"GET /other" + q + get_head, 404},
      {post("/result", "{}"), 403},
      {post("/result?token=wrong", "{}"), 403},
      {"POST /result" + q + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 413},
      {post("/result" + q, ""), 413},
      {"POST /result" + q + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 8388609\r\n\r\n", 413},
      {post("/result" + q, "not json"), 400},
      {post("/result" + q, "\"\xff\""), 400},
      {post("/result" + q, "[1, 2]"), 404},
      {post("/other" + q, "{}"), 404},
      // Framing, before the token rule.
      {"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"POST /result" + q + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /result" + q + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       411},
      {"GET /health HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505},
      {"\r\nGET /health" + get_head, 200},
  };
  for (const auto& [request, status] : refused) EXPECT_EQ(raw_request(port, request).status, status) << request;

  // The largest body allowed is read (the unknown path answers only after reading it).
  std::string large = "{\"pad\": \"" + std::string(8388608 - 11, 'x') + "\"}";
  ASSERT_EQ(large.size(), 8388608u);
  EXPECT_EQ(raw_request(port, post("/other" + q, large)).status, 404);

  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "no post ended the run";
  const auto done = raw_request(port, post("/result" + q, R"({"segments": [{"start": 0, "end": 1, "text": "はい"}]})"));
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(run.get()["segments"][0]["text"], "はい");
}

TEST_F(BridgeTest, SecondConcurrentRunIsRefusedAtOnce) {
  ProfileLease held = claim_profile(profile_);
  use_mode("result");
  try {
    transcribe(audio_, fake_browser(), options_);
    FAIL();
  } catch (const BrowserTranscriptionError& error) {
    EXPECT_STREQ(error.what(), "Browser transcription profile is already in use by another worker.");
  }
  EXPECT_FALSE(fs::exists(dir_ / "args")) << "no browser starts";
  release_profile(held);
  EXPECT_NO_THROW(transcribe(audio_, fake_browser(), options_));
}

TEST_F(BridgeTest, LeftBehindBrowserIsEndedOnlyWhenItsIdentityMatches) {
  fs::create_directories(profile_);
  const fs::path lease_path = profile_ / PROFILE_LEASE_FILENAME;

  // A recorded id now used by another process (different start time): forgotten.
  const auto self = static_cast<std::int64_t>(getpid());
  write_file(lease_path, nlohmann::json{{"browser_pid", self}, {"browser_process_token", "1"}}.dump());
  ProfileLease lease = claim_profile(profile_);
  EXPECT_EQ(lease_file()["owner_pid"], self);
  EXPECT_TRUE(lease_file()["browser_pid"].is_null());
  release_profile(lease);

  // A recorded browser that still runs as itself: ended before the claim.
  platform::SpawnOptions spawn;
  spawn.argv = {helper_program().string(), "sleep", "30"};
  auto stale = platform::ChildProcess::spawn(spawn);
  const auto token = process_creation_token(stale.pid());
  ASSERT_TRUE(token);
  write_file(lease_path, nlohmann::json{{"browser_pid", stale.pid()}, {"browser_process_token", *token}}.dump());
  lease = claim_profile(profile_);
  EXPECT_TRUE(stale.wait_for(std::chrono::seconds(1)).has_value());
  release_profile(lease);

  // An id without a readable identity is never cleaned up automatically.
  write_file(lease_path, R"({"browser_pid": 4242, "browser_process_token": null})");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      claim_profile(profile_);
      FAIL();
    } catch (const BrowserTranscriptionError& error) {
      EXPECT_STREQ(error.what(),
                   "A previous browser transcription process has an unverified identity; automatic process cleanup "
                   "was refused.");
    }
  }
  // The failed claims let go of the lock.
  const int fd = open(lease_path.c_str(), O_RDWR);
  EXPECT_NO_THROW(acquire_profile_lock(fd));
  close(fd);
}

TEST_F(BridgeTest, BrowserThatWillNotStopIsKeptInTheLease) {
  use_mode("stubborn");
  options_.timeout_seconds = 1;
  EXPECT_THROW(transcribe(audio_, fake_browser(), options_), BrowserTranscriptionError);
  const nlohmann::json lease = lease_file();
  ASSERT_TRUE(lease.contains("browser_pid"));
  EXPECT_FALSE(lease.contains("lease_id"));
  const auto pid = lease["browser_pid"].get<pid_t>();
  EXPECT_TRUE(process_identity_matches(pid, lease["browser_process_token"].get<std::string>()));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(test::gone_within(pid, std::chrono::seconds(5)));
  ProfileLease next = claim_profile(profile_);  // the identity no longer matches: forgotten
  release_profile(next);
}

TEST(BrowserLookupTest, EnvironmentThenSettingThenInstallPlaces) {
  test::TempDir dir;
  write_file(dir / "env-browser", "");
  write_file(dir / "set-browser", "");
  write_file(dir / "installed", "");
  testing::set_browser_install_paths(std::vector<std::string>{(dir / "missing").string(), (dir / "installed").string()});
  {
    test::ScopedEnv env("SHORTS_BROWSER_PATH", (dir / "env-browser").string());
    EXPECT_EQ(find_browser((dir / "set-browser").string()), dir / "env-browser");
  }
  {
    test::ScopedEnv env("SHORTS_BROWSER_PATH", (dir / "gone").string());
    EXPECT_EQ(find_browser((dir / "set-browser").string()), dir / "set-browser");
    EXPECT_EQ(find_browser(std::nullopt), dir / "installed");
    EXPECT_EQ(find_browser(dir.path().string()), dir / "installed") << "a folder is no browser";
  }
  testing::set_browser_install_paths(std::vector<std::string>{});
  test::ScopedEnv env("SHORTS_BROWSER_PATH", std::nullopt);
  EXPECT_EQ(find_browser(std::nullopt), std::nullopt);
  testing::set_browser_install_paths(std::nullopt);
}

TEST(ProcessIdentityTest, TokensTellProcessesApart) {
  EXPECT_EQ(process_creation_token(0), std::nullopt);
  EXPECT_EQ(process_creation_token(-5), std::nullopt);
  const auto self = process_creation_token(getpid());
  ASSERT_TRUE(self);
  EXPECT_TRUE(process_identity_matches(getpid(), *self));
  EXPECT_TRUE(process_identity_matches(std::to_string(getpid()), *self));
  EXPECT_FALSE(process_identity_matches(getpid(), std::nullopt));
  EXPECT_FALSE(process_identity_matches(getpid(), *self + "0"));
  EXPECT_FALSE(process_identity_matches("not a pid", *self));
  EXPECT_FALSE(process_identity_matches(true, *self));
}

}  // namespace
}  // namespace corvane::shorts
