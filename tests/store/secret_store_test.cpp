// Protected settings on a fresh store, with the protection key in a temporary
// configuration folder so the real user's key is never touched.
#include "corvane/store/secret_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "corvane/platform/clock.h"
#include "corvane/platform/data_protection.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

using nlohmann::json;

// Runs a call and returns the text of its SecretStoreError, which lets the tests compare failure
// messages as plain values. The fixture below points the configuration folder at a temporary
// directory, so protecting a secret creates its key there, and settings are written to a fresh
// store. Tests then read a setting both raw through get_setting and opened through
// load_setting_secret, to tell the stored form from the secret. An exception of another type
// passes through and fails the test, and a call that does not throw gives "(no error)".
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const SecretStoreError& e) {
    return e.what();
  }
  return "(no error)";
}

// Member order matters. The folder must exist before the environment variable points to it, and
// the variable must be set before the store is built. Members are destroyed in reverse, so the
// folder outlives what uses it.
class SecretStoreTest : public ::testing::Test {
 protected:
  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  // An environment value wins over a stored one, so a token set on the developer's machine would
  // otherwise hide what these tests store.
  test::ScopedEnv no_env_token{"TWITCH_ACCESS_TOKEN", std::nullopt};
  test::ScopedEnv no_env_tiktok{"TIKTOK_BROKER_CONNECTION_TOKEN", std::nullopt};
  platform::TestClock clock{0};
  test::FreshStore store;
  // Refers into store and so has to be declared after it.
  Db& db = store.db();

  // Fixes the starting time, which saved settings carry in updated_at. Tests that move the clock
  // later can tell rewritten rows from untouched ones.
  void SetUp() override { clock.set_wall_utc("2026-03-01T09:00:00"); }

  // A value protected under another user's key.
  std::string foreign_protected(const std::string& secret) {
    // The second configuration folder lasts only for this call. The value is sealed with a key
    // made there, and that key is gone on return, so the fixture's own key cannot open it.
    test::TempDir other;
    test::ScopedEnv other_xdg("XDG_CONFIG_HOME", other.path().string());
    return protect_secret(secret);
  }
  // Reads the time stamp straight from the table, with the key matched exactly as given.
  std::optional<std::string> updated_at(std::string_view key) {
    return db.query_value("SELECT updated_at FROM settings WHERE key = ?", {key}).text_or_null();
  }
};

TEST_F(SecretStoreTest, SavesUnderTheUpperCaseKeyProtectedAndLoadsWithEitherCase) {
  // Mixes ASCII with multi-byte characters, so the round trip also covers text beyond ASCII.
  const std::string secret = "oauth-abc123456789-トークン";
  save_setting_secret(db, "twitch_access_token", secret);

  auto stored = get_setting(db, "TWITCH_ACCESS_TOKEN");
  // Stops the test here when nothing was stored, since the lines below dereference the value.
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("dpapi:"));
  EXPECT_EQ(stored->find("abc123456789"), std::string::npos);
  // get_setting matches the key exactly, so the lower-case name finds nothing. The change to upper
  // case happens in the secret functions.
  EXPECT_FALSE(get_setting(db, "twitch_access_token"));
  // Committed: another connection sees it.
  EXPECT_TRUE(store.connect(true).query_value("SELECT value FROM settings WHERE key = 'TWITCH_ACCESS_TOKEN'")
                  .text_or_null());

  EXPECT_EQ(load_setting_secret(db, "twitch_access_token"), secret);
  EXPECT_EQ(load_setting_secret(db, "TWITCH_ACCESS_TOKEN"), secret);
  EXPECT_EQ(unprotect_secret(*stored), secret);
  // A fresh nonce each time: the same secret never gives the same stored form.
  EXPECT_NE(protect_secret(secret), *stored);
}

