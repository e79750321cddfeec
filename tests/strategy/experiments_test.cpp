#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "corvane/platform/clock.h"
#include "corvane/platform/error.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/outcomes.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using store::Value;

constexpr const char* kStart = "2024-05-10T20:00:00+00:00";
constexpr std::int64_t kDeadPid = 99999999;

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class ExperimentsTest : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  test::FreshStore store;
  store::Db& db = store.db();

  void SetUp() override {
    clock.set_wall_utc("2024-05-10T08:00:00");
    store::set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
    db.commit();
  }

  std::string proposal(const std::optional<std::string>& target_category = std::string("Just Chatting")) {
    std::string id = "p-";
    id += std::to_string(++proposals_);
    const json experiment = target_category ? json{{"target_category", *target_category}} : json::object();
    db.execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, experiment_json, status, ai_provider, source_type,"
        " source_name, created_at) VALUES (?1, '2024-05-10', 'experiment', ?2, ?3, 'pending', 'rules', 'auto',"
        " 'rules', ?4)",
        {Value(id), Value("Try " + id), Value(store::json_dumps(experiment)), Value(store::now_iso())});
    db.commit();
    return id;
  }

  void accept_at(const std::string& proposal_id, const char* at) {
    clock.set_wall_utc(at);
    record_decision(db, proposal_id, "accepted");
  }

  void live_stream(const std::string& id, const std::string& category = "Just Chatting",
                   const std::string& started_at = kStart) {
    test::StreamRow row;
    row.id = id;
    row.category = category;
    row.opening_category = category;
    row.started_at = started_at;
    row.created_at = started_at;
    test::insert_stream(db, row);
    db.commit();
  }

  void capture(const std::string& stream_id, const std::string& heartbeat, std::int64_t pid = getpid()) {
    test::CaptureRunRow run;
    run.stream_id = stream_id;
    run.started_at = kStart;
    run.heartbeat_at = heartbeat;
    run.owner_pid = pid;
    test::insert_capture_run(db, run);
    db.commit();
  }

  std::string status_of(const std::string& proposal_id) {
    return db.query_value("SELECT status FROM proposals WHERE id = ?1", {proposal_id}).as_text();
  }

  int proposals_ = 0;
};

TEST_F(ExperimentsTest, LiveMonitorBindsOnlyWithinTheAdoptionWindow) {
  const struct {
    const char* accepted;
    const char* sampled;
    const char* status;
    const char* reason;
  } cases[] = {
      {"2024-05-10T09:00:00", "2024-05-10T20:05:00", "bound", nullptr},
      {"2024-05-10T09:00:00", "2024-05-10T20:16:00", "unbound", "current_stream_past_binding_window"},
      {"2024-05-10T20:20:00", "2024-05-10T20:21:00", "unbound", "current_stream_past_adoption_window"},
      {"2024-05-09T19:00:00", "2024-05-10T20:05:00", "unbound", "acceptance_too_old_for_stream"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string p = proposal();
    std::string stream = "stream-";
    stream += std::to_string(++n);
    live_stream(stream);
    accept_at(p, c.accepted);
    clock.set_wall_utc(c.sampled);
    const json result = bind_single_active_experiment_to_stream(db, stream);
    EXPECT_EQ(result["status"], c.status) << c.sampled;
    if (c.reason) {
      EXPECT_EQ(result["reason"], c.reason) << c.sampled;
      EXPECT_TRUE(result["proposal_id"].is_null());
      EXPECT_EQ(result["stream_id"], stream);
      // Each refused experiment is cleared away before the next case.
      record_decision(db, p, "rejected");
    } else {
      EXPECT_EQ(result["source"], "live_monitor");
      EXPECT_EQ(result["bound_at"], "2024-05-10T20:05:00+00:00");
      EXPECT_EQ(db.query_value("SELECT target_stream_id FROM proposals WHERE id = ?1", {p}).as_text(), stream);
      // Bound again: the stored binding is validated, not moved.
      const json again = bind_experiment(db, p, stream, "explicit");
      EXPECT_EQ(again["status"], "already_bound");
      EXPECT_EQ(again["source"], "live_monitor");
      EXPECT_EQ(again["binding_validation"]["status"], "valid");
      EXPECT_EQ(again["binding_validation"]["deadline"], "2024-05-10T20:15:00+00:00");
      live_stream("other");
      EXPECT_EQ(error_of([&] { bind_experiment(db, p, "other"); }),
                "Proposal " + p + " is already bound to " + stream + "; refusing to rebind.");
      EXPECT_FALSE(db.in_transaction());
      record_decision(db, p, "rejected");
    }
  }
}

TEST_F(ExperimentsTest, ExpiredReservationsShowAndAreSuperseded) {
  const std::string p = proposal();
  accept_at(p, "2024-05-09T19:00:00");
  clock.set_wall_utc("2024-05-10T20:05:00");
  json active = active_experiments(db);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["reservation_status"], "expired");
  EXPECT_EQ(active[0]["reservation_expires_at"], "2024-05-10T19:00:00+00:00");
  EXPECT_EQ(active[0]["decided_at"], "2024-05-09T19:00:00+00:00");

  EXPECT_EQ(supersede_expired_unbound_experiments(db), std::vector<std::string>{p});
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(status_of(p), "superseded");
  EXPECT_EQ(db.query_value("SELECT reason_code FROM decisions WHERE proposal_id = ?1 ORDER BY rowid DESC LIMIT 1",
                           {p})
                .as_text(),
            "experiment_reservation_expired");
  EXPECT_TRUE(active_experiments(db).empty());

  // Inside a caller's transaction the caller decides.
  const std::string q = proposal();
  accept_at(q, "2024-05-09T19:00:00");
  clock.set_wall_utc("2024-05-10T20:05:00");
  db.execute("UPDATE settings SET value = value WHERE key = 'TWITCH_BROADCASTER_ID'");
  ASSERT_TRUE(db.in_transaction());
  EXPECT_EQ(supersede_expired_unbound_experiments(db), std::vector<std::string>{q});
  db.rollback();
  EXPECT_EQ(status_of(q), "accepted");
}

