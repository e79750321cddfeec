#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "corvane/platform/unicode.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/subtitles.h"
#include "corvane/shorts/vertical_render.h"
#include "corvane/store/settings.h"
#include "media_fixture.h"
#include "support/temp_dir.h"

namespace corvane::shorts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;

std::string letters(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>('a' + i % 26);
  return out;
}

std::vector<std::string> dialogue_lines(const fs::path& path) {
  std::vector<std::string> lines;
  const std::string text = read_file(path);
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.rfind("Dialogue: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(SubtitleTextTest, TimesChunksWrappingAndEscapes) {
  const std::vector<std::pair<double, std::string>> times = {
      {3725.456, "1:02:05.46"}, {-1, "0:00:00.00"}, {0.125, "0:00:00.12"}, {0.135, "0:00:00.14"}, {59.999, "0:01:00.00"}};
  for (const auto& [seconds, text] : times) EXPECT_EQ(ass_time(seconds), text) << seconds;

  using Chunks = std::vector<std::string>;
  EXPECT_EQ(caption_chunks(letters(40)), (Chunks{letters(28), letters(40).substr(28)}));
  // A sentence end at index 14 or later wins; a comma before index 14 does not split.
  EXPECT_EQ(caption_chunks("あいうえおかきくけこさしすせそ。たちつてとなにぬねのはひふへほまみむ"),
            (Chunks{"あいうえおかきくけこさしすせそ。", "たちつてとなにぬねのはひふへほまみむ"}));
  EXPECT_EQ(caption_chunks("あいう、えおかきくけこさしすせそたちつてとなにぬねのはひふ"),
            (Chunks{"あいう、えおかきくけこさしすせそたちつてとなにぬねのはひ", "ふ"}));
  EXPECT_EQ(caption_chunks("   "), Chunks{});

  EXPECT_EQ(wrap_caption("あいうえおかきくけこさしすせそたちつてと"), "あいうえおかきくけこさしすせ\\Nそたちつてと");
  EXPECT_EQ(wrap_caption("あいうえおかきくけこさしすせ"), "あいうえおかきくけこさしすせ");
  EXPECT_EQ(ass_escape("{\\b1}強調"), "（\\\u2060b1）強調");
}

// What the streamer typed reaches the file as typed: no ASS escape, no control
// character, and the wrap never parts a backslash from the character after it.
TEST(SubtitleTextTest, TypedTextIsShownAsTyped) {
  const std::string joiner = "\u2060";
  struct Case {
    std::string typed, event;
  };
  const std::vector<Case> cases = {
      {"改行\\Nしない", "改行\\" + joiner + "Nしない"},
      {"空白\\hも", "空白\\" + joiner + "hも"},
      {"小文字\\nも", "小文字\\" + joiner + "nも"},
      {"{\\b1}強調", "（\\" + joiner + "b1）強調"},
      {"鳴る\a音\x7f\xc2\x90です", "鳴る音です"},
      // The 14th character is a backslash: the break comes before it.
      {"あいうえおかきくけこさしす\\Nせそ", "あいうえおかきくけこさしす\\N\\" + joiner + "Nせそ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto chunks = caption_chunks(clean_caption_text(c.typed));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(ass_event_text(chunks[0]), c.event);
  }
}

// A chunk never holds more than 28 characters, whichever mark sits at the limit.
TEST(SubtitleTextTest, ChunksStayWithinTheLimit) {
  const std::string a28 = "ああああああああああああああああああああああああああああ";
  ASSERT_EQ(platform::code_point_length(a28), 28u);
  using Chunks = std::vector<std::string>;
  for (const std::string mark : {"。", "！", "？", "、"}) {
    SCOPED_TRACE(mark);
    const auto chunks = caption_chunks(a28 + mark + "いいいいい");
    for (const auto& chunk : chunks) EXPECT_LE(platform::code_point_length(chunk), 28u) << chunk;
    EXPECT_EQ(chunks.size(), 2u);
    // The mark does not open a chunk of its own.
    EXPECT_EQ(chunks[1].rfind(mark, 0), std::string::npos);
  }
  // A blank just past the limit is trimmed away and still splits there.
  EXPECT_EQ(caption_chunks(a28 + " いいいいい"), (Chunks{a28, "いいいいい"}));
  // A mark within the limit is where the text splits.
  EXPECT_EQ(caption_chunks(a28.substr(0, 20 * 3) + "。" + a28), (Chunks{a28.substr(0, 20 * 3) + "。", a28}));
}

TEST(SubtitleTextTest, WildTimesAndIntervalsStayWithinRange) {
  EXPECT_EQ(ass_time(1e17), "277777777777:46:40.00");
  EXPECT_EQ(ass_time(std::numeric_limits<double>::quiet_NaN()), "0:00:00.00");
  EXPECT_EQ(override_fit_refusal("短い", 1e20), std::nullopt);
  EXPECT_EQ(override_fit_refusal("短い", 1e300), std::nullopt);
  EXPECT_NE(override_fit_refusal(letters(28 * 40), 10), std::nullopt);
}

// Chunking reads the text once: two million characters take well under a second
// (cutting each chunk off a copy of the rest took several).
TEST(SubtitleTextTest, ChunkingIsLinear) {
  const std::string text = letters(2'000'000);
  const auto started = std::chrono::steady_clock::now();
  const auto chunks = caption_chunks(text);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(chunks.size(), (2'000'000u + 27) / 28);
  EXPECT_LT(seconds, 2.0);
}

TEST(SubtitleTextTest, OverrideLinesSpreadOverTheClip) {
  EXPECT_EQ(override_subtitle_segments("一行目\r\n  二行目\t\tです \r\n\n三行目", 10),
            json::parse(R"([{"start": 0.0, "end": 3.333, "text": "一行目"},
                            {"start": 3.333, "end": 6.667, "text": "二行目 です"},
                            {"start": 6.667, "end": 10.0, "text": "三行目"}])"));
  EXPECT_EQ(override_subtitle_segments("短い", 0), json::parse(R"([{"start": 0.0, "end": 0.2, "text": "短い"}])"));
  EXPECT_EQ(override_subtitle_segments(" \n ", 5), json::array());
}

class SubtitleFileTest : public test_media::MediaTest {};

TEST_F(SubtitleFileTest, ChunksShareTheSegmentByLength) {
  const fs::path path = write_ass_subtitles(
      "p1", json::array({{{"start", 0.0}, {"end", 3.0}, {"text", letters(40)}},
                         {{"start", 4.0}, {"text", "{効果}あいうえおかきくけこさしすせそたちつてと"}},
                         {{"start", 5.0}, {"end", 6.0}, {"text", "   "}}}));
  EXPECT_EQ(path, fs::path("data/shorts/subtitles/p1.ass"));
  const std::string text = read_file(path);
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF[Script Info]\nScriptType: v4.00+\nPlayResX: 1080\nPlayResY: 1920\nWrapStyle: 2\n"
                       "ScaledBorderAndShadow: yes\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize,",
                       0),
            0u);
  EXPECT_NE(text.find("\nStyle: Default,Meiryo,72,&H00FFFFFF,&H000000FF,&H00101010,&H80000000,-1,0,0,0,100,100,0,0,1,5,"
                      "1,2,72,72,260,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
                      "Effect, Text\n"),
            std::string::npos);
  EXPECT_EQ(dialogue_lines(path),
            (std::vector<std::string>{
                "Dialogue: 0,0:00:00.00,0:00:02.10,Default,,0,0,0,," + letters(14) + "\\N" + letters(28).substr(14),
                "Dialogue: 0,0:00:02.10,0:00:03.00,Default,,0,0,0,," + letters(40).substr(28),
                "Dialogue: 0,0:00:04.00,0:00:04.20,Default,,0,0,0,,（効果）あいうえおかきくけこ\\Nさしすせそたちつてと",
            }));
  EXPECT_EQ(text.back(), '\n');
}

