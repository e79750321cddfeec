#pragma once
// Stream-boundary collection: at the start and at the end of each own stream the
// channel's boundary data is collected once, under a claim that keeps two
// processes from collecting the same boundary, and saved as a stream-collection
// run. The reconciliation pass decides which stream needs which collection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::live {

// Reasons of a skipped comment-viewer step of an end collection.
inline constexpr const char* VIEWER_NOT_INSTALLED = "The OMBREL comment viewer is not installed.";
inline constexpr const char* VIEWER_NOT_RUNNING = "The OMBREL comment viewer is not running.";

inline constexpr std::string_view STREAM_COLLECTION_SOURCE = "auto_stream_reconciliation";
inline constexpr std::int64_t STREAM_COLLECTION_LEASE_SECONDS = 1800;
inline constexpr std::int64_t ARCHIVE_RETRY_FAST_WINDOW_SECONDS = 7200;
inline constexpr std::int64_t ARCHIVE_RETRY_MEDIUM_WINDOW_SECONDS = 43200;
inline constexpr std::int64_t ARCHIVE_RETRY_MEDIUM_DELAY_SECONDS = 1800;
inline constexpr std::int64_t ARCHIVE_RETRY_SLOW_DELAY_SECONDS = 7200;
inline constexpr std::int64_t RECENT_END_COLLECTION_DEFER_SECONDS = 900;
inline constexpr std::string_view COLLECTION_RUN_ID_PREFIX = "collection";
inline constexpr std::string_view COLLECTOR_ID_PREFIX = "collector";
inline constexpr std::string_view VOD_ARCHIVE_DATA_PREFIX = "twitch_vod_archive:";
inline constexpr std::string_view VOD_ARCHIVE_SOURCE = "twitch_helix_videos";
inline constexpr std::string_view FINAL_END_INVALIDATION_REASON = "collection_precedes_final_stream_end";

// The claim of a collection was lost while it ran; never leaves
// collect_stream_boundary_data.
class StreamCollectionClaimLost : public Error {
 public:
  using Error::Error;
};

// Claim result: acquired, reason ("new_claim", "stale_claim_recovered",
// "claim_changed", "active_claim"), stream_id, boundary, owner_id, claimed_at,
// lease_expires_at. Runs in one immediate transaction. A claim is taken over when its
// lease has run out, or at once when the process it names is gone (owner_id is
// "pid:collector_...@start-ticks").
nlohmann::json claim_stream_collection(store::Db& db, std::string_view stream_id, std::string_view boundary,
                                       std::int64_t lease_seconds = STREAM_COLLECTION_LEASE_SECONDS);
bool renew_stream_collection_claim(store::Db& db, std::string_view stream_id, std::string_view boundary,
                                   std::string_view owner_id,
                                   std::int64_t lease_seconds = STREAM_COLLECTION_LEASE_SECONDS);
bool release_stream_collection_claim(store::Db& db, std::string_view stream_id, std::string_view boundary,
                                     std::string_view owner_id);

struct CollectOptions {
  std::string stream_id;
  std::string phase;  // "start", "end" or "retry"
  std::optional<std::string> ombrel_url;
  std::int64_t first = 100;
  std::int64_t clip_days = 7;
  bool archive_only = false;
};

// Collects one boundary of one stream: a refusal {status, reason, stream_id,
// [phase, boundary]} or the saved run's status with its details, started_at and
// ended_at. Invalid arguments raise ValueError; store errors pass on.
nlohmann::json collect_stream_boundary_data(store::Db& db, platform::HttpTransport& http,
                                            const CollectOptions& options);

// The wait between archive-only retries for an end of that age.
std::int64_t archive_retry_delay_seconds(const store::Instant& ended_at, const store::Instant& current_at,
                                         std::int64_t base_delay_seconds);

// Invalidates the stream's end and retry runs that ended more than the tolerance
// before its final end. Does not commit; returns how many.
std::int64_t invalidate_end_collections_before_final_end(store::Db& db, std::string_view stream_id,
                                                         std::string_view stream_ended_at,
                                                         double tolerance_seconds = 180);

// Restores end and retry runs invalidated by an online event replayed after the
// stream's end. Does not commit; returns how many.
std::int64_t repair_replayed_online_collection_invalidations(
    store::Db& db, const std::optional<std::string>& repaired_at = std::nullopt);

struct ReconcileOptions {
  std::optional<std::string> ombrel_url;
  double lookback_hours = 48;
  std::int64_t retry_after_seconds = 600;
  std::int64_t max_attempts = 6;
  double live_sample_fresh_seconds = 300;
  double end_grace_seconds = 180;
};

// One reconciliation pass over the 32 newest own Twitch streams: status, collected,
// retried, missing_marked, invalidated, invalid_timing, repaired, actions.
nlohmann::json reconcile_stream_collections(store::Db& db, platform::HttpTransport& http,
                                            const ReconcileOptions& options = {});

// Whether a recently ended, captured stream still awaits its end collection.
bool recent_stream_end_collection_pending(store::Db& db,
                                          const std::optional<store::Instant>& current_at = std::nullopt,
                                          double max_wait_seconds = RECENT_END_COLLECTION_DEFER_SECONDS);

}  // namespace corvane::live
