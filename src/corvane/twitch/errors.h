#pragma once
// The error classes of the Twitch connection.
#include <string>
#include <utility>

#include "corvane/platform/error.h"

namespace corvane::twitch {

// A Helix request that got an error answer or no answer, and every refusal of the
// clip operations.
class TwitchError : public Error {
 public:
  using Error::Error;
};

// A failure of the device-code authorization, the refresh or the validation that
// came from the OAuth service or the network.
class AuthError : public Error {
 public:
  using Error::Error;
};

// A reply body that is not JSON. Its text names only the position, never the body,
// which may hold a token.
class JsonReplyError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The subscription endpoint answered with an error status. `detail` is the error
// body as text (undecodable bytes replaced).
class EventSubRequestError : public Error {
 public:
  EventSubRequestError(int status_code, std::string detail)
      : Error("Twitch EventSub HTTP " + std::to_string(status_code) + ": " + detail),
        status_code_(status_code),
        detail_(std::move(detail)) {}
  int status_code() const { return status_code_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_code_;
  std::string detail_;
};

}  // namespace corvane::twitch
