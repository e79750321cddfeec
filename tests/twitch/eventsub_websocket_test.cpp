/*
 * Drives the WebSocket client against a TLS server on this machine and compares what each side
 * saw, down to single frames. Tests that exchange frames hand `run` a server script and a client
 * body; the body's checks run on the client's results, and the returned log holds the request and
 * the frames the script read. The two sides must fit together: a script has to read the frames the
 * client sends, including the close frame that goes out when the socket object leaves its scope.
 * Address parsing is tested without a server.
 */
#include "corvane/twitch/eventsub_websocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/fake_tls_server.h"

namespace corvane::twitch {
namespace {

using test::ClientFrame;
using test::encode_frame;
using test::FakeTlsConnection;
using test::FakeTlsServer;
using test::handshake_response;

// Runs `body` against a server whose single connection runs `script`, then checks
// that the script ran through.
template <typename Script, typename Body>
std::vector<test::ConnectionLog> run(Script script, Body body, std::string_view rest = "/ws") {
  // The server's callback refers to `script` by reference. That holds because the server is a
  // local of this function and is destroyed before the parameters.
  FakeTlsServer server([&](FakeTlsConnection& c, std::size_t) { script(c); });
  body(server.url(rest), server.trust());
  // The wait has to come before the errors and logs are read, since the script may still be busy
  // with the client's last frame when the body returns.
  EXPECT_TRUE(server.wait_for_connections(1));
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(server.errors().empty()) << server.errors().front();
  return server.logs();
}

// Turns both outcomes into text, so that one comparison covers success and failure. Anything not
// derived from std::exception passes through.
std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Scheme and host ignore letter case and the host comes out in lower case. User part, fragment,
// IPv6 brackets and a lone trailing "?" are dropped, while percent escapes stay as written. An
// address with a query but no path still gets "/", as a request target has to start with one.
TEST(WebSocketUrl, KeepsPathAndQueryAndDefaultsThePort) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string target;
  };
  const Case cases[] = {
      {"wss://eventsub.example", "eventsub.example", 443, "/"},
      {"wss://eventsub.example?keepalive_timeout_seconds=10", "eventsub.example", 443,
       "/?keepalive_timeout_seconds=10"},
      {"wss://eventsub.example:8443/ws?a=1&b=%20x", "eventsub.example", 8443, "/ws?a=1&b=%20x"},
      {"WSS://EventSub.Example/ws#part", "eventsub.example", 443, "/ws"},
      {"wss://user@[::1]:9/ws?", "::1", 9, "/ws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    WebSocketUrl url = parse_websocket_url(c.url);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
  }
}

// The port 99999 does not fit into 16 bits. Line breaks are refused because the target is copied
// into the request line, where they would end the line early and start another header.
TEST(WebSocketUrl, RefusesUnusableAddressesBeforeConnecting) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:1/ws", "EventSub WebSocket URL must use wss://"},
      {"https://eventsub.example/ws", "EventSub WebSocket URL must use wss://"},
      {"eventsub.example/ws", "EventSub WebSocket URL must use wss://"},
      {"wss:///ws", "EventSub WebSocket URL is missing a host."},
      {"wss://:443/ws", "EventSub WebSocket URL is missing a host."},
      {"wss://eventsub.example:99999/ws", "EventSub WebSocket URL has an invalid port."},
      {"wss://eventsub.example/ws\r\nX-Injected: 1", "EventSub WebSocket URL contains blanks or control characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      // Just ValueError is caught below. An attempt to connect would fail with another kind of
      // error, which would leave the loop and fail the test.
      EventSubWebSocket ws(c.url, 1.0);
      ADD_FAILURE() << "connected";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Runs once with no path and once with a path and query. The %41 must arrive as written and not as
// "A".
TEST(EventSubWebSocket, SendsTheUpgradeRequest) {
  for (std::string rest : {"", "/ws?keepalive_timeout_seconds=10&x=%41"}) {
    SCOPED_TRACE(rest);
    std::uint16_t port = 0;
    auto logs = run([](FakeTlsConnection& c) {
                      c.accept_websocket();
                      // Takes the close frame that the client sends as soon as its scope ends.
                      c.read_frame();
                    },
                    [&](const std::string& url, const platform::TlsOptions& tls) {
                      // The test server's port is known only from its address, and the Host header
                      // must name it because it is not the default port.
                      port = parse_websocket_url(url).port;
                      EventSubWebSocket ws(url, 5.0, tls);
                    },
                    rest);
    const std::string& request = logs[0].request;
    std::string target = rest.empty() ? "/" : rest;
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET " + target + " HTTP/1.1");
    for (std::string header : {"Host: localhost:" + std::to_string(port), std::string("Upgrade: websocket"),
                               std::string("Connection: Upgrade"), std::string("Sec-WebSocket-Version: 13"),
                               std::string("User-Agent: corvane/0.1")}) {
      // Searching with the line breaks on both sides matches a whole header line and not a part of
      // a longer one.
      EXPECT_NE(request.find("\r\n" + header + "\r\n"), std::string::npos) << header;
    }
    std::string key = test::request_key(request);
    unsigned char decoded[32];
    // The key is 16 bytes in base64: 24 characters, of which the last two are padding. The decoder
    // counts padding as data, so it reports 24 / 4 * 3 = 18 bytes. The length is asserted because
    // the decoder reads exactly 24 characters.
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24), 18);  // 16 + padding
    // Leaving the scope closed the connection with an empty close frame.
    ASSERT_EQ(logs[0].frames.size(), 1u);
    EXPECT_EQ(logs[0].frames[0].opcode, OPCODE_CLOSE);
    EXPECT_EQ(logs[0].frames[0].payload, "");
  }
}