TEST_F(SecretStoreTest, EnvironmentWinsWhenSetAndNotEmpty) {
  save_setting_secret(db, "TWITCH_ACCESS_TOKEN", "stored-token");
  // Written without protection and under a name that is not registered. Loading returns such a
  // value as it stands.
  set_setting(db, "MY_PLAIN", "plain-stored");
  {
    test::ScopedEnv env("TWITCH_ACCESS_TOKEN", "env-token");
    EXPECT_EQ(load_setting_secret(db, "twitch_access_token"), "env-token");
  }
  {
    // A variable that is set but empty counts as absent, so the stored token is used.
    test::ScopedEnv env("TWITCH_ACCESS_TOKEN", "");
    EXPECT_EQ(load_setting_secret(db, "TWITCH_ACCESS_TOKEN"), "stored-token");
  }
  {
    // A given environment name replaces the key's own; the key need not be registered.
    test::ScopedEnv own("MY_PLAIN", "from-own-name");
    // Both variables are set at once, which shows that a given name is read instead of the key's
    // own name and not merely after it.
    test::ScopedEnv other("OTHER_NAME", "from-other-name");
    EXPECT_EQ(load_setting_secret(db, "my_plain"), "from-own-name");
    EXPECT_EQ(load_setting_secret(db, "my_plain", "OTHER_NAME"), "from-other-name");
  }
  EXPECT_EQ(load_setting_secret(db, "MY_PLAIN"), "plain-stored");
  EXPECT_EQ(load_setting_secret(db, "NOT_STORED"), std::nullopt);
  // An empty stored value loads as nullopt, just like a key that was never stored.
  set_setting(db, "EMPTY_ONE", "");
  EXPECT_EQ(load_setting_secret(db, "EMPTY_ONE"), std::nullopt);
}

TEST_F(SecretStoreTest, FailuresCarryTheirExactMessages) {
  // Sealed through the platform layer directly, because protect_secret refuses text that is not
  // UTF-8. The value opens correctly, and the failure comes from the check on the plaintext.
  std::string sealed_bad_utf8 =
      "dpapi:" + urlsafe_b64encode(platform::protect_data("\xff\xfe", kProtectionEntropy));
  std::string damaged = protect_secret("secret");
  // Swaps one character for another from the same alphabet, so decoding still works and the
  // failure comes from opening the value. The sixth character from the end lies in the last group
  // but one, clear of any padding, where every bit counts towards the decoded bytes.
  damaged[damaged.size() - 6] = damaged[damaged.size() - 6] == 'A' ? 'B' : 'A';
  std::string foreign = foreign_protected("secret");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // Each failure belongs to a certain step. In "QUJDQ" the first four characters give ABC and the
  // lone fifth carries six bits, too few for a byte, so decoding fails. "QQ" lacks its two padding
  // characters. An empty text after the prefix decodes to no bytes, so it gets past decoding and
  // fails on opening.
  const Case cases[] = {
      {"empty secret", [] { protect_secret(""); }, "Cannot protect an empty secret."},
      {"secret not UTF-8", [] { protect_secret("\xff\xfe"); }, "Cannot protect a secret that is not valid UTF-8."},
      {"no prefix", [] { unprotect_secret("abc"); }, "Stored secret is not protected with the per-user key."},
      {"one data character too many", [] { unprotect_secret("dpapi:QUJDQ"); }, "Stored DPAPI secret is malformed."},
      {"missing padding", [] { unprotect_secret("dpapi:QQ"); }, "Stored DPAPI secret is malformed."},
      {"nothing sealed", [] { unprotect_secret("dpapi:"); }, "Per-user key unprotection failed: 13 ("},
      {"damaged", [&] { unprotect_secret(damaged); }, "Per-user key unprotection failed: 13 ("},
      {"another user", [&] { unprotect_secret(foreign); }, "Per-user key unprotection failed: 13 ("},
      {"not UTF-8", [&] { unprotect_secret(sealed_bad_utf8); }, "Stored DPAPI secret plaintext is malformed."},
      {"unregistered key", [&] { save_setting_secret(db, "My_Token", "x"); },
       "Sensitive setting key is not registered: My_Token"},
      {"empty under a registered key", [&] { save_setting_secret(db, "TWITCH_ACCESS_TOKEN", ""); },
       "Cannot protect an empty secret."},
  };
  // Unprotection failures go on to name the key file and the way out (checked below).
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call).substr(0, c.message.size()), c.message) << c.name;
  // The refused saves must leave no row behind. The upper-case MY_TOKEN is included because saving
  // turns the key into that form.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM settings WHERE key IN ('My_Token', 'MY_TOKEN', "
                           "'TWITCH_ACCESS_TOKEN')")
                .as_int(),
            0);

  // A stored value that does not open fails on load the same way.
  set_setting(db, "TWITCH_REFRESH_TOKEN", foreign);
  const std::string key_file = (config.path() / "corvane" / "protection.key").string();
  // Compared in full here, whereas the table above checks only the start of each message.
  EXPECT_EQ(error_of([&] { load_setting_secret(db, "TWITCH_REFRESH_TOKEN"); }),
            "Per-user key unprotection failed: 13 (the value does not open with the key file " + key_file +
                ": it was sealed with another key, or it is damaged). Restore the key file from a backup to keep "
                "them, or run corvane db protect-secrets --drop-unreadable to delete them (they are then entered "
                "again, for Twitch: corvane auth twitch-device).");
}

