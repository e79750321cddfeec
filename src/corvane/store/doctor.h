#pragma once
// The database doctor: non-destructive health checks over the store and the
// records the other subsystems keep in it.
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::store {

inline constexpr std::string_view DOCTOR_OK = "ok";
inline constexpr std::string_view DOCTOR_WARN = "warn";
inline constexpr std::string_view DOCTOR_ERROR = "error";

// Every check as {name, status ("ok", "warn", "error"), detail}, in a fixed order.
// Reads only. A failing integrity check, secret inspection or backup-folder
// inspection becomes that check's result; other database errors pass on.
nlohmann::json db_doctor(Db& db);

// The checks that still run on a store whose schema could not be applied (a damaged
// file): "schema_application" (error, with the failure), then the integrity check,
// the foreign keys and the backup folder, each failing on its own.
nlohmann::json db_doctor_without_schema(Db& db, std::string_view failure);

// After the doctor found kept figures that differ from the rows they count
// (check "kept_figures"), removes their triggers so that the next schema
// application counts them afresh (readers count those rows themselves meanwhile).
// Returns whether anything was removed; the caller commits.
bool forget_drifted_kept_figures(Db& db, const nlohmann::json& checks);

// True when any check has the status "error".
bool doctor_has_errors(const nlohmann::json& checks);

// The table's column names; empty for a table that does not exist.
std::set<std::string> table_columns(Db& db, std::string_view table);

}  // namespace corvane::store
