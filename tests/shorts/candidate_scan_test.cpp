#include "corvane/shorts/candidates.h"

#include <gtest/gtest.h>

#include "candidate_rows.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/unicode.h"
#include "corvane/shorts/errors.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

const std::string kStart = "2024-05-01T20:00:00+00:00";

std::int64_t micros(const char* iso) { return store::epoch_micros(*store::parse_datetime(iso)); }

void insert_peak_chat(store::Db& db, const std::string& stream_id, int bucket) {
  for (int quiet = 0; quiet < 50; quiet += 10) {
    test::insert_chat(db, {.stream_id = stream_id, .sent_at = test::utc_plus(kStart, quiet), .body = "こんにちは"});
  }
  for (int i = 0; i < 10; ++i) {
    test::insert_chat(db, {.stream_id = stream_id,
                           .sent_at = test::utc_plus(kStart, bucket + i),
                           .user_id = std::to_string(i),
                           .body = "ここ面白すぎる"});
  }
}

std::string status_of(store::Db& db, const std::string& id) {
  return db.query_value("SELECT status FROM short_candidates WHERE id = ?", {id}).as_text();
}

json row_of(store::Db& db, const std::string& video, const std::string& kind) {
  auto row = db.query_one(
      "SELECT id, status, start_offset_seconds, end_offset_seconds, evidence_json FROM short_candidates"
      " WHERE twitch_video_id = ? AND source_kind = ? ORDER BY updated_at DESC, id DESC",
      {video, kind});
  if (!row) return nullptr;
  json out = row->to_json();
  out["evidence"] = store::json_loads(out["evidence_json"].get<std::string>());
  return out;
}

class CandidateScan : public ::testing::Test {
 protected:
  CandidateScan() : clock_(micros("2024-05-03T00:00:00+00:00")) {}
  void SetUp() override {
    auto& db = store_.db();
    test::insert_archive(db, "s1", "v1", kStart, 3600);
    test::insert_clip(db, {.id = "c1", .video_id = "v1", .view_count = 100, .vod_offset = 100});
    insert_peak_chat(db, "s1", 1000);
    db.commit();
  }
  platform::TestClock clock_;
  test::FreshStore store_;
};

TEST_F(CandidateScan, StoresTheCandidatesOfEndedRecentVideos) {
  auto& db = store_.db();
  test::insert_archive(db, "live", "v_live", "2024-05-02T20:00:00+00:00", 600, "Just Chatting", false);
  test::insert_clip(db, {.id = "c_live", .video_id = "v_live", .view_count = 5, .vod_offset = 300});
  test::insert_candidate(db, {.id = "short_live", .video_id = "v_live", .stream_id = "live",
                              .source_clip_id = "c_live", .start = 10, .end = 40});
  test::insert_archive(db, "old", "v_old", "2024-04-01T20:00:00+00:00", 600);
  test::insert_candidate(db, {.id = "short_old", .video_id = "v_old", .stream_id = "old"});
  test::insert_archive(db, "quiet", "v_quiet", "2024-05-02T10:00:00+00:00", 600);
  test::insert_candidate(db, {.id = "short_quiet", .video_id = "v_quiet", .stream_id = "quiet"});
  db.commit();

  json result = scan_candidates(db);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["video_ids"], json::array({"v_quiet", "v1"}));
  EXPECT_EQ(result["videos_scanned"], 2);
  EXPECT_EQ(result["expired_candidates_superseded"], 1);
  EXPECT_EQ(result["active_candidates_deferred"], 1);
  ASSERT_EQ(result["candidate_count"], 2);
  for (const auto& candidate : result["candidates"]) {
    EXPECT_EQ(candidate["status"], "proposed");
    EXPECT_EQ(candidate["twitch_video_id"], "v1");
    EXPECT_TRUE(candidate["content_summary"].is_string());
    EXPECT_TRUE(candidate["evidence"]["explainable_score"].is_object());
    EXPECT_TRUE(candidate["evidence"]["score_components"].is_object());
    EXPECT_EQ(status_of(db, candidate["id"]), "proposed");
  }
  EXPECT_EQ(status_of(db, "short_live"), "superseded");
  EXPECT_EQ(status_of(db, "short_old"), "superseded");
  EXPECT_EQ(status_of(db, "short_quiet"), "superseded");  // its video yielded nothing

  // Once the stream has ended its clip continues the superseded row.
  db.execute("UPDATE streams SET ended_at = '2024-05-02T21:00:00+00:00' WHERE id = 'live'");
  db.commit();
  result = scan_candidates(db);
  EXPECT_EQ(result["video_ids"], json::array({"v_live", "v_quiet", "v1"}));
  json live = row_of(db, "v_live", "viewer_clip");
  EXPECT_EQ(live["id"], "short_live");
  EXPECT_EQ(live["status"], "proposed");
  EXPECT_EQ(live["start_offset_seconds"], 300.0);
}

