/*
 * Checks that a database backup is a complete, verified, owner-only file that does not overwrite
 * anything, and that pruning deletes only old files with an exact backup name. backup_database
 * writes a temporary file beside the destination, checks it and then publishes it under the final
 * name; the tests interrupt or spoil these steps and look at what remains in the folder. Pruning
 * goes by file names and previews its choice unless told to apply it. The tests work on real files
 * in temporary directories, and one runs a second process that writes during the copies.
 */
#include "corvane/store/backup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "corvane/store/connect.h"
#include "corvane/store/timeutil.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;

// Returns an empty set for a folder that does not exist, where directory_iterator would throw.
// Hidden files are listed too, so a leftover temporary file, whose name starts with a dot, shows
// up in the comparisons.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string integrity_of(const fs::path& file) {
  // Opens the copy through a connection of its own, so the check reads the finished file and does
  // not rely on the result backup_database reports.
  Db copy = connect(file, true);
  return copy.query_value("PRAGMA integrity_check").as_text();
}

// The hook is global to the process. Clearing it in the destructor keeps it from running in later
// tests, even when the test leaves early through an exception or a failed assertion.
struct PublishHookScope {
  explicit PublishHookScope(std::function<void(const fs::path&)> hook) {
    testing::set_backup_publish_hook(std::move(hook));
  }
  ~PublishHookScope() { testing::set_backup_publish_hook({}); }
};

TEST(BackupTest, CopiesTheWholeStoreIntoAPrivateVerifiedFile) {
  test::FreshStore store;
  store.db().execute("INSERT INTO settings (key, value, updated_at) VALUES ('K', 'V', 'now')");
  store.db().commit();
  // Neither out nor nested exists yet, so the backup has to create the parent folders.
  const fs::path destination = store.dir() / "out" / "nested" / "copy.sqlite";

  const nlohmann::json result = backup_database(store.db(), destination);

  EXPECT_EQ(result["path"], destination.string());
  EXPECT_EQ(result["integrity_check"], "ok");
  EXPECT_EQ(result["size_bytes"].get<std::uintmax_t>(), fs::file_size(destination));
  // Exactly 0600: no access for group or others, and no execute bit.
  EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Listed before a connection opens the copy, because opening a SQLite database in WAL mode can
  // put side files next to it.
  EXPECT_EQ(names_in(destination.parent_path()), std::set<std::string>{"copy.sqlite"});
  EXPECT_EQ(integrity_of(destination), "ok");
  EXPECT_EQ(connect(destination, true).query_value("SELECT value FROM settings WHERE key = 'K'").as_text(), "V");
}

TEST(BackupTest, ExpandsHomeAndResolvesLinks) {
  test::FreshStore store;
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  fs::create_directory(home / "real");
  fs::create_directory_symlink(home / "real", home / "link");

  const nlohmann::json result = backup_database(store.db(), "~/link/copy.sqlite");
  // The temporary directory may itself lie behind a symlink, so the expected path is made
  // canonical before the comparison. The result names real, not link.
  EXPECT_EQ(result["path"], (fs::canonical(home.path()) / "real" / "copy.sqlite").string());
  EXPECT_TRUE(fs::exists(home / "real" / "copy.sqlite"));
}

TEST(BackupTest, RefusesTheSourceItselfAndAnyExistingFile) {
  test::FreshStore store;
  fs::create_directory_symlink(store.path().parent_path(), store.dir() / "alias");
  // Three spellings of one file: the plain path, a path through a directory symlink and one with a
  // dot segment. Comparing path text would miss the last two. The source also exists, so this
  // check has to win over the one for existing files to give this message.
  for (const fs::path& same : {store.path(), store.dir() / "alias" / "corvane.sqlite",
                               store.dir() / "data" / "." / "corvane.sqlite"}) {
    try {
      backup_database(store.db(), same);
      ADD_FAILURE() << same;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Backup destination must differ from the source database.");
    }
  }

  const fs::path existing = store.dir() / "existing.sqlite";
  // Not a database on purpose: existence alone is enough for a refusal, whatever the file holds.
  test::write_file(existing, "keep me");
  try {
    backup_database(store.db(), existing);
    ADD_FAILURE();
  } catch (const FileExistsError& e) {
    EXPECT_EQ(std::string(e.what()), "Backup destination already exists: " + existing.string());
  }
  EXPECT_EQ(test::read_file(existing), "keep me");
  // The exact listing also shows that the refused calls left no temporary file in this directory.
  EXPECT_EQ(names_in(store.dir()), (std::set<std::string>{"alias", "data", "existing.sqlite"}));
}

