// The readiness counts that the import commands compare before and after an
// import, without the rest of the readiness summary (chat link preview, today's
// recommendations, external freshness, the live monitor and the advice).
#include "corvane/reports/readiness.h"
#include "corvane/reports/readiness_counts_detail.h"
#include "corvane/store/sessions.h"

namespace corvane::reports {

using nlohmann::json;

json readiness_counts_summary(store::Db& db, bool sync) {
  if (sync) store::sync_stream_sessions(db);
  json counts = data_quality_summary(db, false);
  const json chat = chat_message_readiness_counts(db);
  for (const auto& entry : chat.items()) counts[entry.key()] = entry.value();
  detail::add_remaining_counts(db, counts);
  const json eventsub = eventsub_projection_readiness_counts(db);
  for (const auto& entry : eventsub.items()) counts[entry.key()] = entry.value();
  detail::add_later_counts(db, counts, 0);
  detail::add_experiment_and_missing_counts(db, counts);
  return {{"counts", counts}};
}

}  // namespace corvane::reports