// A key file, or its folder, that other users can read or write is refused with the
// chmod that mends it, and works again once mended.
TEST_F(SecretStoreTest, KeyFileOpenToOthersIsRefused) {
  // Protecting a value first creates the key file and its folder, so there is something to change
  // the mode of.
  const std::string sealed = protect_secret("secret");
  const std::filesystem::path folder = config.path() / "corvane";
  const std::filesystem::path key_file = folder / "protection.key";
  struct Case {
    std::filesystem::path path;
    mode_t mode;
    std::string fix;
  };
  // Covers reading and writing by others on both the file and the folder: 0644 lets others read
  // the key, and 0620 lets the group write it. The folder is checked as well as the file, and the
  // suggested command names whichever of the two is too open.
  for (const Case& c : {Case{key_file, 0644, "chmod 600 " + key_file.string()},
                        Case{key_file, 0620, "chmod 600 " + key_file.string()},
                        Case{folder, 0755, "chmod 700 " + folder.string()},
                        Case{folder, 0770, "chmod 700 " + folder.string()}}) {
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    const std::string error = error_of([&] { unprotect_secret(sealed); });
    // A search with rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind("Per-user key unprotection failed: 5 (", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with("To mend it, make it private: " + c.fix + ".")) << error;
    // Protecting a new value is refused too, not just opening an old one.
    EXPECT_THROW(protect_secret("other"), SecretStoreError);
    // Puts back the private mode, so that each case starts with one wrong mode at most. The folder
    // needs 0700 because entering it takes the execute bit.
    ASSERT_EQ(::chmod(c.path.c_str(), c.path == folder ? 0700 : 0600), 0);
    EXPECT_EQ(unprotect_secret(sealed), "secret");
  }
}

TEST_F(SecretStoreTest, UnregisteredKeyProtectsNothing) {
  // Refused before protection: no key file comes into being.
  EXPECT_THROW(save_setting_secret(db, "MY_TOKEN", "x"), SecretStoreError);
  EXPECT_FALSE(std::filesystem::exists(config.path() / "corvane" / "protection.key"));
}

TEST(SecretKeysTest, RegistryAndProtectedForm) {
  // Adding or removing a registered key means changing this number as well.
  EXPECT_EQ(kSensitiveSettingKeys.size(), 13u);
  // Lookup ignores case, so mixed and lower-case spellings match.
  for (const char* key : {"TWITCH_ACCESS_TOKEN", "twitch_device_code", "X_Api_Bearer_Token",
                          "tiktok_broker_connection_token_protected", "YOUTUBE_CLIENT_SECRET"}) {
    EXPECT_TRUE(is_sensitive_setting_key(key)) << key;
  }
  // A leading blank is not trimmed, and names that merely resemble a registered key do not match.
  // TIKTOK_BROKER_CONNECTION_TOKEN is the name of the environment variable, while the registered
  // key has the suffix _PROTECTED.
  for (const char* key : {"MY_TOKEN", "TWITCH_LOGIN", "TIKTOK_BROKER_CONNECTION_TOKEN", "MY_CLIENT_SECRET",
                          " TWITCH_ACCESS_TOKEN", ""}) {
    EXPECT_FALSE(is_sensitive_setting_key(key)) << key;
  }
  // The prefix alone decides, so a value counts as protected even when nothing follows it or when
  // it cannot be opened. The prefix is case-sensitive and must stand at the very start.
  EXPECT_TRUE(is_protected_secret("dpapi:"));
  EXPECT_TRUE(is_protected_secret("dpapi:QUJD"));
  EXPECT_FALSE(is_protected_secret("DPAPI:QUJD"));
  EXPECT_FALSE(is_protected_secret(" dpapi:QUJD"));
  EXPECT_FALSE(is_protected_secret(""));
  EXPECT_FALSE(is_protected_secret(std::nullopt));
}

