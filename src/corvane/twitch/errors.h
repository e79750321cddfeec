#pragma once
// The error classes of the Twitch connection.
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

}  // namespace corvane::twitch
