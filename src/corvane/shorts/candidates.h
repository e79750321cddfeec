#pragma once
// Short candidates: the scan that finds and stores them for each recent archive
// video, the listing for review and the streamer's rejection.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::shorts {

inline constexpr double VOD_REVIEW_CONTEXT_SECONDS = 15.0;
inline constexpr std::array<std::string_view, 7> SHORT_REJECTION_REASONS = {
    "other", "duplicate", "weak_hook", "not_relevant", "safety_rights", "context_missing", "audio_visual_quality"};

// A scan never changes the status of a candidate in one of these.
bool is_kept_candidate_status(std::string_view status);

// Finds, weights, merges, chooses and stores the candidates of the recent
// archive videos; commits once at the end.
nlohmann::json scan_candidates(store::Db& db, int days = 14, int per_video = 5, int video_limit = 20);

nlohmann::json list_candidates(store::Db& db, const std::vector<std::string>& statuses = {"proposed"},
                               int limit = 30, const std::vector<std::string>& exclude_review_statuses = {},
                               std::optional<double> minimum_review_score = std::nullopt);

// Only a "proposed" candidate changes; commits. Throws ShortsError for a reason
// outside SHORT_REJECTION_REASONS.
bool reject_candidate(store::Db& db, std::string_view candidate_id, std::string_view reason = "not_relevant",
                      std::optional<std::string> note = std::nullopt);

// Sets keys of a candidate's evidence in one statement (SQLite's json_set), so a
// write beside it keeps its own keys. A key is a path of names joined by ".".
// Stored text that is not a JSON object becomes {} first; numbers JSON cannot
// hold (NaN, infinities) are stored as null. Does not commit.
void set_candidate_evidence_keys(store::Db& db, std::string_view candidate_id,
                                 const std::vector<std::pair<std::string, nlohmann::json>>& keys,
                                 const std::vector<std::string>& remove = {});

// Steps of a scan.
std::int64_t supersede_expired_candidates(store::Db& db, const store::Instant& cutoff);
std::int64_t defer_active_stream_candidates(store::Db& db);
std::vector<nlohmann::json> recent_own_videos(store::Db& db, const store::Instant& cutoff, int limit);
nlohmann::json inherited_speech_transcript(store::Db& db, std::string_view video_id, std::string_view candidate_id,
                                           const nlohmann::json& candidate, const nlohmann::json& evidence);
std::vector<nlohmann::json> persist_candidates(store::Db& db, std::string_view video_id,
                                               std::vector<nlohmann::json> candidates);

}  // namespace corvane::shorts
