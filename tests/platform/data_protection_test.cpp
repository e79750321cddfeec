/*
 * Seals and opens secrets with a key file kept under XDG_CONFIG_HOME, which each test points at a
 * temporary folder so the real user's key is not touched. Sealing creates the key when it is
 * absent, while opening only reads it. Both the key and the entropy string must match for a value
 * to open.
 */
#include "corvane/platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kEntropy = "test:entropy:value";

int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Gives the error code of a failed opening, or 0 when the value opened; other exception types pass
// through and fail the test.
int failure_code(std::string_view sealed, std::string_view entropy) {
  try {
    unprotect_data(sealed, entropy);
  } catch (const DataProtectionError& e) {
    return e.code();
  }
  return 0;
}

TEST(DataProtectionTest, RoundTripsAndCreatesAPrivateKeyOutsideTheDataFolder) {
  test::TempDir home;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
  // The 0x01 and 0xFF bytes make the secret invalid as UTF-8, so it must be handled as raw bytes.
  std::string secret = "oauth-トークン-\x01\xff";
  std::string sealed = protect_data(secret, kEntropy);
  EXPECT_EQ(sealed.find("oauth"), std::string::npos);
  EXPECT_EQ(unprotect_data(sealed, kEntropy), secret);
  // A fresh nonce per value: the same secret never seals to the same bytes.
  EXPECT_NE(protect_data(secret, kEntropy), sealed);

  auto key = home.path() / "corvane" / "protection.key";
  EXPECT_EQ(user_protection_key_path(), key);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600);
  EXPECT_EQ(mode_of(key.parent_path()), 0700);
}

TEST(DataProtectionTest, RefusesOtherEntropyDamageAndAnotherUsersKey) {
  test::TempDir first;
  test::TempDir second;
  std::string sealed;
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", first.path().string());
    sealed = protect_data("secret", kEntropy);
    EXPECT_EQ(failure_code(sealed, "other:entropy:value"), kProtectInvalidData);
    std::string damaged = sealed;
    // Flipping a single bit in the middle is enough for the value to be refused.
    damaged[damaged.size() / 2] ^= 0x01;
    EXPECT_EQ(failure_code(damaged, kEntropy), kProtectInvalidData);
    EXPECT_EQ(failure_code("short", kEntropy), kProtectInvalidData);
  }
  {
    // Without a key nothing can have been sealed, and opening creates none.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", second.path().string());
    EXPECT_EQ(failure_code(sealed, kEntropy), kProtectFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(second.path() / "corvane"));
    // With a key present the same sealed value fails as invalid data instead of file not found.
    protect_data("other", kEntropy);  // this user's own key now exists
    EXPECT_EQ(failure_code(sealed, kEntropy), kProtectInvalidData);
  }
}

}  // namespace
}  // namespace corvane::platform
