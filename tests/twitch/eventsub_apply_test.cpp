// Storing and applying EventSub messages on a real store: raw rows once per event,
// projection statuses, repeated deliveries, stream online and offline, channel
// snapshots, failures that must not lose other events, and re-application.
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/doctor.h"
#include "corvane/store/json.h"
#include "corvane/twitch/eventsub_store.h"
#include "support/eventsub_messages.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;
using store::Db;
using store::Row;
using store::Value;
using test::eventsub_notification;

// The moment the fixture's clock is set to, in the form the store writes, so that storing times
// can be compared as text.
constexpr const char* NOW = "2024-05-02T00:00:00+00:00";

// Gives each test a store of its own and a fixed clock. Times written from the clock then equal
// NOW until a test advances it, while times taken from a message keep the message's own text.
class EventSubApply : public ::testing::Test {
 protected:
  EventSubApply() : clock_(0) { clock_.set_wall_utc("2024-05-02T00:00:00"); }
  Db& db() { return store_.db(); }

  // started_at is the start of the broadcast and timestamp the time of the message. They are
  // separate because the projector falls back from the first to the second.
  static json online(const std::string& message_id, const std::string& broadcaster, const std::string& stream_id,
                     const std::string& started_at, const std::string& timestamp) {
    return eventsub_notification("stream.online", test::online_event(broadcaster, stream_id, started_at), message_id,
                                 timestamp);
  }
  static json offline(const std::string& message_id, const std::string& broadcaster, const std::string& timestamp) {
    return eventsub_notification("stream.offline", test::offline_event(broadcaster), message_id, timestamp);
  }

  // Finds the raw row by subscription type and event id, both taken from the message with the same
  // functions the code under test offers.
  Row event_row(const json& message) {
    auto row = db().query_one("SELECT * FROM eventsub_events WHERE subscription_type = ? AND event_id = ?",
                              {eventsub_subscription_type(message), eventsub_event_id(message)});
    EXPECT_TRUE(row.has_value());
    return *row;
  }
  // Looks up by the store's own stream id, which for a newly opened stream is not the id that
  // Twitch sent.
  Row stream(const std::string& id) {
    auto row = db().query_one("SELECT * FROM streams WHERE id = ?", {id});
    EXPECT_TRUE(row.has_value()) << id;
    return *row;
  }
  std::int64_t count(const std::string& sql) { return db().query_value(sql).as_int(); }

  // Declared before clock_, so the store is built first and torn down last.
  test::FreshStore store_;
  platform::TestClock clock_;
};

TEST_F(EventSubApply, RepeatedDeliveryIsStoredOnceAndNotProjectedAgain) {
  const json message = online("m-on", "b1", "tw-100", "2024-05-01T20:00:00Z", "2024-05-01T20:00:03Z");
  // The first delivery stores the raw row and projects it in one call; the result names the stream
  // that was opened.
  auto first = apply_eventsub_messages(db(), {message});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["status"], "applied");
  const std::string stream_id = first[0]["stream_id"];

  Row row = event_row(message);
  EXPECT_EQ(row["projection_status"].as_text(), "applied");
  EXPECT_EQ(row["stream_id"].as_text(), stream_id);
  // The event time is the text from the message, while the received and projected times come from
  // the clock.
  EXPECT_EQ(row["event_time"].as_text(), "2024-05-01T20:00:03Z");
  EXPECT_EQ(row["received_at"].as_text(), NOW);
  EXPECT_EQ(row["projected_at"].as_text(), NOW);
  EXPECT_TRUE(row["projection_error"].is_null());
  EXPECT_EQ(row["payload_json"].as_text(), store::json_dumps(message));
  EXPECT_EQ(row["source_name"].as_text(), "twitch_eventsub");
  // The call commits by itself, so the caller has no transaction to finish.
  EXPECT_FALSE(db().in_transaction());

  // Someone ends the stream meanwhile; the repeat must not reopen it.
  db().execute("UPDATE streams SET ended_at = '2024-05-01T19:00:00Z' WHERE id = ?", {stream_id});
  clock_.advance_seconds(60);
  // The repeat is recognised by its stored row. Its result reports the status recorded there and
  // names no stream.
  auto again = apply_eventsub_messages(db(), {message});
  EXPECT_EQ(again[0], (json{{"type", "stream.online"},
                            {"status", "already_applied"},
                            {"event_id", "m-on"},
                            {"projection_status", "applied"}}));
  EXPECT_EQ(stream(stream_id)["ended_at"].as_text(), "2024-05-01T19:00:00Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM eventsub_events"), 1);

  // A skipped event repeats as "already_stored"; a row without a status as legacy.
  const json follow = eventsub_notification("channel.follow", json::object(), "m-follow", std::nullopt);
  EXPECT_EQ(apply_eventsub_messages(db(), {follow})[0]["status"], "skipped");
  EXPECT_EQ(apply_eventsub_messages(db(), {follow})[0]["projection_status"], "skipped");
  // Three calls look at different fields: the first skips, and the later two report a repeat whose
  // recorded status is still "skipped".
  EXPECT_EQ(apply_eventsub_messages(db(), {follow})[0]["status"], "already_stored");
  // A null status stands for a row whose projection was never recorded. The repeat calls it
  // legacy_unknown and does not project it.
  db().execute("UPDATE eventsub_events SET projection_status = NULL WHERE event_id = 'm-follow'");
  auto legacy = apply_eventsub_messages(db(), {follow});
  EXPECT_EQ(legacy[0]["status"], "already_stored");
  EXPECT_EQ(legacy[0]["projection_status"], "legacy_unknown");

  // One message twice in one call: the second is the repeat.
  const json chat = eventsub_notification("channel.chat.message", test::chat_event("b1", "c-1", "hello"), "m-c1",
                                          "2024-05-01T20:10:00Z");
  // The row stored for the first copy is already visible when the second is handled, so a batch
  // needs no duplicate check of its own.
  auto pair = apply_eventsub_messages(db(), {chat, chat});
  EXPECT_EQ(pair[0]["status"], "applied");
  EXPECT_EQ(pair[1]["status"], "already_applied");
}

