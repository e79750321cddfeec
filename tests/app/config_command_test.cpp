// `config` and `db protect-secrets` run as a user runs them, in a temporary folder
// with its own configuration and home folders, and the display rule itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvane/app/cli_config.h"
#include "corvane/store/connect.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;

// The table fixes the order in which the display rule decides. Raw output comes first, then a
// missing or empty value gives empty text, then a dpapi: value is shown as <protected> even under
// a harmless key such as TWITCH_LOGIN, and the key's name matters last.
TEST(DisplaySettingValue, MasksSecretsUnlessRaw) {
  struct Case {
    const char* key;
    std::optional<std::string_view> value;
    bool raw;
    std::string shown;
  };
  // A sensitive value of up to eight characters is hidden whole, since four from each end would
  // reveal all of it; nine characters give 1234...6789. Length is counted in characters, not
  // bytes: the Japanese value has ten, so four whole characters remain at each end. The expiry
  // time is masked too, because its key contains ACCESS_TOKEN.
  const Case cases[] = {
      {"MY_CLIENT_SECRET_X", "abcdefghijkl", false, "abcd...ijkl (redacted)"},
      {"TWITCH_ACCESS_TOKEN", "abcde", false, "<redacted>"},
      {"twitch_access_token", "12345678", false, "<redacted>"},
      {"TWITCH_ACCESS_TOKEN", "123456789", false, "1234...6789 (redacted)"},
      {"api_secret", "秘密の値はここにある", false, "秘密の値...こにある (redacted)"},
      {"SOME_AUTH_CODE", "abc", false, "<redacted>"},
      {"TWITCH_LOGIN", "dpapi:QUJD", false, "<protected>"},
      {"TWITCH_ACCESS_TOKEN", "dpapi:QUJD", false, "<protected>"},
      {"TWITCH_ACCESS_TOKEN", "dpapi:QUJD", true, "dpapi:QUJD"},
      {"TWITCH_ACCESS_TOKEN", "abcde", true, "abcde"},
      {"TWITCH_LOGIN", "streamer_name_long", false, "streamer_name_long"},
      {"TWITCH_ACCESS_TOKEN_EXPIRES_AT", "2026-01-01T00:00:00+00:00", false, "2026...0:00 (redacted)"},
      {"TWITCH_ACCESS_TOKEN", std::nullopt, false, ""},
      {"TWITCH_ACCESS_TOKEN", "", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_setting_value(c.key, c.value, c.raw), c.shown) << c.key << " " << c.value.value_or("-");
  }
  // Matching ignores case and finds the telling part anywhere in the key, as GOOGLE_SECRET_FILE
  // shows with SECRET in the middle.
  for (const char* key : {"x_bearer_token", "TWITCH_DEVICE_CODE", "youtube_refresh_token", "GOOGLE_SECRET_FILE"}) {
    EXPECT_TRUE(is_sensitive_setting_key(key)) << key;
  }
  // LOCAL_POST_TOKEN ends in TOKEN and is still not sensitive, so the bare word is not enough to
  // have a value masked.
  for (const char* key : {"TWITCH_LOGIN", "LOCAL_POST_TOKEN", "TWITCH_CLIENT_ID"}) {
    EXPECT_FALSE(is_sensitive_setting_key(key)) << key;
  }
}

// The member order matters: db_path and config_home are built from dir, and xdg from config_home,
// so each must be declared after what it uses. The test process and the program then share one
// database and one protection key, which lets a test decrypt what the program stored.
class ConfigCommandTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path db_path = dir.path() / "data" / "corvane.sqlite";
  fs::path config_home = dir.path() / "config";
  // This process reads the same key as the program does.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config_home.string()};

  // Runs the program in the temporary folder, where its default database is the file at db_path.
  // CORVANE_DB and TWITCH_ACCESS_TOKEN are kept out of its environment so that the settings of
  // whoever runs the tests cannot change the result.
  ProgramResult corvane(const std::vector<std::string>& args) {
    return test::run_program(test::corvane_binary(), args,
                             {.cwd = dir.path(),
                              .env = {{"CORVANE_DB", std::nullopt},
                                      {"XDG_CONFIG_HOME", config_home.string()},
                                      {"HOME", (dir.path() / "home").string()},
                                      {"TWITCH_ACCESS_TOKEN", std::nullopt}}});
  }
  // Opens a new connection on each call and so sees what the finished program left in the file.
  // The value comes back as stored, still in its protected form, and std::nullopt means that the
  // key has no row.
  std::optional<std::string> stored(std::string_view key) {
    store::Db db = store::connect(db_path, true);
    return store::get_setting(db, key);
  }
  // Writes straight to the settings table, past the protection that `config set` applies. This is
  // how a test gets a plain secret, or one protected elsewhere, into the database.
  void store_plain(std::string_view key, std::string_view value) {
    store::Db db = store::connect(db_path);
    store::set_setting(db, key, value);
  }
};