// The answers are functions because the right accept value is derived from the key in the client's
// request, which is not known beforehand.
TEST(EventSubWebSocket, ChecksTheHandshakeAnswer) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& request)> answer;
    std::string error;  // empty: connects
  };
  // With nothing sent back the status line is empty, so that message ends after the colon. The
  // oversized answer has no blank line to end its headers: the client must stop at its own limit
  // instead of reading on.
  const Case cases[] = {
      {"accept header in another letter case",
       [](const std::string& r) {
         // Starts from a correct answer and changes the header's name alone, so the accept value
         // still fits the request.
         std::string a = handshake_response(r);
         std::string name = "Sec-WebSocket-Accept";
         a.replace(a.find(name), name.size(), "SEC-WEBSOCKET-ACCEPT");
         return a;
       },
       ""},
      {"wrong accept value",
       [](const std::string&) {
         // A well-formed answer to another request: its accept value belongs to this fixed key and
         // not to the one the client sent.
         return handshake_response("GET / HTTP/1.1\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n");
       },
       "EventSub WebSocket handshake returned an invalid accept key."},
      {"no accept header", [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); },
       "EventSub WebSocket handshake returned an invalid accept key."},
      {"refused", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n"); },
       "EventSub WebSocket handshake failed: HTTP/1.1 403 Forbidden"},
      {"nothing back", [](const std::string&) { return std::string(); }, "EventSub WebSocket handshake failed: "},
      {"headers too large",
       [](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(70000, 'a'); },
       "WebSocket handshake response headers were too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(
        [&](FakeTlsConnection& conn) {
          try {
            conn.send(c.answer(conn.read_handshake()));
          } catch (const std::runtime_error&) {
            // a client that gave up on oversized headers may hang up mid-send
          }
          // Closing tells a client that still waits for headers that no more will come. The script
          // then stays until the client has closed as well.
          conn.close();
          conn.wait_client_close();
        },
        [&](const std::string& url, const platform::TlsOptions& tls) {
          std::string error = error_text([&] { EventSubWebSocket ws(url, 5.0, tls); });
          EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error);
        });
  }
}

