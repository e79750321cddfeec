#include "corvane/live/collection_coverage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/strategy/baselines.h"
#include "live/live_fixture.h"
#include "support/stream_rows.h"

namespace corvane::live {
namespace {

using nlohmann::json;

// Test clock: 2026-01-01T00:00:00Z.
class CoverageTest : public test::LiveTest {
 protected:
  void add_session(const std::string& id, const std::string& started_at, std::optional<std::string> ended_at) {
    test::StreamRow row{.id = id, .broadcaster_id = "42", .started_at = started_at};
    row.ended_at = ended_at;
    test::insert_stream(db, row);
    store::sync_stream_sessions(db, std::vector<std::string>{id});
    db.commit();
  }

  // Overrides derived session columns, so a test states the coverage it starts from.
  void set_session(const std::string& id, const json& values) {
    for (const auto& [column, value] : values.items()) {
      ASSERT_TRUE(store::is_sql_identifier(column));
      db.execute("UPDATE stream_sessions SET " + column + " = ? WHERE stream_id = ?", {store::Value(value), id});
    }
    db.commit();
  }

  void complete_coverage(const std::string& id) {
    set_session(id, {{"viewer_coverage_status", "full"},
                     {"chat_coverage_status", "full"},
                     {"first_15min_coverage_status", "full"}});
  }

  void add_capture(const std::string& id, std::optional<std::string> stream_id, const std::string& started_at,
                   std::optional<std::string> ended_at, const std::string& heartbeat_at,
                   std::optional<std::int64_t> owner = 4242, bool eventsub = true, json extra = json::object()) {
    json record = {{"sample_seconds", 60}};
    record.update(extra);
    test::CaptureRunRow row{.id = id, .stream_id = stream_id, .started_at = started_at, .ended_at = ended_at,
                            .heartbeat_at = heartbeat_at, .owner_pid = owner, .eventsub_connected = eventsub};
    row.raw_json = store::json_dumps(record);
    test::insert_capture_run(db, row);
  }

  void add_collection(const std::string& id, const std::string& stream_id, const std::string& phase,
                      const std::string& status, const std::string& at, json details = json::object()) {
    db.execute(
        "INSERT INTO stream_collection_runs (id, stream_id, phase, started_at, ended_at, status, source_name, "
        "details_json) VALUES (?, ?, ?, ?, ?, ?, 'auto_stream_reconciliation', ?)",
        {id, stream_id, phase, at, at, status, store::json_dumps(details)});
    db.commit();
  }

  static json checkpoint(std::int64_t count, const std::string& at) {
    return {{"follower_checkpoint", {{"snapshot_id", "chan_" + at}, {"fetch_run_id", "f"}, {"count", count},
                                     {"captured_at", at}}}};
  }

  void add_sample(const std::string& stream_id, const std::string& at, const json& record,
                  std::optional<std::int64_t> viewers = 10) {
    db.execute(
        "INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, source_type, source_name, raw_json) "
        "VALUES (?, ?, ?, ?, 'auto', 'twitch_live_monitor', ?)",
        {store::new_id("metric"), stream_id, at, viewers, record.is_string() ? record.get<std::string>()
                                                                               : store::json_dumps(record)});
    db.commit();
  }

