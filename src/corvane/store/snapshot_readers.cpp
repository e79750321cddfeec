/*
 * Runs read tasks in parallel on extra read-only connections while the calling connection holds
 * the write lock. Opening a pool first checks that the committed snapshot shows the same data as
 * the holder's connection for the given tables. Worker threads then take tasks by index from a
 * queue of batches, either helped by the caller or left to work until it waits. One mutex guards
 * the queue, the batch counters and the pool state, and one condition variable announces changes
 * to them. A reader that cannot open or a task that throws breaks the pool for good, and its
 * callers get false.
 */
#include "corvane/store/snapshot_readers.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/threads.h"
#include "corvane/store/connect.h"
#include "corvane/store/write_watch.h"

namespace corvane::store {
namespace {

// A reader waits at most this long for a lock: with the write lock held here only
// a WAL recovery by another process could make it wait at all.
constexpr int kReaderBusyMillis = 1000;

std::string text_value(Db& db, std::string_view sql) {
  const Value v = db.query_value(sql);
  return v.is_text() ? v.as_text() : std::string();
}

// Readers see only committed data, so the holder must not have written to the given tables. Its
// write transaction keeps other connections from committing, so readers that open at different
// moments still see the same snapshot. WAL mode lets them read beside the writer, exclusive
// locking would shut them out, and temp objects exist on the holder's connection alone.
bool holder_qualifies(Db& db, std::span<const std::string_view> tables) {
  const TableWriteWatch* watch = TableWriteWatch::of(db);
  if (watch == nullptr || !watch->untouched(tables)) return false;
  if (db.filename().empty()) return false;
  if (sqlite3_txn_state(db.handle(), "main") != SQLITE_TXN_WRITE) return false;
  if (text_value(db, "PRAGMA main.journal_mode") != "wal") return false;
  if (text_value(db, "PRAGMA main.locking_mode") != "normal") return false;
  return db.query_value("SELECT COUNT(*) FROM sqlite_temp_master").as_int() == 0;
}

// A read-only connection in a read transaction on the committed snapshot, or
// nothing when it cannot be shown to match the holder's schema.
std::optional<Db> open_reader(const std::string& path, std::int64_t schema_version) {
  Db reader = connect(path, true);
  sqlite3_busy_timeout(reader.handle(), kReaderBusyMillis);
  reader.begin();
  // An uncommitted schema change raises the holder's version but not the committed one, so
  // comparing the two exposes it. The transaction state is checked after this read.
  if (reader.query_value("PRAGMA schema_version").as_int() != schema_version) return std::nullopt;
  if (sqlite3_txn_state(reader.handle(), "main") != SQLITE_TXN_READ) return std::nullopt;
  return reader;
}

}  // namespace

namespace {
// About 30 ms of reading on one connection.
constexpr std::int64_t kSnapshotReadMinBytes = 32LL << 20;
std::atomic<int> any_size_scopes{0};
}  // namespace

// Compares the file size with 32 MiB, which is 8192 pages of 4096 bytes. A live
// AnySizeForSnapshotReaders object bypasses the test; the scopes are counted, so they may nest or
// overlap.
bool worth_snapshot_readers(Db& db) {
  if (any_size_scopes.load() > 0) return true;
  const Value pages = db.query_value("PRAGMA main.page_count");
  const Value size = db.query_value("PRAGMA main.page_size");
  return pages.is_integer() && size.is_integer() && pages.as_int() * size.as_int() >= kSnapshotReadMinBytes;
}

AnySizeForSnapshotReaders::AnySizeForSnapshotReaders() { ++any_size_scopes; }
AnySizeForSnapshotReaders::~AnySizeForSnapshotReaders() { --any_size_scopes; }

// Leaves one core for the calling thread, within 1 to 15: 8 cores give 7 readers, 32 give 15, and
// an unknown count (0) gives 1.
std::size_t snapshot_reader_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 1 : cores - 1, 1, 15);
}

// The schema version is read here, on the caller's thread, so the workers never touch the holder's
// connection. Returning a pool does not mean its readers have opened; that shows later, in run or
// wait.
std::unique_ptr<SnapshotReaders> SnapshotReaders::open(Db& db, std::span<const std::string_view> tables,
                                                       std::size_t readers) {
  if (readers == 0 || !holder_qualifies(db, tables)) return nullptr;
  return std::unique_ptr<SnapshotReaders>(
      new SnapshotReaders(db, readers, db.query_value("PRAGMA schema_version").as_int()));
}

// Tasks are handed out in index order, so finished equal to next means none is in progress. A
// batch in the queue has at least one task not yet taken.
struct SnapshotReaders::Batch {
  std::vector<SnapshotTask> owned;  // the tasks of a posted batch
  const std::vector<SnapshotTask>* tasks = nullptr;
  std::size_t next = 0;      // the first task not yet taken
  std::size_t finished = 0;  // tasks taken and done (or skipped)
  std::size_t size() const { return tasks->size(); }
};

SnapshotReaders::SnapshotReaders(Db& holder, std::size_t readers, std::int64_t schema_version)
    : holder_(holder), path_(holder.filename()), schema_version_(schema_version), readers_(readers) {
  workers_.reserve(readers);
  for (std::size_t w = 0; w < readers; ++w) workers_.emplace_back([this] { work(); });
}

