/*
 * Turns texts meant for programs into Japanese a dashboard user can act on: server errors into
 * pages, failed form posts into notices, run-time failures into a lead with detail, commands into
 * code and stored values into labels. A form failure takes the longest path: it is kept under an
 * id, the id is added to the address the browser is sent to, and the page there looks it up and
 * draws the notice. The tests are mostly tables of input and expected wording, compared with the
 * page as read or with exact HTML.
 */
#include "corvane/dashboard/message_pages.h"

#include <tuple>

#include <gtest/gtest.h>

#include "corvane/dashboard/rendering.h"
#include "page_text.h"

namespace corvane::dashboard {
namespace {

using platform::HttpServerResponse;

// The response is rewritten in place: body and content type change, while status and reason stay,
// so a client that reads only the status line notices nothing.
TEST(ErrorPages, TheServersErrorAnswersBecomeJapanesePagesWithAWayBack) {
  struct Case {
    int status;
    const char* message;
    const char* says;  // part of the page, as read
  };
  // The message chooses the sentence, not the status alone: the two 404 rows differ because one
  // has no message and the other names a missing job. Values inside a message are carried over,
  // such as the job id "none" and the field job_id. A message with no known form, like the disk
  // error, appears after a general sentence.
  const std::vector<Case> cases = {
      {404, "", "このアドレスのページはありません。"},
      {403, "Cross-site POST is not allowed", "ダッシュボードを開き直してから、もう一度操作してください。"},
      {421, "Untrusted Host header", "http://127.0.0.1: で始まるアドレス"},
      {413, "Request body is too large.", "送信内容が大きすぎます（上限2MB）。"},
      {404, "Short publish job not found: none", "投稿ジョブが見つかりません（none）。"},
      {400, "job_id is required", "操作に必要な値（<code>job_id</code>）が送られてきませんでした。"},
      {500, "disk I/O error", "詳細を確認してください。 disk I/O error"},
  };
  for (const Case& c : cases) {
    HttpServerResponse response = HttpServerResponse::error(c.status, c.message);
    // Copied before the rewrite, as the response is about to be changed and there would be nothing
    // left to compare with.
    const std::string reason = response.reason;
    use_dashboard_error_pages(nullptr, response);
    const std::string page = test::as_read(response.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, reason) << "the status line stays the server's";
    EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.find("<html lang=\"ja\">"), std::string::npos);
    EXPECT_NE(page.find("<style>"), std::string::npos) << "the dashboard's own style";
    EXPECT_NE(page.find("<a class=\"button\" href=\"/\">ダッシュボードへ戻る</a>"), std::string::npos);
    EXPECT_NE(page.find(c.says), std::string::npos) << c.status << " " << c.message << "\n" << page;
    // The status must not be left standing as a bare "Error 404"; the Japanese text takes its
    // place.
    EXPECT_EQ(page.find("Error " + std::to_string(c.status)), std::string::npos) << page;
  }
  // A page a route rendered with an error status is its own.
  HttpServerResponse review = HttpServerResponse::text(409, "<html>review</html>", "text/html; charset=utf-8");
  // The 409 alone must not trigger the rewrite, or a page made for the user would be lost; its
  // body has to come back untouched.
  use_dashboard_error_pages(nullptr, review);
  EXPECT_EQ(review.body, "<html>review</html>");
}

TEST(FormMessages, KeptUntilTheyExpireAndAddedToTheQuery) {
  // The three values are the lead, the cause in the producer's English and the fragment of the
  // form that was used. The fragment becomes the link back.
  const std::string id = keep_form_message({"保存できませんでした。", "Publish title is required.", "#shorts"});
  // Stops the test here if nothing was kept, because the next lines dereference the result.
  ASSERT_TRUE(kept_form_message(id));
  EXPECT_EQ(kept_form_message(id)->lead, "保存できませんでした。");
  EXPECT_TRUE(kept_form_message(id)) << "a reload shows it again";
  // An id that was never given out yields an empty result and no exception, since ids arrive in an
  // address anyone can type.
  EXPECT_FALSE(kept_form_message("0123"));
  // The cause is translated when the notice is drawn, not when it is kept: the stored English
  // title error comes out in Japanese.
  EXPECT_EQ(test::as_read(render_form_message(*kept_form_message(id))),
            "<div class=\"notice error form-message\" id=\"form-message\" role=\"alert\"><strong>保存できませんでした。</strong> "
            "投稿タイトルを入力してください。 <a href=\"#shorts\">操作した場所へ戻る</a></div>");

  // On the dashboard the browser lands on the notice; the notice links back to the form.
  EXPECT_EQ(with_message("/#competitors", "ab"), "/?message=ab#form-message");
  // The id joins an existing query with "&" and starts one with "?" otherwise. These pages get no
  // fragment; on "/" the form's own fragment is replaced by that of the notice.
  EXPECT_EQ(with_message("/shorts/youtube-review?job_id=j", "ab"), "/shorts/youtube-review?job_id=j&message=ab");
  EXPECT_EQ(with_message("/shorts/setup", "ab"), "/shorts/setup?message=ab");
}

// Run-time failure texts: a Japanese lead that says what failed and what to do,
// the producer's text after it.
TEST(ReadableErrors, ALeadForEveryKindOfFailureAndTheTextAfterIt) {
  struct Case {
    const char* text;
    const char* lead;    // part of the lead
    const char* detail;  // the detail, exactly
  };
  // The detail drops a prefix only when the lead already says the same: "Twitch API request
  // failed: " goes, because the lead names the Twitch API, while HTTP errors keep their full text.
  // The same resolver error without a prefix gets a lead that names no service. An unknown text
  // gets the general lead and is kept whole, so no information is lost. Where the lead is a full
  // translation, the detail is empty and the message is not shown twice.
  const std::vector<Case> cases = {
      {"Twitch API request failed: Could not resolve host: api.twitch.tv",
       "Twitch APIへの接続に失敗しました（接続先の名前を解決できません）。インターネット接続を確認し",
       "Could not resolve host: api.twitch.tv"},
      {"Could not resolve host: www.4gamer.net", "通信に失敗しました（接続先の名前を解決できません）。",
       "Could not resolve host: www.4gamer.net"},
      {"Twitch API request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "Twitch APIへの接続に失敗しました（接続先につながりません）。", "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"},
      {"Twitch EventSub request failed: Operation timed out after 10001 milliseconds",
       "Twitch EventSubへの接続に失敗しました（応答が時間内に返りません）。", "Operation timed out after 10001 milliseconds"},
      {"Twitch API HTTP 401: {\"message\":\"Invalid OAuth token\"}", "corvane auth status を実行し",
       "Twitch API HTTP 401: {\"message\":\"Invalid OAuth token\"}"},
      {"Twitch API rate limit reached (HTTP 429); it resets at 2026-12-27T10:00:00+00:00.", "回数制限に達しました",
       "Twitch API rate limit reached (HTTP 429); it resets at 2026-12-27T10:00:00+00:00."},
      {"HTTP Error 404: Not Found", "接続先がエラーを返しました（見つかりません、HTTP 404）。", "HTTP Error 404: Not Found"},
      {"YouTube feed HTTP 503", "YouTubeのフィードがエラーを返しました（サービス側の障害、HTTP 503）。", "YouTube feed HTTP 503"},
      {"not well-formed (invalid token): line 3, column 5", "応答を読み取れませんでした。",
       "not well-formed (invalid token): line 3, column 5"},
      {"Subtitle file could not be written: No space left on device", "作業ファイルを書き込めませんでした。",
       "Subtitle file could not be written: No space left on device"},
      {"something odd", "処理に失敗しました。", "something odd"},
      // Texts with a Japanese form, or already Japanese: that form, nothing after it.
      {"Missing Twitch credentials", "Twitchの認証情報がありません", ""},
      {"The selected interval must be 5-60 seconds.", "切り抜く区間は5〜60秒にしてください。", ""},
      {"Twitch clip management scope is missing; re-authorize with channel:manage:clips.", "権限（channel:manage:clips）", ""},
      {"Twitchにはチャンネル名またはチャンネルURLを指定してください。", "Twitchにはチャンネル名", ""},
  };
  for (const Case& c : cases) {
    const ReadableError error = readable_error(c.text);
    // Leads are matched in part, so advice added to one does not break the table; details must be
    // equal, as they are the producer's words.
    EXPECT_NE(error.lead.find(c.lead), std::string::npos) << c.text << "\n" << error.lead;
    EXPECT_EQ(error.detail, c.detail) << c.text;
  }
  // Blank text means there was no failure, so not even the general lead may appear.
  EXPECT_EQ(readable_error("  ").lead, "");
  // Cuts the lead away and compares the rest exactly. The detail comes from outside and must be
  // escaped, as "<x>" shows, and translate="no" asks the browser to leave it alone. If the span
  // were missing, find would return npos and substr would throw, failing the test.
  EXPECT_EQ(readable_error_html("Could not resolve host: <x>").substr(readable_error_html("Could not resolve host: <x>").find(" <span")),
            " <span class=\"raw-detail\" translate=\"no\">Could not resolve host: &lt;x&gt;</span>");
}

// A command starts at a lower-case corvane or claude and runs to the first character that cannot
// belong to it, so Japanese text and the mark "、" end it and two commands in a row are wrapped
// separately. An option such as --broadcaster-id is wrapped on its own. The name "Corvane", the
// word corvane_x and a setting key outside a command stay plain, and everything is escaped.
TEST(Commands, CommandsToTypeAreCode) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"時間をおいて再試行するか、corvane sources disable rss:automaton で無効にする。",
       "時間をおいて再試行するか、<code>corvane sources disable rss:automaton</code> で無効にする。"},
      {"corvane fetch twitch、corvane fetch rss を実行する。",
       "<code>corvane fetch twitch</code>、<code>corvane fetch rss</code> を実行する。"},
      {"X_BEARER_TOKEN を設定する（corvane config set X_BEARER_TOKEN）。",
       "X_BEARER_TOKEN を設定する（<code>corvane config set X_BEARER_TOKEN</code>）。"},
      {"corvane auth validate を実行するか、--broadcaster-id を指定する。",
       "<code>corvane auth validate</code> を実行するか、<code>--broadcaster-id</code> を指定する。"},
      {"Claude CLIの認証状態（claude auth status）を確認する。", "Claude CLIの認証状態（<code>claude auth status</code>）を確認する。"},
      {"Corvane は corvane_x ではない", "Corvane は corvane_x ではない"},
      {"<b>", "&lt;b&gt;"},
  };
  for (const auto& [text, html] : cases) EXPECT_EQ(command_text_html(text), html) << text;
}

TEST(Labels, PlatformsSpellTheirNamesAndStoredValuesReadJapanese) {
  using Label = std::string (*)(const nlohmann::json&);
  // The labels take JSON, so a missing value can be passed as it is stored: a null fetch status
  // reads as not yet fetched. Platform names are matched without regard to case, TIKTOK giving
  // TikTok, and an unknown one such as vimeo is shown unchanged.
  const std::vector<std::tuple<Label, nlohmann::json, const char*>> cases = {
      {platform_label, "youtube", "YouTube"},      {platform_label, "TIKTOK", "TikTok"},
      {platform_label, "twitch", "Twitch"},        {platform_label, "vimeo", "vimeo"},
      {proposal_status_label, "accepted", "採用中"}, {outcome_effect_label, "positive", "改善"},
      {priority_label, "high", "高"},              {fetch_status_label, "ok", "取得成功"},
      {fetch_status_label, nullptr, "未取得"},
  };
  for (const auto& [label, value, shown] : cases) EXPECT_EQ(label(value), shown) << value;
}

}  // namespace
}  // namespace corvane::dashboard
