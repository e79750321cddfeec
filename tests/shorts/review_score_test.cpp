/*
 * Pins the scoring of short candidates to exact numbers. A candidate is plain JSON:
 * explainable_short_score turns its title, score, source kind and evidence into weighted axes, and
 * candidate_review_score takes the same JSON plus a reference time in microseconds and returns a
 * status, adjustments and a final score. candidate_is_recommended then judges that result, so
 * tests can also hand it a small object directly. The tests share no mutable state, and expected
 * values are written as their formulas so that a changed weight shows where it belongs.
 */
#include "corvane/shorts/review_score.h"

#include <gtest/gtest.h>

#include "corvane/store/values.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

constexpr std::int64_t kDay = 86'400'000'000LL;
// 2026-01-10T00:00:00Z
constexpr std::int64_t kReference = 1'768'003'200'000'000LL;

// Fractions of a second are dropped, not rounded: 3725.9 is 3600 + 120 + 5.9 and gives 01:02:05.
// Negative and null offsets become zero, and hours may outgrow two digits, as 360000 / 3600 = 100
// shows. The link form writes its units without padding and stays null when there is no address to
// extend.
TEST(OffsetFormats, ClockTextAndArchiveLink) {
  EXPECT_EQ(format_offset(3725.9), "01:02:05");
  EXPECT_EQ(format_offset(-5), "00:00:00");
  EXPECT_EQ(format_offset(360000), "100:00:00");
  EXPECT_EQ(format_offset(nullptr), "00:00:00");
  EXPECT_EQ(vod_timestamp_url("https://www.twitch.tv/videos/1", 3725), "https://www.twitch.tv/videos/1?t=1h2m5s");
  EXPECT_EQ(vod_timestamp_url("https://www.twitch.tv/videos/1", 0), "https://www.twitch.tv/videos/1?t=0h0m0s");
  EXPECT_TRUE(vod_timestamp_url(nullptr, 10).is_null());
}

TEST(SmallValues, Clamp) {
  EXPECT_EQ(clamp(1.5, 0, 1), 1.0);
  EXPECT_EQ(clamp(-1, 0, 1), 0.0);
  EXPECT_EQ(clamp(0.25, 0, 1), 0.25);
}

// Full-width letters, padding spaces and letter case do not rescue a placeholder title, and
// neither does a string made of punctuation alone.
TEST(CandidateTitles, LowInformationAndCleaning) {
  for (const char* low : {"clip", "ｔｅｓｔ", "あいう", "", "!!!", "Untitled", "切り抜き", " 無題 "}) {
    EXPECT_TRUE(candidate_title_is_low_information(low)) << low;
  }
  for (const char* informative : {"初配信で神回", "ランクマッチ練習"}) {
    EXPECT_FALSE(candidate_title_is_low_information(informative)) << informative;
  }
  // Runs of whitespace, line breaks included, shrink to one space and the ends are trimmed. Long
  // titles are cut to 120 characters with no ellipsis.
  EXPECT_EQ(clean_candidate_title("  a \n b  "), "a b");
  EXPECT_EQ(clean_candidate_title(std::string(130, 'x')), std::string(120, 'x'));
}

TEST(ExplainableScore, ViewerClipWithTitleAndSignalScoreObservesHookAndReaction) {
  json candidate = {{"title", "初配信で神回"}, {"score", 0.7}, {"confidence", 0.5},
                    {"source_kind", "viewer_clip"}, {"evidence", json::object()}};
  // The evidence is empty, so just two axes can be observed: the hook from the title and, for a
  // viewer clip, the reaction from the candidate's own score. Coverage is the sum of their
  // weights, 0.18 + 0.20 = 0.38.
  json got = explainable_short_score(candidate);
  EXPECT_EQ(got["observed_axes"], 2);
  EXPECT_EQ(got["coverage"], 0.38);
  // hook: 0.58 + 0.10 (marks "初", "神"; 6 characters, no length bonus)
  EXPECT_EQ(got["components"]["hook_score"], 0.68);
  EXPECT_EQ(got["components"]["reaction_score"], 0.7);
  // The weighted sum is divided by the observed weight, not by 1, so missing axes do not pull the
  // score down: (0.1224 + 0.14) / 0.38 = 0.6905.
  EXPECT_EQ(got["score"], store::round_to((0.18 * 0.68 + 0.20 * 0.7) / 0.38, 4));
  // Missing axes cost confidence instead: 0.30 + 0.152 = 0.452.
  EXPECT_EQ(got["confidence"], store::round_to(0.6 * 0.5 + 0.4 * 0.38, 4));
  EXPECT_EQ(got["missing_axes"], json({"flow_score", "audio_emotion_score", "visual_score", "topic_fit_score",
                                       "past_outcome_score"}));
}

