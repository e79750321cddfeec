/*
 * Checks how times are read, converted and written, using tables and worked examples. Text enters
 * through parse_iso, which leaves a missing offset missing, or parse_datetime, which also reads
 * mail-style dates and takes a missing offset as UTC. The resulting Instant holds the moment in
 * micros and the offset beside it, and isoformat turns it back into text for comparison. Tests of
 * the current time or local day first set up a TestClock or ScopedTimeZone, which must outlive the
 * calls under test.
 */
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/timeutil.h"
#include "support/scoped_env.h"

namespace corvane::store {
namespace {

constexpr int kJst = 9 * 3600;

// parse_iso's result in isoformat, or "null".
std::string iso_of(std::optional<std::string_view> text) {
  // The optional goes straight to parse_iso, so an absent text can be tested too. isoformat cannot
  // yield "null", which keeps a failed parse distinct from a readable time.
  auto t = parse_iso(text);
  return t ? isoformat(*t) : "null";
}

// A fraction is cut at six digits, not rounded: .123456789 gives .123456, and ,25 is padded to
// .250000. The separator may be T, a space, X or even a multi-byte character, but the zone letter
// must be a capital Z.
TEST(ParseIsoTest, AcceptsTheIsoFormsAndKeepsOrOmitsTheOffset) {
  // Week dates follow ISO weeks, so 2020-W53-7 is Sunday 2021-01-03, while 2021 has no week 53 and
  // gives null. Hour 24 means midnight of the next day and needs zero minutes and seconds; after
  // 9999-12-31 that day would fall in year 10000, so it is refused.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05+00:00"},
      {"2024-01-02 03:04:05", "2024-01-02T03:04:05"},
      {"  2024-01-02T03:04:05+09:00\n", "2024-01-02T03:04:05+09:00"},
      {"2024-01-02T03:04:05.123456789+09:00", "2024-01-02T03:04:05.123456+09:00"},
      {"2024-01-02T03:04:05.1234567890123Z", "2024-01-02T03:04:05.123456+00:00"},
      {"2024-01-02T03:04:05.123456789", "2024-01-02T03:04:05.123456"},
      {"2024-01-02T03:04:05,25", "2024-01-02T03:04:05.250000"},
      {"2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.500000+00:00"},
      {"2024-01-02", "2024-01-02T00:00:00"},
      {"20240102", "2024-01-02T00:00:00"},
      {"20240102T030405", "2024-01-02T03:04:05"},
      {"2024-01-02T03", "2024-01-02T03:00:00"},
      {"2024-01-02T0304", "2024-01-02T03:04:00"},
      {"2024-01-02T03:04", "2024-01-02T03:04:00"},
      {"2024-01-02X03:04:05", "2024-01-02T03:04:05"},
      {"2024-01-02は03:04:05", "2024-01-02T03:04:05"},
      {"2024-W01-1", "2024-01-01T00:00:00"},
      {"2024W011", "2024-01-01T00:00:00"},
      {"2020-W53-7", "2021-01-03T00:00:00"},
      {"2024-01-02T03:04:05-05", "2024-01-02T03:04:05-05:00"},
      {"2024-01-02T03:04:05-0530", "2024-01-02T03:04:05-05:30"},
      {"2024-01-02T03:04:05+05:30:15", "2024-01-02T03:04:05+05:30:15"},
      {"2024-01-02T03:04:05-00:00", "2024-01-02T03:04:05+00:00"},
      {"2024-01-02T24:00:00", "2024-01-03T00:00:00"},
      {"2024-12-31T24:00", "2025-01-01T00:00:00"},
      {"2024-02-29", "2024-02-29T00:00:00"},
      {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999"},
      // unreadable
      {"", "null"},
      {"   ", "null"},
      {"2024-01-02T03:04:05z", "null"},
      {"2024-01-02T03:04:05ZZ", "null"},
      {"2024-01-02T", "null"},
      {"2024-01-02T03:04:05.", "null"},
      {"2024-01-02T03:04:05.12x", "null"},
      {"2024-01-02T3:04", "null"},
      {"2024-01-02T0304:05", "null"},
      {"2024-1-02", "null"},
      {"2024-02-30", "null"},
      {"2023-02-29", "null"},
      {"0000-01-01", "null"},
      {"2021-W53-1", "null"},
      {"2024-01-02T03:04:60", "null"},
      {"2024-01-02T24:00:01", "null"},
      {"9999-12-31T24:00:00", "null"},
      {"2024-01-02T03:04:05+053", "null"},
      {"2024-01-02T03:04:05+", "null"},
      {"2024-01-02T03:04:05+24:00", "null"},
      {"Tue, 02 Jan 2024 03:04:05 +0900", "null"},
      {"yesterday", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_of(c.text), c.expected) << c.text;
  // Absent input is checked apart from the table because a null const char* cannot be turned into
  // a string_view.
  EXPECT_EQ(iso_of(std::nullopt), "null");
}

// 09:00 at +09:00 is midnight UTC, so both texts share the same micros and differ in
// offset_seconds. 1704153600 is 19724 days of 86400 seconds after 1970-01-01.
TEST(ParseIsoTest, OffsetsGiveTheTrueInstant) {
  auto jst = parse_iso("2024-01-02T09:00:00+09:00");
  auto z = parse_iso("2024-01-02T00:00:00Z");
  ASSERT_TRUE(jst && z);
  EXPECT_EQ(jst->micros, z->micros);
  EXPECT_EQ(jst->offset_seconds, kJst);
  EXPECT_EQ(z->offset_seconds, 0);
  EXPECT_EQ(epoch_seconds(*z), 1704153600.0);
  // Naive means the offset is absent, which differs from the zero offset that Z gives.
  EXPECT_TRUE(parse_iso("2024-01-02 03:04:05")->is_naive());
}

// In the mail-style form the weekday, the seconds and the zone may be left out, but not the time
// of day. Zone names match in either case, and the unknown XYZ counts as UTC. Two-digit years
// split between 68 and 69: 68 is 2068 and 69 is 1969. A three-digit year fails.
TEST(ParseDatetimeTest, ReadsNaiveIsoAsUtcAndRfc2822Dates) {
  struct Case {
    const char* text;
    const char* expected;  // isoformat of the result, or "null"
  } cases[] = {
      {"2024-01-02T03:04:05", "2024-01-02T03:04:05+00:00"},
      {"2024-01-02T03:04:05+09:00", "2024-01-02T03:04:05+09:00"},
      {"Tue, 02 Jan 2024 03:04:05 +0900", "2024-01-02T03:04:05+09:00"},
      {"Tue, 02 Jan 2024 03:04:05", "2024-01-02T03:04:05+00:00"},
      {"02 Jan 2024 03:04 +0100", "2024-01-02T03:04:00+01:00"},
      {"Tue,02 Jan 2024 03:04:05 -0330", "2024-01-02T03:04:05-03:30"},
      {"Tuesday, 02 January 2024 03:04:05+0900", "2024-01-02T03:04:05+09:00"},
      {"Tue, 02 Jan 2024 03:04:05 +0900 (JST)", "2024-01-02T03:04:05+09:00"},
      {"Tue, 02 Jan 2024 03:04:05 GMT", "2024-01-02T03:04:05+00:00"},
      {"Tue, 02 Jan 2024 03:04:05 EST", "2024-01-02T03:04:05-05:00"},
      {"Tue, 02 Jan 2024 03:04:05 pdt", "2024-01-02T03:04:05-07:00"},
      {"Tue, 02 Jan 2024 03:04:05 ADT", "2024-01-02T03:04:05-03:00"},
      {"Tue, 02 Jan 2024 03:04:05 -0000", "2024-01-02T03:04:05+00:00"},
      {"Tue, 02 Jan 2024 03:04:05 XYZ", "2024-01-02T03:04:05+00:00"},
      {"2 Jan 69 03:04:05 +0000", "1969-01-02T03:04:05+00:00"},
      {"2 Jan 68 03:04:05 +0000", "2068-01-02T03:04:05+00:00"},
      {"Tue, 30 Feb 2024 03:04:05 +0900", "null"},
      {"Tue, 02 Foo 2024 03:04:05 +0900", "null"},
      {"Tue, 02 Jan 2024 25:04:05 +0900", "null"},
      {"Tue, 02 Jan 2024", "null"},
      {"Tue, 02 Jan 024 03:04:05", "null"},
      {"yesterday", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    auto t = parse_datetime(c.text);
    EXPECT_EQ(t ? isoformat(*t) : "null", c.expected) << c.text;
  }
}

TEST(ToUtcIsoTest, WritesTheInstantInUtcWithWholeSeconds) {
  EXPECT_EQ(to_utc_iso("Tue, 02 Jan 2024 03:04:05 +0900"), "2024-01-01T18:04:05+00:00");
  EXPECT_EQ(to_utc_iso("Tue, 02 Jan 2024 03:04:05"), "2024-01-02T03:04:05+00:00");
  // An offset of -01:30 adds 90 minutes to reach UTC, giving 04:34:05.999999; the fraction is
  // dropped, not rounded up to :06.
  EXPECT_EQ(to_utc_iso("2024-01-02T03:04:05.999999-01:30"), "2024-01-02T04:34:05+00:00");
  EXPECT_EQ(to_utc_iso("2024-01-02T03:04:05Z"), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(to_utc_iso("yesterday"), std::nullopt);
  EXPECT_EQ(to_utc_iso(std::nullopt), std::nullopt);
  // Readable, but its UTC instant falls before year 1.
  EXPECT_EQ(to_utc_iso("0001-01-01T00:00:00+05:00"), std::nullopt);
}

TEST(NowTest, ReadsTheProgramClockAndDropsTheFraction) {
  platform::TestClock clock(0);
  // A fraction of .999 tells cutting from rounding: now_iso must stay at 12:00:00, while now_utc
  // keeps the 999000 microseconds.
  clock.set_wall_utc("2024-01-02T12:00:00.999");
  EXPECT_EQ(now_iso(), "2024-01-02T12:00:00+00:00");
  Instant now = now_utc();
  EXPECT_EQ(now.offset_seconds, 0);
  EXPECT_EQ(civil(now).microsecond, 999000);
  EXPECT_EQ(isoformat(now), "2024-01-02T12:00:00.999000+00:00");
}

TEST(DayKeyTest, UsesTheLocalZoneOrTheGivenOne) {
  platform::TestClock clock(0);
  clock.set_wall_utc("2024-01-01T20:00:00");
  {
    test::ScopedTimeZone tz("UTC");
    EXPECT_EQ(today_key(), "2024-01-01");
    EXPECT_EQ(local_date_key("2024-01-01T20:00:00"), "2024-01-01");
    EXPECT_EQ(local_date_key("2024-01-01T20:00:00", kJst), "2024-01-02");  // no offset counts as UTC
  }
  {
    // POSIX zone strings count hours west of UTC as positive, so JST-9 is nine hours ahead. The
    // clock's 20:00 UTC is then 05:00 on the following day.
    test::ScopedTimeZone tz("JST-9");
    EXPECT_EQ(today_key(), "2024-01-02");
    EXPECT_EQ(local_date_key("2024-01-02T01:00:00+09:00"), "2024-01-02");
    EXPECT_EQ(local_date_key("Tue, 02 Jan 2024 03:04:05 -0800"), "2024-01-02");
    // 14:59:59Z is 23:59:59 in this zone, and one second later the local day changes.
    EXPECT_EQ(local_date_key("2024-01-01T14:59:59Z"), "2024-01-01");
    EXPECT_EQ(local_date_key("2024-01-01T15:00:00Z"), "2024-01-02");
    // An offset passed in wins over the process zone: 15:00Z is 10:00 on the same day at -05:00.
    EXPECT_EQ(local_date_key("2024-01-01T15:00:00Z", -5 * 3600), "2024-01-01");
    EXPECT_EQ(local_date_key("not a date"), std::nullopt);
  }
}

TEST(LocalZoneTest, FollowsDaylightSavingTime) {
  // The rule starts summer time on the second Sunday of March and ends it on the first Sunday of
  // November, so January uses -05:00 and July -04:00.
  test::ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  Instant winter = *parse_datetime("2024-01-15T12:00:00Z");
  Instant summer = *parse_datetime("2024-07-15T12:00:00Z");
  EXPECT_EQ(isoformat(to_local(winter)), "2024-01-15T07:00:00-05:00");
  EXPECT_EQ(isoformat(to_local(summer)), "2024-07-15T08:00:00-04:00");
  // One second before local midnight in summer time: 03:59:59Z less four hours is 23:59:59 on the
  // 15th.
  EXPECT_EQ(local_date_key_of(*parse_datetime("2024-07-16T03:59:59Z")), "2024-07-15");
}

TEST(InstantHelpersTest, ConvertAndWriteInstants) {
  Instant t = *parse_iso("2024-01-02T03:04:05.250000+09:00");
  EXPECT_EQ(utc_iso(t), "2024-01-01T18:04:05+00:00");
  EXPECT_EQ(isoformat(to_utc(t)), "2024-01-01T18:04:05.250000+00:00");
  EXPECT_EQ(isoformat(t, ' '), "2024-01-02 03:04:05.250000+09:00");
  EXPECT_EQ(date_key(t), "2024-01-02");
  EXPECT_EQ(isoformat(add_seconds(t, 3600.5)), "2024-01-02T04:04:05.750000+09:00");
  // The result is the second argument minus the first: t is 18:04:05.25Z, an hour before the other
  // time.
  EXPECT_EQ(seconds_between(t, *parse_iso("2024-01-01T19:04:05.25Z")), 3600.0);
  EXPECT_EQ(isoformat(from_epoch_seconds(0)), "1970-01-01T00:00:00+00:00");
  // One microsecond before the epoch must borrow from the previous day instead of giving a
  // negative fraction. Passing nullopt as the offset makes the result naive.
  EXPECT_EQ(isoformat(from_epoch_micros(-1, std::nullopt)), "1969-12-31T23:59:59.999999");
  // with_offset keeps the instant and changes the wall time: 18:04:05.25Z less 3:30 is
  // 14:34:05.25.
  EXPECT_EQ(isoformat(with_offset(t, -(3 * 3600 + 30 * 60))), "2024-01-01T14:34:05.250000-03:30");
  CivilTime c = civil(t);
  EXPECT_EQ(c.weekday, 1);  // Tuesday
  EXPECT_EQ(c.hour, 3);
  EXPECT_EQ(c.microsecond, 250000);
  // A naive time reads as UTC wherever an instant is needed.
  Instant naive = *parse_iso("2024-01-02 03:04:05");
  EXPECT_EQ(utc_iso(naive), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(epoch_micros(naive), epoch_micros(*parse_iso("2024-01-02T03:04:05Z")));
}

}  // namespace
}  // namespace corvane::store
