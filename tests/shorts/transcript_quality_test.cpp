#include "corvane/shorts/transcript_quality.h"

#include <gtest/gtest.h>

#include "corvane/platform/unicode.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Distinct ideographs: no repetition and a poor compression ratio.
std::string varied(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) platform::append_utf8(out, static_cast<char32_t>(0x4E00 + i));
  return out;
}

std::string bracketed(const std::string& inner) {
  std::string out = "(";
  out += inner;
  out += ")";
  return out;
}

json segment(double start, double end, const std::string& text) {
  return {{"start", start}, {"end", end}, {"text", text}};
}

// What the sanitizer does with one segment: "kept" or the removal reason.
std::string verdict(const json& item) {
  const json result = sanitize_transcript({{"segments", json::array({item})}});
  if (!result["segments"].empty()) return "kept";
  return result["sanitization"]["removed"][0]["reason"];
}

TEST(SanitizerTest, SegmentRules) {
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"10 s keeps 205 characters", segment(0, 10, varied(205)), "kept"},
      {"10 s refuses 206", segment(0, 10, varied(206)), "implausible_character_rate"},
      {"1 s keeps 80", segment(0, 1, varied(80)), "kept"},
      {"1 s refuses 81", segment(0, 1, varied(81)), "implausible_character_rate"},
      {"applause marker", segment(0, 2, "（拍手）"), "non_speech_marker"},
      {"mixed brackets", segment(0, 2, "[音楽）"), "non_speech_marker"},
      {"marker then speech", segment(0, 2, "（拍手）ありがとう"), "kept"},
      {"marker too long", segment(0, 5, bracketed(varied(21))), "kept"},
      {"end equals start", segment(3, 3, varied(30)), "empty_or_invalid"},
      {"blank text", segment(0, 1, " \t "), "empty_or_invalid"},
      {"punctuation only", segment(0, 1, "…！？"), "empty_or_invalid"},
      {"replacement character", segment(0, 2, "こん\xEF\xBF\xBDにちは"), "invalid_unicode"},
      {"23 kana", segment(0, 10, repeat("あ", 23)), "kept"},
      {"24 kana", segment(0, 10, repeat("あ", 24)), "repeated_token_loop"},
      {"five-character unit ten times", segment(0, 10, repeat("あいうえお", 10)), "repetitive_segment"},
      {"start not a number", json{{"start", "soon"}, {"end", 2}, {"text", "はい"}}, "invalid_timing"},
      {"numeric text times", json{{"start", "1.5"}, {"end", " 2.5 "}, {"text", "はい"}}, "kept"},
      {"end missing", json{{"start", 1}, {"text", "はい"}}, "invalid_timing"},
  };
  for (const auto& [name, item, expected] : cases) EXPECT_EQ(verdict(item), expected) << name;
}

TEST(SanitizerTest, RebuildsTextAndRecordsRemovals) {
  const json input = {
      {"provider", "whisper_cpp"},
      {"text", "stale"},
      {"segments", json::array({segment(0, 2, "  こんにちは \n 皆さん "), "not an object", segment(2, 2, "消える"),
                                json{{"start", nullptr}, {"end", 1}, {"text", repeat("長", 130)}},
                                segment(3, 5, "ありがとう")})},
  };
  const json result = sanitize_transcript(input);
  EXPECT_EQ(input["text"], "stale") << "the input is not changed";
  EXPECT_EQ(result["provider"], "whisper_cpp");
  EXPECT_EQ(result["segments"], json::array({segment(0, 2, "こんにちは 皆さん"), segment(3, 5, "ありがとう")}));
  EXPECT_EQ(result["text"], "こんにちは 皆さんありがとう");
  const json& record = result["sanitization"];
  EXPECT_EQ(record["input_segment_count"], 5);
  EXPECT_EQ(record["kept_segment_count"], 2);
  EXPECT_EQ(record["removed_segment_count"], 2);
  EXPECT_EQ(record["removed"][0], (json{{"reason", "empty_or_invalid"}, {"start", 2.0}, {"end", 2.0}, {"text", "消える"}}));
  EXPECT_EQ(record["removed"][1], (json{{"reason", "invalid_timing"}, {"text", repeat("長", 120)}}));
}

json gate(const std::string& text, double seconds = 60) {
  return transcript_quality({{"text", text}, {"segments", json::array({segment(0, seconds, text)})}});
}

TEST(QualityGateTest, RepetitionTestsStartAtFortyCharacters) {
  const json at_39 = gate(repeat("あ", 39));
  EXPECT_TRUE(at_39["acceptable"].get<bool>());
  EXPECT_EQ(at_39["status"], "pass");
  EXPECT_TRUE(at_39["dominant_character_ratio"].is_null());
  EXPECT_TRUE(at_39["compression_ratio"].is_null());

  const json at_40 = gate(repeat("あ", 40));
  EXPECT_EQ(at_40["status"], "rejected");
  EXPECT_EQ(at_40["reasons"], json::array({"dominant_character_repetition", "repetitive_transcript", "repeated_token_loop"}));
  EXPECT_EQ(at_40["dominant_character_ratio"], 1.0);
  EXPECT_NEAR(at_40["compression_ratio"].get<double>(), 8.6, 0.1);

  const json sentence = gate(repeat("今日はいい天気ですね", 4));
  EXPECT_TRUE(sentence["acceptable"].get<bool>()) << sentence.dump();
  EXPECT_NEAR(sentence["compression_ratio"].get<double>(), 2.9, 0.1);
  EXPECT_EQ(sentence["character_count"], 40);
}

TEST(QualityGateTest, Reasons) {
  const std::vector<std::tuple<std::string, json, json>> cases = {
      {"140 characters in 5 s", gate(varied(140), 5), json::array()},
      {"141 characters in 5 s", gate(varied(141), 5), json::array({"implausible_character_rate"})},
      {"no segments", transcript_quality({{"text", "はい"}, {"segments", json::array()}}), json::array({"no_timed_speech"})},
      {"segments not a list", transcript_quality({{"text", "はい"}, {"segments", "x"}}), json::array({"no_timed_speech"})},
      {"only punctuation", gate("……"), json::array({"no_timed_speech"})},
      {"replacement character", gate("はい\xEF\xBF\xBD"), json::array({"invalid_unicode"})},
  };
  for (const auto& [name, quality, reasons] : cases) {
    EXPECT_EQ(quality["reasons"], reasons) << name;
    EXPECT_EQ(quality["acceptable"], reasons.empty()) << name;
  }
}

TEST(QualityGateTest, FiguresAndTextFallback) {
  // An empty transcript text falls back to the segment texts.
  const json quality = transcript_quality(
      {{"text", "  "},
       {"segments", json::array({segment(0, 1.5, "おはよう"), segment(1.0, 0.5, "ござい"), segment(2, 3, "ます")})}});
  EXPECT_EQ(quality["character_count"], 9);
  EXPECT_EQ(quality["speech_seconds"], 2.5);
  EXPECT_EQ(quality["characters_per_speech_second"], 3.6);
  EXPECT_TRUE(quality["acceptable"].get<bool>());

  const json untimed = transcript_quality({{"text", "はい"}, {"segments", json::array({segment(2, 1, "はい")})}});
  EXPECT_EQ(untimed["speech_seconds"], 0.0);
  EXPECT_TRUE(untimed["characters_per_speech_second"].is_null());
}

}  // namespace
}  // namespace corvane::shorts
