/*
 * Supplies Helix callers with a client id and access token, refreshing the token when its saved
 * lifetime is nearly used up. A collector first asks for usable credentials, then builds a client
 * whose hooks come back here for a forced refresh or to record a rejection. Settings and secrets
 * in the database are the shared state: a refresh reads them, and saves the new token only after
 * it has been validated. Failures become missing-data items, and a later successful refresh
 * resolves those about the token. The own channel and moderator ids are looked up here too, with
 * the user id as last resort.
 */
#include <cstdlib>
#include <exception>
#include <memory>

#include "corvane/platform/environment.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/helix_client.h"
#include "corvane/twitch/oauth.h"
#include "corvane/twitch/reply_text.h"
#include "corvane/store/values.h"

namespace corvane::twitch {

namespace {

// Treats an empty setting as absent, so the fallback chains built on it move on to the next
// source.
std::optional<std::string> non_empty_setting(store::Db& db, std::string_view key) {
  auto value = store::get_setting(db, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// int(text) of a stored number: blanks around it allowed, anything else reads as 0.
std::int64_t whole_number(std::string_view text) {
  const std::string trimmed(platform::strip(text));
  if (trimmed.empty()) return 0;
  // Comparing the used length rejects trailing text, so "3600s" reads as 0 and not 3600. Text
  // without digits and numbers out of range throw, and end as 0 too.
  try {
    std::size_t used = 0;
    const long long value = std::stoll(trimmed, &used, 10);
    return used == trimmed.size() ? value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// The lifetime of the saved token: the last validation's expires_in when non-zero,
// else TWITCH_EXPIRES_IN.
double saved_lifetime_seconds(store::Db& db) {
  // Unreadable or absent validation data falls back to an empty object, which leads on to the
  // separate setting. A final 0 means the lifetime is unknown, and the caller then skips the
  // refresh.
  const nlohmann::json validation =
      store::json_loads(store::get_setting(db, TWITCH_TOKEN_VALIDATION), nlohmann::json::object());
  if (validation.is_object()) {
    auto it = validation.find("expires_in");
    if (it != validation.end()) {
      if (it->is_number() && it->get<double>() != 0) return it->get<double>();
      if (it->is_string()) {
        if (auto value = whole_number(it->get<std::string>()); value != 0) return static_cast<double>(value);
      }
    }
  }
  auto stored = store::get_setting(db, TWITCH_EXPIRES_IN);
  return stored ? static_cast<double>(whole_number(*stored)) : 0.0;
}

void raise_refresh_missing(store::Db& db, const std::string& failure) {
  store::MissingOptions options;
  options.priority = "high";
  // The advice depends on the failure's wording: a mention of the client secret points to the
  // app's type, where logging in again would not help. Case is folded so the service's capitals do
  // not matter.
  options.possible_workaround =
      platform::casefold(failure).find("client secret") != std::string::npos
          ? "Use a Twitch app configured as Public for device-code auth, or configure TWITCH_CLIENT_SECRET only "
            "for a confidential client."
          : "Run auth twitch-device-start and auth twitch-device-complete again.";
  store::upsert_missing(db, TOKEN_REFRESH_DATA_NAME,
                        "Automatic Twitch collection must keep OAuth tokens fresh without manual re-login.",
                        OAUTH_SOURCE, failure, options);
}

// Throws on any failure and leaves the reporting to refresh_credentials_if_needed. The steps go
// from refresh to validation to saving, so a new token that fails validation does not replace the
// saved one.
TwitchCredentials refresh_now(store::Db& db, platform::HttpTransport& http, const TwitchCredentials& credentials,
                              const std::string& refresh_token) {
  auto client_secret = store::load_setting_secret(db, TWITCH_CLIENT_SECRET);
  nlohmann::json reply = refresh_device_token(http, credentials.client_id, refresh_token, client_secret);
  if (!reply.is_object()) throw AuthError(std::string(TOKEN_WITHOUT_ACCESS_TOKEN));
  const std::string access_token = detail::member_text(reply, "access_token");
  if (access_token.empty()) throw AuthError(std::string(TOKEN_WITHOUT_ACCESS_TOKEN));
  nlohmann::json validation = validate_access_token(http, access_token);
  // The reply is completed before saving: a flow it does not name is taken from the settings, or
  // else is the device-code flow.
  if (!store::json_truthy(reply.value("auth_flow", nlohmann::json()))) {
    reply["auth_flow"] = non_empty_setting(db, TWITCH_AUTH_FLOW).value_or(std::string(AUTH_FLOW_DEVICE_CODE));
  }
  if (!store::json_truthy(reply.value("client_type", nlohmann::json()))) {
    // Without a type in the reply or the settings, a stored client secret means "confidential" and
    // none means "public".
    reply["client_type"] = non_empty_setting(db, TWITCH_CLIENT_TYPE)
                               .value_or(client_secret ? "confidential" : "public");
  }
  save_twitch_token(db, credentials.client_id, reply, validation);
  store::resolve_missing(db, TOKEN_REFRESH_DATA_NAME, OAUTH_SOURCE);
  return TwitchCredentials{credentials.client_id, access_token};
}

}  // namespace

// The environment's client id goes before the saved one. Both parts are needed, so one without the
// other gives nothing.
std::optional<TwitchCredentials> load_credentials(store::Db& db) {
  std::string client_id;
  if (auto env = platform::credential_from_environment("TWITCH_CLIENT_ID")) {
    client_id = std::move(*env);
  } else {
    client_id = store::get_setting(db, TWITCH_CLIENT_ID).value_or("");
  }
  const std::string access_token = store::load_setting_secret(db, TWITCH_ACCESS_TOKEN).value_or("");
  if (client_id.empty() || access_token.empty()) return std::nullopt;
  return TwitchCredentials{client_id, access_token};
}

// An empty result means either that nothing is configured or that a due refresh failed; an item
// has been raised in both cases, so callers need not raise another.
std::optional<TwitchCredentials> ensure_credentials_or_missing(store::Db& db, platform::HttpTransport& http) {
  auto credentials = load_credentials(db);
  if (!credentials) {
    store::MissingOptions options;
    options.priority = "high";
    options.possible_workaround = "Run auth/config setup or set environment variables.";
    store::upsert_missing(db, API_CREDENTIALS_DATA_NAME,
                          "Required for automatic Twitch streams, top games, clips, and channel metadata fetching.",
                          HELIX_SOURCE, "TWITCH_CLIENT_ID or TWITCH_ACCESS_TOKEN is not configured.", options);
    return std::nullopt;
  }
  return refresh_credentials_if_needed(db, http, *credentials);
}

// Gives the credentials unchanged when no refresh is due or possible, new ones after a refresh,
// and nothing when a refresh was tried and failed.
std::optional<TwitchCredentials> refresh_credentials_if_needed(store::Db& db, platform::HttpTransport& http,
                                                               const TwitchCredentials& credentials,
                                                               double min_seconds_left) {
  const auto refresh_token = store::load_setting_secret(db, TWITCH_REFRESH_TOKEN);
  if (!refresh_token) return credentials;
  const double lifetime = saved_lifetime_seconds(db);
  const auto validated_at = store::parse_datetime(store::get_setting(db, TWITCH_TOKEN_VALIDATED_AT));
  // Without a validation time or a known lifetime the expiry cannot be worked out, so the token is
  // used as it is and a rejection by the service has to reveal its end.
  if (!validated_at || lifetime == 0) return credentials;

  const double seconds_left = store::seconds_between(store::now_utc(), *validated_at) + lifetime;
  // The comparison is strict, so a token with exactly the minimum left is refreshed. One with more
  // left also clears an older refresh item.
  if (seconds_left > min_seconds_left) {
    store::resolve_missing(db, TOKEN_REFRESH_DATA_NAME, OAUTH_SOURCE,
                           "Saved Twitch token is still valid; refresh is not currently required.");
    return credentials;
  }
  try {
    return refresh_now(db, http, credentials, *refresh_token);
  } catch (const std::exception& e) {
    raise_refresh_missing(db, e.what());
    return std::nullopt;
  }
}

// Shares its data name and source with the failed-refresh item, so one successful refresh resolves
// either.
void record_token_rejected(store::Db& db, const std::string& failure) {
  store::MissingOptions options;
  options.priority = "high";
  options.possible_workaround = "Run auth twitch-device-start and auth twitch-device-complete again.";
  store::upsert_missing(db, TOKEN_REFRESH_DATA_NAME,
                        "Automatic Twitch collection must keep OAuth tokens fresh without manual re-login.",
                        OAUTH_SOURCE, std::string(TOKEN_REJECTED_PREFIX) + failure, options);
}

// The hooks keep references to the database and the transport, so both must outlive the client.
// The flag is shared through a pointer because the two hooks are separate objects that are moved
// into the client.
TwitchClient authorized_twitch_client(store::Db& db, platform::HttpTransport& http,
                                      const TwitchCredentials& credentials) {
  // A refresh that failed has raised the item with its own reason and workaround.
  auto refresh_failed = std::make_shared<bool>(false);
  HelixAuthHooks hooks;
  hooks.refresh = [&db, &http, refresh_failed](const TwitchCredentials& current) {
    // The forced margin replaces the default one, so the saved lifetime does not hold back a
    // refresh the way it does before a run.
    auto fresh = refresh_credentials_if_needed(db, http, current, FORCED_REFRESH_MARGIN_SECONDS);
    *refresh_failed = !fresh;
    return fresh;
  };
  hooks.rejected = [&db, refresh_failed](const std::string& failure) {
    // Writing the item again here would replace the precise refresh failure with the general
    // rejection text.
    if (!*refresh_failed) record_token_rejected(db, failure);
  };
  return TwitchClient(credentials, http, std::move(hooks));
}

// The caller's id goes first, then the configured broadcaster, then the user the token belongs to;
// an empty value at any step counts as absent.
std::optional<std::string> own_broadcaster_id(store::Db& db, std::optional<std::string_view> broadcaster_id) {
  if (broadcaster_id && !broadcaster_id->empty()) return std::string(*broadcaster_id);
  if (auto value = non_empty_setting(db, TWITCH_BROADCASTER_ID)) return value;
  return non_empty_setting(db, TWITCH_USER_ID);
}

std::optional<std::string> own_moderator_id(store::Db& db, std::optional<std::string_view> moderator_id) {
  if (moderator_id && !moderator_id->empty()) return std::string(*moderator_id);
  if (auto value = non_empty_setting(db, TWITCH_MODERATOR_ID)) return value;
  return non_empty_setting(db, TWITCH_USER_ID);
}

// Files the item under the collector's data name, so each collector that lacks an id gets its own
// entry.
void missing_broadcaster_id(store::Db& db, std::string_view data_name) {
  store::MissingOptions options;
  options.priority = "high";
  options.possible_workaround = "Run auth validate or pass --broadcaster-id.";
  store::upsert_missing(db, data_name, "Required to fetch authenticated owner-channel Twitch data automatically.",
                        HELIX_SOURCE, "TWITCH_USER_ID or TWITCH_BROADCASTER_ID is not configured.", options);
}

}  // namespace corvane::twitch
