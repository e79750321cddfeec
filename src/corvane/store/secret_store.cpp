/*
 * Keeps sensitive settings sealed in the settings table and opens them again on load. Saving runs
 * a value through a UTF-8 check, platform encryption with the per-user key, URL-safe base64 and a
 * marking prefix; loading undoes these steps, after first looking in the environment. The prefix
 * alone tells a sealed value from a plain one, so both kinds can sit in the table until the
 * migration seals the plain ones. No state is kept here besides the database and the key file, and
 * a missing key file is checked for before sealing wherever a new key could strand values already
 * sealed.
 */
#include "corvane/store/secret_store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "corvane/platform/data_protection.h"
#include "corvane/platform/environment.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"

namespace corvane::store {
namespace {

constexpr const char* kMsgEmptySecret = "Cannot protect an empty secret.";
constexpr const char* kMsgNotProtected = "Stored secret is not protected with the per-user key.";
constexpr const char* kMsgMalformed = "Stored DPAPI secret is malformed.";
constexpr const char* kMsgPlaintextMalformed = "Stored DPAPI secret plaintext is malformed.";
constexpr const char* kMsgSecretNotUtf8 = "Cannot protect a secret that is not valid UTF-8.";

// A character's position is its 6-bit value, so the order must stay in step with alphabet_index;
// changing either makes stored values decode to other bytes.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet: 'b' gives 1 + 26 = 27 and '0' gives 52. Any other byte gives -1, '='
// included, which the decoder handles before it calls here.
int alphabet_index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string upper_key(std::string_view key) { return platform::upper(key); }

}  // namespace

// Packs three bytes into 24 bits and writes them as four 6-bit digits: "Man" becomes "TWFu". A
// shorter tail is padded to four characters, "Ma" to "TWE=" and "M" to "TQ==", which the decoder
// needs to accept an incomplete group. Empty input gives empty output.
std::string urlsafe_b64encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char first: where char is signed, a byte of 0x80 or more would otherwise
  // widen with its upper bits set and spoil the neighbouring digits.
  auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Lenient the way stored values have always been read: characters outside the
// alphabet are skipped, decoding stops at the padding that closes a group, and a
// final group that is incomplete without such padding is an error.
std::string urlsafe_b64decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  // quad_pos counts the digits read in the current group (0 to 3), and left holds the bits of the
  // last digit not yet written out: six, four or two of them.
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (char ch : text) {
    if (ch == '=') {
      // Closes the group once digits and pads make four: "TQ==" stops at 2 + 2, "TWE=" at 3 + 1,
      // and whatever follows is not read. Before the second digit a '=' is skipped like any
      // foreign character, and pads stays unchanged.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    int v = alphabet_index(static_cast<unsigned char>(ch));
    if (v < 0) continue;
    // Pads count only while no digit comes between them; a digit after a lone '=' carries the
    // group on. Skipped characters do not reset the count, so a line break between two pads does
    // no harm.
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = static_cast<unsigned>(v);
        quad_pos = 1;
        break;
      case 1:
        // For "TWFu": T is 19 and W is 22, so 19 * 4 + 1 gives 77, 'M', and 6 is left over; F (5)
        // then gives 6 * 16 + 1 = 97, 'a', and u (46) gives 64 + 46 = 110, 'n'.
        out += static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4));
        left = static_cast<unsigned>(v) & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out += static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2));
        left = static_cast<unsigned>(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        out += static_cast<char>((left << 6) | static_cast<unsigned>(v));
        left = 0;
        quad_pos = 0;
    }
  }
  if (quad_pos != 0) throw SecretStoreError(kMsgMalformed);
  return out;
}

