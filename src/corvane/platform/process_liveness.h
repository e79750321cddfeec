#pragma once
// Queries about a process named by its id: whether it still exists, and when it
// started (which tells it apart from a later process that reuses the id).
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace corvane::platform {

// True when a process with this id exists and may be signalled by us. Ids of 0 or
// less, and ids outside the range of process ids, are never alive.
bool process_is_alive(std::int64_t pid);
// The id as any stored value: numbers are truncated, decimal text is read (blanks
// around it and a sign allowed); anything else, booleans included, is not alive.
bool process_is_alive(const nlohmann::json& pid);

// The process's start time as the kernel records it: clock ticks since boot (the
// 22nd field of /proc/<pid>/stat). Exact, so fit for comparing identities.
// Nothing when the process does not exist or its status cannot be read.
std::optional<std::uint64_t> process_start_ticks(std::int64_t pid);
// The same start time as seconds since the Unix epoch (boot time plus ticks).
std::optional<double> process_creation_time(std::int64_t pid);

}  // namespace corvane::platform
