#pragma once
// The page cache of a connection for the length of one bulk import.
#include <cstdint>
#include <optional>

#include "corvane/store/db.h"

namespace corvane::signals {

// Raises the connection's page cache to hold about `pages` pages (at most
// `max_kib` KiB, 256 MiB unless an import's memory budget says less) while it
// lives, so the pages a large import touches are read once and written once
// instead of being evicted and read back; the connection's own size comes back
// afterwards. A cache already that large is left alone.
class ImportCache {
 public:
  static constexpr std::int64_t MAX_KIB = 256 * 1024;
  ImportCache(store::Db& db, std::int64_t pages, std::int64_t max_kib = MAX_KIB);
  ~ImportCache();
  ImportCache(const ImportCache&) = delete;
  ImportCache& operator=(const ImportCache&) = delete;

 private:
  store::Db& db_;
  std::optional<std::int64_t> previous_;
};

}  // namespace corvane::signals
