// `ingest` commands run as a user runs them, and the shared import lines.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "app/command_fixture.h"
#include "corvane/app/cli_import_scan.h"
#include "corvane/app/cli_ingest.h"
#include "corvane/platform/clock.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ProgramResult;

// Covers importing from three sides: the lines printed after an import, the sorting of files by
// name and content, and the ingest commands run on files in a temporary directory. The sample
// texts here are shared, so a change to one reaches the classification table, the scans and the
// imports alike. The print functions are checked by capturing standard output, the commands by
// their output and by what they leave in the store. Several expected texts depend on counters from
// an earlier import in the same test, so the order of runs matters there.
constexpr const char* kAnalyticsCsv =
    "Title,Category,Started At,Duration Seconds,Average Viewers,Peak Viewers\n"
    "Night talk,Just Chatting,2025-01-05T20:00:00+09:00,7000,12.5,30\n";
constexpr const char* kNotificationCsv = "External ID,Sent At,Sent,Opens\nn-1,2025-01-05T11:01:00Z,200,50\n";
// Mixes headers on purpose so that it matches both the stream analytics and the notification
// format and is classified as ambiguous.
constexpr const char* kAmbiguousCsv = "title,followers,sent_count\nNight talk,100,80\n";
// Labels and values stand on alternating lines, and the date has no year. The length of 1 hour, 56
// minutes and 40 seconds is 3600 + 3360 + 40 = 7000 seconds, the same as in the CSV sample.
constexpr const char* kSummaryText =
    "1月5日 20:00\nNight talk\nカテゴリー\nJust Chatting\n配信時間\n1時間56分40秒\n平均視聴者数\n14\n"
    "最大視聴者数\n33\nチャット数\n420\n";
// Has no line break at its end, so tests that join it with the summary text put one in between.
constexpr const char* kNotificationText = "ライブ開始通知\n1月5日 20:01\nNight talk\n合計 1,234 件の送信された通知";
constexpr const char* kChatJson = R"([{"text": "hi", "time": "2025-01-05T12:00:00Z"}])";

// What a function printed on standard output.
template <typename F>
std::string printed(F&& print) {
  // Swaps the buffer behind std::cout for the time of the call, so only text written through that
  // stream is caught. The old buffer has to go back before out is destroyed at the return, or
  // std::cout would keep a pointer to a buffer that is gone.
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  print();
  std::cout.rdbuf(saved);
  return out.str();
}

TEST(CollectionLines, DeltaShowsOnlyChangedCountersWithSignedDifferences) {
  // One slot for each counter key, the shape that print_collection_delta() takes. Two equal lists
  // print the "no count changes" line and not a bare heading.
  std::vector<std::int64_t> before(COLLECTION_COUNT_KEYS.size(), 0);
  EXPECT_EQ(printed([&] { print_collection_delta(before, before); }), "collection delta:\n  no count changes\n");

  // chat_messages goes from null to 0, which is no change because null counts as 0, so it has no
  // line below. The other two show both signs: 2 to 5 is +3, 5 to 4 is -1.
  const json summary_before = {{"counts", {{"notifications", 2}, {"open_missing_data", 5}, {"chat_messages", nullptr}}}};
  const json summary_after = {{"counts", {{"notifications", 5}, {"open_missing_data", 4}, {"chat_messages", 0}}}};
  EXPECT_EQ(printed([&] {
              print_collection_delta(collection_counts_of(summary_before), collection_counts_of(summary_after));
            }),
            "collection delta:\n  notifications: 2 -> 5 (+3)\n  open_missing_data: 5 -> 4 (-1)\n");
  // A summary without counts gives a zero for each key, not an empty list, so it can still be
  // compared slot by slot.
  EXPECT_EQ(collection_counts_of(json::object()), before);
}

