#include "corvane/live/stream_collection.h"

#include <gtest/gtest.h>

#include "corvane/platform/process_liveness.h"
#include "corvane/store/json.h"
#include "live/live_fixture.h"
#include "support/stream_rows.h"

namespace corvane::live {
namespace {

using nlohmann::json;
using test::RoutingTransport;

class StreamCollectionTest : public test::LiveTest {
 protected:
  StreamCollectionTest() {
    transport.routes["/helix/channels"] = RoutingTransport::reply(
        200, {{"data", {{{"broadcaster_id", "42"}, {"broadcaster_login", "owner"}, {"title", "Talk"},
                          {"game_name", "Just Chatting"}, {"game_id", "509658"}}}}});
    transport.routes["/helix/channels/followers"] = RoutingTransport::reply(200, {{"data", json::array()}, {"total", 77}});
    transport.routes["/helix/chat/chatters"] = RoutingTransport::reply(200, {{"data", json::array()}, {"total", 0}});
    transport.routes["/helix/clips"] = RoutingTransport::reply(200, {{"data", json::array()}, {"pagination", json::object()}});
    transport.routes["/helix/videos"] = RoutingTransport::reply(200, {{"data", json::array()}, {"pagination", json::object()}});
  }

  void add_stream(const std::string& id, std::optional<std::string> ended_at,
                  std::optional<std::string> broadcaster = "42") {
    test::StreamRow row{.id = id, .broadcaster_id = broadcaster, .started_at = "2025-12-31T20:00:00+00:00"};
    row.broadcaster_id = broadcaster;
    row.ended_at = ended_at;
    test::insert_stream(db, row);
  }

  json collect(const std::string& stream_id, const std::string& phase, bool archive_only = false,
               std::optional<std::string> ombrel = std::nullopt) {
    CollectOptions options;
    options.stream_id = stream_id;
    options.phase = phase;
    options.archive_only = archive_only;
    options.ombrel_url = ombrel;
    return collect_stream_boundary_data(db, transport, options);
  }

  void insert_collection(const std::string& id, const std::string& stream_id, const std::string& phase,
                         const std::string& status, const std::string& ended_at, const json& details = json::object(),
                         std::optional<std::string> started_at = std::nullopt) {
    db.execute(
        "INSERT INTO stream_collection_runs (id, stream_id, phase, started_at, ended_at, status, source_name, "
        "details_json) VALUES (?, ?, ?, ?, ?, ?, 'auto_stream_reconciliation', ?)",
        {id, stream_id, phase, started_at.value_or(ended_at), ended_at, status, store::json_dumps(details)});
    db.commit();
  }

  json run(const std::string& id) {
    auto row = db.query_one("SELECT status, phase, details_json FROM stream_collection_runs WHERE id = ?", {id});
    if (!row) return nullptr;
    return {{"status", (*row)["status"].as_text()},
            {"phase", (*row)["phase"].as_text()},
            {"details", store::json_loads((*row)["details_json"].as_text())}};
  }

  std::vector<std::string> statuses(const std::string& stream_id) {
    std::vector<std::string> out;
    for (const auto& row : db.query("SELECT phase || ':' || status AS s FROM stream_collection_runs WHERE stream_id = ? "
                                    "ORDER BY started_at, rowid",
                                    {stream_id})) {
      out.push_back(row["s"].as_text());
    }
    return out;
  }

