#pragma once
// Ranking of a video's candidates: the score blended with how earlier shorts of
// the same kind performed and how often such candidates were rejected, the merge
// of candidates covering one moment, and the few a video keeps.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::shorts {

// One published short measured at least 6 hours after publishing: views per hour
// over at most a week.
struct PublishedShortSample {
  std::string candidate_id;
  std::string source_kind;
  std::string category;
  double rate = 0;
};
std::vector<PublishedShortSample> published_short_samples(store::Db& db);

// An empty source kind or category does not narrow.
nlohmann::json short_outcome_history(store::Db& db, std::string_view source_kind, std::string_view category);
nlohmann::json short_rejection_history(store::Db& db, std::string_view source_kind, std::string_view category);

// Blends each candidate's score with the histories of its source kind and the
// category; the histories and `score_components` go into every evidence record.
void apply_short_outcome_history(store::Db& db, std::vector<nlohmann::json>& candidates,
                                 std::string_view category);

std::vector<nlohmann::json> merge_overlapping_candidates(const std::vector<nlohmann::json>& candidates);

// {rank, observed_count, view_count} of the best-ranked clip the candidate carries.
nlohmann::json candidate_stream_clip_popularity(const nlohmann::json& candidate);

std::vector<nlohmann::json> select_per_video_candidates(const std::vector<nlohmann::json>& candidates,
                                                        int per_video);

}  // namespace corvane::shorts
