#pragma once
// The dashboard's request frame on the loopback server: the trusted-Host rule,
// the form-post token and Origin rule for form posts, the form-body limits, the
// response writers (token-injected HTML, JSON, gzip text, redirects, media with
// byte ranges) and the security headers of every answer.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_server.h"
#include "corvane/store/db.h"

namespace corvane::dashboard {

inline constexpr std::array<std::string_view, 3> LOCAL_WEB_HOSTS = {"localhost", "::1",
                                                                     "127.0.0.1"};
inline constexpr std::string_view LOCAL_POST_TOKEN_SETTING = "LOCAL_POST_TOKEN";
inline constexpr std::string_view LOCAL_POST_TOKEN_FIELD = "_local_post_token";
inline constexpr std::uint64_t MAX_FORM_BODY_BYTES = 2097152;
inline constexpr std::size_t MAX_FORM_FIELDS = 200;
inline constexpr std::size_t MIN_GZIP_RESPONSE_BYTES = 1024;
inline constexpr std::uint64_t MEDIA_COPY_CHUNK_BYTES = 1048576;
inline constexpr std::string_view DASHBOARD_SERVER_VERSION = "CorvaneDashboard/0.1";

// The per-process token, used only when the server carries none of its own.
const std::string& process_local_post_token();
// 32 secure random bytes as URL-safe Base64 without padding (43 characters).
std::string new_local_post_token();
// The stored token when its trimmed value has 32 to 256 characters; otherwise a
// new one, stored and committed.
std::string get_or_create_local_post_token(store::Db& db);

bool is_trusted_local_host(const platform::HttpHeaders& headers, std::uint16_t server_port);
// Whether a request that writes comes from the dashboard's own pages or from the
// user (a typed address, a bookmark, a program that names no origin): the
// browser's Sec-Fetch-Site, when sent, is "same-origin" or "none", and neither
// Origin (other than "null") nor Referer names another origin. Every loopback
// host name on the server's port counts as the dashboard's own.
bool is_same_origin_request(const platform::HttpHeaders& headers, std::uint16_t server_port);
// The token matches and the request passes is_same_origin_request.
// `form_token` absent never matches; `expected_token` empty means the process token.
bool is_trusted_local_post(const platform::HttpHeaders& headers, std::uint16_t server_port,
                           const std::optional<std::string>& form_token,
                           std::string_view expected_token = {});

using FormParams = std::map<std::string, std::vector<std::string>>;
// The URL-encoded form of a POST body; the size and field-count limits throw
// ValueError with the text the 413 answer carries.
FormParams read_post_params(const platform::HttpServerRequest& request);
// The declared Content-Length checked before the body is read (same errors).
std::uint64_t checked_form_length(const platform::HttpServerRequest& request);

// The hidden token field put on a new line after every form opening tag whose
// method attribute is a quoted "post".
std::string inject_local_post_tokens(std::string_view html, std::string_view token = {});

bool accepts_gzip_encoding(const std::optional<std::string>& accept_encoding);
// gzip level 1 with modification time 0: equal bodies give equal bytes.
std::string gzip_compress(std::string_view data);

// Response writers; `request` supplies Accept-Encoding and Range.
platform::HttpServerResponse text_response(const platform::HttpServerRequest& request,
                                           std::string body, std::string content_type,
                                           int status = 200);
platform::HttpServerResponse html_response(const platform::HttpServerRequest& request,
                                           std::string_view html, std::string_view token,
                                           int status = 200);
// Compact JSON in the record's own key order, non-ASCII unescaped.
platform::HttpServerResponse json_response(const platform::HttpServerRequest& request,
                                           const nlohmann::ordered_json& record,
                                           int status = 200);
platform::HttpServerResponse redirect_response(std::string location);
// The file as video/mp4, honouring a single "bytes=" Range (416 otherwise).
platform::HttpServerResponse media_file_response(const platform::HttpServerRequest& request,
                                                 const std::filesystem::path& path);

// The shorts output folder: output/shorts under the working folder.
std::filesystem::path shorts_output_root();
// A rendered short by project id, only from inside `output_root` (403 outside).
platform::HttpServerResponse short_media_response(const platform::HttpServerRequest& request,
                                                  store::Db& db, std::string_view project_id,
                                                  const std::filesystem::path& output_root);
// A TikTok review preview, only from the job's own review folder and only while
// it still has the size the review page was prepared with (409 otherwise).
platform::HttpServerResponse tiktok_review_media_response(
    const platform::HttpServerRequest& request, store::Db& db, std::string_view job_id,
    const std::optional<std::string>& preview_id);

void add_security_headers(platform::HttpServerResponse& response);

// The outcome of the form-post checks a POST route runs once its body is read:
// a 413 or 403 answer, else the form fields.
struct FormPostCheck {
  std::optional<platform::HttpServerResponse> refusal;
  FormParams params;
};
FormPostCheck check_form_post(const platform::HttpServerRequest& request,
                              std::uint16_t server_port, std::string_view token);

// Server options for the dashboard: its Server header and the form-body limit.
platform::HttpServerOptions dashboard_server_options(std::uint16_t port = 0);
// The Host rule and the early form-length check as pre-routing hooks, the
// security headers as a response hook.
void install_request_protection(platform::HttpServer& server);

std::string youtube_redirect_uri(std::uint16_t port);
std::string tiktok_redirect_uri(std::uint16_t port);

}  // namespace corvane::dashboard
