#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::shorts {

bool has_reaction_word(std::string_view text);
bool is_generic_outro(std::string_view text);
bool is_generic_greeting(std::string_view text);
bool is_pure_reaction(std::string_view text);

// Chat that says nothing: greetings, repeated characters or units, mostly symbols.
bool is_chat_title_noise(std::string_view text);

// "「message」で反応が集中" from the best chat text of a peak, else a timed fallback.
std::string chat_peak_title(const std::vector<std::string>& texts, double centre_seconds);
std::string chat_peak_title_message(std::string_view title);

// Up to `limit` messages of a " / "-joined preview worth quoting, best first.
std::vector<std::string> summary_context_messages(std::string_view text, int limit = 3);

}  // namespace corvane::shorts
