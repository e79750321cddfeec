#include "corvane/reports/readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/reports/audit_reports.h"
#include "corvane/reports/confidence.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/experiments.h"
#include "support/own_channel_store.h"
#include "support/stream_rows.h"

namespace corvane::reports {
namespace {

using nlohmann::json;
using store::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kNow = "2024-05-10T12:00:00+00:00";

class ReadinessTest : public test::OwnChannelStoreTest {
 protected:
  static std::string at(double hours_from_now) { return test::utc_plus(kNow, hours_from_now * 3600); }

  // An ended own stream with a session the live monitor measured in full.
  void measured_session(const std::string& id, double hours_ago) {
    test::StreamRow row = test::ended_stream(id, at(-hours_ago), 3600);
    row.source_name = "twitch_live_monitor";
    test::insert_stream(db, row);
    db.execute(
        "INSERT INTO stream_sessions (id, stream_id, session_date, started_at, ended_at, avg_viewers, peak_viewers,"
        " viewer_sample_count, viewer_coverage_status, source_type, source_name, updated_at)"
        " VALUES (?1, ?2, '2024-05-01', ?3, ?4, 12.0, 20, 30, 'full', 'derived', 'stream_sessions', ?4)",
        {Value("session_" + id), Value(id), Value(at(-hours_ago)), Value(at(-hours_ago + 1))});
  }

  void resolve_seeded_item() { db.execute("UPDATE missing_data SET status = 'resolved'"); }

  void external_item(const std::string& id, const std::optional<std::string>& published,
                     const std::string& fetched = "2024-01-01T00:00:00+00:00") {
    db.execute(
        "INSERT INTO external_items (id, source_type, source_name, external_id, title, published_at, fetched_at)"
        " VALUES (?1, 'rss', 'rss:test', ?1, 'Item', ?2, ?3)",
        {Value(id), Value(published), Value(fetched)});
  }

  void proposal(const std::string& id, const std::string& status, const std::optional<std::string>& target,
                const json& experiment = json::object()) {
    db.execute(
        "INSERT INTO proposals (id, proposal_date, target_stream_id, experiment_bound_at, experiment_binding_source,"
        " kind, title, experiment_json, status, ai_provider, source_type, source_name, created_at)"
        " VALUES (?1, '2024-05-09', ?2, ?3, 'explicit', 'experiment', 'Try it', ?4, ?5, 'rules', 'auto', 'rules', ?6)",
        {Value(id), Value(target), target ? Value(at(-47.9)) : Value(), Value(store::json_dumps(experiment)),
         Value(status), Value(at(-50))});
  }

  void decision(const std::string& proposal_id, const std::string& decided_at) {
    db.execute(
        "INSERT INTO decisions (id, proposal_id, status, decided_at, source_type)"
        " VALUES (?1, ?2, 'accepted', ?3, 'experiment_cli')",
        {Value("decision_" + proposal_id), Value(proposal_id), Value(decided_at)});
  }

  json counts() { return readiness_summary(db, false)["counts"]; }

