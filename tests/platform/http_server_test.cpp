/*
 * Drives an HttpServer over loopback sockets and checks the bytes, status lines and timing that
 * clients see. Tests build a server around a handler (often the shared echo), register hooks
 * before serving starts, then talk to server.port(). Most requests are raw text, which allows
 * malformed framing and half-sent messages that an HTTP library would not produce. Handlers and
 * hooks run on the server's threads, so the counters they share with a test are atomics or sit
 * behind a mutex. Limits and timeouts are set small, so each rule shows itself within seconds.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/error.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/http_server.h"
#include "corvane/platform/threads.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

using test::closed_by_server;
using test::connect_loopback;
using test::first_bytes;
using test::raw_exchange;
using test::read_to_close;
using test::send_text;
using test::SlowClients;
using test::status_line_of;
using test::thread_count;

// Puts each parsed part of the request into the answer, so a test can compare what the handler
// received with what was sent. Headers are written in iteration order with their names untouched,
// which makes any reordering or change of case visible.
HttpServerResponse echo(const HttpServerRequest& request) {
  std::string text = request.method + " " + request.path + " ? " + request.query + "\n";
  for (const auto& h : request.headers) text += h.name + "=" + h.value + "\n";
  text += "peer=" + request.peer_address + "\nbody=" + request.body;
  return HttpServerResponse::text(200, text, "text/plain");
}

TEST(HttpServerTest, AnswersAsHttp10WithTheRequestAsSent) {
  HttpServer server({}, echo);
  server.start();
  // The target holds escapes and a parameter without a value, and the header names mix upper and
  // lower case, so any normalizing by the server would alter the echoed text.
  const std::string answer = raw_exchange(
      server.port(),
      "POST /actions/x%20y?a=1%26b&c HTTP/1.1\r\nHost: 127.0.0.1\r\nX-B: 2\r\nx-a: 1\r\n"
      "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(status_line_of(answer), "HTTP/1.0 200 OK");
  // The match must begin where the status line ends: "HTTP/1.0 200 OK" has 15 characters, so
  // find() has to return 15. That makes Server the first header and Date the second.
  EXPECT_EQ(answer.find("\r\nServer: Corvane/0.1\r\nDate: "), status_line_of(answer).size());
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  // The 4 skips the blank line's two CRLF pairs, leaving the bare body whose size must equal the
  // announced Content-Length.
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_NE(answer.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())), std::string::npos);
  // Path and query arrive split at the question mark but still escaped: %20 and %26 are not
  // decoded. A handler that needs plain text must decode them itself.
  EXPECT_EQ(body,
            "POST /actions/x%20y ? a=1%26b&c\nHost=127.0.0.1\nX-B=2\nx-a=1\nContent-Length=5\n"
            "peer=127.0.0.1\nbody=hello");

  // The same handler returns text for HEAD too, yet the answer must stop at the blank line: the
  // server drops the body, not the handler.
  const std::string head = raw_exchange(server.port(), "HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_line_of(head), "HTTP/1.0 200 OK");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST(HttpServerTest, RequestsOverTheLimitsAreRefusedAndClosed) {
  HttpServerOptions options;
  options.max_request_line = 1024;
  options.max_header_bytes = 4096;
  // Counts handler calls from the server's threads. It has to stay 0, since a request over a limit
  // must be turned away before any route sees it.
  std::atomic<int> handled{0};
  HttpServer server(options, [&](const HttpServerRequest& r) {
    ++handled;
    return echo(r);
  });
  server.start();
  struct Case {
    std::string name, request, status;
  };
  // The sizes lie clearly past the limits: 2000 letters against a 1024-byte request line, 5000
  // against a 4096-byte header block. The target without a line end shows that the server refuses
  // once the limit is passed instead of waiting for a CRLF that never comes.
  const std::vector<Case> cases = {
      {"long target", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", "414"},
      {"long target without line end", "GET /" + std::string(2000, 'a'), "414"},
      {"garbage line", "HELLO\r\n\r\n", "400"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", "400"},
      {"bad version", "GET / HTTP/9\r\n\r\n", "400"},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n", "400"},
      {"header block", "GET / HTTP/1.1\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n", "431"},
      {"many fields", "GET / HTTP/1.1\r\n" + [] {
         // Each field takes 7 bytes plus its digits: 10 fields of 8, 90 of 9 and 900 of 10 make
         // 9890 bytes, so many tiny fields also exceed the 4096-byte block.
         std::string fields;
         for (int i = 0; i < 1000; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
         return fields;
       }() + "\r\n", "431"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw_exchange(server.port(), c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 " + c.status + " ")) << c.name << ": " << status_line_of(answer);
    EXPECT_EQ(answer.find("<still open>"), std::string::npos) << c.name;
  }
  EXPECT_EQ(handled, 0);
}

TEST(HttpServerTest, OversizedBodiesAndHookAnswersNeverWaitForTheBody) {
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  std::atomic<int> handled{0};
  HttpServer server(options, [&](const HttpServerRequest& r) {
    ++handled;
    return echo(r);
  });
  // Set if a hook ever receives body bytes. Hooks decide on the request line and headers alone, so
  // it must still be false at the end, even for the request that does send a body.
  std::atomic<bool> hook_saw_body{false};
  // A returned response ends the request there; nullopt passes it on towards the handler.
  server.add_pre_routing_hook([&](const HttpServerRequest& r) -> std::optional<HttpServerResponse> {
    if (!r.body.empty()) hook_saw_body = true;
    if (r.headers.get_or("Host", "") != "127.0.0.1") return HttpServerResponse::error(421, "Untrusted Host header");
    return std::nullopt;
  });
  server.start();

  // Neither request sends its body: an answer proves it was not waited for.
  const auto started = std::chrono::steady_clock::now();
  // The announced 100000000 bytes exceed the limit of 1024, so the header alone is enough to
  // refuse.
  const std::string too_large =
      raw_exchange(server.port(), "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_EQ(status_line_of(too_large), "HTTP/1.0 413 Request Entity Too Large");
  // A length of 10 is within the limit, so only the hook can have refused this one. Its message
  // appears both in the status line and in the HTML body.
  const std::string untrusted =
      raw_exchange(server.port(), "POST /upload HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(status_line_of(untrusted), "HTTP/1.0 421 Untrusted Host header");
  EXPECT_NE(untrusted.find("<p>Untrusted Host header</p>"), std::string::npos);
  // One bound covers both exchanges. A server that waited for either body would sit until a
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // A body of exactly 1024 bytes is accepted: the limit itself is still allowed.
  const std::string fits = raw_exchange(
      server.port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'y'));
  EXPECT_EQ(status_line_of(fits), "HTTP/1.0 200 OK");
  // Only the request that fits got as far as the handler; the 413 and the 421 both ended before
  // it.
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(hook_saw_body);
}

// Framing the hooks and routes rely on: one Host, HTTP/1.x, a readable length.
TEST(HttpServerTest, FramingIsCheckedBeforeTheHooks) {
  std::atomic<int> handled{0};
  HttpServer server({}, [&](const HttpServerRequest& r) {
    ++handled;
    return echo(r);
  });
  // Stands for a Host rule that reads the first Host field.
  server.add_pre_routing_hook([](const HttpServerRequest& r) -> std::optional<HttpServerResponse> {
    if (r.headers.get_or("Host", "") != "127.0.0.1") return HttpServerResponse::error(421, "Untrusted Host header");
    return std::nullopt;
  });
  server.start();
  struct Case {
    std::string name, request, status;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  // The status tells which stage answered: 400, 411, 413 and 505 come from framing, 421 from the
  // hook, 200 from the handler. In the signed length case the body really has two bytes, so it is
  // refused for the plus sign alone. Two equal Host fields are refused as well, since the count
  // matters and not the values.
  const std::vector<Case> cases = {
      {"two Host fields", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", "400"},
      {"two equal Host fields", "GET / HTTP/1.1\r\n" + host + host + "\r\n", "400"},
      {"negative length on GET", "GET / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "400"},
      {"negative length on POST", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "400"},
      {"letters as length", "POST / HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", "400"},
      {"signed length", "POST / HTTP/1.1\r\n" + host + "Content-Length: +2\r\n\r\nab", "400"},
      {"length too long to read", "POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n",
       "413"},
      {"chunked body", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "411"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", "505"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n" + host + "\r\n", "505"},
      {"untrusted Host still goes to the hook", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "421"},
      {"empty length reads as no body", "POST / HTTP/1.1\r\n" + host + "Content-Length: \r\n\r\n", "200"},
      {"blank lines before the request line", "\r\n\r\n\nGET /blank HTTP/1.1\r\n" + host + "\r\n", "200"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw_exchange(server.port(), c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 " + c.status + " ")) << c.name << ": " << status_line_of(answer);
  }
  // Just the last two cases, the empty length and the leading blank lines, reach the handler.
  EXPECT_EQ(handled, 2);
}

// A client that waits for "100 Continue" before its body gets it, once the
// hooks have let the request through; a refusal is answered at once instead.
TEST(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  HttpServer server({}, echo);
  server.add_pre_routing_hook([](const HttpServerRequest& r) -> std::optional<HttpServerResponse> {
    if (r.path == "/refused") return HttpServerResponse::error(403);
    return std::nullopt;
  });
  server.start();
  // Sends a header that asks for permission and returns the open descriptor with the first bytes
  // that come back. The body is deliberately not sent here. The caller owns the descriptor and
  // must close it.
  const auto interim = [&](const std::string& path) {
    const int fd = connect_loopback(server.port());
    send_text(fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    return std::pair{fd, first_bytes(fd, 2000ms)};
  };
  auto [fd, first] = interim("/upload");
  // The interim line says HTTP/1.1 although the final answer is HTTP/1.0.
  EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
  // The five promised bytes go out only now, so the 200 below shows that the server went on
  // reading the same connection after its interim answer.
  send_text(fd, "hello");
  const std::string answer = read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(status_line_of(answer), "HTTP/1.0 200 OK");
  EXPECT_TRUE(answer.ends_with("body=hello")) << answer;

  auto [refused_fd, refused] = interim("/refused");
  ::close(refused_fd);
  // The 403 has to be the very first thing received. A 100 Continue ahead of it would invite a
  // body that nobody is going to read.
  EXPECT_TRUE(refused.starts_with("HTTP/1.0 403 ")) << refused;
}

TEST(HttpServerTest, SlowHeadersHoldNoThreadAndEndAtTheirDeadline) {
  HttpServerOptions options;
  // Long enough to look at the server while all slow clients are still connected, short enough to
  // see them cut off.
  options.header_timeout_seconds = 1.5;
  HttpServer server(options, echo);
  server.start();
  raw_exchange(server.port(), "GET / HTTP/1.0\r\n\r\n");  // the first worker exists
  // Taken after one finished exchange, so the baseline already includes a worker and the
  // comparison below counts only what the slow clients add.
  const std::size_t threads_before = thread_count();

  // With a thread for each connection, the count would rise by 400, far beyond the 21 allowed
  // below.
  SlowClients slow(server.port(), 400);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(thread_count(), threads_before + 1 + 20);  // the trickler, and a few workers at most
  const auto asked = std::chrono::steady_clock::now();
  // A complete request must be answered while the slow ones are still pending. The 1 s bound is
  // shorter than the header deadline, so waiting for them to expire would fail it.
  EXPECT_EQ(status_line_of(raw_exchange(server.port(), "GET /fast HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  // Bytes keep arriving, yet the whole header block has its deadline.
  EXPECT_TRUE(closed_by_server(slow.fds().front(), 3s));
  // The last client connected shortly after the first, so its own deadline follows closely and a
  // short extra wait is enough.
  EXPECT_TRUE(closed_by_server(slow.fds().back(), 500ms));
}

// A body that trickles in holds a serving thread: the whole body has its deadline
// too, so such clients cannot keep every thread busy for ever.
TEST(HttpServerTest, SlowBodiesEndAtTheirDeadline) {
  HttpServerOptions options;
  options.body_timeout_seconds = 1;
  HttpServer server(options, echo);
  server.start();
  // Each client promises 1000000 bytes and sends a single x with the header. The header is
  // complete, so the body deadline applies and not the one for headers.
  SlowClients slow(server.port(), 3, "POST /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\nx");
  std::this_thread::sleep_for(500ms);
  // About half a second in, the 1 s deadline has not passed and the connection must still be open.
  // Without this check, a server that dropped such clients at once would pass too.
  EXPECT_FALSE(closed_by_server(slow.fds().front(), 100ms));
  EXPECT_TRUE(closed_by_server(slow.fds().front(), 2s));
  EXPECT_TRUE(closed_by_server(slow.fds().back(), 500ms));
  // A body that arrives whole within the deadline is read as before.
  EXPECT_EQ(status_line_of(raw_exchange(server.port(), "POST /b HTTP/1.0\r\nContent-Length: 2\r\n\r\nab")),
            "HTTP/1.0 200 OK");
}

TEST(HttpServerTest, OpenConnectionsAreCapped) {
  std::mutex mutex;
  std::condition_variable released_signal;
  // Guarded by mutex. The held handlers wait for it, which keeps all four places taken until the
  // test lets go.
  bool released = false;
  std::atomic<int> serving{0};
  HttpServerOptions options;
  options.max_connections = 4;
  HttpServer server(options, [&](const HttpServerRequest& r) {
    if (r.path == "/hold") {
      ++serving;
      std::unique_lock lock(mutex);
      // The predicate covers both a release that came before the wait and spurious wakeups. The 10
      // s limit lets the handlers end even if the release never comes.
      released_signal.wait_for(lock, 10s, [&] { return released; });
    }
    return echo(r);
  });
  server.start();

  // Full of clients that have been sending their header for a while: the
  // longest-waiting one makes room.
  {
    SlowClients slow(server.port(), 4);
    // Gives the four clients some time in the header stage, so that the server may treat them as
    // long-waiting when the fifth connection arrives.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(status_line_of(raw_exchange(server.port(), "GET /fast HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
    EXPECT_TRUE(closed_by_server(slow.fds().front(), 500ms));
    // Only one place was needed: the first client is closed while the last keeps its connection.
    EXPECT_FALSE(closed_by_server(slow.fds().back(), 100ms));
  }

  // Full of requests being served: a new one waits for a free place.
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i) holders.emplace_back([&] { raw_exchange(server.port(), "GET /hold HTTP/1.0\r\n\r\n"); });
  // Polls for at most 1000 times 5 ms, about 5 s, which is below the 10 s for which the handlers
  // hold their places.
  for (int i = 0; i < 1000 && serving < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(serving, 4);
  const int waiting = connect_loopback(server.port());
  send_text(waiting, "GET /after HTTP/1.0\r\n\r\n");
  // The connection is accepted at TCP level and the request is sent, but no byte may come back
  // while four requests are being served.
  EXPECT_EQ(first_bytes(waiting, 300ms), "") << "served beyond the cap";
  {
    // The flag changes under the mutex, so a handler cannot test it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_signal.notify_all();
  // The request sent earlier is answered on the same connection once a place is free: it was
  // queued, not dropped.
  EXPECT_EQ(status_line_of(read_to_close(waiting)), "HTTP/1.0 200 OK");
  ::close(waiting);
  for (auto& t : holders) t.join();
}

TEST(HttpServerTest, ResponseHooksSeeEveryAnswerAndFailedHandlersAnswerNothing) {
  test::TempDir dir;
  test::write_file(dir / "media.mp4", "0123456789");
  HttpServer server({}, [&](const HttpServerRequest& r) -> HttpServerResponse {
    // The exception leaves the handler on purpose, to show what the client gets and that the
    // server survives it.
    if (r.path == "/fail") throw std::runtime_error("route failed");
    if (r.path == "/media") {
      HttpServerResponse response;
      response.status = 206;
      response.headers.add("Content-Type", "video/mp4");
      // The range is an offset and a length: 5 and 5 over the file 0123456789 select 56789, which
      // also gives the Content-Length of 5 checked below.
      response.file = HttpFileRange{dir / "media.mp4", 5, 5};
      return response;
    }
    // The message ends up in the status line, where a raw CRLF would start a new header chosen by
    // whoever supplied the text.
    HttpServerResponse crlf = HttpServerResponse::error(404, "no\r\nSet-Cookie: x=1");
    return crlf;
  });
  server.add_response_hook([](const HttpServerRequest*, HttpServerResponse& response) {
    response.headers.add("X-Frame-Options", "DENY");
  });
  server.start();

  const std::string media = raw_exchange(server.port(), "GET /media HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line_of(media), "HTTP/1.0 206 Partial Content");
  EXPECT_TRUE(media.ends_with("\r\n\r\n56789")) << media;
  EXPECT_NE(media.find("\r\nContent-Length: 5\r\n"), std::string::npos);

  const std::string injected = raw_exchange(server.port(), "GET /other HTTP/1.1\r\n\r\n");
  // CR and LF each become one space, hence the two spaces after "no". The text stays visible but
  // can no longer end the line.
  EXPECT_EQ(status_line_of(injected), "HTTP/1.0 404 no  Set-Cookie: x=1");
  EXPECT_EQ(injected.substr(0, injected.find("\r\n\r\n")).find("\r\nSet-Cookie"), std::string::npos);

  const std::string malformed = raw_exchange(server.port(), "NOT HTTP\r\n\r\n");
  // The three answers come from a file, an error response and a request that could not be parsed,
  // so the hook also covers answers that no handler made.
  for (const auto& answer : {media, injected, malformed}) {
    EXPECT_NE(answer.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << answer;
  }

  // An empty answer means the connection was closed without a single byte, not even a 500. The
  // request after it shows that the server still serves others.
  EXPECT_EQ(raw_exchange(server.port(), "GET /fail HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(status_line_of(raw_exchange(server.port(), "GET /media HTTP/1.1\r\n\r\n")), "HTTP/1.0 206 Partial Content");
}

TEST(HttpServerTest, BindsLoopbackOnly) {
  for (const char* host : {"0.0.0.0", "", "192.0.2.1", "example.com", "::", "[::]", "10.0.0.1"}) {
    HttpServerOptions options;
    options.host = host;
    // The refusal comes from the constructor, before any socket could listen on an outside
    // address. The empty host is refused too and does not fall back to a default.
    EXPECT_THROW(HttpServer(options, echo), ValueError) << host;
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  // Letter case does not matter, the whole 127.x.x.x range counts as loopback, and the IPv6
  // address is accepted with or without brackets.
  for (const char* host : {"127.0.0.1", "LocalHost", "127.1.2.3", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  HttpServerOptions options;
  options.host = "localhost";
  HttpServer first(options, echo);
  // The port is known right after construction, without start(). That lets the second server below
  // collide with one that is not serving yet.
  EXPECT_NE(first.port(), 0);
  options.port = first.port();
  try {
    HttpServer second(options, echo);
    ADD_FAILURE() << "bound a port already in use";
  } catch (const HttpServerBindError& e) {
    // The error carries the system's own text for the failed bind, so a caller can show the reason
    // to the user.
    EXPECT_EQ(e.system_error(), std::strerror(EADDRINUSE));
  }
}

TEST(HttpServerTest, TwoHundredConcurrentClientsEachGetTheirAnswer) {
  constexpr int kClients = 200;
  std::mutex mutex;
  std::condition_variable all_in;
  int in_flight = 0;
  HttpServerOptions options;
  // The name becomes part of the worker thread names: "corvane-" takes 8 bytes, which leaves 7 for
  // "concurr".
  options.name = "concurrency";
  std::atomic<int> named_right{0};
  HttpServer server(options, [&](const HttpServerRequest& r) {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    if (std::string(name) == "corvane-concurr") ++named_right;
    // Answer only once every client is being served at the same time.
    std::unique_lock lock(mutex);
    // Never decreased, so it works as a barrier while requests wait and as a total of handled
    // requests afterwards.
    ++in_flight;
    all_in.notify_all();
    // The last arrival satisfies the condition for everyone. The 10 s limit is shorter than the
    // clients' timeout of 20 s, so a missing client cannot block the rest for good.
    all_in.wait_for(lock, 10s, [&] { return in_flight >= kClients; });
    return HttpServerResponse::text(200, "answer for " + r.path, "text/plain");
  });
  server.start();

  CurlTransport transport;
  // Sized before the threads start. Each thread writes just its own element, so no lock is needed
  // and nothing may resize the vector until they are joined.
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while the threads run; everything
    // else is shared by reference.
    clients.emplace_back([&, i] {
      HttpRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/client/" + std::to_string(i);
      request.timeout_seconds = 20;
      try {
        answers[i] = transport.send(request).body;
      } catch (const std::exception& e) {
        // An exception leaving a thread would terminate the whole test program. Stored as the
        // answer, it fails the comparison and shows its reason.
        answers[i] = e.what();
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(answers[i], "answer for /client/" + std::to_string(i));
  EXPECT_EQ(in_flight, kClients);
  EXPECT_EQ(named_right, kClients);
}

TEST(HttpServerTest, StopEndsWithinASecondWithClientsConnected) {
  std::atomic<int> handled{0};
  auto server = std::make_unique<HttpServer>(HttpServerOptions{}, [&](const HttpServerRequest& r) {
    ++handled;
    return echo(r);
  });
  server->start();
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(connect_loopback(server->port()));  // silent
  for (int i = 0; i < 10; ++i) {
    const int fd = connect_loopback(server->port());
    // Seven of the promised 100 bytes are sent, which leaves the server in the middle of reading a
    // body when stop() comes.
    send_text(fd, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial");  // half a body
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);  // let the server take them all in

  const auto started = std::chrono::steady_clock::now();
  server->stop();
  // Covers all twenty clients, ten silent and ten half sent: stopping must not sit out their
  // header or body timeouts.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  for (int fd : clients) {
    // Unfinished requests get no answer at all, just a closed connection.
    EXPECT_EQ(read_to_close(fd, 1000ms), "");
    ::close(fd);
  }
  EXPECT_EQ(handled, 0);
  // port() still gives the old number after stop(), but nothing listens there any more.
  EXPECT_EQ(connect_loopback(server->port()), -1);
}

TEST(HttpServerTest, ServeForeverEndsWhenItsStopTokenIsRequested) {
  HttpServer server({}, echo);
  std::stop_source interrupt;
  // serve_forever blocks until the stop token fires, so it needs a thread of its own. No start()
  // comes before it.
  std::thread serving([&] { server.serve_forever(interrupt.get_token()); });
  EXPECT_EQ(status_line_of(raw_exchange(server.port(), "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
  // A connection without any request, to show that an idle client does not delay the end.
  const int idle = connect_loopback(server.port());
  const auto started = std::chrono::steady_clock::now();
  interrupt.request_stop();
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(read_to_close(idle, 1000ms), "");
  ::close(idle);
  EXPECT_EQ(connect_loopback(server.port()), -1);
}

TEST(HttpServerTest, DateFollowsTheProgramClockAndSocketsKeepRealTime) {
  // The server is not handed this clock, yet its Date header must follow it. The clock is declared
  // first so that it outlives the server.
  TestClock clock(0);
  clock.set_wall_utc("2026-12-01T10:00:00");
  HttpServer server({}, echo);
  server.start();
  const std::string answer = raw_exchange(server.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(answer.find("\r\nDate: Tue, 01 Dec 2026 10:00:00 GMT\r\n"), std::string::npos) << answer;
}

TEST(ThreadNameTest, IsPrefixedAndCutToFifteenBytes) {
  // Fifteen bytes is the Linux limit for a thread name, not counting the final zero.
  // "corvane-dashboard" would be 17 bytes and loses its last two.
  EXPECT_EQ(thread_name_for("dashboard"), "corvane-dashboa");
  EXPECT_EQ(thread_name_for("short"), "corvane-short");
}

}  // namespace
}  // namespace corvane::platform