TEST_F(ExperimentsTest, ExistingBindingValidation) {
  const struct {
    const char* accepted;
    std::optional<std::string> bound_at;
    const char* started_at;
    const char* reason;
  } cases[] = {
      {"2024-05-10T19:00:00", std::nullopt, kStart, "binding_timing_unavailable"},
      {"2024-05-10T20:06:00", "2024-05-10T20:05:00+00:00", kStart, "binding_precedes_acceptance"},
      {"2024-05-10T20:10:00", "2024-05-10T20:16:00+00:00", kStart, "binding_outside_adoption_window"},
      {"2024-05-09T19:00:00", "2024-05-10T20:05:00+00:00", kStart, "acceptance_too_old_for_stream"},
      {"2024-05-10T19:00:00", "2024-05-10T20:05:00+00:00", kStart, "accepted_and_bound_within_adoption_window"},
  };
  for (const auto& c : cases) {
    const std::string p = proposal();
    accept_at(p, c.accepted);
    const json validation = existing_binding_status(
        db, {{"id", p}, {"experiment_bound_at", c.bound_at ? json(*c.bound_at) : json(nullptr)}},
        {{"started_at", c.started_at}});
    EXPECT_EQ(validation["reason"], c.reason) << c.accepted;
    EXPECT_EQ(validation["status"], std::string(c.reason).rfind("accepted_and", 0) == 0 ? "valid" : "invalid");
  }
  const std::string p = proposal();
  accept_at(p, "2024-05-09T19:00:00");
  const json old = existing_binding_status(db, {{"id", p}, {"experiment_bound_at", "2024-05-10T20:05:00+00:00"}},
                                           {{"started_at", kStart}});
  EXPECT_EQ(old["reservation_start"], "2024-05-09T20:05:00+00:00");
  const std::string q = proposal();
  accept_at(q, "2024-05-10T19:00:00");
  // Times keep the offset they were read with, in whole seconds.
  const json valid = existing_binding_status(db, {{"id", q}, {"experiment_bound_at", "2024-05-10T20:05:00+00:00"}},
                                             {{"started_at", "2024-05-11T05:00:00.5+09:00"}});
  EXPECT_EQ(valid["started_at"], "2024-05-11T05:00:00+09:00");
  EXPECT_EQ(valid["deadline"], "2024-05-11T05:15:00+09:00");
  EXPECT_EQ(valid["decided_at"], "2024-05-10T19:00:00+00:00");
}

TEST_F(ExperimentsTest, ReservationWithoutAcceptanceTimeIsKeptAndUnknown) {
  const std::string p = proposal();
  db.execute("UPDATE proposals SET status = 'accepted' WHERE id = ?1", {p});
  db.commit();
  clock.set_wall_utc("2024-05-20T00:00:00");
  json active = active_experiments(db);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["reservation_status"], "timing_unknown");
  EXPECT_TRUE(active[0]["reservation_expires_at"].is_null());
  EXPECT_TRUE(supersede_expired_unbound_experiments(db).empty());
  live_stream("s1", "Just Chatting", "2024-05-19T23:55:00+00:00");
  const json adoption = experiment_adoption_status(db, p, "s1");
  EXPECT_EQ(adoption["status"], "unknown");
  EXPECT_EQ(adoption["reason"], "adoption_timing_unavailable");
  EXPECT_TRUE(adoption["deadline"].is_null());
  EXPECT_EQ(adoption["checked_at"], "2024-05-20T00:00:00+00:00");
}

