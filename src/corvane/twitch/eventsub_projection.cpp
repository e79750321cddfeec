// Projection of stream and channel events: stream.online, stream.offline,
// channel.update, the capture attribution that picks between open streams, and the
// dispatch by subscription type.
#include <algorithm>
#include <set>

#include "corvane/platform/unicode.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/eventsub_fields.h"
#include "corvane/twitch/eventsub_store.h"
#include "corvane/twitch/streams.h"

namespace corvane::twitch {

using namespace eventsub_fields;
using nlohmann::json;
using store::Db;
using store::Value;

namespace {

constexpr std::string_view kMissingBroadcaster = "missing broadcaster_user_id";

json result(std::string_view type, std::string_view status) {
  return json{{"type", std::string(type)}, {"status", std::string(status)}};
}

json skipped(std::string_view type, std::string_view reason) {
  json out = result(type, PROJECTION_SKIPPED);
  out["reason"] = std::string(reason);
  return out;
}

// NULL, a non-text value and an empty string all read as absent, in line with the
// COALESCE(ended_at, '') = '' tests in the queries below.
std::optional<std::string> text_column(const store::Row& row, std::string_view column) {
  const Value& value = row[column];
  if (!value.is_text() || value.as_text().empty()) return std::nullopt;
  return value.as_text();
}

}  // namespace

// Finds the stream by its platform id and updates it, or inserts it, then settles what the new
// broadcast means for other records. The late-event check comes before any write, so a late event
// changes nothing at all. The writes are not committed here.
ProjectionResult project_stream_online(Db& db, const json& message, std::string_view source_name) {
  const std::string type(SUBSCRIPTION_STREAM_ONLINE);
  const json& event = event_of(message);
  auto broadcaster = text_field(event, "broadcaster_user_id");
  if (!broadcaster) return skipped(type, kMissingBroadcaster);

  const auto event_time = event_time_from_message(message);
  const std::string now = store::now_iso();
  // The event's own start wins, then the message time, then the current time. A message stamped
  // 18:02 for a start at 18:00 gives started_at 18:00 and observed_at 18:02; the later one is what
  // the stored end is compared with.
  const std::string started_at = text_field(event, "started_at").value_or(event_time.value_or(now));
  const std::string observed_at = event_time.value_or(started_at);
  // Without an id the key is built from broadcaster and start. A repeated delivery finds the same
  // row only while started_at comes from the message, not from the clock.
  const std::string platform_stream_id =
      text_field(event, "id").value_or("eventsub:" + *broadcaster + ":" + started_at);

  auto existing = db.query_one("SELECT id, ended_at FROM streams WHERE platform = 'twitch' AND platform_stream_id = ?",
                               {platform_stream_id});
  if (existing) {
    const std::string stream_id = (*existing)["id"].as_text();
    if (auto ended_at = text_column(*existing, "ended_at")) {
      // A late online event must not reopen a stream whose end it precedes.
      auto gap = seconds_from_to(observed_at, *ended_at);
      // The gap runs from the observation to the stored end. Observed at 20:00 with an end at
      // 20:05 gives 300, so the event is late; an end at 19:50 gives -600 and the stream is
      // reopened. An equal time counts as late, and an unreadable one does not block the update.
      if (gap && *gap >= 0) {
        json out = result(type, RESULT_ALREADY_APPLIED);
        out["reason"] = "online event predates confirmed stream end";
        out["stream_id"] = stream_id;
        return out;
      }
    }
  }

  const std::string raw = store::json_dumps(message);
  const json login = text_or_null(event, "broadcaster_user_login");
  std::string stream_id;
  if (existing) {
    stream_id = (*existing)["id"].as_text();
    // End and duration are cleared together so that no duration outlives its end. Replacing
    // source_name matters too: project_stream_offline recognises an inferred end by that column.
    // Title, category, language and created_at keep their values.
    db.execute(
        "UPDATE streams SET broadcaster_id = ?, broadcaster_login = ?, started_at = ?, ended_at = NULL, "
        "duration_seconds = NULL, source_name = ?, raw_json = ?, updated_at = ? WHERE id = ?",
        {*broadcaster, Value(login), started_at, source_name, raw, now, stream_id});
  } else {
    stream_id = store::new_id("stream");
    db.execute(
        "INSERT INTO streams (id, platform, platform_stream_id, broadcaster_id, broadcaster_login, title, "
        "category, language, started_at, ended_at, duration_seconds, source_type, source_name, raw_json, "
        "created_at, updated_at) VALUES (?, 'twitch', ?, ?, ?, NULL, NULL, NULL, ?, NULL, NULL, 'auto', ?, ?, ?, ?)",
        {stream_id, platform_stream_id, *broadcaster, Value(login), started_at, source_name, raw, now, now});
  }
  // Both follow-up calls take the row's id, so they must come after the update or insert.
  invalidate_premature_end_collections(db, stream_id, observed_at);
  // A new broadcast of the channel: one still open from before has ended.
  end_streams_superseded_by(db, stream_id);
  json out = result(type, PROJECTION_APPLIED);
  out["stream_id"] = stream_id;
  return out;
}

// Picks the one stream whose live capture was beating around the given moment. It gives nothing
// when no stream qualifies or when several do, leaving the caller to treat the choice as open.
std::optional<std::string> unique_capture_candidate_near_timestamp(Db& db, const std::vector<std::string>& stream_ids,
                                                                   std::optional<std::string_view> moment) {
  if (stream_ids.empty() || !store::parse_iso(moment)) return std::nullopt;
  std::string placeholders;
  std::vector<Value> params;
  for (const auto& id : stream_ids) {
    // Only question marks are joined into the SQL, "?, ?" for two ids; the ids themselves are
    // bound in the same order.
    placeholders += placeholders.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  // A set, because one stream can have several capture runs and must still count once.
  std::set<std::string> vouched;
  db.each("SELECT stream_id, heartbeat_at FROM live_capture_runs WHERE heartbeat_at IS NOT NULL AND stream_id IN (" +
              placeholders + ")",
          params, [&](const store::Row& row) {
            auto heartbeat = row["heartbeat_at"].text_or_null();
            auto age = seconds_from_to(heartbeat, moment);
            // Age is positive when the heartbeat came before the moment. The negative bound admits
            // a heartbeat slightly after it, and a heartbeat that does not parse vouches for
            // nothing.
            if (age && *age <= CAPTURE_ATTRIBUTION_MAX_AGE_SECONDS &&
                *age >= -CAPTURE_ATTRIBUTION_FUTURE_SKEW_SECONDS) {
              vouched.insert(row["stream_id"].as_text());
            }
          });
  if (vouched.size() != 1) return std::nullopt;
  return *vouched.begin();
}

// Gathers candidate streams, insists on exactly one, and only then writes the end. An event with
// an id is matched by that id alone; one without goes through the open streams, then an inferred
// end.
ProjectionResult project_stream_offline(Db& db, const json& message, std::string_view source_name) {
  const std::string type(SUBSCRIPTION_STREAM_OFFLINE);
  const json& event = event_of(message);
  auto broadcaster = text_field(event, "broadcaster_user_id");
  if (!broadcaster) return skipped(type, kMissingBroadcaster);
  const std::string now = store::now_iso();
  const std::string ended_at = event_time_from_message(message).value_or(now);

  std::vector<store::Row> candidates;
  // Stripping makes an id of blanks count as absent, so it takes the search by broadcaster instead
  // of a lookup that cannot match.
  const std::string platform_stream_id(platform::strip(text_field(event, "id").value_or("")));
  if (!platform_stream_id.empty()) {
    auto row = db.query_one(
        "SELECT id, started_at, ended_at FROM streams WHERE platform = 'twitch' AND platform_stream_id = ? "
        "AND broadcaster_id = ?",
        {platform_stream_id, *broadcaster});
    // An id with no matching row does not fall back to the open streams, since that could end a
    // different broadcast. The broadcaster in the query likewise keeps the event from ending
    // another channel's stream.
    if (!row) return skipped(type, "no matching stream candidate");
    if (text_column(*row, "ended_at")) {
      json out = result(type, RESULT_ALREADY_APPLIED);
      out["reason"] = "stream end already confirmed";
      out["stream_id"] = (*row)["id"].as_text();
      return out;
    }
    candidates.push_back(std::move(*row));
  } else {
    // Two rows suffice to tell a single open stream from several, so only the two latest starts
    // are weighed below. Rows without a start are left out.
    candidates = db.query(
        "SELECT id, started_at, ended_at FROM streams WHERE platform = 'twitch' AND broadcaster_id = ? "
        "AND COALESCE(ended_at, '') = '' AND COALESCE(started_at, '') <> '' ORDER BY started_at DESC LIMIT 2",
        {*broadcaster});
    if (candidates.empty()) {
      // An end the live monitor inferred when this event was missed gives way to it.
      if (auto inferred = db.query_one(
              "SELECT id, started_at, ended_at FROM streams WHERE platform = 'twitch' AND broadcaster_id = ?"
              " AND source_name = ? AND COALESCE(started_at, '') <> '' ORDER BY started_at DESC LIMIT 1",
              {*broadcaster, INFERRED_END_SOURCE})) {
        // Only an event near that end: the real end lies after the last live sample.
        const auto after = seconds_from_to(text_column(*inferred, "ended_at"), ended_at);
        // For an inferred end at 20:00:00, events from 19:58:00 (-120) through 21:00:00 (3600) are
        // accepted and 21:00:01 is not. If either time is unreadable the row is not taken.
        if (after && *after >= -120 && *after <= 3600) candidates.push_back(std::move(*inferred));
      }
    }
    if (candidates.size() == 2) {
      auto pick = unique_capture_candidate_near_timestamp(
          db, {candidates[0]["id"].as_text(), candidates[1]["id"].as_text()}, ended_at);
      if (pick) {
        // Leaves just the vouched stream. Without a pick both candidates stay and the check below
        // reports the event as ambiguous.
        std::erase_if(candidates, [&](const store::Row& row) { return row["id"].as_text() != *pick; });
      }
    }
  }
  // None found is reported as skipped and two as ambiguous, under the same reason text, so callers
  // must tell them apart by status.
  if (candidates.size() != 1) {
    json out = result(type, candidates.empty() ? PROJECTION_SKIPPED : RESULT_AMBIGUOUS);
    out["reason"] = "no unique open stream candidate";
    return out;
  }

  // The remaining stream is either open or carries an inferred end. The UPDATE below tests
  // source_name as it was before the statement, because SQL evaluates SET expressions against the
  // old row; an inferred end is therefore replaced in the same step that overwrites its mark.
  const store::Row& stream = candidates.front();
  const std::string stream_id = stream["id"].as_text();
  const auto started_at = stream["started_at"].text_or_null();
  // Guards against an event left over from an earlier broadcast: an end at 17:55 must not close a
  // stream that started at 18:00. A row found by id may have no start, in which case this check is
  // passed over.
  if (started_at && timestamp_is_after(*started_at, ended_at)) {
    return skipped(type, "offline event predates open stream");
  }
  std::optional<std::int64_t> duration;
  if (auto seconds = seconds_from_to(started_at, ended_at)) {
    // The cast drops the fraction, 5400.9 seconds becoming 5400, and the maximum keeps the
    // duration from going below zero. With a missing or unreadable start the duration stays empty.
    duration = std::max<std::int64_t>(0, static_cast<std::int64_t>(*seconds));
  }
  // The end and duration are written only while empty, so a concurrent writer's
  // end is never replaced.
  db.execute(
      "UPDATE streams SET ended_at = CASE WHEN COALESCE(ended_at, '') = '' OR source_name = ?1 THEN ?2"
      " ELSE ended_at END, duration_seconds = CASE WHEN source_name = ?1 THEN ?3 ELSE COALESCE(duration_seconds, ?3)"
      " END, source_name = ?4, raw_json = ?5, updated_at = ?6 WHERE id = ?7",
      {INFERRED_END_SOURCE, ended_at, Value(duration), source_name, store::json_dumps(message), now, stream_id});
  json out = result(type, PROJECTION_APPLIED);
  out["stream_id"] = stream_id;
  return out;
}

// Adds a snapshot row per update and leaves earlier ones as they are, so the table keeps the
// history of titles and categories.
ProjectionResult project_channel_update(Db& db, const json& message, std::string_view source_name) {
  const std::string type(SUBSCRIPTION_CHANNEL_UPDATE);
  const json& event = event_of(message);
  auto broadcaster = text_field(event, "broadcaster_user_id");
  if (!broadcaster) return skipped(type, kMissingBroadcaster);
  const std::string captured_at = event_time_from_message(message).value_or(store::now_iso());
  // The same text serves the duplicate search and the stored row. Serialising the two differently
  // would make repeats go unnoticed.
  const std::string raw = store::json_dumps(message);

  auto existing = db.query_value(
      "SELECT id FROM channel_snapshots WHERE source_name = ? AND captured_at = ? AND raw_json = ? LIMIT 1",
      {source_name, captured_at, raw});
  // Source, time and full message all match, so this is a repeat; the caller gets the first row's
  // id and no second row is written. A message without any time is stamped with the clock, so its
  // repeats normally differ here.
  if (!existing.is_null()) {
    json out = result(type, RESULT_ALREADY_APPLIED);
    out["snapshot_id"] = existing.as_text();
    return out;
  }
  const std::string snapshot_id = store::new_id("chan");
  // The follower, chatter and viewer counts, live_stream_id and fetch_run_id are stored as NULL,
  // not zero, so a reader can tell "not known" from a real count.
  db.execute(
      "INSERT INTO channel_snapshots (id, platform, broadcaster_id, broadcaster_login, display_name, title, "
      "category, category_id, language, follower_count, chatter_count, live_viewer_count, live_stream_id, "
      "fetch_run_id, captured_at, source_type, source_name, raw_json) "
      "VALUES (?, 'twitch', ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, NULL, NULL, ?, 'auto', ?, ?)",
      {snapshot_id, *broadcaster, Value(text_or_null(event, "broadcaster_user_login")),
       Value(text_or_null(event, "broadcaster_user_name")), Value(text_or_null(event, "title")),
       Value(text_or_null(event, "category_name")), Value(text_or_null(event, "category_id")),
       Value(text_or_null(event, "language")), captured_at, source_name, raw});
  json out = result(type, PROJECTION_APPLIED);
  out["snapshot_id"] = snapshot_id;
  return out;
}

// Chooses the projector by exact type text. A new type needs a branch here as well as its
// subscription, or its events end in the skipped result at the bottom. raw_event_stored matters
// only to the chat projector.
ProjectionResult project_eventsub_message(Db& db, const json& message, std::string_view source_name,
                                          bool raw_event_stored) {
  const std::string type = eventsub_subscription_type(message);
  if (type == SUBSCRIPTION_STREAM_ONLINE) return project_stream_online(db, message, source_name);
  if (type == SUBSCRIPTION_STREAM_OFFLINE) return project_stream_offline(db, message, source_name);
  if (type == SUBSCRIPTION_CHANNEL_UPDATE) return project_channel_update(db, message, source_name);
  if (type == SUBSCRIPTION_CHAT_MESSAGE) {
    return project_channel_chat_message(db, message, source_name, raw_event_stored);
  }
  return skipped(type, "no projector for subscription type");
}

}  // namespace corvane::twitch
