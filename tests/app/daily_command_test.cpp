// The `daily` command as a user runs it: every fetch step against fake Helix, feed
// and comment-viewer servers on 127.0.0.1, the exports in Downloads, then the
// proposals and the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "app/command_fixture.h"
#include "corvane/platform/clock.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeAnswer;
using test::ProgramResult;

// The day names the report file, so the literal daily-2026-12-21.md in the tests must change along
// with it. The exports below are dated one or two days earlier.
constexpr const char* kDay = "2026-12-21";
constexpr const char* kAnalyticsCsv =
    "Title,Category,Started At,Duration Seconds,Average Viewers,Peak Viewers\n"
    "Night talk,Just Chatting,2026-12-19T20:00:00+09:00,7000,12.5,30\n";
// A pasted summary in place of a table: each Japanese label is followed by its value on the next
// line. It describes a different stream from the CSV, so importing both gives two metrics rows.
constexpr const char* kSummaryText =
    "12月20日 20:00\nMorning talk\nカテゴリー\nJust Chatting\n配信時間\n1時間56分40秒\n平均視聴者数\n14\n"
    "最大視聴者数\n33\nチャット数\n420\n";
constexpr const char* kNotificationCsv = "External ID,Sent At,Sent,Opens\nn-1,2026-12-19T11:01:00Z,200,50\n";
constexpr const char* kChatJson =
    R"([{"text": "こんにちは", "time": "2026-12-19T12:00:00Z"}, {"text": "gg", "time": "2026-12-19T12:01:00Z"}])";
// Two items, and each of the four feeds left enabled gets this same answer, which is where the
// count of 8 rss items comes from.
constexpr const char* kFeed = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>News</title>
<item><title>Twitch でゲーム大会</title><link>https://example.jp/a</link></item>
<item><title>新作ゲーム発表</title><link>https://example.jp/b</link></item>
</channel></rss>)";

// A final line end does not add an empty last entry, so lines.back() is the last printed line.
// Empty lines in between are kept: "a\n\nb\n" gives three entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test starts with a stored token, a full set of exports in Downloads and servers that answer
// well. A test then changes just the part it is about, by replacing an answer, a file or an
// environment entry before it calls daily.
class DailyCommandTest : public test::CommandTest {
 protected:
  fs::path downloads = dir.path() / "home" / "Downloads";

  void SetUp() override {
    // Without these two variables the program falls back to Downloads under the test's home folder
    // and to reports under its working folder, which is where the tests put and look for files.
    extra_env["XDG_DOWNLOAD_DIR"] = std::nullopt;
    extra_env["CORVANE_REPORTS_DIR"] = std::nullopt;
    // The token goes in through the command, so it is stored in protected form just as a user's
    // would be.
    ProgramResult saved = corvane({"config", "set", "TWITCH_ACCESS_TOKEN", "token-value"});
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    // Only the news-search feeds, which take their host from the fake server.
    json disabled = json::array();
    for (const char* name : {"automaton", "ign_jp", "4gamer", "gamespark", "denfaminico", "game_watch", "gizmodo_jp",
                             "lifehacker_jp", "itmedia_news", "itmedia_ai", "itmedia_netlab", "yahoo_top", "yahoo_it",
                             "yahoo_entertainment", "nhk_top"}) {
      // A source is named with its rss: prefix here, the same form that fetch_runs records as
      // source_name. A feed added to the program must be listed here too unless the fake server
      // answers for it, or the tests would try to reach its real host.
      disabled.push_back(std::string("rss:") + name);
    }
    settings({{"TWITCH_CLIENT_ID", "client-1"},
              {"TWITCH_USER_ID", "42"},
              {"TWITCH_BROADCASTER_ID", "42"},
              {"TWITCH_LOGIN", "me"},
              {"DISABLED_EXTERNAL_SOURCES_JSON", disabled.dump()}});
    answer_services();
    test::write_file(downloads / "chat.json", kChatJson);
    test::write_file(downloads / "analytics.csv", kAnalyticsCsv);
    test::write_file(downloads / "summary.txt", kSummaryText);
    test::write_file(downloads / "notifications.csv", kNotificationCsv);
  }

  void answer_services() {
    answer_helix("ゲーム配信中");
    server.set("GET", "/rss/search", FakeAnswer::text(kFeed, 200, "application/rss+xml"));
    answer_comment_viewer();
  }

