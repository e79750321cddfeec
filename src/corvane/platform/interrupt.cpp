#include "corvane/platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::platform {
namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_polling{0};
std::atomic<int> g_delivered{0};
std::atomic<int> g_wake_fd{-1};

std::atomic<bool> g_announced{false};
std::atomic<int> g_signal{0};  // the signal of the first interrupt
constexpr auto kUnwindGrace = std::chrono::seconds(2);

std::mutex g_mutex;
std::stop_source g_stop;    // guarded by g_mutex
std::stop_source g_unwind;  // guarded by g_mutex
pid_t g_installed_pid = 0;  // guarded by g_mutex
bool g_have_termios = false;
struct termios g_termios;

std::stop_source current_stop_source() {
  std::lock_guard lock(g_mutex);
  return g_stop;
}

std::stop_source current_unwind_source() {
  std::lock_guard lock(g_mutex);
  return g_unwind;
}

void on_sigint(int signal) {
  int saved = errno;
  g_requested.store(true);
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    char c = static_cast<char>(signal);
    ssize_t written = ::write(fd, &c, 1);
    (void)written;
  }
  errno = saved;
}

void announce_interrupted() {
  if (!claim_interrupted_announcement()) return;
  std::string line = interrupted_message() + "\n";
  ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
}

[[noreturn]] void exit_interrupted() {
  // A prompt may have switched echo off; give the terminal back as it was.
  if (g_have_termios) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_termios);
  // Never wait on a stream the main thread holds (it may be blocked writing).
  if (::ftrylockfile(stdout) == 0) {
    std::fflush(stdout);
    ::funlockfile(stdout);
  }
  announce_interrupted();
  ::_exit(130);
}

void deliver() {
  g_requested.store(true);
  int count = ++g_delivered;
  if (count >= 2) exit_interrupted();
  if (g_polling.load() == 0) {
    // Nothing polls: cut what can be cut, then end the process if it has not
    // unwound by itself.
    std::thread([] {
      std::this_thread::sleep_for(kUnwindGrace);
      exit_interrupted();
    }).detach();
    current_unwind_source().request_stop();
  }
  current_stop_source().request_stop();
}

void watch(int read_fd) {
  for (;;) {
    char c;
    ssize_t got = ::read(read_fd, &c, 1);
    if (got == 1) {
      int none = 0;
      g_signal.compare_exchange_strong(none, static_cast<unsigned char>(c));
      deliver();
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void catch_as_interrupt(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void install_interrupt_handler() {
  std::lock_guard lock(g_mutex);
  if (g_installed_pid == ::getpid()) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  g_wake_fd.store(fds[1]);
  g_installed_pid = ::getpid();
  g_have_termios = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &g_termios) == 0;
  std::thread(watch, fds[0]).detach();

  // A termination request (kill, a service manager) stops the work as Ctrl-C does,
  // and so does a hang-up (the terminal or session that started it went away),
  // unless it was started to ignore hang-ups (nohup).
  for (int signal : {SIGINT, SIGTERM}) catch_as_interrupt(signal);
  struct sigaction hangup;
  if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) catch_as_interrupt(SIGHUP);
}

namespace {
// " (SIGTERM)" or " (SIGHUP)" when one of them brought the interrupt, else empty.
std::string signal_note() {
  switch (g_signal.load()) {
    case SIGTERM:
      return " (SIGTERM)";
    case SIGHUP:
      return " (SIGHUP)";
    default:
      return {};
  }
}
}  // namespace

std::string interrupted_message() { return kInterruptedMessage + signal_note(); }

std::string stopped_message(std::string_view what) {
  const std::string note = signal_note();
  return std::string(what) + (note.empty() ? " stopped by user" : " stopped" + note);
}

void request_interrupt() {
  bool installed;
  {
    std::lock_guard lock(g_mutex);
    installed = g_installed_pid == ::getpid();
  }
  if (installed) {
    on_sigint(SIGINT);
    return;
  }
  g_requested.store(true);
  current_stop_source().request_stop();
}

bool interrupt_requested() { return g_requested.load(); }

void throw_if_interrupted() {
  if (interrupt_requested()) throw Interrupted();
}

std::stop_token interrupt_token() { return current_stop_source().get_token(); }

std::stop_token unwind_token() { return current_unwind_source().get_token(); }

bool claim_interrupted_announcement() { return !g_announced.exchange(true); }


InterruptPolling::InterruptPolling() { ++g_polling; }
InterruptPolling::~InterruptPolling() { --g_polling; }

void reset_interrupt_for_tests() {
  std::lock_guard lock(g_mutex);
  g_requested.store(false);
  g_delivered.store(0);
  g_announced.store(false);
  g_signal.store(0);
  g_stop = std::stop_source();
  g_unwind = std::stop_source();
}

}  // namespace corvane::platform
