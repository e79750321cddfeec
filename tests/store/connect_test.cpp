/*
 * Checks how a database path is chosen, how connect() opens files for writing and for reading
 * alone, and how connection_scope() ends its transaction. The tests use real files in temporary
 * folders and change the environment variable and working folder through scoped objects, so the
 * order of declarations in a test matters. Work done on one connection is usually checked through
 * a second one, which shows that it reached the file.
 */
#include "corvane/store/connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;

// A failed stat gives 0, so a missing file shows up as a mismatch with 0600 or 0700 in the calling
// test. The mask drops the file type bits.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

TEST(ResolvedDbPath, ChoosesGivenThenEnvironmentThenDefault) {
  {
    test::ScopedEnv env("CORVANE_DB", std::nullopt);
    EXPECT_EQ(resolved_db_path(), fs::path("data/corvane.sqlite"));
    // An empty path counts as no path given, so the choice falls through to the variable and then
    // to the default.
    EXPECT_EQ(resolved_db_path(fs::path()), fs::path("data/corvane.sqlite"));
    EXPECT_EQ(resolved_db_path("given.sqlite"), fs::path("given.sqlite"));
  }
  {
    test::ScopedEnv env("CORVANE_DB", "");
    EXPECT_EQ(db_path_from_env(), fs::path("data/corvane.sqlite"));
  }
  {
    test::ScopedEnv env("CORVANE_DB", "/x/env.sqlite");
    EXPECT_EQ(resolved_db_path(), fs::path("/x/env.sqlite"));
    EXPECT_EQ(resolved_db_path(""), fs::path("/x/env.sqlite"));
    EXPECT_EQ(resolved_db_path("rel.sqlite"), fs::path("rel.sqlite"));
  }
}

TEST(Connect, DefaultPathCreatesDataFolderOwnerOnly) {
  test::TempDir dir;
  // The default path is relative, so without this the test would write into whatever folder it was
  // started from.
  test::ScopedCwd cwd(dir.path());
  test::ScopedEnv env("CORVANE_DB", "");
  {
    Db db = connect();
    db.exec_script("CREATE TABLE x (v)");
    db.execute("INSERT INTO x VALUES (1)");
    db.commit();
    // These checks stay inside the block because SQLite normally deletes the -wal and -shm files
    // when the last connection closes.
    EXPECT_TRUE(fs::exists(dir / "data/corvane.sqlite-wal"));
    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    EXPECT_EQ(mode_of(dir / "data/corvane.sqlite"), 0600u);
    EXPECT_EQ(mode_of(dir / "data/corvane.sqlite-wal"), 0600u);
    EXPECT_EQ(mode_of(dir / "data/corvane.sqlite-shm"), 0600u);
  }
  // Nested missing folders are all made private.
  Db nested = connect(dir / "a/b/c.sqlite");
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
}

TEST(Connect, PragmasOfBothKinds) {
  test::TempDir dir;
  const auto path = dir / "p.sqlite";
  Db rw = connect(path);
  EXPECT_EQ(rw.query_value("PRAGMA foreign_keys").as_int(), 1);
  EXPECT_EQ(rw.query_value("PRAGMA busy_timeout").as_int(), 30000);
  EXPECT_EQ(rw.query_value("PRAGMA journal_mode").as_text(), "wal");
  EXPECT_EQ(rw.query_value("PRAGMA query_only").as_int(), 0);
  rw.exec_script("CREATE TABLE x (v)");

  Db ro = connect(path.string(), true);
  EXPECT_TRUE(ro.read_only());
  EXPECT_EQ(ro.query_value("PRAGMA foreign_keys").as_int(), 1);
  EXPECT_EQ(ro.query_value("PRAGMA busy_timeout").as_int(), 30000);
  EXPECT_EQ(ro.query_value("PRAGMA query_only").as_int(), 1);
  // Table x exists by now, so the throw comes from the read-only connection and not from a missing
  // table.
  EXPECT_THROW(ro.execute("INSERT INTO x VALUES (1)"), StoreError);
}

TEST(Connect, ReadOnlyOfMissingFileFailsAndCreatesNothing) {
  test::TempDir dir;
  const auto path = dir / "absent/none.sqlite";
  try {
    connect(path, true);
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Connect, ReadOnlyOpensPathsWithUriCharacters) {
  // Pasted unescaped into a URI, "?" would start the query, "#" the fragment, and "e%20f" would
  // name the folder "e f".
  for (const char* folder : {"a?b", "c#d", "e%20f", "スペース 空白"}) {
    test::TempDir dir;
    const auto path = dir / folder / "s.sqlite";
    {
      Db rw = connect(path);
      // No commit() follows, yet the second connection must find the row: a script's work is not
      // left pending as an execute() insert is.
      rw.exec_script("CREATE TABLE x (v); INSERT INTO x VALUES ('here');");
    }
    Db ro = connect(path, true);
    EXPECT_EQ(ro.query_value("SELECT v FROM x").as_text(), "here") << folder;
    // Nothing was made beside the intended folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << folder;
  }
  // A path spelled with a leading "//" is still the same file (no URI host).
  {
    test::TempDir dir;
    // For example, /tmp/t/d.sqlite becomes //tmp/t/d.sqlite, where a URI reader would take "tmp"
    // for a host name.
    const std::string doubled = "/" + (dir / "d.sqlite").string();
    connect(doubled).exec_script("CREATE TABLE z (v)");
    EXPECT_EQ(connect(doubled, true).query_value("SELECT count(*) FROM z").as_int(), 0);
    EXPECT_TRUE(fs::exists(dir / "d.sqlite"));
  }
  // A relative path is read from the working folder.
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  connect("rel#1.sqlite").exec_script("CREATE TABLE y (v)");
  EXPECT_EQ(connect("rel#1.sqlite", true).query_value("SELECT count(*) FROM y").as_int(), 0);
}

TEST(ConnectionScope, CommitsOrRollsBackAndRethrows) {
  test::TempDir dir;
  const auto path = dir / "s.sqlite";
  connection_scope(path, [](Db& db) { db.exec_script("CREATE TABLE x (v)"); });

  connection_scope(path, [](Db& db) { db.execute("INSERT INTO x VALUES (1)"); });
  // The insert of 2 succeeds before the throw, so a missing rollback would make the text read
  // below "1,2" instead of "1".
  EXPECT_THROW(connection_scope(path,
                                [](Db& db) {
                                  db.execute("INSERT INTO x VALUES (2)");
                                  throw std::runtime_error("block failed");
                                }),
               std::runtime_error);
  const auto count = connection_scope(path, true, [](Db& db) {
    return db.query_value("SELECT group_concat(v) FROM x").as_text();
  });
  EXPECT_EQ(count, "1");

  // A failing statement passes its database error on unchanged.
  try {
    connection_scope(path, [](Db& db) { db.execute("INSERT INTO nope VALUES (1)"); });
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "no such table: nope");
  }
}

}  // namespace
}  // namespace corvane::store
