// Time order, fresh live evidence, confirmed ends and the invalidation of end
// collections, on a fresh store.
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/twitch/streams.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::twitch {
namespace {

using store::Value;
using test::utc_plus;
constexpr const char* T0 = "2024-05-01T20:00:00+00:00";
// Times in these tests are seconds after T0, so at(3600) is 21:00:00 on the same day.
std::string at(double seconds) { return utc_plus(T0, seconds); }

// The candidate must lie strictly more than the minimum number of seconds after the reference. A
// time that is missing or unreadable, on either side, gives false and no error.
TEST(TimestampIsAfter, Cases) {
  struct Case {
    std::optional<std::string> candidate;
    std::optional<std::string> reference;
    double minimum;
    bool expected;
  };
  // With a minimum of 29.9 the fraction is cut to 29, and a gap of 30 seconds is more than that.
  // In the case without an offset, 21:00:01 is read as +01:00 like its reference, which makes it
  // one second later; read as UTC it would be an hour and a second later, so only the reading
  // differs there and not the result.
  const std::vector<Case> cases = {
      {"2024-05-01T20:00:01+00:00", T0, 0, true},
      {T0, T0, 0, false},  // equal is not after
      {"2024-05-01T19:59:59+00:00", T0, 0, false},
      {"2024-05-01T20:00:30+00:00", T0, 30, false},  // exactly the minimum
      {"2024-05-01T20:00:31+00:00", T0, 30, true},
      {"2024-05-01T20:00:30+00:00", T0, 29.9, true},   // minimum taken as a whole number
      {"2024-05-01T20:00:01+00:00", T0, -50, true},    // negative minimum counts as 0
      {"2024-05-01T21:00:00+01:00", T0, 0, false},     // same instant in another offset
      {"2024-05-01T21:00:01", "2024-05-01T21:00:00+01:00", 0, true},  // naive read in the other's offset
      {"2024-05-01T20:00:01Z", "2024-05-01T20:00:00", 0, true},
      {std::nullopt, T0, 0, false},
      {"", T0, 0, false},
      {"not a time", T0, 0, false},
      {T0, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate.value_or("<none>") + " vs " + c.reference.value_or("<none>"));
    EXPECT_EQ(timestamp_is_after(c.candidate, c.reference, c.minimum), c.expected);
  }
}

class StreamBoundaries : public ::testing::Test {
 protected:
  StreamBoundaries() : clock_(0) {
    // This is 10800 seconds after T0, later than the events and samples that the tests place by
    // at(). It is also the "now" that functions fall back to when they get no usable time.
    clock_.set_wall_utc("2024-05-01T23:00:00");
    test::StreamRow row;
    row.id = "stream_a";
    row.platform_stream_id = "111";
    // Events can point at this stream in two ways: by the local id stream_a in their own column,
    // or by the platform id 111 inside their payload.
    test::insert_stream(db(), row);
  }
  store::Db& db() { return store_.db(); }

 public:
  // These helpers are public because the case tables call them through a StreamBoundaries
  // reference from inside a derived test class, where protected members would be out of reach. A
  // null stream_id leaves the payload's id as the only link, and event_time may be null or
  // unreadable text.
  void event(const std::string& type, std::optional<std::string> stream_id, std::optional<std::string> event_time,
             const std::string& received_at, const std::string& twitch_id = "111") {
    const nlohmann::json payload = {{"payload", {{"event", {{"id", twitch_id}}}}}};
    // Elements of a braced list are evaluated from left to right, so the counter is raised first
    // and both ids carry the same number.
    db().execute(
        "INSERT INTO eventsub_events (id, subscription_type, event_id, stream_id, event_time, payload_json,"
        " source_type, source_name, received_at, projection_status) VALUES (?, ?, ?, ?, ?, ?, 'auto',"
        " 'twitch_eventsub', ?, 'applied')",
        {"evt_" + std::to_string(++events_), type, "e" + std::to_string(events_), stream_id, event_time,
         store::json_dumps(payload), received_at});
  }
  void sample(const std::string& captured_at, const std::string& source = "twitch_live_monitor",
              std::optional<std::int64_t> viewers = 10) {
    // The counter is shared with the events and is never reset, so ids stay unique even after a
    // case has deleted the earlier rows.
    db().execute(
        "INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, source_type, source_name)"
        " VALUES (?, 'stream_a', ?, ?, 'auto', ?)",
        {"metric_" + std::to_string(++events_), captured_at, viewers, source});
  }
  void collection_run(const std::string& id, const std::string& phase, const std::string& status,
                      const std::string& details = R"({"phase":"end"})") {
    db().execute(
        "INSERT INTO stream_collection_runs (id, stream_id, phase, started_at, ended_at, status, source_name,"
        " details_json) VALUES (?, 'stream_a', ?, ?, ?, ?, 'auto_stream_reconciliation', ?)",
        {id, phase, at(3600), at(3700), status, details});
  }

protected:
  // Builds the stored row in the shape the boundary function takes. End and duration go together:
  // without an end both are JSON null, not missing keys.
  nlohmann::json boundary_row(std::optional<std::string> ended_at = std::nullopt,
                              std::string source = "twitch_helix") {
    return {{"started_at", T0},
            {"ended_at", ended_at ? nlohmann::json(*ended_at) : nlohmann::json()},
            {"duration_seconds", ended_at ? nlohmann::json(3600) : nlohmann::json()},
            {"source_name", source}};
  }

  // Members are built in this order, so the test clock is in place before the store is opened and
  // is still there when the store is closed.
  platform::TestClock clock_;
  test::FreshStore store_;
  int events_ = 0;
};

TEST_F(StreamBoundaries, StoredEndFromAnotherSourceIsPreserved) {
  // There are no offline events in the store, so the end can only come from the row. Its source is
  // not the archive listing, which is enough for it to be returned unchanged.
  const auto end = confirmed_stream_end_boundary(db(), "stream_a", "111", boundary_row(at(3600), "twitch_eventsub"));
  EXPECT_EQ(end, (nlohmann::json{{"ended_at", at(3600)},
                                 {"duration_seconds", 3600},
                                 {"source_name", "twitch_eventsub"},
                                 {"status", "confirmed_end_preserved"}}));
  // An end written by an earlier archive listing is only provisional.
  EXPECT_TRUE(confirmed_stream_end_boundary(db(), "stream_a", "111", boundary_row(at(3600), "twitch_videos")).is_null());
}

TEST_F(StreamBoundaries, EndRecoveredFromTheLatestOfflineEvent) {
  event("stream.offline", "stream_a", at(1000), at(1001));
  // Without an event time the time of receipt stands in, so this event counts as 3605. That makes
  // it later than the linked one at 1000, and the latest wins.
  event("stream.offline", std::nullopt, std::nullopt, at(3605));  // unlinked, found by the payload's id
  event("stream.offline", std::nullopt, at(9000), at(9000), "222");  // another stream
  auto end = confirmed_stream_end_boundary(db(), "stream_a", "111", boundary_row());
  EXPECT_EQ(end, (nlohmann::json{{"ended_at", at(3605)},
                                 {"duration_seconds", 3605},
                                 {"source_name", "twitch_eventsub_recovered"},
                                 {"status", "eventsub_end_recovered"}}));
  // Without a boundary row (or with an unreadable start) the duration is unknown.
  EXPECT_TRUE(confirmed_stream_end_boundary(db(), "stream_a", "111", nullptr)["duration_seconds"].is_null());
  auto bad_start = boundary_row();
  bad_start["started_at"] = "garbage";
  EXPECT_TRUE(confirmed_stream_end_boundary(db(), "stream_a", "111", bad_start)["duration_seconds"].is_null());
  // A start after the offline time never gives a negative duration.
  auto late_start = boundary_row();
  late_start["started_at"] = at(4000);
  // The start at 4000 lies 395 seconds after the offline time of 3605, and the difference is
  // raised to 0.
  EXPECT_EQ(confirmed_stream_end_boundary(db(), "stream_a", "111", late_start)["duration_seconds"], 0);
}

TEST_F(StreamBoundaries, LaterLiveEvidenceUndoesTheOfflineEvent) {
  struct Case {
    const char* name;
    // Each case gets the fixture as an argument because the table is built before any case runs,
    // and the tables are emptied in between.
    std::function<void(StreamBoundaries&)> arrange;
    bool confirmed;
  };
  // Live evidence undoes an offline event only when it is later than that event. For the
  // unreadable time, the receipt time is readable but does not step in: it replaces an event time
  // that is missing, not one that is malformed, so no end is confirmed.
  const std::vector<Case> cases = {
      {"no event", [](StreamBoundaries&) {}, false},
      {"offline only", [](StreamBoundaries& t) { t.event("stream.offline", "stream_a", at(3600), at(3600)); }, true},
      {"online after offline",
       [](StreamBoundaries& t) {
         t.event("stream.offline", "stream_a", at(3600), at(3600));
         t.event("stream.online", "stream_a", at(3700), at(3700));
       },
       false},
      {"online before offline",
       [](StreamBoundaries& t) {
         t.event("stream.online", "stream_a", at(0), at(0));
         t.event("stream.offline", "stream_a", at(3600), at(3600));
       },
       true},
      {"sample 31 s after",
       [](StreamBoundaries& t) {
         t.event("stream.offline", "stream_a", at(3600), at(3600));
         // 3631 - 3600 = 31 is more than the 30 second margin. The margin allows for samples that
         // still show the stream shortly after it ended.
         t.sample(at(3631));
       },
       false},
      {"sample exactly 30 s after",
       [](StreamBoundaries& t) {
         t.event("stream.offline", "stream_a", at(3600), at(3600));
         // Exactly 30 seconds is still inside the margin, so the end stands.
         t.sample(at(3630));
       },
       true},
      {"late sample without a viewer count",
       [](StreamBoundaries& t) {
         t.event("stream.offline", "stream_a", at(3600), at(3600));
         // A sample without a viewer count does not show that the stream was live, however late it
         // is.
         t.sample(at(4000), "twitch_live_monitor", std::nullopt);
       },
       true},
      {"late dashboard row",
       [](StreamBoundaries& t) {
         t.event("stream.offline", "stream_a", at(3600), at(3600));
         // Rows imported from the dashboard share this table, but their times are no live
         // sighting, so the source name decides.
         t.sample(at(4000), "creator_dashboard_csv");
       },
       true},
      {"unreadable offline time",
       [](StreamBoundaries& t) { t.event("stream.offline", "stream_a", std::string("soon"), at(3600)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db().execute("DELETE FROM eventsub_events");
    db().execute("DELETE FROM stream_metrics");
    c.arrange(*this);
    // A null result means that no end is confirmed; any object is one.
    EXPECT_EQ(!confirmed_stream_end_boundary(db(), "stream_a", "111", boundary_row()).is_null(), c.confirmed);
  }
}

TEST_F(StreamBoundaries, FreshLiveEvidenceWindow) {
  const std::string ref = "2024-05-01T22:00:00+00:00";
  struct Case {
    const char* name;
    std::optional<std::string> sample_at;
    std::optional<std::string> heartbeat_at;
    bool heartbeat_run_open;
    bool fresh;
  };
  // Evidence counts from 300 seconds before the reference to 120 seconds after it, both ends
  // included. The span ahead allows for clocks that differ a little. One source is enough, so a
  // fresh heartbeat makes up for a stale sample.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, true, false},
      {"sample 200 s old", utc_plus(ref, -200), std::nullopt, true, true},
      {"sample 300 s old", utc_plus(ref, -300), std::nullopt, true, true},
      {"sample 301 s old", utc_plus(ref, -301), std::nullopt, true, false},
      {"sample 120 s ahead", utc_plus(ref, 120), std::nullopt, true, true},
      {"heartbeat 121 s ahead", std::nullopt, utc_plus(ref, 121), true, false},
      {"heartbeat 100 s old", std::nullopt, utc_plus(ref, -100), true, true},
      {"closed run's heartbeat", std::nullopt, utc_plus(ref, -100), false, false},
      {"stale sample, fresh heartbeat", utc_plus(ref, -900), utc_plus(ref, -10), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db().execute("DELETE FROM stream_metrics");
    db().execute("DELETE FROM live_capture_runs");
    if (c.sample_at) sample(*c.sample_at);
    if (c.heartbeat_at) {
      test::CaptureRunRow run;
      run.id = "capture_1";
      run.stream_id = "stream_a";
      run.started_at = utc_plus(ref, -3600);
      // Setting an end closes the run. Its heartbeat is just as recent as in the case before, but
      // only an open run can vouch for a live stream.
      if (!c.heartbeat_run_open) run.ended_at = *c.heartbeat_at;
      run.heartbeat_at = c.heartbeat_at;
      test::insert_capture_run(db(), run);
    }
    EXPECT_EQ(stream_has_fresh_live_evidence(db(), "stream_a", ref), c.fresh);
  }
  // Without a readable reference the clock's now is used; max_age never goes below 60.
  db().execute("DELETE FROM live_capture_runs");
  db().execute("DELETE FROM stream_metrics");
  sample("2024-05-01T22:59:10+00:00");
  // The sample is 50 seconds older than the clock's 23:00:00. A limit taken literally as 0 would
  // refuse it; raised to 60 it passes.
  EXPECT_TRUE(stream_has_fresh_live_evidence(db(), "stream_a", "unreadable", 0));
  // From this reference the same sample is 61 seconds old, just beyond the raised limit.
  EXPECT_FALSE(stream_has_fresh_live_evidence(db(), "stream_a", "2024-05-01T23:00:11+00:00", 0));
}

TEST_F(StreamBoundaries, InvalidationMarksEndAndRetryRunsOnce) {
  // Five runs cover the choices: a start run is left alone, end and retry runs are marked whatever
  // their status, and a run already marked is skipped. That leaves three to change.
  collection_run("collection_start", "start", "ok", R"({"phase":"start"})");
  collection_run("collection_end", "end", "pending");
  collection_run("collection_retry", "retry", "partial", "not json");
  collection_run("collection_kept", "retry", "ok", R"({"prior_status":"partial"})");
  collection_run("collection_done", "end", "invalidated_live_resume", R"({"prior_status":"ok"})");

  EXPECT_EQ(invalidate_premature_end_collections(db(), "stream_a", at(5000)), 3);
  // The details are parsed again, so the checks do not depend on how the text is laid out. The id
  // must exist, since the row is used without a check.
  auto run = [&](const char* id) {
    auto row = db().query_one("SELECT status, details_json FROM stream_collection_runs WHERE id = ?", {id});
    return std::make_pair(row->operator[]("status").as_text(), store::json_loads(row->operator[]("details_json").as_text()));
  };
  EXPECT_EQ(run("collection_start").first, "ok");
  const auto [end_status, end_details] = run("collection_end");
  EXPECT_EQ(end_status, "invalidated_live_resume");
  // The existing phase is kept and three keys are added. The old status moves into the details
  // because the status column is overwritten.
  EXPECT_EQ(end_details, (nlohmann::json{{"phase", "end"},
                                         {"prior_status", "pending"},
                                         {"invalidation_reason", "same_stream_observed_live_again"},
                                         {"invalidated_at", at(5000)}}));
  EXPECT_EQ(run("collection_retry").second["prior_status"], "partial");  // malformed details start empty
  EXPECT_EQ(run("collection_kept").second["prior_status"], "partial");   // an earlier prior status stays
  EXPECT_EQ(run("collection_done").second, (nlohmann::json{{"prior_status", "ok"}}));

  // A second sighting changes nothing; without a time the clock's now is used.
  EXPECT_EQ(invalidate_premature_end_collections(db(), "stream_a"), 0);
  // Marking works run by run, so one that ends after an earlier invalidation is still caught by
  // the next.
  collection_run("collection_new", "end", "ok");
  EXPECT_EQ(invalidate_premature_end_collections(db(), "stream_a"), 1);
  EXPECT_EQ(run("collection_new").second["invalidated_at"], "2024-05-01T23:00:00+00:00");
}

}  // namespace
}  // namespace corvane::twitch
