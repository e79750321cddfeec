#pragma once
// Ctrl-C for a command-line run, a termination request (SIGTERM), a hang-up
// (SIGHUP), and the same interrupt raised from another thread (the launcher's
// shutdown listener).
//
// Two ways an interrupt reaches the running work:
// - By default the work gets a short grace time to unwind: running SQLite
//   statements are interrupted (unwind_token), so a long query fails and the command
//   frame ends the run with "Interrupted" and 130 after its clean-up ran. Work that
//   does not unwind within 2 seconds is ended then: standard output is flushed,
//   "Interrupted" goes to standard error and the exit code is 130; open store
//   transactions are rolled back by SQLite's journal, as if the process had been
//   killed.
// - Code that waits a long time and wants to unwind cleanly (a server loop, a
//   WebSocket listener, the live monitor, the process runner waiting for a child)
//   holds an InterruptPolling scope. While one is held, an interrupt only sets the
//   flag and requests a stop on interrupt_token(); the code notices it
//   (throw_if_interrupted, a stop_callback, a condition_variable_any wait on the
//   token), cleans up (ends its children, closes sockets) and throws Interrupted,
//   which the command frame turns into "Interrupted" and exit code 130.
//   A second interrupt while polling ends the process at once, as above.
#include <stop_token>
#include <string>
#include <string_view>

namespace corvane::platform {

inline constexpr const char* kInterruptedMessage = "Interrupted";

// Deliberately not a std::exception: handlers and collectors that catch
// std::exception or corvane::Error to record a failure must not swallow Ctrl-C.
class Interrupted {
 public:
  const char* what() const noexcept { return kInterruptedMessage; }
};

// Installs the SIGINT, SIGTERM and SIGHUP handler (SIGHUP only when it is not
// ignored, as under nohup) and the thread that acts on interrupts. Idempotent within
// one process (a forked child installs its own).
void install_interrupt_handler();

// What the frame prints when an interrupt ended the run: "Interrupted", with the
// signal named when it was SIGTERM or SIGHUP ("Interrupted (SIGTERM)"), so a log
// tells a stop request from a hang-up or Ctrl-C.
std::string interrupted_message();

// The line of a command that ends its own work on an interrupt: "<what> stopped by
// user" for Ctrl-C, "<what> stopped (SIGTERM)" or "(SIGHUP)" for a stop request or a
// hang-up, which come from a service manager or a closed terminal, not a user.
std::string stopped_message(std::string_view what);

// The same interrupt as Ctrl-C, from any thread. Without an installed handler it
// only sets the flag and requests the stop.
void request_interrupt();

bool interrupt_requested();
// Throws Interrupted when an interrupt has been requested.
void throw_if_interrupted();
// Stop requested on the first interrupt.
std::stop_token interrupt_token();

// Stop requested when an interrupt arrives while no InterruptPolling scope is held.
// The process then ends 2 seconds later unless the work unwinds first; what can be
// cut short meanwhile watches this token (the store interrupts running SQLite
// statements), so the error unwinds, clean-up runs and the frame answers 130.
std::stop_token unwind_token();

// True for the first caller only: who may print "Interrupted" (the frame through its
// stream, or the grace timer straight to standard error), so it is printed once.
bool claim_interrupted_announcement();

// While at least one scope is alive, an interrupt is delivered by flag and stop
// token instead of ending the process.
class InterruptPolling {
 public:
  InterruptPolling();
  ~InterruptPolling();
  InterruptPolling(const InterruptPolling&) = delete;
  InterruptPolling& operator=(const InterruptPolling&) = delete;
};

// Tests only: clears the flag and gives a fresh stop token.
void reset_interrupt_for_tests();

}  // namespace corvane::platform
