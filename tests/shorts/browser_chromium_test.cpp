// The bridge's page in real headless Chromium: the pinned library loads under its
// digests, a tampered copy is refused by the browser, and a model hub that cannot be
// reached ends the run at once with the model's name.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "corvane/shorts/browser_bridge.h"
#include "corvane/shorts/speech_library.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::shorts {
namespace {

namespace fs = std::filesystem;

// A 127.0.0.1 port that takes connections and never answers (listening==true), or
// one that refuses them.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (listening) {
      ::listen(fd_, 16);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ChromiumBridgeTest : public ::testing::Test {
 protected:
  ChromiumBridgeTest() {
    test::write_file(audio_, std::string(4096, 'a'));
    options_.profile_folder = dir_.path() / "profile";  // a fresh profile: nothing cached
    options_.server_port = 0;
    options_.timeout_seconds = 120;
    options_.model = "onnx-community/whisper-small";
  }
  ~ChromiumBridgeTest() override {
    testing::set_speech_library_folder(std::nullopt);
    testing::set_model_stall_seconds(MODEL_DOWNLOAD_STALL_SECONDS);
  }

  // The run's error and how long it took.
  std::pair<std::string, double> run() {
    const auto started = std::chrono::steady_clock::now();
    std::string message;
    try {
      transcribe(audio_, browser_, options_);
      ADD_FAILURE() << "a transcript without a model";
    } catch (const BrowserTranscriptionError& error) {
      message = error.what();
    }
    return {message, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
  }

  // A copy of the installed library with `name` changed by one appended line.
  void use_tampered_copy(const std::string& name) {
    testing::set_speech_library_folder(std::nullopt);
    const fs::path copy = dir_.path() / "library";
    fs::create_directories(copy);
    for (const auto& file : pinned_library_files()) {
      fs::copy_file(speech_library_folder() / file.name, copy / file.name, fs::copy_options::overwrite_existing);
    }
    test::write_file(copy / name, test::read_file(copy / name) + "\n// changed\n");
    testing::set_speech_library_folder(copy);
  }

  test::TempDir dir_;
  fs::path audio_ = dir_.path() / "clip.wav";
  fs::path browser_ = "/usr/bin/chromium";
  BridgeOptions options_;
};

TEST_F(ChromiumBridgeTest, PinnedLibraryLoadsAndAnUnreachableHubEndsTheRunNamingTheModel) {
  ASSERT_TRUE(speech_library_ready()) << "set-up installs the pinned library into " << speech_library_folder();
  {
    LoopbackPort refusing(false);
    test::ScopedEnv hub("CORVANE_ENDPOINT_MODEL_HUB", refusing.url());
    const auto [message, seconds] = run();
    EXPECT_NE(message.find("The speech model onnx-community/whisper-small could not be downloaded from the model hub (" +
                           refusing.url() + ")"),
              std::string::npos)
        << message;
    EXPECT_LT(seconds, 60);
  }
  {
    // A hub that takes the connection and never answers: the stall limit ends it.
    LoopbackPort silent(true);
    test::ScopedEnv hub("CORVANE_ENDPOINT_MODEL_HUB", silent.url());
    testing::set_model_stall_seconds(3);
    const auto [message, seconds] = run();
    EXPECT_NE(message.find("could not be downloaded from the model hub (" + silent.url() + "): no answer for 3 seconds."),
              std::string::npos)
        << message;
    EXPECT_LT(seconds, 60);
  }
}

TEST_F(ChromiumBridgeTest, TamperedLibraryFilesAreRefusedByTheBrowser) {
  LoopbackPort refusing(false);
  test::ScopedEnv hub("CORVANE_ENDPOINT_MODEL_HUB", refusing.url());
  for (const char* name : {LIBRARY_MODULE_FILE, LIBRARY_WASM_FILE}) {
    use_tampered_copy(name);
    EXPECT_FALSE(speech_library_ready(dir_.path() / "library"));
    const auto [message, seconds] = run();
    EXPECT_NE(message.find(std::string("The speech library file ") + name + " was refused"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("speech model"), std::string::npos) << "nothing ran past the refused file: " << message;
    EXPECT_LT(seconds, 60);
  }
}

}  // namespace
}  // namespace corvane::shorts
