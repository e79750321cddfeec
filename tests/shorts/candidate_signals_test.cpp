#include "corvane/shorts/candidate_signals.h"

#include <gtest/gtest.h>

#include "candidate_rows.h"
#include "corvane/shorts/candidate_ranking.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

const std::string kStart = "2024-05-01T20:00:00+00:00";

json video_record(const std::string& video_id, const std::string& stream_id, double duration) {
  return {{"video_id", video_id},     {"local_stream_id", stream_id}, {"duration_seconds", duration},
          {"created_at", kStart},     {"stream_started_at", kStart},  {"url", "https://www.twitch.tv/videos/1"}};
}

TEST(ClipSignals, IntervalsAreStretchedCutAndClampedToTheVideo) {
  struct Case {
    double video_seconds;
    std::int64_t offset;
    double clip_seconds;
    bool kept;
    double start, end;
    const char* status;
  };
  const Case cases[] = {
      {600, 600, 30, true, 570, 600, "clamped_to_video_end"},
      {600, 700, 30, true, 570, 600, "clamped_to_video_end"},
      {4, 10, 30, false, 0, 0, ""},  // too short a video to clamp into
      {600, 100, 3, true, 100, 105, "reported"},
      {600, 100, 90, true, 100, 160, "reported"},
      {600, 590, 30, true, 590, 600, "reported"},
      {600, 598, 30, false, 0, 0, ""},  // two seconds left before the end
      {600, -20, 10, true, 0, 10, "reported"},
  };
  test::FreshStore store;
  auto& db = store.db();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = std::to_string(++n);
    std::string video = "v";
    video += id;
    test::insert_clip(db, {.id = video, .video_id = video, .view_count = 5, .vod_offset = c.offset,
                           .duration = c.clip_seconds});
    auto got = clip_signal_candidates(db, video_record(video, "s1", c.video_seconds));
    SCOPED_TRACE(id);
    if (!c.kept) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0]["start_offset_seconds"].get<double>(), c.start);
    EXPECT_DOUBLE_EQ(got[0]["end_offset_seconds"].get<double>(), c.end);
    EXPECT_EQ(got[0]["evidence"]["vod_position_status"], c.status);
    const bool clamp_sentence = got[0]["reason"].get<std::string>().find("VOD報告位置が総尺末尾") != std::string::npos;
    EXPECT_EQ(clamp_sentence, std::string(c.status) == "clamped_to_video_end");
  }
}

TEST(ClipSignals, ViewsRankAndScoreTheClips) {
  test::FreshStore store;
  auto& db = store.db();
  test::insert_clip(db, {.id = "c_none", .video_id = "v1", .view_count = std::nullopt, .title = "  "});
  test::insert_clip(db, {.id = "c_nine", .video_id = "v1", .view_count = 9, .vod_offset = 300});
  test::insert_clip(db, {.id = "c_many", .video_id = "v1", .view_count = 1000, .vod_offset = 200});
  test::insert_clip(db, {.id = "c_nopos", .video_id = "v1", .view_count = 5000, .vod_offset = std::nullopt});

  auto got = clip_signal_candidates(db, video_record("v1", "s1", 3600));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["source_clip_id"], "c_many");
  EXPECT_DOUBLE_EQ(got[0]["score"].get<double>(), 0.9075);
  EXPECT_EQ(got[0]["evidence"]["stream_clip_rank"], 1);
  EXPECT_EQ(got[0]["evidence"]["stream_clip_observed_count"], 2);
  EXPECT_EQ(got[0]["evidence"]["clip_id"], "tw-c_many");
  EXPECT_EQ(got[0]["reason"], "視聴者が作成したTwitch Clip。再生数は1000件。取得済みの同配信クリップ2件中、再生数第1位。");
  EXPECT_EQ(got[0]["data_quality"], "high");
  EXPECT_DOUBLE_EQ(got[0]["confidence"].get<double>(), 0.82);

  EXPECT_EQ(got[1]["source_clip_id"], "c_nine");  // view strength 0.25, second place
  EXPECT_DOUBLE_EQ(got[1]["score"].get<double>(), 0.7225);

  EXPECT_EQ(got[2]["source_clip_id"], "c_none");
  EXPECT_DOUBLE_EQ(got[2]["score"].get<double>(), 0.62);
  EXPECT_DOUBLE_EQ(got[2]["confidence"].get<double>(), 0.68);
  EXPECT_EQ(got[2]["data_quality"], "medium");
  EXPECT_TRUE(got[2]["evidence"]["stream_clip_rank"].is_null());
  EXPECT_EQ(got[2]["title"], "視聴者Clip 00:01:40");
  EXPECT_EQ(got[2]["reason"], "視聴者が作成したTwitch Clip。再生数は未取得。");
}

