// Reading the comment viewer's recent chat and storing it as chat messages.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/platform/outside_text.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/ombrel.h"
#include "corvane/signals/ombrel_detail.h"
#include "corvane/store/fetch_runs.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/oauth.h"
#include "corvane/store/values.h"

namespace corvane::signals {

using nlohmann::json;

namespace {

// The two texts below are thrown inside fetch_recent and end up as the reason in both the
// missing-data entry and the fetch run.
constexpr std::string_view UNRECOGNIZED_MESSAGE = "OMBREL recent endpoint returned an unrecognized response schema.";
constexpr std::string_view NONE_MATCHED_MESSAGE =
    "OMBREL recent response contained messages, but none matched the configured channel.";
constexpr std::string_view HEALTH_FAILED_MESSAGE = "OMBREL health check failed.";

constexpr std::string_view RECENT_WHY = "Own chat logs are required for chat momentum, topic reaction, and proposal outcome analysis.";
constexpr std::string_view RECENT_WORKAROUND = "Start the OMBREL comment viewer, use Twitch EventSub capture, or import chat logs.";
constexpr std::string_view RECENT_RESOLVED = "OMBREL comment viewer is reachable; recent chat response was collected.";
constexpr std::string_view IDENTITY_WHY = "OMBREL recent chat must be limited to the authenticated Twitch channel.";
constexpr std::string_view IDENTITY_REASON =
    "Authenticated Twitch channel login is unavailable; OMBREL messages cannot be safely isolated.";
constexpr std::string_view IDENTITY_WORKAROUND = "Run Twitch auth validation, then retry OMBREL recent chat collection.";
constexpr std::string_view IDENTITY_RESOLVED =
    "A service-validated OMBREL response was safely filtered to the authenticated Twitch channel.";

// Derives from Error so that one catch in fetch_recent handles a bad answer in the same way as a
// failed request from get_json.
class RecentFailure : public Error {
 public:
  using Error::Error;
};

using detail::first_set;
using detail::folded;
using detail::text_of;

// Prefers the probe's error text and falls back to its status word. An empty error is not truthy,
// so an unreachable viewer without a message yields "unreachable".
std::string probe_failure_reason(const json& probe) {
  for (const char* key : {"error", "status"}) {
    if (probe.contains(key) && store::json_truthy(probe[key])) return platform::outside_error_text(text_of(probe[key]));
  }
  return std::string(HEALTH_FAILED_MESSAGE);
}

// Writes the same reason to both places: the missing-data entry that tells the user what to do,
// and the fetch run, which is closed with zero rows. The caller must already have started the run.
void record_recent_failure(store::Db& db, const std::string& run_id, const std::string& reason) {
  store::MissingOptions options;
  options.possible_workaround = std::string(RECENT_WORKAROUND);
  options.priority = "medium";
  store::upsert_missing(db, RECENT_CHAT_DATA_NAME, RECENT_WHY, OMBREL_SOURCE, reason, options);
  store::finish_fetch_run(db, run_id, "error", 0, reason);
}

// The TWITCH_LOGIN setting wins. A setting that is absent or blank after trimming falls through to
// the newest Twitch snapshot that has a login.
std::optional<std::string> own_twitch_login(store::Db& db) {
  if (auto login = store::get_setting(db, twitch::TWITCH_LOGIN)) {
    const std::string trimmed(platform::strip(*login));
    if (!trimmed.empty()) return trimmed;
  }
  const store::Value value = db.query_value(
      "SELECT broadcaster_login FROM channel_snapshots WHERE platform = 'twitch' AND broadcaster_login IS NOT NULL "
      "AND trim(broadcaster_login) <> '' ORDER BY captured_at DESC LIMIT 1");
  // The query may find no row, in which case the value is not text and there is no login.
  if (!value.is_text()) return std::nullopt;
  const std::string trimmed(platform::strip(value.as_text()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

namespace detail {

json get_json(platform::HttpTransport& http, std::string_view url, double timeout_seconds) {
  platform::HttpRequest request;
  request.url = std::string(url);
  request.timeout_seconds = timeout_seconds;
  const platform::HttpResponse response = http.send(request);
  if (!response.ok()) throw Error(platform::outside_error_text(fmt::format("HTTP Error {}: ", response.status), response.reason));
  // Checked before parsing so that a wrongly encoded body gets its own message instead of being
  // reported as bad JSON.
  if (!platform::is_valid_utf8(response.body)) throw Error("The response body is not valid UTF-8.");
  auto value = store::try_json_loads(response.body);
  if (!value) throw Error("The response body is not valid JSON.");
  return std::move(*value);
}

}  // namespace detail

// Accepts three shapes: a bare list, an object holding a list under a known key, or a single
// message object. `recognized` separates an empty but valid answer, which is a success with no
// messages, from a shape that fetch_recent must report as a failure.
RecentPayload parse_recent_payload(const json& answer) {
  RecentPayload payload;
  auto take_objects = [&payload](const json& list) {
    for (const auto& element : list) {
      // Elements that are not objects are dropped, so later code can look up keys in every
      // message.
      if (element.is_object()) payload.messages.push_back(element);
    }
  };
  if (answer.is_array()) {
    payload.recognized = true;
    take_objects(answer);
    return payload;
  }
  if (!answer.is_object()) return payload;
  // The first key present decides, whatever it holds. With {"messages": null, "items": [...]} the
  // loop stops at "messages" and the answer stays unrecognised.
  for (const char* key : {"messages", "recent", "items", "data"}) {
    const auto it = answer.find(key);
    if (it == answer.end()) continue;
    if (it->is_array()) {
      payload.recognized = true;
      take_objects(*it);
    }
    return payload;
  }
  // Reached only when none of the list keys is present, so an object with both "type" and "data"
  // is judged by "data".
  if (answer.value("type", json()) == json("message")) {
    payload.recognized = true;
    payload.messages.push_back(answer);
  }
  return payload;
}

// Drops the `recognized` flag, so an empty result here does not tell an empty chat from an unknown
// shape.
json normalize_messages(const json& answer) { return parse_recent_payload(answer).messages; }

json filter_recent_messages(const json& messages, std::optional<std::string_view> platform,
                            std::optional<std::string_view> channel_id) {
  // An absent filter stays nullopt and is skipped below, whereas an empty text is a real filter
  // that matches only messages without a value.
  const std::optional<std::string> want_platform =
      platform ? std::optional<std::string>(folded(*platform)) : std::nullopt;
  const std::optional<std::string> want_channel =
      channel_id ? std::optional<std::string>(folded(*channel_id)) : std::nullopt;
  json kept = json::array();
  for (const auto& message : messages) {
    const json* own_platform = first_set(message, {"platform"});
    // The first of these keys with a truthy value is used, so an empty "channelId" gives way to
    // "channel_id" and then to "channel".
    const json* own_channel = first_set(message, {"channelId", "channel_id", "channel"});
    // A message without a platform compares as "", so it fails a filter for "twitch" instead of
    // slipping through.
    const std::string message_platform = own_platform != nullptr ? folded(text_of(*own_platform)) : "";
    const std::string message_channel = own_channel != nullptr ? folded(text_of(*own_channel)) : "";
    if (want_platform && *want_platform != message_platform) continue;
    if (want_channel && *want_channel != message_channel) continue;
    kept.push_back(message);
  }
  return kept;
}

std::int64_t fetch_recent(store::Db& db, platform::HttpTransport& http, const FetchRecentOptions& options) {
  const std::string url = options.url.value_or(default_recent_url());
  // The run starts before the probe so that a viewer that is not running still leaves a recorded
  // attempt.
  const std::string run_id = store::start_fetch_run(db, OMBREL_SOURCE);

  // The probe confirms which service is answering before any of its chat is read.
  const json probe = probe_viewer(http, url, PROBE_TIMEOUT_SECONDS);
  if (!probe.value("available", false)) {
    record_recent_failure(db, run_id, probe_failure_reason(probe));
    return -1;
  }

  json messages;
  try {
    // The longer timeout applies here because this request carries the messages, while the probe
    // only asks for the health record.
    const RecentPayload payload = parse_recent_payload(detail::get_json(http, url, RECENT_TIMEOUT_SECONDS));
    if (!payload.recognized) throw RecentFailure(std::string(UNRECOGNIZED_MESSAGE));
    messages = filter_recent_messages(payload.messages, options.platform, options.channel_id);
    // Chat of another channel must never be stored, and an answer that is all
    // foreign is a fault worth seeing rather than an empty success.
    if (!payload.messages.empty() && (options.platform || options.channel_id) && messages.empty()) {
      throw RecentFailure(std::string(NONE_MATCHED_MESSAGE));
    }
  } catch (const Error& failure) {
    record_recent_failure(db, run_id, failure.what());
    return -1;
  }

  // Runs after the try block, so a database error is not recorded as a viewer failure. An empty
  // recognised answer also gets here and ends as "ok" with zero stored.
  const std::int64_t stored = store_messages(db, messages, options.stream_id, OMBREL_SOURCE, "auto");
  store::resolve_missing(db, RECENT_CHAT_DATA_NAME, OMBREL_SOURCE, RECENT_RESOLVED);
  store::finish_fetch_run(db, run_id, "ok", stored);
  return stored;
}

std::int64_t fetch_own_twitch_recent(store::Db& db, platform::HttpTransport& http,
                                     const std::optional<std::string>& url,
                                     const std::optional<std::string>& stream_id) {
  // Without a login there is nothing to filter by, so no request is made and the run is closed
  // under its own status, "missing_channel_identity", not "error".
  const auto login = own_twitch_login(db);
  if (!login) {
    const std::string run_id = store::start_fetch_run(db, OMBREL_SOURCE);
    store::MissingOptions missing;
    missing.possible_workaround = std::string(IDENTITY_WORKAROUND);
    missing.priority = "medium";
    store::upsert_missing(db, CHANNEL_IDENTITY_DATA_NAME, IDENTITY_WHY, OMBREL_SOURCE, IDENTITY_REASON, missing);
    store::finish_fetch_run(db, run_id, "missing_channel_identity", 0, IDENTITY_REASON);
    return -1;
  }
  FetchRecentOptions options;
  options.url = url;
  options.stream_id = stream_id;
  // Both filters are set, so a message must match platform and channel to be stored.
  options.platform = "twitch";
  options.channel_id = *login;
  const std::int64_t result = fetch_recent(db, http, options);
  // Zero newly stored messages still counts as success. On -1 the identity entry is left as it is,
  // since fetch_recent has already recorded its own reason.
  if (result >= 0) store::resolve_missing(db, CHANNEL_IDENTITY_DATA_NAME, OMBREL_SOURCE, IDENTITY_RESOLVED);
  return result;
}

}  // namespace corvane::signals
