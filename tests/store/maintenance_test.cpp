/*
 * Exercises two maintenance functions on stores filled by direct SQL: the check for a live capture
 * in progress, and the compaction that swaps a chat row's raw notification for a short reference
 * to the stored event. The two meet in the last test, where a fresh capture blocks an applied
 * compaction but not a preview. Tests that judge heartbeat age pin the wall clock first, since age
 * is measured from it. Compaction tests share one fixture of eligible and ineligible rows, commit
 * it, and read the raw text back after each call.
 */
#include "corvane/store/maintenance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "support/fresh_store.h"

namespace corvane::store {
namespace {

// Heartbeat ages below are measured from this UTC time: 11:57:00 is exactly 180 seconds old.
constexpr const char* kNow = "2024-05-01T12:00:00";

// Heartbeat and owner are Values so that a case can store null or text where a number is usual.
// Leaving out ended_at stores null, which makes the run an open one. The caller commits if it
// needs to.
void add_run(Db& db, const std::string& id, const std::string& started_at, Value heartbeat, Value owner,
             Value ended_at = nullptr) {
  db.execute(
      "INSERT INTO live_capture_runs (id, started_at, ended_at, heartbeat_at, owner_pid, source_name)"
      " VALUES (?, ?, ?, ?, ?, 'twitch_live_monitor')",
      {id, started_at, ended_at, heartbeat, owner});
}

TEST(FreshLiveCaptureTest, NewestOpenRunWithAFreshHeartbeatAndALiveOwner) {
  platform::TestClock clock(0);
  clock.set_wall_utc(kNow);
  const std::int64_t self = getpid();
  const std::int64_t gone = 4194304 * 4;  // beyond any process id
  struct Case {
    const char* label;
    Value heartbeat;
    Value owner;
    double stale_after;
    bool fresh;
  };
  // The limit is inclusive: 180 seconds passes and 181 does not. A limit of 0 is raised to 1, so a
  // heartbeat one second old still counts. Offsets are applied before comparing: 20:59:00+09:00 is
  // 11:59:00 UTC, 60 seconds old. A null owner leaves the decision to the heartbeat, while an
  // owner that is present must be a running process.
  const Case cases[] = {
      {"fresh, own process", "2024-05-01T11:58:00+00:00", self, 180, true},
      {"exactly at the limit", "2024-05-01T11:57:00+00:00", self, 180, true},
      {"stale", "2024-05-01T11:56:59+00:00", self, 180, false},
      {"longer limit", "2024-05-01T11:56:00+00:00", self, 300, true},
      {"limit below one second counts as one", "2024-05-01T11:59:59+00:00", self, 0, true},
      {"heartbeat in the future", "2024-05-01T13:00:00+00:00", self, 180, true},
      {"other offset", "2024-05-01T20:59:00+09:00", self, 180, true},
      {"naive heartbeat read as UTC", "2024-05-01T11:59:00", self, 180, true},
      {"no owner", "2024-05-01T11:59:00+00:00", nullptr, 180, true},
      {"owner gone", "2024-05-01T11:59:00+00:00", gone, 180, false},
      {"owner not a number", "2024-05-01T11:59:00+00:00", "abc", 180, false},
      {"empty heartbeat", "", self, 180, false},
      {"unreadable heartbeat", "soon", self, 180, false},
      {"no heartbeat", nullptr, self, 180, false},
  };
  for (const Case& c : cases) {
    // A new store for each case, because every case inserts the same run id and an earlier run
    // must not decide a later result.
    test::FreshStore store;
    add_run(store.db(), "capture_a", "2024-05-01T10:00:00+00:00", c.heartbeat, c.owner);
    EXPECT_EQ(has_fresh_live_capture(store.db(), c.stale_after), c.fresh) << c.label;
  }
}

TEST(FreshLiveCaptureTest, OnlyTheRunStartedLastCountsAndEndedRunsNever) {
  platform::TestClock clock(0);
  clock.set_wall_utc(kNow);
  test::FreshStore store;
  EXPECT_FALSE(has_fresh_live_capture(store.db()));
  add_run(store.db(), "capture_ended", "2024-05-01T11:00:00+00:00", "2024-05-01T11:59:00+00:00", nullptr,
          "2024-05-01T11:59:00+00:00");
  EXPECT_FALSE(has_fresh_live_capture(store.db()));
  // This run started two hours before the ended one, yet it decides the result: ended runs are
  // dropped before the newest is picked.
  add_run(store.db(), "capture_old", "2024-05-01T09:00:00+00:00", "2024-05-01T11:59:00+00:00", nullptr);
  EXPECT_TRUE(has_fresh_live_capture(store.db()));
  // The newer open run has a heartbeat two hours old. It hides capture_old, whose own heartbeat is
  // still only 60 seconds old.
  add_run(store.db(), "capture_new", "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00+00:00", nullptr);
  EXPECT_FALSE(has_fresh_live_capture(store.db()));
}

// ---- compaction ----

nlohmann::json chat_notification(const std::string& message_id, const std::string& type = "channel.chat.message") {
  // The metadata message_id is what links a chat row to eventsub_events.event_id. The event's own
  // message_id gets a "chat-" prefix, so code that looked up the wrong one would find no stored
  // event.
  return {{"metadata", {{"message_id", message_id}, {"message_type", "notification"}, {"subscription_type", type}}},
          {"payload",
           {{"subscription", {{"id", "sub-1"}, {"type", type}}},
            {"event", {{"message_id", "chat-" + message_id}, {"message", {{"text", "こんにちは"}}}}}}}};
}

// Storing an event under a notification's message_id is what makes the matching chat row eligible,
// because its raw text can then be replaced by a pointer.
void add_event(Db& db, const std::string& event_id, const std::string& type = "channel.chat.message") {
  db.execute(
      "INSERT INTO eventsub_events (id, subscription_type, event_id, payload_json, source_type, source_name,"
      " received_at, projection_status) VALUES (?, ?, ?, '{}', 'auto', 'twitch_eventsub', 'now', 'applied')",
      {"evt_" + event_id, type, event_id});
}

void add_chat(Db& db, const std::string& id, const std::string& sent_at, Value raw) {
  db.execute(
      "INSERT INTO chat_messages (id, platform, body, sent_at, source_type, source_name, raw_json)"
      " VALUES (?, 'twitch', 'hi', ?, 'auto', 'twitch_eventsub', ?)",
      {id, sent_at, raw});
}

// The expected replacement is compared as exact text and by byte size, so a change in its keys or
// formatting fails these tests.
std::string reference(const std::string& chat_id, const std::string& event_id) {
  return json_dumps({{"chat_message_id", chat_id},
                     {"eventsub_event_id", event_id},
                     {"raw_event_stored", true},
                     {"subscription_type", "channel.chat.message"}});
}

// Two eligible rows (the later one first in the table) and every kind of row that
// must be left alone.
struct ChatFixture {
  test::FreshStore store;
  std::string late = json_dumps(chat_notification("m2"));
  std::string early = json_dumps(chat_notification("m1"));

