#pragma once
// Our one loopback HTTP server: one request per connection, every answer sent as
// HTTP/1.0 with its reason phrase and "Connection: close". Requests are read
// with a strict parser and firm limits on the request line, the header block
// and the body.
//
// The accepting thread gathers every connection's header block itself, so a
// client that connects and sends slowly holds no thread: only a connection
// whose header block has arrived gets a worker thread (one that served an
// earlier connection, or a new one when none is idle). The open connections
// are capped, the whole header block has a deadline, and so has the body
// (its thread is free again when a client trickles it).
//
// Order of work for each request: the header block is parsed and its framing
// checked (one Host, HTTP/1.x, a readable Content-Length, no transfer coding:
// 400, 505 and 411 otherwise), then the
// pre-routing hooks run (Host, Origin and similar rules slot in here; they may
// answer, and the body is then never read), then the body limit is applied
// (413 without reading the body), then the body is read (after a
// "100 Continue" when the client waits for one) and the handler runs.
// Response hooks see every answer, the server's own error answers included,
// just before its header block is written (security headers belong there).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/platform/error.h"
#include "corvane/platform/http_headers.h"

namespace corvane::platform {

struct HttpServerRequest {
  std::string method;
  std::string target;   // the request target exactly as sent
  std::string path;     // raw (not decoded): the target before "?"
  std::string query;    // raw: the target after the first "?", "" without one
  std::string version;  // "HTTP/1.1", "HTTP/1.0"
  HttpHeaders headers;
  std::string body;     // empty while the pre-routing hooks run
  std::optional<std::uint64_t> content_length;  // as declared
  std::string peer_address;
  std::uint16_t peer_port = 0;
};

// Part of a file sent as the body, copied in chunks; a client that goes away
// ends the copy silently.
struct HttpFileRange {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HttpServerResponse {
  int status = 200;
  std::string reason;  // "" = the standard phrase of the status
  HttpHeaders headers;
  std::string body;
  std::optional<HttpFileRange> file;  // sent in place of `body`

  // The standard error answer: `message` (else the standard phrase) is the reason
  // phrase and appears, HTML-escaped, in a short HTML page.
  static HttpServerResponse error(int status, std::string_view message = "");
  // A body with its Content-Type.
  static HttpServerResponse text(int status, std::string body, std::string content_type);
};

// "OK", "Not Found", ...; "" for a status without a standard phrase.
std::string_view reason_phrase(int status);

// A handler may throw: the request then ends without an answer and the failure
// is reported on standard error; the server goes on serving.
using HttpHandler = std::function<HttpServerResponse(const HttpServerRequest&)>;
// Returns an answer to stop the request before its body is read and before routing.
using PreRoutingHook = std::function<std::optional<HttpServerResponse>(const HttpServerRequest&)>;
// `request` is null when the request could not be parsed.
using ResponseHook = std::function<void(const HttpServerRequest* request, HttpServerResponse&)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";  // loopback only: 127.0.0.0/8, ::1 or "localhost"
  std::uint16_t port = 0;          // 0 = an ephemeral port, see port()
  std::string name = "http";       // threads are named "corvane-" + name (15 bytes)
  std::string server_header = "Corvane/0.1";  // first header of every answer; "" for none
  std::size_t max_request_line = 8192;        // longer: 414
  std::size_t max_header_bytes = 65536;       // request line and fields; larger: 431
  std::uint64_t max_body_bytes = 8u << 20;    // larger: 413, the body unread
  double io_timeout_seconds = 30;             // each wait for the client; 0 = none
  double header_timeout_seconds = 10;         // the whole header block from the connect; 0 = none
  double body_timeout_seconds = 30;           // the whole body from the end of the header block; 0 = none
  // Open at once, waiting for their header or being served. When full, the
  // connection that has been sending its header longest (for a second at
  // least) is dropped for a new one; otherwise new ones wait.
  std::size_t max_connections = 512;
};

class HttpServerBindError : public Error {
 public:
  HttpServerBindError(const std::string& message, std::string system_error)
      : Error(message), system_error_(std::move(system_error)) {}
  // The operating system's own text ("Address already in use").
  const std::string& system_error() const { return system_error_; }

 private:
  std::string system_error_;
};

// True for 127.0.0.0/8, ::1 (with or without brackets), IPv4-mapped 127/8 and
// "localhost" in any letter case. Nothing is resolved through DNS.
bool is_loopback_host(std::string_view host);

class HttpServer {
 public:
  // Binds and listens at once, so the port is known and a bind failure is thrown
  // here: ValueError for a non-loopback host, HttpServerBindError otherwise.
  HttpServer(HttpServerOptions options, HttpHandler handler);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Hooks run in the order added. Add them before serving.
  void add_pre_routing_hook(PreRoutingHook hook);
  void add_response_hook(ResponseHook hook);

  // Accepts on a background thread.
  void start();
  // Accepts on the calling thread until stop(), or until `until` is requested
  // (for example the interrupt token), in which case the server is stopped here.
  void serve_forever(std::stop_token until = {});
  // Closes the listening socket and every client socket and joins every thread.
  // Handlers still running are waited for; they can watch stop_token(). Idempotent.
  void stop();

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return options_.host; }
  const HttpServerOptions& options() const { return options_; }
  std::stop_token stop_token() const { return stop_source_.get_token(); }

 private:
  // Idle workers kept for the next connections; more end after their connection.
  static constexpr std::size_t kMaxIdleWorkers = 16;

  // A connection whose header block has arrived (or that the parser can refuse).
  struct Handoff {
    int fd = -1;
    std::string received;
    std::chrono::steady_clock::time_point header_deadline;
  };

  void accept_loop();
  void worker_loop(std::uint64_t id);
  void hand_off(Handoff handoff);
  void connection_closed();
  void serve_connection(Handoff handoff);
  void reap_finished();
  void send_answer(int fd, const HttpServerRequest* request, HttpServerResponse response,
                   bool head_only);

  HttpServerOptions options_;
  HttpHandler handler_;
  std::vector<PreRoutingHook> pre_routing_hooks_;
  std::vector<ResponseHook> response_hooks_;

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::stop_source stop_source_;

  std::mutex mutex_;
  std::condition_variable loop_ended_;
  bool loop_running_ = false;
  bool stopped_ = false;
  std::thread accept_thread_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> workers_;
  std::vector<std::uint64_t> finished_;  // workers that ended, to join
  std::deque<Handoff> pending_;          // header arrived, not yet taken by a worker
  std::set<int> active_fds_;             // being served
  std::size_t idle_workers_ = 0;
  std::condition_variable work_ready_;
  // Connections handed to workers and not yet closed (the accepting thread
  // keeps its own count of those still sending their header).
  std::atomic<std::size_t> handed_open_{0};
  std::atomic<bool> accept_waits_for_close_{false};
};

}  // namespace corvane::platform
