#include "corvane/shorts/account_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/platform/url.h"
#include "corvane/shorts/publish_clients.h"
#include "publish_fixture.h"

namespace corvane::shorts {
namespace {

using test::FakeAnswer;
using test_support::error_of;
using ::testing::HasSubstr;

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : platform::parse_query(url.substr(url.find('?') + 1))) out[k] = v;
  return out;
}

class AccountConnectionTest : public test_support::PublishFixture {
 protected:
  void configure_client(const std::string& type) {
    store::set_setting(db, "YOUTUBE_CLIENT_ID", "id-1.apps.googleusercontent.com");
    store::save_setting_secret(db, "YOUTUBE_CLIENT_SECRET", "s3cret");
    store::set_setting(db, "YOUTUBE_CLIENT_TYPE", type);
  }
  void answer_google(const nlohmann::json& token_answer) {
    server.set("POST", "/token", FakeAnswer::json(token_answer));
    server.set("GET", "/youtube/v3/channels",
               FakeAnswer::json({{"items", {{{"id", "UC9"}, {"snippet", {{"title", "My Channel"}}}}}}}));
  }
};

TEST_F(AccountConnectionTest, OAuthStatesAreOneTimeAndExpire) {
  const std::string state = create_state(db, "youtube", "http://127.0.0.1:8765/cb", {"a"}, std::nullopt);
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(error_of<OAuthError>([&] { consume_state(db, "tiktok", state, std::nullopt); }),
            "OAuth callback state is invalid.");
  EXPECT_EQ(error_of<OAuthError>([&] { consume_state(db, "youtube", "", std::nullopt); }),
            "OAuth callback state is missing.");
  auto row = consume_state(db, "youtube", state, std::string("access_denied"));
  EXPECT_EQ(row["error"], "access_denied");
  EXPECT_EQ(error_of<OAuthError>([&] { consume_state(db, "youtube", state, std::nullopt); }),
            "OAuth callback state has already been used.");

  const std::string late = create_state(db, "youtube", "http://127.0.0.1:8765/cb", {"a"}, std::nullopt);
  advance_seconds(11 * 60);
  EXPECT_EQ(error_of<OAuthError>([&] { consume_state(db, "youtube", late, std::nullopt); }),
            "OAuth callback state has expired.");
  EXPECT_EQ(error_of<OAuthError>([&] { consume_state(db, "youtube", late, std::nullopt); }),
            "OAuth callback state has already been used.");
  EXPECT_EQ(db.query_value("SELECT error FROM oauth_states WHERE state = ?", {late}).as_text(), "expired");
}

TEST_F(AccountConnectionTest, YouTubePkceOnlyForDesktopClients) {
  for (const std::string type : {"web", "installed", "desktop"}) {
    SCOPED_TRACE(type);
    configure_client(type);
    auto query = query_of(youtube_authorization_url(db, "http://127.0.0.1:8765/oauth/youtube/callback"));
    EXPECT_EQ(query["scope"],
              "https://www.googleapis.com/auth/youtube.upload https://www.googleapis.com/auth/youtube.readonly "
              "https://www.googleapis.com/auth/yt-analytics.readonly");
    EXPECT_EQ(query["access_type"], "offline");
    auto verifier = db.query_value("SELECT code_verifier FROM oauth_states WHERE state = ?", {query["state"]});
    if (type == "web") {
      EXPECT_EQ(query.count("code_challenge"), 0u);
      EXPECT_TRUE(verifier.is_null());
    } else {
      ASSERT_EQ(verifier.as_text().size(), 86u);
      EXPECT_EQ(query["code_challenge"].size(), 43u);
      EXPECT_EQ(query["code_challenge_method"], "S256");
    }
  }
}