TEST(ExplainableScore, NothingObservedAndUnscored) {
  json candidate = json::object();
  json got = explainable_short_score(candidate);
  // With nothing observed there is no weight to divide by, so the score is null rather than 0,
  // while confidence and coverage remain numbers.
  EXPECT_TRUE(got["score"].is_null());
  EXPECT_EQ(got["confidence"], 0.0);
  EXPECT_EQ(got["coverage"], 0.0);
  EXPECT_EQ(got["missing_axes"].size(), 7u);
  json review = candidate_review_score(candidate, kReference);
  EXPECT_EQ(review["review_status"], "unscored");
  EXPECT_TRUE(review["review_score"].is_null());
  // An unscored result leaves this key out altogether, so a reader has to check for it before use.
  EXPECT_FALSE(review.contains("freshness_status"));
  EXPECT_TRUE(review["review_components"]["signal_score"].is_null());
}

TEST(ExplainableScore, ReactionFromMessagesOrViews) {
  struct Case {
    json evidence;
    double expected;
  };
  // Zero messages mean no reaction, but zero views still give log10(2) / 4, about 0.0753. Both
  // counts reach the top of the scale at 1.0.
  const Case cases[] = {
      {{{"message_count", 50}}, 1.0},
      {{{"message_count", 0}}, 0.0},
      {{{"view_count", 9999}}, 1.0},
      {{{"view_count", 0}}, store::round_to(std::log10(2.0) / 4, 4)},
  };
  for (const auto& c : cases) {
    // The candidate's score of 0.3 matches none of the expected values, which proves that the
    // counts decide the axis here.
    json got = explainable_short_score({{"source_kind", "chat_peak"}, {"score", 0.3}, {"evidence", c.evidence}});
    EXPECT_EQ(got["components"]["reaction_score"], c.expected) << c.evidence.dump();
  }
  // Other kinds without counts have no reaction axis.
  EXPECT_TRUE(explainable_short_score({{"source_kind", "vod_window"}, {"score", 0.3}})["components"]["reaction_score"].is_null());
}

// Scores one candidate twice, with nothing but the transcript's acceptable flag changed, so the
// differences come from speech quality alone.
TEST(ExplainableScore, UnacceptableSpeechAddsNoFlowAndNoHookBonus) {
  json transcript = {{"status", "observed"}, {"text", "やっと成功しました！すごい。"},
                     {"context_alignment", {{"status", "supported"}}}, {"title_alignment", {{"status", "supported"}}}};
  json candidate = {{"title", "ランクマッチ練習"}, {"score", 0.8}, {"source_kind", "viewer_clip"},
                    {"vod_created_at", "2026-01-09T12:00:00+00:00"}};
  transcript["quality"] = {{"acceptable", true}};
  candidate["evidence"] = {{"speech_transcript", transcript}};
  json good = explainable_short_score(candidate);
  EXPECT_EQ(good["components"]["hook_score"], 0.78);  // 0.58 + 0.12 length + 0.08 speech
  ASSERT_TRUE(good["components"]["flow_score"].is_number());
  // length 14/140 -> 0.25, ends with "。" -> 1.0, two marks -> 1.0
  EXPECT_EQ(good["components"]["flow_score"], store::round_to(0.45 * 0.25 + 0.30 + 0.25, 4));
  EXPECT_EQ(candidate_review_score(candidate, kReference)["review_status"], "content_supported");

  transcript["quality"] = {{"acceptable", false}};
  candidate["evidence"] = {{"speech_transcript", transcript}};
  json bad = explainable_short_score(candidate);
  // The title keeps its length bonus, and the 0.08 for speech is gone: 0.78 - 0.08 = 0.70.
  EXPECT_EQ(bad["components"]["hook_score"], 0.70);
  EXPECT_TRUE(bad["components"]["flow_score"].is_null());
  json review = candidate_review_score(candidate, kReference);
  // The quality flag outranks both alignments, which still say supported in this transcript.
  EXPECT_EQ(review["review_status"], "transcript_unreliable");
  EXPECT_EQ(review["review_components"]["content_adjustment"], -0.25);
  EXPECT_FALSE(candidate_is_recommended(review));
}

