#pragma once
// Stream records and the rules that decide which `streams` row a broadcast is.
//
// Rows are keyed by (platform "twitch", Twitch's stream id). Live listings open a
// stream (and make its end-boundary collections stale), archive videos give every
// past own stream a skeleton row keyed by the video's stream id, and an older row
// keyed by the video id is re-keyed or merged into the stream's row. A confirmed end
// (from another source, or recovered from an applied offline event) always beats an
// archive's provisional duration, and fresh live evidence keeps a stream open.
//
// Every operation takes the open connection first and lets store errors pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::twitch {

// A viewer sample or capture heartbeat at most this old keeps a stream open.
inline constexpr double FRESH_LIVE_EVIDENCE_SECONDS = 300;
inline constexpr std::string_view INVALIDATED_LIVE_RESUME_STATUS = "invalidated_live_resume";
inline constexpr std::string_view LIVE_RESUME_INVALIDATION_REASON = "same_stream_observed_live_again";

inline constexpr std::string_view STREAM_ID_PREFIX = "stream";
inline constexpr std::string_view VIDEO_ID_PREFIX = "video";
inline constexpr std::string_view METRIC_ID_PREFIX = "metric";

inline constexpr std::string_view HELIX_STREAMS_SOURCE = "twitch_helix";
inline constexpr std::string_view VIDEOS_SOURCE = "twitch_videos";
inline constexpr std::string_view STREAM_TITLES_SOURCE = "twitch_streams";
inline constexpr std::string_view EVENTSUB_RECOVERED_SOURCE = "twitch_eventsub_recovered";
// The provenance of an end the live monitor inferred from Helix reporting the stream
// offline after its offline event was missed: an event's or archive's end replaces it.
inline constexpr std::string_view INFERRED_END_SOURCE = "twitch_live_monitor_inferred_end";
// The missing-data item (this prefix and the legacy stream id) of an archive's merge
// refused because both rows hold an outcome for one proposal.
inline constexpr std::string_view STREAM_MERGE_CLASH_DATA_PREFIX = "twitch_stream_merge_clash:";

// ---- storing listings ------------------------------------------------------------

// Stores Helix stream records (a JSON array of objects) as open streams, one live
// sample each, and (unless told not to) the hourly "twitch_streams" title items.
// Records without an id are skipped. Returns the number stored; commits once.
std::int64_t store_streams(store::Db& db, const nlohmann::json& streams,
                           std::string_view source_name = HELIX_STREAMS_SOURCE,
                           bool create_external_items = true);

// Stores Helix video records (a JSON array of objects) in `twitch_videos`; archive
// videos of the expected broadcaster (any when absent) with a start and a duration
// also give their stream's skeleton row. Rebuilds all stream sessions, commits and
// returns the number of videos stored.
std::int64_t store_videos(store::Db& db, const nlohmann::json& videos,
                          std::optional<std::string_view> expected_broadcaster_id = std::nullopt);

// ---- boundary rules --------------------------------------------------------------

// The stream's confirmed end: {ended_at, duration_seconds, source_name, status} with
// status "confirmed_end_preserved" (the stored row already ends, by another source
// than "twitch_videos") or "eventsub_end_recovered" (the latest offline event, not
// followed by an online event or a viewer sample more than 30 seconds later); else
// null. `boundary_row` is the stream's stored row before the store (`started_at`,
// `ended_at`, `duration_seconds`, `source_name`) or null.
nlohmann::json confirmed_stream_end_boundary(store::Db& db, std::string_view local_stream_id,
                                             std::string_view twitch_stream_id,
                                             const nlohmann::json& boundary_row);

// True when both times parse and the candidate lies more than max(0, minimum_seconds
// truncated) seconds after the reference; a naive time is read in the other's
// offset. False for missing or unreadable values and for equal times.
bool timestamp_is_after(std::optional<std::string_view> candidate,
                        std::optional<std::string_view> reference, double minimum_seconds = 0);

// Whether the stream's latest viewer sample or the latest heartbeat of its open
// capture runs lies between 120 seconds ahead of `reference_at` (else now) and
// max(60, max_age_seconds) behind it. The live monitor's samples count only while
// its capture of the stream goes on: once every capture run of the stream has
// ended, they are evidence of a capture that is over.
bool stream_has_fresh_live_evidence(store::Db& db, std::string_view local_stream_id,
                                    std::optional<std::string_view> reference_at = std::nullopt,
                                    double max_age_seconds = FRESH_LIVE_EVIDENCE_SECONDS);

// A broadcaster streams one broadcast at a time: the stream seen live ends every
// other open stream of its broadcaster that started before it, each at its last
// live sample (else at this stream's start), marked as inferred
// (INFERRED_END_SOURCE) so that an offline event or the archive still sets the real
// end. Returns the ids of the streams ended. Does not commit.
std::vector<std::string> end_streams_superseded_by(store::Db& db, std::string_view local_stream_id);

// Marks the stream's "end" and "retry" collection runs as invalidated by the stream
// being seen live again at `resumed_at` (else now). Returns the number of runs
// changed; a run already invalidated is left alone. Does not commit.
std::int64_t invalidate_premature_end_collections(store::Db& db, std::string_view local_stream_id,
                                                  std::optional<std::string_view> resumed_at = std::nullopt);

// ---- identities -------------------------------------------------------------------

// Moves every reference to the legacy stream onto the canonical one and deletes the
// legacy row. Runs in a savepoint inside the caller's transaction, so a failure
// (such as colliding outcomes) leaves nothing half moved. Neither commits nor
// rebuilds sessions. Equal ids do nothing.
void merge_stream_records(store::Db& db, std::string_view legacy_stream_id,
                          std::string_view canonical_stream_id);

// Finds rows of one broadcast stored twice (same title, nearly the same start) and,
// with `apply`, merges them, rebuilds all sessions and commits. Returns the actions
// in the order found; without `apply` nothing is written.
nlohmann::json reconcile_stream_identities(store::Db& db, bool apply = false);

// White-space runs (Unicode white space too) become one blank, trimmed, lower-cased.
// A JSON string is read as its text, null as "", other values as their JSON text.
std::string normalized_stream_title(const nlohmann::json& value);
std::string normalized_stream_title(std::string_view text);

// The stream's title and category as observed near its start: {title, category,
// category_id, observed_at, source}, all null unless the record's start and the
// observation time parse, the observation lies -120..900 seconds after the start and
// both the title and the game name are non-blank.
nlohmann::json live_opening_context(const nlohmann::json& stream,
                                    std::optional<std::string_view> observed_at,
                                    std::string_view source_name);

}  // namespace corvane::twitch