  // The extra options go last, after the fixed date and the rules provider. A test that needs
  // another provider calls corvane directly instead.
  ProgramResult daily(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"daily", "--date", kDay, "--provider", "rules"};
    args.insert(args.end(), more.begin(), more.end());
    return corvane(args);
  }

  // source_name -> "status count" of every fetch run.
  std::map<std::string, std::string> fetch_runs() {
    // The map is keyed by source name, so several runs of one source would leave a single entry.
    // It shows which sources ran and how they ended, not how often.
    std::map<std::string, std::string> out;
    store::Db db = read_db();
    for (const auto& row : db.query("SELECT source_name, status, fetched_count FROM fetch_runs")) {
      out[row["source_name"].as_text()] = row["status"].as_text() + " " + std::to_string(row["fetched_count"].as_int());
    }
    return out;
  }
};

TEST_F(DailyCommandTest, EveryStepSucceeds) {
  const std::string chat = (downloads / "chat.json").string();
  // Given by hand and found in Downloads: imported once.
  ProgramResult r = daily({"--chat-file", chat, "--first", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  // The lines are compared in order, so the list also fixes the order of the steps. The x api step
  // is skipped without being asked, because it runs only with --include-x-api.
  const std::vector<std::string> fetched = {
      "twitch top games: 2",
      "twitch streams: 1",
      "twitch channel info: 1",
      "twitch followers: 1",
      "twitch chatters: 2",
      "twitch clips: 1",
      "twitch videos: 1",
      "rss items: 8",
      "x api fetch: skipped",
      "ombrel messages: 1",
      "chat file: 2 from " + chat,
      "chat file total: 2",
      "stream analytics csv: 1 from " + (downloads / "analytics.csv").string(),
      "stream analytics text: 1 from " + (downloads / "summary.txt").string(),
      "stream analytics total: 2",
      "notification csv: 1 from " + (downloads / "notifications.csv").string(),
      "notification csv total: 1",
  };
  // This has to be an assertion: the next check builds a range of fetched.size() lines and would
  // read past the end of a shorter output.
  ASSERT_GT(lines.size(), fetched.size()) << r.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + fetched.size()), fetched) << r.out;
  EXPECT_EQ(lines.back(), "wrote reports/daily-2026-12-21.md") << r.out;
  EXPECT_NE(r.out.find("\ntrend topics: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\noutcomes backfilled: "), std::string::npos) << r.out;
  // The --first 5 given above does not reach the videos request, which keeps asking for 100
  // archived broadcasts. The loop after this one checks that the other paged requests do carry
  // first=5.
  for (const auto& request : server.requests_to("GET", "/helix/videos")) {
    EXPECT_NE(request.query.find("first=100"), std::string::npos) << request.query;
    EXPECT_NE(request.query.find("type=archive"), std::string::npos) << request.query;
  }
  for (const char* path : {"/helix/games/top", "/helix/streams", "/helix/channels/followers", "/helix/chat/chatters",
                           "/helix/clips"}) {
    for (const auto& request : server.requests_to("GET", path)) {
      EXPECT_NE(request.query.find("first=5"), std::string::npos) << path << "?" << request.query;
    }
  }

  // The proposals line counts the ones stored, each listed under it.
  store::Db db = read_db();
  // Ordering by rowid gives the order in which the proposals were stored, which is also the order
  // in which they are printed.
  const auto proposals =
      db.query("SELECT id, kind, confidence, title FROM proposals WHERE proposal_date = ? ORDER BY rowid",
               {std::string(kDay)});
  ASSERT_FALSE(proposals.empty());
  std::vector<std::string> listed = {"proposals: " + std::to_string(proposals.size())};
  for (const auto& row : proposals) {
    // Confidence is printed with two decimals, so 0.5 appears as conf=0.50. The format must match
    // the command's output to the character.
    listed.push_back(fmt::format("  {} [{}] conf={:.2f} {}", row["id"].as_text(), row["kind"].as_text(),
                                 row["confidence"].as_double(), row["title"].as_text()));
  }
  const auto at = std::find(lines.begin(), lines.end(), listed.front());
  // This also covers a header that was not found: at is then lines.end(), the distance is 0, and
  // listed has at least two entries because proposals is not empty.
  ASSERT_LE(listed.size(), static_cast<std::size_t>(lines.end() - at)) << r.out;
  EXPECT_EQ(std::vector<std::string>(at, at + listed.size()), listed) << r.out;
  // The line right after the last expected proposal belongs to the next step, so no proposal was
  // printed beyond those stored.
  EXPECT_TRUE(at[listed.size()].starts_with("outcomes backfilled: ")) << r.out;

  // The imports reach the readiness line.
  const auto readiness = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("readiness: ");
  });
  ASSERT_NE(readiness, lines.end()) << r.out;
  // The numbers come from the imports: two dashboard rows are one from the CSV and one from the
  // text, and three unlinked chat messages are two from the file plus one from the comment viewer.
  EXPECT_TRUE(readiness->ends_with(" creator_dashboard_metrics=2 notifications=1 notification_engagement_rows=1 "
                                   "chat_unlinked=3 open_missing_data=0 open_high_missing_data=0"))
      << *readiness;

  const fs::path report = dir.path() / "reports" / "daily-2026-12-21.md";
  ASSERT_TRUE(fs::exists(report));
  EXPECT_NE(test::read_file(report).find(kDay), std::string::npos);

  // One run per collector and feed, none for a disabled feed.
  EXPECT_EQ(fetch_runs(), (std::map<std::string, std::string>{{"ombrel_comment_viewer", "ok 1"},
                                                               {"rss:google_news_game_jp", "ok 2"},
                                                               {"rss:google_news_minecraft_jp", "ok 2"},
                                                               {"rss:google_news_streaming_jp", "ok 2"},
                                                               {"rss:google_news_vtuber_jp", "ok 2"},
                                                               {"twitch_channel_info", "ok 1"},
                                                               {"twitch_chatters", "ok 2"},
                                                               {"twitch_clips", "ok 1"},
                                                               {"twitch_followers", "ok 1"},
                                                               {"twitch_streams", "ok 1"},
                                                               {"twitch_top_games", "ok 2"},
                                                               {"twitch_videos", "ok 1"}}));
  // In LIKE the underscore stands for any one character, so the pattern covers names that start
  // with twitch and go on for at least one more character.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM missing_data WHERE status = 'open' AND data_name LIKE 'twitch_%'")
                .as_int(),
            0);
}

