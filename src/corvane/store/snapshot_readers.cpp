#include "corvane/store/snapshot_readers.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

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
  if (reader.query_value("PRAGMA schema_version").as_int() != schema_version) return std::nullopt;
  if (sqlite3_txn_state(reader.handle(), "main") != SQLITE_TXN_READ) return std::nullopt;
  return reader;
}

}  // namespace

std::size_t snapshot_reader_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 1 : cores - 1, 1, 7);
}

std::unique_ptr<SnapshotReaders> SnapshotReaders::open(Db& db, std::span<const std::string_view> tables,
                                                       std::size_t readers) {
  if (readers == 0 || !holder_qualifies(db, tables)) return nullptr;
  return std::unique_ptr<SnapshotReaders>(
      new SnapshotReaders(db, readers, db.query_value("PRAGMA schema_version").as_int()));
}

SnapshotReaders::SnapshotReaders(Db& holder, std::size_t readers, std::int64_t schema_version)
    : holder_(holder), path_(holder.filename()), schema_version_(schema_version), readers_(readers) {
  workers_.reserve(readers);
  for (std::size_t w = 0; w < readers; ++w) workers_.emplace_back([this] { work(); });
}

SnapshotReaders::~SnapshotReaders() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void SnapshotReaders::drain(Db& connection) {
  for (std::size_t i = next_++; i < batch_->size() && !failed_; i = next_++) (*batch_)[i](connection);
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
    ++checked_;
    if (reader) {
      ++valid_;
    } else {
      failed_ = true;
    }
  }
  cv_.notify_all();
  if (!reader) return;
  std::uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stopping_ || (batch_ != nullptr && generation_ != seen); });
      if (stopping_) return;
      seen = generation_;
      ++active_;
    }
    try {
      drain(*reader);
    } catch (...) {
      failed_ = true;
    }
    {
      std::lock_guard lock(m_);
      --active_;
    }
    cv_.notify_all();
  }
}

bool SnapshotReaders::run(const std::vector<SnapshotTask>& tasks) {
  {
    // Nothing runs before a reader has shown that it sees the holder's schema.
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return valid_ > 0 || checked_ == readers_; });
    if (failed_ || valid_ == 0) return false;
    batch_ = &tasks;
    next_ = 0;
    ++generation_;
  }
  cv_.notify_all();
  std::exception_ptr own_failure;
  try {
    drain(holder_);
  } catch (...) {
    own_failure = std::current_exception();
    failed_ = true;
  }
  {
    // A worker joins a batch only while it is posted, so none touches it after this.
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return active_ == 0; });
    batch_ = nullptr;
  }
  if (own_failure) std::rethrow_exception(own_failure);
  return !failed_;
}

bool run_on_snapshot_readers(Db& db, std::span<const std::string_view> tables, std::size_t readers,
                             const std::vector<SnapshotTask>& tasks) {
  const auto pool = SnapshotReaders::open(db, tables, readers);
  return pool != nullptr && pool->run(tasks);
}

}  // namespace corvane::store
