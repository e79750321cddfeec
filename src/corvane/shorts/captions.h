#pragma once
// Publish metadata of a short (title, caption, hashtags): written by the Claude
// tool from the actual transcript when it is there and answers, else by fixed
// rules from the candidate.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr std::size_t CAPTION_TITLE_MAX = 100;
inline constexpr std::size_t CAPTION_TEXT_MAX = 2200;
inline constexpr std::size_t CAPTION_HASHTAGS_MAX = 8;
inline constexpr const char* FALLBACK_SHORT_TITLE = "配信切り抜き";

// `detail` is the project detail record (candidate_title, candidate_reason,
// source_kind, stream_category). Never fails.
nlohmann::json caption_metadata(store::Db& db, const nlohmann::json& detail, const nlohmann::json& transcript);
std::string default_publish_caption(const nlohmann::json& detail);
std::vector<std::string> default_hashtags(std::string_view category);
std::string normalize_hashtag(std::string_view value);
// The prompt given to the tool on standard input.
std::string caption_prompt(const nlohmann::json& detail, std::string_view transcript_text);

void update_project_metadata(store::Db& db, std::string_view project_id, const nlohmann::json& metadata,
                             const nlohmann::json& transcript, const std::string& subtitle_path);

}  // namespace corvane::shorts