  json coverage_of(const std::string& stream_id) {
    for (const auto& record : stream_collection_coverage(db)) {
      if (record["stream_id"] == stream_id) return record;
    }
    return nullptr;
  }
  static bool has(const json& list, const std::string& item) {
    return std::find(list.begin(), list.end(), json(item)) != list.end();
  }
};

TEST_F(CoverageTest, LiveNeedsAFreshHeartbeatOfALiveOwnerElseTheEndIsUnconfirmed) {
  add_session("stream_1", "2025-12-31T23:00:00+00:00", std::nullopt);
  EXPECT_EQ(stream_collection_coverage(db, 0).size(), 1u);  // a limit below 1 is 1

  add_capture("capture_1", "stream_1", "2025-12-31T23:00:30+00:00", std::nullopt, "2025-12-31T23:53:20+00:00",
              ::getpid());  // 400 s old
  json stale = coverage_of("stream_1");
  EXPECT_EQ(stale["status"], "end_unconfirmed");
  EXPECT_EQ(stale["pending_fields"], json::array());
  EXPECT_TRUE(has(stale["missing_fields"], "viewer_metrics"));
  EXPECT_TRUE(has(stale["reason_codes"], "stream_end_unconfirmed"));
  EXPECT_EQ(stale["collection_end"]["status"], "not_observed");

  db.execute("UPDATE live_capture_runs SET heartbeat_at = '2025-12-31T23:58:00+00:00'");
  db.commit();
  json live = coverage_of("stream_1");
  EXPECT_EQ(live["status"], "live");
  EXPECT_EQ(live["pending_fields"], json::array({"viewer_metrics", "chat_metrics", "clips", "notification_engagement"}));
  EXPECT_TRUE(has(live["missing_fields"], "first_15min_chat"));  // the opening window is over
  EXPECT_TRUE(has(live["reason_codes"], "stream_in_progress"));
  EXPECT_EQ(live["collection_end"]["status"], "pending");
  EXPECT_EQ(live["vod"]["status"], "pending");
  EXPECT_EQ(live["notification"]["status"], "pending");

  // A dead owner does not make the stream live.
  db.execute("UPDATE live_capture_runs SET owner_pid = ?", {test::kDeadPid});
  db.commit();
  EXPECT_EQ(coverage_of("stream_1")["status"], "end_unconfirmed");
}

TEST_F(CoverageTest, OnlyAnOkEndRunWithFullCoverageAndFollowerDeltaIsComplete) {
  add_session("stream_1", "2025-12-31T20:00:00+00:00", "2025-12-31T22:00:00+00:00");
  complete_coverage("stream_1");
  add_capture("capture_1", "stream_1", "2025-12-31T20:00:00+00:00", "2025-12-31T22:00:00+00:00",
              "2025-12-31T22:00:00+00:00");
  add_collection("c_start", "stream_1", "start", "ok", "2025-12-31T20:01:00+00:00",
                 checkpoint(100, "2025-12-31T20:04:10+00:00"));  // 250 s after the start
  add_collection("c_end", "stream_1", "end", "pending", "2025-12-31T22:04:10+00:00",
                 checkpoint(112, "2025-12-31T22:04:10+00:00"));  // 250 s after the end
  json pending = coverage_of("stream_1");
  EXPECT_EQ(pending["follower_delta"], 12);
  EXPECT_EQ(pending["follower_delta_status"], "full");
  EXPECT_EQ(pending["status"], "partial");
  EXPECT_TRUE(has(pending["reason_codes"], "archive_processing_pending"));
  EXPECT_EQ(pending["collection_end"]["id"], "c_end");

  db.execute("UPDATE stream_collection_runs SET status = 'ok' WHERE id = 'c_end'");
  db.execute("INSERT INTO notifications (id, stream_id, open_count, source_type, source_name, captured_at) "
             "VALUES ('n1', 'stream_1', 5, 'import', 'creator_dashboard_csv', '2026-01-01T00:00:00+00:00')");
  db.commit();
  json complete = coverage_of("stream_1");
  EXPECT_EQ(complete["status"], "complete");
  EXPECT_EQ(complete["notification"], (json{{"status", "observed"}, {"count", 1}, {"stored_rows", 1}}));
  EXPECT_FALSE(has(complete["reason_codes"], "archive_processing_pending"));

  // An end checkpoint 301 s after the end makes the delta partial.
  add_collection("c_retry", "stream_1", "retry", "partial", "2025-12-31T22:05:01+00:00",
                 checkpoint(120, "2025-12-31T22:05:01+00:00"));
  db.execute("UPDATE stream_collection_runs SET details_json = ? WHERE id = 'c_end'", {std::string("{}")});
  db.commit();
  json late = coverage_of("stream_1");
  EXPECT_EQ(late["follower_delta"], 20);
  EXPECT_EQ(late["follower_delta_status"], "partial");
  EXPECT_TRUE(has(late["missing_fields"], "follower_delta"));
  EXPECT_TRUE(has(late["reason_codes"], "follower_boundary_ended_late"));
  EXPECT_FALSE(has(late["reason_codes"], "follower_boundary_started_late"));
  EXPECT_EQ(late["collection_end"]["id"], "c_end");  // an ok run is preferred
  EXPECT_EQ(late["status"], "partial");
}

TEST_F(CoverageTest, TheFollowerChangeSurvivesALateArchiveAndAgreesWithTheStrategy) {
  add_session("stream_1", "2025-12-31T20:00:00+00:00", "2025-12-31T22:00:00+00:00");
  auto with_followers = [](json details, const char* status) {
    details["steps"] = {{"followers", {{"status", status}}}};
    return details;
  };
  add_collection("c_start", "stream_1", "start", "ok", "2025-12-31T20:01:00+00:00",
                 with_followers(checkpoint(100, "2025-12-31T20:01:00+00:00"), "ok"));
  // The end run waits for the archive; the archive-only retry that finds it has no followers step.
  add_collection("c_end", "stream_1", "end", "pending", "2025-12-31T22:03:00+00:00",
                 with_followers(checkpoint(130, "2025-12-31T22:03:00+00:00"), "ok"));
  add_collection("c_retry", "stream_1", "retry", "ok", "2025-12-31T22:20:00+00:00",
                 {{"steps", {{"videos", {{"status", "ok"}}}}}, {"follower_checkpoint", nullptr}});
  EXPECT_EQ(coverage_of("stream_1")["follower_delta"], 30);
  EXPECT_EQ(strategy::collection_follower_delta(db, "stream_1"), 30);

  // A later full retry whose followers step succeeded gives the end checkpoint; an
  // invalidated run never does.
  add_collection("c_full", "stream_1", "retry", "partial", "2025-12-31T22:04:00+00:00",
                 with_followers(checkpoint(135, "2025-12-31T22:04:00+00:00"), "ok"));
  add_collection("c_void", "stream_1", "retry", "invalidated_live_resume", "2025-12-31T22:04:30+00:00",
                 with_followers(checkpoint(999, "2025-12-31T22:04:30+00:00"), "ok"));
  EXPECT_EQ(coverage_of("stream_1")["follower_delta"], 35);
  EXPECT_EQ(strategy::collection_follower_delta(db, "stream_1"), 35);
}

TEST_F(CoverageTest, ContextSegmentsBreakOnPausesChangesAndInvalidRows) {
  add_session("stream_1", "2025-12-31T20:00:00+00:00", "2025-12-31T22:00:00+00:00");
  add_capture("capture_1", "stream_1", "2025-12-31T20:00:00+00:00", "2025-12-31T22:00:00+00:00",
              "2025-12-31T22:00:00+00:00");  // interval 60: limit 150
  const json talk = {{"title", "Talk"}, {"game_name", "Just  Chatting"}, {"game_id", "509658"}};
  const json talk_no_id = {{"title", " Talk "}, {"game_name", "Just Chatting"}};
  const json retitled = {{"title", "New topic"}, {"game_name", "Just Chatting"}, {"game_id", "509658"}};
  add_sample("stream_1", "2025-12-31T20:00:00+00:00", talk_no_id);
  add_sample("stream_1", "2025-12-31T20:01:00+00:00", talk, 20);
  add_sample("stream_1", "2025-12-31T20:04:20+00:00", talk, std::nullopt);  // 200 s pause
  add_sample("stream_1", "2025-12-31T20:05:20+00:00", retitled, 5);         // title change
  add_sample("stream_1", "2025-12-31T20:06:20+00:00", std::string("not json"));
  add_sample("stream_1", "2025-12-31T20:07:20+00:00", retitled, 7);
  add_sample("stream_1", "unreadable", retitled, 9);  // sorted last, skipped

  const json segments = coverage_of("stream_1")["context_segments"];
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0], (json{{"title", "Talk"},
                               {"category", "Just Chatting"},
                               {"category_id", "509658"},
                               {"first_observed_at", "2025-12-31T20:00:00+00:00"},
                               {"last_observed_at", "2025-12-31T20:01:00+00:00"},
                               {"sample_count", 2},
                               {"viewer_sample_count", 2},
                               {"sampled_viewer_mean", 15.0},
                               {"sampled_peak_viewers", 20},
                               {"observation_gap_before_seconds", nullptr},
                               {"source_name", "twitch_live_monitor"}}));
  EXPECT_EQ(segments[1]["observation_gap_before_seconds"], 200.0);
  EXPECT_EQ(segments[1]["viewer_sample_count"], 0);
  EXPECT_TRUE(segments[1]["sampled_viewer_mean"].is_null());
  EXPECT_EQ(segments[2]["title"], "New topic");
  EXPECT_TRUE(segments[2]["observation_gap_before_seconds"].is_null());
  EXPECT_EQ(segments[3]["first_observed_at"], "2025-12-31T20:07:20+00:00");  // split by the invalid row
  const json record = coverage_of("stream_1");
  EXPECT_EQ(record["title_changed_after_opening"], true);
  EXPECT_EQ(record["context_changed"], true);
  EXPECT_TRUE(has(record["reason_codes"], "stream_context_changed_after_opening"));
  EXPECT_EQ(record["capture_diagnostics"]["invalid_viewer_timestamp_count"], 1);
  EXPECT_TRUE(record["capture_diagnostics"]["viewer_max_gap_seconds"].is_null());
}

