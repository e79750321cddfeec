// The publishing pages: what the review pages offer for a job and a creator, the
// setup page's states and suggestions on a store, and saving the setup form.
#include "corvane/dashboard/publish_pages.h"

#include <gtest/gtest.h>

#include "page_text.h"

#include <memory>
#include <vector>

#include "corvane/shorts/account_connection.h"
#include "corvane/store/secret_store.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

bool has(const std::string& html, const std::string& part) { return test::reads(html, part); }

// The <select name="..."> element of a page, options included.
std::string select_of(const std::string& html, const std::string& name) {
  const auto begin = html.find("<select name=\"" + name + "\"");
  if (begin == std::string::npos) return {};
  return html.substr(begin, html.find("</select>", begin) - begin);
}

const json kTikTokJob = {{"id", "job 1"},
                         {"project_id", "proj_1"},
                         {"title", "神回"},
                         {"description", "#shorts"},
                         {"clip_duration_seconds", 31.26},
                         {"request", {{"review_preview_id", "p/1"}}}};

TEST(TikTokReviewPage, PrivacyLevelsAndBlocking) {
  struct Case {
    json levels;
    bool audited;
    std::vector<std::string> offered, not_offered;
    bool blocked;
    bool private_account_error;
  };
  const std::vector<Case> cases = {
      // An unaudited app with a public account: only SELF_ONLY, and the page is blocked.
      {{"SELF_ONLY", "PUBLIC_TO_EVERYONE"}, false, {"SELF_ONLY"}, {"PUBLIC_TO_EVERYONE"}, true, true},
      {{"SELF_ONLY", "MUTUAL_FOLLOW_FRIENDS"}, false, {"SELF_ONLY"}, {"MUTUAL_FOLLOW_FRIENDS"}, false, false},
      // Unknown values are dropped, the creator's order kept.
      {{"FRIENDS_ONLY", "FOLLOWER_OF_CREATOR", "SELF_ONLY"}, true, {"FOLLOWER_OF_CREATOR", "SELF_ONLY"},
       {"FRIENDS_ONLY"}, false, false},
      {{"FRIENDS_ONLY"}, true, {}, {"FRIENDS_ONLY"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels.dump());
    const std::string html =
        render_tiktok_publish_review_html(kTikTokJob, {{"privacy_level_options", c.levels}}, c.audited, std::nullopt);
    const std::string select = select_of(html, "privacy_status");
    EXPECT_TRUE(has(select, "<option value=\"\" selected disabled>公開範囲を選択</option>"));
    for (const auto& level : c.offered) EXPECT_TRUE(has(select, "value=\"" + level + "\"")) << level;
    for (const auto& level : c.not_offered) EXPECT_FALSE(has(select, "value=\"" + level + "\"")) << level;
    EXPECT_FALSE(has(select, "\" selected>"));  // nothing chosen in advance
    EXPECT_EQ(has(html, "id=\"tiktok-submit\" disabled"), c.blocked);
    EXPECT_EQ(has(html, "data-blocked=\"1\""), c.blocked);
    EXPECT_EQ(has(html, "TikTokアカウント自体も投稿時に非公開である必要があります"), c.private_account_error);
    EXPECT_EQ(has(html, "未監査アプリのため、公開範囲は「自分のみ」に制限されます。"),
              !c.audited && !c.private_account_error);
  }
  const std::string order = select_of(render_tiktok_publish_review_html(
      kTikTokJob, {{"privacy_level_options", {"FOLLOWER_OF_CREATOR", "SELF_ONLY"}}}, true, std::nullopt), "privacy_status");
  EXPECT_LT(order.find("FOLLOWER_OF_CREATOR"), order.find("SELF_ONLY"));
}

TEST(TikTokReviewPage, AccountVideoFactsAndInteractions) {
  const json creator = {{"creator_nickname", "<b>Mika</b>"},
                        {"creator_username", "mika"},
                        {"privacy_level_options", {"SELF_ONLY"}},
                        {"max_video_post_duration_sec", 600},
                        {"duet_disabled", true}};
  const std::string html = render_tiktok_publish_review_html(kTikTokJob, creator, true, std::string("枠<切れ>"));
  EXPECT_TRUE(has(html, "<div class=\"notice error\" role=\"alert\">枠&lt;切れ&gt;</div>"));
  EXPECT_TRUE(has(html, "<strong>&lt;b&gt;Mika&lt;/b&gt;</strong>"));
  EXPECT_TRUE(has(html, ">@mika<"));
  EXPECT_TRUE(has(html, "src=\"/media/tiktok-review/job%201?preview_id=p%2F1\""));
  EXPECT_TRUE(has(html, "name=\"preview_id\" value=\"p/1\""));
  EXPECT_TRUE(has(html, "<dd>31.3秒</dd>"));
  EXPECT_TRUE(has(html, "<dd>600秒</dd>"));
  EXPECT_TRUE(has(html, "神回\n\n#shorts</textarea>"));
  EXPECT_TRUE(has(html, "name=\"allow_duet\" value=\"1\" disabled>"));
  EXPECT_TRUE(has(html, "name=\"allow_comment\" value=\"1\">"));
  EXPECT_FALSE(has(html, " checked"));
  EXPECT_TRUE(has(html, "href=\"https://www.tiktok.com/legal/page/global/music-usage-confirmation/en\" "
                        "target=\"_blank\" rel=\"noopener noreferrer\""));
  EXPECT_TRUE(has(html, "公式サイト: <a href=\"https://corvane.app\""));

  // After a failed creator query: the account from the provider status, nothing offered.
  const json status = {{"tiktok", {{"account_name", nullptr}, {"account_id", "open-7"}}}};
  json job = kTikTokJob;
  job["request"] = json::object();
  job.erase("clip_duration_seconds");
  const std::string fallback =
      render_tiktok_publish_review_html(job, creator_info_from_provider_status(status), true, std::string("取得失敗"));
  EXPECT_TRUE(has(fallback, "<strong>open-7</strong>"));
  EXPECT_TRUE(has(fallback, "src=\"/media/short/proj_1\""));
  EXPECT_TRUE(has(fallback, "<dt>動画の長さ</dt><dd>未取得</dd><dt>投稿可能な上限</dt><dd>未取得</dd>"));
  EXPECT_TRUE(has(fallback, "id=\"tiktok-submit\" disabled"));
  const std::string nobody = render_tiktok_publish_review_html(job, json::object(), true, std::nullopt);
  EXPECT_TRUE(has(nobody, "<strong>取得できません</strong>"));
  EXPECT_TRUE(has(nobody, ">TikTok接続アカウント<"));
}

TEST(YouTubeReviewPage, PrivacyFollowsTheAuditAndScheduleIsLocal) {
  test::ScopedTimeZone zone{"Asia/Tokyo"};
  const json job = {{"id", "j1"},
                    {"project_id", "proj_1"},
                    {"title", "A \"quoted\" title"},
                    {"description", "desc <tag>"},
                    {"privacy_status", "UNLISTED"},
                    {"scheduled_for", "2026-03-01T03:30:00+00:00"}};
  const std::string audited = render_youtube_publish_review_html(job, true, std::nullopt);
  const std::string select = select_of(audited, "privacy_status");
  EXPECT_TRUE(has(select, "<option value=\"unlisted\" selected>限定公開</option>"));
  EXPECT_TRUE(has(select, "value=\"public\""));
  EXPECT_TRUE(has(audited, "value=\"A &quot;quoted&quot; title\""));
  EXPECT_TRUE(has(audited, ">desc &lt;tag&gt;</textarea>"));
  EXPECT_TRUE(has(audited, "name=\"scheduled_for\" value=\"2026-03-01T12:30\""));
  EXPECT_TRUE(has(audited, "<video controls preload=\"metadata\" src=\"/media/short/proj_1\">"));
  EXPECT_FALSE(has(audited, "API監査前"));
  EXPECT_FALSE(has(audited, "公式サイト"));

  json unscheduled = job;
  unscheduled["scheduled_for"] = nullptr;
  const std::string unaudited = render_youtube_publish_review_html(unscheduled, false, std::nullopt);
  EXPECT_EQ(select_of(unaudited, "privacy_status"),
            "<select name=\"privacy_status\" required><option value=\"private\" selected>非公開</option>");
  EXPECT_TRUE(has(unaudited, "API監査前のため、公開範囲は「非公開」に制限されます。"));
  EXPECT_TRUE(has(unaudited, "name=\"scheduled_for\" value=\"\""));
}

class ShortsSetupTest : public ::testing::Test {
 protected:
  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  std::vector<std::unique_ptr<test::ScopedEnv>> cleared;
  test::FreshStore store;
  store::Db& db = store.db();
  const std::string callback = youtube_redirect_uri(8765);

  ShortsSetupTest() {
    for (const char* name : {"YOUTUBE_CLIENT_ID", "YOUTUBE_CLIENT_SECRET", "YOUTUBE_REFRESH_TOKEN",
                             "YOUTUBE_CLIENT_TYPE", "TIKTOK_REDIRECT_URI", "TIKTOK_BROKER_CONNECTION_TOKEN"}) {
      cleared.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    }
  }

  std::string page() { return render_shorts_setup_html(db, callback, std::nullopt, std::nullopt); }
};

TEST_F(ShortsSetupTest, YouTubeStatesFollowTheConnection) {
  std::string html = page();
  EXPECT_TRUE(has(html, "<p class=\"status-line\">未設定</p>"));
  EXPECT_TRUE(has(html, "先にクライアントIDとシークレットを保存してください。"));
  EXPECT_TRUE(has(html, "<dd>Google CloudでOAuthクライアントを作り、IDとシークレットを保存してください。</dd>"));
  EXPECT_TRUE(has(html, "Google Cloudへ登録するリダイレクトURI"));  // a web client by default
  EXPECT_TRUE(has(html, "placeholder=\"未設定\""));

  store::set_setting(db, "YOUTUBE_CLIENT_ID", "id-1.apps.googleusercontent.com");
  store::save_setting_secret(db, "YOUTUBE_CLIENT_SECRET", "s3cret");
  store::set_setting(db, "YOUTUBE_CLIENT_TYPE", "installed");
  html = page();
  EXPECT_TRUE(has(html, "<p class=\"status-line\">Desktop OAuthクライアント設定済み</p>"));
  EXPECT_TRUE(has(html, "href=\"/oauth/youtube/start\">YouTubeに接続</a>"));
  EXPECT_TRUE(has(html, "今回使用するローカルコールバックURI"));
  EXPECT_TRUE(has(html, "<code>http://127.0.0.1:8765/oauth/youtube/callback</code> でローカル認証する。"));
  EXPECT_TRUE(has(html, "<option value=\"installed\" selected>Desktop</option>"));
  // The secret never reaches the page.
  EXPECT_FALSE(has(html, "s3cret"));
  EXPECT_TRUE(has(html, "name=\"youtube_client_secret\" autocomplete=\"off\" value=\"\" "
                        "placeholder=\"設定済み（変更時だけ入力）\""));
  EXPECT_TRUE(has(html, "value=\"id-1.apps.googleusercontent.com\""));

  store::save_setting_secret(db, "YOUTUBE_REFRESH_TOKEN", "rt");
  html = page();
  EXPECT_TRUE(has(html, "<p class=\"status-line\">OAuth認証済み・チャンネル確認未完了</p>"));
  EXPECT_TRUE(has(html, "formaction=\"/actions/verify-youtube-account\""));
  EXPECT_TRUE(has(html, "<span class=\"auth-step-status\">確認待ち</span> <strong>YouTubeアカウントを許可</strong>"));

  store::set_setting(db, "YOUTUBE_CHANNEL_ID", "UC1");
  store::set_setting(db, "YOUTUBE_CHANNEL_TITLE", "My <Channel>");
  html = page();
  EXPECT_TRUE(has(html, "<p class=\"status-line\">接続済み: My &lt;Channel&gt;</p>"));
  EXPECT_TRUE(has(html, "認証済みです。非公開テスト投稿で接続を確認してください。"));
  EXPECT_TRUE(has(html, "<li class=\"auth-step done\"><span class=\"auth-step-status\">完了</span> "
                        "<strong>YouTubeアカウントを許可</strong>"));
}

TEST_F(ShortsSetupTest, TikTokRedirectSuggestionAndPrivacyChoices) {
  std::string html = page();
  EXPECT_EQ(suggested_tiktok_redirect(db, callback), "http://127.0.0.1:8765/oauth/tiktok/callback");
  EXPECT_TRUE(has(html, "name=\"tiktok_redirect_uri\" value=\"http://127.0.0.1:8765/oauth/tiktok/callback\""));
  EXPECT_TRUE(has(html, "先に登録済みコールバックURIを保存してください。"));
  EXPECT_EQ(select_of(html, "tiktok_privacy"),
            "<select name=\"tiktok_privacy\"><option value=\"SELF_ONLY\" selected>自分のみ</option>");

  store::set_setting(db, "TIKTOK_REDIRECT_URI", "http://localhost:9000/cb");
  store::set_setting(db, "TIKTOK_APP_AUDITED", "1");
  store::set_setting(db, "TIKTOK_SHORTS_PRIVACY", "FOLLOWER_OF_CREATOR");
  html = render_shorts_setup_html(db, callback, std::string("保存しました"), std::string("失敗 & 再試行"));
  EXPECT_TRUE(has(html, "<code>http://localhost:9000/cb</code>"));
  EXPECT_TRUE(has(html, "href=\"/oauth/tiktok/start\">TikTokに接続</a>"));
  EXPECT_TRUE(has(select_of(html, "tiktok_privacy"), "<option value=\"FOLLOWER_OF_CREATOR\" selected>フォロワー</option>"));
  EXPECT_TRUE(has(select_of(html, "tiktok_privacy"), "PUBLIC_TO_EVERYONE"));
  EXPECT_LT(html.find("<div class=\"notice success\">保存しました</div>"),
            html.find("<div class=\"notice error\">失敗 &amp; 再試行</div>"));
  EXPECT_TRUE(has(html, "name=\"tiktok_audited\" value=\"1\" checked"));
}

TEST(AuthGuideStep, EscapesLabelAndTitleButNotTheBody) {
  EXPECT_EQ(auth_guide_step("<完了>", "A&B", "<code>x</code>", "done"),
            "<li class=\"auth-step done\"><span class=\"auth-step-status\">&lt;完了&gt;</span> "
            "<strong>A&amp;B</strong><p><code>x</code></p></li>");
}

TEST_F(ShortsSetupTest, SavingChecksEverythingBeforeWriting) {
  struct Refusal {
    FormParams fields;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{{"youtube_client_type", {"service"}}}, "YouTube OAuthクライアント種別が不正です。"},
      {{{"youtube_privacy", {"friends"}}}, "YouTubeの公開範囲が不正です。"},
      {{{"tiktok_privacy", {"EVERYONE"}}}, "TikTokの公開範囲が不正です。"},
      {{{"tiktok_privacy", {"PUBLIC_TO_EVERYONE"}}}, "未監査のTikTokアプリでは「自分のみ」以外を既定にできません。"},
      {{{"tiktok_redirect_uri", {"http://example.com/cb"}}},
       "TikTokリダイレクトURIには固定HTTPS URL、またはポート付きlocalhost/127.0.0.1を指定してください。"},
  };
  for (const auto& refusal : refusals) {
    FormParams fields = refusal.fields;
    fields["youtube_client_id"] = {"new-id"};
    try {
      save_shorts_settings(db, fields);
      ADD_FAILURE() << "accepted: " << refusal.message;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), refusal.message);
    }
    EXPECT_FALSE(store::get_setting(db, "YOUTUBE_CLIENT_ID").has_value()) << refusal.message;
    EXPECT_FALSE(store::get_setting(db, "YOUTUBE_SHORTS_PRIVACY").has_value()) << refusal.message;
  }

  save_shorts_settings(db, {{"youtube_client_id", {" id-1 ", "ignored"}},
                            {"youtube_client_secret", {"first-secret"}},
                            {"youtube_client_type", {"installed"}},
                            {"youtube_privacy", {"unlisted"}},
                            {"youtube_audited", {"1"}},
                            {"tiktok_redirect_uri", {"https://example.com/tiktok"}},
                            {"tiktok_privacy", {"PUBLIC_TO_EVERYONE"}},
                            {"tiktok_audited", {"1"}}});
  EXPECT_EQ(store::get_setting(db, "YOUTUBE_CLIENT_ID"), "id-1");
  EXPECT_NE(store::get_setting(db, "YOUTUBE_CLIENT_SECRET"), "first-secret");  // stored protected
  EXPECT_EQ(store::load_setting_secret(db, "YOUTUBE_CLIENT_SECRET"), "first-secret");
  EXPECT_EQ(store::get_setting(db, "TIKTOK_REDIRECT_URI"), "https://example.com/tiktok");
  EXPECT_EQ(store::get_setting(db, "TIKTOK_SHORTS_PRIVACY"), "PUBLIC_TO_EVERYONE");

  // Empty text fields keep what is stored; the defaults and flags are always written.
  save_shorts_settings(db, {{"youtube_client_secret", {""}}, {"tiktok_redirect_uri", {"  "}}});
  EXPECT_EQ(store::get_setting(db, "YOUTUBE_CLIENT_ID"), "id-1");
  EXPECT_EQ(store::load_setting_secret(db, "YOUTUBE_CLIENT_SECRET"), "first-secret");
  EXPECT_EQ(store::get_setting(db, "YOUTUBE_CLIENT_TYPE"), "installed");
  EXPECT_EQ(store::get_setting(db, "TIKTOK_REDIRECT_URI"), "https://example.com/tiktok");
  EXPECT_EQ(store::get_setting(db, "YOUTUBE_SHORTS_PRIVACY"), "private");
  EXPECT_EQ(store::get_setting(db, "YOUTUBE_API_AUDITED"), "0");
  EXPECT_EQ(store::get_setting(db, "TIKTOK_SHORTS_PRIVACY"), "SELF_ONLY");
  EXPECT_EQ(store::get_setting(db, "TIKTOK_APP_AUDITED"), "0");
}

}  // namespace
}  // namespace corvane::dashboard
