#include "corvane/shorts/transcript_quality.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <vector>

#include "corvane/platform/unicode.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr std::size_t kRepetitionMinimum = 40;
constexpr double kRepetitionRatio = 5.0;

std::optional<double> read_number(const nlohmann::json& value) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text(platform::strip(value.get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

bool contains_replacement(std::string_view text) {
  const auto cps = platform::to_code_points(text);
  return std::find(cps.begin(), cps.end(), kReplacementCharacter) != cps.end();
}

bool is_opening_bracket(char32_t c) { return c == U'(' || c == U'（' || c == U'['; }
bool is_closing_bracket(char32_t c) { return c == U')' || c == U'）' || c == U']'; }

bool is_non_speech_marker(std::string_view text) {
  const auto cps = platform::to_code_points(text);
  if (cps.size() < 3 || cps.size() > 22) return false;
  if (!is_opening_bracket(cps.front()) || !is_closing_bracket(cps.back())) return false;
  return std::none_of(cps.begin() + 1, cps.end() - 1, is_closing_bracket);
}

const nlohmann::json& segment_list(const nlohmann::json& transcript) {
  static const nlohmann::json empty = nlohmann::json::array();
  const auto& segments = store::json_member(transcript, "segments");
  return segments.is_array() ? segments : empty;
}

}  // namespace

std::u32string compact_characters(std::string_view text) {
  std::u32string out;
  for (const char32_t c : platform::to_code_points(text)) {
    if (platform::is_word_char(c)) out.push_back(c);
  }
  return out;
}

double compression_ratio(std::string_view text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> buffer(size);
  if (compress2(buffer.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                6) != Z_OK) {
    return 0;
  }
  return static_cast<double>(text.size()) / static_cast<double>(std::max<uLongf>(1, size));
}

bool has_repeated_token_loop(const std::u32string& text) {
  for (std::size_t unit = 1; unit <= 4; ++unit) {
    std::size_t run = 0;
    for (std::size_t i = unit; i < text.size(); ++i) {
      run = text[i] == text[i - unit] ? run + 1 : 0;
      if (run >= 8 * unit) return true;
    }
  }
  return false;
}

nlohmann::json sanitize_transcript(const nlohmann::json& transcript) {
  const auto& segments = segment_list(transcript);
  nlohmann::json kept = nlohmann::json::array();
  nlohmann::json removed = nlohmann::json::array();
  std::string joined;
  for (const auto& item : segments) {
    if (!item.is_object()) continue;
    const std::string text = platform::collapse_whitespace(text_of(store::json_member(item, "text")));
    const std::string shown(platform::truncate_code_points(text, 120));
    const auto start = read_number(store::json_member(item, "start"));
    const auto end = read_number(store::json_member(item, "end"));
    if (!start || !end) {
      removed.push_back({{"reason", "invalid_timing"}, {"text", shown}});
      continue;
    }
    const std::u32string compact = compact_characters(text);
    const std::size_t length = compact.size();
    const double duration = std::max(0.0, *end - *start);
    const auto rate_limit = std::max<double>(80, std::floor(duration * 18 + 25));
    const char* reason = nullptr;
    if (compact.empty() || *end <= *start) {
      reason = "empty_or_invalid";
    } else if (contains_replacement(text)) {
      reason = "invalid_unicode";
    } else if (is_non_speech_marker(text)) {
      reason = "non_speech_marker";
    } else if (static_cast<double>(length) > rate_limit) {
      reason = "implausible_character_rate";
    } else if (length >= 24 && has_repeated_token_loop(compact)) {
      reason = "repeated_token_loop";
    } else if (length >= kRepetitionMinimum && compression_ratio(platform::to_utf8(compact)) >= kRepetitionRatio) {
      reason = "repetitive_segment";
    }
    if (reason != nullptr) {
      removed.push_back({{"reason", reason}, {"start", *start}, {"end", *end}, {"text", shown}});
      continue;
    }
    kept.push_back({{"start", *start}, {"end", *end}, {"text", text}});
    joined += text;
  }
  nlohmann::json result = transcript.is_object() ? transcript : nlohmann::json::object();
  result["segments"] = kept;
  result["text"] = joined;
  result["sanitization"] = {
      {"input_segment_count", segments.size()},
      {"kept_segment_count", kept.size()},
      {"removed_segment_count", removed.size()},
      {"removed", removed},
  };
  return result;
}

nlohmann::json transcript_quality(const nlohmann::json& transcript) {
  const auto& segments = segment_list(transcript);
  std::string text = platform::collapse_whitespace(text_of(store::json_member(transcript, "text")));
  if (text.empty()) {
    std::string joined;
    for (const auto& item : segments) {
      if (item.is_object()) joined += text_of(store::json_member(item, "text"));
    }
    text = std::string(platform::strip(joined));
  }
  double speech_seconds = 0;
  for (const auto& item : segments) {
    if (!item.is_object()) continue;
    const auto start = read_number(store::json_member(item, "start"));
    const auto end = read_number(store::json_member(item, "end"));
    if (start && end && *end > *start) speech_seconds += *end - *start;
  }
  const std::u32string compact = compact_characters(text);
  const std::size_t length = compact.size();

  nlohmann::json dominant = nullptr;
  nlohmann::json ratio = nullptr;
  double dominant_share = 0;
  double compression = 0;
  if (length >= kRepetitionMinimum) {
    std::unordered_map<char32_t, std::size_t> counts;
    std::size_t most = 0;
    for (const char32_t c : compact) most = std::max(most, ++counts[c]);
    dominant_share = static_cast<double>(most) / static_cast<double>(length);
    compression = compression_ratio(platform::to_utf8(compact));
    dominant = store::round_to(dominant_share, 3);
    ratio = store::round_to(compression, 3);
  }

  std::vector<std::string> reasons;
  if (segments.empty() || compact.empty()) reasons.emplace_back("no_timed_speech");
  if (contains_replacement(text)) reasons.emplace_back("invalid_unicode");
  if (!compact.empty() && speech_seconds > 0 &&
      static_cast<double>(length) > std::max<double>(140, std::floor(speech_seconds * 18 + 40))) {
    reasons.emplace_back("implausible_character_rate");
  }
  if (length >= kRepetitionMinimum) {
    if (dominant_share >= 0.55) reasons.emplace_back("dominant_character_repetition");
    if (compression >= kRepetitionRatio) reasons.emplace_back("repetitive_transcript");
    if (has_repeated_token_loop(compact)) reasons.emplace_back("repeated_token_loop");
  }
  const bool acceptable = reasons.empty();
  return {
      {"acceptable", acceptable},
      {"status", acceptable ? "pass" : "rejected"},
      {"reasons", reasons},
      {"character_count", length},
      {"speech_seconds", store::round_to(speech_seconds, 3)},
      {"characters_per_speech_second",
       speech_seconds > 0 ? nlohmann::json(store::round_to(static_cast<double>(length) / speech_seconds, 3))
                          : nlohmann::json(nullptr)},
      {"dominant_character_ratio", dominant},
      {"compression_ratio", ratio},
  };
}

}  // namespace corvane::shorts
