/*
 * Drives route_request directly with hand-built requests, with no socket or running server, and
 * checks the status, headers, page text and database rows that come back. The RoutesTest fixture
 * holds a store and a context that points at its path. Its get() and post() build requests that
 * look as if they came from the dashboard's own pages, and location() reads where a redirect
 * leads. Tests that need rows insert them through store.db() and commit before they send the
 * request. Where a request must be refused, the tests often check as well that the stored rows did
 * not change.
 */
#include "corvane/dashboard/routes.h"

#include <gtest/gtest.h>

#include "corvane/dashboard/view_model.h"
#include "corvane/platform/url.h"
#include "corvane/store/connect.h"
#include "corvane/store/timeutil.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;
using platform::HttpServerRequest;

// GoogleTest builds a new fixture for every TEST_F, so a test may insert rows or change context
// without affecting the next one. RequestEdges relies on this when it points db_path at a folder.
class RoutesTest : public ::testing::Test {
 protected:
  test::FreshStore store;
  ServiceOperations ops;
  ServiceContext context;
  // Nullopt stands in place of a value, so the tests do not depend on what LOCALAPPDATA holds on
  // the machine that runs them.
  test::ScopedEnv no_viewer{"LOCALAPPDATA", std::nullopt};

  // Runs before each test body. The context keeps a plain pointer to ops, which works because both
  // are members of the same fixture and live equally long.
  void SetUp() override {
    store.db().commit();
    context.db_path = store.path();
    // Must stay equal to the port in the Host header that get() sends and in the own-page Referer
    // in RequestEdges, because the origin checks there tell 8765 apart from other ports.
    context.port = 8765;
    context.post_token = "token-123";
    context.operations = &ops;
  }
  // Splits the target at the first question mark: "/shorts/setup?connected=youtube" gives the path
  // "/shorts/setup" and the query "connected=youtube". Without a question mark, find returns npos,
  // substr takes the whole target as the path, and the query is empty.
  HttpServerRequest get(const std::string& target) {
    HttpServerRequest request;
    request.method = "GET";
    request.target = target;
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    request.query = q == std::string::npos ? "" : target.substr(q + 1);
    request.headers.add("Host", "127.0.0.1:8765");
    return request;
  }
  // Takes the fields by value, so adding the token leaves the caller's list as it was. Building on
  // get() gives a post the same Host header and path handling. Pass false for with_token to test
  // the refusal of a form that lacks it.
  HttpServerRequest post(const std::string& path, platform::QueryItems fields, bool with_token = true) {
    HttpServerRequest request = get(path);
    request.method = "POST";
    // The token has to be added before the body is encoded, and the body encoded before its size
    // is taken. Otherwise the token would be missing from the form or from both length values.
    if (with_token) fields.emplace_back("_local_post_token", "token-123");
    request.body = platform::form_encode(fields);
    request.content_length = request.body.size();
    request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    request.headers.add("Content-Length", std::to_string(request.body.size()));
    return request;
  }
  // A response without a Location header gives an empty string, so a missing redirect shows up as
  // a failed comparison and not as an exception from an empty optional.
  std::string location(const platform::HttpServerResponse& response) {
    return response.headers.get("Location").value_or("");
  }
};

