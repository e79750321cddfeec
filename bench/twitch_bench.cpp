// Twitch connection benchmarks on the three-year history store: what one EventSub
// notification costs to store and project while the live monitor listens.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/store/connect.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/eventsub_store.h"
#include "support/eventsub_messages.h"
#include "support/history_store.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
namespace store = corvane::store;
namespace test = corvane::test;
namespace twitch = corvane::twitch;

struct HistoryFixture {
  test::TempDir dir;
  std::filesystem::path path = dir / "corvane.sqlite";
  std::string last_start;  // start of the newest own stream
  HistoryFixture() {
    test::copy_history_store(path);
    store::Db db = store::connect(path);
    store::sync_stream_sessions(db);
    db.commit();
    last_start = db.query_value("SELECT started_at FROM streams WHERE id = ?", {test::history_own_stream_id(999)})
                     .as_text();
  }
};

HistoryFixture& history() {
  static HistoryFixture fixture;
  return fixture;
}

std::string sent_at(int second) {
  return store::isoformat(store::add_seconds(*store::parse_iso(history().last_start), 60 + second % 3600));
}

// A chat notification during the newest own stream: raw row, stream resolution,
// chat row with its reference, marks and commit; no session rebuild.
void BM_ApplyChatNotification(benchmark::State& state) {
  store::Db db = store::connect(history().path);
  int n = 0;
  for (auto _ : state) {
    ++n;
    const json message = test::eventsub_notification(
        "channel.chat.message", test::chat_event(test::HISTORY_OWN_BROADCASTER, fmt::format("bench-chat-{}", n), "こんにちは"),
        fmt::format("bench-m-{}", n), sent_at(n));
    benchmark::DoNotOptimize(twitch::apply_eventsub_messages(db, {message}));
  }
}
BENCHMARK(BM_ApplyChatNotification)->Unit(benchmark::kMicrosecond);

// Stream resolution alone, for the own channel and for another channel's streams
// (the look-up reads the streams of one broadcaster among 61,000 rows).
void BM_ResolveChatStream(benchmark::State& state) {
  store::Db db = store::connect(history().path, true);
  const std::string broadcaster = state.range(0) ? test::HISTORY_OWN_BROADCASTER : "21";
  const std::string when = sent_at(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(twitch::resolve_eventsub_chat_stream_id(db, broadcaster, when));
  }
}
BENCHMARK(BM_ResolveChatStream)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// A channel update: snapshot plus the rebuild of every own session that each
// non-chat notification runs; rolled back so every pass sees the same store.
void BM_ApplyChannelUpdate(benchmark::State& state) {
  store::Db db = store::connect(history().path);
  int n = 0;
  for (auto _ : state) {
    ++n;
    const json message = test::eventsub_notification(
        "channel.update", test::channel_update_event(test::HISTORY_OWN_BROADCASTER, "新しいタイトル", "Just Chatting"),
        fmt::format("bench-up-{}", n), sent_at(n));
    benchmark::DoNotOptimize(twitch::project_eventsub_message(db, message));
    store::sync_stream_sessions(db);
    state.PauseTiming();
    db.rollback();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyChannelUpdate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