  json reconcile() { return reconcile_stream_collections(db, transport); }
};

TEST_F(StreamCollectionTest, AClaimHoldsUntilItsExpiryPassesAndOnlyItsOwnerRenewsOrReleasesIt) {
  add_stream("stream_1", std::nullopt);
  const json first = claim_stream_collection(db, "stream_1", " END ", 10);  // a lease never below 60 s
  EXPECT_EQ(first["acquired"], true);
  EXPECT_EQ(first["reason"], "new_claim");
  EXPECT_EQ(first["boundary"], "end");
  EXPECT_EQ(first["lease_expires_at"], "2026-01-01T00:01:00+00:00");
  const std::string owner = first["owner_id"];
  EXPECT_EQ(owner.rfind(std::to_string(::getpid()) + ":collector_", 0), 0u);

  clock.advance_seconds(60);  // expiry equals now: still held
  const json held = claim_stream_collection(db, "stream_1", "end");
  EXPECT_EQ(held["acquired"], false);
  EXPECT_EQ(held["reason"], "active_claim");
  EXPECT_EQ(held["owner_id"], owner);
  EXPECT_EQ(claim_stream_collection(db, "stream_1", "start")["reason"], "new_claim");  // another boundary

  clock.advance_seconds(1);
  const json taken = claim_stream_collection(db, "stream_1", "end");
  EXPECT_EQ(taken["reason"], "stale_claim_recovered");
  EXPECT_NE(taken["owner_id"], owner);
  EXPECT_FALSE(renew_stream_collection_claim(db, "stream_1", "end", owner));
  EXPECT_FALSE(release_stream_collection_claim(db, "stream_1", "end", owner));
  EXPECT_TRUE(renew_stream_collection_claim(db, "stream_1", "end", taken["owner_id"].get<std::string>()));
  EXPECT_TRUE(release_stream_collection_claim(db, "stream_1", "end", taken["owner_id"].get<std::string>()));

  db.execute("INSERT INTO stream_collection_claims VALUES ('stream_1', 'end', 'x:1', 'then', 'unreadable')");
  db.commit();
  EXPECT_EQ(claim_stream_collection(db, "stream_1", "end")["reason"], "stale_claim_recovered");
  EXPECT_THROW(claim_stream_collection(db, "stream_1", "middle"), ValueError);
}

TEST_F(StreamCollectionTest, AClaimOfAProcessThatIsGoneIsTakenOverAtOnce) {
  add_stream("stream_1", std::nullopt);
  const std::string me = std::to_string(::getpid());
  const std::string ticks = std::to_string(*platform::process_start_ticks(::getpid()));
  struct Case {
    std::string owner;
    bool taken;
  };
  const Case cases[] = {
      {std::to_string(test::kDeadPid) + ":collector_a", true},   // no such process
      {me + ":collector_b@" + ticks + "1", true},                 // the id now names another process
      {me + ":collector_c@" + ticks, false},                      // the owner itself, still running
      {me + ":collector_d", false},                               // an older claim: the id alone
  };
  for (const auto& c : cases) {
    db.execute("DELETE FROM stream_collection_claims");
    db.execute(
        "INSERT INTO stream_collection_claims VALUES ('stream_1', 'end', ?, '2026-01-01T00:00:00+00:00',"
        " '2026-01-01T00:30:00+00:00')",
        {c.owner});
    db.commit();
    const json claim = claim_stream_collection(db, "stream_1", "end");
    EXPECT_EQ(claim["acquired"], c.taken) << c.owner;
    EXPECT_EQ(claim["reason"], c.taken ? "stale_claim_recovered" : "active_claim") << c.owner;
  }
  add_stream("stream_2", std::nullopt);
  const json mine = claim_stream_collection(db, "stream_2", "end");
  EXPECT_EQ(mine["owner_id"].get<std::string>().substr(mine["owner_id"].get<std::string>().rfind('@') + 1), ticks);
}

TEST_F(StreamCollectionTest, RefusalsBeforeAnyCollection) {
  add_stream("stream_own", std::nullopt);
  add_stream("stream_other", std::nullopt, "99");
  add_stream("stream_unknown_owner", "2025-12-31T21:00:00+00:00", std::nullopt);
  insert_collection("collection_ok", "stream_own", "start", "ok", "2025-12-31T20:01:00+00:00");

  EXPECT_EQ(collect("stream_none", "start"),
            (json{{"status", "blocked"}, {"reason", "stream_not_found"}, {"stream_id", "stream_none"}}));
  EXPECT_EQ(collect("stream_other", "start")["reason"], "broadcaster_mismatch");
  const json done = collect("stream_own", "start");
  EXPECT_EQ(done["status"], "already_collected");
  EXPECT_EQ(done["reason"], "successful_boundary_exists");
  EXPECT_EQ(done["boundary"], "start");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM stream_collection_claims").as_int(), 0);  // released

  claim_stream_collection(db, "stream_own", "end");
  EXPECT_EQ(collect("stream_own", "retry")["reason"], "active_claim");
  db.execute("DELETE FROM stream_collection_claims");
  db.commit();

  EXPECT_THROW(collect("stream_own", "finish"), ValueError);
  EXPECT_THROW(collect("stream_own", "end", true), ValueError);
  EXPECT_EQ(transport.urls().size(), 0u);

  // A stream without a broadcaster id is the own channel's.
  const json end = collect("stream_unknown_owner", "end");
  EXPECT_EQ(end["status"], "pending");

  db.execute("DELETE FROM settings WHERE key IN ('TWITCH_BROADCASTER_ID', 'TWITCH_USER_ID')");
  db.commit();
  EXPECT_EQ(collect("stream_own", "start")["reason"], "broadcaster_id_missing");
}

TEST_F(StreamCollectionTest, AStartCollectionRecordsItsStepsAndTheFollowerCheckpoint) {
  add_stream("stream_1", std::nullopt);
  transport.routes["/helix/chat/chatters"] = RoutingTransport::reply(500, {{"message", "no"}});
  const json result = collect("stream_1", "start");
  EXPECT_EQ(result["status"], "partial");
  EXPECT_EQ(result["errors"], json::array({"chatters"}));
  EXPECT_EQ(result["collection_mode"], "full");
  EXPECT_EQ(result["claim"]["reason"], "new_claim");
  EXPECT_EQ(result["target_vod_available"], false);
  const json steps = result["steps"];
  EXPECT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps["channel_info"]["status"], "ok");
  EXPECT_EQ(steps["channel_info"]["count"], 1);
  EXPECT_EQ(steps["channel_info"]["parent_run_id"], result["collection_run_id"]);
  EXPECT_EQ(steps["chatters"]["count"], nullptr);
  EXPECT_EQ(steps["chatters"]["fetch_status"], "error");
  EXPECT_NE(steps["chatters"]["error"].get<std::string>().find("Twitch API HTTP 500"), std::string::npos);
  const json checkpoint = result["follower_checkpoint"];
  EXPECT_EQ(checkpoint["count"], 77);
  EXPECT_EQ(checkpoint["fetch_run_id"], steps["followers"]["fetch_run_id"]);
  EXPECT_EQ(checkpoint["captured_at"], "2026-01-01T00:00:00+00:00");

