#pragma once
// The vertical 1080x1920 render of a short by ffmpeg, in one of three layouts,
// with the subtitles burned in.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr const char* DEFAULT_LAYOUT_MODE = "fit_blur";
inline constexpr std::uintmax_t MIN_RENDERED_VIDEO_BYTES = 1024;

inline constexpr const char* NO_JAPANESE_FONT_MESSAGE =
    "No Japanese-capable font was found for the burned-in subtitles; install fonts-noto-cjk "
    "(or set SHORTS_FONT_DIR to a folder of Japanese fonts).";

// A path as an ffmpeg filter option value, to be put between single quotes in the
// filter graph: escaped for the option parser, then for the graph parser.
std::string ffmpeg_filter_path(const std::filesystem::path& path);
// The file of a Japanese-capable font that fontconfig knows (fc-list), Noto Sans
// CJK JP first; nothing when there is none or fontconfig cannot be asked.
std::optional<std::filesystem::path> japanese_font_file();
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

namespace testing {
// The shortest stretch of the source that gets an ffmpeg run of its own.
void set_render_part_seconds(double seconds);
// The fc-list program the font lookup runs (nothing: the system's).
void set_font_list_program(std::optional<std::string> program);
}  // namespace testing

}  // namespace corvane::shorts
