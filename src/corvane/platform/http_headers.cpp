#include "corvane/platform/http_headers.h"

#include <algorithm>

namespace corvane::platform {

namespace {
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

void HttpHeaders::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HttpHeader& h) { return iequals_ascii(h.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const HttpHeader& h) { return iequals_ascii(h.name, name); });
  fields_.erase(rest, fields_.end());
}

void HttpHeaders::continue_last(std::string_view text) {
  if (fields_.empty()) return;
  std::string& value = fields_.back().value;
  value.push_back(' ');
  value.append(text);
}

std::size_t HttpHeaders::remove(std::string_view name) {
  const auto before = fields_.size();
  std::erase_if(fields_, [&](const HttpHeader& h) { return iequals_ascii(h.name, name); });
  return before - fields_.size();
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& h : fields_) {
    if (iequals_ascii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string HttpHeaders::get_or(std::string_view name, std::string_view fallback) const {
  auto value = get(name);
  return value ? *value : std::string(fallback);
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& h : fields_) {
    if (iequals_ascii(h.name, name)) values.push_back(h.value);
  }
  return values;
}

bool HttpHeaders::contains(std::string_view name) const { return get(name).has_value(); }

}  // namespace corvane::platform
