#include "corvane/shorts/transcript_alignment.h"

#include <gtest/gtest.h>

namespace corvane::shorts {
namespace {

using nlohmann::json;
using Terms = std::set<std::string>;

TEST(AlignmentTerms, AsciiAndJapaneseTermRules) {
  struct Case {
    const char* text;
    Terms expected;
  };
  const Case cases[] = {
      {"ai", {}},
      {"gpt-5", {"gpt-5"}},
      {"ＡＰＥＸ and Go", {"apex", "and"}},  // NFKC and case folding first
      {"c++ x#y_z", {"c++", "x#y_z"}},
      {"-ab.c", {"ab.c"}},
      {"ゲーム", {"げーむ"}},  // katakana meets hiragana
      {"雑談", {}},          // runs under 3 characters give nothing
      {"あいうえ", {"あいう", "いうえ", "あいうえ"}},
      {"ヴァ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alignment_terms(c.text), c.expected) << c.text;
  }
  // A 7-character run gives every 3..6-gram but not itself.
  const Terms seven = alignment_terms("あいうえおかき");
  EXPECT_EQ(seven.size(), 5u + 4u + 3u + 2u);
  EXPECT_EQ(seven.count("あいうえおかき"), 0u);
  EXPECT_EQ(seven.count("いうえおかき"), 1u);
}

TEST(TranscriptChatAlignment, StatusScoreAndSharedTerms) {
  struct Case {
    const char* transcript;
    const char* reference;
    const char* status;
    json score;
    json shared;
  };
  const Case cases[] = {
      {"なんでも", "", "unobserved", nullptr, json::array()},
      {"", "ゲーム", "unverified", 0.0, json::array()},
      {"ok", "ゲーム", "unverified", 0.0, json::array()},
      // One shared 3-character term is never enough.
      {"ゲーム", "げーむ", "unverified", 1.0, {"げーむ"}},
      // A shared 4-character term with a score of at least 0.05 is.
      {"ランクマ", "らんくま", "supported", 1.0, {"らんくま", "らんく", "んくま"}},
      {"apex", "今日はapexやる", "supported", 1.0, {"apex"}},
  };
  for (const auto& c : cases) {
    json got = transcript_chat_alignment(c.transcript, c.reference);
    EXPECT_EQ(got["status"], c.status) << c.transcript << " / " << c.reference;
    EXPECT_EQ(got["score"], c.score) << c.transcript;
    EXPECT_EQ(got["version"], 2);
    EXPECT_EQ(got["shared_terms"], c.shared) << c.transcript;
  }
}

TEST(TranscriptChatAlignment, ThresholdsOrderAndCap) {
  // At most 8 shared terms, longest first, equal lengths in code-point order.
  std::string reference = "らんくまっち練習";
  for (int i = 0; i < 40; ++i) {
    reference += " abc";
    reference += static_cast<char>('a' + i % 26);
    reference += static_cast<char>('a' + i / 26);
  }
  json got = transcript_chat_alignment("ランクマッチ練習", reference);
  EXPECT_EQ(got["status"], "supported");
  ASSERT_EQ(got["shared_terms"].size(), 8u);
  EXPECT_EQ(got["shared_terms"][0], "くまっち練習");
  EXPECT_EQ(got["shared_terms"][1], "らんくまっち");
  EXPECT_EQ(got["shared_terms"][2], "んくまっち練");
  EXPECT_EQ(got["score"], 1.0);  // the transcript's own term count is the smaller

  // Score is shared / smaller count, three decimals: 1 of 3 reference terms.
  json partial = transcript_chat_alignment("zzz1 zzz2 zzz3 ok1", "ok1 q12 q13");
  EXPECT_EQ(partial["score"], 0.333);
  EXPECT_EQ(partial["status"], "unverified");  // longest shared term is 3 characters
}

TEST(TranscriptAlignmentVersion, OnlyVersionTwoMapsAreCurrent) {
  EXPECT_TRUE(transcript_alignment_is_current(json{{"version", 2}}));
  for (const json& stale : {json{{"version", 1}}, json::object(), json{{"version", "2"}}, json(2), json()}) {
    EXPECT_FALSE(transcript_alignment_is_current(stale)) << stale.dump();
  }
}

TEST(SpeechTranscriptText, JoinsCollapsedSegmentTexts) {
  json transcript = {{"segments",
                      {{{"text", "  こんにちは\n 皆さん "}}, {{"text", "   "}}, {{"start", 1}}, "x", {{"text", "apex\tやる"}}}}};
  EXPECT_EQ(speech_transcript_text(transcript), "こんにちは 皆さん apex やる");
  EXPECT_EQ(speech_transcript_text(json{{"segments", "text"}}), "");
  EXPECT_EQ(speech_transcript_text(json::object()), "");
}

TEST(ExistingCandidateClipId, FallsBackThroughEvidence) {
  const json overlaps = {{"overlap_signals", {{{"clip_id", "  "}}, "junk", {{"clip_id", " Clip3 "}}}}};
  struct Case {
    json candidate;
    json evidence;
    json expected;
  };
  const Case cases[] = {
      {{{"platform_clip_id", " Own "}}, {{"clip_id", "Ev"}}, "Own"},
      {{{"platform_clip_id", ""}}, {{"clip_id", "Ev"}}, "Ev"},
      {json::object(), {{"speech_transcription_error", {{"clip_id", "Err"}}}}, "Err"},
      {json::object(), overlaps, "Clip3"},
      {json::object(), json::object(), nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(existing_candidate_clip_id(c.candidate, c.evidence), c.expected) << c.evidence.dump();
  }
}

}  // namespace
}  // namespace corvane::shorts
