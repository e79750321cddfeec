#include "corvane/shorts/publish_clients.h"

#include <cmath>
#include <limits>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/environment.h"
#include "corvane/platform/outside_text.h"
#include "corvane/platform/tls_stream.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"

namespace corvane::shorts {
namespace {

constexpr double kApiTimeout = 60;
constexpr double kRefreshMarginSeconds = 300;

BytesAnswer perform(platform::HttpTransport& transport, const platform::HttpRequest& request) {
  platform::HttpResponse response = send_publish_request(transport, request);
  if (response.status < 200 || response.status >= 400) throw_publish_http_error(response);
  return {std::move(response.body), std::move(response.headers), response.status};
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> youtube_client_id(store::Db& db) {
  if (auto env = platform::credential_from_environment("YOUTUBE_CLIENT_ID")) return env;
  return non_empty(store::get_setting(db, "YOUTUBE_CLIENT_ID"));
}

std::optional<std::string> secret(store::Db& db, std::string_view key) {
  return non_empty(store::load_setting_secret(db, key));
}

[[noreturn]] void refuse_missing_credentials(store::Db& db) {
  register_publish_missing(db, "youtube_upload_credentials",
                           "YouTube OAuth client id, client secret, or refresh token is not configured.",
                           "Configure YouTube OAuth with youtube.upload before retrying the job.");
  throw PublishBlocked("YouTube upload credentials are not configured.");
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string text_of(const nlohmann::json& job, const char* key) {
  auto it = job.find(key);
  if (it == job.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

platform::HttpResponse send_publish_request(platform::HttpTransport& transport, const platform::HttpRequest& request) {
  try {
    return transport.send(request);
  } catch (const platform::NetworkError& error) {
    throw PublishError(std::string("Network request failed: ") + error.what());
  } catch (const ValueError& error) {
    throw PublishError(std::string("Network request failed: ") + error.what());
  }
}

void throw_publish_http_error(const platform::HttpResponse& response) {
  const std::string text = platform::outside_error_text("HTTP " + std::to_string(response.status) + ": ", response.body);
  if (response.status == 401 || response.status == 403) throw PublishBlocked(text);
  throw PublishError(text);
}

BytesAnswer request_bytes(platform::HttpTransport& transport, std::string_view method, const std::string& url,
                          const platform::HttpHeaders* headers, const std::string* body, double timeout_seconds) {
  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (headers != nullptr) request.headers = *headers;
  if (body != nullptr) request.body = *body;
  request.timeout_seconds = timeout_seconds;
  return perform(transport, request);
}

BytesAnswer request_file(platform::HttpTransport& transport, std::string_view method, const std::string& url,
                         const platform::HttpHeaders& headers, const platform::HttpFileBody& file,
                         double timeout_seconds) {
  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  request.headers = headers;
  request.body_file = file;
  request.timeout_seconds = timeout_seconds;
  return perform(transport, request);
}

JsonAnswer request_form(platform::HttpTransport& transport, const std::string& url,
                        const std::map<std::string, std::string>& fields) {
  platform::HttpRequest request;
  request.url = url;
  platform::set_form_body(request, platform::QueryItems(fields.begin(), fields.end()));
  request.timeout_seconds = kApiTimeout;
  BytesAnswer answer = perform(transport, request);
  return {decode_json(answer.body), std::move(answer.headers), answer.status};
}

nlohmann::json decode_json(std::string_view body) {
  if (body.empty()) return nlohmann::json::object();
  if (!platform::is_valid_utf8(body)) throw PublishError("API returned invalid JSON.");
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) throw PublishError("API returned invalid JSON.");
  if (!value.is_object()) throw PublishError("API returned a non-object JSON payload.");
  return value;
}

nlohmann::json parse_json(const nlohmann::json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    nlohmann::json parsed = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return nlohmann::json::object();
}

std::optional<long long> optional_int(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (value.is_string()) {
    std::string text(platform::strip(value.get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    try {
      std::size_t used = 0;
      long long number = std::stoll(text, &used, 10);
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<double> optional_float(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string text(platform::strip(value.get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    try {
      std::size_t used = 0;
      double number = std::stod(text, &used);
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

bool setting_truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string text = lower_ascii(platform::strip(*value));
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

void register_publish_missing(store::Db& db, std::string_view data_name, std::string_view reason,
                              std::string_view workaround) {
  store::MissingOptions options;
  options.possible_workaround = std::string(workaround);
  options.priority = "high";
  options.commit = true;
  store::upsert_missing(db, data_name, PUBLISH_MISSING_WHY, PUBLISH_MISSING_SOURCE, reason, options);
}

std::string youtube_access_token(store::Db& db, platform::HttpTransport& transport, bool force_refresh) {
  if (auto token = secret(db, "YOUTUBE_ACCESS_TOKEN"); token && !force_refresh) {
    auto expires = store::parse_datetime(store::get_setting(db, "YOUTUBE_ACCESS_TOKEN_EXPIRES_AT"));
    if (!expires || store::seconds_between(store::now_utc(), *expires) > kRefreshMarginSeconds) return *token;
  }
  auto client_id = youtube_client_id(db);
  auto client_secret = secret(db, "YOUTUBE_CLIENT_SECRET");
  auto refresh_token = secret(db, "YOUTUBE_REFRESH_TOKEN");
  if (!client_id || !client_secret || !refresh_token) refuse_missing_credentials(db);

  JsonAnswer answer = request_form(transport, platform::endpoint(platform::endpoints::GOOGLE_OAUTH) + "/token",
                                   {{"client_id", *client_id},
                                    {"client_secret", *client_secret},
                                    {"refresh_token", *refresh_token},
                                    {"grant_type", "refresh_token"}});
  auto token_it = answer.data.find("access_token");
  if (token_it == answer.data.end() || !token_it->is_string() || token_it->get_ref<const std::string&>().empty()) {
    throw PublishError("YouTube token refresh returned no access token.");
  }
  std::string token = token_it->get<std::string>();
  long long expires_in = optional_int(answer.data.value("expires_in", nlohmann::json())).value_or(3600);
  store::save_setting_secret(db, "YOUTUBE_ACCESS_TOKEN", token);
  store::set_setting(db, "YOUTUBE_ACCESS_TOKEN_EXPIRES_AT",
                     store::utc_iso(store::add_seconds(store::now_utc(), static_cast<double>(expires_in))));
  db.commit();
  return token;
}

nlohmann::json upload_youtube(store::Db& db, platform::HttpTransport& transport, const nlohmann::json& job,
                              const std::filesystem::path& file_path, const RecordUploadSession& record_session) {
  std::string privacy = lower_ascii(text_of(job, "privacy_status"));
  if (privacy.empty()) privacy = "private";
  if (privacy != "public" && privacy != "private" && privacy != "unlisted") {
    throw PublishBlocked("Unsupported YouTube privacy status: " + privacy);
  }
  if (privacy != "private" && !setting_truthy(store::get_setting(db, "YOUTUBE_API_AUDITED"))) {
    throw PublishBlocked("YouTube API project is not marked audited; only private upload is allowed.");
  }

  if (!non_empty(store::get_setting(db, "YOUTUBE_CHANNEL_ID"))) {
    bool all_credentials = youtube_client_id(db) && secret(db, "YOUTUBE_CLIENT_SECRET") &&
                           secret(db, "YOUTUBE_REFRESH_TOKEN");
    if (!all_credentials && !secret(db, "YOUTUBE_ACCESS_TOKEN")) refuse_missing_credentials(db);
    register_publish_missing(db, "youtube_account_identity",
                             "YouTube OAuth exists, but the destination channel identity is unverified.",
                             "Reconnect YouTube after quota access is restored and verify the channel before "
                             "uploading.");
    throw PublishBlocked("YouTube account identity is unverified; reconnect before uploading.");
  }

  const std::string token = youtube_access_token(db, transport);
  std::error_code size_error;
  const std::uint64_t file_size = std::filesystem::file_size(file_path, size_error);
  if (size_error) throw PublishError("Rendered video file is not readable: " + file_path.string());

  std::string title = text_of(job, "title");
  if (title.empty()) title = "Stream short";
  std::string category = non_empty(store::get_setting(db, "YOUTUBE_SHORTS_CATEGORY_ID")).value_or("20");
  nlohmann::json metadata = {
      {"snippet",
       {{"title", std::string(platform::truncate_code_points(title, 100))},
        {"description", std::string(platform::truncate_code_points(text_of(job, "description"), 5000))},
        {"categoryId", category},
        {"defaultLanguage", "ja"}}},
      {"status", {{"privacyStatus", privacy}, {"selfDeclaredMadeForKids", false}, {"containsSyntheticMedia", false}}},
  };

  platform::HttpRequest start;
  start.method = "POST";
  start.url = platform::build_url(platform::endpoint(platform::endpoints::YOUTUBE_UPLOAD) +
                                      "/upload/youtube/v3/videos",
                                  {{"uploadType", "resumable"}, {"part", "snippet,status"}, {"notifySubscribers", "false"}});
  start.headers.add("Authorization", "Bearer " + token);
  platform::set_json_body(start, metadata, "application/json; charset=UTF-8");
  start.headers.add("X-Upload-Content-Length", std::to_string(file_size));
  start.headers.add("X-Upload-Content-Type", "video/mp4");
  start.timeout_seconds = kApiTimeout;
  BytesAnswer session = perform(transport, start);
  auto location = session.headers.get("Location");
  if (!location || location->empty()) {
    throw PublishError("YouTube resumable upload did not return a Location header.");
  }

  nlohmann::json reply = parse_json(job.value("response", nlohmann::json()));
  reply["youtube_resumable_upload_url"] = *location;
  reply["youtube_upload_phase"] = "session_created";
  if (record_session) record_session(reply);

  return send_youtube_file(db, transport, *location, file_path, 0);
}

}  // namespace corvane::shorts
