/*
 * Runs a test's script against real TLS clients on a loopback socket. The constructor makes a CA
 * and leaf, writes the CA to a file for clients to trust, listens, and starts a thread in serve().
 * Each accepted socket goes to run_connection(), which does the TLS handshake, wraps the session
 * in a FakeTlsConnection for the script, then closes the socket and counts it as finished.
 * Connections and server share one mutex over logs, errors, counters and open descriptors. The
 * destructor shuts open sockets down and wakes the accept loop before joining the threads.
 */
#include "support/fake_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "corvane/platform/random.h"
#include "corvane/twitch/eventsub_websocket.h"

namespace corvane::test {
namespace {

constexpr int kIoTimeoutSeconds = 5;

// Reports the oldest queued OpenSSL error, if there is one, and empties the queue so that stale
// entries cannot colour a later SSL_get_error on this thread.
[[noreturn]] void fail(const std::string& what) {
  char buffer[256] = "";
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  throw std::runtime_error(what + (code != 0 ? std::string(": ") + buffer : std::string()));
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The context lets OpenSSL compute values from the certificates: "hash" is taken from the
// subject's public key and "keyid:always" from the issuer's key identifier. The key must therefore
// be set on cert before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("X509V3_EXT_conf_nid " + value);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate. The caller adds extensions and signs last, because the
// signature covers everything in it. A null issuer makes the certificate name itself as issuer, as
// a root does.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  platform::secure_random_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^63, so its DER form stays positive within eight
  // bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour in the past, which tolerates a small clock difference, and ends two
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) fail("EVP_EC_gen");

  Cert ca = make_cert(ca_key.get(), "Corvane Test CA", nullptr, nullptr);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaf's authority key identifier is copied from this one, so it must be in place before the
  // leaf's extensions are added.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) fail("X509_sign CA");

  // The first DNS name wins, then the first IP address, then "leaf" when both lists are empty.
  std::string common_name = dns_names.empty() ? (ip_addresses.empty() ? "leaf" : ip_addresses[0]) : dns_names[0];
  Cert leaf = make_cert(leaf_key.get(), common_name, ca.get(), ca_key.get());
  add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  std::vector<std::string> entries;
  for (const auto& n : dns_names) entries.push_back("DNS:" + n);
  for (const auto& ip : ip_addresses) entries.push_back("IP:" + ip);
  std::string san;
  for (const auto& entry : entries) {
    if (!san.empty()) san.push_back(',');
    san.append(entry);
  }
  if (!san.empty()) add_extension(leaf.get(), ca.get(), NID_subject_alt_name, san);
  if (X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) == 0) fail("X509_sign leaf");

  return {pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

// Builds the header in network byte order, then the payload. The length takes the shortest form: 5
// bytes give 0x05, 300 give 126 then 0x01 0x2C, and 70000 give 127 then eight bytes ending 0x01
// 0x11 0x70. A given mask must point to four bytes; it sets the top bit of the length byte and is
// XORed over the payload.
std::string encode_frame(int opcode, std::string_view payload, bool fin, const unsigned char* mask) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F)));
  const unsigned char mask_bit = mask != nullptr ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  if (mask != nullptr) out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(mask != nullptr ? static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4])
                                  : payload[i]);
  }
  return out;
}

std::string request_key(const std::string& request) {
  // Header names ignore case, so the search runs on a lowered copy. The key itself is base64 and
  // case-sensitive, so it is cut from the original, where the offsets are the same.
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line, not to text inside
  // another header's value.
  std::size_t at = lower.find("\r\nsec-websocket-key:");
  if (at == std::string::npos) return "";
  std::size_t start = at + std::strlen("\r\nsec-websocket-key:");
  std::size_t end = request.find("\r\n", start);
  std::string value = request.substr(start, end - start);
  std::size_t first = value.find_first_not_of(' ');
  return first == std::string::npos ? "" : value.substr(first);
}

std::string handshake_response(const std::string& request) {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         twitch::websocket_accept_value(request_key(request)) + "\r\n\r\n";
}

// --- connection ---

FakeTlsConnection::FakeTlsConnection(SSL* ssl, int fd, ConnectionLog& log, std::mutex& log_mutex)
    : ssl_(ssl), fd_(fd), log_(log), log_mutex_(log_mutex) {}