TEST_F(AccountConnectionTest, YouTubeCallbackStoresTokensAndVerifiesTheChannel) {
  configure_client("desktop");
  auto query = query_of(youtube_authorization_url(db, "http://127.0.0.1:8765/oauth/youtube/callback"));
  answer_google({{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 120}});
  auto result = exchange_youtube_callback(db, curl, query["state"], std::string("code-1"), std::nullopt);
  EXPECT_EQ(result, (nlohmann::json{{"provider", "youtube"}, {"connected", true}, {"account_id", "UC9"},
                                    {"account_name", "My Channel"}}));
  auto fields = query_of("?" + server.requests_to("POST", "/token").at(0).body);
  EXPECT_EQ(fields["grant_type"], "authorization_code");
  EXPECT_EQ(fields["redirect_uri"], "http://127.0.0.1:8765/oauth/youtube/callback");
  EXPECT_EQ(fields["code_verifier"].size(), 86u);
  EXPECT_TRUE(store::is_protected_secret(store::get_setting(db, "YOUTUBE_REFRESH_TOKEN")));
  EXPECT_EQ(store::get_setting(db, "YOUTUBE_ACCESS_TOKEN_EXPIRES_AT"), "2026-01-01T00:02:00+00:00");
  EXPECT_EQ(json_list(store::get_setting(db, "YOUTUBE_SCOPES")).size(), 3u);

  // A later consent without a refresh token keeps the stored one.
  query = query_of(youtube_authorization_url(db, "http://127.0.0.1:8765/oauth/youtube/callback"));
  answer_google({{"access_token", "at-2"}, {"scope", "a b"}});
  EXPECT_EQ(exchange_youtube_callback(db, curl, query["state"], std::string("code-2"), std::nullopt)["connected"], true);
  EXPECT_EQ(store::load_setting_secret(db, "YOUTUBE_REFRESH_TOKEN"), "rt-1");
  EXPECT_EQ(json_list(store::get_setting(db, "YOUTUBE_SCOPES")), (std::vector<std::string>{"a", "b"}));

  query = query_of(youtube_authorization_url(db, "http://127.0.0.1:8765/oauth/youtube/callback"));
  EXPECT_EQ(error_of<OAuthError>(
                [&] { exchange_youtube_callback(db, curl, query["state"], std::nullopt, std::string("access_denied")); }),
            "YouTube authorization failed: access_denied");
}

TEST_F(AccountConnectionTest, ReverificationRecordsAndResolvesTheIdentityItem) {
  configure_client("web");
  store::save_setting_secret(db, "YOUTUBE_REFRESH_TOKEN", "rt-1");
  store::save_setting_secret(db, "YOUTUBE_ACCESS_TOKEN", "at-1");
  server.set("GET", "/youtube/v3/channels", FakeAnswer::text("quotaExceeded", 403));
  EXPECT_EQ(error_of<PublishBlocked>([&] { reverify_youtube_account(db, curl); }), "HTTP 403: quotaExceeded");
  auto open = [&] {
    return db.query_value("SELECT COUNT(*) FROM missing_data WHERE data_name = 'youtube_account_identity' "
                          "AND status = 'open'")
        .as_int();
  };
  EXPECT_EQ(open(), 1);
  answer_google({});
  EXPECT_EQ(reverify_youtube_account(db, curl)["account_id"], "UC9");
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(provider_status(db)["youtube"]["connected"], true);
}

TEST_F(AccountConnectionTest, TikTokRedirectRules) {
  struct Case {
    std::string url;
    bool desktop, valid;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765/oauth/tiktok/callback", true, true},
      {"https://localhost:9000/cb", true, true},
      {"http://127.0.0.1/oauth/tiktok/callback", false, false},
      {"http://127.0.0.1:8765/cb?x=1", false, false},
      {"https://example.com/cb", false, true},
      {"https://example.com/cb#frag", false, false},
      {"https://user@example.com/cb", false, false},
      {"http://example.com/cb", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_tiktok_desktop_redirect(c.url), c.desktop) << c.url;
    EXPECT_EQ(is_valid_tiktok_redirect(c.url), c.valid) << c.url;
  }
}

