#include "corvane/live/live_sample.h"

#include <exception>
#include <vector>

#include "corvane/live/capture_lease.h"
#include "corvane/live/experiment_hooks.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/errors.h"
#include "corvane/twitch/helix_client.h"
#include "corvane/twitch/streams.h"

namespace corvane::live {
namespace {

using nlohmann::json;

json sample(std::string_view status) { return {{"status", status}, {"sampled", 0}, {"stream_id", nullptr}}; }

const json& member(const json& record, const char* key) {
  static const json absent;
  if (!record.is_object()) return absent;
  const auto found = record.find(key);
  return found == record.end() ? absent : *found;
}

}  // namespace

json sample_own_live_stream(store::Db& db, platform::HttpTransport& http,
                            const std::optional<std::string>& broadcaster_id) {
  const std::optional<twitch::TwitchCredentials> credentials = twitch::ensure_credentials_or_missing(db, http);
  if (!credentials) return sample("missing_credentials");
  const std::optional<std::string> own_id =
      twitch::own_broadcaster_id(db, broadcaster_id ? std::optional<std::string_view>(*broadcaster_id) : std::nullopt);
  if (!own_id) {
    twitch::missing_broadcaster_id(db, LIVE_VIEWER_SAMPLES_DATA_NAME);
    return sample("missing_broadcaster_id");
  }

  json streams;
  try {
    const json reply = twitch::authorized_twitch_client(db, http, *credentials).request("streams", {{"user_id", *own_id}, {"first", 1}});
    streams = member(reply, "data");
    if (!streams.is_array()) throw twitch::TwitchError("Twitch Get Streams returned an invalid payload.");
  } catch (const std::exception& error) {
    db.rollback();
    store::MissingOptions options;
    options.possible_workaround =
        "Retry live monitor, validate Twitch auth, or import Creator Dashboard stream summary after the stream.";
    options.priority = "high";
    store::upsert_missing(db, LIVE_VIEWER_SAMPLES_DATA_NAME,
                          "Automatic outcome evaluation needs real live viewer samples while the stream is running.",
                          LIVE_VIEWER_SAMPLES_SOURCE, error.what(), options);
    json failed = sample("error");
    failed["error"] = error.what();
    return failed;
  }
  if (streams.empty()) return sample("offline");

  const std::int64_t stored = twitch::store_streams(db, streams, LIVE_MONITOR_SOURCE, false);
  const json& first = streams.at(0);
  json local_id = nullptr;
  const json& twitch_id = member(first, "id");
  if (twitch_id.is_string() || twitch_id.is_number()) {
    const std::string id_text = twitch_id.is_string() ? twitch_id.get<std::string>() : twitch_id.dump();
    const store::Value found =
        db.query_value("SELECT id FROM streams WHERE platform = 'twitch' AND platform_stream_id = ?", {id_text});
    if (found.is_text()) {
      local_id = found.as_text();
      // The own channel live in this stream: an earlier one still open has ended.
      std::vector<std::string> rebuilt = twitch::end_streams_superseded_by(db, found.as_text());
      rebuilt.push_back(found.as_text());
      store::sync_stream_sessions(db, rebuilt);
      db.commit();
    }
  }
  store::resolve_missing(db, LIVE_VIEWER_SAMPLES_DATA_NAME, LIVE_VIEWER_SAMPLES_SOURCE,
                         "Live viewer samples were captured from Twitch Helix.");
  json binding = nullptr;
  if (local_id.is_string()) {
    const auto& bind = experiment_hooks().bind_single_active_experiment_to_stream;
    if (bind) binding = bind(db, local_id.get<std::string>());
  }
  return {{"status", stored > 0 ? "sampled" : "no_rows"},
          {"sampled", stored},
          {"stream_id", local_id},
          {"broadcaster_login", member(first, "user_login")},
          {"viewer_count", member(first, "viewer_count")},
          {"title", member(first, "title")},
          {"category", member(first, "game_name")},
          {"sampled_at", store::now_iso()},
          {"experiment_binding", binding}};
}

}  // namespace corvane::live
