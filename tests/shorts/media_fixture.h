#pragma once
// The shared setting of the shorts media tests: a fresh store whose folder is the
// working folder, no media tool reachable from the environment, and fake tools.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane/shorts/browser_bridge.h"
#include "corvane/shorts/media_tools.h"
#include "corvane/shorts/transcription.h"
#include "corvane/shorts/vertical_render.h"
#include "support/fake_tool.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::shorts::test_media {

inline std::filesystem::path fake_browser() {
  return std::filesystem::path(CORVANE_BINARY_DIR) / "test-programs" / "corvane_test_fake_browser";
}

// Shell lines that set $out to the argument after `option` ("last" for the last one).
inline std::string argument_after(const std::string& option) {
  if (option == "last") return "for out in \"$@\"; do :; done\n";
  return "out=''; prev=''; for a in \"$@\"; do if [ \"$prev\" = '" + option +
         "' ]; then out=\"$a\"; fi; prev=\"$a\"; done\n";
}

// No Twitch credentials and no Helix address from the environment, and a
// configuration folder of the test's own, so nothing reaches the real Twitch.
struct NoTwitchAccess {
  corvane::test::TempDir config;
  corvane::test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  corvane::test::ScopedEnv no_client_id{"TWITCH_CLIENT_ID", std::nullopt};
  corvane::test::ScopedEnv no_access_token{"TWITCH_ACCESS_TOKEN", std::nullopt};
  corvane::test::ScopedEnv no_helix{"CORVANE_ENDPOINT_TWITCH_HELIX", std::nullopt};
};

class MediaTest : public ::testing::Test {
 protected:
  MediaTest() {
    shorts::testing::clear_ffmpeg_cache();
    shorts::testing::set_browser_install_paths(std::vector<std::string>{});
    shorts::testing::set_bridge_port(0);
    // fontconfig knows one Japanese font, in a folder of the test's own.
    test::write_file(fc_list_.file("NotoSansCJK-Regular.ttc"), "font");
    fc_list_.reply(fc_list_.file("NotoSansCJK-Regular.ttc").string() + "\tNoto Sans CJK JP,Noto Sans CJK JP Regular\n");
    shorts::testing::set_font_list_program(fc_list_.program().string());
  }
  ~MediaTest() override {
    shorts::testing::set_font_list_program(std::nullopt);
    shorts::testing::set_browser_install_paths(std::nullopt);
    shorts::testing::set_bridge_port(DEFAULT_SERVER_PORT);
    shorts::testing::clear_ffmpeg_cache();
  }

  store::Db& db() { return store_.db(); }

  // A fake ffmpeg that writes `bytes` bytes to its last argument.
  test::FakeTool& install_ffmpeg(int bytes = 4096) {
    ffmpeg_.run_before_reply(argument_after("last") + "/usr/bin/head -c " + std::to_string(bytes) +
                             " /dev/zero > \"$out\"\n");
    ffmpeg_env_.emplace("FFMPEG_PATH", ffmpeg_.program().string());
    return ffmpeg_;
  }

  void add_project(const std::string& id) {
    db().execute(
        "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds,"
        " title, data_quality, created_at, updated_at) VALUES (?, ?, 'viewer_clip', 0, 30, 'T', 'ok', 'x', 'x')",
        {"cand_" + id, "video_" + id});
    db().execute(
        "INSERT INTO short_projects (id, candidate_id, selected_at, updated_at) VALUES (?, ?, 'x', 'x')",
        {id, "cand_" + id});
    db().commit();
  }

  std::optional<std::string> project_column(const std::string& id, const std::string& column) {
    return db().query_value("SELECT " + column + " FROM short_projects WHERE id = ?", {id}).text_or_null();
  }

  std::int64_t open_missing(const std::string& name) {
    return db()
        .query_value("SELECT COUNT(*) FROM missing_data WHERE data_name = ? AND status = 'open'", {name})
        .as_int();
  }

  test::FreshStore store_;
  test::ScopedCwd cwd_{store_.dir()};
  test::FakeTool ffmpeg_{"ffmpeg"};
  test::FakeTool fc_list_{"fc-list"};
  test::ScopedEnv path_{"PATH", "/nonexistent-bin"};
  test::ScopedEnv ffmpeg_path_{"FFMPEG_PATH", std::nullopt};
  test::ScopedEnv python_{EXTERNAL_TRANSCRIBER_PYTHON_KEY, std::nullopt};
  test::ScopedEnv cpp_{"WHISPER_CPP_PATH", std::nullopt};
  test::ScopedEnv model_{"WHISPER_MODEL_PATH", std::nullopt};
  test::ScopedEnv browser_{"SHORTS_BROWSER_PATH", std::nullopt};
  test::ScopedEnv font_dir_{"SHORTS_FONT_DIR", std::nullopt};
  std::optional<test::ScopedEnv> ffmpeg_env_;
};

}  // namespace corvane::shorts::test_media