// Hands out bytes left over from an earlier exact or delimited read before touching the socket. An
// empty result means the read ended by close, time-out or error; unlike the other reads, this one
// does not throw.
std::string FakeTlsConnection::read_some() {
  if (!buffer_.empty()) return std::exchange(buffer_, std::string());
  char chunk[16384];
  int n = SSL_read(ssl_, chunk, sizeof chunk);
  if (n <= 0) {
    ERR_clear_error();
    return "";
  }
  return std::string(chunk, static_cast<std::size_t>(n));
}

// TLS records need not line up with the sizes asked for, so surplus bytes stay in buffer_ for the
// next read. With 10 bytes buffered, asking for 2 returns at once and leaves 8.
std::string FakeTlsConnection::read_exact(std::size_t size) {
  while (buffer_.size() < size) {
    std::string more;
    char chunk[16384];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
      ERR_clear_error();
      throw std::runtime_error("client closed before " + std::to_string(size) + " bytes arrived");
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string out = buffer_.substr(0, size);
  buffer_.erase(0, size);
  return out;
}

// The result includes the delimiter. Bytes after it, such as a frame sent right behind the
// handshake, stay buffered for the next read.
std::string FakeTlsConnection::read_until(std::string_view delimiter) {
  std::size_t at;
  while ((at = buffer_.find(delimiter)) == std::string::npos) {
    char chunk[16384];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
      ERR_clear_error();
      throw std::runtime_error("client closed before the delimiter arrived");
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string out = buffer_.substr(0, at + delimiter.size());
  buffer_.erase(0, at + delimiter.size());
  return out;
}

void FakeTlsConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) {
      ERR_clear_error();
      throw std::runtime_error("send to the client failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool FakeTlsConnection::wait_client_close() {
  // Buffered and newly arriving bytes are thrown away, so a script must read the frames it wants
  // before this call.
  buffer_.clear();
  for (;;) {
    char chunk[16384];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n > 0) continue;
    int err = SSL_get_error(ssl_, n);
    bool timed_out = err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
    ERR_clear_error();
    return !timed_out;
  }
}

// SSL_shutdown is called once, so it sends the close notification without waiting for the
// client's. Only the write side is shut down; run_connection() closes the descriptor after the
// script returns.
void FakeTlsConnection::close() {
  SSL_shutdown(ssl_);
  ERR_clear_error();
  ::shutdown(fd_, SHUT_WR);
}

void FakeTlsConnection::close_abruptly() { ::shutdown(fd_, SHUT_WR); }

// Only prepares the reset: the client sees it once the script has returned and run_connection()
// closes the descriptor.
void FakeTlsConnection::reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RD);
  // The server loop closes the descriptor; with a zero linger that sends RST.
}

std::string FakeTlsConnection::read_handshake() {
  std::string request = read_until("\r\n\r\n");
  // Taken only after the network read, since this is the server's own mutex and a slow client
  // would otherwise block logs() and other connections.
  std::lock_guard lock(log_mutex_);
  log_.request = request;
  return request;
}

void FakeTlsConnection::accept_websocket() { send(handshake_response(read_handshake())); }

