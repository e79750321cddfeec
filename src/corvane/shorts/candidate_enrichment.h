#pragma once
// Background transcript enrichment of short candidates from Twitch clips that
// already exist: one candidate at a time under a file-system claim, the spoken
// text and its alignments stored in the evidence, loudness and scene changes
// measured with ffmpeg, the downloaded media removed afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr double ENRICHMENT_CLAIM_STALE_SECONDS = 7200;
inline constexpr int ENRICHMENT_ARTIFACT_CLEANUP_VERSION = 3;
inline constexpr double ENRICHMENT_BROWSER_TIMEOUT_SECONDS = 600;

// "candidate-<16 hex of SHA-256(candidate id)>-<16 hex of SHA-256(clip id)>".
std::string enrichment_cache_key(std::string_view candidate_id, std::string_view clip_id);

nlohmann::json enrich_candidate_transcripts(store::Db& db, platform::HttpTransport& transport, int limit = 1);
nlohmann::json cleanup_completed_candidate_enrichment(store::Db& db, int limit = 1000);
nlohmann::json cleanup_completed_project_audio(store::Db& db, int limit = 1000);

struct EnrichmentClaim {
  std::filesystem::path folder;
  std::string token;
};
std::optional<EnrichmentClaim> acquire_candidate_enrichment_claim(std::string_view candidate_id);
void release_candidate_enrichment_claim(const std::optional<EnrichmentClaim>& claim);

// {files_removed, bytes_removed, errors}.
nlohmann::json remove_candidate_enrichment_artifacts(std::string_view cache_key, std::string_view candidate_id);

nlohmann::json analyze_candidate_media_signals(store::Db& db, const std::filesystem::path& media_path);
nlohmann::json parse_ffmpeg_media_signals(std::string_view output, double duration_seconds);

// Evidence writers; none commits.
void update_candidate_speech_transcript(store::Db& db, std::string_view candidate_id, const nlohmann::json& transcript);
void update_candidate_media_signals(store::Db& db, std::string_view candidate_id, const nlohmann::json& signals);
void update_candidate_transcription_error(store::Db& db, std::string_view candidate_id, const nlohmann::json& error);
nlohmann::json refresh_candidate_explainable_score(store::Db& db, std::string_view candidate_id);
bool mark_candidate_enrichment_artifacts_cleaned(store::Db& db, std::string_view candidate_id,
                                                 bool terminal_failure = false);

}  // namespace corvane::shorts
