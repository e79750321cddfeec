#pragma once
// The history store the twitch, signals and strategy benchmarks run on: the
// three-year store by default; with CORVANE_BENCH_YEARS=10 a ten-year store of the
// same channel (3,333 own and 200,000 other streams, 5 million chat messages),
// built once and kept under bench-fixtures/, to see how the figures grow.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/history_store.h"

namespace corvane::bench {

inline bool ten_years() {
  const char* years = std::getenv("CORVANE_BENCH_YEARS");
  return years != nullptr && std::string(years) == "10";
}

inline test::HistoryStoreSize history_size() {
  test::HistoryStoreSize size;
  if (ten_years()) {
    size.own_streams = 3333;
    size.other_streams = 200000;
    size.snapshots = 100000;
    size.external_items = 1000800;  // one every 315 seconds up to the newest stream
  }
  return size;
}

// The newest own stream, and an instant just after it (and after the newest item).
inline int newest_own_stream() { return history_size().own_streams - 1; }
inline std::int64_t newest_own_stream_start_epoch() {
  // Own streams start every 94,608 seconds from 2021-12-20 and last at most 4 h.
  return 1640000000 + static_cast<std::int64_t>(newest_own_stream()) * 94608;
}
inline std::int64_t after_last_stream_epoch() { return newest_own_stream_start_epoch() + 40000; }

inline void copy_bench_history(const std::filesystem::path& dest) {
  namespace fs = std::filesystem;
  if (!ten_years()) {
    test::copy_history_store(dest);
    return;
  }
  const fs::path cache_dir = fs::path(CORVANE_BINARY_DIR) / "bench-fixtures";
  const fs::path cached = cache_dir / "history-10y-v3.sqlite";
  if (!fs::exists(cached)) {
    fs::create_directories(cache_dir);
    std::error_code stale;
    fs::remove(cache_dir / "history-10y-v2.sqlite", stale);  // an older layout's cache
    const fs::path partial = cache_dir / fmt::format("history-10y-v3.{}.partial.sqlite", ::getpid());
    test::build_history_store(partial, history_size());
    fs::rename(partial, cached);
    std::error_code ignored;
    fs::remove(partial.string() + "-wal", ignored);
    fs::remove(partial.string() + "-shm", ignored);
  }
  fs::create_directories(dest.parent_path());
  fs::copy_file(cached, dest, fs::copy_options::overwrite_existing);
}

}  // namespace corvane::bench
