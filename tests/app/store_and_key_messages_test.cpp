// What commands say when the store path or the protection key file cannot be used:
// each message names the file, what is wrong with it and what mends it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "command_fixture.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;

// Each key test starts from a store whose secret really was sealed by the program, then spoils the
// key file or its folder and compares what the commands say. The helpers here build that state and
// pick one line out of the doctor's report. The key file's path is derived from the test's own
// folder, so no real key of the user is touched. The last test needs no key at all, only a folder
// at the store path.
class StoreAndKeyMessagesTest : public test::CommandTest {
 protected:
  fs::path key_folder() const { return dir / "config" / "corvane"; }
  fs::path key_file() const { return key_folder() / "protection.key"; }

  // A store holding a client id and a sealed access token, under a new key.
  void sealed_store() {
    // The key and the store have to go together. If only the key were removed, the old store would
    // still hold secrets sealed with it, and saving the token below would be refused, as
    // ALostKeyFileIsNotReplacedWithoutBeingAsked shows.
    std::error_code ec;
    fs::remove_all(dir / "config", ec);
    fs::remove_all(db_path.parent_path(), ec);
    settings({{"TWITCH_CLIENT_ID", "cid"}});
    // Saving this token is what creates the key file, which is checked two lines below. The client
    // id before it is not a secret and does not count among the sealed settings.
    const ProgramResult saved = corvane_with_input({"config", "set", "TWITCH_ACCESS_TOKEN", "--stdin"}, "tok\n");
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    ASSERT_TRUE(fs::exists(key_file()));
  }

  // Returns the first line of the doctor's report that contains the name and a colon, with the
  // word before it, such as "ok" or "error". If there is none, it returns the whole output behind
  // a short note, so that the failing check prints what was really said.
  std::string doctor_line(const std::string& name) {
    const ProgramResult run = corvane({"db", "doctor"});
    const std::string start = name + ": ";
    for (std::size_t at = 0; at < run.out.size();) {
      const std::size_t end = run.out.find('\n', at);
      const std::string line = run.out.substr(at, end - at);
      if (line.find(start) != std::string::npos) return line;
      // The last line may lack a newline. Then end is npos, and npos + 1 would wrap round to 0 and
      // start the search over without end, so the position is set to the end of the text instead.
      at = end == std::string::npos ? run.out.size() : end + 1;
    }
    return "(no " + name + " line) " + run.out + run.err;
  }
};