TEST_F(ExperimentsTest, CategoriesGateBinding) {
  live_stream("s1", "Just  chatting");
  clock.set_wall_utc("2024-05-10T20:05:00");
  // Letter case and inner spacing do not matter.
  const std::string matching = proposal(std::string("just Chatting"));
  record_decision(db, matching, "accepted");
  EXPECT_EQ(bind_experiment(db, matching, "s1", "live_monitor")["status"], "bound");

  live_stream("s2", "Minecraft");
  const std::string other = proposal(std::string("Just Chatting"));
  record_decision(db, other, "accepted");
  const json mismatch = bind_experiment(db, other, "s2");
  EXPECT_EQ(mismatch["status"], "unbound");
  EXPECT_EQ(mismatch["reason"], "target_category_mismatch");
  EXPECT_EQ(mismatch["stream_category"], "Minecraft");

  // Without a target category only an explicit binding goes on to the timing check.
  live_stream("s3", "Tetris");
  const std::string open = proposal(std::nullopt);
  record_decision(db, open, "accepted");
  const json automatic = bind_experiment(db, open, "s3", "current_live_stream");
  EXPECT_EQ(automatic["status"], "unbound");
  EXPECT_EQ(automatic["reason"], "target_category_unavailable");
  EXPECT_EQ(bind_experiment(db, open, "s3")["status"], "bound");

  // One learning proposal per stream; unknown and foreign streams are refused.
  const std::string late = proposal(std::nullopt);
  record_decision(db, late, "accepted");
  EXPECT_EQ(error_of([&] { bind_experiment(db, late, "s3"); }),
            "Stream s3 is already bound to learning proposal " + open + ".");
  EXPECT_EQ(error_of([&] { bind_experiment(db, late, "nope"); }), "Stream nope is not a verified own-channel stream.");
  test::StreamRow foreign;
  foreign.id = "foreign";
  foreign.broadcaster_id = "someone-else";
  test::insert_stream(db, foreign);
  db.commit();
  EXPECT_EQ(error_of([&] { bind_experiment(db, late, "foreign"); }),
            "Stream foreign is not a verified own-channel stream.");
  const std::string pending = proposal();
  EXPECT_EQ(error_of([&] { bind_experiment(db, pending, "s1"); }),
            "Proposal " + pending + " is pending; only accepted experiments can be bound.");
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(ExperimentsTest, VerifiedCurrentStreams) {
  const struct {
    const char* heartbeat;
    std::int64_t pid;
    bool verified;
  } cases[] = {{"2024-05-10T20:00:00+00:00", getpid(), true},   // 300 s old
               {"2024-05-10T19:59:59+00:00", getpid(), false},  // 301 s old
               {"2024-05-10T20:07:00+00:00", getpid(), true},   // 120 s ahead
               {"2024-05-10T20:07:01+00:00", getpid(), false},  // 121 s ahead
               {"2024-05-10T20:04:00+00:00", kDeadPid, false}};
  const std::optional<store::Instant> check = store::parse_datetime("2024-05-10T20:05:00+00:00");
  int n = 0;
  for (const auto& c : cases) {
    std::string stream = "live-";
    stream += std::to_string(++n);
    live_stream(stream);
    capture(stream, c.heartbeat, c.pid);
    const std::vector<std::string> ids = verified_current_stream_ids(db, check);
    EXPECT_EQ(ids, c.verified ? std::vector<std::string>{stream} : std::vector<std::string>{}) << c.heartbeat;
    db.execute("UPDATE live_capture_runs SET ended_at = ?1 WHERE stream_id = ?2", {Value(kStart), Value(stream)});
    db.commit();
  }
}

TEST_F(ExperimentsTest, StartBindsToTheOneVerifiedLiveStream) {
  // No proof of a live stream: the experiment waits for a compatible stream.
  live_stream("s1");
  capture("s1", "2024-05-10T19:59:00+00:00");
  clock.set_wall_utc("2024-05-10T20:05:00");
  const std::string p = proposal();
  json started = start_experiment(db, p);
  EXPECT_EQ(started["status"], "accepted");
  EXPECT_EQ(started["binding"]["reason"], "no_verified_current_stream");
  EXPECT_EQ(started["reservation_status"], "reserved_for_compatible_stream");
  EXPECT_EQ(error_of([&] { start_experiment(db, p); }), "Proposal " + p + " is already the active experiment.");
  const json cancelled = cancel_unbound_experiment(db, std::nullopt);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["target_category"], "Just Chatting");
  EXPECT_EQ(status_of(p), "superseded");

  // A fresh heartbeat of a live owner proves it.
  db.execute("UPDATE live_capture_runs SET heartbeat_at = '2024-05-10T20:04:30+00:00'");
  db.commit();
  const std::string q = proposal();
  started = start_experiment(db, q, 1, "partially_accepted", std::string("go"));
  EXPECT_EQ(started["status"], "partially_accepted");
  EXPECT_EQ(started["binding"]["status"], "bound");
  EXPECT_EQ(started["binding"]["source"], "current_live_stream");
  EXPECT_EQ(started["reservation_status"], "bound");
  EXPECT_EQ(error_of([&] { cancel_unbound_experiment(db, q); }),
            "The experiment is already bound to a stream and cannot be cancelled as unexecuted.");

  // Two proven live streams: no automatic choice.
  record_decision(db, q, "rejected");
  live_stream("s2");
  capture("s2", "2024-05-10T20:04:40+00:00");
  const std::string r = proposal();
  EXPECT_EQ(start_experiment(db, r)["binding"]["reason"], "multiple_verified_current_streams");
}

