// The hidden prompt on a pseudo-terminal: nothing typed is echoed, and the
// terminal's settings come back after an answer and after an interrupt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "corvane/platform/interrupt.h"
#include "corvane/platform/secure_prompt.h"

namespace corvane::platform {
namespace {

// Owns both ends of a pseudo-terminal. The test plays the user on the master, while the prompt
// reads and writes the slave as its terminal. Either descriptor stays negative if opening it
// fails, which ok() reports and the destructor skips.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int slave() const { return slave_; }
  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), (ssize_t)text.size()); }
  // What the terminal shows until `until` appears or a second passes without output.
  std::string screen_until(const std::string& until) {
    std::string shown;
    while (shown.find(until) == std::string::npos) {
      struct pollfd fd = {master_, POLLIN, 0};
      // The second is allowed for each wait, not for the whole call; on silence the text so far is
      // returned.
      if (::poll(&fd, 1, 1000) <= 0) break;
      char buffer[256];
      ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      shown.append(buffer, static_cast<size_t>(got));
    }
    return shown;
  }
  bool echo_on() const {
    struct termios t {};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(SecurePrompt, AnswerIsNotEchoedAndEchoComesBack) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  ASSERT_TRUE(pty.echo_on());
  // The prompt blocks until a line arrives, so it needs a thread of its own; std::launch::async
  // rules out a deferred start at get().
  auto answer = std::async(std::launch::async, [&] { return read_hidden_line(pty.slave(), pty.slave(), "Secret: "); });
  // Typing waits for the prompt, since input sent while echo was still on would show on the
  // screen.
  EXPECT_EQ(pty.screen_until("Secret: "), "Secret: ");
  pty.type("hunter2-value\n");
  EXPECT_EQ(answer.get(), "hunter2-value");
  const std::string after = pty.screen_until("\n");
  EXPECT_EQ(after.find("hunter2"), std::string::npos) << after;
  EXPECT_TRUE(pty.echo_on());
}

TEST(SecurePrompt, InterruptRestoresTheTerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  reset_interrupt_for_tests();
  auto answer = std::async(std::launch::async, [&] { return read_hidden_line(pty.slave(), pty.slave(), "Secret: "); });
  pty.screen_until("Secret: ");
  EXPECT_FALSE(pty.echo_on());
  request_interrupt();
  // get() rethrows the worker's exception once the prompt has ended, so the echo check below
  // cannot run too early.
  EXPECT_THROW(answer.get(), Interrupted);
  EXPECT_TRUE(pty.echo_on());
  // A request left pending could interrupt later tests.
  reset_interrupt_for_tests();
}

TEST(SecurePrompt, PlainInputReadsOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "first-line\r\nsecond\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), (ssize_t)input.size());
  ::close(fds[1]);
  int out = ::open("/dev/null", O_WRONLY);
  EXPECT_EQ(read_hidden_line(fds[0], out, "Secret: "), "first-line");
  // The bytes after the first newline must survive the first call, though both lines were written
  // at once.
  EXPECT_EQ(read_hidden_line(fds[0], out, "Secret: "), "second");
  EXPECT_EQ(read_hidden_line(fds[0], out, "Secret: "), "");  // end of input
  ::close(out);
  ::close(fds[0]);
}

}  // namespace
}  // namespace corvane::platform
