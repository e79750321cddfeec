// Strategy-engine benchmarks over the three-year history store, with the clock set
// just after its last stream so the last day's external items are fresh.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "corvane/platform/clock.h"
#include "corvane/store/connect.h"
#include "corvane/store/sessions.h"
#include "corvane/strategy/context.h"
#include "corvane/strategy/signal_selection.h"
#include "support/history_store.h"
#include "support/temp_dir.h"

namespace {

constexpr std::int64_t kAfterLastStream = 1734540000;  // 2024-12-18T16:40Z, after the last own stream and item

struct HistoryFixture {
  corvane::test::TempDir dir;
  std::filesystem::path path = dir / "corvane.sqlite";
  HistoryFixture() {
    corvane::test::copy_history_store(path);
    corvane::store::Db db = corvane::store::connect(path);
    corvane::store::sync_stream_sessions(db);
    db.commit();
  }
};

HistoryFixture& history() {
  static HistoryFixture fixture;
  return fixture;
}

corvane::platform::TestClock& clock() {
  static corvane::platform::TestClock fixed(kAfterLastStream * 1'000'000);
  return fixed;
}

// Runs in every dashboard state request.
void BM_InferNextStreamContext(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history().path);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::infer_next_stream_context(db));
}
BENCHMARK(BM_InferNextStreamContext)->Unit(benchmark::kMillisecond);

void BM_RecentExternalItems(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history().path);
  std::size_t selected = 0;
  for (auto _ : state) selected = corvane::strategy::recent_external_items(db, state.range(0)).size();
  state.counters["selected"] = static_cast<double>(selected);
}
BENCHMARK(BM_RecentExternalItems)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_ExternalSignalSummary(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history().path);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::external_signal_summary(db));
}
BENCHMARK(BM_ExternalSignalSummary)->Unit(benchmark::kMillisecond);

void BM_ExistingDataInsights(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history().path);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::existing_data_insights(db, false));
}
BENCHMARK(BM_ExistingDataInsights)->Unit(benchmark::kMillisecond);

// The whole context, its session rebuild included (nothing changed, so nothing is written).
void BM_BuildStrategyContext(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history().path);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::build_strategy_context(db));
}
BENCHMARK(BM_BuildStrategyContext)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
