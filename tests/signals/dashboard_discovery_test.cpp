/*
 * Exercises the path from folders on disk to rows in the store: files are recognised by their
 * content, gathered newest first within an age limit, and imported in passes that can be repeated.
 * The fixture starts a test clock at a set instant, writes files into a temporary directory and
 * dates them against that clock, so age rules give the same answer on any day. Early tests call
 * the classifiers and finders alone; later ones run whole import passes and check both the
 * returned result and the rows left in the database. State carried from one pass to the next, in
 * the store or in a watch object, is what the repeated calls within a test are about.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/signals/dashboard_discovery.h"
#include "corvane/store/timeutil.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::signals {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNow = "2025-02-01T00:00:00Z";
constexpr double kDay = 86400.0;

// Two data rows, so importing it counts two processed rows. Its first row has the same title and
// start as kSummaryText, which lets the import test check that both end up on one stream.
const char* kAnalyticsCsv =
    "Title,Category,Started At,Duration Seconds,Average Viewers,Peak Viewers\n"
    "Night talk,Just Chatting,2025-01-05T20:00:00+09:00,7000,12.5,30\n"
    "Day games,Games,2025-01-06T12:00:00+09:00,3600,8,12\n";
// Pasted page text rather than a table: each label stands on its own line with its value on the
// next, and the date has no year.
const char* kSummaryText =
    "1月5日 20:00\nNight talk\nカテゴリー\nJust Chatting\n配信時間\n1時間56分40秒\n平均視聴者数\n14\n"
    "最大視聴者数\n33\nチャット数\n420\n";
const char* kNotificationCsv = "External ID,Sent At,Sent,Opens\nn-1,2025-01-05T11:01:00Z,200,50\n";
const char* kNotificationText = "ライブ開始通知\n1月5日 20:01\nNight talk\n合計 1,234 件の送信された通知";
// Both a stream analytics export and a notification export by its headers.
const char* kAmbiguousCsv = "title,followers,sent_count\nNight talk,100,80\n";

class DashboardDiscovery : public ::testing::Test {
 protected:
  // parse_iso's result is dereferenced unchecked, so kNow must stay a valid ISO time.
  DashboardDiscovery() : clock_(store::epoch_micros(*store::parse_iso(kNow))) {}

  // Writes the file and dates it days_ago before the test clock's now.
  fs::path file(const std::string& name, const std::string& text, double days_ago = 1) {
    // The name may hold folders, as in "x/y/B.CSV"; tests use such names without creating the
    // folders first.
    const fs::path path = dir_ / name;
    test::write_file(path, text);
    // Dating must come after the write, because writing stamps the file with the machine's real
    // time instead of the test clock's.
    set_age(path, days_ago);
    return path;
  }
  // Returns void because ASSERT_EQ can only be used in such a function. A failure there leaves
  // this helper but not the test that called it. A negative days_ago dates the file in the future.
  void set_age(const fs::path& path, double days_ago) {
    const double when = store::epoch_seconds(store::now_utc()) - days_ago * kDay;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    // The fraction of a second is kept: a time of 100.25 gives tv_sec 100 and tv_nsec 250000000.
    // Both entries are set alike, since utimensat takes the access time first and the modification
    // time second.
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((when - static_cast<double>(times[0].tv_sec)) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Import results name files by canonical path, so expected paths go through here in case the
  // temporary directory is reached through a symlink. canonical throws for a path that does not
  // exist, so the file must be written first.
  fs::path real(const fs::path& path) { return fs::canonical(path); }
  std::int64_t count(const std::string& sql) { return store_.db().query_value(sql).as_int(); }

  // Declared before the directory and the store so that it is constructed first and destroyed
  // last; the test time holds for as long as they live.
  platform::TestClock clock_;
  test::TempDir dir_;
  test::FreshStore store_;
};

// Each classifier runs on each case, so a file that wrongly satisfies a second kind is caught as
// well as one that is missed.
TEST_F(DashboardDiscovery, ClassifiesFilesByContent) {
  struct Case {
    const char* name;
    std::string text;
    bool analytics_csv, notification_csv, analytics_text, notification_text;
  };
  // Builds UTF-16LE by hand: the byte order mark, then each ASCII character followed by a zero
  // byte, so 'T' becomes 54 00. The braces in std::string{c, '\0'} matter: with parentheses it
  // would mean c copies of the zero byte.
  std::string bom16 = "\xFF\xFE";
  for (char c : std::string("Title,Peak Viewers\n")) bom16 += std::string{c, '\0'};
  // An analytics CSV needs a context column and a viewer figure together: "Title,Peak Viewers"
  // passes, while figures_only.csv and context_only.csv each lack one half and are refused. An
  // ambiguous file answers true to both CSV questions, and it is left to the import to report it.
  const std::vector<Case> cases = {
      {"analytics.csv", kAnalyticsCsv, true, false, false, false},
      {"jp.csv", "配信タイトル,最大同接 \n朝,3\n", true, false, false, false},
      {"utf16.csv", bom16, true, false, false, false},
      {"figures_only.csv", "Average Viewers,Peak Viewers\n1,2\n", false, false, false, false},
      {"context_only.csv", "Title,Category\na,b\n", false, false, false, false},
      {"notify.csv", kNotificationCsv, false, true, false, false},
      // Notification-only figures from two tables need no context column.
      {"two_figures.csv", "Sent,Opens\n10,2\n", false, true, false, false},
      {"one_figure.csv", "Opens\n10\n", false, false, false, false},
      {"ambiguous.csv", kAmbiguousCsv, true, true, false, false},
      // A stream export's followers column does not make it a notification export.
      {"en_stream.csv", "Title,Start Time,Average Viewers,Peak Viewers,Followers\nNight talk,2025-01-05,12,30,4\n",
       true, false, false, false},
      {"id_stream.csv", "Stream ID,Avg Viewers,Total Followers\n123,12,400\n", true, false, false, false},
      {"both_figures.csv", "Title,Start Time,Average Viewers,Followers,Sent Count\na,2025-01-05,1,2,3\n", true, true,
       false, false},
      {"empty.csv", "", false, false, false, false},
      {"summary.txt", kSummaryText, false, false, true, false},
      {"notify.txt", kNotificationText, false, false, false, true},
      {"memo.txt", "ただのメモ\n買い物リスト", false, false, false, false},
  };
  for (const auto& c : cases) {
    const auto path = file(c.name, c.text);
    EXPECT_EQ(is_stream_analytics_csv(path), c.analytics_csv) << c.name;
    EXPECT_EQ(is_notification_csv(path), c.notification_csv) << c.name;
    EXPECT_EQ(is_stream_analytics_text(path), c.analytics_text) << c.name;
    EXPECT_EQ(is_notification_text(path), c.notification_text) << c.name;
  }
  // A path that does not exist and a path that is a directory both answer false rather than
  // throwing.
  for (const fs::path& missing : {dir_ / "missing.csv", dir_.path()}) {
    EXPECT_FALSE(is_stream_analytics_csv(missing));
    EXPECT_FALSE(is_notification_csv(missing));
    EXPECT_FALSE(is_stream_analytics_text(missing));
    EXPECT_FALSE(is_notification_text(missing));
  }
}

// Separates two stages. The candidate functions go by extension, in any letter case and at any
// depth, and ignore age; the discover functions then apply content, age and limit and return the
// newest first.
TEST_F(DashboardDiscovery, CandidatesAndFinders) {
  const auto top = file("a.csv", kAnalyticsCsv, 3);
  const auto deep = file("x/y/B.CSV", kAnalyticsCsv, 1);
  const auto old = file("x/old.csv", kAnalyticsCsv, 20);
  const auto notes = file("x/notes.TXT", kSummaryText, 2);
  file("x/data.json", "{}");
  // A candidate by its extension but without any figure column, so it shows up in the candidate
  // list and in none of the discover results.
  file("x/plain.csv", "Title,Category\na,b\n", 1);

  // Sorting both sides keeps the comparison independent of the order in which the folders are
  // walked. The list is taken by value, so the caller's copy is not reordered.
  auto sorted = [](std::vector<fs::path> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  EXPECT_EQ(sorted(candidate_csv_paths(dir_.path())), sorted({top, deep, old, dir_ / "x/plain.csv"}));
  EXPECT_EQ(candidate_text_paths(dir_.path()), std::vector<fs::path>{notes});
  // A root may be a file itself: it is returned when its extension fits the function asked and
  // left out otherwise. A root that does not exist gives an empty list.
  EXPECT_EQ(candidate_csv_paths(top), std::vector<fs::path>{top});
  EXPECT_TRUE(candidate_text_paths(top).empty());
  EXPECT_TRUE(candidate_csv_paths(dir_ / "nowhere").empty());

  const std::vector<fs::path> roots = {dir_.path()};
  // The default age limit keeps the file of 3 days and leaves out the one of 20; passing nullopt
  // lifts the limit and brings it back, last because it is the oldest.
  EXPECT_EQ(discover_stream_analytics_csvs(roots), (std::vector<fs::path>{deep, top}));
  EXPECT_EQ(discover_stream_analytics_csvs(roots, std::nullopt), (std::vector<fs::path>{deep, top, old}));
  // Thirty days would admit the three files; the limit of 1 then keeps the newest.
  EXPECT_EQ(discover_stream_analytics_csvs(roots, 30, 1), std::vector<fs::path>{deep});
  EXPECT_EQ(discover_stream_analytics_texts(roots), std::vector<fs::path>{notes});
  EXPECT_TRUE(discover_notification_csvs(roots).empty());
  EXPECT_TRUE(discover_notification_texts(roots).empty());
}

TEST_F(DashboardDiscovery, DefaultFoldersAreTheImportFolderAndDownloads) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  test::ScopedCwd cwd(dir_.path());
  // Removes any value set on the machine running the test, which would otherwise take the place of
  // HOME's Downloads folder.
  test::ScopedEnv no_xdg("XDG_DOWNLOAD_DIR", std::nullopt);
  test::ScopedEnv home_env("HOME", home.string());
  // Read back from the system instead of using dir_, because the working directory may come back
  // with symlinks resolved.
  const fs::path here = fs::current_path();
  // The import folder is listed although nothing has created it, whereas Downloads is left out
  // until it exists.
  EXPECT_EQ(default_stream_analytics_search_dirs(),
            std::vector<fs::path>{here / "data" / "imports" / "stream_analytics"});
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(default_notification_search_dirs(),
            (std::vector<fs::path>{here / "data" / "imports" / "notifications", home / "Downloads"}));
  // Once set, this folder replaces HOME's Downloads, which still exists at this point but is no
  // longer listed.
  test::ScopedEnv xdg("XDG_DOWNLOAD_DIR", (dir_ / "dl").string());
  fs::create_directories(dir_ / "dl");
  EXPECT_EQ(default_stream_analytics_search_dirs(),
            (std::vector<fs::path>{here / "data" / "imports" / "stream_analytics", dir_ / "dl"}));

  // With no roots the background import searches those folders.
  const auto in_downloads = file("dl/summary.txt", kSummaryText);
  const auto in_imports = file("data/imports/notifications/n.csv", kNotificationCsv);
  // Both files carry the same date, so the expected list also pins the order given to files of
  // equal age.
  const auto result = import_discovered_dashboard_files(store_.db(), std::nullopt);
  EXPECT_EQ(result.recognized_files, 2);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.files, (std::vector<ImportedDashboardFile>{{real(in_downloads).string(), "stream_analytics_text", 1},
                                                              {real(in_imports).string(), "notification_csv", 1}}));
}

// Files are dated 5, 4, 3, 2 and 1 days back in the order written, so the expected list runs in
// the opposite order.
TEST_F(DashboardDiscovery, BackgroundImportIsRepeatableAndSkipsWhatItCannotTell) {
  const auto analytics = file("exports/analytics.csv", kAnalyticsCsv, 5);
  const auto summary = file("exports/sub/summary.txt", kSummaryText, 4);
  const auto notification = file("exports/notify.csv", kNotificationCsv, 3);
  const auto notification_text = file("exports/notify.txt", kNotificationText, 2);
  const auto ambiguous = file("exports/both.csv", kAmbiguousCsv, 1);
  file("exports/memo.txt", "ただのメモ", 1);
  file("exports/plain.csv", "Title,Category\na,b\n", 1);
  file("exports/stale.csv", kAnalyticsCsv, 31);

  // The subfolder is a root of its own as well: its file is still imported once.
  const std::vector<fs::path> roots = {dir_ / "exports", dir_ / "exports" / "sub"};
  const auto first = import_discovered_dashboard_files(store_.db(), roots);
  // Four files match exactly one kind. The ambiguous one is reported as an error and not counted,
  // memo.txt and plain.csv match no kind and pass silently, and stale.csv is past the default age.
  EXPECT_EQ(first.recognized_files, 4);
  // Two rows from the analytics CSV and one from each of the other three files.
  EXPECT_EQ(first.processed_rows, 5);
  EXPECT_EQ(first.files, (std::vector<ImportedDashboardFile>{{real(notification_text).string(), "notification_text", 1},
                                                             {real(notification).string(), "notification_csv", 1},
                                                             {real(summary).string(), "stream_analytics_text", 1},
                                                             {real(analytics).string(), "stream_analytics_csv", 2}}));
  EXPECT_EQ(first.errors, (std::vector<DashboardFileError>{
                              {real(ambiguous).string(),
                               "ambiguous dashboard export: notification_csv, stream_analytics_csv"}}));
  // The pasted summary joins the CSV row of the same stream: two streams, three metrics.
  EXPECT_EQ(first.imported_rows, 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), 2);
  EXPECT_FALSE(store_.db().in_transaction());

  // A second pass recognises and processes the same files but stores nothing new, and it reports
  // the ambiguous file again. The total of 5 below is three metrics plus two notifications.
  const auto second = import_discovered_dashboard_files(store_.db(), roots);
  EXPECT_EQ(second.recognized_files, first.recognized_files);
  EXPECT_EQ(second.processed_rows, first.processed_rows);
  EXPECT_EQ(second.imported_rows, 0);
  EXPECT_EQ(second.errors, first.errors);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_metrics") + count("SELECT COUNT(*) FROM notifications"), 5);

  const auto json = to_json(second);
  // Pins the number of top-level keys, so adding a field to the JSON means changing this test.
  EXPECT_EQ(json.size(), 5u);
  EXPECT_EQ(json["files"][0], (nlohmann::json{{"path", real(notification_text).string()},
                                              {"kind", "notification_text"},
                                              {"rows", 1}}));
  EXPECT_EQ(json["errors"][0]["error"], "ambiguous dashboard export: notification_csv, stream_analytics_csv");
}

TEST_F(DashboardDiscovery, BackgroundImportTakesTheNewestWithinTheAge) {
  // 100 recognised exports an hour apart, an ambiguous one newest of all, and one too old.
  for (int i = 0; i < 100; ++i) {
    // File i is 1 + i/24 days old, so 000 is the newest and 099, at 5.125 days, is still well
    // within 30. The padded numbers make name order match age order.
    file(fmt::format("n/{:03}.csv", i), fmt::format("External ID,Sent\nn-{},{}\n", i, i + 1), 1 + i / 24.0);
  }
  const auto ambiguous = file("n/both.csv", kAmbiguousCsv, 0.5);
  file("n/stale.csv", "External ID,Sent\nstale,1\n", 31);

  const auto result = import_discovered_dashboard_files(store_.db(), std::vector<fs::path>{dir_ / "n"}, 30, 80);
  // The limit counts files before they are judged: the ambiguous one, being newest, takes one of
  // the 80 places and leaves 79, which are 000 to 078.
  EXPECT_EQ(result.recognized_files, 79);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].path, real(ambiguous).string());
  ASSERT_EQ(result.files.size(), 79u);
  EXPECT_EQ(result.files.front().path, real(dir_ / "n/000.csv").string());
  EXPECT_EQ(result.files.back().path, real(dir_ / "n/078.csv").string());
  EXPECT_EQ(result.imported_rows, 79);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE external_id IN ('n-79', 'stale')"), 0);

  // A limit below one still takes the newest file; 0 and none take all.
  EXPECT_EQ(import_discovered_dashboard_files(store_.db(), std::vector<fs::path>{dir_ / "n"}, 30, -5).errors.size(),
            1u);
  // Of the 100 files, 79 were stored by the first call and the call limited to -5 reached just the
  // ambiguous file, so 21 are new.
  const auto all = import_discovered_dashboard_files(store_.db(), std::vector<fs::path>{dir_ / "n"}, 30, 0);
  EXPECT_EQ(all.recognized_files, 100);
  EXPECT_EQ(all.imported_rows, 21);
  EXPECT_EQ(import_discovered_dashboard_files(store_.db(), std::vector<fs::path>{dir_ / "n"}, std::nullopt,
                                              std::nullopt)
                .recognized_files,
            101);
}

TEST_F(DashboardDiscovery, AFileStillBeingSavedIsLeftForTheNextPass) {
  const std::vector<fs::path> roots = {dir_ / "n"};
  const auto fresh = file("n/fresh.csv", "External ID,Sent\nfresh,1\n", 2.0 / kDay);  // two seconds old
  const auto held = file("n/held.csv", "External ID,Sent\nheld,2\n", 1);
  const auto settled = file("n/settled.csv", "External ID,Sent\nsettled,3\n", 1);
  // Opened without O_TRUNC, so the content and date stay as they were and the open writer is the
  // one thing that holds this file back.
  const int writer = ::open(held.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const auto first = import_discovered_dashboard_files(store_.db(), roots);
  ::close(writer);
  EXPECT_EQ(first.files, (std::vector<ImportedDashboardFile>{{real(settled).string(), "notification_csv", 1}}));
  EXPECT_TRUE(first.errors.empty());

  // Makes the fresh file 12 seconds old, past the settling time, while the held one is free
  // because its writer was closed. The settled file is recognised again but adds no row, hence 3
  // recognised and 2 imported.
  clock_.advance_seconds(10);
  const auto second = import_discovered_dashboard_files(store_.db(), roots);
  EXPECT_EQ(second.recognized_files, 3);
  EXPECT_EQ(second.imported_rows, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE external_id IN ('fresh', 'held')"), 2);
}

// An export dated in the future (a clock set wrong, a copied file) is never "a few
// seconds old": with the background import's watch it is taken once a pass finds
// its size and time as the pass before did, and until then it is listed as waiting.
TEST_F(DashboardDiscovery, AFileDatedInTheFutureSettlesOverTwoPasses) {
  const std::vector<fs::path> roots = {dir_ / "n"};
  const auto future = file("n/future.csv", "External ID,Sent\nfuture,1\n", -1);  // a day ahead
  const auto fresh = file("n/fresh.csv", "External ID,Sent\nfresh,2\n", 2.0 / kDay);
  // Holds what one pass saw for the next to compare with, so the same object must be passed to
  // each call.
  DashboardFileWatch watch;
  const auto first = import_discovered_dashboard_files(store_.db(), roots, 30, 80, &watch);
  EXPECT_EQ(first.recognized_files, 0);
  ASSERT_EQ(first.waiting.size(), 2u);
  EXPECT_EQ(first.waiting[0].path, real(future).string());
  EXPECT_TRUE(first.waiting[0].reason.starts_with("modified in the future (")) << first.waiting[0].reason;
  EXPECT_EQ(first.waiting[1].reason, "modified moments ago; imported once it stays unchanged");
  EXPECT_EQ(to_json(first)["waiting"][0]["path"], real(future).string());

  // Changed since: it waits another pass.
  test::write_file(future, "External ID,Sent\nfuture,33\n");
  {
    // Rewriting stamped the file with the real time, so its date is put back to a day ahead. That
    // equals the date seen by the first pass; what differs is the size, one byte more for "33"
    // than for "1".
    const double when = store::epoch_seconds(store::now_utc()) + kDay;
    struct timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    ASSERT_EQ(::utimes(future.c_str(), times), 0);
  }
  const auto second = import_discovered_dashboard_files(store_.db(), roots, 30, 80, &watch);
  // The clock has not moved, so the file is still two seconds old; it is accepted because the
  // watch found it unchanged.
  EXPECT_EQ(second.recognized_files, 1);  // the fresh one, the same as before
  EXPECT_EQ(second.waiting.size(), 1u);

  const auto third = import_discovered_dashboard_files(store_.db(), roots, 30, 80, &watch);
  EXPECT_TRUE(third.waiting.empty());
  EXPECT_EQ(third.files, (std::vector<ImportedDashboardFile>{{real(future).string(), "notification_csv", 1},
                                                             {real(fresh).string(), "notification_csv", 1}}));
  // The rewritten figure is stored, which shows that the first content was not imported while the
  // file was waiting.
  EXPECT_EQ(count("SELECT sent_count FROM notifications WHERE external_id = 'future'"), 33);
  // Without a watch nothing is remembered: both keep waiting, and say so.
  const auto alone = import_discovered_dashboard_files(store_.db(), roots);
  EXPECT_EQ(alone.waiting.size(), 2u);
  EXPECT_FALSE(to_json(import_discovered_dashboard_files(store_.db(), {{dir_ / "none"}})).contains("waiting"));
}

TEST_F(DashboardDiscovery, AFailingFileIsReportedAndTheRunGoesOn) {
  // Made the newer of the two so that it is tried first; the good file's import then proves that
  // the run continued after the failure.
  const auto refused = file("n/refused.csv", "External ID,Sent\nbad,13\n", 1);
  const auto good = file("n/good.csv", "External ID,Sent\ngood,14\n", 2);
  // A TEMP trigger belongs to this database connection, so it works because the import is given
  // the same one. It aborts just the insert whose count is 13.
  store_.db().exec_script(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON notifications WHEN NEW.sent_count = 13"
      " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  const auto result = import_discovered_dashboard_files(store_.db(), std::vector<fs::path>{dir_ / "n"});
  // A file counts as recognised once its kind is known, even if storing it then fails; the list of
  // files and the row counts leave it out.
  EXPECT_EQ(result.recognized_files, 2);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].path, real(refused).string());
  EXPECT_NE(result.errors[0].error.find("refused by test"), std::string::npos) << result.errors[0].error;
  EXPECT_EQ(result.files, (std::vector<ImportedDashboardFile>{{real(good).string(), "notification_csv", 1}}));
  EXPECT_EQ(result.processed_rows, 1);
  EXPECT_EQ(result.imported_rows, 1);
}

}  // namespace
}  // namespace corvane::signals
