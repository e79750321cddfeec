#pragma once
// One viewer sample of the own live stream from Helix, stored as a stream row and a
// viewer metric of the live monitor's source.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"

namespace corvane::live {

inline constexpr std::string_view LIVE_VIEWER_SAMPLES_DATA_NAME = "twitch_live_viewer_samples";
inline constexpr std::string_view LIVE_VIEWER_SAMPLES_SOURCE = "twitch_helix_streams";

// The live sample: status ("sampled", "no_rows", "offline", "error",
// "missing_credentials", "missing_broadcaster_id"), sampled, stream_id; with a
// returned stream also broadcaster_login, viewer_count, title, category,
// sampled_at and experiment_binding; after a failed request also error.
// Store errors pass on.
nlohmann::json sample_own_live_stream(store::Db& db, platform::HttpTransport& http,
                                      const std::optional<std::string>& broadcaster_id = std::nullopt);

}  // namespace corvane::live
