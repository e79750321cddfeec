#pragma once
// Maintenance of stored rows: the test of a running live capture that guards it,
// and the compaction of EventSub chat JSON whose raw event is kept elsewhere.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::store {

inline constexpr double FRESH_CAPTURE_STALE_AFTER_SECONDS = 180;

// True when the newest open capture run has a readable heartbeat at most
// max(1, stale_after_seconds) old (one in the future counts as fresh) and its
// owner process, when it names one, is alive.
bool has_fresh_live_capture(Db& db, double stale_after_seconds = FRESH_CAPTURE_STALE_AFTER_SECONDS);

// Replaces the whole notification kept in an EventSub chat row by the four-key
// reference to its stored raw event. Only rows whose event is stored under the same
// subscription type and id qualify, oldest first, at most `limit`. Without `apply`
// nothing changes; with it each row is rewritten only while it still holds the text
// read, and the work is committed. Refused (corvane::Error) with `apply` while a
// live capture is fresh. Returns {eligible_rows, compacted_rows, bytes_before,
// bytes_after, bytes_saved_estimate, applied}.
nlohmann::json compact_eventsub_chat_raw(Db& db, bool apply = false, std::optional<std::int64_t> limit = std::nullopt);

}  // namespace corvane::store
