#pragma once
// The own streams being captured live right now, as the coverage record needs them.
#include <optional>
#include <string>
#include <vector>

#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::live {

// Own streams without an end that have an open capture run whose owner is alive and
// whose heartbeat lies between 120 seconds after and 300 seconds before the check
// time (default now); newest heartbeat first, each once.
std::vector<std::string> verified_current_stream_ids(store::Db& db,
                                                     const std::optional<store::Instant>& checked_at = std::nullopt);

}  // namespace corvane::live
