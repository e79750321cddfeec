#pragma once
// Shared by the comment-viewer files.
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"

namespace corvane::signals::detail {

// GETs the address and reads the body as UTF-8 JSON. Throws corvane::Error with
// the failure's message for no answer, an error status, a body that is not UTF-8
// or not JSON.
nlohmann::json get_json(platform::HttpTransport& http, std::string_view url, double timeout_seconds);

// The value of the first of the keys that is set (present and truthy), or null.
const nlohmann::json* first_set(const nlohmann::json& record, std::initializer_list<const char*> keys);
// A message value as text: texts as they are, True/False/None, else canonical JSON.
std::string text_of(const nlohmann::json& value);
// Trimmed and case-folded.
std::string folded(std::string_view text);

}  // namespace corvane::signals::detail
