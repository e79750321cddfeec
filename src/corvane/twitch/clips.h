#pragma once
// Official Twitch clips for the shorts pipeline: a clip made from a range of an
// archive video, and the download links of clips. Both need the clip-management
// scope in the saved token and report their failures as missing-data items.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"
#include "corvane/twitch/errors.h"

namespace corvane::twitch {

// The shorts pipeline treats a download query failing with this phrase as a clip
// Twitch is still processing.
inline constexpr std::string_view NO_DOWNLOADABLE_CLIPS = "Twitch Get Clips Download returned no downloadable clips.";
inline constexpr std::string_view NO_DOWNLOADABLE_CLIPS_PHRASE = "returned no downloadable clips";
inline constexpr std::string_view CLIP_SCOPE_MISSING =
    "Twitch clip management scope is missing; re-authorize with channel:manage:clips.";
inline constexpr std::size_t MAX_CLIP_DOWNLOAD_IDS = 10;

// True when TWITCH_SCOPES (a JSON list; absent or malformed reads as empty) holds
// "channel:manage:clips" or "editor:manage:clips".
bool has_clip_management_scope(store::Db& db);

// Without the scope: raises "twitch_clip_management_scope", commits and throws
// TwitchError CLIP_SCOPE_MISSING.
void require_clip_management_scope(store::Db& db);

struct ClipFromVodRequest {
  std::string vod_id;
  double vod_offset = 0;  // seconds into the video where the clip ends
  double duration = 30;   // seconds, kept within 5 to 60
  std::string title;
  std::optional<std::string> broadcaster_id;  // default: the own channel
  std::optional<std::string> editor_id;       // default: the broadcaster
};

// Creates the clip and returns the first item of Twitch's `data` (with a non-empty
// `id`, and `edit_url`).
nlohmann::json create_clip_from_vod(store::Db& db, platform::HttpTransport& http, const ClipFromVodRequest& clip);

// The download items (`clip_id`, `portrait_download_url`, `landscape_download_url`)
// of at most the first 10 distinct non-blank ids, in Twitch's order.
nlohmann::json get_clip_downloads(store::Db& db, platform::HttpTransport& http,
                                  const std::vector<std::string>& clip_ids,
                                  const std::optional<std::string>& broadcaster_id = std::nullopt,
                                  const std::optional<std::string>& editor_id = std::nullopt);

namespace detail {
// The title as sent: white space collapsed, at most 100 characters, "Selected
// short" when empty.
std::string clip_title(std::string_view title);
}  // namespace detail

}  // namespace corvane::twitch
