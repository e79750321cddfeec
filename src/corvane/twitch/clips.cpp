/*
 * Creates Twitch clips from a VOD time range and fetches download entries for existing clips
 * through Helix. Both operations check the saved clip scope first, then obtain credentials and the
 * broadcaster and editor ids, and only then send the request. Failed scope checks, missing ids and
 * failed requests are recorded as missing-data items in the store before an exception leaves. A
 * later success resolves the items for that operation, so the store shows what still blocks it.
 */
#include "corvane/twitch/clips.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/settings.h"
#include "corvane/twitch/helix_client.h"
#include "corvane/twitch/oauth.h"
#include "corvane/twitch/reply_text.h"

namespace corvane::twitch {

namespace {

// These names identify the stored missing-data items. Raising and resolving must use the same name
// and source, or an item would stay open after the problem is gone.
constexpr std::string_view VOD_CLIP_CREATION = "twitch_vod_clip_creation";
constexpr std::string_view VOD_CLIP = "twitch_vod_clip";
constexpr std::string_view CLIP_DOWNLOAD = "twitch_clip_download";
constexpr std::string_view CLIP_SCOPE = "twitch_clip_management_scope";

// Does not commit. Callers that throw afterwards commit first, so that the record outlives the
// failure.
void raise_missing(store::Db& db, std::string_view name, std::string_view source, std::string_view why,
                   std::string_view failure, std::string_view workaround) {
  store::MissingOptions options;
  options.priority = "high";
  options.possible_workaround = std::string(workaround);
  store::upsert_missing(db, name, why, source, failure, options);
}

// round(value, 1) written with its decimal ("30.0"); printf rounds the exact binary
// value, ties to even.
std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Runs the Helix call; any failure raises `data_name` with its text and goes on.
template <typename Call>
nlohmann::json request_or_missing(store::Db& db, std::string_view data_name, std::string_view why,
                                  std::string_view workaround, Call call) {
  try {
    return call();
  } catch (const std::exception& e) {
    // The exception text becomes the recorded failure reason. The commit comes before the rethrow
    // so that a rollback further up can't discard the record, and the bare throw keeps the
    // original exception type for the caller.
    raise_missing(db, data_name, HELIX_SOURCE, why, e.what(), workaround);
    db.commit();
    throw;
  }
}

}  // namespace

namespace detail {
// Whitespace is collapsed before the cut, so runs of blanks don't use up the 100 code points. An
// empty result gets a fixed title.
std::string clip_title(std::string_view title) {
  const std::string collapsed = platform::collapse_whitespace(title);
  std::string cut(platform::truncate_code_points(collapsed, 100));
  return cut.empty() ? "Selected short" : cut;
}
}  // namespace detail

bool has_clip_management_scope(store::Db& db) {
  // The scopes are stored as JSON text. A value that is not an array counts as no scope, and
  // either of the two names below is sufficient.
  const nlohmann::json scopes = store::json_loads(store::get_setting(db, TWITCH_SCOPES), nlohmann::json::array());
  if (!scopes.is_array()) return false;
  return std::any_of(scopes.begin(), scopes.end(), [](const nlohmann::json& scope) {
    return scope == "channel:manage:clips" || scope == "editor:manage:clips";
  });
}

// Called before any HTTP work, so a token without the scope fails with a recorded reason instead
// of a rejected request.
void require_clip_management_scope(store::Db& db) {
  if (has_clip_management_scope(db)) return;
  raise_missing(db, CLIP_SCOPE, OAUTH_SOURCE,
                "Create and download selected short-form clips from the broadcaster's Twitch VODs.",
                "The saved Twitch user token does not include channel:manage:clips or editor:manage:clips.",
                "Re-run Twitch device authorization with user:read:chat, moderator:read:chatters, "
                "moderator:read:followers, and channel:manage:clips.");
  db.commit();
  throw TwitchError(std::string(CLIP_SCOPE_MISSING));
}

nlohmann::json create_clip_from_vod(store::Db& db, platform::HttpTransport& http, const ClipFromVodRequest& clip) {
  require_clip_management_scope(db);
  auto credentials = ensure_credentials_or_missing(db, http);
  auto broadcaster = own_broadcaster_id(db, clip.broadcaster_id);
  // An empty editor id is treated like an absent one, and the broadcaster then acts as the editor.
  std::optional<std::string> editor =
      clip.editor_id && !clip.editor_id->empty() ? clip.editor_id : broadcaster;
  if (!credentials) throw TwitchError("Twitch credentials are unavailable for VOD clip creation.");
  if (!broadcaster || !editor) {
    missing_broadcaster_id(db, VOD_CLIP);
    throw TwitchError("Twitch broadcaster/editor id is missing for VOD clip creation.");
  }

  // NaN reads as the longest clip, as min(60, NaN) would give.
  const double duration = std::isnan(clip.duration) ? 60.0 : std::clamp(clip.duration, 5.0, 60.0);
  // This check must come before the cast below, because converting NaN or infinity to an integer
  // is undefined in C++.
  if (!std::isfinite(clip.vod_offset)) throw ValueError("vod_offset must be a finite number of seconds.");
  // The offset marks the end of the clip, so it is raised to at least the duration; a smaller one
  // would put the start before the VOD. With a duration of 30, an offset of 12.2 becomes 30 and
  // 95.2 becomes 96.
  const auto vod_offset = static_cast<std::int64_t>(std::ceil(std::max(clip.vod_offset, duration)));
  const HelixParams params = {{"editor_id", *editor},
                              {"broadcaster_id", *broadcaster},
                              {"vod_id", clip.vod_id},
                              {"vod_offset", vod_offset},
                              {"duration", one_decimal(duration)},
                              {"title", detail::clip_title(clip.title)}};
  const TwitchClient client = authorized_twitch_client(db, http, *credentials);
  nlohmann::json reply = request_or_missing(
      db, VOD_CLIP_CREATION, "Materialize an operator-selected VOD time range as an official Twitch clip.",
      "Verify VOD availability, clips setting, OAuth scope, and retry.",
      [&] { return client.request("videos/clips", params, "POST"); });

  // Points into reply instead of copying, so reply must stay alive and unchanged until the first
  // entry has been copied into created.
  const nlohmann::json* data = reply.is_object() && reply.contains("data") ? &reply["data"] : nullptr;
  if (!data || !data->is_array() || data->empty() || !(*data)[0].is_object() ||
      detail::member_text((*data)[0], "id").empty()) {
    throw TwitchError("Twitch Create Clip From VOD returned no clip id.");
  }
  nlohmann::json created = (*data)[0];
  // Reached only once a clip id is confirmed, which also shows that the scope and broadcaster id
  // were accepted. The three items are resolved under one commit.
  store::resolve_missing(db, CLIP_SCOPE, OAUTH_SOURCE);
  store::resolve_missing(db, VOD_CLIP_CREATION, HELIX_SOURCE);
  store::resolve_missing(db, VOD_CLIP, HELIX_SOURCE);
  db.commit();
  return created;
}

// Returns the download entries Twitch supplies for the requested clips, which can be fewer than
// were asked for. It fails only if no usable entry remains.
nlohmann::json get_clip_downloads(store::Db& db, platform::HttpTransport& http,
                                  const std::vector<std::string>& clip_ids,
                                  const std::optional<std::string>& broadcaster_id,
                                  const std::optional<std::string>& editor_id) {
  require_clip_management_scope(db);
  auto credentials = ensure_credentials_or_missing(db, http);
  auto broadcaster = own_broadcaster_id(db, broadcaster_id);
  std::optional<std::string> editor = editor_id && !editor_id->empty() ? editor_id : broadcaster;

  nlohmann::json ids = nlohmann::json::array();
  std::set<std::string> seen;
  for (const auto& raw : clip_ids) {
    std::string id(platform::strip(raw));
    // Ids are stripped before the duplicate test, and the first occurrence sets the order: " a ",
    // "a", "" and "b" become "a" and "b".
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(id);
    // The limit counts distinct, non-empty ids, so duplicates don't use up places. Ids beyond it
    // are not requested.
    if (ids.size() == MAX_CLIP_DOWNLOAD_IDS) break;
  }

  if (!credentials) throw TwitchError("Twitch credentials are unavailable for clip download.");
  if (!broadcaster || !editor) {
    missing_broadcaster_id(db, CLIP_DOWNLOAD);
    throw TwitchError("Twitch broadcaster/editor id is missing for clip download.");
  }
  if (ids.empty()) throw TwitchError("At least one Twitch clip id is required for download.");

  const HelixParams params = {{"editor_id", *editor}, {"broadcaster_id", *broadcaster}, {"clip_id", ids}};
  const TwitchClient client = authorized_twitch_client(db, http, *credentials);
  nlohmann::json reply = request_or_missing(
      db, CLIP_DOWNLOAD, "Download selected official Twitch clip media for captioning and vertical rendering.",
      "Verify clip availability and channel:manage:clips, then retry.",
      [&] { return client.request("clips/downloads", params); });

  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) {
    throw TwitchError("Twitch Get Clips Download returned an invalid payload.");
  }
  nlohmann::json downloads = nlohmann::json::array();
  for (const auto& item : reply["data"]) {
    // Entries without a clip id are dropped because the caller could not match them to a requested
    // clip.
    if (item.is_object() && !detail::member_text(item, "clip_id").empty()) downloads.push_back(item);
  }
  // Thrown before the resolve below, so an earlier download problem stays open when nothing can be
  // downloaded.
  if (downloads.empty()) throw TwitchError(std::string(NO_DOWNLOADABLE_CLIPS));
  store::resolve_missing(db, CLIP_DOWNLOAD, HELIX_SOURCE);
  db.commit();
  return downloads;
}

}  // namespace corvane::twitch