// The hook runs when the copy is written but not yet published, and creates the destination in
// that gap. An existence check at the start cannot catch this, so publishing itself must refuse to
// replace a file.
TEST(BackupTest, ADestinationThatAppearsDuringTheCopyIsKeptAndTheCopyRemoved) {
  test::FreshStore store;
  const fs::path folder = store.dir() / "backups";
  const fs::path destination = folder / "copy.sqlite";
  fs::path seen_temporary;
  PublishHookScope hook([&](const fs::path& temporary) {
    seen_temporary = temporary;
    test::write_file(destination, "someone else's");
  });

  EXPECT_THROW(backup_database(store.db(), destination), FileExistsError);
  // Sharing the folder keeps both names on one file system, which an atomic link or rename
  // requires.
  EXPECT_EQ(seen_temporary.parent_path(), folder);
  const std::string name = seen_temporary.filename().string();
  EXPECT_EQ(name.rfind(".copy.sqlite.backup_", 0), 0u) << name;
  EXPECT_TRUE(name.ends_with(".partial")) << name;
  EXPECT_EQ(test::read_file(destination), "someone else's");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"copy.sqlite"});
}

// Overwrites the first leaf page of a table with garbage: the file still opens and
// copies, but its b-tree no longer checks.
void corrupt_table_page(const fs::path& file) {
  {
    Db db = connect(file);
    db.exec_script("CREATE TABLE filler (body TEXT)");
    // About 100,000 bytes of text cannot fit on one page, so the table's root becomes an inner
    // page with leaves below it.
    for (int i = 0; i < 200; ++i) db.execute("INSERT INTO filler VALUES (?)", {std::string(500, 'x')});
    db.commit();
    // Leaving WAL mode moves the content into the main file. Otherwise pages in a separate log
    // could take precedence over the bytes overwritten below.
    db.exec_script("PRAGMA journal_mode = DELETE");
  }
  Db db = connect(file, true);
  const std::int64_t page_size = db.query_value("PRAGMA page_size").as_int();
  const std::int64_t root = db.query_value("SELECT rootpage FROM sqlite_master WHERE name = 'filler'").as_int();
  // Closed before the raw write, so that no SQLite connection is using the file while its bytes
  // change.
  db.close();
  // Opening with in as well as out keeps the existing content; out alone would truncate the file.
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  // Page numbers start at 1, so root * page_size is the start of the page after the root. With
  // 4096-byte pages and root 2, writing starts at 8192 + 100 = 8292, inside page 3, and the 3896
  // bytes of garbage end at 12188, 100 short of the next page.
  out.seekp(root * page_size + 100);  // a page after the table's root: one of its leaves
  const std::string garbage(static_cast<std::size_t>(page_size) - 200, '\xA5');
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(BackupTest, ACopyFailingItsCheckLeavesNothingBehind) {
  test::TempDir dir;
  const fs::path source = dir / "data" / "corvane.sqlite";
  corrupt_table_page(source);
  Db db = connect(source, true);
  const fs::path destination = dir / "backups" / "copy.sqlite";

  try {
    backup_database(db, destination);
    ADD_FAILURE();
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Backup integrity check failed: ", 0), 0u) << e.what();
    // The prefix must be followed by what the check reported, not by its success value.
    EXPECT_NE(std::string(e.what()), "Backup integrity check failed: ok");
  }
  // Neither the failed copy nor its temporary file remains.
  EXPECT_TRUE(names_in(destination.parent_path()).empty());
}

// A separate process keeps committing while backups are taken: each copy is one
// consistent snapshot.
TEST(BackupTest, ACopyTakenWhileAnotherProcessWritesPasses) {
  test::FreshStore store;
  store.db().exec_script("CREATE TABLE load (n INTEGER, body TEXT)");
  // Taken before the fork, so the child needs nothing from the parent's store object.
  const std::string path = store.path().string();
  // The child opens its own handle because a SQLite connection must not be carried across a fork.
  // It leaves through _exit, which skips destructors and test teardown; a normal exit path could
  // remove the store the parent is still using.
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    sqlite3* handle = nullptr;
    if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) _exit(2);
    sqlite3_busy_timeout(handle, 30000);
    // A time limit in the child makes it end by itself even if the parent stops before sending the
    // signal.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      // Each transaction adds two rows with the same n, so a consistent snapshot holds an even
      // number of rows. The random blob makes the writes large enough to touch many pages as the
      // copies run.
      const std::string sql = "BEGIN; INSERT INTO load VALUES (" + std::to_string(i) + ", hex(randomblob(2000)));" +
                              " INSERT INTO load VALUES (" + std::to_string(i) + ", 'pair'); COMMIT;";
      if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
    }
    sqlite3_close(handle);
    _exit(0);
  }

  Db source = connect(store.path(), true);
  int copies = 0;
  for (; copies < 5; ++copies) {
    // Gives the writer time to commit between copies, so they catch different states.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const fs::path destination = store.dir() / "backups" / ("copy" + std::to_string(copies) + ".sqlite");
    EXPECT_EQ(backup_database(source, destination)["integrity_check"], "ok");
    EXPECT_EQ(integrity_of(destination), "ok");
    Db copy = connect(destination, true);
    // Both rows of a transaction or neither.
    EXPECT_EQ(copy.query_value("SELECT COUNT(*) % 2 FROM load").as_int(), 0);
  }
  // The child may already have finished, but its process id stays reserved until waitpid collects
  // it, so the signal cannot reach another process.
  kill(writer, SIGTERM);
  int status = 0;
  waitpid(writer, &status, 0);
  // Ending by signal or with code 0 is fine. Codes 2 and 3 mean the writer could not open the
  // database or a transaction failed.
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
}