TEST_F(StoreAndKeyMessagesTest, ARefusedKeyFileIsNamedWithWhatIsWrongAndTheFix) {
  const std::string key = key_file().string();
  const std::string folder = key_folder().string();
  // Writes a key of the given length and closes it to other users. Without the permissions step
  // the file could be refused for its mode before its content was looked at.
  const auto write_key = [&](std::size_t bytes) {
    test::write_file(key_file(), std::string(bytes, 'k'));
    fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
  };
  // One way to spoil the key. damage runs after a new sealed store is made; problem and fix are
  // pieces of text that both commands have to print.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string problem;
    std::string fix;
  };
  // The first mode case and the first folder case spell out the full sentence; the others check
  // just the mode, to cover different bits: 0640 lets the group read, 0602 lets others write but
  // not read, and 0711 lets others enter the folder without listing it. The two wrong lengths lie
  // on either side of the 32 bytes a key has, while "another key" has the right length and fails
  // only when the secret is opened.
  std::vector<Case> cases = {
      {"mode 644", [&] { fs::permissions(key_file(), fs::perms(0644)); },
       "the key file " + key + " can be read or written by other users (mode 0644)", "chmod 600 " + key},
      {"mode 640", [&] { fs::permissions(key_file(), fs::perms(0640)); }, "(mode 0640)", "chmod 600 " + key},
      {"mode 602", [&] { fs::permissions(key_file(), fs::perms(0602)); }, "(mode 0602)", "chmod 600 " + key},
      {"folder 755", [&] { fs::permissions(key_folder(), fs::perms(0755)); },
       "the key file's folder " + folder + " can be entered, read or written by other users (mode 0755)",
       "chmod 700 " + folder},
      {"folder 711", [&] { fs::permissions(key_folder(), fs::perms(0711)); }, "(mode 0711)", "chmod 700 " + folder},
      {"missing", [&] { fs::remove(key_file()); }, "the key file " + key + " does not exist",
       "restore the key file from a backup to keep them, or run corvane db protect-secrets --drop-unreadable"},
      {"truncated", [&] { write_key(10); }, "the key file " + key + " is damaged: it holds 10 bytes where a key has 32",
       "restore it from a backup"},
      {"wrong length", [&] { write_key(33); }, "it holds 33 bytes", "restore it from a backup"},
      {"another key", [&] { write_key(32); },
       "they do not open with the key file " + key + ": they were sealed with another key",
       "restore the key file from a backup to keep them"},
      {"dangling link",
       [&] {
         // The real key has to go first, as a link cannot be made where a file exists. The target
         // elsewhere.key is never created, so the link leads nowhere.
         fs::remove(key_file());
         fs::create_symlink(dir / "elsewhere.key", key_file());
       },
       "the key file " + key + " is a symbolic link to " + (dir / "elsewhere.key").string() + ", which does not exist",
       "restore the key file from a backup at " + (dir / "elsewhere.key").string()},
      {"a folder",
       [&] {
         // The path has to be free before a folder can be made there.
         fs::remove(key_file());
         fs::create_directory(key_file());
       },
       "the key file " + key + " is a folder or other non-file, not a key", "move it away"},
  };
  // Giving a file away takes root, so this case joins the list only then. The fix says chown 0
  // because the commands run as root here too.
  if (::geteuid() == 0) {
    cases.push_back({"another owner", [&] { ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0); },
                     "the key file " + key + " belongs to another user (uid 65534", "chown 0 " + key});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and key for each case, so that no damage carries over from the one before.
    sealed_store();
    c.damage();
    const std::string check = doctor_line("secret_storage");
    // The sealed token is the only secret in the store, hence the count of 1 and the single name.
    EXPECT_TRUE(check.starts_with("error secret_storage: 1 unreadable protected sensitive setting(s) "
                                  "(TWITCH_ACCESS_TOKEN): "))
        << check;
    EXPECT_NE(check.find(c.problem), std::string::npos) << check;
    EXPECT_NE(check.find(c.fix), std::string::npos) << check;
    // A new login must not be suggested here, since each case has a fix that concerns the key file
    // itself.
    EXPECT_EQ(check.find("re-authentication"), std::string::npos) << check;

    const ProgramResult status = corvane({"auth", "status"});
    EXPECT_EQ(status.exit_code, 1) << status.out;
    EXPECT_NE(status.out.find("- status: blocked\n"), std::string::npos) << status.out;
    const std::string item = "- [block] protected_secrets_unreadable: Saved Twitch secrets cannot be read "
                             "(TWITCH_ACCESS_TOKEN); ";
    // The item is found first, so that the problem and the fix are then looked for within it.
    const std::size_t at = status.out.find(item);
    ASSERT_NE(at, std::string::npos) << status.out;
    // Cuts out just this item's line. A match elsewhere in the status output would prove nothing
    // about this message.
    const std::string message = status.out.substr(at, status.out.find('\n', at) - at);
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    EXPECT_NE(message.find(c.fix), std::string::npos) << message;
  }
}