TEST_F(RoutesTest, PagesStateAndStaticAnswers) {
  const auto page = route_request(get("/"), context);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Corvane</title>"), std::string::npos);
  EXPECT_NE(page.body.find("今日の運用"), std::string::npos);
  // The page must carry the same token as context.post_token, since its forms send that field back
  // and posts without it are refused.
  EXPECT_NE(page.body.find("name=\"_local_post_token\" value=\"token-123\""), std::string::npos);

  const auto state = route_request(get("/api/state"), context);
  ASSERT_EQ(state.status, 200);
  // Parsed as ordered_json because plain nlohmann::json sorts its keys, which would hide the order
  // in which the server wrote them. The next check needs that order.
  const auto record = nlohmann::ordered_json::parse(state.body);
  EXPECT_EQ(record.begin().key(), "app");
  EXPECT_EQ(record["app"]["name"], "Corvane");
  EXPECT_TRUE(record["shorts"].contains("worker"));

  // The daily report in Japanese on the page (the Markdown file stays English).
  const auto daily = route_request(get("/daily"), context);
  ASSERT_EQ(daily.status, 200);
  EXPECT_NE(daily.body.find("<html lang=\"ja\">"), std::string::npos);
  EXPECT_NE(daily.body.find("<h1>日次レポート</h1>"), std::string::npos);
  EXPECT_NE(daily.body.find("href=\"/\">ダッシュボードへ戻る</a>"), std::string::npos);
  // Each heading is tried with its full h2 tags, so the same words elsewhere in the report would
  // not satisfy the check. The heading is printed on failure to show which one is missing.
  for (const char* heading : {"既存データの判断", "収集の準備状況", "欠損データ"}) {
    EXPECT_NE(daily.body.find(std::string("<h2>") + heading + "</h2>"), std::string::npos) << heading;
  }
  EXPECT_NE(daily.body.find("主な阻害</dt><dd>比較できる配信実績が少なく"), std::string::npos);
  // These two absences guard against English text slipping into the Japanese page, both the report
  // title and the sentence for a store without synced sessions.
  EXPECT_EQ(daily.body.find("Daily Report"), std::string::npos);
  EXPECT_EQ(daily.body.find("No stream sessions are synced yet."), std::string::npos);

  const auto icon = route_request(get("/favicon.ico"), context);
  EXPECT_EQ(icon.status, 204);
  EXPECT_EQ(icon.headers.get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(route_request(get("/nothing-here"), context).status, 404);
  // The encoded id decodes to "a/../b". A path that climbs out of its folder gets the same 404 as
  // a page that does not exist.
  EXPECT_EQ(route_request(get("/media/short/a%2F..%2Fb"), context).status, 404);
}

TEST_F(RoutesTest, ImportNoticeFromTheQuery) {
  // Turns a query string into form parameters and reads the notice from them. Values are pushed
  // onto a list for each key, so a key given twice would keep both values.
  auto notice = [&](const std::string& query) {
    FormParams params;
    for (auto& [k, v] : platform::parse_query(query)) params[k].push_back(v);
    return dashboard_import_result(params);
  };
  // The numbers come from the address bar and can be anything. Here -3 is raised to 0, 2 is kept,
  // and "1" for outcome_applied becomes the boolean true.
  EXPECT_EQ(notice("dashboard_import=ok&stream_rows=-3&notification_rows=2&outcome_applied=1"),
            (json{{"status", "ok"}, {"stream_rows", 0}, {"notification_rows", 2}, {"outcome_applied", true}}));
  // A status outside the known set gives an empty object, so no notice can be made up by editing
  // the query.
  EXPECT_EQ(notice("dashboard_import=done"), json::object());
  // A count that is not a number reads as 0 and does not spoil the rest of the notice.
  EXPECT_EQ(notice("dashboard_import=no_match&stream_rows=x")["stream_rows"], 0);
}

TEST_F(RoutesTest, ActionsNeedTheFormTokenAndAnswerAsTheyShould) {
  // The only post here sent without the token. The ones after it carry it, so their answers come
  // from the checks of each action.
  EXPECT_EQ(route_request(post("/actions/refresh-competitors", {}, false), context).status, 403);

  // Text made of blanks and a line break counts as empty. The 303 makes the browser fetch the
  // result with GET, so reloading it does not submit the form again.
  const auto empty = route_request(post("/actions/import-dashboard-text", {{"dashboard_text", "  \n"}}), context);
  EXPECT_EQ(empty.status, 303);
  EXPECT_EQ(location(empty), "/?dashboard_import=empty#dashboard-import");
  // Text that matches nothing still redirects, and the redirect carries all three results as 0.
  // These are the same keys that dashboard_import_result reads back from the query.
  const auto no_match = route_request(post("/actions/import-dashboard-text", {{"dashboard_text", "hello"}}), context);
  EXPECT_EQ(location(no_match),
            "/?dashboard_import=no_match&stream_rows=0&notification_rows=0&outcome_applied=0#dashboard-import");

  // Two different failures: with both fields present but an unknown channel the answer is 404,
  // while a form that lacks its fields gets 400 in the next checks.
  const auto toggle = route_request(post("/actions/toggle-competitor", {{"channel_id", "nope"}, {"enabled", "0"}}), context);
  EXPECT_EQ(toggle.status, 404);
  EXPECT_EQ(route_request(post("/actions/toggle-competitor", {}), context).status, 400);
  EXPECT_EQ(route_request(post("/actions/reject-proposal", {}), context).status, 400);

  // The store has no such candidate, so nothing can be rejected. The answer is a 409 whose body
  // repeats the id and says not_changed, which a caller can tell apart from a malformed request.
  const auto reject = route_request(post("/actions/reject-short", {{"candidate_id", "cand-x"}}), context);
  EXPECT_EQ(reject.status, 409);
  EXPECT_EQ(json::parse(reject.body), (json{{"status", "not_changed"}, {"candidate_id", "cand-x"}}));
  EXPECT_EQ(route_request(post("/actions/no-such-action", {}), context).status, 404);
}

}  // namespace
}  // namespace corvane::dashboard

