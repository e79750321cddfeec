/*
 * Checks how text copied from a Japanese creator dashboard becomes JSON records: dates without a
 * year, durations, figures beside or below their labels, and the stream summary and notification
 * panels. The low-level value parsers are tested first, then the panel parsers that rely on the
 * same reading rules. A null record means the text is not that kind of panel or yields no figure,
 * while a null field means one figure could not be read and the rest still count. DroppedFigures
 * tallies such losses by cause. Where a year must be inferred, the test passes a reference time or
 * pins the clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/platform/clock.h"
#include "corvane/signals/dashboard_text.h"
#include "corvane/signals/dashboard_values.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "support/temp_dir.h"

namespace corvane::signals {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/fixtures/signals";

// For valid literals: the parsed result is dereferenced without a check.
store::Instant at(const char* iso) { return *store::parse_iso(iso); }

// The clock set to a reference time, for the parsers that read "now".
class ClockAt {
 public:
  // Must be a named local that outlives the parser calls; a temporary would be destroyed at the
  // end of its own statement.
  explicit ClockAt(const char* iso) : clock_(store::epoch_micros(at(iso))) {}

 private:
  platform::TestClock clock_;
};

TEST(DashboardText, MonthDayTimeInJapanTimeWithTheYearInferred) {
  // The year is the latest one that keeps the date from lying noticeably ahead of the reference,
  // with both compared in Japan time. At 10:58 UTC it is 19:58 there, so 20:00 is two minutes
  // ahead and stays in 2025; at 10:54 it is six minutes ahead and falls back to 2024. 29 February
  // goes back to the last leap year, from 2022 to 2020, while 30 February exists in no year and
  // gives null.
  struct Case {
    const char* text;
    const char* reference;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"1月5日 20:00", "2025-01-05T10:58:00Z", "2025-01-05T20:00:00+09:00"},  // two minutes ahead: allowed
      {"1月5日 20:00", "2025-01-05T10:54:00Z", "2024-01-05T20:00:00+09:00"},
      {"2月29日 21:00", "2025-06-01T00:00:00Z", "2024-02-29T21:00:00+09:00"},
      {"12月31日(火) 配信開始 23:59", "2025-01-01T00:00:00+09:00", "2024-12-31T23:59:00+09:00"},
      {"1月1日 8:05", "2025-01-01T00:00:00", "2025-01-01T08:05:00+09:00"},  // naive reference read as UTC
      {"13月1日 20:00", "2025-01-05T10:58:00Z", std::nullopt},
      {"1月5日 24:00", "2025-01-05T10:58:00Z", std::nullopt},
      {"2月29日 21:00", "2022-06-01T00:00:00Z", "2020-02-29T21:00:00+09:00"},
      {"2月30日 21:00", "2025-06-01T00:00:00Z", std::nullopt},
      {"1月5日", "2025-01-05T10:58:00Z", std::nullopt},
      {"", "2025-01-05T10:58:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_japanese_month_day_time(c.text, at(c.reference)), c.expected) << c.text << " @ " << c.reference;
  }
  // Without a reference argument the parser takes the pinned clock, so the result equals that of
  // the first case.
  ClockAt clock("2025-01-05T10:58:00Z");
  EXPECT_EQ(parse_japanese_month_day_time("1月5日 20:00"), "2025-01-05T20:00:00+09:00");
}

TEST(DashboardText, Durations) {
  // Units may be missing from the middle, as in 1時間5秒, which is 3605 seconds. The colon form is
  // hours, minutes and seconds, and a fraction of an hour is allowed: 1.5 times 3600 is 5400.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2時間30分", 9000}, {"45分", 2700},     {"2:30:00", 9000},      {"１時間５秒", 3605},
      {"1.5時間", 5400},   {"", std::nullopt}, {"長い", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_stream_duration_value(text), expected) << text;
}

TEST(DashboardText, NumbersTooLargeForTheirTypeAreNull) {
  // Some of these fail as numbers, others only once converted to seconds: 2562047788015216 hours
  // fits a 64-bit integer, but 3600 times that does not. Both kinds must give null instead of a
  // wrapped value.
  for (const char* text : {"99999999999999999999999分", "2562047788015216:00:00", "200000000000000000:00",
                           "9999999999999999999:00:00", "99999999999999999999999 hours"}) {
    EXPECT_EQ(parse_stream_duration_value(text), std::nullopt) << text;
  }
  // A large value that still fits after multiplying is kept, so the limit is that of the type and
  // not a guess at a plausible length.
  EXPECT_EQ(parse_stream_duration_value("2562047788015:00:00"), 2562047788015LL * 3600);
  EXPECT_EQ(parse_int("99999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_int("9223372036854775807"), INT64_MAX);
  // Two figures overflow and the third still yields a record, so one bad number does not discard
  // the panel.
  const auto summary = parse_stream_summary_dashboard_text(
      "配信時間\n99999999999999999999999分\n最大視聴者数\n99999999999999999999\nチャットメッセージ\n12");
  ASSERT_TRUE(summary.is_object());
  EXPECT_TRUE(summary["duration_seconds"].is_null());
  EXPECT_TRUE(summary["peak_viewers"].is_null());
  EXPECT_EQ(summary["chat_count"], 12);
}

// Each figure left empty for being too large counts once, whichever reading step
// met it; a figure another line still gives, and a text of another kind, count nothing.
TEST(DashboardText, FiguresTooLargeForTheirTypeAreCounted) {
  // Both parsers read the same text. The two expected counts therefore also show that a parser
  // given the other kind of panel reports no losses.
  struct Case {
    std::string text;
    std::int64_t summary_dropped;
    std::int64_t notification_dropped;
  };
  // A one followed by 400 zeros is beyond the range of a double, which tops out near 1.8e308. In
  // the third case the oversized hours make the whole duration one lost figure, and the 30 minutes
  // are not kept on their own. The last text has neither the notification heading nor the
  // engagement label, so its big numbers are not counted.
  const std::vector<Case> cases = {
      {"配信時間\n99999999999999999999999分\n最大視聴者数\n99999999999999999999\nチャット数\n12", 2, 0},
      {"配信時間 2562047788015216:00:00\n平均視聴者数 1" + std::string(400, '0'), 2, 0},
      {"配信時間 1" + std::string(400, '0') + "時間30分\nチャット数 3", 1, 0},
      {"最大視聴者数 12\nチャット数 3", 0, 0},
      {"ライブ開始通知\n合計 99999999999999999999 件の送信された通知\nエンゲージ数\n5", 0, 1},
      // The number after the label is passed over, the next line gives the figure.
      {"ライブ開始通知\nエンゲージ数\n99999999999999999999\n7", 0, 0},
      {"ライブ開始通知\nエンゲージ数\n99999999999999999999\n受信したフォロワー数\n1" + std::string(400, '0') + "%",
       0, 2},
      {"合計 99999999999999999999 人のフォロワーのうち 99999999999999999999 人が有効化", 0, 0},
  };
  for (const auto& c : cases) {
    // Fresh tallies for each text, one per parser, so a count can be traced to a single call.
    DroppedFigures summary;
    DroppedFigures notification;
    parse_stream_summary_dashboard_text(c.text, summary);
    parse_notification_dashboard_text(c.text, notification);
    EXPECT_EQ(summary.too_large, c.summary_dropped) << c.text;
    EXPECT_EQ(notification.too_large, c.notification_dropped) << c.text;
  }
  // A number too small for a double is not one too large.
  DroppedFigures tiny;
  // The value is about 1e-401, which underflows towards zero.
  parse_float("0." + std::string(400, '0') + "1", &tiny);
  EXPECT_EQ(tiny.too_large, 0);
}

// Pasted figures are read whole or not at all, like the export's: a comparison or a
// sign beside the number leaves the figure empty and counted, and a figure that its
// line does not give whole is not taken from a later line.
TEST(DashboardText, FiguresNotReadWholeAreEmptyAndCounted) {
  DroppedFigures dropped;
  const auto summary = parse_stream_summary_dashboard_text(
      "配信時間 2時間30分 (+5分)\n平均視聴者数 12 (+5%)\n最大視聴者数 12 (+5%)\nチャット数 1.2 K\n"
      "ユニークチャッター -3\n新規フォロワー 1.2千",
      dropped);
  ASSERT_TRUE(summary.is_object());
  // Dropping the comparison and keeping 12 would look plausible but rest on a partial reading.
  // These four keys account for the four unreadable figures counted below.
  for (const char* key : {"duration_seconds", "avg_viewers", "peak_viewers", "unique_chatters"}) {
    EXPECT_TRUE(summary[key].is_null()) << key;
  }
  // A magnitude suffix is part of the number: 1.2 K and 1.2千 both mean 1200, with or without a
  // space before it.
  EXPECT_EQ(summary["chat_count"], 1200);
  EXPECT_EQ(summary["follower_count"], 1200);
  EXPECT_EQ(dropped.unreadable, 4);
  EXPECT_EQ(parse_stream_duration_value("-45分"), std::nullopt);
  EXPECT_EQ(parse_stream_duration_value("2時間30分"), 9000);

  DroppedFigures notification_dropped;
  const auto notification = parse_notification_dashboard_text(
      "ライブ開始通知\nエンゲージ数\n12 (+3)\n合計 1,234 件の送信された通知\n受信したフォロワー数\n-5%",
      notification_dropped);
  ASSERT_TRUE(notification.is_object());
  EXPECT_TRUE(notification["engaged_count"].is_null());
  // The sent count stands on its own line and is read normally, with its thousands comma, despite
  // the unreadable figure before it.
  EXPECT_EQ(notification["sent_count"], 1234);
  EXPECT_TRUE(notification["notification_reach_rate"].is_null());
  EXPECT_EQ(notification_dropped.unreadable, 1);
}

TEST(DashboardText, Normalisation) {
  // Both Windows and bare carriage returns become line feeds, so later steps can split on one
  // character.
  EXPECT_EQ(normalize_dashboard_text("a\r\nb\rc\n１２．５％，"), "a\nb\nc\n12.5%,");
  EXPECT_EQ(normalize_dashboard_text("ＡＢ：　"), "ＡＢ：　");  // only digits and the three signs change
  // The ideographic space is trimmed like an ordinary one, and a line holding nothing else
  // disappears.
  EXPECT_EQ(dashboard_lines("  a \n\n\u3000\nb\u3000\n"), (std::vector<std::string>{"a", "b"}));
}

TEST(DashboardText, StreamSummaryPanel) {
  ClockAt clock("2025-02-01T00:00:00Z");
  const std::string text = test::read_file(kFixtures / "stream_summary.txt");
  const auto summary = parse_stream_summary_dashboard_text(text);
  ASSERT_TRUE(summary.is_object());
  // The whole object is compared, so an added or missing key fails too. The parser leaves ended_at
  // null even though start and duration are known; the import step computes the end. source_text
  // holds the normalised text, not the raw paste.
  EXPECT_EQ(summary, (nlohmann::json{{"title", "雑談と歌の夜"},
                                     {"category", "Just Chatting"},
                                     {"started_at", "2025-01-05T20:00:00+09:00"},
                                     {"ended_at", nullptr},
                                     {"duration_seconds", 9000},
                                     {"avg_viewers", 12.3},
                                     {"peak_viewers", 31},
                                     {"chat_count", 1204},
                                     {"unique_chatters", 40},
                                     {"follower_count", 3},
                                     {"source_text", normalize_dashboard_text(text)}}));
  // Windows line breaks give the same record, source text included.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(parse_stream_summary_dashboard_text(crlf), summary);
  // A whole average is still written with a fraction.
  const auto whole = parse_stream_summary_dashboard_text("平均視聴者数 12");
  // The average is kept as a double even when it is whole, so its stored text does not switch
  // between 12 and 12.0.
  EXPECT_EQ(store::json_dumps(whole["avg_viewers"]), "12.0");
  EXPECT_TRUE(whole["started_at"].is_null());
  EXPECT_EQ(stream_summary_external_id(summary).rfind("hist:", 0), 0u);
  // The id must not depend on line endings, or pasting the same panel from another system would
  // create a second stream.
  EXPECT_EQ(stream_summary_external_id(summary), stream_summary_external_id(parse_stream_summary_dashboard_text(crlf)));
}

TEST(DashboardText, StreamSummaryLabelSearch) {
  struct Case {
    const char* text;
    nlohmann::json avg;
  };
  // The figure may follow its label on the same line, after either colon, or on a later line. A
  // line such as 前回: 10.0 is passed over, so the earlier period's average is not taken for the
  // current one.
  const std::vector<Case> cases = {
      {"平均視聴者数\n12.3", 12.3},
      {"平均視聴者数: 12.3", 12.3},
      {"平均視聴者数：12.3", 12.3},
      {"平均視聴者数\n前回: 10.0\n12.3", 12.3},
      {"平均視聴者数\n最大視聴者数\n12.3", 12.3},  // a value label is passed over
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_stream_summary_dashboard_text(c.text)["avg_viewers"], c.avg) << c.text;
  }
  // Labels followed only by other labels: no figure, no record.
  EXPECT_TRUE(parse_stream_summary_dashboard_text("平均視聴者数\n最大視聴者数\nチャット数").is_null());
  // Not a summary panel at all.
  EXPECT_TRUE(parse_stream_summary_dashboard_text("今日はありがとう 12").is_null());
  EXPECT_TRUE(parse_stream_summary_dashboard_text("").is_null());

  // ゲーム is itself one of the labels searched for, so it is skipped as a label and the game's name
  // below it is returned.
  const std::vector<std::string> lines = {"カテゴリー", "ゲーム", "Minecraft"};
  EXPECT_EQ(metric_text_after_labels(lines, std::vector<std::string_view>{"カテゴリー", "カテゴリ", "ゲーム"}),
            "Minecraft");
  // The tail is what remains of a line after a label. Text such as 数 or a colon just completes the
  // label, whereas a digit means a figure has begun.
  EXPECT_TRUE(is_stream_summary_label_tail(" 数 "));
  EXPECT_TRUE(is_stream_summary_label_tail("時間："));
  EXPECT_FALSE(is_stream_summary_label_tail("12数"));
  // The label has to be complete, with an optional colon; its first half alone does not qualify.
  EXPECT_TRUE(is_stream_summary_value_label("平均視聴者数："));
  EXPECT_FALSE(is_stream_summary_value_label("平均"));
}

// With no date line to anchor the title, it comes from its own label, and the start stays null
// instead of being guessed from the clock.
TEST(DashboardText, StreamSummaryTitleWithoutDateLine) {
  const auto summary = parse_stream_summary_dashboard_text("タイトル: 朝の雑談\n最大視聴者数 9");
  EXPECT_EQ(summary["title"], "朝の雑談");
  EXPECT_EQ(summary["peak_viewers"], 9);
  EXPECT_TRUE(summary["started_at"].is_null());
}

TEST(DashboardText, NotificationPanel) {
  // The clock reads 20:00 in Japan, two minutes after the sent time in the panel, so the current
  // year applies.
  ClockAt clock("2025-01-05T11:00:00Z");
  const std::string text = test::read_file(kFixtures / "notification.txt");
  const auto record = parse_notification_dashboard_text(text);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["sent_at"], "2025-01-05T19:58:00+09:00");
  EXPECT_EQ(record["stream_title"], "雑談と歌の夜");
  EXPECT_EQ(record["engaged_count"], 42);
  // The panel's single engagement figure fills both fields.
  EXPECT_EQ(record["click_count"], 42);
  // A percentage is stored as a fraction: 12.5% becomes 0.125.
  EXPECT_EQ(record["notification_reach_rate"], 0.125);
  EXPECT_EQ(record["sent_count"], 1234);
  EXPECT_EQ(record["total_followers"], 5000);
  EXPECT_EQ(record["followers_notifications_on"], 1000);
  EXPECT_EQ(record["source_text"], normalize_dashboard_text(text));
  // The ten fields checked here are the whole record, so a new field makes this fail until it is
  // covered.
  EXPECT_EQ(record.size(), 10u);
  // The id hashes sent time, title, engaged count and sent count. The other figures are left out,
  // so a change in them keeps the id.
  EXPECT_EQ(record["external_id"], "dashboard_text:" + short_digest("2025-01-05T19:58:00+09:00|雑談と歌の夜|42|1234"));
}

TEST(DashboardText, NotificationPanelVariants) {
  const auto sent_only = parse_notification_dashboard_text("ライブ開始通知\n合計 １,２３４ 件の送信された通知");
  ASSERT_TRUE(sent_only.is_object());
  EXPECT_EQ(sent_only["sent_count"], 1234);
  // The paste has no line for followers with notifications on, so the sent count stands in for it.
  EXPECT_EQ(sent_only["followers_notifications_on"], 1234);
  EXPECT_TRUE(sent_only["engaged_count"].is_null());
  EXPECT_TRUE(sent_only["sent_at"].is_null());
  EXPECT_TRUE(sent_only["stream_title"].is_null());
  // null and zero figures are written alike in the id
  EXPECT_EQ(sent_only["external_id"], "dashboard_text:" + short_digest("|||1234"));
  // An engagement label on its own line is enough to recognise the panel without the heading. The
  // zero is written as an empty part, so both ids hash |||1234.
  const auto zero = parse_notification_dashboard_text("エンゲージ数\n0\n合計 1234 件の送信された通知");
  EXPECT_EQ(zero["external_id"], sent_only["external_id"]);

  // Figures without the heading or the engagement label are not accepted, and neither is the
  // heading without figures.
  EXPECT_TRUE(parse_notification_dashboard_text("合計 1,234 件の送信された通知\n受信したフォロワー数\n10%").is_null());
  EXPECT_TRUE(parse_notification_dashboard_text("ライブ開始通知\nありがとう").is_null());
  // the label must be a line of its own
  EXPECT_TRUE(parse_notification_dashboard_text("エンゲージ数 42").is_null());
}

}  // namespace
}  // namespace corvane::signals
