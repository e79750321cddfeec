// The `db` maintenance commands run as a user runs them, in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/store/backup.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;

// Splits at newlines. The newline that ends the text does not add an empty last line, so "a\nb\n"
// gives two lines, while a blank line in the middle is kept. The line counts and indexes checked
// below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A folder that does not exist gives the empty set, where directory_iterator would throw. That
// lets a test ask before the first backup has created the folder. The set is sorted, so
// comparisons do not depend on the order in which the system lists the files.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Gives each test its own temporary folder and the paths the program uses inside it. The members
// are initialised in the order they are declared and each path is built from the one before, so
// dir has to stay first.
class DbCommandTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path db_path = data / "corvane.sqlite";
  fs::path backups = data / "backups";

  // Runs the program with the temporary folder as its working directory and no CORVANE_DB, so it
  // falls back to data/corvane.sqlite below that folder, which is the file db_path names. The
  // config and home folders also point into the temporary folder, which keeps the user's own
  // settings out of the result.
  ProgramResult corvane(const std::vector<std::string>& args) {
    return test::run_program(test::corvane_binary(), args,
                             {.cwd = dir.path(),
                              .env = {{"CORVANE_DB", std::nullopt},
                                      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                      {"HOME", (dir.path() / "home").string()},
                                      {"TWITCH_ACCESS_TOKEN", std::nullopt}}});
  }
  // Opens the store from the test process and creates its schema. Tests that go on to overwrite
  // bytes of the file first close this handle or let its block end, so that no open connection is
  // working on the file meanwhile.
  store::Db open() {
    store::Db db = store::connect(db_path);
    store::init_db(db);
    return db;
  }
};

