// The TikTok authorization backend and the chunked Direct Post upload.
#include <array>
#include <cstdlib>
#include <fstream>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/publish_clients.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"

namespace corvane::shorts {
namespace {

constexpr double kApiTimeout = 60;
constexpr double kChunkTimeout = 300;
constexpr std::string_view kApprovedPath = "/api/tiktok";

constexpr std::array<std::string_view, 9> kBrokerEndpoints = {
    "config", "oauth/exchange", "disconnect", "account", "creator-info",
    "publish/init", "publish/status", "video/query", "video/list",
};

struct UrlParts {
  std::string scheme;
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;  // lower-cased, without the port
  std::string port;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits an absolute address; nothing when it has no "scheme://" or its
// authority is malformed.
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
    parts.has_query = tail.find('?') != std::string_view::npos;
    parts.has_fragment = tail.find('#') != std::string_view::npos;
  }
  return parts;
}

// The approved host is the built-in default's, never that of any override.
std::string approved_broker_host() {
  for (const auto& entry : platform::endpoint_table()) {
    if (std::string_view(entry.name) == platform::endpoints::TIKTOK_BROKER) {
      auto parts = split_url(entry.default_url);
      if (parts) return parts->host;
    }
  }
  throw corvane::Error("The TikTok broker endpoint has no built-in default.");
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool is_approved_broker_url(const std::string& url) {
  auto parts = split_url(url);
  if (!parts) return false;
  return parts->scheme == "https" && !parts->has_userinfo && parts->host == approved_broker_host() &&
         !parts->has_query && !parts->has_fragment && strip_trailing_slashes(parts->path) == kApprovedPath;
}

nlohmann::json broker_call(store::Db& db, platform::HttpTransport& transport, std::string_view endpoint,
                           const nlohmann::json& body, const std::optional<std::string>& token) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = tiktok_broker_base_url(db) + "/" + std::string(endpoint);
  platform::set_json_body(request, body.is_null() ? nlohmann::json::object() : body,
                          "application/json; charset=UTF-8");
  request.headers.add("Accept", "application/json");
  request.headers.add("User-Agent", std::string(TIKTOK_USER_AGENT));
  if (token) request.headers.add("Authorization", "Bearer " + *token);
  request.timeout_seconds = kApiTimeout;
  const std::string* raw_body = &request.body;
  BytesAnswer answer = request_bytes(transport, "POST", request.url, &request.headers, raw_body, kApiTimeout);
  nlohmann::json data = decode_json(answer.body);
  auto error = data.find("error");
  if (error != data.end() && error->is_object()) {
    std::string code;
    if (auto code_it = error->find("code"); code_it != error->end() && !code_it->is_null()) {
      code = code_it->is_string() ? code_it->get<std::string>() : code_it->dump();
    }
    if (!code.empty() && code != "ok") {
      std::string message = "unknown error";
      if (auto message_it = error->find("message");
          message_it != error->end() && message_it->is_string() && !message_it->get_ref<const std::string&>().empty()) {
        message = message_it->get<std::string>();
      }
      throw PublishError("TikTok broker error " + code + ": " + message);
    }
  }
  return data;
}

void check_endpoint(std::string_view endpoint) {
  if (!is_tiktok_broker_endpoint(endpoint)) {
    throw PublishBlocked("Unsupported TikTok broker endpoint: " + std::string(endpoint));
  }
}

}  // namespace

std::string tiktok_broker_base_url(store::Db& db) {
  std::optional<std::string> configured;
  if (const char* env = std::getenv("TIKTOK_BROKER_URL"); env != nullptr && *env != '\0') {
    configured = std::string(env);
  } else if (auto setting = store::get_setting(db, "TIKTOK_BROKER_URL"); setting && !setting->empty()) {
    configured = *setting;
  }
  if (!configured) {
    // The endpoints table: the built-in default, or the developers' own
    // CORVANE_ENDPOINT_TIKTOK_BROKER that aims the client at a local fake.
    return strip_trailing_slashes(platform::endpoint(platform::endpoints::TIKTOK_BROKER));
  }
  std::string url = strip_trailing_slashes(std::string(platform::strip(*configured)));
  if (!is_approved_broker_url(url)) throw PublishBlocked("TikTok broker URL is not the approved HTTPS endpoint.");
  return url;
}

bool is_tiktok_broker_endpoint(std::string_view endpoint) {
  for (std::string_view known : kBrokerEndpoints) {
    if (known == endpoint) return true;
  }
  return false;
}

nlohmann::json tiktok_broker_public_request(store::Db& db, platform::HttpTransport& transport,
                                            std::string_view endpoint, const nlohmann::json& body) {
  check_endpoint(endpoint);
  return broker_call(db, transport, endpoint, body, std::nullopt);
}

nlohmann::json tiktok_broker_request(store::Db& db, platform::HttpTransport& transport, std::string_view endpoint,
                                     const nlohmann::json& body, const std::optional<std::string>& connection_token) {
  check_endpoint(endpoint);
  std::string token = connection_token && !connection_token->empty() ? *connection_token : tiktok_access_token(db);
  return broker_call(db, transport, endpoint, body, token);
}

std::string tiktok_access_token(store::Db& db) {
  std::optional<std::string> token;
  try {
    token = store::load_tiktok_connection_token(db);
  } catch (const store::SecretStoreError& error) {
    throw PublishBlocked(error.what());
  }
  if (!token || token->empty()) {
    register_publish_missing(db, "tiktok_publish_credentials", "TikTok broker connection is not configured.",
                             "Reconnect TikTok Login Kit before retrying.");
    throw PublishBlocked("TikTok broker connection is not configured.");
  }
  return *token;
}

std::uint64_t choose_tiktok_chunk_size(std::uint64_t file_size) {
  if (file_size <= TIKTOK_SINGLE_CHUNK_LIMIT) return file_size == 0 ? 1 : file_size;
  return TIKTOK_CHUNK_SIZE;
}

void upload_tiktok_chunks(platform::HttpTransport& transport, const std::string& upload_url,
                          const std::filesystem::path& file_path, std::uint64_t chunk_size) {
  if (chunk_size == 0) throw ValueError("TikTok chunk size must be positive.");
  std::error_code size_error;
  const std::uint64_t total = std::filesystem::file_size(file_path, size_error);
  if (size_error) throw PublishError("Rendered video file is not readable: " + file_path.string());
  std::uint64_t sent = 0;
  while (sent < total) {
    // The file may shrink while it is sent: measure what is there before each piece.
    std::error_code now_error;
    const std::uint64_t available = std::filesystem::file_size(file_path, now_error);
    if (now_error || available <= sent) break;
    const std::uint64_t piece = std::min({chunk_size, total - sent, available - sent});
    platform::HttpHeaders headers{{"Content-Type", "video/mp4"},
                                  {"Content-Range", platform::content_range(sent, sent + piece - 1, total)}};
    request_file(transport, "PUT", upload_url, headers, platform::HttpFileBody{file_path, sent, piece},
                 kChunkTimeout);
    sent += piece;
  }
  if (sent < total) {
    throw PublishError("TikTok upload stopped at " + std::to_string(sent) + " of " + std::to_string(total) +
                       " bytes.");
  }
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (char32_t cp : platform::CodePoints(text)) units += cp > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace corvane::shorts