TEST(ReviewScore, StatusesInOrder) {
  // A null argument leaves the alignment key out, which is a different input from an alignment
  // whose status is "unobserved".
  auto observed = [](json context, json title) {
    json t = {{"status", "observed"}, {"text", "こんにちは"}, {"quality", {{"acceptable", true}}}};
    if (!context.is_null()) t["context_alignment"] = {{"status", context}};
    if (!title.is_null()) t["title_alignment"] = {{"status", title}};
    return t;
  };
  struct Case {
    json extra;
    json evidence;
    const char* kind;
    const char* status;
    double adjustment;
  };
  // The status alone does not fix the adjustment: content_unverified costs 0.04 after a retryable
  // transcription error, 0.08 for a chat peak without evidence and nothing for a VOD window.
  const Case cases[] = {
      {{{"transcript_preview", "チャット"}}, {{"speech_transcript", observed("unverified", "supported")}}, "viewer_clip",
       "content_conflict", -0.20},
      {json::object(), {{"speech_transcript", observed("unverified", "unverified")}}, "viewer_clip", "title_unverified", -0.08},
      {{{"title", "clip"}}, {{"speech_transcript", observed(nullptr, "unobserved")}}, "viewer_clip", "title_low_information",
       -0.14},
      {json::object(), {{"speech_transcript", observed(nullptr, nullptr)}}, "viewer_clip", "speech_observed", 0.0},
      {json::object(), {{"speech_transcription_error", {{"retryable", false}}}}, "viewer_clip", "transcription_unavailable",
       -0.16},
      {json::object(), {{"speech_transcription_error", {{"retryable", true}}}}, "viewer_clip", "content_unverified", -0.04},
      {json::object(), json::object(), "chat_peak", "content_unverified", -0.08},
      {json::object(), json::object(), "vod_window", "content_unverified", 0.0},
  };
  for (const auto& c : cases) {
    json candidate = {{"title", "ランクマッチ練習"}, {"score", 0.8}, {"source_kind", c.kind}, {"evidence", c.evidence}};
    // The extra fields are merged last, so a case can replace the default title, as "clip" does,
    // or add a preview text.
    candidate.update(c.extra);
    json review = candidate_review_score(candidate, kReference);
    EXPECT_EQ(review["review_status"], c.status) << c.evidence.dump();
    EXPECT_EQ(review["review_components"]["content_adjustment"], c.adjustment) << c.status;
  }
}