TEST(CollectionLines, ReadinessStatusLine) {
  // An empty summary still prints its line: the missing status leaves two spaces after the colon,
  // the level becomes unknown, the counters 0, and the blockers and next lines are left out.
  EXPECT_EQ(printed([] { print_readiness_status(json::object()); }),
            "readiness:  usable_v1=false level=unknown metric_ready_sessions=0 creator_dashboard_metrics=0 "
            "notifications=0 notification_engagement_rows=0 chat_unlinked=0 open_missing_data=0 "
            "open_high_missing_data=0\n");
  // Some counters are printed under shorter names than their keys: chat_messages_unlinked becomes
  // chat_unlinked, and stream_metrics_creator_dashboard becomes creator_dashboard_metrics.
  // Different numbers in each make a mix-up visible.
  const json summary = {
      {"status", "partial"},
      {"usable_v1", true},
      {"usability_level", "low_confidence"},
      {"counts",
       {{"metric_ready_sessions", 2}, {"stream_metrics_creator_dashboard", 3}, {"notifications", 4},
        {"notification_engagement_rows", 1}, {"chat_messages_unlinked", 7}, {"open_missing_data", 6},
        {"open_high_missing_data", 1}}},
      {"blockers", {"a.", "b.", "c.", "d."}},
      {"next_commands", {"corvane ingest clipboard", "corvane daily"}},
  };
  // Of the four blockers the first three are shown, joined by semicolons, and of the two next
  // commands only the first.
  EXPECT_EQ(printed([&] { print_readiness_status(summary); }),
            "readiness: partial usable_v1=true level=low_confidence metric_ready_sessions=2 "
            "creator_dashboard_metrics=3 notifications=4 notification_engagement_rows=1 chat_unlinked=7 "
            "open_missing_data=6 open_high_missing_data=1\n"
            "readiness blockers: a.; b.; c.\n"
            "readiness next: corvane ingest clipboard\n");
}

TEST(CollectionLines, ChatAutoLinkLine) {
  // No result means that no linking ran, and then nothing is printed, not even a line of zeros.
  EXPECT_EQ(printed([] { print_chat_auto_link_result(std::nullopt); }), "");
  // The four groups add up to the checked messages: 5 + 2 + 1 + 1 = 9.
  const json result = {{"checked", 9}, {"linked", 5}, {"unmatched", 2}, {"ambiguous", 1}, {"invalid_time", 1}};
  EXPECT_EQ(printed([&] { print_chat_auto_link_result(result); }),
            "chat auto-link: checked=9 linked=5 unmatched=2 ambiguous=1 invalid_time=1\n");
}

TEST(ImportScan, SensitiveNamesByExactNameOrMarker) {
  // Case does not matter, and words may be parted by a space or a hyphen. Some names match as a
  // whole, others by a marker inside them, so an added "my-" or "-backup" does not hide the file.
  for (const char* name : {"Client Secret-backup.csv", "Credentials.json", "token.json", "SECRETS.JSON",
                           "my-refresh token.txt", "gcp_service-account.json", "x/api key.csv"}) {
    EXPECT_TRUE(is_sensitive_import_candidate(name)) << name;
  }
  // Near misses that stay importable: a further extension breaks the whole-name match,
  // "credential" is not "credentials", and a folder called secret says nothing about the file in
  // it, since only the last part of the path counts.
  for (const char* name : {"tokens.json.txt", "stream.csv", "secret/stream.csv", "credential.json"}) {
    EXPECT_FALSE(is_sensitive_import_candidate(name)) << name;
  }
}

TEST(ImportScan, ClassifiesByExtensionAndContent) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    const char* kind;
    const char* reason;
  };
  // The extension picks the test and its case is ignored, as n.CSV shows. A sheet with valid CSV
  // text but the ending .xlsx stays unknown. Broken JSON gives unknown as well and not an error.
  // When two kinds match, the reason lists both, and the order of the names is part of the
  // expected text.
  const std::vector<Case> cases = {
      {"a.csv", kAnalyticsCsv, "stream_analytics_csv", "recognized by headers"},
      {"n.CSV", kNotificationCsv, "notification_csv", "recognized by headers"},
      {"c.csv", "コメント,日時\nわこつ,20:00\n", "chat_file", "recognized by headers"},
      {"both.csv", kAmbiguousCsv, "ambiguous", "matched multiple import types: stream_analytics_csv, notification_csv"},
      {"plain.csv", "a,b\n1,2\n", "unknown",
       "headers did not match stream analytics, notification, or chat import formats"},
      {"s.txt", kSummaryText, "stream_analytics_text", "recognized Twitch dashboard copied text"},
      {"n.txt", kNotificationText, "notification_text", "recognized Twitch dashboard copied text"},
      {"both.txt", std::string(kNotificationText) + "\n" + kSummaryText, "ambiguous",
       "matched multiple text import types: notification_text, stream_analytics_text"},
      {"memo.txt", "ただのメモ", "unknown", "text did not match supported Twitch dashboard text formats"},
      {"chat.json", kChatJson, "chat_file", "recognized chat JSON"},
      {"other.json", "{not json", "unknown", "JSON did not match supported chat formats"},
      {"a.xlsx", kAnalyticsCsv, "unknown", "unsupported extension"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    test::write_file(path, c.text);
    // Compares kind and reason together, so the right kind for the wrong reason fails too.
    EXPECT_EQ(classify_import_file(path), std::make_pair(std::string(c.kind), std::string(c.reason))) << c.name;
  }
}

