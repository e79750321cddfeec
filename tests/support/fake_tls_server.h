#pragma once
// A scripted TLS server on an ephemeral 127.0.0.1 port, with a throw-away CA and a
// leaf certificate made at start-up, for testing the TLS stream and the WebSocket
// client. Each accepted connection runs the test's script on the server thread, one
// connection after another (or each on its own thread, `concurrent`); what the
// client sent (its handshake request and the frames it wrote) is recorded per
// connection.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/platform/tls_stream.h"
#include "support/temp_dir.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace corvane::test {

// A decoded WebSocket frame as the client sent it.
struct ClientFrame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  int length_marker = 0;  // the 7-bit length field: the length, or 126 / 127
  std::string payload;    // unmasked
};

struct ConnectionLog {
  std::string server_name;  // the SNI the client sent ("" for none)
  std::string request;  // the client's handshake request through its empty line
  std::vector<ClientFrame> frames;
};

// An EC P-256 CA and a leaf it signed; PEM texts.
struct TestCertificates {
  std::string ca_pem;
  std::string leaf_pem;
  std::string leaf_key_pem;
};
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses);

// A WebSocket frame as a server writes it (unmasked unless a mask is given).
std::string encode_frame(int opcode, std::string_view payload, bool fin = true,
                         const unsigned char* mask = nullptr);
// The 101 answer to a handshake request, with the accept value for its key.
std::string handshake_response(const std::string& request);
// The Sec-WebSocket-Key of a handshake request ("" when absent).
std::string request_key(const std::string& request);

class FakeTlsServer;

class FakeTlsConnection {
 public:
  FakeTlsConnection(SSL* ssl, int fd, ConnectionLog& log, std::mutex& log_mutex);

  // Raw bytes. Reads throw std::runtime_error when the client closed first.
  std::string read_some();
  std::string read_exact(std::size_t size);
  std::string read_until(std::string_view delimiter);
  void send(std::string_view bytes);

  // Waits (bounded) for the client to close; true when it did.
  bool wait_client_close();
  // Close notification, then close.
  void close();
  // Close without a TLS close notification.
  void close_abruptly();
  // Close with a TCP reset.
  void reset();

  // WebSocket helpers.
  std::string read_handshake();      // reads and records the request
  void accept_websocket();           // read_handshake + the correct 101 answer
  ClientFrame read_frame();          // reads, decodes and records one client frame
  void send_frame(int opcode, std::string_view payload, bool fin = true) {
    send(encode_frame(opcode, payload, fin));
  }

 private:
  SSL* ssl_;
  int fd_;
  ConnectionLog& log_;
  std::mutex& log_mutex_;
  std::string buffer_;
};

class FakeTlsServer {
 public:
  using Script = std::function<void(FakeTlsConnection&, std::size_t index)>;
  struct Options {
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1"};
    // Accept the next connection while earlier scripts still run (a client that
    // opens a new connection before leaving the old one).
    bool concurrent = false;
  };

  explicit FakeTlsServer(Script script);
  FakeTlsServer(Script script, Options options);
  ~FakeTlsServer();
  FakeTlsServer(const FakeTlsServer&) = delete;
  FakeTlsServer& operator=(const FakeTlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "wss://localhost:<port>" followed by `rest` (path, query).
  std::string url(std::string_view rest = "") const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Options under which a client trusts this server's CA.
  platform::TlsOptions trust() const;

  // Waits (bounded by a few seconds) until `count` connections have ended their
  // script; false on time-out.
  bool wait_for_connections(std::size_t count);
  std::vector<ConnectionLog> logs() const;
  // Failures thrown inside scripts (empty when every script ran through).
  std::vector<std::string> errors() const;
  // TLS handshakes the client broke off (for example refusing the certificate).
  std::size_t failed_handshakes() const;

 private:
  void serve();
  void run_connection(int fd, std::size_t index, ConnectionLog* log);

  Script script_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<ConnectionLog>> logs_;
  std::vector<std::string> errors_;
  std::size_t finished_ = 0;
  std::size_t failed_handshakes_ = 0;
  std::vector<int> active_fds_;
  bool concurrent_ = false;
  std::vector<std::thread> connection_threads_;
  std::thread thread_;
};

}  // namespace corvane::test
