#include "corvane/platform/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace corvane::platform {

namespace detail {
// The socket under the TLS session. Our own BIO sends with MSG_NOSIGNAL, so a peer
// that went away gives EPIPE instead of killing the process with SIGPIPE, and it
// keeps the errno of the last failed call for the error report.
struct SocketIo {
  int fd = -1;
  int last_errno = 0;
};
}  // namespace detail

namespace {

using detail::SocketIo;
// Socket waits are real operating-system waits, so their deadlines use the steady
// clock directly rather than the program's (test-drivable) clock.
using SteadyClock = std::chrono::steady_clock;

int bio_write(BIO* bio, const char* data, int size) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(io->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(bio);
  } else {
    io->last_errno = errno;
  }
  return -1;
}

int bio_read(BIO* bio, char* out, int size) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(io->fd, out, static_cast<std::size_t>(size), 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  } else {
    io->last_errno = errno;
  }
  return -1;
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane-socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

NetworkErrorKind kind_of_errno(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return NetworkErrorKind::connection_reset;
    case ECONNREFUSED:
      return NetworkErrorKind::connection_refused;
    case ETIMEDOUT:
      return NetworkErrorKind::timeout;
    default:
      return NetworkErrorKind::os_error;
  }
}

[[noreturn]] void throw_errno(int err, const std::string& context) {
  throw NetworkError(kind_of_errno(err), fmt::format("{}: {}", context, std::strerror(err)));
}

[[noreturn]] void throw_timeout() { throw NetworkError(NetworkErrorKind::timeout, "timed out"); }

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
    code = ERR_get_error();
  }
  return text.empty() ? "unknown TLS error" : text;
}

// Milliseconds left before `deadline` for poll(); -1 waits without limit.
int poll_millis(const std::optional<SteadyClock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

std::optional<SteadyClock::time_point> deadline_after(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, *seconds)));
}

// Waits until the socket is ready for `events`; throws a time-out at the deadline.
void wait_ready(int fd, short events, const std::optional<SteadyClock::time_point>& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int millis = poll_millis(deadline);
    int rc = ::poll(&p, 1, millis);
    if (rc > 0) return;
    if (rc == 0) throw_timeout();
    if (errno != EINTR) throw_errno(errno, "poll");
  }
}

int open_tcp(const std::string& host, std::uint16_t port, double timeout_seconds) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw NetworkError(NetworkErrorKind::name_resolution,
                       fmt::format("could not resolve {}: {}", host, ::gai_strerror(rc)));
  }
  std::optional<NetworkError> last;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = NetworkError(kind_of_errno(errno), fmt::format("socket: {}", std::strerror(errno)));
      continue;
    }
    try {
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) throw_errno(errno, fmt::format("connect to {}:{}", host, port));
        wait_ready(fd, POLLOUT, deadline_after(timeout_seconds));
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) throw_errno(err, fmt::format("connect to {}:{}", host, port));
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(found);
      return fd;
    } catch (const NetworkError& e) {
      ::close(fd);
      last = e;
    }
  }
  ::freeaddrinfo(found);
  if (last) throw *last;
  throw NetworkError(NetworkErrorKind::name_resolution, fmt::format("no address for {}", host));
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  std::string text(host);
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

TlsStream::TlsStream(SSL_CTX* ctx, SSL* ssl, int fd, SocketIo* io, double timeout_seconds)
    : ctx_(ctx), ssl_(ssl), fd_(fd), io_(io), timeout_seconds_(timeout_seconds) {}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      io_(std::exchange(other.io_, nullptr)),
      timeout_seconds_(other.timeout_seconds_),
      broken_(other.broken_) {}

TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    close();
    ctx_ = std::exchange(other.ctx_, nullptr);
    ssl_ = std::exchange(other.ssl_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    io_ = std::exchange(other.io_, nullptr);
    timeout_seconds_ = other.timeout_seconds_;
    broken_ = other.broken_;
  }
  return *this;
}

TlsStream::~TlsStream() { close(); }

void TlsStream::reset() noexcept {
  if (ssl_ != nullptr) SSL_free(ssl_);  // also frees the BIO
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  delete io_;
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
  io_ = nullptr;
}