// When what stands in the way is the key file's folder, or a file this user cannot
// open, the message names that and its fix, not a chmod of the key file that cannot
// mend it. Run as a user the root bits do not let through.
TEST_F(StoreAndKeyMessagesTest, AKeyThisUserCannotOpenIsNamedByWhatStandsInTheWay) {
  // Root reads files whatever their mode, so these cases show their message only when the commands
  // run as another user. Where that cannot be arranged, the test is skipped with the reason.
  if (const auto why = test::unprivileged_run_unavailable()) GTEST_SKIP() << "skipped: " << *why;
  const bool root = ::geteuid() == 0;
  const std::string key = key_file().string();
  const std::string folder = key_folder().string();
  // Like the cases of the test above, with needs_root marking those that hand a file or folder to
  // uid 0.
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> damage;
    std::string problem;
    std::string fix;
  };
  const Case cases[] = {
      {"the folder is a file", false,
       [&] {
         // The whole folder goes, with the key in it, and a plain file takes its name.
         fs::remove_all(key_folder());
         test::write_file(key_folder(), "x");
       },
       "the key file's folder " + folder + " cannot be made or entered: " + folder + " is not a folder",
       "move it away (mv " + folder + " " + folder + ".moved)"},
      {"the folder cannot be entered", false, [&] { fs::permissions(key_folder(), fs::perms(0600)); },
       "the key file's folder " + folder + " cannot be entered by this user (mode 0600)", "chmod 700 " + folder},
      {"the folder belongs to another user", true, [&] { ASSERT_EQ(::chown(key_folder().c_str(), 0, 0), 0); },
       "the key file's folder " + folder + " belongs to another user (uid 0, this user is uid 65534)",
       "chown -R 65534 " + folder},
      {"the file belongs to another user", true, [&] { ASSERT_EQ(::chown(key_file().c_str(), 0, 0), 0); },
       "the key file " + key + " belongs to another user (uid 0, this user is uid 65534)", "chown 65534 " + key},
  };
  // The other user has to get through the test's top folder. The loop below changes the owner of
  // what is inside it but not of the folder itself, so its mode is opened instead.
  fs::permissions(dir.path(), fs::perms::all);
  for (const Case& c : cases) {
    // Without root the two ownership cases are passed over, and the two that need only permissions
    // still run.
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    sealed_store();
    // Everything belongs to the user the commands run as, as a real user's files do.
    if (root) {
      // This has to stand between sealed_store and the damage. Earlier there would be files still
      // to come that belong to root; later it would undo the cases that give the key or its folder
      // to uid 0.
      for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        // lchown changes a link itself and does not follow it, so nothing outside the test's
        // folder changes owner.
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
      }
    }
    c.damage();
    // Both commands have to name the same problem and the same fix, so that the advice does not
    // depend on which one is run.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"db", "doctor"}, {"auth", "status"}}) {
      const ProgramResult run = corvane_unprivileged(args);
      EXPECT_EQ(run.exit_code, 1) << args[0] << ": " << run.out << run.err;
      EXPECT_NE(run.out.find(c.problem), std::string::npos) << args[0] << ": " << run.out;
      EXPECT_NE(run.out.find(c.fix), std::string::npos) << args[0] << ": " << run.out;
      // Making the key file private would not help in these cases, so that advice must not appear.
      EXPECT_EQ(run.out.find("chmod 600"), std::string::npos) << args[0] << ": " << run.out;
    }
    // Gives the folder back to its owner's use. A folder left at mode 0600 cannot be entered by an
    // ordinary user, and the next removal of its content would fail. The error code keeps a
    // failure here from throwing.
    std::error_code ec;
    fs::permissions(key_folder(), fs::perms::owner_all, ec);
  }
}