  const json saved = run(result["collection_run_id"]);
  EXPECT_EQ(saved["status"], "partial");
  json details = result;
  for (const char* key : {"status", "started_at", "ended_at"}) details.erase(key);
  EXPECT_EQ(saved["details"], details);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM stream_collection_claims").as_int(), 0);

  // A failed start is retried as a start, not refused.
  transport.routes.erase("/helix/chat/chatters");
  transport.routes["/helix/chat/chatters"] = RoutingTransport::reply(200, {{"data", json::array()}, {"total", 3}});
  EXPECT_EQ(collect("stream_1", "start")["status"], "ok");
}

TEST_F(StreamCollectionTest, AnEndWithoutArchiveWaitsForItThroughArchiveOnlyRetries) {
  add_stream("stream_1", "2025-12-31T23:50:00+00:00");
  const json end = reconcile();
  EXPECT_EQ(end["collected"], 1);
  const json first = end["actions"][0];
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first["phase"], "end");
  EXPECT_EQ(first["steps"]["ombrel_recent"], (json{{"status", "skipped"}, {"count", nullptr}}));
  EXPECT_EQ(first["steps"]["chat_link"]["status"], "ok");
  EXPECT_EQ(first["steps"]["chat_link"]["dry_run"], false);
  EXPECT_FALSE(first["steps"].contains("chatters"));
  EXPECT_EQ(first["steps"].size(), 6u);
  EXPECT_EQ(collect("stream_1", "end")["reason"], "end_attempt_exists_use_retry");

