#include "corvane/twitch/reply_text.h"

#include <fmt/format.h>

#include "corvane/store/json.h"
#include "corvane/twitch/errors.h"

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

bool truthy(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  return !value.empty();
}

std::string member_text(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end() || !truthy(*it)) return "";
  return value_text(*it);
}

}  // namespace corvane::twitch::detail