// A line with more chunks than its time holds at the minimum: every chunk is
// still written, none starts where it ends, and the line keeps its own time.
TEST_F(SubtitleFileTest, NoChunkIsDroppedWhenTheTimeIsShort) {
  const json segments = override_subtitle_segments("前の行\n" + letters(2000) + "\n後の行", 45);
  const fs::path path = write_ass_subtitles("p1", segments);
  const auto lines = dialogue_lines(path);
  ASSERT_EQ(lines.size(), 2u + caption_chunks(letters(2000)).size());
  std::string shown;
  for (const auto& line : lines) {
    const std::string start = line.substr(12, 10);
    const std::string end = line.substr(23, 10);
    EXPECT_LT(start, end) << line;
    std::string text = line.substr(line.find(",,0,0,0,,") + 9);
    if (const auto wrap = text.find("\\N"); wrap != std::string::npos) text.erase(wrap, 2);
    if (text != "前の行" && text != "後の行") shown += text;
  }
  EXPECT_EQ(shown, letters(2000));
  EXPECT_EQ(lines[1].substr(12, 10), "0:00:15.00");
  EXPECT_EQ(lines[lines.size() - 2].substr(23, 10), "0:00:30.00");
  EXPECT_EQ(lines.back().substr(12, 10), "0:00:30.00");
}

