/*
 * Speaks the client side of the WebSocket protocol over a TLS stream. The constructor checks the
 * address, connects and performs the HTTP upgrade; bytes read past the reply headers are kept in
 * `pending_`, and frame reads drain that buffer before the socket. receive_text is the central
 * loop: it waits for data, reads a frame, joins fragments, answers pings and closes, and returns
 * on a whole text message, a close or a caller's wish to stop. Fragment state lives in the object,
 * so a message may span several calls. Malformed input surfaces as EventSubMalformedMessage, and
 * outgoing frames share one masked writer.
 */
#include "corvane/twitch/eventsub_websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "corvane/platform/random.h"
#include "corvane/store/json.h"

namespace corvane::twitch {
namespace {

constexpr std::size_t kHandshakeReadSize = 4096;
// Bounds the memory a peer can claim by never ending its headers. The test follows each append, so
// the buffer can pass the limit by at most one chunk before the handshake is refused.
constexpr std::size_t kHandshakeMaxBytes = 65536;

// Base64 turns each started group of three bytes into four characters: 16 bytes give 24 and 20
// give 28. EVP_EncodeBlock also writes a final zero byte, which lands on the string's own
// terminator and is not counted in `n`.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Changes only A to Z, whatever the locale, and leaves bytes above 0x7F as they are.
std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return text;
}

// Header bytes are ISO-8859-1; error texts are UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A byte from 0x80 up becomes two: 0xE9 gives 0xC3 (0xC0 with the top two bits) and 0xA9
      // (0x80 with the low six).
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Accepts only well-formed UTF-8: truncated sequences, overlong forms, surrogates and values above
// 0x10FFFF are all refused. Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so starting at 0xC2 spares two-byte
    // sequences the range check below.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // `i + extra` is the index of the last continuation byte and must lie inside the text, or the
    // loop below would read past the end.
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone does not show: E0 80 80 decodes to 0, which is overlong, ED
    // A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool valid_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

// Splits the address by hand and throws ValueError for whatever it cannot accept, so nothing is
// connected on a bad address.
WebSocketUrl parse_websocket_url(const std::string& url) {
  std::size_t colon = url.find(':');
  std::string scheme;
  // A colon at position 0 or after a character not allowed in a scheme leaves `scheme` empty,
  // which the next test refuses. Past that test `colon` is a real position.
  if (colon != std::string::npos && colon > 0 &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), valid_scheme_char)) {
    scheme = ascii_lower(url.substr(0, colon));
  }
  if (scheme != "wss") throw ValueError("EventSub WebSocket URL must use wss://");
  // The target goes into the request line: control characters or blanks in the
  // address (which may come from a server's reconnect message) must not reach it.
  if (std::any_of(url.begin(), url.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) {
    throw ValueError("EventSub WebSocket URL contains blanks or control characters.");
  }
  std::string rest = url.substr(colon + 1);
  std::string netloc;
  // After the scheme, "//host:8443/ws?a=1#x" splits into the authority "host:8443" and the rest
  // "/ws?a=1#x"; the path is then "/ws" and the query "a=1". Without the two slashes the authority
  // stays empty and the host check throws.
  if (rest.rfind("//", 0) == 0) {
    std::size_t end = rest.find_first_of("/?#", 2);
    netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }
  // The fragment is dropped because it is never sent to a server. When there is no '#', substr
  // takes the whole text.
  std::string fragmentless = rest.substr(0, rest.find('#'));
  std::size_t question = fragmentless.find('?');
  std::string path = fragmentless.substr(0, question);
  std::string query = question == std::string::npos ? std::string() : fragmentless.substr(question + 1);

  // User information before the last '@' is discarded and does not reach the host.
  std::size_t at = netloc.rfind('@');
  std::string hostport = at == std::string::npos ? netloc : netloc.substr(at + 1);
  std::string host;
  std::string port_text;
  // An IPv6 address contains colons itself, so its port is looked for only after the closing
  // bracket. The host is kept without brackets; the constructor adds them again for the Host
  // header.
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string::npos) throw ValueError("EventSub WebSocket URL is missing a host.");
    host = hostport.substr(1, close - 1);
    std::string after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw ValueError("EventSub WebSocket URL has an invalid port.");
      port_text = after.substr(1);
    }
  } else {
    std::size_t pc = hostport.find(':');
    host = hostport.substr(0, pc);
    if (pc != std::string::npos) port_text = hostport.substr(pc + 1);
  }
  if (host.empty()) throw ValueError("EventSub WebSocket URL is missing a host.");

  WebSocketUrl out;
  out.host = ascii_lower(host);
  if (!port_text.empty()) {
    // The length and digit tests come first so that stoul can neither throw nor overflow. "99999"
    // passes both and fails on the range. With no port text, `out.port` keeps its default.
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port_text) > 65535) {
      throw ValueError("EventSub WebSocket URL has an invalid port.");
    }
    out.port = static_cast<std::uint16_t>(std::stoul(port_text));
  }
  // A request line needs a target, so an empty path becomes "/".
  out.target = path.empty() ? "/" : path;
  if (!query.empty()) out.target += "?" + query;
  return out;
}

