#pragma once
// Start-up repairs: rows that earlier builds or interrupted runs left inconsistent,
// fixed each time the schema is applied. Each repair is cheap when it finds nothing
// to do and returns the number of rows it changed; none commits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/store/db.h"

namespace corvane::store {

inline constexpr std::string_view SHORTS_TRANSCRIPT_QUALITY_ITEM = "shorts_transcript_quality";
inline constexpr std::string_view LOCAL_MEDIA_TOOL_SOURCE = "local_media_tool";
inline constexpr std::string_view SHORTS_TRANSCRIPT_QUALITY_RESOLUTION =
    "Per-candidate transcript quality failures are tracked on the candidate or short project and are not a "
    "global missing-data condition.";
inline constexpr std::string_view TRANSCRIPT_QUALITY_FAILURE_PREFIX = "Transcript quality gate failed:";
inline constexpr std::string_view MANUAL_REVIEW_REQUIRED = "manual_review_required";

inline constexpr std::string_view SCOPE_OUTCOME = "outcome";
inline constexpr std::string_view SCOPE_QUARANTINED_DUPLICATE = "quarantined_duplicate_outcome";
inline constexpr std::string_view SCOPE_QUARANTINED_BEFORE_STREAM_END = "quarantined_outcome_before_stream_end";
inline constexpr std::string_view LEARNING_NOTE_ID_PREFIX = "learn";
inline constexpr std::string_view AUTO_BACKFILL_SOURCE_TYPE = "auto_backfill";

// Number of baseline sessions behind an outcome, from its calc_json text: the
// evaluation's sample_count when it is set, else the baseline's; truncated, at
// least 0; 0 for anything unreadable.
std::int64_t outcome_calc_sample_count(std::optional<std::string_view> calc_json);

// A: external items whose publication time is not in the ISO shape get it as UTC
// (ISO 8601 or RFC 2822 text), else null.
std::int64_t normalize_external_item_published_at(Db& db);
// B: the retired global transcript-quality item is resolved.
std::int64_t resolve_legacy_transcript_quality_item(Db& db);
// C: candidates whose transcript failed the quality gate are not retried
// automatically.
std::int64_t block_transcript_quality_retries(Db& db);
// D: a proposal's experiment record gets the response's focus when it has none.
std::int64_t backfill_proposal_experiment_focus(Db& db);

// C and D in two halves, for schema application, which reads ahead on snapshot
// readers: what the repair would change, read only, and those changes made. The
// writes hold for the state the reads saw. D's reads may be cut into rowid ranges
// (both included) and their changes joined in range order.
std::vector<std::int64_t> transcript_quality_retry_rows(Db& db);
std::int64_t block_transcript_quality_retries(Db& db, const std::vector<std::int64_t>& rowids);
// With `ids`, only those proposals are read.
std::vector<std::pair<std::int64_t, std::string>> proposal_experiment_focus_changes(
    Db& db, std::optional<std::pair<std::int64_t, std::int64_t>> rowids = std::nullopt,
    const std::vector<std::string>* ids = nullptr);
std::int64_t backfill_proposal_experiment_focus(Db& db,
                                                const std::vector<std::pair<std::int64_t, std::string>>& changes);
// E: open "high" comment-viewer items become "medium".
std::int64_t lower_comment_viewer_items(Db& db);
// F: of outcomes sharing a proposal and stream, all but the canonical one are
// detached from the proposal and their learning notes quarantined.
std::int64_t quarantine_duplicate_outcomes(Db& db);
// G: learning notes of outcomes recorded before their stream ended (or without a
// readable, past end) are quarantined.
// With `note_ids`, only those notes are looked at.
std::int64_t quarantine_outcomes_before_stream_end(Db& db, const std::vector<std::string>* note_ids = nullptr);
// H: automatic backfill outcomes without a proposal whose stream has no session
// are deleted with their learning notes. Skipped while neither own-channel setting
// is set: then no Twitch-collected stream counts as own, and the channel's real
// outcome history would be lost.
std::int64_t remove_invalid_backfill_outcomes(Db& db);

}  // namespace corvane::store
