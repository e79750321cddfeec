#include "corvane/reports/readiness_advice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace corvane::reports {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Every condition for a healthy loop satisfied, nothing pending.
json healthy_counts() {
  return {{"real_metric_sessions", 6},        {"metric_ready_sessions", 6},  {"notification_engagement_rows", 4},
          {"notifications", 4},               {"notification_open_rows", 4}, {"eventsub_events", 120},
          {"daily_external_items", 30},       {"today_proposals", 3},        {"today_actionable_proposals", 0},
          {"active_experiments_without_outcome", 0}, {"open_high_missing_data", 0}};
}

json item(const std::string& name, const std::string& priority, const std::string& workaround,
          const json& source = "helix") {
  return {{"data_name", name}, {"priority", priority}, {"possible_workaround", workaround}, {"attempted_source", source}};
}

std::size_t occurrences(const std::vector<std::string>& list, const std::string& text) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), text));
}

TEST(ReadinessAdvice, HealthyLoopGivesOnlyTheDailyCommandsAndNoActionsOrWarnings) {
  EXPECT_THAT(readiness_next_commands(healthy_counts(), json::array()),
              ElementsAre("corvane trend build", "corvane propose today --provider rules", "corvane report daily --write"));
  EXPECT_TRUE(readiness_actions(healthy_counts(), json::array()).empty());
  auto counts = healthy_counts();
  counts["today_actionable_proposals"] = 1;
  EXPECT_TRUE(readiness_warnings(counts, json::array()).empty());
  EXPECT_THAT(readiness_next_commands(counts, json::array()),
              ElementsAre("corvane experiment start --rank 1", "corvane report daily --write"));
}

TEST(ReadinessAdvice, CaptureInProgressGivesNoCommandsWhateverTheCounts) {
  EXPECT_TRUE(readiness_next_commands(json::object(), json::array(), false, true).empty());
  EXPECT_TRUE(readiness_next_commands(healthy_counts(), json::array({item("twitch_api_credentials", "high", "")}),
                                      true, true)
                  .empty());
}

TEST(ReadinessAdvice, EmptyCountsGiveEveryMissingDataRuleInOrder) {
  EXPECT_THAT(readiness_next_commands(json::object(), json::array()),
              ElementsAre("corvane live preflight", "corvane live monitor", "corvane ingest clipboard",
                          "corvane ingest guide --create-dirs", "corvane ingest scan --days 30",
                          "corvane ingest auto --days 30 --apply",
                          "corvane ingest notification-text path\\to\\dashboard-notification.txt",
                          "corvane eventsub listen --max-seconds 600"));
  EXPECT_THAT(readiness_actions(json::object(), json::array()),
              ElementsAre("Run corvane live monitor during a stream, or export/copy Creator Dashboard stream analytics "
                          "into data/imports/stream_analytics/.",
                          "Export go-live notification analytics CSV with open/click metrics and place it in "
                          "data/imports/notifications/.",
                          "Run corvane eventsub listen --max-seconds 600 during a stream, or replay a captured payload "
                          "with eventsub store-message --apply.",
                          "Avoid strengthening proposal scoring until several metric-ready sessions exist."));
}

TEST(ReadinessAdvice, MonitorRunningAddsTheAutomaticAcquisitionTextOnce) {
  const std::string automatic =
      "Automatic live acquisition is already running; leave the app open through the stream. If metrics do not "
      "finalize after it ends, run corvane post-stream.";
  json counts = {{"active_experiments_without_outcome", 1}, {"metric_ready_sessions", 5}};
  const auto actions = readiness_actions(counts, json::array(), true);
  EXPECT_EQ(occurrences(actions, automatic), 1u);  // the waiting experiment and no real session both add it
  EXPECT_EQ(actions.front(), automatic);

  const auto commands = readiness_next_commands(counts, json::array(), true);
  EXPECT_EQ(occurrences(commands, "corvane live monitor"), 0u);
  EXPECT_EQ(commands.front(), "corvane post-stream");
}

