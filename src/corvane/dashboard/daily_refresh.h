#pragma once
// The daily refresh: every outside source in order, the trend topics, then the
// day's proposals, with one in-memory status record per process and the last
// completed result stored in DAILY_REFRESH_LAST_RESULT. Also the two predicates
// that say when work may run beside a live capture, the interest-profile refresh
// thread and the import of pasted creator-dashboard text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/timeutil.h"

namespace corvane::dashboard {

inline constexpr std::string_view DAILY_REFRESH_LAST_RESULT = "DAILY_REFRESH_LAST_RESULT";
inline constexpr double STARTUP_REFRESH_MIN_AGE_SECONDS = 3600;

// The collection steps in the order they run.
const std::vector<std::string>& daily_refresh_steps();
// The dashboard's label of a stage; the stage itself where it has none.
std::string daily_refresh_stage_label(std::string_view stage);

// What the refresh calls. Each member may be replaced in tests; the defaults
// (default_daily_refresh_services) are the real collectors and services.
struct DailyRefreshServices {
  // One collection step by name: a count, or a detailed status map.
  std::function<nlohmann::json(store::Db&, std::string_view step)> collect;
  std::function<std::int64_t(store::Db&)> build_trend_topics;
  std::function<nlohmann::json(store::Db&)> preferred_ai_status;
  // (provider, day key, replace pending) -> the stored proposals.
  std::function<nlohmann::json(store::Db&, std::string_view provider, const std::string& day, bool replace)>
      generate_and_store_proposals;
  std::function<nlohmann::json(store::Db&, long long limit, const std::string& day)> pending_recommendations;
  std::function<nlohmann::json(store::Db&)> live_capture_status;
  std::function<bool(store::Db&)> recent_stream_end_collection_pending;
  std::function<nlohmann::json(store::Db&, long long limit)> active_experiments;
  std::function<nlohmann::json(store::Db&, const std::string& proposal_id, std::string_view note)>
      finish_completed_experiment;
};
DailyRefreshServices default_daily_refresh_services();

nlohmann::json daily_refresh_status();
void update_daily_refresh_status(bool reset, const nlohmann::json& fields);
// Changes whenever the refresh status does.
std::uint64_t daily_refresh_status_changes();

nlohmann::json refresh_daily_data(store::Db& db, const DailyRefreshServices& services = default_daily_refresh_services());
bool restore_daily_refresh_status(store::Db& db);
bool startup_daily_refresh_is_due(store::Db& db, double min_age_seconds = STARTUP_REFRESH_MIN_AGE_SECONDS);
// Whole seconds until the next periodic refresh: never past five seconds after
// the next local midnight, never below 60. A naive `now` is local time.
std::int64_t next_daily_refresh_wait_seconds(double interval_seconds,
                                             const std::optional<store::Instant>& now = std::nullopt);

bool automatic_daily_refresh_is_safe(store::Db& db, bool automatic_live_monitor,
                                     const DailyRefreshServices& services = default_daily_refresh_services());
bool manual_daily_refresh_is_safe(store::Db& db, const DailyRefreshServices& services = default_daily_refresh_services());

// Starts the interest-profile refresh thread unless one waits or runs already.
bool queue_interest_profile_refresh(const std::filesystem::path& db_path,
                                    const DailyRefreshServices& services = default_daily_refresh_services());

// {stream_rows, notification_rows, finish}
nlohmann::json import_dashboard_text(store::Db& db, std::string_view text,
                                     std::string_view source_name = "creator_dashboard_text",
                                     const DailyRefreshServices& services = default_daily_refresh_services());

}  // namespace corvane::dashboard
