#include "corvane/store/snapshot_readers.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <optional>
#include <string>
#include <thread>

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

bool run_on_snapshot_readers(Db& db, std::span<const std::string_view> tables, std::size_t readers,
                             const std::vector<SnapshotTask>& tasks) {
  if (readers == 0 || !holder_qualifies(db, tables)) return false;
  const std::string path = db.filename();
  const std::int64_t schema_version = db.query_value("PRAGMA schema_version").as_int();

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // The holder starts on the tasks only once a reader has shown it sees the same
  // schema, so a refusal runs nothing.
  std::mutex m;
  std::condition_variable cv;
  bool checked = false;
  auto report_check = [&](bool ok) {
    if (!ok) failed = true;
    std::lock_guard lock(m);
    checked = true;
    cv.notify_all();
  };
  auto drain = [&](Db& connection) {
    for (std::size_t i = next++; i < tasks.size() && !failed; i = next++) tasks[i](connection);
  };
  std::vector<std::thread> workers;
  workers.reserve(std::min(readers, tasks.size()));
  for (std::size_t w = 0; w < readers && w < tasks.size(); ++w) {
    workers.emplace_back([&] {
      platform::set_current_thread_name("snapshot-read");
      try {
        std::optional<Db> reader = open_reader(path, schema_version);
        report_check(reader.has_value());
        if (reader) drain(*reader);
      } catch (...) {
        report_check(false);
      }
    });
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return checked; });
  }
  std::exception_ptr own_failure;
  try {
    drain(db);
  } catch (...) {
    own_failure = std::current_exception();
    failed = true;
  }
  for (auto& worker : workers) worker.join();
  if (own_failure) std::rethrow_exception(own_failure);
  return !failed;
}

}  // namespace corvane::store
