#pragma once
// Short projects: a selected candidate on its way to a rendered vertical video.
// Selection (which creates the project and its publish jobs), the streamer's
// edits before publishing, the detail every reader gets, and the production run
// (clip, media, transcript, captions, subtitles, render).
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"

namespace corvane::shorts {

inline constexpr std::array<std::string_view, 3> FINAL_PROJECT_STATUSES = {"rendered", "published",
                                                                           "partially_published"};
// A preparation is running in one of these.
inline constexpr std::array<std::string_view, 4> BUSY_PROJECT_STATUSES = {"preparing", "downloaded",
                                                                          "transcribing", "rendering"};
inline constexpr std::array<std::string_view, 3> SHORT_LAYOUT_MODES = {"fit_blur", "fill_crop", "top_focus"};
inline constexpr std::array<std::string_view, 3> EDITABLE_PUBLISH_JOB_STATUSES = {"failed", "blocked",
                                                                                  "ready_for_review"};
inline constexpr std::array<std::string_view, 2> SHORT_PUBLISH_PLATFORMS = {"youtube", "tiktok"};

inline constexpr const char* SHORTS_ROOT = "data/shorts";
inline constexpr const char* SHORTS_OUTPUT_ROOT = "output/shorts";

inline constexpr std::size_t PUBLISH_TITLE_MAX_CHARACTERS = 100;
inline constexpr std::size_t PUBLISH_DESCRIPTION_MAX_CHARACTERS = 2200;
inline constexpr std::size_t PUBLISH_HASHTAGS_MAX = 8;
inline constexpr std::size_t SUBTITLE_OVERRIDE_MAX_CHARACTERS = 4000;
inline constexpr int TWITCH_CLIP_READY_ATTEMPTS = 15;
inline constexpr double TWITCH_CLIP_READY_INTERVAL_SECONDS = 2.0;

inline constexpr std::string_view MSG_CLIP_STILL_PROCESSING =
    "The selected Twitch clip is still processing; retry after Twitch finishes it.";

bool is_final_project_status(std::string_view status);
bool is_busy_project_status(std::string_view status);

// Every project column but the media address and the two JSON texts, with the
// decoded `hashtags` and `raw`, the candidate's, archive video's and stream's
// fields and `publish_jobs` (rows as stored, by platform). ShortsError "Short
// project not found: <id>".
nlohmann::json project_detail(store::Db& db, std::string_view project_id);

struct SelectionOptions {
  std::vector<std::string> platforms = {"youtube", "tiktok"};
  // Platform -> privacy; a platform without an entry takes its setting.
  std::map<std::string, std::string> privacy;
  bool auto_publish = true;
};

// Creates the project (once) and one publish job per platform; commits once.
// The detail with `selected_platforms` and `conversation_card_adoptions`.
nlohmann::json select_candidate(store::Db& db, std::string_view candidate_id, const SelectionOptions& options = {});

nlohmann::json update_short_project_editor(store::Db& db, std::string_view project_id, const nlohmann::json& start,
                                           const nlohmann::json& end, std::string_view layout_mode,
                                           std::optional<std::string> subtitle_text);

// `hashtags` is a text (split at commas, "、" and white space) or a list.
nlohmann::json update_project_publish_metadata(store::Db& db, std::string_view project_id, std::string_view title,
                                               std::string_view description, const nlohmann::json& hashtags,
                                               std::string_view provider = "operator");
nlohmann::json reset_project_publish_metadata(store::Db& db, std::string_view project_id);

// The publish hashtags of a text or a list: white space removed, "#" added,
// "#" alone and repeats dropped, at most 8.
std::vector<std::string> publish_hashtags(const nlohmann::json& hashtags);

void set_project_status(store::Db& db, std::string_view project_id, std::string_view status,
                        const std::optional<std::string>& error);
nlohmann::json queue_project_retry(store::Db& db, std::string_view project_id);

// Production. Never throws for a production failure: the project ends "blocked"
// or "failed" with the error's text and the detail is returned.
nlohmann::json prepare_project(store::Db& db, platform::HttpTransport& transport, std::string_view project_id);
nlohmann::json process_selected_projects(store::Db& db, platform::HttpTransport& transport, int limit = 1);
nlohmann::json retry_project(store::Db& db, platform::HttpTransport& transport, std::string_view project_id);

nlohmann::json ensure_project_clip(store::Db& db, platform::HttpTransport& transport, std::string_view project_id);
nlohmann::json ensure_project_media(store::Db& db, platform::HttpTransport& transport, std::string_view project_id);
nlohmann::json wait_for_twitch_clip_download(store::Db& db, platform::HttpTransport& transport,
                                             std::string_view clip_id, int attempts = TWITCH_CLIP_READY_ATTEMPTS,
                                             double interval_seconds = TWITCH_CLIP_READY_INTERVAL_SECONDS);

}  // namespace corvane::shorts