  clock.advance_seconds(599);
  EXPECT_EQ(reconcile()["actions"].size(), 0u);
  clock.advance_seconds(1);
  const json retry = reconcile();
  EXPECT_EQ(retry["retried"], 1);
  EXPECT_EQ(retry["actions"][0]["collection_mode"], "archive_only");
  EXPECT_EQ(retry["actions"][0]["steps"].size(), 1u);
  EXPECT_EQ(retry["actions"][0]["steps"]["videos"]["status"], "ok");
  EXPECT_EQ(retry["actions"][0]["status"], "pending");

  // Linked by another fetch: the next pass retries at once and needs no request.
  test::insert_video(db, {.id = "v1", .local_stream_id = "stream_1"});
  const std::size_t asked = transport.urls().size();
  const json linked = reconcile();
  EXPECT_EQ(linked["retried"], 1);
  EXPECT_EQ(linked["actions"][0]["status"], "ok");
  EXPECT_EQ(linked["actions"][0]["steps"]["videos"],
            (json{{"status", "ok"}, {"count", 0}, {"source", "existing_local_vod"}, {"network_request", false}}));
  EXPECT_EQ(transport.urls().size(), asked + 0);
  EXPECT_EQ(reconcile()["actions"].size(), 0u);
  EXPECT_EQ(statuses("stream_1"), (std::vector<std::string>{"end:pending", "retry:pending", "retry:ok"}));
}

TEST_F(StreamCollectionTest, AnAbsentCommentViewerIsASkippedStepNotAPartialCollection) {
  test::ScopedEnv no_install("LOCALAPPDATA", std::nullopt);
  add_stream("stream_1", "2025-12-31T23:50:00+00:00");
  test::insert_video(db, {.id = "v1", .local_stream_id = "stream_1"});
  const std::string url = "http://127.0.0.1:17321/api/recent";
  transport.routes["/api/health"] = RoutingTransport::reply(503, {{"error", "down"}});
  const json end = collect("stream_1", "end", false, url);
  EXPECT_EQ(end["status"], "ok");
  EXPECT_EQ(end["errors"], json::array());
  EXPECT_EQ(end["steps"]["ombrel_recent"]["status"], "skipped");
  EXPECT_EQ(end["steps"]["ombrel_recent"]["reason"], "The OMBREL comment viewer is not installed.");

  // A viewer that answers but fails its recent chat is still a failed step.
  add_stream("stream_2", "2025-12-31T23:55:00+00:00");
  test::insert_video(db, {.id = "v2", .local_stream_id = "stream_2"});
  transport.routes.erase("/api/health");
  transport.recent = RoutingTransport::reply(500, {{"error", "broken"}});
  const json failed = collect("stream_2", "end", false, url);
  EXPECT_EQ(failed["status"], "partial");
  EXPECT_EQ(failed["steps"]["ombrel_recent"]["status"], "error");
}

TEST_F(StreamCollectionTest, ArchiveRetryDelayGrowsWithTheEndsAge) {
  const store::Instant end = *store::parse_datetime("2026-01-01T00:00:00Z");
  struct Case {
    double age;
    std::int64_t base;
    std::int64_t delay;
  };
  for (const Case& c : std::vector<Case>{{0, 600, 600},        {7200, 600, 600},   {7201, 600, 1800},
                                         {5 * 3600, 600, 1800}, {43200, 600, 1800}, {20 * 3600, 600, 7200},
                                         {-50, 10, 60},         {20 * 3600, 9000, 9000}}) {
    EXPECT_EQ(archive_retry_delay_seconds(end, store::add_seconds(end, c.age), c.base), c.delay) << c.age;
  }
}

