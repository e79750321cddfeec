#pragma once
// Connecting the destination accounts: Google OAuth for YouTube (with PKCE for
// desktop clients) and TikTok through the authorization backend, one-time OAuth
// states, the Google client file import, the channel verification, the TikTok
// disconnect and the connection state of both providers.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"

namespace corvane::shorts {

class OAuthError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

inline constexpr int OAUTH_STATE_TTL_SECONDS = 600;
inline constexpr std::string_view GOOGLE_CLIENT_ID_SUFFIX = ".apps.googleusercontent.com";
inline constexpr std::array<std::string_view, 3> YOUTUBE_OAUTH_SCOPES = {
    "https://www.googleapis.com/auth/youtube.upload",
    "https://www.googleapis.com/auth/youtube.readonly",
    "https://www.googleapis.com/auth/yt-analytics.readonly",
};
inline constexpr std::array<std::string_view, 3> TIKTOK_OAUTH_SCOPES = {"user.info.basic", "video.publish",
                                                                        "video.list"};

// {youtube: {...}, tiktok: {...}}: what is configured and connected.
nlohmann::json provider_status(store::Db& db);

std::string youtube_authorization_url(store::Db& db, const std::string& redirect_uri);
std::string tiktok_authorization_url(store::Db& db, platform::HttpTransport& transport,
                                     const std::optional<std::string>& redirect_uri);
// Connection results: {provider, connected, account_id, account_name}.
nlohmann::json exchange_youtube_callback(store::Db& db, platform::HttpTransport& transport, const std::string& state,
                                         const std::optional<std::string>& code,
                                         const std::optional<std::string>& provider_error);
nlohmann::json exchange_tiktok_callback(store::Db& db, platform::HttpTransport& transport, const std::string& state,
                                        const std::optional<std::string>& code,
                                        const std::optional<std::string>& provider_error);
// {configured, client_type, source, redirect_uris}; the secret is stored protected
// and never returned.
nlohmann::json import_youtube_client_json(store::Db& db, const std::filesystem::path& path);
nlohmann::json reverify_youtube_account(store::Db& db, platform::HttpTransport& transport);
nlohmann::json verify_youtube_account(store::Db& db, platform::HttpTransport& transport,
                                      const std::string& access_token);
nlohmann::json disconnect_tiktok(store::Db& db, platform::HttpTransport& transport);

std::string create_state(store::Db& db, std::string_view provider, const std::string& redirect_uri,
                         const std::vector<std::string>& scopes, const std::optional<std::string>& code_verifier);
// The state row, now consumed; OAuthError for a missing, unknown, used or expired state.
nlohmann::json consume_state(store::Db& db, std::string_view provider, const std::string& state,
                             const std::optional<std::string>& provider_error);
void save_access_token(store::Db& db, std::string_view prefix, const nlohmann::json& token_answer,
                       long long default_lifetime_seconds);

// The environment variable of the same name first (a protected key unprotected
// from the store), else the stored setting; nothing when empty.
std::optional<std::string> setting_or_env(store::Db& db, std::string_view key);
bool is_tiktok_desktop_redirect(std::string_view url);
bool is_valid_tiktok_redirect(std::string_view url);
// A stored JSON list as texts; anything else is an empty list.
std::vector<std::string> json_list(const std::optional<std::string>& text);

}  // namespace corvane::shorts
