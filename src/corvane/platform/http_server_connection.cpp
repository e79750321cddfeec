// Serving one connection once its header block has arrived: parsing and the
// framing checks, the pre-routing hooks, the body, the handler and the answer.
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
#include "corvane/platform/http_server.h"
#include "corvane/platform/http_server_detail.h"

namespace corvane::platform {

namespace http = boost::beast::http;

namespace {

// A header line must not be split by text that came from outside.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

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


bool is_content_length_name(std::string_view name) {
  static constexpr std::string_view kName = "content-length";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kName[i]) return false;
  }
  return true;
}

bool is_digits(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 19 digits always fit 64 bits.
bool is_plain_length(std::string_view value) { return value.size() <= 19 && is_digits(value); }

// A request line that ends in a well-formed version other than HTTP/1.x
// ("HTTP/2.0"), which the parser refuses as it would any malformed one.
bool names_other_major_version(std::string_view received) {
  const std::string_view line = received.substr(0, received.find("\r\n"));
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view version = line.substr(space + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
         digit(version[7]) && version[5] != '1';
}

std::string_view strip_blanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// The strict parser refuses an empty, signed, non-numeric or oversized
// Content-Length with a bare syntax error. Such fields are taken out of the block
// it parses and kept here, so the request carries them as sent and the server
// answers them itself: an empty one reads as no body, one too long to read is
// too large (413), any other is unreadable (400).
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
      const std::string_view value = strip_blanks(line.substr(colon + 1));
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

void HttpServer::serve_connection(Handoff handoff) {
  const int fd = handoff.fd;
  if (options_.io_timeout_seconds > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.io_timeout_seconds);
    tv.tv_usec = static_cast<suseconds_t>((options_.io_timeout_seconds - tv.tv_sec) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  const double timeout = options_.io_timeout_seconds;
  // How long the next read may wait: the plain wait, cut to what is left of the
  // deadline; nothing once the deadline has passed.
  const auto wait_before = [&](std::chrono::steady_clock::time_point deadline) -> std::optional<double> {
    if (deadline == std::chrono::steady_clock::time_point::max()) return timeout;
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    return timeout > 0 ? std::min(timeout, left) : left;
  };

  HttpServerRequest request;
  peer_of(fd, request);
  std::string buffer = std::move(handoff.received);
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
        if (ec == http::error::bad_version && consumed == 0 && names_other_major_version(buffer)) {
          return answer(HttpServerResponse::error(505), nullptr);
        }
        buffer.erase(0, used);
        consumed += used;
        if (ec == http::error::header_limit) return answer(HttpServerResponse::error(431), nullptr);
        if (ec && ec != http::error::need_more) {
          return answer(HttpServerResponse::error(400, "Bad request syntax"), nullptr);
        }
        if (parser.is_header_done()) break;
      }
      const auto wait = wait_before(handoff.header_deadline);
      if (!wait || read_some(fd, buffer, *wait) != ReadResult::data) return Outcome::dropped;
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
    bool huge_length = false;
    for (const auto& value : loose_lengths) {
      request.headers.add("Content-Length", value);
      if (value.empty()) continue;  // reads as no body
      (is_digits(value) ? huge_length : malformed_length) = true;
    }

    // Framing first: the hooks and routes rely on one Host and one body length.
    if (message.version() / 10 != 1) return answer(HttpServerResponse::error(505), &request);
    if (request.headers.get_all("Host").size() > 1) {
      return answer(HttpServerResponse::error(400, "Duplicate Host header"), &request);
    }
    if (malformed_length) return answer(HttpServerResponse::error(400, "Invalid Content-Length"), &request);
    // Bodies are taken only with a declared length.
    if (request.headers.contains("Transfer-Encoding")) return answer(HttpServerResponse::error(411), &request);

    for (const auto& hook : pre_routing_hooks_) {
      if (auto early = hook(request)) return answer(std::move(*early), &request);
    }

    if (huge_length || (request.content_length && *request.content_length > options_.max_body_bytes)) {
      return answer(HttpServerResponse::error(413), &request);
    }
    // A client that waits before sending its body is told to go on.
    if (request.version == "HTTP/1.1" && request.content_length && *request.content_length > buffer.size() &&
        iequals_ascii(strip_blanks(request.headers.get_or("Expect", "")), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!send_all(fd, kContinue.data(), kContinue.size())) return Outcome::dropped;
    }
    parser.body_limit(options_.max_body_bytes);
    parser.eager(true);
    // A body sent a byte at a time would hold this thread for ever: each byte
    // restarts the wait, so the whole body has its own deadline.
    const auto body_deadline =
        options_.body_timeout_seconds > 0
            ? std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(options_.body_timeout_seconds))
            : std::chrono::steady_clock::time_point::max();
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
      const auto wait = wait_before(body_deadline);
      if (!wait || read_some(fd, buffer, *wait) != ReadResult::data) return Outcome::dropped;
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
