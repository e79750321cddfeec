#pragma once
// Rows the candidate scan reads and writes: archive videos, clips, candidates and
// published shorts with their metrics, in the forms their writers use.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::test {

// An ended stream `id` with its archive video `video_id` (created at the stream's start).
void insert_archive(store::Db& db, const std::string& stream_id, const std::string& video_id,
                    const std::string& started_at, std::int64_t duration_seconds,
                    const std::string& category = "Just Chatting", bool ended = true);

struct ClipRow {
  std::string id;  // local id; the Twitch id is "tw-" + id
  std::string video_id;
  std::optional<std::int64_t> view_count;
  std::optional<std::int64_t> vod_offset = 100;
  std::optional<double> duration = 30.0;
  std::string title = "Clip title";
  std::string created_at = "2024-05-01T21:00:00Z";
};
void insert_clip(store::Db& db, const ClipRow& row);

struct CandidateRow {
  std::string id;
  std::string video_id;
  std::optional<std::string> stream_id;
  std::string source_kind = "viewer_clip";
  std::optional<std::string> source_clip_id;
  double start = 0;
  double end = 30;
  std::optional<double> score = 0.7;
  std::string status = "proposed";
  std::optional<std::string> rejection_reason;
  nlohmann::json evidence = nlohmann::json::object();
  std::string title = "Stored title";
  std::string updated_at = "2024-05-02T00:00:00+00:00";
  std::string created_at = "2024-05-02T00:00:00+00:00";
};
void insert_candidate(store::Db& db, const CandidateRow& row);

// A project of the candidate with one published job and one metrics snapshot.
void insert_published_short(store::Db& db, const std::string& candidate_id, const std::string& published_at,
                            const std::string& captured_at, std::optional<std::int64_t> views);

nlohmann::json candidate_evidence(store::Db& db, const std::string& candidate_id);

}  // namespace corvane::test
