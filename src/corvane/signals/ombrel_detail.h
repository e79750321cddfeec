#pragma once
// Shared by the comment-viewer files.
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"

namespace corvane::signals::detail {

// GETs the address and reads the body as UTF-8 JSON. Throws corvane::Error with
// the failure's message for no answer, an error status, a body that is not UTF-8
// or not JSON.
nlohmann::json get_json(platform::HttpTransport& http, std::string_view url, double timeout_seconds);

}  // namespace corvane::signals::detail