TEST_F(CoverageTest, ViewerReasonsWithoutOwnCaptureRunsFollowTheAppsRuntime) {
  add_session("stream_early", "2025-12-30T10:00:00+00:00", "2025-12-30T12:00:00+00:00");
  add_session("stream_late", "2025-12-31T10:00:00+00:00", "2025-12-31T12:00:00+00:00");
  add_session("stream_seen", "2025-12-31T18:00:00+00:00", "2025-12-31T20:00:00+00:00");
  add_capture("capture_other", std::nullopt, "2025-12-31T00:00:00+00:00", "2025-12-31T01:00:00+00:00",
              "2025-12-31T01:00:00+00:00");
  // A run bound to no stream that overlaps the third session.
  add_capture("capture_unbound", std::nullopt, "2025-12-31T19:00:00+00:00", "2025-12-31T19:30:00+00:00",
              "2025-12-31T19:30:00+00:00");
  struct Case {
    const char* stream;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{{"stream_early", "live_monitor_not_observed"},
                                         {"stream_late", "app_not_running_during_stream"},
                                         {"stream_seen", "live_monitor_stream_not_detected"}}) {
    const json record = coverage_of(c.stream);
    EXPECT_TRUE(has(record["reason_codes"], c.reason)) << c.stream << " " << record["reason_codes"];
    EXPECT_EQ(record["app_runtime"]["first_observed_at"], "2025-12-31T00:00:00+00:00");
    EXPECT_TRUE(has(record["reason_codes"], "eventsub_not_observed"));
    // Reason codes never repeat.
    std::set<std::string> unique(record["reason_codes"].begin(), record["reason_codes"].end());
    EXPECT_EQ(unique.size(), record["reason_codes"].size());
  }
  EXPECT_EQ(coverage_of("stream_seen")["app_runtime"]["overlap_runs"], 1);
  EXPECT_EQ(coverage_of("stream_early")["status"], "metadata_only");
}

