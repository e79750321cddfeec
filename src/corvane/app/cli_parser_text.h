#pragma once
// Text helpers the grammar's tables and its parser share.
#include <string>
#include <vector>

namespace corvane::app::detail {

// The items joined with the separator between them.
std::string join(const std::vector<std::string>& items, const std::string& sep);

}  // namespace corvane::app::detail
