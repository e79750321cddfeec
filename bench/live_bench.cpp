// Live capture benchmarks on the three-year history store: what the dashboard pays
// for the coverage record and the lease status on every page, the
// stream-collection loop for its pending-end test, and one live sample with the
// chat link that follows it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/live/capture_lease.h"
#include "corvane/live/collection_coverage.h"
#include "corvane/live/experiment_hooks.h"
#include "corvane/live/live_sample.h"
#include "corvane/live/stream_collection.h"
#include "corvane/platform/http_client.h"
#include "corvane/signals/chat_import.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/experiments.h"
#include "support/history_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace live = corvane::live;
namespace platform = corvane::platform;
namespace signals = corvane::signals;
namespace store = corvane::store;
namespace strategy = corvane::strategy;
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


// One live sample as the monitor takes it after each interval, with the chat link
// it runs next, on years of history that hold unlinked chat the sessions never
// matched (20,000 messages between old streams) and the chat of the stream now
// live. Helix answers at once from memory, so the time is the program's own work.
class InstantHelix : public platform::HttpTransport {
 public:
  platform::HttpResponse send(const platform::HttpRequest& request) override {
    platform::HttpResponse response;
    response.status = 200;
    if (request.url.find("/helix/streams") != std::string::npos) {
      response.body = nlohmann::json{{"data",
                                      {{{"id", "live-now"},
                                        {"user_id", test::HISTORY_OWN_BROADCASTER},
                                        {"user_login", "own_login"},
                                        {"user_name", "Owner"},
                                        {"game_id", "509658"},
                                        {"game_name", "Just Chatting"},
                                        {"title", "いまの配信"},
                                        {"viewer_count", 42},
                                        {"started_at", started_at},
                                        {"language", "ja"}}}}}
                          .dump();
    } else {
      response.body = R"({"client_id":"cid","login":"own_login","user_id":"100000001","expires_in":3600})";
    }
    return response;
  }
  std::string started_at;
};

struct LiveStore {
  test::TempDir dir;
  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  test::ScopedEnv no_client{"TWITCH_CLIENT_ID", std::nullopt};
  test::ScopedEnv no_token{"TWITCH_ACCESS_TOKEN", std::nullopt};
  std::filesystem::path path = dir / "corvane.sqlite";
  InstantHelix helix;

  LiveStore() {
    // CORVANE_BENCH_STORE names a prepared store with sessions (the dashboard
    // benchmark's --store), for example the ten-year one.
    const char* prepared = std::getenv("CORVANE_BENCH_STORE");
    std::filesystem::copy_file(prepared != nullptr ? std::filesystem::path(prepared) : test::history_with_sessions().path,
                               path);
    store::Db db = store::connect(path);
    store::init_db(db);
    store::set_setting(db, "TWITCH_CLIENT_ID", "cid");
    store::save_setting_secret(db, "TWITCH_ACCESS_TOKEN", "at-bench");
    const store::Instant now = store::now_utc();
    helix.started_at = store::utc_iso(store::add_seconds(now, -3600));
    // Unmatched history: messages in the gaps between the three years' streams.
    db.execute(
        "WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 19999)"
        " INSERT INTO chat_messages (id, platform, body, sent_at, source_type, source_name)"
        " SELECT printf('gap_%08d', n), 'twitch', 'hello', strftime('%Y-%m-%dT%H:%M:%S+00:00', 1640000000 + 60000"
        " + (n % 1000) * 94608 + (n / 1000) * 60, 'unixepoch'), 'auto', 'ombrel_comment_viewer' FROM k");
    // The live stream's own chat, polled from the comment viewer.
    db.execute(
        "WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 299)"
        " INSERT INTO chat_messages (id, platform, body, sent_at, source_type, source_name)"
        " SELECT printf('now_%08d', n), 'twitch', 'hi', strftime('%Y-%m-%dT%H:%M:%S+00:00', ? - 3000 + n * 10,"
        " 'unixepoch'), 'auto', 'ombrel_comment_viewer' FROM k",
        {store::Value(store::epoch_micros(now) / 1000000)});
    db.commit();
  }
};

// One copy for both benchmarks below.
LiveStore& shared_live_store() {
  static LiveStore store;
  return store;
}

void BM_LiveSampleWithItsChatLink(benchmark::State& state) {
  LiveStore& live_store = shared_live_store();
  live::ExperimentHooks hooks;
  hooks.bind_single_active_experiment_to_stream = [](store::Db& db, const std::string& stream_id) {
    return strategy::bind_single_active_experiment_to_stream(db, stream_id);
  };
  live::set_experiment_hooks(hooks);
  store::Db db = store::connect(live_store.path);
  const bool whole_history = state.range(0) == 1;
  std::int64_t linked = 0;
  for (auto _ : state) {
    const nlohmann::json sample = live::sample_own_live_stream(db, live_store.helix);
    if (sample.value("status", "") != "sampled") {
      state.SkipWithError(("sample: " + sample.dump()).c_str());
      break;
    }
    signals::ChatLinkOptions link;
    link.dry_run = false;
    link.sync = false;
    if (whole_history) {
      link.max_pages = 1;  // the earlier pass: the 5,000 oldest unlinked messages
    } else {
      link.within_stream_window = sample["stream_id"].get<std::string>();
    }
    linked += signals::link_chat_messages_to_sessions(db, link)["linked"].get<std::int64_t>();
  }
  state.counters["linked"] = static_cast<double>(linked);
  live::set_experiment_hooks({});
}
// 0: the link within the stream's window; 1: for reference, the earlier link over
// the oldest unlinked history.
BENCHMARK(BM_LiveSampleWithItsChatLink)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

// The pass after the stream: every unlinked message, walked page by page.
void BM_EndOfStreamChatLinkOverTheWholeHistory(benchmark::State& state) {
  LiveStore& live_store = shared_live_store();
  store::Db db = store::connect(live_store.path);
  for (auto _ : state) {
    signals::ChatLinkOptions link;
    link.sync = false;
    benchmark::DoNotOptimize(signals::link_chat_messages_to_sessions(db, link));
  }
}
BENCHMARK(BM_EndOfStreamChatLinkOverTheWholeHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
