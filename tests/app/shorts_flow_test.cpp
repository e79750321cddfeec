// The README's way from a new store to a posted short, command by command, with
// Twitch and YouTube faked on 127.0.0.1, a stand-in whisper.cpp and real ffmpeg.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/command_fixture.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "support/fake_tool.h"
#include "support/run_program.h"
#include "support/stream_rows.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeAnswer;
using test::ProgramResult;

// Builds one fake world before the test body runs, so the body is only commands and checks. The
// constructor gives the fake server its Twitch and YouTube answers, points the endpoints in
// extra_env at it and sets up a transcriber that writes a fixed transcript. The ids in those
// answers refer to each other: user 42 owns video v1, clip1 was cut from v1, and the download
// entry is for clip1. Change one id and its partners have to follow.
class ShortsFlowTest : public test::CommandTest {
 protected:
  // Made before the constructor body, which needs its folder for reply.json and its path for
  // WHISPER_CPP_PATH.
  test::FakeTool whisper{"whisper-cli"};

  ShortsFlowTest() {
    // One day (86400 seconds) before now. A time relative to the run keeps the broadcast and the
    // clip equally old whenever the test runs; a fixed date would grow older with each day.
    const std::string yesterday = test::utc_plus(store::now_iso(), -86400);
    // Twitch: the device login, then one past broadcast of the own channel with one viewer clip.
    server.set("POST", "/oauth2/device",
               FakeAnswer::json({{"device_code", "device-1"}, {"user_code", "ABCD-EFGH"},
                                 {"verification_uri", "https://www.twitch.tv/activate"}, {"interval", 1},
                                 {"expires_in", 1800}}));
    // The token answer gives scope as a list, as Twitch does. It holds channel:manage:clips, the
    // scope whose readiness the test checks with shorts status right after the login.
    server.set("POST", "/oauth2/token",
               FakeAnswer::json({{"access_token", "access-1"}, {"refresh_token", "refresh-1"},
                                 {"expires_in", 14400}, {"scope", {"channel:manage:clips"}}}));
    // The user_id has to equal the user_id of the video and the broadcaster_id of the clip below,
    // since the flow is about the account's own channel.
    server.set("GET", "/oauth2/validate",
               FakeAnswer::json({{"client_id", "cid"}, {"login", "me"}, {"user_id", "42"},
                                 {"scopes", {"user:read:chat", "channel:manage:clips"}}, {"expires_in", 14000}}));
    // The empty pagination object carries no cursor, so this one video is the whole list. The clip
    // answer below ends the same way.
    server.set("GET", "/helix/videos",
               FakeAnswer::json({{"data", {{{"id", "v1"}, {"stream_id", "s1"}, {"user_id", "42"}, {"user_login", "me"},
                                            {"title", "雑談配信"}, {"url", "https://www.twitch.tv/videos/v1"},
                                            {"created_at", yesterday}, {"duration", "2h0m0s"}, {"type", "archive"},
                                            {"view_count", 50}}}},
                                 {"pagination", json::object()}}));
    // The clip lies inside the broadcast: vod_offset 600 is ten minutes into 2h0m0s, which is 7200
    // seconds. Its duration of 6.0 matches the six seconds of video that the test makes with
    // ffmpeg.
    server.set("GET", "/helix/clips",
               FakeAnswer::json({{"data", {{{"id", "clip1"}, {"broadcaster_id", "42"}, {"video_id", "v1"},
                                            {"title", "神回避の瞬間"}, {"url", "https://clips.twitch.tv/clip1"},
                                            {"creator_name", "viewer"}, {"view_count", 12}, {"duration", 6.0},
                                            {"vod_offset", 600}, {"created_at", yesterday}}}},
                                 {"pagination", json::object()}}));
    // The download address leads back to this same server. The path gets its answer only in the
    // test body, once the clip file has been made.
    server.set("GET", "/helix/clips/downloads",
               FakeAnswer::json({{"data", {{{"clip_id", "clip1"},
                                            {"portrait_download_url", server.url("/media/clip1.mp4")}}}}}));
    // YouTube, once connected: the token refresh and the resumable upload.
    server.set("POST", "/token", FakeAnswer::json({{"access_token", "yt-access"}, {"expires_in", 3600}}));
    // A resumable upload takes two requests. The first, a POST, is answered with no body but with
    // a Location header naming the session; the video bytes then go by PUT to that address, and
    // the id in the PUT's answer is the one shorts publish prints as remote.
    platform::HttpHeaders location{{"Location", server.url("/upload/session/1")}};
    server.set("POST", "/upload/youtube/v3/videos", FakeAnswer{200, location, "", {}, 0});
    server.set("PUT", "/upload/session/1", FakeAnswer::json({{"id", "yt-video-1"}}));

    // Each name completes a variable, for example CORVANE_ENDPOINT_YOUTUBE_UPLOAD. All three can
    // share one server because the paths answered above do not collide.
    for (const char* name : {"GOOGLE_OAUTH", "YOUTUBE_UPLOAD", "YOUTUBE_DATA"}) {
      extra_env[std::string("CORVANE_ENDPOINT_") + name] = server.url();
    }
    extra_env["CORVANE_ENDPOINT_YOUTUBE_WEB"] = "https://yt.example";
    extra_env["FFMPEG_PATH"] = "/usr/bin/ffmpeg";
    extra_env["SHORTS_AI_PROVIDER"] = std::nullopt;
    // whisper.cpp with a model: the transcript of the clip.
    test::write_file(whisper.file("reply.json"),
                     json{{"transcription", {{{"offsets", {{"from", 0}, {"to", 2500}}}, {"text", "今の見た？"}},
                                             {{"offsets", {{"from", 2500}, {"to", 5500}}},
                                              {"text", "ぎりぎりで避けられました"}}}}}
                         .dump());
    // The loop remembers the previous argument, so the word after -of becomes the output name.
    // Called with -of /x/p1, the script copies reply.json to /x/p1.json, the way whisper.cpp adds
    // the extension itself. The offsets in that reply are milliseconds, and the last one, 5500,
    // still falls within the six-second clip.
    whisper.run_before_reply(
        "out=''; prev=''; for a in \"$@\"; do if [ \"$prev\" = '-of' ]; then out=\"$a\"; fi; prev=\"$a\"; done\n"
        "/bin/cat \"$d/reply.json\" > \"$out.json\"\n");
    test::write_file(dir.path() / "models" / "ggml-small.bin", "model");
    extra_env["WHISPER_CPP_PATH"] = whisper.program().string();
    extra_env["WHISPER_MODEL_PATH"] = (dir.path() / "models" / "ggml-small.bin").string();
  }