// Does not use `run`, which hands the body the trust settings for the test server. Without them
// the connection must fail as a TLS error and not as some other network failure.
TEST(EventSubWebSocket, RefusesAServerItCannotVerify) {
  FakeTlsServer server([](FakeTlsConnection&, std::size_t) {});
  try {
    EventSubWebSocket ws(server.url("/ws"), 5.0);  // the test CA is not trusted
    ADD_FAILURE() << "connected";
  } catch (const platform::NetworkError& e) {
    EXPECT_EQ(e.kind(), platform::NetworkErrorKind::tls) << e.what();
  }
}

// A frame's 7-bit length field holds sizes up to 125 itself; 126 there announces a 16-bit length
// and 127 a 64-bit one. The sizes sit on both sides of these borders: 65535 is the largest that
// fits into 16 bits and 65536 the first that does not.
TEST(EventSubWebSocket, SendsControlFramesMaskedInEachLengthForm) {
  const std::vector<std::pair<std::size_t, int>> sizes = {{0, 0}, {125, 125}, {126, 126}, {65535, 126}, {65536, 127}};
  auto logs = run(
      [&](FakeTlsConnection& c) {
        c.accept_websocket();
        // With <= the loop reads one frame more than there are sizes: five pings and the close.
        for (std::size_t i = 0; i <= sizes.size(); ++i) c.read_frame();  // and the close
      },
      [&](const std::string& url, const platform::TlsOptions& tls) {
        EventSubWebSocket ws(url, 5.0, tls);
        for (auto [size, marker] : sizes) {
          std::string payload(size, '\0');
          // The letters repeat every 26 bytes, so payload that was cut or unmasked at a wrong
          // offset shows up in the check of the last byte.
          for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
          ws.send_control_frame(OPCODE_PING, payload);
        }
      });
  const auto& frames = logs[0].frames;
  ASSERT_EQ(frames.size(), sizes.size() + 1);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i].first);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].opcode, OPCODE_PING);
    EXPECT_EQ(frames[i].length_marker, sizes[i].second);
    ASSERT_EQ(frames[i].payload.size(), sizes[i].first);
    // back() must not be called on an empty payload. For 65536 bytes the last index is 65535, and
    // 65535 % 26 = 15, so the expected letter is 'p'.
    if (sizes[i].first > 0) {
      EXPECT_EQ(frames[i].payload.back(), static_cast<char>('a' + (sizes[i].first - 1) % 26));
    }
  }
}

// The frames are sent in one go. Binary, pong and the unassigned opcode 3 between the texts must
// be passed over without losing the place in the stream. The last text is masked, which is unusual
// for a server, and must still be unmasked.
TEST(EventSubWebSocket, ReadsServerFramesInEachLengthFormAndSkipsOtherOpcodes) {
  const std::string p125(125, 'x'), p126(126, 'y'), p65536(65536, 'z');
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  auto logs = run(
      [&](FakeTlsConnection& c) {
        c.accept_websocket();
        // The length 3 is given because the literal starts with a zero byte and would otherwise be
        // taken as empty.
        c.send(encode_frame(OPCODE_TEXT, p125) + encode_frame(2, std::string("\x00\x01\x02", 3)) +
               encode_frame(OPCODE_PONG, "late") + encode_frame(OPCODE_TEXT, p126) + encode_frame(0x3, "?") +
               encode_frame(OPCODE_TEXT, p65536) + encode_frame(OPCODE_TEXT, "masked", true, mask));
        c.read_frame();
      },
      [&](const std::string& url, const platform::TlsOptions& tls) {
        EventSubWebSocket ws(url, 5.0, tls);
        EXPECT_EQ(ws.recv_text(), p125);
        EXPECT_EQ(ws.recv_text(), p126);
        EXPECT_EQ(ws.recv_text(), p65536);
        EXPECT_EQ(ws.recv_text(), "masked");
      });
  EXPECT_EQ(logs[0].frames.size(), 1u);  // only the close: skipped frames get no answer
}

