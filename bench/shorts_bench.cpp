// Shorts benchmarks: a candidate scan over 20 archive videos of three hours, each
// with 20 viewer clips and 6000 linked chat messages; the review listing over a
// pool of 1000 proposed candidates, which the dashboard runs on every page view;
// and the vertical render of a 60-second 1080p clip, against the plain one-command
// render (one ffmpeg run, full-frame blur, preset medium) on the same clip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/platform/clock.h"
#include "corvane/platform/process.h"
#include "corvane/shorts/candidates.h"
#include "corvane/shorts/subtitles.h"
#include "corvane/shorts/vertical_render.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/stream_rows.h"

namespace {

using corvane::store::Value;
using nlohmann::json;

// Builds one synthetic store of streams, videos, clips, chat and candidates, and times the
// candidate scan and the candidate listing on it. The two share that store through shorts_store,
// so rows written by one are there for the other. The render benchmark stands apart: it has its
// own empty store and a cached clip, renders that clip with a plain ffmpeg command and with
// render_vertical_short, then compares speed, size and likeness.
constexpr int kVideos = 20;
constexpr int kDuration = 3 * 3600;

// The fixed instant lies after all the streams: the last one, v = 19, starts 19 * 12 hours after
// 2024-05-12T20:00, on 2024-05-22 at 08:00, and lasts three hours.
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
    // Called for its construction alone, so that the fixed clock exists before any row is written.
    clock();
    auto& db = store.db();
    const char* texts[] = {"こんばんは", "ここ面白すぎる", "wwww", "今の動き上手すぎない？", "まさかの展開だね", "草"};
    for (int v = 0; v < kVideos; ++v) {
      const std::string stream = numbered("stream_", v);
      const std::string video = numbered("v", v);
      // Starts are 43,200 seconds (12 hours) apart and streams last three hours, so no two
      // overlap.
      const std::string start = corvane::test::utc_plus("2024-05-12T20:00:00+00:00", v * 43200.0);
      corvane::test::insert_stream(db, corvane::test::ended_stream(stream, start, kDuration));
      // The ids must agree across tables: the video names its stream in local_stream_id, the clips
      // below name the video by video_id ("v0", not the row id "video_0"), and chat names the
      // stream.
      db.execute(
          "INSERT INTO twitch_videos (id, video_id, local_stream_id, title, url, created_at, video_type,"
          " duration_seconds, view_count, fetched_at, source_type, source_name)"
          " VALUES (?, ?, ?, 'Video', 'https://www.twitch.tv/videos/1', ?, 'archive', ?, 100, ?, 'auto', 'bench')",
          {Value(numbered("video_", v)), Value(video), Value(stream), Value(start), Value(kDuration), Value(start)});
      // Clip offsets run from 60 to 19 * 500 + 60 = 9560 seconds, so even the last 30-second clip
      // ends inside the 10,800-second video.
      for (int c = 0; c < 20; ++c) {
        db.execute(
            "INSERT INTO clips (id, platform, platform_clip_id, title, url, video_id, view_count, created_at,"
            " duration, vod_offset, fetched_at, source_type, source_name)"
            " VALUES (?, 'twitch', ?, 'ボス戦で大逆転', 'https://clips.twitch.tv/x', ?, ?, ?, 30, ?, ?, 'auto', 'bench')",
            {Value(corvane::store::new_id("clip")), Value(corvane::store::new_id("tw")), Value(video),
             Value(c * 37), Value(start), Value(c * 500 + 60), Value(start)});
      }
      // The stride 7919 scatters the messages instead of sending them in time order: m = 1 gives
      // second 7919, m = 2 gives 15838 - 10800 = 5038. With 300 user ids, each user sends 20
      // messages per stream.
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
    // Runs after the loop so that all 20 streams are present when the sessions are made.
    corvane::store::sync_stream_sessions(db);
    const json evidence = {{"sources", json::array({"linked_chat"})},
                           {"message_count", 12},
                           {"speech_transcript",
                            {{"status", "observed"},
                             {"text", "ボス戦で大逆転した場面です。まさかの展開でした。"},
                             {"quality", {{"acceptable", true}}}}}};
    // Scores cycle from 0.50 to 0.99, so 20 rows share each value. The offsets start at 20,000
    // seconds, beyond the clips and chat above, and the status is the one BM_ListCandidates asks
    // for; change both together.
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

// Built on the first call. The benchmarks call it before their timed loops, so the inserts are not
// part of any figure.
ShortsStore& shorts_store() {
  static ShortsStore fixture;
  return fixture;
}

// All five iterations scan the same store, so whatever one scan writes is input to the next; the
// counter shows the last scan's count.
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

namespace fs = std::filesystem;

// Must equal the durations in render_clip's ffmpeg arguments, since the realtime counters divide
// by it.
constexpr double kClipSeconds = 60;

// Returns stderr because ffmpeg logs there, including the SSIM summary read below. A non-zero exit
// throws, so callers continue only after success.
std::string run_tool(const std::vector<std::string>& argv) {
  corvane::platform::RunOptions options;
  options.argv = argv;
  const auto run = corvane::platform::run_process(options);
  if (run.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + run.stderr_text.substr(0, 2000));
  return run.stderr_text;
}

double seconds_of(const std::function<void()>& work) {
  const auto started = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// A 60-second 1080p30 clip at a stream's bit rate, with 48 kHz sound, made once.
fs::path render_clip() {
  const fs::path clip = fs::path(CORVANE_BINARY_DIR) / "bench-fixtures" / "shorts-render-60s.mp4";
  // An existing clip is reused as it is, so a change to the arguments below has no effect until
  // this file is removed or renamed.
  if (fs::exists(clip)) return clip;
  fs::create_directories(clip.parent_path());
  // ffmpeg picks the container from the extension, so the partial name must also end in .mp4. The
  // rename comes only after a successful run, so an interrupted encode is not taken for the
  // finished clip.
  const fs::path partial = clip.string() + ".part.mp4";
  run_tool({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=1920x1080:rate=30:duration=60,noise=alls=6:allf=t", "-f", "lavfi", "-i",
            "sine=frequency=330:sample_rate=48000:duration=60", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "6M",
            "-maxrate", "6M", "-bufsize", "12M", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k", partial.string()});
  fs::rename(partial, clip);
  return clip;
}

void BM_RenderVerticalShort60s(benchmark::State& state) {
  const fs::path clip = render_clip();
  corvane::test::FreshStore store;
  // Declared after the store, so it is destroyed first and the working directory is left before
  // the store goes away.
  corvane::test::ScopedCwd cwd(store.dir());
  corvane::test::ScopedEnv ffmpeg("FFMPEG_PATH", "/usr/bin/ffmpeg");
  json segments = json::array();
  // Twenty lines of 2.8 seconds with 0.2-second gaps; the last runs from 57 to 59.8, inside the
  // clip.
  for (int i = 0; i < 20; ++i) {
    segments.push_back({{"start", i * 3.0}, {"end", i * 3.0 + 2.8}, {"text", numbered("今日の配信の見どころその", i)}});
  }
  const fs::path subtitles = corvane::shorts::write_ass_subtitles("bench", segments);
  const std::string font = corvane::shorts::ffmpeg_filter_path(corvane::shorts::japanese_font_file()->parent_path());
  // The background is scaled to cover 1080x1920, cropped and blurred at full size; the foreground
  // is scaled to fit, about 1080x608 for a 1080p source, and centred on it. Subtitles are burned
  // in last, so they stay sharp.
  const std::string literal_graph =
      "[0:v]split=2[bg][fg];[bg]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,gblur=sigma=28[bg2];"
      "[fg]scale=1080:1920:force_original_aspect_ratio=decrease[fg2];[bg2][fg2]overlay=(W-w)/2:(H-h)/2[base];"
      "[base]ass=filename='" +
      corvane::shorts::ffmpeg_filter_path(fs::absolute(subtitles)) + "':fontsdir='" + font + "'[v]";
  const fs::path literal = store.dir() / "literal.mp4";

  double ours = 0, reference = 0;
  fs::path output;
  for (auto _ : state) {
    // The reference render is kept out of the reported time and measured by seconds_of alone.
    state.PauseTiming();
    reference = seconds_of([&] {
      run_tool({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", clip.string(), "-filter_complex", literal_graph, "-map",
                "[v]", "-map", "0:a?", "-c:v", "libx264", "-preset", "medium", "-crf", "20", "-c:a", "aac", "-b:a",
                "192k", "-af", "loudnorm=I=-16:TP=-1.5:LRA=11", "-r", "30", "-pix_fmt", "yuv420p", "-movflags",
                "+faststart", literal.string()});
    });
    state.ResumeTiming();
    ours = seconds_of([&] { output = corvane::shorts::render_vertical_short(store.db(), "bench", clip, subtitles); });
  }
  // No "-v error" here: ffmpeg logs the SSIM summary at info level, and that option would hide it.
  const std::string compared = run_tool({"/usr/bin/ffmpeg", "-i", output.string(), "-i", literal.string(), "-lavfi",
                                         "[0:v][1:v]ssim", "-f", "null", "-"});
  // The overall score follows the last "All:"; stod stops at the space after it, so "All:0.98
  // (17.0)" gives 0.98.
  const auto all = compared.rfind("All:");
  state.counters["ssim"] = all == std::string::npos ? 0 : std::stod(compared.substr(all + 4));
  state.counters["realtime_x"] = kClipSeconds / ours;
  state.counters["literal_realtime_x"] = kClipSeconds / reference;
  // Above 1 means render_vertical_short was faster: 60 seconds against 20 gives 3.
  state.counters["speedup_vs_literal"] = reference / ours;
  state.counters["size_vs_literal"] =
      static_cast<double>(fs::file_size(output)) / static_cast<double>(fs::file_size(literal));
}
// Wall time, because the CPU time of ffmpeg child processes is not counted in the benchmark's own.
BENCHMARK(BM_RenderVerticalShort60s)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
