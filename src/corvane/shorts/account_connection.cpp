// Account connection of the publishing destinations.
#include "corvane/shorts/account_connection.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/environment.h"
#include "corvane/platform/outside_text.h"
#include "corvane/platform/random.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/shorts/publish_clients.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/shorts/url_parts.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

namespace fs = std::filesystem;
using detail::text;

namespace {

constexpr std::array<std::string_view, 5> kTikTokLocalSecrets = {
    "TIKTOK_CLIENT_SECRET", "TIKTOK_ACCESS_TOKEN", "TIKTOK_ACCESS_TOKEN_EXPIRES_AT", "TIKTOK_REFRESH_TOKEN",
    "TIKTOK_REFRESH_TOKEN_EXPIRES_AT"};

std::optional<std::string> stored(store::Db& db, std::string_view key) {
  auto value = store::get_setting(db, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

void delete_setting(store::Db& db, std::string_view key) {
  db.execute("DELETE FROM settings WHERE key = ?", {key});
}

std::string urlsafe_unpadded(std::string_view bytes) {
  std::string out = store::urlsafe_b64encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string sha256_bytes(std::string_view text) {
  const std::string hex = text_sha256(text);
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::vector<std::string> to_strings(const auto& list) {
  std::vector<std::string> out;
  for (auto item : list) out.emplace_back(item);
  return out;
}

nlohmann::json connection_result(std::string_view provider, bool connected, const std::optional<std::string>& id,
                                 const std::optional<std::string>& name) {
  nlohmann::json out = {{"provider", provider}, {"connected", connected}};
  if (connected) {
    out["account_id"] = id ? nlohmann::json(*id) : nlohmann::json(nullptr);
    out["account_name"] = name ? nlohmann::json(*name) : nlohmann::json(nullptr);
  }
  return out;
}

bool youtube_oauth_configured(store::Db& db) {
  return setting_or_env(db, "YOUTUBE_CLIENT_ID") && setting_or_env(db, "YOUTUBE_CLIENT_SECRET") &&
         setting_or_env(db, "YOUTUBE_REFRESH_TOKEN");
}

nlohmann::json youtube_connection(store::Db& db) {
  const auto channel = stored(db, "YOUTUBE_CHANNEL_ID");
  return connection_result("youtube", youtube_oauth_configured(db) && channel.has_value(), channel,
                           stored(db, "YOUTUBE_CHANNEL_TITLE"));
}

std::optional<std::string> readable_tiktok_token(store::Db& db) {
  try {
    auto token = store::load_tiktok_connection_token(db);
    if (token && token->empty()) return std::nullopt;
    return token;
  } catch (const store::SecretStoreError&) {
    return std::nullopt;
  }
}

nlohmann::json list_json(const std::vector<std::string>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

std::optional<std::string> setting_or_env(store::Db& db, std::string_view key) {
  if (store::is_sensitive_setting_key(key)) {
    auto value = store::load_setting_secret(db, key);
    if (value && value->empty()) return std::nullopt;
    return value;
  }
  const std::string name(key);
  if (auto env = platform::credential_from_environment(name)) return env;
  return stored(db, key);
}

std::vector<std::string> json_list(const std::optional<std::string>& text_value) {
  std::vector<std::string> out;
  if (!text_value) return out;
  auto parsed = store::try_json_loads(*text_value);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) out.push_back(item.is_string() ? item.get<std::string>() : store::json_dumps(item));
  return out;
}

bool is_tiktok_desktop_redirect(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return false;
  return (parts->scheme == "http" || parts->scheme == "https") &&
         (parts->host == "localhost" || parts->host == "127.0.0.1") && !parts->port.empty() &&
         std::stoul(parts->port) > 0 && !parts->has_query && !parts->has_fragment && !parts->has_userinfo;
}

bool is_valid_tiktok_redirect(std::string_view url) {
  if (platform::strip(url).empty()) return false;
  if (is_tiktok_desktop_redirect(url)) return true;
  auto parts = split_url(url);
  return parts && parts->scheme == "https" && !parts->host.empty() && !parts->has_query && !parts->has_fragment &&
         !parts->has_userinfo;
}

nlohmann::json provider_status(store::Db& db) {
  const bool yt_client = setting_or_env(db, "YOUTUBE_CLIENT_ID") && setting_or_env(db, "YOUTUBE_CLIENT_SECRET");
  const bool yt_oauth = yt_client && setting_or_env(db, "YOUTUBE_REFRESH_TOKEN");
  const auto channel = stored(db, "YOUTUBE_CHANNEL_ID");
  nlohmann::json youtube = {
      {"client_configured", yt_client},
      {"client_type", stored(db, "YOUTUBE_CLIENT_TYPE").value_or("web")},
      {"oauth_configured", yt_oauth},
      {"identity_verified", channel.has_value()},
      {"connected", yt_oauth && channel.has_value()},
      {"account_id", channel ? nlohmann::json(*channel) : nlohmann::json(nullptr)},
      {"account_name", stored(db, "YOUTUBE_CHANNEL_TITLE") ? nlohmann::json(*stored(db, "YOUTUBE_CHANNEL_TITLE"))
                                                           : nlohmann::json(nullptr)},
      {"scopes", list_json(json_list(store::get_setting(db, "YOUTUBE_SCOPES")))},
      {"default_privacy", stored(db, "YOUTUBE_SHORTS_PRIVACY").value_or("private")},
      {"audited", setting_truthy(store::get_setting(db, "YOUTUBE_API_AUDITED"))},
  };
  const auto redirect = setting_or_env(db, "TIKTOK_REDIRECT_URI");
  const auto open_id = stored(db, "TIKTOK_OPEN_ID");
  const auto name = stored(db, "TIKTOK_DISPLAY_NAME");
  nlohmann::json tiktok = {
      {"client_configured", true},
      {"redirect_configured", redirect.has_value() && is_valid_tiktok_redirect(*redirect)},
      {"connected", readable_tiktok_token(db).has_value()},
      {"credential_mode", "server_broker"},
      {"account_id", open_id ? nlohmann::json(*open_id) : nlohmann::json(nullptr)},
      {"account_name", name ? nlohmann::json(*name) : nlohmann::json(nullptr)},
      {"scopes", list_json(json_list(store::get_setting(db, "TIKTOK_SCOPES")))},
      {"redirect_uri", redirect ? nlohmann::json(*redirect) : nlohmann::json(nullptr)},
      {"default_privacy", stored(db, "TIKTOK_SHORTS_PRIVACY").value_or("SELF_ONLY")},
      {"audited", setting_truthy(store::get_setting(db, "TIKTOK_APP_AUDITED"))},
  };
  return {{"youtube", youtube}, {"tiktok", tiktok}};
}

std::string create_state(store::Db& db, std::string_view provider, const std::string& redirect_uri,
                         const std::vector<std::string>& scopes, const std::optional<std::string>& code_verifier) {
  const std::string state = platform::random_token_urlsafe(32);
  const auto now = store::now_utc();
  db.execute(
      "INSERT INTO oauth_states (id, provider, state, redirect_uri, requested_scopes, code_verifier, created_at, "
      "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {store::new_id("oauth"), provider, state, redirect_uri, store::json_dumps(list_json(scopes)), code_verifier,
       store::utc_iso(now), store::utc_iso(store::add_seconds(now, OAUTH_STATE_TTL_SECONDS))});
  db.commit();
  return state;
}

nlohmann::json consume_state(store::Db& db, std::string_view provider, const std::string& state,
                             const std::optional<std::string>& provider_error) {
  if (state.empty()) throw OAuthError("OAuth callback state is missing.");
  auto row = db.query_one("SELECT * FROM oauth_states WHERE provider = ? AND state = ?", {provider, state});
  if (!row) throw OAuthError("OAuth callback state is invalid.");
  auto consumed = (*row)["consumed_at"].text_or_null();
  if (consumed && !consumed->empty()) throw OAuthError("OAuth callback state has already been used.");
  auto expires = store::parse_datetime((*row)["expires_at"].text_or_null());
  if (!expires || !(store::seconds_between(store::now_utc(), *expires) > 0)) {
    db.execute("UPDATE oauth_states SET consumed_at = ?, error = 'expired' WHERE id = ? AND consumed_at IS NULL",
               {store::now_iso(), (*row)["id"]});
    db.commit();
    throw OAuthError("OAuth callback state has expired.");
  }
  auto changed = db.execute(
      "UPDATE oauth_states SET consumed_at = ?, error = ? WHERE id = ? AND (consumed_at IS NULL OR consumed_at = '')",
      {store::now_iso(), provider_error, (*row)["id"]});
  db.commit();
  if (changed != 1) throw OAuthError("OAuth callback state was consumed concurrently.");
  return db.query_one("SELECT * FROM oauth_states WHERE id = ?", {(*row)["id"]})->to_json();
}

void save_access_token(store::Db& db, std::string_view prefix, const nlohmann::json& token_answer,
                       long long default_lifetime_seconds) {
  const std::string token = text(token_answer, "access_token");
  std::string name(prefix);
  if (token.empty()) throw OAuthError(name + " token response has no access token.");
  const long long lifetime =
      optional_int(store::json_member(token_answer, "expires_in")).value_or(default_lifetime_seconds);
  store::save_setting_secret(db, name + "_ACCESS_TOKEN", token);
  store::set_setting(db, name + "_ACCESS_TOKEN_EXPIRES_AT",
                     store::utc_iso(store::add_seconds(store::now_utc(), static_cast<double>(lifetime))));
}

std::string youtube_authorization_url(store::Db& db, const std::string& redirect_uri) {
  const auto client_id = setting_or_env(db, "YOUTUBE_CLIENT_ID");
  if (!client_id || !setting_or_env(db, "YOUTUBE_CLIENT_SECRET")) {
    throw OAuthError("YouTube OAuth client ID and client secret are not configured.");
  }
  const std::string type = stored(db, "YOUTUBE_CLIENT_TYPE").value_or("web");
  std::optional<std::string> verifier;
  if (type == "desktop" || type == "installed") verifier = platform::random_token_urlsafe(64);
  const auto scopes = to_strings(YOUTUBE_OAUTH_SCOPES);
  const std::string state = create_state(db, "youtube", redirect_uri, scopes, verifier);
  std::string scope;
  for (const auto& s : scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  platform::QueryItems query = {{"client_id", *client_id},   {"redirect_uri", redirect_uri},
                                {"response_type", "code"},   {"scope", scope},
                                {"access_type", "offline"},  {"include_granted_scopes", "true"},
                                {"prompt", "consent"},       {"state", state}};
  if (verifier) {
    query.emplace_back("code_challenge", urlsafe_unpadded(sha256_bytes(*verifier)));
    query.emplace_back("code_challenge_method", "S256");
  }
  return platform::endpoint(platform::endpoints::GOOGLE_ACCOUNTS) + "/o/oauth2/v2/auth?" +
         platform::form_encode(query);
}

std::string tiktok_authorization_url(store::Db& db, platform::HttpTransport& transport,
                                     const std::optional<std::string>& redirect_uri) {
  auto client_key = setting_or_env(db, "TIKTOK_CLIENT_KEY");
  std::optional<std::string> redirect = setting_or_env(db, "TIKTOK_REDIRECT_URI");
  if (!redirect) redirect = redirect_uri;
  if (!client_key) {
    nlohmann::json answer;
    try {
      answer = tiktok_broker_public_request(db, transport, "config", nlohmann::json::object());
    } catch (const PublishError& error) {
      throw OAuthError(std::string("TikTok connection service is unavailable: ") + error.what());
    }
    const std::string key(platform::strip(text(answer, "client_key")));
    if (!key.empty()) {
      store::set_setting(db, "TIKTOK_CLIENT_KEY", key);
      db.commit();
      client_key = key;
    }
  }
  if (!client_key) throw OAuthError("TikTok connection service did not return a client key.");
  if (!redirect || !is_valid_tiktok_redirect(*redirect)) {
    throw OAuthError("TikTok requires an exact registered HTTPS or desktop loopback redirect URI.");
  }
  std::optional<std::string> verifier;
  if (is_tiktok_desktop_redirect(*redirect)) verifier = platform::random_token_urlsafe(48);
  const auto scopes = to_strings(TIKTOK_OAUTH_SCOPES);
  const std::string state = create_state(db, "tiktok", *redirect, scopes, verifier);
  std::string scope;
  for (const auto& s : scopes) {
    if (!scope.empty()) scope += ',';
    scope += s;
  }
  platform::QueryItems query = {{"client_key", *client_key}, {"response_type", "code"}, {"scope", scope},
                                {"redirect_uri", *redirect}, {"state", state}};
  if (verifier) {
    query.emplace_back("code_challenge", text_sha256(*verifier));
    query.emplace_back("code_challenge_method", "S256");
  }
  return platform::endpoint(platform::endpoints::TIKTOK_AUTH) + "/v2/auth/authorize/?" + platform::form_encode(query);
}

nlohmann::json exchange_youtube_callback(store::Db& db, platform::HttpTransport& transport, const std::string& state,
                                         const std::optional<std::string>& code,
                                         const std::optional<std::string>& provider_error) {
  const nlohmann::json row = consume_state(db, "youtube", state, provider_error);
  if (provider_error && !provider_error->empty()) {
    throw OAuthError(platform::outside_error_text("YouTube authorization failed: ", *provider_error));
  }
  if (!code || code->empty()) throw OAuthError("YouTube authorization callback did not include a code.");
  const auto client_id = setting_or_env(db, "YOUTUBE_CLIENT_ID");
  const auto client_secret = setting_or_env(db, "YOUTUBE_CLIENT_SECRET");
  if (!client_id || !client_secret) throw OAuthError("YouTube OAuth client configuration disappeared before callback.");
  std::map<std::string, std::string> fields = {{"client_id", *client_id},
                                               {"client_secret", *client_secret},
                                               {"code", *code},
                                               {"grant_type", "authorization_code"},
                                               {"redirect_uri", text(row, "redirect_uri")}};
  if (!text(row, "code_verifier").empty()) fields["code_verifier"] = text(row, "code_verifier");
  const nlohmann::json answer =
      request_form(transport, platform::endpoint(platform::endpoints::GOOGLE_OAUTH) + "/token", fields).data;
  if (text(answer, "access_token").empty()) throw OAuthError("YouTube token exchange returned no access token.");
  const std::string refresh = text(answer, "refresh_token");
  if (refresh.empty() && !setting_or_env(db, "YOUTUBE_REFRESH_TOKEN")) {
    throw OAuthError("YouTube did not return a refresh token. Reconnect and grant offline access.");
  }
  save_access_token(db, "YOUTUBE", answer, 3600);
  if (!refresh.empty()) store::save_setting_secret(db, "YOUTUBE_REFRESH_TOKEN", refresh);
  std::vector<std::string> granted;
  for (auto part : platform::split_whitespace(text(answer, "scope"))) granted.emplace_back(part);
  if (granted.empty()) granted = json_list(text(row, "requested_scopes"));
  store::set_setting(db, "YOUTUBE_SCOPES", store::json_dumps(list_json(granted)));
  verify_youtube_account(db, transport, text(answer, "access_token"));
  return youtube_connection(db);
}

nlohmann::json verify_youtube_account(store::Db& db, platform::HttpTransport& transport,
                                      const std::string& access_token) {
  platform::HttpHeaders headers{{"Authorization", "Bearer " + access_token}};
  const std::string url = platform::build_url(
      platform::endpoint(platform::endpoints::YOUTUBE_DATA) + "/youtube/v3/channels", {{"part", "id,snippet"}, {"mine", "true"}});
  const nlohmann::json answer = decode_json(request_bytes(transport, "GET", url, &headers, nullptr, 60).body);
  const nlohmann::json& items = store::json_member(answer, "items");
  if (!items.is_array() || items.empty() || text(items[0], "id").empty()) {
    throw OAuthError("The authorized Google account has no accessible YouTube channel.");
  }
  const std::string id = text(items[0], "id");
  const std::string title = text(store::json_member(items[0], "snippet"), "title");
  store::set_setting(db, "YOUTUBE_CHANNEL_ID", id);
  store::set_setting(db, "YOUTUBE_CHANNEL_TITLE", title);
  return {{"account_id", id}, {"account_name", title}};
}

nlohmann::json reverify_youtube_account(store::Db& db, platform::HttpTransport& transport) {
  if (!youtube_oauth_configured(db)) throw OAuthError("YouTube OAuth is not configured; connect the account first.");
  auto record_failure = [&](const std::string& reason) {
    store::MissingOptions options;
    options.possible_workaround = "Retry channel verification after API quota or authorization access is restored.";
    options.priority = "high";
    store::upsert_missing(db, "youtube_account_identity",
                          "Verify the exact YouTube destination channel before any upload is attempted.",
                          "youtube_data_api", reason, options);
  };
  try {
    verify_youtube_account(db, transport, youtube_access_token(db, transport));
  } catch (const OAuthError& error) {
    db.rollback();
    record_failure(error.what());
    throw;
  } catch (const PublishError& error) {
    db.rollback();
    record_failure(error.what());
    throw;
  }
  for (std::string_view source : {"youtube_data_api", "official_publish_api"}) {
    store::resolve_missing(db, "youtube_account_identity", source, "YouTube destination channel identity was verified.");
  }
  return youtube_connection(db);
}

nlohmann::json import_youtube_client_json(store::Db& db, const fs::path& path) {
  std::string body;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OAuthError("Could not read Google OAuth client JSON: cannot open " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    body = buffer.str();
  }
  if (!platform::is_valid_utf8(body)) throw OAuthError("Could not read Google OAuth client JSON: not UTF-8 text");
  auto parsed = store::try_json_loads(body);
  if (!parsed) throw OAuthError("Could not read Google OAuth client JSON: not valid JSON");
  if (!parsed->is_object()) throw OAuthError("Google OAuth client JSON must contain an object.");
  const std::string type = store::json_member(*parsed, "installed").is_object() ? "installed" : "web";
  const nlohmann::json& section = store::json_member(*parsed, type);
  if (!section.is_object()) throw OAuthError("Google OAuth client JSON has neither installed nor web credentials.");
  const std::string id(platform::strip(text(section, "client_id")));
  const std::string secret(platform::strip(text(section, "client_secret")));
  const bool id_ok = id.size() > GOOGLE_CLIENT_ID_SUFFIX.size() &&
                     id.compare(id.size() - GOOGLE_CLIENT_ID_SUFFIX.size(), std::string::npos, GOOGLE_CLIENT_ID_SUFFIX) == 0;
  if (!id_ok || secret.empty()) throw OAuthError("Google OAuth client JSON is missing a valid client ID or client secret.");
  const std::string source = detail::resolve_path(path).string();
  store::set_setting(db, "YOUTUBE_CLIENT_ID", id);
  store::save_setting_secret(db, "YOUTUBE_CLIENT_SECRET", secret);
  store::set_setting(db, "YOUTUBE_CLIENT_TYPE", type);
  store::set_setting(db, "YOUTUBE_CLIENT_SOURCE", source);
  nlohmann::json redirects = nlohmann::json::array();
  const nlohmann::json& listed = store::json_member(section, "redirect_uris");
  if (listed.is_array()) {
    for (const auto& uri : listed) {
      if (uri.is_string() && !uri.get_ref<const std::string&>().empty()) redirects.push_back(uri);
    }
  }
  return {{"configured", true}, {"client_type", type}, {"source", source}, {"redirect_uris", redirects}};
}

nlohmann::json exchange_tiktok_callback(store::Db& db, platform::HttpTransport& transport, const std::string& state,
                                        const std::optional<std::string>& code,
                                        const std::optional<std::string>& provider_error) {
  const nlohmann::json row = consume_state(db, "tiktok", state, provider_error);
  if (provider_error && !provider_error->empty()) throw OAuthError("TikTok authorization failed: " + *provider_error);
  if (!code || code->empty()) throw OAuthError("TikTok authorization callback did not include a code.");
  const std::string verifier = text(row, "code_verifier");
  if (verifier.empty()) throw OAuthError("TikTok desktop callback is missing its PKCE verifier.");
  const nlohmann::json answer = tiktok_broker_public_request(
      db, transport, "oauth/exchange",
      {{"code", platform::percent_decode(*code)}, {"redirect_uri", text(row, "redirect_uri")}, {"code_verifier", verifier}});
  const std::string token = text(answer, "connection_token");
  const nlohmann::json& account = store::json_member(answer, "account");
  const std::string open_id = text(account, "open_id");
  if (token.empty() || open_id.empty()) throw OAuthError("TikTok broker did not return a reusable connection.");
  try {
    store::save_tiktok_connection_token(db, token);
  } catch (const store::SecretStoreError& error) {
    throw OAuthError(error.what());
  }
  std::vector<std::string> scopes;
  const nlohmann::json& listed = store::json_member(answer, "scopes");
  if (listed.is_array()) {
    for (const auto& scope : listed) {
      std::string value = scope.is_string() ? scope.get<std::string>() : store::json_dumps(scope);
      if (!value.empty() && !scope.is_null()) scopes.push_back(value);
    }
  }
  store::set_setting(db, "TIKTOK_SCOPES", store::json_dumps(list_json(scopes)));
  store::set_setting(db, "TIKTOK_OPEN_ID", open_id);
  const std::string name = text(account, "display_name");
  if (!name.empty()) store::set_setting(db, "TIKTOK_DISPLAY_NAME", name);
  for (auto key : kTikTokLocalSecrets) delete_setting(db, key);
  db.commit();
  return connection_result("tiktok", true, open_id, stored(db, "TIKTOK_DISPLAY_NAME"));
}

nlohmann::json disconnect_tiktok(store::Db& db, platform::HttpTransport& transport) {
  std::optional<std::string> token;
  try {
    token = store::load_tiktok_connection_token(db);
  } catch (const store::SecretStoreError& error) {
    throw OAuthError(error.what());
  }
  if (!token || token->empty()) return connection_result("tiktok", false, std::nullopt, std::nullopt);
  try {
    tiktok_broker_request(db, transport, "disconnect", nlohmann::json::object(), token);
  } catch (const PublishError& error) {
    throw OAuthError(std::string("TikTok connection could not be removed: ") + error.what());
  }
  store::delete_tiktok_connection_token(db);
  for (std::string_view key : {"TIKTOK_OPEN_ID", "TIKTOK_DISPLAY_NAME", "TIKTOK_SCOPES"}) delete_setting(db, key);
  db.commit();
  return connection_result("tiktok", false, std::nullopt, std::nullopt);
}

}  // namespace corvane::shorts