TEST(ReadinessAdvice, LivePreflightAndMonitorStandOnceAtTheirFirstRule) {
  // No experiment: rule 4 places them first.
  auto no_real = healthy_counts();
  no_real["real_metric_sessions"] = 0;
  auto commands = readiness_next_commands(no_real, json::array());
  EXPECT_EQ(occurrences(commands, "corvane live preflight"), 1u);
  EXPECT_EQ(occurrences(commands, "corvane live monitor"), 1u);
  EXPECT_EQ(commands[0], "corvane live preflight");
  EXPECT_EQ(commands[1], "corvane live monitor");
  // A waiting experiment: rule 3 places them before "post-stream"; EventSub's rule adds nothing twice.
  no_real["active_experiments_without_outcome"] = 2;
  no_real["unusable_unbound_experiments"] = 1;
  no_real["eventsub_events"] = 0;
  commands = readiness_next_commands(no_real, json::array());
  EXPECT_THAT(std::vector<std::string>(commands.begin(), commands.begin() + 3),
              ElementsAre("corvane live preflight", "corvane live monitor", "corvane post-stream"));
  EXPECT_EQ(occurrences(commands, "corvane live monitor"), 1u);
  EXPECT_EQ(commands.back(), "corvane eventsub listen --max-seconds 600");
}

TEST(ReadinessAdvice, ExecutionConfirmationCommandWithIdOrPlaceholder) {
  json counts = healthy_counts();
  counts["execution_confirmations_pending"] = 1;
  EXPECT_EQ(readiness_next_commands(counts, json::array()).front(),
            "corvane outcome confirm-execution <outcome_id> --status fully_applied");
  counts["next_execution_outcome_id"] = 42;
  EXPECT_EQ(readiness_next_commands(counts, json::array()).front(),
            "corvane outcome confirm-execution 42 --status fully_applied");
  counts["next_execution_outcome_id"] = "out_7";
  EXPECT_EQ(readiness_next_commands(counts, json::array()).front(),
            "corvane outcome confirm-execution out_7 --status fully_applied");
}

TEST(ReadinessAdvice, ExperimentStateCommands) {
  struct Case {
    json extra;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"stale_unbound_experiments", 1}},
       {"corvane experiment cancel --json", "corvane propose today --provider rules", "corvane trend build",
        "corvane report daily --write"}},
      {{{"untimed_unbound_experiments", 1}, {"context_mismatch_unbound_experiments", 1}},
       {"corvane experiment cancel --json", "corvane propose today --provider rules", "corvane trend build",
        "corvane report daily --write"}},
      {{{"context_mismatch_unbound_experiments", 1}},
       {"corvane experiment status", "corvane trend build", "corvane propose today --provider rules",
        "corvane report daily --write"}},
      {{{"context_mismatch_unbound_experiments", 1}, {"today_actionable_proposals", 2}},
       {"corvane experiment status", "corvane experiment cancel --json", "corvane experiment start --rank 1",
        "corvane report daily --write"}},
  };
  for (const auto& c : cases) {
    json counts = healthy_counts();
    counts.update(c.extra);
    EXPECT_EQ(readiness_next_commands(counts, json::array()), c.expected) << c.extra;
  }
}

TEST(ReadinessAdvice, EventSubChatAuthAndHighMissingDataCommands) {
  json counts = healthy_counts();
  counts.update({{"chat_messages_ambiguous", 1}, {"eventsub_events_pending", 1}, {"eventsub_events_errors", 1},
                 {"eventsub_events_legacy_unknown", 1}, {"eventsub_events_skipped_without_reason", 1},
                 {"eventsub_events_unlinked_stream_boundaries", 1}, {"open_high_missing_data", 1}});
  const json items = json::array({item("twitch_token_refresh", "high", ""), item("twitch_api_credentials", "high", "")});
  // The daily commands come from rule 11 only: rule 10 is held back by the high missing data.
  EXPECT_THAT(readiness_next_commands(counts, items),
              ElementsAre("corvane auth status --json", "corvane session link-chat --apply", "corvane eventsub apply",
                          "corvane eventsub apply --retry-errors", "corvane eventsub apply --include-legacy",
                          "corvane eventsub apply --retry-skipped", "corvane eventsub link-streams --apply"));
}

