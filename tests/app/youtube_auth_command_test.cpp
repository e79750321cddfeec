// `auth import-youtube-client` and `auth verify-youtube` through the built binary,
// Google's token and channel services played by the fake server.
#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/secret_store.h"
#include "support/scoped_env.h"

namespace corvane::app {
namespace {

using test::FakeAnswer;

class YouTubeAuthCommandTest : public test::CommandTest {
 protected:
  // This process reads the protected settings the program writes.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "config").string()};

  YouTubeAuthCommandTest() {
    extra_env["CORVANE_ENDPOINT_GOOGLE_OAUTH"] = server.url();
    extra_env["CORVANE_ENDPOINT_YOUTUBE_DATA"] = server.url();
    for (const char* name : {"YOUTUBE_CLIENT_ID", "YOUTUBE_CLIENT_SECRET", "YOUTUBE_REFRESH_TOKEN",
                             "YOUTUBE_ACCESS_TOKEN"}) {
      extra_env[name] = std::nullopt;
    }
  }

  std::filesystem::path client_file(const std::string& body) {
    const auto path = dir.path() / "client_secret.json";
    std::ofstream(path) << body;
    return path;
  }

  void connected_client() {
    store::Db db = store::connect(db_path);
    store::init_db(db);
    store::set_setting(db, "YOUTUBE_CLIENT_ID", "id-1.apps.googleusercontent.com");
    store::save_setting_secret(db, "YOUTUBE_CLIENT_SECRET", "s3cret");
    store::save_setting_secret(db, "YOUTUBE_REFRESH_TOKEN", "rt-1");
    db.commit();
  }
};

TEST_F(YouTubeAuthCommandTest, ImportSavesTheClientWithoutPrintingTheSecret) {
  const auto file = client_file(
      R"({"installed": {"client_id": "id-9.apps.googleusercontent.com", "client_secret": "GOCSPX-hidden",
          "redirect_uris": ["http://localhost"]}})");
  const auto result = corvane({"auth", "import-youtube-client", "--file", file.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "Imported YouTube installed OAuth client.\n"
            "Source: " + std::filesystem::weakly_canonical(file).string() + "\n"
            "Client secret was saved locally and was not printed.\n"
            "Next: open http://127.0.0.1:8765/shorts/setup and select YouTubeに接続\n");
  EXPECT_EQ(result.out.find("GOCSPX"), std::string::npos);
  store::Db db = read_db();
  EXPECT_EQ(store::get_setting(db, "YOUTUBE_CLIENT_ID"), "id-9.apps.googleusercontent.com");
  EXPECT_EQ(store::get_setting(db, "YOUTUBE_CLIENT_TYPE"), "installed");
  EXPECT_EQ(store::load_setting_secret(db, "YOUTUBE_CLIENT_SECRET"), "GOCSPX-hidden");
}

TEST_F(YouTubeAuthCommandTest, ImportFailuresAreReportedOnStandardOutput) {
  const auto bad = client_file(R"({"web": {"client_id": "not-a-google-id", "client_secret": "x"}})");
  auto result = corvane({"auth", "import-youtube-client", "--file", bad.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out,
            "YouTube OAuth client import failed: Google OAuth client JSON is missing a valid client ID or client "
            "secret.\n");
  EXPECT_EQ(corvane({"auth", "import-youtube-client"}).exit_code, 2);  // --file is required
}

TEST_F(YouTubeAuthCommandTest, VerifyStoresTheChannel) {
  connected_client();
  server.set("POST", "/token", FakeAnswer::json({{"access_token", "at-1"}, {"expires_in", 3600}}));
  server.set("GET", "/youtube/v3/channels",
             FakeAnswer::json({{"items", {{{"id", "UC42"}, {"snippet", {{"title", "配信ch"}}}}}}}));
  const auto result = corvane({"auth", "verify-youtube"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "YouTube destination verified: 配信ch\n");
  store::Db db = read_db();
  EXPECT_EQ(store::get_setting(db, "YOUTUBE_CHANNEL_ID"), "UC42");
}

TEST_F(YouTubeAuthCommandTest, VerifyFailuresGoToStandardErrorAndLeaveAnItem) {
  auto result = corvane({"auth", "verify-youtube"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "YouTube channel verification failed: YouTube OAuth is not configured; connect the account first.\n");

  connected_client();
  server.set("POST", "/token", FakeAnswer::json({{"access_token", "at-1"}, {"expires_in", 3600}}));
  server.set("GET", "/youtube/v3/channels", FakeAnswer::text("quotaExceeded", 403));
  result = corvane({"auth", "verify-youtube"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("YouTube channel verification failed: ", 0), 0u) << result.err;
  EXPECT_EQ(result.out, "");
  store::Db db = read_db();
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM missing_data WHERE data_name = 'youtube_account_identity' "
                           "AND status = 'open'").as_int(), 1);
}

}  // namespace
}  // namespace corvane::app
