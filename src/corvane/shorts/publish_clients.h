#pragma once
// The clients of the publishing services: the shared HTTP layer, the YouTube
// access-token upkeep and resumable upload, and the TikTok authorization backend
// (the web service holding the TikTok app secret and account tokens) with its
// chunked Direct Post upload.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/shorts/errors.h"
#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr std::string_view PUBLISH_MISSING_SOURCE = "official_publish_api";
inline constexpr std::string_view PUBLISH_MISSING_WHY =
    "Publish an operator-selected rendered short through the official platform API.";
inline constexpr std::string_view TIKTOK_USER_AGENT = "Corvane/0.1 (+https://corvane.app)";
inline constexpr std::uint64_t TIKTOK_SINGLE_CHUNK_LIMIT = 67108864;  // 64 MiB
inline constexpr std::uint64_t TIKTOK_CHUNK_SIZE = 10485760;          // 10 MiB

struct BytesAnswer {
  std::string body;
  platform::HttpHeaders headers;
  int status = 0;
};

struct JsonAnswer {
  nlohmann::json data = nlohmann::json::object();
  platform::HttpHeaders headers;
  int status = 0;
};

// One exchange, the answer whatever its status; no answer throws PublishError
// "Network request failed: ...".
platform::HttpResponse send_publish_request(platform::HttpTransport& transport, const platform::HttpRequest& request);
// The error an error answer stands for: PublishBlocked for 401/403, else
// PublishError, "HTTP <status>: <body>" (the body cut as outside texts are).
[[noreturn]] void throw_publish_http_error(const platform::HttpResponse& response);

// One request. 401/403 throw PublishBlocked "HTTP <status>: <body>", other error
// statuses PublishError in the same form, no answer "Network request failed: ...".
BytesAnswer request_bytes(platform::HttpTransport& transport, std::string_view method,
                          const std::string& url, const platform::HttpHeaders* headers,
                          const std::string* body, double timeout_seconds);
// As request_bytes with a file (or a byte range of it) streamed as the body.
BytesAnswer request_file(platform::HttpTransport& transport, std::string_view method,
                         const std::string& url, const platform::HttpHeaders& headers,
                         const platform::HttpFileBody& file, double timeout_seconds);
// A form POST (UTF-8 fields), time-out 60 seconds, the answer decoded.
JsonAnswer request_form(platform::HttpTransport& transport, const std::string& url,
                        const std::map<std::string, std::string>& fields);

// Empty body: {}; not UTF-8 JSON: PublishError "API returned invalid JSON."; not a
// map: PublishError "API returned a non-object JSON payload.".
nlohmann::json decode_json(std::string_view body);
// Lenient: a map stays, a text is read as JSON; anything else gives {}.
nlohmann::json parse_json(const nlohmann::json& value);
std::optional<long long> optional_int(const nlohmann::json& value);
std::optional<double> optional_float(const nlohmann::json& value);

// A setting value counts as on when, trimmed and lower-cased, it is "1", "on",
// "yes" or "true".
bool setting_truthy(const std::optional<std::string>& value);

// upsert_missing of a publishing item (source "official_publish_api", priority
// "high"), committed.
void register_publish_missing(store::Db& db, std::string_view data_name, std::string_view reason,
                              std::string_view workaround);

// The stored access token while it has more than 5 minutes left (or no readable
// expiry), else a refreshed one, stored protected with its expiry. With
// `force_refresh` (a token the service refused) it is always refreshed.
std::string youtube_access_token(store::Db& db, platform::HttpTransport& transport, bool force_refresh = false);

// Writes the job's reply map with the upload session keys, guarded on the job
// still being "uploading", and commits (the publish job store provides it).
using RecordUploadSession = std::function<void(const nlohmann::json& reply)>;

// The resumable upload of `file_path` for the job detail (`title`, `description`,
// `privacy_status`, `response`). Result {status "processing", remote_id,
// remote_url, response}.
nlohmann::json upload_youtube(store::Db& db, platform::HttpTransport& transport, const nlohmann::json& job,
                              const std::filesystem::path& file_path, const RecordUploadSession& record_session);

