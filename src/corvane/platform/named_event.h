#pragma once
// A named event shared by the processes of one user, in place of the desktop's
// session-local kernel event: it exists while the process that created it holds
// it (also across a crash, since the kernel drops the lock with the process), and
// another process may signal it once to ask the holder to stop.
//
// Made of two files in the user's private runtime folder ($XDG_RUNTIME_DIR, else
// /tmp/corvane-<uid>, 0700 and owned by the user): "<name>.lock", whose exclusive
// lock marks the holder, and "<name>.fifo", on which the holder waits and into
// which a signal writes one byte. Names are made file-safe ("Local\..." included).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/error.h"

namespace corvane::platform {

class NamedEvent {
 public:
  ~NamedEvent();  // closes: the event no longer exists
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Blocks until the event is signalled (it then stays signalled).
  void wait();
  bool signalled() const;
  // Ends the hold: from now on the event no longer exists for other processes. A
  // thread still inside wait() keeps waiting harmlessly.
  void release_hold();

  struct Created {
    std::unique_ptr<NamedEvent> event;  // null when it already existed
    bool already_existed = false;
  };
  // Creates the event, not signalled. Throws Error with the system's text when the
  // folder or files cannot be made.
  static Created create(std::string_view name);

 private:
  NamedEvent(int lock_fd, int fifo_fd, std::filesystem::path fifo);
  int lock_fd_ = -1;
  int fifo_fd_ = -1;
  std::filesystem::path fifo_;
  mutable bool signalled_ = false;
};

enum class NamedEventOpen { opened, not_found, failed };

// Signals the event of another process: not_found when no process holds it.
NamedEventOpen signal_named_event(std::string_view name);
// Whether some process still holds the event.
NamedEventOpen probe_named_event(std::string_view name);

// The folder the event files live in (created 0700 when missing).
std::filesystem::path named_event_folder();

}  // namespace corvane::platform