TEST_F(EventSubApply, StoringAloneInsertsOncePendingAndCommitsOnlyWhenAsked) {
  const json message = eventsub_notification("channel.update", test::channel_update_event("b1", "t", "c"), "m-u",
                                             std::nullopt);
  // The return value is the number of rows inserted: 1 for a new event and 0 for a known one.
  EXPECT_EQ(store_eventsub_message(db(), message, "cli_file"), 1);
  // The repeat names no source, and the row keeps "cli_file" from the first call, as the check
  // further down shows: a known row is not updated.
  EXPECT_EQ(store_eventsub_message(db(), message), 0);
  // Storing a single message leaves the transaction open, so the caller has to commit or the row
  // is lost.
  EXPECT_TRUE(db().in_transaction());
  // With false as the last argument the batch form leaves the transaction open as well. Without
  // it, as in the next call, it commits even when nothing was inserted.
  EXPECT_EQ(store_eventsub_messages(db(), {message, message}, "cli_file", false), 0);
  EXPECT_TRUE(db().in_transaction());
  EXPECT_EQ(store_eventsub_messages(db(), {message}), 0);
  EXPECT_FALSE(db().in_transaction());
  Row row = event_row(message);
  EXPECT_EQ(row["projection_status"].as_text(), "pending");
  EXPECT_EQ(row["source_name"].as_text(), "cli_file");
  EXPECT_EQ(row["source_type"].as_text(), "auto");
  EXPECT_EQ(row["event_time"].as_text(), NOW);  // no time in the message: the storing time
  EXPECT_TRUE(row["id"].as_text().starts_with("evt_"));
}

