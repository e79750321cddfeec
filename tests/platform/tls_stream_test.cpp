/*
 * Exercises TlsStream over real sockets on the local machine: connecting, certificate checks,
 * reading, writing, time limits and closing. Where a TLS peer is needed, FakeTlsServer runs a
 * handler that plays it, and the test compares what the client and the server saw. The last two
 * tests use bare sockets, because no TLS peer is wanted there. Failures are expected as
 * NetworkError, told apart by kind, while the end of the stream is a read of zero bytes.
 */
#include "corvane/platform/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/fake_tls_server.h"
#include "support/scoped_env.h"

namespace corvane::platform {
namespace {

using test::FakeTlsConnection;
using test::FakeTlsServer;

// Collects until read_some gives 0, the end of the stream; a timeout or reset leaves as a
// NetworkError and the collected text is lost.
std::string read_all(TlsStream& stream) {
  std::string out;
  char buffer[4096];
  while (std::size_t n = stream.read_some(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

TEST(TlsStream, ExchangesBytesAndSendsServerNameOnlyForHostNames) {
  const std::string big(1 << 20, 'x');  // larger than any socket buffer: forces partial writes
  FakeTlsServer server([&](FakeTlsConnection& c, std::size_t) {
    std::string got = c.read_exact(big.size() + 5);
    // The comparison is made on the server, so the short answer proves that the full megabyte and
    // the tail arrived in order.
    c.send(got == big + "hello" ? "ok" : "mismatch");
    c.close();
  });
  struct Case {
    std::string host;
    // Empty for an IP address, because TLS server name indication carries DNS names and not
    // address literals.
    std::string expected_sni;
  };
  for (const Case& test_case : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
    SCOPED_TRACE(test_case.host);
    TlsStream stream = TlsStream::connect(test_case.host, server.port(), 5.0, server.trust());
    stream.write_all(big + "hello");
    EXPECT_EQ(read_all(stream), "ok");
    stream.close();
    EXPECT_FALSE(stream.is_open());
    stream.close();  // twice is harmless
  }
  // Both connections must be counted before the logs are read, since entries 0 and 1 are used
  // below.
  ASSERT_TRUE(server.wait_for_connections(2));
  EXPECT_TRUE(server.errors().empty());
  auto logs = server.logs();
  EXPECT_EQ(logs[0].server_name, "localhost");
  EXPECT_EQ(logs[1].server_name, "");
}

// Code that cannot hand over TlsOptions (the EventSub listener) is tested through
// OpenSSL's own SSL_CERT_FILE, which names the trust store in place of the default.
TEST(TlsStream, TrustsTheStoreNamedBySslCertFile) {
  FakeTlsServer server([](FakeTlsConnection& c, std::size_t) { c.close(); });
  test::ScopedEnv env("SSL_CERT_FILE", server.ca_file().string());
  TlsStream stream = TlsStream::connect("localhost", server.port(), 5.0);
  EXPECT_EQ(read_all(stream), "");
}

TEST(TlsStream, RefusesCertificatesThatDoNotProveTheAddress) {
  struct Case {
    const char* name;
    FakeTlsServer::Options leaf;
    bool trust_ca;
    std::string host;
    std::string reason;
  };
  // Each case spoils one thing. The wrong-name leaf still lists the right IP address and the
  // wrong-address leaf the right name, so a match of the other type must not count as proof.
  const Case cases[] = {
      {"untrusted CA", {}, false, "localhost", "certificate verify failed"},
      {"wrong host name", {{"other.example"}, {"127.0.0.1"}}, true, "localhost", "hostname mismatch"},
      {"wrong IP address", {{"localhost"}, {"127.0.0.2"}}, true, "127.0.0.1", "IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTlsServer server([](FakeTlsConnection&, std::size_t) {}, c.leaf);
    TlsOptions options = c.trust_ca ? server.trust() : TlsOptions{};
    try {
      TlsStream::connect(c.host, server.port(), 5.0, options);
      ADD_FAILURE() << "connected";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), NetworkErrorKind::tls);
      // The kind is tls in all three cases, so the message is what tells the reasons apart.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(server.failed_handshakes(), 1u);
  }
}

TEST(TlsStream, TellsTimeOutResetAndOrderlyCloseApart) {
  enum class Peer { silent, reset, close_notify, drop_tcp };
  struct Case {
    const char* name;
    Peer peer;
    std::optional<NetworkErrorKind> error;  // absent: read gives end of stream
  };
  const Case cases[] = {
      {"silent peer", Peer::silent, NetworkErrorKind::timeout},
      {"reset", Peer::reset, NetworkErrorKind::connection_reset},
      {"close notify", Peer::close_notify, std::nullopt},
      {"TCP close without close notify", Peer::drop_tcp, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTlsServer server([&](FakeTlsConnection& conn, std::size_t) {
      conn.send("hi");
      conn.read_exact(1);  // the client has read "hi": nothing of it can be lost to a reset
      switch (c.peer) {
        case Peer::silent: conn.wait_client_close(); break;
        case Peer::reset: conn.reset(); break;
        case Peer::close_notify: conn.close(); break;
        case Peer::drop_tcp: conn.close_abruptly(); break;
      }
    });
    TlsStream stream = TlsStream::connect("localhost", server.port(), 5.0, server.trust());
    stream.set_timeout(0.2);
    char buffer[16];
    ASSERT_EQ(stream.read_some(buffer, 2), 2u);
    // This byte releases the handler's read_exact, so the peer acts after "hi" was read.
    stream.write_all("x");
    // The reset should have happened before the read, or the 0.2 second limit could expire first.
    // The silent peer cannot be awaited here: its handler waits for the client to close, which
    // happens further down.
    if (c.peer == Peer::reset) {
      ASSERT_TRUE(server.wait_for_connections(1));
    }
    if (c.error) {
      try {
        stream.read_some(buffer, sizeof buffer);
        ADD_FAILURE() << "read succeeded";
      } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), *c.error) << e.what();
        EXPECT_EQ(e.is_timeout(), *c.error == NetworkErrorKind::timeout);
      }
    } else {
      EXPECT_EQ(stream.read_some(buffer, sizeof buffer), 0u);
    }
    stream.close();
    ASSERT_TRUE(server.wait_for_connections(1));
  }
}

TEST(TlsStream, TimesOutAPeerThatNeverAnswersTheHandshake) {
  // Listening but never accepting: the kernel completes TCP, nobody speaks TLS.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reports it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  try {
    // The limit has to cover the handshake as well, since the TCP connection itself succeeds
    // through the listen backlog.
    TlsStream::connect("127.0.0.1", ntohs(addr.sin_port), 0.2);
    ADD_FAILURE() << "connected";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.is_timeout()) << e.what();
  }
  ::close(fd);
}

TEST(TlsStream, ReportsARefusedConnection) {
  // A port that was just free: bind, read its number, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  try {
    // A closed loopback port is normally answered at once with a refusal, well before the 2 second
    // limit.
    TlsStream::connect("127.0.0.1", ntohs(addr.sin_port), 2.0);
    ADD_FAILURE() << "connected";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetworkErrorKind::connection_refused) << e.what();
  }
}

}  // namespace
}  // namespace corvane::platform
