#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::shorts {

// A stored alignment with another version was computed by older term rules.
inline constexpr int TRANSCRIPT_ALIGNMENT_VERSION = 2;

// Japanese character n-grams (3 to 6 characters, katakana read as hiragana) and
// ASCII terms of at least 3 characters, after NFKC and case folding.
std::set<std::string> alignment_terms(std::string_view text);

// {status, score, shared_terms, version}: "supported", "unverified" or "unobserved".
nlohmann::json transcript_chat_alignment(std::string_view transcript_text,
                                         std::string_view reference_text);

bool transcript_alignment_is_current(const nlohmann::json& value);

// The segments' texts, white space collapsed, non-empty ones joined by one blank.
std::string speech_transcript_text(const nlohmann::json& transcript);

// The candidate's Twitch clip id from the candidate or its evidence, else null.
nlohmann::json existing_candidate_clip_id(const nlohmann::json& candidate,
                                          const nlohmann::json& evidence);

}  // namespace corvane::shorts