  ChatFixture() {
    Db& db = store.db();
    add_event(db, "m1");
    add_event(db, "m2");
    // With m5 stored, chat_other_type is ruled out by its subscription type alone and not by a
    // missing event.
    add_event(db, "m5", "channel.follow");
    add_chat(db, "chat_late", "2024-05-01T10:00:02+00:00", late);
    add_chat(db, "chat_early", "2024-05-01T10:00:01+00:00", early);
    // The ineligible rows are all sent at 10:00:00, ahead of both eligible ones, so a limit of 1
    // must skip them to reach chat_early.
    add_chat(db, "chat_unstored", "2024-05-01T10:00:00+00:00", json_dumps(chat_notification("m3")));
    add_chat(db, "chat_stub", "2024-05-01T10:00:00+00:00", reference("chat_stub", "m1"));
    add_chat(db, "chat_broken", "2024-05-01T10:00:00+00:00", "{\"payload\": ");
    add_chat(db, "chat_null", "2024-05-01T10:00:00+00:00", nullptr);
    add_chat(db, "chat_other_type", "2024-05-01T10:00:00+00:00",
             json_dumps(chat_notification("m5", "channel.follow")));
    // m1 is stored and the type fits, so only the payload, text where an object is expected, keeps
    // this row out.
    nlohmann::json no_payload = chat_notification("m1");
    no_payload["payload"] = "text";
    add_chat(db, "chat_payload_text", "2024-05-01T10:00:00+00:00", json_dumps(no_payload));
    db.commit();
  }

