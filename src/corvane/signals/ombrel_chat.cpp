// Reading the comment viewer's recent chat and storing it as chat messages.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/platform/outside_text.h"
#include "corvane/platform/threads.h"
#include "corvane/signals/import_cache.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/ombrel.h"
#include "corvane/signals/ombrel_detail.h"
#include "corvane/store/fetch_runs.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/oauth.h"
#include "corvane/store/values.h"

namespace corvane::signals {

using nlohmann::json;

namespace {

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

class RecentFailure : public Error {
 public:
  using Error::Error;
};

const json* first_set(const json& record, std::initializer_list<const char*> keys) {
  if (!record.is_object()) return nullptr;
  for (const char* key : keys) {
    const auto it = record.find(key);
    if (it != record.end() && store::json_truthy(*it)) return &*it;
  }
  return nullptr;
}

std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return store::json_dumps(value);
}

std::optional<std::string> optional_text(const json* value) {
  if (value == nullptr) return std::nullopt;
  return text_of(*value);
}

std::string folded(std::string_view text) { return platform::casefold(platform::strip(text)); }

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw Error("SHA-1 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return hex;
}

// "chat_" and the first 20 hexadecimal digits of the SHA-1 of an identity's
// canonical content key, "|" and its occurrence.
std::string content_id(const std::string& content_key_text, std::int64_t occurrence) {
  return "chat_" + sha1_hex(content_key_text + "|" + std::to_string(occurrence)).substr(0, 20);
}

struct MessageFields {
  std::string body;
  std::optional<std::string> user_login;
  std::optional<std::string> display_name;
  std::string sent_at;
  std::optional<std::string> user_id;
  std::string platform;
  int is_first_message = 0;
  int is_mod = 0;
  int is_sub = 0;
  std::string badges_json;
  std::string emotes_json;
};

std::optional<MessageFields> read_fields(const json& message) {
  const json* body = first_set(message, {"text", "message", "body", "content", "comment", "コメント"});
  if (body == nullptr) return std::nullopt;
  static const json no_user = json::object();
  const json& user = message.contains("user") && message["user"].is_object() ? message["user"] : no_user;

  MessageFields fields;
  fields.body = text_of(*body);
  const json* login = first_set(message, {"username", "user_login", "userName", "ユーザー"});
  fields.user_login = optional_text(login != nullptr ? login : first_set(user, {"login"}));
  const json* name = first_set(message, {"displayName", "display_name", "name", "名前"});
  fields.display_name = optional_text(name != nullptr ? name : first_set(user, {"display_name"}));
  if (!fields.display_name) fields.display_name = fields.user_login;
  const json* sent = first_set(message, {"timestamp", "sent_at", "time", "created_at", "日時", "時刻"});
  fields.sent_at = sent != nullptr ? text_of(*sent) : store::now_iso();
  const json* user_id = first_set(message, {"user_id", "userId"});
  fields.user_id = optional_text(user_id != nullptr ? user_id : first_set(user, {"id"}));
  const json* platform = first_set(message, {"platform"});
  fields.platform = platform != nullptr ? platform::lower(platform::strip(text_of(*platform))) : "";
  if (fields.platform.empty()) fields.platform = "twitch";
  fields.is_first_message = first_set(message, {"first", "is_first_message"}) != nullptr ? 1 : 0;
  fields.is_mod = first_set(message, {"mod", "is_mod"}) != nullptr ? 1 : 0;
  fields.is_sub = first_set(message, {"subscriber", "is_sub"}) != nullptr ? 1 : 0;
  const json* badges = first_set(message, {"badges"});
  fields.badges_json = badges != nullptr ? store::json_dumps(*badges) : "[]";
  const json* emotes = first_set(message, {"emotes"});
  fields.emotes_json = emotes != nullptr ? store::json_dumps(*emotes) : "[]";
  return fields;
}

// Helper threads for preparing the messages of one import: none for the few
// messages of a comment-viewer poll.
std::size_t import_helper_threads(std::size_t count) {
  if (count < 2048) return 0;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::min<std::size_t>(3, cores > 1 ? cores - 1 : 0);
}

std::string probe_failure_reason(const json& probe) {
  for (const char* key : {"error", "status"}) {
    if (probe.contains(key) && store::json_truthy(probe[key])) return platform::outside_error_text(text_of(probe[key]));
  }
  return std::string(HEALTH_FAILED_MESSAGE);
}

void record_recent_failure(store::Db& db, const std::string& run_id, const std::string& reason) {
  store::MissingOptions options;
  options.possible_workaround = std::string(RECENT_WORKAROUND);
  options.priority = "medium";
  store::upsert_missing(db, RECENT_CHAT_DATA_NAME, RECENT_WHY, OMBREL_SOURCE, reason, options);
  store::finish_fetch_run(db, run_id, "error", 0, reason);
}

std::optional<std::string> own_twitch_login(store::Db& db) {
  if (auto login = store::get_setting(db, twitch::TWITCH_LOGIN)) {
    const std::string trimmed(platform::strip(*login));
    if (!trimmed.empty()) return trimmed;
  }
  const store::Value value = db.query_value(
      "SELECT broadcaster_login FROM channel_snapshots WHERE platform = 'twitch' AND broadcaster_login IS NOT NULL "
      "AND trim(broadcaster_login) <> '' ORDER BY captured_at DESC LIMIT 1");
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
  if (!platform::is_valid_utf8(response.body)) throw Error("The response body is not valid UTF-8.");
  auto value = store::try_json_loads(response.body);
  if (!value) throw Error("The response body is not valid JSON.");
  return std::move(*value);
}

}  // namespace detail