  // Runs one command that has to succeed and hands back its output for further checks. It uses
  // EXPECT because gtest's ASSERT macros work only in functions returning void, so after a failed
  // step the test carries on with whatever was printed.
  ProgramResult step(const std::vector<std::string>& args) {
    ProgramResult result = corvane(args);
    EXPECT_EQ(result.exit_code, 0) << args[0] << " " << args[1] << ": " << result.out << result.err;
    return result;
  }
};

// The order of the steps matters, because each works from what earlier ones left in the store and
// the folder. The scan comes after the login, select takes the candidate id that list printed,
// process renders the selected project, and publish uploads the rendered file once YouTube is
// connected.
TEST_F(ShortsFlowTest, TheReadmeFlowPostsAShortOnANewStore) {
  // The clip Twitch serves for download.
  const fs::path clip = dir.path() / "clip1.mp4";
  // Makes six seconds of landscape test picture, 640x360 at 30 frames a second, with a 440 Hz
  // tone. The landscape shape matters: it lets the later size check show that the short was really
  // turned upright.
  const auto made = test::run_program(
      "/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:d=6", "-f", "lavfi",
                          "-i", "sine=frequency=440:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                          "aac", "-shortest", clip.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // This answer serves the file made above, so it can be set only here and not in the constructor.
  server.set("GET", "/media/clip1.mp4", FakeAnswer{200, {{"Content-Type", "video/mp4"}}, "", clip, 0});

  step({"init"});
  step({"auth", "twitch-device-start", "--client-id", "cid", "--no-browser"});
  step({"auth", "twitch-device-complete"});
  EXPECT_NE(step({"shorts", "status"}).out.find("- Twitch clip scope: ready\n"), std::string::npos);

  const ProgramResult scan = step({"shorts", "scan", "--refresh-twitch"});
  // Only the first line is compared; the scan may print more after it.
  EXPECT_EQ(scan.out.substr(0, scan.out.find('\n')), "shorts scan: videos=1 candidates=1 deferred_live=0");
  const ProgramResult listed = step({"shorts", "list"});
  // rfind with position 0 tests for a prefix. Stopping here on a mismatch also keeps the substr
  // below within the text.
  ASSERT_EQ(listed.out.rfind("- #1 ", 0), 0u) << listed.out;
  // The prefix "- #1 " is 5 characters long, so the id runs from index 5 up to the next space.
  const std::string candidate = listed.out.substr(5, listed.out.find(' ', 5) - 5);
  EXPECT_NE(listed.out.find("神回避の瞬間"), std::string::npos) << listed.out;

  const ProgramResult selected = step({"shorts", "select", candidate, "--platform", "youtube"});
  ASSERT_EQ(selected.out.rfind("short selected: project=", 0), 0u) << selected.out;
  // The prefix "short selected: project=" is 24 characters long; the project id follows it and
  // ends at the next space. The file names below are built from this id.
  const std::string project = selected.out.substr(24, selected.out.find(' ', 24) - 24);

  const ProgramResult processed = step({"shorts", "process"});
  EXPECT_EQ(processed.out, "short project: " + project + " status=rendered output=output/shorts/" + project + ".mp4\n");
  // Besides the finished video, the downloaded source, the transcript and the subtitles have to
  // remain, each named after the project.
  for (const std::string& file : {"output/shorts/" + project + ".mp4", "data/shorts/source/" + project + ".mp4",
                                  "data/shorts/transcripts/" + project + ".json",
                                  "data/shorts/subtitles/" + project + ".ass"}) {
    EXPECT_TRUE(fs::is_regular_file(dir.path() / file)) << file;
  }
  // ffprobe prints the size of the first video stream as plain values, since p=0 leaves out the
  // section name. The 640x360 clip has to come out as 1080,1920.
  const auto probed = test::run_program("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                             "stream=width,height", "-of", "csv=p=0",
                                                             (dir.path() / "output" / "shorts" / (project + ".mp4")).string()});
  EXPECT_EQ(probed.out, "1080,1920\n");

  // Connecting YouTube leaves the client, the account's refresh token and the
  // verified channel in the store; the job was queued when the short was rendered.
  test::write_file(dir.path() / "client_secret.json",
                   json{{"installed", {{"client_id", "123-abc.apps.googleusercontent.com"}, {"client_secret", "yt-secret"},
                                       {"redirect_uris", {"http://127.0.0.1"}}}}}
                       .dump());
  step({"auth", "import-youtube-client", "--file", (dir.path() / "client_secret.json").string()});
  // The refresh token and channel id are set by hand in place of a browser login, which this test
  // does not run. The token is later exchanged at the fake /token.
  step({"config", "set", "YOUTUBE_REFRESH_TOKEN", "yt-refresh"});
  step({"config", "set", "YOUTUBE_CHANNEL_ID", "UC-own"});
  const ProgramResult published = step({"shorts", "publish"});
  EXPECT_NE(published.out.find(" platform=youtube status=processing remote=yt-video-1\n"), std::string::npos)
      << published.out;
  // Exactly one PUT means the video went up in one piece. The check has to stop the test on
  // failure, because the next line reads the first request.
  ASSERT_EQ(server.requests_to("PUT", "/upload/session/1").size(), 1u);
  // Compares lengths only: the body has to be as long as the rendered file, so nothing was cut
  // off.
  EXPECT_EQ(server.requests_to("PUT", "/upload/session/1")[0].body.size(),
            fs::file_size(dir.path() / "output" / "shorts" / (project + ".mp4")));
}

