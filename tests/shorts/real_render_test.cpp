// Real renders: ffmpeg turns a small generated clip into the vertical short, in a
// data folder whose path holds a quote, a colon and a comma.
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/shorts/subtitles.h"
#include "corvane/shorts/vertical_render.h"
#include "media_fixture.h"
#include "support/run_program.h"

namespace corvane::shorts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kClipSeconds = 2.0;

void run_tool(const std::string& program, const std::vector<std::string>& args) {
  const auto result = test::run_program(program, args);
  ASSERT_EQ(result.exit_code, 0) << program << ": " << result.err;
}

json probe(const fs::path& video) {
  const auto result = test::run_program(
      "/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                           "stream=codec_type,codec_name,width,height,pix_fmt,sample_rate:format=duration", "-of", "json",
                           video.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return json::parse(result.out, nullptr, false);
}

// Pixels near white in the subtitle band (bottom margin 260 of 1920) of the frame at `seconds`.
std::size_t bright_band_pixels(const fs::path& video, double seconds) {
  const fs::path band = "band.gray";
  run_tool("/usr/bin/ffmpeg", {"-v", "error", "-y", "-ss", std::to_string(seconds), "-i", video.string(), "-frames:v",
                               "1", "-vf", "crop=1080:400:0:1320,format=gray", "-f", "rawvideo", band.string()});
  const std::string bytes = test::read_file(band);
  EXPECT_EQ(bytes.size(), 1080u * 400u);
  return static_cast<std::size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) > 200; }));
}

class RealRenderTest : public test_media::MediaTest {
 protected:
  RealRenderTest() {
    shorts::testing::set_font_list_program(std::nullopt);
    fs::create_directories(folder_);
    cwd_here_.emplace(folder_);
    // A dark clip with sound, so only the subtitles can light up the band.
    run_tool("/usr/bin/ffmpeg",
             {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x203040:size=640x360:rate=30:d=2", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=44100:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
              "-shortest", "clip.mp4"});
  }

  fs::path folder_ = store_.dir() / "it's: a, folder";
  std::optional<test::ScopedCwd> cwd_here_;
  test::ScopedEnv ffmpeg_real_{"FFMPEG_PATH", "/usr/bin/ffmpeg"};
};

TEST_F(RealRenderTest, RendersTheVerticalShortWithBurnedInSubtitles) {
  const fs::path subtitles = write_ass_subtitles(
      "p1", json::array({{{"start", 0.0}, {"end", 0.8}, {"text", "今日は字幕のテストです"}},
                         {{"start", 1.2}, {"end", 2.0}, {"text", "後半の字幕です"}}}));
  // Rendered in one run, and in two stretches side by side.
  for (const auto& [layout, part_seconds] : std::vector<std::pair<std::string, double>>{{"fit_blur", 1}, {"fill_crop", 8}}) {
    SCOPED_TRACE(layout);
    shorts::testing::set_render_part_seconds(part_seconds);
    const fs::path output = render_vertical_short(db(), "p1", "clip.mp4", subtitles, layout);
    shorts::testing::set_render_part_seconds(8);
    ASSERT_TRUE(fs::is_regular_file(output));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(output.parent_path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"p1.mp4"}) << "no part or temporary file stays";
    const json info = probe(output);
    json video, audio;
    for (const auto& stream : info["streams"]) (stream["codec_type"] == "video" ? video : audio) = stream;
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], 1080);
    EXPECT_EQ(video["height"], 1920);
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), kClipSeconds, 0.1);
    // Glyphs while a subtitle shows (in either stretch), none between them.
    EXPECT_GT(bright_band_pixels(output, 0.4), 2000u);
    EXPECT_LT(bright_band_pixels(output, 1.0), 20u);
    EXPECT_GT(bright_band_pixels(output, 1.6), 2000u);
  }
}

// The rows of a 1080x1920 frame, with the subtitle file burned in by ffmpeg's
// subtitle renderer, that hold glyph pixels: first and last.
std::pair<int, int> lit_rows(const fs::path& subtitles) {
  const fs::path frame = "frame.gray";
  run_tool("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:size=1080x1920:rate=30:d=1",
                               "-vf", "ass=filename=" + subtitles.string() + ",format=gray", "-frames:v", "1", "-f",
                               "rawvideo", frame.string()});
  const std::string bytes = test::read_file(frame);
  EXPECT_EQ(bytes.size(), 1080u * 1920u);
  int first = -1, last = -1;
  for (int row = 0; row < 1920 && static_cast<std::size_t>(row + 1) * 1080 <= bytes.size(); ++row) {
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(row) * 1080;
    if (std::any_of(begin, begin + 1080, [](char c) { return static_cast<unsigned char>(c) > 200; })) {
      if (first < 0) first = row;
      last = row;
    }
  }
  return {first, last};
}

// A typed "\N" is text on the screen, not a second line.
TEST_F(RealRenderTest, TypedEscapesAreShownAsText) {
  const auto one_line = lit_rows(write_ass_subtitles("plain", json::array({{{"start", 0.0}, {"end", 1.0}, {"text", "ABCDEFGH"}}})));
  const auto typed = lit_rows(write_ass_subtitles("typed", json::array({{{"start", 0.0}, {"end", 1.0}, {"text", "ABCD\\NEFGH"}}})));
  ASSERT_GE(one_line.first, 0);
  ASSERT_GE(typed.first, 0);
  const int line_height = one_line.second - one_line.first;
  EXPECT_LT(typed.second - typed.first, line_height + 20) << "one line, as typed";
}

}  // namespace
}  // namespace corvane::shorts
