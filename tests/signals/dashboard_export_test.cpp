/*
 * Covers how cells of a dashboard export turn into typed figures and then into stored
 * notifications. The value tests check the small readers for headers, numbers, rates and
 * durations; the export tests check the row readers built on them, the ids that make repeated
 * imports recognisable, and the final upsert. A DroppedFigures object passed by pointer through
 * the readers collects what could not be kept, counting unreadable text apart from numbers too
 * large for their type. Blank or placeholder cells give no value and are not counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "corvane/signals/dashboard_export.h"
#include "corvane/signals/import_files.h"
#include "corvane/store/json.h"
#include "support/fresh_store.h"

namespace corvane::signals {
namespace {

// Built from the source directory given at compile time, so the fixtures are found whatever the
// working directory is.
const std::filesystem::path kFixtures = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/fixtures/signals";

// Keeps cells in order and allows repeated headers and null cells, which the tests on duplicates
// depend on.
CsvRow row_of(std::vector<CsvRow::Field> fields) { return CsvRow(std::move(fields)); }

// Letters are lowered, runs of spaces, punctuation and underscores become one underscore, and none
// is left at either end. Full-width letters are lowered but stay full-width, so they do not match
// an ASCII alias.
TEST(DashboardValues, HeaderNormalisation) {
  EXPECT_EQ(normalize_key("Average Viewers"), "average_viewers");
  EXPECT_EQ(normalize_key("average-viewers"), "average_viewers");
  EXPECT_EQ(normalize_key("AVG_VIEWERS"), "avg_viewers");
  EXPECT_EQ(normalize_key("配信時間 (秒)"), "配信時間_秒");
  EXPECT_EQ(normalize_key("  __Sent   At?? "), "sent_at");
  EXPECT_EQ(normalize_key("ＡＢＣ"), "ａｂｃ");
  // Several alias lists merge into one set of normalised names, so an alias is held once however
  // many lists name it.
  EXPECT_EQ(normalized_aliases({STREAM_ID_ALIASES, ANALYTICS_STREAM_ID_ALIASES}).count("broadcast_id"), 1u);
}

TEST(DashboardValues, FirstPresentSkipsEmptyCellsAndKeepsTheLastDuplicate) {
  // The first column holds blanks and gives way to the next alias, whose value comes back trimmed.
  const auto row = row_of({{"Average Viewers", "  "}, {"AVG_VIEWERS", " 14.5 "}, {"x", std::nullopt}});
  EXPECT_EQ(first_present(row, ANALYTICS_AVG_VIEWERS_ALIASES), "14.5");
  const auto dup = row_of({{"Title", "first"}, {"title", "second"}});
  EXPECT_EQ(first_present(dup, ANALYTICS_TITLE_ALIASES), "second");
  // Both headers normalise to "title" and the last one wins even when it is empty, so "first" is
  // not brought back. An empty duplicate therefore differs from an empty column under another
  // alias, which is skipped.
  const auto dup_empty = row_of({{"Title", "first"}, {"TITLE", ""}});
  EXPECT_EQ(first_present(dup_empty, ANALYTICS_TITLE_ALIASES), std::nullopt);
}

// The same text goes through the integer and the floating reader, which must agree on whether it
// is a readable figure and on how many they drop.
TEST(DashboardValues, Numbers) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::int64_t> as_int;
    std::optional<double> as_float;
    std::int64_t dropped = 0;  // figures each reader counts as not read whole
  };
  // A word after a blank is taken as a unit, so "12 Mbps" is 12, but letters run on to a
  // multiplier, as in "3Kbps", spoil the number. Commas must mark groups of three, which refuses
  // "1,2万" and "12,5". The integer reader cuts off a fraction: 1.23456万 is 12345.6 and becomes
  // 12345. The last case is too large for an integer yet fits a double, and it does not count as
  // unreadable.
  const std::vector<Case> cases = {
      {"約1,234人", 1234, 1234.0},
      {"12 viewers", 12, 12.0},
      {"+12", 12, 12.0},
      // Multipliers scale exactly, right after the number or after blanks; a figure
      // they cannot make exact is null.
      {"1.2K", 1200, 1200.0},
      {"1.2 K", 1200, 1200.0},
      {"2.5k", 2500, 2500.0},
      {"1.5M", 1500000, 1500000.0},
      {"1.2B", 1200000000, 1200000000.0},
      {"1.2万", 12000, 12000.0},
      {"1.2 万", 12000, 12000.0},
      {"1.2萬", 12000, 12000.0},
      {"1.2千", 1200, 1200.0},
      {"１．２万人", 12000, 12000.0},
      {"1,200万", 12000000, 12000000.0},
      {"3億", 300000000, 300000000.0},
      {"1.23456万", 12345, 12345.6},
      {"1e3", 1000, 1000.0},
      {"12 Mbps", 12, 12.0},
      {"12.9", 12, 12.9},
      {"１２", 12, 12.0},
      {"-0", 0, 0.0},
      // A number is read whole or not at all.
      {"1,2万", std::nullopt, std::nullopt, 1},
      {"1万2000", std::nullopt, std::nullopt, 1},
      {"1.2.3", std::nullopt, std::nullopt, 1},
      {"1 234", std::nullopt, std::nullopt, 1},
      {"12/34", std::nullopt, std::nullopt, 1},
      {"12 (+5%)", std::nullopt, std::nullopt, 1},
      {"12,5", std::nullopt, std::nullopt, 1},
      {".5", std::nullopt, std::nullopt, 1},
      {"3Kbps", std::nullopt, std::nullopt, 1},
      {"1.2bn", std::nullopt, std::nullopt, 1},
      // A count or an average is never negative nor a percentage.
      {"-5", std::nullopt, std::nullopt, 1},
      {"-1.9", std::nullopt, std::nullopt, 1},
      {"－5", std::nullopt, std::nullopt, 1},
      {"12%", std::nullopt, std::nullopt, 1},
      {"12.5％", std::nullopt, std::nullopt, 1},
      // No figure written: nothing to count.
      {"-", std::nullopt, std::nullopt},
      {"N/A", std::nullopt, std::nullopt},
      {"None", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, 1e20},
  };
  for (const auto& c : cases) {
    const std::string label = c.text.value_or("<null>");
    // Separate counters for each text and each reader, so a count cannot hide in the other's
    // total.
    DroppedFigures as_int;
    DroppedFigures as_float;
    EXPECT_EQ(parse_int(c.text, &as_int), c.as_int) << label;
    auto value = parse_float(c.text, &as_float);
    // Stops the test before the dereference below if just one side has a value.
    ASSERT_EQ(value.has_value(), c.as_float.has_value()) << label;
    if (value) {
      EXPECT_DOUBLE_EQ(*value, *c.as_float) << label;
    }
    EXPECT_EQ(as_int.unreadable, c.dropped) << label;
    EXPECT_EQ(as_float.unreadable, c.dropped) << label;
  }
  // The normaliser returns plain decimal text with separators, multipliers and exponents worked
  // out. It accepts "12.5%", which parse_float refuses, so the ban on percentages is applied by
  // the number readers and not here.
  EXPECT_EQ(normalize_number_text("約1,234人"), "1234");
  EXPECT_EQ(normalize_number_text("12.5%"), "12.5");
  EXPECT_EQ(normalize_number_text("1.5e-3"), "0.0015");
  EXPECT_EQ(normalize_number_text("1.2 K"), "1200");
  // The flag tells a malformed number from text that holds no number, since both return nullopt.
  bool unreadable = false;
  EXPECT_EQ(normalize_number_text("1.2.3", &unreadable), std::nullopt);
  EXPECT_TRUE(unreadable);
}

TEST(DashboardValues, Rates) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"12.5%", 0.125}, {"12.5", 0.125},        {"0.125", 0.125},     {"0.4", 0.4},  {"1", 1.0},
      {"1.5", 0.015},   {"150%", std::nullopt}, {"-5", std::nullopt}, {"100%", 1.0}, {"n/a", std::nullopt},
      {"12%", 0.12},    {"12 %", 0.12},         {"12 (+5%)", std::nullopt}, {"1.2.3%", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto rate = parse_rate(text);
    ASSERT_EQ(rate.has_value(), expected.has_value()) << text;
    if (rate) {
      EXPECT_DOUBLE_EQ(*rate, *expected) << text;
    }
  }
  // With no rate given, the count is divided by the base: 50 / 200 = 0.25. A quotient above 1 or a
  // base of zero gives null.
  EXPECT_EQ(derive_rate(std::nullopt, 50, 200), 0.25);
  EXPECT_EQ(derive_rate(std::nullopt, 300, 200), std::nullopt);
  EXPECT_EQ(derive_rate(std::nullopt, 1, 0), std::nullopt);
  // A given rate within range is kept although the counts, 300 of 200, would contradict it.
  EXPECT_EQ(derive_rate(0.5, 300, 200), 0.5);
  EXPECT_EQ(derive_rate(1.5, 1, 2), std::nullopt);  // a given rate out of range is not replaced
}

TEST(DashboardValues, Durations) {
  // Two fields are minutes and seconds and three are hours, minutes and seconds, so "1:30" is 90
  // and "1:30:00" is 5400. With units the parts add up: 2 hours and 5 seconds are 7205.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> texts = {
      {"1:30", 90},
      {"1:30:00", 5400},
      {"2h 30m", 9000},
      {"2時間30分", 9000},
      {"90 mins", 5400},
      {"1.5 hours", 5400},
      {"1：30", 90},
      {"45s", 45},
      {"2 Hours 5 Seconds", 7205},
      {"1:2:3:4", std::nullopt},
      {"a:b", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"inf:00", std::nullopt},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(parse_duration_text(text), expected) << text;
  // Read whole or not at all, and never negative: each counted as not read whole.
  for (const char* text : {"-5 min", "-1:30", "1:-30", "1h30", "2h 30m (+5m)", "1:30 (+0:05)", "1:2:3:4"}) {
    DroppedFigures dropped;
    EXPECT_EQ(parse_duration_text(text, &dropped), std::nullopt) << text;
    EXPECT_EQ(dropped.unreadable, 1) << text;
  }

  // A minutes column may hold a fraction: 12.5 * 60 = 750.
  EXPECT_EQ(parse_duration_seconds_from_row(row_of({{"Minutes Streamed", "12.5"}})), 750);
  // A column given in seconds is preferred to the duration text. The next case shows that "-" in
  // it counts as no figure, so "1:00" is used and gives 60.
  EXPECT_EQ(parse_duration_seconds_from_row(row_of({{"配信時間 (秒)", "3600"}, {"Duration", "1:00"}})), 3600);
  EXPECT_EQ(parse_duration_seconds_from_row(row_of({{"配信時間 (秒)", "-"}, {"Duration", "1:00"}})), 60);
  EXPECT_EQ(parse_duration_seconds_from_row(row_of({{"Category", "x"}})), std::nullopt);
  // Shared by the next two calls. The second row has two bad cells but they describe one duration,
  // so the total is 1 + 1 = 2 and not 3.
  DroppedFigures dropped;
  EXPECT_EQ(parse_duration_seconds_from_row(row_of({{"Minutes Streamed", "-5"}}), &dropped), std::nullopt);
  EXPECT_EQ(parse_duration_seconds_from_row(row_of({{"配信時間 (秒)", "-300"}, {"Duration", "-5:00"}}), &dropped),
            std::nullopt);
  EXPECT_EQ(dropped.unreadable, 2);  // one figure each, whichever of its columns held it
}

// One text gives one value in every column that reads it: a row of the same text
// in each figure column stores one value, or none and counts each as dropped.
TEST(DashboardExport, OneTextOneValueInEveryColumn) {
  // The dropped count is 5 for a refused text because the row below repeats it in five figure
  // columns.
  struct Case {
    std::string text;
    std::optional<double> value;
    std::int64_t dropped;
  };
  const std::vector<Case> cases = {
      {"1.2 K", 1200, 0}, {"12", 12, 0},        {"12%", std::nullopt, 5}, {"12 (+5%)", std::nullopt, 5},
      {"-5", std::nullopt, 5}, {"1.2.3", std::nullopt, 5}, {"1.2千", 1200, 0},
  };
  for (const auto& c : cases) {
    const auto row = row_of({{"Title", "t"},
                             {"Started At", "2025-01-05T20:00:00+09:00"},
                             {"Average Viewers", c.text},
                             {"Peak Viewers", c.text},
                             {"Chat Messages", c.text},
                             {"Unique Chatters", c.text},
                             {"Followers", c.text}});
    DroppedFigures dropped;
    const auto read = read_stream_analytics_row(row, &dropped);
    // A row whose figures were all refused is still read, because its title and start remain.
    ASSERT_TRUE(read) << c.text;
    // The integer fields are widened to double so that one loop can compare them with the average,
    // and an absent figure stays absent instead of becoming zero.
    const std::optional<double> values[] = {
        read->avg_viewers,
        read->peak_viewers ? std::optional<double>(static_cast<double>(*read->peak_viewers)) : std::nullopt,
        read->chat_count ? std::optional<double>(static_cast<double>(*read->chat_count)) : std::nullopt,
        read->unique_chatters ? std::optional<double>(static_cast<double>(*read->unique_chatters)) : std::nullopt,
        read->follower_count ? std::optional<double>(static_cast<double>(*read->follower_count)) : std::nullopt,
    };
    for (const auto& value : values) EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(dropped.unreadable, c.dropped) << c.text;
  }
}

// The CSV reader returns the four rows, blank one included; it is the row reader that refuses
// those without enough to describe a stream.
TEST(DashboardExport, StreamAnalyticsRowsOfAnEnglishExport) {
  const auto rows = read_csv_dicts(kFixtures / "analytics_en.csv");
  ASSERT_EQ(rows.size(), 4u);
  auto first = read_stream_analytics_row(rows[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Morning chat");
  EXPECT_EQ(first->category, "Just Chatting");
  EXPECT_EQ(first->started_at, "2025-01-05T20:00:00+09:00");
  EXPECT_EQ(first->duration_seconds, 9000);
  EXPECT_EQ(first->avg_viewers, 14.5);  // the empty first alias column gives way
  EXPECT_EQ(first->peak_viewers, 31);
  EXPECT_EQ(first->chat_count, 1204);
  EXPECT_EQ(first->unique_chatters, 40);
  EXPECT_EQ(first->follower_count, 3);
  // No id column has a value here, so a caller has to derive an id from the row's content.
  EXPECT_EQ(first->explicit_stream_id, std::nullopt);

  auto second = read_stream_analytics_row(rows[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->title, "Quoted, title with \"quotes\"");
  EXPECT_EQ(second->duration_seconds, 5400);
  // Figures that are missing stay null, which keeps "not given" apart from a count of zero.
  EXPECT_EQ(second->chat_count, std::nullopt);
  EXPECT_EQ(second->unique_chatters, std::nullopt);
  // an empty row and a row with only a category are skipped
  EXPECT_FALSE(read_stream_analytics_row(rows[2]));
  EXPECT_FALSE(read_stream_analytics_row(rows[3]));
}

TEST(DashboardExport, NotificationRowsDeriveRates) {
  const auto rows = read_csv_dicts(kFixtures / "notifications_en.csv");
  ASSERT_EQ(rows.size(), 3u);
  auto first = read_notification_row(rows[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stream_title, "Morning chat");
  EXPECT_EQ(first->sent_count, 200);
  EXPECT_EQ(first->open_rate, 0.25);
  EXPECT_EQ(first->click_through_rate, std::nullopt);  // 300 clicks of 200 sent
  EXPECT_EQ(first->external_id.rfind("csv:", 0), 0u);
  // The "csv:" prefix takes 4 characters and leaves 16 for the digest.
  EXPECT_EQ(first->external_id.size(), 20u);
  auto second = read_notification_row(rows[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->open_rate, 0.125);
  EXPECT_FALSE(read_notification_row(rows[2]));  // no figure at all

  // The denominator falls back to followers with notifications on; reach from totals.
  auto derived =
      read_notification_row(row_of({{"Notifications On", "400"}, {"Total Followers", "1000"}, {"Engaged", "40"}}));
  ASSERT_TRUE(derived);
  // No sent count is given, so the 400 followers with notifications on serve as the base: 40 / 400
  // = 0.1. Reach sets the same 400 against the total of 1000, giving 0.4.
  EXPECT_EQ(derived->engagement_rate, 0.1);
  EXPECT_EQ(derived->notification_reach_rate, 0.4);
}

TEST(DashboardExport, ExternalIdsAreStable) {
  // Trimmed values keep a notification's id; an explicit id column wins.
  const auto a = row_of({{"Sent At", "2025-01-05 20:01"}, {"Stream Title", "Morning"}, {"Sent", "5"}});
  const auto b = row_of({{"Sent At", "2025-01-05 20:01"}, {"Stream Title", "Morning "}, {"Sent", "5"}});
  EXPECT_EQ(read_notification_row(a)->external_id, read_notification_row(b)->external_id);
  // An explicit id is trimmed and used as it stands, without the prefix that marks a digest.
  EXPECT_EQ(read_notification_row(row_of({{"Video ID", " v42 "}, {"Sent", "5"}}))->external_id, "v42");
  // Without any identity text the row's stable identity is digested, so figures matter.
  const auto only_figures = read_notification_row(row_of({{"Sent", "5"}}))->external_id;
  EXPECT_EQ(only_figures.rfind("csv:", 0), 0u);
  EXPECT_NE(only_figures, read_notification_row(row_of({{"Sent", "6"}}))->external_id);
  // Headers are normalised before the row is digested, so "A b" and "a-B" fall on one key and the
  // later value stays. A null cell becomes empty text rather than being left out.
  EXPECT_EQ(stable_row_identity(row_of({{"A b", " x "}, {"a-B", "y"}, {"", std::nullopt}})),
            (nlohmann::json{{"a_b", "y"}, {"", ""}}));

  // A stream row's id changes with any cell; re-reading the file gives the same ids.
  const auto rows = read_csv_dicts(kFixtures / "analytics_en.csv");
  const auto again = read_csv_dicts(kFixtures / "analytics_en.csv");
  // Dereferences the parsed row without a check, so pass it rows that the reader accepts.
  auto id_of = [](const CsvRow& row) {
    auto parsed = read_stream_analytics_row(row);
    return derive_stream_external_id(row, parsed->title, parsed->started_at, parsed->category);
  };
  EXPECT_EQ(id_of(rows[0]), id_of(again[0]));
  EXPECT_EQ(id_of(rows[0]).rfind("hist:", 0), 0u);
  // Works on a copy, leaving rows[0] as the reference to compare with.
  CsvRow changed = rows[0];
  changed.set("Followers", "4");
  EXPECT_NE(id_of(rows[0]), id_of(changed));
  EXPECT_EQ(id_of(row_of({{"Broadcast ID", "b-1"}, {"Title", "t"}})), "b-1");
}

// An export cell too large for its figure leaves that figure empty and is counted
// once; a duration another of its columns still gives counts nothing.
TEST(DashboardExport, FiguresTooLargeForTheirTypeAreCounted) {
  // Twenty digits, beyond the largest 64-bit integer, which is about 9.2e18.
  const std::string huge = "99999999999999999999";
  struct Case {
    std::vector<CsvRow::Field> cells;
    std::int64_t dropped;
  };
  // In the second case the 90 minutes still give a duration, so the oversized seconds cost
  // nothing. In the third both columns are too large, yet they stand for one figure and count
  // once; huge + huge joins two strings into a number of 40 digits.
  const std::vector<Case> cases = {
      {{{"Title", "t"}, {"Peak Viewers", huge}, {"Chat Count", huge}, {"Average Viewers", "3"}}, 2},
      {{{"Title", "t"}, {"Duration Seconds", huge}, {"Minutes Streamed", "90"}}, 0},
      {{{"Title", "t"}, {"Duration Seconds", huge}, {"Minutes Streamed", huge + huge}}, 1},
      {{{"Title", "t"}, {"Duration", huge + ":00"}}, 1},
      {{{"Title", "t"}, {"Peak Viewers", "30"}}, 0},
  };
  for (const auto& c : cases) {
    DroppedFigures dropped;
    // The start is appended to a copy, at the end, so that cells[1] remains the column under test
    // and can label a failure.
    std::vector<CsvRow::Field> cells = c.cells;
    cells.emplace_back("Started At", "2025-01-05T20:00:00+09:00");
    const auto row = read_stream_analytics_row(row_of(cells), &dropped);
    ASSERT_TRUE(row);
    EXPECT_EQ(dropped.too_large, c.dropped) << c.cells[1].first;
  }
  DroppedFigures notification;
  // An oversized count does not spoil the row: the 5 opens are kept. The total below is 1, so the
  // absurd percentage in the rate column, which is merely out of range, is not added to it.
  const auto row = read_notification_row(row_of({{"Sent", huge}, {"Opens", "5"}, {"Open Rate", "1" + huge + "%"}}),
                                         &notification);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sent_count, std::nullopt);
  EXPECT_EQ(row->open_count, 5);
  EXPECT_EQ(notification.too_large, 1);
}

TEST(DashboardExport, JapaneseHeadersInTheWindowsCodePage) {
  test::TempDir dir;
  // cp932 bytes of "タイトル,平均視聴者数,最大視聴者数,Started At\r\n雑談,12.5,30,2025-01-05\r\n"
  const std::string bytes =
      "\x83\x5e\x83\x43\x83\x67\x83\x8b,\x95\xbd\x8b\xcf\x8e\x8b\x92\xae\x8e\xd2\x90\x94,"
      "\x8d\xc5\x91\xe5\x8e\x8b\x92\xae\x8e\xd2\x90\x94,Started At\r\n\x8e\x47\x92\x6b,12.5,30,2025-01-05\r\n";
  test::write_file(dir / "ja.csv", bytes);
  // The reader is given no encoding, so it has to work out from the bytes that they are not UTF-8.
  // If it failed, the Japanese headers would match no alias and the title and viewer figures would
  // be missing.
  auto rows = read_csv_dicts(dir / "ja.csv");
  ASSERT_EQ(rows.size(), 1u);
  auto row = read_stream_analytics_row(rows[0]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "雑談");
  EXPECT_EQ(row->avg_viewers, 12.5);
  EXPECT_EQ(row->peak_viewers, 30);
}

// A notification is identified by its source and external id together: the second upsert under the
// same pair updates the row, and the same id from another source gets a row of its own.
TEST(DashboardExport, UpsertNotificationUpdatesBySourceAndExternalId) {
  test::FreshStore store;
  auto& db = store.db();
  NotificationValues values;
  values.external_id = "csv:1";
  values.sent_count = 10;
  values.open_rate = 0.5;
  upsert_notification(db, "creator_dashboard_csv", values);
  values.sent_count = 12;
  values.open_rate = std::nullopt;
  upsert_notification(db, "creator_dashboard_csv", values);
  upsert_notification(db, "other_source", values);
  values.external_id = "";
  upsert_notification(db, "creator_dashboard_csv", values);
  upsert_notification(db, "creator_dashboard_csv", values);
  // Sorting by source name puts creator_dashboard_csv ahead of other_source, so rows[0] is the one
  // written twice and should hold 12 rather than 10.
  const auto rows = db.query(
      "SELECT id, source_name, sent_count, open_rate, source_type FROM notifications "
      "WHERE external_id = 'csv:1' ORDER BY source_name");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["sent_count"].as_int(), 12);
  EXPECT_TRUE(rows[0]["open_rate"].is_null());  // nulls overwrite
  EXPECT_EQ(rows[0]["source_type"].as_text(), "import");
  EXPECT_EQ(rows[0]["id"].as_text().rfind("notify_", 0), 0u);
  // Upserting twice under this id left two rows, unlike csv:1, so such notifications are added
  // anew each time.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM notifications WHERE external_id = ''").as_int(), 2);
}

}  // namespace
}  // namespace corvane::signals
