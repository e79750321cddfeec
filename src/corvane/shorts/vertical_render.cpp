#include "corvane/shorts/vertical_render.h"

#include <cstdlib>
#include <system_error>

#include "corvane/shorts/errors.h"
#include "corvane/shorts/media_tools.h"

namespace corvane::shorts {

namespace fs = std::filesystem;

namespace {

constexpr double kRenderTimeoutSeconds = 900;

std::string windows_fonts_folder() {
  const char* windir = std::getenv("WINDIR");
  const std::string base = windir != nullptr && *windir != '\0' ? windir : "C:\\Windows";
  return base + "\\Fonts";
}

}  // namespace

std::string ffmpeg_filter_path(const fs::path& path) {
  std::string out;
  for (const char c : path.string()) {
    if (c == '\\') {
      out += '/';
    } else if (c == ':' || c == '\'') {
      out += '\\';
      out += c;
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
  const std::string font_dir = setting_env_first(db, "SHORTS_FONT_DIR").value_or(windows_fonts_folder());
  std::error_code ec;
  if (fs::is_directory(font_dir, ec)) {
    font_option = ":fontsdir='" + ffmpeg_filter_path(fs::absolute(font_dir).lexically_normal()) + "'";
  }
  const std::string filters = vertical_video_filters(layout_mode, subtitles, font_option);

  std::string temporary_name(project_id);
  temporary_name += ".rendering.mp4";
  const fs::path temporary = output.parent_path() / temporary_name;
  try {
    run_command({ffmpeg->string(), "-y", "-i", source_path.string(), "-filter_complex", filters, "-map", "[v]", "-map",
                 "0:a?", "-c:v", "libx264", "-preset", "medium", "-crf", "20", "-c:a", "aac", "-b:a", "192k", "-af",
                 "loudnorm=I=-16:TP=-1.5:LRA=11", "-r", "30", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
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
