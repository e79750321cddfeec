/*
 * Feeds small CSV files and pasted Japanese dashboard texts to the importers, then queries the
 * store to see which rows came out. A fixture pins the clock and owns a store; a typical test
 * writes a file beside that store, imports it, and checks streams, metrics, sessions or
 * notifications. Much of it concerns identity: a repeated import, a changed export, an archive
 * recording and a paste of one broadcast should meet on a single stream row. Further tests cover
 * rows that name no stream, rollback after a failure, matching by title and start time, and the
 * time and text helpers. Steps within a test build on rows left by earlier ones, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/platform/clock.h"
#include "corvane/signals/dashboard_import.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::signals {
namespace {

using test::insert_stream;
using test::insert_video;
using test::StreamRow;
using test::VideoRow;

// The clock member comes before the store, so time is already pinned when the store is created.
// The date also settles the year of pasted lines that carry none: with the clock in February 2025,
// 1月5日 resolves to January 2025.
class DashboardImport : public ::testing::Test {
 protected:
  DashboardImport() : clock_(store::epoch_micros(*store::parse_iso("2025-02-01T00:00:00Z"))) {}

  store::Db& db() { return store_.db(); }
  // The text lands in the store's own directory and the path comes back, so a call can sit
  // directly in an importer's argument list.
  std::filesystem::path file(const std::string& name, const std::string& text) {
    test::write_file(store_.dir() / name, text);
    return store_.dir() / name;
  }
  // Suits a statement whose single value is an integer, not just COUNT(*): the re-export test
  // reads chat_count through it.
  std::int64_t count(const std::string& sql) { return db().query_value(sql).as_int(); }

  platform::TestClock clock_;
  test::FreshStore store_;
};

// There is no stream id column, so the importer has to derive an identity for these rows. Several
// tests depend on exact values here: 7000 seconds after 20:00:00 gives the end 21:56:40, the
// average 12.5 picks out the first stream, and its chat cell 400 is edited to imitate a re-export.
const char* kAnalyticsCsv =
    "Title,Category,Started At,Duration Seconds,Average Viewers,Peak Viewers,Chat Messages\n"
    "Night talk,Just Chatting,2025-01-05T20:00:00+09:00,7000,12.5,30,400\n"
    "Day games,Games,2025-01-06T12:00:00+09:00,3600,8,12,100\n";

TEST_F(DashboardImport, AnalyticsCsvTwiceUpdatesTheRowsOfTheFirstImport) {
  const auto path = file("analytics.csv", kAnalyticsCsv);
  EXPECT_EQ(import_stream_analytics_csv(db(), path), 2);
  EXPECT_EQ(import_stream_analytics_csv(db(), path), 2);
  // The importer finishes its own transaction when the caller had none open.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), 2);
  // The hist: part marks an identity derived from the row, as the file supplies no stream id. The
  // count would reach 4 if the second import derived different ids.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_metrics WHERE external_id LIKE 'summary:hist:%'"), 2);
  const auto stream = db().query_one("SELECT * FROM streams WHERE title = 'Night talk'");
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)["source_type"].as_text(), "import");
  EXPECT_EQ((*stream)["source_name"].as_text(), "creator_dashboard_csv");
  // The export has no end column, so the end is the start plus 7000 seconds, or 1 h 56 min 40 s,
  // written in the offset of the start.
  EXPECT_EQ((*stream)["ended_at"].as_text(), "2025-01-05T21:56:40+09:00");
  EXPECT_TRUE((*stream)["broadcaster_id"].is_null());
  const auto raw = store::json_loads((*stream)["raw_json"].as_text());
  EXPECT_EQ(raw["ownership_verified"], true);
  // raw_json keeps the original cell under its original header, as text: "30", not the number 30.
  EXPECT_EQ(raw["Peak Viewers"], "30");
  const auto metric = db().query_one("SELECT * FROM stream_metrics WHERE stream_id = ?", {(*stream)["id"].as_text()});
  // The metric's id is built from the stream's platform id, which is what lets a later import find
  // and replace the same summary.
  EXPECT_EQ((*metric)["external_id"].as_text(), "summary:" + (*stream)["platform_stream_id"].as_text());
  // A summary describes a finished broadcast, so it is dated at the stream's end and not at the
  // time of import, which would be February here.
  EXPECT_EQ((*metric)["captured_at"].as_text(), "2025-01-05T21:56:40+09:00");
  EXPECT_EQ((*metric)["avg_viewers"].as_double(), 12.5);
  // The average goes to avg_viewers alone; viewer_count stays null, so a summary can be told from
  // a row that holds a viewer reading.
  EXPECT_TRUE((*metric)["viewer_count"].is_null());
  // The ownership mark belongs to the stream's raw_json and is not copied into the metric's.
  EXPECT_EQ(store::json_loads((*metric)["raw_json"].as_text()).count("ownership_verified"), 0u);
  // The imported streams are the channel's own, so sessions were built for them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_sessions"), 2);
}

TEST_F(DashboardImport, TotalsRowsAreSkippedNeverStreams) {
  // The three counts separate rows that became streams, rows recognised as totals, and rows left
  // out because nothing identifies a broadcast. In en.csv the label sits in the Stream ID column,
  // so it must be recognised as a total before it can pass for an id. In unplaced.csv the date
  // with full-width digits is readable, which gives two imports and two unplaced rows.
  struct Case {
    const char* name;
    const char* text;
    std::int64_t streams, skipped;
    std::int64_t unplaced = 0;  // rows naming no stream: no readable start, no stream id
  };
  const Case cases[] = {
      {"jp.csv",
       "タイトル,カテゴリ,配信開始日時,配信時間 (分),平均視聴者数,最大視聴者数\n"
       "夜の雑談,雑談,2025-01-05T20:00:00+09:00,120,12.5,30\n"
       "合計,,,180,23.5,55\n",
       1, 1},
      {"en.csv",
       "Stream ID,Title,Average Viewers\n"
       "v100,Night talk,12\n"
       "Total,,1247\n"
       "Grand Total:,,1247\n",
       1, 2},
      // A stream that happens to be titled "Total" has a start: it stays a stream.
      {"titled.csv", "Title,Started At,Average Viewers\nTotal,2025-01-07T20:00:00+09:00,5\n", 1, 0},
      // Full-width labels are folded before matching; a dash is no start.
      {"wide.csv",
       "Title,Started At,Average Viewers\n"
       "Night talk,2025-01-07T20:00:00+09:00,5\n"
       "Ｔｏｔａｌ,,1247\n"
       "ＴＯＴＡＬ,-,1247\n"
       "Total,--,1247\n"
       "ｇｒａｎｄ　ｔｏｔａｌ：,,1247\n",
       1, 4},
      {"id_total.csv",
       "Stream ID,Title,Started At,Ended At,Average Viewers\n"
       "v100,Night talk,--,-,12\n"
       "Total,,--,,1247\n",
       1, 1},
      // A row with neither a readable start nor a stream id names no stream.
      {"unplaced.csv",
       "Title,Started At,Average Viewers\n"
       "Night talk,2025-01-07T20:00:00+09:00,5\n"
       "Morning talk,-,7\n"
       "Lunch talk,,8\n"
       "Noon talk,２０２５年1月8日 12:00,9\n",
       2, 0, 2},
  };
  for (const auto& c : cases) {
    // The cases share one store, so it is emptied between them, with the rows that refer to
    // streams removed before the streams. The commit closes the deletes before the import starts.
    db().execute("DELETE FROM stream_metrics");
    db().execute("DELETE FROM stream_sessions");
    db().execute("DELETE FROM streams");
    db().commit();
    const auto result = import_stream_analytics_csv_counts(db(), file(c.name, c.text));
    EXPECT_EQ(result.imported, c.streams) << c.name;
    EXPECT_EQ(result.skipped_totals, c.skipped) << c.name;
    EXPECT_EQ(result.skipped_unplaced, c.unplaced) << c.name;
    // A dash in a time cell means no value and must not be stored as text. In id_total.csv the row
    // v100 has dashes in both time columns and is still imported, because its id is enough.
    EXPECT_EQ(count("SELECT COUNT(*) FROM streams WHERE started_at IN ('-', '--') OR ended_at IN ('-', '--')"), 0)
        << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), c.streams) << c.name;
    // Looks for a totals row that slipped through in either form: a label as title with no start,
    // or the label taken as a platform id. Requiring a null start spares the real stream titled
    // Total in titled.csv.
    EXPECT_EQ(count("SELECT COUNT(*) FROM streams WHERE (title IN ('合計', 'Ｔｏｔａｌ', 'ＴＯＴＡＬ', 'Total')"
                    " AND started_at IS NULL) OR platform_stream_id IN ('Total')"),
              0)
        << c.name;
  }
}

TEST_F(DashboardImport, AReExportReplacesTheStreamsSummaryMetric) {
  EXPECT_EQ(import_stream_analytics_csv(db(), file("a.csv", kAnalyticsCsv)), 2);
  std::string changed = kAnalyticsCsv;
  // The comma and line break around 400 tie the search to the last cell of the first row. The
  // replacement has the same length and alters nothing else, so the stream's identity is unchanged
  // and only its chat figure differs.
  changed.replace(changed.find(",400\n"), 5, ",405\n");
  EXPECT_EQ(import_stream_analytics_csv(db(), file("b.csv", changed)), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), 2);
  // Still two metrics: the changed row replaced the old summary instead of adding a third.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_metrics"), 2);
  EXPECT_EQ(count("SELECT chat_count FROM stream_metrics m JOIN streams s ON s.id = m.stream_id"
                  " WHERE s.title = 'Night talk'"),
            405);
  // Another source's summary of the same stream stays beside it.
  EXPECT_EQ(import_stream_analytics_csv(db(), file("c.csv", kAnalyticsCsv), "other_export"), 2);
  // Two streams times two source names. The source is part of what makes a summary unique, so
  // neither export overwrites the other.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_metrics"), 4);
}

TEST_F(DashboardImport, AFileThatFailsPartWayStoresNoneOfItsRows) {
  // Leaves a write of the caller's pending before the import begins, to show that undoing the
  // import does not undo it as well.
  db().execute("INSERT INTO settings (key, value, updated_at) VALUES ('PENDING', 'x', 'now')");
  // The trigger refuses the second data row. By then the row for Night talk has been accepted, so
  // an importer that kept finished rows would leave one stream behind.
  db().exec_script(
      "CREATE TEMP TRIGGER refuse_second BEFORE INSERT ON streams WHEN NEW.title = 'Day games'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(import_stream_analytics_csv(db(), file("a.csv", kAnalyticsCsv)), store::StoreError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_metrics"), 0);
  // The caller's own pending write is left to the caller.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'PENDING'"), 1);
}

TEST_F(DashboardImport, AnalyticsRowUpdatesTheStreamOfAMatchingArchiveVideo) {
  // The recording starts at 11:05 UTC, which is 20:05 in Japan and 300 seconds after the start in
  // the CSV. Its title differs in case and spacing and its length by 200 seconds, so the match has
  // to tolerate all three differences.
  StreamRow archive;
  archive.id = "s-archive";
  archive.platform_stream_id = "tw-1";
  archive.title = "Night  TALK";
  archive.started_at = "2025-01-05T11:05:00+00:00";
  archive.duration_seconds = 7200;
  archive.source_name = "twitch_videos";
  insert_stream(db(), archive);
  insert_video(
      db(),
      {.id = "v1", .local_stream_id = "s-archive", .created_at = "2025-01-05T11:05:00Z", .duration_seconds = 7200});
  EXPECT_EQ(import_stream_analytics_csv(db(), file("a.csv", kAnalyticsCsv)), 2);
  const auto stream = db().query_one("SELECT * FROM streams WHERE id = 's-archive'");
  // The export's title, duration and source replace those of the recording, while the row id and
  // platform id stay, so the video's link to the stream still holds.
  EXPECT_EQ((*stream)["title"].as_text(), "Night talk");
  EXPECT_EQ((*stream)["duration_seconds"].as_int(), 7000);
  EXPECT_EQ((*stream)["source_type"].as_text(), "import");
  EXPECT_EQ((*stream)["platform_stream_id"].as_text(), "tw-1");
  EXPECT_EQ(store::json_loads((*stream)["raw_json"].as_text())["ownership_verified"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_metrics WHERE stream_id = 's-archive'"), 1);
  EXPECT_EQ(db().query_value("SELECT local_stream_id FROM twitch_videos WHERE id = 'v1'").as_text(), "s-archive");
  // Night talk reused the archive row and Day games added a new one; a failed match would give
  // three.
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), 2);
}

TEST_F(DashboardImport, ArchiveMatchNeverGuessesBetweenTwoStreams) {
  struct Case {
    // Seconds after the base time at which the two equally titled streams start. At 100 and 400
    // the nearer one is clear; at 100 and 110 the gap is too small to decide, and the answer is
    // null instead of the nearest stream.
    int first_delta, second_delta;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{{100, 400, "s-a"}, {100, 110, std::nullopt}}) {
    // A store per case keeps the streams of one pair out of the other pair's search.
    test::FreshStore local;
    auto& d = local.db();
    const std::string base = "2025-01-05T11:00:00+00:00";
    for (auto [id, delta] : {std::pair{"s-a", c.first_delta}, std::pair{"s-b", c.second_delta}}) {
      StreamRow row;
      row.id = id;
      row.title = "Night talk";
      row.started_at = test::utc_plus(base, delta);
      insert_stream(d, row);
      // The videos carry no duration and none is passed to the resolver, so title and start time
      // alone decide.
      insert_video(d, {.id = std::string("v-") + id,
                       .local_stream_id = id,
                       .created_at = test::utc_plus(base, delta),
                       .duration_seconds = std::nullopt});
    }
    EXPECT_EQ(resolve_analytics_stream_by_title_time(d, "night talk", base, std::nullopt), c.expected)
        << c.first_delta << "/" << c.second_delta;
  }
}

TEST_F(DashboardImport, NotificationStreamByTitleAndTime) {
  // Both streams share one title, so the choice rests on distance from the sent time, duration and
  // stored metrics.
  struct Case {
    const char* name;
    int delta_a, delta_b;
    std::optional<std::int64_t> duration_a, duration_b;
    bool metrics_b;
    std::optional<std::string> expected;
  };
  // Metrics outweigh nearness: b wins at 200 seconds against a at 30. A 200-second stub loses to
  // an hour-long broadcast even though it is nearer, while 400 seconds is long enough to compete.
  // Between two such candidates a lead of 170 seconds decides and a lead of 30 does not. At 700
  // seconds b is out of range, which leaves a alone.
  const std::vector<Case> cases = {
      {"dashboard metrics win", 30, 200, 3600, 3600, true, "s-b"},
      {"one long broadcast beside a stub", 200, 30, 3600, 200, false, "s-a"},
      {"clearly nearer", 30, 200, 3600, 400, false, "s-a"},
      {"too close to tell", 30, 60, 3600, 400, false, std::nullopt},
      {"beyond 600 seconds", 30, 700, std::nullopt, std::nullopt, false, "s-a"},
  };
  const std::string sent = "2025-01-05T11:00:00+00:00";
  for (const auto& c : cases) {
    test::FreshStore local;
    auto& d = local.db();
    for (auto [id, delta, duration] :
         {std::tuple{"s-a", c.delta_a, c.duration_a}, std::tuple{"s-b", c.delta_b, c.duration_b}}) {
      StreamRow row;
      row.id = id;
      row.title = "Night talk";
      row.started_at = test::utc_plus(sent, delta);
      row.duration_seconds = duration;
      insert_stream(d, row);
    }
    if (c.metrics_b) test::insert_metric(d, {.stream_id = "s-b", .avg_viewers = 10.0});
    EXPECT_EQ(resolve_notification_stream_by_title_time(d, "Night Talk", sent), c.expected) << c.name;
  }
  // A naive sent time is read in the stream's offset (Japan time here).
  StreamRow jst;
  jst.id = "s-jst";
  jst.title = "朝配信";
  jst.started_at = "2025-01-05T20:00:00+09:00";
  insert_stream(db(), jst);
  // Read as Japan time, 20:01 is one minute after the start; read as UTC it would be nine hours
  // away and match nothing. The form with slashes is not parsed, so the result is null even though
  // the title fits.
  EXPECT_EQ(resolve_notification_stream_by_title_time(db(), "朝配信", "2025-01-05 20:01"), "s-jst");
  EXPECT_EQ(resolve_notification_stream_by_title_time(db(), "朝配信", "2025/01/05 20:01"), std::nullopt);
}

// The broadcast is the first row of the CSV: same title and start, and 1時間56分40秒 is 7000 seconds.
// The viewer and chat figures differ, so a test can tell which source a metric came from.
const char* kSummaryText =
    "1月5日 20:00\nNight talk\nカテゴリー\nJust Chatting\n配信時間\n1時間56分40秒\n平均視聴者数\n14\n"
    "最大視聴者数\n33\nチャット数\n420\n";

TEST_F(DashboardImport, PastedSummaryJoinsTheCsvImportOfTheSameStream) {
  EXPECT_EQ(import_stream_analytics_csv(db(), file("a.csv", kAnalyticsCsv)), 2);
  // The id is looked up before the paste so that later checks can prove the CSV's row survived the
  // merge. The average 12.5 singles out Night talk.
  const std::string csv_stream = db().query_value(
                                         "SELECT stream_id FROM stream_metrics WHERE external_id LIKE 'summary:%'"
                                         " AND avg_viewers = 12.5")
                                     .as_text();
  // A duplicate of the same broadcast stored beside it (an older paste).
  insert_stream(db(), {.id = "s-dup",
                       .platform_stream_id = "hist:dup",
                       .broadcaster_id = std::nullopt,
                       .title = "Night talk",
                       .started_at = "2025-01-05T11:01:00+00:00",
                       .source_type = "import",
                       .source_name = "creator_dashboard_text"});
  // The duplicate starts at 11:01 UTC, one minute after the CSV's stream. Its metric makes it more
  // than an empty row, so the merge has dependent data to deal with.
  test::insert_metric(db(), {.stream_id = "s-dup", .source_name = "creator_dashboard_text"});
  EXPECT_EQ(import_stream_analytics_text_content(db(), kSummaryText), 1);
  EXPECT_EQ(import_stream_analytics_text_content(db(), kSummaryText), 1);
  EXPECT_FALSE(db().in_transaction());
  // Both metrics on one stream; the duplicate merged into it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams WHERE id = 's-dup'"), 0);
  // The prefixes summary-text: and summary: do not overlap in these LIKE patterns, so the paste
  // and the export are counted separately. Two pastes still give one text metric.
  EXPECT_EQ(db().query_value("SELECT COUNT(*) FROM stream_metrics WHERE external_id LIKE 'summary-text:%'"
                             " AND stream_id = ?",
                             {csv_stream})
                .as_int(),
            1);
  EXPECT_EQ(db().query_value("SELECT COUNT(*) FROM stream_metrics WHERE external_id LIKE 'summary:%'"
                             " AND stream_id = ?",
                             {csv_stream})
                .as_int(),
            1);
  const auto stream = db().query_one("SELECT * FROM streams WHERE id = ?", {csv_stream});
  // The paste came last, so its source name is now on the stream. The end is again computed from
  // start and duration, since the panel gives no end time.
  EXPECT_EQ((*stream)["source_name"].as_text(), "creator_dashboard_text");
  EXPECT_EQ((*stream)["started_at"].as_text(), "2025-01-05T20:00:00+09:00");
  EXPECT_EQ((*stream)["ended_at"].as_text(), "2025-01-05T21:56:40+09:00");
  // Night talk after the merge, plus Day games.
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), 2);
  // A text that is no summary panel is reported as zero imports, not as an error.
  EXPECT_EQ(import_stream_analytics_text_content(db(), "ただのメモ"), 0);
}

// With no CSV import to join, the first paste creates the stream and the second must find it
// again.
TEST_F(DashboardImport, PastedSummaryTwiceKeepsOneStreamAndMetric) {
  EXPECT_EQ(import_stream_analytics_text_content(db(), kSummaryText), 1);
  EXPECT_EQ(import_stream_analytics_text_content(db(), kSummaryText), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_metrics"), 1);
  const auto metric = db().query_one("SELECT * FROM stream_metrics");
  EXPECT_EQ((*metric)["source_name"].as_text(), "creator_dashboard_text");
  EXPECT_EQ((*metric)["avg_viewers"].as_double(), 14.0);
  EXPECT_EQ((*metric)["chat_count"].as_int(), 420);
}

TEST_F(DashboardImport, NotificationImportsAndTheEngagementItem) {
  // Registers engagement data as missing. The imports below are then judged by whether this item
  // closes.
  auto open_item = [&] {
    store::upsert_missing(db(), "go_live_notification_engagement", "needed", "twitch_helix", "not in the API");
  };
  auto item_status = [&] {
    return db()
        .query_value("SELECT status FROM missing_data WHERE data_name = 'go_live_notification_engagement'")
        .as_text();
  };
  insert_stream(db(), {.id = "s-1", .title = "Night talk", .started_at = "2025-01-05T11:00:00+00:00"});
  open_item();
  const auto sent_only = file("n.csv", "Sent At,Stream Title,Sent\n2025-01-05T11:01:00Z,Night talk,200\n");
  EXPECT_EQ(import_notification_csv(db(), sent_only), 1);
  // A sent count says nothing about engagement, so the item stays open. The row is still tied to
  // s-1, whose start is 60 seconds before the sent time.
  EXPECT_EQ(item_status(), "open");
  const auto row = db().query_one("SELECT * FROM notifications");
  EXPECT_EQ((*row)["stream_id"].as_text(), "s-1");
  EXPECT_EQ((*row)["source_type"].as_text(), "import");

  // This row names its stream by id, so no title or time is needed, and that id becomes the
  // notification's external id. The rate is 50 opens out of 200 sent, 0.25.
  const auto with_opens = file("o.csv", "Stream ID,Sent,Opens\ns-1,200,50\n");
  EXPECT_EQ(import_notification_csv(db(), with_opens), 1);
  EXPECT_EQ(item_status(), "resolved");
  EXPECT_EQ(db().query_value("SELECT open_rate FROM notifications WHERE external_id = 's-1'").as_double(), 0.25);

  open_item();
  EXPECT_EQ(import_notification_text_content(db(),
                                             "ライブ開始通知\n1月5日 20:01\nNight talk\n"
                                             "合計 1,234 件の送信された通知"),
            1);
  EXPECT_EQ(item_status(), "resolved");
  const auto text_row = db().query_one("SELECT * FROM notifications WHERE source_name = 'creator_dashboard_text'");
  EXPECT_EQ((*text_row)["stream_id"].as_text(), "s-1");
  EXPECT_EQ((*text_row)["sent_count"].as_int(), 1234);
  // The value is the time written in the paste, 20:01 in Japan, and not the 20:00 start of the
  // matched stream.
  EXPECT_EQ((*text_row)["stream_started_at"].as_text(), "2025-01-05T20:01:00+09:00");
  EXPECT_TRUE((*text_row)["engagement_rate"].is_null());
  EXPECT_EQ(import_notification_text_content(db(), "関係ないテキスト"), 0);
  EXPECT_FALSE(db().in_transaction());
}

TEST(DashboardImportRules, TimesAndTexts) {
  // The end is start plus duration: 5400 seconds after 20:00 is 21:30. A start without an offset
  // is taken as UTC, a given end is returned as it stands even beside an unreadable start, and a
  // zero duration gives no end.
  EXPECT_EQ(completed_stream_end("2025-01-05T20:00:00+09:00", std::nullopt, 5400), "2025-01-05T21:30:00+09:00");
  EXPECT_EQ(completed_stream_end("2025-01-05 20:00", std::nullopt, 60), "2025-01-05T20:01:00+00:00");
  EXPECT_EQ(completed_stream_end("x", "given", 60), "given");
  EXPECT_EQ(completed_stream_end("2025/01/05 20:00", std::nullopt, 60), std::nullopt);
  EXPECT_EQ(completed_stream_end("2025-01-05T20:00:00Z", std::nullopt, 0), std::nullopt);
  EXPECT_EQ(normalize_match_text("  Night\u3000 TALK "), "night talk");
  // A blank title becomes null, not an empty string.
  EXPECT_EQ(normalize_match_text(" \t"), std::nullopt);
  // The dates are the UTC day with one day on either side. 02:00 in Japan on 1 January is 17:00
  // UTC on 31 December, so the window centres on the 31st; without an offset it centres on the
  // 1st.
  EXPECT_EQ(nearby_calendar_date_keys(*store::parse_iso("2025-01-01T02:00:00+09:00")),
            (std::vector<std::string>{"2024-12-30", "2024-12-31", "2025-01-01"}));
  EXPECT_EQ(nearby_calendar_date_keys(*store::parse_iso("2025-01-01T02:00:00")),
            (std::vector<std::string>{"2024-12-31", "2025-01-01", "2025-01-02"}));
  // A time without an offset borrows the offset of the other one, which leaves one minute between
  // them.
  EXPECT_EQ(
      datetime_delta_seconds(*store::parse_iso("2025-01-01T20:01:00"), *store::parse_iso("2025-01-01T20:00:00+09:00")),
      60.0);
  // A payload that is not an object is replaced by a fresh one carrying the mark. The source name
  // decides whether the mark is added: with "other" the object comes back unchanged.
  EXPECT_EQ(verified_import_ownership(nlohmann::json::array(), "creator_dashboard_csv"),
            (nlohmann::json{{"ownership_verified", true}, {"ownership_verification_source", "creator_dashboard_csv"}}));
  EXPECT_EQ(verified_import_ownership(nlohmann::json{{"a", 1}}, "other"), (nlohmann::json{{"a", 1}}));
}

}  // namespace
}  // namespace corvane::signals
