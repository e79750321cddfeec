#include "corvane/live/capture_lease.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "live/live_fixture.h"
#include "support/stream_rows.h"

namespace corvane::live {
namespace {

using nlohmann::json;
using test::kDeadPid;

class CaptureLeaseTest : public test::LiveTest {
 protected:
  const std::int64_t own_pid = ::getpid();
};

TEST_F(CaptureLeaseTest, ClaimRefusesAFreshLiveOrOwnerlessRunAndRecoversTheOthers) {
  struct Case {
    const char* name;
    int heartbeat_age;  // negative: in the future
    std::optional<std::int64_t> owner;
    std::int64_t interval;
    const char* refusal;  // nullptr: acquired
    const char* old_stop_reason;
  };
  const std::int64_t self = ::getpid();
  const std::vector<Case> cases = {
      {"live owner, 170 s", 170, self, 60, "owner_process_alive", nullptr},
      {"live owner, 180 s is still fresh", 180, self, 60, "owner_process_alive", nullptr},
      {"live owner, 181 s", 181, self, 60, nullptr, "stale_heartbeat_owner_alive"},
      {"live owner, future heartbeat", -500, self, 60, "owner_process_alive", nullptr},
      {"interval 120 keeps 300 s fresh", 300, self, 120, "owner_process_alive", nullptr},
      {"dead owner, fresh", 5, kDeadPid, 60, nullptr, "owner_process_ended"},
      {"dead owner, stale", 900, kDeadPid, 60, nullptr, "owner_process_ended"},
      {"no owner, fresh", 5, std::nullopt, 60, "already_running", nullptr},
      {"no owner, stale", 200, std::nullopt, 60, nullptr, "stale_heartbeat_recovered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.execute("DELETE FROM live_capture_runs");
    db.commit();
    insert_run("capture_old", before_epoch(c.heartbeat_age), c.owner);
    const json lease = claim_live_capture_run(db, true, true, c.interval);
    EXPECT_FALSE(db.in_transaction());
    const json old = run_row("capture_old");
    if (c.refusal != nullptr) {
      EXPECT_EQ(lease, (json{{"acquired", false}, {"active_capture_run_id", "capture_old"}, {"reason", c.refusal}}));
      EXPECT_TRUE(old["ended_at"].is_null());
      EXPECT_EQ(db.query_value("SELECT count(*) FROM live_capture_runs").as_int(), 1);
    } else {
      EXPECT_EQ(lease["acquired"], true);
      EXPECT_EQ(old["ended_at"], "2026-01-01T00:00:00+00:00");
      EXPECT_EQ(old["stop_reason"], c.old_stop_reason);
    }
  }
}

TEST_F(CaptureLeaseTest, ASuccessfulClaimEndsEveryOpenRunKeepsTheirReasonsAndWritesTheNewRun) {
  insert_run("capture_a", before_epoch(1000), kDeadPid);
  insert_run("capture_b", before_epoch(2000), std::nullopt, "{}", std::nullopt, "monitor_exception");
  const json lease = claim_live_capture_run(db, true, false, 0);
  ASSERT_EQ(lease["acquired"], true);
  EXPECT_EQ(lease["started_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(run_row("capture_a")["stop_reason"], "owner_process_ended");
  EXPECT_EQ(run_row("capture_b")["stop_reason"], "monitor_exception");
  EXPECT_EQ(run_row("capture_b")["ended_at"], "2026-01-01T00:00:00+00:00");

  const std::string id = lease["capture_run_id"];
  EXPECT_EQ(id.rfind("capture_", 0), 0u);
  const json row = run_row(id);
  EXPECT_EQ(row["owner_pid"], own_pid);
  EXPECT_EQ(row["heartbeat_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(row["ended_at"].is_null());
  EXPECT_TRUE(row["stream_id"].is_null());
  EXPECT_EQ(row["chat_capture_enabled"], 0);  // chat needs EventSub
  EXPECT_EQ(row["eventsub_connected"], 0);
  EXPECT_EQ(row["source_name"], "twitch_live_monitor");
  EXPECT_EQ(row["raw_json"], R"({"include_chat":true,"sample_seconds":1,"use_eventsub":false})");
  EXPECT_TRUE(live_capture_run_is_active(db, id));
  EXPECT_FALSE(live_capture_run_is_active(db, "capture_a"));
  EXPECT_FALSE(live_capture_run_is_active(db, "capture_none"));

  // The new run now holds the lease against this same (live) process.
  EXPECT_EQ(claim_live_capture_run(db, true, true, 60)["reason"], "owner_process_alive");
}

TEST_F(CaptureLeaseTest, StatusFollowsTheNewestHeartbeatAndItsOwnInterval) {
  json stopped = live_capture_status(db);
  EXPECT_EQ(stopped, (json{{"status", "stopped"},
                           {"running", false},
                           {"capture_run_id", nullptr},
                           {"stream_id", nullptr},
                           {"owner_pid", nullptr},
                           {"owner_alive", false},
                           {"eventsub_connected", false},
                           {"heartbeat_at", nullptr},
                           {"heartbeat_age_seconds", nullptr},
                           {"stale_after_seconds", 180}}));

  struct Case {
    const char* name;
    int age;
    std::optional<std::int64_t> owner;
    const char* raw_json;
    std::optional<std::string> stream;
    const char* status;
    bool running;
    std::int64_t stale_after;
  };
  const std::int64_t self = ::getpid();
  const std::vector<Case> cases = {
      {"interval 120 at 360 s", 360, self, R"({"sample_seconds":120})", std::nullopt, "waiting", true, 360},
      {"interval 120 at 361 s", 361, self, R"({"sample_seconds":120})", std::nullopt, "stalled", false, 360},
      {"no interval stored", 170, self, R"({})", std::nullopt, "waiting", true, 180},
      {"fractional interval ignored", 170, self, R"({"sample_seconds":100.5})", std::nullopt, "waiting", true, 180},
      {"capturing", 10, self, R"({"sample_seconds":60})", "stream_1", "capturing", true, 180},
      {"dead owner, fresh", 10, kDeadPid, R"({"sample_seconds":60})", "stream_1", "orphaned", false, 180},
      {"dead owner, stale", 400, kDeadPid, R"({"sample_seconds":60})", std::nullopt, "stalled", false, 180},
      {"no owner is never running", 10, std::nullopt, R"({"sample_seconds":60})", "stream_1", "capturing", false,
       180},
  };
  test::insert_stream(db, {.id = "stream_1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.execute("DELETE FROM live_capture_runs");
    db.commit();
    insert_run("capture_old", before_epoch(c.age + 1000), self);  // an older open run is not examined
    insert_run("capture_x", before_epoch(c.age), c.owner, c.raw_json, c.stream);
    const json status = live_capture_status(db);
    EXPECT_EQ(status["status"], c.status);
    EXPECT_EQ(status["running"], c.running);
    EXPECT_EQ(status["capture_run_id"], "capture_x");
    EXPECT_EQ(status["heartbeat_age_seconds"], c.age);
    EXPECT_EQ(status["stale_after_seconds"], c.stale_after);
    EXPECT_EQ(status["heartbeat_at"], before_epoch(c.age));
  }
  db.execute("UPDATE live_capture_runs SET heartbeat_at = 'garbage', started_at = 'garbage' WHERE id = 'capture_x'");
  db.execute("DELETE FROM live_capture_runs WHERE id = 'capture_old'");
  db.commit();
  const json unreadable = live_capture_status(db);
  EXPECT_EQ(unreadable["status"], "stalled");
  EXPECT_TRUE(unreadable["heartbeat_age_seconds"].is_null());
}

TEST_F(CaptureLeaseTest, ReleaseEndsOnlyThisProcessesOpenRunsAndKeepsAnEarlierReason) {
  insert_run("capture_mine", before_epoch(10), own_pid);
  insert_run("capture_mine_reason", before_epoch(10), own_pid, "{}", std::nullopt, "callback");
  insert_run("capture_other", before_epoch(10), kDeadPid);
  EXPECT_EQ(release_owned_capture_runs(db, "monitor_exception"), 2);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(run_row("capture_mine")["stop_reason"], "monitor_exception");
  EXPECT_EQ(run_row("capture_mine")["heartbeat_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(run_row("capture_mine_reason")["stop_reason"], "callback");
  EXPECT_TRUE(run_row("capture_other")["ended_at"].is_null());
  EXPECT_EQ(release_owned_capture_runs(db, "monitor_exception"), 0);
}

}  // namespace
}  // namespace corvane::live