TEST_F(EventSubApply, SkipsAreRecordedWithTheirReasons) {
  // This stream has already ended. The last case needs it, because its offline event names a
  // stream whose end is already known.
  test::insert_stream(db(), test::ended_stream("st-ended", "2024-05-01T18:00:00+00:00", 3600));
  struct Case {
    json message;
    std::string status;
    std::string reason;
  };
  // A blank broadcaster id counts as missing. An offline event without a stream id is matched
  // among the open streams, while one with an id is matched by that id, with the spaces around it
  // ignored; so the two failures have different reasons.
  const std::vector<Case> cases = {
      {eventsub_notification("channel.follow", json{{"broadcaster_user_id", "b1"}}, "k1", std::nullopt), "skipped",
       "no projector for subscription type"},
      {eventsub_notification("stream.online", json{{"id", "x"}}, "k2", std::nullopt), "skipped",
       "missing broadcaster_user_id"},
      {eventsub_notification("stream.offline", json::object(), "k3", std::nullopt), "skipped",
       "missing broadcaster_user_id"},
      {eventsub_notification("channel.update", json{{"broadcaster_user_id", ""}}, "k4", std::nullopt), "skipped",
       "missing broadcaster_user_id"},
      {eventsub_notification("channel.chat.message", test::chat_event("b1", "c-empty", ""), "k5", std::nullopt),
       "skipped", "missing message text"},
      {offline("k6", "nobody", "2024-05-01T22:00:00Z"), "skipped", "no unique open stream candidate"},
      {eventsub_notification("stream.offline", json{{"broadcaster_user_id", "own-1"}, {"id", " absent "}}, "k7",
                             std::nullopt),
       "skipped", "no matching stream candidate"},
      {eventsub_notification("stream.offline", json{{"broadcaster_user_id", "own-1"}, {"id", " st-ended "}}, "k8",
                             std::nullopt),
       "already_applied", "stream end already confirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(store::json_dumps(c.message));
    auto result = apply_eventsub_messages(db(), {c.message});
    EXPECT_EQ(result[0]["status"], c.status);
    EXPECT_EQ(result[0]["reason"], c.reason);
    Row row = event_row(c.message);
    // A skip keeps its reason in projection_error, where it can be read later. The case that was
    // already applied is stored as applied and tied to the stream instead.
    if (c.status == "skipped") {
      EXPECT_EQ(row["projection_status"].as_text(), "skipped");
      EXPECT_EQ(row["projection_error"].as_text(), c.reason);
    } else {
      EXPECT_EQ(row["projection_status"].as_text(), "applied");
      EXPECT_EQ(row["stream_id"].as_text(), "st-ended");
    }
  }
  auto checks = store::db_doctor(db());
  for (const auto& check : checks) {
    if (check["name"] == "eventsub_projection_state") {
      // Seven of the eight cases are skips, and the eighth counts as applied. The semicolon closes
      // the number, so 7 cannot match the start of 70.
      EXPECT_NE(check["detail"].get<std::string>().find("skipped=7;"), std::string::npos) << check;
      EXPECT_NE(check["detail"].get<std::string>().find("skipped_without_reason=0;"), std::string::npos);
    }
  }
}

TEST_F(EventSubApply, OnlineOpensAStreamAndSessionsAreRebuilt) {
  // Saved before the event, so that own-1 is the configured broadcaster while the online event is
  // projected.
  db().execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_BROADCASTER_ID', 'own-1', 'x')");
  const json message = online("m1", "own-1", "tw-1", "2024-05-01T20:00:00Z", "2024-05-01T20:00:02Z");
  auto result = apply_eventsub_messages(db(), {message});
  Row row = stream(result[0]["stream_id"]);
  // The stream gets an id made by the store, and the id from Twitch is kept apart in
  // platform_stream_id.
  EXPECT_TRUE(row["id"].as_text().starts_with("stream_"));
  EXPECT_EQ(row["platform"].as_text(), "twitch");
  EXPECT_EQ(row["platform_stream_id"].as_text(), "tw-1");
  EXPECT_EQ(row["broadcaster_id"].as_text(), "own-1");
  EXPECT_EQ(row["broadcaster_login"].as_text(), "own-1_login");
  EXPECT_EQ(row["started_at"].as_text(), "2024-05-01T20:00:00Z");
  EXPECT_TRUE(row["title"].is_null());
  EXPECT_TRUE(row["ended_at"].is_null());
  EXPECT_EQ(row["source_type"].as_text(), "auto");
  EXPECT_EQ(row["source_name"].as_text(), "twitch_eventsub");
  EXPECT_EQ(row["raw_json"].as_text(), store::json_dumps(message));
  // The test does not ask for sessions; the one row comes from applying the online event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_sessions"), 1);

  // Without a stream id of Twitch's, the stream is keyed by broadcaster and start;
  // without a start, by the message time.
  const json no_id = eventsub_notification("stream.online", test::online_event("b2", std::nullopt, std::nullopt),
                                           "m2", "2024-05-01T21:00:00Z");
  // With neither id nor start in the event, the message time 21:00:00Z fills both gaps: it becomes
  // the start and the last part of the key. A redelivery carrying the same time would build the
  // same key.
  Row keyed = stream(apply_eventsub_messages(db(), {no_id})[0]["stream_id"]);
  EXPECT_EQ(keyed["platform_stream_id"].as_text(), "eventsub:b2:2024-05-01T21:00:00Z");
  EXPECT_EQ(keyed["started_at"].as_text(), "2024-05-01T21:00:00Z");
}

TEST_F(EventSubApply, OnlineAfterTheRecordedEndReopensAndInvalidatesEndCollections) {
  test::StreamRow ended = test::ended_stream("st-1", "2024-05-01T09:00:00+00:00", 3 * 3600);  // ends 12:00
  ended.title = "Kept title";
  test::insert_stream(db(), ended);
  // The three runs differ just in their phase. Those for the end of the stream must lose their
  // result when it goes live again, and the one for the start must keep it.
  for (const char* phase : {"start", "end", "retry"}) {
    db().execute(
        "INSERT INTO stream_collection_runs (id, stream_id, phase, started_at, ended_at, status, source_name, "
        "details_json) VALUES (?, 'st-1', ?, '2024-05-01T12:00:05+00:00', '2024-05-01T12:01:00+00:00', 'ok', "
        "'auto_stream_reconciliation', '{}')",
        {std::string("run-") + phase, phase});
  }
  auto run_status = [&](const char* id) {
    return db().query_value("SELECT status FROM stream_collection_runs WHERE id = ?", {id}).as_text();
  };

  // The message is from 11:59:59, one second before the recorded end at 12:00:00. It tells nothing
  // new, so the end and the collection runs stay as they are.
  auto early = apply_eventsub_messages(
      db(), {online("m-early", "own-1", "st-1", "2024-05-01T09:00:00Z", "2024-05-01T11:59:59Z")});
  EXPECT_EQ(early[0]["status"], "already_applied");
  EXPECT_EQ(early[0]["reason"], "online event predates confirmed stream end");
  EXPECT_EQ(early[0]["stream_id"], "st-1");
  EXPECT_EQ(stream("st-1")["ended_at"].as_text(), "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(run_status("run-end"), "ok");

  // One second after the end the same stream is live again, so the end is taken back.
  auto late = apply_eventsub_messages(
      db(), {online("m-late", "own-1", "st-1", "2024-05-01T12:00:01Z", "2024-05-01T12:00:01Z")});
  EXPECT_EQ(late[0]["status"], "applied");
  Row row = stream("st-1");
  EXPECT_TRUE(row["ended_at"].is_null());
  EXPECT_TRUE(row["duration_seconds"].is_null());
  // The start moves from 09:00:00 to the new 12:00:01, while the title and the creation time
  // survive: the row is updated, not replaced.
  EXPECT_EQ(row["started_at"].as_text(), "2024-05-01T12:00:01Z");
  EXPECT_EQ(row["title"].as_text(), "Kept title");
  EXPECT_EQ(row["created_at"].as_text(), "2024-05-01T09:00:00+00:00");
  EXPECT_EQ(run_status("run-start"), "ok");
  // The data collected at the end belonged to an end that no longer holds, so both the end and the
  // retry run stop counting as done.
  EXPECT_EQ(run_status("run-end"), "invalidated_live_resume");
  EXPECT_EQ(run_status("run-retry"), "invalidated_live_resume");
  auto details = store::json_loads(
      db().query_value("SELECT details_json FROM stream_collection_runs WHERE id = 'run-end'").as_text());
  // The old status is kept in the details, and the time of invalidation is that of the event, not
  // of the clock, which stands at midnight of the next day.
  EXPECT_EQ(details["prior_status"], "ok");
  EXPECT_EQ(details["invalidated_at"], "2024-05-01T12:00:01Z");
}

// A broadcaster has one broadcast at a time: a new one live ends those still open
// from before, at their last live sample, else at the new start, marked inferred.
TEST_F(EventSubApply, OnlineOfANewBroadcastEndsTheEarlierOpenStreamsOfItsBroadcaster) {
  // Adds a stream without an end, so that the cases below differ in id, broadcaster and start
  // alone.
  auto open_stream = [&](const char* id, const char* broadcaster, const char* started_at) {
    test::StreamRow row;
    row.id = id;
    row.broadcaster_id = broadcaster;
    row.started_at = started_at;
    test::insert_stream(db(), row);
  };
  open_stream("st-sampled", "own-1", "2024-05-01T18:00:00+00:00");
  // Two samples, at 19:00 and 1800 seconds later. The last one, at 19:30, becomes the end, and
  // from the start at 18:00 that makes 5400 seconds.
  test::insert_live_samples(db(), "st-sampled", "2024-05-01T19:00:00+00:00", {0, 1800});
  // Without samples the end is the start of the new broadcast: 17:00 to 20:00 gives 10800 seconds.
  open_stream("st-unsampled", "own-1", "2024-05-01T17:00:00+00:00");
  open_stream("st-other-channel", "b2", "2024-05-01T18:00:00+00:00");
  // Committed here, so the prepared rows do not belong to the transaction of the call under test.
  db().commit();

  auto result = apply_eventsub_messages(
      db(), {online("m-new", "own-1", "tw-new", "2024-05-01T20:00:00Z", "2024-05-01T20:00:02Z")});
  ASSERT_EQ(result[0]["status"], "applied");
  struct Expected {
    const char* id;
    const char* ended_at;
    std::int64_t duration;
  };
  for (const Expected& e : {Expected{"st-sampled", "2024-05-01T19:30:00+00:00", 5400},
                            Expected{"st-unsampled", "2024-05-01T20:00:00Z", 10800}}) {
    Row row = stream(e.id);
    EXPECT_EQ(row["ended_at"].as_text(), e.ended_at) << e.id;
    EXPECT_EQ(row["duration_seconds"].as_int(), e.duration) << e.id;
    // The source name marks the end as inferred, so it can be told from one that an offline event
    // confirmed.
    EXPECT_EQ(row["source_name"].as_text(), "twitch_live_monitor_inferred_end") << e.id;
  }
  // A new broadcast of own-1 says nothing about b2, whose stream stays open.
  EXPECT_TRUE(stream("st-other-channel")["ended_at"].is_null());
  EXPECT_TRUE(stream(result[0]["stream_id"].get<std::string>())["ended_at"].is_null());

  // An older online event delivered late ends nothing that began after it.
  auto late = apply_eventsub_messages(
      db(), {online("m-old", "own-1", "tw-older", "2024-05-01T16:00:00Z", "2024-05-01T16:00:02Z")});
  ASSERT_EQ(late[0]["status"], "applied");
  EXPECT_TRUE(stream(result[0]["stream_id"].get<std::string>())["ended_at"].is_null());
}

TEST_F(EventSubApply, OfflineClosesTheOpenStreamOfItsBroadcaster) {
  test::StreamRow open;
  open.id = "st-open";
  open.started_at = "2024-05-01T20:00:00";  // naive: read in the offline time's offset
  test::insert_stream(db(), open);
  // The copy differs just in id and broadcaster, so the broadcaster alone must decide which of the
  // two streams is closed.
  test::StreamRow other = open;
  other.id = "st-other";
  other.broadcaster_id = "someone-else";
  test::insert_stream(db(), other);

  const json message = offline("m-off", "own-1", "2024-05-01T22:00:30.900Z");
  auto result = apply_eventsub_messages(db(), {message});
  EXPECT_EQ(result[0]["status"], "applied");
  EXPECT_EQ(result[0]["stream_id"], "st-open");
  Row row = stream("st-open");
  EXPECT_EQ(row["ended_at"].as_text(), "2024-05-01T22:00:30.900Z");
  // From 20:00:00 to 22:00:30.900 is 7230.9 seconds. The fraction is cut off, not rounded up,
  // while ended_at keeps the text of the message unchanged.
  EXPECT_EQ(row["duration_seconds"].as_int(), 7230);
  EXPECT_EQ(row["source_name"].as_text(), "twitch_eventsub");
  EXPECT_EQ(row["raw_json"].as_text(), store::json_dumps(message));
  // The raw event is linked to the stream that it closed.
  EXPECT_EQ(event_row(message)["stream_id"].as_text(), "st-open");
  EXPECT_TRUE(stream("st-other")["ended_at"].is_null());

  // An open stream that began after the offline time is not the one that ended.
  test::StreamRow later = open;
  later.id = "st-later";
  later.broadcaster_id = "b3";
  later.started_at = "2024-05-01T23:00:00+00:00";
  test::insert_stream(db(), later);
  // The offline time is one second before the only open stream of b3 began. Closing it would give
  // a negative duration, so the event is skipped with a reason.
  auto early = apply_eventsub_messages(db(), {offline("m-off-3", "b3", "2024-05-01T22:59:59Z")});
  EXPECT_EQ(early[0]["status"], "skipped");
  EXPECT_EQ(early[0]["reason"], "offline event predates open stream");
  EXPECT_TRUE(stream("st-later")["ended_at"].is_null());
}

// An offline event without a stream id cannot tell two open streams apart. The heartbeat of a
// running capture near the offline time decides, and if that does not leave exactly one stream,
// neither is closed.
TEST_F(EventSubApply, OfflineBetweenTwoOpenStreamsTakesTheOneACaptureRunVouchesFor) {
  const std::string end_time = "2024-05-01T22:00:00+00:00";
  struct Case {
    const char* name;
    std::optional<double> heartbeat_a;  // seconds relative to the offline time
    std::optional<double> heartbeat_b;
    std::string expected;  // "a", "b" or "ambiguous"
  };
  // Heartbeats 200 seconds before and 120 seconds after the offline time count; 301 before and 121
  // after do not. With two that count, the nearer one does not win and the result stays ambiguous.
  const std::vector<Case> cases = {
      {"only a, 200 s before", -200, std::nullopt, "a"},
      {"only b, 120 s after", std::nullopt, 120, "b"},
      {"both", -200, -10, "ambiguous"},
      {"neither", std::nullopt, std::nullopt, "ambiguous"},
      {"a too old", -301, std::nullopt, "ambiguous"},
      {"b too far ahead", std::nullopt, 121, "ambiguous"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a broadcaster of its own, bc1 to bc6, because the streams that ambiguous cases
    // leave open would otherwise be candidates in the next case.
    const std::string broadcaster = "bc" + std::to_string(++n);
    const std::string a = broadcaster + "-a";
    const std::string b = broadcaster + "-b";
    for (const auto& [id, start, heartbeat] :
         {std::tuple{a, "2024-05-01T18:00:00+00:00", c.heartbeat_a}, {b, "2024-05-01T19:00:00+00:00", c.heartbeat_b}}) {
      test::StreamRow row;
      row.id = id;
      row.broadcaster_id = broadcaster;
      row.started_at = start;
      test::insert_stream(db(), row);
      test::CaptureRunRow run;
      run.stream_id = id;
      run.started_at = start;
      // The capture run has no end, so it is still going on when the offline event arrives.
      run.ended_at = std::nullopt;
      run.heartbeat_at = heartbeat ? std::optional(test::utc_plus(end_time, *heartbeat)) : std::nullopt;
      // A stream without a heartbeat gets no capture run at all, so the "neither" case tests
      // missing runs, not silent ones.
      if (heartbeat) test::insert_capture_run(db(), run);
    }
    auto result = apply_eventsub_messages(db(), {offline("off-" + broadcaster, broadcaster, end_time)});
    if (c.expected == "ambiguous") {
      EXPECT_EQ(result[0]["status"], "ambiguous");
      EXPECT_EQ(result[0]["reason"], "no unique open stream candidate");
      // An ambiguous event must not end either stream; a wrong end would be harder to undo than an
      // open one.
      EXPECT_EQ(count("SELECT COUNT(*) FROM streams WHERE ended_at IS NOT NULL AND broadcaster_id = '" + broadcaster +
                      "'"),
                0);
    } else {
      const std::string closed = c.expected == "a" ? a : b;
      EXPECT_EQ(result[0]["status"], "applied");
      EXPECT_EQ(result[0]["stream_id"], closed);
      EXPECT_EQ(stream(closed)["ended_at"].as_text(), end_time);
    }
  }
}

TEST_F(EventSubApply, ChannelUpdateDeliveredTwiceMakesOneSnapshot) {
  const json message = eventsub_notification(
      "channel.update", test::channel_update_event("own-1", "新しいタイトル", "Just Chatting"), "m-up",
      "2024-05-01T20:30:00Z");
  // Calls the projector directly, without storing the raw event. The second call therefore cannot
  // rely on a stored row and has to recognise its own snapshot.
  auto first = project_eventsub_message(db(), message);
  auto second = project_eventsub_message(db(), message);
  EXPECT_EQ(first["status"], "applied");
  EXPECT_EQ(second["status"], "already_applied");
  // The repeat returns the id of the existing snapshot, so a caller gets the same answer from both
  // deliveries.
  EXPECT_EQ(second["snapshot_id"], first["snapshot_id"]);
  auto row = db().query_one("SELECT * FROM channel_snapshots");
  ASSERT_TRUE(row);
  EXPECT_TRUE((*row)["id"].as_text().starts_with("chan_"));
  EXPECT_EQ((*row)["broadcaster_login"].as_text(), "own-1_login");
  EXPECT_EQ((*row)["display_name"].as_text(), "own-1 Name");
  EXPECT_EQ((*row)["title"].as_text(), "新しいタイトル");
  EXPECT_EQ((*row)["category"].as_text(), "Just Chatting");
  EXPECT_EQ((*row)["category_id"].as_text(), "509658");
  EXPECT_EQ((*row)["language"].as_text(), "ja");
  // The column stays null here rather than holding a zero that could be read as a real count.
  EXPECT_TRUE((*row)["follower_count"].is_null());
  EXPECT_EQ((*row)["captured_at"].as_text(), "2024-05-01T20:30:00Z");
  EXPECT_EQ((*row)["raw_json"].as_text(), store::json_dumps(message));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_snapshots"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM eventsub_events"), 0);  // projecting alone stores nothing
}

// Makes one step of a batch fail on demand. Of the three messages just the channel update writes a
// snapshot, so a trigger on that table breaks the middle one and leaves its neighbours able to
// succeed.
class EventSubFailure : public EventSubApply {
 protected:
  // The text becomes the message of the raised error. It is placed inside a quoted SQL string, so
  // it must not contain a single quote.
  void refuse_snapshots(const std::string& text) {
    db().exec_script("CREATE TRIGGER refuse_snapshot BEFORE INSERT ON channel_snapshots BEGIN SELECT RAISE(ABORT, '" +
                     text + "'); END");
  }
  void allow_snapshots() { db().exec_script("DROP TRIGGER refuse_snapshot"); }
  // Reads through a second connection, which sees committed data alone. A status that existed just
  // inside the open transaction of db() would not show up here.
  std::string status_of(const json& message) {
    auto other = store_.connect(true);
    return other.query_value("SELECT projection_status FROM eventsub_events WHERE event_id = ?",
                             {eventsub_event_id(message)})
        .as_text();
  }

  // The messages are built anew for each test and lie a minute apart, with the one that fails
  // between the two that do not.
  const json online_ = online("f-on", "own-1", "tw-f", "2024-05-01T20:00:00Z", "2024-05-01T20:00:00Z");
  const json update_ = eventsub_notification("channel.update", test::channel_update_event("own-1", "t", "c"), "f-up",
                                             "2024-05-01T20:01:00Z");
  const json chat_ = eventsub_notification("channel.chat.message", test::chat_event("own-1", "f-chat", "hi"),
                                           "f-chat-m", "2024-05-01T20:02:00Z");
};

TEST_F(EventSubFailure, AFailedProjectionUndoesTheCallKeepsTheRawRowsAndMarksTheCulprit) {
  // 17 characters and 600 more make 617, long enough to show where the stored error is cut.
  const std::string long_text = "snapshot refused " + std::string(600, 'x');
  refuse_snapshots(long_text);
  // The inner catch checks the text and throws again, so that the outer check still sees the type
  // of the exception.
  EXPECT_THROW(
      {
        try {
          apply_eventsub_messages(db(), {online_, update_, chat_});
        } catch (const store::StoreError& e) {
          EXPECT_EQ(std::string(e.what()), long_text);
          throw;
        }
      },
      store::StoreError);
  EXPECT_FALSE(db().in_transaction());
  // Seen from another connection: committed raw rows, nothing projected.
  EXPECT_EQ(status_of(online_), "pending");
  // Just the message that failed is marked, so a retry can tell it from those that were undone
  // along with it.
  EXPECT_EQ(status_of(update_), "error");
  EXPECT_EQ(status_of(chat_), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), 0);
  const std::string stored_error = event_row(update_)["projection_error"].as_text();
  // The exception carries the full text, but the row keeps the first 500 characters.
  EXPECT_EQ(stored_error, long_text.substr(0, 500));

  // Re-application takes the pending rows; the failed one waits to be asked for.
  allow_snapshots();
  // By default just pending rows are taken, here the online event and the chat message. The failed
  // update is left out although its cause is gone.
  auto pending = apply_stored_eventsub_events(db());
  ASSERT_EQ(pending.size(), 2u);
  for (const auto& result : pending) {
    EXPECT_EQ(result["status"], "applied");
    EXPECT_NE(result["type"], "channel.update");
  }
  EXPECT_EQ(status_of(update_), "error");
  // The other two rows are applied by now, so asking for errors brings back the update alone, and
  // its success clears the recorded error.
  auto retried = apply_stored_eventsub_events(db(), {.retry_errors = true});
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0]["status"], "applied");
  EXPECT_EQ(status_of(update_), "applied");
  EXPECT_TRUE(event_row(update_)["projection_error"].is_null());
}

