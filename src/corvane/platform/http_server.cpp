#include "corvane/platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

// Beast's parser trips a false "may be used uninitialized" on boost::optional in
// sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/threads.h"
#include "corvane/platform/html_escape.h"

namespace corvane::platform {

namespace http = boost::beast::http;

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

namespace {


// A header line must not be split by text that came from outside.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

std::string format_http_date(std::time_t seconds) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Formatted once a second per thread.
const std::string& http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t seconds = static_cast<std::time_t>(wall_now_micros() / 1000000);
  if (seconds != cached_second) {
    cached = format_http_date(seconds);
    cached_second = seconds;
  }
  return cached;
}

}  // namespace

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

// ------------------------------------------------------------------ header block

namespace {

bool is_content_length_name(std::string_view name) {
  static constexpr std::string_view kName = "content-length";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kName[i]) return false;
  }
  return true;
}

bool is_plain_length(std::string_view value) {
  if (value.empty() || value.size() > 19) return false;  // 19 digits always fit 64 bits
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The strict parser refuses an empty, signed, non-numeric or oversized
// Content-Length while reading the header block, before any pre-routing hook
// could answer. Such fields are taken out of the block it parses and kept here,
// so the hooks see them as sent (and an empty one reads as no body).
std::vector<std::string> take_loose_content_lengths(std::string& buffer, std::size_t header_end) {
  std::vector<std::string> taken;
  std::size_t line_start = buffer.find("\r\n");
  while (line_start != std::string::npos && line_start < header_end) {
    line_start += 2;
    const std::size_t line_end = buffer.find("\r\n", line_start);
    if (line_end == std::string::npos || line_end > header_end) break;
    const std::string_view line(buffer.data() + line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && is_content_length_name(line.substr(0, colon))) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (!is_plain_length(value)) {
        taken.emplace_back(value);
        buffer.erase(line_start, line_end + 2 - line_start);
        header_end -= line_end + 2 - line_start;
        line_start -= 2;
        continue;
      }
    }
    line_start = line_end;
  }
  return taken;
}

}  // namespace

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

void peer_of(int fd, HttpServerRequest& request) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    request.peer_port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    request.peer_port = ntohs(v6->sin6_port);
  }
  request.peer_address = text;
}

// ------------------------------------------------------------ socket I/O

enum class ReadResult { data, closed, timeout, failed };

// Waits for input at most `timeout_seconds` (0 = no limit), then reads some.
ReadResult read_some(int fd, std::string& buffer, double timeout_seconds) {
  pollfd p{fd, POLLIN, 0};
  const int timeout_ms = timeout_seconds > 0 ? static_cast<int>(timeout_seconds * 1000) : -1;
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ReadResult::timeout;
  if (ready < 0) return ReadResult::failed;
  char chunk[16384];
  ssize_t n;
  do {
    n = ::recv(fd, chunk, sizeof(chunk), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return ReadResult::closed;
  if (n < 0) return ReadResult::failed;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return ReadResult::data;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // the client went away (or stop closed the socket)
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// After the answer: stop sending, then let the client's remaining bytes arrive
// and drop them (bounded), so that closing with unread input does not reset the
// connection before the client has read the answer.
void lingering_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::string discard;
  std::size_t drained = 0;
  // Socket deadlines run on the real clock, also under a test clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (drained < (1u << 20)) {
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    discard.clear();
    if (read_some(fd, discard, left) != ReadResult::data) break;
    drained += discard.size();
  }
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

void HttpServer::accept_loop() {
  while (!stop_source_.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, 1000);
    reap_finished();
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0 || (fds[1].revents & POLLIN) || stop_source_.stop_requested()) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    // Every connection waiting in the backlog, then poll again.
    for (int taken = 0; taken < 64; ++taken) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;  // none left, the client gave up, or descriptors ran out for a moment
      std::unique_lock lock(mutex_);
      if (stop_source_.stop_requested()) {
        ::close(fd);
        break;
      }
      pending_.push_back(fd);
      // A connection never waits for a busy worker: one more thread when none is idle.
      if (idle_workers_ < pending_.size()) {
        const std::uint64_t id = next_id_++;
        try {
          workers_[id] = std::thread([this, id] { worker_loop(id); });
        } catch (const std::system_error&) {
          if (workers_.erase(id) > 0 && workers_.empty()) {
            pending_.pop_back();
            ::close(fd);
          }
        }
      }
      // The woken worker need not wait for this lock.
      lock.unlock();
      work_ready_.notify_one();
    }
  }
  std::lock_guard lock(mutex_);
  loop_running_ = false;
  loop_ended_.notify_all();
}