TEST(ChatPeakSignals, SignalScoreFormula) {
  auto a = chat_peak_signal_score(10, 5, 2, 3);
  EXPECT_DOUBLE_EQ(a.raw_score, 2.0165);
  EXPECT_DOUBLE_EQ(a.normalized_score, 0.5041);
  EXPECT_DOUBLE_EQ(a.score, 0.6665);
  auto capped = chat_peak_signal_score(200, 100, 100, 1);
  EXPECT_DOUBLE_EQ(capped.normalized_score, 1.0);
  EXPECT_DOUBLE_EQ(capped.score, 0.85);
  EXPECT_DOUBLE_EQ(chat_peak_signal_score(0, 0, 0, 0).score, 0.48);
}

struct BucketSpec {
  int start;
  int messages;
  std::vector<std::string> texts = {"ここ面白すぎる"};
  int users = 0;  // distinct chatters; 0 = one per message
};

// Quiet buckets that hold the median at one message.
const std::vector<BucketSpec> kQuiet = {{0, 1}, {10, 1}, {20, 1}, {30, 1}, {40, 1}};

std::vector<std::int64_t> peak_buckets(std::vector<BucketSpec> specs, bool quiet, json* first = nullptr) {
  test::FreshStore store;
  auto& db = store.db();
  test::insert_archive(db, "s1", "v1", kStart, 600);
  if (quiet) specs.insert(specs.begin(), kQuiet.begin(), kQuiet.end());
  for (const auto& spec : specs) {
    for (int i = 0; i < spec.messages; ++i) {
      const int user = spec.users > 0 ? i % spec.users : i;
      test::insert_chat(db, {.stream_id = "s1",
                             .sent_at = test::utc_plus(kStart, spec.start + i % 10),
                             .user_id = std::to_string(spec.start * 1000 + user),
                             .body = spec.texts[static_cast<std::size_t>(i) % spec.texts.size()]});
    }
  }
  auto got = chat_peak_candidates(db, video_record("v1", "s1", 600));
  if (first && !got.empty()) *first = got[0];
  std::vector<std::int64_t> out;
  for (const auto& c : got) out.push_back(c["evidence"]["bucket_start_seconds"].get<std::int64_t>());
  return out;
}

TEST(ChatPeakSignals, EligibleBuckets) {
  using V = std::vector<std::int64_t>;
  const std::vector<std::string> farewells = {"おつかれ", "おつかれ！！"};
  const std::vector<std::string> lively = {"今の動き上手すぎない？", "ここ面白すぎる", "まさかの展開だね"};
  // Counts 2, 3 and 10: the median is 3, so a peak needs 5 messages.
  EXPECT_EQ(peak_buckets({{100, 2}, {200, 3}, {300, 10}}, false), V{300});
  EXPECT_EQ(peak_buckets({{100, 2}, {200, 3}, {300, 4}, {400, 10}}, false), V{400});
  // 65 seconds before the end only chat that is not farewells counts.
  EXPECT_EQ(peak_buckets({{530, 6, farewells}}, true), V{});
  EXPECT_EQ(peak_buckets({{530, 6, lively}}, true), V{530});
  EXPECT_EQ(peak_buckets({{470, 6, farewells}}, true), V{470});
  // 55 seconds before the end nothing counts.
  EXPECT_EQ(peak_buckets({{540, 9, lively}}, true), V{});
  // One chatter without reactions is no peak; reactions make up for it.
  EXPECT_EQ(peak_buckets({{300, 6, {"ここ面白すぎる"}, 1}}, true), V{});
  EXPECT_EQ(peak_buckets({{300, 6, {"wwww"}, 1}}, true), V{300});
  // Centres 40 seconds apart give one peak: the stronger, the later on a tie.
  EXPECT_EQ(peak_buckets({{200, 8}, {240, 6}}, true), V{200});
  EXPECT_EQ(peak_buckets({{200, 6}, {240, 6}}, true), V{240});
  EXPECT_EQ(peak_buckets({{200, 6}, {250, 6}}, true), (V{250, 200}));
}