TEST(SecretBase64Test, UrlSafeWithPaddingAndLenientDecoding) {
  EXPECT_EQ(urlsafe_b64encode(""), "");
  EXPECT_EQ(urlsafe_b64encode("A"), "QQ==");
  EXPECT_EQ(urlsafe_b64encode("AB"), "QUI=");
  // These three bytes split into the six-bit values 62, 63, 62 and 63, so the result consists of
  // the two characters in which the URL-safe alphabet differs from the standard one.
  EXPECT_EQ(urlsafe_b64encode("\xfb\xff\xbf"), "-_-_");
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // nothing: malformed
  };
  // Padding closes the data only when it completes a group. In "ab=c=" the single '=' after two
  // characters is not enough, so c joins the group as its third character and the last '=' closes
  // it, giving the bytes 69 and b7 in hex. In "Q=Q=" the second Q would need two padding
  // characters after it but has one, so the text is malformed.
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUJD", "ABC"},
      {"-_-_", "\xfb\xff\xbf"},
      {"Q!Q=*=", "A"},       // characters outside the alphabet are skipped
      {"Q+Q/==", "A"},       // the standard alphabet's own characters too
      {"QQ==QUJD", "A"},     // decoding ends at the closing padding
      {"=QQ====", "A"},      // padding before any data is skipped
      {"QUJD=", "ABC"},
      {"ab=c=", "i\xb7"},
      {"QQ", std::nullopt},  // padding missing
      {"QQ=", std::nullopt},
      {"Q=Q=", std::nullopt},
      {"Q", std::nullopt},
      {"QUJDQ", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.bytes) {
      EXPECT_EQ(urlsafe_b64decode(c.text), *c.bytes) << c.text;
    } else {
      EXPECT_THROW(urlsafe_b64decode(c.text), SecretStoreError) << c.text;
    }
  }
}

TEST_F(SecretStoreTest, InspectionAndMigrationOfPlainProtectedAndUnreadableValues) {
  set_setting(db, "TWITCH_ACCESS_TOKEN", "abc");               // plain, from an older build
  save_setting_secret(db, "TWITCH_REFRESH_TOKEN", "refresh");  // readable
  // Carries the protection prefix but does not open with this fixture's key, so it counts as
  // unreadable rather than plain.
  set_setting(db, "YOUTUBE_CLIENT_SECRET", foreign_protected("other"));
  set_setting(db, "X_BEARER_TOKEN", "bearer-plain");
  set_setting(db, "TIKTOK_CLIENT_SECRET", "");                 // empty: not configured
  set_setting(db, "MY_CLIENT_SECRET", "not-registered");       // never touched
  // Set to show that inspection and migration look at the stored value: X_BEARER_TOKEN is still
  // reported as plain text.
  test::ScopedEnv env_ignored("X_BEARER_TOKEN", "from-env");

  EXPECT_EQ(load_setting_secret(db, "TWITCH_ACCESS_TOKEN"), "abc");
  // Four configured keys are one protected, two plain and one unreadable. The empty value and the
  // unregistered key appear in no count.
  EXPECT_EQ(inspect_sensitive_settings(db), (json{
                                                {"configured_count", 4},
                                                {"protected_count", 1},
                                                {"plaintext_count", 2},
                                                {"unreadable_count", 1},
                                                {"protected_keys", {"TWITCH_REFRESH_TOKEN"}},
                                                {"plaintext_keys", {"TWITCH_ACCESS_TOKEN", "X_BEARER_TOKEN"}},
                                                {"unreadable_keys", {"YOUTUBE_CLIENT_SECRET"}},
                                            }));

  std::string foreign_before = *get_setting(db, "YOUTUBE_CLIENT_SECRET");
  // Moves the clock so that the rows the migration rewrites get a later time stamp than the
  // others.
  clock.set_wall_utc("2026-03-02T10:30:00");
  json result = migrate_sensitive_settings(db);
  // The two plain values are protected now, the readable one is counted as it was, and the
  // unreadable one is reported by name instead of raising an error.
  EXPECT_EQ(result, (json{{"protected_count", 2},
                          {"already_protected_count", 1},
                          {"failed_count", 1},
                          {"failed_keys", {"YOUTUBE_CLIENT_SECRET"}}}));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(is_protected_secret(get_setting(db, "TWITCH_ACCESS_TOKEN")));
  EXPECT_EQ(load_setting_secret(db, "TWITCH_ACCESS_TOKEN"), "abc");
  EXPECT_EQ(updated_at("TWITCH_ACCESS_TOKEN"), "2026-03-02T10:30:00+00:00");
  EXPECT_EQ(updated_at("X_BEARER_TOKEN"), "2026-03-02T10:30:00+00:00");
  // Still carries the starting time, so a value that was already protected is not sealed again.
  EXPECT_EQ(updated_at("TWITCH_REFRESH_TOKEN"), "2026-03-01T09:00:00+00:00");
  // The value that cannot be opened stays byte for byte, so it can still be read if its key is
  // restored.
  EXPECT_EQ(get_setting(db, "YOUTUBE_CLIENT_SECRET"), foreign_before);
  EXPECT_EQ(get_setting(db, "MY_CLIENT_SECRET"), "not-registered");
  EXPECT_EQ(get_setting(db, "TIKTOK_CLIENT_SECRET"), "");

  // Nothing plain left: a second run writes nothing.
  auto changes = db.total_changes();
  clock.set_wall_utc("2026-03-03T00:00:00");
  // The two values migrated before now count as already protected, 1 + 2 = 3, and the unreadable
  // one fails again.
  EXPECT_EQ(migrate_sensitive_settings(db), (json{{"protected_count", 0},
                                                  {"already_protected_count", 3},
                                                  {"failed_count", 1},
                                                  {"failed_keys", {"YOUTUBE_CLIENT_SECRET"}}}));
  EXPECT_EQ(db.total_changes(), changes);
  EXPECT_EQ(updated_at("TWITCH_ACCESS_TOKEN"), "2026-03-02T10:30:00+00:00");
}