// Decodes the header in steps, as each part tells how much to read next. A frame is logged only
// when complete; if the client closes midway, read_exact throws and nothing is recorded.
ClientFrame FakeTlsConnection::read_frame() {
  std::string head = read_exact(2);
  ClientFrame frame;
  auto b0 = static_cast<unsigned char>(head[0]);
  auto b1 = static_cast<unsigned char>(head[1]);
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0F;
  frame.masked = (b1 & 0x80) != 0;
  frame.length_marker = b1 & 0x7F;
  std::uint64_t length = static_cast<std::uint64_t>(frame.length_marker);
  if (frame.length_marker >= 126) {
    std::string ext = read_exact(frame.length_marker == 126 ? 2 : 8);
    length = 0;
    // Builds the big-endian length byte by byte: 0x01 0x2C becomes 1, then 1 * 256 + 44 = 300.
    for (char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
  }
  // Four zero bytes stand in for a missing mask, which makes the XOR below leave the payload
  // unchanged.
  std::string mask = frame.masked ? read_exact(4) : std::string(4, '\0');
  frame.payload = read_exact(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < frame.payload.size(); ++i) {
    frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  }
  std::lock_guard lock(log_mutex_);
  log_.frames.push_back(frame);
  return frame;
}

// --- server ---

FakeTlsServer::FakeTlsServer(Script script) : FakeTlsServer(std::move(script), Options{}) {}

// The thread starts last, once the context, listening socket, pipe and port it relies on are
// ready. Ignoring SIGPIPE affects the whole process and stays in force after the server is gone.
FakeTlsServer::FakeTlsServer(Script script, Options options)
    : script_(std::move(script)), concurrent_(options.concurrent) {
  // A client that hangs up must not end the test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  TestCertificates certs = make_test_certificates(options.dns_names, options.ip_addresses);
  ca_file_ = dir_ / "test-ca.pem";
  write_file(ca_file_, certs.ca_pem);

  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) fail("SSL_CTX_new");
  BIO* cert_bio = BIO_new_mem_buf(certs.leaf_pem.data(), static_cast<int>(certs.leaf_pem.size()));
  X509* leaf = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(certs.leaf_key_pem.data(), static_cast<int>(certs.leaf_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (leaf == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx_, leaf) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
    fail("loading the test leaf");
  }
  // The context holds its own references to both objects, so these can be released.
  X509_free(leaf);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then writes back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("fake TLS server could not listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeTlsServer::~FakeTlsServer() {
  {
    std::lock_guard lock(mutex_);
    // Ends blocked reads and writes in running scripts, so that the joins below need not wait for
    // their time-outs.
    for (int fd : active_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  char byte = 1;
  [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
  // The serve thread is joined first because it alone adds to connection_threads_.
  if (thread_.joinable()) thread_.join();
  for (auto& t : connection_threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  SSL_CTX_free(ctx_);
}

// Uses the name localhost, so a client that checks host names needs it among the options' DNS
// names, as it is by default.
std::string FakeTlsServer::url(std::string_view rest) const {
  return "wss://localhost:" + std::to_string(port_) + std::string(rest);
}

platform::TlsOptions FakeTlsServer::trust() const {
  platform::TlsOptions options;
  options.extra_ca_file = ca_file_;
  return options;
}

void FakeTlsServer::serve() {
  for (std::size_t index = 0;; ++index) {
    // Polling the pipe beside the listener lets the destructor end a wait that has no time-out of
    // its own.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Bounds each blocking socket read and write, including those of the TLS handshake, so a
    // silent client cannot hold a script forever.
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ConnectionLog* log;
    {
      std::lock_guard lock(mutex_);
      // Each log is a separate heap object, so the pointer passed on stays valid when the vector
      // grows.
      logs_.push_back(std::make_unique<ConnectionLog>());
      log = logs_.back().get();
      active_fds_.push_back(fd);
    }
    if (concurrent_) {
      connection_threads_.emplace_back([this, fd, index, log] { run_connection(fd, index, log); });
    } else {
      run_connection(fd, index, log);
    }
  }
}

void FakeTlsServer::run_connection(int fd, std::size_t index, ConnectionLog* log) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  bool handshake_ok = SSL_accept(ssl) == 1;
  ERR_clear_error();
  if (handshake_ok) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(mutex_);
    log->server_name = name != nullptr ? name : "";
  }
  std::string error;
  if (handshake_ok) {
    FakeTlsConnection connection(ssl, fd, *log, mutex_);
    // An exception ends only this connection. Its message is kept for errors(), since a throw
    // leaving the thread would terminate the process.
    try {
      script_(connection, index);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  SSL_free(ssl);
  {
    std::lock_guard lock(mutex_);
    // The descriptor is removed and closed under one lock, so the destructor cannot shut down a
    // number the system has since given to another socket.
    active_fds_.erase(std::find(active_fds_.begin(), active_fds_.end(), fd));
    ::close(fd);
    if (!handshake_ok) ++failed_handshakes_;
    if (!error.empty()) errors_.push_back(error);
    // Failed handshakes count as finished too. The error and counters change under the same lock,
    // so a test woken by this count sees them complete.
    ++finished_;
  }
  changed_.notify_all();
}

bool FakeTlsServer::wait_for_connections(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_ >= count; });
}

// Returns copies, so a connection still running may show only the frames read so far.
std::vector<ConnectionLog> FakeTlsServer::logs() const {
  std::lock_guard lock(mutex_);
  std::vector<ConnectionLog> out;
  for (const auto& log : logs_) out.push_back(*log);
  return out;
}

std::vector<std::string> FakeTlsServer::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::size_t FakeTlsServer::failed_handshakes() const {
  std::lock_guard lock(mutex_);
  return failed_handshakes_;
}

}  // namespace corvane::test
