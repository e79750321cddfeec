#pragma once
// The HTTP and HTTPS client. Every outside call goes through `HttpTransport`, so a
// client can be handed a scripted transport in unit tests and `CurlTransport` in
// the program. An answer with an error status is still an answer; only a request
// that got no answer at all (time-out, refused, TLS failure, ...) throws
// `NetworkError` (see tls_stream.h for its kinds).
//
// Secrets: no request header value (Authorization above all) and no query string
// is ever put into an error text, and the library's verbose trace stays off.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corvane/platform/http_headers.h"
#include "corvane/platform/tls_stream.h"
#include "corvane/platform/url.h"

namespace corvane::platform {

// A byte range of a file sent as the request body, read piece by piece.
struct HttpFileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;  // absent: to the end of the file
};

// Size limits of answers kept in memory, by the kind of service read.
inline constexpr std::uint64_t MAX_JSON_ANSWER_BYTES = 16u << 20;  // JSON APIs
inline constexpr std::uint64_t MAX_FEED_ANSWER_BYTES = 32u << 20;  // news and video feeds
// Of an error answer only this much is kept (its text is cut far shorter for
// messages); the rest is not read.
inline constexpr std::uint64_t MAX_ERROR_ANSWER_BYTES = 1u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order; Content-Length is always computed
  std::string body;
  std::optional<HttpFileBody> body_file;  // streamed in place of `body`
  double timeout_seconds = 60;            // the whole exchange; 0 or less: none
  bool follow_redirects = true;
  // A 2xx body kept in memory that grows past this fails the request while it is
  // read (NetworkError of kind answer_too_large); 0: no limit. Bodies streamed to
  // a file by `download` are left to their caller's own rules.
  std::uint64_t max_body_bytes = MAX_JSON_ANSWER_BYTES;
};

struct HttpResponse {
  int status = 0;
  std::string reason;    // "" when the protocol carries none (HTTP/2)
  HttpHeaders headers;   // of the final answer, in order received
  std::string body;      // the raw bytes
  bool ok() const { return status >= 200 && status < 300; }
};

// A POST of the fields form-encoded (application/x-www-form-urlencoded).
void set_form_body(HttpRequest& request, const QueryItems& fields);
// The record as compact UTF-8 JSON with non-ASCII characters unescaped.
void set_json_body(HttpRequest& request, const nlohmann::json& record,
                   std::string content_type = "application/json");
// JSON text the caller already wrote (for example canonical JSON).
void set_json_text_body(HttpRequest& request, std::string text,
                        std::string content_type = "application/json");
// A file (or a byte range of it) streamed as the body.
void set_file_body(HttpRequest& request, std::filesystem::path path, std::uint64_t offset = 0,
                   std::optional<std::uint64_t> length = std::nullopt);
// "bytes first-last/total", the Content-Range of one piece of an upload.
std::string content_range(std::uint64_t first, std::uint64_t last, std::uint64_t total);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // One request. Throws NetworkError when no answer came, ValueError for a
  // request that cannot be sent (bad URL, header with a line break).
  virtual HttpResponse send(const HttpRequest& request) = 0;

  // As `send`, but a 2xx body goes to `destination`: written under a temporary
  // name in the same folder, renamed over the destination once complete, and
  // removed on any failure. The returned body is then empty. Another status
  // leaves the destination untouched and returns its body as usual.
  // This default buffers the body; CurlTransport streams it.
  virtual HttpResponse download(const HttpRequest& request,
                                const std::filesystem::path& destination);
};

struct CurlOptions {
  // PEM file of CA certificates trusted in addition to the default store (tests).
  // Without one, OpenSSL's SSL_CERT_FILE, when set, replaces the default store.
  std::optional<std::filesystem::path> extra_ca_file;
};

// libcurl behind HttpTransport: http and https only, peer and host-name
// verification always on, no proxy decisions of its own beyond libcurl's
// environment rules. Safe to use from several threads at once.
class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(CurlOptions options = {});
  HttpResponse send(const HttpRequest& request) override;
  HttpResponse download(const HttpRequest& request,
                        const std::filesystem::path& destination) override;

 private:
  HttpResponse perform(const HttpRequest& request, int download_fd);
  CurlOptions options_;
};

namespace detail {
// Writes `body` to `destination` through a temporary file in the same folder.
void write_file_atomically(const std::filesystem::path& destination, std::string_view body);
}  // namespace detail

}  // namespace corvane::platform
