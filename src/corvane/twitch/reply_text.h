#pragma once
// Small helpers shared by the OAuth and Helix clients: reading JSON replies and
// writing JSON values as the texts Twitch's forms and our settings expect.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::twitch::detail {

// The reply body decoded as JSON (NaN and Infinity accepted). A body that is not
// JSON throws JsonReplyError whose text never quotes the body.
nlohmann::json decode_json_reply(std::string_view body);

// A value as text: a string as it is, a whole number in decimal, a float in its
// shortest form with a fraction (30.0), true/false as "True"/"False", null as "None".
std::string value_text(const nlohmann::json& value);

// The member as text when it is truthy, else "".
std::string member_text(const nlohmann::json& record, std::string_view key);

}  // namespace corvane::twitch::detail
