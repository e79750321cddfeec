// Storing chat messages (of the comment viewer's answers and of imported chat
// files): their fields, the id of a message that carries none, and the one
// transaction that inserts what is not stored yet.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "corvane/platform/error.h"
#include "corvane/platform/threads.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/import_cache.h"
#include "corvane/signals/ombrel.h"
#include "corvane/signals/ombrel_detail.h"
#include "corvane/store/json.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::signals {

using nlohmann::json;

namespace detail {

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

std::string folded(std::string_view text) { return platform::casefold(platform::strip(text)); }

}  // namespace detail

namespace {

using detail::first_set;
using detail::folded;
using detail::text_of;

std::optional<std::string> optional_text(const json* value) {
  if (value == nullptr) return std::nullopt;
  return text_of(*value);
}

std::array<unsigned char, 20> sha1(std::string_view text) {
  std::array<unsigned char, 20> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    throw Error("SHA-1 digest failed");
  }
  return digest;
}

std::string sha1_hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(40);
  for (unsigned char byte : sha1(text)) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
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

// A digest as a small map key: 128 bits of a SHA-1.
using Digest = std::pair<std::uint64_t, std::uint64_t>;
struct DigestHash {
  std::size_t operator()(const Digest& key) const noexcept {
    return static_cast<std::size_t>(key.first ^ (key.second * 0x9E3779B97F4A7C15ULL));
  }
};
Digest digest_of(std::string_view text) {
  const auto digest = sha1(text);
  Digest key{0, 0};
  for (int i = 0; i < 8; ++i) key.first = key.first << 8 | digest[i];
  for (int i = 8; i < 16; ++i) key.second = key.second << 8 | digest[i];
  return key;
}

