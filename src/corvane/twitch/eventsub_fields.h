#pragma once
// Reading the fields of EventSub messages, which come from outside and may lack
// any field or hold it in another shape; shared by the EventSub store files.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::twitch::eventsub_fields {

// The member `key` of an object; nothing for a missing key or a non-object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The member when it is an object, else an empty object.
const nlohmann::json& object_member(const nlohmann::json& object, std::string_view key);
// A given value as text: a non-empty string as it is, a whole number in decimal;
// nothing for anything else (absent, null, empty text, other kinds).
std::optional<std::string> text_value(const nlohmann::json* value);
inline std::optional<std::string> text_field(const nlohmann::json& object, std::string_view key) {
  return text_value(member(object, key));
}
// The text or null, for binding.
nlohmann::json text_or_null(const nlohmann::json& object, std::string_view key);

// `payload.event` of a message (an empty object when missing).
const nlohmann::json& event_of(const nlohmann::json& message);
const nlohmann::json& metadata_of(const nlohmann::json& message);

// b - a in seconds for two time texts; a time without an offset is read in the
// other's offset (both naive: as they are). Nothing when either is unreadable.
std::optional<double> seconds_from_to(std::optional<std::string_view> a, std::optional<std::string_view> b);

// A failure or reason text cut to the stored length.
std::string cut_error_text(std::string_view text);

}  // namespace corvane::twitch::eventsub_fields
