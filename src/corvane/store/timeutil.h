#pragma once
// Time values and texts. Every "now" reading goes through platform::wall_now_micros,
// so a platform::TestClock sets it. The system writes its own times as
// "YYYY-MM-DDTHH:MM:SS+00:00" (UTC, whole seconds, fraction dropped) and day keys
// as "YYYY-MM-DD" in the local zone (the TZ environment).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::store {

// A point in time with microseconds. `offset_seconds` is the UTC offset the time was
// written with; absent for a naive time (a text without an offset). For a naive
// time `micros` holds its wall-clock reading counted as if it were UTC, so the
// helpers below that need a true instant read a naive time as UTC.
struct Instant {
  std::int64_t micros = 0;  // microseconds since 1970-01-01T00:00:00 UTC
  std::optional<int> offset_seconds;

  bool is_naive() const { return !offset_seconds.has_value(); }
  friend bool operator==(const Instant&, const Instant&) = default;
};

// Broken-down wall-clock fields of an instant in its own offset (naive: as is).
struct CivilTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
  int weekday = 3;  // 0 = Monday ... 6 = Sunday
};

// --- now -------------------------------------------------------------------------
Instant now_utc();               // offset 0, with microseconds
std::string now_iso();           // "YYYY-MM-DDTHH:MM:SS+00:00", fraction dropped
std::string today_key();         // today's "YYYY-MM-DD" in the local zone

// --- readers (never throw; nothing for empty or unreadable text) ------------------
// ISO 8601: YYYY-MM-DD, YYYYMMDD or week dates YYYY-Www-D, optionally followed by
// any one separator character and HH[:MM[:SS[.f+]]] (colons optional, fraction
// after "." or ","), optionally an offset ±HH[:MM[:SS]] or a final upper-case "Z".
// 24:00:00 is the next day's midnight. Naive when the text has no offset.
std::optional<Instant> parse_iso(std::optional<std::string_view> text);
// parse_iso with a naive result read as UTC, else an RFC 2822 date-time
// ("Tue, 02 Jan 2024 03:04:05 +0900"). The result always has an offset.
std::optional<Instant> parse_datetime(std::optional<std::string_view> text);
// parse_datetime written as "YYYY-MM-DDTHH:MM:SS+00:00".
std::optional<std::string> to_utc_iso(std::optional<std::string_view> text);
// The day key of parse_datetime's instant in the zone of fixed offset
// `zone_offset_seconds`, else in the local zone.
std::optional<std::string> local_date_key(std::optional<std::string_view> text,
                                          std::optional<int> zone_offset_seconds = std::nullopt);

// --- construction and conversion ---------------------------------------------------
Instant from_epoch_micros(std::int64_t micros, std::optional<int> offset_seconds = 0);
Instant from_epoch_seconds(double seconds, std::optional<int> offset_seconds = 0);
// The same instant shown at another offset (a naive time is read as UTC first).
Instant with_offset(const Instant& t, int offset_seconds);
Instant to_utc(const Instant& t);
// The same instant shown in the local zone (the offset in force at that instant).
Instant to_local(const Instant& t);
Instant add_seconds(const Instant& t, double seconds);
// The local zone's UTC offset at a given instant.
int local_offset_seconds_at(std::int64_t utc_micros);
CivilTime civil(const Instant& t);

// --- numbers (a naive time is read as UTC) ------------------------------------------
std::int64_t epoch_micros(const Instant& t);
double epoch_seconds(const Instant& t);
// b - a in seconds.
double seconds_between(const Instant& a, const Instant& b);

// --- writers ------------------------------------------------------------------------
// As datetime.isoformat: "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM[:SS]]" in the instant's
// own offset; the fraction only when not zero; no offset for a naive time.
std::string isoformat(const Instant& t, char separator = 'T');
// The system's timestamp form: UTC, whole seconds, "+00:00".
std::string utc_iso(const Instant& t);
// "YYYY-MM-DD" of the instant in its own offset (naive: as is).
std::string date_key(const Instant& t);
// "YYYY-MM-DD" of the instant in the given fixed zone, else in the local zone.
std::string local_date_key_of(const Instant& t, std::optional<int> zone_offset_seconds = std::nullopt);

}  // namespace corvane::store