class IngestCommandTest : public test::CommandTest {
 protected:
  // The base class is constructed first, so dir already exists when this initializer runs.
  fs::path scan_dir = dir.path() / "scan";
};

TEST_F(IngestCommandTest, ScanOrdersByKindThenNewestAndLeavesTheStoreAlone) {
  // The last argument is the age of the file. An age of 5 is still listed by default, while 15 is
  // passed over until --days 30 is given.
  test::aged_file(scan_dir / "unknown.csv", "a,b\n1,2\n", 0.1);
  test::aged_file(scan_dir / "both.txt", std::string(kNotificationText) + "\n" + kSummaryText, 0.2);
  test::aged_file(scan_dir / "older.csv", kAnalyticsCsv, 5);
  test::aged_file(scan_dir / "sub" / "newer.csv", kNotificationCsv, 1);
  test::aged_file(scan_dir / "stale.csv", kAnalyticsCsv, 15);
  test::aged_file(scan_dir / "tokens.json.txt", "memo", 2);
  // Never listed, whatever they hold.
  test::aged_file(scan_dir / "Client Secret-backup.csv", kAnalyticsCsv, 0.1);
  test::aged_file(scan_dir / "Credentials.json", kChatJson, 0.1);
  test::aged_file(scan_dir / "notes.md", "# x", 0.1);
  // A harmless name for a credential file, and a second way to one listed file.
  test::aged_file(dir.path() / "private_key.csv", kAnalyticsCsv, 0.1);
  // The link has a plain name but leads to a file with a sensitive one. It must not be listed, so
  // the name of the target is what counts.
  fs::create_symlink(dir.path() / "private_key.csv", scan_dir / "export.csv");
  fs::create_symlink(scan_dir / "older.csv", scan_dir / "zz_link.csv");

  const std::string root = scan_dir.string();
  // older.csv can be reached in three ways, through the folder, through the link and as an
  // argument of its own, and is still listed once.
  ProgramResult scan = corvane({"ingest", "scan", root, root + "/older.csv"});
  EXPECT_EQ(scan.exit_code, 0) << scan.err;
  // Kinds come first: the notification file with age 1 stands above both.txt with age 0.2. Within
  // a kind the newest leads, so unknown.csv with 0.1 precedes tokens.json.txt with 2.
  EXPECT_EQ(scan.out, "notification_csv " + root + "/sub/newer.csv\n  recognized by headers\n"
                      "stream_analytics_csv " + root + "/older.csv\n  recognized by headers\n"
                      "ambiguous " + root + "/both.txt\n"
                      "  matched multiple text import types: notification_text, stream_analytics_text\n"
                      "unknown " + root + "/unknown.csv\n"
                      "  headers did not match stream analytics, notification, or chat import formats\n"
                      "unknown " + root + "/tokens.json.txt\n"
                      "  text did not match supported Twitch dashboard text formats\n"
                      "scan total: 5\n");
  // A scan only reads files; it must not even create the store.
  EXPECT_FALSE(fs::exists(db_path));

  // A limit of 0 lifts the cap instead of listing nothing: the total is the 5 from before plus
  // stale.csv.
  ProgramResult all = corvane({"ingest", "scan", root, "--days", "30", "--limit", "0"});
  EXPECT_NE(all.out.find("stream_analytics_csv " + root + "/stale.csv\n"), std::string::npos) << all.out;
  EXPECT_TRUE(all.out.ends_with("scan total: 6\n")) << all.out;

  // The limit is applied after the sorting, so the first line of the full list remains and not the
  // newest file, which is unknown.csv.
  EXPECT_EQ(corvane({"ingest", "scan", root, "--limit", "1"}).out,
            "notification_csv " + root + "/sub/newer.csv\n  recognized by headers\nscan total: 1\n");
  // A folder that does not exist is treated like an empty one.
  EXPECT_EQ(corvane({"ingest", "scan", root + "/missing"}).out, "scan total: 0\n");
  EXPECT_EQ(corvane({"ingest", "scan", "--days", "x"}).exit_code, 2);
}

