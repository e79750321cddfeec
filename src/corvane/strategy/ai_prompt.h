#pragma once
// The prompt of an AI proposal run: the instructions, the reply schema and the
// compact strategy context.
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::strategy {

// The part of the strategy context an AI tool sees, keys in their fixed order (the
// prompt shows them in this order, not sorted). The context itself is not changed.
nlohmann::ordered_json compact_context_for_ai(const nlohmann::json& context);

std::string build_claude_prompt(const nlohmann::json& context);

}  // namespace corvane::strategy
