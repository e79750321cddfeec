#pragma once
// EventSub messages kept raw, once, in `eventsub_events`, and projected into the
// store's own rows: "stream.online" opens or reopens a stream, "stream.offline"
// closes the open stream it belongs to, "channel.update" records a channel snapshot
// and "channel.chat.message" becomes a chat message tied to its stream. Each stored
// event carries its projection status, so a failed or skipped projection can run
// again and a repeated delivery is recognised.
//
// Messages are JSON maps in Twitch's EventSub WebSocket form; a value of another
// shape reads as a message without the fields asked for, never as a failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::twitch {

inline constexpr std::string_view EVENTSUB_SOURCE_NAME = "twitch_eventsub";

inline constexpr std::string_view SUBSCRIPTION_STREAM_ONLINE = "stream.online";
inline constexpr std::string_view SUBSCRIPTION_STREAM_OFFLINE = "stream.offline";
inline constexpr std::string_view SUBSCRIPTION_CHANNEL_UPDATE = "channel.update";
inline constexpr std::string_view SUBSCRIPTION_CHAT_MESSAGE = "channel.chat.message";

// Projection statuses of an event row ("legacy_unknown" is how a row without one,
// stored before the column existed, is reported).
inline constexpr std::string_view PROJECTION_PENDING = "pending";
inline constexpr std::string_view PROJECTION_APPLIED = "applied";
inline constexpr std::string_view PROJECTION_SKIPPED = "skipped";
inline constexpr std::string_view PROJECTION_ERROR = "error";
inline constexpr std::string_view PROJECTION_LEGACY_UNKNOWN = "legacy_unknown";

// Result statuses beyond those of the row.
inline constexpr std::string_view RESULT_ALREADY_APPLIED = "already_applied";
inline constexpr std::string_view RESULT_ALREADY_STORED = "already_stored";
inline constexpr std::string_view RESULT_AMBIGUOUS = "ambiguous";
// The result of a revocation message, which is stored but never projected.
inline constexpr std::string_view RESULT_REVOCATION = "revocation";

// A capture run vouches for its stream at a moment when its last heartbeat lies at
// most this long before the moment and at most the skew after it.
inline constexpr double CAPTURE_ATTRIBUTION_MAX_AGE_SECONDS = 300.0;
inline constexpr double CAPTURE_ATTRIBUTION_FUTURE_SKEW_SECONDS = 120.0;

// A projection error text is cut to this many characters.
inline constexpr std::size_t PROJECTION_ERROR_MAX_CHARS = 500;

// ---- values derived from a message alone ----------------------------------------------

// metadata.subscription_type, else payload.subscription.type, else
// metadata.message_type, else "unknown".
std::string eventsub_subscription_type(const nlohmann::json& message);
// "eventsub:" and the first 20 lower-case hexadecimal digits of the SHA-1 of the
// message's canonical JSON text.
std::string eventsub_stable_id(const nlohmann::json& message);
// metadata.message_id, else the event's id, else (for a message without an event,
// such as a revocation) the subscription's id, else the stable id.
std::string eventsub_event_id(const nlohmann::json& message);
// metadata.message_timestamp, else the event's started_at, else its created_at, as
// received; nothing when none is given.
std::optional<std::string> event_time_from_message(const nlohmann::json& message);

// ---- raw storage --------------------------------------------------------------------

// Inserts the raw row ("pending") unless (subscription type, event id) is stored;
// 1 when inserted, else 0. Does not commit. A revocation message goes to
// `eventsub_revocations` instead (once per event id), never to the events.
int store_eventsub_message(store::Db& db, const nlohmann::json& message,
                           std::string_view source_name = EVENTSUB_SOURCE_NAME);
// The number inserted; commits unless told not to.
std::int64_t store_eventsub_messages(store::Db& db, const std::vector<nlohmann::json>& messages,
                                     std::string_view source_name = EVENTSUB_SOURCE_NAME,
                                     bool commit = true);

// ---- projection ---------------------------------------------------------------------

