#pragma once
// Reads spread over extra read-only connections while a connection holds the write
// lock. In write-ahead-log mode other connections read the last committed snapshot;
// with the write lock held nobody can commit, so for every table the holder's
// transaction has not changed (and with no schema change in it) that snapshot is
// exactly what the holder sees. The tasks then run concurrently, each on some
// connection that sees that state: a reader of its own, or the caller's.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/store/db.h"

namespace corvane::store {

using SnapshotTask = std::function<void(Db&)>;

// Reader connections on the committed snapshot, opened on worker threads while the
// holder goes on, and batches of tasks run on them (and on the caller's connection).
// Batches may be posted from several threads and while others run; the readers take
// tasks in the order they were posted.
class SnapshotReaders {
 public:
  struct Batch;
  using Ticket = std::shared_ptr<Batch>;

  // Starts opening `readers` read-only connections, or returns null (and opens
  // nothing) unless `db` is a file database in WAL mode with normal locking, its
  // transaction holds the write lock, a `TableWriteWatch` on it has seen no row
  // change to any of `tables`, and it has no temporary schema objects. What tasks
  // read must not have changed in the holder's transaction when their results are
  // used; `schema_version` is the one the readers see.
  static std::unique_ptr<SnapshotReaders> open(Db& db, std::span<const std::string_view> tables,
                                               std::size_t readers);
  // Stops: tasks not yet taken never run, tasks running are waited for.
  ~SnapshotReaders();
  SnapshotReaders(const SnapshotReaders&) = delete;
  SnapshotReaders& operator=(const SnapshotReaders&) = delete;

  // Runs every task once, concurrently on the readers and on `own` (the holder, or
  // the reader a task of this pool was handed), and returns true when all of them
  // ran on connections proven to see the holder's state. Nothing runs before a
  // reader has read the holder's schema version, so when none does, false comes
  // without any task run. Also false, after running some tasks, when another reader
  // could not be opened or a task failed on a reader; the caller then discards what
  // the tasks produced and reads on the holder instead (later runs return false at
  // once). A task's failure on `own` passes on. Tasks must only read, and each must
  // touch only its own results.
  bool run(const std::vector<SnapshotTask>& tasks);
  bool run(const std::vector<SnapshotTask>& tasks, Db& own);

  // Hands the tasks to the readers alone and returns at once; `wait` blocks until
  // they ran and answers as `run` does. A ticket is waited for at most once.
  Ticket post(std::vector<SnapshotTask> tasks);
  bool wait(const Ticket& ticket);

  std::int64_t schema_version() const { return schema_version_; }

 private:
  SnapshotReaders(Db& holder, std::size_t readers, std::int64_t schema_version);
  void work();
  bool usable_locked(std::unique_lock<std::mutex>& lock);
  void retire_locked(const Ticket& batch);

  Db& holder_;
  const std::string path_;
  const std::int64_t schema_version_;
  const std::size_t readers_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t checked_ = 0, live_ = 0;
  bool broken_ = false;  // a reader failed to open or a task failed on one
  bool stopping_ = false;
  std::deque<Ticket> queue_;        // batches with tasks not yet taken
  std::vector<std::thread> workers_;  // last: they use every member above
};

// SnapshotReaders::open, then one run; false when the readers cannot be used.
bool run_on_snapshot_readers(Db& db, std::span<const std::string_view> tables, std::size_t readers,
                             const std::vector<SnapshotTask>& tasks);

// [lo, hi] cut into about `pieces` consecutive ranges, for tasks that read a table
// in rowid ranges.
std::vector<std::pair<std::int64_t, std::int64_t>> rowid_ranges(std::int64_t lo, std::int64_t hi, std::int64_t pieces);

// How many reader connections a whole-store read should use on this machine.
std::size_t snapshot_reader_count();

// Whether the store is large enough for reading apart to pay for opening the
// readers (a few milliseconds); a smaller one is read on the holder alone.
bool worth_snapshot_readers(Db& db);
// For tests: while one lives, every store counts as large enough.
class AnySizeForSnapshotReaders {
 public:
  AnySizeForSnapshotReaders();
  ~AnySizeForSnapshotReaders();
  AnySizeForSnapshotReaders(const AnySizeForSnapshotReaders&) = delete;
  AnySizeForSnapshotReaders& operator=(const AnySizeForSnapshotReaders&) = delete;
};

}  // namespace corvane::store