TEST_F(AccountConnectionTest, TikTokConnectThroughTheBackend) {
  store::set_setting(db, "TIKTOK_ACCESS_TOKEN", "old-plain");
  server.set("POST", "/api/tiktok/config", FakeAnswer::json({{"client_key", " ck-1 "}}));
  const std::string redirect = "http://127.0.0.1:8765/oauth/tiktok/callback";
  auto query = query_of(tiktok_authorization_url(db, curl, redirect));
  EXPECT_EQ(query["client_key"], "ck-1");
  EXPECT_EQ(query["scope"], "user.info.basic,video.publish,video.list");
  EXPECT_EQ(query["code_challenge"].size(), 64u);
  EXPECT_EQ(store::get_setting(db, "TIKTOK_CLIENT_KEY"), "ck-1");
  auto verifier = db.query_value("SELECT code_verifier FROM oauth_states WHERE state = ?", {query["state"]}).as_text();
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(query["code_challenge"], text_sha256(verifier));

  server.set("POST", "/api/tiktok/oauth/exchange",
             FakeAnswer::json({{"connection_token", "ct-1"},
                               {"account", {{"open_id", "open-9"}, {"display_name", "Tik"}}},
                               {"scopes", {"user.info.basic", ""}}}));
  auto result = exchange_tiktok_callback(db, curl, query["state"], std::string("c%2A1"), std::nullopt);
  EXPECT_EQ(result["connected"], true);
  EXPECT_EQ(result["account_id"], "open-9");
  auto sent = server.requests_to("POST", "/api/tiktok/oauth/exchange").at(0);
  EXPECT_EQ(sent.json()["code"], "c*1");
  EXPECT_EQ(sent.json()["code_verifier"], verifier);
  EXPECT_FALSE(sent.header("Authorization").has_value());
  EXPECT_EQ(store::load_tiktok_connection_token(db), "ct-1");
  EXPECT_FALSE(store::get_setting(db, "TIKTOK_ACCESS_TOKEN").has_value());
  EXPECT_EQ(json_list(store::get_setting(db, "TIKTOK_SCOPES")), (std::vector<std::string>{"user.info.basic"}));

  // An HTTPS redirect gets no verifier, so its callback cannot complete here.
  query = query_of(tiktok_authorization_url(db, curl, std::string("https://example.com/cb")));
  EXPECT_EQ(query.count("code_challenge"), 0u);
  EXPECT_EQ(error_of<OAuthError>([&] { exchange_tiktok_callback(db, curl, query["state"], std::string("c"), std::nullopt); }),
            "TikTok desktop callback is missing its PKCE verifier.");
  EXPECT_EQ(error_of<OAuthError>([&] { tiktok_authorization_url(db, curl, std::string("http://127.0.0.1/cb")); }),
            "TikTok requires an exact registered HTTPS or desktop loopback redirect URI.");
}

TEST_F(AccountConnectionTest, TikTokDisconnect) {
  store::save_tiktok_connection_token(db, "ct-1");
  store::set_setting(db, "TIKTOK_OPEN_ID", "open-9");
  server.set("POST", "/api/tiktok/disconnect", FakeAnswer::text("down", 503));
  EXPECT_EQ(error_of<OAuthError>([&] { disconnect_tiktok(db, curl); }),
            "TikTok connection could not be removed: HTTP 503: down");
  EXPECT_EQ(provider_status(db)["tiktok"]["connected"], true);

  server.set("POST", "/api/tiktok/disconnect", FakeAnswer::json(nlohmann::json::object()));
  EXPECT_EQ(disconnect_tiktok(db, curl), (nlohmann::json{{"provider", "tiktok"}, {"connected", false}}));
  EXPECT_EQ(server.requests_to("POST", "/api/tiktok/disconnect").back().header("Authorization"), "Bearer ct-1");
  auto status = provider_status(db)["tiktok"];
  EXPECT_EQ(status["connected"], false);
  EXPECT_TRUE(status["account_id"].is_null());
  EXPECT_EQ(status["default_privacy"], "SELF_ONLY");
}

TEST_F(AccountConnectionTest, GoogleClientFileImport) {
  struct Case {
    std::string body;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"web":{"client_id":"123-abc.example.com","client_secret":"x"}})",
       "Google OAuth client JSON is missing a valid client ID or client secret."},
      {R"({"other":{}})", "Google OAuth client JSON has neither installed nor web credentials."},
      {"[1]", "Google OAuth client JSON must contain an object."},
      {"{bad", "Could not read Google OAuth client JSON: "},
      {R"({"installed":{"client_id":" 123-abc.apps.googleusercontent.com ","client_secret":"shh",)"
       R"("redirect_uris":["http://localhost",""]}})",
       ""},
  };
  const auto file = files / "client.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test::write_file(file, c.body);
    if (!c.refusal.empty()) {
      EXPECT_THAT(error_of<OAuthError>([&] { import_youtube_client_json(db, file); }), HasSubstr(c.refusal));
      continue;
    }
    auto result = import_youtube_client_json(db, file);
    EXPECT_EQ(result["client_type"], "installed");
    EXPECT_EQ(result["redirect_uris"], (nlohmann::json{"http://localhost"}));
    EXPECT_FALSE(result.dump().find("shh") != std::string::npos);
    EXPECT_EQ(store::get_setting(db, "YOUTUBE_CLIENT_ID"), "123-abc.apps.googleusercontent.com");
    EXPECT_EQ(store::load_setting_secret(db, "YOUTUBE_CLIENT_SECRET"), "shh");
  }
  EXPECT_EQ(provider_status(db)["youtube"]["client_configured"], true);
}

}  // namespace
}  // namespace corvane::shorts