TEST_F(EventSubFailure, ABusyFailureKeepsTheRawRowsPendingForTheNextApply) {
  // The trigger is the same as in the other tests and just the text differs, so it is the text
  // that marks this failure as a busy database.
  refuse_snapshots("database is locked");
  EXPECT_THROW(apply_eventsub_messages(db(), {online_, update_}), store::StoreError);
  EXPECT_EQ(status_of(online_), "pending");
  // A busy database is no fault of the message, so its row is not marked as an error and a later
  // apply takes it without retry_errors.
  EXPECT_EQ(status_of(update_), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), 0);

  allow_snapshots();
  // The raw rows exist already, but a pending row does not count as a repeat: sending the same
  // messages again projects them.
  auto results = apply_eventsub_messages(db(), {online_, update_});
  EXPECT_EQ(results[0]["status"], "applied");
  EXPECT_EQ(results[1]["status"], "applied");
  EXPECT_EQ(status_of(update_), "applied");
}

TEST_F(EventSubFailure, ReapplicationRecordsEachFailureAndGoesOn) {
  for (const auto& message : {online_, update_, chat_}) {
    store_eventsub_messages(db(), {message});
    // The second between the messages gives each row its own receiving time, which fixes the order
    // of the results checked below.
    clock_.advance_seconds(1);
  }
  const json broken = eventsub_notification("channel.follow", json::object(), "f-broken", std::nullopt);
  store_eventsub_messages(db(), {broken});
  // The message is stored whole and then cut down to an unfinished JSON text, because storing goes
  // through a parsed message and could not produce such a row.
  db().execute("UPDATE eventsub_events SET payload_json = '{\"metadata\":' WHERE event_id = 'f-broken'");
  db().commit();
  refuse_snapshots("snapshot refused");

  // Each row stands alone here: a failure is recorded and the next row is taken, whereas
  // apply_eventsub_messages undoes the whole call and throws.
  auto results = apply_stored_eventsub_events(db());
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["status"], "applied");
  EXPECT_EQ(results[1], (json{{"type", "channel.update"}, {"status", "error"}, {"reason", "snapshot refused"}}));
  EXPECT_EQ(results[2]["status"], "applied");
  // The type is reported as unknown although the row has a column for it, since the payload cannot
  // be parsed.
  EXPECT_EQ(results[3], (json{{"type", "unknown"}, {"status", "error"}, {"reason", "invalid stored JSON"}}));
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(status_of(online_), "applied");
  EXPECT_EQ(status_of(update_), "error");
  // The chat message comes after the failed update and is still applied, and the online event
  // before it keeps its stream.
  EXPECT_EQ(status_of(chat_), "applied");
  EXPECT_EQ(event_row(broken)["projection_error"].as_text(), "invalid stored JSON");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_snapshots"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM streams"), 1);
}

