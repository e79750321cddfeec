// The whole rebuild's reads on snapshot readers: when the committed snapshot may
// stand in for the transaction's state, that chat read in rowid ranges and merged
// gives what one pass gives, and that both paths build the same sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/session_reads.h"
#include "corvane/store/sessions.h"
#include "corvane/store/snapshot_readers.h"
#include "corvane/store/write_watch.h"
#include "support/fresh_store.h"
#include "support/history_store.h"
#include "support/stream_rows.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

// The tables the tasks read. Row changes in a table not named here do not stop the snapshot from
// being used.
constexpr std::array<std::string_view, 1> kChatTable = {"chat_messages"};

// What the tasks saw, gathered under a lock because they run on several threads.
struct ReaderRun {
  bool used = false;
  int ran = 0;
  // More than one handle proves that the work was really shared.
  std::set<sqlite3*> connections;
  // A set, so a single value means that all tasks saw the same state.
  std::set<std::int64_t> counts;
};

// Eight tasks counting chat rows; the first ones wait until two run at once, so a
// qualifying run shows that readers besides `db` took part.
ReaderRun run_counting_tasks(Db& db) {
  ReaderRun out;
  std::mutex m;
  // Counts tasks that have started and is never lowered, so a waiting task cannot miss a partner
  // that has already finished.
  std::atomic<int> running{0};
  std::vector<SnapshotTask> tasks;
  for (int i = 0; i < 8; ++i) {
    // The tasks refer to locals of this function, so they must all have ended before it returns.
    tasks.emplace_back([&, i](Db& c) {
      ++running;
      // The deadline keeps a run with just one connection from hanging; it then fails on the
      // number of connections instead.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (i < 2 && running < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      const std::int64_t n = c.query_value("SELECT count(*) FROM chat_messages").as_int();
      // Taken after the query, so that the counting itself can overlap.
      std::lock_guard lock(m);
      ++out.ran;
      out.connections.insert(c.handle());
      out.counts.insert(n);
    });
  }
  out.used = run_on_snapshot_readers(db, kChatTable, 3, tasks);
  return out;
}

