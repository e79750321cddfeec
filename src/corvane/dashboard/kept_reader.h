#pragma once
// A read-only store connection kept by each server thread for the next request,
// with its prepared statements and page cache: opening one per request reads the
// whole schema and prepares every statement of a page again.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "corvane/store/db.h"

namespace corvane::dashboard {

// This thread's kept connection on `path` (opened on first use, or when the path
// differs from the last one), in autocommit with no statement left running.
store::Db& kept_reader(const std::optional<std::filesystem::path>& path);
// Which opening of this thread's kept connection `db` is (a number that grows
// with every opening), or nullopt when `db` is not the kept connection.
std::optional<std::uint64_t> kept_reader_opening(const store::Db& db);
// Closes this thread's kept connection (after a failure, so the next request opens afresh).
void drop_kept_reader();

// Runs `block` on the kept connection inside one read transaction (one snapshot
// of the store for the whole page, and one lock instead of one per statement);
// a failure drops the connection and passes on.
template <typename F>
auto with_kept_reader(const std::optional<std::filesystem::path>& path, F&& block) {
  try {
    store::Db& db = kept_reader(path);
    db.begin();
    auto result = block(db);
    db.rollback();
    return result;
  } catch (...) {
    drop_kept_reader();
    throw;
  }
}

}  // namespace corvane::dashboard