TEST(BackupNameTest, AutomaticNameUsesTheUtcTimeBesideTheDatabase) {
  // 12:04:05 at +09:00 is 03:04:05 UTC, the time expected in the names.
  const Instant when = *parse_iso("2024-01-02T12:04:05+09:00");
  EXPECT_EQ(automatic_backup_path("data/corvane.sqlite", when), fs::path("data/backups/corvane-backup-20240102-030405.sqlite"));
  // Without an extension the name simply ends after the time. With several, only the last one
  // moves to the end, so a.tar.db keeps a.tar in front.
  EXPECT_EQ(automatic_backup_path("/x/store", when), fs::path("/x/backups/store-backup-20240102-030405"));
  EXPECT_EQ(automatic_backup_path("/x/a.tar.db", when), fs::path("/x/backups/a.tar-backup-20240102-030405.db"));
}

// ---- retention ----

struct BackupFolder {
  // Declared first because the two paths below are built from it. The backups folder is not
  // created here, which lets a test start without one.
  test::TempDir dir;
  fs::path db = dir / "data" / "corvane.sqlite";
  fs::path folder = dir / "data" / "backups";

  fs::path add(const std::string& name, std::uintmax_t size = 10) {
    const fs::path file = folder / name;
    test::write_file(file, "");
    // Sets an exact size without writing content. The files are not valid databases, which is
    // enough because pruning judges them by name and size.
    fs::resize_file(file, size);
    return file;
  }
};

// Keeps the order of the entries, so the comparisons check sorting as well as membership.
std::vector<std::string> entry_names(const nlohmann::json& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(fs::path(entry["path"].get<std::string>()).filename().string());
  return names;
}