TEST_F(StreamCollectionTest, FullRetriesStopAtTheAttemptLimitAndOldStreamsRaiseTheArchiveItemOnce) {
  add_stream("stream_partial", "2025-12-31T23:00:00+00:00");
  add_stream("stream_old", "2025-12-29T23:00:00+00:00");  // 49 hours ago
  add_stream("stream_odd", "not a time");
  insert_collection("c_old", "stream_old", "end", "pending", "2025-12-29T23:10:00+00:00");
  for (int i = 0; i < 5; ++i) {
    insert_collection("c_p" + std::to_string(i), "stream_partial", i == 0 ? "end" : "retry", "partial",
                      test::utc_plus("2025-12-31T23:05:00+00:00", i));
  }
  transport.routes["/helix/clips"] = RoutingTransport::reply(500, {{"message", "down"}});

  const json pass = reconcile();
  EXPECT_EQ(pass["retried"], 1);  // the sixth attempt
  EXPECT_EQ(pass["invalid_timing"], 1);
  EXPECT_EQ(pass["missing_marked"], 1);
  const json item = missing("twitch_vod_archive:stream_old", "twitch_helix_videos");
  EXPECT_EQ(item["status"], "open");
  EXPECT_EQ(item["priority"], "medium");
  EXPECT_EQ(item["failure_reason"],
            "No linked Twitch archive was observed during the 48-hour automatic retry window. The archive may still "
            "be processing or may be disabled.");
  bool blocked_seen = false;
  for (const auto& action : pass["actions"]) {
    if (action["stream_id"] == "stream_odd") {
      EXPECT_EQ(action, (json{{"status", "blocked"}, {"reason", "stream_end_timestamp_invalid"}, {"stream_id", "stream_odd"}}));
      blocked_seen = true;
    }
  }
  EXPECT_TRUE(blocked_seen);

  clock.advance_seconds(3600);
  const json next = reconcile();
  EXPECT_EQ(next["retried"], 0);
  EXPECT_EQ(next["missing_marked"], 0);
  EXPECT_EQ(statuses("stream_partial").size(), 6u);
}

TEST_F(StreamCollectionTest, TheStartIsCollectedOnlyWhileTheLiveSampleIsFresh) {
  add_stream("stream_live", std::nullopt);
  struct Case {
    int sample_age;  // negative: ahead of now
    int collected;
  };
  for (const Case& c : std::vector<Case>{{301, 0}, {-121, 0}, {-120, 1}, {300, 1}}) {
    db.execute("DELETE FROM stream_metrics");
    db.execute("DELETE FROM stream_collection_runs");
    db.commit();
    test::insert_live_samples(db, "stream_live", before_epoch(c.sample_age), {0});
    EXPECT_EQ(reconcile()["collected"], c.collected) << c.sample_age;
  }
}