TEST_F(ExperimentsTest, StartRefusalsRollBack) {
  clock.set_wall_utc("2024-05-10T20:05:00");
  EXPECT_EQ(error_of([&] { start_experiment(db, std::nullopt); }),
            "No pending proposal is available to start for today. Run propose today first.");
  EXPECT_EQ(error_of([&] { start_experiment(db, proposal(), 1, "rejected"); }),
            "Experiment status must be accepted or partially_accepted.");
  EXPECT_EQ(error_of([&] { start_experiment(db, std::string("missing")); }), "Proposal not found: missing");

  const std::string expired = proposal();
  accept_at(expired, "2024-05-09T12:00:00");
  const std::string active = proposal();
  accept_at(active, "2024-05-10T19:00:00");
  clock.set_wall_utc("2024-05-10T20:05:00");
  const std::string wanted = proposal();
  EXPECT_EQ(error_of([&] { start_experiment(db, wanted); }),
            "Another experiment is already active. Cancel or finish " + active + " before adopting a new proposal.");
  // The supersede of the failed start was rolled back with it.
  EXPECT_EQ(status_of(expired), "accepted");
  EXPECT_EQ(status_of(wanted), "pending");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(error_of([&] { cancel_unbound_experiment(db, std::nullopt); }),
            "Specify --proposal-id when there is not exactly one active experiment.");
  EXPECT_EQ(error_of([&] { cancel_unbound_experiment(db, wanted); }),
            "Proposal " + wanted + " is pending; only an active experiment can be cancelled.");
}

