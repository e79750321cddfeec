/*
 * Turns one CSV row at a time into typed analytics or notification values and writes notifications
 * to the database. Each reader wraps the row in a NormalizedRow, looks up columns through the
 * alias lists, parses the texts, and returns nothing when too little is left to use. Figures that
 * could not be taken are tallied in a DroppedFigures that the caller may pass in. A notification
 * gets its external id while it is read, whereas a stream's id comes from a separate call to
 * derive_stream_external_id. upsert_notification then uses the source name and external id to
 * choose between updating and inserting.
 */
#include "corvane/signals/dashboard_export.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "corvane/platform/unicode.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"

namespace corvane::signals {

namespace {

// An absent text and an empty one give the same identity, since both become an empty view before
// they are joined.
std::string_view or_empty(const std::optional<std::string_view>& text) { return text ? *text : std::string_view(); }

// The view borrows the caller's string, so that string has to outlive every use of the result.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

std::optional<std::int64_t> parse_duration_seconds_from_row(const NormalizedRow& row, DroppedFigures* dropped) {
  // One duration is one figure, whichever of its columns held a number it could not take.
  DroppedFigures seen;
  // Columns are tried as seconds, then minutes, then text, and one that does not parse passes the
  // turn to the next. Minutes of 90.5 give 90.5 * 60 = 5430 seconds. Once minutes parse, the
  // search ends there: if the product yields no whole number, it counts as too large and the text
  // column is not consulted.
  auto duration = [&]() -> std::optional<std::int64_t> {
    if (auto seconds = parse_int(row.first_present(ANALYTICS_DURATION_SECONDS_ALIASES), &seen)) return seconds;
    if (auto minutes = parse_float(row.first_present(ANALYTICS_DURATION_MINUTES_ALIASES), &seen)) {
      auto total = whole_number(*minutes * 60.0);
      if (!total) ++seen.too_large;
      return total;
    }
    return parse_duration_text(row.first_present(ANALYTICS_DURATION_TEXT_ALIASES), &seen);
  }();
  // The local tally reaches the caller only when all columns failed. A bad seconds cell followed
  // by good minutes therefore reports no dropped figure.
  if (!duration && dropped != nullptr) dropped->add_one_of(seen);
  return duration;
}

std::optional<std::int64_t> parse_duration_seconds_from_row(const CsvRow& row, DroppedFigures* dropped) {
  return parse_duration_seconds_from_row(NormalizedRow(row), dropped);
}

namespace {

// A start that names a time holds a digit; "-", "--" or "n/a" in the start column do not.
bool is_readable_start(const std::optional<std::string>& start) {
  // This is a test for one digit, not a date check: any text containing a digit passes, and
  // parsing the time is left to others.
  if (!start) return false;
  const std::string digits = ascii_digits(*start);
  return std::any_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A stream id, unless the id column holds the totals label.
bool is_stream_id(const std::optional<std::string>& id) { return id && !is_totals_label(*id); }

}  // namespace

bool is_totals_label(std::string_view text) {
  static const std::set<std::string> labels = {"合計", "総計", "小計", "total", "totals", "grand total", "sum"};
  // Normalising comes first so that full-width letters and colons are plain ones before the colons
  // are stripped and case is folded: "ＴＯＴＡＬ：" becomes "TOTAL:", then "total". The whole text must
  // equal a label, so a title such as "Total War" does not match.
  const std::string folded = platform::nfkc(text);
  return labels.count(platform::collapse_whitespace(platform::casefold(platform::strip_chars(folded, ":：")))) > 0;
}

bool is_stream_analytics_totals_row(const CsvRow& row) {
  std::optional<std::string> first;
  // Only the first non-blank cell in column order is examined; a label further along the row does
  // not make it a totals line.
  for (const auto& [name, value] : row.fields()) {
    if (value && !trimmed(*value).empty()) {
      first = trimmed(*value);
      break;
    }
  }
  if (!first || !is_totals_label(*first)) return false;
  // The label may stand in the start or id column itself; a time or an id there is a stream.
  const NormalizedRow values(row);
  // A stream titled "Total" that started "2024-05-01" stays a stream, while "合計" standing in the
  // id column does not count as an id.
  return !is_readable_start(values.first_present(ANALYTICS_STARTED_AT_ALIASES)) &&
         !is_stream_id(values.first_present(ANALYTICS_STREAM_ID_ALIASES));
}

std::optional<StreamAnalyticsRow> read_stream_analytics_row(const CsvRow& row, DroppedFigures* dropped,
                                                            AnalyticsRowSkip* skipped) {
  const auto skip = [skipped](AnalyticsRowSkip why) -> std::optional<StreamAnalyticsRow> {
    if (skipped != nullptr) *skipped = why;
    return std::nullopt;
  };
  if (skipped != nullptr) *skipped = AnalyticsRowSkip::none;
  if (is_stream_analytics_totals_row(row)) return skip(AnalyticsRowSkip::totals);
  const NormalizedRow values(row);
  StreamAnalyticsRow out;
  // Drops are collected here and handed over only after the last early return, so a skipped row
  // leaves the caller's count untouched.
  DroppedFigures seen;
  out.title = values.first_present(ANALYTICS_TITLE_ALIASES);
  out.category = values.first_present(ANALYTICS_CATEGORY_ALIASES);
  out.started_at = values.first_present(ANALYTICS_STARTED_AT_ALIASES);
  out.ended_at = values.first_present(ANALYTICS_ENDED_AT_ALIASES);
  out.duration_seconds = parse_duration_seconds_from_row(values, &seen);
  out.avg_viewers = parse_float(values.first_present(ANALYTICS_AVG_VIEWERS_ALIASES), &seen);
  out.peak_viewers = parse_int(values.first_present(ANALYTICS_PEAK_VIEWERS_ALIASES), &seen);
  out.chat_count = parse_int(values.first_present(ANALYTICS_CHAT_COUNT_ALIASES), &seen);
  out.unique_chatters = parse_int(values.first_present(ANALYTICS_UNIQUE_CHATTERS_ALIASES), &seen);
  out.follower_count = parse_int(values.first_present(ANALYTICS_FOLLOWER_COUNT_ALIASES), &seen);
  // Category, end, duration and stream id do not count here, so a row holding only those is
  // skipped as empty. The start is tested as found, before a dash is cleared.
  if (!out.title && !out.started_at && !out.avg_viewers && !out.peak_viewers && !out.chat_count &&
      !out.unique_chatters && !out.follower_count) {
    return skip(AnalyticsRowSkip::empty);
  }
  out.explicit_stream_id = values.first_present(ANALYTICS_STREAM_ID_ALIASES);
  // A row that names no stream would become one without a time (or one named "Total").
  if (!is_readable_start(out.started_at) && !is_stream_id(out.explicit_stream_id)) {
    return skip(AnalyticsRowSkip::unplaced);
  }
  // A dash in the start or end column is no time: the stream keeps the one it has.
  if (!is_readable_start(out.started_at)) out.started_at.reset();
  if (!is_readable_start(out.ended_at)) out.ended_at.reset();
  if (dropped != nullptr) *dropped += seen;
  out.row = row;
  return out;
}

std::optional<NotificationRow> read_notification_row(const CsvRow& row, DroppedFigures* dropped) {
  const NormalizedRow values(row);
  NotificationRow out;
  out.raw_stream_id = values.first_present(STREAM_ID_ALIASES);
  out.notification_text = values.first_present(TEXT_ALIASES);
  // Some headers serve two fields: a lone "date" column can fill both the sent time and the stream
  // start, and "followers_notified" both the sent count and the followers with notifications on.
  out.sent_at = values.first_present(SENT_AT_ALIASES);
  out.stream_title = values.first_present(STREAM_TITLE_ALIASES);
  out.stream_started_at = values.first_present(STREAM_STARTED_AT_ALIASES);
  out.sent_count = parse_int(values.first_present(SENT_COUNT_ALIASES), dropped);
  out.open_count = parse_int(values.first_present(OPEN_COUNT_ALIASES), dropped);
  out.click_count = parse_int(values.first_present(CLICK_COUNT_ALIASES), dropped);
  out.engaged_count = parse_int(values.first_present(ENGAGED_COUNT_ALIASES), dropped);
  out.followers_notifications_on = parse_int(values.first_present(FOLLOWERS_NOTIFICATIONS_ON_ALIASES), dropped);
  out.total_followers = parse_int(values.first_present(TOTAL_FOLLOWERS_ALIASES), dropped);
  const auto engagement_rate = parse_rate(values.first_present(ENGAGEMENT_RATE_ALIASES), dropped);
  const auto open_rate = parse_rate(values.first_present(OPEN_RATE_ALIASES), dropped);
  const auto click_rate = parse_rate(values.first_present(CLICK_RATE_ALIASES), dropped);
  const auto reach_rate = parse_rate(values.first_present(NOTIFICATION_REACH_RATE_ALIASES), dropped);
  // A sent count of 0 is still present and is used as it is; the followers with notifications on
  // stand in only when the sent count is missing.
  const auto denominator = out.sent_count ? out.sent_count : out.followers_notifications_on;
  out.open_rate = derive_rate(open_rate, out.open_count, denominator);
  out.click_through_rate = derive_rate(click_rate, out.click_count, denominator);
  out.engagement_rate = derive_rate(engagement_rate, out.engaged_count, denominator);
  out.notification_reach_rate = derive_rate(reach_rate, out.followers_notifications_on, out.total_followers);
  // The rates are tested after derivation, and texts do not count: a row with just a title and a
  // date gives nothing. Figures already counted in dropped stay counted.
  if (!out.sent_count && !out.open_count && !out.click_count && !out.engaged_count && !out.followers_notifications_on &&
      !out.total_followers && !out.open_rate && !out.click_through_rate && !out.engagement_rate &&
      !out.notification_reach_rate) {
    return std::nullopt;
  }
  out.external_id = derive_external_id(row, view(out.sent_at), view(out.stream_started_at), view(out.stream_title),
                                       view(out.notification_text));
  out.row = row;
  return out;
}

nlohmann::json stable_row_identity(const CsvRow& row) {
  nlohmann::json identity = nlohmann::json::object();
  for (const auto& [name, value] : row.fields()) {
    // The JSON object keeps its keys sorted, so the same cells in another column order give the
    // same identity.
    identity[normalize_key(name)] = value ? trimmed(*value) : std::string();
  }
  return identity;
}

std::string derive_external_id(const CsvRow& row, std::optional<std::string_view> sent_at,
                               std::optional<std::string_view> stream_started_at,
                               std::optional<std::string_view> stream_title,
                               std::optional<std::string_view> notification_text) {
  // The alias list also holds stream, summary and video id columns, so any of these replaces the
  // digest.
  if (auto explicit_id = first_present(row, EXTERNAL_ID_ALIASES)) return *explicit_id;
  const std::string joined = join_identity(
      {or_empty(sent_at), or_empty(stream_started_at), or_empty(stream_title), or_empty(notification_text)});
  // Without the separators, four empty texts leave an empty string, which triggers the fallback.
  // The normal digest covers no figures, so a later export with a higher open count keeps its id;
  // the fallback hashes the whole row, so there a changed figure gives a new id.
  std::string identity(platform::strip_chars(joined, "|"));
  if (identity.empty()) identity = store::json_dumps(stable_row_identity(row));
  return "csv:" + short_digest(identity);
}

std::string derive_stream_external_id(const CsvRow& row, std::optional<std::string_view> title,
                                      std::optional<std::string_view> started_at,
                                      std::optional<std::string_view> category) {
  if (auto explicit_id = first_present(row, ANALYTICS_STREAM_ID_ALIASES)) return *explicit_id;
  // The whole row enters the digest, so without an explicit id a change in any cell, such as a
  // grown chat count, yields a different id.
  const std::string row_json = store::json_dumps(row.to_json());
  return "hist:" + short_digest(join_identity({or_empty(started_at), or_empty(title), or_empty(category), row_json}));
}

void upsert_notification(store::Db& db, std::string_view source_name, const NotificationValues& v) {
  const std::string now = store::now_iso();
  // Without an external id there is nothing to match on, so the same values passed twice make two
  // rows.
  if (v.external_id && !v.external_id->empty()) {
    auto existing = db.query_one("SELECT id FROM notifications WHERE source_name = ? AND external_id = ? LIMIT 1",
                                 {source_name, *v.external_id});
    if (existing) {
      // The values are bound by position and must follow the column order, with the row id last
      // for the WHERE clause. The row keeps its id and source_type, while captured_at moves to the
      // present time.
      db.execute(
          "UPDATE notifications SET stream_id = ?, external_id = ?, notification_text = ?, sent_at = ?, "
          "stream_title = ?, stream_started_at = ?, sent_count = ?, open_count = ?, click_count = ?, "
          "engaged_count = ?, engagement_rate = ?, open_rate = ?, click_through_rate = ?, "
          "followers_notifications_on = ?, total_followers = ?, notification_reach_rate = ?, source_name = ?, "
          "raw_json = ?, captured_at = ? WHERE id = ?",
          {v.stream_id,
           v.external_id,
           v.notification_text,
           v.sent_at,
           v.stream_title,
           v.stream_started_at,
           v.sent_count,
           v.open_count,
           v.click_count,
           v.engaged_count,
           v.engagement_rate,
           v.open_rate,
           v.click_through_rate,
           v.followers_notifications_on,
           v.total_followers,
           v.notification_reach_rate,
           source_name,
           v.raw_json,
           now,
           (*existing)["id"]});
      return;
    }
  }
  // There are 21 columns but 20 bound values, because 'import' is written into the statement
  // between the reach rate and the source name. A new column needs its name, placeholder and value
  // at the same position, and a matching change in the UPDATE.
  db.execute(
      "INSERT INTO notifications (id, stream_id, external_id, notification_text, sent_at, stream_title, "
      "stream_started_at, sent_count, open_count, click_count, engaged_count, engagement_rate, open_rate, "
      "click_through_rate, followers_notifications_on, total_followers, notification_reach_rate, source_type, "
      "source_name, raw_json, captured_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'import', ?, "
      "?, ?)",
      {store::new_id(NOTIFICATION_ID_PREFIX),
       v.stream_id,
       v.external_id,
       v.notification_text,
       v.sent_at,
       v.stream_title,
       v.stream_started_at,
       v.sent_count,
       v.open_count,
       v.click_count,
       v.engaged_count,
       v.engagement_rate,
       v.open_rate,
       v.click_through_rate,
       v.followers_notifications_on,
       v.total_followers,
       v.notification_reach_rate,
       source_name,
       v.raw_json,
       now});
}

}  // namespace corvane::signals