TEST_F(DailyCommandTest, FailingServicesPrintErrorAndTheRunGoesOn) {
  // These answers replace the good ones from SetUp for three services. The other Helix paths still
  // answer, which shows that one failing request does not take the rest of the Twitch step with
  // it.
  server.set("GET", "/helix/streams", FakeAnswer::json({{"message", "boom"}}, 500));
  server.set("GET", "/rss/search", FakeAnswer::text("down", 503));
  server.set("GET", "/api/recent", FakeAnswer::text("down", 500));

  ProgramResult r = daily();
  // A service that fails is reported in the normal output and recorded in the database. It changes
  // neither the exit code nor standard error.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  // Five lines are read by index and eight more from the channel-info line on, 13 in all, so fewer
  // would make the ranges below run past the end.
  ASSERT_GT(lines.size(), 12u) << r.out;
  EXPECT_EQ(lines[0], "twitch top games: 2");
  EXPECT_EQ(lines[1], "twitch streams: error");
  EXPECT_EQ(lines[2], "  missing_data: twitch_stream_titles");
  // The reason joins the HTTP status to the body of the answer, so the text here follows from the
  // fake answer set above.
  EXPECT_EQ(lines[3], R"(  reason: Twitch API HTTP 500: {"message":"boom"})");
  EXPECT_EQ(lines[4], "  next: Retry later, verify token, or import title snapshots.");
  const auto channel = std::find(lines.begin(), lines.end(), "twitch channel info: 1");
  ASSERT_NE(channel, lines.end()) << r.out;
  EXPECT_EQ(std::vector<std::string>(channel, channel + 8),
            (std::vector<std::string>{"twitch channel info: 1", "twitch followers: 1", "twitch chatters: 2",
                                      "twitch clips: 1", "twitch videos: 1", "rss items: error",
                                      "x api fetch: skipped", "ombrel messages: error"}))
      << r.out;
  EXPECT_EQ(lines.back(), "wrote reports/daily-2026-12-21.md") << r.out;
  EXPECT_TRUE(fs::exists(dir.path() / "reports" / "daily-2026-12-21.md"));

  const auto runs = fetch_runs();
  EXPECT_EQ(runs.at("rss:google_news_game_jp"), "error 0");
  // Just the status is compared, so the fetched count of a failed comment-viewer run is left open.
  EXPECT_EQ(runs.at("ombrel_comment_viewer").substr(0, 5), "error") << json(runs).dump();
  store::Db db = read_db();
  for (const char* item : {"twitch_stream_titles", "ombrel_recent_chat"}) {
    EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM missing_data WHERE status = 'open' AND data_name = ?", {item})
                  .as_int(),
              1)
        << item;
  }
}

