#pragma once
// Reads spread over extra read-only connections while a connection holds the write
// lock. In write-ahead-log mode other connections read the last committed snapshot;
// with the write lock held nobody can commit, so for every table the holder's
// transaction has not changed (and with no schema change in it) that snapshot is
// exactly what the holder sees. The tasks then run concurrently, each on some
// connection that sees that state: a reader of its own, or the holder itself.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/store/db.h"

namespace corvane::store {

using SnapshotTask = std::function<void(Db&)>;

// Reader connections on the committed snapshot, opened on worker threads while the
// holder goes on, and batches of tasks run on them and on the holder.
class SnapshotReaders {
 public:
  // Starts opening `readers` read-only connections, or returns null (and opens
  // nothing) unless `db` is a file database in WAL mode with normal locking, its
  // transaction holds the write lock, a `TableWriteWatch` on it has seen no row
  // change to any of `tables`, and it has no temporary schema objects. The
  // connection must not change those tables while the readers live.
  static std::unique_ptr<SnapshotReaders> open(Db& db, std::span<const std::string_view> tables,
                                               std::size_t readers);
  ~SnapshotReaders();
  SnapshotReaders(const SnapshotReaders&) = delete;
  SnapshotReaders& operator=(const SnapshotReaders&) = delete;

  // Runs every task once, concurrently on the readers and on `db`, and returns true
  // when all of them ran on a connection proven to see `db`'s state. Nothing runs
  // before a reader has read `db`'s schema version, so when none does, false comes
  // without any task run. Also false, after running some tasks, when another reader
  // could not be opened or a task failed on a reader; the caller then discards what
  // the tasks produced and reads on `db` instead (later runs return false at once).
  // A task's failure on `db` itself passes on. Tasks must only read, and each must
  // touch only its own results.
  bool run(const std::vector<SnapshotTask>& tasks);

 private:
  SnapshotReaders(Db& holder, std::size_t readers, std::int64_t schema_version);
  void work();
  void drain(Db& connection);

  Db& holder_;
  const std::string path_;
  const std::int64_t schema_version_;
  const std::size_t readers_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t checked_ = 0, valid_ = 0, active_ = 0;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  const std::vector<SnapshotTask>* batch_ = nullptr;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> workers_;  // last: they use every member above
};

// SnapshotReaders::open, then one run; false when the readers cannot be used.
bool run_on_snapshot_readers(Db& db, std::span<const std::string_view> tables, std::size_t readers,
                             const std::vector<SnapshotTask>& tasks);

// How many reader connections a whole-store read should use on this machine.
std::size_t snapshot_reader_count();

}  // namespace corvane::store
