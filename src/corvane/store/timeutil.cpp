/*
 * Turns time texts into instants, moves instants between offsets and writes them back as text, all
 * on integer microseconds since 1970. parse_datetime tries the ISO reader first and the mail-date
 * reader second; both check the field ranges, turn the date into a day count and subtract the
 * offset, so micros holds UTC while the offset is carried along for display. The writers go the
 * other way through civil, which adds the offset back and splits the sum into fields. The clock
 * and the local zone are read afresh on each call that needs them.
 */
#include "corvane/store/timeutil.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "corvane/platform/clock.h"

namespace corvane::store {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// Rounds toward minus infinity where C++ division rounds toward zero, so times before 1970 fall in
// the right day: -1 microsecond divided by a day gives day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, which puts the leap day at the very end; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. Subtracting 399 first
  // makes the division round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // From March on, month lengths repeat every five months with 153 days in total, so this gives
  // the days before a month without a table. For 1970-01-01 the shifted year is 1969, doy is 306
  // and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, with the same March-based years and eras. Day 0 becomes 719468,
// which is era 4 with doe 135080; that gives yoe 369, doy 306 and mp 10, and so 1970-01-01.
void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Dividing doe by 365 alone would run ahead because of the leap days; the corrections take out
  // those already passed, so yoe stays within 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(y + (m <= 2));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12 because it indexes the table; callers check it first.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// 0 = Monday.
int weekday_of_days(std::int64_t days) { return static_cast<int>(days + 3 - floor_div(days + 3, 7) * 7); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads exactly n ASCII digits at s[pos].
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  // Written only on success, so a caller must not read its variable after false.
  out = v;
  return true;
}

// Reads the date at the start of s; sets `len` to the characters it used.
bool parse_iso_date(std::string_view s, std::int64_t& days, std::size_t& len) {
  int year;
  if (!digits(s, 0, 4, year) || year < 1) return false;
  // The shortest accepted date, 2024W01, has 7 characters; this check lets the code below read
  // s[4] and s[5].
  if (s.size() < 7) return false;
  // A week date without a weekday means the Monday of that week.
  int week = 0, weekday = 1;
  bool week_date = false;
  if (s[4] == '-' && s[5] == 'W') {
    if (!digits(s, 6, 2, week)) return false;
    week_date = true;
    len = 8;
    if (s.size() > 8 && s[8] == '-') {
      if (!digits(s, 9, 1, weekday)) return false;
      len = 10;
    }
  } else if (s[4] == 'W') {
    if (!digits(s, 5, 2, week)) return false;
    week_date = true;
    len = 7;
    if (s.size() > 7 && is_digit(s[7])) {
      weekday = s[7] - '0';
      len = 8;
    }
  } else {
    int month, day;
    if (s[4] == '-') {
      // The length test stands before s[7] because the digits call has only vouched for characters
      // up to s[6].
      if (!digits(s, 5, 2, month) || s.size() < 10 || s[7] != '-' || !digits(s, 8, 2, day)) return false;
      len = 10;
    } else {
      if (!digits(s, 4, 2, month) || !digits(s, 6, 2, day)) return false;
      len = 8;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return true;
  }
  if (!week_date || weekday < 1 || weekday > 7 || week < 1) return false;
  std::int64_t jan1 = days_from_civil(year, 1, 1);
  int jan1_weekday = weekday_of_days(jan1);
  // A year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year.
  int weeks = (jan1_weekday == 3 || (jan1_weekday == 2 && is_leap(year))) ? 53 : 52;
  if (week > weeks) return false;
  // January 4 lies in week 1 by ISO numbering, so its Monday is where week 1 starts, possibly in
  // the year before. In 2021 January 4 is itself a Monday, so 2021-W01-1 is 2021-01-04.
  std::int64_t jan4 = jan1 + 3;
  std::int64_t week1_monday = jan4 - weekday_of_days(jan4);
  days = week1_monday + (week - 1) * 7 + (weekday - 1);
  int y, m, d;
  civil_from_days(days, y, m, d);
  // The last week can run into the next year: 9999-W52-7 falls on January 2 of year 10000 and is
  // refused.
  return y >= 1 && y <= 9999;
}

// HH, HHMM, HHMMSS or HH:MM, HH:MM:SS; `allow_fraction` adds [.,]digits after seconds.
bool parse_clock(std::string_view s, bool allow_fraction, int& h, int& m, int& sec, int& micros) {
  // Fields left out of the text stay 0. Ranges are left to the caller: 99 passes here as an hour,
  // and parse_iso_text needs to see 24.
  h = m = sec = micros = 0;
  if (!digits(s, 0, 2, h)) return false;
  std::size_t pos = 2;
  if (pos == s.size()) return true;
  // The character after the hour decides the style for the rest, so mixed forms such as 03:0405
  // and 0304:05 are refused.
  bool colons = s[pos] == ':';
  pos += colons;
  if (!digits(s, pos, 2, m)) return false;
  pos += 2;
  if (pos == s.size()) return true;
  if (colons) {
    if (s[pos] != ':') return false;
    ++pos;
  }
  if (!digits(s, pos, 2, sec)) return false;
  pos += 2;
  if (pos == s.size()) return true;
  if (!allow_fraction || (s[pos] != '.' && s[pos] != ',')) return false;
  ++pos;
  if (pos == s.size()) return false;
  // Each digit is worth a tenth of the one before, so .5 gives 500000. After six digits scale is
  // 0: further digits are still checked, but dropped without rounding.
  int scale = 100000;
  for (; pos < s.size(); ++pos) {
    if (!is_digit(s[pos])) return false;
    if (scale > 0) {
      micros += (s[pos] - '0') * scale;
      scale /= 10;
    }
  }
  return true;
}

std::optional<Instant> parse_iso_text(std::string_view s) {
  std::int64_t days;
  std::size_t pos;
  if (!parse_iso_date(s, days, pos)) return std::nullopt;
  if (pos == s.size()) return Instant{days * kMicrosPerDay, std::nullopt};
  // One separator character of any kind; a non-ASCII one spans its UTF-8 bytes.
  auto lead = static_cast<unsigned char>(s[pos]);
  pos += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (pos >= s.size()) return std::nullopt;
  std::string_view time = s.substr(pos);
  std::optional<int> offset;
  // The separator is already skipped, so a '-' used as the separator is not taken for the sign of
  // an offset.
  auto tz = time.find_first_of("+-");
  if (tz != std::string_view::npos) {
    std::string_view zone = time.substr(tz + 1);
    int zh, zm, zs, zf;
    if (!parse_clock(zone, false, zh, zm, zs, zf) || zone.size() == 3) return std::nullopt;
    if (zh > 23 || zm > 59 || zs > 59) return std::nullopt;
    int seconds = zh * 3600 + zm * 60 + zs;
    offset = time[tz] == '-' ? -seconds : seconds;
    time = time.substr(0, tz);
  }
  int h, m, sec, micros;
  if (!parse_clock(time, true, h, m, sec, micros)) return std::nullopt;
  // Hour 24 is accepted for exact midnight alone and becomes hour 0 of the next day. The year is
  // checked again because 9999-12-31T24:00 would leave the four-digit range.
  if (h == 24) {
    if (m != 0 || sec != 0 || micros != 0) return std::nullopt;
    h = 0;
    ++days;
    int y, mo, d;
    civil_from_days(days, y, mo, d);
    if (y > 9999) return std::nullopt;
  }
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  std::int64_t wall = days * kMicrosPerDay + (h * 3600LL + m * 60LL + sec) * kMicrosPerSecond + micros;
  // Wall clock minus offset is UTC: 2024-01-02T03:04:05+09:00 becomes 18:04:05 on January 1.
  // Without an offset the wall clock stays as it is.
  if (offset) wall -= static_cast<std::int64_t>(*offset) * kMicrosPerSecond;
  return Instant{wall, offset};
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Takes the three-letter or the full English name in any case, but nothing in between such as
// SEPT; 0 means no month.
int month_from_name(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kShort = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                              "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  static constexpr std::array<std::string_view, 12> kLong = {
      "JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
      "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
  std::string u = upper(token);
  for (int i = 0; i < 12; ++i) {
    if (u == kShort[static_cast<std::size_t>(i)] || u == kLong[static_cast<std::size_t>(i)]) return i + 1;
  }
  return 0;
}

bool is_day_name(std::string_view token) {
  static constexpr std::array<std::string_view, 14> kDays = {
      "MON",    "TUE",     "WED",       "THU",      "FRI",    "SAT",      "SUN",
      "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY", "SUNDAY"};
  std::string u = upper(token);
  for (auto d : kDays) {
    if (u == d) return true;
  }
  return false;
}

// 1 or 2 digits (day, hour, minute, second fields of a mail date).
bool small_number(std::string_view s, int& out) {
  if (s.empty() || s.size() > 2) return false;
  return digits(s, 0, s.size(), out);
}

// Only a signed four-digit offset that is out of range makes the date unreadable. A missing zone
// counts as UTC, and +0900 gives 32400.
std::optional<int> zone_offset(std::string_view zone) {
  if (zone.empty()) return 0;
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5) {
    int hh, mm;
    if (digits(zone, 1, 2, hh) && digits(zone, 3, 2, mm)) {
      if (hh > 23 || mm > 59) return std::nullopt;
      int seconds = hh * 3600 + mm * 60;
      return zone[0] == '-' ? -seconds : seconds;
    }
  }
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr Named kNames[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"AST", -4},
                                     {"ADT", -3}, {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                     {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  std::string u = upper(zone);
  for (const auto& n : kNames) {
    if (u == n.name) return n.hours * 3600;
  }
  return 0;  // an unknown zone is read as UTC
}

std::optional<Instant> parse_rfc2822(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  if (tokens.empty()) return std::nullopt;
  // An optional weekday, with its comma, or glued to the day ("Tue,02").
  if (tokens[0].back() == ',' || is_day_name(tokens[0])) {
    tokens.erase(tokens.begin());
  } else if (auto comma = tokens[0].rfind(','); comma != std::string_view::npos) {
    tokens[0] = tokens[0].substr(comma + 1);
  }
  // A numeric zone glued to the time ("03:04:05+0900").
  if (tokens.size() == 4) {
    std::string_view t = tokens[3];
    auto sign = t.find_first_of("+-");
    if (sign != std::string_view::npos && sign > 0) {
      tokens[3] = t.substr(0, sign);
      tokens.push_back(t.substr(sign));
    }
  }
  if (tokens.size() < 4) return std::nullopt;
  auto strip_comma = [](std::string_view s) {
    if (!s.empty() && s.back() == ',') s.remove_suffix(1);
    return s;
  };
  std::string_view day_text = strip_comma(tokens[0]);
  std::string_view month_text = tokens[1];
  std::string_view year_text = strip_comma(tokens[2]);
  std::string_view time_text = strip_comma(tokens[3]);
  std::string_view zone_text = tokens.size() > 4 ? tokens[4] : std::string_view{};

  int day, month = month_from_name(month_text), year;
  if (month == 0 || !small_number(day_text, day)) return std::nullopt;
  if (year_text.size() == 4) {
    if (!digits(year_text, 0, 4, year)) return std::nullopt;
  } else if (year_text.size() == 2) {
    if (!digits(year_text, 0, 2, year)) return std::nullopt;
    // Two-digit years turn after 68: 68 is read as 2068 and 69 as 1969.
    year += year > 68 ? 1900 : 2000;
  } else {
    return std::nullopt;
  }
  int hour, minute, second = 0;
  auto c1 = time_text.find(':');
  // Hours and minutes are required; seconds may be missing and then stay 0. An empty part, as in
  // "03:04:", is refused by small_number.
  if (c1 == std::string_view::npos) return std::nullopt;
  auto c2 = time_text.find(':', c1 + 1);
  if (!small_number(time_text.substr(0, c1), hour)) return std::nullopt;
  if (c2 == std::string_view::npos) {
    if (!small_number(time_text.substr(c1 + 1), minute)) return std::nullopt;
  } else {
    if (!small_number(time_text.substr(c1 + 1, c2 - c1 - 1), minute) ||
        !small_number(time_text.substr(c2 + 1), second)) {
      return std::nullopt;
    }
  }
  // The month is already known to be 1 to 12 at this point, as days_in_month requires.
  if (year < 1 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  auto offset = zone_offset(zone_text);
  if (!offset) return std::nullopt;
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t wall = days * kMicrosPerDay + (hour * 3600LL + minute * 60LL + second) * kMicrosPerSecond;
  return Instant{wall - static_cast<std::int64_t>(*offset) * kMicrosPerSecond, *offset};
}

// Undoes the subtraction made when a text is read and so gives back its clock reading; a naive
// time adds 0.
std::int64_t wall_micros_of(const Instant& t) {
  return t.micros + static_cast<std::int64_t>(t.offset_seconds.value_or(0)) * kMicrosPerSecond;
}

std::string format_date(const CivilTime& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

bool year_in_range(const Instant& t) {
  int y = civil(t).year;
  return y >= 1 && y <= 9999;
}

}  // namespace

Instant now_utc() { return Instant{platform::wall_now_micros(), 0}; }

std::string now_iso() { return utc_iso(now_utc()); }

std::string today_key() { return local_date_key_of(now_utc()); }

std::optional<Instant> parse_iso(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = trim(*text);
  if (s.empty()) return std::nullopt;
  // Declared outside the branch because s may view it until parse_iso_text returns.
  std::string replaced;
  // parse_iso_text knows numeric offsets alone, so a final Z is rewritten as one.
  if (s.back() == 'Z') {
    replaced.assign(s.substr(0, s.size() - 1));
    replaced.append("+00:00");
    s = replaced;
  }
  return parse_iso_text(s);
}

std::optional<Instant> parse_datetime(std::optional<std::string_view> text) {
  if (auto iso = parse_iso(text)) {
    if (iso->is_naive()) iso->offset_seconds = 0;  // naive times are UTC
    return iso;
  }
  if (!text) return std::nullopt;
  std::string_view s = trim(*text);
  if (s.empty()) return std::nullopt;
  return parse_rfc2822(s);
}

std::optional<std::string> to_utc_iso(std::optional<std::string_view> text) {
  auto t = parse_datetime(text);
  if (!t) return std::nullopt;
  Instant utc = to_utc(*t);
  // Moving to UTC can cross the ends of the calendar: 0001-01-01T00:00:00+01:00 lies in year 0 in
  // UTC and gives nothing.
  if (!year_in_range(utc)) return std::nullopt;
  return utc_iso(utc);
}

std::optional<std::string> local_date_key(std::optional<std::string_view> text,
                                          std::optional<int> zone_offset_seconds) {
  auto t = parse_datetime(text);
  if (!t) return std::nullopt;
  return local_date_key_of(*t, zone_offset_seconds);
}

Instant from_epoch_micros(std::int64_t micros, std::optional<int> offset_seconds) {
  return Instant{micros, offset_seconds};
}

Instant from_epoch_seconds(double seconds, std::optional<int> offset_seconds) {
  // Rounded to the nearest microsecond rather than cut, since a decimal fraction is often stored
  // slightly too low in a double.
  return Instant{static_cast<std::int64_t>(std::nearbyint(seconds * 1e6)), offset_seconds};
}

// Replaces the offset and leaves micros alone. Instants that differ only in offset compare unequal
// with ==, so compare micros to ask whether they are the same moment.
Instant with_offset(const Instant& t, int offset_seconds) { return Instant{t.micros, offset_seconds}; }

Instant to_utc(const Instant& t) { return with_offset(t, 0); }

Instant to_local(const Instant& t) { return with_offset(t, local_offset_seconds_at(t.micros)); }

Instant add_seconds(const Instant& t, double seconds) {
  return Instant{t.micros + static_cast<std::int64_t>(std::nearbyint(seconds * 1e6)), t.offset_seconds};
}

int local_offset_seconds_at(std::int64_t utc_micros) {
  // Floored so that a fraction before 1970 counts to the second that contains it: -1 microsecond
  // is in second -1, not 0.
  auto secs = static_cast<std::time_t>(floor_div(utc_micros, kMicrosPerSecond));
  ::tzset();  // pick up a TZ changed since the last reading
  std::tm tm{};
  // When the system cannot convert the time, the local zone is taken as UTC.
  if (::localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

CivilTime civil(const Instant& t) {
  std::int64_t wall = wall_micros_of(t);
  // Flooring keeps rest from 0 up to just below one day, so no clock field goes negative. At
  // offset 0, -1 microsecond gives day -1 and rest 86399999999, which is Wednesday 1969-12-31
  // 23:59:59.999999.
  std::int64_t days = floor_div(wall, kMicrosPerDay);
  std::int64_t rest = wall - days * kMicrosPerDay;
  CivilTime c;
  civil_from_days(days, c.year, c.month, c.day);
  auto secs = static_cast<int>(rest / kMicrosPerSecond);
  c.hour = secs / 3600;
  c.minute = secs / 60 % 60;
  c.second = secs % 60;
  c.microsecond = static_cast<int>(rest % kMicrosPerSecond);
  c.weekday = weekday_of_days(days);
  return c;
}

std::int64_t epoch_micros(const Instant& t) { return t.micros; }

double epoch_seconds(const Instant& t) { return static_cast<double>(t.micros) / 1e6; }

double seconds_between(const Instant& a, const Instant& b) {
  // Subtracted as integers and converted last, so the size of the epoch values costs no precision.
  return static_cast<double>(b.micros - a.micros) / 1e6;
}

std::string isoformat(const Instant& t, char separator) {
  CivilTime c = civil(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day, separator,
                        c.hour, c.minute, c.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (c.microsecond != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", c.microsecond);
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (t.offset_seconds) {
    int off = *t.offset_seconds;
    // The sign is taken before off is made positive, since / and % on a negative offset would give
    // negative parts; -12600 is written as -03:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out.append(buf, static_cast<std::size_t>(n));
    if (off % 60 != 0) {
      n = std::snprintf(buf, sizeof buf, ":%02d", off % 60);
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

std::string utc_iso(const Instant& t) {
  // The fraction is left out rather than rounded, so the written time never lies after the
  // instant.
  CivilTime c = civil(to_utc(t));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

std::string date_key(const Instant& t) { return format_date(civil(t)); }

std::string local_date_key_of(const Instant& t, std::optional<int> zone_offset_seconds) {
  // The offset decides the day: 2024-01-01T20:00:00 in UTC has the key 2024-01-02 at offset 32400.
  // Without a given offset the key follows the TZ setting at the time of the call.
  Instant shown = zone_offset_seconds ? with_offset(t, *zone_offset_seconds) : to_local(t);
  return date_key(shown);
}

}  // namespace corvane::store