TEST(ChatPeakSignals, PeakRecord) {
  json peak;
  peak_buckets({{100, 2}, {200, 3}, {300, 10, {"wwww", "今の動き上手すぎない？", "ここ面白すぎる"}, 5}}, false, &peak);
  EXPECT_DOUBLE_EQ(peak["start_offset_seconds"].get<double>(), 275.0);
  EXPECT_DOUBLE_EQ(peak["end_offset_seconds"].get<double>(), 320.0);
  EXPECT_DOUBLE_EQ(peak["score"].get<double>(), chat_peak_signal_score(10, 5, 7, 3).score);
  EXPECT_EQ(peak["reason"], "10秒間にコメント10件、ユニーク5人、強い反応語7件。非空バケット中央値は3.0件。");
  EXPECT_EQ(peak["transcript_preview"], "wwww / 今の動き上手すぎない？ / ここ面白すぎる");
  EXPECT_EQ(peak["title"], "「今の動き上手すぎない？」で反応が集中");
  EXPECT_DOUBLE_EQ(peak["confidence"].get<double>(), 0.52);
  EXPECT_EQ(peak["data_quality"], "low");
  EXPECT_EQ(peak["evidence"]["chat_coverage_status"], "unknown");
  EXPECT_EQ(peak["evidence"]["sources"], json::array({"linked_chat"}));
  EXPECT_TRUE(peak["source_clip_id"].is_null());
}

json candidate(const char* kind, double start, double end, double score, json evidence = json::object()) {
  evidence["sources"] = json::array({std::string(kind) == "viewer_clip" ? "twitch_clip" : "linked_chat"});
  return {{"source_kind", kind}, {"start_offset_seconds", start}, {"end_offset_seconds", end}, {"score", score},
          {"confidence", 0.6},   {"reason", "理由。"},            {"transcript_preview", nullptr},
          {"evidence", evidence}};
}