TEST_F(SecretStoreTest, MigrationFailsPlainKeysWhenProtectionFails) {
  // Stored through set_setting, which needs no key, so the key path is still free for the folder
  // created below.
  set_setting(db, "TWITCH_CLIENT_SECRET", "plain-secret");
  set_setting(db, "TWITCH_ACCESS_TOKEN", "plain-token");
  // A folder where the key file should be: no key can be made or read.
  std::filesystem::create_directories(config.path() / "corvane" / "protection.key");
  // The migration reports the failures rather than throwing. The client secret was stored first
  // but is listed second, so the order of the keys does not follow insertion.
  EXPECT_EQ(migrate_sensitive_settings(db),
            (json{{"protected_count", 0},
                  {"already_protected_count", 0},
                  {"failed_count", 2},
                  {"failed_keys", {"TWITCH_ACCESS_TOKEN", "TWITCH_CLIENT_SECRET"}}}));
  // A value that could not be protected keeps its plain form, so a failed migration loses no
  // secret.
  EXPECT_EQ(get_setting(db, "TWITCH_CLIENT_SECRET"), "plain-secret");
  const std::string key_file = (config.path() / "corvane" / "protection.key").string();
  EXPECT_EQ(error_of([] { protect_secret("x"); }),
            "Per-user key protection failed: 5 (the key file " + key_file +
                " is a folder or other non-file, not a key). To mend it, move it away (mv " + key_file + " " + key_file +
                ".moved) and restore the key file from a backup.");
}

// A plain value that could never be read back once protected stays as it is.
TEST_F(SecretStoreTest, MigrationLeavesAPlainValueThatIsNotUtf8) {
  // The bytes ff and fe cannot occur in valid UTF-8, so protect_secret refuses this value.
  set_setting(db, "TWITCH_CLIENT_SECRET", "\xff\xfe-secret");
  set_setting(db, "TWITCH_ACCESS_TOKEN", "plain-token");
  // One refused value does not hold back the other: the access token is protected although the
  // client secret failed.
  EXPECT_EQ(migrate_sensitive_settings(db),
            (json{{"protected_count", 1},
                  {"already_protected_count", 0},
                  {"failed_count", 1},
                  {"failed_keys", {"TWITCH_CLIENT_SECRET"}}}));
  // Loading returns a plain value as stored, without the UTF-8 check that protecting applies.
  EXPECT_EQ(load_setting_secret(db, "TWITCH_CLIENT_SECRET"), "\xff\xfe-secret");
  EXPECT_EQ(load_setting_secret(db, "TWITCH_ACCESS_TOKEN"), "plain-token");
}

TEST_F(SecretStoreTest, TikTokConnectionToken) {
  delete_tiktok_connection_token(db);  // nothing stored: no change, no error
  EXPECT_EQ(load_tiktok_connection_token(db), std::nullopt);

  save_tiktok_connection_token(db, "conn-token");
  // The token is stored under the key with the suffix _PROTECTED, while its environment variable
  // goes without it.
  EXPECT_TRUE(is_protected_secret(get_setting(db, "TIKTOK_BROKER_CONNECTION_TOKEN_PROTECTED")));
  EXPECT_EQ(load_tiktok_connection_token(db), "conn-token");
  {
    test::ScopedEnv env("TIKTOK_BROKER_CONNECTION_TOKEN", "env-conn");
    // A variable named like the storage key is set as well and must be ignored, unlike settings
    // loaded under their own name.
    test::ScopedEnv own_name("TIKTOK_BROKER_CONNECTION_TOKEN_PROTECTED", "not-this-one");
    EXPECT_EQ(load_tiktok_connection_token(db), "env-conn");
  }
  delete_tiktok_connection_token(db);
  // Deleting must leave no transaction open behind it.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(load_tiktok_connection_token(db), std::nullopt);
}

}  // namespace
}  // namespace corvane::store
