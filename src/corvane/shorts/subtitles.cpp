#include "corvane/shorts/subtitles.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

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

// Calls `use` with each character of the text: its bytes (an ill-formed sequence
// as it stands) and its code point.
template <typename F>
void each_character(std::string_view text, F&& use) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const char32_t cp = platform::decode_utf8(text, at);
    use(text.substr(from, at - from), cp);
  }
}

// C0 and C1 controls and DEL.
bool is_control_character(char32_t cp) { return platform::general_category(cp) == "Cc"; }

// Subtitle times are whole centiseconds. No clip comes near the cap, which keeps
// the count of a wild value within a whole number.
constexpr double kLongestSeconds = 1e15;

long long to_centiseconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  return static_cast<long long>(std::nearbyint(std::min(seconds, kLongestSeconds) * 100));
}

std::string format_centiseconds(long long total) {
  const long long whole = total / 100;
  return fmt::format("{}:{:02}:{:02}.{:02}", whole / 3600, (whole / 60) % 60, whole % 60, total % 100);
}

const char* const kScriptInfo[] = {
    "[Script Info]", "ScriptType: v4.00+", "PlayResX: 1080", "PlayResY: 1920", "WrapStyle: 2",
    "ScaledBorderAndShadow: yes", "",
};

}  // namespace

std::string clean_caption_text(std::string_view text) {
  // Control characters other than white space are nothing a viewer can read.
  std::string visible;
  visible.reserve(text.size());
  each_character(text, [&visible](std::string_view character, char32_t cp) {
    if (!is_control_character(cp) || platform::is_space(cp)) visible.append(character);
  });
  return platform::collapse_whitespace(visible);
}

std::vector<std::string> caption_chunks(std::string_view text, std::size_t max_characters) {
  static const char32_t kPunctuation[] = {U'。', U'！', U'？', U'、'};
  const std::size_t limit = std::max<std::size_t>(1, max_characters);
  std::vector<std::string> chunks;
  const std::u32string all = platform::to_code_points(text);
  const std::u32string_view whole(all);
  // The rest is whole[begin, end), trimmed; each step cuts from its front, so the
  // text is read once.
  std::size_t begin = 0;
  std::size_t end = whole.size();
  const auto skip_spaces = [&] {
    while (begin < end && platform::is_space(whole[begin])) ++begin;
  };
  while (end > begin && platform::is_space(whole[end - 1])) --end;
  skip_spaces();
  const auto push = [&](std::size_t from, std::size_t to) {
    while (to > from && platform::is_space(whole[to - 1])) --to;
    if (to > from) chunks.push_back(platform::to_utf8(whole.substr(from, to - from)));
  };
  while (end - begin > limit) {
    // A punctuation mark must fit within the limit itself; a blank may be the
    // character just past it, since it is trimmed away.
    const std::u32string_view window = whole.substr(begin, limit);
    std::size_t split = 0;
    for (const char32_t marker : kPunctuation) {
      const auto index = window.rfind(marker);
      if (index != std::u32string_view::npos && index >= limit / 2) {
        split = index + 1;
        break;
      }
    }
    if (split == 0) {
      const auto index = whole.substr(begin, limit + 1).rfind(U' ');
      if (index != std::u32string_view::npos && index >= limit / 2) split = index + 1;
    }
    if (split == 0) {
      split = limit;
      // Rather than a chunk that starts with its closing mark, the character
      // before the mark moves on with it.
      for (const char32_t marker : kPunctuation) {
        if (whole[begin + limit] == marker && limit > 1) split = limit - 1;
      }
    }
    push(begin, begin + split);
    begin += split;
    skip_spaces();
  }
  push(begin, end);
  return chunks;
}

std::size_t caption_wrap_point(std::string_view text, std::size_t width) {
  if (width == 0 || platform::code_point_length(text) <= width) return text.size();
  std::size_t cut = platform::byte_offset_of_code_point(text, width);
  // A typed backslash stays with the character after it.
  if (cut > 0 && text[cut - 1] == '\\' && width > 1) cut = platform::byte_offset_of_code_point(text, width - 1);
  return cut;
}

std::string wrap_caption(std::string_view text, std::size_t width) {
  const std::size_t cut = caption_wrap_point(text, width);
  if (cut >= text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "\\N" + std::string(text.substr(cut));
}

std::string ass_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_character(text, [&out](std::string_view character, char32_t cp) {
    if (cp == U'{') {
      out += "（";
    } else if (cp == U'}') {
      out += "）";
    } else if (cp == U'\\') {
      // A word joiner after it, so that a typed \N, \n or \h is shown as typed
      // rather than read as a line break or a hard space.
      out += "\\\u2060";
    } else if (!is_control_character(cp)) {
      out += character;
    }
  });
  return out;
}

std::string ass_event_text(std::string_view chunk, std::size_t width) {
  const std::size_t cut = caption_wrap_point(chunk, width);
  if (cut >= chunk.size()) return ass_escape(chunk);
  return ass_escape(chunk.substr(0, cut)) + "\\N" + ass_escape(chunk.substr(cut));
}

std::string ass_time(double seconds) { return format_centiseconds(to_centiseconds(seconds)); }

fs::path subtitle_path(std::string_view project_id) {
  check_file_id(project_id);
  std::string name(project_id);
  name += ".ass";
  return fs::path("data") / "shorts" / "subtitles" / name;
}

fs::path write_ass_subtitles(std::string_view project_id, const nlohmann::json& segments,
                             std::optional<double> clip_seconds) {
  const fs::path path = subtitle_path(project_id);
  const long long clip_end =
      clip_seconds ? to_centiseconds(*clip_seconds) : std::numeric_limits<long long>::max();
  std::vector<std::string> events;
  if (segments.is_array()) {
    for (const auto& segment : segments) {
      if (!segment.is_object()) continue;
      double start = number_of(store::json_member(segment, "start")).value_or(0);
      if (!std::isfinite(start) || start < 0) start = 0;
      double end = number_of(store::json_member(segment, "end")).value_or(start + kMinimumSpan);
      if (!std::isfinite(end)) end = start + kMinimumSpan;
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
      long long shown_from = to_centiseconds(start);
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Nothing is shown past the end of the clip.
        if (shown_from >= clip_end) break;
        const double weight = static_cast<double>(std::max<std::size_t>(1, platform::code_point_length(chunks[i])));
        const double share = duration * weight / total;
        const double after = static_cast<double>(chunks.size() - i - 1) * least;
        const double chunk_end =
            i + 1 < chunks.size() ? std::min(end - after, cursor + std::max(kMinimumChunkSeconds, share)) : end;
        // Written in centiseconds, each event ends after it starts: chunks packed
        // tighter than that run on past the segment's end.
        const long long shown_to = std::min(std::max(to_centiseconds(chunk_end), shown_from + 1), clip_end);
        events.push_back("Dialogue: 0," + format_centiseconds(shown_from) + "," + format_centiseconds(shown_to) +
                         ",Default,,0,0,0,," + ass_event_text(chunks[i]));
        cursor = std::max(chunk_end, static_cast<double>(shown_to) / 100);
        shown_from = shown_to;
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
  // Kept as a real number: a huge interval holds more than any count can.
  const double room = std::floor(per_line / kMinimumChunkSeconds + 1e-9);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t needed = caption_chunks(clean_caption_text(segments[i]["text"].get<std::string>())).size();
    if (static_cast<double>(needed) <= room) continue;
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