TEST(CandidateMerge, OverlappingSignalsMergeButViewerClipsStaySeparate) {
  json peak = candidate("chat_peak", 110, 155, 0.7, {{"bucket_start_seconds", 135}});
  peak["transcript_preview"] = "チャット";
  json clip = candidate("viewer_clip", 100, 130, 0.7, {{"stream_clip_rank", 1}});
  json twin = candidate("viewer_clip", 100, 130, 0.65);
  json apart = candidate("chat_peak", 400, 445, 0.9);
  auto merged = merge_overlapping_candidates({peak, clip, twin, apart});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0]["start_offset_seconds"], 400);
  // The clip goes first at an equal score; the peak covers 20 of its 30 seconds.
  const json& kept = merged[1];
  EXPECT_EQ(kept["source_kind"], "viewer_clip");
  EXPECT_DOUBLE_EQ(kept["score"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(kept["confidence"].get<double>(), 0.64);
  EXPECT_EQ(kept["evidence"]["sources"], json::array({"twitch_clip", "linked_chat"}));
  EXPECT_EQ(kept["evidence"]["overlap_signals"][0]["bucket_start_seconds"], 135);
  EXPECT_EQ(kept["transcript_preview"], "チャット");
  EXPECT_EQ(kept["reason"], "理由。 複数シグナルが同じ時間帯で一致。");
  EXPECT_EQ(merged[2]["score"], 0.65);  // the identical clip stays on its own

  // Below 55% of the shorter interval nothing merges.
  EXPECT_EQ(merge_overlapping_candidates({candidate("chat_peak", 116, 161, 0.7), clip}).size(), 2u);
}

TEST(CandidateSelection, TopClipsAreKeptPerVideo) {
  json carrier = candidate("chat_peak", 0, 45, 0.6);
  carrier["evidence"]["overlap_signals"] = json::array({{{"stream_clip_rank", 1}, {"view_count", 90}}});
  json second = candidate("viewer_clip", 100, 130, 0.5, {{"stream_clip_rank", 2}, {"view_count", 10}});
  std::vector<json> all = {carrier, second};
  double start = 1000;
  for (double score : {0.9, 0.89, 0.88, 0.87, 0.86}) {
    all.push_back(candidate("chat_peak", start, start + 45, score));
    start += 100;
  }

  EXPECT_EQ(candidate_stream_clip_popularity(carrier), (json{{"rank", 1}, {"observed_count", nullptr}, {"view_count", 90}}));
  auto one = select_per_video_candidates(all, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["score"], 0.6);

  auto five = select_per_video_candidates(all, 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0]["score"], 0.9);
  EXPECT_EQ(five[1]["score"], 0.89);
  EXPECT_EQ(five[2]["score"], 0.88);
  EXPECT_EQ(five[3]["score"], 0.6);
  EXPECT_EQ(five[4]["score"], 0.5);

  EXPECT_TRUE(candidate_stream_clip_popularity(json::object())["rank"].is_null());
}

class CandidateHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& db = store_.db();
    test::insert_archive(db, "s1", "v1", kStart, 3600, "Just Chatting");
    test::insert_archive(db, "s2", "v2", kStart, 3600, "Games");
    const std::string published = "2024-06-01T00:00:00+00:00";
    const std::string measured = "2024-06-01T10:00:00+00:00";  // 10 hours later
    struct Short {
      const char* id;
      const char* kind;
      const char* stream;
      std::int64_t views;
    };
    const Short shorts[] = {{"c1", "viewer_clip", "s1", 100}, {"c2", "viewer_clip", "s1", 200},
                            {"c3", "viewer_clip", "s2", 300}, {"p1", "chat_peak", "s1", 1000},
                            {"p2", "chat_peak", "s1", 1000},  {"p3", "chat_peak", "s1", 1000}};
    double start = 0;
    for (const auto& s : shorts) {
      test::insert_candidate(db, {.id = s.id, .video_id = "v1", .stream_id = s.stream, .source_kind = s.kind,
                                  .start = start, .end = start + 30, .status = "published"});
      start += 100;
      test::insert_published_short(db, s.id, published, measured, s.views);
    }
    test::insert_candidate(db, {.id = "r1", .video_id = "v2", .stream_id = "s2", .status = "rejected",
                                .rejection_reason = "weak_hook"});
    test::insert_candidate(db, {.id = "r2", .video_id = "v1", .stream_id = "s1", .start = 900, .end = 930,
                                .status = "rejected"});
    test::insert_candidate(db, {.id = "x1", .video_id = "v1", .stream_id = "s1", .start = 950, .end = 980});
  }
  test::FreshStore store_;
};

TEST_F(CandidateHistory, RejectionHistoryNarrowsToACategoryOfAtLeastThree) {
  auto& db = store_.db();
  json all = short_rejection_history(db, "viewer_clip", "Games");  // 2 rows only: every row counts
  EXPECT_EQ(all["status"], "available");
  EXPECT_EQ(all["sample_size"], 5);
  EXPECT_EQ(all["rejected_count"], 2);
  EXPECT_EQ(all["reason_counts"], (json{{"not_selected", 1}, {"weak_hook", 1}}));
  EXPECT_DOUBLE_EQ(all["rejection_rate"].get<double>(), 0.4);
  EXPECT_DOUBLE_EQ(all["score"].get<double>(), 0.6);

  json chatting = short_rejection_history(db, "viewer_clip", "JUST CHATTING");
  EXPECT_EQ(chatting["sample_size"], 3);
  EXPECT_DOUBLE_EQ(chatting["score"].get<double>(), 0.6667);

  json none = short_rejection_history(db, "vod_window", "");
  EXPECT_EQ(none, (json{{"status", "insufficient_data"}, {"sample_size", 0}, {"minimum_sample_size", 3},
                        {"score", nullptr}, {"rejected_count", 0}, {"reason_counts", json::object()}}));
}

