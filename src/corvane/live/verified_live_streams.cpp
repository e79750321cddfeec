#include "corvane/live/verified_live_streams.h"

#include <algorithm>

#include "corvane/platform/process_liveness.h"
#include "corvane/store/sessions.h"

namespace corvane::live {

std::vector<std::string> verified_current_stream_ids(store::Db& db, const std::optional<store::Instant>& checked_at) {
  const store::Instant now = checked_at.value_or(store::now_utc());
  const store::SqlCondition own = store::own_stream_session_filter(db, "s");
  const std::string sql =
      "SELECT c.stream_id, c.owner_pid, c.heartbeat_at FROM live_capture_runs c JOIN streams s ON s.id = c.stream_id "
      "WHERE (c.ended_at IS NULL OR c.ended_at = '') AND COALESCE(s.ended_at, '') = '' AND " +
      own.sql + " ORDER BY c.heartbeat_at DESC, c.rowid DESC";
  std::vector<std::string> out;
  for (const store::Row& run : db.query(sql, store::Params(own.params))) {
    const store::Value& owner = run["owner_pid"];
    if (!owner.is_integer() || !platform::process_is_alive(owner.as_int())) continue;
    const store::Value& heartbeat = run["heartbeat_at"];
    const auto beat = store::parse_datetime(heartbeat.is_text() ? std::optional(heartbeat.as_text()) : std::nullopt);
    if (!beat) continue;
    const double age = store::seconds_between(*beat, now);
    if (age < -120 || age > 300) continue;
    const std::string id = run["stream_id"].as_text();
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

}  // namespace corvane::live
