#pragma once
// The vertical 1080x1920 render of a short by ffmpeg, in one of three layouts,
// with the subtitles burned in.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr const char* DEFAULT_LAYOUT_MODE = "fit_blur";
inline constexpr std::uintmax_t MIN_RENDERED_VIDEO_BYTES = 1024;

// A path as an ffmpeg filter argument: forward slashes, ":" and "'" escaped.
std::string ffmpeg_filter_path(const std::filesystem::path& path);
// Throws ShortsError for a layout other than "fill_crop", "fit_blur" and
// "top_focus" (an empty layout is "fit_blur").
std::string vertical_video_filters(std::string_view layout_mode, std::string_view subtitle_path_text,
                                   std::string_view font_option = "");
// output/shorts/<project id>.mp4 (relative to the working folder).
std::filesystem::path rendered_video_path(std::string_view project_id);
// Renders and returns the output path. An earlier output stays until a render succeeds.
std::filesystem::path render_vertical_short(store::Db& db, std::string_view project_id,
                                            const std::filesystem::path& source_path,
                                            const std::filesystem::path& subtitle_path,
                                            std::string_view layout_mode = DEFAULT_LAYOUT_MODE);

}  // namespace corvane::shorts
