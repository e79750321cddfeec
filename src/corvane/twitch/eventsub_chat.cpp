// Projection of channel.chat.message events and the stream a chat message belongs to.
#include <algorithm>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/eventsub_fields.h"
#include "corvane/twitch/eventsub_store.h"

namespace corvane::twitch {

using namespace eventsub_fields;
using nlohmann::json;
using store::Db;
using store::Value;

namespace {

// A non-empty "text" wins; the fragments are joined only when text_field finds none. They are
// joined in order with no separator, so "Hi " and "Kappa" give "Hi Kappa", and a fragment without
// string text adds nothing. An empty result makes the projection skip the message.
std::string chat_text(const json& event) {
  const json& message = object_member(event, "message");
  if (auto text = text_field(message, "text")) return *text;
  std::string joined;
  const json* fragments = member(message, "fragments");
  if (fragments && fragments->is_array()) {
    for (const auto& fragment : *fragments) {
      const json* text = member(fragment, "text");
      if (text && text->is_string()) joined += text->get_ref<const std::string&>();
    }
  }
  return joined;
}

// Copies the value whatever its kind and turns a missing key into null, so the records built from
// it have the same keys whether or not the event supplied them.
json value_or_null(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value ? *value : json(nullptr);
}

// Keeps fragment order and repeats: an emote used twice gives two records. Missing or odd-shaped
// fragments give an empty array, not a failure.
json emote_records(const json& event) {
  json out = json::array();
  const json* fragments = member(object_member(event, "message"), "fragments");
  if (!fragments || !fragments->is_array()) return out;
  for (const auto& fragment : *fragments) {
    const json* type = member(fragment, "type");
    if (!type || !type->is_string()) continue;
    const std::string& kind = type->get_ref<const std::string&>();
    // The kind doubles as the key of the nested details object read below, so a kind added here
    // needs its details under that same name.
    if (kind != "emote" && kind != "cheermote") continue;
    const json* text = member(fragment, "text");
    if (!text || !text->is_string()) continue;
    const std::string trimmed(platform::strip(text->get_ref<const std::string&>()));
    if (trimmed.empty()) continue;
    // Without a details object this is an empty one, and the record is still kept with its text
    // and null ids.
    const json& source = object_member(fragment, kind);
    json record = {{"text", trimmed},
                   {"id", value_or_null(source, "id")},
                   {"owner_id", value_or_null(source, "owner_id")},
                   {"emote_set_id", value_or_null(source, "emote_set_id")}};
    if (kind == "cheermote") {
      record["type"] = "cheermote";
      record["prefix"] = value_or_null(source, "prefix");
      record["bits"] = value_or_null(source, "bits");
      record["tier"] = value_or_null(source, "tier");
    }
    out.push_back(std::move(record));
  }
  return out;
}

// The chat stub: the chat row's reference to its raw event.
std::string raw_reference(std::string_view chat_id, std::string_view event_id) {
  // The stored flag is written as true unconditionally, so this may be called only when the raw
  // event really is stored.
  return store::json_dumps(json{{"chat_message_id", std::string(chat_id)},
                                {"eventsub_event_id", std::string(event_id)},
                                {"raw_event_stored", true},
                                {"subscription_type", std::string(SUBSCRIPTION_CHAT_MESSAGE)}});
}

// Fills a missing stream only: a raw event that already has one keeps it, and without a resolved
// stream nothing is written.
void link_raw_event(Db& db, const json& message, const std::optional<std::string>& stream_id) {
  if (!stream_id) return;
  db.execute(
      "UPDATE eventsub_events SET stream_id = ? WHERE subscription_type = ? AND event_id = ? AND stream_id IS NULL",
      {*stream_id, SUBSCRIPTION_CHAT_MESSAGE, eventsub_event_id(message)});
}

json chat_result(std::string_view status, const std::string& chat_id) {
  return json{{"type", std::string(SUBSCRIPTION_CHAT_MESSAGE)}, {"status", std::string(status)}, {"chat_id", chat_id}};
}

}  // namespace

std::optional<std::string> resolve_eventsub_chat_stream_id(Db& db, std::optional<std::string_view> broadcaster_id,
                                                           std::optional<std::string_view> sent_at,
                                                           double open_window_hours) {
  // Checked before the query, since without a channel or a readable time no stream can be matched.
  if (!broadcaster_id || broadcaster_id->empty() || !store::parse_iso(sent_at)) return std::nullopt;
  // A negative window counts as 0, which leaves an open stream matching only at its exact start.
  const double window_seconds = std::max(0.0, open_window_hours) * 3600.0;
  // Only the ten latest starts are considered, so a message from an older stream resolves to none.
  auto rows = db.query(
      "SELECT id, started_at, ended_at FROM streams WHERE platform = 'twitch' AND broadcaster_id = ? "
      "AND COALESCE(started_at, '') <> '' ORDER BY started_at DESC LIMIT 10",
      {*broadcaster_id});
  std::vector<std::string> matches;
  for (const auto& row : rows) {
    const auto started_at = row["started_at"].text_or_null();
    auto since_start = seconds_from_to(started_at, sent_at);
    if (!since_start || *since_start < 0) continue;
    const auto ended_at = row["ended_at"].text_or_null();
    bool match = false;
    // Both ends are inclusive and the window plays no part. For a stream from 18:00 to 20:00, a
    // message at 20:00:00 gives 0 and matches; one at 20:00:01 gives -1 and does not.
    if (ended_at && !ended_at->empty()) {
      auto before_end = seconds_from_to(sent_at, ended_at);
      match = before_end && *before_end >= 0;
    } else {
      // With no end time, the window keeps a row left open from claiming all later messages. With
      // 2 hours (7200 s) and a start at 18:00, 19:30 gives 5400 and matches, 20:30 gives 9000 and
      // does not.
      match = *since_start <= window_seconds;
    }
    if (match) matches.push_back(row["id"].as_text());
  }
  // Several streams can cover the same moment; then the choice is left to the capture lookup,
  // which may also find none.
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) return std::nullopt;
  return unique_capture_candidate_near_timestamp(db, matches, sent_at);
}

