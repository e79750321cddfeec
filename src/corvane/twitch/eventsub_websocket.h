#pragma once
// A minimal WebSocket client (RFC 6455) over TLS, enough to receive EventSub
// messages: the upgrade handshake, frame reading, answers to the server's pings and
// close, and closing. It sends no data frames; everything it sends is a masked
// control frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/tls_stream.h"

namespace corvane::twitch {

inline constexpr const char* WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr const char* WEBSOCKET_USER_AGENT = "corvane/0.1";

inline constexpr int OPCODE_TEXT = 1;
inline constexpr int OPCODE_CLOSE = 8;
inline constexpr int OPCODE_PING = 9;
inline constexpr int OPCODE_PONG = 10;

// The failure of a server that closes in the middle of a frame; the listener
// recognises it by this text.
inline constexpr const char* WEBSOCKET_CLOSED_MID_FRAME = "WebSocket closed while reading a frame.";

// A received frame whose announced payload is longer than this is refused before
// anything is allocated for it.
inline constexpr std::uint64_t MAX_WEBSOCKET_FRAME_BYTES = 16u * 1024u * 1024u;

// Run-time failures of the WebSocket layer (refused handshake, bad accept key,
// oversized headers or frames, a connection closed mid-frame). Network and time-out
// failures arrive as platform::NetworkError instead.
class EventSubWebSocketError : public Error {
 public:
  using Error::Error;
};

// A message that cannot be read as one (a frame or message over the size limit, a
// text that is not UTF-8 or not JSON). The stream is no longer trusted after one.
class EventSubMalformedMessage : public EventSubWebSocketError {
 public:
  using EventSubWebSocketError::EventSubWebSocketError;
};

struct WebSocketFrame {
  int opcode = 0;
  std::string payload;
  bool fin = true;
};

// The parts of a wss:// address that the client uses.
struct WebSocketUrl {
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 443;
  std::string target;  // path (else "/") plus "?" and the query when there is one
};

// Throws ValueError for a scheme other than wss or a missing host.
WebSocketUrl parse_websocket_url(const std::string& url);

// Base64 of the SHA-1 of the key followed by the WebSocket GUID.
std::string websocket_accept_value(std::string_view key);

class EventSubWebSocket {
 public:
  // Connects and completes the upgrade handshake. `timeout_seconds` bounds each
  // connecting step and stays the read time-out until a receive sets another.
  explicit EventSubWebSocket(const std::string& url, double timeout_seconds = 20.0,
                             const platform::TlsOptions& tls = {});
  ~EventSubWebSocket();
  EventSubWebSocket(const EventSubWebSocket&) = delete;
  EventSubWebSocket& operator=(const EventSubWebSocket&) = delete;

  // The next text message decoded as JSON, or nothing when the server closed the
  // connection. A text that is not JSON throws ValueError.
  std::optional<nlohmann::json> recv_json(std::optional<double> timeout_seconds = std::nullopt);

  // The next text message; pings are answered, a close is answered and gives
  // nothing, every other frame is skipped. A message sent in fragments comes back
  // joined. A given time-out stays for later reads.
  std::optional<std::string> recv_text(std::optional<double> timeout_seconds = std::nullopt);

  // True when the server has already sent more than was read (the next message
  // may still be arriving in part).
  bool more_received() const { return pending_pos_ < pending_.size() || stream_.readable_now(); }

  // The next frame as it came (payload unmasked).
  WebSocketFrame read_frame();

  // One final, masked frame with the given opcode, sent in one write.
  void send_control_frame(int opcode, std::string_view payload);

  // Sends a close frame (ignoring network failures) and closes the connection.
  void close() noexcept;

 private:
  void read_exact(char* out, std::size_t size);

  platform::TlsStream stream_;
  std::string pending_;  // bytes already read past what was consumed
  std::size_t pending_pos_ = 0;
};

}  // namespace corvane::twitch
