/*
 * Checks how RSS feeds are fetched, decoded, scored and stored, and how failures are reported.
 * Feeds come from a fake HTTP server through the real transport, or from a scripted transport when
 * errors and request details matter. A fetch writes items, a source row and a run row, and a
 * failed feed also gets a missing-data row that a later success resolves. The fixture gives each
 * test its own store and a settable clock, so stored times can be compared exactly. The probe is
 * the exception, as it reports on a feed without a store.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/signals/rss_feeds.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "support/fake_http_server.h"
#include "support/fresh_store.h"
#include "support/scripted_transport.h"

namespace corvane::signals {
namespace {

using nlohmann::json;

// One complete item and one with just a title. The description is escaped twice: XML parsing turns
// "&amp;amp;" into "&amp;", and removing the HTML turns that into "&", so the stored text is
// plain, without the paragraph tags.
const std::string kRss = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Feed</title>
<item><title>Twitch でゲーム大会</title><link>https://example.jp/a</link>
  <pubDate>Tue, 02 Jan 2024 03:04:05 +0900</pubDate>
  <description>&lt;p&gt;スプラトゥーン &amp;amp; 大会&lt;/p&gt;</description></item>
<item><title>No link or date</title></item>
</channel></rss>)";

// The content type names no charset, so for these bodies the encoding has to come from the XML
// declaration or the default.
test::FakeAnswer xml(const std::string& body) { return test::FakeAnswer::text(body, 200, "application/rss+xml"); }

// The clock is declared before the store, so it is constructed first and destroyed last. It is not
// passed to the fetch functions, yet the fetched_at values follow it.
class RssFeedsTest : public ::testing::Test {
 protected:
  RssFeedsTest() : clock_(0) { clock_.set_wall_utc("2024-01-02T00:00:00"); }

  store::Db& db() { return store_.db(); }
  // Looks an item up by its external id alone. The result is empty when no row matches, so tests
  // assert it before reading columns.
  std::optional<store::Row> item(const std::string& external_id) {
    return db().query_one("SELECT * FROM external_items WHERE external_id = ?", {external_id});
  }

  platform::TestClock clock_;
  test::FreshStore store_;
  test::FakeHttpServer server_;
  platform::CurlTransport curl_;
};

TEST_F(RssFeedsTest, FeedItemsBecomeExternalItems) {
  server_.set("GET", "/ign.xml", xml(kRss));
  // The return value is the number of items over all feeds, and the item without link or date
  // counts too.
  EXPECT_EQ(fetch_rss_feeds(db(), curl_, FeedMap{{"ign_jp", server_.url("/ign.xml")}}), 2);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(server_.requests()[0].header("User-Agent"), "corvane/0.1");

  // An item with a link uses that link as its external id.
  const auto row = item("https://example.jp/a");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["source_type"].as_text(), "auto");
  EXPECT_EQ((*row)["source_name"].as_text(), "rss:ign_jp");
  EXPECT_EQ((*row)["category"].as_text(), "game_news");
  EXPECT_EQ((*row)["title"].as_text(), "Twitch でゲーム大会");
  EXPECT_EQ((*row)["url"].as_text(), "https://example.jp/a");
  EXPECT_TRUE((*row)["author"].is_null());
  // The feed says 03:04:05 at +0900. Nine hours earlier is 18:04:05 on the previous day, stored as
  // UTC.
  EXPECT_EQ((*row)["published_at"].as_text(), "2024-01-01T18:04:05+00:00");
  EXPECT_EQ((*row)["fetched_at"].as_text(), "2024-01-02T00:00:00+00:00");
  EXPECT_EQ((*row)["language"].as_text(), "ja");
  EXPECT_EQ((*row)["body_text"].as_text(), "スプラトゥーン & 大会");
  EXPECT_EQ((*row)["summary"].as_text(), "スプラトゥーン & 大会");
  // Twitch and ゲーム: 64 + 2 x 4.
  EXPECT_EQ((*row)["score"].as_double(), 72.0);
  const json tags = store::json_loads((*row)["tags_json"].as_text());
  ASSERT_GE(tags.size(), 4u);
  // The first three tags have a fixed order, and tags found in the text may follow in any
  // position, which is why the next check searches for its tag.
  EXPECT_EQ(json(std::vector<json>(tags.begin(), tags.begin() + 3)), json({"game", "review", "japanese"}));
  EXPECT_NE(std::find(tags.begin(), tags.end(), "スプラトゥーン"), tags.end());
  const json raw = store::json_loads((*row)["raw_json"].as_text());
  EXPECT_EQ(raw["item"]["title"], "Twitch でゲーム大会");
  // The profile keeps the built-in address of ign_jp, although the feed was fetched from the test
  // server. The data_sources row checked below holds the address that was actually used.
  EXPECT_EQ(raw["profile"]["url"], "https://jp.ign.com/feed.xml");

  // Without a link the id is made from the title, a colon and "None". It is the same on each
  // fetch, so the second fetch below updates this row and does not add another.
  const auto untitled = item("No link or date:None");
  ASSERT_TRUE(untitled);
  // With no description the title serves as summary.
  EXPECT_EQ((*untitled)["summary"].as_text(), "No link or date");
  EXPECT_TRUE((*untitled)["published_at"].is_null());

  const auto source = db().query_one("SELECT url, enabled FROM data_sources WHERE name = 'rss:ign_jp'");
  EXPECT_EQ((*source)["url"].as_text(), server_.url("/ign.xml"));
  EXPECT_EQ((*source)["enabled"].as_int(), 1);
  const auto run = db().query_one("SELECT status, fetched_count, error FROM fetch_runs WHERE source_name = 'rss:ign_jp'");
  EXPECT_EQ((*run)["status"].as_text(), "ok");
  EXPECT_EQ((*run)["fetched_count"].as_int(), 2);

  // Fetching again overwrites the same rows, also the one without link and date.
  clock_.set_wall_utc("2024-01-02T01:00:00");
  // An hour later the row count is still 2 and fetched_at has moved, which shows an update and not
  // a skipped insert.
  EXPECT_EQ(fetch_rss_feed(db(), curl_, "ign_jp", server_.url("/ign.xml")), 2);
  EXPECT_EQ(db().query_value("SELECT COUNT(*) FROM external_items WHERE source_name = 'rss:ign_jp'").as_int(), 2);
  EXPECT_EQ((*item("No link or date:None"))["fetched_at"].as_text(), "2024-01-02T01:00:00+00:00");
}

TEST_F(RssFeedsTest, ScoresAddFourPerTermAndStopAtOneHundred) {
  EXPECT_EQ(source_score(64.0, "Twitch と ゲーム", ""), 72.0);
  // With no base score and one matching term the result is 54, so the base used is 50.
  EXPECT_EQ(source_score(std::nullopt, "", "YouTube"), 54.0);
  // From 90, three matching terms would already give 102, so the sum is cut off at 100.
  EXPECT_EQ(source_score(90.0, "twitch youtube streamer streaming vtuber steam", "配信 実況"), 100.0);
  EXPECT_EQ(source_score(50.0, "TWITCH", "twitch"), 54.0);  // once per term
}

// One good feed among two bad ones: a failure must not stop the feeds after it, and each feed gets
// its own outcome.
TEST_F(RssFeedsTest, FailuresAreRecordedPerFeed) {
  server_.set("GET", "/ok.xml", xml(kRss));
  server_.set("GET", "/gone.xml", test::FakeAnswer::text("gone", 404));
  // The body ends after "<rss><channel><item>", 5 + 9 + 6 = 20 characters, which is the column
  // named in the parse error below.
  server_.set("GET", "/broken.xml", xml("<rss><channel><item>"));
  // A missing-data entry from before the fetch. The success of ok_feed has to turn it into
  // "resolved", as checked at the end of the test.
  store::upsert_missing(db(), "rss_feed:ok_feed", "why", "rss:ok_feed", "earlier failure");

  const json status = fetch_rss_feeds_detailed(db(), curl_,
                                               FeedMap{{"gone_feed", server_.url("/gone.xml")},
                                                       {"ok_feed", server_.url("/ok.xml")},
                                                       {"broken_feed", server_.url("/broken.xml")}});
  EXPECT_EQ(status["status"], "partial");
  EXPECT_EQ(status["count"], 2);
  EXPECT_EQ(status["source_count"], 3);
  EXPECT_EQ(status["success_count"], 1);
  EXPECT_EQ(status["failure_count"], 2);
  // Failed sources keep the order in which the feeds were passed in, with the good feed left out.
  // The error text lists them in the same order.
  EXPECT_EQ(status["failed_sources"], json({"rss:gone_feed", "rss:broken_feed"}));
  EXPECT_EQ(status["error"], "2 of 3 RSS feeds failed: rss:gone_feed, rss:broken_feed");
  // The parentheses around the json value keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ(status["sources"]["rss:ok_feed"], (json{{"status", "ok"}, {"count", 2}, {"error", nullptr}}));
  EXPECT_EQ(status["sources"]["rss:gone_feed"],
            (json{{"status", "error"}, {"count", nullptr}, {"error", "HTTP Error 404: Not Found"}}));
  EXPECT_EQ(status["sources"]["rss:broken_feed"]["error"], "no element found: line 1, column 20");

  const auto gone = db().query_one("SELECT * FROM missing_data WHERE data_name = 'rss_feed:gone_feed'");
  EXPECT_EQ((*gone)["attempted_source"].as_text(), "rss:gone_feed");
  EXPECT_EQ((*gone)["why_needed"].as_text(), "Daily topic intelligence needs external game and streaming news feeds.");
  EXPECT_EQ((*gone)["failure_reason"].as_text(), "HTTP Error 404: Not Found");
  EXPECT_EQ((*gone)["possible_workaround"].as_text(),
            "Retry later, run sources disable rss:gone_feed, or replace it with another RSS source.");
  EXPECT_EQ((*gone)["priority"].as_text(), "medium");
  EXPECT_EQ((*gone)["status"].as_text(), "open");
  const auto run = db().query_one("SELECT status, fetched_count, error FROM fetch_runs WHERE source_name = 'rss:gone_feed'");
  EXPECT_EQ((*run)["status"].as_text(), "error");
  // A failed run is stored with a count of 0, while the status object above reports null for the
  // same feed.
  EXPECT_EQ((*run)["fetched_count"].as_int(), 0);
  EXPECT_EQ((*run)["error"].as_text(), "HTTP Error 404: Not Found");
  EXPECT_EQ(db().query_value("SELECT status FROM missing_data WHERE data_name = 'rss_feed:ok_feed'").as_text(),
            "resolved");
}

TEST_F(RssFeedsTest, JapaneseCharsetsNamedByTheDeclarationOrTheContentType) {
  // "ゲーム大会" in each charset.
  const std::string sjis = "\x83\x51\x81\x5b\x83\x80\x91\xe5\x89\xef";
  const std::string euc = "\xa5\xb2\xa1\xbc\xa5\xe0\xc2\xe7\xb2\xf1";
  // An empty declaration gives a feed with no XML declaration at all, which leaves the content
  // type as the one place that names the charset.
  const auto feed = [](const std::string& declaration, const std::string& title) {
    return declaration + "<rss version=\"2.0\"><channel><item><title>" + title +
           "</title><link>https://example.jp/x</link></item></channel></rss>";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
  };
  // Charset names vary in case, quoting and alias. The bytes 0x87 0x40 are the circled digit one
  // in the Windows extension of Shift_JIS, so the name "Windows-31J" has to select a decoder that
  // knows them.
  const Case cases[] = {
      {"sjis_declared", feed("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>", sjis), "application/rss+xml"},
      {"eucjp_declared", feed("<?xml version='1.0' encoding='EUC-JP'?>\n", euc), "text/xml; charset=EUC-JP"},
      {"sjis_by_header", feed("", sjis), "application/xml; Charset=\"shift_jis\""},
      {"cp932_extension", feed("<?xml version=\"1.0\" encoding=\"Windows-31J\"?>", sjis + "\x87\x40"), "text/xml"},
      // A DEL byte is a character XML allows; it must not come out as another control.
      {"sjis_del", feed("<?xml version=\"1.0\" encoding=\"SJIS\"?>", sjis + "\x7f"), "text/xml"},
  };
  FeedMap feeds;
  for (const Case& c : cases) {
    server_.set("GET", "/" + c.name + ".xml", test::FakeAnswer::text(c.body, 200, c.content_type));
    // The case name serves as both path and feed name, so each result can be found under "rss:"
    // plus that name.
    feeds.emplace_back(c.name, server_.url("/" + c.name + ".xml"));
  }
  server_.set("GET", "/unknown.xml",
              xml(feed("<?xml version=\"1.0\" encoding=\"x-no-such-charset\"?>", "a")));
  // 0xA5 starts a two-byte character in EUC-JP, but the next byte is "<", which cannot complete
  // it.
  server_.set("GET", "/invalid.xml", xml(feed("<?xml version=\"1.0\" encoding=\"EUC-JP\"?>", "\xa5")));
  feeds.emplace_back("unknown", server_.url("/unknown.xml"));
  feeds.emplace_back("invalid", server_.url("/invalid.xml"));

  const json status = fetch_rss_feeds_detailed(db(), curl_, feeds);
  for (const Case& c : cases) {
    EXPECT_EQ(status["sources"]["rss:" + c.name]["status"], "ok") << c.name << " " << status["sources"];
  }
  const auto titles = db().query("SELECT title FROM external_items ORDER BY source_name");
  // Five rows, although all the feeds use the same link: items from different sources do not
  // overwrite each other. The two bad feeds add none.
  ASSERT_EQ(titles.size(), 5u);
  // Sorted by source name, cp932_extension comes first and sjis_del last, with the three plain
  // titles between them. A new case has to be fitted into this order.
  EXPECT_EQ(titles[0]["title"].as_text(), "ゲーム大会①");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(titles[i]["title"].as_text(), "ゲーム大会");
  EXPECT_EQ(titles[4]["title"].as_text(), "ゲーム大会\x7f");
  EXPECT_EQ(status["sources"]["rss:unknown"]["error"], "unknown encoding: x-no-such-charset");
  EXPECT_EQ(status["sources"]["rss:invalid"]["error"], "feed is not valid EUC-JP text");
}

TEST_F(RssFeedsTest, TimeoutsAndRefreshStatuses) {
  test::ScriptedTransport scripted;
  scripted.enqueue_failure(platform::NetworkErrorKind::timeout, "Operation timed out after 20000 milliseconds");
  // A failure of the single feed gives -1, which keeps it apart from the 0 returned for an empty
  // feed map below.
  EXPECT_EQ(fetch_rss_feeds(db(), scripted, FeedMap{{"slow", "https://slow.example/feed"}}), -1);
  EXPECT_EQ(scripted.requests()[0].timeout_seconds, 20);
  EXPECT_EQ(db().query_value("SELECT failure_reason FROM missing_data WHERE data_name = 'rss_feed:slow'").as_text(),
            "Operation timed out after 20000 milliseconds");

  FeedMap seven;
  for (int i = 1; i <= 7; ++i) {
    seven.emplace_back(fmt::format("f{}", i), fmt::format("https://f.example/{}", i));
    // One failure is queued for each feed, since each feed makes one request.
    scripted.enqueue_failure(platform::NetworkErrorKind::connection_refused, "Connection refused");
  }
  const json status = fetch_rss_feeds_detailed(db(), scripted, seven);
  EXPECT_EQ(status["status"], "unavailable");
  EXPECT_EQ(status["count"], nullptr);
  // The message names five sources and counts the rest: 7 - 5 = 2 more.
  EXPECT_EQ(status["error"], "7 of 7 RSS feeds failed: rss:f1, rss:f2, rss:f3, rss:f4, rss:f5, and 2 more");

  // An explicitly empty map means nothing to do and is not an error. Leaving the argument out, as
  // the next test does, fetches the default feeds.
  const json skipped = fetch_rss_feeds_detailed(db(), scripted, FeedMap{});
  EXPECT_EQ(skipped["status"], "skipped");
  EXPECT_EQ(skipped["count"], 0);
  EXPECT_EQ(skipped["error"], nullptr);
  EXPECT_EQ(fetch_rss_feeds(db(), scripted, FeedMap{}), 0);
}

TEST_F(RssFeedsTest, DefaultRefreshLeavesDisabledFeedsOut) {
  test::ScriptedTransport scripted;
  // One answer for each of the 18 default feeds that remain once nhk_top is disabled. A channel
  // without items still counts as a success.
  for (int i = 0; i < 18; ++i) {
    platform::HttpResponse response;
    response.status = 200;
    response.body = "<rss><channel/></rss>";
    scripted.enqueue(response);
  }
  set_external_source_enabled(db(), "nhk_top", false);
  const json status = fetch_rss_feeds_detailed(db(), scripted);
  EXPECT_EQ(status["status"], "ok");
  EXPECT_EQ(status["source_count"], 18);
  EXPECT_FALSE(status["sources"].contains("rss:nhk_top"));
  EXPECT_EQ(scripted.requests()[0].url, "https://automaton-media.com/feed/");
}

TEST_F(RssFeedsTest, ProbeReportsWithoutTouchingTheStore) {
  server_.set("GET", "/ok.xml", xml(kRss));
  server_.set("GET", "/empty.xml", xml("<rss><channel/></rss>"));
  server_.set("GET", "/gone.xml", test::FakeAnswer::text("", 500));
  test::FakeAnswer slow = xml(kRss);
  // The answer takes 2 seconds, and the probe below is given 0.2, so it has to give up well before
  // the feed arrives.
  slow.delay_seconds = 2;
  server_.set("GET", "/slow.xml", slow);

  // Comparing whole objects also fixes which keys are present: a success has "first_title" and no
  // "error", and a failure has it the other way round.
  EXPECT_EQ(probe_rss_feed(curl_, "ok", server_.url("/ok.xml")),
            (json{{"ok", true}, {"name", "ok"}, {"url", server_.url("/ok.xml")}, {"item_count", 2},
                  {"first_title", "Twitch でゲーム大会"}}));
  EXPECT_EQ(probe_rss_feed(curl_, "empty", server_.url("/empty.xml"))["first_title"], nullptr);
  EXPECT_EQ(probe_rss_feed(curl_, "gone", server_.url("/gone.xml")),
            (json{{"ok", false}, {"name", "gone"}, {"url", server_.url("/gone.xml")}, {"item_count", 0},
                  {"error", "HTTP Error 500: Internal Server Error"}}));
  const json timed_out = probe_rss_feed(curl_, "slow", server_.url("/slow.xml"), 0.2);
  EXPECT_EQ(timed_out["ok"], false);
  EXPECT_FALSE(timed_out["error"].get<std::string>().empty());
  EXPECT_EQ(db().query_value("SELECT COUNT(*) FROM fetch_runs").as_int(), 0);
}

}  // namespace
}  // namespace corvane::signals
