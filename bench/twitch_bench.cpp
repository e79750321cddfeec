// Twitch connection benchmarks on the three-year history store: what one EventSub
// notification costs to store and project while the live monitor listens.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "corvane/twitch/eventsub_listener.h"
#include "corvane/twitch/eventsub_store.h"
#include "corvane/twitch/eventsub_websocket.h"
#include "corvane/twitch/streams.h"
#include "history_years.h"
#include "support/eventsub_messages.h"
#include "support/fake_tls_server.h"
#include "support/scoped_env.h"
#include "support/scripted_transport.h"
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
    corvane::bench::copy_bench_history(path);
    store::Db db = store::connect(path);
    // As any writing command does first: brings the cached store to this build's schema.
    store::init_db(db);
    store::sync_stream_sessions(db);
    db.commit();
    last_start = db.query_value("SELECT started_at FROM streams WHERE id = ?", {test::history_own_stream_id(corvane::bench::newest_own_stream())})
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
  state.SetItemsProcessed(state.iterations());  // messages per second (wall), one commit each
}
BENCHMARK(BM_ApplyChatNotification)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Chat arriving faster than one commit per message: the listener on a real
// connection (a local TLS WebSocket server) receiving range(0) chat notifications
// during the newest own stream, sent as fast as the server can. The figure is the
// sustained rate the live monitor keeps up with.
void BM_ListenChatSustained(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  test::ScopedEnv no_token("TWITCH_ACCESS_TOKEN", std::nullopt);
  test::ScopedEnv no_client("TWITCH_CLIENT_ID", std::nullopt);
  store::Db db = store::connect(history().path);
  store::set_setting(db, "TWITCH_CLIENT_ID", "cid");
  store::save_setting_secret(db, "TWITCH_ACCESS_TOKEN", "at-1");
  store::set_setting(db, "TWITCH_BROADCASTER_ID", test::HISTORY_OWN_BROADCASTER);
  db.commit();
  static int pass = 0;
  std::int64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++pass;
    std::vector<std::string> frames;
    frames.push_back(json{{"metadata", {{"message_id", fmt::format("w-{}", pass)}, {"message_type", "session_welcome"}}},
                          {"payload", {{"session", {{"id", "sess"}, {"status", "connected"}, {"reconnect_url", nullptr}}}}}}
                         .dump());
    for (int i = 0; i < messages; ++i) {
      frames.push_back(test::eventsub_notification(
                           "channel.chat.message",
                           test::chat_event(test::HISTORY_OWN_BROADCASTER, fmt::format("burst-{}-{}", pass, i), "こんにちは"),
                           fmt::format("burst-m-{}-{}", pass, i), sent_at(i))
                           .dump());
    }
    test::FakeTlsServer server([&](test::FakeTlsConnection& c, std::size_t) {
      c.accept_websocket();
      for (const auto& frame : frames) c.send_frame(twitch::OPCODE_TEXT, frame);
      c.wait_client_close();
    });
    test::ScopedEnv ca("SSL_CERT_FILE", server.ca_file().string());
    test::ScopedEnv endpoint("CORVANE_ENDPOINT_TWITCH_EVENTSUB", server.url("/ws"));
    test::ScriptedTransport http;
    for (int i = 0; i < 3; ++i) http.enqueue_json(202, {{"data", {{{"id", fmt::format("sub-{}", i)}}}}});
    twitch::ListenOptions options;
    options.apply = true;
    options.include_chat = false;  // three subscriptions: chat still arrives on this socket
    options.max_messages = messages;
    state.ResumeTiming();
    const json summary = twitch::listen_eventsub_websocket(db, http, options);
    applied += summary["applied"].get<std::int64_t>();
    state.PauseTiming();
    server.wait_for_connections(1);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(applied);
}
BENCHMARK(BM_ListenChatSustained)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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


// The archive listing of the daily refresh: the 20 newest own archives, already
// stored once, so every pass is the repeated listing it is on most days. Each pass
// ends with the rebuild of every own session, which dominates it.
json newest_archives(store::Db& db) {
  json videos = json::array();
  db.each("SELECT video_id, stream_id, created_at, duration_seconds FROM twitch_videos"
          " ORDER BY created_at DESC LIMIT 20",
          {}, [&](const store::Row& r) {
            const std::int64_t d = r["duration_seconds"].as_int();
            videos.push_back({{"id", r["video_id"].as_text()},
                              {"stream_id", r["stream_id"].as_text()},
                              {"user_id", test::HISTORY_OWN_BROADCASTER},
                              {"user_login", "own_login"},
                              {"title", "アーカイブ"},
                              {"created_at", r["created_at"].as_text()},
                              {"published_at", r["created_at"].as_text()},
                              {"type", "archive"},
                              {"duration", fmt::format("{}h{}m{}s", d / 3600, d / 60 % 60, d % 60)},
                              {"view_count", 120},
                              {"language", "ja"}});
          });
  return videos;
}

void BM_StoreVideosDailyListing(benchmark::State& state) {
  store::Db db = store::connect(history().path);
  const json videos = newest_archives(db);
  for (auto _ : state) {
    benchmark::DoNotOptimize(twitch::store_videos(db, videos, test::HISTORY_OWN_BROADCASTER));
  }
}
BENCHMARK(BM_StoreVideosDailyListing)->Unit(benchmark::kMillisecond);

// The live listing of the daily refresh: 20 other channels' streams with items.
void BM_StoreStreamsDailyListing(benchmark::State& state) {
  store::Db db = store::connect(history().path);
  json streams = json::array();
  for (int i = 0; i < 20; ++i) {
    streams.push_back({{"id", fmt::format("9{}", i)},
                       {"user_id", fmt::format("3{}", i)},
                       {"user_login", fmt::format("someone{}", i)},
                       {"title", "【雑談】今日もまったり"},
                       {"game_name", "Just Chatting"},
                       {"game_id", "509658"},
                       {"language", "ja"},
                       {"viewer_count", 100 + i},
                       {"started_at", "2026-05-01T09:00:00Z"},
                       {"tags", {"日本語"}}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(twitch::store_streams(db, streams));
}
BENCHMARK(BM_StoreStreamsDailyListing)->Unit(benchmark::kMillisecond);

// The dry-run reconcile over every own stream of three years.
void BM_ReconcileDryRun(benchmark::State& state) {
  store::Db db = store::connect(history().path);
  std::size_t actions = 0;
  for (auto _ : state) actions = twitch::reconcile_stream_identities(db).size();
  state.counters["actions"] = static_cast<double>(actions);
}
BENCHMARK(BM_ReconcileDryRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
