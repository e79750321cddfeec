#pragma once
// Small readers shared by the stream-record files: loosely typed values as text and
// time differences where a naive time takes the other time's offset.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::twitch::detail {

// A JSON value as text: strings as they are, null as nothing, numbers and booleans
// as their JSON text, containers as canonical JSON.
std::optional<std::string> json_text(const nlohmann::json& value);
// json_text, trimmed (Unicode white space); nothing when that leaves it empty.
std::optional<std::string> trimmed_text(const nlohmann::json& value);
// The record's key as json_text; nothing when the key is absent or null.
std::optional<std::string> field_text(const nlohmann::json& record, std::string_view key);

// A stored value as text, whatever its storage class.
std::optional<std::string> value_text(const store::Value& value);

// later - earlier in seconds; a naive time is read in the other's offset.
double seconds_after(const store::Instant& later, const store::Instant& earlier);

}  // namespace corvane::twitch::detail
