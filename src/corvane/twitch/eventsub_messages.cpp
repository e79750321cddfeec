// Values derived from an EventSub message alone, the field readers behind them, and
// message files.
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/eventsub_fields.h"
#include "corvane/twitch/eventsub_store.h"

namespace corvane::twitch {

namespace eventsub_fields {

// Returns nullptr both for a missing key and for an object argument that is not a JSON object, so
// callers need no type check first. A key whose value is JSON null still gives a pointer, to that
// null. The pointer reaches into the argument and must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Falls back to one shared empty object when the key is absent or holds another type, which lets
// lookups nest without checks: a message with no payload still yields an empty event. The
// reference otherwise borrows from the argument, so do not pass a temporary.
const nlohmann::json& object_member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json* value = member(object, key);
  return value && value->is_object() ? *value : empty;
}

// An empty string counts as absent, so the fallback chains below move on to their next source
// instead of settling on blank text.
std::optional<std::string> text_value(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  // Ids sent as numbers are taken as decimal text, 123 becoming "123". Fractions, booleans and
  // null give nothing.
  if (value->is_number_integer()) return value->dump();
  return std::nullopt;
}

nlohmann::json text_or_null(const nlohmann::json& object, std::string_view key) {
  auto text = text_field(object, key);
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

const nlohmann::json& event_of(const nlohmann::json& message) {
  return object_member(object_member(message, "payload"), "event");
}

const nlohmann::json& metadata_of(const nlohmann::json& message) { return object_member(message, "metadata"); }

// Computes b minus a, so the result is positive when b is later, and is empty when either side
// does not parse.
std::optional<double> seconds_from_to(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  auto first = store::parse_iso(a);
  auto second = store::parse_iso(b);
  if (!first || !second) return std::nullopt;
  // A naive reading holds its wall clock as if UTC; in the other's offset its
  // instant lies that offset earlier.
  std::int64_t first_micros = first->micros;
  std::int64_t second_micros = second->micros;
  // Two naive times are compared as they stand. With a = 12:00 naive and b = 14:00+02:00 (12:00
  // UTC), a is shifted to 10:00 UTC and the result is 7200.
  if (first->is_naive() && !second->is_naive()) first_micros -= std::int64_t{*second->offset_seconds} * 1000000;
  if (second->is_naive() && !first->is_naive()) second_micros -= std::int64_t{*first->offset_seconds} * 1000000;
  return static_cast<double>(second_micros - first_micros) / 1e6;
}

std::string cut_error_text(std::string_view text) {
  return std::string(platform::truncate_code_points(text, PROJECTION_ERROR_MAX_CHARS));
}

}  // namespace eventsub_fields

using namespace eventsub_fields;

// Always yields some text. A message naming no subscription type falls back to its message_type,
// which lets the dispatch in project_eventsub_message report it as skipped.
std::string eventsub_subscription_type(const nlohmann::json& message) {
  const auto& metadata = metadata_of(message);
  if (auto type = text_field(metadata, "subscription_type")) return *type;
  if (auto type = text_field(object_member(object_member(message, "payload"), "subscription"), "type")) return *type;
  if (auto type = text_field(metadata, "message_type")) return *type;
  return "unknown";
}

// Derives the id from the content alone, so the same message gets the same id on each delivery.
// Any change to how json_dumps writes a message changes these ids.
std::string eventsub_stable_id(const nlohmann::json& message) {
  const std::string text = store::json_dumps(message);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw Error("SHA-1 digest failed");
  }
  std::string id = "eventsub:";
  // Ten bytes make 20 hex digits, 29 characters with the prefix.
  for (unsigned int i = 0; i < 10 && i < length; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

std::string eventsub_event_id(const nlohmann::json& message) {
  if (auto id = text_field(metadata_of(message), "message_id")) return *id;
  const auto& payload = object_member(message, "payload");
  // Looked up raw because event_of returns the same empty object for a missing event and for one
  // of the wrong type. Only a missing or null event may use the subscription's id; an empty event
  // object goes on to the content hash.
  const nlohmann::json* event = member(payload, "event");
  if (auto id = text_field(event_of(message), "id")) return *id;
  // A subscription's id names every event it delivers, so it identifies only a
  // message that carries no event (a revocation).
  if (!event || event->is_null()) {
    if (auto id = text_field(object_member(payload, "subscription"), "id")) return *id;
  }
  return eventsub_stable_id(message);
}

// Prefers the time Twitch stamped on the message over times inside the event. The text is passed
// on unparsed, so callers must expect a value that parse_iso rejects.
std::optional<std::string> event_time_from_message(const nlohmann::json& message) {
  if (auto time = text_field(metadata_of(message), "message_timestamp")) return time;
  const auto& event = event_of(message);
  if (auto time = text_field(event, "started_at")) return time;
  return text_field(event, "created_at");
}

std::vector<nlohmann::json> load_eventsub_messages(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("Unable to read EventSub message file: {}", path.string()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error(fmt::format("Unable to read EventSub message file: {}", path.string()));
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  auto parsed = store::try_json_loads(text);
  if (!parsed) throw ValueError(fmt::format("EventSub message file is not valid JSON: {}", path.string()));

  const nlohmann::json* list = nullptr;
  if (parsed->is_array()) {
    list = &*parsed;
  } else if (parsed->is_object()) {
    const nlohmann::json* messages = member(*parsed, "messages");
    // An object whose "messages" is missing or not an array is itself taken as a single message.
    if (messages && messages->is_array()) {
      list = messages;
    } else {
      return {*parsed};
    }
  }
  std::vector<nlohmann::json> out;
  if (!list) return out;
  for (const auto& item : *list) {
    // Items that are not objects are dropped silently: [{...}, 5, null] loads one message. A file
    // holding a bare scalar gives an empty list, not an error.
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

}  // namespace corvane::twitch