RecentPayload parse_recent_payload(const json& answer) {
  RecentPayload payload;
  auto take_objects = [&payload](const json& list) {
    for (const auto& element : list) {
      if (element.is_object()) payload.messages.push_back(element);
    }
  };
  if (answer.is_array()) {
    payload.recognized = true;
    take_objects(answer);
    return payload;
  }
  if (!answer.is_object()) return payload;
  for (const char* key : {"messages", "recent", "items", "data"}) {
    const auto it = answer.find(key);
    if (it == answer.end()) continue;
    if (it->is_array()) {
      payload.recognized = true;
      take_objects(*it);
    }
    return payload;
  }
  if (answer.value("type", json()) == json("message")) {
    payload.recognized = true;
    payload.messages.push_back(answer);
  }
  return payload;
}

json normalize_messages(const json& answer) { return parse_recent_payload(answer).messages; }

json filter_recent_messages(const json& messages, std::optional<std::string_view> platform,
                            std::optional<std::string_view> channel_id) {
  const std::optional<std::string> want_platform =
      platform ? std::optional<std::string>(folded(*platform)) : std::nullopt;
  const std::optional<std::string> want_channel =
      channel_id ? std::optional<std::string>(folded(*channel_id)) : std::nullopt;
  json kept = json::array();
  for (const auto& message : messages) {
    const json* own_platform = first_set(message, {"platform"});
    const json* own_channel = first_set(message, {"channelId", "channel_id", "channel"});
    const std::string message_platform = own_platform != nullptr ? folded(text_of(*own_platform)) : "";
    const std::string message_channel = own_channel != nullptr ? folded(text_of(*own_channel)) : "";
    if (want_platform && *want_platform != message_platform) continue;
    if (want_channel && *want_channel != message_channel) continue;
    kept.push_back(message);
  }
  return kept;
}

std::string stable_message_id(const json& message, const MessageIdentity& identity) {
  if (const json* explicit_id = first_set(message, {"id", "message_id", "messageId", "msgId"})) {
    return text_of(*explicit_id);
  }
  return content_id(store::json_dumps(identity.content_key()), identity.occurrence);
}

json MessageIdentity::content_key() const {
  return {
      {"body", body},         {"channel", channel},       {"display_name", display_name},
      {"platform", platform}, {"sent_at", sent_at},       {"source_name", source_name},
      {"user_login", user_login},
  };
}