// The resumable upload session after it was created. Each exchange carries the
// access token; a 401 refreshes it once. An answer of 404 or 410 means the
// session is gone and nothing was created from it.
class UploadSessionGone : public PublishError {
 public:
  using PublishError::PublishError;
};
inline constexpr std::string_view MSG_UPLOAD_SESSION_GONE =
    "The YouTube upload session expired before the video was stored; nothing was published.";

struct YouTubeSessionState {
  bool complete = false;       // 200/201: `answer` holds the video
  std::uint64_t received = 0;  // while incomplete (308): the bytes the session holds
  nlohmann::json answer = nlohmann::json::object();
};
// The empty PUT with "Content-Range: bytes */SIZE". Throws UploadSessionGone.
YouTubeSessionState query_youtube_upload_session(store::Db& db, platform::HttpTransport& transport,
                                                 const std::string& session_url, std::uint64_t file_size);
// Sends the file from byte `offset`: a 308 answer resumes after the bytes its
// Range names; a 5xx answer or a lost connection asks the session what it holds
// and goes on from there (a few times). Result as upload_youtube's.
nlohmann::json send_youtube_file(store::Db& db, platform::HttpTransport& transport, const std::string& session_url,
                                 const std::filesystem::path& file_path, std::uint64_t offset = 0);
// A stored session: its video when it is complete, else the rest of the file.
nlohmann::json resume_youtube_upload(store::Db& db, platform::HttpTransport& transport,
                                     const std::string& session_url, const std::filesystem::path& file_path);

// The backend's base address; only the approved HTTPS endpoint is accepted.
std::string tiktok_broker_base_url(store::Db& db);
bool is_tiktok_broker_endpoint(std::string_view endpoint);
nlohmann::json tiktok_broker_public_request(store::Db& db, platform::HttpTransport& transport,
                                            std::string_view endpoint, const nlohmann::json& body);
// With the given connection token, else the stored one.
nlohmann::json tiktok_broker_request(store::Db& db, platform::HttpTransport& transport, std::string_view endpoint,
                                     const nlohmann::json& body,
                                     const std::optional<std::string>& connection_token = std::nullopt);
std::string tiktok_access_token(store::Db& db);

// What the TikTok review keeps (the review store provides it): the review check
// requiring a consumed review, returning the reviewed artifact path; the connected
// account ({open_id, display_name}) for a connection token; the creator-information
// digest; and the write of the publish id and init answer into the job, guarded
// on the job still being "uploading", committed.
struct TikTokPostHooks {
  std::function<std::filesystem::path(const nlohmann::json& job)> validate_consumed_review;
  std::function<nlohmann::json(const std::string& connection_token)> current_account;
  std::function<std::string(const nlohmann::json& creator_info)> creator_info_hash;
  std::function<void(const std::string& publish_id, const nlohmann::json& answer)> record_init;
};

// The Direct Post of a reviewed job (`privacy_status`, `title`, `request`,
// `clip_duration_seconds`). Result {status "processing", remote_id (the publish
// id), remote_url null, response (the init answer)}.
nlohmann::json upload_tiktok(store::Db& db, platform::HttpTransport& transport, const nlohmann::json& job,
                             const std::filesystem::path& file_path, const TikTokPostHooks& hooks);

// The two uploads with the real stores behind the hooks: the job's row (by the
// detail's `id`) for the upload session and the publish id, the TikTok review
// for the review check, the account and the digest.
nlohmann::json upload_youtube(store::Db& db, platform::HttpTransport& transport, const nlohmann::json& job,
                              const std::filesystem::path& file_path);
nlohmann::json upload_tiktok(store::Db& db, platform::HttpTransport& transport, const nlohmann::json& job,
                             const std::filesystem::path& file_path);

std::uint64_t choose_tiktok_chunk_size(std::uint64_t file_size);
void upload_tiktok_chunks(platform::HttpTransport& transport, const std::string& upload_url,
                          const std::filesystem::path& file_path, std::uint64_t chunk_size);

std::size_t utf16_length(std::string_view text);

}  // namespace corvane::shorts
