#pragma once
// Small readers shared by the baseline source files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/values.h"

namespace corvane::strategy::detail {

using store::json_member;
std::optional<double> number(const nlohmann::json& value);
std::optional<std::string> text_of(const nlohmann::json& value);
// Whether the end parses (a naive time read as UTC) and is not after `now_micros`.
bool ended_by_now(const std::optional<std::string>& ended_at, std::int64_t now_micros);
std::int64_t now_micros();

}  // namespace corvane::strategy::detail