namespace {

// The explicit step that gives up secrets no key here opens; named wherever a
// lost or foreign key leaves them unreadable, never taken on its own.
constexpr const char* kDropStep = "corvane db protect-secrets --drop-unreadable";

// Serves error texts only, so a path that cannot be determined becomes a word instead of a second
// exception hiding the first.
std::string key_file_path_text() {
  try {
    return platform::user_protection_key_path().string();
  } catch (const platform::DataProtectionError&) {
    return "unavailable";
  }
}

// What to do about values no key here opens: keep them by restoring the key they
// were sealed with, or drop them explicitly and enter them again.
std::string restore_or_drop_text(bool new_key) {
  return std::string("restore the key file from a backup to keep them, or run ") + kDropStep + " to delete them" +
         (new_key ? " and start a new key" : "") + " (they are then entered again, for Twitch: corvane auth twitch-device)";
}

// "Per-user key unprotection failed: 5 (what is wrong, naming the key file)" and
// what mends it.
std::string protection_failure(const char* action, const platform::DataProtectionError& e) {
  std::string why = e.what();
  const std::string key_file = key_file_path_text();
  if (why.find(key_file) == std::string::npos) why += "; key file " + key_file;
  std::string text = std::string("Per-user key ") + action + " failed: " + std::to_string(e.code()) + " (" + why + ")";
  // The platform's own remedy comes first. Restoring or dropping is advised only for invalid data
  // or a missing file, and starting a new key only for the missing file.
  if (!e.fix().empty()) {
    text += ". To mend it, " + e.fix() + ".";
  } else if (e.code() == platform::kProtectInvalidData || e.code() == platform::kProtectFileNotFound) {
    std::string advice = restore_or_drop_text(e.code() == platform::kProtectFileNotFound);
    // The shared advice starts in lower case because other callers place it mid-sentence; here it
    // opens one.
    advice[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(advice[0])));
    text += ". " + advice + ".";
  } else {
    text += ".";
  }
  return text;
}

// Keys whose stored value is in the protected form.
std::vector<std::string> sealed_keys(Db& db) {
  // Looks at the prefix only and opens nothing, so it also works while the key file is missing.
  std::vector<std::string> keys;
  for (std::string_view key : kSensitiveSettingKeys) {
    if (is_protected_secret(get_setting(db, key))) keys.emplace_back(key);
  }
  return keys;
}

// A key made while the store holds values sealed with a lost one would seal new
// values that a restored key file could not open: the streamer chooses instead.
// A value saved again in place of its own sealed one loses nothing.
void refuse_new_key_over_sealed_values(Db& db, std::string_view replaced = {}) {
  const platform::ProtectionKeyState key = platform::protection_key_state();
  // Only a missing key file is of concern here; one that exists but is unusable passes this check.
  if (key.usable || !key.absent) return;
  std::vector<std::string> sealed = sealed_keys(db);
  // The comparison is exact, so the caller passes the upper-case name. If the value being replaced
  // is the only sealed one, the list ends up empty and the save goes ahead.
  std::erase(sealed, std::string(replaced));
  if (sealed.empty()) return;
  throw SecretStoreError(fmt::format(
      "Not saved: the key file {} does not exist, and the store holds {} secret(s) sealed with it ({}); a new key now "
      "would leave them unreadable for good. To choose, {}.",
      key.path.string(), sealed.size(), fmt::join(sealed, ", "), restore_or_drop_text(true)));
}

}  // namespace

bool is_sensitive_setting_key(std::string_view key) {
  std::string upper = upper_key(key);
  return std::find(kSensitiveSettingKeys.begin(), kSensitiveSettingKeys.end(), upper) !=
         kSensitiveSettingKeys.end();
}

// Judges by the prefix alone: a damaged body still counts as protected, and only unprotect_secret
// finds out.
bool is_protected_secret(std::optional<std::string_view> value) {
  return value && !value->empty() && value->starts_with(kProtectedSecretPrefix);
}