// The app's runtime reads only the runs that can matter through two indexes of
// Julian days; runs whose times SQLite cannot read, runs that began long before
// and end inside a session, and offsets must give what reading every run gives.
TEST_F(CoverageTest, AppRuntimeFromTheIndexedRunsMatchesReadingEveryRun) {
  add_session("stream_early", "2025-12-30T10:00:00+00:00", "2025-12-30T12:00:00+00:00");
  add_session("stream_late", "2025-12-31T10:00:00+00:00", "2025-12-31T12:00:00+00:00");
  add_session("stream_seen", "2025-12-31T18:00:00+00:00", "2025-12-31T20:00:00+00:00");
  struct Run {
    const char* id;
    const char* started_at;
    std::optional<std::string> ended_at;
    const char* heartbeat_at;
  };
  for (const Run& run : std::vector<Run>{
           {"old", "2020-01-01T00:00:00+00:00", "2020-01-01T01:00:00+00:00", "2020-01-01T01:00:00+00:00"},
           {"rfc", "Tue, 31 Dec 2019 23:00:00 +0000", std::nullopt, "2020-01-01T00:00:00+00:00"},
           {"long", "2025-06-01T00:00:00+00:00", std::nullopt, "2025-12-31T19:00:00+00:00"},
           {"offset", "2025-12-31T05:00:00+09:00", "2025-12-30T21:00:00+00:00", "2025-12-30T21:00:00+00:00"},
           {"bad_end", "2025-12-31T10:30:00Z", "garbage", "2025-12-31T11:30:00+00:00"},
           {"naive", "2025-12-31 18:30:00", "", "2025-12-31 18:40:00"},
           {"unreadable", "not a time", "2025-12-31T19:00:00+00:00", "2025-12-31T19:00:00+00:00"},
       }) {
    add_capture(std::string("capture_") + run.id, std::nullopt, run.started_at, run.ended_at, run.heartbeat_at);
  }
  const json indexed = stream_collection_coverage(db);
  for (const char* index : {"idx_live_capture_runs_start_jd", "idx_live_capture_runs_latest_jd"}) {
    db.exec_script(std::string("DROP INDEX ") + index);
  }
  EXPECT_EQ(indexed, stream_collection_coverage(db));
  std::map<std::string, json> runtime;
  for (const json& record : indexed) runtime[record["stream_id"].get<std::string>()] = record["app_runtime"];
  EXPECT_EQ(runtime["stream_seen"]["first_observed_at"], "2019-12-31T23:00:00+00:00");
  EXPECT_EQ(runtime["stream_seen"]["overlap_runs"], 2);  // the long run and the naive one
  EXPECT_EQ(runtime["stream_late"]["overlap_runs"], 2);  // the long run and the one ended by its heartbeat
  EXPECT_EQ(runtime["stream_early"]["overlap_runs"], 1);
}