// The value a server must return for `key`: the SHA-1 of the key text followed by the protocol's
// fixed GUID, in base64, 28 characters long. The key goes in as sent, not decoded to its 16 bytes.
std::string websocket_accept_value(std::string_view key) {
  std::string input(key);
  input += WEBSOCKET_GUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base64(digest, sizeof digest);
}

// The destructor does not run when a constructor throws, so the refusals below close the stream
// themselves.
EventSubWebSocket::EventSubWebSocket(const std::string& url, double timeout_seconds,
                                     const platform::TlsOptions& tls) {
  WebSocketUrl parsed = parse_websocket_url(url);
  stream_ = platform::TlsStream::connect(parsed.host, parsed.port, timeout_seconds, tls);

  unsigned char nonce[16];
  platform::secure_random_bytes(nonce, sizeof nonce);
  std::string key = base64(nonce, sizeof nonce);
  // The port is named only when it differs from 443, the default for this scheme.
  std::string host_header = parsed.host.find(':') != std::string::npos ? "[" + parsed.host + "]" : parsed.host;
  if (parsed.port != 443) host_header += fmt::format(":{}", parsed.port);
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "User-Agent: {}\r\n"
      "\r\n",
      parsed.target, host_header, key, WEBSOCKET_USER_AGENT);
  stream_.write_all(request);

  std::string data;
  std::size_t header_end = std::string::npos;
  char chunk[kHandshakeReadSize];
  // The end of the headers may be split over two reads, so the search covers everything received
  // so far, not just the new chunk.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    std::size_t n = stream_.read_some(chunk, sizeof chunk);
    // The peer closed before the headers ended; what did arrive is still checked below, and its
    // first line appears in the error.
    if (n == 0) break;
    data.append(chunk, n);
    if (data.size() > kHandshakeMaxBytes) {
      stream_.close();
      throw EventSubWebSocketError("WebSocket handshake response headers were too large.");
    }
  }
  std::string headers = header_end == std::string::npos ? data : data.substr(0, header_end);
  // The server may send its first frames together with the reply. Dropping these bytes would lose
  // them and leave later reads out of step with the frame boundaries.
  if (header_end != std::string::npos) pending_ = data.substr(header_end + 4);

  std::string first_line = headers.substr(0, headers.find("\r\n"));
  if (first_line.find(" 101 ") == std::string::npos) {
    stream_.close();
    throw EventSubWebSocketError("EventSub WebSocket handshake failed: " + latin1_to_utf8(first_line));
  }
  std::string expected = ascii_lower("sec-websocket-accept: " + websocket_accept_value(key));
  if (ascii_lower(headers).find(expected) == std::string::npos) {
    stream_.close();
    throw EventSubWebSocketError("EventSub WebSocket handshake returned an invalid accept key.");
  }
}

EventSubWebSocket::~EventSubWebSocket() { close(); }

// Fills `out` completely or throws. For 6 bytes with 2 pending, it copies the 2 and reads 4 from
// the socket. A used-up buffer is cleared with its position, which is how await_frame sees that
// nothing is waiting.
void EventSubWebSocket::read_exact(char* out, std::size_t size) {
  std::size_t have = std::min(size, pending_.size() - pending_pos_);
  if (have > 0) {
    std::memcpy(out, pending_.data() + pending_pos_, have);
    pending_pos_ += have;
    if (pending_pos_ == pending_.size()) {
      pending_.clear();
      pending_pos_ = 0;
    }
  }
  while (have < size) {
    // Once the end of the stream has been seen, the socket is not read again; the end counts as a
    // close in the middle of a frame.
    std::size_t n = peer_gone_ ? 0 : stream_.read_some(out + have, size - have);
    if (n == 0) throw EventSubWebSocketError(WEBSOCKET_CLOSED_MID_FRAME);
    have += n;
  }
}

