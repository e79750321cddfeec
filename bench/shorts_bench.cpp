// Shorts benchmarks: a candidate scan over 20 archive videos of three hours, each
// with 20 viewer clips and 6000 linked chat messages, and the review listing over a
// pool of 1000 proposed candidates, which the dashboard runs on every page view.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "corvane/platform/clock.h"
#include "corvane/shorts/candidates.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace {

using corvane::store::Value;
using nlohmann::json;

constexpr int kVideos = 20;
constexpr int kDuration = 3 * 3600;

corvane::platform::TestClock& clock() {
  static corvane::platform::TestClock fixed(
      corvane::store::epoch_micros(*corvane::store::parse_datetime("2024-05-25T00:00:00Z")));
  return fixed;
}

std::string numbered(const char* prefix, int n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

struct ShortsStore {
  corvane::test::FreshStore store;
  ShortsStore() {
    clock();
    auto& db = store.db();
    const char* texts[] = {"こんばんは", "ここ面白すぎる", "wwww", "今の動き上手すぎない？", "まさかの展開だね", "草"};
    for (int v = 0; v < kVideos; ++v) {
      const std::string stream = numbered("stream_", v);
      const std::string video = numbered("v", v);
      const std::string start = corvane::test::utc_plus("2024-05-12T20:00:00+00:00", v * 43200.0);
      corvane::test::insert_stream(db, corvane::test::ended_stream(stream, start, kDuration));
      db.execute(
          "INSERT INTO twitch_videos (id, video_id, local_stream_id, title, url, created_at, video_type,"
          " duration_seconds, view_count, fetched_at, source_type, source_name)"
          " VALUES (?, ?, ?, 'Video', 'https://www.twitch.tv/videos/1', ?, 'archive', ?, 100, ?, 'auto', 'bench')",
          {Value(numbered("video_", v)), Value(video), Value(stream), Value(start), Value(kDuration), Value(start)});
      for (int c = 0; c < 20; ++c) {
        db.execute(
            "INSERT INTO clips (id, platform, platform_clip_id, title, url, video_id, view_count, created_at,"
            " duration, vod_offset, fetched_at, source_type, source_name)"
            " VALUES (?, 'twitch', ?, 'ボス戦で大逆転', 'https://clips.twitch.tv/x', ?, ?, ?, 30, ?, ?, 'auto', 'bench')",
            {Value(corvane::store::new_id("clip")), Value(corvane::store::new_id("tw")), Value(video),
             Value(c * 37), Value(start), Value(c * 500 + 60), Value(start)});
      }
      for (int m = 0; m < 6000; ++m) {
        // Busier every ten minutes, so there are peaks to find.
        const int second = (m * 7919) % kDuration;
        const int offset = (second % 600 < 60) ? second % 60 + (second / 600) * 600 : second;
        corvane::test::insert_chat(db, {.stream_id = stream,
                                        .sent_at = corvane::test::utc_plus(start, offset),
                                        .user_id = numbered("u", m % 300),
                                        .body = texts[m % 6]});
      }
    }
    corvane::store::sync_stream_sessions(db);
    const json evidence = {{"sources", json::array({"linked_chat"})},
                           {"message_count", 12},
                           {"speech_transcript",
                            {{"status", "observed"},
                             {"text", "ボス戦で大逆転した場面です。まさかの展開でした。"},
                             {"quality", {{"acceptable", true}}}}}};
    for (int i = 0; i < 1000; ++i) {
      db.execute(
          "INSERT INTO short_candidates (id, twitch_video_id, stream_id, source_kind, start_offset_seconds,"
          " end_offset_seconds, score, confidence, title, transcript_preview, evidence_json, data_quality, status,"
          " created_at, updated_at) VALUES (?, 'v0', 'stream_0', 'chat_peak', ?, ?, ?, 0.6, ?, ?, ?, 'low',"
          " 'superseded', '2024-05-13T00:00:00+00:00', '2024-05-13T00:00:00+00:00')",
          {Value(numbered("short_", i)), Value(20000.0 + i), Value(20045.0 + i), Value(0.5 + (i % 50) / 100.0),
           Value(numbered("「今の動き上手すぎない？」で反応が集中 ", i)), Value("ここ面白すぎる / まさかの展開だね"),
           Value(corvane::store::json_dumps(evidence))});
    }
    db.commit();
  }
};

ShortsStore& shorts_store() {
  static ShortsStore fixture;
  return fixture;
}

void BM_ScanCandidates(benchmark::State& state) {
  auto& db = shorts_store().store.db();
  std::size_t stored = 0;
  for (auto _ : state) stored = corvane::shorts::scan_candidates(db)["candidate_count"].get<std::size_t>();
  state.counters["candidates"] = static_cast<double>(stored);
}
BENCHMARK(BM_ScanCandidates)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListCandidates(benchmark::State& state) {
  auto& db = shorts_store().store.db();
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvane::shorts::list_candidates(db, {"superseded"}, static_cast<int>(state.range(0))));
  }
}
BENCHMARK(BM_ListCandidates)->Arg(30)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
