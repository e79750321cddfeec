#include "corvane/platform/secure_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>

#include "corvane/platform/error.h"
#include "corvane/platform/interrupt.h"

namespace corvane::platform {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a prompt that cannot be shown does not stop the answer
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (!::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw Error("Cannot create a pipe for the prompt.");
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace

std::string read_hidden_line(int in_fd, int out_fd, std::string_view prompt) {
  // While the line is awaited an interrupt wakes this loop instead of ending the
  // process, so the terminal is given back before Interrupted leaves.
  InterruptPolling polling;
  Pipe wake;
  std::stop_callback on_interrupt(interrupt_token(), [&wake] {
    char c = 'i';
    ssize_t written = ::write(wake.write_end(), &c, 1);
    (void)written;
  });

  std::string line;
  {
    EchoOff echo_off(in_fd);
    write_all(out_fd, prompt);
    for (;;) {
      if (interrupt_requested()) {
        if (echo_off.active()) write_all(out_fd, "\n");
        throw Interrupted();
      }
      struct pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake.read_end(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) continue;  // the flag check above throws
      if (fds[0].revents == 0) continue;
      char c;
      ssize_t got = ::read(in_fd, &c, 1);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0 || c == '\n') break;
      line += c;
    }
    // The user's Enter was not echoed either.
    if (echo_off.active()) write_all(out_fd, "\n");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string prompt_hidden(std::string_view prompt) {
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return read_hidden_line(STDIN_FILENO, STDERR_FILENO, prompt);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{tty};
  return read_hidden_line(tty, tty, prompt);
}

}  // namespace corvane::platform
