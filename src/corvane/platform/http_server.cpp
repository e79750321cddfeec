#include "corvane/platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "corvane/platform/html_escape.h"
#include "corvane/platform/http_server_detail.h"
#include "corvane/platform/threads.h"

namespace corvane::platform {

// ------------------------------------------------------------------ answers

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

HttpServerResponse HttpServerResponse::error(int status, std::string_view message) {
  HttpServerResponse response;
  response.status = status;
  const std::string phrase(message.empty() ? reason_phrase(status) : message);
  response.reason = phrase;
  response.headers.add("Content-Type", "text/html;charset=utf-8");
  response.headers.add("Connection", "close");
  if (status_has_body(status)) {
    response.body = fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error {}</title></head>\n"
        "<body>\n<h1>Error {}</h1>\n<p>{}</p>\n</body>\n</html>\n",
        status, status, html_escape(phrase));
  }
  return response;
}

HttpServerResponse HttpServerResponse::text(int status, std::string body, std::string content_type) {
  HttpServerResponse response;
  response.status = status;
  response.headers.add("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

// ------------------------------------------------------------------ binding

namespace {

struct Loopback {
  int family = AF_INET;
  sockaddr_storage address{};
  socklen_t length = 0;
};

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

std::optional<Loopback> loopback_address(std::string_view host_text, std::uint16_t port) {
  const std::string host = strip_brackets(host_text);
  Loopback result;
  if (iequals_ascii(host, "localhost")) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result.length = sizeof(sockaddr_in);
    return result;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    if ((ntohl(a4.s_addr) >> 24) != 127) return std::nullopt;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr = a4;
    result.length = sizeof(sockaddr_in);
    return result;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    const bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    if (!IN6_IS_ADDR_LOOPBACK(&a6) && !mapped_loopback) return std::nullopt;
    result.family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = a6;
    result.length = sizeof(sockaddr_in6);
    return result;
  }
  return std::nullopt;
}

}  // namespace

bool is_loopback_host(std::string_view host) { return loopback_address(host, 0).has_value(); }

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  auto address = loopback_address(options_.host, options_.port);
  if (!address) {
    throw ValueError(fmt::format(
        "Refusing to serve on non-loopback host {:?}: only 127.0.0.1, ::1 or localhost may be used.",
        options_.host));
  }
  const std::string where = fmt::format("{}:{}", options_.host, options_.port);
  listen_fd_ = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    const std::string err = std::strerror(errno);
    throw HttpServerBindError(fmt::format("could not bind to {}: {}", where, err), err);
  }
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (address->family == AF_INET6) ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0) {
    const std::string err = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw HttpServerBindError(fmt::format("could not bind to {}: {}", where, err), err);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string err = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw Error(fmt::format("HTTP server could not start: {}", err));
  }
}

HttpServer::~HttpServer() {
  stop();
  if (wake_fds_[0] >= 0) ::close(wake_fds_[0]);
  if (wake_fds_[1] >= 0) ::close(wake_fds_[1]);
}

void HttpServer::add_pre_routing_hook(PreRoutingHook hook) {
  pre_routing_hooks_.push_back(std::move(hook));
}

void HttpServer::add_response_hook(ResponseHook hook) { response_hooks_.push_back(std::move(hook)); }

void HttpServer::start() {
  std::lock_guard lock(mutex_);
  if (stopped_ || accept_thread_.joinable() || loop_running_) return;
  loop_running_ = true;
  accept_thread_ = std::thread([this] {
    set_current_thread_name(options_.name);
    accept_loop();
  });
}

void HttpServer::serve_forever(std::stop_token until) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || loop_running_) return;
    loop_running_ = true;
  }
  {
    // Only wakes the loop: the callback may run on this very thread.
    std::stop_callback on_request(until, [this] {
      stop_source_.request_stop();
      const char byte = 1;
      (void)!::write(wake_fds_[1], &byte, 1);
    });
    accept_loop();
  }
  if (until.stop_requested()) stop();
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A connection still sending its header block; only the accepting thread
// touches it.
struct Incoming {
  int fd = -1;
  std::string received;
  SteadyClock::time_point accepted;
  SteadyClock::time_point deadline;
  std::size_t scanned = 0;        // bytes already searched for the end of the block
  std::size_t blank_bytes = 0;    // blank lines taken off before the request line
};

enum class Gathered { more, ready, drop };

// When the server is full, a connection that has been sending its header this
// long makes room for a new one; a burst of new connections waits instead.
constexpr auto kEvictableAfter = std::chrono::seconds(1);

