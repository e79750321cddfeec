// `sources` and `ombrel` commands run as a user runs them; feeds and the viewer are
// fakes on 127.0.0.1.
#include <gtest/gtest.h>

#include "app/command_fixture.h"
#include "corvane/app/cli_sources.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using test::FakeAnswer;
using test::ProgramResult;

// Splits at newlines and keeps blank lines as empty strings. Text after the last newline is
// dropped: "a\nb\n" gives two lines, "a\nb" gives one, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  // The condition both finds the next newline and ends the loop when there is none; the step then
  // moves just past that newline.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Checks the line format without running a command. The second argument lists the disabled
// sources, and the third tells whether an X token is configured.
TEST(SourceLine, FieldsInOrder) {
  const json trend = {{"source_name", "x_trends:japan"}, {"kind", "x_trends"}, {"category", "social_trend"},
                      {"score", 74.0}, {"woeid", "23424856"}, {"url", "https://x/2/trends/by/woeid/23424856"}};
  // The name is in the disabled list, hence enabled=false, and the false at the end shows as
  // x_api=missing-token.
  EXPECT_EQ(format_source_line(trend, {"x_trends:japan"}, false),
            "x_trends:japan kind=x_trends category=social_trend enabled=false score=74.0 x_api=missing-token "
            "woeid=23424856 url=https://x/2/trends/by/woeid/23424856");
  // An empty url leaves out the whole field instead of printing a bare "url=". An rss source shows
  // no x_api field either, although the token argument is true here.
  const json feed = {{"source_name", "rss:a"}, {"kind", "rss"}, {"category", "news"}, {"score", 72.5}, {"url", ""}};
  EXPECT_EQ(format_source_line(feed, {}, true), "rss:a kind=rss category=news enabled=true score=72.5");
  // Without a score in the source, the score field is left out too, not printed as zero.
  EXPECT_EQ(format_source_line({{"source_name", "rss:b"}, {"kind", "rss"}, {"category", "c"}}, {}, true),
            "rss:b kind=rss category=c enabled=true");
}

class SourcesCommandTest : public test::CommandTest {};

// The later checks pick lines by index, so they rest on the order of the source list. A source
// added or moved in it shifts these numbers.
TEST_F(SourcesCommandTest, DisableEnableAndList) {
  // The bare name is enough here: the answer shows it resolved to rss:automaton. The next command
  // gives the full name with its prefix.
  ProgramResult disabled = corvane({"sources", "disable", "automaton"});
  EXPECT_EQ(disabled.exit_code, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "source disabled: rss:automaton\n");
  EXPECT_EQ(corvane({"sources", "disable", "x_news:game_jp"}).out, "source disabled: x_news:game_jp\n");

  ProgramResult list = corvane({"sources", "list"});
  EXPECT_EQ(list.exit_code, 0);
  const auto lines = lines_of(list.out);
  // Disabled sources stay in the list, so the two commands above do not change the count. The
  // check stops the test on a mismatch because indices up to 23 are read below.
  ASSERT_EQ(lines.size(), 25u) << list.out;
  EXPECT_EQ(lines[0], "rss:automaton kind=rss category=game_news enabled=false score=68.0 "
                      "url=https://automaton-media.com/feed/");
  EXPECT_TRUE(lines[15].starts_with("rss:google_news_streaming_jp ")) << lines[15];
  // The search address has to begin with the fake server's own address, which shows that the
  // endpoint setting reaches the feed urls.
  EXPECT_NE(lines[15].find(" url=" + server.url("/rss/search?q=")), std::string::npos) << lines[15];
  EXPECT_TRUE(lines[19].starts_with("x_trends:worldwide kind=x_trends category=social_trend enabled=true score=74.0 "
                                    "x_api=missing-token woeid=1 url=" + server.url("/2/trends/by/woeid/1")))
      << lines[19];
  EXPECT_TRUE(lines[23].starts_with("x_news:game_jp kind=x_news category=game_news enabled=false ")) << lines[23];
  EXPECT_NE(lines[23].find(" query="), std::string::npos);

  // The spaces around the name are deliberate: they have to be trimmed before the lookup.
  EXPECT_EQ(corvane({"sources", "enable", " rss:automaton "}).out, "source enabled: rss:automaton\n");
  // From here on the commands see a token, so the second listing has to turn x_api from
  // missing-token to configured.
  extra_env["X_BEARER_TOKEN"] = "x-token";
  const auto after = lines_of(corvane({"sources", "list"}).out);
  EXPECT_NE(after[0].find(" enabled=true "), std::string::npos);
  EXPECT_NE(after[19].find(" x_api=configured "), std::string::npos);
}

