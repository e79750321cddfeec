#pragma once
// The transcript sanitizer (drops implausible segments) and the quality gate
// (rejects a transcript that looks like a speech model's hallucination).
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::shorts {

// The text with every character removed that is not a letter, a number or "_".
std::u32string compact_characters(std::string_view text);
// UTF-8 length of the text divided by the length of its zlib stream (level 6).
double compression_ratio(std::string_view text);
// Whether a unit of 1 to 4 characters is followed directly by 8 more copies.
bool has_repeated_token_loop(const std::u32string& text);

// A copy of the transcript with only plausible segments, the text rebuilt from
// them and a `sanitization` record.
nlohmann::json sanitize_transcript(const nlohmann::json& transcript);
// The transcript quality record.
nlohmann::json transcript_quality(const nlohmann::json& transcript);

}  // namespace corvane::shorts