TEST_F(ConfigCommandTest, SetProtectsRegisteredKeysAndNothingPrintsTheSecret) {
  const std::string secret = "abc123456789";
  std::string all_output;
  // Gathers both output streams of each command run through it, so the two searches at the end of
  // the test cover them all at once. A command added to this test should go through run as well,
  // or its output escapes that check.
  auto run = [&](const std::vector<std::string>& args) {
    ProgramResult r = corvane(args);
    all_output += r.out + r.err;
    return r;
  };

  ProgramResult set = run({"config", "set", "TWITCH_ACCESS_TOKEN", secret});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "Saved TWITCH_ACCESS_TOKEN\n");
  std::string protected_form = stored("TWITCH_ACCESS_TOKEN").value_or("");
  EXPECT_TRUE(protected_form.starts_with("dpapi:")) << protected_form;
  EXPECT_EQ(protected_form.find(secret), std::string::npos);

  struct stat st {};
  // Asserted rather than expected, because the mode read next means nothing if stat failed. The
  // mask 0777 drops the file-type bits and leaves the permissions, which must let the owner alone
  // read and write the key.
  ASSERT_EQ(::stat((config_home / "corvane" / "protection.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The test never creates this folder, so finding it would mean that the program had written
  // there.
  EXPECT_FALSE(fs::exists(dir.path() / "home"));  // XDG_CONFIG_HOME decides

  // Lower case typed: protected under the upper-case key, echoed as typed.
  EXPECT_EQ(run({"config", "set", "twitch_refresh_token", "refresh-value-1"}).out, "Saved twitch_refresh_token\n");
  EXPECT_TRUE(store::is_protected_secret(stored("TWITCH_REFRESH_TOKEN")));
  EXPECT_FALSE(stored("twitch_refresh_token"));
  // Masked for display but not registered: stored as typed, unprotected.
  EXPECT_EQ(run({"config", "set", "my_own_SECRET", "own-secret-12"}).exit_code, 0);
  EXPECT_EQ(stored("my_own_SECRET"), "own-secret-12");
  EXPECT_EQ(run({"config", "set", "TWITCH_LOGIN", "streamer"}).exit_code, 0);

  EXPECT_EQ(run({"config", "get", "TWITCH_ACCESS_TOKEN"}).out, "<protected>\n");
  // The raw option lifts the mask but does not decrypt: what it prints is the protected form from
  // the database.
  EXPECT_EQ(run({"config", "get", "TWITCH_ACCESS_TOKEN", "--raw"}).out, protected_form + "\n");
  EXPECT_EQ(run({"config", "get", "my_own_SECRET"}).out, "own-...t-12 (redacted)\n");
  EXPECT_EQ(run({"config", "get", "TWITCH_LOGIN"}).out, "streamer\n");

  ProgramResult list = run({"config", "list"});
  EXPECT_EQ(list.exit_code, 0);
  std::string expected_lines[] = {"TWITCH_ACCESS_TOKEN=<protected> updated_at=",
                                  "TWITCH_LOGIN=streamer updated_at=",
                                  "TWITCH_REFRESH_TOKEN=<protected> updated_at=",
                                  "my_own_SECRET=own-...t-12 (redacted) updated_at="};
  std::size_t at = 0;
  // Each search starts where the previous match ended, so the lines must appear in this order,
  // with upper-case keys before my_own_SECRET. The time after updated_at= varies from run to run
  // and is left unchecked.
  for (const auto& line : expected_lines) {
    std::size_t found = list.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << list.out;
    at = found + line.size();
  }
  EXPECT_NE(run({"config", "list", "--raw"}).out.find("TWITCH_ACCESS_TOKEN=" + protected_form + " updated_at="),
            std::string::npos);

  EXPECT_EQ(all_output.find(secret), std::string::npos);
  EXPECT_EQ(all_output.find("refresh-value-1"), std::string::npos);
}

// The value can stay off the command line: piped in on standard input (one final
// line end dropped), never echoed; a value and --stdin together, or neither, write nothing.
TEST_F(ConfigCommandTest, SetReadsTheValueFromStandardInput) {
  const std::string secret = "piped-secret-123";
  auto with_input = [&](const std::vector<std::string>& args, const std::string& input) {
    return test::run_program(test::corvane_binary(), args,
                             {.cwd = dir.path(),
                              .env = {{"CORVANE_DB", std::nullopt},
                                      {"XDG_CONFIG_HOME", config_home.string()},
                                      {"HOME", (dir.path() / "home").string()},
                                      {"TWITCH_ACCESS_TOKEN", std::nullopt}},
                              .input = input});
  };
  // Standard output and error are compared joined, so an echo or a prompt on either one would fail
  // the test. The secret read back below has no line end, although one was piped in.
  ProgramResult set = with_input({"config", "set", "TWITCH_ACCESS_TOKEN", "--stdin"}, secret + "\n");
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out + set.err, "Saved TWITCH_ACCESS_TOKEN\n");
  {
    store::Db db = store::connect(db_path, true);
    EXPECT_TRUE(store::is_protected_secret(store::get_setting(db, "TWITCH_ACCESS_TOKEN")));
    EXPECT_EQ(store::load_setting_secret(db, "TWITCH_ACCESS_TOKEN"), secret);
  }
  // A carriage return and line feed together count as one line end, and the space inside the value
  // is kept.
  EXPECT_EQ(with_input({"config", "set", "TWITCH_LOGIN", "--stdin"}, "two words\r\n").exit_code, 0);
  EXPECT_EQ(stored("TWITCH_LOGIN"), "two words");

  // Input is waiting in both cases. The second one shows that it is not used unless --stdin is
  // given: a missing value is a usage error with exit code 2.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "set", "X_BEARER_TOKEN", "v", "--stdin"},
                                               std::vector<std::string>{"config", "set", "X_BEARER_TOKEN"}}) {
    ProgramResult refused = with_input(args, "ignored");
    EXPECT_EQ(refused.exit_code, 2) << refused.out;
    EXPECT_NE(refused.err.find("usage: corvane config set"), std::string::npos) << refused.err;
    EXPECT_FALSE(stored("X_BEARER_TOKEN"));
  }
}

