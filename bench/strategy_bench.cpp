// Strategy-engine benchmarks over the three-year history store, with the clock set
// just after its last stream so the last day's external items are fresh.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "corvane/platform/clock.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/sessions.h"
#include "corvane/store/json.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/context.h"
#include "corvane/strategy/outcomes.h"
#include "corvane/strategy/recommendations.h"
#include "corvane/strategy/signal_selection.h"
#include "history_years.h"
#include "support/history_store.h"
#include "support/temp_dir.h"

namespace {


// A copy of the history store with its sessions, brought to this build's schema
// (its indexes) as any writing command would.
const std::filesystem::path& history_path() {
  static corvane::test::TempDir dir;
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = dir / "corvane.sqlite";
    corvane::bench::copy_bench_history(p);
    corvane::store::Db db = corvane::store::connect(p);
    corvane::store::init_db(db);
    corvane::store::sync_stream_sessions(db);
    db.commit();
    return p;
  }();
  return path;
}

// The newest own stream of the first category (every third stream is one), so the
// three-year and ten-year stores compare like with like: a same-category baseline.
int measured_stream() {
  const int newest = corvane::bench::newest_own_stream();
  return newest - newest % 3;
}

corvane::platform::TestClock& clock() {
  static corvane::platform::TestClock fixed(corvane::bench::after_last_stream_epoch() * 1'000'000);
  return fixed;
}

// Runs in every dashboard state request.
void BM_InferNextStreamContext(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_path());
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::infer_next_stream_context(db));
}
BENCHMARK(BM_InferNextStreamContext)->Unit(benchmark::kMillisecond);

void BM_RecentExternalItems(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_path());
  std::size_t selected = 0;
  for (auto _ : state) selected = corvane::strategy::recent_external_items(db, state.range(0)).size();
  state.counters["selected"] = static_cast<double>(selected);
}
BENCHMARK(BM_RecentExternalItems)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_ExternalSignalSummary(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_path());
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::external_signal_summary(db));
}
BENCHMARK(BM_ExternalSignalSummary)->Unit(benchmark::kMillisecond);

void BM_ExistingDataInsights(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_path());
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::existing_data_insights(db, false));
}
BENCHMARK(BM_ExistingDataInsights)->Unit(benchmark::kMillisecond);

// The whole context, its session rebuild included (nothing changed, so nothing is written).
void BM_BuildStrategyContext(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_path());
  for (auto _ : state) benchmark::DoNotOptimize(corvane::strategy::build_strategy_context(db));
}
BENCHMARK(BM_BuildStrategyContext)->Unit(benchmark::kMillisecond)->Iterations(3);

// A day's 500 pending proposals (each with a full response record and two citations)
// on the history store, as the dashboard's daily refresh reads them.
struct QueueFixture {
  corvane::test::TempDir dir;
  std::filesystem::path path = dir / "corvane.sqlite";
  QueueFixture() {
    std::filesystem::copy_file(history_path(), path);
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

// Outcome recording on a copy of the history store: accepted proposals bound to the
// newest own stream, one recorded per pass (each holds the write lock throughout).
struct OutcomeFixture {
  corvane::test::TempDir dir;
  std::filesystem::path path = dir / "corvane.sqlite";
  std::string stream_id = corvane::test::history_own_stream_id(measured_stream());
  OutcomeFixture() {
    std::filesystem::copy_file(history_path(), path);
    corvane::store::Db db = corvane::store::connect(path);
    for (int i = 0; i < 50; ++i) {
      db.execute(
          "INSERT INTO proposals (id, proposal_date, target_stream_id, experiment_bound_at, experiment_binding_source,"
          " kind, title, success_metric, status, ai_provider, source_type, source_name, created_at)"
          " VALUES (?1, '2024-12-10', ?2, '2024-12-10T00:00:00+00:00', 'explicit', 'experiment', 'Plan',"
          " 'avg_viewers', 'accepted', 'rules', 'auto', 'rules', '2024-12-10T00:00:00+00:00')",
          {"outcome-proposal-" + std::to_string(i), stream_id});
    }
    db.commit();
  }
};

void BM_RecordOutcome(benchmark::State& state) {
  clock();
  static OutcomeFixture fixture;
  corvane::store::Db db = corvane::store::connect(fixture.path);
  static int next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::strategy::record_outcome(
        db, "outcome-proposal-" + std::to_string(next++), fixture.stream_id, std::nullopt, std::nullopt));
  }
}
BENCHMARK(BM_RecordOutcome)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The two records an outcome is built from, without a session rebuild.
void BM_BaselineAndActual(benchmark::State& state) {
  clock();
  corvane::store::Db db = corvane::store::connect(history_path());
  const std::string stream_id = corvane::test::history_own_stream_id(measured_stream());
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::strategy::baseline_for_stream(db, stream_id, false));
    benchmark::DoNotOptimize(corvane::strategy::actual_for_stream(db, stream_id, false));
  }
}
BENCHMARK(BM_BaselineAndActual)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