namespace corvane::dashboard {
namespace {

TEST_F(RoutesTest, PublishingPagesAndOAuthAnswers) {
  const auto setup = route_request(get("/shorts/setup?connected=youtube"), context);
  ASSERT_EQ(setup.status, 200);
  EXPECT_NE(setup.body.find("YouTubeとの接続を確認しました。"), std::string::npos);

  // A review page without job_id is a bad request (400), while a job_id that matches no job is not
  // found (404), for both platforms.
  const auto no_job = route_request(get("/shorts/youtube-review"), context);
  EXPECT_EQ(no_job.status, 400);
  EXPECT_EQ(route_request(get("/shorts/tiktok-review?job_id=nope"), context).status, 404);
  EXPECT_EQ(route_request(get("/shorts/youtube-review?job_id=nope"), context).status, 404);

  // The provider's refusal is shown on the setup page in place, without a redirect.
  const auto refused = route_request(get("/oauth/youtube/callback?state=s&error=access_denied"), context);
  EXPECT_EQ(refused.status, 409);
  EXPECT_FALSE(refused.headers.get("Location"));
  EXPECT_NE(refused.body.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace corvane::dashboard

namespace corvane::dashboard {
namespace {

TEST_F(RoutesTest, ShortProjectActionsCheckTheirFields) {
  EXPECT_EQ(route_request(post("/actions/select-short", {}), context).status, 400);
  // Both fields are filled in, but vimeo is not a supported platform, so the answer is the same
  // 400 and message as for a missing field.
  const auto other = route_request(post("/actions/add-short-destination", {{"candidate_id", "c1"}, {"platform", "vimeo"}}), context);
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.reason.find("candidate_id and supported platform are required"), std::string::npos);
  // All four actions are posted with nothing but the token, so each must notice its own missing
  // fields. The action name is printed on failure.
  for (const char* action : {"update-short-metadata", "reset-short-metadata", "update-short-editor", "retry-short"}) {
    EXPECT_EQ(route_request(post(std::string("/actions/") + action, {}), context).status, 400) << action;
  }
  // The fields are well formed this time, so the request gets past the field check and fails on
  // the unknown candidate: 409 with a JSON error and not 400.
  const auto missing = route_request(post("/actions/select-short", {{"candidate_id", "nope"}, {"platform", "youtube"}}), context);
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(json::parse(missing.body)["status"], "error");

  // The way out of an unknown remote state: the operator's answer settles the job.
  EXPECT_EQ(route_request(post("/actions/resolve-short-publish", {}), context).status, 400);
  // A job_id alone does not say what happened on the platform. The form must also bring either a
  // video_id or nothing_published, as the two later posts do.
  EXPECT_EQ(route_request(post("/actions/resolve-short-publish", {{"job_id", "j"}}), context).status, 400);
  // The rows build on each other: project p1 names candidate c1, and job j names project p1. The
  // job starts as remote_state_unknown, the state this action settles.
  store.db().execute(
      "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds, title,"
      " data_quality, status, created_at, updated_at) VALUES ('c1', 'v1', 'chat_peak', 0, 30, 't', 'ok', 'rendered', 'x', 'x')");
  store.db().execute(
      "INSERT INTO short_projects (id, candidate_id, output_path, status, selected_at, rendered_at, updated_at)"
      " VALUES ('p1', 'c1', 'x.mp4', 'blocked', 'x', 'x', 'x')");
  store.db().execute(
      "INSERT INTO short_publish_jobs (id, project_id, platform, status, created_at, updated_at)"
      " VALUES ('j', 'p1', 'youtube', 'remote_state_unknown', 'x', 'x')");
  // Commit before routing, so that the request works on finished rows and not on an open
  // transaction.
  store.db().commit();
  const auto resolved = route_request(post("/actions/resolve-short-publish", {{"job_id", "j"}, {"video_id", "vid1"}}), context);
  EXPECT_EQ(resolved.status, 303);
  // Joins both columns into one string to check them together. In SQL, joining with NULL gives
  // NULL, so a job marked published without its remote_id would fail here too.
  EXPECT_EQ(store.db().query_value("SELECT status || ' ' || remote_id FROM short_publish_jobs WHERE id = 'j'").as_text(),
            "published vid1");
  // The job is now published and no longer unknown, so a second, contrary answer gets 409 and
  // cannot overturn the first.
  const auto again = route_request(post("/actions/resolve-short-publish", {{"job_id", "j"}, {"nothing_published", "1"}}), context);
  EXPECT_EQ(again.status, 409);
}

}  // namespace
}  // namespace corvane::dashboard

namespace corvane::dashboard {
namespace {

TEST_F(RoutesTest, RequestEdges) {
  // Only GET and POST are served; HEAD would otherwise run GET routes that write.
  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS"}) {
    // The path is a GET route that writes an oauth_states row, so running it for one of these
    // methods would leave a trace. Only the method differs from a normal request.
    auto request = get("/oauth/youtube/start");
    request.method = method;
    EXPECT_EQ(route_request(request, context).status, 501) << method;
  }

  // GET routes that write are served only to the dashboard's own pages and to
  // the user; a page on another origin (another loopback port included) is refused.
  test::ScopedEnv client{"YOUTUBE_CLIENT_ID", "client-1"};
  test::ScopedEnv secret{"YOUTUBE_CLIENT_SECRET", "secret-1"};
  // Each set marks a foreign page in a different way. The first also checks that letter case is
  // ignored. The third and fourth share the host but not port 8765. The last shows that a
  // same-origin claim does not outweigh a Referer from another origin.
  const std::vector<platform::HttpHeaders> foreign = {
      {{"Sec-Fetch-Site", "Cross-Site"}},
      {{"Sec-Fetch-Site", "same-site"}},
      {{"Origin", "http://127.0.0.1:8766"}},
      {{"Referer", "http://127.0.0.1:3000/attack.html"}},
      {{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://localhost:9999/"}},
  };
  // Three paths with five header sets make 15 requests, and each must be refused with the same
  // reason.
  for (const char* path : {"/oauth/youtube/start", "/oauth/tiktok/start", "/shorts/tiktok-review?job_id=j1"}) {
    for (const auto& headers : foreign) {
      auto request = get(path);
      for (const auto& field : headers) request.headers.add(field.name, field.value);
      const auto answer = route_request(request, context);
      EXPECT_EQ(answer.status, 403) << path << " " << headers.fields().front().value;
      EXPECT_EQ(answer.reason, "Cross-site request is not allowed");
    }
  }
  // No row was written by the 15 refused requests, which shows that the refusal comes before the
  // route does any work.
  EXPECT_EQ(store.db().query_value("SELECT COUNT(*) FROM oauth_states").as_int(), 0);
  // A browser sends "none" when the user opens the address directly. The empty set stands for a
  // client that sends none of these headers, and it is let through as well.
  const std::vector<platform::HttpHeaders> own = {
      {{"Sec-Fetch-Site", "same-origin"}},
      {{"Sec-Fetch-Site", "none"}},
      {},
      {{"Referer", "http://127.0.0.1:8765/shorts/setup"}},
  };
  for (const auto& headers : own) {
    auto request = get("/oauth/youtube/start");
    for (const auto& field : headers) request.headers.add(field.name, field.value);
    EXPECT_EQ(route_request(request, context).status, 303);
  }
  // Each of the four accepted starts stores one state of its own, so the count rises from 0 to
  // exactly 4.
  EXPECT_EQ(store.db().query_value("SELECT COUNT(*) FROM oauth_states").as_int(), 4);
  // The provider leads back to the callback from its own origin; the state it
  // must carry is the callback's guard.
  auto callback = get("/oauth/youtube/callback?state=unknown&error=access_denied");
  callback.headers.add("Sec-Fetch-Site", "cross-site");
  EXPECT_NE(route_request(callback, context).status, 403);
  // The front page may be opened from a link on another site, since the origin check applies to
  // the GET routes that write.
  auto cross_page = get("/");
  cross_page.headers.add("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(route_request(cross_page, context).status, 200);

  // An unknown rejection reason is refused with its message.
  const auto rejected = route_request(
      post("/actions/reject-short", {{"candidate_id", "c1"}, {"rejection_reason", "boring"}}), context);
  EXPECT_EQ(rejected.status, 400);
  EXPECT_NE(rejected.reason.find("Unsupported short rejection reason: boring"), std::string::npos);

  // A failure no route answers gets the dashboard's own error page.
  test::TempDir dir;
  // Has to stay at the end of this test, because every later request with this context would fail
  // the same way.
  context.db_path = dir.path();  // a folder: the store cannot be opened
  const auto failed = route_request(get("/"), context);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("処理を完了できませんでした"), std::string::npos);
  EXPECT_NE(failed.body.find("href=\"/\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::dashboard

namespace corvane::dashboard {
namespace {

// A browser's form post that fails is sent back to the page it came from, which
// shows the message in Japanese; reloading that page posts nothing again. A client
// that does not ask for a page keeps the JSON refusal.
TEST_F(RoutesTest, BrowserFormPostsThatFailGoBackToTheirPageWithTheMessage) {
  // Takes the request by value and returns a changed copy, so the same form can be sent with and
  // without the Accept header. That header is what separates a browser from a client that wants
  // JSON.
  auto browser = [](HttpServerRequest request) {
    request.headers.add("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    return request;
  };
  // Three blanks count as no identifier. The request is kept in a variable because it is sent
  // twice, first plain and then as a browser.
  const auto blank = post("/actions/add-competitor", {{"platform", "twitch"}, {"identifier", "   "}});
  const auto refused = route_request(blank, context);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body)["status"], "error");

  const auto sent_back = route_request(browser(blank), context);
  ASSERT_EQ(sent_back.status, 303);
  const std::string back = location(sent_back);
  // Searching backwards from position 0 can match only at the start of the string, so this checks
  // a prefix. The message id after it is left open.
  ASSERT_EQ(back.rfind("/?message=", 0), 0u) << back;
  EXPECT_TRUE(back.ends_with("#form-message")) << back;
  // A browser does not send the part after '#', so it is cut off before the request. Loading the
  // page twice shows that the message belongs to the address and is not used up by the first view.
  for (int reload = 0; reload < 2; ++reload) {
    const auto page = route_request(browser(get(back.substr(0, back.find('#')))), context);
    ASSERT_EQ(page.status, 200);
    // The notice names the action that failed, then the reason, then links back to the form, which
    // is far down the page.
    EXPECT_NE(page.body.find("<strong>競合チャンネルを追加できませんでした。</strong> Twitchにはチャンネル名またはチャンネルURLを指定してください。"
                             " <a href=\"#competitors\">操作した場所へ戻る</a>"),
              std::string::npos);
  }
  EXPECT_EQ(store.db().query_value("SELECT COUNT(*) FROM competitor_channels").as_int(), 0);

  // A missing field and an editor's refusal: the English message reaches the page in Japanese.
  const auto editor = route_request(
      browser(post("/actions/update-short-editor", {{"project_id", "nope"}, {"start_offset_seconds", "0"},
                                                     {"end_offset_seconds", "1"}})),
      context);
  ASSERT_EQ(editor.status, 303);
  EXPECT_EQ(location(editor).rfind("/?message=", 0), 0u);
  const auto missing = route_request(browser(post("/actions/toggle-competitor", {})), context);
  ASSERT_EQ(missing.status, 303);
  // Follows the redirect as a browser would, again without the fragment, to check that the notice
  // names this action and not the earlier one.
  const auto shown = route_request(browser(get(location(missing).substr(0, location(missing).find('#')))), context);
  EXPECT_NE(shown.body.find("競合チャンネルの監視を切り替えられませんでした。"), std::string::npos);

  // The setup page's refusal goes back to the setup page, which shows it.
  const auto setup = route_request(browser(post("/actions/save-shorts-settings", {{"youtube_privacy", "everyone"}})), context);
  ASSERT_EQ(setup.status, 303);
  ASSERT_EQ(location(setup).rfind("/shorts/setup?message=", 0), 0u) << location(setup);
  const auto setup_page = route_request(browser(get(location(setup))), context);
  EXPECT_EQ(setup_page.status, 200);
  EXPECT_NE(setup_page.body.find("YouTubeの公開範囲が不正です。"), std::string::npos);

  // A form without its token keeps its 403, whoever sends it.
  EXPECT_EQ(route_request(browser(post("/actions/refresh-competitors", {}, false)), context).status, 403);
  // An unknown message id shows the page without a notice.
  EXPECT_EQ(route_request(browser(get("/?message=nope")), context).body.find("form-message"), std::string::npos);
}

}  // namespace
}  // namespace corvane::dashboard

namespace corvane::dashboard {
namespace {

// A mistyped past date on the review page or in the shorts section's schedule form
// is refused in Japanese; the job keeps its status and schedule, nothing is queued.
TEST_F(RoutesTest, APastScheduleIsRefusedAndClearingIsItsOwnAction) {
  // The folder and its file last for the whole test, so the project's output_path names a file
  // that exists. The path is bound as a parameter because it differs on each run.
  test::TempDir files;
  test::write_file(files / "short.mp4", "rendered video bytes");
  store.db().execute(
      "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds, title,"
      " data_quality, status, created_at, updated_at) VALUES ('c1', 'v1', 'chat_peak', 0, 30, 't', 'ok', 'rendered', 'x', 'x')");
  store.db().execute(
      "INSERT INTO short_projects (id, candidate_id, output_path, status, selected_at, rendered_at, updated_at)"
      " VALUES ('p1', 'c1', ?, 'rendered', 'x', 'x', 'x')",
      {(files / "short.mp4").string()});
  store.db().execute(
      "INSERT INTO short_publish_jobs (id, project_id, platform, privacy_status, title, status, created_at, updated_at)"
      " VALUES ('j', 'p1', 'youtube', 'private', 'Title', 'ready_for_review', 'x', 'x')");
  store.db().commit();
  // Reads the row again on each call. Comparing whole results checks status, schedule and
  // request_json together, so a refused request that changed just one of them would be noticed.
  const auto job = [&] {
    return store.db().query_one("SELECT status, scheduled_for, request_json FROM short_publish_jobs WHERE id = 'j'")->to_json();
  };
  const json waiting = job();
  const platform::QueryItems review = {{"job_id", "j"}, {"title", "Title"}, {"privacy_status", "private"}};
  // Works on a copy of the list, so review and form can be reused with a different extra field
  // each time.
  auto with = [](platform::QueryItems fields, std::string key, std::string value) {
    fields.emplace_back(std::move(key), std::move(value));
    return fields;
  };

  // A refusal here shows the review page again with the message, under status 409 and without a
  // redirect. The job must still equal the state saved before the request.
  const auto past = route_request(post("/actions/confirm-youtube-publish", with(review, "scheduled_for", "2020-01-05T10:00")), context);
  EXPECT_EQ(past.status, 409);
  EXPECT_NE(past.body.find("YouTube投稿内容の確認"), std::string::npos);
  EXPECT_NE(past.body.find("投稿予約日時には現在より後の日時を指定してください。"), std::string::npos);
  EXPECT_EQ(job(), waiting);

  // Takes the year from the current time and adds one, so 2026 gives "2027-01-05T10:00". Even on
  // the last day of December that is still days ahead, and the test does not go out of date.
  const auto next_year = std::to_string(std::stoi(store::now_iso().substr(0, 4)) + 1);
  const std::string future = next_year + "-01-05T10:00";
  ASSERT_EQ(route_request(post("/actions/confirm-youtube-publish", with(review, "scheduled_for", future)), context).status, 303);
  // Saved as the new reference: the refusals below must leave the job exactly like this.
  const json scheduled = job();
  ASSERT_EQ(scheduled["status"], "scheduled");

  const platform::QueryItems form = {{"job_id", "j"}};
  // An empty time is refused just like a past one and does not clear the schedule. Its message
  // points to the separate clear button, while the past date gets the message about a later time.
  for (const std::string& given : {std::string("2020-01-05T10:00"), std::string("")}) {
    const auto refused = route_request(post("/actions/schedule-short-publish", with(form, "scheduled_for", given)), context);
    EXPECT_EQ(refused.status, 409) << given;
    EXPECT_NE(refused.body.find(given.empty() ? "予約を解除" : "現在より後の日時"), std::string::npos) << given;
    EXPECT_EQ(job(), scheduled) << given;
  }
  // Clearing needs its own field and no time. The job goes from scheduled back to queued, and its
  // scheduled_for becomes null.
  const auto cleared = route_request(post("/actions/schedule-short-publish", with(form, "clear_schedule", "1")), context);
  EXPECT_EQ(cleared.status, 303);
  EXPECT_EQ(job()["status"], "queued");
  EXPECT_TRUE(job()["scheduled_for"].is_null());
}

}  // namespace
}  // namespace corvane::dashboard
