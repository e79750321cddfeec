#pragma once
// Protected settings: tokens, client secrets and the pending device code are stored
// as "dpapi:" + URL-safe Base64 of the value sealed for the current user
// (platform/data_protection), so a copy of the database alone reveals nothing.
// Plain values of these keys written by older builds are read as they are until
// migrate_sensitive_settings protects them. Nothing here logs or prints a secret,
// and no error text carries one.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/store/db.h"

namespace corvane::store {

class SecretStoreError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

inline constexpr std::string_view kProtectedSecretPrefix = "dpapi:";
// Bound into every sealed value as associated data (not a key, so not secret):
// values sealed under another text do not open. Changing it makes every stored
// secret unreadable.
inline constexpr std::string_view kProtectionEntropy = "corvane:protected-settings:v1-2026";
static_assert(kProtectionEntropy.size() == 34);
inline constexpr std::string_view kTikTokConnectionTokenKey = "TIKTOK_BROKER_CONNECTION_TOKEN_PROTECTED";
inline constexpr std::string_view kTikTokConnectionTokenEnv = "TIKTOK_BROKER_CONNECTION_TOKEN";

// The registered keys, in the order inspection lists them.
inline constexpr std::array<std::string_view, 13> kSensitiveSettingKeys = {
    "TWITCH_ACCESS_TOKEN",    "TWITCH_REFRESH_TOKEN",  "TWITCH_CLIENT_SECRET",  "TWITCH_DEVICE_CODE",
    "YOUTUBE_ACCESS_TOKEN",   "YOUTUBE_REFRESH_TOKEN", "YOUTUBE_CLIENT_SECRET", "TIKTOK_ACCESS_TOKEN",
    "TIKTOK_REFRESH_TOKEN",   "TIKTOK_CLIENT_SECRET",  "X_BEARER_TOKEN",        "X_API_BEARER_TOKEN",
    kTikTokConnectionTokenKey,
};

// True when the key, upper-cased, is one of the registered keys.
bool is_sensitive_setting_key(std::string_view key);

// True when the value is non-empty text beginning with "dpapi:".
bool is_protected_secret(std::optional<std::string_view> value);

// The stored form of a secret. Throws SecretStoreError for empty text, for text
// that is not UTF-8, or when protection fails.
std::string protect_secret(std::string_view secret);

// The secret of a stored form. Throws SecretStoreError without the prefix, for
// Base64 that does not decode, when the value does not open for this user, or when
// it opens to text that is not UTF-8.
std::string unprotect_secret(std::string_view stored);

// Stores the protected form under the upper-cased key (set_setting: commits). An
// unregistered key fails before anything is protected, and so does a save that
// would make a new key while the store holds values sealed with a lost one.
void save_setting_secret(Db& db, std::string_view key, std::string_view secret);

// The environment variable `environment_key` (else the upper-cased key) when set and
// not empty; else the stored value of the upper-cased key: nothing when absent or
// empty, a plain value as it is, a protected one unprotected (may throw).
std::optional<std::string> load_setting_secret(Db& db, std::string_view key,
                                               std::optional<std::string_view> environment_key = std::nullopt);

// {configured_count, protected_count, plaintext_count, unreadable_count,
//  protected_keys, plaintext_keys, unreadable_keys}, keys in registry order. Reads
// the store only, never the environment.
nlohmann::json inspect_sensitive_settings(Db& db);

// Protects every registered key stored as plain text, all updates in one
// transaction. {protected_count, already_protected_count, failed_count,
// failed_keys (sorted)}.
nlohmann::json migrate_sensitive_settings(Db& db);

// Why stored protected values do not open here, naming the key file, and what to
// do: mend the key file when it is refused; restore it, or drop the values with
// `corvane db protect-secrets --drop-unreadable`, when it is lost or another key.
std::string unreadable_secrets_advice();

// Deletes the registered keys whose protected value does not open (and commits),
// so they can be entered again, under a new key when the key file is gone.
// Refused while a key file lies there but is refused (its modes, owner, a link, a
// folder, damage): those values may open once it is mended. Returns the keys.
std::vector<std::string> drop_unreadable_secrets(Db& db);

void save_tiktok_connection_token(Db& db, std::string_view token);
std::optional<std::string> load_tiktok_connection_token(Db& db);
// Deletes the row (nothing when absent) and commits.
void delete_tiktok_connection_token(Db& db);

// URL-safe Base64 with "=" padding, as the stored form uses it. Decoding ignores
// characters outside the alphabet and throws SecretStoreError ("Stored DPAPI secret
// is malformed.") for wrong padding.
std::string urlsafe_b64encode(std::string_view bytes);
std::string urlsafe_b64decode(std::string_view text);

}  // namespace corvane::store