bool EventSubWebSocket::await_frame(std::optional<double> timeout_seconds, const WebSocketWait& wait) {
  // Bytes on the socket may be no message at all (TLS housekeeping, a record still
  // arriving), so only bytes already read count; the rest is read in slices. What
  // has arrived is taken before `give_up` is asked, so two connections waited on
  // in turn both make progress.
  if (!wait.give_up || peer_gone_ || pending_pos_ < pending_.size()) return true;
  // The slices below change the stream's time-out, so the old value is put back before the frame
  // itself is read or a time-out leaves this method.
  const std::optional<double> saved = stream_.timeout();
  // Without a time-out, `left` is infinite and remains so after each subtraction, so only data, a
  // failure or `give_up` ends the wait.
  double left = timeout_seconds ? std::max(0.0, *timeout_seconds) : std::numeric_limits<double>::infinity();
  // A floor of one millisecond keeps a zero or negative interval from turning the wait into a busy
  // loop.
  const double every = std::max(0.001, wait.every_seconds);
  for (bool first = true;; first = false) {
    // The first slice only polls and is not charged to the time-out. With 1.25 seconds and an
    // interval of 0.5, the slices are 0, 0.5, 0.5 and 0.25, and the last one throws.
    const double slice = first ? 0.0 : std::min(left, every);
    stream_.set_timeout(slice);
    char chunk[4096];
    std::size_t n = 0;
    try {
      n = stream_.read_some(chunk, sizeof chunk);
    } catch (const platform::NetworkError& e) {
      stream_.set_timeout(saved);
      if (!e.is_timeout()) throw;
      if (!first) {
        // Only the last slice's time-out is the read's time-out.
        if (slice >= left) throw;
        left -= slice;
      }
      if (wait.give_up()) return false;
      continue;
    }
    stream_.set_timeout(saved);
    if (n == 0) {
      // Returning true sends the caller on to read_frame, where read_exact reports the closed
      // connection.
      peer_gone_ = true;
    } else {
      // Overwriting is possible because this point is reached only with no unread bytes in the
      // buffer.
      pending_.assign(chunk, n);
      pending_pos_ = 0;
    }
    return true;
  }
}

// Never returns normally, and receive_text relies on that. The peer gets a close frame with the
// status code, high byte first; then the socket and the fragment state are dropped, and the
// exception leaves.
void EventSubWebSocket::fail_protocol(const std::string& what) {
  const char code[2] = {static_cast<char>((CLOSE_PROTOCOL_ERROR >> 8) & 0xFF),
                        static_cast<char>(CLOSE_PROTOCOL_ERROR & 0xFF)};
  try {
    send_control_frame(OPCODE_CLOSE, std::string_view(code, 2));
  } catch (const std::exception&) {
    // The connection is failed either way.
  }
  stream_.close();
  fragments_.reset();
  skipping_fragments_ = false;
  throw EventSubMalformedMessage(what);
}

WebSocketFrame EventSubWebSocket::read_frame() {
  unsigned char head[2];
  read_exact(reinterpret_cast<char*>(head), 2);
  WebSocketFrame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0F;
  bool masked = (head[1] & 0x80) != 0;
  std::uint64_t length = head[1] & 0x7F;
  // Lengths up to 125 fit in the seven bits. 126 announces two more bytes and 127 eight, high byte
  // first: 0x01 0x00 reads as 256.
  if (length >= 126) {
    unsigned char ext[8];
    std::size_t width = length == 126 ? 2 : 8;
    read_exact(reinterpret_cast<char*>(ext), width);
    length = 0;
    for (std::size_t i = 0; i < width; ++i) length = (length << 8) | ext[i];
  }
  // Checked before the payload is allocated, since the peer chooses the length and can claim up to
  // 64 bits.
  if (length > MAX_WEBSOCKET_FRAME_BYTES) {
    // The rest of the stream cannot be framed any more.
    stream_.close();
    throw EventSubMalformedMessage(
        fmt::format("WebSocket frame of {} bytes exceeds the limit of {} bytes.", length, MAX_WEBSOCKET_FRAME_BYTES));
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (masked) read_exact(reinterpret_cast<char*>(mask), 4);
  frame.payload.resize(static_cast<std::size_t>(length));
  if (length > 0) read_exact(frame.payload.data(), frame.payload.size());
  // The mask repeats every four bytes, and applying XOR again restores the payload. Unmasked
  // frames are taken as they are.
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(static_cast<unsigned char>(frame.payload[i]) ^ mask[i % 4]);
    }
  }
  return frame;
}

// An empty result means that the peer closed in an orderly way. Time-outs, broken connections and
// malformed messages arrive as exceptions.
std::optional<std::string> EventSubWebSocket::recv_text(std::optional<double> timeout_seconds) {
  std::string text;
  if (receive_text(text, timeout_seconds, {}) == WebSocketReceipt::closed) return std::nullopt;
  return text;
}

