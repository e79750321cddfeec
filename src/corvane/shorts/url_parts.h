#pragma once
// A strict splitter of absolute addresses for the publishing rules that look at
// an address's scheme, host, port, user info, query or fragment.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shorts {

struct UrlParts {
  std::string scheme;  // lower-cased
  bool has_userinfo = false;
  std::string host;  // lower-cased, without the port
  std::string port;  // digits, or empty when none was written
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

// Nothing when the address has no "scheme://", or its host or port is malformed.
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace corvane::shorts