TEST_F(IngestCommandTest, ScanDefaultsToTheImportFoldersAndDownloads) {
  test::aged_file(dir.path() / "data" / "imports" / "chat" / "chat.json", kChatJson, 1);
  test::aged_file(dir.path() / "home" / "Downloads" / "stream.csv", kAnalyticsCsv, 2);
  // Lies beside the searched folders and must not appear, which shows that the default scan does
  // not walk the whole working directory.
  test::aged_file(dir.path() / "elsewhere.csv", kAnalyticsCsv, 0);
  // With this variable left unset, the downloads folder is looked for under the home directory.
  extra_env["XDG_DOWNLOAD_DIR"] = std::nullopt;
  ProgramResult scan = corvane({"ingest", "scan"});
  EXPECT_EQ(scan.exit_code, 0) << scan.err;
  // Files in the import folders are shown by a relative path, those in the downloads folder by
  // their full path.
  EXPECT_EQ(scan.out, "chat_file data/imports/chat/chat.json\n  recognized chat JSON\n"
                      "stream_analytics_csv " + (dir.path() / "home" / "Downloads" / "stream.csv").string() +
                      "\n  recognized by headers\nscan total: 2\n");
}

TEST_F(IngestCommandTest, ExternalCsvImportsItemsUnderItsSourceName) {
  // The last row has neither title nor address and is passed over, so three rows give two items.
  test::write_file(dir.path() / "items.csv", "title,url\nFirst,https://e/1\nSecond,https://e/2\n,\n");
  ProgramResult imported = corvane({"ingest", "external-csv", "items.csv"});
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out, "external items imported: 2\n");
  // The source name is part of what tells items apart: the same file under another name adds two
  // rows and leaves the first two in place.
  EXPECT_EQ(corvane({"ingest", "external-csv", "items.csv", "--source-name", "manual:list"}).out,
            "external items imported: 2\n");
  {
    store::Db db = read_db();
    EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM external_items WHERE source_name = 'import:external_csv'").as_int(), 2);
    EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM external_items WHERE source_name = 'manual:list'").as_int(), 2);
  }

  ProgramResult missing = corvane({"ingest", "external-csv", "nowhere.csv"});
  EXPECT_EQ(missing.exit_code, 1);
  // Only the prefix is checked, because the rest describes why the file could not be opened.
  EXPECT_TRUE(missing.err.starts_with("error: ")) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(corvane({"ingest", "external-csv"}).exit_code, 2);
}

TEST_F(IngestCommandTest, DashboardImportsReportTheMovedCountersAndTheStoreReadiness) {
  test::write_file(dir.path() / "stream.csv", kAnalyticsCsv);
  test::write_file(dir.path() / "notify.csv", kNotificationCsv);
  ProgramResult stream = corvane({"ingest", "stream-analytics-csv", "stream.csv"});
  EXPECT_EQ(stream.exit_code, 0) << stream.err;
  // The delta lists just the counters that moved. open_missing_data is 1 in the readiness line but
  // has no delta line, so it was already 1 before the import.
  EXPECT_EQ(stream.out,
            "stream analytics rows imported: 1\n"
            "collection delta:\n"
            "  stream_session_skeletons: 0 -> 1 (+1)\n"
            "  metric_ready_sessions: 0 -> 1 (+1)\n"
            "  stream_metrics_creator_dashboard: 0 -> 1 (+1)\n"
            "readiness: partial usable_v1=false level=blocked metric_ready_sessions=1 creator_dashboard_metrics=1"
            " notifications=0 notification_engagement_rows=0 chat_unlinked=0 open_missing_data=1"
            " open_high_missing_data=1\n"
            "readiness blockers: Too few metric-ready stream_sessions for reliable learning.;"
            " High-priority missing_data items remain.\n"
            "readiness next: corvane ingest clipboard\n");

  // The notification import resolves the seeded engagement item.
  ProgramResult notify = corvane({"ingest", "notification-csv", "notify.csv"});
  EXPECT_EQ(notify.exit_code, 0) << notify.err;
  EXPECT_NE(notify.out.find("  open_high_missing_data: 1 -> 0 (-1)\n"), std::string::npos) << notify.out;
  // With the high-priority item gone the level moves from blocked to not_ready; one stream with
  // metrics is still too few to be usable.
  EXPECT_NE(notify.out.find("readiness: partial usable_v1=false level=not_ready "), std::string::npos) << notify.out;

  // A totals line, full-width too, and a row that names no stream are passed over and said so.
  test::write_file(dir.path() / "totals.csv",
                   std::string(kAnalyticsCsv) + "Total,,,7000,12.5,30\nＴＯＴＡＬ,,-,7000,12.5,30\nOdd night,,--,60,1,1\n");
  ProgramResult totals = corvane({"ingest", "stream-analytics-csv", "totals.csv"});
  EXPECT_EQ(totals.exit_code, 0) << totals.err;
  EXPECT_TRUE(totals.out.starts_with("totals rows skipped: 2\nrows without a start time or stream id skipped: 1\n"
                                     "stream analytics rows imported: 1\n"))
      << totals.out;

  // notes.txt is never written, so the message shows that the extension is refused before the file
  // is opened.
  ProgramResult chat = corvane({"ingest", "chat-file", "notes.txt"});
  EXPECT_EQ(chat.exit_code, 1);
  EXPECT_EQ(chat.err, "error: Unsupported chat file type: notes.txt\n");
  // A stream id of no stream is refused before the file is read.
  for (const char* id : {"", "stream_nope"}) {
    ProgramResult unknown = corvane({"ingest", "chat-file", "missing.json", "--stream-id", id});
    EXPECT_EQ(unknown.exit_code, 1) << id;
    EXPECT_EQ(unknown.err, std::string("error: Unknown stream id: ") + id + "\n");
    EXPECT_EQ(unknown.out, "");
  }
  EXPECT_EQ(corvane({"ingest", "auto", "--days", "x"}).exit_code, 2);
}

