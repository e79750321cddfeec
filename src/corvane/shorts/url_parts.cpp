#include "corvane/shorts/url_parts.h"

namespace corvane::shorts {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts parts;
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  parts.scheme = lower_ascii(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (std::size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    parts.port = std::string(authority.substr(port_colon + 1));
    for (char c : parts.port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (parts.port.empty() || parts.port.size() > 5 || std::stoul(parts.port) > 65535) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
  }
  parts.host = lower_ascii(host);
  std::size_t query = tail.find_first_of("?#");
  parts.path = std::string(tail.substr(0, query));
  if (query != std::string_view::npos) {
    parts.has_query = tail[query] == '?';
    parts.has_fragment = tail.find('#') != std::string_view::npos;
  }
  return parts;
}

}  // namespace corvane::shorts