// A file named by hand that does not exist is an error of the run, unlike a service that is down:
// the exit code is 1 and the later steps do not happen. The steps before it have already printed
// their lines and stored their rows, and both remain.
TEST_F(DailyCommandTest, AStepThatRaisesEndsTheRunAndKeepsWhatWasStored) {
  const fs::path missing = dir.path() / "gone.csv";
  ProgramResult r = daily({"--chat-file", missing.string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_NE(r.err.find(missing.string()), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("ombrel messages: 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("proposals: "), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "reports" / "daily-2026-12-21.md"));
  const auto runs = fetch_runs();
  // The count is checked first because at() throws on a missing key. With "absent" in its place
  // the test reports a readable mismatch instead.
  EXPECT_EQ(runs.count("rss:google_news_game_jp") ? runs.at("rss:google_news_game_jp") : "absent", "ok 2");
  store::Db db = read_db();
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM external_items WHERE source_name = 'rss:google_news_game_jp'").as_int(),
            2);
}

TEST_F(DailyCommandTest, AFailingNamedProviderEndsTheRunAfterTheTrends) {
  // The command path points to nothing, so the provider is sure to fail when it is started. The
  // run then ends with an error instead of going on to a report without proposals.
  extra_env["CLAUDE_CMD"] = (dir.path() / "no-such-claude").string();
  ProgramResult r = corvane({"daily", "--date", kDay, "--provider", "claude-cli"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "trend topics: 4") << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));
  store::Db db = read_db();
  // The trends and the imported notification were stored before the provider was called, and its
  // failure does not undo them.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM trend_topics").as_int(), 4);
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM proposals").as_int(), 0);
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM notifications").as_int(), 1);
}

TEST_F(DailyCommandTest, SkipOptions) {
  // Ten options and ten lines in the list below do not pair up one to one. The x api line appears
  // without any option, while the line for --skip-report comes at the very end, after the
  // readiness line.
  const std::vector<std::string> every = {
      "--skip-twitch",       "--skip-rss",    "--skip-ombrel",    "--skip-chat-imports", "--skip-stream-analytics",
      "--skip-notifications", "--skip-trends", "--skip-proposals", "--skip-outcomes",     "--skip-report"};
  ProgramResult all = daily(every);
  ASSERT_EQ(all.exit_code, 0) << all.out << all.err;
  const std::vector<std::string> lines = lines_of(all.out);
  const std::vector<std::string> skipped = {
      "twitch fetch: skipped",   "rss fetch: skipped",        "x api fetch: skipped",     "ombrel fetch: skipped",
      "chat file: skipped",      "stream analytics: skipped", "notification csv: skipped", "trend build: skipped",
      "proposals: skipped",      "outcome backfill: skipped"};
  // The two extra lines are the readiness line, which is printed even when each step is skipped,
  // and the closing line about the report.
  ASSERT_GE(lines.size(), skipped.size() + 2) << all.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + skipped.size()), skipped) << all.out;
  EXPECT_TRUE(lines[skipped.size()].starts_with("readiness: ")) << all.out;
  EXPECT_EQ(lines.back(), "daily report: skipped") << all.out;
  // Skipping a fetch step means that no request is sent at all, not merely that its result is
  // dropped.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));

  // Each option on its own replaces its step's lines with the skip line.
  struct Case {
    std::vector<std::string> args;
    std::string shown;   // a line of the run
    std::string absent;  // text the step prints when it runs
  };
  // The absent text must not occur in the skip line itself. That is why the videos case looks for
  // "twitch videos: 1" and the proposals case for "] conf=". The x api case runs the other way:
  // its option turns a step on, and the step's error still leaves exit code 0.
  const Case cases[] = {
      {{"--skip-twitch"}, "twitch fetch: skipped", "twitch top games: "},
      {{"--skip-videos"}, "twitch videos: skipped", "twitch videos: 1"},
      {{"--skip-rss"}, "rss fetch: skipped", "rss items: "},
      {{"--include-x-api"}, "x api external items: error", "x api fetch: skipped"},
      {{"--skip-ombrel"}, "ombrel fetch: skipped", "ombrel messages: "},
      {{"--skip-chat-imports"}, "chat file: skipped", "chat file total: "},
      {{"--skip-stream-analytics"}, "stream analytics: skipped", "stream analytics total: "},
      {{"--skip-notifications"}, "notification csv: skipped", "notification csv total: "},
      {{"--skip-trends"}, "trend build: skipped", "trend topics: "},
      {{"--skip-proposals"}, "proposals: skipped", "] conf="},
      {{"--skip-outcomes"}, "outcome backfill: skipped", "outcomes backfilled: "},
      {{"--skip-report"}, "daily report: skipped", "wrote "},
  };
  // The runs share one database, so the later ones import the same exports over rows that are
  // already there. The shown text must be a whole line, while the absent text may not occur
  // anywhere in the output.
  for (const Case& c : cases) {
    ProgramResult r = daily(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.shown << "\n" << r.out << r.err;
    const std::vector<std::string> got = lines_of(r.out);
    EXPECT_NE(std::find(got.begin(), got.end(), c.shown), got.end()) << c.shown << "\n" << r.out;
    EXPECT_EQ(r.out.find(c.absent), std::string::npos) << c.shown << "\n" << r.out;
  }
}

TEST_F(DailyCommandTest, WhichExportsAreImported) {
  // The good exports from SetUp would otherwise be found as well, so the folder is emptied and
  // filled with files of known age.
  fs::remove_all(downloads);
  // The last argument sets the file's age. Files aged 1 to 3 are picked up by default, while the
  // one aged 10 needs the longer look-back of --days 14.
  const fs::path older_csv = test::aged_file(downloads / "older.csv", kAnalyticsCsv, 2);
  const fs::path newer_csv = test::aged_file(
      downloads / "newer.csv",
      "Title,Category,Started At,Duration Seconds,Average Viewers,Peak Viewers\n"
      "Late talk,Just Chatting,2026-12-20T22:00:00+09:00,3600,8,11\n",
      1);
  const fs::path text = test::aged_file(downloads / "summary.txt", kSummaryText, 3);
  const fs::path stale = test::aged_file(downloads / "notifications.csv", kNotificationCsv, 10);
  const fs::path elsewhere = test::aged_file(dir.path() / "exports" / "chat.json", kChatJson, 1);
  // Analytics CSV content in a file named as text: the name decides.
  const fs::path shouted = test::aged_file(dir.path() / "pasted.TXT", kAnalyticsCsv, 1);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // the import steps' lines
  };
  // By default the newest CSV and the newest text are each chosen, so one kind does not push out
  // the other. The second case reads newer.csv again and still shows 1, so the printed number
  // counts what the file holds, not what is new in the database.
  const Case cases[] = {
      {"newest csv and newest text; nothing recent enough to notify",
       {},
       {"chat file: no matching export found", "stream analytics csv: 1 from " + newer_csv.string(),
        "stream analytics text: 1 from " + text.string(), "stream analytics total: 2",
        "notification csv: no matching export found"}},
      {"every csv, and a longer look-back",
       {"--stream-analytics-all", "--days", "14"},
       {"chat file: no matching export found", "stream analytics csv: 1 from " + newer_csv.string(),
        "stream analytics csv: 1 from " + older_csv.string(), "stream analytics text: 1 from " + text.string(),
        "stream analytics total: 3", "notification csv: 1 from " + stale.string(), "notification csv total: 1"}},
      {"folders in place of the defaults",
       {"--chat-dir", elsewhere.parent_path().string(), "--stream-analytics-dir", elsewhere.parent_path().string(),
        "--notification-dir", elsewhere.parent_path().string()},
       {"chat file: 2 from " + elsewhere.string(), "chat file total: 2", "stream analytics: no matching export found",
        "notification csv: no matching export found"}},
      {"an upper-case text extension",
       {"--stream-analytics-file", shouted.string(), "--stream-analytics-dir", elsewhere.parent_path().string()},
       {"chat file: no matching export found", "stream analytics text: 0 from " + shouted.string(),
        "stream analytics total: 0", "notification csv: no matching export found"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--skip-twitch", "--skip-rss",     "--skip-ombrel", "--skip-trends",
                                     "--skip-proposals", "--skip-outcomes", "--skip-report"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = daily(args);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.out << r.err;
    const std::vector<std::string> got = lines_of(r.out);
    // The first four lines are the skip lines for twitch, rss, x api and ombrel, so the import
    // lines start at index 4. Another step printed before the imports would shift this offset.
    ASSERT_GE(got.size(), 4 + c.lines.size()) << c.name << "\n" << r.out;
    EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.begin() + 4 + c.lines.size()), c.lines)
        << c.name << "\n" << r.out;
  }
}

