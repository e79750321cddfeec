// The stream-link backfill: applied boundary and chat events that have no stream yet
// are linked to the one stream their evidence names.
#include <algorithm>
#include <map>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/twitch/eventsub_fields.h"
#include "corvane/twitch/eventsub_store.h"

namespace corvane::twitch {

using namespace eventsub_fields;
using nlohmann::json;
using store::Db;
using store::Value;

namespace {

constexpr std::size_t kSampleSize = 20;
constexpr std::int64_t kMaxLimit = 100000;

// Shared by the row selection and the final count, so that what is inspected and what is reported
// as remaining follow the same rule.
constexpr const char* kUnlinkedSelection =
    "stream_id IS NULL AND projection_status = 'applied' "
    "AND subscription_type IN ('stream.online', 'stream.offline', 'channel.chat.message')";

// Either the reason is set, or the list holds the result of a search: no stream, one, or several.
// The caller links only when there is exactly one.
struct Candidate {
  std::vector<std::string> streams;
  std::string evidence;
  std::string reason;  // set when no search could be made
};

// Null values are skipped, so the size of the result counts usable ids only.
std::vector<std::string> first_column(Db& db, std::string_view sql, std::initializer_list<Value> params) {
  std::vector<std::string> out;
  for (const auto& row : db.query(sql, params)) {
    if (auto text = row[0].text_or_null()) out.push_back(*text);
  }
  return out;
}

// Each event type has its own evidence, and a missing piece of it gives a reason in place of a
// looser search.
Candidate find_candidate(Db& db, const store::Row& row) {
  const std::string type = row["subscription_type"].as_text();
  // A payload that is not text or does not parse is reported as a reason, so one bad row does not
  // stop the others.
  auto payload = row["payload_json"].is_text() ? store::try_json_loads(row["payload_json"].as_text()) : std::nullopt;
  if (!payload) return {{}, {}, "invalid_payload"};
  const json& event = event_of(*payload);

  if (type == SUBSCRIPTION_CHAT_MESSAGE) {
    auto message_id = text_field(event, "message_id");
    if (!message_id) return {{}, {}, "missing_chat_message_id"};
    // The link is borrowed from the stored chat message, so it can be found only once that message
    // has a stream itself.
    return {first_column(db, "SELECT DISTINCT stream_id FROM chat_messages WHERE id = ? AND stream_id IS NOT NULL",
                         {*message_id}),
            "projected_chat_message",
            {}};
  }
  if (type == SUBSCRIPTION_STREAM_ONLINE) {
    const std::string platform_stream_id(platform::strip(text_field(event, "id").value_or("")));
    if (platform_stream_id.empty()) return {{}, {}, "missing_platform_stream_id"};
    auto broadcaster = text_field(event, "broadcaster_user_id");
    // The broadcaster narrows the match when the event names one; without it the platform's stream
    // id alone decides, and several hits are later refused as ambiguous.
    auto streams = broadcaster ? first_column(db,
                                              "SELECT DISTINCT id FROM streams WHERE platform = 'twitch' "
                                              "AND platform_stream_id = ? AND broadcaster_id = ?",
                                              {platform_stream_id, *broadcaster})
                               : first_column(db,
                                              "SELECT DISTINCT id FROM streams WHERE platform = 'twitch' "
                                              "AND platform_stream_id = ?",
                                              {platform_stream_id});
    return {std::move(streams), "exact_platform_stream_id", {}};
  }
  if (type == SUBSCRIPTION_STREAM_OFFLINE) {
    auto broadcaster = text_field(event, "broadcaster_user_id");
    std::optional<std::string> boundary = row["event_time"].text_or_null();
    // The time stored with the row goes first, and the message's own time fills in when it is null
    // or empty. The search compares ended_at for equality, so a time that differs at all finds
    // nothing.
    if (!boundary || boundary->empty()) boundary = event_time_from_message(*payload);
    if (!broadcaster || !boundary) return {{}, {}, "missing_offline_boundary"};
    return {first_column(db,
                         "SELECT DISTINCT id FROM streams WHERE broadcaster_id = ? AND ended_at = ? "
                         "AND source_name IN ('twitch_eventsub', 'twitch_eventsub_recovered')",
                         {*broadcaster, *boundary}),
            "exact_eventsub_end_boundary",
            {}};
  }
  return {{}, {}, "unsupported_subscription_type"};
}

}  // namespace

json backfill_eventsub_stream_links(Db& db, std::int64_t limit, bool apply) {
  // Out-of-range limits are pulled in rather than refused: 0 becomes 1 and 200000 becomes 100000.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxLimit);
  // Stream boundaries sort before chat messages, so a small limit is not used up by chat. The row
  // id breaks ties in the receiving time and keeps the order repeatable.
  const auto rows = db.query(
      std::string("SELECT id, subscription_type, event_id, event_time, payload_json FROM eventsub_events WHERE ") +
          kUnlinkedSelection +
          " ORDER BY CASE WHEN subscription_type = 'channel.chat.message' THEN 1 ELSE 0 END, received_at, id "
          "LIMIT ?",
      {limit});

  struct Plan {
    std::string row_id, event_id, type, stream_id, evidence;
  };
  // Matches are gathered first and written later, so a preview and a real run go through the same
  // decisions.
  std::vector<Plan> plans;
  std::map<std::string, std::int64_t> linkable_by_type;
  std::map<std::string, std::int64_t> skipped_by_reason;
  for (const auto& row : rows) {
    Candidate candidate = find_candidate(db, row);
    std::string reason = candidate.reason;
    if (reason.empty()) {
      // Without a single clear match the row stays unlinked: two streams for one event count as
      // ambiguous, and no guess is made between them.
      if (candidate.streams.empty()) reason = "no_matching_stream";
      if (candidate.streams.size() > 1) reason = "ambiguous_stream_match";
    }
    if (!reason.empty()) {
      ++skipped_by_reason[reason];
      continue;
    }
    const std::string type = row["subscription_type"].as_text();
    ++linkable_by_type[type];
    plans.push_back(Plan{row["id"].as_text(), row["event_id"].as_text(), type, candidate.streams.front(),
                         candidate.evidence});
  }

  std::int64_t updated = 0;
  if (apply && !plans.empty()) {
    // Ends any transaction still open, including the caller's pending writes, so that the
    // immediate one below can begin. The searches above are therefore outside the write
    // transaction, which is why the update repeats its conditions.
    db.commit();
    db.begin_immediate();
    try {
      for (const auto& plan : plans) {
        // Never replace a stream set meanwhile, nor link a row re-projected since.
        updated += db.execute(
            "UPDATE eventsub_events SET stream_id = ? WHERE id = ? AND stream_id IS NULL "
            "AND projection_status = 'applied'",
            {plan.stream_id, plan.row_id});
      }
      db.commit();
    } catch (...) {
      // One failed update undoes the whole batch, and the error goes on to the caller.
      db.rollback();
      throw;
    }
  }

  json sample = json::array();
  // The sample shows the first 20 plans at most; the counts in the report still cover all of them.
  for (std::size_t i = 0; i < plans.size() && i < kSampleSize; ++i) {
    sample.push_back(json{{"event_row_id", plans[i].row_id},
                          {"event_id", plans[i].event_id},
                          {"subscription_type", plans[i].type},
                          {"stream_id", plans[i].stream_id},
                          {"evidence", plans[i].evidence}});
  }
  // Counted after the update and without the limit, so an applied run leaves out the rows it has
  // just linked, while a preview still includes them.
  const auto remaining =
      db.query_value(std::string("SELECT COUNT(*) FROM eventsub_events WHERE ") + kUnlinkedSelection).as_int();
  // "updated" can be lower than "linkable" when a row changed between the search and the write,
  // and it is 0 in a preview.
  return json{{"status", apply ? "applied" : "preview"},
              {"inspected", static_cast<std::int64_t>(rows.size())},
              {"linkable", static_cast<std::int64_t>(plans.size())},
              {"updated", updated},
              {"remaining_unlinked", remaining},
              {"linkable_by_type", linkable_by_type},
              {"skipped_by_reason", skipped_by_reason},
              {"sample", std::move(sample)}};
}

}  // namespace corvane::twitch
