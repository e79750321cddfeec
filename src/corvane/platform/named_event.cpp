#include "corvane/platform/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvane::platform {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw Error(what + ": " + std::strerror(error));
}

std::string file_safe(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    out += plain ? c : '_';
  }
  return out;
}

// A folder of ours: a real directory (no link), owned by this user, private.
bool private_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

std::filesystem::path lock_path(std::string_view name) { return named_event_folder() / (file_safe(name) + ".lock"); }
std::filesystem::path fifo_path(std::string_view name) { return named_event_folder() / (file_safe(name) + ".fifo"); }

}  // namespace

std::filesystem::path named_event_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    if (private_folder(runtime)) return runtime;
  }
  std::filesystem::path folder = "/tmp/corvane-" + std::to_string(::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create " + folder.string(), errno);
  if (!private_folder(folder)) throw Error(folder.string() + " is not a private folder of this user");
  return folder;
}

NamedEvent::NamedEvent(int lock_fd, int fifo_fd, std::filesystem::path fifo)
    : lock_fd_(lock_fd), fifo_fd_(fifo_fd), fifo_(std::move(fifo)) {}

NamedEvent::~NamedEvent() {
  release_hold();
  if (fifo_fd_ >= 0) ::close(fifo_fd_);
}

void NamedEvent::release_hold() {
  if (lock_fd_ < 0) return;
  // The FIFO goes first, so a signal never finds it without its holder.
  ::unlink(fifo_.c_str());
  ::close(lock_fd_);
  lock_fd_ = -1;
}

NamedEvent::Created NamedEvent::create(std::string_view name) {
  const auto lock = lock_path(name);
  const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) fail("cannot open " + lock.string(), errno);
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lock_fd);
    if (error == EWOULDBLOCK) return {nullptr, true};
    fail("cannot lock " + lock.string(), error);
  }
  const auto fifo = fifo_path(name);
  ::unlink(fifo.c_str());  // left by a holder that crashed
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    const int error = errno;
    ::close(lock_fd);
    fail("cannot create " + fifo.string(), error);
  }
  // Read and write, so the FIFO never reports an end while nobody has it open.
  const int fifo_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo_fd < 0) {
    const int error = errno;
    ::unlink(fifo.c_str());
    ::close(lock_fd);
    fail("cannot open " + fifo.string(), error);
  }
  return {std::unique_ptr<NamedEvent>(new NamedEvent(lock_fd, fifo_fd, fifo)), false};
}

bool NamedEvent::signalled() const {
  if (signalled_) return true;
  char byte;
  if (::read(fifo_fd_, &byte, 1) == 1) signalled_ = true;
  return signalled_;
}

void NamedEvent::wait() {
  while (!signalled()) {
    pollfd p{fifo_fd_, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

NamedEventOpen probe_named_event(std::string_view name) {
  std::filesystem::path lock;
  try {
    lock = lock_path(name);
  } catch (const Error&) {
    return NamedEventOpen::failed;
  }
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? NamedEventOpen::not_found : NamedEventOpen::failed;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held ? NamedEventOpen::opened : NamedEventOpen::not_found;
}

NamedEventOpen signal_named_event(std::string_view name) {
  const NamedEventOpen held = probe_named_event(name);
  if (held != NamedEventOpen::opened) return held;
  const int fd = ::open(fifo_path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENXIO ? NamedEventOpen::not_found : NamedEventOpen::failed;
  const char byte = 1;
  const bool written = ::write(fd, &byte, 1) == 1 || errno == EAGAIN;  // a full FIFO is signalled already
  ::close(fd);
  return written ? NamedEventOpen::opened : NamedEventOpen::failed;
}

}  // namespace corvane::platform