  // EventSub events of every projection state the counts tell apart.
  void insert_events() {
    db.execute(
        "INSERT INTO eventsub_events (id, subscription_type, event_id, stream_id, payload_json, source_type,"
        " source_name, received_at, projection_status, projection_error) VALUES"
        " ('e1', 'stream.online', '1', NULL, '{}', 'ws', 'x', ?1, 'applied', NULL),"
        " ('e2', 'channel.chat.message', '2', NULL, '{}', 'ws', 'x', ?1, 'skipped', '  '),"
        " ('e3', 'channel.chat.message', '3', NULL, '{}', 'ws', 'x', ?1, 'skipped', 'duplicate'),"
        " ('e4', 'channel.update', '4', NULL, '{}', 'ws', 'x', ?1, NULL, NULL),"
        " ('e5', 'channel.update', '5', NULL, '{}', 'ws', 'x', ?1, 'error', 'boom'),"
        " ('e6', 'stream.offline', '6', 's1', '{}', 'ws', 'x', ?1, 'applied', NULL),"
        " ('e7', 'channel.chat.message', '7', 's1', '{}', 'ws', 'x', ?1, 'pending', NULL),"
        " ('e8', 'channel.chat.message', '8', 's1', '{}', 'ws', 'x', ?1, '', NULL)",
        {Value(at(-1))});
  }
};

TEST_F(ReadinessTest, FreshStoreIsNotReadyAndBlockedByTheSeededHighItem) {
  const json summary = readiness_summary(db);
  EXPECT_EQ(summary["status"], "not_ready");
  EXPECT_EQ(summary["usable_v1"], false);
  EXPECT_EQ(summary["usability_level"], "blocked");
  EXPECT_EQ(summary["setup_status"], "not_ready");
  EXPECT_EQ(summary["daily_status"], "needs_refresh");
  EXPECT_EQ(summary["blockers"],
            json({"Too few metric-ready stream_sessions for reliable learning.",
                  "No real stream performance metrics are imported or captured.",
                  "High-priority missing_data items remain."}));
  EXPECT_EQ(summary["required_actions"],
            json({"Capture at least one real stream metric through live monitor or Creator Dashboard import.",
                  "Import enough real stream metrics to reach at least 3 metric-ready sessions.",
                  "Resolve high-priority missing_data items or downgrade them with a clear reason."}));
  ASSERT_EQ(summary["counts"].size(), READINESS_COUNT_KEYS.size());
  for (std::string_view key : READINESS_COUNT_KEYS) {
    const json& value = summary["counts"][std::string(key)];
    if (key == "next_execution_outcome_id") {
      EXPECT_TRUE(value.is_null());
    } else {
      EXPECT_TRUE(value.is_number_integer()) << key;
    }
  }
  EXPECT_EQ(summary["counts"]["open_high_missing_data"], 1);
  EXPECT_EQ(summary["open_missing_data"][0]["data_name"], "go_live_notification_engagement");
  EXPECT_EQ(summary["live_monitor"]["status"], "stopped");
  EXPECT_EQ(summary["freshness"]["checked_for_date"], store::today_key());
  EXPECT_EQ(data_quality_summary(db, false).size(), DATA_QUALITY_COUNT_KEYS);
}

TEST_F(ReadinessTest, ASessionEndedLessThanASecondAgoCountsAsEnded) {
  measured_session("s1", 2);
  // The session's end lies half a second in the past, within the current second.
  db.execute("UPDATE stream_sessions SET ended_at = '2024-05-10T12:00:00.500000+00:00'");
  clock.set_wall_utc("2024-05-10T12:00:00.900");
  EXPECT_EQ(counts()["live_monitor_metric_sessions"], 1);
  EXPECT_EQ(counts()["metric_ready_sessions"], 1);
  clock.set_wall_utc("2024-05-10T12:00:00.400");
  EXPECT_EQ(counts()["live_monitor_metric_sessions"], 0);
}

TEST_F(ReadinessTest, UnsupportedArchiveViewerFiguresBlockWhateverElseHolds) {
  for (const char* id : {"s1", "s2", "s3", "s4", "s5"}) measured_session(id, 48);
  resolve_seeded_item();
  test::insert_video(db, {.id = "v1", .local_stream_id = "s1"});
  // Samples of the live monitor back s1's figures; s2's come from its archive video only.
  test::insert_live_samples(db, "s1", at(-48), {0, 60});
  test::insert_video(db, {.id = "v2", .local_stream_id = "s2"});
  test::insert_metric(db, {.stream_id = "s2", .source_name = "twitch_videos", .viewer_count = 400});
  const json summary = readiness_summary(db, false);
  EXPECT_EQ(summary["counts"]["vod_skeletons"], 2);
  EXPECT_EQ(summary["counts"]["vod_sessions_with_fake_metrics"], 1);
  EXPECT_EQ(summary["counts"]["market_stream_sessions"], 0);
  EXPECT_EQ(summary["status"], "blocked");
  EXPECT_EQ(summary["usability_level"], "blocked");
  EXPECT_EQ(summary["blockers"][0],
            "VOD sessions have avg/peak metrics; verify no VOD view_count was treated as live performance.");
}

TEST_F(ReadinessTest, SetupReadyWaitsForTheDailyLoopThenIsReady) {
  for (const char* id : {"s1", "s2", "s3"}) measured_session(id, 48);
  resolve_seeded_item();
  json summary = readiness_summary(db, false);
  EXPECT_EQ(summary["counts"]["metric_ready_sessions"], 3);
  EXPECT_EQ(summary["counts"]["live_monitor_metric_sessions"], 3);
  EXPECT_EQ(summary["counts"]["real_metric_sessions"], 3);
  EXPECT_TRUE(summary["required_actions"].empty());
  EXPECT_EQ(summary["usable_v1"], true);
  EXPECT_EQ(summary["status"], "needs_daily_refresh");
  EXPECT_EQ(summary["daily_status"], "needs_refresh");
  EXPECT_EQ(summary["usability_level"], "low_confidence");

  external_item("e1", at(-2));
  proposal("p1", "accepted", "s3");  // bound, waiting for its outcome
  summary = readiness_summary(db, false);
  EXPECT_EQ(summary["counts"]["active_experiments_without_outcome"], 1);
  EXPECT_EQ(summary["counts"]["active_experiments_bound"], 1);
  EXPECT_EQ(summary["daily_status"], "ready");
  EXPECT_EQ(summary["status"], "ready");
  EXPECT_EQ(summary["freshness"]["latest_metric_ready_stream_at"], at(-48));
}

TEST_F(ReadinessTest, ExternalFreshnessWindowsIncludingTheFallbackReader) {
  const struct {
    const char* id;
    std::optional<std::string> published;
    bool fresh;
    bool daily;
  } cases[] = {
      {"future_5h", at(5), true, true},
      {"future_13h", at(13), false, false},
      {"two_days_old", at(-48), true, false},
      {"four_days_old", at(-96), false, false},
      {"rfc2822_1h_old", "Fri, 10 May 2024 20:00:00 +0900", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    db.execute("DELETE FROM external_items");
    external_item(c.id, c.published);
    const json freshness = external_item_freshness_summary(db);
    EXPECT_EQ(freshness["fresh_external_items"], c.fresh ? 1 : 0);
    EXPECT_EQ(freshness["daily_external_items"], c.daily ? 1 : 0);
    EXPECT_TRUE(freshness["latest_external_item_at"].is_string());
  }
  db.execute("DELETE FROM external_items");
  external_item("a", at(13));
  external_item("b", "Fri, 10 May 2024 20:00:00 +0900");
  EXPECT_EQ(external_item_freshness_summary(db)["latest_external_item_at"], at(13));
  EXPECT_EQ(readiness_freshness(db)["latest_external_item_at"], at(13));
}

TEST_F(ReadinessTest, ExpiredMismatchingReservationCountsInEveryBucket) {
  // The channel moved to another game after the acceptance 30 hours ago.
  test::insert_snapshot(db, {.id = "snap1", .title = "Talk", .category = "Just Chatting", .captured_at = at(-1)});
  proposal("p1", "accepted", std::nullopt,
           {{"inferred_context", {{"category", "Minecraft"}, {"observed_at", at(-40)}}}});
  decision("p1", at(-30));
  proposal("p2", "accepted", std::nullopt);  // no acceptance time at all
  const json active = strategy::active_experiments(db, 1000);
  ASSERT_EQ(active.size(), 2u);
  const json c = counts();
  EXPECT_EQ(c["active_experiments_without_outcome"], 2);
  EXPECT_EQ(c["stale_unbound_experiments"], 1);
  EXPECT_EQ(c["context_mismatch_unbound_experiments"], 1);
  EXPECT_EQ(c["untimed_unbound_experiments"], 1);
  EXPECT_EQ(c["unusable_unbound_experiments"], 2);
  EXPECT_EQ(c["active_experiments_unbound"], 2);
  EXPECT_EQ(active[0]["id"], "p1");
  EXPECT_EQ(active[0]["reservation_expires_at"], at(-6));
}

TEST_F(ReadinessTest, NextExecutionOutcomeIsTheNewestAwaitingConfirmation) {
  for (const char* id : {"s1", "s2"}) measured_session(id, 48);
  proposal("p1", "accepted", "s1");
  proposal("p2", "accepted", "s2");
  int n = 0;
  for (const auto& [outcome, proposal_id, stream, recorded] :
       {std::tuple{"o_old", "p1", "s1", at(-40)}, std::tuple{"o_new", "p2", "s2", at(-30)}}) {
    db.execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, execution_status, recorded_at, source_type,"
        " effectiveness_score) VALUES (?1, ?2, ?3, 'positive', 'unknown', ?4, 'auto', 0.2)",
        {Value(outcome), Value(proposal_id), Value(stream), Value(recorded)});
    ++n;
  }
  ASSERT_EQ(n, 2);
  const json c = counts();
  EXPECT_EQ(c["execution_confirmations_pending"], 2);
  EXPECT_EQ(c["next_execution_outcome_id"], "o_new");
  EXPECT_EQ(c["learning_eligible_outcomes"], 0);
  EXPECT_EQ(c["outcomes_ignored_for_learning"], 2);
  EXPECT_EQ(c["outcomes"], 2);
}

TEST_F(ReadinessTest, ChatAndEventSubCounts) {
  measured_session("s1", 48);
  db.execute(
      "INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name) VALUES"
      " ('c1', 's1', 'twitch', 'hi', ?1, 'import', 'x'), ('c2', NULL, 'Twitch', 'hi', ?2, 'import', 'x'),"
      " ('c3', NULL, 'twitch', 'hi', 'not a time', 'import', 'x'), ('c4', NULL, 'youtube', 'hi', ?2, 'import', 'x')",
      {Value(at(-47.5)), Value(at(-47.4))});
  db.execute(
      "INSERT INTO eventsub_events (id, subscription_type, event_id, stream_id, payload_json, source_type, source_name,"
      " received_at, projection_status, projection_error) VALUES"
      " ('e1', 'stream.online', '1', NULL, '{}', 'ws', 'x', ?1, 'applied', NULL),"
      " ('e2', 'channel.chat.message', '2', NULL, '{}', 'ws', 'x', ?1, 'skipped', '  '),"
      " ('e3', 'channel.chat.message', '3', NULL, '{}', 'ws', 'x', ?1, 'skipped', 'duplicate'),"
      " ('e4', 'channel.update', '4', NULL, '{}', 'ws', 'x', ?1, NULL, NULL),"
      " ('e5', 'channel.update', '5', NULL, '{}', 'ws', 'x', ?1, 'error', 'boom')",
      {Value(at(-1))});
  const json c = counts();
  EXPECT_EQ(c["chat_messages"], 4);
  EXPECT_EQ(c["chat_messages_twitch"], 3);
  EXPECT_EQ(c["chat_messages_other_platform"], 1);
  EXPECT_EQ(c["chat_messages_linked"], 1);
  EXPECT_EQ(c["chat_messages_unlinked"], 2);
  EXPECT_EQ(c["chat_messages_linkable"], 1);
  EXPECT_EQ(c["chat_messages_invalid_time"], 1);
  EXPECT_EQ(c["eventsub_events"], 5);
  EXPECT_EQ(c["eventsub_events_applied"], 1);
  EXPECT_EQ(c["eventsub_events_skipped"], 2);
  EXPECT_EQ(c["eventsub_events_legacy_unknown"], 1);
  EXPECT_EQ(c["eventsub_events_errors"], 1);
  EXPECT_EQ(c["eventsub_events_unlinked_stream_boundaries"], 1);
  EXPECT_EQ(c["eventsub_events_skipped_without_reason"], 1);
  // The preview wrote nothing.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM chat_messages WHERE stream_id IS NOT NULL").as_int(), 1);
}

// The chat, metric, stream and session figures come from counts the writers
// keep; without them (their triggers gone, as on an older store) every row is
// counted instead. Both must give the same summary, also for sessions and
// streams that end after now and an archived session without backing metrics.
TEST_F(ReadinessTest, KeptCountsGiveWhatCountingEveryRowGives) {
  measured_session("s1", 48);
  measured_session("s2", 20);
  measured_session("s3", -2);  // ends in three hours
  measured_session("s4", 24 * 40);
  // On either side of the start of a 32-day bucket of Julian days (2024-04-15 12:00).
  measured_session("s5", 24 * 30);
  db.execute("UPDATE stream_sessions SET ended_at = '2024-04-15T12:00:00+00:00' WHERE stream_id = 's5'");
  measured_session("s6", 24 * 30);
  db.execute("UPDATE stream_sessions SET ended_at = '2024-04-15T11:59:59.999999+00:00' WHERE stream_id = 's6'");
  test::insert_video(db, {.id = "v2", .local_stream_id = "s2"});
  db.execute("UPDATE stream_sessions SET chat_coverage_status = 'summary', chat_count = 40 WHERE stream_id = 's3'");
  test::insert_stream(db, test::ended_stream("market", at(-30), 3600));
  db.execute("UPDATE streams SET source_name = 'twitch_helix' WHERE id = 'market'");
  for (int i = 0; i < 12; ++i) {
    db.execute(
        "INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
        " VALUES (?1, ?2, ?3, 'hi', ?4, 'import', ?5)",
        {Value(fmt::format("c{}", i)), i % 4 == 0 ? Value("s1") : Value(), Value(i % 5 == 0 ? "YouTube" : "Twitch"),
         Value(i % 6 == 0 ? "12:34" : at(i % 2 ? -47.5 : -19.5)), Value(i % 3 ? "ombrel_comment_viewer" : "x")});
  }
  db.execute("UPDATE chat_messages SET stream_id = 's2' WHERE id = 'c3'");
  db.execute("DELETE FROM chat_messages WHERE id = 'c7'");
  for (const char* source : {"creator_dashboard_csv", "creator_dashboard_text", "twitch_live_monitor"}) {
    db.execute(
        "INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, source_type, source_name)"
        " VALUES (?1, 's1', ?2, 10, 'auto', ?3)",
        {Value(fmt::format("m-{}", source)), Value(at(-47)), Value(source)});
  }
  db.execute(
      "INSERT INTO stream_metrics (id, stream_id, captured_at, source_type, source_name)"
      " VALUES ('m-s3', 's3', ?1, 'import', 'creator_dashboard_csv')",
      {Value(at(1))});
  external_item("i1", at(-2));
  insert_events();
  db.commit();

  const json kept = readiness_summary(db, false);
  const json kept_audit = outcome_learning_audit(db, 20, false);
  EXPECT_GT(kept["counts"]["chat_messages_linkable"].get<int>(), 0) << kept["counts"].dump();
  EXPECT_EQ(kept["counts"]["chat_messages"], 11);
  EXPECT_EQ(kept["counts"]["metric_ready_sessions"], 5);
  EXPECT_EQ(kept["counts"]["live_monitor_metric_sessions"], 5);
  EXPECT_EQ(kept["counts"]["vod_sessions_with_fake_metrics"], 1);
  EXPECT_EQ(kept["counts"]["real_metric_sessions"], 5);
  EXPECT_EQ(kept_audit["backfillable_streams"], 5);
  for (const store::Row& row : db.query("SELECT name FROM sqlite_master WHERE type = 'trigger'"
                                        " AND (name LIKE 'row_tally_%' OR name LIKE 'kept_count_%')")) {
    db.exec_script("DROP TRIGGER " + row[0].as_text());
  }
  EXPECT_EQ(readiness_summary(db, false), kept);
  EXPECT_EQ(outcome_learning_audit(db, 20, false), kept_audit);
}

// Pages and commands print the readiness summary however much EventSub history the
// listener kept: the counts of its events read the kept tally, not the events.
TEST_F(ReadinessTest, TheEventSubCountsReadNoEventRow) {
  measured_session("s1", 48);
  insert_events();
  db.commit();
  std::vector<std::string> read;
  sqlite3_set_authorizer(
      db.handle(),
      [](void* out, int action, const char* table, const char*, const char*, const char*) {
        if (action == SQLITE_READ && table != nullptr && std::string_view(table) == "eventsub_events") {
          static_cast<std::vector<std::string>*>(out)->push_back(table);
        }
        return SQLITE_OK;
      },
      &read);
  const json c = counts();
  sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
  EXPECT_TRUE(read.empty()) << read.size() << " reads of eventsub_events";
  EXPECT_EQ(c["eventsub_events"], 8);
  EXPECT_EQ(c["eventsub_events_applied"], 2);
  EXPECT_EQ(c["eventsub_events_pending"], 1);
  EXPECT_EQ(c["eventsub_events_legacy_unknown"], 2);
  EXPECT_EQ(c["eventsub_events_unlinked_stream_boundaries"], 1);
  EXPECT_EQ(c["eventsub_events_skipped_without_reason"], 1);
}

// The archived-session count reads the kept per-stream tally of viewer-backed
// metrics; through inserts, updates of every watched column and deletes it must
// match the count over the metric rows themselves.
TEST_F(ReadinessTest, ViewerBackedTallyFollowsEveryMetricWrite) {
  for (const char* id : {"s1", "s2", "s3", "s4"}) {
    measured_session(id, 48);
    test::insert_video(db, {.id = std::string("v") + id, .local_stream_id = id});
  }
  const auto direct = [&] { return scalar_count(db, VOD_SESSIONS_WITH_UNBACKED_VIEWER_FIGURES_SQL); };
  const std::vector<std::pair<const char*, long long>> steps = {
      {"INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, source_type, source_name)"
       " VALUES ('a', 's1', '2024-05-08T12:00:00+00:00', 400, 'auto', 'twitch_videos')", 4},
      {"INSERT INTO stream_metrics (id, stream_id, captured_at, source_type, source_name)"
       " VALUES ('b', 's2', '2024-05-08T12:00:00+00:00', 'auto', 'creator_dashboard_csv')", 4},
      {"UPDATE stream_metrics SET peak_viewers = 30 WHERE id = 'b'", 3},
      {"INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, source_type, source_name)"
       " VALUES ('c', 's3', '2024-05-08T12:00:00+00:00', 5, 'auto', 'twitch_live_monitor')", 2},
      {"UPDATE stream_metrics SET source_name = 'twitch_videos' WHERE id = 'c'", 3},
      {"UPDATE stream_metrics SET source_name = 'manual_override' WHERE id = 'a'", 2},
      {"UPDATE stream_metrics SET stream_id = 's4' WHERE id = 'a'", 2},
      {"INSERT INTO stream_metrics (id, stream_id, captured_at, avg_viewers, source_type, source_name)"
       " VALUES ('d', 's4', '2024-05-08T13:00:00+00:00', 7.5, 'auto', 'creator_dashboard_text')", 2},
      {"DELETE FROM stream_metrics WHERE id = 'a'", 2},
      {"UPDATE stream_metrics SET avg_viewers = NULL WHERE id = 'd'", 3},
      {"UPDATE stream_metrics SET stream_id = NULL WHERE id = 'b'", 4},
      {"DELETE FROM stream_metrics", 4},
  };
  for (const auto& [sql, unbacked] : steps) {
    db.execute(sql);
    EXPECT_EQ(direct(), unbacked) << sql;
    EXPECT_EQ(vod_sessions_with_unbacked_viewer_figures(db), unbacked) << sql;
  }
}

TEST(ReadinessMarkdown, SectionsListsAndAbsentValues) {
  json counts = json::object();
  for (std::string_view key : READINESS_COUNT_KEYS) counts[std::string(key)] = 0;
  counts["next_execution_outcome_id"] = nullptr;
  const json summary = {{"status", "partial"},
                        {"usable_v1", false},
                        {"usability_level", "not_ready"},
                        {"counts", counts},
                        {"required_actions", {"Do the thing."}},
                        {"next_commands", {"corvane trend build"}},
                        {"warnings", json::array()},
                        {"blockers", json::array()},
                        {"next_actions", json::array()},
                        {"open_missing_data",
                         {{{"priority", "medium"},
                           {"data_name", "ombrel_recent_chat"},
                           {"attempted_source", nullptr},
                           {"failure_reason", "viewer unreachable"}}}}};
  const std::string text = readiness_markdown(summary);
  EXPECT_EQ(text.substr(0, text.find("## Counts")),
            "# Corvane Readiness\n\n- status: partial\n- usable_v1: false\n- usability_level: not_ready\n\n"
            "## Required Actions\n\n- Do the thing.\n\n## Next Commands\n\n- `corvane trend build`\n\n"
            "## Warnings\n\n- none\n\n");
  EXPECT_THAT(text, HasSubstr("## Counts\n\n- stream_session_skeletons: 0\n- metric_ready_sessions: 0\n"));
  EXPECT_THAT(text, HasSubstr("- next_execution_outcome_id: none\n"));
  EXPECT_THAT(text, HasSubstr("- automatic_live_capture_active: 0\n\n## Blockers\n\n- none\n\n## Next Actions\n\n- none\n"));
  EXPECT_TRUE(text.ends_with("## Open Missing Data\n\n- [medium] ombrel_recent_chat via none: viewer unreachable\n"));
}

TEST_F(ReadinessTest, JsonReportSortsKeysAtEveryLevelAndKeepsNonAscii) {
  db.execute("UPDATE missing_data SET failure_reason = '通知の開封率'");
  const std::string text = readiness_report(db, true, false);
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_THAT(text, HasSubstr("通知の開封率"));
  EXPECT_LT(text.find("\"blockers\""), text.find("\"counts\""));
  EXPECT_LT(text.find("\"active_experiments_bound\""), text.find("\"stream_session_skeletons\""));
  EXPECT_THAT(text, HasSubstr("\n  \"counts\": {\n    \"active_experiments_bound\": 0,"));
  EXPECT_EQ(store::json_loads(text)["status"], "not_ready");
}

}  // namespace
}  // namespace corvane::reports
