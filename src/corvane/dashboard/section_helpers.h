#pragma once
// Small readers and writers the dashboard sections share. Texts come back
// unescaped unless the name says HTML.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/dashboard/rendering.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/values.h"

namespace corvane::dashboard::sections {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

inline const nlohmann::json& member(const nlohmann::json& record, std::string_view key) {
  return store::json_member(record, key);
}
// A text as it is; any other value as value_text writes it ("" for null).
inline std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value_text(value);
}
inline std::string trimmed(const nlohmann::json& value) { return std::string(platform::strip(text_of(value))); }

inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The map items of a list, in order; nothing for a value that is no list.
inline nlohmann::json map_items(const nlohmann::json& list) {
  nlohmann::json out = nlohmann::json::array();
  if (list.is_array()) {
    for (const nlohmann::json& item : list) {
      if (item.is_object()) out.push_back(item);
    }
  }
  return out;
}

// The label of the value matched in lower case; `fallback` when it has none, or
// display_value of the value when no fallback is given.
inline std::string lower_label(const Labels& table, const nlohmann::json& value,
                               std::string_view fallback = std::string_view()) {
  const std::string key = value.is_string() ? platform::lower(value.get<std::string>()) : "";
  for (const auto& [name, label] : table) {
    if (name == key) return std::string(label);
  }
  return fallback.data() == nullptr ? display_value(value) : std::string(fallback);
}

// HTML: a hidden form field.
inline std::string hidden_field(std::string_view name, const nlohmann::json& value) {
  return "<input type=\"hidden\" name=\"" + esc_attr(name) + "\" value=\"" + esc_attr(value) + "\">";
}

}  // namespace corvane::dashboard::sections
