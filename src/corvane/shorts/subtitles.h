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
std::string wrap_caption(std::string_view text, std::size_t width = CAPTION_WRAP_CHARACTERS);
std::string ass_escape(std::string_view text);
// H:MM:SS.CC, centiseconds rounded half to even, never below zero.
std::string ass_time(double seconds);

// data/shorts/subtitles/<project id>.ass (relative to the working folder).
std::filesystem::path subtitle_path(std::string_view project_id);
// Writes the subtitle file and returns its path. Throws ShortsBlocked when no
// segment has any text.
std::filesystem::path write_ass_subtitles(std::string_view project_id, const nlohmann::json& segments);

// The operator's own subtitle text, one line per subtitle, spread evenly over the clip.
nlohmann::json override_subtitle_segments(std::string_view text, double duration_seconds);
// Why the override cannot be shown over an interval of this length (a line that
// needs more subtitles than its share of the interval holds at the minimum
// chunk time), saying how much fits; nothing when it fits.
std::optional<std::string> override_fit_refusal(std::string_view text, double duration_seconds);

}  // namespace corvane::shorts
