#pragma once
// A minimal WebSocket client (RFC 6455) over TLS, enough to receive EventSub
// messages: the upgrade handshake, frame reading, answers to the server's pings and
// close, and closing. It sends no data frames; everything it sends is a masked
// control frame.
#include <cstddef>
#include <cstdint>
#include <functional>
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

// The close code sent when the server breaks the framing rules (RFC 6455 7.4.1).
inline constexpr int CLOSE_PROTOCOL_ERROR = 1002;

// Run-time failures of the WebSocket layer (refused handshake, bad accept key,
// oversized headers or frames, a connection closed mid-frame). Network and time-out
// failures arrive as platform::NetworkError instead.
class EventSubWebSocketError : public Error {
 public:
  using Error::Error;
};

// A message that cannot be read as one (a frame or message over the size limit, a
// text that is not UTF-8 or not JSON, fragments out of order). The stream is no
// longer trusted after one.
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

// A text message decoded as JSON by the store's reader (so a message reads exactly
// as its stored raw copy will); EventSubMalformedMessage when it is not JSON.
nlohmann::json eventsub_message_json(const std::string& text);

// How waiting for the next message may be cut short: while no frame is arriving,
// `give_up` is asked first and then at least every `every_seconds`; when it answers
// true the wait ends without consuming anything. It may also throw (a stop
// request) to end the wait.
struct WebSocketWait {
  double every_seconds = 1.0;
  std::function<bool()> give_up;
};

enum class WebSocketReceipt { message, closed, gave_up };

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
  // connection. A text that is not JSON throws EventSubMalformedMessage.
  std::optional<nlohmann::json> recv_json(std::optional<double> timeout_seconds = std::nullopt);

  // The next text message; pings are answered, a close is answered and gives
  // nothing, every other frame is skipped. A message sent in fragments comes back
  // joined; a data frame that breaks the fragment sequence (a new message before
  // the last one ended, a continuation of nothing) fails the connection with close
  // code 1002 and EventSubMalformedMessage. A given time-out stays for later reads.
  std::optional<std::string> recv_text(std::optional<double> timeout_seconds = std::nullopt);

  // As recv_text, with the wait for each frame cut short as `wait` says: `text`
  // holds the message when the receipt is `message`. A message half received when
  // the wait gives up is kept for the next call.
  WebSocketReceipt receive_text(std::string& text, std::optional<double> timeout_seconds, const WebSocketWait& wait);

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
  // True once a frame has begun to arrive (or the server has gone); false when the
  // wait gave up first.
  bool await_frame(std::optional<double> timeout_seconds, const WebSocketWait& wait);
  [[noreturn]] void fail_protocol(const std::string& what);

  platform::TlsStream stream_;
  std::string pending_;  // bytes already read past what was consumed
  std::size_t pending_pos_ = 0;
  bool peer_gone_ = false;                // a read found the end of the stream
  std::optional<std::string> fragments_;  // a text message still waiting for its last fragment
  bool skipping_fragments_ = false;       // inside a fragmented message of another kind
};

}  // namespace corvane::twitch
