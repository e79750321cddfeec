#include "corvane/shorts/subtitles.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/media_tools.h"
#include "corvane/store/values.h"

namespace corvane::shorts {

namespace fs = std::filesystem;

namespace {

constexpr double kMinimumSpan = 0.2;
constexpr double kMinimumChunkSeconds = 0.35;

std::optional<double> number_of(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::u32string trimmed(std::u32string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && platform::is_space(text[start])) ++start;
  while (end > start && platform::is_space(text[end - 1])) --end;
  return std::u32string(text.substr(start, end - start));
}

const char* const kScriptInfo[] = {
    "[Script Info]", "ScriptType: v4.00+", "PlayResX: 1080", "PlayResY: 1920", "WrapStyle: 2",
    "ScaledBorderAndShadow: yes", "",
};

}  // namespace

std::string clean_caption_text(std::string_view text) { return platform::collapse_whitespace(text); }

std::vector<std::string> caption_chunks(std::string_view text, std::size_t max_characters) {
  static const char32_t kMarkers[] = {U'。', U'！', U'？', U'、', U' '};
  std::vector<std::string> chunks;
  std::u32string rest = trimmed(platform::to_code_points(text));
  const auto push = [&](std::u32string_view chunk) {
    const std::u32string clean = trimmed(chunk);
    if (!clean.empty()) chunks.push_back(platform::to_utf8(clean));
  };
  while (rest.size() > max_characters) {
    const std::u32string_view window = std::u32string_view(rest).substr(0, max_characters + 1);
    std::size_t split = max_characters;
    for (const char32_t marker : kMarkers) {
      const auto index = window.rfind(marker);
      if (index != std::u32string_view::npos && index >= max_characters / 2) {
        split = index + 1;
        break;
      }
    }
    push(std::u32string_view(rest).substr(0, split));
    rest = trimmed(std::u32string_view(rest).substr(split));
  }
  push(rest);
  return chunks;
}

std::string wrap_caption(std::string_view text, std::size_t width) {
  if (platform::code_point_length(text) <= width) return std::string(text);
  const std::size_t cut = platform::byte_offset_of_code_point(text, width);
  return std::string(text.substr(0, cut)) + "\\N" + std::string(text.substr(cut));
}

std::string ass_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '{') {
      out += "（";
    } else if (c == '}') {
      out += "）";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ass_time(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto total = static_cast<long long>(std::nearbyint(seconds * 100));
  const long long centiseconds = total % 100;
  const long long whole = total / 100;
  return fmt::format("{}:{:02}:{:02}.{:02}", whole / 3600, (whole / 60) % 60, whole % 60, centiseconds);
}

fs::path subtitle_path(std::string_view project_id) {
  check_file_id(project_id);
  std::string name(project_id);
  name += ".ass";
  return fs::path("data") / "shorts" / "subtitles" / name;
}

fs::path write_ass_subtitles(std::string_view project_id, const nlohmann::json& segments) {
  const fs::path path = subtitle_path(project_id);
  std::vector<std::string> events;
  if (segments.is_array()) {
    for (const auto& segment : segments) {
      if (!segment.is_object()) continue;
      const double start = number_of(store::json_member(segment, "start")).value_or(0);
      double end = number_of(store::json_member(segment, "end")).value_or(start + kMinimumSpan);
      end = std::max(end, start + kMinimumSpan);
      const auto& text_value = store::json_member(segment, "text");
      const std::string text = clean_caption_text(text_value.is_string() ? text_value.get<std::string>() : "");
      const auto chunks = caption_chunks(text);
      if (chunks.empty()) continue;
      const double duration = std::max(kMinimumSpan, end - start);
      double total = 0;
      for (const auto& chunk : chunks) total += static_cast<double>(std::max<std::size_t>(1, platform::code_point_length(chunk)));
      // Every chunk keeps a time of its own: the minimum of one is cut to an even
      // share when the segment is too short, and an early chunk never takes the
      // time the chunks after it need.
      const double count = static_cast<double>(chunks.size());
      const double least = std::min(kMinimumChunkSeconds, duration / count);
      double cursor = start;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const double weight = static_cast<double>(std::max<std::size_t>(1, platform::code_point_length(chunks[i])));
        const double share = duration * weight / total;
        const double after = static_cast<double>(chunks.size() - i - 1) * least;
        double chunk_end =
            i + 1 < chunks.size() ? std::min(end - after, cursor + std::max(kMinimumChunkSeconds, share)) : end;
        // Written in centiseconds: never an event that starts where it ends.
        if (ass_time(chunk_end) == ass_time(cursor)) chunk_end = cursor + 0.01;
        events.push_back("Dialogue: 0," + ass_time(cursor) + "," + ass_time(chunk_end) + ",Default,,0,0,0,," +
                         ass_escape(wrap_caption(chunks[i])));
        cursor = chunk_end;
      }
    }
  }
  if (events.empty()) throw ShortsBlocked("No spoken caption text was available for subtitle rendering.");

  std::string text = "\xEF\xBB\xBF";
  for (const char* line : kScriptInfo) text += std::string(line) + "\n";
  text +=
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n"
      "Style: Default,Meiryo,72,&H00FFFFFF,&H000000FF,&H00101010,&H80000000,-1,0,0,0,100,100,0,0,1,5,1,2,72,72,260,1\n"
      "\n"
      "[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (const auto& event : events) text += event + "\n";

  fs::create_directories(path.parent_path());
  fs::path partial = path;
  partial += ".tmp";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw ShortsError("Subtitle file could not be written: " + path.string());
  }
  fs::rename(partial, path);
  return path;
}

