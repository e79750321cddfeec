#pragma once
// Candidate intervals of one archive video from its viewer clips and from
// ten-second peaks of the chat linked to its stream.
//
// A video record (as `recent_own_videos` gives it) carries `video_id`,
// `local_stream_id`, `title`, `url`, `created_at`, `duration_seconds`,
// `view_count`, `stream_started_at`, `stream_ended_at`, `stream_category` and
// `chat_coverage_status`. A candidate is a map with `stream_id`, `source_kind`,
// `source_clip_id`, `start_offset_seconds`, `end_offset_seconds`, `score`,
// `confidence`, `title`, `reason`, `transcript_preview`, `data_quality` and
// `evidence`.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr double DEFAULT_CLIP_SECONDS = 45.0;
inline constexpr double MIN_CLIP_SECONDS = 5.0;
inline constexpr double MAX_CLIP_SECONDS = 60.0;
inline constexpr double CHAT_PEAK_REACTION_LOOKBACK_SECONDS = 25.0;
inline constexpr double CHAT_PEAK_REFERENCE_RAW_SCORE = 4.0;
inline constexpr int TOP_STREAM_CLIP_GUARANTEE = 2;

std::vector<nlohmann::json> clip_signal_candidates(store::Db& db, const nlohmann::json& video);
std::vector<nlohmann::json> chat_peak_candidates(store::Db& db, const nlohmann::json& video);

struct ChatPeakScore {
  double raw_score = 0;
  double normalized_score = 0;
  double score = 0;
};
ChatPeakScore chat_peak_signal_score(std::int64_t message_count, std::int64_t unique_chatters,
                                     std::int64_t reaction_count, double bucket_median);

// Median of the values; 0 for none.
double median_of(std::vector<double> values);

}  // namespace corvane::shorts