TEST_F(ExperimentsTest, FinishChecksTheBoundStreamThenRecordsOnce) {
  EXPECT_EQ(finish_experiment(db)["reason"], "no_active_experiment");
  EXPECT_FALSE(finish_experiment(db).contains("apply"));
  EXPECT_EQ(finish_experiment(db)["message"], NO_ACTIVE_EXPERIMENT_MESSAGE);

  const std::string p = proposal();
  accept_at(p, "2024-05-10T19:00:00");
  EXPECT_EQ(finish_experiment(db)["reason"], "experiment_not_bound");

  clock.set_wall_utc("2024-05-10T20:05:00");
  const std::string live = create_stream(db, "Today", std::string("Just Chatting"), std::string(kStart), std::nullopt);
  EXPECT_EQ(bind_experiment(db, p, live)["status"], "bound");
  // Still live: not comparable yet, then comparable but not over.
  EXPECT_EQ(finish_experiment(db)["reason"], "bound_stream_not_metric_ready");
  add_stream_metric(db, live, 50, 40, 10, test::utc_plus(kStart, 600));
  EXPECT_EQ(finish_experiment(db)["reason"], "stream_not_ended");

  const std::string other = create_stream(db, "Other", std::string("Just Chatting"), std::string(kStart),
                                          std::string(test::utc_plus(kStart, 3600)));
  add_stream_metric(db, other, 50, 40, 10, test::utc_plus(kStart, 600));
  EXPECT_EQ(finish_experiment(db, p, other)["reason"], "proposal_bound_to_different_stream");

  db.execute("UPDATE streams SET ended_at = '2024-05-10T21:00:00+00:00' WHERE id = ?1", {live});
  db.commit();
  EXPECT_EQ(finish_experiment(db)["reason"], "stream_end_in_future");
  db.execute("UPDATE streams SET ended_at = 'soon' WHERE id = ?1", {live});
  db.commit();
  EXPECT_EQ(finish_experiment(db)["reason"], "stream_end_timestamp_invalid");
  db.execute("UPDATE streams SET ended_at = '2024-05-10T21:00:00+00:00' WHERE id = ?1", {live});
  db.commit();
  clock.set_wall_utc("2024-05-11T00:00:00");

  const json ready = finish_experiment(db);
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["reason"], "bound_metric_ready_stream");
  EXPECT_EQ(ready["candidates"].size(), 1u);
  EXPECT_EQ(ready["apply"], false);

  const json applied = finish_experiment(db, std::nullopt, std::nullopt, true);
  EXPECT_EQ(applied["status"], "applied");
  ASSERT_TRUE(applied["outcome_id"].is_string());
  EXPECT_EQ(db.query_value("SELECT source_type FROM outcomes WHERE id = ?1", {applied["outcome_id"]}).as_text(),
            "experiment_cli");
  const json again = finish_experiment(db, p, std::nullopt, true);
  EXPECT_EQ(again["status"], "already_applied");
  EXPECT_EQ(again["outcome_id"], applied["outcome_id"]);
  // With an outcome the experiment is no longer active; the status stays.
  EXPECT_EQ(latest_active_experiment_id(db), std::nullopt);
  EXPECT_EQ(status_of(p), "accepted");
}

TEST_F(ExperimentsTest, FinishWithAnExplicitStreamBindsFirst) {
  const std::string p = proposal(std::nullopt);
  accept_at(p, "2024-05-10T19:00:00");
  // A short stream, over before its adoption window closes.
  const auto short_stream = [&](const char* title) {
    const std::string id = create_stream(db, title, std::string("Just Chatting"), std::string(kStart),
                                         std::string(test::utc_plus(kStart, 600)));
    add_stream_metric(db, id, 50, 40, 10, test::utc_plus(kStart, 300));
    return id;
  };
  const std::string done = short_stream("Done");
  clock.set_wall_utc("2024-05-10T20:12:00");
  EXPECT_EQ(error_of([&] { finish_experiment(db, p, std::string("none")); }),
            "Stream none is not metric-ready; import Creator Dashboard metrics first.");
  const json ready = finish_experiment(db, p, done);
  EXPECT_EQ(ready["reason"], "explicit_stream_id");
  EXPECT_EQ(ready["candidates"], json::array({{{"stream_id", done}}}));
  const json applied = finish_experiment(db, p, done, true);
  EXPECT_EQ(applied["status"], "applied");
  EXPECT_EQ(db.query_value("SELECT experiment_binding_source FROM proposals WHERE id = ?1", {p}).as_text(),
            "explicit_finish");

  // Accepted after the window: the refusal carries the binding's result.
  const std::string later_stream = short_stream("Later");
  const std::string q = proposal(std::nullopt);
  accept_at(q, "2024-05-10T20:30:00");
  const json blocked = finish_experiment(db, q, later_stream, true);
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(blocked["reason"], "current_stream_past_adoption_window");
  EXPECT_EQ(blocked["binding"]["status"], "unbound");
  EXPECT_EQ(blocked["binding"]["adoption"]["deadline"], "2024-05-10T20:15:00+00:00");
}

TEST_F(ExperimentsTest, StatusNextCommands) {
  EXPECT_EQ(experiment_status(db)["next_commands"],
            json::array({"corvane trend build", "corvane propose today --provider rules",
                         "corvane report daily --write"}));
  EXPECT_TRUE(experiment_status(db, 5, std::nullopt, false, true)["next_commands"].empty());
  const std::string p = proposal();
  accept_at(p, "2024-05-10T09:00:00");
  const json status = experiment_status(db, 5, std::string("2024-05-10"));
  EXPECT_EQ(status["counts"]["active_experiments"], 1);
  EXPECT_EQ(status["active_experiments"][0]["candidate_count"], 0);
  EXPECT_EQ(status["next_commands"], json::array({"corvane live preflight", "corvane live monitor",
                                                  "corvane post-stream", "corvane report daily --write"}));
  EXPECT_EQ(experiment_status(db, 5, std::nullopt, true)["next_commands"],
            json::array({"corvane post-stream", "corvane report daily --write"}));
}

}  // namespace
}  // namespace corvane::strategy
