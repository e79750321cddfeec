/*
 * Keeps a small JSON record per project that says which process is preparing it and which external
 * tools that process started, and uses it to tell live work from abandoned work. A preparation
 * writes the record first, then adds each tool to it, and removes it at the end. A later process
 * compares the recorded identity with the running processes: if the owner is gone, it can end the
 * leftover tools, delete the temporary files and let the project be retried. The recording
 * functions share one mutex and replace the file by rename, so a reader in another process sees a
 * whole record.
 */
#include "corvane/shorts/production_owner.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/process.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/shorts/browser_bridge.h"
#include "corvane/shorts/media_tools.h"
#include "corvane/shorts/projects.h"
#include "corvane/store/json.h"
#include "corvane/store/values.h"
#include "corvane/store/timeutil.h"

namespace corvane::shorts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The id becomes part of a file name, so check_file_id runs before any path is built from it.
// Project abc gives production/abc.owner under SHORTS_ROOT.
fs::path owner_path(std::string_view project_id) {
  check_file_id(project_id);
  std::string name(project_id);
  name += ".owner";
  return fs::path(SHORTS_ROOT) / "production" / name;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A stored whole number that is not negative (the reader gives back signed ones).
std::optional<std::uint64_t> count_of(const json& value) {
  // Both number forms are accepted because a value written as unsigned may be read back as signed;
  // -1, a fraction or a string gives nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The owner record of a project, or nothing when there is none or it is unreadable.
std::optional<json> read_owner(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  json owner = store::json_loads(text.str(), json::object());
  if (!owner.is_object()) return std::nullopt;
  return owner;
}

// Writes the record to a .tmp neighbour and renames it over the real file, so a reader never meets
// a half-written record. Errors are not reported to the caller: the preparation goes on without a
// new record.
void write_owner(const fs::path& path, const json& owner) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path partial = path;
  partial += ".tmp";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << store::json_dumps(owner);
    // Returning before the rename keeps the earlier record in place when the stream reports a
    // failure.
    if (!out) return;
  }
  fs::rename(partial, path, ec);
}

// Tools of one preparation start on several threads (the render's stretches).
std::mutex& owner_record_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Starts a fresh record with an empty tool list, replacing whatever an earlier run left. It has to
// run before the first tool starts, because record_production_tool adds to an existing record and
// does not create one.
void record_production_owner(std::string_view project_id) {
  const std::int64_t pid = ::getpid();
  const json owner = {{"pid", pid},
                      {"process_token", process_creation_token(pid).value_or("")},
                      {"claimed_at", store::now_iso()},
                      {"session", static_cast<std::int64_t>(::getsid(0))},
                      {"tools", json::array()}};
  std::lock_guard lock(owner_record_mutex());
  write_owner(owner_path(project_id), owner);
}

void record_production_tool(std::string_view project_id, pid_t pid) {
  const auto started = platform::process_start_ticks(pid);
  if (!started) return;  // already gone: nothing to end later
  const fs::path path = owner_path(project_id);
  // The lock covers the read, the change and the write together. Without it, two threads starting
  // tools at once could both read the same list, and the later write would lose the other's tool.
  std::lock_guard lock(owner_record_mutex());
  auto owner = read_owner(path);
  if (!owner) return;
  json& tools = (*owner)["tools"];
  if (!tools.is_array()) tools = json::array();
  // Ended tools are dropped as new ones come, so the record stays small.
  json kept = json::array();
  for (const auto& tool : tools) {
    const auto id = count_of(store::json_member(tool, "pid"));
    const auto ticks = count_of(store::json_member(tool, "start_ticks"));
    // The start ticks must match as well as the id, because the system reuses process ids. A tool
    // recorded as pid 500 with ticks 9000 is dropped if pid 500 now has ticks 12000 or no longer
    // exists.
    if (id && ticks && platform::process_start_ticks(static_cast<std::int64_t>(*id)) == *ticks) kept.push_back(tool);
  }
  kept.push_back({{"pid", static_cast<std::int64_t>(pid)}, {"start_ticks", *started}});
  tools = std::move(kept);
  write_owner(path, *owner);
}

