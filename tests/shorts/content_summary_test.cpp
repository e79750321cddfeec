#include "corvane/shorts/content_summary.h"

#include <gtest/gtest.h>

namespace corvane::shorts {
namespace {

using nlohmann::json;

json transcript(bool acceptable, json context_alignment = nullptr) {
  json t = {{"status", "observed"}, {"text", "  ボスを  倒した "}, {"quality", {{"acceptable", acceptable}}}};
  if (!context_alignment.is_null()) {
    t["context_alignment"] = {{"status", context_alignment}, {"version", 2}};
    t["title_alignment"] = {{"status", "unobserved"}, {"version", 2}};
  }
  return t;
}

TEST(ContentSummary, BasisAndConfidenceByWhatIsKnown) {
  struct Case {
    json candidate;
    const char* text;
    const char* basis;
    const char* confidence;
  };
  const Case cases[] = {
      {{{"source_kind", "viewer_clip"}, {"transcript_preview", "ボス戦はじまった"},
        {"evidence", {{"speech_transcript", transcript(true, "supported")}}}},
       "音声文字起こしでは「ボスを 倒した」と話しています。同時刻のチャットでは「ボス戦はじまった」といった反応がありました。",
       "speech_transcript_and_linked_chat", "high"},
      // Without current stored alignments the alignment is computed afresh: no shared terms.
      {{{"source_kind", "viewer_clip"}, {"transcript_preview", "料理の話してる"},
        {"evidence", {{"speech_transcript", transcript(true)}}}},
       "音声文字起こしでは「ボスを 倒した」と話しています。同時刻のチャットでは「料理の話してる」といった反応がありました。"
       "両者の語句が一致しないため、文字起こしは要確認です。",
       "speech_transcript_and_linked_chat", "medium"},
      {{{"source_kind", "viewer_clip"}, {"evidence", {{"speech_transcript", transcript(false)}}}},
       "実際の音声文字起こしでは「ボスを 倒した」と話している場面です。", "speech_transcript", "low"},
      {{{"source_kind", "viewer_clip"}, {"title", "  神回  "}},
       "視聴者が「神回」として切り抜いた場面です。周辺チャットがないため、詳しい発話内容は選択後の文字起こしで確定します。",
       "viewer_clip", "low"},
      {{{"source_kind", "viewer_clip"}, {"transcript_preview", "ｗｗ / ボス戦はじまった"}},
       "視聴者が「名称未設定のクリップ」として切り抜いた場面です。同時刻のチャットでは「ボス戦はじまった」といった反応がありました。",
       "viewer_clip_and_nearby_chat", "medium"},
      {{{"source_kind", "chat_peak"}, {"title", "「今の動き上手すぎない？」で反応が集中"},
        {"transcript_preview", "ボス戦はじまった"}, {"evidence", {{"message_count", 23}}}},
       "10秒間にチャットが23件まで増えた場面で、「今の動き上手すぎない？」、「ボス戦はじまった」といった反応が集まりました。",
       "linked_chat", "low"},
      {{{"source_kind", "chat_peak"}, {"title", "チャット反応ピーク 00:00:01"}},
       "チャット反応が増えた場面です。具体的な発話内容は選択後の文字起こしで確定します。", "linked_chat", "low"},
      {{{"source_kind", "vod_window"}}, "取得済みの候補情報だけでは内容を要約できません。", "candidate_metadata", "low"},
  };
  for (const auto& c : cases) {
    json got = candidate_content_summary(c.candidate);
    EXPECT_EQ(got["content_summary"], c.text) << c.candidate.dump();
    EXPECT_EQ(got["summary_basis"], c.basis);
    EXPECT_EQ(got["summary_confidence"], c.confidence) << c.candidate.dump();
  }
}

TEST(ContentSummary, LongSpeechIsCutTo240Characters) {
  json candidate = {{"source_kind", "viewer_clip"},
                    {"evidence", {{"speech_transcript", {{"status", "observed"}, {"text", std::string(300, 'a')}}}}}};
  json got = candidate_content_summary(candidate);
  EXPECT_EQ(got["content_summary"], "実際の音声文字起こしでは「" + std::string(240, 'a') + "…」と話している場面です。");
  EXPECT_EQ(got["summary_confidence"], "low");  // no quality verdict
}

TEST(ContentSummary, CachedFormReadsTheStoredEvidenceText) {
  const std::string evidence = R"({"message_count": 7})";
  json got = cached_candidate_content_summary("chat_peak", "x", "", evidence);
  EXPECT_EQ(got["content_summary"], "10秒間にチャットが7件まで増えた場面です。具体的な発話内容は選択後の文字起こしで確定します。");
  EXPECT_EQ(cached_candidate_content_summary("chat_peak", "x", "", evidence), got);
  EXPECT_EQ(cached_candidate_content_summary("chat_peak", "x", "", "not json")["content_summary"],
            "チャット反応が増えた場面です。具体的な発話内容は選択後の文字起こしで確定します。");
}

}  // namespace
}  // namespace corvane::shorts