std::int64_t store_messages(store::Db& db, const json& messages, const std::optional<std::string>& stream_id,
                            std::string_view source_name, std::string_view source_type) {
  if (!messages.is_array()) return store_messages(db, 0, {}, stream_id, source_name, source_type);
  return store_messages(
      db, messages.size(), [&messages](std::size_t i, json&) -> const json& { return messages[i]; }, stream_id,
      source_name, source_type);
}

std::int64_t store_messages(store::Db& db, std::size_t count, const MessageAt& message_at,
                            const std::optional<std::string>& stream_id, std::string_view source_name,
                            std::string_view source_type) {
  // What a message says is read on helper threads for a large import (its fields,
  // its content key, its raw text); this thread numbers the identical ones, checks
  // the rows stored before and inserts in file order.
  struct Prepared {
    bool keep = false;
    std::optional<std::string> own_id;
    bool has_sent = false;
    std::string content_key;  // canonical text, for messages without an id
    std::string first_id;     // its id as the first of identical messages
    MessageFields fields;
    std::string raw;
  };
  constexpr std::size_t kChunk = 512;
  constexpr std::size_t kWindow = 64;  // chunks prepared ahead at most
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  std::vector<std::vector<Prepared>> prepared(chunks);
  const auto prepare = [&](std::size_t c) {
    const std::size_t from = c * kChunk;
    const std::size_t to = std::min(count, from + kChunk);
    std::vector<Prepared>& out = prepared[c];
    out.resize(to - from);
    json scratch;
    for (std::size_t i = from; i < to; ++i) {
      const json& message = message_at(i, scratch);
      if (!message.is_object()) continue;
      auto fields = read_fields(message);
      if (!fields) continue;
      Prepared& p = out[i - from];
      if (const json* own = first_set(message, {"id", "message_id", "messageId", "msgId"})) {
        p.own_id = text_of(*own);
      } else {
        const json* channel = first_set(message, {"channelId", "channel_id", "channel"});
        p.has_sent = first_set(message, {"timestamp", "sent_at", "time", "created_at", "日時", "時刻"}) != nullptr;
        MessageIdentity identity;
        identity.source_name = std::string(source_name);
        identity.platform = fields->platform;
        identity.channel = channel != nullptr ? folded(text_of(*channel)) : "";
        identity.user_login = fields->user_login.value_or("");
        identity.display_name = fields->display_name.value_or("");
        identity.sent_at = p.has_sent ? fields->sent_at : "";
        identity.body = fields->body;
        p.content_key = store::json_dumps(identity.content_key());
        p.first_id = content_id(p.content_key, 1);
      }
      p.raw = store::json_dumps(message);
      p.fields = std::move(*fields);
      p.keep = true;
    }
  };
  std::int64_t stored = 0;
  // An answer is a window of recent chat that slides between polls, so a message
  // without an id is known by what it says, who said it and when, numbered among the
  // identical messages of this answer: two sent in one second still count twice.
  boost::unordered_flat_map<std::string, std::int64_t> seen;
  // A message whose sent time no row of this source carries cannot be stored
  // already, so it needs no look-up. The times that rows stored before this run
  // carry (rowids up to the largest at its start) are read once per chunk; the
  // times this run stored are kept as hashes (a shared hash only costs a look-up).
  std::optional<std::int64_t> last_older_rowid;
  boost::unordered_flat_set<std::string> older_at;
  boost::unordered_flat_set<std::size_t> stored_at;
  const std::hash<std::string_view> hash_of;
  const auto find_older_rows = [&](std::size_t c) {
    const std::string* low = nullptr;
    const std::string* high = nullptr;
    for (const Prepared& p : prepared[c]) {
      if (!p.keep || p.own_id || !p.has_sent) continue;
      if (low == nullptr || p.fields.sent_at < *low) low = &p.fields.sent_at;
      if (high == nullptr || p.fields.sent_at > *high) high = &p.fields.sent_at;
    }
    if (low == nullptr) return;
    if (!last_older_rowid) {
      // Held from here, so no other writer stores rows between the look-ups and the inserts.
      store::hold_write_lock(db);
      last_older_rowid = db.query_value("SELECT max(rowid) FROM chat_messages").int_or_null().value_or(0);
    }
    db.each("SELECT DISTINCT sent_at FROM chat_messages WHERE source_name = ? AND sent_at BETWEEN ? AND ?"
            " AND rowid <= ?",
            {source_name, *low, *high, *last_older_rowid}, [&](const store::Row& row) {
              if (row[0].is_text()) older_at.insert(row[0].as_text());
            });
  };
  const auto insert = [&](std::size_t c) {
    find_older_rows(c);
    for (Prepared& p : prepared[c]) {
      if (!p.keep) continue;
      MessageFields& f = p.fields;
      std::string id;
      if (p.own_id) {
        id = std::move(*p.own_id);
      } else {
        const auto counted = seen.try_emplace(std::move(p.content_key), 0).first;
        const std::int64_t occurrence = ++counted->second;
        // Rows stored before messages were known by content carry other ids: as many
        // identical rows as this occurrence number mean this one is stored already.
        if (p.has_sent && (stored_at.contains(hash_of(f.sent_at)) || older_at.contains(f.sent_at)) &&
            db.query_value("SELECT COUNT(*) FROM chat_messages WHERE source_name = ? AND sent_at = ? AND body = ?"
                           " AND platform = ? AND COALESCE(user_login, '') = ? AND COALESCE(display_name, '') = ?",
                           {source_name, f.sent_at, f.body, f.platform, f.user_login.value_or(""),
                            f.display_name.value_or("")})
                    .as_int() >= occurrence) {
          continue;
        }
        id = occurrence == 1 ? std::move(p.first_id) : content_id(counted->first, occurrence);
      }
      stored_at.insert(hash_of(f.sent_at));
      const std::array<store::Value, 16> values = {
          std::move(id),         stream_id,         std::move(f.platform),    std::move(f.user_id),
          std::move(f.user_login), std::move(f.display_name), std::move(f.body), std::move(f.sent_at),
          f.is_first_message,    f.is_mod,          f.is_sub,                 std::move(f.badges_json),
          std::move(f.emotes_json), source_type,    source_name,              std::move(p.raw)};
      const std::int64_t changed = db.execute(
          "INSERT OR IGNORE INTO chat_messages (id, stream_id, platform, user_id, user_login, display_name, body, "
          "sent_at, is_first_message, is_mod, is_sub, badges_json, emotes_json, source_type, source_name, raw_json) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          store::Params(values));
      stored += changed;
    }
    std::vector<Prepared>().swap(prepared[c]);
  };
  {
    // About one primary-key leaf per message, plus the index pages around the new rows.
    const ImportCache cache(db, static_cast<std::int64_t>(count) + 2000);
    platform::prepare_and_consume_in_order(chunks, import_helper_threads(count), kWindow, prepare, insert);
    db.commit();
  }
  return stored;
}

std::int64_t fetch_recent(store::Db& db, platform::HttpTransport& http, const FetchRecentOptions& options) {
  const std::string url = options.url.value_or(default_recent_url());
  const std::string run_id = store::start_fetch_run(db, OMBREL_SOURCE);

  const json probe = probe_viewer(http, url, PROBE_TIMEOUT_SECONDS);
  if (!probe.value("available", false)) {
    record_recent_failure(db, run_id, probe_failure_reason(probe));
    return -1;
  }

  json messages;
  try {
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

  const std::int64_t stored = store_messages(db, messages, options.stream_id, OMBREL_SOURCE, "auto");
  store::resolve_missing(db, RECENT_CHAT_DATA_NAME, OMBREL_SOURCE, RECENT_RESOLVED);
  store::finish_fetch_run(db, run_id, "ok", stored);
  return stored;
}

std::int64_t fetch_own_twitch_recent(store::Db& db, platform::HttpTransport& http,
                                     const std::optional<std::string>& url,
                                     const std::optional<std::string>& stream_id) {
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
  options.platform = "twitch";
  options.channel_id = *login;
  const std::int64_t result = fetch_recent(db, http, options);
  if (result >= 0) store::resolve_missing(db, CHANNEL_IDENTITY_DATA_NAME, OMBREL_SOURCE, IDENTITY_RESOLVED);
  return result;
}

}  // namespace corvane::signals
