// Strategy-engine benchmarks over the three-year history store, with the clock set
// just after its last stream so the last day's external items are fresh.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "corvane/platform/clock.h"
#include "corvane/store/connect.h"
#include "corvane/store/sessions.h"
#include "corvane/store/json.h"
#include "corvane/strategy/context.h"
#include "corvane/strategy/recommendations.h"
#include "corvane/strategy/signal_selection.h"
#include "support/history_store.h"
#include "support/temp_dir.h"

namespace {

constexpr std::int64_t kAfterLastStream = 1734540000;  // 2024-12-18T16:40Z, after the last own stream and item

using corvane::test::history_with_sessions;

corvane::platform::TestClock& clock() {
  static corvane::platform::TestClock fixed(kAfterLastStream * 1'000'000);
  return fixed;
}

// Runs in every dashboard state request.
void BM_InferNextStreamContext(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_with_sessions().path);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::infer_next_stream_context(db));
}
BENCHMARK(BM_InferNextStreamContext)->Unit(benchmark::kMillisecond);

void BM_RecentExternalItems(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_with_sessions().path);
  std::size_t selected = 0;
  for (auto _ : state) selected = corvane::strategy::recent_external_items(db, state.range(0)).size();
  state.counters["selected"] = static_cast<double>(selected);
}
BENCHMARK(BM_RecentExternalItems)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_ExternalSignalSummary(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_with_sessions().path);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::external_signal_summary(db));
}
BENCHMARK(BM_ExternalSignalSummary)->Unit(benchmark::kMillisecond);

void BM_ExistingDataInsights(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_with_sessions().path);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::existing_data_insights(db, false));
}
BENCHMARK(BM_ExistingDataInsights)->Unit(benchmark::kMillisecond);

// The whole context, its session rebuild included (nothing changed, so nothing is written).
void BM_BuildStrategyContext(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_with_sessions().path);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::build_strategy_context(db));
}
BENCHMARK(BM_BuildStrategyContext)->Unit(benchmark::kMillisecond)->Iterations(3);

// A day's 500 pending proposals (each with a full response record and two citations)
// on the history store, as the dashboard's daily refresh reads them.
struct QueueFixture {
  corvane::test::TempDir dir;
  std::filesystem::path path = dir / "corvane.sqlite";
  QueueFixture() {
    std::filesystem::copy_file(history_with_sessions().path, path);
    corvane::store::Db db = corvane::store::connect(path);
    nlohmann::json response = {{"body", std::string(2000, 'x')},
                               {"semantic_review_source", "ai_provider"},
                               {"execution_readiness", "ready"},
                               {"inferred_context", {{"category", "Just Chatting"}}}};
    for (int i = 0; i < 500; ++i) {
      std::string id = "proposal-";
      id += std::to_string(i);
      std::string title = "Plan number ";
      title += std::to_string(i % 400);
      response["stream_title"] = title;
      db.execute(
          "INSERT INTO proposals (id, proposal_date, kind, title, final_score, score_components_json, status,"
          " ai_provider, source_type, source_name, response_json, experiment_json, created_at)"
          " VALUES (?1, '2024-12-18', ?2, ?3, ?4, '{\"market_score\":0.5}', 'pending', 'claude-cli', 'auto', 'ai',"
          " ?5, ?5, '2024-12-18T08:00:00+00:00')",
          {id, i % 3 == 0 ? "topic" : "strategy", title, (i % 100) / 100.0, corvane::store::json_dumps(response)});
      db.execute(
          "INSERT INTO proposal_evidence (proposal_id, evidence_type, evidence_id) VALUES (?1, 'stream', ?2),"
          " (?1, 'notification', 'missing')",
          {id, corvane::test::history_own_stream_id(i % 1000)});
    }
    db.commit();
  }
};

void BM_PendingRecommendations(benchmark::State& state) {
  clock();
  static QueueFixture fixture;
  corvane::store::Db db = corvane::store::connect(fixture.path);
  std::size_t listed = 0;
  for (auto _ : state) listed = corvane::strategy::pending_recommendations(db, state.range(0), "2024-12-18").size();
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_PendingRecommendations)->Arg(5)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
