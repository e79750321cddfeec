#pragma once
// Per-user data protection: what the desktop build gets from the operating system's
// user-bound secret protection, done here with a random 32-byte key that lives in a
// file of its own under the user's configuration folder (never in the data folder),
// so a copy of the database or of a backup alone reveals nothing.
//
// Values are sealed with AES-256-GCM: a fresh random nonce per value and the caller's
// entropy text as associated data, so a value sealed with another entropy, under
// another user's key, or damaged in any byte fails to open.
#include <filesystem>
#include <string>
#include <utility>
#include <string_view>

#include "corvane/platform/error.h"

namespace corvane::platform {

class DataProtectionError : public Error {
 public:
  DataProtectionError(int code, const std::string& what, std::string fix = {})
      : Error(what), code_(code), fix_(std::move(fix)) {}
  // Stands in for the operating system's error number in user-facing messages.
  int code() const { return code_; }
  // What mends a refused key file ("make it private: chmod 600 ..."); empty where
  // the caller knows better (no key file at all, a value sealed with another key).
  const std::string& fix() const { return fix_; }

 private:
  int code_;
  std::string fix_;
};

// Failure codes, numbered like the system error numbers they correspond to.
inline constexpr int kProtectFileNotFound = 2;   // no key yet: nothing can have been sealed
inline constexpr int kProtectAccessDenied = 5;   // key file unreadable or not ours
inline constexpr int kProtectInvalidData = 13;   // damaged, foreign key or other entropy
inline constexpr int kProtectCryptoFailure = 1359;

// The key file: $XDG_CONFIG_HOME/corvane/protection.key, else ~/.config/corvane/...
std::filesystem::path user_protection_key_path();

// Whether this user's key file can be used now. When it cannot: `code` (one of
// the failure codes; kProtectFileNotFound when no key is there, a link to nothing
// included), `problem` says what is wrong, naming the file, and `fix` what mends
// it. `absent`: nothing at all lies at its path, so the first sealing makes a key.
struct ProtectionKeyState {
  std::filesystem::path path;
  bool usable = false;
  bool absent = false;
  int code = 0;
  std::string problem;
  std::string fix;
};
ProtectionKeyState protection_key_state();

// Seals bytes; creates the key file (folder 0700, file 0600) on first use.
std::string protect_data(std::string_view plain, std::string_view entropy);

// Opens what protect_data sealed. Never creates a key.
std::string unprotect_data(std::string_view sealed, std::string_view entropy);

}  // namespace corvane::platform
