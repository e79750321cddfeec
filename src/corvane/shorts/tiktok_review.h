#pragma once
// The TikTok review: a copy of the rendered video under its own digest, the
// operator's choices checked against TikTok's creator information, the review
// bound to the copy, the account and that information, and the one-time claim
// that consumes it before the upload starts.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/shorts/errors.h"
#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr std::array<std::string_view, 13> TIKTOK_REVIEW_REQUEST_KEYS = {
    "allow_duet",        "allow_stitch",     "allow_comment",         "brand_organic",
    "branded_content",   "privacy_options",  "creator_nickname",      "creator_username",
    "commercial_content", "music_usage_confirmed", "creator_info_checked_at", "explicit_publish_consent",
    "branded_content_policy_confirmed",
};
inline constexpr std::size_t TIKTOK_POST_TEXT_LIMIT = 2200;
inline constexpr std::string_view TIKTOK_REVIEW_FOLDER = ".tiktok-review";

struct ReviewArtifact {
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t size = 0;
};

// Title and description trimmed: no title gives the description; no
// description, or one equal to the title, gives the title; else both, blank line
// between.
std::string tiktok_post_text(const nlohmann::json& job);

// The backend's creator information with the given or the stored connection token.
nlohmann::json tiktok_creator_info(store::Db& db, platform::HttpTransport& transport,
                                   const std::optional<std::string>& connection_token = std::nullopt);
// {open_id, display_name} of the connected account; stores TIKTOK_OPEN_ID (and the
// name when not empty) and commits.
nlohmann::json tiktok_current_account(store::Db& db, platform::HttpTransport& transport,
                                      const std::string& connection_token);
std::string tiktok_creator_info_hash(const nlohmann::json& creator_info);

// The job's review folder: <output folder>/.tiktok-review/<job id>, resolved.
std::filesystem::path tiktok_review_folder(const std::filesystem::path& output_path, std::string_view job_id);
ReviewArtifact create_tiktok_review_artifact(const std::filesystem::path& rendered_path, std::string_view job_id);
nlohmann::json clear_tiktok_review_request(const nlohmann::json& request);

nlohmann::json reset_tiktok_review(store::Db& db, std::string_view job_id, const std::optional<std::string>& error);
nlohmann::json prepare_tiktok_review_preview(store::Db& db, std::string_view job_id);
ReviewArtifact validate_tiktok_preview(const nlohmann::json& job, const std::optional<std::string>& preview_id);
std::filesystem::path validate_tiktok_review_request(store::Db& db, const nlohmann::json& job, bool require_unconsumed);

struct ClaimedTikTokJob {
  nlohmann::json job;
  std::filesystem::path artifact;
};
ClaimedTikTokJob claim_tiktok_publish_job(store::Db& db, std::string_view job_id);

struct TikTokConfirmation {
  std::optional<std::string> preview_id;
  std::string post_text;
  std::string privacy_level;
  bool allow_comment = false;
  bool allow_duet = false;
  bool allow_stitch = false;
  bool commercial_content = false;
  bool brand_organic = false;
  bool branded_content = false;
  bool music_usage_confirmed = false;
  bool branded_content_policy_confirmed = false;
};
nlohmann::json confirm_tiktok_publish(store::Db& db, platform::HttpTransport& transport, std::string_view job_id,
                                      const TikTokConfirmation& choices);

}  // namespace corvane::shorts