int end_abandoned_production_tools(std::string_view project_id) {
  // A state of unknown stops here just like running, so nothing is ended without a record that
  // shows the owner is gone.
  if (production_owner_state(project_id) != OwnerState::gone) return 0;
  const auto owner = read_owner(owner_path(project_id));
  if (!owner) return 0;
  const auto session = count_of(store::json_member(*owner, "session"));
  const auto& tools = store::json_member(*owner, "tools");
  if (!session || !tools.is_array()) return 0;
  int ended = 0;
  for (const auto& tool : tools) {
    const auto id = count_of(store::json_member(tool, "pid"));
    const auto ticks = count_of(store::json_member(tool, "start_ticks"));
    // An id beyond the range of pid_t would turn into a different number in the cast below, so the
    // entry is skipped.
    if (!id || !ticks || *id > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) continue;
    // The recorded ticks and session go along with the id, so the call can tell the recorded tool
    // from a later process with the same number.
    if (platform::end_left_process_group(static_cast<pid_t>(*id), *ticks, static_cast<pid_t>(*session))) ++ended;
  }
  return ended;
}

void clear_production_owner(std::string_view project_id) {
  std::error_code ec;
  fs::remove(owner_path(project_id), ec);
}

OwnerState production_owner_state(std::string_view project_id) {
  const auto owner = read_owner(owner_path(project_id));
  if (!owner || !owner->contains("pid")) return OwnerState::unknown;
  const std::string token = text_of(store::json_member(*owner, "process_token"));
  // The id is compared together with the creation token, so a reused id does not pass for the old
  // owner. An empty token is handed over as absent, not as a value to compare.
  return process_identity_matches((*owner)["pid"], token.empty() ? std::nullopt : std::optional<std::string>(token))
             ? OwnerState::running
             : OwnerState::gone;
}

// The order matters: the tools are ended first, since a running one could still write to the files
// being deleted, and the owner record goes last because ending the tools reads it.
void discard_partial_production(std::string_view project_id) {
  check_file_id(project_id);
  end_abandoned_production_tools(project_id);
  const std::string id(project_id);
  std::error_code ec;
  // The render's file and its stretches, sound and list of parts: <id>.rendering.*
  const std::string rendering = id + ".rendering.";
  std::vector<fs::path> partial;
  // Matches are collected before anything is deleted, since changing a directory during iteration
  // may or may not show in the iterator. The prefix ends in a dot and must stand at the start, so
  // project ab does not match abc.rendering.mp4.
  for (fs::directory_iterator it(SHORTS_OUTPUT_ROOT, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(rendering, 0) == 0) partial.push_back(it->path());
  }
  for (const auto& file : partial) fs::remove(file, ec);
  fs::remove(fs::path(SHORTS_ROOT) / "source" / (id + ".mp4.part"), ec);
  clear_production_owner(project_id);
}

// The owner record decides when it can. The age of the last update counts only when the state is
// unknown, so a long render with a live owner is not taken for abandoned.
bool busy_project_is_abandoned(const json& detail, double stale_minutes) {
  const std::string id = text_of(store::json_member(detail, "id"));
  if (id.empty() || !is_busy_project_status(text_of(store::json_member(detail, "status")))) return false;
  switch (production_owner_state(id)) {
    case OwnerState::gone:
      return true;
    case OwnerState::running:
      return false;
    case OwnerState::unknown:
      break;
  }
  const auto updated = store::parse_datetime(text_of(store::json_member(detail, "updated_at")));
  // The wait is at least five minutes: stale_minutes of 2 puts the cutoff 300 seconds back, and 60
  // puts it 3600 seconds back.
  const store::Instant cutoff = store::add_seconds(store::now_utc(), -60.0 * std::max(5.0, stale_minutes));
  // An updated_at that is missing or cannot be parsed counts as stale, otherwise such a project
  // would stay busy for good.
  return !updated || store::seconds_between(*updated, cutoff) >= 0;
}

std::optional<std::string> project_retry_refusal(const json& detail) {
  const std::string id = text_of(store::json_member(detail, "id"));
  const std::string status = text_of(store::json_member(detail, "status"));
  if (is_final_project_status(status)) {
    return fmt::format("Short project {} is {}; there is nothing to retry.", id, status);
  }
  const json& jobs = store::json_member(detail, "publish_jobs");
  // The output path, the render time and at least one publish job must all be present to refuse
  // here; with one of them missing, preparing again still has something to do.
  if (!text_of(store::json_member(detail, "output_path")).empty() &&
      !text_of(store::json_member(detail, "rendered_at")).empty() && jobs.is_array() && !jobs.empty()) {
    return fmt::format("Short project {} already has its rendered video and publish jobs; retry a publish job instead.",
                       id);
  }
  // With no owner recorded, the default of 60 minutes without an update applies before a busy
  // project may be retried.
  if (is_busy_project_status(status) && !busy_project_is_abandoned(detail)) {
    return fmt::format("Short project {} is still being prepared (status={}); retry after that run ends.", id, status);
  }
  return std::nullopt;
}

}  // namespace corvane::shorts