// The ping is answered inside recv_json while it waits for text; the caller sees just the JSON
// message. The log must therefore show the pong first and then the close from the end of the
// scope.
TEST(EventSubWebSocket, AnswersPingWithTheSamePayloadMasked) {
  auto logs = run(
      [](FakeTlsConnection& c) {
        c.accept_websocket();
        c.send_frame(OPCODE_PING, "\x01\x02\x03");
        c.send_frame(OPCODE_TEXT, R"({"n":1})");
        c.read_frame();
        c.read_frame();
      },
      [](const std::string& url, const platform::TlsOptions& tls) {
        EventSubWebSocket ws(url, 5.0, tls);
        EXPECT_EQ(ws.recv_json(), nlohmann::json({{"n", 1}}));
      });
  const auto& frames = logs[0].frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, OPCODE_PONG);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, "\x01\x02\x03");
  EXPECT_EQ(frames[1].opcode, OPCODE_CLOSE);
}

// A close from the server makes recv_json return nothing instead of throwing. The client's answer
// is an empty close frame and does not repeat the server's code.
TEST(EventSubWebSocket, AnswersTheServersCloseAndGivesNothing) {
  auto logs = run(
      [](FakeTlsConnection& c) {
        c.accept_websocket();
        // The two bytes are the close code, high byte first: 3 * 256 + 232 = 1000, a normal end.
        c.send_frame(OPCODE_CLOSE, std::string("\x03\xe8", 2));
        c.read_frame();
        c.close();
      },
      [](const std::string& url, const platform::TlsOptions& tls) {
        EventSubWebSocket ws(url, 5.0, tls);
        EXPECT_EQ(ws.recv_json(), std::nullopt);
        ws.close();  // after the server has gone: no failure
      });
  ASSERT_GE(logs[0].frames.size(), 1u);
  EXPECT_EQ(logs[0].frames[0].opcode, OPCODE_CLOSE);
  EXPECT_TRUE(logs[0].frames[0].masked);
  EXPECT_EQ(logs[0].frames[0].payload, "");
}

TEST(EventSubWebSocket, ReadsAFrameThatArrivedWithTheHandshake) {
  const std::string welcome = R"({"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":"s1"}}})";
  run(
      [&](FakeTlsConnection& c) {
        // Handshake answer and two frames leave in one send, so the client may read frame bytes
        // together with the headers. Those bytes have to be kept for the first recv_json, or the
        // welcome message would be lost.
        c.send(handshake_response(c.read_handshake()) + encode_frame(OPCODE_TEXT, welcome) +
               encode_frame(OPCODE_TEXT, R"({"b":2})"));
        c.read_frame();
      },
      [&](const std::string& url, const platform::TlsOptions& tls) {
        EventSubWebSocket ws(url, 5.0, tls);
        EXPECT_EQ(ws.recv_json(), nlohmann::json::parse(welcome));
        EXPECT_EQ(ws.recv_json(), nlohmann::json({{"b", 2}}));
      });
}

// A message that is bad text or bad JSON fails its own read but leaves the connection usable: the
// second bad message is still received after the first.
TEST(EventSubWebSocket, JoinsFragmentsAndRefusesBadText) {
  run(
      [](FakeTlsConnection& c) {
        c.accept_websocket();
        // The parts join to {"a":[1,2]}. The ping between them is answered at once and must not
        // disturb the text collected so far.
        c.send(encode_frame(OPCODE_TEXT, R"({"a":)", false) + encode_frame(OPCODE_PING, "p") +
               encode_frame(0, "[1,", false) + encode_frame(0, "2]}", true));
        c.read_frame();  // pong
        c.send_frame(OPCODE_TEXT, "not json");
        c.send_frame(OPCODE_TEXT, "\xff\xfe");
        c.read_frame();
      },
      [](const std::string& url, const platform::TlsOptions& tls) {
        EventSubWebSocket ws(url, 5.0, tls);
        EXPECT_EQ(ws.recv_json(), nlohmann::json::parse(R"({"a":[1,2]})"));
        EXPECT_EQ(error_text([&] { ws.recv_json(); }), "EventSub WebSocket message is not valid JSON.");
        EXPECT_EQ(error_text([&] { ws.recv_text(); }), "WebSocket text message is not valid UTF-8.");
      });
}