// Blank lines before the request line are dropped; the block is ready once it
// ends, or as soon as the parser can refuse it (a bare line feed, a request
// line or a block over its limit), so that refusal is not held back.
Gathered gather(Incoming& c, const HttpServerOptions& options) {
  std::string& r = c.received;
  if (c.scanned == 0) {
    std::size_t blank = 0;
    while (blank < r.size()) {
      if (r.compare(blank, 2, "\r\n") == 0) {
        blank += 2;
      } else if (r[blank] == '\n') {
        blank += 1;
      } else {
        break;
      }
    }
    if (blank > 0) {
      r.erase(0, blank);
      c.blank_bytes += blank;
      if (c.blank_bytes > options.max_header_bytes) return Gathered::drop;
    }
    if (r.empty() || r == "\r") return Gathered::more;
  }
  for (std::size_t i = c.scanned; i < r.size(); ++i) {
    if (r[i] != '\n') continue;
    if (i == 0 || r[i - 1] != '\r') return Gathered::ready;  // the parser refuses it
    if (i >= 3 && r.compare(i - 3, 4, "\r\n\r\n") == 0) return Gathered::ready;
  }
  c.scanned = r.size();
  if (r.size() > options.max_header_bytes) return Gathered::ready;
  if (r.find('\n') == std::string::npos && r.size() > options.max_request_line) return Gathered::ready;
  return Gathered::more;
}

// Reads what has arrived, without waiting; false when the client closed or failed.
// One read at a time: what follows the header block is the worker's to read.
bool receive_available(Incoming& c) {
  char chunk[16384];
  while (true) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) {
      c.received.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void drain_wake_pipe(int fd) {
  char bytes[64];
  while (::read(fd, bytes, sizeof(bytes)) > 0) {
  }
}

}  // namespace

void HttpServer::accept_loop() {
  std::vector<Incoming> incoming;  // in the order accepted
  std::vector<pollfd> fds;
  // After the process ran out of descriptors, accepting waits a moment.
  SteadyClock::time_point accept_paused_until{};
  const auto header_deadline = [this](SteadyClock::time_point from) {
    if (options_.header_timeout_seconds <= 0) return SteadyClock::time_point::max();
    return from + std::chrono::duration_cast<SteadyClock::duration>(
                      std::chrono::duration<double>(options_.header_timeout_seconds));
  };
  // Takes new input on `incoming[i]`; the entry leaves the list once handed on or closed.
  const auto progress = [&](std::size_t i) {
    Incoming& c = incoming[i];
    const bool open = receive_available(c);
    const Gathered state = gather(c, options_);
    if (state == Gathered::ready) {
      hand_off({c.fd, std::move(c.received), c.deadline});
    } else if (!open || state == Gathered::drop) {
      ::close(c.fd);
    } else {
      return;
    }
    incoming.erase(incoming.begin() + static_cast<std::ptrdiff_t>(i));
  };

  while (!stop_source_.stop_requested()) {
    const auto now = SteadyClock::now();
    // Connections past their header deadline go without an answer.
    for (std::size_t i = 0; i < incoming.size();) {
      if (incoming[i].deadline <= now) {
        ::close(incoming[i].fd);
        incoming.erase(incoming.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    const bool full = incoming.size() + handed_open_.load() >= options_.max_connections;
    // When full and every connection is being served, new ones wait in the
    // backlog until a worker closes one (it wakes this loop).
    accept_waits_for_close_ = full && incoming.empty();
    const auto evictable_at = incoming.empty() ? now : incoming.front().accepted + kEvictableAfter;
    const bool accepting = !accept_waits_for_close_ && now >= accept_paused_until && (!full || now >= evictable_at);

    fds.clear();
    fds.push_back({wake_fds_[0], POLLIN, 0});
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    auto wake_at = now + std::chrono::seconds(1);
    if (accept_waits_for_close_) {
      wake_at = std::min(wake_at, now + std::chrono::milliseconds(100));  // a missed wake-up costs little
    } else if (!accepting) {
      wake_at = std::min(wake_at, std::max(accept_paused_until, full ? evictable_at : now));
    }
    for (const Incoming& c : incoming) {
      fds.push_back({c.fd, POLLIN, 0});
      wake_at = std::min(wake_at, c.deadline);
    }
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait_ms)));
    reap_finished();
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) drain_wake_pipe(wake_fds_[0]);
    if (ready <= 0 || stop_source_.stop_requested()) continue;

    // Input on connections already gathering (from the back, as entries leave).
    for (std::size_t k = fds.size(); k-- > 2;) {
      if (fds[k].revents != 0) progress(k - 2);
    }
    if (!(fds[1].revents & POLLIN)) continue;
    // Every connection waiting in the backlog, then poll again.
    for (int taken = 0; taken < 64; ++taken) {
      if (incoming.size() + handed_open_.load() >= options_.max_connections) {
        if (incoming.empty() || SteadyClock::now() < incoming.front().accepted + kEvictableAfter) break;
        ::close(incoming.front().fd);  // the one sending its header longest
        incoming.erase(incoming.begin());
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_paused_until = SteadyClock::now() + std::chrono::milliseconds(50);
        }
        break;  // none left, the client gave up, or descriptors ran out for a moment
      }
      const auto accepted = SteadyClock::now();
      incoming.push_back({fd, {}, accepted, header_deadline(accepted)});
      // The request usually follows the connect at once.
      progress(incoming.size() - 1);
    }
  }
  for (const Incoming& c : incoming) ::close(c.fd);
  std::lock_guard lock(mutex_);
  loop_running_ = false;
  loop_ended_.notify_all();
}