// Resolves the stream first, then either completes an existing row or inserts a new one. Nothing
// is committed here, so the writes belong to the caller's transaction.
ProjectionResult project_channel_chat_message(Db& db, const json& message, std::string_view source_name,
                                              bool raw_event_stored) {
  const json& event = event_of(message);
  std::string chat_id;
  // This id decides whether a message counts as a repeat, so the order of the sources matters:
  // changing it could insert an already stored message again under another id.
  if (auto id = text_field(event, "message_id")) {
    chat_id = *id;
  } else if (auto metadata_id = text_field(metadata_of(message), "message_id")) {
    chat_id = *metadata_id;
  } else {
    chat_id = eventsub_stable_id(message);
  }
  const std::string text = chat_text(event);
  if (text.empty()) {
    return json{{"type", std::string(SUBSCRIPTION_CHAT_MESSAGE)},
                {"status", std::string(PROJECTION_SKIPPED)},
                {"reason", "missing message text"}};
  }
  // Without a usable event time the current time is stored, and it also selects the stream.
  const std::string sent_at = event_time_from_message(message).value_or(store::now_iso());
  const auto broadcaster = text_field(event, "broadcaster_user_id");
  const auto resolved = resolve_eventsub_chat_stream_id(
      db, broadcaster ? std::optional<std::string_view>(*broadcaster) : std::nullopt, sent_at);

  auto existing = db.query_one("SELECT platform, stream_id FROM chat_messages WHERE id = ?", {chat_id});
  if (existing) {
    const std::string platform_name = (*existing)["platform"].text_or_null().value_or("");
    // Case and surrounding spaces are ignored; a null platform reads as "" and is treated as
    // non-Twitch.
    if (platform::lower(platform::strip(platform_name)) != "twitch") {
      json out = chat_result(PROJECTION_SKIPPED, chat_id);
      out["reason"] = "chat message ID already belongs to a non-Twitch row";
      return out;
    }
    std::optional<std::string> row_stream = (*existing)["stream_id"].text_or_null();
    // Empty counts as no stream, in line with the COALESCE test in the update below.
    if (row_stream && row_stream->empty()) row_stream.reset();
    // Only two known, different streams conflict; then neither the chat row nor the raw event is
    // changed.
    if (row_stream && resolved && *row_stream != *resolved) {
      json out = chat_result(PROJECTION_SKIPPED, chat_id);
      out["reason"] = "existing chat stream conflicts with EventSub stream resolution";
      return out;
    }
    // The stored stream goes first: a row with "s1" keeps it when nothing was resolved, while a
    // row without one takes the resolved stream.
    const std::optional<std::string> stream_id = row_stream ? row_stream : resolved;
    if (!row_stream && stream_id) {
      db.execute("UPDATE chat_messages SET stream_id = ? WHERE id = ? AND COALESCE(stream_id, '') = ''",
                 {*stream_id, chat_id});
    }
    // Done for repeats too, so a raw event still lacking a stream gets the row's.
    link_raw_event(db, message, stream_id);
    json out = chat_result(RESULT_ALREADY_APPLIED, chat_id);
    out["stream_id"] = stream_id ? json(*stream_id) : json(nullptr);
    return out;
  }

  const json* badges = member(event, "badges");
  // With the raw event stored, the row holds just a reference to it; otherwise the row itself
  // keeps the whole message.
  const std::string raw =
      raw_event_stored ? raw_reference(chat_id, eventsub_event_id(message)) : store::json_dumps(message);
  // The three flags stay NULL, meaning undetermined rather than false; the badges are stored but
  // not interpreted. Badges that are not an array become an empty one.
  db.execute(
      "INSERT INTO chat_messages (id, stream_id, platform, user_id, user_login, display_name, body, sent_at, "
      "is_first_message, is_mod, is_sub, badges_json, emotes_json, source_type, source_name, raw_json) "
      "VALUES (?, ?, 'twitch', ?, ?, ?, ?, ?, NULL, NULL, NULL, ?, ?, 'auto', ?, ?)",
      {chat_id, Value(resolved), Value(text_or_null(event, "chatter_user_id")),
       Value(text_or_null(event, "chatter_user_login")), Value(text_or_null(event, "chatter_user_name")), text,
       sent_at, store::json_dumps(badges && badges->is_array() ? *badges : json::array()),
       store::json_dumps(emote_records(event)), source_name, raw});
  link_raw_event(db, message, resolved);
  json out = chat_result(PROJECTION_APPLIED, chat_id);
  out["stream_id"] = resolved ? json(*resolved) : json(nullptr);
  return out;
}

}  // namespace corvane::twitch
