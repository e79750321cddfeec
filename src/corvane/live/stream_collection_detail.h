#pragma once
// Helpers shared by the boundary collection and its reconciliation pass.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::live::detail {

std::optional<std::string> text_value(const store::Value& value);
// Whether an archive video is linked to the stream.
bool archive_linked(store::Db& db, std::string_view stream_id);
// A collection "ran" when it ended "ok", "partial" or "pending".
bool ran(const nlohmann::json& result);

}  // namespace corvane::live::detail
