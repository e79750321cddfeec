#include "corvane/shorts/vertical_render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/platform/process.h"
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


constexpr const char* kRenderLabel = "FFmpeg vertical short render";
constexpr int kFrameRate = 30;
constexpr int kMaxRenderParts = 4;
std::atomic<double> render_part_seconds{8};

std::vector<std::string> video_encoding() {
  return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20"};
}
std::vector<std::string> audio_encoding() {
  return {"-c:a", "aac", "-b:a", "192k", "-af", "loudnorm=I=-16:TP=-1.5:LRA=11", "-ar", "48000"};
}
std::vector<std::string> frame_format() { return {"-r", "30", "-pix_fmt", "yuv420p"}; }

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

// The whole render in one ffmpeg run, for a source whose length is not known.
std::vector<std::string> single_render_command(const fs::path& ffmpeg, const fs::path& source,
                                               const std::string& filters, const fs::path& target) {
  std::vector<std::string> args = {ffmpeg.string(), "-y", "-i", source.string(), "-filter_complex", filters,
                                   "-map", "[v]", "-map", "0:a?"};
  append(args, video_encoding());
  append(args, audio_encoding());
  append(args, frame_format());
  append(args, {"-movflags", "+faststart", target.string()});
  return args;
}

struct SourceInfo {
  double duration = 0;
  bool has_audio = false;
};

// Length and audio of the source, from the ffprobe beside ffmpeg; nothing when
// there is none or it cannot tell (the render then runs in one piece, and ffmpeg
// reports what is wrong with the file).
std::optional<SourceInfo> probe_source(const fs::path& ffmpeg, const fs::path& source) {
  try {
    const auto probe = probe_media(ffmpeg, source);
    if (!probe || !probe->duration) return std::nullopt;
    return SourceInfo{*probe->duration, probe->has_audio};
  } catch (const UnreadableMediaError&) {
    return std::nullopt;
  }
}

// The graph for the part that starts `start` seconds into the source: the input's
// clock starts at 0 there, so the subtitles see the source's time, and the part's
// frames go out counted from 0 again.
std::string part_filters(const std::string& filters, const std::string& start) {
  if (start == "0.000000") return filters;
  std::string graph = filters;
  graph.replace(0, std::string_view("[0:v]").size(), "[0:v]setpts=PTS+" + start + "/TB,");
  graph.replace(graph.size() - std::string_view("[v]").size(), std::string::npos, ",setpts=PTS-" + start + "/TB[v]");
  return graph;
}

void write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw ShortsError("Render part list could not be written: " + path.string());
}

std::string concat_entry(const fs::path& path) {
  std::string out = "file '";
  for (const char c : path.filename().string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'\n";
}

// Stretches of the source are rendered side by side, each by its own ffmpeg, with
// the sound's loudness treatment beside them on the whole clip; the parts are then
// joined and the sound added without encoding again. One ffmpeg run filters on one
// thread, which made the run slower than real time.
void render_in_parts(const fs::path& ffmpeg, const fs::path& source, const SourceInfo& info,
                     const std::string& filters, const fs::path& target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kRenderTimeoutSeconds);
  const long long frames = std::max(1LL, std::llround(info.duration * kFrameRate));
  const int wanted = std::clamp(static_cast<int>(info.duration / std::max(0.5, render_part_seconds.load())), 1,
                                kMaxRenderParts);
  const long long per_part = (frames + wanted - 1) / wanted;
  const int parts = static_cast<int>((frames + per_part - 1) / per_part);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string threads = std::to_string(std::max(2u, cores / static_cast<unsigned>(parts) + 1));

  const std::string base = target.stem().string();  // <id>.rendering
  std::vector<fs::path> files;
  const auto temporary = [&](const std::string& suffix) {
    files.push_back(target.parent_path() / (base + suffix));
    return files.back();
  };
  std::vector<std::vector<std::string>> commands;
  std::string list;
  for (int i = 0; i < parts; ++i) {
    const std::string start = fmt::format("{:.6f}", static_cast<double>(i * per_part) / kFrameRate);
    const fs::path part = temporary(fmt::format(".part{}.mp4", i));
    std::vector<std::string> args = {ffmpeg.string(), "-y", "-ss", start};
    if (i + 1 < parts) append(args, {"-t", fmt::format("{:.6f}", static_cast<double>(per_part) / kFrameRate)});
    append(args, {"-i", source.string(), "-filter_complex", part_filters(filters, start), "-map", "[v]", "-an"});
    append(args, video_encoding());
    append(args, {"-threads", threads});
    append(args, frame_format());
    args.push_back(part.string());
    commands.push_back(std::move(args));
    list += concat_entry(part);
  }
  std::optional<fs::path> audio;
  if (info.has_audio) {
    audio = temporary(".audio.m4a");
    std::vector<std::string> args = {ffmpeg.string(), "-y", "-i", source.string(), "-vn"};
    append(args, audio_encoding());
    args.push_back(audio->string());
    commands.push_back(std::move(args));
  }
  const fs::path list_file = temporary(".parts.txt");
  const auto remove_temporaries = [&] {
    std::error_code ec;
    for (const auto& file : files) fs::remove(file, ec);
  };
  try {
    write_text_file(list_file, list);
    std::vector<std::future<CommandResult>> runs;
    for (const auto& args : commands) {
      // Each stretch runs on a thread of its own; whoever watches this thread's
      // tools watches these too.
      runs.push_back(std::async(std::launch::async, [&args, watch = platform::StartedProgramWatch::current()] {
        platform::StartedProgramWatch here(watch);
        return run_command(args, kRenderTimeoutSeconds, kRenderLabel);
      }));
    }
    std::exception_ptr failure;
    for (auto& run : runs) {
      try {
        run.get();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    std::vector<std::string> mux = {ffmpeg.string(), "-y", "-f", "concat", "-safe", "0", "-i", list_file.string()};
    if (audio) append(mux, {"-i", audio->string()});
    append(mux, {"-map", "0:v"});
    if (audio) append(mux, {"-map", "1:a"});
    append(mux, {"-c", "copy", "-movflags", "+faststart", target.string()});
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    run_command(mux, std::max(60.0, left), kRenderLabel);
  } catch (...) {
    remove_temporaries();
    throw;
  }
  remove_temporaries();
}

}  // namespace

namespace testing {
void set_render_part_seconds(double seconds) { render_part_seconds = seconds; }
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
  // The background is the fitted picture blurred at a quarter of the frame and
  // scaled up: the same look as blurring the full frame (sigma 28 there is 7 here)
  // at a small part of the cost.
  return "[0:v]scale=1080:1920:force_original_aspect_ratio=decrease,split=2[fg2][fg];"
         "[fg]scale=270:480:force_original_aspect_ratio=increase:flags=fast_bilinear,crop=270:480,gblur=sigma=7,"
         "scale=1080:1920:flags=bilinear[bg2];[bg2][fg2]overlay=(W-w)/2:" +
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
    if (const auto source = probe_source(*ffmpeg, source_path)) {
      render_in_parts(*ffmpeg, source_path, *source, filters, temporary);
    } else {
      run_command(single_render_command(*ffmpeg, source_path, filters, temporary), kRenderTimeoutSeconds, kRenderLabel);
    }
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
