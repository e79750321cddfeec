#pragma once
// External items imported from a CSV file with a header row.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::signals {

inline constexpr std::string_view EXTERNAL_CSV_SOURCE = "import:external_csv";

// null for null or blank text, else the value read as a finite number, null when it
// is not one.
std::optional<double> parse_optional_float(const nlohmann::json& value);

// Reads the UTF-8 file (a byte-order mark is skipped) and stores one external item
// per row with a title, name or headline; commits once and returns the number
// written. An unreadable or undecodable file throws (filesystem_error, ValueError)
// and stores none of its rows.
std::int64_t import_external_csv(store::Db& db, const std::filesystem::path& path,
                                 std::string_view source_name = EXTERNAL_CSV_SOURCE);

}  // namespace corvane::signals
