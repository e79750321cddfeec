/*
 * Decodes reply bodies and turns JSON values into plain text; member_text filters out missing and
 * falsy members before it calls value_text, so its callers can treat "" as "nothing usable".
 */
#include "corvane/twitch/reply_text.h"

#include <fmt/format.h>

#include "corvane/store/json.h"
#include "corvane/twitch/errors.h"
#include "corvane/store/values.h"

namespace corvane::twitch::detail {

nlohmann::json decode_json_reply(std::string_view body) {
  auto parsed = store::try_json_loads(body);
  if (!parsed) {
    throw JsonReplyError(fmt::format("Reply is not valid JSON ({} bytes).", body.size()));
  }
  return std::move(*parsed);
}

std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return store::json_dumps(value);
}

std::string member_text(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  // A falsy member reads like a missing one, so a number 0 gives "". Where 0 matters, as for
  // expires_in in save_twitch_token, the caller uses find and value_text instead.
  if (it == record.end() || !store::json_truthy(*it)) return "";
  return value_text(*it);
}

}  // namespace corvane::twitch::detail