TEST_F(DailyCommandTest, ReportDestinations) {
  // Trends, proposals and outcomes are left on, since they feed the report; the fetch and import
  // steps are off so that the runs compared below start from the same data.
  const std::vector<std::string> quiet = {"--skip-twitch", "--skip-rss", "--skip-ombrel", "--skip-chat-imports",
                                          "--skip-stream-analytics", "--skip-notifications"};
  std::vector<std::string> args = quiet;
  args.push_back("--no-write-report");
  ProgramResult printed = daily(args);
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(printed.out.find("wrote "), std::string::npos);
  EXPECT_TRUE(printed.out.ends_with("\n\n")) << printed.out;
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));

  // Neither out nor nested exists yet, so the command has to create the folders on the way to the
  // file.
  const fs::path output = dir.path() / "out" / "nested" / "today.md";
  args = quiet;
  args.insert(args.end(), {"--report-output", output.string()});
  ProgramResult written = daily(args);
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_TRUE(written.out.ends_with("wrote " + output.string() + "\n")) << written.out;
  ASSERT_TRUE(fs::exists(output));
  // The printed report and the written one are the same lines. The order of missing-data items
  // seen in the same second may differ between the two runs (newest first, then by id).
  const std::string report = test::read_file(output);
  // The step lines come before the report in the printed output, so the comparison starts at the
  // report's heading.
  const std::size_t start = printed.out.find("# Corvane Daily Report");
  ASSERT_NE(start, std::string::npos) << printed.out;
  std::vector<std::string> printed_lines = lines_of(printed.out.substr(start));
  std::vector<std::string> written_lines = lines_of(report);
  while (!printed_lines.empty() && printed_lines.back().empty()) printed_lines.pop_back();
  while (!written_lines.empty() && written_lines.back().empty()) written_lines.pop_back();
  // Sorting makes this a comparison of the same lines in the same numbers. It would not notice a
  // section that had moved.
  std::sort(printed_lines.begin(), printed_lines.end());
  std::sort(written_lines.begin(), written_lines.end());
  EXPECT_EQ(printed_lines, written_lines);
  EXPECT_FALSE(fs::exists(dir.path() / "reports"));

  // A report that cannot be put in place fails the run and leaves no temporary file.
  const fs::path blocked = dir.path() / "blocked";
  // A folder stands where the report file should go, and the file inside keeps it from being
  // empty, so it cannot simply be replaced. That file must still be there afterwards.
  test::write_file(blocked / "keep.md", "kept");
  args = quiet;
  args.insert(args.end(), {"--report-output", blocked.string()});
  ProgramResult failed = daily(args);
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  EXPECT_TRUE(failed.err.starts_with("error: ")) << failed.err;
  EXPECT_EQ(failed.out.find("wrote "), std::string::npos) << failed.out;
  EXPECT_EQ(test::read_file(blocked / "keep.md"), "kept");
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // Adds 1 for each name that ends in .tmp. The search covers the folder that holds the target,
    // and does not go into subfolders.
    beside += entry.path().filename().string().ends_with(".tmp");
  }
  EXPECT_EQ(beside, 0u);
}

}  // namespace
}  // namespace corvane::app