TEST_F(CandidateScan, RescansKeepTheStreamersDecisions) {
  auto& db = store_.db();
  scan_candidates(db);
  json clip = row_of(db, "v1", "viewer_clip");
  json peak = row_of(db, "v1", "chat_peak");
  ASSERT_FALSE(clip.is_null());
  ASSERT_FALSE(peak.is_null());
  EXPECT_EQ(peak["start_offset_seconds"], 975.0);
  db.execute("UPDATE short_candidates SET status = 'rejected' WHERE id = ?", {clip["id"].get<std::string>()});
  // The streamer's cut of the peak was edited to another interval.
  db.execute("UPDATE short_candidates SET status = 'selected', start_offset_seconds = 970,"
             " end_offset_seconds = 1012 WHERE id = ?",
             {peak["id"].get<std::string>()});
  db.execute("UPDATE clips SET vod_offset = 200 WHERE id = 'c1'");
  db.commit();

  json result = scan_candidates(db);
  json clip_after = row_of(db, "v1", "viewer_clip");
  EXPECT_EQ(clip_after["id"], clip["id"]);
  EXPECT_EQ(clip_after["status"], "rejected");
  EXPECT_EQ(clip_after["start_offset_seconds"], 200.0);  // follows its clip
  json peak_after = row_of(db, "v1", "chat_peak");
  EXPECT_EQ(peak_after["id"], peak["id"]);
  EXPECT_EQ(peak_after["status"], "selected");
  EXPECT_EQ(peak_after["start_offset_seconds"], 970.0);
  EXPECT_EQ(peak_after["end_offset_seconds"], 1012.0);
  EXPECT_EQ(peak_after["evidence"]["timing_update_deferred_status"], "selected");
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM short_candidates").as_int(), 2);
}

json speech(const std::string& clip_id, const std::string& text) {
  return {{"status", "observed"}, {"clip_id", clip_id}, {"text", text}, {"quality", {{"acceptable", true}}}};
}

json built(double start, double end, json evidence) {
  return {{"stream_id", "s1"},    {"source_kind", "chat_peak"}, {"source_clip_id", nullptr},
          {"start_offset_seconds", start}, {"end_offset_seconds", end}, {"score", 0.7},
          {"confidence", 0.5},   {"title", "ボス戦の勝利"},    {"reason", "r"},
          {"transcript_preview", "ボス戦 まさかの勝利"},      {"data_quality", "low"},
          {"evidence", std::move(evidence)}};
}

TEST_F(CandidateScan, StoredSpeechWinsAndTranscriptsAreInheritedByClip) {
  auto& db = store_.db();
  const json overlap = json::array({{{"clip_id", "tw-c1"}}});
  test::insert_candidate(db, {.id = "short_src", .video_id = "v1", .source_kind = "viewer_clip",
                              .start = 100, .end = 130,
                              .evidence = {{"speech_transcript", speech("tw-c1", "ボス戦で まさかの勝利")}},
                              .updated_at = "2024-05-02T01:00:00+00:00"});
  test::insert_candidate(db, {.id = "short_err", .video_id = "v1", .source_kind = "chat_peak", .start = 500,
                              .end = 545,
                              .evidence = {{"speech_transcription_error", {{"error", "no audio"}, {"retryable", false}}}}});
  test::insert_candidate(db, {.id = "short_kept", .video_id = "v1", .source_kind = "chat_peak", .start = 600,
                              .end = 645,
                              .evidence = {{"speech_transcript", speech("tw-zz", "保存済みの発話")},
                                           {"conversation_card_outcome_history", {{"status", "available"}}}}});
  auto stored = persist_candidates(db, "v1",
                                   {built(400, 445, {{"overlap_signals", overlap}}),
                                    built(500, 545, {{"overlap_signals", overlap}}),
                                    built(600, 645, json::object()), built(700, 745, json::object())});
  ASSERT_EQ(stored.size(), 4u);

  const json& inherited = stored[0]["evidence"]["speech_transcript"];
  EXPECT_EQ(inherited["inherited_from_candidate_id"], "short_src");
  EXPECT_EQ(inherited["context_alignment"]["status"], "supported");
  EXPECT_TRUE(inherited["inherited_at"].is_string());
  EXPECT_EQ(test::candidate_evidence(db, stored[0]["id"])["speech_transcript"], inherited);

  EXPECT_EQ(stored[1]["id"], "short_err");
  json err = test::candidate_evidence(db, "short_err");
  EXPECT_FALSE(err.contains("speech_transcript"));
  EXPECT_EQ(err["speech_transcription_error"]["error"], "no audio");

  EXPECT_EQ(stored[2]["id"], "short_kept");
  json kept = test::candidate_evidence(db, "short_kept");
  EXPECT_EQ(kept["speech_transcript"]["text"], "保存済みの発話");
  EXPECT_FALSE(kept.contains("conversation_card_outcome_history"));
  EXPECT_EQ(kept["explainable_score"]["components"]["flow_score"].is_number(), true);

  EXPECT_FALSE(stored[3]["evidence"].contains("speech_transcript"));  // no clip id to inherit by
  EXPECT_EQ(status_of(db, "short_src"), "superseded");
}

