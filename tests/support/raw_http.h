#pragma once
// Talking to a loopback server byte by byte, as clients the HTTP client library
// would never be: malformed requests, requests sent in pieces, clients that
// trickle their header and never finish it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);
void send_text(int fd, const std::string& text);
// Everything the server sends until it closes the connection; "<still open>"
// is appended when it has not closed within `limit`.
std::string read_to_close(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// One request on its own connection, the whole answer read.
std::string raw_exchange(std::uint16_t port, const std::string& request);
std::string status_line_of(const std::string& answer);
// What the server sends first, within `limit` ("" for nothing).
std::string first_bytes(int fd, std::chrono::milliseconds limit);
// Whether the server closes the connection within `within` (input is discarded).
bool closed_by_server(int fd, std::chrono::milliseconds within);
// Threads of this process.
std::size_t thread_count();

// Connections that each sent the start of a GET header block (or the given start
// of a request) and go on sending one byte every 50 ms without ever ending it.
// Closed when this ends.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, int count,
              const std::string& start = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::test