std::string protect_secret(std::string_view secret) {
  if (secret.empty()) throw SecretStoreError(kMsgEmptySecret);
  // Reading back demands UTF-8; sealing other bytes would store a secret that can
  // never be loaded again.
  if (!platform::is_valid_utf8(secret)) throw SecretStoreError(kMsgSecretNotUtf8);
  // The same entropy must be given when opening, so changing kProtectionEntropy would make every
  // stored secret unreadable.
  std::string sealed;
  try {
    sealed = platform::protect_data(secret, kProtectionEntropy);
  } catch (const platform::DataProtectionError& e) {
    throw SecretStoreError(protection_failure("protection", e));
  }
  return std::string(kProtectedSecretPrefix) + urlsafe_b64encode(sealed);
}

std::string unprotect_secret(std::string_view stored) {
  if (!stored.starts_with(kProtectedSecretPrefix)) throw SecretStoreError(kMsgNotProtected);
  std::string sealed = urlsafe_b64decode(stored.substr(kProtectedSecretPrefix.size()));
  std::string plain;
  try {
    plain = platform::unprotect_data(sealed, kProtectionEntropy);
  } catch (const platform::DataProtectionError& e) {
    throw SecretStoreError(protection_failure("unprotection", e));
  }
  if (!platform::is_valid_utf8(plain)) throw SecretStoreError(kMsgPlaintextMalformed);
  return plain;
}

void save_setting_secret(Db& db, std::string_view key, std::string_view secret) {
  if (!is_sensitive_setting_key(key)) {
    throw SecretStoreError("Sensitive setting key is not registered: " + std::string(key));
  }
  // Has to come before sealing: a key file made by then would hide that the old one was missing.
  // The value is sealed before set_setting is entered, so a failure there leaves the stored row as
  // it was.
  refuse_new_key_over_sealed_values(db, upper_key(key));
  set_setting(db, upper_key(key), protect_secret(secret));
}

// The environment wins and the store is then not read at all, so a value set there works even when
// the stored one cannot be opened. Nothing stored, or an empty value, gives nullopt; a sealed
// value that does not open throws instead of passing for absent.
std::optional<std::string> load_setting_secret(Db& db, std::string_view key,
                                               std::optional<std::string_view> environment_key) {
  std::string upper = upper_key(key);
  std::string env_name = environment_key ? std::string(*environment_key) : upper;
  if (auto env = platform::credential_from_environment(env_name)) return env;
  std::optional<std::string> stored = get_setting(db, upper);
  if (!stored || stored->empty()) return std::nullopt;
  // A plain value not yet migrated is returned as it stands.
  if (!is_protected_secret(*stored)) return stored;
  return unprotect_secret(*stored);
}

// Puts each registered key that has a non-empty value into exactly one of three lists. Sealed
// values are really opened to tell protected from unreadable, but only key names are returned,
// never the secrets.
nlohmann::json inspect_sensitive_settings(Db& db) {
  nlohmann::json protected_keys = nlohmann::json::array();
  nlohmann::json plaintext_keys = nlohmann::json::array();
  nlohmann::json unreadable_keys = nlohmann::json::array();
  for (std::string_view key : kSensitiveSettingKeys) {
    std::optional<std::string> stored = get_setting(db, key);
    if (!stored || stored->empty()) continue;
    if (!is_protected_secret(*stored)) {
      plaintext_keys.push_back(key);
      continue;
    }
    try {
      unprotect_secret(*stored);
      protected_keys.push_back(key);
    } catch (const SecretStoreError&) {
      unreadable_keys.push_back(key);
    }
  }
  return {
      {"configured_count", protected_keys.size() + plaintext_keys.size() + unreadable_keys.size()},
      {"protected_count", protected_keys.size()},
      {"plaintext_count", plaintext_keys.size()},
      {"unreadable_count", unreadable_keys.size()},
      {"protected_keys", protected_keys},
      {"plaintext_keys", plaintext_keys},
      {"unreadable_keys", unreadable_keys},
  };
}

