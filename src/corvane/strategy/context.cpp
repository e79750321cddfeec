/*
 * Gathers the results of many separate queries into one JSON object, with one key for each list or
 * summary. The sessions are rebuilt before anything is read, because the insights are computed
 * from the session rows and would otherwise miss recent changes.
 */
#include "corvane/strategy/context.h"

#include "corvane/signals/interest_profile.h"
#include "corvane/strategy/signal_selection.h"

namespace corvane::strategy {

using nlohmann::json;

json build_strategy_context(store::Db& db) {
  store::sync_stream_sessions(db);
  db.commit();
  const json open_items = open_missing_data(db);

  json context = json::object();
  context["next_stream_context"] = infer_next_stream_context(db, store::now_utc());
  context["recent_streams"] = recent_streams(db, 10);
  context["stream_sessions"] = recent_stream_sessions(db, 10);
  // False skips a second rebuild and commit, as the sessions were synced at the top of this
  // function.
  context["existing_data_insights"] = existing_data_insights(db, false);
  context["external_signal_summary"] = external_signal_summary(db, 1000);
  context["interest_profile"] = signals::load_interest_profile(db);
  context["external_items"] = recent_external_items(db, 30);
  context["trend_topics"] = recent_trend_topics(db, 15);
  context["channel_snapshots"] = recent_channel_snapshots(db, 10);
  context["watchlist_terms"] = enabled_watchlist_terms(db, 100);
  context["clips"] = recent_clips(db, 10, store::DAILY_EVIDENCE_MAX_AGE_DAYS);
  context["proposal_history"] = proposal_history(db, 10);
  json missing = json::array();
  for (const json& item : open_items) {
    // The cap counts kept items, so skipped ones take no place; as high priority comes first, the
    // tail is what gets cut.
    if (static_cast<int>(missing.size()) >= STRATEGY_CONTEXT_MISSING_DATA_LIMIT) break;
    if (strategy_relevant_missing_data(item)) missing.push_back(item);
  }
  context["missing_data"] = std::move(missing);
  return context;
}

}  // namespace corvane::strategy