// The columns by which a stored row says the same as a message, each part with its
// length so no text can run into the next, as a digest.
Digest same_message_digest(std::string_view sent_at, std::string_view body, std::string_view platform,
                           std::string_view user_login, std::string_view display_name) {
  std::string key;
  key.reserve(sent_at.size() + body.size() + platform.size() + user_login.size() + display_name.size() + 24);
  for (std::string_view part : {sent_at, body, platform, user_login, display_name}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return digest_of(key);
}

// How many stored rows of one source say the same as a message (its sent time,
// words, platform, login and name): those stored before this run, found by the
// seconds the run's messages were sent in, and those this run stores. The rows
// before the run are asked for once per second (in batches), so a file with many
// messages in one second costs one look-up for that second, not one per message.
class IdenticalRows {
 public:
  IdenticalRows(store::Db& db, std::string_view source_name) : db_(db), source_name_(source_name) {}

  // Called before the run's first insert: rows up to the largest rowid now are the
  // ones stored before it. Held from here, so no other writer stores rows between
  // the look-ups and the inserts.
  void start() {
    if (last_rowid_) return;
    store::hold_write_lock(db_);
    last_rowid_ = db_.query_value("SELECT max(rowid) FROM chat_messages").int_or_null().value_or(0);
  }

  // Looks up the rows before the run in the seconds not asked about yet.
  void learn(const std::vector<std::string_view>& sent_at) {
    if (!last_rowid_ || *last_rowid_ == 0) return;
    std::vector<std::string_view> fresh;
    for (std::string_view second : sent_at) {
      if (asked_.insert(std::string(second)).second) fresh.push_back(second);
    }
    constexpr std::size_t kBatch = 500;
    for (std::size_t from = 0; from < fresh.size(); from += kBatch) {
      nlohmann::json batch = nlohmann::json::array();
      for (std::size_t i = from; i < std::min(fresh.size(), from + kBatch); ++i) batch.push_back(fresh[i]);
      db_.each(
          "SELECT sent_at, body, platform, COALESCE(user_login, ''), COALESCE(display_name, ''), COUNT(*)"
          " FROM chat_messages WHERE source_name = ? AND sent_at IN (SELECT value FROM json_each(?))"
          " AND rowid <= ? GROUP BY 1, 2, 3, 4, 5",
          {source_name_, store::json_dumps(batch), *last_rowid_}, [&](const store::Row& row) {
            for (int c = 0; c < 5; ++c) {
              if (!row[c].is_text()) return;
            }
            counts_[same_message_digest(row[0].as_text(), row[1].as_text(), row[2].as_text(), row[3].as_text(),
                                        row[4].as_text())] += row[5].as_int();
          });
    }
  }

  std::int64_t count(const Digest& same) const {
    const auto found = counts_.find(same);
    return found == counts_.end() ? 0 : found->second;
  }
  void stored(const Digest& same) { ++counts_[same]; }

 private:
  store::Db& db_;
  std::string source_name_;
  std::optional<std::int64_t> last_rowid_;
  boost::unordered_flat_set<std::string> asked_;
  boost::unordered_flat_map<Digest, std::int64_t, DigestHash> counts_;
};

}  // namespace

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
                            std::string_view source_type, std::int64_t file_bytes) {
  // What a message says is read on helper threads for a large import (its fields,
  // its content key, its raw text); this thread numbers the identical ones, checks
  // the rows stored before and inserts in file order.
  struct Prepared {
    bool keep = false;
    std::optional<std::string> own_id;
    bool has_sent = false;
    std::string content_key;  // canonical text, for messages without an id
    std::string first_id;     // its id as the first of identical messages
    Digest content{0, 0};     // of the content key
    Digest same{0, 0};        // what a stored row that says the same carries
    MessageFields fields;
    std::string raw;
  };
  constexpr std::size_t kChunk = 512;
  constexpr std::size_t kWindow = 8;  // chunks prepared ahead at most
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
        p.content = digest_of(p.content_key);
      }
      p.same = same_message_digest(fields->sent_at, fields->body, fields->platform, fields->user_login.value_or(""),
                                   fields->display_name.value_or(""));
      p.raw = store::json_dumps(message);
      p.fields = std::move(*fields);
      p.keep = true;
    }
  };
  std::int64_t stored = 0;
  // An answer is a window of recent chat that slides between polls, so a message
  // without an id is known by what it says, who said it and when, numbered among the
  // identical messages of this answer: two sent in one second still count twice.
  // Counted by a digest of the content key, so a large file's keys are not all held.
  boost::unordered_flat_map<Digest, std::int64_t, DigestHash> seen;
  seen.reserve(count);  // grown once, not doubled on the way
  // Rows stored before messages were known by content carry other ids: as many
  // stored rows that say the same as this occurrence number mean this one is stored
  // already (a row of this answer under another channel id too).
  IdenticalRows identical(db, source_name);
  std::vector<std::string_view> seconds;
  const auto insert = [&](std::size_t c) {
    identical.start();
    seconds.clear();
    for (const Prepared& p : prepared[c]) {
      if (p.keep && !p.own_id && p.has_sent) seconds.push_back(p.fields.sent_at);
    }
    identical.learn(seconds);
    for (Prepared& p : prepared[c]) {
      if (!p.keep) continue;
      MessageFields& f = p.fields;
      std::string id;
      if (p.own_id) {
        id = std::move(*p.own_id);
      } else {
        const std::int64_t occurrence = ++seen[p.content];
        if (p.has_sent && identical.count(p.same) >= occurrence) continue;
        id = occurrence == 1 ? std::move(p.first_id) : content_id(p.content_key, occurrence);
      }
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
      if (changed > 0) identical.stored(p.same);
      stored += changed;
    }
    std::vector<Prepared>().swap(prepared[c]);
  };
  {
    // About one primary-key leaf per message, plus the index pages around the new
    // rows; for a file, no more than its memory budget leaves beside the file's
    // text (the whole import stays well within four times the file's size and 64 MiB).
    const std::int64_t max_kib = file_bytes > 0 ? file_bytes / 1024 + 8 * 1024 : ImportCache::MAX_KIB;
    const ImportCache cache(db, static_cast<std::int64_t>(count) + 2000, max_kib);
    platform::prepare_and_consume_in_order(chunks, import_helper_threads(count), kWindow, prepare, insert);
    db.commit();
  }
  return stored;
}

}  // namespace corvane::signals