// Stopping comes before queued work in the workers' loop: a task in progress ends normally, but
// untaken ones are dropped.
SnapshotReaders::~SnapshotReaders() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void SnapshotReaders::work() {
  platform::set_current_thread_name("snapshot-read");
  std::optional<Db> reader;
  try {
    reader = open_reader(path_, schema_version_);
  } catch (...) {
  }
  {
    std::lock_guard lock(m_);
    // Counted on success and failure alike, so that waiting callers can tell when no reader is
    // left to hope for.
    ++checked_;
    if (reader) {
      ++live_;
    } else {
      broken_ = true;
    }
  }
  cv_.notify_all();
  if (!reader) return;
  while (true) {
    Ticket batch;
    std::size_t index = 0;
    bool skip = false;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        --live_;
        cv_.notify_all();
        return;
      }
      batch = queue_.front();
      index = batch->next++;
      if (batch->next == batch->size()) queue_.pop_front();
      skip = broken_;  // what is left of a broken pool is never used
    }
    if (!skip) {
      try {
        (*batch->tasks)[index](*reader);
      } catch (...) {
        std::lock_guard lock(m_);
        broken_ = true;
      }
    }
    {
      std::lock_guard lock(m_);
      // Skipped and failed tasks count as finished too; otherwise a caller waiting for the batch
      // would never wake.
      ++batch->finished;
    }
    cv_.notify_all();
  }
}

// Waits until some reader has shown it sees the holder's schema, or all failed.
bool SnapshotReaders::usable_locked(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return live_ > 0 || checked_ == readers_; });
  return !broken_ && live_ > 0;
}

// Takes a batch out of the queue, so no reader starts another of its tasks.
void SnapshotReaders::retire_locked(const Ticket& batch) { std::erase(queue_, batch); }

bool SnapshotReaders::run(const std::vector<SnapshotTask>& tasks) { return run(tasks, holder_); }

// The caller takes tasks alongside the readers and runs its share on own, so the tasks must give
// the same result on either connection. False means the results must be discarded, even though
// some tasks may have run.
bool SnapshotReaders::run(const std::vector<SnapshotTask>& tasks, Db& own) {
  if (tasks.empty()) return true;
  auto batch = std::make_shared<Batch>();
  batch->tasks = &tasks;
  {
    std::unique_lock lock(m_);
    if (!usable_locked(lock)) return false;
    queue_.push_back(batch);
  }
  cv_.notify_all();
  std::exception_ptr own_failure;
  while (true) {
    std::size_t index = 0;
    {
      std::lock_guard lock(m_);
      if (batch->next >= batch->size() || broken_) break;
      index = batch->next++;
      if (batch->next == batch->size()) std::erase(queue_, batch);
    }
    try {
      tasks[index](own);
    } catch (...) {
      // Kept rather than thrown on at once: readers may still be using the caller's task vector,
      // so the exception has to wait until they are done.
      own_failure = std::current_exception();
    }
    std::lock_guard lock(m_);
    ++batch->finished;
    if (own_failure) {
      broken_ = true;
      break;
    }
  }
  {
    // Tasks taken by readers still use the batch; none is taken after this.
    std::unique_lock lock(m_);
    retire_locked(batch);
    cv_.wait(lock, [&] { return batch->finished == batch->next; });
  }
  if (own_failure) std::rethrow_exception(own_failure);
  std::lock_guard lock(m_);
  return !broken_;
}

// Moves the tasks into the batch, so the caller's vector need not outlive the call. Only readers
// run them, and a pool that failed to open is reported by wait.
SnapshotReaders::Ticket SnapshotReaders::post(std::vector<SnapshotTask> tasks) {
  auto batch = std::make_shared<Batch>();
  batch->owned = std::move(tasks);
  batch->tasks = &batch->owned;
  if (batch->owned.empty()) return batch;
  {
    std::lock_guard lock(m_);
    queue_.push_back(batch);
  }
  cv_.notify_all();
  return batch;
}

bool SnapshotReaders::wait(const Ticket& batch) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] {
    // The second condition ends the wait when every reader failed to open, since nobody would then
    // take the tasks.
    return batch->finished == batch->size() || (live_ == 0 && checked_ == readers_);
  });
  const bool complete = batch->finished == batch->size();
  retire_locked(batch);
  cv_.wait(lock, [&] { return batch->finished == batch->next; });
  return complete && !broken_;
}

// Splits lo to hi, both inclusive, into at most the requested number of adjoining ranges. For 1 to
// 10 in 3 pieces the width is 9 / 3 + 1 = 4, giving 1–4, 5–8 and 9–10. Testing hi - from before
// stepping keeps from + width from overflowing near the type's maximum.
std::vector<std::pair<std::int64_t, std::int64_t>> rowid_ranges(std::int64_t lo, std::int64_t hi, std::int64_t pieces) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  if (lo < 0 && hi > lo + std::numeric_limits<std::int64_t>::max()) {
    ranges.emplace_back(lo, hi);  // a span wider than the type: one range
    return ranges;
  }
  const std::int64_t width = (hi - lo) / std::max<std::int64_t>(pieces, 1) + 1;
  for (std::int64_t from = lo;; from += width) {
    const bool last = hi - from < width;
    ranges.emplace_back(from, last ? hi : from + width - 1);
    if (last) break;
  }
  return ranges;
}

// False covers both a refused pool and one that broke midway. The pool lives for this call only,
// so its threads are joined before the result is returned.
bool run_on_snapshot_readers(Db& db, std::span<const std::string_view> tables, std::size_t readers,
                             const std::vector<SnapshotTask>& tasks) {
  const auto pool = SnapshotReaders::open(db, tables, readers);
  return pool != nullptr && pool->run(tasks);
}

}  // namespace corvane::store
