#pragma once
// How the strategy commands show loosely typed record values in their text lines.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/store/values.h"
#include "corvane/strategy/signal_selection.h"

namespace corvane::app {

// A text as it is, `fallback` for null or an empty text, any other value in JSON.
inline std::string shown_text(const nlohmann::json& value, std::string_view fallback = "") {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.empty() ? std::string(fallback) : text;
  }
  if (value.is_null()) return std::string(fallback);
  return value.dump();
}

// The member as shown_text; a missing member counts as null.
inline std::string shown_member(const nlohmann::json& record, const char* key, std::string_view fallback = "") {
  if (!record.is_object()) return std::string(fallback);
  const auto found = record.find(key);
  return found == record.end() ? std::string(fallback) : shown_text(*found, fallback);
}

// A number rounded to two places ("0.70"), "n/a" when it is missing or no number.
inline std::string two_decimals(const nlohmann::json& value) {
  const auto number = strategy::optional_float(value);
  return number ? fmt::format("{:.2f}", *number) : "n/a";
}

// Whether the member is a text that is not empty.
inline bool has_text(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return false;
  const auto found = record.find(key);
  return found != record.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

}  // namespace corvane::app