TlsStream TlsStream::connect(const std::string& host, std::uint16_t port, double timeout_seconds,
                             const TlsOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) throw NetworkError(NetworkErrorKind::tls, openssl_error_text());
  // Owned by the stream from here on, so every failure below releases it all.
  TlsStream stream(ctx, nullptr, -1, nullptr, timeout_seconds);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that drops TCP without a close notification reads as end of stream; the
  // framing above (WebSocket lengths) is what detects a cut message.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  if (options.extra_ca_file) {
    if (SSL_CTX_load_verify_locations(ctx, options.extra_ca_file->c_str(), nullptr) != 1) {
      throw NetworkError(NetworkErrorKind::tls,
                         fmt::format("could not load CA file {}: {}", options.extra_ca_file->string(),
                                     openssl_error_text()));
    }
  }

  stream.fd_ = open_tcp(host, port, timeout_seconds);
  stream.io_ = new SocketIo{stream.fd_, 0};
  stream.ssl_ = SSL_new(ctx);
  BIO_METHOD* method = socket_bio_method();
  BIO* bio = (stream.ssl_ != nullptr && method != nullptr) ? BIO_new(method) : nullptr;
  if (bio == nullptr) throw NetworkError(NetworkErrorKind::tls, openssl_error_text());
  BIO_set_data(bio, stream.io_);
  SSL_set_bio(stream.ssl_, bio, bio);

  X509_VERIFY_PARAM* param = SSL_get0_param(stream.ssl_);
  bool ip = is_ip_literal(host);
  int ok = 0;
  if (ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) &&
         SSL_set_tlsext_host_name(stream.ssl_, host.c_str());
  }
  if (ok != 1) {
    throw NetworkError(NetworkErrorKind::tls, fmt::format("invalid TLS peer name {}", host));
  }

  auto deadline = deadline_after(timeout_seconds);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(stream.ssl_);
    if (rc == 1) break;
    int err = SSL_get_error(stream.ssl_, rc);
    if (err == SSL_ERROR_WANT_READ) {
      wait_ready(stream.fd_, POLLIN, deadline);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      wait_ready(stream.fd_, POLLOUT, deadline);
    } else if (err == SSL_ERROR_SYSCALL && stream.io_->last_errno != 0) {
      throw_errno(stream.io_->last_errno, fmt::format("TLS handshake with {}:{}", host, port));
    } else {
      long verify = SSL_get_verify_result(stream.ssl_);
      std::string reason = verify != X509_V_OK
                               ? fmt::format("certificate verify failed: {}",
                                             X509_verify_cert_error_string(verify))
                               : (err == SSL_ERROR_SSL ? openssl_error_text()
                                                       : std::string("connection closed"));
      ERR_clear_error();
      throw NetworkError(NetworkErrorKind::tls,
                         fmt::format("TLS handshake with {}:{} failed: {}", host, port, reason));
    }
  }
  return stream;
}

bool TlsStream::readable_now() const {
  if (ssl_ == nullptr) return false;
  if (SSL_pending(ssl_) > 0) return true;
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

std::size_t TlsStream::read_some(void* buffer, std::size_t size) {
  if (ssl_ == nullptr) throw NetworkError(NetworkErrorKind::os_error, "read on a closed connection");
  if (size == 0) return 0;
  int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  auto deadline = deadline_after(timeout_seconds_);
  for (;;) {
    ERR_clear_error();
    io_->last_errno = 0;
    int rc = SSL_read(ssl_, buffer, want);
    if (rc > 0) return static_cast<std::size_t>(rc);
    int err = SSL_get_error(ssl_, rc);
    switch (err) {
      case SSL_ERROR_WANT_READ:
        wait_ready(fd_, POLLIN, deadline);
        break;
      case SSL_ERROR_WANT_WRITE:
        wait_ready(fd_, POLLOUT, deadline);
        break;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        broken_ = true;
        if (io_->last_errno == 0) return 0;
        throw_errno(io_->last_errno, "read");
      default:
        broken_ = true;
        throw NetworkError(NetworkErrorKind::tls, fmt::format("TLS read failed: {}", openssl_error_text()));
    }
  }
}

void TlsStream::write_all(std::string_view data) {
  if (ssl_ == nullptr) throw NetworkError(NetworkErrorKind::os_error, "write on a closed connection");
  auto deadline = deadline_after(timeout_seconds_);
  while (!data.empty()) {
    int chunk = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    ERR_clear_error();
    io_->last_errno = 0;
    int rc = SSL_write(ssl_, data.data(), chunk);
    if (rc > 0) {
      data.remove_prefix(static_cast<std::size_t>(rc));
      deadline = deadline_after(timeout_seconds_);
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_WRITE) {
      wait_ready(fd_, POLLOUT, deadline);
    } else if (err == SSL_ERROR_WANT_READ) {
      wait_ready(fd_, POLLIN, deadline);
    } else if (err == SSL_ERROR_SYSCALL) {
      broken_ = true;
      throw_errno(io_->last_errno != 0 ? io_->last_errno : EPIPE, "write");
    } else if (err == SSL_ERROR_ZERO_RETURN) {
      throw_errno(EPIPE, "write");
    } else {
      broken_ = true;
      throw NetworkError(NetworkErrorKind::tls, fmt::format("TLS write failed: {}", openssl_error_text()));
    }
  }
}

void TlsStream::close() noexcept {
  if (ssl_ != nullptr && fd_ >= 0 && !broken_ && SSL_is_init_finished(ssl_)) {
    // One attempt at a close notification; never wait for the peer's answer.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  reset();
}

}  // namespace corvane::platform