// Once a message is begun without its final flag, the next data frame must be a continuation, and
// a continuation needs such a beginning. This also holds while a binary message is being skipped,
// as in the last row.
TEST(EventSubWebSocket, AFrameOutOfFragmentSequenceFailsTheConnectionWith1002) {
  struct Case {
    const char* name;
    std::string frames;
  };
  const Case cases[] = {
      {"a new text inside an unfinished one",
       encode_frame(OPCODE_TEXT, R"({"a":)", false) + encode_frame(OPCODE_TEXT, R"({"b":2})")},
      {"a binary frame inside an unfinished text", encode_frame(OPCODE_TEXT, R"({"a":)", false) + encode_frame(2, "x")},
      {"a continuation of nothing", encode_frame(0, R"({"b":2})")},
      {"a text inside a skipped binary message", encode_frame(2, "x", false) + encode_frame(OPCODE_TEXT, "{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = run(
        [&](FakeTlsConnection& conn) {
          conn.accept_websocket();
          conn.send(c.frames);
          // One frame is read, the close that the client sends by itself on the error. Leaving the
          // scope afterwards must not send a second one.
          conn.read_frame();
          conn.wait_client_close();
        },
        [](const std::string& url, const platform::TlsOptions& tls) {
          EventSubWebSocket ws(url, 5.0, tls);
          EXPECT_THROW(ws.recv_text(), EventSubMalformedMessage);
        });
    ASSERT_EQ(logs[0].frames.size(), 1u);  // the close, and nothing after it
    EXPECT_EQ(logs[0].frames[0].opcode, OPCODE_CLOSE);
    EXPECT_TRUE(logs[0].frames[0].masked);
    // Close code 1002, protocol error: 3 * 256 + 234.
    EXPECT_EQ(logs[0].frames[0].payload, std::string("\x03\xea", 2));
  }

  // A fragmented binary message is skipped whole, with a ping between its parts.
  run(
      [](FakeTlsConnection& c) {
        c.accept_websocket();
        // The text comes after the final "c" part. If the skipping ended too early, a leftover
        // continuation would count as out of sequence and fail the read.
        c.send(encode_frame(2, "a", false) + encode_frame(OPCODE_PING, "p") + encode_frame(0, "b", false) +
               encode_frame(0, "c") + encode_frame(OPCODE_TEXT, R"({"n":1})"));
        c.read_frame();
        c.read_frame();
      },
      [](const std::string& url, const platform::TlsOptions& tls) {
        EventSubWebSocket ws(url, 5.0, tls);
        EXPECT_EQ(ws.recv_json(), nlohmann::json({{"n", 1}}));
      });
}

// Giving up halfway through a message must keep the parts already read, so a later call can finish
// it.
TEST(EventSubWebSocket, AWaitThatGivesUpConsumesNothing) {
  run(
      [](FakeTlsConnection& c) {
        c.accept_websocket();
        c.send_frame(OPCODE_TEXT, R"({"a":)", false);
        // Holds the second part back until the client's pong arrives, which is sent after the
        // first wait has ended. Without this the whole message could come in before the third
        // question.
        c.read_frame();  // the client's ping answer below tells the first part was read
        c.send_frame(0, "1}");
        c.read_frame();
      },
      [](const std::string& url, const platform::TlsOptions& tls) {
        EventSubWebSocket ws(url, 5.0, tls);
        int asked = 0;
        WebSocketWait wait;
        wait.every_seconds = 0.05;
        wait.give_up = [&] { return ++asked >= 3; };
        std::string text;
        // The first part arrives, then the wait for the rest gives up at the third question.
        EXPECT_EQ(ws.receive_text(text, 5.0, wait), WebSocketReceipt::gave_up);
        EXPECT_EQ(asked, 3);
        ws.send_control_frame(OPCODE_PONG, "");
        // Starts the second wait afresh with a callback that does not give up. The text must
        // contain the part from the first call: {"a": and 1} make {"a":1}.
        asked = 0;
        wait.give_up = [&] { return false; };
        EXPECT_EQ(ws.receive_text(text, 5.0, wait), WebSocketReceipt::message);
        EXPECT_EQ(text, R"({"a":1})");
        // With nothing coming, the time-out is still a time-out.
        try {
          // The 0.12 seconds span more than two question intervals of 0.05. Asking in between must
          // neither restart the time-out nor turn it into a give-up.
          ws.receive_text(text, 0.12, wait);
          ADD_FAILURE() << "read";
        } catch (const platform::NetworkError& e) {
          EXPECT_TRUE(e.is_timeout()) << e.what();
        }
      });
}

TEST(EventSubWebSocket, FailsWhenTheServerStopsMidFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_notify;
  };
  // The short frame has 2 header bytes, so its first 5 bytes end after "012". For 300 bytes of
  // payload the header is 4 bytes long, and 3 bytes stop inside the length. An end between frames
  // without a WebSocket close frame gives the same error.
  const Case cases[] = {
      {"inside the payload", encode_frame(OPCODE_TEXT, "0123456789").substr(0, 5), true},
      {"inside the payload, TCP only", encode_frame(OPCODE_TEXT, "0123456789").substr(0, 5), false},
      {"inside the extended length", encode_frame(OPCODE_TEXT, std::string(300, 'a')).substr(0, 3), true},
      {"between frames", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(
        [&](FakeTlsConnection& conn) {
          conn.accept_websocket();
          if (!c.bytes.empty()) conn.send(c.bytes);
          // close() ends TLS with its closing message, close_abruptly() drops the connection
          // without it; the client must report both alike.
          c.close_notify ? conn.close() : conn.close_abruptly();
          conn.wait_client_close();
        },
        [](const std::string& url, const platform::TlsOptions& tls) {
          EventSubWebSocket ws(url, 5.0, tls);
          EXPECT_EQ(error_text([&] { ws.recv_text(); }), WEBSOCKET_CLOSED_MID_FRAME);
        });
  }
}

TEST(EventSubWebSocket, RefusesFramesOverTheSizeLimitWithoutReadingThem) {
  // Builds a header alone: 0x81 is a final text frame and 127 announces the 64-bit length, which
  // the loop appends from the highest byte to the lowest.
  auto header = [](std::uint64_t length) {
    std::string h = {static_cast<char>(0x81), static_cast<char>(127)};
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xFF));
    return h;
  };
  // One byte over the limit checks the border itself; 2^62 checks that a huge length is refused
  // before any memory is set aside for it.
  for (std::uint64_t length : {MAX_WEBSOCKET_FRAME_BYTES + 1, std::uint64_t{1} << 62}) {
    SCOPED_TRACE(length);
    run(
        [&](FakeTlsConnection& c) {
          c.accept_websocket();
          // No payload follows. A client that tried to read it would wait here and end in a
          // time-out instead of the size error.
          c.send(header(length));
          c.wait_client_close();
        },
        [&](const std::string& url, const platform::TlsOptions& tls) {
          EventSubWebSocket ws(url, 5.0, tls);
          try {
            ws.recv_text();
            ADD_FAILURE() << "read";
          } catch (const EventSubWebSocketError& e) {
            EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos) << e.what();
          }
        });
  }
}

TEST(EventSubWebSocket, ReadTimeOutIsATimeOutAndKeepsForLaterReads) {
  run(
      [](FakeTlsConnection& c) {
        c.accept_websocket();
        // The server stays connected but silent, so the reads end through their time limit and not
        // because the connection was closed.
        c.wait_client_close();
      },
      [](const std::string& url, const platform::TlsOptions& tls) {
        EventSubWebSocket ws(url, 5.0, tls);
        // The read without a value must time out as well, so a limit stays in force when none is
        // passed. Zero also ends in a time-out and does not mean waiting without end. The reads
        // share one connection, which has to survive each time-out.
        for (auto timeout : {std::optional<double>(0.1), std::optional<double>(), std::optional<double>(0.0)}) {
          try {
            ws.recv_text(timeout);
            ADD_FAILURE() << "read";
          } catch (const platform::NetworkError& e) {
            EXPECT_TRUE(e.is_timeout()) << e.what();
          }
        }
      });
}

}  // namespace
}  // namespace corvane::twitch