void HttpServer::hand_off(Handoff handoff) {
  ++handed_open_;
  std::unique_lock lock(mutex_);
  if (stop_source_.stop_requested()) {
    lock.unlock();
    ::close(handoff.fd);
    connection_closed();
    return;
  }
  pending_.push_back(std::move(handoff));
  // A connection never waits for a busy worker: one more thread when none is idle.
  if (idle_workers_ < pending_.size()) {
    const std::uint64_t id = next_id_++;
    try {
      workers_[id] = std::thread([this, id] { worker_loop(id); });
    } catch (const std::system_error&) {
      if (workers_.erase(id) > 0 && workers_.empty()) {
        const int fd = pending_.back().fd;
        pending_.pop_back();
        lock.unlock();
        ::close(fd);
        connection_closed();
        return;
      }
    }
  }
  // The woken worker need not wait for this lock.
  lock.unlock();
  work_ready_.notify_one();
}

void HttpServer::connection_closed() {
  --handed_open_;
  if (accept_waits_for_close_.exchange(false)) {
    const char byte = 1;
    (void)!::write(wake_fds_[1], &byte, 1);
  }
}

void HttpServer::worker_loop(std::uint64_t id) {
  set_current_thread_name(options_.name);
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_workers_;
    work_ready_.wait(lock, [this] { return !pending_.empty() || stop_source_.stop_requested(); });
    --idle_workers_;
    if (pending_.empty()) break;  // stopping
    Handoff handoff = std::move(pending_.front());
    pending_.pop_front();
    const int fd = handoff.fd;
    active_fds_.insert(fd);
    lock.unlock();
    serve_connection(std::move(handoff));
    lock.lock();
    active_fds_.erase(fd);
    // Closed outside the lock: stop() only touches sockets still in active_fds_.
    lock.unlock();
    ::close(fd);
    connection_closed();
    lock.lock();
    // Threads beyond those a burst needs again soon end.
    if (idle_workers_ >= kMaxIdleWorkers) break;
  }
  finished_.push_back(id);
}

void HttpServer::reap_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    for (std::uint64_t id : finished_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      done.push_back(std::move(it->second));
      workers_.erase(it);
    }
    finished_.clear();
  }
  for (auto& thread : done) {
    if (thread.joinable()) thread.join();
  }
}

void HttpServer::stop() {
  std::thread accept_thread;
  {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stop_source_.request_stop();
    if (wake_fds_[1] >= 0) {
      const char byte = 1;
      (void)!::write(wake_fds_[1], &byte, 1);
    }
    accept_thread = std::move(accept_thread_);
    if (!accept_thread.joinable()) loop_ended_.wait(lock, [this] { return !loop_running_; });
  }
  if (accept_thread.joinable()) accept_thread.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // Wake every connection blocked on its client (each worker closes its own
  // socket), drop those not yet taken, and let idle workers end.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : active_fds_) ::shutdown(fd, SHUT_RDWR);
    for (const Handoff& handoff : pending_) {
      ::close(handoff.fd);
      --handed_open_;
    }
    pending_.clear();
    work_ready_.notify_all();
  }
  while (true) {
    {
      std::lock_guard lock(mutex_);
      threads.clear();
      for (auto& [id, thread] : workers_) threads.push_back(std::move(thread));
      workers_.clear();
      finished_.clear();
    }
    if (threads.empty()) break;
    for (auto& thread : threads) {
      if (!thread.joinable()) continue;
      // A handler that stops its own server cannot wait for itself.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }
}

}  // namespace corvane::platform
