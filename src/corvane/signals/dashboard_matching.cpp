// Finding the local stream of an imported stream summary or notification.
#include <algorithm>
#include <cmath>
#include <set>

#include "corvane/platform/unicode.h"
#include "corvane/signals/dashboard_import.h"

namespace corvane::signals {

namespace {

using store::Instant;
using store::Value;

// A start this close, in seconds, counts as the same broadcast even when the durations disagree.
// For a notification with several candidate streams it is also the furthest the nearest one may
// lie from the sending time.
constexpr double kNearStartSeconds = 120;
// The nearest stream must beat the second nearest by at least this many seconds before a
// notification is given to it on time alone.
constexpr double kNotificationClearLeadSeconds = 60;
// Among several candidates for a notification, one broadcast of at least kLongStreamSeconds is
// taken as the stream when each other candidate lasts at most kShortPartSeconds. A length between
// the two limits, such as 400 seconds, fits neither side and leaves the choice to the start times.
constexpr std::int64_t kLongStreamSeconds = 600;
constexpr std::int64_t kShortPartSeconds = 300;

std::optional<Instant> readable_time(OptText text) {
  if (!text) return std::nullopt;
  return store::parse_iso(*text);
}

std::optional<std::string> text_of(const Value& value) {
  if (value.is_text()) return value.as_text();
  return std::nullopt;
}

// Empty text counts as missing, so a video without a title or time falls back to
// its stream's.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Zero becomes null, so an archive video with duration 0 takes its stream's duration instead of
// being compared as an empty broadcast.
std::optional<std::int64_t> positive_or_null(const Value& value) {
  if (value.is_integer() || value.is_real()) {
    const std::int64_t number = value.as_int();
    if (number != 0) return number;
  }
  return std::nullopt;
}

// An unknown duration on either side counts as agreement, so a missing figure never rules a
// candidate out. With a limit of 600, durations of 3600 and 4200 still agree and 3600 and 4201 do
// not.
bool durations_agree(std::optional<std::int64_t> a, std::optional<std::int64_t> b, double max_delta) {
  if (!a || !b) return true;
  return std::fabs(static_cast<double>(*a - *b)) <= max_delta;
}

// Gives an id only when the whole list names one stream. Two archive videos of the same stream put
// its id in twice and still count as one; an empty list or two different ids give null.
std::optional<std::string> single_stream(const std::vector<std::string>& ids) {
  const std::set<std::string> distinct(ids.begin(), ids.end());
  if (distinct.size() == 1) return *distinct.begin();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_match_text(OptText text) {
  if (!text || text->empty()) return std::nullopt;
  std::string normalized = platform::lower(platform::collapse_whitespace(*text));
  // A title of nothing but white space ends up empty here. Null makes the callers stop before they
  // query, so two blank titles are not matched with each other.
  if (normalized.empty()) return std::nullopt;
  return normalized;
}

// The keys are a coarse filter for the SQL queries, which compare them with the first ten
// characters of the stored time. That text carries the date of its own offset, which can differ
// from the UTC date by a day, and a start near midnight can have its match on the other side. For
// 2024-03-10T23:30-05:00 the UTC day is the 11th, so the keys are the 10th, 11th and 12th. The
// callers then check the exact difference.
std::vector<std::string> nearby_calendar_date_keys(const Instant& time) {
  const Instant day = time.is_naive() ? time : store::to_utc(time);
  std::vector<std::string> keys;
  for (int offset : {-1, 0, 1}) keys.push_back(store::date_key(store::add_seconds(day, offset * 86400.0)));
  return keys;
}

// The micros of a time with an offset are already UTC, while those of a naive time are its wall
// clock, so the other side's offset is subtracted first. A naive 21:00 against 21:00+09:00 becomes
// 12:00 UTC on both sides and gives 0. Two naive times are compared as they stand.
double datetime_delta_seconds(const Instant& a, const Instant& b) {
  auto true_micros = [](const Instant& t, const Instant& other) -> std::int64_t {
    if (!t.is_naive()) return t.micros;
    if (!other.is_naive()) return t.micros - static_cast<std::int64_t>(*other.offset_seconds) * 1000000;
    return t.micros;
  };
  return static_cast<double>(true_micros(a, b) - true_micros(b, a)) / 1e6;
}

std::optional<std::string> existing_stream_id(store::Db& db, OptText value) {
  if (!value || value->empty()) return std::nullopt;
  // The local id is tried before the platform id, so a value that fits both kinds resolves to the
  // row whose own id it is.
  if (auto row = db.query_one("SELECT id FROM streams WHERE id = ? LIMIT 1", {*value})) return (*row)[0].as_text();
  if (auto row = db.query_one("SELECT id FROM streams WHERE platform = 'twitch' AND platform_stream_id = ? LIMIT 1",
                              {*value})) {
    return (*row)[0].as_text();
  }
  return std::nullopt;
}

// The steps run from the surest evidence to the weakest and the first hit wins: a known stream id,
// a video linked to a local stream, an archive video with the same title and time, then a stream
// from an earlier import. The last step lets a repeated import find its first row when no archive
// video exists.
std::optional<std::string> resolve_analytics_stream_id(store::Db& db, OptText explicit_id, OptText title,
                                                       OptText started_at, std::optional<std::int64_t> duration) {
  if (auto found = existing_stream_id(db, explicit_id)) return found;
  if (explicit_id && !explicit_id->empty()) {
    if (auto row = db.query_one("SELECT local_stream_id FROM twitch_videos WHERE local_stream_id IS NOT NULL"
                                " AND (video_id = ?1 OR stream_id = ?1) LIMIT 1",
                                {*explicit_id})) {
      return (*row)[0].as_text();
    }
  }
  if (auto found = resolve_analytics_stream_by_title_time(db, title, started_at, duration)) return found;
  return resolve_imported_analytics_stream_by_title_time(db, title, started_at, duration);
}

std::optional<std::string> resolve_analytics_stream_by_title_time(store::Db& db, OptText title, OptText started_at,
                                                                  std::optional<std::int64_t> duration,
                                                                  double max_start_delta, double max_duration_delta) {
  const auto start = readable_time(started_at);
  const auto wanted = normalize_match_text(title);
  if (!start || !wanted) return std::nullopt;
  const auto days = nearby_calendar_date_keys(*start);
  // The CASE picks the video's creation time, or the stream's start when that is blank, because
  // the date filter has to look at the same time that the loop measures below.
  const auto rows = db.query(
      "SELECT s.id AS stream_id, v.title AS video_title, s.title AS stream_title, v.created_at AS video_created_at,"
      " s.started_at AS stream_started_at, v.duration_seconds AS video_duration,"
      " s.duration_seconds AS stream_duration"
      " FROM twitch_videos v JOIN streams s ON s.id = v.local_stream_id"
      " WHERE v.video_type = 'archive' AND v.local_stream_id IS NOT NULL"
      " AND substr(trim(CASE WHEN trim(COALESCE(v.created_at, '')) <> '' THEN v.created_at"
      "   ELSE COALESCE(s.started_at, '') END), 1, 10) IN (?, ?, ?)"
      " ORDER BY v.created_at, v.id",
      {days[0], days[1], days[2]});
  // Two lists are kept because either test can settle the match. A candidate 60 seconds away whose
  // duration differs by 1800 enters only near; one 400 seconds away with a fitting duration enters
  // only agreeing.
  std::vector<std::string> agreeing;
  std::vector<std::string> near;
  for (const auto& row : rows) {
    const auto candidate_title =
        non_empty(text_of(row["video_title"])).value_or(text_of(row["stream_title"]).value_or(""));
    if (normalize_match_text(candidate_title) != wanted) continue;
    const auto candidate_start_text = non_empty(text_of(row["video_created_at"])) ? text_of(row["video_created_at"])
                                                                                  : text_of(row["stream_started_at"]);
    const auto candidate_start = readable_time(candidate_start_text ? OptText(*candidate_start_text) : std::nullopt);
    if (!candidate_start) continue;
    const double delta = std::fabs(datetime_delta_seconds(*candidate_start, *start));
    if (delta > max_start_delta) continue;
    auto candidate_duration = positive_or_null(row["video_duration"]);
    if (!candidate_duration) candidate_duration = row["stream_duration"].int_or_null();
    const std::string id = row["stream_id"].as_text();
    if (durations_agree(candidate_duration, duration, max_duration_delta)) agreeing.push_back(id);
    if (delta <= kNearStartSeconds) near.push_back(id);
  }
  // Agreement in duration is asked first. If it leaves two streams, say at 30 and 400 seconds,
  // near holds just the first and decides. When neither list names exactly one stream the result
  // is null and the caller goes on to earlier imports.
  if (auto id = single_stream(agreeing)) return id;
  return single_stream(near);
}

std::vector<ImportedStreamMatch> imported_analytics_stream_title_time_matches(store::Db& db, OptText title,
                                                                              OptText started_at,
                                                                              std::optional<std::int64_t> duration,
                                                                              double max_start_delta,
                                                                              double max_duration_delta) {
  if (!started_at || started_at->empty()) return {};
  const auto start = readable_time(started_at);
  const auto wanted = normalize_match_text(title);
  if (!start || !wanted) return {};
  const auto days = nearby_calendar_date_keys(*start);
  // Only rows that came from a dashboard import or a manual override are candidates, so a stream
  // stored by another source is not returned as an earlier import.
  const auto rows = db.query(
      "SELECT id, title, started_at, duration_seconds, created_at FROM streams"
      " WHERE substr(trim(started_at), 1, 10) IN (?, ?, ?)"
      " AND source_type IN ('import', 'manual_override')"
      " AND source_name IN ('creator_dashboard_csv', 'creator_dashboard_text', 'manual_override')",
      {days[0], days[1], days[2]});
  std::vector<ImportedStreamMatch> matches;
  for (const auto& row : rows) {
    const auto candidate_title = text_of(row["title"]);
    if (!candidate_title || normalize_match_text(*candidate_title) != wanted) continue;
    const auto candidate_start_text = text_of(row["started_at"]);
    const auto candidate_start = readable_time(candidate_start_text ? OptText(*candidate_start_text) : std::nullopt);
    if (!candidate_start) continue;
    const double delta = std::fabs(datetime_delta_seconds(*candidate_start, *start));
    if (delta > max_start_delta) continue;
    const auto candidate_duration = row["duration_seconds"].int_or_null();
    // A differing duration rejects a row only when its start is also more than kNearStartSeconds
    // away, so an import with a corrected duration still finds its earlier row.
    if (!durations_agree(candidate_duration, duration, max_duration_delta) && delta > kNearStartSeconds) continue;
    matches.push_back({delta, text_of(row["created_at"]).value_or(""), row["id"].as_text()});
  }
  // Equal distances are ordered by creation time and then by id, which makes the first element the
  // same on every run. A row without a creation time has "" and sorts ahead of the dated ones.
  std::sort(matches.begin(), matches.end(), [](const ImportedStreamMatch& a, const ImportedStreamMatch& b) {
    return std::tie(a.start_delta_seconds, a.created_at, a.stream_id) <
           std::tie(b.start_delta_seconds, b.created_at, b.stream_id);
  });
  return matches;
}

std::optional<std::string> resolve_imported_analytics_stream_by_title_time(store::Db& db, OptText title,
                                                                           OptText started_at,
                                                                           std::optional<std::int64_t> duration,
                                                                           double max_start_delta,
                                                                           double max_duration_delta) {
  const auto matches = imported_analytics_stream_title_time_matches(db, title, started_at, duration, max_start_delta,
                                                                    max_duration_delta);
  if (matches.empty()) return std::nullopt;
  // Several matches do not make this null: the nearest one is taken, with ties settled by the
  // order of the sort.
  return matches.front().stream_id;
}

std::optional<std::string> resolve_notification_stream_by_title_time(store::Db& db, OptText title, OptText sent_at,
                                                                     double max_start_delta) {
  const auto sent = readable_time(sent_at);
  const auto wanted = normalize_match_text(title);
  if (!sent || !wanted) return std::nullopt;
  const auto days = nearby_calendar_date_keys(*sent);
  // The EXISTS column tells whether dashboard viewer or chat figures are already stored for the
  // stream. A metric row in which all three are null does not count.
  const auto rows = db.query(
      "SELECT s.id, s.title, s.started_at, s.duration_seconds,"
      " EXISTS (SELECT 1 FROM stream_metrics m WHERE m.stream_id = s.id"
      "   AND m.source_name IN ('creator_dashboard_csv', 'creator_dashboard_text')"
      "   AND (m.avg_viewers IS NOT NULL OR m.peak_viewers IS NOT NULL OR m.chat_count IS NOT NULL))"
      "   AS has_dashboard_metrics"
      " FROM streams s WHERE substr(trim(s.started_at), 1, 10) IN (?, ?, ?)"
      " ORDER BY s.started_at, s.id",
      {days[0], days[1], days[2]});
  struct Match {
    std::string id;
    double delta;
    bool has_metrics;
    std::optional<std::int64_t> duration;
  };
  std::vector<Match> matches;
  for (const auto& row : rows) {
    const auto candidate_title = text_of(row["title"]);
    if (!candidate_title || normalize_match_text(*candidate_title) != wanted) continue;
    const auto start_text = text_of(row["started_at"]);
    const auto start = readable_time(start_text ? OptText(*start_text) : std::nullopt);
    if (!start) continue;
    const double delta = std::fabs(datetime_delta_seconds(*start, *sent));
    if (delta > max_start_delta) continue;
    matches.push_back({row["id"].as_text(), delta, row["has_dashboard_metrics"].as_int() != 0,
                       row["duration_seconds"].int_or_null()});
  }
  if (matches.empty()) return std::nullopt;

  std::vector<std::string> with_metrics;
  for (const auto& match : matches) {
    if (match.has_metrics) with_metrics.push_back(match.id);
  }
  // Exactly one candidate with stored dashboard figures wins at once, whatever the distances and
  // durations. With none or several, the durations and then the start times decide.
  if (with_metrics.size() == 1) return with_metrics.front();

  // One long broadcast beside short stubs (a disconnect, a test start) is the stream.
  if (matches.size() > 1 &&
      std::all_of(matches.begin(), matches.end(), [](const Match& m) { return m.duration.has_value(); })) {
    // This test needs the duration of every candidate, since an unknown one could be the real
    // broadcast. Durations of 7200, 40 and 200 pick the 7200 one; 7200 and 400 pick none. Two
    // equally long broadcasts also pick none, because the second is not short.
    std::size_t longest = 0;
    for (std::size_t i = 1; i < matches.size(); ++i) {
      if (*matches[i].duration > *matches[longest].duration) longest = i;
    }
    bool others_short = true;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (i != longest && *matches[i].duration > kShortPartSeconds) others_short = false;
    }
    if (*matches[longest].duration >= kLongStreamSeconds && others_short) return matches[longest].id;
  }

  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.delta < b.delta; });
  // A lone candidate needs no closeness beyond max_start_delta, as there is nothing to confuse it
  // with.
  if (matches.size() == 1) return matches.front().id;
  // Distances of 30 and 95 seconds differ by 65 and give the first stream; 30 and 80 differ by 50
  // and give null, leaving the notification unmatched rather than guessed.
  if (matches[0].delta <= kNearStartSeconds && matches[1].delta - matches[0].delta >= kNotificationClearLeadSeconds) {
    return matches[0].id;
  }
  return std::nullopt;
}

}  // namespace corvane::signals