// Projection result: {type, status, reason?, stream_id?, chat_id?, snapshot_id?};
// a repeated delivery that is not projected again gives {type, status, event_id,
// projection_status}.
using ProjectionResult = nlohmann::json;

// Projects one message into streams, snapshots or chat; writes without committing.
// `raw_event_stored` says the raw row exists (chat rows then keep a reference to it
// instead of the whole message).
ProjectionResult project_eventsub_message(store::Db& db, const nlohmann::json& message,
                                          std::string_view source_name = EVENTSUB_SOURCE_NAME,
                                          bool raw_event_stored = false);

// The projectors behind project_eventsub_message, one per subscription type.
ProjectionResult project_stream_online(store::Db& db, const nlohmann::json& message,
                                       std::string_view source_name = EVENTSUB_SOURCE_NAME);
ProjectionResult project_stream_offline(store::Db& db, const nlohmann::json& message,
                                        std::string_view source_name = EVENTSUB_SOURCE_NAME);
ProjectionResult project_channel_update(store::Db& db, const nlohmann::json& message,
                                        std::string_view source_name = EVENTSUB_SOURCE_NAME);
ProjectionResult project_channel_chat_message(store::Db& db, const nlohmann::json& message,
                                              std::string_view source_name = EVENTSUB_SOURCE_NAME,
                                              bool raw_event_stored = false);

// Stores (with `store_first`) and projects each message in order, one savepoint
// around all projections; rebuilds all stream sessions when any message is not
// chat; commits. Results in message order. On a failure the projections of the
// call are undone and the raw rows stay: after a busy failure they stay "pending",
// after any other the failing message is marked "error"; both are committed and
// the failure passes on. Without `store_first` a failure passes on untouched.
std::vector<ProjectionResult> apply_eventsub_messages(
    store::Db& db, const std::vector<nlohmann::json>& messages, bool store_first = true,
    std::string_view source_name = EVENTSUB_SOURCE_NAME);

struct StoredEventsOptions {
  std::int64_t limit = 100;
  bool include_legacy = false;  // rows without a status
  bool retry_errors = false;
  bool retry_skipped = false;
};
// Projects stored rows again ("pending", and the others asked for), oldest first,
// one savepoint per row; a failing row is marked "error" and the pass goes on.
// Commits once at the end.
std::vector<ProjectionResult> apply_stored_eventsub_events(store::Db& db,
                                                           const StoredEventsOptions& options = {});

// ---- stream resolution ----------------------------------------------------------------

// The one stream among `stream_ids` that a capture run vouches for at `moment`, else
// nothing (also for an unreadable moment).
std::optional<std::string> unique_capture_candidate_near_timestamp(
    store::Db& db, const std::vector<std::string>& stream_ids, std::optional<std::string_view> moment);

// The stream a chat message of the broadcaster sent at `sent_at` belongs to: the one
// of the broadcaster's ten newest Twitch streams whose span holds the time (an open
// stream for `open_window_hours` after its start), with capture attribution deciding
// between several.
std::optional<std::string> resolve_eventsub_chat_stream_id(store::Db& db,
                                                           std::optional<std::string_view> broadcaster_id,
                                                           std::optional<std::string_view> sent_at,
                                                           double open_window_hours = 18.0);

// ---- link backfill ----------------------------------------------------------------------

// Links applied online, offline and chat events that have no stream to the one stream
// their evidence names. Preview by default; with `apply` the writes run in one
// immediate transaction (committing whatever was pending first). Returns {status,
// inspected, linkable, updated, remaining_unlinked, linkable_by_type,
// skipped_by_reason, sample}.
nlohmann::json backfill_eventsub_stream_links(store::Db& db, std::int64_t limit = 5000, bool apply = false);

// ---- message files ----------------------------------------------------------------------

// A JSON file (UTF-8, byte-order mark allowed) holding a list of messages, an object
// whose `messages` is a list, or one message object; elements that are not objects
// are dropped, any other value gives none. Throws ValueError for text that is not
// JSON and corvane::Error for a file that cannot be read.
std::vector<nlohmann::json> load_eventsub_messages(const std::filesystem::path& path);

}  // namespace corvane::twitch