  std::string raw_of(const std::string& id) {
    return store.connect(true).query_value("SELECT raw_json FROM chat_messages WHERE id = ?", {id}).as_text();
  }
};

TEST(CompactEventSubChatTest, PreviewCountsTheEligibleRowsAndChangesNothing) {
  ChatFixture f;
  // Only the two eligible rows enter the byte totals. The signed casts keep the subtraction below
  // from being done in unsigned sizes.
  const auto before = static_cast<std::int64_t>(f.early.size() + f.late.size());
  const auto after = static_cast<std::int64_t>(reference("chat_early", "m1").size() + reference("chat_late", "m2").size());

  const nlohmann::json preview = compact_eventsub_chat_raw(f.store.db());
  EXPECT_EQ(preview, (nlohmann::json{{"eligible_rows", 2},
                                     {"compacted_rows", 0},
                                     {"bytes_before", before},
                                     {"bytes_after", after},
                                     {"bytes_saved_estimate", before - after},
                                     {"applied", false}}));
  EXPECT_FALSE(f.store.db().in_transaction());
  EXPECT_EQ(f.raw_of("chat_early"), f.early);
}

TEST(CompactEventSubChatTest, ApplyReplacesTheOldestRowsByTheirReferenceAndCommits) {
  ChatFixture f;
  // The limit takes rows by sent_at and not by table order: chat_early (10:00:01) goes first
  // although chat_late was inserted before it.
  const nlohmann::json first = compact_eventsub_chat_raw(f.store.db(), true, 1);
  EXPECT_EQ(first["eligible_rows"], 1);
  EXPECT_EQ(first["compacted_rows"], 1);
  EXPECT_EQ(first["applied"], true);
  EXPECT_EQ(f.raw_of("chat_early"), reference("chat_early", "m1"));
  EXPECT_EQ(f.raw_of("chat_late"), f.late);

  EXPECT_EQ(compact_eventsub_chat_raw(f.store.db(), true)["compacted_rows"], 1);
  EXPECT_EQ(f.raw_of("chat_late"), reference("chat_late", "m2"));
  // A replaced row no longer qualifies, so repeating the compaction finds nothing to do.
  EXPECT_EQ(compact_eventsub_chat_raw(f.store.db(), true)["eligible_rows"], 0);
  EXPECT_EQ(f.raw_of("chat_unstored"), json_dumps(chat_notification("m3")));
}

TEST(CompactEventSubChatTest, ARowRewrittenAfterItWasReadIsLeftAlone) {
  ChatFixture f;
  // Stands for another writer: rewriting the first row also rewrites the second one,
  // after the compaction has read both.
  f.store.db().exec_script(
      "CREATE TEMP TRIGGER rewrite_late AFTER UPDATE OF raw_json ON chat_messages WHEN new.id = 'chat_early'"
      " BEGIN UPDATE chat_messages SET raw_json = '{\"edited\": true}' WHERE id = 'chat_late'; END");
  const nlohmann::json result = compact_eventsub_chat_raw(f.store.db(), true);
  // Both rows were eligible when read, but the second no longer holds the text that was read, so
  // it is not overwritten and not counted. The setup relies on chat_early being updated first; in
  // the other order chat_late would already be compacted when the trigger fired.
  EXPECT_EQ(result["eligible_rows"], 2);
  EXPECT_EQ(result["compacted_rows"], 1);
  EXPECT_EQ(f.raw_of("chat_early"), reference("chat_early", "m1"));
  EXPECT_EQ(f.raw_of("chat_late"), "{\"edited\": true}");
}

TEST(CompactEventSubChatTest, ALimitOfZeroReturnsZeros) {
  ChatFixture f;
  // The applied field echoes the argument even when no row is touched.
  for (bool apply : {false, true}) {
    const nlohmann::json result = compact_eventsub_chat_raw(f.store.db(), apply, 0);
    EXPECT_EQ(result, (nlohmann::json{{"eligible_rows", 0},
                                      {"compacted_rows", 0},
                                      {"bytes_before", 0},
                                      {"bytes_after", 0},
                                      {"bytes_saved_estimate", 0},
                                      {"applied", apply}}));
  }
  EXPECT_EQ(f.raw_of("chat_early"), f.early);
}

TEST(CompactEventSubChatTest, ApplyIsRefusedWhileACaptureIsFresh) {
  platform::TestClock clock(0);
  clock.set_wall_utc(kNow);
  ChatFixture f;
  // A heartbeat 60 seconds old and this test's own process id make the run count as fresh.
  add_run(f.store.db(), "capture_a", "2024-05-01T11:00:00+00:00", "2024-05-01T11:59:00+00:00",
          static_cast<std::int64_t>(getpid()));
  f.store.db().commit();
  try {
    compact_eventsub_chat_raw(f.store.db(), true);
    ADD_FAILURE();
  } catch (const corvane::Error& e) {
    EXPECT_STREQ(e.what(), "EventSub chat compaction is disabled while live capture is active.");
  }
  // A preview writes nothing, so it stays available during a capture.
  EXPECT_EQ(compact_eventsub_chat_raw(f.store.db())["eligible_rows"], 2);
  EXPECT_EQ(f.raw_of("chat_early"), f.early);
}

}  // namespace
}  // namespace corvane::store
