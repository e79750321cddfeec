#pragma once
// Who runs a project's preparation: the process id and its start-time token,
// written beside the production claim (data/shorts/production/<id>.owner). A
// project in a busy status whose owner is gone was left by a stopped or crashed
// process, so it is reclaimed at once instead of after the recovery's hour.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::shorts {

void record_production_owner(std::string_view project_id);
void clear_production_owner(std::string_view project_id);

enum class OwnerState {
  unknown,  // nothing recorded (an older run, or a crash before the record)
  running,  // the recorded process still runs
  gone,     // the recorded process ended, or its id now names another process
};
OwnerState production_owner_state(std::string_view project_id);

// Adds a program the preparation started (its id, which is its process group's)
// to the owner record, so that whoever takes the project back after this process
// died can end what it left running.
void record_production_tool(std::string_view project_id, pid_t pid);

// Ends the process groups of the tools recorded for the project when its owner
// is gone (a running owner's tools are its own business). Returns how many
// groups were ended.
int end_abandoned_production_tools(std::string_view project_id);

// Takes back what a stopped preparation left: first the tools its owner recorded
// (when that owner is gone), then the render's and the download's temporary
// files, and the owner record.
void discard_partial_production(std::string_view project_id);

// A busy project nothing works on any more: its owner is gone, or, with no owner
// recorded, it has had no update for `stale_minutes`.
bool busy_project_is_abandoned(const nlohmann::json& detail, double stale_minutes = 60);

// Why `shorts retry` cannot retry this project (the detail as read), or nothing
// when it can: already final, already rendered with publish jobs, or a
// preparation still running.
std::optional<std::string> project_retry_refusal(const nlohmann::json& detail);

}  // namespace corvane::shorts
