/*
 * Enlarges a connection's SQLite page cache on construction and puts the earlier setting back on
 * destruction, so the Db must outlive the object.
 */
#include "corvane/signals/import_cache.h"

#include <algorithm>
#include <string>

namespace corvane::signals {

ImportCache::ImportCache(store::Db& db, std::int64_t pages, std::int64_t max_kib) : db_(db) {
  const std::int64_t kMaxKib = std::min(MAX_KIB, max_kib);
  const store::Value current = db.query_value("PRAGMA cache_size");
  if (!current.is_integer()) return;
  const std::int64_t page_kib =
      std::max<std::int64_t>(1, db.query_value("PRAGMA page_size").int_or_null().value_or(4096) / 1024);
  const std::int64_t size = current.as_int();
  // SQLite gives a negative cache_size in KiB and a positive one in pages: -2000 is 2000 KiB, and
  // so are 500 pages of 4 KiB.
  const std::int64_t current_kib = size < 0 ? -size : size * page_kib;
  const std::int64_t wanted_kib = std::min(kMaxKib, std::max<std::int64_t>(0, pages) * page_kib);
  if (wanted_kib <= current_kib) return;
  // Kept with its sign, so the destructor restores the same unit.
  previous_ = size;
  db.exec_script("PRAGMA cache_size = -" + std::to_string(wanted_kib));
}

ImportCache::~ImportCache() {
  if (!previous_) return;
  try {
    db_.exec_script("PRAGMA cache_size = " + std::to_string(*previous_));
  } catch (...) {
    // a failed connection keeps the larger cache until it is closed
  }
}

}  // namespace corvane::signals