TEST(ReadinessAdvice, MissingDataWorkaroundsFromTheFirstThreeItems) {
  const json items = json::array({item("ombrel_recent_chat", "high", "Start the comment viewer."),
                                  item("youtube_analytics", "medium", "Retry later."), item("tiktok", "low", ""),
                                  item("fourth", "low", "Never shown.")});
  json counts = healthy_counts();
  auto actions = readiness_actions(counts, items);
  EXPECT_THAT(actions, ElementsAre("Retry later."));  // EventSub events are stored
  counts["eventsub_events"] = 0;
  actions = readiness_actions(counts, items);
  EXPECT_EQ(occurrences(actions, "Start the comment viewer."), 1u);
  EXPECT_EQ(occurrences(actions, "Never shown."), 0u);
  // Two items with the same workaround give it once.
  const json twins = json::array({item("a", "high", "Same."), item("b", "high", "Same.")});
  EXPECT_EQ(occurrences(readiness_actions(healthy_counts(), twins), "Same."), 1u);
}

TEST(ReadinessAdvice, WarningsForCountsAndNonBlockingItems) {
  json counts = {{"execution_confirmations_pending", 1}, {"metric_ready_sessions", 3}, {"real_metric_sessions", 3},
                 {"notifications", 2}, {"notification_open_rows", 0}, {"notification_engagement_rows", 0},
                 {"eventsub_events", 5}, {"daily_external_items", 1}, {"today_proposals", 2},
                 {"active_experiments_unbound", 1}, {"chat_messages_invalid_time", 3}};
  const json items = json::array({item("x_trends", "high", "w"), item("feed", "medium", "w", nullptr),
                                  item("clips", "low", "w", "helix_clips")});
  EXPECT_THAT(readiness_warnings(counts, items),
              ElementsAre("A measured outcome is waiting for execution confirmation and is excluded from learning.",
                          "Proposal learning is usable but low-confidence until 5+ metric-ready sessions exist.",
                          "Some chat messages have invalid timestamps and cannot be used for time-window learning.",
                          "True notification open rate is unobserved; use engagement/CTR and notification reach instead.",
                          "Go-live notification engagement is unobserved; proposals must not treat it as zero.",
                          "No actionable proposal remains for today; regenerate after refreshing current context.",
                          "An accepted experiment is not yet bound to a Twitch stream and cannot learn from an outcome.",
                          "Non-blocking missing_data remains: feed via none",
                          "Non-blocking missing_data remains: clips via helix_clips"));
  counts["today_proposals"] = 0;
  EXPECT_EQ(occurrences(readiness_warnings(counts, json::array()), "No proposal has been generated for today."), 1u);
}

TEST(ReadinessAdvice, RealMetricSessionCountAndDedupe) {
  EXPECT_EQ(real_metric_session_count({{"real_metric_sessions", 2}, {"creator_dashboard_metric_sessions", 5}}), 2);
  EXPECT_EQ(real_metric_session_count({{"creator_dashboard_metric_sessions", 2}, {"live_monitor_metric_sessions", 3}}), 5);
  EXPECT_EQ(real_metric_session_count({{"live_monitor_metric_sessions", 3}}), 3);
  EXPECT_EQ(real_metric_session_count(json::object()), 0);
  EXPECT_THAT(dedupe_strings({"b", "a", "b", "c", "a"}), ElementsAre("b", "a", "c"));
}

}  // namespace
}  // namespace corvane::reports
