#include "corvane/shorts/production_owner.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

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

fs::path owner_path(std::string_view project_id) {
  check_file_id(project_id);
  std::string name(project_id);
  name += ".owner";
  return fs::path(SHORTS_ROOT) / "production" / name;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

void record_production_owner(std::string_view project_id) {
  const fs::path path = owner_path(project_id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const std::int64_t pid = ::getpid();
  const json owner = {{"pid", pid},
                      {"process_token", process_creation_token(pid).value_or("")},
                      {"claimed_at", store::now_iso()}};
  fs::path partial = path;
  partial += ".tmp";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << store::json_dumps(owner);
    if (!out) return;
  }
  fs::rename(partial, path, ec);
}

void clear_production_owner(std::string_view project_id) {
  std::error_code ec;
  fs::remove(owner_path(project_id), ec);
}

OwnerState production_owner_state(std::string_view project_id) {
  std::ifstream in(owner_path(project_id), std::ios::binary);
  if (!in) return OwnerState::unknown;
  std::ostringstream text;
  text << in.rdbuf();
  const json owner = store::json_loads(text.str(), json::object());
  if (!owner.is_object() || !owner.contains("pid")) return OwnerState::unknown;
  const std::string token = text_of(store::json_member(owner, "process_token"));
  return process_identity_matches(owner["pid"], token.empty() ? std::nullopt : std::optional<std::string>(token))
             ? OwnerState::running
             : OwnerState::gone;
}

void discard_partial_production(std::string_view project_id) {
  check_file_id(project_id);
  const std::string id(project_id);
  std::error_code ec;
  fs::remove(fs::path(SHORTS_OUTPUT_ROOT) / (id + ".rendering.mp4"), ec);
  fs::remove(fs::path(SHORTS_ROOT) / "source" / (id + ".mp4.part"), ec);
  clear_production_owner(project_id);
}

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
  const store::Instant cutoff = store::add_seconds(store::now_utc(), -60.0 * std::max(5.0, stale_minutes));
  return !updated || store::seconds_between(*updated, cutoff) >= 0;
}

std::optional<std::string> project_retry_refusal(const json& detail) {
  const std::string id = text_of(store::json_member(detail, "id"));
  const std::string status = text_of(store::json_member(detail, "status"));
  if (is_final_project_status(status)) {
    return fmt::format("Short project {} is {}; there is nothing to retry.", id, status);
  }
  const json& jobs = store::json_member(detail, "publish_jobs");
  if (!text_of(store::json_member(detail, "output_path")).empty() &&
      !text_of(store::json_member(detail, "rendered_at")).empty() && jobs.is_array() && !jobs.empty()) {
    return fmt::format("Short project {} already has its rendered video and publish jobs; retry a publish job instead.",
                       id);
  }
  if (is_busy_project_status(status) && !busy_project_is_abandoned(detail)) {
    return fmt::format("Short project {} is still being prepared (status={}); retry after that run ends.", id, status);
  }
  return std::nullopt;
}

}  // namespace corvane::shorts