TEST_F(DbCommandTest, DoctorPrintsEveryCheckAndFailsOnAnError) {
  ProgramResult fresh = corvane({"db", "doctor"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.err, "");
  const auto lines = lines_of(fresh.out);
  // An ASSERT, because the fixed indexes below would read past the end of a shorter list.
  ASSERT_EQ(lines.size(), 31u) << fresh.out;
  EXPECT_EQ(lines.front(), "ok sqlite_integrity: ok");
  EXPECT_EQ(lines[4],
            "ok eventsub_projection_state: applied=0; skipped=0; pending=0; errors=0; legacy_unknown=0; "
            "skipped_without_reason=0; unlinked_stream_boundaries=0");
  EXPECT_EQ(lines[27], "ok automatic_backup_retention: 0 automatic backup(s); retention limit is 5");
  EXPECT_EQ(lines[29], "ok twitch_token_refresh: twitch token not configured");
  // rfind with position 0 can match only at the start, so this is a test for a prefix; the rest of
  // the line is left open.
  EXPECT_EQ(lines.back().rfind("ok kept_figures: ", 0), 0u) << lines.back();

  {
    store::Db db = open();
    db.exec_script("PRAGMA foreign_keys = OFF");
    db.execute(
        "INSERT INTO stream_metrics (id, stream_id, captured_at, source_type, source_name)"
        " VALUES ('m1', 'no_such_stream', 'x', 'auto', 'test')");
    // The doctor runs in another process and sees the row only once it is committed.
    db.commit();
  }
  ProgramResult broken = corvane({"db", "doctor"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(lines_of(broken.out)[1], "error foreign_keys: 1 violation(s)");
}

// A damaged store: every command says where the store is and what to do next, and
// the doctor still runs the checks that can run on it.
TEST_F(DbCommandTest, ADamagedStoreIsReportedWithItsPathAndTheDoctorStillChecksIt) {
  open().close();
  ASSERT_EQ(corvane({"db", "backup"}).exit_code, 0);
  // Exactly one backup has run, so the first entry of the folder is also the newest backup.
  const std::string newest = (*fs::directory_iterator(backups)).path().string();
  {
    // Garbage over the pages after the first few: the schema's tables are damaged.
    std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
    // With pages of 4096 bytes this leaves pages 1 to 5 alone, the file header among them, and the
    // ten pages written next are 6 to 15. Opening for both input and output keeps the rest of the
    // file; output alone would truncate it.
    file.seekp(4096 * 5);
    const std::string garbage(4096 * 10, '\xde');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  const ProgramResult get = corvane({"config", "set", "X", "y"});
  EXPECT_EQ(get.exit_code, 1);
  EXPECT_EQ(get.err, "error: database disk image is malformed (store: " + db_path.string() +
                         "). Check it with: corvane db doctor; the newest backup is " + newest + "\n");

  const ProgramResult doctor = corvane({"db", "doctor"});
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_EQ(doctor.err, "");
  // The first two lines are fixed in their order, but the text after sqlite_integrity stays open,
  // since it depends on what SQLite finds in the damaged pages.
  EXPECT_EQ(doctor.out.rfind("error schema_application: database disk image is malformed\n"
                             "error sqlite_integrity: ",
                             0),
            0u)
      << doctor.out;
  // The newline in front of the searched text makes it match only at the start of a line.
  EXPECT_NE(doctor.out.find("\nerror foreign_keys: "), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("\nok automatic_backup_retention: 1 automatic backup(s)"), std::string::npos)
      << doctor.out;

  // Not a database at all, and no backup beside it.
  fs::remove_all(backups);
  // The log and shared-memory files belong to the old database and must not be left beside the new
  // content. fs::remove just returns false when a file is not there.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db_path.string() + suffix);
  // The text lacks the header that every SQLite file starts with, so SQLite answers "file is not a
  // database" and not "malformed". The unnamed stream is closed at the end of this statement,
  // before the command reads the file.
  std::ofstream(db_path, std::ios::trunc) << std::string(8192, 'x');
  const ProgramResult text = corvane({"config", "get", "X"});
  EXPECT_EQ(text.err, "error: file is not a database (store: " + db_path.string() +
                          "). Check it with: corvane db doctor\n");
  // The whole output is compared: the retention check still runs, since it looks at the backup
  // folder and not at the store, and a missing folder counts as 0 backups.
  EXPECT_EQ(corvane({"db", "doctor"}).out,
            "error schema_application: file is not a database\n"
            "error sqlite_integrity: file is not a database\n"
            "error foreign_keys: file is not a database\n"
            "ok automatic_backup_retention: 0 automatic backup(s); retention limit is 5\n");
}

// Damage that the opening does not meet, found by a later read of the command, is
// reported the same way.
TEST_F(DbCommandTest, DamageFoundAfterOpeningIsReportedWithItsPath) {
  std::int64_t page = 0;
  {
    store::Db db = open();
    // The root page says where the table begins in the file, so the damage can be aimed at this
    // one table while the schema stays readable.
    page = db.query_value("SELECT rootpage FROM sqlite_master WHERE name = 'proposals'").as_int();
    db.commit();
  }
  ASSERT_EQ(corvane({"db", "backup"}).exit_code, 0);
  const std::string newest = (*fs::directory_iterator(backups)).path().string();
  {
    std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page 3, for example, starts at byte 8192.
    file.seekp((page - 1) * 4096);
    const std::string garbage(4096, '\xde');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const ProgramResult report = corvane({"report", "daily"});
  EXPECT_EQ(report.exit_code, 1);
  EXPECT_EQ(report.err, "error: database disk image is malformed (store: " + db_path.string() +
                            "). Check it with: corvane db doctor; the newest backup is " + newest + "\n");
}

// Ctrl-C, SIGTERM or SIGHUP during a backup removes its partial copy; a copy left by a run
// that was killed outright is removed by the next backup or prune.
TEST_F(DbCommandTest, AnInterruptedBackupLeavesNoPartialCopy) {
  {
    store::Db db = open();
    // About 250 MB, so the copy is still running when the signal comes.
    db.exec_script(
        "CREATE TABLE filler(b); WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 250)"
        " INSERT INTO filler SELECT randomblob(1000000) FROM n;");
    db.commit();
  }
  // Looks for ".partial" anywhere in the name, not just at its end, so a journal named after the
  // copy is found too.
  auto partials = [&] {
    std::vector<std::string> found;
    for (const std::string& name : names_in(backups)) {
      if (name.find(".partial") != std::string::npos) found.push_back(name);
    }
    return found;
  };
  // Starts `db backup`, waits until its partial copy exists, then sends the signal.
  auto backup_signalled = [&](int signal) {
    const std::string binary = test::corvane_binary().string();
    const pid_t pid = ::fork();
    // The child sets up its folder and environment by hand, as the test needs its pid while the
    // program is still running. execl returns only when it fails; _exit then ends the child at
    // once, so it cannot carry on with the test as a second process.
    if (pid == 0) {
      ::chdir(dir.path().c_str());
      ::unsetenv("CORVANE_DB");
      ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::signal(SIGHUP, SIG_DFL);  // whatever the test runner was started with
      ::execl(binary.c_str(), binary.c_str(), "db", "backup", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Looks every half millisecond, up to 20000 times, so it waits for at least 10 seconds before
    // it gives up. The signal is sent in either case, and the checks on the result then show that
    // no copy appeared.
    for (int i = 0; i < 20000 && partials().empty(); ++i) ::usleep(500);
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal is reported as a shell does it, as 128 plus the signal number: 137 for
    // SIGKILL. An unhandled SIGTERM would give 143 and SIGHUP 129, so 130 shows that the program
    // ended itself. For SIGINT both ways give 130, and there the empty folder is what proves the
    // clean-up.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };

  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EQ(backup_signalled(signal), 130) << signal;
    EXPECT_EQ(names_in(backups), std::set<std::string>{}) << signal;
  }

  // SIGKILL cannot be caught, so the program has no chance to tidy up and the partial copy stays
  // for the next command.
  EXPECT_EQ(backup_signalled(SIGKILL), 128 + SIGKILL);
  ASSERT_FALSE(partials().empty());  // the copy (and maybe its journal)
  // Without --apply the command only previews the removal of finished backups, yet it does delete
  // partial copies.
  const ProgramResult pruned = corvane({"db", "prune-backups"});
  EXPECT_NE(pruned.out.find("Removed the partial copy of an interrupted backup: "), std::string::npos) << pruned.out;
  EXPECT_EQ(names_in(backups), std::set<std::string>{});

  EXPECT_EQ(backup_signalled(SIGKILL), 128 + SIGKILL);
  ASSERT_FALSE(partials().empty());
  ASSERT_EQ(corvane({"db", "backup"}).exit_code, 0);
  EXPECT_TRUE(partials().empty());
  EXPECT_EQ(names_in(backups).size(), 1u);
}

TEST_F(DbCommandTest, BackupWritesAVerifiedAutomaticallyNamedCopy) {
  open().close();
  // Backup names carry the time in whole seconds, so the clock is read in seconds before and after
  // the run. Each second in between is a possible name: if the run starts in second 100 and ends
  // in 101, two names are accepted.
  const std::int64_t before = store::epoch_micros(store::now_utc()) / 1000000;
  ProgramResult result = corvane({"db", "backup"});
  const std::int64_t after = store::epoch_micros(store::now_utc()) / 1000000;
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::smatch m;
  // Group 1 is the full path, group 2 the time in the name and group 3 the size in bytes.
  // regex_match needs the whole output to fit. The groups point into result.out, so result has to
  // live as long as m is used.
  const std::regex shape("Backup created: (.*/corvane-backup-(\\d{8}-\\d{6})\\.sqlite)\nIntegrity: ok; bytes: (\\d+)\n");
  ASSERT_TRUE(std::regex_match(result.out, m, shape)) << result.out;
  const fs::path copy = m[1].str();
  // The program prints the resolved path, so the expected folder is resolved as well; a temporary
  // folder may lie behind a symbolic link.
  EXPECT_EQ(copy.parent_path(), fs::canonical(backups));
  std::set<std::string> names_in_window;
  for (std::int64_t t = before; t <= after; ++t) {
    names_in_window.insert(store::automatic_backup_path(db_path, store::from_epoch_micros(t * 1000000)).filename());
  }
  EXPECT_TRUE(names_in_window.count(copy.filename().string())) << copy;
  EXPECT_EQ(std::stoull(m[3].str()), fs::file_size(copy));
  EXPECT_EQ((fs::status(copy).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  // The sqlite3 tool checks the copy independently of the program that wrote it, and has to be
  // installed at this path.
  const ProgramResult check = test::run_program("/usr/bin/sqlite3", {copy.string(), "pragma integrity_check"});
  EXPECT_EQ(check.out, "ok\n");
  EXPECT_EQ(names_in(backups), std::set<std::string>{copy.filename().string()});
}

TEST_F(DbCommandTest, BackupRefusesAMissingDatabaseAndAnExistingDestination) {
  ProgramResult missing = corvane({"db", "backup"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Database does not exist: data/corvane.sqlite\n");
  // The refusal comes before anything is created: not even the data folder may appear.
  EXPECT_FALSE(fs::exists(data));

  open().close();
  ProgramResult first = corvane({"db", "backup", "--output", "copy.sqlite"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  const fs::path copy = fs::canonical(dir.path()) / "copy.sqlite";
  EXPECT_EQ(lines_of(first.out)[0], "Backup created: " + copy.string());
  const auto size = fs::file_size(copy);

  ProgramResult again = corvane({"db", "backup", "--output", "copy.sqlite"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "error: Backup destination already exists: " + copy.string() + "\n");
  EXPECT_EQ(fs::file_size(copy), size);

  // The same file under another spelling. It also exists already, so the expected message shows
  // that the comparison with the source comes before the check for an existing destination.
  ProgramResult itself = corvane({"db", "backup", "--output", "data/../data/corvane.sqlite"});
  EXPECT_EQ(itself.exit_code, 1);
  EXPECT_EQ(itself.err, "error: Backup destination must differ from the source database.\n");
}

TEST_F(DbCommandTest, ABackupThatFailsItsCheckLeavesNoFile) {
  {
    store::Db db = open();
    db.exec_script("CREATE TABLE filler (body TEXT)");
    // 200 rows of 500 characters are about 100,000 bytes, so the table needs many pages besides
    // its root.
    for (int i = 0; i < 200; ++i) db.execute("INSERT INTO filler VALUES (?)", {std::string(500, 'x')});
    db.commit();
    // Leaving WAL mode moves all content into the main file, so no good page in a log can hide the
    // damage written below. The mode cannot be changed inside a transaction, hence after the
    // commit.
    db.exec_script("PRAGMA journal_mode = DELETE");
  }
  std::int64_t page_size = 0, root = 0;
  {
    store::Db db = store::connect(db_path, true);
    page_size = db.query_value("PRAGMA page_size").as_int();
    root = db.query_value("SELECT rootpage FROM sqlite_master WHERE name = 'filler'").as_int();
  }
  {
    std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
    // Pages count from 1, so root * page_size is the start of the page after the root. With root
    // 10 and pages of 4096 bytes that is page 11 at byte 40960, and bytes 41060 to 44955 are
    // overwritten. The first and last 100 bytes of the page stay as they were.
    file.seekp(root * page_size + 100);
    const std::string garbage(static_cast<std::size_t>(page_size) - 200, '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  ProgramResult result = corvane({"db", "backup"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("error: Backup integrity check failed: ", 0), 0u) << result.err;
  EXPECT_EQ(result.out, "");
  // The message is built only when the check fails, and then the set has a first element to read.
  EXPECT_TRUE(names_in(backups).empty()) << *names_in(backups).begin();
}

TEST_F(DbCommandTest, PruneBackupsPreviewsByDefaultAndDeletesOnlyWithApply) {
  std::vector<fs::path> files;
  for (int day = 1; day <= 7; ++day) {
    // The file of day n holds n bytes, so the byte totals below tell which files were chosen: days
    // 1 and 2 make 3.
    files.push_back(backups / ("corvane-backup-2024010" + std::to_string(day) + "-000000.sqlite"));
    test::write_file(files.back(), std::string(static_cast<std::size_t>(day), 'b'));
  }
  // The name has no time in it, so it does not count as an automatic backup: seven are found, not
  // eight, and this file survives.
  test::write_file(backups / "corvane-backup-latest.sqlite", "keep");
  const fs::path folder = fs::absolute(backups);

  ProgramResult preview = corvane({"db", "prune-backups"});
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  // Seven backups less the five to keep leaves two to remove, and the later of them is listed
  // first.
  EXPECT_EQ(preview.out, "Automatic backups: found=7 keep=5 directory=" + folder.string() +
                             "\nDry run: would remove 2; bytes: 3\n- " + (folder / files[1].filename()).string() +
                             "\n- " + (folder / files[0].filename()).string() + "\n");
  EXPECT_EQ(names_in(backups).size(), 8u);
  EXPECT_FALSE(fs::exists(db_path));  // no store is opened

  ProgramResult applied = corvane({"db", "prune-backups", "--apply"});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(lines_of(applied.out)[1], "Removed: 2; bytes: 3");
  EXPECT_EQ(lines_of(applied.out).size(), 4u);
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_FALSE(fs::exists(files[1]));
  EXPECT_EQ(names_in(backups).size(), 6u);

  ProgramResult keep_zero = corvane({"db", "prune-backups", "--keep", "0"});
  // A keep value of 0 is raised to 1, so the newest backup stays. Of days 3 to 7 only day 7 is
  // kept, and the other four make 3 + 4 + 5 + 6 = 18 bytes.
  EXPECT_EQ(lines_of(keep_zero.out)[0], "Automatic backups: found=5 keep=1 directory=" + folder.string());
  EXPECT_EQ(lines_of(keep_zero.out)[1], "Dry run: would remove 4; bytes: 18");
}

TEST_F(DbCommandTest, CompactEventSubChatPreviewsAppliesAndWaitsForTheCapture) {
  // The same message is stored twice below, as the raw event and in the chat row. This duplicate
  // is what compaction takes out of the chat row.
  const nlohmann::json message = {
      {"metadata", {{"message_id", "m1"}, {"subscription_type", "channel.chat.message"}}},
      {"payload", {{"subscription", {{"type", "channel.chat.message"}}}, {"event", {{"message_id", "c1"}}}}}};
  {
    store::Db db = open();
    db.execute(
        "INSERT INTO eventsub_events (id, subscription_type, event_id, payload_json, source_type, source_name,"
        " received_at) VALUES ('evt_1', 'channel.chat.message', 'm1', ?, 'auto', 'twitch_eventsub', 'x')",
        {store::json_dumps(message)});
    db.execute(
        "INSERT INTO chat_messages (id, platform, body, sent_at, source_type, source_name, raw_json)"
        " VALUES ('c1', 'twitch', 'hi', 'x', 'auto', 'twitch_eventsub', ?)",
        {store::json_dumps(message)});
    db.commit();
  }

  ProgramResult preview = corvane({"db", "compact-eventsub-chat"});
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(preview.out,
            "eventsub chat compaction (preview): eligible=1 compacted=0 reusable_mib=0.00\n"
            "Run again with --apply after live capture has ended.\n");

  {
    store::Db db = store::connect(db_path);
    // The run has no end time, a fresh heartbeat and the pid of this test process, which is alive
    // while the command runs, so the capture counts as active.
    db.execute(
        "INSERT INTO live_capture_runs (id, started_at, heartbeat_at, owner_pid, source_name)"
        " VALUES ('capture_1', ?, ?, ?, 'twitch_live_monitor')",
        {store::now_iso(), store::now_iso(), static_cast<std::int64_t>(getpid())});
    db.commit();
  }
  ProgramResult refused = corvane({"db", "compact-eventsub-chat", "--apply"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: EventSub chat compaction is disabled while live capture is active.\n");

  {
    store::Db db = store::connect(db_path);
    // An end time is all that changes between the refused run and the one that succeeds.
    db.execute("UPDATE live_capture_runs SET ended_at = heartbeat_at");
    db.commit();
  }
  ProgramResult applied = corvane({"db", "compact-eventsub-chat", "--apply", "--limit", "10"});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.out,
            "eventsub chat compaction (applied): eligible=1 compacted=1 reusable_mib=0.00\n"
            "Freed SQLite pages are reusable; the database file may not shrink immediately.\n");
  store::Db db = store::connect(db_path, true);
  // The chat row now holds a short reference in place of the message: m1 leads back to the stored
  // event and c1 is the chat message's own id.
  EXPECT_EQ(db.query_value("SELECT raw_json FROM chat_messages WHERE id = 'c1'").as_text(),
            R"({"chat_message_id":"c1","eventsub_event_id":"m1","raw_event_stored":true,)"
            R"("subscription_type":"channel.chat.message"})");
}

}  // namespace
}  // namespace corvane::app