// Other connections see only committed data. They may stand in for the holder only if it keeps
// writers out and has itself changed nothing the tasks read.
TEST(SnapshotReaders, OnlyWhereTheCommittedSnapshotIsTheTransactionsState) {
  struct Case {
    const char* name;
    bool watch;
    std::function<void(Db&)> inside;  // runs after the watch begins
    bool used;
  };
  // Each refused row breaks one condition. A DELETE without WHERE is listed apart because SQLite
  // can empty a table without visiting its rows. A temporary table hides the real one of the same
  // name on the holder's connection alone. The journal mode is changed before BEGIN because SQLite
  // cannot leave WAL inside a transaction.
  const std::vector<Case> cases = {
      {"exclusive transaction", true, [](Db& db) { db.begin_exclusive(); }, true},
      {"deferred one that wrote another table", true,
       [](Db& db) { db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('K', 'v', 'x')"); }, true},
      {"no watch", false, [](Db& db) { db.begin_exclusive(); }, false},
      {"no write lock", true,
       [](Db& db) {
         // A plain begin followed by a read holds no write lock. Another writer could then commit,
         // and readers opened later would see a newer state than the holder.
         db.begin();
         db.query_value("SELECT count(*) FROM chat_messages");
       },
       false},
      {"a row of a read table changed", true,
       [](Db& db) {
         // The new row is visible to the holder alone until it commits, so the readers would count
         // one too few.
         db.begin_exclusive();
         test::insert_chat(db, {.stream_id = "s1", .sent_at = "2024-05-01T20:00:01+00:00"});
       },
       false},
      {"a change rolled back to a savepoint", true,
       [](Db& db) {
         db.begin_exclusive();
         // The savepoint restores the row, so the data is the same again, but a change counts once
         // it has happened, even if undone.
         db.exec_script("SAVEPOINT a; DELETE FROM chat_messages WHERE rowid = 1; ROLLBACK TO a; RELEASE a;");
       },
       false},
      {"a truncating delete", true, [](Db& db) { db.exec_script("BEGIN EXCLUSIVE; DELETE FROM chat_messages;"); },
       false},
      {"a schema change", true,
       [](Db& db) { db.exec_script("BEGIN EXCLUSIVE; ALTER TABLE settings ADD COLUMN extra TEXT;"); }, false},
      {"a temporary table", true,
       [](Db& db) { db.exec_script("BEGIN EXCLUSIVE; CREATE TEMP TABLE chat_messages (x);"); }, false},
      {"a rollback journal", true,
       [](Db& db) { db.exec_script("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE;"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row, since some rows alter the schema or the journal mode.
    test::FreshStore store;
    Db& db = store.db();
    test::insert_stream(db, test::ended_stream("s1", "2024-05-01T20:00:00+00:00", 3600));
    for (int i = 0; i < 3; ++i) test::insert_chat(db, {.stream_id = "s1", .sent_at = "2024-05-01T20:00:00+00:00"});
    // Committed before the watch begins, so the three messages belong to the snapshot and do not
    // count as changes.
    db.commit();
    std::optional<TableWriteWatch> watch;
    if (c.watch) watch.emplace(db);
    c.inside(db);
    const ReaderRun run = run_counting_tasks(db);
    EXPECT_EQ(run.used, c.used);
    if (c.used) {
      EXPECT_EQ(run.ran, 8);
      EXPECT_GE(run.connections.size(), 2u);
      EXPECT_EQ(run.counts, std::set<std::int64_t>{3});
    } else {
      // A refusal comes before the first task, so the caller can read everything itself without
      // repeating work.
      EXPECT_EQ(run.ran, 0);
    }
    db.rollback();
  }

  // An in-memory store has no committed snapshot for others to read.
  Db memory = connect(":memory:");
  init_db(memory);
  const TableWriteWatch watch(memory);
  memory.begin_exclusive();
  EXPECT_FALSE(run_counting_tasks(memory).used);
}

// Two tasks that wait for each other, so one runs on the holder and one on the reader.
std::vector<SnapshotTask> paired_tasks(std::atomic<int>& running, const std::function<void(Db&)>& then) {
  // Shared by both tasks: each waits until the other has started, since one connection cannot run
  // two at once. After five seconds it goes on alone rather than hang.
  auto task = [&running, then](Db& c) {
    ++running;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    then(c);
  };
  return {task, task};
}

// A failed reader only costs the shortcut, because the caller can still read on its own
// connection. An error on the holder would come back there too, so it is thrown.
TEST(SnapshotReaders, AFailureOnAReaderFallsBackAndOneOnTheHolderPassesOn) {
  test::FreshStore store;
  Db& db = store.db();
  const TableWriteWatch watch(db);
  db.begin_exclusive();
  // Builds a step that fails on one side only, told apart by comparing the connection with the
  // holder's.
  auto fail_if = [&](bool on_holder) {
    return [&db, on_holder](Db& c) {
      if ((c.handle() == db.handle()) == on_holder) c.query_value("SELECT no_such_column FROM chat_messages");
    };
  };
  std::atomic<int> running{0};
  EXPECT_FALSE(run_on_snapshot_readers(db, kChatTable, 1, paired_tasks(running, fail_if(false))));
  // Without the reset the second pair would not wait for each other, and the holder might run both
  // tasks or none.
  running = 0;
  EXPECT_THROW(run_on_snapshot_readers(db, kChatTable, 1, paired_tasks(running, fail_if(true))), StoreError);
}

// Batches posted to the readers alone run beside the holder, and a task that runs
// a batch of its own from its reader shares the readers; none runs on the holder.
TEST(SnapshotReaders, PostedBatchesRunOnReadersAndMayRunBatchesOfTheirOwn) {
  test::FreshStore store;
  Db& db = store.db();
  test::insert_stream(db, test::ended_stream("s1", "2024-05-01T20:00:00+00:00", 3600));
  for (int i = 0; i < 3; ++i) test::insert_chat(db, {.stream_id = "s1", .sent_at = "2024-05-01T20:00:00+00:00"});
  db.commit();
  const TableWriteWatch watch(db);
  db.begin_exclusive();
  const auto pool = SnapshotReaders::open(db, kChatTable, 3);
  // Opening gives null when the snapshot may not be used, and the pool is dereferenced below.
  ASSERT_NE(pool, nullptr);

  std::mutex m;
  std::set<sqlite3*> connections;
  // Keeps duplicates, unlike the set above, so that the number of tasks run can be checked as
  // well.
  std::vector<std::int64_t> counts;
  auto count_chat = [&](Db& c) {
    const std::int64_t n = c.query_value("SELECT count(*) FROM chat_messages").as_int();
    std::lock_guard lock(m);
    connections.insert(c.handle());
    counts.push_back(n);
  };
  bool inner_ran = false;
  // Takes up one reader while it waits for six tasks of its own. It passes that reader to run so
  // that it can help with them, which avoids a standstill when the other readers are busy.
  const auto outer = pool->post({[&](Db& reader) {
    const std::vector<SnapshotTask> inner(6, count_chat);
    inner_ran = pool->run(inner, reader);
  }});
  const auto plain = pool->post(std::vector<SnapshotTask>(4, count_chat));
  // The holder changes the table meanwhile; the readers still see the snapshot.
  test::insert_chat(db, {.stream_id = "s1", .sent_at = "2024-05-01T20:30:00+00:00"});
  // Waiting for both batches also makes it sound to read counts and inner_ran here without the
  // lock.
  EXPECT_TRUE(pool->wait(plain));
  EXPECT_TRUE(pool->wait(outer));
  EXPECT_TRUE(inner_ran);
  // Six inner and four plain tasks, each seeing 3 messages and not the fourth one the holder has
  // just added.
  EXPECT_EQ(counts, std::vector<std::int64_t>(10, 3));
  EXPECT_FALSE(connections.contains(db.handle()));
  // An empty batch counts as done and successful.
  EXPECT_TRUE(pool->wait(pool->post({})));
  db.rollback();
}

// Readers that see another schema than the holder's never run a task, and neither
// a run nor a posted batch waits for them.
TEST(SnapshotReaders, ReadersOfAnotherSchemaRunNothing) {
  test::FreshStore store;
  Db& db = store.db();
  const TableWriteWatch watch(db);
  // The new table is uncommitted, so the readers still see the schema without it.
  db.exec_script("BEGIN EXCLUSIVE; CREATE TABLE extra (x);");
  const auto pool = SnapshotReaders::open(db, kChatTable, 2);
  // Opening succeeds all the same; the difference shows only in the false results below.
  ASSERT_NE(pool, nullptr);
  std::atomic<int> ran{0};
  const std::vector<SnapshotTask> tasks(3, [&](Db&) { ++ran; });
  // False tells the caller that the batch did not run and that it has to read for itself.
  EXPECT_FALSE(pool->wait(pool->post(tasks)));
  EXPECT_FALSE(pool->run(tasks));
  EXPECT_EQ(ran, 0);
  db.rollback();
}

// ---- chat in rowid ranges ------------------------------------------------------------------

nlohmann::json stats_json(const detail::StringMap<ChatStats>& stats) {
  // As JSON the maps compare by key, whatever their own order, and a mismatch prints both sides.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, s] : stats) out[id] = s.to_json();
  return out;
}

// Covers the table with adjoining ranges, inclusive at both ends. With rowids 1 to 10 and width 3
// they are 1-3, 4-6, 7-9 and 10-12, where the overshoot finds no rows. The table must not be empty
// and the width must be at least 1, or the loop never ends.
detail::StringMap<ChatStats> merged_ranges(Db& db, const detail::ChatStarts& starts, std::int64_t width) {
  const auto bounds = detail::chat_rowid_bounds(db);
  detail::ChatAccumulators acc;
  for (std::int64_t from = bounds->first; from <= bounds->second; from += width) {
    // Merged in ascending rowid order, which lets the earlier row win where two times sort equal.
    detail::merge_chat(acc, detail::read_chat_range(db, starts, from, from + width - 1));
  }
  return detail::finish_chat(std::move(acc));
}

// Messages of three own streams interleaved in table order, with rowid gaps, equal
// times, blob values, chatters in several ranges and every identity fallback.
void insert_edge_chat(Db& db) {
  const char* start = "2024-05-01T20:00:00+00:00";
  struct Message {
    const char* stream;
    // Spliced into the statement unquoted, so a message can carry a blob or NULL as well as text.
    const char* sent_at;  // SQL expression
    const char* user_id;  // SQL expressions
    const char* login;
    const char* display;
  };
  // The time with offset +09:00 is 20:14 UTC, within the first 15 minutes although its text names
  // the next day. The times 20:14:59 and 20:15:00 stand on either side of that limit.
  const std::vector<Message> messages = {
      {"a", "'2024-05-01T20:00:00+00:00'", "'u1'", "NULL", "NULL"},
      {"b", "'2024-05-01T20:00:00+00:00'", "'u1'", "NULL", "NULL"},
      {"a", "'2024-05-01T19:59:59+00:00'", "'u2'", "NULL", "NULL"},
      {"a", "'2024-05-01T20:14:59+00:00'", "X'7531'", "NULL", "NULL"},  // blob "u1": another chatter
      {"c", "'2024-05-01T20:01:00+00:00'", "'u1'", "NULL", "NULL"},
      {"a", "'2024-05-01T20:15:00+00:00'", "''", "'login3'", "NULL"},
      {"b", "X'323032342d30352d3031'", "''", "''", "'Display'"},  // blob time sorts last
      {"a", "'2024-05-02T05:14:00+09:00'", "NULL", "NULL", "NULL"},
      {"b", "'2024-05-01T20:00:00+00:00'", "X''", "'login4'", "NULL"},  // an empty blob is an identity
      {"a", "'2024-05-01 20:05'", "'u1'", "NULL", "NULL"},               // read by SQLite's own unixepoch
      {"x", "'2024-05-01T20:00:00+00:00'", "'u9'", "NULL", "NULL"},      // not an own stream
      {"b", "'2024-05-01T20:00:00+00:00'", "'u1'", "NULL", "NULL"},
      {NULL, "'2024-05-01T20:00:00+00:00'", "'u1'", "NULL", "NULL"},
      {"a", "'2024-05-01T20:00:00+00:00'", "'u5'", "NULL", "NULL"},
      {"c", "'2024-05-01T20:02:00+00:00'", "NULL", "NULL", "NULL"},
      {"a", "'2024-05-01T20:00:00.5+00:00'", "'u2'", "NULL", "NULL"},
  };
  for (const char* id : {"a", "b", "c", "x"}) test::insert_stream(db, test::ended_stream(id, start, 3600));
  int n = 0;
  for (const Message& m : messages) {
    for (int copy = 0; copy < 3; ++copy) {  // every third message is deleted below
      std::string sql = "INSERT INTO chat_messages (id, stream_id, platform, user_id, user_login, display_name, body,";
      sql += " sent_at, source_type, source_name) VALUES ('m";
      sql += std::to_string(n++);
      sql += "', ";
      sql += m.stream ? std::string("'") + m.stream + "'" : std::string("NULL");
      sql += std::string(", 'twitch', ") + m.user_id + ", " + m.login + ", " + m.display + ", 'hi', " + m.sent_at +
             ", 'auto', 'twitch_eventsub')";
      db.execute(sql);
    }
  }
  // The three copies of a message have consecutive rowids, so on a table filled from rowid 1 this
  // removes the third copy of each. Two remain, and the gaps lie all through the table: 32 of 48
  // rows are left.
  db.execute("DELETE FROM chat_messages WHERE rowid % 3 = 0");
}

TEST(SessionChatRanges, MergedRangesGiveWhatOnePassGives) {
  test::FreshStore store;
  Db& db = store.db();
  insert_edge_chat(db);
  // Each stream comes with its start in Unix seconds; 1714593600 is 2024-05-01T20:00:00 UTC.
  // Stream c has no start.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> keys = {
      {"a", 1714593600}, {"b", 1714593600}, {"c", std::nullopt}};
  detail::ChatStarts starts(keys.begin(), keys.end());
  const auto one_pass = detail::load_chat_stats(db, keys, true);
  ASSERT_EQ(one_pass.size(), 3u);
  // Width 1 puts each row in a range of its own and leaves the deleted rowids as empty ranges. The
  // small widths split streams and chatters at different places, and 1000 takes the whole table at
  // once.
  for (const std::int64_t width : {1, 2, 3, 5, 8, 1000}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(stats_json(merged_ranges(db, starts, width)), stats_json(one_pass));
  }
  // The streams' own indexed reads agree as well.
  EXPECT_EQ(stats_json(detail::load_chat_stats(db, keys, false)), stats_json(one_pass));

  // Counts against SQL's own (COUNT DISTINCT of the same COALESCE).
  for (const auto& [id, stats] : one_pass) {
    SCOPED_TRACE(id);
    const auto row = db.query_one(
        "SELECT count(*), count(DISTINCT COALESCE(NULLIF(user_id, ''), NULLIF(user_login, ''),"
        " NULLIF(display_name, ''))), min(sent_at), max(sent_at) FROM chat_messages WHERE stream_id = ?",
        {Value(id)});
    EXPECT_EQ(stats.chat_count, (*row)[0].as_int());
    // No chatters may be reported as an absent value, where SQL counts 0.
    EXPECT_EQ(stats.unique_chatters.value_or(0), (*row)[1].as_int());
    EXPECT_EQ(stats.first_message_at, detail::opt_text((*row)[2]));
    EXPECT_EQ(stats.last_message_at, detail::opt_text((*row)[3]));
  }
  EXPECT_EQ(one_pass.at("a").unique_chatters, 5);  // u1, blob u1, u2, login3, u5
  // Without a stream start there are no first 15 minutes to count in, so the figure is absent and
  // not 0.
  EXPECT_EQ(one_pass.at("c").first_15min_chat_count, std::nullopt);
}

// An older store's chat table may differ: identity columns under another collation
// (the chatter is then what SQL's NULLIF decides under it), and times without text
// affinity, where 5 and 5.0 sort equal but read differently (the earlier one counts).
TEST(SessionChatRanges, AnOlderChatTable) {
  test::TempDir dir;
  Db db = connect(dir / "old.sqlite");
  // Under RTRIM the two spaces equal an empty text, so the first row falls through to the login
  // bob, like the second. With ann that makes two chatters.
  db.exec_script(
      "CREATE TABLE chat_messages (id TEXT PRIMARY KEY, stream_id TEXT, user_id TEXT COLLATE RTRIM,"
      " user_login TEXT, display_name TEXT, sent_at NOT NULL);"
      "INSERT INTO chat_messages VALUES ('1', 'a', '  ', 'bob', NULL, 5.0);"
      "INSERT INTO chat_messages VALUES ('2', 'a', NULL, 'bob', NULL, 5);"
      "INSERT INTO chat_messages VALUES ('3', 'a', 'ann', NULL, NULL, 4);"
      "INSERT INTO chat_messages VALUES ('4', 'a', 'ann', NULL, NULL, 4.0);");
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> keys = {{"a", 1714593600}};
  const auto stats = detail::load_chat_stats(db, keys, true);
  EXPECT_EQ(stats.at("a").unique_chatters, 2);
  // Rows 3 and 4 tie at 4 and 4.0, and the integer came first. For the last message the tie is
  // between 5.0 and 5, where 5.0 came first.
  EXPECT_EQ(stats.at("a").first_message_at, "4");
  EXPECT_EQ(stats.at("a").last_message_at, "5.0");
  // Width 1 puts the tied rows in different ranges, so the merge itself has to keep the earlier
  // one.
  EXPECT_EQ(stats_json(merged_ranges(db, detail::ChatStarts(keys.begin(), keys.end()), 1)), stats_json(stats));
}

// ---- the rebuild on both paths ---------------------------------------------------------------

const char* kSessionColumns =
    "stream_id, session_date, title, category, started_at, ended_at, duration_seconds, avg_viewers, peak_viewers,"
    " chat_count, unique_chatters, messages_per_minute, first_15min_chat_count, first_15min_unique_chatters,"
    " sampled_viewer_mean, sampled_peak_viewers, viewer_sample_count, viewer_sample_started_at,"
    " viewer_sample_ended_at, viewer_coverage_ratio, viewer_coverage_status, observed_chat_count,"
    " observed_unique_chatters, observed_messages_per_minute, observed_first_15min_chat_count,"
    " observed_first_15min_unique_chatters, chat_capture_started_at, chat_capture_ended_at, chat_coverage_status,"
    " first_15min_coverage_status, source_type, source_name, raw_json";

// All that a rebuild writes: the sessions, the order they were inserted in and the opening columns
// on streams. The rowid order is kept apart because sorting by stream would hide a path that
// inserts in another order.
nlohmann::json rebuilt(Db& db) {
  return {{"sessions", rows_to_dicts(db.query(std::string("SELECT ") + kSessionColumns +
                                              " FROM stream_sessions ORDER BY stream_id"))},
          {"insert_order", rows_to_dicts(db.query("SELECT stream_id FROM stream_sessions ORDER BY rowid"))},
          {"openings", rows_to_dicts(db.query(
                           "SELECT id, opening_title, opening_category, opening_category_id,"
                           " opening_context_observed_at, opening_context_source FROM streams ORDER BY id"))}};
}

// Holds one committed store that each test rebuilds in both ways. Rebuilds are rolled back by the
// helpers, so a later one starts from the same state unless a test commits in between.
class SessionRebuildPaths : public ::testing::Test {
 protected:
  SessionRebuildPaths() {
    test::build_history_store(path_, {.own_streams = 30,
                                      .other_streams = 20,
                                      .samples_per_stream = 20,
                                      .chat_per_stream = 80,
                                      .second_run_every = 3,
                                      .snapshots = 300,
                                      .external_items = 10});
    db_ = connect(path_);
    insert_edge_chat_for(test::history_own_stream_id(3));
    // The readers see only committed rows, so without this the added messages would be missing for
    // them.
    db_.commit();
  }
  // A few messages whose identities and times take the fallbacks.
  void insert_edge_chat_for(const std::string& stream) {
    const auto start = db_.query_value("SELECT started_at FROM streams WHERE id = ?", {Value(stream)}).as_text();
    // An empty user id, so the chatter is taken from the login.
    test::insert_chat(db_, {.stream_id = stream, .sent_at = start, .user_id = "", .user_login = "late"});
    test::insert_chat(db_, {.stream_id = stream, .sent_at = start, .user_id = std::nullopt});
    // Exactly 900 s after the start, on the limit of the first 15 minutes.
    test::insert_chat(db_, {.stream_id = stream, .sent_at = test::utc_plus(start, 900), .user_id = "edge"});
  }
  // Sessions and opening columns as a rebuild leaves them, rolled back after.
  nlohmann::json serial() {
    // No watch exists here, and without one the snapshot readers are refused, so the holder reads
    // everything.
    db_.begin();
    sync_stream_sessions(db_);
    auto out = rebuilt(db_);
    db_.rollback();
    return out;
  }
  nlohmann::json on_readers(const std::function<void(Db&)>& before = {}) {
    // Begins before the transaction, so that the changes made by the callback are noticed.
    const TableWriteWatch watch(db_);
    db_.begin_exclusive();
    // Runs inside the transaction, so its rows are uncommitted when the rebuild reads.
    if (before) before(db_);
    sync_stream_sessions(db_);
    auto out = rebuilt(db_);
    db_.rollback();
    return out;
  }

  const AnySizeForSnapshotReaders any_size_;  // this small store still reads apart
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "history.sqlite";
  // Declared last and therefore destroyed first, so the connection is closed before the directory
  // holding its file goes. It starts out null because the store has to be built before it can be
  // opened.
  Db db_{nullptr};
};

TEST_F(SessionRebuildPaths, BothPathsBuildTheSameSessions) {
  const auto expected = serial();
  // Only the 30 own streams get a session; the 20 others do not.
  ASSERT_EQ(expected["sessions"].size(), 30u);
  EXPECT_EQ(on_readers(), expected);
  // Again over sessions already stored (compared, not rewritten).
  db_.begin();
  sync_stream_sessions(db_);
  // Now the sessions are part of the snapshot, and both paths meet existing rows instead of an
  // empty table.
  db_.commit();
  EXPECT_EQ(on_readers(), serial());
}

// The changed tables may no longer be read from the snapshot. A rebuild that used it anyway would
// give the old figures.
TEST_F(SessionRebuildPaths, ChangesInsideTheTransactionAreRead) {
  const std::string chat_stream = test::history_own_stream_id(5);
  const std::string sample_stream = test::history_own_stream_id(6);
  const auto before = serial();
  // Gives null for a stream without a session, and the later conversion to int then throws instead
  // of comparing a made-up number.
  auto figure = [](const nlohmann::json& state, const std::string& stream, const char* column) {
    for (const auto& s : state["sessions"]) {
      if (s["stream_id"] == stream) return s[column];
    }
    return nlohmann::json();
  };
  const auto after = on_readers([&](Db& db) {
    const auto start = db.query_value("SELECT started_at FROM streams WHERE id = ?", {Value(chat_stream)}).as_text();
    // A chatter not seen before, so the message count and the number of chatters both go up by
    // exactly one.
    test::insert_chat(db, {.stream_id = chat_stream, .sent_at = test::utc_plus(start, 60), .user_id = "newcomer"});
    const auto other = db.query_value("SELECT started_at FROM streams WHERE id = ?", {Value(sample_stream)}).as_text();
    // One viewer count in the list adds one sample to a stream other than the one with the new
    // message.
    test::insert_live_samples(db, sample_stream, other, {7}, 3);
  });
  EXPECT_EQ(figure(after, chat_stream, "observed_chat_count"), figure(before, chat_stream, "observed_chat_count").get<int>() + 1);
  EXPECT_EQ(figure(after, chat_stream, "observed_unique_chatters"),
            figure(before, chat_stream, "observed_unique_chatters").get<int>() + 1);
  EXPECT_EQ(figure(after, sample_stream, "viewer_sample_count"),
            figure(before, sample_stream, "viewer_sample_count").get<int>() + 1);
}

// A connection to a memory store cannot be shared with readers, so this is the rebuild on the
// holder alone.
TEST(SessionRebuildInMemory, SchemaApplicationRebuildsSessions) {
  Db db = connect(":memory:");
  init_db(db);
  db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_BROADCASTER_ID', 'own-1', 'x')");
  test::insert_stream(db, test::ended_stream("s1", "2024-05-01T20:00:00+00:00", 3600));
  test::insert_chat(db, {.stream_id = "s1", .sent_at = "2024-05-01T20:00:05+00:00"});
  db.commit();
  // The first call found no streams. This one finds the schema in place and rebuilds from the rows
  // added since, without a separate sync call.
  init_db(db);
  EXPECT_EQ(db.query_value("SELECT observed_chat_count FROM stream_sessions WHERE stream_id = 's1'").as_int(), 1);
}

}  // namespace
}  // namespace corvane::store