// The README's shorts section walks the flow that the test above follows, in its order.
TEST(ShortsReadme, NamesEveryStepOfTheFlowInOrder) {
  // CORVANE_SOURCE_DIR is set when the test is built, so the README is read from the source tree
  // whatever the working folder is.
  const std::string readme = test::read_file(fs::path(CORVANE_SOURCE_DIR) / "README.md");
  const auto section = readme.find("## Shorts");
  ASSERT_NE(section, std::string::npos);
  // Marks how far the search has come. Each phrase is looked for from the place of the previous
  // hit, so a phrase that occurs only earlier in the README counts as missing.
  std::size_t at = section;
  for (const char* step : {"auth twitch-device-start", "channel:manage:clips", "archive videos",
                           "shorts scan --refresh-twitch", "shorts list", "shorts select", "shorts process",
                           "http://127.0.0.1:8765/#shorts", "shorts publish", "shorts resolve-publish",
                           "Connecting YouTube", "YouTubeに接続", "Connecting TikTok", "TikTokに接続",
                           "output/shorts/<project id>.mp4", "data/shorts/source/<project id>.mp4"}) {
    const auto found = readme.find(step, at);
    EXPECT_NE(found, std::string::npos) << step;
    // After a miss the mark stays where it was, so one missing phrase is reported once and the
    // later ones are still searched from the last good place.
    if (found != std::string::npos) at = found;
  }
}

}  // namespace
}  // namespace corvane::app