// A figure too large for its column is stored empty, never wrapped, and the command
// says how many it left so; an import without one prints no such line.
TEST_F(IngestCommandTest, FiguresTooLargeToStoreAreLeftEmptyAndCounted) {
  // Twenty digits, while the largest signed 64-bit integer, 9223372036854775807, has nineteen.
  constexpr const char* kHuge = "99999999999999999999";
  struct Case {
    std::vector<std::string> command;
    std::string file_text;
    std::string first_lines;
    std::string empty_figure;  // a query for the stored figure left empty
  };
  // One case for each import format, text and CSV. The row itself is always imported; only the
  // figure is left out. The analytics CSV has two such figures, the duration and the peak, so its
  // count is 2 and its query checks both columns.
  const std::vector<Case> cases = {
      {{"ingest", "stream-analytics-text", "huge.txt"},
       "1月5日 20:00\nHuge night\n配信時間\n99999999999999999999999分\n平均視聴者数\n14\n",
       "stream analytics text rows imported: 1\nfigures too large to store, left empty: 1\n",
       "SELECT duration_seconds FROM streams WHERE title = 'Huge night'"},
      {{"ingest", "notification-text", "huge.txt"},
       std::string("ライブ開始通知\n1月5日 20:01\nHuge night\n合計 ") + kHuge + " 件の送信された通知\nエンゲージ数\n5\n",
       "notification text rows imported: 1\nfigures too large to store, left empty: 1\n",
       "SELECT sent_count FROM notifications WHERE stream_title = 'Huge night'"},
      {{"ingest", "stream-analytics-csv", "huge.csv"},
       std::string("Title,Started At,Duration Seconds,Average Viewers,Peak Viewers\nHuge csv,2025-01-06T20:00:00+09:00,") +
           kHuge + ",12.5," + kHuge + "\n",
       "stream analytics rows imported: 1\nfigures too large to store, left empty: 2\n",
       "SELECT m.peak_viewers FROM stream_metrics m JOIN streams s ON s.id = m.stream_id "
       "WHERE s.title = 'Huge csv' AND s.duration_seconds IS NULL"},
      {{"ingest", "notification-csv", "huge.csv"},
       std::string("External ID,Sent At,Sent,Opens\nn-huge,2025-01-05T11:01:00Z,") + kHuge + ",50\n",
       "notification rows imported: 1\nfigures too large to store, left empty: 1\n",
       "SELECT sent_count FROM notifications WHERE external_id = 'n-huge'"},
  };
  for (const auto& c : cases) {
    // The file name is the last argument of the command, so the file written and the file read
    // cannot differ. Later cases overwrite it but share the store, so each query picks its row by
    // title or id.
    test::write_file(dir.path() / c.command.back(), c.file_text);
    ProgramResult result = corvane(c.command);
    EXPECT_EQ(result.exit_code, 0) << c.command[1] << result.err;
    // Only the start is compared, because the delta and readiness lines that follow change from
    // case to case in the shared store.
    EXPECT_TRUE(result.out.starts_with(c.first_lines)) << c.command[1] << "\n" << result.out;
    store::Db db = read_db();
    const auto row = db.query_one(c.empty_figure);
    // A missing row and an empty figure are different results: the row has to be there before its
    // first column may be read and found null.
    ASSERT_TRUE(row) << c.empty_figure;
    EXPECT_TRUE((*row)[0].is_null()) << c.empty_figure;
  }
  // The counterpart: when every figure fits, the line about large figures must not appear at all.
  test::write_file(dir.path() / "plain.txt", kSummaryText);
  ProgramResult plain = corvane({"ingest", "stream-analytics-text", "plain.txt"});
  EXPECT_EQ(plain.out.find("figures too large"), std::string::npos) << plain.out;
}

