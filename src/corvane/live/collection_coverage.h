#pragma once
// The stream collection coverage record: for each recent Twitch stream session, how
// completely the system observed it, which fields are still pending or missing,
// and why (reason codes).
#include <cstdint>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::live {

inline constexpr double CONTEXT_SEGMENT_FALLBACK_MAX_GAP_SECONDS = 300;

// One record per session of the max(1, limit) newest Twitch sessions, newest
// first. With `sync` all sessions are rebuilt first (left uncommitted); otherwise
// reads only.
nlohmann::json stream_collection_coverage(store::Db& db, std::int64_t limit = 8, bool sync = false);

}  // namespace corvane::live