void HttpServer::worker_loop(std::uint64_t id) {
  set_current_thread_name(options_.name);
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_workers_;
    work_ready_.wait(lock, [this] { return !pending_.empty() || stop_source_.stop_requested(); });
    --idle_workers_;
    if (pending_.empty()) break;  // stopping
    const int fd = pending_.front();
    pending_.pop_front();
    active_fds_.insert(fd);
    lock.unlock();
    serve_connection(fd);
    lock.lock();
    active_fds_.erase(fd);
    // Closed outside the lock: stop() only touches sockets still in active_fds_.
    lock.unlock();
    ::close(fd);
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
    for (const int fd : pending_) ::close(fd);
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

void HttpServer::send_answer(int fd, const HttpServerRequest* request, HttpServerResponse response,
                             bool head_only) {
  for (const auto& hook : response_hooks_) hook(request, response);
  std::string reason = one_line(response.reason.empty() ? reason_phrase(response.status) : response.reason);
  std::string head = fmt::format("HTTP/1.0 {} {}\r\n", response.status, reason);
  if (!options_.server_header.empty()) head += "Server: " + one_line(options_.server_header) + "\r\n";
  head += "Date: " + http_date() + "\r\n";
  for (const auto& field : response.headers) {
    head += one_line(field.name) + ": " + one_line(field.value) + "\r\n";
  }
  const bool with_body = status_has_body(response.status);
  if (with_body && !response.headers.contains("Content-Length")) {
    const std::uint64_t length = response.file ? response.file->length : response.body.size();
    head += fmt::format("Content-Length: {}\r\n", length);
  }
  if (!response.headers.contains("Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  const bool send_body = with_body && !head_only;
  if (send_body && !response.file && head.size() + response.body.size() <= 65536) {
    head += response.body;  // one write for the common small answer
    send_all(fd, head.data(), head.size());
    return;
  }
  if (!send_all(fd, head.data(), head.size()) || !send_body) return;
  if (!response.file) {
    send_all(fd, response.body.data(), response.body.size());
    return;
  }
  const int file = ::open(response.file->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  std::string chunk(1u << 20, '\0');
  std::uint64_t offset = response.file->offset;
  std::uint64_t left = response.file->length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const ssize_t n = ::pread(file, chunk.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file ended early
    if (!send_all(fd, chunk.data(), static_cast<std::size_t>(n))) break;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(file);
}

void HttpServer::serve_connection(int fd) {
  if (options_.io_timeout_seconds > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.io_timeout_seconds);
    tv.tv_usec = static_cast<suseconds_t>((options_.io_timeout_seconds - tv.tv_sec) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  const double timeout = options_.io_timeout_seconds;

  HttpServerRequest request;
  peer_of(fd, request);
  std::string buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);  // checked here, after the pre-routing hooks
  parser.eager(false);

  std::vector<std::string> loose_lengths;

  enum class Outcome { answered, answered_whole_request, dropped };
  auto answer = [&](HttpServerResponse response, const HttpServerRequest* parsed) {
    send_answer(fd, parsed, std::move(response), parsed != nullptr && parsed->method == "HEAD");
    return Outcome::answered;
  };

  auto run = [&]() -> Outcome {
    // The header block.
    std::size_t consumed = 0;
    while (!parser.is_header_done()) {
      if (!buffer.empty()) {
        const auto line_end = buffer.find("\r\n");
        const bool line_too_long = line_end == std::string::npos
                                       ? buffer.size() > options_.max_request_line
                                       : line_end > options_.max_request_line;
        if (consumed == 0 && line_too_long) {
          return answer(HttpServerResponse::error(414), nullptr);
        }
        if (consumed == 0 && loose_lengths.empty()) {
          if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
            loose_lengths = take_loose_content_lengths(buffer, end + 2);
          }
        }
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
        buffer.erase(0, used);
        consumed += used;
        if (ec == http::error::header_limit) return answer(HttpServerResponse::error(431), nullptr);
        if (ec && ec != http::error::need_more) {
          return answer(HttpServerResponse::error(400, "Bad request syntax"), nullptr);
        }
        if (parser.is_header_done()) break;
      }
      if (read_some(fd, buffer, timeout) != ReadResult::data) return Outcome::dropped;
    }

    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
    request.version = message.version() == 10 ? "HTTP/1.0" : fmt::format("HTTP/{}.{}", message.version() / 10, message.version() % 10);
    for (const auto& field : message) {
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto length = parser.content_length()) request.content_length = *length;
    bool malformed_length = false;
    for (const auto& value : loose_lengths) {
      request.headers.add("Content-Length", value);
      malformed_length = malformed_length || !value.empty();
    }

    for (const auto& hook : pre_routing_hooks_) {
      if (auto early = hook(request)) return answer(std::move(*early), &request);
    }
    if (malformed_length) return answer(HttpServerResponse::error(400, "Bad request syntax"), &request);

    if (request.content_length && *request.content_length > options_.max_body_bytes) {
      return answer(HttpServerResponse::error(413), &request);
    }
    parser.body_limit(options_.max_body_bytes);
    parser.eager(true);
    while (!parser.is_done()) {
      if (!buffer.empty()) {
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
        buffer.erase(0, used);
        if (ec == http::error::body_limit) return answer(HttpServerResponse::error(413), &request);
        if (ec && ec != http::error::need_more) {
          return answer(HttpServerResponse::error(400, "Bad request syntax"), &request);
        }
        if (parser.is_done()) break;
        if (used > 0 && !ec) continue;
      }
      if (read_some(fd, buffer, timeout) != ReadResult::data) return Outcome::dropped;
    }
    request.body = parser.release().body();

    HttpServerResponse response;
    try {
      response = handler_(request);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "HTTP server %s: the request %s %s from %s failed: %s\n",
                   options_.name.c_str(), one_line(request.method).c_str(),
                   one_line(request.path).c_str(), request.peer_address.c_str(), e.what());
      return Outcome::dropped;
    }
    answer(std::move(response), &request);
    return buffer.empty() ? Outcome::answered_whole_request : Outcome::answered;
  };

  Outcome outcome = Outcome::dropped;
  try {
    outcome = run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "HTTP server %s: %s\n", options_.name.c_str(), e.what());
  }
  if (outcome == Outcome::answered) {
    lingering_close(fd);
  } else if (outcome == Outcome::answered_whole_request) {
    // The whole request was read: unless the client sent more after it, nothing
    // is left to drain, and closing at once frees this thread for the next one.
    ::shutdown(fd, SHUT_WR);
    char extra;
    const ssize_t n = ::recv(fd, &extra, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) lingering_close(fd);
  }
}

}  // namespace corvane::platform
