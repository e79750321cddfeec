#pragma once
// The readiness summary: whether the stored data is good enough to learn from and
// whether today's loop can run, with its counts, blockers, required actions and the
// advice of readiness_advice.h. Read-mostly: its only write is the optional rebuild
// of the stream sessions, which it leaves uncommitted for the caller.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::reports {

inline constexpr int DAILY_TOPIC_EXTERNAL_MAX_AGE_DAYS = 3;
inline constexpr int DAILY_EVIDENCE_MAX_AGE_DAYS = 1;

// The counts map's keys in the order the report lists them; the first 22 are the
// data-quality summary.
inline constexpr std::array<std::string_view, 59> READINESS_COUNT_KEYS = {
    "stream_session_skeletons",
    "metric_ready_sessions",
    "vod_skeletons",
    "vod_sessions_with_fake_metrics",
    "market_twitch_streams",
    "market_stream_sessions",
    "notifications",
    "notification_engagement_rows",
    "notification_open_rows",
    "notification_ctr_rows",
    "chat_messages",
    "learning_eligible_outcomes",
    "learned_outcomes",
    "execution_confirmations_pending",
    "binding_unverified_outcomes",
    "next_execution_outcome_id",
    "active_experiments_without_outcome",
    "stale_unbound_experiments",
    "untimed_unbound_experiments",
    "context_mismatch_unbound_experiments",
    "unusable_unbound_experiments",
    "outcomes_ignored_for_learning",
    "stream_metrics_creator_dashboard",
    "creator_dashboard_metric_sessions",
    "stream_metrics_live_monitor",
    "live_monitor_metric_sessions",
    "real_metric_sessions",
    "chat_messages_twitch",
    "chat_messages_other_platform",
    "chat_messages_linked",
    "chat_messages_unlinked",
    "chat_messages_linkable",
    "chat_messages_ambiguous",
    "chat_messages_unmatched",
    "chat_messages_invalid_time",
    "eventsub_events",
    "eventsub_events_applied",
    "eventsub_events_skipped",
    "eventsub_events_pending",
    "eventsub_events_errors",
    "eventsub_events_legacy_unknown",
    "eventsub_events_unlinked_stream_boundaries",
    "eventsub_events_skipped_without_reason",
    "clip_game_ids_observed",
    "clip_game_ids_named",
    "clip_game_ids_unresolved",
    "outcomes",
    "conclusive_learning_outcomes",
    "today_proposals",
    "today_pending_proposals",
    "today_actionable_proposals",
    "fresh_external_items",
    "daily_external_items",
    "active_experiments_bound",
    "active_experiments_unbound",
    "open_missing_data",
    "open_high_missing_data",
    "automatic_live_monitor_running",
    "automatic_live_capture_active",
};
inline constexpr std::size_t DATA_QUALITY_COUNT_KEYS = 22;

// The whole summary; with `sync` all stream sessions are rebuilt first (uncommitted).
nlohmann::json readiness_summary(store::Db& db, bool sync = true);
// {"counts": ...} with the counts the summary takes from the store's tables (all
// but the chat link preview, today's actionable proposals and the live monitor),
// as readiness_summary would give them: the import commands' before-and-after.
nlohmann::json readiness_counts_summary(store::Db& db, bool sync = true);
// The first 22 counts.
nlohmann::json data_quality_summary(store::Db& db, bool sync = true);
// latest_metric_ready_stream_at, latest_external_item_at, latest_stream_session_at,
// checked_for_date; the external part is computed unless handed in.
nlohmann::json readiness_freshness(store::Db& db, const nlohmann::json& external_freshness = nullptr);
// fresh_external_items, daily_external_items, latest_external_item_at.
nlohmann::json external_item_freshness_summary(store::Db& db);
// The four chat counts and the eight EventSub counts.
nlohmann::json chat_message_readiness_counts(store::Db& db);
nlohmann::json eventsub_projection_readiness_counts(store::Db& db);

std::vector<std::string> readiness_blockers(const nlohmann::json& counts, const nlohmann::json& missing_items);
std::vector<std::string> readiness_required_actions(const nlohmann::json& counts,
                                                    const nlohmann::json& missing_items);
std::string readiness_usability_level(const nlohmann::json& counts, const std::vector<std::string>& required_actions,
                                      const std::vector<std::string>& warnings);

// Markdown, or with `as_json` the whole summary as an indented JSON document.
std::string readiness_report(store::Db& db, bool as_json = false, bool sync = true);
// The Markdown text of a summary already built.
std::string readiness_markdown(const nlohmann::json& summary);

}  // namespace corvane::reports
