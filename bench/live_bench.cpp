// Live capture benchmarks on the three-year history store: what the dashboard pays
// for the coverage record and the lease status on every page, and the
// stream-collection loop for its pending-end test.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "corvane/live/capture_lease.h"
#include "corvane/live/collection_coverage.h"
#include "corvane/live/stream_collection.h"
#include "corvane/store/connect.h"
#include "support/history_store.h"

namespace {

namespace live = corvane::live;
namespace store = corvane::store;
namespace test = corvane::test;

// The dashboard's eight newest sessions, read only.
void BM_CoverageOfEightSessions(benchmark::State& state) {
  store::Db db = store::connect(test::history_with_sessions().path, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(live::stream_collection_coverage(db, 8, false));
  }
}
BENCHMARK(BM_CoverageOfEightSessions)->Unit(benchmark::kMillisecond);

void BM_LiveCaptureStatus(benchmark::State& state) {
  store::Db db = store::connect(test::history_with_sessions().path, true);
  for (auto _ : state) benchmark::DoNotOptimize(live::live_capture_status(db));
}
BENCHMARK(BM_LiveCaptureStatus)->Unit(benchmark::kMicrosecond);

void BM_RecentEndCollectionPending(benchmark::State& state) {
  store::Db db = store::connect(test::history_with_sessions().path, true);
  for (auto _ : state) benchmark::DoNotOptimize(live::recent_stream_end_collection_pending(db));
}
BENCHMARK(BM_RecentEndCollectionPending)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
