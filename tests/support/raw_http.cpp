/*
 * Plays the client side of a TCP connection over bare sockets, so the caller decides which bytes
 * go out and when. raw_exchange chains the pieces: connect, send, read until the server closes,
 * then close. A descriptor from connect_loopback belongs to its caller, while SlowClients closes
 * its own after stopping its sending thread.
 */
#include "support/raw_http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace corvane::test {

using namespace std::chrono_literals;

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a hang-up by the server into an error here; without it SIGPIPE could end
    // the whole test process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string read_to_close(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so the deadline is checked again even when the server stays silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out + "<still open>";
}

// The request should make the server close the connection; otherwise this waits the full default
// limit and the answer ends in the marker.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  send_text(fd, request);
  std::string answer = read_to_close(fd);
  ::close(fd);
  return answer;
}

// Without a line break find gives npos, so the whole answer comes back.
std::string status_line_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string first_bytes(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool closed_by_server(int fd, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[256];
    if (::recv(fd, buffer, sizeof(buffer), 0) <= 0) return true;
  }
  return false;
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

SlowClients::SlowClients(std::uint16_t port, int count, const std::string& start) {
  for (int i = 0; i < count; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) continue;
    send_text(fd, start);
    fds_.push_back(fd);
  }
  // Started only once fds_ is complete; the list does not change afterwards, so the thread reads
  // it without a lock.
  thread_ = std::thread([this] {
    while (!stop_) {
      // MSG_DONTWAIT keeps one connection with a full send buffer from holding up the others.
      for (int fd : fds_) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(50ms);
    }
  });
}

SlowClients::~SlowClients() {
  // The thread must be joined before the descriptors are closed, or it could send into a number
  // already reused elsewhere.
  stop_ = true;
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

}  // namespace corvane::test