TEST_F(StreamCollectionTest, EndRunsBeforeTheFinalEndAreInvalidatedAndReplayedInvalidationsRepaired) {
  add_stream("stream_1", "2025-12-31T23:00:00+00:00");
  insert_collection("c_early", "stream_1", "end", "partial", "2025-12-31T22:56:40+00:00");  // 200 s before
  insert_collection("c_near", "stream_1", "retry", "ok", "2025-12-31T22:58:20+00:00");     // 100 s before
  EXPECT_EQ(invalidate_end_collections_before_final_end(db, "stream_1", "2025-12-31T23:00:00Z"), 1);
  db.commit();
  const json early = run("c_early");
  EXPECT_EQ(early["status"], "invalidated_live_resume");
  EXPECT_EQ(early["details"]["invalidation_reason"], "collection_precedes_final_stream_end");
  EXPECT_EQ(early["details"]["prior_status"], "partial");
  EXPECT_EQ(early["details"]["final_stream_ended_at"], "2025-12-31T23:00:00+00:00");
  EXPECT_EQ(run("c_near")["status"], "ok");
  EXPECT_EQ(invalidate_end_collections_before_final_end(db, "stream_1", "garbage"), 0);

  const json replayed = {{"invalidation_reason", "same_stream_observed_live_again"},
                         {"invalidated_at", "2026-01-01T00:00:00+00:00"},
                         {"errors", json::array()},
                         {"steps", {{"videos", {{"status", "ok"}}}, {"clips", {{"status", "ok"}}}}}};
  json skipped = replayed;
  skipped["steps"]["ombrel_recent"] = {{"status", "skipped"}};
  json before_end = replayed;
  insert_collection("c_replayed", "stream_1", "retry", "invalidated_live_resume", "2025-12-31T23:10:00+00:00", replayed);
  insert_collection("c_skipped", "stream_1", "retry", "invalidated_live_resume", "2025-12-31T23:11:00+00:00", skipped);
  insert_collection("c_before", "stream_1", "end", "invalidated_live_resume", "2025-12-31T22:50:00+00:00", before_end);
  EXPECT_EQ(repair_replayed_online_collection_invalidations(db, std::string("2026-01-01T01:00:00+00:00")), 1);
  db.commit();
  const json repaired = run("c_replayed");
  EXPECT_EQ(repaired["status"], "ok");
  EXPECT_EQ(repaired["details"]["prior_status"], "ok");
  EXPECT_EQ(repaired["details"]["repair_reason"], "duplicate_legacy_eventsub_online_projection");
  EXPECT_EQ(repaired["details"]["repaired_invalidation_reason"], "same_stream_observed_live_again");
  EXPECT_EQ(repaired["details"]["repaired_invalidated_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(repaired["details"]["repaired_at"], "2026-01-01T01:00:00+00:00");
  EXPECT_FALSE(repaired["details"].contains("invalidation_reason"));
  EXPECT_EQ(run("c_skipped")["status"], "invalidated_live_resume");
  EXPECT_EQ(run("c_before")["status"], "invalidated_live_resume");
}

TEST_F(StreamCollectionTest, AnEndCollectionIsPendingFromTheCapturedEndUntilItsRunExists) {
  add_stream("stream_1", "2025-12-31T23:55:00+00:00");  // 300 s ago
  EXPECT_FALSE(recent_stream_end_collection_pending(db));  // never captured
  test::insert_capture_run(db, {.id = "capture_1", .stream_id = "stream_1", .started_at = "2025-12-31T20:00:00+00:00",
                                .ended_at = "2025-12-31T23:55:00+00:00"});
  EXPECT_TRUE(recent_stream_end_collection_pending(db));
  db.execute("INSERT INTO stream_collection_claims VALUES ('stream_1', 'end', 'x:1', 'a', 'b')");
  insert_collection("c_end", "stream_1", "end", "pending", "2025-12-31T23:58:00+00:00");
  EXPECT_TRUE(recent_stream_end_collection_pending(db));  // still being collected
  db.execute("DELETE FROM stream_collection_claims");
  db.commit();
  EXPECT_FALSE(recent_stream_end_collection_pending(db));
  db.execute("UPDATE stream_collection_runs SET status = 'invalidated_live_resume'");
  db.commit();
  EXPECT_TRUE(recent_stream_end_collection_pending(db));
  const store::Instant later = *store::parse_datetime("2026-01-01T00:10:01Z");  // 901 s after the end
  EXPECT_FALSE(recent_stream_end_collection_pending(db, later));
  EXPECT_TRUE(recent_stream_end_collection_pending(db, *store::parse_datetime("2026-01-01T00:10:00Z")));
  EXPECT_TRUE(recent_stream_end_collection_pending(db, *store::parse_datetime("2025-12-31T23:53:00Z")));
  EXPECT_FALSE(recent_stream_end_collection_pending(db, *store::parse_datetime("2025-12-31T23:52:59Z")));
  // A wait below 180 s counts as 180 s.
  EXPECT_TRUE(recent_stream_end_collection_pending(db, *store::parse_datetime("2025-12-31T23:58:00Z"), 10));
  EXPECT_FALSE(recent_stream_end_collection_pending(db, *store::parse_datetime("2025-12-31T23:58:01Z"), 10));
}

}  // namespace
}  // namespace corvane::live