// Events as written: start and end of each, in centiseconds.
std::vector<std::pair<long long, long long>> event_times(const fs::path& path) {
  const auto centis = [](const std::string& time) {
    const auto first = time.find(':');
    const long long hours = std::stoll(time.substr(0, first));
    return ((hours * 60 + std::stoll(time.substr(first + 1, 2))) * 60 + std::stoll(time.substr(first + 4, 2))) * 100 +
           std::stoll(time.substr(first + 7, 2));
  };
  std::vector<std::pair<long long, long long>> out;
  for (const auto& line : dialogue_lines(path)) {
    const auto a = line.find(',') + 1;
    const auto b = line.find(',', a) + 1;
    out.emplace_back(centis(line.substr(a, b - a - 1)), centis(line.substr(b, line.find(',', b) - b)));
  }
  return out;
}

// Every event ends after it starts and none reaches past the clip: segments far
// denser than a chunk a centisecond, segments past the end, wild start times.
TEST_F(SubtitleFileTest, EveryEventEndsAfterItStartsWithinTheClip) {
  struct Case {
    const char* name;
    json segments;
    std::size_t events;  // how many are written
  };
  const std::vector<Case> cases = {
      {"200 chunks in 0.15 s", json::array({{{"start", 0.0}, {"end", 0.15}, {"text", letters(28 * 200)}}}), 200},
      {"past the clip", json::array({{{"start", 1.0}, {"end", 2.0}, {"text", "前半"}},
                                     {{"start", 9.9}, {"end", 12.0}, {"text", "終わりにかかる"}},
                                     {{"start", 10.0}, {"end", 11.0}, {"text", "クリップの後"}}}), 2},
      {"a start of 1e17 s", json::array({{{"start", 1e17}, {"end", 1e17 + 1}, {"text", "遠い"}},
                                         {{"start", 0.5}, {"text", "近い"}}}), 1},
      {"300,000 characters in one second",
       json::array({{{"start", 9.0}, {"end", 10.0}, {"text", letters(300'000)}}}), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto times = event_times(write_ass_subtitles("p1", c.segments, 10.0));
    EXPECT_EQ(times.size(), c.events);
    long long last_start = -1;
    for (const auto& [start, end] : times) {
      EXPECT_LT(start, end);
      EXPECT_LE(end, 1000);
      EXPECT_GE(start, 0);
      if (c.segments.size() == 1) {
        EXPECT_GT(start, last_start);  // one segment's chunks follow each other
      }
      last_start = start;
    }
  }
  // Without a known clip length the dense segment still never ends an event before it starts.
  for (const auto& [start, end] : event_times(write_ass_subtitles("p1", cases[0].segments))) EXPECT_LT(start, end);
}

TEST_F(SubtitleFileTest, NoTextAtAllIsBlocked) {
  try {
    write_ass_subtitles("p1", json::array({{{"start", 0}, {"end", 1}, {"text", " "}}, "x"}));
    FAIL();
  } catch (const ShortsBlocked& error) {
    EXPECT_STREQ(error.what(), "No spoken caption text was available for subtitle rendering.");
  }
  EXPECT_FALSE(fs::exists("data/shorts/subtitles/p1.ass"));
}

TEST(RenderFiltersTest, Layouts) {
  EXPECT_EQ(vertical_video_filters("fill_crop", "/d/s.ass"),
            "[0:v]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,ass=filename='/d/s.ass'[v]");
  // The background is blurred at a quarter of the frame and scaled up.
  const std::string blur =
      "[0:v]scale=1080:1920:force_original_aspect_ratio=decrease,split=2[fg2][fg];"
      "[fg]scale=270:480:force_original_aspect_ratio=increase:flags=fast_bilinear,crop=270:480,gblur=sigma=7,"
      "scale=1080:1920:flags=bilinear[bg2];[bg2][fg2]overlay=(W-w)/2:";
  EXPECT_EQ(vertical_video_filters("fit_blur", "s.ass", ":fontsdir='/f'"),
            blur + "(H-h)/2[base];[base]ass=filename='s.ass':fontsdir='/f'[v]");
  EXPECT_EQ(vertical_video_filters("", "s.ass"), vertical_video_filters("fit_blur", "s.ass"));
  EXPECT_EQ(vertical_video_filters("top_focus", "s.ass"), blur + "100[base];[base]ass=filename='s.ass'[v]");
  try {
    vertical_video_filters("square", "s.ass");
    FAIL();
  } catch (const ShortsError& error) {
    EXPECT_STREQ(error.what(), "Unsupported short layout: square");
  }
}

TEST(RenderFiltersTest, PathsAreEscapedForTheOptionAndTheGraphParser) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/s.ass", "/d/s.ass"},
      {"/d/it's: a, b/s.ass", "/d/it\\'\\''s\\: a, b/s.ass"},
      {"/d/a\\b[1];c.ass", "/d/a\\\\b[1];c.ass"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(ffmpeg_filter_path(path), text) << path;
}

class RenderTest : public test_media::MediaTest {
 protected:
  RenderTest() {
    write_file(store_.dir() / "clip.mp4", "media");
    write_file(store_.dir() / "data/shorts/subtitles/p1.ass", "subs");
  }
  fs::path render(const std::string& layout = "fit_blur") {
    return render_vertical_short(db(), "p1", "clip.mp4", "data/shorts/subtitles/p1.ass", layout);
  }
};

TEST_F(RenderTest, RendersThroughATemporaryFile) {
  auto& ffmpeg = install_ffmpeg(2048);
  test::TempDir fonts;
  test::ScopedEnv font_dir("SHORTS_FONT_DIR", fonts.path().string());
  EXPECT_EQ(render(), fs::path("output/shorts/p1.mp4"));
  EXPECT_EQ(fs::file_size("output/shorts/p1.mp4"), 2048u);
  EXPECT_FALSE(fs::exists("output/shorts/p1.rendering.mp4"));
  const auto args = ffmpeg.args();
  const std::string subtitles = ffmpeg_filter_path(fs::absolute("data/shorts/subtitles/p1.ass").lexically_normal());
  EXPECT_EQ(args, (std::vector<std::string>{
                      "-y", "-i", "clip.mp4", "-filter_complex",
                      vertical_video_filters("fit_blur", subtitles, ":fontsdir='" + ffmpeg_filter_path(fonts.path()) + "'"),
                      "-map", "[v]", "-map", "0:a?", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac",
                      "-b:a", "192k", "-af", "loudnorm=I=-16:TP=-1.5:LRA=11", "-ar", "48000", "-r", "30", "-pix_fmt", "yuv420p",
                      "-movflags", "+faststart", "output/shorts/p1.rendering.mp4"}));
}

TEST_F(RenderTest, TheJapaneseFontComesFromFontconfig) {
  test::TempDir fonts;
  for (const char* name : {"sc/NotoSansCJK.ttc", "jp/NotoSansCJK.ttc", "kr/Other.ttf", "ipa/ipag.ttf"}) {
    write_file(fonts.path() / name, "font");
  }
  const auto line = [&](const std::string& file, const std::string& families) {
    return (fonts.path() / file).string() + "\t" + families + "\n";
  };
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {line("sc/NotoSansCJK.ttc", "Noto Sans CJK SC") + line("jp/NotoSansCJK.ttc", "Noto Sans CJK JP,Noto Sans CJK JP Bold") +
           line("kr/Other.ttf", "Other Gothic"),
       "jp"},
      {line("kr/Other.ttf", "Other Gothic") + line("ipa/ipag.ttf", "IPAGothic,IPA Gothic CJK JP"), "ipa"},
      {line("gone/missing.ttf", "Noto Sans CJK JP") + line("kr/Other.ttf", "Other Gothic"), "kr"},
      {"", std::nullopt},
  };
  auto& ffmpeg = install_ffmpeg(2048);
  for (const auto& [listed, folder] : cases) {
    fc_list_.reply(listed);
    if (folder) {
      render();
      EXPECT_NE(ffmpeg.args()[4].find(":fontsdir='" + ffmpeg_filter_path(fonts.path() / *folder) + "'[v]"),
                std::string::npos)
          << listed;
    } else {
      try {
        render();
        ADD_FAILURE() << "rendered without a Japanese font";
      } catch (const ShortsBlocked& error) {
        EXPECT_NE(std::string(error.what()).find("install fonts-noto-cjk"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(fc_list_.args(), (std::vector<std::string>{"--format", "%{file}\t%{family}\n", ":lang=ja"}));
  // No fontconfig at all is the same as no font.
  shorts::testing::set_font_list_program((fonts.path() / "no-fc-list").string());
  EXPECT_THROW(render(), ShortsBlocked);
}

TEST_F(RenderTest, FailedRendersKeepTheEarlierOutput) {
  try {
    render();
    FAIL();
  } catch (const ShortsBlocked& error) {
    EXPECT_STREQ(error.what(), "FFmpeg is unavailable; the vertical video was not fabricated.");
  }
  EXPECT_EQ(open_missing("shorts_ffmpeg"), 1);

  write_file(store_.dir() / "output/shorts/p1.mp4", "earlier render");
  auto& ffmpeg = install_ffmpeg(1023);
  try {
    render();
    FAIL();
  } catch (const ShortsBlocked& error) {
    EXPECT_STREQ(error.what(), "FFmpeg did not create a valid short video file.");
  }
  ffmpeg.reply("", 1, "Error initializing filter 'ass'");
  try {
    render("top_focus");
    FAIL();
  } catch (const ShortsBlocked&) {
    FAIL() << "a failing render is an error, not a block";
  } catch (const ShortsError& error) {
    EXPECT_STREQ(error.what(), "FFmpeg vertical short render failed: Error initializing filter 'ass'");
  }
  EXPECT_THROW(render("square"), ShortsError);
  EXPECT_FALSE(fs::exists("output/shorts/p1.rendering.mp4"));
  EXPECT_EQ(read_file(store_.dir() / "output/shorts/p1.mp4"), "earlier render");
}

}  // namespace
}  // namespace corvane::shorts