TEST(ReviewScore, FreshnessOfTheArchiveVideo) {
  struct Case {
    json created;
    const char* status;
    double adjustment;
  };
  // Ages are measured back from the reference, midnight of 10 January: exactly one day still
  // counts as today, two days are recent, five are aging and forty are stale. A missing or
  // unreadable date costs 0.10, more than a five-day-old archive.
  const Case cases[] = {
      {nullptr, "unknown", -0.10},
      {"not a date", "unknown", -0.10},
      {"2026-01-10T06:00:00+00:00", "today", 0.0},  // in the future: age 0
      {"2026-01-09T00:00:00", "today", 0.0},         // naive read as UTC, exactly 1 day
      {"2026-01-08T00:00:00Z", "recent", -0.03},
      {"2026-01-05T00:00:00+00:00", "aging", -0.08},
      {"2025-12-01T00:00:00+00:00", "stale", -0.20},
  };
  for (const auto& c : cases) {
    // A VOD window without evidence has a content adjustment of 0, so freshness is the one thing
    // that moves the score: 0.6 stays 0.6 for today and falls to 0.4 when stale.
    json candidate = {{"score", 0.6}, {"source_kind", "vod_window"}, {"vod_created_at", c.created}};
    json review = candidate_review_score(candidate, kReference);
    EXPECT_EQ(review["freshness_status"], c.status) << c.created.dump();
    EXPECT_EQ(review["review_components"]["freshness_adjustment"], c.adjustment) << c.created.dump();
    // One observed axis at most: the review score is the legacy one.
    EXPECT_EQ(review["review_score"], store::round_to(0.6 + c.adjustment, 4));
    EXPECT_EQ(review["review_components"]["multi_axis_signal_weight"], 0.0);
  }
}

TEST(ReviewScore, BlendWeightFollowsCoverage) {
  // Fills the seven axes at once. The visual value of 2 lies outside the range on purpose and must
  // come back as 1.0, and the two outcome histories differ in sample size so that the one with
  // three samples is chosen over the higher score with two.
  json evidence = {
      {"message_count", 50},
      {"speech_transcript",
       {{"status", "observed"}, {"text", "できた！"}, {"quality", {{"acceptable", true}}},
        {"context_alignment", {{"status", "supported"}}}}},
      {"media_signals", {{"status", "observed"}, {"audio_emotion_score", 0.5}, {"visual_activity_score", 2}}},
      {"conversation_card_match", {{"status", "supported"}, {"match_score", 0.4}}},
      {"conversation_card_outcome_history", {{"status", "available"}, {"sample_size", 2}, {"score", 0.9}}},
      {"outcome_history", {{"status", "available"}, {"sample_size", 3}, {"score", 0.6}}},
  };
  json candidate = {{"title", "ランクマッチ練習"}, {"score", 0.5}, {"source_kind", "chat_peak"}, {"evidence", evidence},
                    {"vod_created_at", "2026-01-09T12:00:00+00:00"}};
  json review = candidate_review_score(candidate, kReference);
  const json& multi = review["multi_axis_score"];
  EXPECT_EQ(multi["coverage"], 1.0);
  EXPECT_EQ(multi["components"]["visual_score"], 1.0);
  EXPECT_EQ(multi["components"]["past_outcome_score"], 0.6);  // the card history is too small
  EXPECT_EQ(review["review_components"]["multi_axis_signal_weight"], 0.35);
  // At full coverage the candidate's score keeps 0.65 of the weight and the axes get 0.35. The
  // archive is twelve hours old and costs nothing, which leaves 0.03 as the bonus for supported
  // content.
  EXPECT_EQ(review["review_score"],
            store::round_to(0.65 * 0.5 + 0.35 * multi["score"].get<double>() + 0.03, 4));
  // Compares against the threshold without assuming which side the blend falls on. This holds just
  // because the status is an accepted one.
  EXPECT_EQ(candidate_is_recommended(review), review["review_score"].get<double>() >= 0.55);
}

// The threshold of 0.55 is inclusive, and both conditions must hold: 0.549 fails with the best
// status, and 0.9 fails with a content conflict.
TEST(ReviewScore, RecommendedNeedsScoreAndAcceptedStatus) {
  EXPECT_TRUE(candidate_is_recommended({{"review_score", 0.55}, {"review_status", "content_unverified"}}));
  EXPECT_FALSE(candidate_is_recommended({{"review_score", 0.549}, {"review_status", "content_supported"}}));
  EXPECT_FALSE(candidate_is_recommended({{"review_score", 0.9}, {"review_status", "content_conflict"}}));
  EXPECT_FALSE(candidate_is_recommended({{"review_score", nullptr}, {"review_status", "unscored"}}));
}

}  // namespace
}  // namespace corvane::shorts