TEST_F(ConfigCommandTest, GetOfAMissingKeyAndProtectionFailures) {
  // A missing key is told by exit code 1 alone, with nothing on either stream, so a script can
  // tell it apart from a stored empty value.
  ProgramResult missing = corvane({"config", "get", "NOT_THERE"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
  // Exactly the key given: the lower-case form of a stored key is another key.
  ASSERT_EQ(corvane({"config", "set", "TWITCH_LOGIN", "streamer"}).exit_code, 0);
  EXPECT_EQ(corvane({"config", "get", "twitch_login"}).exit_code, 1);

  // An empty value is refused here because the key is one that gets protected. The refusal comes
  // before anything is stored, so no row is left behind.
  ProgramResult empty = corvane({"config", "set", "TWITCH_CLIENT_SECRET", ""});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "error: Cannot protect an empty secret.\n");
  EXPECT_FALSE(stored("TWITCH_CLIENT_SECRET"));

  EXPECT_EQ(corvane({"config", "set", "KEY_ONLY"}).exit_code, 2);
}

TEST_F(ConfigCommandTest, ProtectSecretsMigratesPlainValuesAndReportsUnreadableOnes) {
  ASSERT_EQ(corvane({"init"}).exit_code, 0);
  store_plain("TWITCH_ACCESS_TOKEN", "abc");

  ProgramResult first = corvane({"db", "protect-secrets"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "secret protection: protected=1 already_protected=0 failed=0\n");
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(store::is_protected_secret(stored("TWITCH_ACCESS_TOKEN")));
  {
    store::Db db = store::connect(db_path, true);
    EXPECT_EQ(store::load_setting_secret(db, "TWITCH_ACCESS_TOKEN"), "abc");
  }

  // Protected under another user's key: it cannot be read here.
  std::string foreign;
  {
    // The inner variable hides the fixture's XDG_CONFIG_HOME until the block ends, so
    // protect_secret uses a key in another folder. The protected text outlives the block, but the
    // key this test uses afterwards cannot open it.
    test::TempDir other;
    test::ScopedEnv other_xdg("XDG_CONFIG_HOME", other.path().string());
    foreign = store::protect_secret("theirs");
  }
  store_plain("X_BEARER_TOKEN", foreign);
  store_plain("YOUTUBE_CLIENT_SECRET", foreign);
  store_plain("TWITCH_CLIENT_SECRET", "plain-secret");

  // The four keys add up as follows: the access token was migrated by the first run, the client
  // secret is protected now, and the two foreign values fail. One failure does not stop the others
  // from being migrated, yet it makes the exit code 1.
  ProgramResult second = corvane({"db", "protect-secrets"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "secret protection: protected=1 already_protected=1 failed=2\n");
  EXPECT_EQ(second.err, "Unreadable setting keys: X_BEARER_TOKEN, YOUTUBE_CLIENT_SECRET\n");
  // A value that cannot be read is left exactly as it was, so it can still be opened where its key
  // exists.
  EXPECT_EQ(stored("X_BEARER_TOKEN"), foreign);
  EXPECT_EQ((second.out + second.err).find("plain-secret"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