// A figure whose number cannot be read whole (a comparison beside it, a percentage
// or a minus where a count stands) is stored empty and counted, never as a part of it.
TEST_F(IngestCommandTest, FiguresNotReadWholeAreLeftEmptyAndCounted) {
  // Three figures cannot be read whole: -5 has a minus, "12 (+5%)" a second number and "12%" a
  // percentage. "1.2 K" can, as 1.2 times 1000, and is stored as 1200.
  test::write_file(dir.path() / "partial.csv",
                   "Title,Started At,Minutes Streamed,Average Viewers,Peak Viewers,Chat Messages\n"
                   "Partial night,2025-01-07T20:00:00+09:00,-5,12 (+5%),12%,1.2 K\n");
  ProgramResult result = corvane({"ingest", "stream-analytics-csv", "partial.csv"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("stream analytics rows imported: 1\nfigures not read whole (another number, a "
                                     "unit, a percentage or a minus beside them), left empty: 3\n"))
      << result.out;
  store::Db db = read_db();
  // The minutes end up in duration_seconds of the stream, the other three figures in its metrics,
  // so the join brings them into one row in the order of the checks below.
  const auto row = db.query_one(
      "SELECT s.duration_seconds, m.avg_viewers, m.peak_viewers, m.chat_count FROM stream_metrics m"
      " JOIN streams s ON s.id = m.stream_id WHERE s.title = 'Partial night'");
  ASSERT_TRUE(row);
  EXPECT_TRUE((*row)[0].is_null());
  EXPECT_TRUE((*row)[1].is_null());
  EXPECT_TRUE((*row)[2].is_null());
  EXPECT_EQ((*row)[3].as_int(), 1200);
}

TEST_F(IngestCommandTest, GuideCreatesTheImportFoldersAndWritesItsReport) {
  // Without this variable reports go to the reports folder in the working directory, the path
  // expected further down.
  extra_env["CORVANE_REPORTS_DIR"] = std::nullopt;
  ProgramResult shown = corvane({"ingest", "guide", "--create-dirs"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // The folders are reported first and the guide follows after an empty line, so the beginning and
  // the end are checked apart from the long text between them.
  EXPECT_TRUE(shown.out.starts_with("created import folders:\n  data/imports/stream_analytics\n"
                                    "  data/imports/notifications\n  data/imports/chat\n\n# Corvane Import Guide\n"))
      << shown.out;
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "imports" / "chat"));
  EXPECT_TRUE(shown.out.ends_with("for debugging.\n")) << shown.out;

  // Placed in a folder that the run above created, so the written report has one file to detect.
  test::aged_file(dir.path() / "data" / "imports" / "chat" / "chat.json", kChatJson, 1);
  ProgramResult written = corvane({"ingest", "guide", "--write"});
  // With --write the guide goes to the file, and the terminal shows only its path.
  EXPECT_EQ(written.out, "wrote reports/import-guide.md\n");
  const std::string report = test::read_file(dir.path() / "reports" / "import-guide.md");
  // The section gives a count for each kind first and then the files one by one, so the one chat
  // file appears twice.
  EXPECT_NE(report.find("## Detected Files\n\n- chat_file: 1\n\n- chat_file: data/imports/chat/chat.json"),
            std::string::npos)
      << report;
  // --output replaces the default path, and its folder, which nothing has created before, is made
  // along the way.
  EXPECT_EQ(corvane({"ingest", "guide", "--write", "--output", "elsewhere/guide.md"}).out,
            "wrote elsewhere/guide.md\n");
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "guide.md"));
}

}  // namespace
}  // namespace corvane::app