TEST_F(SourcesCommandTest, ProbeRssReportsEachFeed) {
  // A limit of 0 means no feeds at all, not no limit: nothing is printed, no request goes out and
  // the exit code is 0.
  ProgramResult none = corvane({"sources", "probe-rss", "--limit", "0"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(server.request_count(), 0u);

  // Only the news-search feeds, which take their host from the fake, stay enabled.
  json disabled = json::array();
  // These fifteen feeds come first in the source list, which is why the first news-search feed
  // stands at index 15 in the listing test. Left enabled, they would use up the limit of 3 and be
  // fetched from their real hosts.
  for (const char* name : {"automaton", "ign_jp", "4gamer", "gamespark", "denfaminico", "game_watch", "gizmodo_jp",
                           "lifehacker_jp", "itmedia_news", "itmedia_ai", "itmedia_netlab", "yahoo_top", "yahoo_it",
                           "yahoo_entertainment", "nhk_top"}) {
    disabled.push_back(std::string("rss:") + name);
  }
  // The setting holds the JSON array as text, hence the dump.
  settings({{"DISABLED_EXTERNAL_SOURCES_JSON", disabled.dump()}});
  const std::string feed =
      "<rss version=\"2.0\"><channel><item><title>最初の記事</title><link>https://e/a</link></item>"
      "<item><title>two</title></item></channel></rss>";
  // Queued answers are used up in order, one per request, so the first feed gets two items, the
  // second a 404 and the third an empty channel. The three feeds are told apart by this order
  // alone, as they share one path.
  server.enqueue("GET", "/rss/search", FakeAnswer::text(feed, 200, "application/rss+xml"));
  server.enqueue("GET", "/rss/search", FakeAnswer::text("gone", 404));
  server.enqueue("GET", "/rss/search", FakeAnswer::text("<rss><channel></channel></rss>", 200, "application/rss+xml"));

  ProgramResult probed = corvane({"sources", "probe-rss", "--limit", "3", "--timeout", "5"});
  // One failed feed is enough for exit code 1, yet the feed after it is still probed.
  EXPECT_EQ(probed.exit_code, 1);
  // The second item has no link and is counted all the same, so items=2. A feed without items is
  // still ok, with nothing after "first=".
  EXPECT_EQ(probed.out,
            "ok rss:google_news_streaming_jp items=2 first=最初の記事\n"
            "error rss:google_news_game_jp HTTP Error 404: Not Found\n"
            "ok rss:google_news_vtuber_jp items=0 first=\n");
  store::Db db = read_db();
  // Probing only reports; the items it read must not be stored.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM external_items").as_int(), 0);
}

TEST_F(SourcesCommandTest, OmbrelStatusAndStart) {
  // The health path has no answer yet, so the endpoint counts as unreachable and the command exits
  // with 1.
  ProgramResult down = corvane({"ombrel", "status"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out, "OMBREL endpoint: unreachable\nOMBREL installation: not_installed\n");

  ProgramResult start = corvane({"ombrel", "start"});
  EXPECT_EQ(start.exit_code, 1);
  // Only the first line is fixed here; further text may follow it.
  EXPECT_TRUE(start.out.starts_with("OMBREL start: not_installed\n")) << start.out;

  // With a health answer in place the same commands find a running viewer, and appVersion is the
  // version that status prints.
  server.set("GET", "/api/health",
             FakeAnswer::json({{"ok", true}, {"service", "ombrel-comment-viewer"}, {"appVersion", "3.4.5"}}));
  ProgramResult up = corvane({"ombrel", "status"});
  // A ready endpoint is enough for exit code 0, even though the installation is still reported as
  // not_installed.
  EXPECT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(up.out, "OMBREL endpoint: ready\nOMBREL app version: 3.4.5\nOMBREL installation: not_installed\n");

  ProgramResult as_json = corvane({"ombrel", "status", "--json"});
  const json document = json::parse(as_json.out);
  EXPECT_EQ(document["endpoint"]["status"], "ready");
  EXPECT_EQ(document["installation"]["status"], "not_installed");
  // The same start command failed above. It now succeeds because the viewer already answers, with
  // still nothing installed.
  EXPECT_EQ(corvane({"ombrel", "start", "--json"}).exit_code, 0);
  // No store was created by either command.
  EXPECT_FALSE(std::filesystem::exists(db_path));
}

}  // namespace
}  // namespace corvane::app
