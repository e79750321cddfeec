#pragma once
// A TLS client connection over TCP on OpenSSL. The peer's certificate and its host
// name (or IP address) are always verified; there is deliberately no way to turn
// that off. Tests trust their own CA through `extra_ca_file`, which adds to the
// default trust store rather than replacing it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace corvane::platform {

namespace detail {
struct SocketIo;
}

enum class NetworkErrorKind {
  timeout,             // connect, handshake, read or write did not finish in time
  connection_reset,    // the peer reset the connection or it broke mid-write
  connection_refused,  // nothing listens at the address
  name_resolution,     // the host name could not be resolved
  tls,                 // TLS handshake or certificate verification failed
  os_error,            // any other operating-system failure
  answer_too_large,    // an answer grew past the size limit of its request
};

// The operating-system and time-out failures of network connections. Every kind
// but `timeout` is an operating-system error in the callers' sense.
class NetworkError : public Error {
 public:
  NetworkError(NetworkErrorKind kind, const std::string& message) : Error(message), kind_(kind) {}
  NetworkErrorKind kind() const { return kind_; }
  bool is_timeout() const { return kind_ == NetworkErrorKind::timeout; }

 private:
  NetworkErrorKind kind_;
};

struct TlsOptions {
  // A PEM file of CA certificates trusted in addition to the default store.
  std::optional<std::filesystem::path> extra_ca_file;
};

// True for an IPv4 or IPv6 address literal (without brackets).
bool is_ip_literal(std::string_view host);

class TlsStream {
 public:
  // Opens TCP to host:port and completes the TLS handshake, each step bounded by
  // `timeout_seconds`, which then stays the stream's time-out until changed.
  // Host names are sent as server name (SNI); IP literals are not.
  static TlsStream connect(const std::string& host, std::uint16_t port, double timeout_seconds,
                           const TlsOptions& options = {});

  TlsStream() = default;  // not connected
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&& other) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  // Time-out of every later read and write: absent waits without limit, zero or
  // less gives up at once unless data is already there.
  void set_timeout(std::optional<double> seconds) { timeout_seconds_ = seconds; }
  std::optional<double> timeout() const { return timeout_seconds_; }

  // Reads what is available, up to `size` bytes, waiting at most the time-out for
  // the first byte. Returns 0 when the peer has closed the connection.
  std::size_t read_some(void* buffer, std::size_t size);

  // True when a read would find data at once: decrypted bytes held by TLS, or
  // bytes waiting on the socket (perhaps only part of a record).
  bool readable_now() const;

  // Writes every byte or throws.
  void write_all(std::string_view data);

  // Sends the TLS close notification when possible and closes the socket.
  // Safe to call more than once.
  void close() noexcept;
  bool is_open() const { return ssl_ != nullptr; }

 private:
  TlsStream(SSL_CTX* ctx, SSL* ssl, int fd, detail::SocketIo* io, double timeout_seconds);
  void reset() noexcept;

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  detail::SocketIo* io_ = nullptr;
  std::optional<double> timeout_seconds_;
  bool broken_ = false;  // after a fatal error no close notification may be sent
};

}  // namespace corvane::platform