std::optional<std::string> override_fit_refusal(std::string_view text, double duration_seconds) {
  const nlohmann::json segments = override_subtitle_segments(text, duration_seconds);
  if (segments.empty()) return std::nullopt;
  const double per_line = segments[0]["end"].get<double>() - segments[0]["start"].get<double>();
  const auto room = static_cast<std::size_t>(std::floor(per_line / kMinimumChunkSeconds + 1e-9));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t needed = caption_chunks(clean_caption_text(segments[i]["text"].get<std::string>())).size();
    if (needed <= room) continue;
    return fmt::format(
        "Subtitle override does not fit the selected interval: each of its {} lines is shown for {:.2f} seconds, "
        "room for {} subtitles of up to {} characters at {} seconds each; line {} needs {}. Shorten the text or "
        "split it into more lines.",
        segments.size(), per_line, room, CAPTION_CHUNK_CHARACTERS, kMinimumChunkSeconds, i + 1, needed);
  }
  return std::nullopt;
}

nlohmann::json override_subtitle_segments(std::string_view text, double duration_seconds) {
  std::string normalized;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalized += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalized += text[i];
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    auto end = normalized.find('\n', start);
    if (end == std::string::npos) end = normalized.size();
    std::string line;
    bool in_run = false;
    for (std::size_t i = start; i < end; ++i) {
      const char c = normalized[i];
      if (c == ' ' || c == '\t') {
        if (!in_run) line += ' ';
        in_run = true;
      } else {
        line += c;
        in_run = false;
      }
    }
    const std::string clean(platform::strip(line));
    if (!clean.empty()) lines.push_back(clean);
    start = end + 1;
  }
  nlohmann::json segments = nlohmann::json::array();
  const double duration = std::max(kMinimumSpan, std::isfinite(duration_seconds) ? duration_seconds : 0.0);
  const auto n = static_cast<double>(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double from = static_cast<double>(i) * duration / n;
    const double to = i + 1 == lines.size() ? duration : static_cast<double>(i + 1) * duration / n;
    segments.push_back({{"start", store::round_to(from, 3)}, {"end", store::round_to(to, 3)}, {"text", lines[i]}});
  }
  return segments;
}

}  // namespace corvane::shorts
