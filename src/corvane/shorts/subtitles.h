#pragma once
// Burned-in subtitles: the transcript's segments cut into short chunks, timed in
// proportion to their length and written as an ASS file for a 1080x1920 frame.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::shorts {

inline constexpr std::size_t CAPTION_CHUNK_CHARACTERS = 28;
inline constexpr std::size_t CAPTION_WRAP_CHARACTERS = 14;

std::string clean_caption_text(std::string_view text);
std::vector<std::string> caption_chunks(std::string_view text, std::size_t max_characters = CAPTION_CHUNK_CHARACTERS);
// Where a text longer than `width` characters breaks: after `width` of them, or
// one earlier when that would part a typed backslash from what follows it.
// text.size() for a text that fits.
std::size_t caption_wrap_point(std::string_view text, std::size_t width = CAPTION_WRAP_CHARACTERS);
// The text with one ASS hard line break at its wrap point.
std::string wrap_caption(std::string_view text, std::size_t width = CAPTION_WRAP_CHARACTERS);
// Text as the viewer should read it: braces become full-width, a backslash never
// starts an ASS escape, control characters are dropped.
std::string ass_escape(std::string_view text);
// One chunk as an event's text: wrapped, each line escaped.
std::string ass_event_text(std::string_view chunk, std::size_t width = CAPTION_WRAP_CHARACTERS);
// H:MM:SS.CC, centiseconds rounded half to even, never below zero.
std::string ass_time(double seconds);

// data/shorts/subtitles/<project id>.ass (relative to the working folder).
std::filesystem::path subtitle_path(std::string_view project_id);
// Writes the subtitle file and returns its path. Every event ends after it
// starts; with the clip's length known, no event reaches past its end. Throws
// ShortsBlocked when no segment has any text.
std::filesystem::path write_ass_subtitles(std::string_view project_id, const nlohmann::json& segments,
                                          std::optional<double> clip_seconds = std::nullopt);

// The operator's own subtitle text, one line per subtitle, spread evenly over the clip.
nlohmann::json override_subtitle_segments(std::string_view text, double duration_seconds);
// Why the override cannot be shown over an interval of this length (a line that
// needs more subtitles than its share of the interval holds at the minimum
// chunk time), saying how much fits; nothing when it fits.
std::optional<std::string> override_fit_refusal(std::string_view text, double duration_seconds);

}  // namespace corvane::shorts