// With the key file gone, saving a secret would make a new key that the restored
// file could not open with the older ones: refused until the streamer chooses.
TEST_F(StoreAndKeyMessagesTest, ALostKeyFileIsNotReplacedWithoutBeingAsked) {
  sealed_store();
  // A second secret under the same key, so that the refusal has to count two and name both.
  ASSERT_EQ(corvane_with_input({"config", "set", "TWITCH_REFRESH_TOKEN", "--stdin"}, "refresh\n").exit_code, 0);
  // The copy has to be taken before the key is removed; it plays the backup that the refusal
  // speaks of.
  const std::string backup = test::read_file(key_file());
  fs::remove(key_file());

  // The full text is compared, since two different commands have to refuse in exactly the same
  // words.
  const std::string refusal =
      "error: Not saved: the key file " + key_file().string() +
      " does not exist, and the store holds 2 secret(s) sealed with it (TWITCH_ACCESS_TOKEN, TWITCH_REFRESH_TOKEN); "
      "a new key now would leave them unreadable for good. To choose, restore the key file from a backup to keep "
      "them, or run corvane db protect-secrets --drop-unreadable to delete them and start a new key (they are then "
      "entered again, for Twitch: corvane auth twitch-device).\n";
  const ProgramResult secret = corvane_with_input({"config", "set", "TWITCH_CLIENT_SECRET", "--stdin"}, "s3cret\n");
  EXPECT_EQ(secret.exit_code, 1);
  EXPECT_EQ(secret.out, "");
  EXPECT_EQ(secret.err, refusal);
  // Protecting a plain value would make a key just the same.
  settings({{"X_BEARER_TOKEN", "plain"}});
  // X_BEARER_TOKEN now lies in the store as plain text, so this command has something to seal and
  // would need a key for it.
  const ProgramResult migrate = corvane({"db", "protect-secrets"});
  EXPECT_EQ(migrate.exit_code, 1);
  EXPECT_EQ(migrate.err, refusal);
  // Neither refused command may leave a key behind, and the check below makes sure the new secret
  // was not saved either, not even as plain text.
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(read_db().query_one("SELECT 1 FROM settings WHERE key = 'TWITCH_CLIENT_SECRET'"));

  // Restored, the older secrets open again and nothing was lost.
  test::write_file(key_file(), backup);
  // The restored file has to be made private again; with a mode open to other users the key would
  // be refused even though its content is right.
  fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(corvane({"auth", "status"}).out.find("protected_secrets_unreadable"), std::string::npos);

  // The explicit step: refused while a key file lies there but is refused; once
  // the key is gone, it drops what no key opens, and a new key follows.
  fs::permissions(key_file(), fs::perms(0644));
  // The key is whole and only its mode is wrong, so the secrets can still be rescued. Dropping
  // them now would destroy them needlessly, hence the refusal with the way to mend it.
  const ProgramResult refused = corvane({"db", "protect-secrets", "--drop-unreadable"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("error: Nothing was dropped: the key file " + key_file().string() +
                             " can be read or written by other users (mode 0644); to mend it, make it private: chmod 600"),
            std::string::npos)
      << refused.err;
  // Now no key is left, and the same command as before is allowed to drop the secrets.
  fs::remove(key_file());
  const ProgramResult dropped = corvane({"db", "protect-secrets", "--drop-unreadable"});
  EXPECT_EQ(dropped.exit_code, 0) << dropped.err;
  // The two sealed Twitch secrets are dropped, and protected=1 is X_BEARER_TOKEN, the plain value
  // set earlier, which is sealed under the new key in the same run. The dropped ones are not
  // counted as already protected.
  EXPECT_EQ(dropped.out,
            "Dropped unreadable secrets: TWITCH_ACCESS_TOKEN, TWITCH_REFRESH_TOKEN\n"
            "Enter them again (for Twitch: corvane auth twitch-device).\n"
            "secret protection: protected=1 already_protected=0 failed=0\n");
  EXPECT_TRUE(fs::exists(key_file()));
  // The save that was refused at the start now goes through, as the store and the new key belong
  // together again.
  EXPECT_EQ(corvane_with_input({"config", "set", "TWITCH_CLIENT_SECRET", "--stdin"}, "s3cret\n").exit_code, 0);
  // The two are X_BEARER_TOKEN and TWITCH_CLIENT_SECRET.
  EXPECT_EQ(doctor_line("secret_storage"), "ok secret_storage: 2 sensitive setting(s) protected with the per-user key file");
}

TEST_F(StoreAndKeyMessagesTest, AFolderInPlaceOfTheStoreIsNamed) {
  // Makes a folder at the very path where the database file should be.
  fs::create_directories(db_path);
  const std::string said = "The store path is a folder, not a database file: " + db_path.string() +
                           ". Point --db or CORVANE_DB at a database file, or move the folder away.";
  // The list mixes commands that create, read and copy the store, and each has to fail with the
  // same sentence on standard error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init"}, {"config", "get", "K"}, {"watchlist", "list"}, {"report", "readiness"},
        {"db", "backup"}, {"auth", "status"}}) {
    SCOPED_TRACE(args[0]);
    const ProgramResult run = corvane(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "error: " + said + "\n");
  }
  const ProgramResult doctor = corvane({"db", "doctor"});
  EXPECT_EQ(doctor.exit_code, 1);
  // The doctor reports the same sentence as a finding on standard output, under the name
  // store_path, and not as an error of its own.
  EXPECT_EQ(doctor.out, "error store_path: " + said + "\n");
  // No command may have put anything into the folder, which could be one the user needs.
  EXPECT_TRUE(fs::is_empty(db_path));
}

}  // namespace
}  // namespace corvane::app
