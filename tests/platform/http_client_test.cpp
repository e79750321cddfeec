/*
 * Drives CurlTransport against local servers and checks both sides: the reply or exception the
 * caller gets, and the requests the server logged. Any HTTP status, even 500, comes back as a
 * reply; NetworkError means no usable answer arrived, and ValueError means the request was
 * refused. FakeHttpServer gives canned answers by method and path, EndlessServer produces a body
 * without end, and FakeTlsServer presents its own certificates. Downloads and uploads use
 * temporary folders, whose contents are compared afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/http_client.h"
#include "support/fake_http_server.h"
#include "support/fake_tls_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

using test::FakeAnswer;
using test::FakeHttpServer;

// Placed in headers and addresses so that tests can search error texts for it.
const char* kToken = "tok_secret_0123456789";

// Sorted because directory iteration has no fixed order. Comparing the full list also exposes
// temporary files left behind.
std::vector<std::string> folder_listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Peak resident memory of this process in KiB, reset first when asked.
long peak_rss_kib() {
  // The kernel reports the peak on the VmHWM line, in kB. The label is six characters long and
  // stol skips the blanks after it; -1 means the line was not found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
// Writing 5 to clear_refs makes Linux lower the recorded peak to the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(HttpClientTest, FormAndJsonPostsArriveWithTheirHeadersInOrder) {
  FakeHttpServer server;
  server.set("POST", "/oauth2/token", FakeAnswer::json({{"access_token", "a"}}));
  server.set("POST", "/api/tiktok/config", FakeAnswer::json({{"client_key", "k"}}));
  CurlTransport transport;

  HttpRequest form;
  // The escaped space must reach the server as %20, neither decoded nor escaped twice.
  form.url = server.url("/oauth2/token?x=1%202");
  form.headers.add("X-First", "1");
  form.headers.add("User-Agent", "corvane/0.1");
  form.headers.add("X-Third", "3");
  // No method is set on this request, yet the server must log a POST.
  set_form_body(form, {{"client_id", "abc"}, {"scopes", "chat:read user:read:chat"}});
  const HttpResponse reply = transport.send(form);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(nlohmann::json::parse(reply.body)["access_token"], "a");
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");

  HttpRequest json;
  json.method = "POST";
  json.url = server.url("/api/tiktok/config");
  json.headers.add("Authorization", std::string("Bearer ") + kToken);
  set_json_body(json, {{"title", "配信"}, {"n", 1}}, "application/json; charset=UTF-8");
  EXPECT_EQ(transport.send(json).status, 200);

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].query, "x=1%202");
  // Form encoding turns the space between the scopes into a plus sign and each colon into %3A.
  EXPECT_EQ(log[0].body, "client_id=abc&scopes=chat%3Aread+user%3Aread%3Achat");
  EXPECT_EQ(log[0].header("Content-Type"), "application/x-www-form-urlencoded");
  std::vector<std::string> ours;
  // The client library adds headers of its own, so only the three set here are compared for order.
  for (const auto& h : log[0].headers) {
    if (h.name == "X-First" || h.name == "User-Agent" || h.name == "X-Third") ours.push_back(h.name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"X-First", "User-Agent", "X-Third"}));
  // With an Expect header the client would hold back the body until the server agreed or a wait
  // ran out.
  EXPECT_FALSE(log[0].headers.contains("Expect"));
  EXPECT_EQ(log[1].body, "{\"n\":1,\"title\":\"配信\"}");
  EXPECT_EQ(log[1].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(log[1].header("Content-Type"), "application/json; charset=UTF-8");
}

TEST(HttpClientTest, ErrorStatusIsAnAnswerWithItsBodyAndHeaders) {
  FakeHttpServer server;
  FakeAnswer failure = FakeAnswer::text("{\"error\":\"boom\"}", 500, "application/json");
  // The same header twice in different case: get_all must match both without regard to case and
  // keep their order.
  failure.headers.add("Set-Cookie", "a=1");
  failure.headers.add("set-cookie", "b=2");
  server.set("GET", "/helix/streams", failure);
  CurlTransport transport;
  HttpRequest request;
  request.url = server.url("/helix/streams");
  const HttpResponse reply = transport.send(request);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.reason, "Internal Server Error");
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.body, "{\"error\":\"boom\"}");
  EXPECT_EQ(reply.headers.get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
}

// A server on 127.0.0.1 that answers one request with `status` and a body that
// never ends (no length, no end), counting what it managed to send.
class EndlessServer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; the connection waits in the backlog until accept takes it.
  explicit EndlessServer(int status) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listen_fd_, 1);
    // The address was bound with port 0, so the kernel chose a free one and getsockname tells
    // which.
    socklen_t length = sizeof(address);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, status] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before any client came.
      if (fd < 0) return;
      char request[4096];
      (void)::recv(fd, request, sizeof(request), 0);
      // Without a Content-Length or chunked encoding, the body lasts until the connection closes.
      const std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/html\r\n\r\n";
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string block(64 * 1024, 'x');
      // Stops once the client has gone, or after 1 GiB, which the client must never wait for.
      while (sent_ < (std::uint64_t{1} << 30)) {
        // MSG_NOSIGNAL turns a write to a departed client into an error return; otherwise SIGPIPE
        // would end the whole test process.
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    });
  }
  // Order matters: shutdown wakes a thread still blocked in accept, join waits for it, and only
  // then is the descriptor closed, so the thread cannot use a number that has been reused.
  ~EndlessServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/endless"; }
  std::uint64_t sent() const { return sent_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the server thread updates it while the test thread may read it.
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

TEST(HttpClientTest, AnswersPastTheirLimitStopBeingRead) {
  CurlTransport transport;
  {
    // An endless success body fails once past the limit, long before the time-out.
    EndlessServer server(200);
    HttpRequest request;
    request.url = server.url();
    // Far above the ten seconds allowed below, so an early failure must come from the size limit
    // and not from the time-out.
    request.timeout_seconds = 30;
    const auto started = std::chrono::steady_clock::now();
    try {
      transport.send(request);
      ADD_FAILURE() << "no failure";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), NetworkErrorKind::answer_too_large);
      EXPECT_STREQ(e.what(), "answer too large: more than 16 MiB");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  {
    // An endless error body is an answer: its status and its first mebibyte.
    EndlessServer server(502);
    HttpRequest request;
    request.url = server.url();
    const HttpResponse reply = transport.send(request);
    // Unlike the success body above, an oversized error body is cut at its limit and returned
    // without an exception, so the caller still learns the status.
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body.size(), MAX_ERROR_ANSWER_BYTES);
  }
  // Over real sockets with a length: each request's own limit, exactly.
  FakeHttpServer server;
  server.set("GET", "/feed", FakeAnswer::text(std::string(1000, 'a')));
  struct Case {
    std::uint64_t limit;
    bool fails;
  };
  // The body is 1000 bytes: a limit of 999 fails and one of exactly 1000 passes. A limit of 0 does
  // not mean an empty body, since all 1000 bytes still arrive.
  for (const Case c : {Case{999, true}, Case{1000, false}, Case{0, false}}) {
    HttpRequest request;
    request.url = server.url("/feed");
    request.max_body_bytes = c.limit;
    if (c.fails) {
      EXPECT_THROW(transport.send(request), NetworkError) << c.limit;
    } else {
      EXPECT_EQ(transport.send(request).body.size(), 1000u) << c.limit;
    }
  }
}

TEST(HttpClientTest, LocationIsReadableAndRedirectsAreFollowedOnlyWhenAsked) {
  FakeHttpServer server;
  FakeAnswer moved;
  moved.status = 302;
  moved.headers.add("Location", server.url("/final"));
  server.set("GET", "/start", moved);
  server.set("GET", "/final", FakeAnswer::text("done"));
  CurlTransport transport;
  HttpRequest request;
  request.url = server.url("/start");
  request.follow_redirects = false;
  HttpResponse reply = transport.send(request);
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.headers.get("location"), server.url("/final"));

  request.follow_redirects = true;
  reply = transport.send(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "done");
  // The headers belong to the final answer alone; those of the 302 are not merged in.
  EXPECT_FALSE(reply.headers.contains("Location"));
}

// Failures without an answer: their kind, and no secret in their text.
TEST(HttpClientTest, TimeOutAndClosedPortAreDistinctFailuresWithoutSecrets) {
  FakeHttpServer server;
  FakeAnswer slow = FakeAnswer::text("late");
  // Longer than both the request's 0.3 s time-out and the 2 s bound checked at the end.
  slow.delay_seconds = 5;
  server.set("GET", "/slow", slow);

  int closed_port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    closed_port = ntohs(address.sin_port);
    ::close(fd);  // bound, never listening: connections are refused
  }

  struct Case {
    std::string url;
    NetworkErrorKind kind;
  };
  // The token sits in the query here and in the Authorization header below, so an error text
  // quoting either one would be caught.
  const std::vector<Case> cases = {
      {server.url("/slow?access_token=") + kToken, NetworkErrorKind::timeout},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x?access_token=" + kToken,
       NetworkErrorKind::connection_refused},
  };
  CurlTransport transport;
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.timeout_seconds = 0.3;
    request.headers.add("Authorization", std::string("Bearer ") + kToken);
    const auto started = std::chrono::steady_clock::now();
    try {
      transport.send(request);
      ADD_FAILURE() << "no failure for " << c.url;
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos) << e.what();
    }
    // The slow answer would need 5 s, so finishing within 2 s shows that the time-out ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

TEST(HttpClientTest, RequestsThatCannotBeSentSafelyAreRefused) {
  CurlTransport transport;
  HttpRequest injected;
  injected.url = "http://127.0.0.1:1/";
  // The line break would end this header and start a second one. The refusal is a ValueError whose
  // text must not repeat the header's value.
  injected.headers.add("Authorization", std::string("Bearer ") + kToken + "\r\nX-Evil: 1");
  try {
    transport.send(injected);
    ADD_FAILURE() << "header with a line break was sent";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
  }
  HttpRequest file_url;
  file_url.url = "file:///etc/passwd";
  EXPECT_THROW(transport.send(file_url), ValueError);
}

TEST(HttpClientTest, LargeDownloadStreamsToTheFileWithoutGrowingMemory) {
  test::TempDir dir;
  const auto source = dir / "source.bin";
  constexpr std::size_t kMiB = 1 << 20;
  {
    // The 50 MiB source is written from one reused block, so preparing it does not itself need 50
    // MiB of memory.
    std::string block(kMiB, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 50; ++i) {
      block[0] = static_cast<char>(i);  // every mebibyte differs
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const auto out_dir = dir / "downloads";
  std::filesystem::create_directories(out_dir);
  FakeHttpServer server;
  FakeAnswer file_answer;
  file_answer.body_file = source;
  server.set("GET", "/clip.mp4", file_answer);

  CurlTransport transport;
  HttpRequest request;
  request.url = server.url("/clip.mp4");
  // The peak is reset before the first reading; otherwise an earlier, higher peak could hide what
  // the download uses.
  reset_peak_rss();
  const long before = peak_rss_kib();
  // The body is larger than the 16 MiB at which send gave up in the endless test, so a download
  // must not stop at that default.
  const HttpResponse reply = transport.download(request, out_dir / "clip.mp4");
  const long growth_kib = peak_rss_kib() - before;

  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.empty());
  // Holding the 50 MiB body in memory would go well past this 16 MiB allowance.
  EXPECT_LT(growth_kib, 16 * 1024) << "peak memory grew with the body";
  // The finished file must be the only entry, with no temporary file beside it.
  EXPECT_EQ(folder_listing(out_dir), (std::vector<std::string>{"clip.mp4"}));
  ASSERT_EQ(std::filesystem::file_size(out_dir / "clip.mp4"), 50 * kMiB);
  std::ifstream a(source, std::ios::binary), b(out_dir / "clip.mp4", std::ios::binary);
  std::string x(kMiB, '\0'), y(kMiB, '\0');
  for (int i = 0; i < 50; ++i) {
    a.read(x.data(), kMiB);
    b.read(y.data(), kMiB);
    ASSERT_EQ(x, y) << "mebibyte " << i;
  }
}

TEST(HttpClientTest, FailedDownloadsLeaveTheDestinationAlone) {
  test::TempDir dir;
  FakeHttpServer server;
  server.set("GET", "/gone", FakeAnswer::text("not here", 404));
  FakeAnswer slow = FakeAnswer::text(std::string(1000, 'x'));
  slow.delay_seconds = 5;
  server.set("GET", "/slow", slow);
  test::write_file(dir / "keep.mp4", "old");

  CurlTransport transport;
  HttpRequest request;
  request.url = server.url("/gone");
  // For a 404 the body goes into the reply and not into the file, so the old content survives.
  const HttpResponse reply = transport.download(request, dir / "keep.mp4");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "not here");
  EXPECT_EQ(test::read_file(dir / "keep.mp4"), "old");

  request.url = server.url("/slow");
  request.timeout_seconds = 0.3;
  // After a time-out neither new.mp4 nor a partial file may remain, which the listing confirms.
  EXPECT_THROW(transport.download(request, dir / "new.mp4"), NetworkError);
  EXPECT_EQ(folder_listing(dir.path()), (std::vector<std::string>{"keep.mp4"}));
}

TEST(HttpClientTest, PutStreamsAFileOrAByteRangeOfIt) {
  test::TempDir dir;
  std::string content;
  // The repeating alphabet makes a shifted range visible: offset 1000 starts at 'm' because 1000 %
  // 26 is 12, and offset 1001 would start at 'n'.
  for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  test::write_file(dir / "video.mp4", content);
  FakeHttpServer server;
  server.set("PUT", "/upload", FakeAnswer::json({{"id", "v1"}}));
  CurlTransport transport;

  HttpRequest whole;
  whole.method = "PUT";
  whole.url = server.url("/upload");
  whole.headers.add("Content-Type", "video/mp4");
  set_file_body(whole, dir / "video.mp4");
  EXPECT_EQ(transport.send(whole).status, 200);

  HttpRequest piece = whole;
  // Replaces the file body copied from the first request. The arguments are offset and length, so
  // 1500 bytes from 1000 end at byte 2499, the inclusive end that Content-Range needs.
  set_file_body(piece, dir / "video.mp4", 1000, 1500);
  piece.headers.add("Content-Range", content_range(1000, 2499, 3000));
  EXPECT_EQ(transport.send(piece).status, 200);

  HttpRequest beyond = whole;
  // 2000 + 1001 is 3001, one byte past the end of the file. The request is refused before it is
  // sent, so the log holds only two uploads.
  set_file_body(beyond, dir / "video.mp4", 2000, 1001);
  EXPECT_THROW(transport.send(beyond), ValueError);

  const auto log = server.requests_to("PUT", "/upload");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, content);
  EXPECT_EQ(log[0].header("Content-Length"), "3000");
  EXPECT_EQ(log[1].body, content.substr(1000, 1500));
  EXPECT_EQ(log[1].header("Content-Length"), "1500");
  EXPECT_EQ(log[1].header("Content-Range"), "bytes 1000-2499/3000");
  EXPECT_FALSE(log[1].headers.contains("Expect"));
}

TEST(HttpClientTest, HttpsVerifiesThePeerAndItsName) {
  // Reads up to the blank line that ends the request headers before answering, then closes the
  // connection as its own header announces.
  auto answer_ok = [](test::FakeTlsConnection& connection, std::size_t) {
    connection.read_until("\r\n\r\n");
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    connection.close();
  };
  test::FakeTlsServer server(answer_ok);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";

  HttpRequest request;
  request.url = url;
  request.timeout_seconds = 5;
  // The same server is tried with three trust settings: its CA passed in, its CA named by
  // SSL_CERT_FILE, and neither. Only the last must fail.
  EXPECT_EQ(CurlTransport({server.ca_file()}).send(request).body, "ok");
  {
    test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
    EXPECT_EQ(CurlTransport().send(request).body, "ok");
  }
  try {
    // The scoped variable is gone by now, so this new transport no longer knows the test CA.
    CurlTransport().send(request);
    ADD_FAILURE() << "an unknown CA was trusted";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetworkErrorKind::tls) << e.what();
  }

  test::FakeTlsServer other_name(answer_ok, {{"service.invalid"}, {}});
  request.url = "https://127.0.0.1:" + std::to_string(other_name.port()) + "/";
  try {
    CurlTransport({other_name.ca_file()}).send(request);
    ADD_FAILURE() << "a certificate for another name was accepted";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetworkErrorKind::tls) << e.what();
  }
}

}  // namespace
}  // namespace corvane::platform