nlohmann::json migrate_sensitive_settings(Db& db) {
  nlohmann::json inspection = inspect_sensitive_settings(db);
  // Values that are already unreadable count as failed from the start; the migration leaves their
  // rows alone.
  std::vector<std::string> failed = inspection["unreadable_keys"].get<std::vector<std::string>>();
  std::vector<std::pair<std::string, std::string>> updates;
  // Asked only when there is something to seal, so a store with sealed values alone still gets its
  // report when the key file is missing.
  if (!inspection["plaintext_keys"].empty()) refuse_new_key_over_sealed_values(db);
  for (const auto& key_json : inspection["plaintext_keys"]) {
    std::string key = key_json.get<std::string>();
    std::optional<std::string> stored = get_setting(db, key);
    // Protected meanwhile by another writer: sealing it again would bury the secret.
    if (!stored || stored->empty() || is_protected_secret(*stored)) continue;
    try {
      // Sealing is finished for all keys before the first write; one that fails is reported by
      // name and does not hold up the others.
      updates.emplace_back(key, protect_secret(*stored));
    } catch (const SecretStoreError&) {
      failed.push_back(key);
    }
  }
  if (!updates.empty()) {
    std::string now = now_iso();
    try {
      for (const auto& [key, value] : updates) {
        db.execute("UPDATE settings SET value = ?, updated_at = ? WHERE key = ?", {value, now, key});
      }
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
  }
  // Sorted first because std::unique removes only neighbouring duplicates.
  std::sort(failed.begin(), failed.end());
  failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
  return {
      {"protected_count", updates.size()},
      {"already_protected_count", inspection["protected_count"]},
      {"failed_count", failed.size()},
      {"failed_keys", failed},
  };
}

// Offers a new key only when the file is missing. For a file that exists but is unusable, the
// platform's remedy takes the place of restoring or dropping whenever it has one.
std::string unreadable_secrets_advice() {
  const platform::ProtectionKeyState key = platform::protection_key_state();
  if (key.usable) {
    return "they do not open with the key file " + key.path.string() +
           ": they were sealed with another key, or are damaged; " + restore_or_drop_text(false);
  }
  if (key.absent) return "the key file " + key.path.string() + " does not exist; " + restore_or_drop_text(true);
  if (key.fix.empty()) return key.problem + "; " + restore_or_drop_text(false);
  return key.problem + "; to mend it, " + key.fix;
}

std::vector<std::string> drop_unreadable_secrets(Db& db) {
  const platform::ProtectionKeyState key = platform::protection_key_state();
  // With a key file that exists but cannot be used, secrets that are intact would look unreadable
  // too and be deleted, so this stops before inspecting.
  if (!key.usable && !key.absent) {
    throw SecretStoreError("Nothing was dropped: " + key.problem +
                           (key.fix.empty() ? std::string() : "; to mend it, " + key.fix) +
                           ". The secrets may open again once the key file is mended.");
  }
  std::vector<std::string> dropped = inspect_sensitive_settings(db)["unreadable_keys"].get<std::vector<std::string>>();
  // Deletes just the sealed values that failed to open; plain ones stay.
  for (const std::string& name : dropped) db.execute("DELETE FROM settings WHERE key = ?", {name});
  db.commit();
  return dropped;
}

void save_tiktok_connection_token(Db& db, std::string_view token) {
  save_setting_secret(db, kTikTokConnectionTokenKey, token);
}

std::optional<std::string> load_tiktok_connection_token(Db& db) {
  return load_setting_secret(db, kTikTokConnectionTokenKey, kTikTokConnectionTokenEnv);
}

// Removes the stored row only: a token set in the environment is still returned by
// load_tiktok_connection_token. Deleting when nothing is stored changes nothing.
void delete_tiktok_connection_token(Db& db) {
  db.execute("DELETE FROM settings WHERE key = ?", {kTikTokConnectionTokenKey});
  db.commit();
}

}  // namespace corvane::store