TEST_F(CandidateHistory, OutcomeHistoryComparesTheCohortWithTheChannel) {
  auto& db = store_.db();
  json viewer = short_outcome_history(db, "viewer_clip", "Games");
  EXPECT_EQ(viewer["status"], "available");
  EXPECT_EQ(viewer["sample_size"], 3);
  EXPECT_DOUBLE_EQ(viewer["cohort_median"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(viewer["channel_median"].get<double>(), 65.0);
  EXPECT_DOUBLE_EQ(viewer["score"].get<double>(), 0.1696);
  EXPECT_EQ(short_outcome_history(db, "", "")["sample_size"], 6);
}

TEST_F(CandidateHistory, WeightingBlendsTheHistoriesThatCount) {
  auto& db = store_.db();
  std::vector<json> items = {candidate("viewer_clip", 0, 30, 0.8), candidate("vod_window", 0, 30, 0.8)};
  apply_short_outcome_history(db, items, "Games");
  EXPECT_DOUBLE_EQ(items[0]["score"].get<double>(), 0.6854);
  EXPECT_DOUBLE_EQ(items[0]["confidence"].get<double>(), 0.65);
  EXPECT_EQ(items[0]["evidence"]["sources"],
            json::array({"twitch_clip", "short_outcome_history", "short_rejection_history"}));
  const json& parts = items[0]["evidence"]["score_components"];
  EXPECT_EQ(parts["signal_score"], 0.8);
  EXPECT_EQ(parts["signal_weight"], 0.75);
  EXPECT_EQ(parts["outcome_history_weight"], 0.15);
  EXPECT_EQ(parts["rejection_history_weight"], 0.1);
  EXPECT_EQ(parts["rejection_history_sample_size"], 5);

  // Nothing to learn from: the score stays, but both records are stored.
  EXPECT_EQ(items[1]["score"], 0.8);
  EXPECT_EQ(items[1]["confidence"], 0.6);
  EXPECT_EQ(items[1]["evidence"]["outcome_history"]["status"], "insufficient_data");
  EXPECT_EQ(items[1]["evidence"]["rejection_history"]["status"], "insufficient_data");
  EXPECT_EQ(items[1]["evidence"]["score_components"]["signal_weight"], 1.0);
  EXPECT_EQ(items[1]["evidence"]["score_components"]["outcome_history_sample_size"], 0);
  EXPECT_EQ(items[1]["evidence"]["sources"], json::array({"linked_chat"}));
}

TEST(PublishedShortSamples, OnlyTheNewestSnapshotSixHoursOnCounts) {
  test::FreshStore store;
  auto& db = store.db();
  test::insert_archive(db, "s1", "v1", kStart, 3600);
  const std::string published = "2024-06-01T00:00:00+00:00";
  test::insert_candidate(db, {.id = "early", .video_id = "v1", .start = 0, .end = 30});
  test::insert_published_short(db, "early", published, "2024-06-01T05:00:00+00:00", 500);
  test::insert_candidate(db, {.id = "late", .video_id = "v1", .start = 100, .end = 130});
  test::insert_published_short(db, "late", published, "2024-06-13T12:00:00+00:00", 1680);  // 300 hours
  test::insert_candidate(db, {.id = "blind", .video_id = "v1", .start = 200, .end = 230});
  test::insert_published_short(db, "blind", published, "2024-06-02T00:00:00+00:00", std::nullopt);
  auto samples = published_short_samples(db);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].candidate_id, "late");
  EXPECT_DOUBLE_EQ(samples[0].rate, 10.0);  // over a week, not 300 hours
}

}  // namespace
}  // namespace corvane::shorts
