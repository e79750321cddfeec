// The six import operations and the rows they write.
#include <cmath>

#include <fmt/format.h>

#include "corvane/signals/dashboard_export.h"
#include "corvane/signals/dashboard_import.h"
#include "corvane/signals/import_cache.h"
#include "corvane/signals/dashboard_text.h"
#include "corvane/signals/import_files.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/sessions.h"
#include "corvane/twitch/streams.h"

namespace corvane::signals {

namespace {

using store::Value;

// Passed to store::new_id when a stream or metric has no stored row yet; rows that already exist
// keep their ids.
constexpr std::string_view kStreamIdPrefix = "stream";
constexpr std::string_view kMetricIdPrefix = "metric";
// The CSV and the pasted-text importers use different prefixes, so each can clear its own earlier
// summaries without touching the other's. Neither prefix may begin with the other: the eighth
// character, ':' against '-', is what keeps them apart in delete_other_summaries.
constexpr std::string_view kSummaryPrefix = "summary:";
constexpr std::string_view kSummaryTextPrefix = "summary-text:";

// Absent text must reach the database as null, because the stream updates use COALESCE to keep the
// stored value in that case.
Value bind(OptText text) { return text ? Value(*text) : Value(); }

// The returned view points into the caller's string, so the optional passed in has to outlive
// every use of the result.
OptText view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// A summary's text field, null when absent or empty.
std::optional<std::string> summary_text(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  // A value of another type, such as a number, counts as absent too. Returning an empty string
  // instead would get past COALESCE and overwrite a stored title or category.
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Reads a JSON number and yields nothing for a missing key, null or a number written as a string.
// Asking for an integer drops the fraction of a stored float, so 12.7 is read as 12.
template <typename T>
std::optional<T> summary_number(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<T>();
}

// Decides which source names get the ownership marks in verified_import_ownership; the comparison
// is exact, including case.
bool is_dashboard_source(std::string_view source_name) {
  return source_name == DASHBOARD_CSV_SOURCE_NAME || source_name == DASHBOARD_TEXT_SOURCE_NAME;
}

// A stream has one summary metric of each kind per source: the others of that kind go.
void delete_other_summaries(store::Db& db, std::string_view stream_id, std::string_view source_name,
                            std::string_view prefix, std::string_view kept_external_id) {
  // Comparing substr with the prefix avoids LIKE, where '%' or '_' would act as wildcards. With
  // "summary:" the bound length is 8, so "summary-text:abc" is cut to "summary-" and stays. The
  // length is in bytes while substr counts characters, which agree as long as the prefixes are
  // plain ASCII.
  db.execute(
      "DELETE FROM stream_metrics WHERE stream_id = ? AND source_name = ?"
      " AND substr(external_id, 1, ?) = ? AND external_id <> ?",
      {stream_id, source_name, static_cast<std::int64_t>(prefix.size()), prefix, kept_external_id});
}

}  // namespace

// ---- storing --------------------------------------------------------------------------

nlohmann::json verified_import_ownership(const nlohmann::json& raw, std::string_view source_name) {
  // Other sources get their record back unchanged. For the two dashboard sources a record that is
  // not an object is replaced by an empty one, since the two marks need an object to sit in.
  if (!is_dashboard_source(source_name)) return raw;
  nlohmann::json marked = raw.is_object() ? raw : nlohmann::json::object();
  marked["ownership_verified"] = true;
  marked["ownership_verification_source"] = source_name;
  return marked;
}

// Works out when a stream ended. A given end wins and is returned as it stands, even if the
// duration disagrees; otherwise the end is start plus duration. A start of 10:00:00.5 with 3600
// seconds gives 11:00:00. There is no result when the duration is missing, zero or negative, or
// when the start is missing or cannot be parsed.
std::optional<std::string> completed_stream_end(OptText started_at, OptText ended_at,
                                                std::optional<std::int64_t> duration) {
  if (ended_at) return std::string(*ended_at);
  if (!duration || *duration <= 0 || !started_at) return std::nullopt;
  auto start = store::parse_iso(*started_at);
  if (!start) return std::nullopt;
  // A start without a zone is taken as UTC, so the computed end carries an explicit offset.
  if (start->is_naive()) start->offset_seconds = 0;
  store::Instant end = store::add_seconds(*start, static_cast<double>(*duration));
  // The double remainder rounds down for instants before 1970 as well. With micros at -1 it
  // subtracts 999999 and lands on -1000000, where a plain remainder would round up to 0.
  end.micros -= ((end.micros % 1000000) + 1000000) % 1000000;  // whole seconds
  return store::isoformat(end);
}

// Used when the import matched a stream that is already stored. Null arguments leave their columns
// alone, while the source fields and raw_json are always replaced. The platform_stream_id is not
// touched, so the stream stays findable under its existing one.
void update_historical_stream(store::Db& db, std::string_view stream_id, std::string_view source_name, OptText title,
                              OptText category, OptText started_at, OptText ended_at,
                              std::optional<std::int64_t> duration, const nlohmann::json& raw) {
  db.execute(
      "UPDATE streams SET title = COALESCE(?, title), category = COALESCE(?, category),"
      " started_at = COALESCE(?, started_at), ended_at = COALESCE(?, ended_at),"
      " duration_seconds = COALESCE(?, duration_seconds), source_type = 'import', source_name = ?,"
      " raw_json = ?, updated_at = ? WHERE id = ?",
      {bind(title), bind(category), bind(started_at), bind(ended_at), duration, source_name,
       store::json_dumps(verified_import_ownership(raw, source_name)), store::now_iso(), stream_id});
}

// Creates a stream under the given platform id, or fills in the one that already has it, and
// returns the id of the stored row. On a conflict the row keeps its id, created_at, source_type
// and source_name, unlike update_historical_stream, which overwrites the two source columns.
std::string upsert_historical_stream(store::Db& db, std::string_view source_name, std::string_view platform_stream_id,
                                     OptText title, OptText category, OptText started_at, OptText ended_at,
                                     std::optional<std::int64_t> duration, const nlohmann::json& raw) {
  // The stored id has to be looked up first: the conflict branch does not change the id column, so
  // returning a freshly made id would point the caller's metric at a stream that does not exist.
  const Value existing = db.query_value(
      "SELECT id FROM streams WHERE platform = 'twitch' AND platform_stream_id = ? LIMIT 1", {platform_stream_id});
  const std::string id = existing.is_text() ? existing.as_text() : store::new_id(kStreamIdPrefix);
  const std::string now = store::now_iso();
  db.execute(
      "INSERT INTO streams (id, platform, platform_stream_id, broadcaster_id, broadcaster_login, title, category,"
      " language, started_at, ended_at, duration_seconds, source_type, source_name, raw_json, created_at,"
      " updated_at) VALUES (?, 'twitch', ?, NULL, NULL, ?, ?, NULL, ?, ?, ?, 'import', ?, ?, ?, ?)"
      " ON CONFLICT (platform, platform_stream_id) DO UPDATE SET"
      " title = COALESCE(excluded.title, streams.title), category = COALESCE(excluded.category, streams.category),"
      " started_at = COALESCE(excluded.started_at, streams.started_at),"
      " ended_at = COALESCE(excluded.ended_at, streams.ended_at),"
      " duration_seconds = COALESCE(excluded.duration_seconds, streams.duration_seconds),"
      " raw_json = excluded.raw_json, updated_at = excluded.updated_at",
      {id, platform_stream_id, bind(title), bind(category), bind(started_at), bind(ended_at), duration, source_name,
       store::json_dumps(verified_import_ownership(raw, source_name)), now, now});
  return id;
}

// Writes one metric row, identified by source name and external id. Figures are written as given,
// without COALESCE, so a re-import that lacks a figure clears the stored one.
void upsert_historical_stream_metric(store::Db& db, std::string_view source_name, std::string_view external_id,
                                     std::string_view stream_id, std::string_view captured_at,
                                     const HistoricalMetric& f, std::optional<std::string> raw_json) {
  // The lookup ignores the stream, so when the same external id now resolves to another stream,
  // the existing metric moves there instead of being duplicated.
  const Value existing = db.query_value(
      "SELECT id FROM stream_metrics WHERE source_name = ? AND external_id = ? LIMIT 1", {source_name, external_id});
  if (existing.is_text()) {
    db.execute(
        "UPDATE stream_metrics SET stream_id = ?, external_id = ?, captured_at = ?, viewer_count = ?,"
        " chat_count = ?, unique_chatters = ?, follower_count = ?, avg_viewers = ?, peak_viewers = ?,"
        " source_name = ?, raw_json = ? WHERE id = ?",
        {stream_id, external_id, captured_at, f.viewer_count, f.chat_count, f.unique_chatters, f.follower_count,
         f.avg_viewers, f.peak_viewers, source_name, raw_json, existing});
    return;
  }
  db.execute(
      "INSERT INTO stream_metrics (id, stream_id, external_id, captured_at, viewer_count, chat_count,"
      " unique_chatters, follower_count, avg_viewers, peak_viewers, source_type, source_name, raw_json)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'import', ?, ?)",
      {store::new_id(kMetricIdPrefix), stream_id, external_id, captured_at, f.viewer_count, f.chat_count,
       f.unique_chatters, f.follower_count, f.avg_viewers, f.peak_viewers, source_name, raw_json});
}

// Folds other imported streams that match on title, start and duration into the canonical one. The
// stream to merge away goes first in the call and the survivor second; swapping them would leave
// callers holding the id of the stream merged away.
void merge_matching_imported_analytics_streams(store::Db& db, std::string_view canonical_stream_id, OptText title,
                                               OptText started_at, std::optional<std::int64_t> duration) {
  for (const auto& match : imported_analytics_stream_title_time_matches(db, title, started_at, duration)) {
    // The canonical stream can match its own title and time, and must not be merged into itself.
    if (match.stream_id != canonical_stream_id) twitch::merge_stream_records(db, match.stream_id, canonical_stream_id);
  }
}

// ---- import operations ----------------------------------------------------------------

std::int64_t import_stream_analytics_csv(store::Db& db, const std::filesystem::path& path,
                                         std::string_view source_name) {
  // Gives just the number of rows stored; the skipped-row counts and dropped figures are
  // discarded.
  return import_stream_analytics_csv_counts(db, path, source_name).imported;
}

// Stores each usable CSV row as a stream plus one summary metric. A row is first matched to an
// existing stream, which is updated; without a match a stream is created under an id derived from
// the row. Sessions are then synced and everything is committed together.
StreamAnalyticsCsvImport import_stream_analytics_csv_counts(store::Db& db, const std::filesystem::path& path,
                                                            std::string_view source_name) {
  const auto rows = read_csv_dicts(path);
  std::int64_t count = 0;
  std::int64_t skipped_totals = 0;
  std::int64_t skipped_unplaced = 0;
  DroppedFigures dropped;
  // Each row reads and writes its stream, its metric and their index pages.
  const ImportCache cache(db, static_cast<std::int64_t>(rows.size()) * 8 + 2000);
  // A file's rows are stored together or not at all.
  db.savepoint([&] {
    for (const auto& csv_row : rows) {
      // Reset for each row, so the reason one row was skipped cannot be counted again for the
      // next.
      AnalyticsRowSkip skipped = AnalyticsRowSkip::none;
      const auto row = read_stream_analytics_row(csv_row, &dropped, &skipped);
      if (skipped == AnalyticsRowSkip::totals) ++skipped_totals;
      if (skipped == AnalyticsRowSkip::unplaced) ++skipped_unplaced;
      // A row that yields nothing and gives neither skip reason is passed over without appearing
      // in any of the counts.
      if (!row) continue;
      const auto end = completed_stream_end(view(row->started_at), view(row->ended_at), row->duration_seconds);
      // This id serves twice: as platform_stream_id if a stream has to be created, and, behind the
      // prefix, as the metric's external id.
      const std::string external_id =
          derive_stream_external_id(row->row, view(row->title), view(row->started_at), view(row->category));
      const nlohmann::json raw = row->row.to_json();
      // Tries the row's explicit stream id together with title, start and duration, so that an
      // export of a stream already in the database adds to it instead of creating a second one.
      auto stream_id = resolve_analytics_stream_id(db, view(row->explicit_stream_id), view(row->title),
                                                   view(row->started_at), row->duration_seconds);
      if (stream_id) {
        update_historical_stream(db, *stream_id, source_name, view(row->title), view(row->category),
                                 view(row->started_at), view(end), row->duration_seconds, raw);
      } else {
        stream_id = upsert_historical_stream(db, source_name, external_id, view(row->title), view(row->category),
                                             view(row->started_at), view(end), row->duration_seconds, raw);
      }
      // The metric is dated to the end of the stream, then to its start, and to the time of import
      // when the row has neither. A row starting at 10:00 with 3600 seconds and no end is dated
      // 11:00.
      const std::string captured_at = end ? *end : row->started_at ? *row->started_at : store::now_iso();
      // A re-export with one figure changed has a new row id; its summary replaces the
      // stream's earlier one from this source instead of standing beside it.
      const std::string metric_external_id = std::string(kSummaryPrefix) + external_id;
      // The id about to be written is spared, so importing the same row again updates its metric
      // in place and keeps that metric's own id.
      delete_other_summaries(db, *stream_id, source_name, kSummaryPrefix, metric_external_id);
      // The figures in braces are set by position, so reordering the fields of HistoricalMetric
      // would shift them. The leading null is there because a summary row has no single viewer
      // count.
      upsert_historical_stream_metric(db, source_name, metric_external_id, *stream_id,
                                      captured_at,
                                      {std::nullopt, row->avg_viewers, row->peak_viewers, row->chat_count,
                                       row->unique_chatters, row->follower_count},
                                      store::json_dumps(raw));
      ++count;
    }
    // Runs once after all rows, inside the savepoint, so a failure here also undoes the rows.
    store::sync_stream_sessions(db);
  });
  db.commit();
  return {count, skipped_totals, skipped_unplaced, dropped};
}

// For callers that do not need to know which figures were dropped.
std::int64_t import_stream_analytics_text_content(store::Db& db, std::string_view text, std::string_view source_name) {
  DroppedFigures ignored;
  return import_stream_analytics_text_content(db, text, source_name, ignored);
}

// Imports one stream summary from dashboard text, following the same match, update or create path
// as the CSV import, with an extra merge of duplicates. Returns 1 when stored, or 0 without
// writing when the parser does not return an object.
std::int64_t import_stream_analytics_text_content(store::Db& db, std::string_view text, std::string_view source_name,
                                                  DroppedFigures& dropped) {
  const nlohmann::json summary = parse_stream_summary_dashboard_text(text, dropped);
  if (!summary.is_object()) return 0;
  const auto title = summary_text(summary, "title");
  const auto category = summary_text(summary, "category");
  const auto started_at = summary_text(summary, "started_at");
  const auto duration = summary_number<std::int64_t>(summary, "duration_seconds");
  // No end is passed in, so the end exists only when the text gave both a start and a positive
  // duration.
  const auto end = completed_stream_end(view(started_at), std::nullopt, duration);
  const std::string external_id = stream_summary_external_id(summary);

  db.savepoint([&] {
    // The text offers no explicit stream id here, so matching rests on title, start and duration.
    auto stream_id = resolve_analytics_stream_id(db, std::nullopt, view(title), view(started_at), duration);
    if (stream_id) {
      update_historical_stream(db, *stream_id, source_name, view(title), view(category), view(started_at), view(end),
                               duration, summary);
    } else {
      stream_id = upsert_historical_stream(db, source_name, external_id, view(title), view(category), view(started_at),
                                           view(end), duration, summary);
    }
    // Merging precedes the delete below, so any earlier text summaries that a merge brings onto
    // this stream are cleared as well.
    merge_matching_imported_analytics_streams(db, *stream_id, view(title), view(started_at), duration);
    const std::string metric_external_id = std::string(kSummaryTextPrefix) + external_id;
    delete_other_summaries(db, *stream_id, source_name, kSummaryTextPrefix, metric_external_id);
    const std::string captured_at = end ? *end : started_at ? *started_at : store::now_iso();
    upsert_historical_stream_metric(
        db, source_name, metric_external_id, *stream_id, captured_at,
        {std::nullopt, summary_number<double>(summary, "avg_viewers"),
         summary_number<std::int64_t>(summary, "peak_viewers"), summary_number<std::int64_t>(summary, "chat_count"),
         summary_number<std::int64_t>(summary, "unique_chatters"),
         summary_number<std::int64_t>(summary, "follower_count")},
        store::json_dumps(summary));
    store::sync_stream_sessions(db);
  });
  db.commit();
  return 1;
}

// The file is read in full before any database work begins.
std::int64_t import_stream_analytics_text(store::Db& db, const std::filesystem::path& path,
                                          std::string_view source_name) {
  return import_stream_analytics_text_content(db, read_text_file(path), source_name);
}

std::int64_t import_stream_analytics_text(store::Db& db, const std::filesystem::path& path,
                                          std::string_view source_name, DroppedFigures& dropped) {
  return import_stream_analytics_text_content(db, read_text_file(path), source_name, dropped);
}

std::int64_t import_notification_csv(store::Db& db, const std::filesystem::path& path, std::string_view source_name) {
  DroppedFigures ignored;
  return import_notification_csv(db, path, source_name, ignored);
}

// Stores each readable row as a notification, linked to a stream when one can be found and stored
// without a link otherwise. Returns the number of rows stored.
std::int64_t import_notification_csv(store::Db& db, const std::filesystem::path& path, std::string_view source_name,
                                     DroppedFigures& dropped) {
  const auto rows = read_csv_dicts(path);
  // Counted here and added at the end, so a file whose rows are not stored adds nothing.
  DroppedFigures seen;
  std::int64_t count = 0;
  std::int64_t engagement_rows = 0;
  const ImportCache cache(db, static_cast<std::int64_t>(rows.size()) * 8 + 2000);
  db.savepoint([&] {
    for (const auto& csv_row : rows) {
      const auto row = read_notification_row(csv_row, &seen);
      if (!row) continue;
      // The row's own stream id counts only if that stream exists; otherwise the title is matched
      // near the sent time, or near the stream's start when no sent time is given.
      auto stream_id = existing_stream_id(db, view(row->raw_stream_id));
      if (!stream_id) {
        stream_id = resolve_notification_stream_by_title_time(
            db, view(row->stream_title), view(row->sent_at ? row->sent_at : row->stream_started_at));
      }
      // Counts the rows with engagement figures apart from the stored rows, because only these
      // justify closing the missing-data entry below.
      if (has_notification_engagement_metric(row->open_count, row->click_count, row->engaged_count, row->open_rate,
                                             row->click_through_rate, row->engagement_rate)) {
        ++engagement_rows;
      }
      NotificationValues values;
      values.external_id = row->external_id;
      values.stream_id = stream_id;
      values.notification_text = row->notification_text;
      values.sent_at = row->sent_at;
      values.stream_title = row->stream_title;
      values.stream_started_at = row->stream_started_at;
      values.sent_count = row->sent_count;
      values.open_count = row->open_count;
      values.click_count = row->click_count;
      values.engaged_count = row->engaged_count;
      values.engagement_rate = row->engagement_rate;
      values.open_rate = row->open_rate;
      values.click_through_rate = row->click_through_rate;
      values.followers_notifications_on = row->followers_notifications_on;
      values.total_followers = row->total_followers;
      values.notification_reach_rate = row->notification_reach_rate;
      values.raw_json = store::json_dumps(row->row.to_json());
      upsert_notification(db, source_name, values);
      ++count;
    }
  });
  // A file with no engagement figures leaves the missing-data entry open. With five rows stored
  // and two carrying such figures, the message reports 2.
  if (engagement_rows > 0) {
    store::resolve_missing(db, NOTIFICATION_ENGAGEMENT_DATA, NOTIFICATION_ENGAGEMENT_SOURCE,
                           fmt::format("Resolved for analysis by importing {} dashboard notification row(s) from {}.",
                                       engagement_rows, source_name));
  }
  db.commit();
  // Comes after the commit, so an exception from any earlier step leaves the caller's totals
  // unchanged.
  dropped += seen;
  return count;
}

std::int64_t import_notification_text_content(store::Db& db, std::string_view text, std::string_view source_name) {
  DroppedFigures ignored;
  return import_notification_text_content(db, text, source_name, ignored);
}

// Imports a single notification from dashboard text and returns 1, or returns 0 without writing
// when the parser yields no object. The parser adds to dropped directly, whereas the CSV import
// holds its tally back until after the commit.
std::int64_t import_notification_text_content(store::Db& db, std::string_view text, std::string_view source_name,
                                              DroppedFigures& dropped) {
  const nlohmann::json record = parse_notification_dashboard_text(text, dropped);
  if (!record.is_object()) return 0;
  const auto sent_count = summary_number<std::int64_t>(record, "sent_count");
  const auto engaged = summary_number<std::int64_t>(record, "engaged_count");
  const auto followers_on = summary_number<std::int64_t>(record, "followers_notifications_on");
  const auto total_followers = summary_number<std::int64_t>(record, "total_followers");
  // Rates are based on the number sent, falling back to followers with notifications on. With 200
  // sent and 150 followers on, 200 is used. A sent count of 0 is still a present value, so it does
  // not trigger the fallback.
  const auto denominator = sent_count ? sent_count : followers_on;
  const auto sent_at = summary_text(record, "sent_at");
  const auto stream_title = summary_text(record, "stream_title");

  NotificationValues values;
  values.external_id = summary_text(record, "external_id");
  values.stream_id = resolve_notification_stream_by_title_time(db, view(stream_title), view(sent_at));
  values.sent_at = sent_at;
  values.stream_title = stream_title;
  // The record is read for one time only, so the sent time also fills the stream's start.
  values.stream_started_at = sent_at;
  values.sent_count = sent_count;
  // The text gives one engagement figure, which fills both the click and the engaged counts; the
  // two rates below are therefore equal. The open count and open rate stay unset.
  values.click_count = engaged;
  values.engaged_count = engaged;
  values.click_through_rate = derive_rate(std::nullopt, engaged, denominator);
  values.engagement_rate = derive_rate(std::nullopt, engaged, denominator);
  values.followers_notifications_on = followers_on;
  values.total_followers = total_followers;
  // A reach rate stated in the text is passed along with the two follower counts it could be
  // derived from.
  values.notification_reach_rate =
      derive_rate(summary_number<double>(record, "notification_reach_rate"), followers_on, total_followers);
  values.raw_json = store::json_dumps(record);
  upsert_notification(db, source_name, values);
  store::resolve_missing(
      db, NOTIFICATION_ENGAGEMENT_DATA, NOTIFICATION_ENGAGEMENT_SOURCE,
      fmt::format("Resolved for analysis by importing dashboard notification text from {}.", source_name));
  db.commit();
  return 1;
}

// Reads the whole file, then imports its content as a single notification.
std::int64_t import_notification_text(store::Db& db, const std::filesystem::path& path, std::string_view source_name) {
  return import_notification_text_content(db, read_text_file(path), source_name);
}

std::int64_t import_notification_text(store::Db& db, const std::filesystem::path& path, std::string_view source_name,
                                      DroppedFigures& dropped) {
  return import_notification_text_content(db, read_text_file(path), source_name, dropped);
}

}  // namespace corvane::signals
