#pragma once
// HTML escaping for text and attribute values alike: & < > " and ' become entities.
#include <string>
#include <string_view>

namespace corvane::platform {

std::string html_escape(std::string_view text);

}  // namespace corvane::platform
