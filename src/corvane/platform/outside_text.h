#pragma once
// Error texts built from what an outside service or program answered (an HTML
// error page, a tool's standard error). Such an answer can be megabytes long and
// spread over many lines; the message shown on a terminal line and the copy kept
// in the store are both bounded by these helpers.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::platform {

inline constexpr std::size_t MAX_ERROR_TEXT_CHARS = 2000;

// The text (repaired UTF-8) cut to at most `max_chars` characters, the cut marked
// by its end " … [cut: N more characters]" (the marker counts in the limit).
// Texts that fit are returned unchanged.
std::string cut_error_text(std::string_view text, std::size_t max_chars = MAX_ERROR_TEXT_CHARS);

// As cut_error_text, after collapsing every run of white space (line ends too) into
// one blank: a message that stays one terminal line.
std::string outside_error_text(std::string_view text, std::size_t max_chars = MAX_ERROR_TEXT_CHARS);
// Our own lead-in ("Twitch API HTTP 500: ") kept as written, then the outside text
// collapsed to one line; the whole cut as cut_error_text.
std::string outside_error_text(std::string_view lead, std::string_view text,
                               std::size_t max_chars = MAX_ERROR_TEXT_CHARS);

}  // namespace corvane::platform
