#pragma once
// Shared by the two halves of the loopback server (accepting and serving).

namespace corvane::platform {

inline bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace corvane::platform
