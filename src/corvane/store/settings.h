#pragma once
// Key–value settings (the `settings` table).
#include <optional>
#include <string>
#include <string_view>

#include "corvane/store/db.h"

namespace corvane::store {

// The stored value of exactly this key (case matters), or nothing. Never reads the
// environment.
std::optional<std::string> get_setting(Db& db, std::string_view key);

// Inserts or replaces the value with `updated_at` now, then commits everything
// pending on the connection.
void set_setting(Db& db, std::string_view key, std::string_view value);

}  // namespace corvane::store