TEST_F(CoverageTest, CaptureDiagnosticsSumTheRunsAndMeasureTheGapBetweenThem) {
  add_session("stream_1", "2025-12-31T10:00:00+00:00", "2025-12-31T11:00:00+00:00");
  add_capture("capture_a", "stream_1", "2025-12-31T10:00:00+00:00", "2025-12-31T10:30:00+00:00",
              "2025-12-31T10:30:00+00:00", 4242, true,
              {{"eventsub_transient_reconnects", 1}, {"database_busy_retries", 2},
               {"error", "database is locked"}});
  add_capture("capture_b", "stream_1", "2025-12-31T10:32:00+00:00", "2025-12-31T11:00:00+00:00",
              "2025-12-31T11:00:00+00:00", 4242, true,
              {{"eventsub_transient_reconnects", 2}, {"sample_seconds", 30}, {"error", "database is locked"}});
  test::insert_live_samples(db, "stream_1", "2025-12-31T10:00:10+00:00", {0, 60, 300});
  const json record = coverage_of("stream_1");
  const json diagnostics = record["capture_diagnostics"];
  EXPECT_EQ(diagnostics["runs"], 2);
  EXPECT_EQ(diagnostics["capture_max_gap_seconds"], 120.0);
  EXPECT_EQ(diagnostics["transient_reconnects"], 3);
  EXPECT_EQ(diagnostics["database_busy_retries"], 2);
  EXPECT_EQ(diagnostics["expected_interval_seconds"], 30);
  EXPECT_EQ(diagnostics["allowed_gap_seconds"], 90.0);
  EXPECT_EQ(diagnostics["viewer_max_gap_seconds"], 240.0);
  EXPECT_EQ(diagnostics["viewer_sample_count"], 3);
  EXPECT_EQ(diagnostics["errors"], json::array({"database is locked"}));
  EXPECT_EQ(diagnostics["stop_reasons"], json::array({"stream_offline"}));
  const json reasons = record["reason_codes"];
  for (const char* code : {"viewer_sampling_gap", "eventsub_reconnected", "live_capture_error",
                           "database_contention_recovered", "database_contention_interrupted_capture"}) {
    EXPECT_TRUE(has(reasons, code)) << code << " " << reasons;
  }
}

// EventSub was observed when a run is marked connected, and also when an older
// build left a run with reconnects unmarked but its telemetry shows a welcome.
TEST_F(CoverageTest, EventSubObservedFromTheMarkOrAWelcomeInTheTelemetry) {
  struct Case {
    const char* name;
    bool connected;
    json extra;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"connected with reconnects", true, {{"eventsub_transient_reconnects", 2}}, "eventsub_reconnected"},
      {"older build: unmarked, welcomed, reconnected", false,
       {{"eventsub_transient_reconnects", 1}, {"eventsub_telemetry", {{"welcome_count", 2}}}},
       "eventsub_reconnected"},
      {"never welcomed", false, {{"eventsub_telemetry", {{"welcome_count", 0}}}}, "eventsub_not_observed"},
      {"odd telemetry", false, {{"eventsub_telemetry", "x"}}, "eventsub_not_observed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.execute("DELETE FROM live_capture_runs");
    db.execute("DELETE FROM stream_sessions");
    db.execute("DELETE FROM streams");
    add_session("stream_1", "2025-12-31T10:00:00+00:00", "2025-12-31T11:00:00+00:00");
    add_capture("capture_1", "stream_1", "2025-12-31T10:00:00+00:00", "2025-12-31T11:00:00+00:00",
                "2025-12-31T11:00:00+00:00", 4242, c.connected, c.extra);
    const json reasons = coverage_of("stream_1")["reason_codes"];
    EXPECT_TRUE(has(reasons, c.reason)) << reasons;
    EXPECT_FALSE(has(reasons, std::string(c.reason) == "eventsub_reconnected" ? "eventsub_not_observed"
                                                                                 : "eventsub_reconnected"))
        << reasons;
  }
}

}  // namespace
}  // namespace corvane::live
