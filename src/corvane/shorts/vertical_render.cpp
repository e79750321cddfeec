#include "corvane/shorts/vertical_render.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/media_tools.h"

namespace corvane::shorts {

namespace fs = std::filesystem;

namespace {

constexpr double kRenderTimeoutSeconds = 900;

std::mutex font_list_mutex;
std::optional<std::string> font_list_override;

std::string font_list_program() {
  {
    std::lock_guard lock(font_list_mutex);
    if (font_list_override) return *font_list_override;
  }
  return "/usr/bin/fc-list";
}

// How well a font's family names fit Japanese subtitles: Noto Sans CJK JP first,
// then other Japanese CJK families, then any font that covers Japanese.
int family_rank(std::string_view families) {
  int rank = 2;
  std::size_t start = 0;
  while (start <= families.size()) {
    std::size_t end = families.find(',', start);
    if (end == std::string_view::npos) end = families.size();
    const std::string_view family = platform::strip(families.substr(start, end - start));
    if (family == "Noto Sans CJK JP") return 0;
    if (family.find("CJK JP") != std::string_view::npos) rank = std::min(rank, 1);
    start = end + 1;
  }
  return rank;
}

}  // namespace

namespace testing {
void set_font_list_program(std::optional<std::string> program) {
  std::lock_guard lock(font_list_mutex);
  font_list_override = std::move(program);
}
}  // namespace testing

std::optional<fs::path> japanese_font_file() {
  CommandResult listed;
  try {
    listed = run_command({font_list_program(), "--format", "%{file}\t%{family}\n", ":lang=ja"}, 30,
                         "Font lookup");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::tuple<int, std::string>> fonts;
  std::size_t start = 0;
  const std::string& text = listed.stdout_text;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    const std::string file(line.substr(0, tab));
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    fonts.emplace_back(family_rank(line.substr(tab + 1)), file);
  }
  if (fonts.empty()) return std::nullopt;
  return fs::path(std::get<1>(*std::min_element(fonts.begin(), fonts.end())));
}

std::string ffmpeg_filter_path(const fs::path& path) {
  // Two parsers read the text: the option parser (where "\\", "'" and ":" need a
  // backslash) and, before it, the filter-graph parser, for which the caller wraps
  // the text in single quotes; inside those only "'" is special, and it is written
  // as "'\\''" (close the quotes, an escaped quote, open them again).
  std::string option;
  for (const char c : path.generic_string()) {
    if (c == '\\' || c == ':' || c == '\'') option += '\\';
    option += c;
  }
  std::string out;
  for (const char c : option) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string vertical_video_filters(std::string_view layout_mode, std::string_view subtitle_path_text,
                                   std::string_view font_option) {
  const std::string layout = layout_mode.empty() ? DEFAULT_LAYOUT_MODE : std::string(layout_mode);
  const std::string subtitles = "ass=filename='" + std::string(subtitle_path_text) + "'" + std::string(font_option);
  if (layout == "fill_crop") {
    return "[0:v]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920," + subtitles + "[v]";
  }
  if (layout != "fit_blur" && layout != "top_focus") throw ShortsError("Unsupported short layout: " + layout);
  const std::string position = layout == "fit_blur" ? "(H-h)/2" : "100";
  return "[0:v]split=2[bg][fg];[bg]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,"
         "gblur=sigma=28[bg2];[fg]scale=1080:1920:force_original_aspect_ratio=decrease[fg2];"
         "[bg2][fg2]overlay=(W-w)/2:" +
         position + "[base];[base]" + subtitles + "[v]";
}

fs::path rendered_video_path(std::string_view project_id) {
  check_file_id(project_id);
  std::string name(project_id);
  name += ".mp4";
  return fs::path("output") / "shorts" / name;
}

fs::path render_vertical_short(store::Db& db, std::string_view project_id, const fs::path& source_path,
                               const fs::path& subtitle_path, std::string_view layout_mode) {
  const fs::path output = rendered_video_path(project_id);
  const auto ffmpeg = find_ffmpeg(db);
  if (!ffmpeg) {
    register_ffmpeg_missing(db);
    throw ShortsBlocked("FFmpeg is unavailable; the vertical video was not fabricated.");
  }
  fs::create_directories(output.parent_path());
  const std::string subtitles = ffmpeg_filter_path(fs::absolute(subtitle_path).lexically_normal());

  std::string font_option;
  std::error_code ec;
  if (const auto font_dir = setting_env_first(db, "SHORTS_FONT_DIR")) {
    if (fs::is_directory(*font_dir, ec)) {
      font_option = ":fontsdir='" + ffmpeg_filter_path(fs::absolute(*font_dir).lexically_normal()) + "'";
    }
  } else {
    // This platform has no Windows font folder: the Japanese font comes from
    // fontconfig, and without one the subtitles would render as boxes.
    const auto font = japanese_font_file();
    if (!font) throw ShortsBlocked(NO_JAPANESE_FONT_MESSAGE);
    font_option = ":fontsdir='" + ffmpeg_filter_path(font->parent_path()) + "'";
  }
  const std::string filters = vertical_video_filters(layout_mode, subtitles, font_option);

  std::string temporary_name(project_id);
  temporary_name += ".rendering.mp4";
  const fs::path temporary = output.parent_path() / temporary_name;
  try {
    run_command({ffmpeg->string(), "-y", "-i", source_path.string(), "-filter_complex", filters, "-map", "[v]", "-map",
                 "0:a?", "-c:v", "libx264", "-preset", "medium", "-crf", "20", "-c:a", "aac", "-b:a", "192k", "-af",
                 "loudnorm=I=-16:TP=-1.5:LRA=11", "-ar", "48000", "-r", "30", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                 temporary.string()},
                kRenderTimeoutSeconds, "FFmpeg vertical short render");
  } catch (...) {
    fs::remove(temporary, ec);
    throw;
  }
  if (!fs::is_regular_file(temporary, ec) || fs::file_size(temporary, ec) < MIN_RENDERED_VIDEO_BYTES || ec) {
    fs::remove(temporary, ec);
    throw ShortsBlocked("FFmpeg did not create a valid short video file.");
  }
  fs::rename(temporary, output);
  return output;
}

}  // namespace corvane::shorts