TEST(PruneBackupsTest, PreviewsThenRemovesOnlyTheOldestExactlyNamedBackups) {
  BackupFolder f;
  for (int day = 1; day <= 7; ++day) {
    // Distinct sizes for the two oldest files make the byte totals telling: 1000 + 500 = 1500.
    f.add("corvane-backup-2024010" + std::to_string(day) + "-030405.sqlite", day == 1 ? 1000 : day == 2 ? 500 : 10);
  }
  // Near misses: a word or too few digits for the date, an impossible date or time, an added or
  // absent extension, a different letter case and another database's name.
  const std::set<std::string> ignored = {
      "corvane-backup-latest.sqlite",         "corvane-backup-20240230-000000.sqlite",  // no 30 February
      "corvane-backup-2024011-030405.sqlite", "corvane-backup-20240101-030405.sqlite.bak",
      "corvane-backup-20240101-030405",       "Corvane-backup-20240101-030405.sqlite",
      "other-backup-20240101-030405.sqlite",  "corvane-backup-20240101-246060.sqlite"};
  for (const auto& name : ignored) f.add(name);
  // A directory and a symlink with well-formed names that are older than the real backups. If they
  // counted, they would be first in line for removal and the count of 7 would be wrong.
  fs::create_directory(f.folder / "corvane-backup-20230101-000000.sqlite");
  fs::create_symlink(f.folder / "corvane-backup-20240101-030405.sqlite",
                     f.folder / "corvane-backup-20200101-000000.sqlite");
  const std::set<std::string> before = names_in(f.folder);

  // The defaults keep 5 and only preview, so of 7 candidates the 2 oldest are listed and nothing
  // is deleted.
  const nlohmann::json preview = prune_database_backups(f.db);
  EXPECT_EQ(preview["directory"], f.folder.string());
  EXPECT_EQ(preview["applied"], false);
  EXPECT_EQ(preview["keep"], 5);
  EXPECT_EQ(preview["candidate_count"], 7);
  EXPECT_EQ(entry_names(preview["kept"]),
            (std::vector<std::string>{"corvane-backup-20240107-030405.sqlite", "corvane-backup-20240106-030405.sqlite",
                                      "corvane-backup-20240105-030405.sqlite", "corvane-backup-20240104-030405.sqlite",
                                      "corvane-backup-20240103-030405.sqlite"}));
  EXPECT_EQ(entry_names(preview["would_remove"]),
            (std::vector<std::string>{"corvane-backup-20240102-030405.sqlite", "corvane-backup-20240101-030405.sqlite"}));
  // Entries run from newest to oldest, so index 1 is the oldest file, with the time in its name
  // read as UTC.
  EXPECT_EQ(preview["would_remove"][1],
            (nlohmann::json{{"path", (f.folder / "corvane-backup-20240101-030405.sqlite").string()},
                            {"timestamp", "2024-01-01T03:04:05+00:00"},
                            {"size_bytes", 1000}}));
  EXPECT_EQ(preview["removed"], nlohmann::json::array());
  EXPECT_EQ(preview["reclaimable_bytes"], 1500);
  EXPECT_EQ(preview["removed_bytes"], 0);
  EXPECT_EQ(names_in(f.folder), before);

  const nlohmann::json applied = prune_database_backups(f.db, 5, true);
  EXPECT_EQ(applied["applied"], true);
  // Applying moves the same entries from would_remove to removed, while reclaimable_bytes keeps
  // its value.
  EXPECT_EQ(applied["would_remove"], nlohmann::json::array());
  EXPECT_EQ(entry_names(applied["removed"]), entry_names(preview["would_remove"]));
  EXPECT_EQ(applied["removed_bytes"], 1500);
  EXPECT_EQ(applied["reclaimable_bytes"], 1500);
  std::set<std::string> after = before;
  after.erase("corvane-backup-20240102-030405.sqlite");
  after.erase("corvane-backup-20240101-030405.sqlite");
  // The symlink is still expected although its target has just been removed, since the listing
  // reads names without following links.
  EXPECT_EQ(names_in(f.folder), after);
}

TEST(PruneBackupsTest, KeepsAtLeastOneAndAMissingFolderIsEmpty) {
  BackupFolder f;
  // A keep of 0 is raised to 1, so pruning cannot empty the folder. Applying to a missing folder
  // finds nothing and does not create it.
  const nlohmann::json empty = prune_database_backups(f.db, 0, true);
  EXPECT_EQ(empty["candidate_count"], 0);
  EXPECT_EQ(empty["keep"], 1);
  EXPECT_FALSE(fs::exists(f.folder));

  f.add("corvane-backup-20240101-000000.sqlite");
  f.add("corvane-backup-20240102-000000.sqlite");
  for (long long keep : {0LL, -3LL}) {
    const nlohmann::json result = prune_database_backups(f.db, keep);
    EXPECT_EQ(result["keep"], 1);
    EXPECT_EQ(entry_names(result["kept"]), std::vector<std::string>{"corvane-backup-20240102-000000.sqlite"});
  }
}

// Only a missing folder counts as empty. A plain file in its place raises an error instead of
// passing for an empty result.
TEST(PruneBackupsTest, ABackupsPathThatIsNotAFolderFails) {
  BackupFolder f;
  test::write_file(f.folder, "not a folder");
  EXPECT_THROW(prune_database_backups(f.db), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace corvane::store
