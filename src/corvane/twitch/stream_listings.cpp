// What a live listing and an archive listing store: stream rows, live samples, the
// hourly title items and archive videos with their stream skeletons.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/schema.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/twitch/helix_client.h"
#include "corvane/twitch/stream_values.h"
#include "corvane/twitch/streams.h"

namespace corvane::twitch {
namespace {

using store::Value;

constexpr const char* kExternalItemPrefix = "ext";
constexpr const char* kVodSkeleton = "vod_skeleton";
constexpr const char* kVodQualityNote =
    "VOD metadata has title/start/duration/view_count but not avg viewers or chat reaction.";
constexpr const char* kConfirmedEndNote = "A confirmed stream end takes precedence over provisional archive duration.";
constexpr const char* kActiveLiveEvidence = "active_live_evidence";
constexpr const char* kActiveLiveEvidenceNote = "The archive duration is provisional while fresh live evidence exists.";

Value text_value(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// A record's key as text, null when absent or null.
Value field(const nlohmann::json& record, std::string_view key) { return text_value(detail::field_text(record, key)); }

// As `field`, but empty text is null too.
std::optional<std::string> non_empty_field(const nlohmann::json& record, std::string_view key) {
  auto text = detail::field_text(record, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Empty when no row exists yet for this Twitch id, which store_streams takes as the sign to
// insert.
std::optional<std::string> stream_row_id(store::Db& db, std::string_view twitch_id) {
  return db.query_value("SELECT id FROM streams WHERE platform = 'twitch' AND platform_stream_id = ?", {twitch_id})
      .text_or_null();
}

// Unlike field, this keeps the JSON type, so tags can be tested as an array and numbers reach
// safe_int unchanged. A missing key and a record that is not an object both give null.
nlohmann::json member(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nlohmann::json() : *it;
}

// ---- live listings ----------------------------------------------------------------

void upsert_live_stream(store::Db& db, const std::string& local_id, bool exists, const nlohmann::json& record,
                        const std::string& twitch_id, std::string_view source_name, const nlohmann::json& opening,
                        const std::string& raw, const std::string& now) {
  // `opening` is const, and the const operator[] of nlohmann::json requires the key to exist, so
  // live_opening_context has to supply all five keys read here, with null for an unknown value.
  const Value opening_title = Value(opening["title"]);
  const Value opening_category = Value(opening["category"]);
  const Value opening_category_id = Value(opening["category_id"]);
  const Value opening_observed = Value(opening["observed_at"]);
  const Value opening_source = Value(opening["source"]);
  // A new row takes the opening context as it is; the UPDATE further down only fills gaps. SQLite
  // evaluates the right-hand sides of an UPDATE on the old row, so its category test sees the
  // stored opening_category. A stored " Chess " without an id takes the id of "chess", while a
  // stored "Chess" ignores the id of "Go".
  if (!exists) {
    db.execute(
        "INSERT INTO streams (id, platform, platform_stream_id, broadcaster_id, broadcaster_login, title, category,"
        " opening_title, opening_category, opening_category_id, opening_context_observed_at,"
        " opening_context_source, language, started_at, ended_at, duration_seconds, source_type, source_name,"
        " raw_json, created_at, updated_at)"
        " VALUES (?, 'twitch', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, 'auto', ?, ?, ?, ?)",
        {local_id, twitch_id, field(record, "user_id"), field(record, "user_login"), field(record, "title"),
         field(record, "game_name"), opening_title, opening_category, opening_category_id, opening_observed,
         opening_source, field(record, "language"), field(record, "started_at"), source_name, raw, now, now});
    return;
  }
  // An open stream has no end, even when one was stored; the opening context is the
  // first one seen, and its category id only joins a matching (or missing) category.
  db.execute(
      "UPDATE streams SET broadcaster_id = ?1, broadcaster_login = ?2, title = ?3, category = ?4, language = ?5,"
      " started_at = COALESCE(?6, started_at), ended_at = NULL, duration_seconds = NULL, source_name = ?7,"
      " raw_json = ?8, updated_at = ?9,"
      " opening_category_id = CASE WHEN opening_category_id IS NULL AND (opening_category IS NULL"
      "   OR trim(opening_category) = '' OR lower(trim(opening_category)) = lower(trim(?11)))"
      "   THEN ?12 ELSE opening_category_id END,"
      " opening_title = COALESCE(opening_title, ?10), opening_category = COALESCE(opening_category, ?11),"
      " opening_context_observed_at = COALESCE(opening_context_observed_at, ?13),"
      " opening_context_source = COALESCE(opening_context_source, ?14)"
      " WHERE id = ?15",
      {field(record, "user_id"), field(record, "user_login"), field(record, "title"), field(record, "game_name"),
       field(record, "language"), field(record, "started_at"), source_name, raw, now, opening_title,
       opening_category, opening_category_id, opening_observed, opening_source, local_id});
}

// Adds a row on each call, so listings build up a viewer curve. A sample without a viewer count is
// stored too, but the evidence queries for live streams skip it.
void add_live_sample(store::Db& db, const std::string& local_id, std::optional<long long> viewers,
                     std::string_view source_name, const std::string& raw, const std::string& now) {
  db.execute(
      "INSERT INTO stream_metrics (id, stream_id, external_id, captured_at, viewer_count, chat_count,"
      " unique_chatters, follower_count, avg_viewers, peak_viewers, source_type, source_name, raw_json)"
      " VALUES (?, ?, NULL, ?, ?, NULL, NULL, NULL, NULL, NULL, 'auto', ?, ?)",
      {store::new_id(METRIC_ID_PREFIX), local_id, now, viewers, source_name, raw});
}

// Describes the live stream as an external item. The placeholder texts go into the summary and
// title only; the category column keeps what Twitch sent, even when that is null or empty.
void upsert_stream_title_item(store::Db& db, const nlohmann::json& record, const std::string& twitch_id,
                              std::optional<long long> viewers, const std::string& raw, const std::string& now) {
  const auto category = detail::field_text(record, "game_name");
  const auto title = non_empty_field(record, "title");
  const auto login = non_empty_field(record, "user_login");
  const std::string category_label = category && !category->empty() ? *category : "unknown category";
  const std::string summary = viewers ? std::to_string(*viewers) + " viewers in " + category_label
                                      : "viewer count unavailable for live stream in " + category_label;
  const nlohmann::json tags = member(record, "tags");
  const bool has_tags = tags.is_array() && !tags.empty();
  std::optional<std::string> url;
  if (login) url = platform::endpoint(platform::endpoints::TWITCH_WEB) + "/" + *login;
  // The first 13 characters of the ISO time reach as far as the hour. Listings at 18:05 and 18:55
  // therefore share one external_id, and one at 19:01 gets a new one.
  const std::string external_id = "stream_title:" + twitch_id + ":" + now.substr(0, 13);
  // The viewer count doubles as the score; an unknown count leaves it null, so it cannot be
  // mistaken for a stream with 0 viewers.
  db.execute(std::string("INSERT INTO external_items (id, source_type, source_name, external_id, category, title,"
                         " url, author, published_at, fetched_at, language, body_text, summary, tags_json, score,"
                         " raw_json) VALUES (?, 'auto', ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)") +
                 store::EXTERNAL_ITEM_UPSERT,
             {store::new_id(kExternalItemPrefix), STREAM_TITLES_SOURCE, external_id, text_value(category),
              title.value_or("Untitled stream"), text_value(url), text_value(login), field(record, "started_at"), now,
              field(record, "language"), summary,
              store::json_dumps(has_tags ? tags : nlohmann::json::array()),
              viewers ? Value(static_cast<double>(*viewers)) : Value(), raw});
}

// ---- archive videos -----------------------------------------------------------------

// start + duration in the start's own offset, whole seconds ("+00:00" for "Z").
std::optional<std::string> provisional_end(const std::optional<std::string>& start,
                                           std::optional<std::int64_t> duration) {
  // An archive states a start and a length but no end, so the end is computed. It is missing when
  // either part is missing or the start cannot be parsed.
  if (!start || !duration) return std::nullopt;
  const auto parsed = store::parse_iso(*start);
  if (!parsed) return std::nullopt;
  store::Instant end = store::add_seconds(*parsed, static_cast<double>(*duration));
  // The double modulo rounds down for negative values as well, where % alone gives a negative
  // remainder. For -1,500,000 it yields 500,000, and subtracting that gives -2,000,000, the whole
  // second before.
  const std::int64_t fraction = ((end.micros % 1'000'000) + 1'000'000) % 1'000'000;
  end.micros -= fraction;
  return store::isoformat(end);
}

// Both rows of one broadcast may hold an outcome for the same proposal; such a
// merge cannot be made without choosing one outcome, so it is left for the streamer,
// named in a missing-data item, and the video is stored on the stream's own row.
// True when the rows were merged.
bool merge_or_report_clash(store::Db& db, const std::string& legacy_id, const std::string& stream_id,
                           const std::string& video_id) {
  // Folds the legacy row into the stream's own row. The caller must go on with stream_id whatever
  // the result, since legacy_id is the side that is merged away.
  try {
    merge_stream_records(db, legacy_id, stream_id);
    return true;
  } catch (const store::StoreError& error) {
    // SQLite names the columns of a failed constraint as table.column, so "outcomes." in the text
    // singles out the clash that is handled here. Any other store error is thrown on and ends the
    // whole listing.
    if (error.code() != SQLITE_CONSTRAINT || std::string_view(error.what()).find("outcomes.") == std::string_view::npos) {
      throw;
    }
    store::MissingOptions options;
    options.priority = "medium";
    // Leaves the commit to store_videos, so the item is not committed in the middle of its loop.
    options.commit = false;
    options.possible_workaround =
        "Keep one of the two outcomes of that proposal (remove the other from stream " + legacy_id +
        " or " + stream_id + "), then run the Twitch video fetch again to merge the rows.";
    options.raw = {{"legacy_stream_id", legacy_id}, {"stream_id", stream_id}, {"video_id", video_id},
                   {"error", error.what()}};
    // The key is built from the legacy id. store_videos builds the same key to resolve the item
    // after a later merge, so the two must stay alike.
    store::upsert_missing(db, std::string(STREAM_MERGE_CLASH_DATA_PREFIX) + legacy_id,
                          "One stream must have one row, so its sessions, metrics and outcomes are counted once.",
                          VIDEOS_SOURCE,
                          "Stream " + legacy_id + " (keyed by archive video " + video_id + ") and stream " +
                              stream_id + " both hold an outcome for the same proposal, so they were not merged.",
                          options);
    return false;
  }
}

// The three boundary columns of a stream row, decided together so that the end, its duration and
// its source agree. store_videos fills it with the archive's values and then lets stronger
// evidence replace them.
struct BoundaryChoice {
  Value ended_at;
  Value duration_seconds;
  std::string source_name;
};

// The stored end is one the live monitor inferred after a lost offline event.
bool has_inferred_end(const nlohmann::json& boundary_row) {
  if (!boundary_row.is_object()) return false;
  const auto ended_at = detail::field_text(boundary_row, "ended_at");
  // An end without a source name is not taken as inferred, because an empty optional never equals
  // the constant.
  return ended_at && !ended_at->empty() && detail::field_text(boundary_row, "source_name") == INFERRED_END_SOURCE;
}

}  // namespace

// Each record that has an id updates or creates its stream row, adds one viewer sample and, on
// request, an hourly title item. An id repeated in one listing finds the row of its first
// occurrence, adds a second sample and is counted again.
std::int64_t store_streams(store::Db& db, const nlohmann::json& streams, std::string_view source_name,
                           bool create_external_items) {
  // One time stamp serves the whole listing, so its rows, samples and item hours agree.
  const std::string now = store::now_iso();
  std::int64_t stored = 0;
  if (streams.is_array()) {
    for (const auto& record : streams) {
      const std::string twitch_id = detail::field_text(record, "id").value_or("");
      if (twitch_id.empty()) continue;
      const auto existing = stream_row_id(db, twitch_id);
      const std::string local_id = existing.value_or(store::new_id(STREAM_ID_PREFIX));
      // Built for known streams too, since an older row may still lack parts of its opening
      // context.
      const nlohmann::json opening = live_opening_context(record, now, source_name);
      const std::string raw = store::json_dumps(record);
      upsert_live_stream(db, local_id, existing.has_value(), record, twitch_id, source_name, opening, raw, now);
      // Being listed live disproves an earlier end. The upsert has just cleared the stored end,
      // and the collection runs made on the strength of it are marked here. The row comes first so
      // that the sample added below refers to an existing stream.
      invalidate_premature_end_collections(db, local_id, now);
      const auto viewers = store::safe_int(member(record, "viewer_count"));
      add_live_sample(db, local_id, viewers, source_name, raw, now);
      if (create_external_items) upsert_stream_title_item(db, record, twitch_id, viewers, raw, now);
      ++stored;
    }
  }
  db.commit();
  return stored;
}

// Stores each video that has an id and, for a usable archive, finds or creates the stream it
// belongs to. The stream's end is chosen from three sources in falling order: a confirmed end,
// fresh live evidence that leaves it open, and the archive's own start plus duration. Sessions are
// synced and merge clashes resolved once, after the loop.
std::int64_t store_videos(store::Db& db, const nlohmann::json& videos,
                          std::optional<std::string_view> expected_broadcaster_id) {
  const std::string now = store::now_iso();
  std::int64_t stored = 0;
  const nlohmann::json absent;
  std::vector<std::pair<std::string, std::string>> merged;  // legacy row, the stream it went into
  if (videos.is_array()) {
    for (const auto& video : videos) {
      const std::string video_id = detail::field_text(video, "id").value_or("");
      if (video_id.empty()) continue;

      // Without a stream id the video's own id keys the stream. A video "900" first listed that
      // way creates a stream "900"; when it is listed later with stream id "500", the key becomes
      // "500" and the old row is the legacy row looked up below.
      const std::string stream_key = detail::trimmed_text(member(video, "stream_id")).value_or(video_id);
      const std::string type_text = platform::lower(platform::strip(detail::field_text(video, "type").value_or("")));
      const std::string video_type = type_text.empty() ? "unknown" : type_text;
      const auto broadcaster_id = non_empty_field(video, "user_id");
      // Twitch writes durations in a form like 3h8m33s, which is 11313 seconds.
      const auto duration = parse_twitch_duration_seconds(member(video, "duration"));
      // The creation time is preferred as the start; the publishing time stands in only when it is
      // missing or empty.
      auto start = non_empty_field(video, "created_at");
      if (!start) start = non_empty_field(video, "published_at");
      const auto end = provisional_end(start, duration);

      nlohmann::json raw = video.is_object() ? video : nlohmann::json::object();
      // The notes travel in the raw JSON of both the stream and the video row, so a later reader
      // can see that the data came from an archive.
      raw["synced_as"] = kVodSkeleton;
      raw["data_quality_note"] = kVodQualityNote;

      const bool any_broadcaster = !expected_broadcaster_id || expected_broadcaster_id->empty();
      // Other video types, archives without a start or duration, and videos of another broadcaster
      // are still stored, but create no stream and carry no link. A missing or empty expected
      // broadcaster accepts all.
      const bool linkable = video_type == "archive" && start && duration &&
                            (any_broadcaster || (broadcaster_id && *broadcaster_id == *expected_broadcaster_id));
      std::optional<std::string> link;
      if (linkable) {
        const auto stream_row = db.query_one(
            "SELECT id, started_at, ended_at, duration_seconds, source_name FROM streams"
            " WHERE platform = 'twitch' AND platform_stream_id = ?",
            {stream_key});
        std::optional<store::Row> legacy_row;
        // With equal keys this query would return the stream's own row, which would then be merged
        // into itself.
        if (stream_key != video_id) {
          legacy_row = db.query_one(
              "SELECT id, started_at, ended_at, duration_seconds, source_name FROM streams"
              " WHERE platform = 'twitch' AND platform_stream_id = ?",
              {video_id});
        }
        nlohmann::json boundary_row = nullptr;
        bool exists = true;
        // Four cases follow. Both rows exist: merge them. Only the stream's row: use it. Only the
        // legacy row: give it the proper key. Neither: create a row.
        if (stream_row) {
          link = stream_row->operator[]("id").as_text();
          boundary_row = stream_row->to_json();
          if (legacy_row) {
            const std::string legacy_id = legacy_row->operator[]("id").as_text();
            // Only merges that succeeded are remembered, because only their clash items may be
            // resolved after the loop.
            if (merge_or_report_clash(db, legacy_id, *link, video_id)) merged.emplace_back(legacy_id, *link);
          }
        } else if (legacy_row) {
          link = legacy_row->operator[]("id").as_text();
          boundary_row = legacy_row->to_json();
          // Changing the key in place keeps the local id, so metrics and other rows that refer to
          // the stream stay attached.
          db.execute("UPDATE streams SET platform_stream_id = ?, updated_at = ? WHERE id = ?",
                     {stream_key, now, *link});
        } else {
          // The row is inserted only after the boundary is chosen. Until then, lookups by this new
          // id find nothing, but an unlinked offline event that names stream_key can still confirm
          // the end.
          link = store::new_id(STREAM_ID_PREFIX);
          exists = false;
        }

        BoundaryChoice choice{text_value(end), Value(duration), std::string(VIDEOS_SOURCE)};
        // Comes before the live check, so a confirmed end holds even while recent samples would
        // still count as fresh evidence.
        const nlohmann::json confirmed = confirmed_stream_end_boundary(db, *link, stream_key, boundary_row);
        if (!confirmed.is_null()) {
          choice.ended_at = Value(confirmed["ended_at"]);
          // A confirmed end may come without a duration, for example when there was no earlier row
          // to give a start. The archive's duration is kept then instead of being replaced by
          // null.
          if (!confirmed["duration_seconds"].is_null()) choice.duration_seconds = Value(confirmed["duration_seconds"]);
          choice.source_name = confirmed["source_name"].get<std::string>();
          raw["stream_boundary_status"] = confirmed["status"];
          raw["stream_boundary_note"] = kConfirmedEndNote;
        } else if (!has_inferred_end(boundary_row) && stream_has_fresh_live_evidence(db, *link, now)) {
          // An end the live monitor inferred gives way only to a confirmed end or the
          // archive's own; the samples before it do not open the stream again.
          choice.ended_at = Value();
          choice.duration_seconds = Value();
          raw["stream_boundary_status"] = kActiveLiveEvidence;
          raw["stream_boundary_note"] = kActiveLiveEvidenceNote;
        }

        // Dumped only now, so that the boundary status and note set above are included.
        const std::string raw_text = store::json_dumps(raw);
        // The update leaves out the category and the opening context, which a video does not
        // carry, so values from live listings survive. The title, language and start are replaced
        // by the video's.
        if (exists) {
          db.execute(
              "UPDATE streams SET broadcaster_id = ?, broadcaster_login = ?, title = ?, language = ?,"
              " started_at = ?, ended_at = ?, duration_seconds = ?, source_name = ?, raw_json = ?, updated_at = ?"
              " WHERE id = ?",
              {text_value(broadcaster_id), field(video, "user_login"), field(video, "title"),
               field(video, "language"), text_value(start), choice.ended_at, choice.duration_seconds,
               choice.source_name, raw_text, now, *link});
        } else {
          // The category starts as null for the same reason. Both ids are set here: link is the
          // local id and stream_key the one Twitch knows.
          db.execute(
              "INSERT INTO streams (id, platform, platform_stream_id, broadcaster_id, broadcaster_login, title,"
              " category, language, started_at, ended_at, duration_seconds, source_type, source_name, raw_json,"
              " created_at, updated_at) VALUES (?, 'twitch', ?, ?, ?, ?, NULL, ?, ?, ?, ?, 'auto', ?, ?, ?, ?)",
              {*link, stream_key, text_value(broadcaster_id), field(video, "user_login"), field(video, "title"),
               field(video, "language"), text_value(start), choice.ended_at, choice.duration_seconds,
               choice.source_name, raw_text, now, now});
        }
      }

      // A repeated video takes the new listing whole, its link included.
      db.execute(
          "INSERT INTO twitch_videos (id, video_id, stream_id, local_stream_id, broadcaster_id, broadcaster_login,"
          " title, url, created_at, published_at, language, video_type, duration_seconds, view_count, fetched_at,"
          " source_type, source_name, raw_json)"
          " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'auto', ?, ?)"
          " ON CONFLICT(video_id) DO UPDATE SET stream_id = excluded.stream_id,"
          " local_stream_id = excluded.local_stream_id, broadcaster_id = excluded.broadcaster_id,"
          " broadcaster_login = excluded.broadcaster_login, title = excluded.title, url = excluded.url,"
          " created_at = excluded.created_at, published_at = excluded.published_at, language = excluded.language,"
          " video_type = excluded.video_type, duration_seconds = excluded.duration_seconds,"
          " view_count = excluded.view_count, fetched_at = excluded.fetched_at, raw_json = excluded.raw_json",
          {store::new_id(VIDEO_ID_PREFIX), video_id, field(video, "stream_id"), text_value(link),
           text_value(broadcaster_id), field(video, "user_login"), field(video, "title"), field(video, "url"),
           field(video, "created_at"), field(video, "published_at"), field(video, "language"), video_type, duration,
           store::safe_int(member(video, "view_count")), now, VIDEOS_SOURCE, store::json_dumps(raw)});
      // Counts videos written, including those without a stream link and those that replaced an
      // earlier listing.
      ++stored;
    }
  }
  // Runs after the loop, when the stream rows have their final keys and ends and the merges are
  // done.
  store::sync_stream_sessions(db);
  // A clash reported on an earlier listing is over once its rows are merged.
  for (const auto& [legacy_id, stream_id] : merged) {
    // Called for each merge, whether or not a clash was ever reported for that legacy row.
    store::resolve_missing(db, std::string(STREAM_MERGE_CLASH_DATA_PREFIX) + legacy_id, VIDEOS_SOURCE,
                           "Stream " + legacy_id + " was merged into stream " + stream_id + ".");
  }
  // Makes the listing and its resolved items permanent together. It also runs when `videos` is not
  // an array, in which case the function returns 0.
  db.commit();
  return stored;
}

}  // namespace corvane::twitch
