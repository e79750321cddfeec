#include "corvane/store/maintenance.h"

#include <algorithm>
#include <string>

#include "corvane/platform/process_liveness.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"

namespace corvane::store {

namespace {

constexpr const char* kChatSubscriptionType = "channel.chat.message";

// Text of a column whatever its storage class; nothing for null or a blob.
std::optional<std::string> column_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Text:
      return value.as_text();
    case Value::Kind::Integer:
      return std::to_string(value.as_int());
    default:
      return std::nullopt;
  }
}

}  // namespace

bool has_fresh_live_capture(Db& db, double stale_after_seconds) {
  const std::optional<Row> run = db.query_one(
      "SELECT heartbeat_at, owner_pid FROM live_capture_runs WHERE ended_at IS NULL "
      "ORDER BY started_at DESC, rowid DESC LIMIT 1");
  if (!run) return false;
  const Value& heartbeat_value = (*run)["heartbeat_at"];
  if (!heartbeat_value.is_text()) return false;
  const std::optional<Instant> heartbeat = parse_iso(heartbeat_value.as_text());
  if (!heartbeat) return false;
  const Value& owner = (*run)["owner_pid"];
  if (!owner.is_null() && !platform::process_is_alive(owner.to_json())) return false;
  const double age = seconds_between(*heartbeat, now_utc());
  return age <= std::max(1.0, stale_after_seconds);
}

nlohmann::json compact_eventsub_chat_raw(Db& db, bool apply, std::optional<std::int64_t> limit) {
  if (apply && has_fresh_live_capture(db, FRESH_CAPTURE_STALE_AFTER_SECONDS)) {
    throw corvane::Error("EventSub chat compaction is disabled while live capture is active.");
  }
  std::int64_t eligible = 0, compacted = 0, bytes_before = 0, bytes_after = 0;
  const auto result = [&] {
    return nlohmann::json{{"eligible_rows", eligible},
                          {"compacted_rows", compacted},
                          {"bytes_before", bytes_before},
                          {"bytes_after", bytes_after},
                          {"bytes_saved_estimate", std::max<std::int64_t>(0, bytes_before - bytes_after)},
                          {"applied", apply}};
  };
  if (limit && *limit <= 0) return result();

  // Rows still holding the whole notification. Every JSON function reads `j`, which
  // is null unless the text is valid JSON (the functions fail on malformed text,
  // and SQLite may evaluate conditions in any order); a stub has no "payload", which
  // the cheap text test rules out before any JSON is parsed.
  static const std::string kSelect =
      "SELECT id, raw_json, event_id, subscription_type FROM ("
      " SELECT id, raw_json, sent_at, json_type(j, '$.payload') AS payload_type,"
      "  json_extract(j, '$.metadata.message_id') AS event_id,"
      "  COALESCE(json_extract(j, '$.metadata.subscription_type'),"
      "           json_extract(j, '$.payload.subscription.type')) AS subscription_type"
      " FROM (SELECT id, raw_json, sent_at,"
      "        CASE WHEN instr(raw_json, '\"payload\"') > 0 AND json_valid(raw_json) THEN raw_json END AS j"
      "       FROM chat_messages WHERE raw_json IS NOT NULL)) m"
      " WHERE m.payload_type = 'object' AND m.subscription_type = ? AND m.event_id IS NOT NULL"
      "  AND EXISTS (SELECT 1 FROM eventsub_events e"
      "              WHERE e.subscription_type = m.subscription_type AND e.event_id = m.event_id)"
      " ORDER BY m.sent_at, m.id LIMIT ?";
  // Writing takes the write lock before reading: a read snapshot that another writer
  // overtook could not be upgraded to a write later ("database is locked" midway).
  if (apply && !db.in_transaction()) db.begin_immediate();
  db.each(kSelect, {kChatSubscriptionType, limit.value_or(-1)}, [&](const Row& row) {
    const std::string id = row["id"].as_text();
    const std::string stored = row["raw_json"].as_text();
    const std::optional<std::string> event_id = column_text(row["event_id"]);
    if (!event_id) return;
    const std::string reference = json_dumps({{"chat_message_id", id},
                                              {"eventsub_event_id", *event_id},
                                              {"raw_event_stored", true},
                                              {"subscription_type", row["subscription_type"].as_text()}});
    ++eligible;
    bytes_before += static_cast<std::int64_t>(stored.size());
    bytes_after += static_cast<std::int64_t>(reference.size());
    if (apply) {
      // Guarded by the text read: a row rewritten in between is left alone.
      compacted += db.execute("UPDATE chat_messages SET raw_json = ? WHERE id = ? AND raw_json = ?",
                              {reference, id, stored});
    }
  });
  if (apply) db.commit();
  return result();
}

}  // namespace corvane::store
