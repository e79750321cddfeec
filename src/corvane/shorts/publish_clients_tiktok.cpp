// The TikTok authorization backend and the chunked Direct Post upload.
#include <array>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/outside_text.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/publish_clients.h"
#include "corvane/shorts/url_parts.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"

namespace corvane::shorts {
namespace {

// Seconds allowed for one call to the backend. The chunk PUTs use the longer limit below, which
// counts for each piece and not for the whole file.
constexpr double kApiTimeout = 60;
constexpr double kChunkTimeout = 300;
// Compared after trailing slashes are stripped, so this text must not end in a slash itself.
constexpr std::string_view kApprovedPath = "/api/tiktok";

// The calls the client may make. Each name is appended to the base address behind a "/", so
// entries carry no leading slash, and a new backend call is refused until it is added here.
constexpr std::array<std::string_view, 9> kBrokerEndpoints = {
    "config", "oauth/exchange", "disconnect", "account", "creator-info",
    "publish/init", "publish/status", "video/query", "video/list",
};

// The approved host is the built-in default's, never that of any override.
std::string approved_broker_host() {
  for (const auto& entry : platform::endpoint_table()) {
    if (std::string_view(entry.name) == platform::endpoints::TIKTOK_BROKER) {
      auto parts = split_url(entry.default_url);
      if (parts) return parts->host;
    }
  }
  // Reached when the table has no such entry, and also when its default address cannot be split
  // into parts.
  throw corvane::Error("The TikTok broker endpoint has no built-in default.");
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Every part has to match, and an address that cannot be split is refused. A path of
// "/api/tiktok/" passes because the trailing slash is stripped first, while "/api/tiktok/v2" or an
// added query does not.
bool is_approved_broker_url(const std::string& url) {
  auto parts = split_url(url);
  if (!parts) return false;
  return parts->scheme == "https" && !parts->has_userinfo && parts->host == approved_broker_host() &&
         !parts->has_query && !parts->has_fragment && strip_trailing_slashes(parts->path) == kApprovedPath;
}

// Both request functions end here after check_endpoint has passed the name. Without a token the
// Authorization header is left out altogether.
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
  // Points into `request`, whose body set_json_body has just filled, so `request` has to stay
  // alive and unchanged until the exchange is over.
  const std::string* raw_body = &request.body;
  BytesAnswer answer = request_bytes(transport, "POST", request.url, &request.headers, raw_body, kApiTimeout);
  nlohmann::json data = decode_json(answer.body);
  // Error statuses have already thrown in request_bytes. This handles a success status whose JSON
  // still carries an error map; a missing, null or empty code, or the code "ok", counts as
  // success.
  auto error = data.find("error");
  if (error != data.end() && error->is_object()) {
    std::string code;
    if (auto code_it = error->find("code"); code_it != error->end() && !code_it->is_null()) {
      // A code that is not a string is written out as JSON, so the number 5 becomes "5" and is
      // reported like any other code.
      code = code_it->is_string() ? code_it->get<std::string>() : code_it->dump();
    }
    if (!code.empty() && code != "ok") {
      std::string message = "unknown error";
      if (auto message_it = error->find("message");
          message_it != error->end() && message_it->is_string() && !message_it->get_ref<const std::string&>().empty()) {
        message = message_it->get<std::string>();
      }
      throw PublishError(platform::outside_error_text("TikTok broker error " + code + ": ", message));
    }
  }
  return data;
}

// Runs before the address or a token is looked up, so a wrong name fails without any request or
// database write.
void check_endpoint(std::string_view endpoint) {
  if (!is_tiktok_broker_endpoint(endpoint)) {
    throw PublishBlocked("Unsupported TikTok broker endpoint: " + std::string(endpoint));
  }
}

}  // namespace

// The environment variable comes first, then the stored setting, then the endpoints table. An
// empty value counts as not set, so an empty variable falls through to the setting.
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
  // Spaces go first and slashes second: for "…/api/tiktok/ " the other order would leave the slash
  // in place. The result has no trailing slash because broker_call adds its own.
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

// For calls made without a connection token; it neither reads the stored token nor needs one.
nlohmann::json tiktok_broker_public_request(store::Db& db, platform::HttpTransport& transport,
                                            std::string_view endpoint, const nlohmann::json& body) {
  check_endpoint(endpoint);
  return broker_call(db, transport, endpoint, body, std::nullopt);
}

nlohmann::json tiktok_broker_request(store::Db& db, platform::HttpTransport& transport, std::string_view endpoint,
                                     const nlohmann::json& body, const std::optional<std::string>& connection_token) {
  check_endpoint(endpoint);
  // An empty token counts as not given. The stored one is read only after the endpoint check, so
  // an unsupported name never records missing credentials.
  std::string token = connection_token && !connection_token->empty() ? *connection_token : tiktok_access_token(db);
  return broker_call(db, transport, endpoint, body, token);
}

std::string tiktok_access_token(store::Db& db) {
  std::optional<std::string> token;
  try {
    token = store::load_tiktok_connection_token(db);
  } catch (const store::SecretStoreError& error) {
    // A store that cannot give the token blocks the publish with the store's own message. No
    // missing item is registered here, unlike for a token that is absent or empty.
    throw PublishBlocked(error.what());
  }
  if (!token || token->empty()) {
    // The item is committed before the throw, so it outlives the failed publish and the operator
    // can still see what to reconnect.
    register_publish_missing(db, "tiktok_publish_credentials", "TikTok broker connection is not configured.",
                             "Reconnect TikTok Login Kit before retrying.");
    throw PublishBlocked("TikTok broker connection is not configured.");
  }
  return *token;
}

// Up to and including 67108864 bytes the whole file is one piece, so 50000000 gives 50000000;
// 67108865 already gives 10485760. An empty file gives 1, which keeps the division in
// upload_tiktok away from zero.
std::uint64_t choose_tiktok_chunk_size(std::uint64_t file_size) {
  if (file_size <= TIKTOK_SINGLE_CHUNK_LIMIT) return file_size == 0 ? 1 : file_size;
  return TIKTOK_CHUNK_SIZE;
}

void upload_tiktok_chunks(platform::HttpTransport& transport, const std::string& upload_url,
                          const std::filesystem::path& file_path, std::uint64_t chunk_size) {
  // A zero size would give empty pieces, so `sent` would never grow and the loop would not end.
  if (chunk_size == 0) throw ValueError("TikTok chunk size must be positive.");
  std::error_code size_error;
  // Measured once and kept as the total in every Content-Range. Bytes added to the file later are
  // not sent.
  const std::uint64_t total = std::filesystem::file_size(file_path, size_error);
  if (size_error) throw PublishError("Rendered video file is not readable: " + file_path.string());
  std::uint64_t sent = 0;
  while (sent < total) {
    // The file may shrink while it is sent: measure what is there before each piece.
    std::error_code now_error;
    const std::uint64_t available = std::filesystem::file_size(file_path, now_error);
    // Leaves the loop instead of throwing, so that the check after it reports how far the upload
    // came.
    if (now_error || available <= sent) break;
    // At least 1, since both `total` and `available` are above `sent` here. That keeps the range
    // end below from falling under its start.
    const std::uint64_t piece = std::min({chunk_size, total - sent, available - sent});
    // The range end is inclusive: the first piece of a 70000000-byte file is 0 to 10485759, and
    // the seventh and last starts at 62914560 and holds 7085440 bytes.
    platform::HttpHeaders headers{{"Content-Type", "video/mp4"},
                                  {"Content-Range", platform::content_range(sent, sent + piece - 1, total)}};
    // An error status or a lost connection throws out of the loop. A piece is not sent a second
    // time.
    request_file(transport, "PUT", upload_url, headers, platform::HttpFileBody{file_path, sent, piece},
                 kChunkTimeout);
    sent += piece;
  }
  if (sent < total) {
    throw PublishError("TikTok upload stopped at " + std::to_string(sent) + " of " + std::to_string(total) +
                       " bytes.");
  }
}

// Works from local checks to remote ones: privacy, the consumed review, the connected account, the
// creator settings and the duration all have to pass before publish/init is called. A refusal
// among them therefore comes before any post is initialized.
nlohmann::json upload_tiktok(store::Db& db, platform::HttpTransport& transport, const nlohmann::json& job,
                             const std::filesystem::path& file_path, const TikTokPostHooks& hooks) {
  // A missing or non-string value reads as empty text, so callers test for emptiness only.
  auto text = [](const nlohmann::json& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Only a real JSON boolean counts; the text "true" reads as false.
  auto flag = [](const nlohmann::json& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
  };
  const bool audited = setting_truthy(store::get_setting(db, "TIKTOK_APP_AUDITED"));
  std::string privacy(platform::strip(text(job, "privacy_status")));
  // Lets "self_only" match the upper-case names used below and sent to the backend.
  for (char& c : privacy) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (privacy.empty()) throw PublishBlocked("TikTok privacy must be explicitly selected before posting.");
  if (!audited && privacy != "SELF_ONLY") {
    throw PublishBlocked("TikTok app is not marked audited; only SELF_ONLY posting is allowed.");
  }
  const nlohmann::json request = parse_json(job.value("request", nlohmann::json()));
  // This hook and the account and digest hooks must be set, since calling an empty std::function
  // throws. Only record_init may be left empty.
  const std::filesystem::path reviewed = hooks.validate_consumed_review(job);
  std::error_code same_error;
  // Compares the files themselves, not the spelling of the paths, so two paths to one file match.
  // A failed comparison, for instance because a file is gone, counts as a mismatch.
  if (reviewed.empty() || !std::filesystem::equivalent(reviewed, file_path, same_error) || same_error) {
    throw PublishBlocked("TikTok upload path does not match the reviewed video artifact.");
  }

  // Read once and passed to the account check, creator-info and publish/init, so all three speak
  // for the same connection.
  const std::string token = tiktok_access_token(db);
  const nlohmann::json account = hooks.current_account(token);
  if (text(account, "open_id") != text(request, "review_creator_open_id")) {
    throw PublishBlocked("The connected TikTok account changed after review; review the post again.");
  }
  nlohmann::json info = tiktok_broker_request(db, transport, "creator-info", nlohmann::json::object(), token)
                            .value("data", nlohmann::json::object());
  // A "data" value of another type, null included, is treated as an empty map so the lookups below
  // stay valid.
  if (!info.is_object()) info = nlohmann::json::object();
  if (hooks.creator_info_hash(info) != text(request, "review_creator_info_hash")) {
    throw PublishBlocked("TikTok creator settings changed after review; reload and review the post again.");
  }
  if (!audited) {
    if (auto options = info.find("privacy_level_options"); options != info.end() && options->is_array()) {
      for (const auto& option : *options) {
        if (option.is_string() && platform::strip(option.get_ref<const std::string&>()) == "PUBLIC_TO_EVERYONE") {
          throw PublishBlocked("For an unaudited TikTok app, the creator account itself must be private before posting.");
        }
      }
    }
  }
  auto max_it = info.find("max_video_post_duration_sec");
  // A text or a fractional number is refused like a missing limit.
  if (max_it == info.end() || !max_it->is_number_integer()) {
    throw PublishBlocked("TikTok did not return the creator's maximum video duration.");
  }
  const long long max_duration = max_it->get<long long>();
  const double duration = optional_float(job.value("clip_duration_seconds", nlohmann::json())).value_or(0.0);
  // Written as a negation so that NaN is refused too, along with the 0.0 that stands for an
  // unreadable value.
  if (!(duration > 0)) throw PublishBlocked("Rendered clip duration is missing or invalid.");
  // A clip exactly at the limit passes. With a limit of 60, a clip of 60.04 seconds is refused
  // although the message shows it rounded to 60.0s.
  if (duration > static_cast<double>(max_duration)) {
    throw PublishBlocked(fmt::format("Rendered clip duration {:.1f}s exceeds TikTok creator limit {}s.", duration,
                                     max_duration));
  }

  std::error_code size_error;
  const std::uint64_t size = std::filesystem::file_size(file_path, size_error);
  if (size_error) throw PublishError("Rendered video file is not readable: " + file_path.string());
  const std::uint64_t chunk = choose_tiktok_chunk_size(size);
  // Rounded up to equal the number of PUTs upload_tiktok_chunks makes: 70000000 bytes in pieces of
  // 10485760 give 7. An empty file still announces 1.
  const std::uint64_t chunks = std::max<std::uint64_t>(1, (size + chunk - 1) / chunk);
  // The permissions are stored as "allow" and sent as "disable", so a permission missing from the
  // request goes out as disabled.
  nlohmann::json body = {
      {"post_info",
       {{"title", std::string(platform::strip(text(job, "title")))},
        {"privacy_level", privacy},
        {"disable_duet", !flag(request, "allow_duet")},
        {"disable_comment", !flag(request, "allow_comment")},
        {"disable_stitch", !flag(request, "allow_stitch")},
        {"video_cover_timestamp_ms", 1000},
        {"brand_content_toggle", flag(request, "branded_content")},
        {"brand_organic_toggle", flag(request, "brand_organic")},
        {"is_aigc", false}}},
      {"source_info",
       {{"source", "FILE_UPLOAD"}, {"video_size", size}, {"chunk_size", chunk}, {"total_chunk_count", chunks}}},
      {"review",
       {{"confirmation_id", text(request, "review_confirmation_id")},
        {"file_sha256", text(request, "review_file_sha256")},
        {"clip_duration_seconds", duration},
        {"confirmed_at", text(request, "review_confirmed_at")},
        {"expires_at", text(request, "review_expires_at")},
        {"creator_open_id", text(request, "review_creator_open_id")},
        {"music_usage_confirmed", true},
        {"branded_content_policy_confirmed", flag(request, "branded_content_policy_confirmed")},
        {"commercial_content", flag(request, "commercial_content")}}},
  };
  nlohmann::json answer = tiktok_broker_request(db, transport, "publish/init", body, token);
  nlohmann::json data = answer.value("data", nlohmann::json::object());
  std::string publish_id = data.is_object() ? text(data, "publish_id") : "";
  std::string upload_url = data.is_object() ? text(data, "upload_url") : "";
  if (publish_id.empty() || upload_url.empty()) {
    throw PublishError("TikTok Direct Post initialization returned no publish/upload id.");
  }
  // Recorded before the first byte is sent, so the job keeps its publish id even when the chunk
  // upload then fails. A throw from the hook stops the upload.
  if (hooks.record_init) hooks.record_init(publish_id, answer);
  upload_tiktok_chunks(transport, upload_url, file_path, chunk);
  return {{"status", "processing"}, {"remote_id", publish_id}, {"remote_url", nullptr}, {"response", answer}};
}

// A code point above 0xFFFF takes a surrogate pair: "a" followed by U+1F600 counts 3.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (char32_t cp : platform::CodePoints(text)) units += cp > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace corvane::shorts