WebSocketReceipt EventSubWebSocket::receive_text(std::string& text, std::optional<double> timeout_seconds,
                                                 const WebSocketWait& wait) {
  // With no value given, the stream keeps the time-out it already had.
  if (timeout_seconds) stream_.set_timeout(*timeout_seconds);
  for (;;) {
    // Each frame gets the full time-out again, so pings or fragments can stretch a call beyond it.
    // Giving up between two fragments loses nothing, because the next call goes on with the stored
    // ones.
    if (!await_frame(timeout_seconds, wait)) return WebSocketReceipt::gave_up;
    WebSocketFrame frame = read_frame();
    // Opcodes below close carry data, and 0 continues the message before it; from close upward
    // they are control frames.
    const bool data = frame.opcode < OPCODE_CLOSE;
    if (data && frame.opcode != 0 && (fragments_ || skipping_fragments_)) {
      // Taking the new message would silently drop the unfinished one.
      fail_protocol("WebSocket data frame arrived inside an unfinished fragmented message.");
    }
    if (frame.opcode == 0 && !fragments_ && !skipping_fragments_) {
      fail_protocol("WebSocket continuation frame arrived without a message to continue.");
    }
    if (frame.opcode == OPCODE_TEXT || (frame.opcode == 0 && fragments_)) {
      if (frame.opcode == OPCODE_TEXT) {
        fragments_ = std::move(frame.payload);
      } else {
        // read_frame limits a single frame only; without this sum, many small fragments could grow
        // a message without bound.
        if (fragments_->size() + frame.payload.size() > MAX_WEBSOCKET_FRAME_BYTES) {
          stream_.close();
          fragments_.reset();
          throw EventSubMalformedMessage(
              fmt::format("WebSocket message exceeds the limit of {} bytes.", MAX_WEBSOCKET_FRAME_BYTES));
        }
        *fragments_ += frame.payload;
      }
      // Control frames may arrive between fragments. They are handled further down and do not
      // touch `fragments_`, so the message continues afterwards.
      if (!frame.fin) continue;
      text = std::move(*fragments_);
      fragments_.reset();
      // Checked on the joined text because a character may be split between two fragments. Framing
      // is still intact here, so the connection stays open.
      if (!valid_utf8(text)) throw EventSubMalformedMessage("WebSocket text message is not valid UTF-8.");
      return WebSocketReceipt::message;
    }
    if (data) {
      // Binary and unknown data messages are skipped, with their continuations.
      skipping_fragments_ = !frame.fin;
      continue;
    }
    if (frame.opcode == OPCODE_CLOSE) {
      // The connection is ending either way; a peer that already went away must not
      // turn the orderly close into a socket failure.
      try {
        send_control_frame(OPCODE_CLOSE, "");
      } catch (const platform::NetworkError&) {
      }
      return WebSocketReceipt::closed;
    }
    // A pong must carry the ping's payload back unchanged.
    if (frame.opcode == OPCODE_PING) send_control_frame(OPCODE_PONG, frame.payload);
    // Pongs and unknown control opcodes are skipped.
  }
}

// Bad JSON raises the same exception type as bad framing, so a caller can treat both alike.
nlohmann::json eventsub_message_json(const std::string& text) {
  std::optional<nlohmann::json> value = store::try_json_loads(text);
  if (!value) throw EventSubMalformedMessage("EventSub WebSocket message is not valid JSON.");
  return std::move(*value);
}

std::optional<nlohmann::json> EventSubWebSocket::recv_json(std::optional<double> timeout_seconds) {
  std::optional<std::string> text = recv_text(timeout_seconds);
  if (!text) return std::nullopt;
  return eventsub_message_json(*text);
}

// Builds the whole frame first and writes it in one call. A client must mask what it sends, so the
// second byte has its top bit set: a two-byte payload gives 0x82, four mask bytes and two masked
// bytes, eight in all.
void EventSubWebSocket::send_control_frame(int opcode, std::string_view payload) {
  std::string frame;
  // 14 is the largest header: two bytes, eight of extended length and four of mask.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  unsigned char mask[4];
  // The protocol asks for a fresh, unpredictable mask for every frame.
  platform::secure_random_bytes(mask, sizeof mask);
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]));
  }
  stream_.write_all(frame);
}

// The first test makes repeated calls harmless, which matters because the destructor calls this
// too. Failures to send are swallowed: an exception leaving a noexcept function would end the
// program.
void EventSubWebSocket::close() noexcept {
  if (!stream_.is_open()) return;
  try {
    send_control_frame(OPCODE_CLOSE, "");
  } catch (const std::exception&) {
    // Closing goes ahead whatever the peer's state.
  }
  stream_.close();
}

}  // namespace corvane::twitch