TEST_F(CandidateScan, Rejection) {
  auto& db = store_.db();
  test::insert_candidate(db, {.id = "short_a", .video_id = "v1", .start = 0});
  test::insert_candidate(db, {.id = "short_b", .video_id = "v1", .start = 50, .end = 80, .status = "selected"});
  test::insert_candidate(db, {.id = "short_c", .video_id = "v1", .start = 90, .end = 120});
  db.commit();
  try {
    reject_candidate(db, "short_a", "boring");
    FAIL() << "no error";
  } catch (const ShortsError& error) {
    EXPECT_STREQ(error.what(), "Unsupported short rejection reason: boring");
  }
  EXPECT_EQ(status_of(db, "short_a"), "proposed");
  EXPECT_FALSE(reject_candidate(db, "short_b", "other"));
  EXPECT_FALSE(reject_candidate(db, "short_missing"));
  std::string note = "  ";
  note += std::string(600, 'x');
  note += "  ";
  EXPECT_TRUE(reject_candidate(db, "short_a", "weak_hook", note));
  EXPECT_TRUE(reject_candidate(db, "short_c", "duplicate", "   "));
  EXPECT_FALSE(db.in_transaction());
  auto a = db.query_one("SELECT * FROM short_candidates WHERE id = 'short_a'");
  EXPECT_EQ((*a)["status"].as_text(), "rejected");
  EXPECT_EQ((*a)["rejection_reason"].as_text(), "weak_hook");
  EXPECT_EQ((*a)["rejection_note"].as_text(), std::string(500, 'x'));
  EXPECT_EQ((*a)["rejected_at"].as_text(), "2024-05-03T00:00:00+00:00");
  EXPECT_TRUE(db.query_value("SELECT rejection_note FROM short_candidates WHERE id = 'short_c'").is_null());
}

TEST_F(CandidateScan, ListingRanksByReviewScore) {
  auto& db = store_.db();
  test::insert_candidate(db, {.id = "short_low", .video_id = "v1", .start = 0, .score = 0.6});
  test::insert_candidate(db, {.id = "short_none", .video_id = "v1", .start = 5, .score = std::nullopt});
  test::insert_candidate(db, {.id = "short_high", .video_id = "v1", .stream_id = "s1", .start = 100, .end = 130, .score = 0.9});
  test::insert_candidate(db, {.id = "short_gone", .video_id = "v1", .start = 200, .end = 230, .status = "superseded"});
  db.execute("UPDATE short_candidates SET evidence_json = 'not json' WHERE id = 'short_low'");

  EXPECT_TRUE(list_candidates(db, {}).empty());
  EXPECT_TRUE(list_candidates(db, {" ", ""}).empty());
  json listed = list_candidates(db);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "short_high");
  EXPECT_EQ(listed[1]["id"], "short_low");
  EXPECT_EQ(listed[2]["id"], "short_none");
  EXPECT_EQ(listed[2]["review_status"], "unscored");
  EXPECT_FALSE(listed[2].contains("freshness_status"));
  EXPECT_EQ(listed[1]["evidence"], json::object());
  EXPECT_FALSE(listed[0].contains("evidence_json"));
  EXPECT_EQ(listed[0]["vod_review_preroll_seconds"], 15.0);
  EXPECT_EQ(listed[0]["vod_timestamp_url"], "https://www.twitch.tv/videos/v1?t=0h1m25s");
  EXPECT_EQ(listed[1]["vod_review_preroll_seconds"], 0.0);
  EXPECT_EQ(listed[0]["vod_title"], "Video v1");
  EXPECT_EQ(listed[0]["stream_category"], "Just Chatting");
  EXPECT_TRUE(listed[0]["content_summary"].is_string());

  EXPECT_EQ(list_candidates(db, {"proposed", "superseded", "proposed"}, 1).size(), 1u);
  EXPECT_EQ(list_candidates(db, {"proposed", "superseded"}, 10).size(), 4u);
  json high_only = list_candidates(db, {"proposed"}, 30, {}, 0.7);
  ASSERT_EQ(high_only.size(), 1u);
  EXPECT_EQ(high_only[0]["id"], "short_high");
  const std::string status = listed[0]["review_status"];
  json excluded = list_candidates(db, {"proposed"}, 30, {platform::upper(status)});
  for (const auto& item : excluded) EXPECT_NE(item["review_status"], status);
}

}  // namespace
}  // namespace corvane::shorts