TEST_F(EventSubApply, ReapplicationTakesTheStatusesAskedForOldestFirst) {
  // One row per status, stored a second apart; an unknown type only gets skipped.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"t.pending", "pending"}, {"t.error", "error"}, {"t.skipped", "skipped"},
      {"t.legacy", std::nullopt}, {"t.applied", "applied"}, {"t.pending2", "pending"}};
  // Applying turns the chosen rows into skipped ones, so the statuses have to be put back before
  // the next case; otherwise it would select from the results of the last one.
  auto reset = [&] {
    for (const auto& [type, status] : rows) {
      db().execute("UPDATE eventsub_events SET projection_status = ? WHERE subscription_type = ?",
                   {Value(status), type});
    }
  };
  // The rows are stored in the order of the list, one second apart, so the expected types can be
  // given in the order of age.
  for (const auto& [type, status] : rows) {
    store_eventsub_message(db(), eventsub_notification(type, json::object(), "id-" + type, std::nullopt));
    clock_.advance_seconds(1);
  }
  struct Case {
    StoredEventsOptions options;
    std::vector<std::string> types;
  };
  // Pending rows are always candidates, and each option adds one more status; legacy means a null
  // status. The applied row appears in no case. A limit of 1 takes the oldest row, and a limit of
  // 0 or below takes none.
  const std::vector<Case> cases = {
      {{}, {"t.pending", "t.pending2"}},
      {{.limit = 1}, {"t.pending"}},
      {{.limit = 0}, {}},
      {{.limit = -5, .retry_errors = true}, {}},
      {{.retry_errors = true}, {"t.pending", "t.error", "t.pending2"}},
      {{.include_legacy = true, .retry_skipped = true}, {"t.pending", "t.skipped", "t.legacy", "t.pending2"}},
      {{.include_legacy = true, .retry_errors = true, .retry_skipped = true},
       {"t.pending", "t.error", "t.skipped", "t.legacy", "t.pending2"}},
  };
  for (const auto& c : cases) {
    reset();
    std::vector<std::string> types;
    for (const auto& result : apply_stored_eventsub_events(db(), c.options)) {
      // These types have no projector, so a retried row ends as skipped whatever its status was
      // before; what matters is which rows were chosen.
      EXPECT_EQ(result["status"], "skipped");
      types.push_back(result["type"]);
    }
    // Comparing the lists as they are checks the selection and the order at once.
    EXPECT_EQ(types, c.types);
  }
}

}  // namespace
}  // namespace corvane::twitch
