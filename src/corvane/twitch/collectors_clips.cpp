// The own clips of a recent window, every page of it, and the official names of the
// categories they were clipped in.
#include <algorithm>
#include <set>
#include <vector>

#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/twitch/collectors.h"
#include "corvane/twitch/collectors_detail.h"
#include "corvane/twitch/stream_values.h"

namespace corvane::twitch {

namespace {

using store::Value;

constexpr detail::CollectorItem kClipsItem{
    CLIPS_FETCH, "Recent clips reveal moments and phrasing that viewers already found worth sharing.",
    "Retry later, widen --days, or import clip data.", "medium"};

// Texts of the category-name item. A failed request suggests a retry, while a successful one that
// leaves ids unnamed points to retired categories, which a retry may not resolve.
constexpr std::string_view kGameMetadataWhy =
    "Official game names make observed clip categories usable as channel-fit evidence.";
constexpr std::string_view kGameMetadataRetry = "Retry the Twitch clip fetch after the API is available.";
constexpr std::string_view kGameMetadataRetired =
    "Retry later; unresolved IDs may refer to retired Twitch categories.";
constexpr std::string_view kGameMetadataResolved = "All observed Twitch clip category IDs have official names.";
// Most ids sent in one games request; 100 is the limit Helix sets for that call.
constexpr std::size_t kGameBatch = 100;

Value text_value(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// 1 or 0 from a boolean or a number that reads as 0 or 1; anything else is unknown.
std::optional<std::int64_t> featured_flag(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Null, arrays and objects are ruled out before the integer conversion, so only plain values
  // reach it.
  if (value.is_null() || value.is_structured()) return std::nullopt;
  const auto number = store::safe_int(value);
  // A number such as 2 is stored as unknown instead of being taken for true.
  if (number && (*number == 0 || *number == 1)) return *number;
  return std::nullopt;
}

// Unknown parts are named as such and not shown as zero. With 120 views and a duration whose text
// is 30 this gives "120 views; duration=30s"; with neither, "view count unavailable; duration
// unavailable".
std::string clip_summary(std::optional<long long> views, const nlohmann::json& duration) {
  std::string summary = views ? std::to_string(*views) + " views" : "view count unavailable";
  const auto duration_text = detail::json_text(duration);
  if (duration_text && !duration_text->empty()) {
    summary += "; duration=" + *duration_text + "s";
  } else {
    summary += "; duration unavailable";
  }
  return summary;
}

void raise_game_metadata(store::Db& db, const std::string& failure, std::string_view workaround) {
  store::MissingOptions options;
  options.priority = "low";
  options.possible_workaround = std::string(workaround);
  // Leaves the commit to refresh_clip_game_metadata, which commits after each call to this helper.
  options.commit = false;
  store::upsert_missing(db, GAME_METADATA_DATA_NAME, kGameMetadataWhy, HELIX_SOURCE, failure, options);
}

// Every clip of the window, in first-seen order, or a TwitchError for a listing
// that cannot be trusted whole.
nlohmann::json collect_clips(const TwitchClient& client, const std::string& broadcaster_id, std::int64_t first,
                             std::int64_t days) {
  // The clock is read once before the loop, so every page asks for the same window; a moving end
  // would change the query that the cursor belongs to. With days at 7 the start lies 604800
  // seconds before the end, and 0 or a negative number is raised to one day, 86400 seconds.
  const store::Instant now = store::now_utc();
  const std::string ended_at = store::utc_iso(now);
  const std::string started_at =
      store::utc_iso(store::add_seconds(now, -86400.0 * static_cast<double>(std::max<std::int64_t>(1, days))));
  // Rows are gathered by clip id, so a clip that turns up on two pages does not become two
  // entries.
  detail::RowsById clips;
  std::set<std::string> cursors;
  std::optional<std::string> after;
  // The loop has no condition of its own: it ends at the first page without a cursor, or with an
  // exception that discards everything gathered so far.
  for (int page = 1;; ++page) {
    HelixParams params{{"broadcaster_id", broadcaster_id},
                       {"first", bounded_first(first)},
                       {"started_at", started_at},
                       {"ended_at", ended_at}};
    if (after) params.emplace_back("after", *after);
    const nlohmann::json reply = client.request("clips", params);
    // Checked before the rows are read, so a malformed reply is not mistaken for an empty page and
    // a complete listing. The contains test must precede the lookup, because indexing a const JSON
    // object with an absent key is undefined.
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) {
      throw TwitchError("Twitch clips returned an invalid paginated payload.");
    }
    for (const auto& row : detail::reply_page(reply, "clips", first)) {
      if (!row.is_object()) throw TwitchError("Twitch clips returned an invalid clip row.");
      // A row that is an object but has no usable id is passed over; only a row that is not an
      // object rejects the listing.
      if (const auto id = detail::trimmed_text(detail::member_of(row, "id"))) clips.put(*id, row);
    }
    const nlohmann::json pagination = detail::member_of(reply, "pagination");
    // Missing or null pagination is accepted and means there is no further page. Any other type
    // that is not an object is an error, since it leaves open whether more clips follow.
    if (!pagination.is_null() && !pagination.is_object()) {
      throw TwitchError("Twitch clips returned an invalid pagination object.");
    }
    const auto cursor = detail::trimmed_text(detail::member_of(pagination, "cursor"));
    if (!cursor) break;
    // Reached only when the page has a cursor, so a window of exactly 1000 pages succeeds, and one
    // whose 1000th page still points onward is refused.
    if (page >= TWITCH_CLIP_MAX_PAGES) {
      throw TwitchError("Twitch clips exceeded the safety limit of " + std::to_string(TWITCH_CLIP_MAX_PAGES) +
                        " pages; refusing partial results.");
    }
    // insert reports false for any cursor seen earlier, not just the previous one. This also stops
    // a cycle over several pages at its first repeat, long before the page limit.
    if (!cursors.insert(*cursor).second) {
      throw TwitchError("Twitch clips returned a repeated pagination cursor; refusing partial results.");
    }
    after = cursor;
  }
  return clips.to_json();
}

}  // namespace

std::int64_t store_clips(store::Db& db, const nlohmann::json& clips) {
  const std::string now = store::now_iso();
  std::int64_t stored = 0;
  if (clips.is_array()) {
    for (const auto& clip : clips) {
      // Clips without an id that survives trimming are skipped and not counted, as the id is the
      // key of both the clip row and its item.
      const auto clip_id = detail::trimmed_text(detail::member_of(clip, "id"));
      if (!clip_id) continue;
      const auto views = store::safe_int(detail::member_of(clip, "view_count"));
      const nlohmann::json duration = detail::member_of(clip, "duration");
      const std::string title = detail::non_empty_text(clip, "title").value_or("Untitled Twitch clip");
      const std::string raw = store::json_dumps(clip);
      // An unreadable view count is stored as an empty value, which keeps it distinct from a clip
      // with 0 views.
      const Value view_count = views ? Value(static_cast<std::int64_t>(*views)) : Value();
      // Repeated fetches update one row per platform and clip id, and the row keeps its original
      // id. The updated columns take whatever this reply holds, so a view count that is absent now
      // replaces an earlier number with NULL.
      db.execute(
          "INSERT INTO clips (id, platform, platform_clip_id, broadcaster_id, broadcaster_name, creator_id,"
          " creator_name, title, url, embed_url, video_id, game_id, language, view_count, created_at,"
          " thumbnail_url, duration, vod_offset, is_featured, fetched_at, source_type, source_name, raw_json)"
          " VALUES (?, 'twitch', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'auto', ?, ?)"
          " ON CONFLICT(platform, platform_clip_id) DO UPDATE SET broadcaster_name = excluded.broadcaster_name,"
          " creator_id = excluded.creator_id, creator_name = excluded.creator_name, title = excluded.title,"
          " url = excluded.url, embed_url = excluded.embed_url, video_id = excluded.video_id,"
          " game_id = excluded.game_id, language = excluded.language, view_count = excluded.view_count,"
          " thumbnail_url = excluded.thumbnail_url, duration = excluded.duration, vod_offset = excluded.vod_offset,"
          " is_featured = excluded.is_featured, fetched_at = excluded.fetched_at, raw_json = excluded.raw_json",
          {store::new_id(CLIP_ID_PREFIX), *clip_id, text_value(detail::field_text(clip, "broadcaster_id")),
           text_value(detail::field_text(clip, "broadcaster_name")),
           text_value(detail::field_text(clip, "creator_id")), text_value(detail::field_text(clip, "creator_name")),
           title, text_value(detail::field_text(clip, "url")), text_value(detail::field_text(clip, "embed_url")),
           text_value(detail::field_text(clip, "video_id")), text_value(detail::field_text(clip, "game_id")),
           text_value(detail::field_text(clip, "language")), view_count,
           text_value(detail::field_text(clip, "created_at")),
           text_value(detail::field_text(clip, "thumbnail_url")), detail::received(clip, "duration"),
           detail::received(clip, "vod_offset"), featured_flag(detail::member_of(clip, "is_featured")), now,
           HELIX_SOURCE, raw});

      const auto game_id = detail::non_empty_text(clip, "game_id");
      detail::ExternalItem item;
      item.source_name = std::string(CLIPS_FETCH);
      // No hour is included, unlike the hourly audience items: each clip has a single item that
      // later fetches address again.
      item.external_id = "clip:" + *clip_id;
      item.category = "clip";
      item.title = title;
      item.url = detail::field_text(clip, "url");
      item.author = detail::field_text(clip, "creator_name");
      item.published_at = text_value(detail::field_text(clip, "created_at"));
      item.language = text_value(detail::field_text(clip, "language"));
      item.summary = clip_summary(views, duration);
      // The category tag is present in every case; a clip without a game_id gets "game:unknown".
      item.tags = nlohmann::json::array({"twitch", "clip", "game:" + game_id.value_or("unknown")});
      item.score = views ? Value(static_cast<double>(*views)) : Value();
      item.raw = clip;
      item.fetched_at = now;
      detail::upsert_external_item(db, item);
      // Counts updates as well as first inserts, so fetching the same 12 clips again returns 12,
      // not 0.
      ++stored;
    }
  }
  db.commit();
  return stored;
}

std::int64_t store_games(store::Db& db, const nlohmann::json& games) {
  const std::string now = store::now_iso();
  std::int64_t stored = 0;
  if (games.is_array()) {
    for (const auto& game : games) {
      const auto game_id = detail::trimmed_text(detail::member_of(game, "id"));
      const auto name = detail::trimmed_text(detail::member_of(game, "name"));
      // Both are required because refresh_clip_game_metadata treats the mere presence of a row in
      // twitch_games as proof that the category has a name.
      if (!game_id || !name) continue;
      db.execute(
          "INSERT INTO twitch_games (game_id, name, box_art_url, igdb_id, fetched_at, source_type, source_name,"
          " raw_json) VALUES (?, ?, ?, ?, ?, 'auto', ?, ?)"
          " ON CONFLICT(game_id) DO UPDATE SET name = excluded.name, box_art_url = excluded.box_art_url,"
          " igdb_id = excluded.igdb_id, fetched_at = excluded.fetched_at, source_type = excluded.source_type,"
          " source_name = excluded.source_name, raw_json = excluded.raw_json",
          {*game_id, *name, text_value(detail::field_text(game, "box_art_url")),
           text_value(detail::field_text(game, "igdb_id")), now, HELIX_SOURCE, store::json_dumps(game)});
      ++stored;
    }
  }
  db.commit();
  return stored;
}

std::int64_t refresh_clip_game_metadata(store::Db& db, const TwitchClient& client) {
  std::vector<std::string> unnamed;
  // Looks at all stored clips, not just those of the current fetch, so ids left unnamed by an
  // earlier run are tried again. Categories already in twitch_games are left out, so a later
  // change of name is not picked up here.
  for (const auto& row : db.query(
           "SELECT DISTINCT c.game_id AS game_id FROM clips c"
           " WHERE trim(coalesce(c.game_id, '')) <> ''"
           " AND NOT EXISTS (SELECT 1 FROM twitch_games g WHERE g.game_id = c.game_id)"
           " ORDER BY c.game_id")) {
    if (auto id = detail::value_text(row["game_id"])) unnamed.push_back(*id);
  }
  // With no unnamed ids the item is resolved without a request, which also clears one raised by an
  // earlier failure.
  if (unnamed.empty()) {
    store::resolve_missing(db, GAME_METADATA_DATA_NAME, HELIX_SOURCE, kGameMetadataResolved);
    db.commit();
    return 0;
  }

  // Rows are only gathered inside the try block and are written after the last batch. If the third
  // of three requests fails, nothing from the first two is stored.
  nlohmann::json games = nlohmann::json::array();
  std::set<std::string> named;
  try {
    // Sends the ids in slices of at most 100: 250 ids make three requests, of 100, 100 and 50. The
    // min keeps the last slice from running past the end of the vector.
    for (std::size_t start = 0; start < unnamed.size(); start += kGameBatch) {
      const std::vector<std::string> batch(unnamed.begin() + static_cast<std::ptrdiff_t>(start),
                                           unnamed.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(unnamed.size(), start + kGameBatch)));
      const std::set<std::string> wanted(batch.begin(), batch.end());
      const nlohmann::json reply = client.request("games", {{"id", nlohmann::json(batch)}});
      if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) {
        throw TwitchError("Twitch games returned an invalid payload.");
      }
      for (const auto& row : reply["data"]) {
        if (!row.is_object()) throw TwitchError("Twitch games returned an invalid game row.");
        const auto id = detail::trimmed_text(detail::member_of(row, "id"));
        const auto name = detail::trimmed_text(detail::member_of(row, "name"));
        // One row lacking an id or name fails the whole refresh, in contrast to store_games, which
        // would merely skip it.
        if (!id || !name) throw TwitchError("Twitch games returned a row without an id or name.");
        // Rows for ids that were not asked for in this batch are dropped, so they add neither a
        // category nor to the named set.
        if (!wanted.contains(*id)) continue;
        games.push_back(row);
        named.insert(*id);
      }
    }
  } catch (const std::exception& e) {
    raise_game_metadata(db, e.what(), kGameMetadataRetry);
    db.commit();
    return -1;
  }

  // store_games commits the names itself, before the item is brought up to date; the commit at the
  // end of this function covers the item.
  const std::int64_t stored = store_games(db, games);
  std::size_t remaining = 0;
  // Counts the ids asked for that no reply named. If 5 were asked for and 3 came back, 2 remain:
  // the item is raised, yet the function returns the 3 stored names and not -1.
  for (const auto& id : unnamed) remaining += named.contains(id) ? 0 : 1;
  if (remaining > 0) {
    raise_game_metadata(db,
                        "Twitch Get Games returned no metadata for " + std::to_string(remaining) +
                            " observed clip category ID(s).",
                        kGameMetadataRetired);
  } else {
    store::resolve_missing(db, GAME_METADATA_DATA_NAME, HELIX_SOURCE, kGameMetadataResolved);
  }
  db.commit();
  return stored;
}

std::int64_t fetch_clips(store::Db& db, platform::HttpTransport& http,
                         const std::optional<std::string>& broadcaster_id, std::int64_t first, std::int64_t days) {
  return detail::run_collector(db, http, CLIPS_FETCH, kClipsItem, detail::OwnIds::broadcaster, broadcaster_id,
                               std::nullopt, [&](const detail::CollectorCall& call) {
                                 // Collecting finishes before anything is stored, so a listing
                                 // that throws on a late page leaves the clips table as it was.
                                 const nlohmann::json clips =
                                     collect_clips(call.client, call.broadcaster_id, first, days);
                                 // Must come before the name refresh, which finds its category ids
                                 // by querying the clips table; in the other order, categories new
                                 // in this fetch would be missed until the next one.
                                 const std::int64_t stored = store_clips(db, clips);
                                 // A failed name refresh records its own item and
                                 // leaves the clips counted.
                                 refresh_clip_game_metadata(db, call.client);
                                 return stored;
                               });
}

}  // namespace corvane::twitch
