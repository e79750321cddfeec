// The stream-link backfill over applied events that have no stream.
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/twitch/eventsub_store.h"
#include "support/eventsub_messages.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;
using store::Db;
using test::eventsub_notification;

// The three seeded streams end at this instant and off-a and off-amb carry it as their message
// time, so both sides of the end-boundary match agree. An offline event at another time, such as
// off-x, finds no stream.
constexpr const char* END = "2024-05-01T22:00:00Z";

// The constructor seeds one set of rows for both tests: three ended streams, one chat message and
// eleven events. Nine of the events are applied but unlinked, which is what the backfill inspects.
// Three of them can be linked to st-a, and the other six each fail for a different reason, so
// adding an event here shifts the counts expected below.
class EventSubBackfill : public ::testing::Test {
 protected:
  EventSubBackfill() : clock_(0) {
    clock_.set_wall_utc("2024-05-02T00:00:00");
    test::StreamRow a = test::ended_stream("st-a", "2024-05-01T20:00:00+00:00", 7200);
    a.platform_stream_id = "tw-a";
    a.ended_at = END;
    a.source_name = "twitch_eventsub";
    test::insert_stream(db(), a);
    // Both copies keep the ended_at of st-a and share one broadcaster, so off-amb fits st-b1 and
    // st-b2 equally well and has to be reported as ambiguous instead of being linked to either.
    for (const char* id : {"st-b1", "st-b2"}) {
      test::StreamRow b = a;
      b.id = id;
      b.platform_stream_id = std::nullopt;
      b.broadcaster_id = "b-amb";
      b.source_name = "twitch_eventsub_recovered";
      test::insert_stream(db(), b);
    }
    // The chat row already carries its stream, and c-a is linked by looking up this row through
    // the chat id, not by comparing times.
    db().execute(
        "INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name) "
        "VALUES ('chat-a', 'st-a', 'twitch', 'x', '2024-05-01T21:00:00Z', 'auto', 'twitch_eventsub')");

    // The spaces around tw-a check that the id is trimmed before it is compared with
    // platform_stream_id.
    applied(eventsub_notification("stream.online", test::online_event("own-1", " tw-a ", std::nullopt), "on-a",
                                  "2024-05-01T20:00:00Z"));
    applied(eventsub_notification("stream.online", test::online_event("own-1", std::nullopt, std::nullopt), "on-x",
                                  std::nullopt));
    applied(eventsub_notification("stream.offline", test::offline_event("own-1"), "off-a", END));
    applied(eventsub_notification("stream.offline", test::offline_event("own-1"), "off-x", "2024-05-01T23:00:00Z"));
    applied(eventsub_notification("stream.offline", test::offline_event("b-amb"), "off-amb", END));
    // An empty event names no broadcaster, so the message time alone is not enough to form an end
    // boundary.
    applied(eventsub_notification("stream.offline", json::object(), "off-none", END));
    // Chat events come after the boundaries even when stored first.
    clock_.set_wall_utc("2024-05-01T00:00:00");
    applied(eventsub_notification("channel.chat.message", test::chat_event("own-1", "chat-a", "x"), "c-a", END));
    applied(eventsub_notification("channel.chat.message", test::chat_event("own-1", std::nullopt, "x"), "c-x", END));
    clock_.set_wall_utc("2024-05-02T01:00:00");
    // Stored with a valid payload first and damaged afterwards, because the helper needs a
    // readable message to find the event id. With its payload intact it would match st-a just as
    // off-a does.
    applied(eventsub_notification("stream.offline", test::offline_event("own-1"), "off-broken", END));
    db().execute("UPDATE eventsub_events SET payload_json = 'not json' WHERE event_id = 'off-broken'");
    // Not examined: a pending event and one already linked.
    store_eventsub_message(db(), eventsub_notification("stream.online", test::online_event("own-1", "tw-a", END),
                                                       "on-pending", END));
    applied(eventsub_notification("stream.online", test::online_event("own-1", "tw-a", END), "on-linked", END));
    db().execute("UPDATE eventsub_events SET stream_id = 'st-a' WHERE event_id = 'on-linked'");
    // Ends the transaction of the setup, so the in_transaction check after the apply run speaks
    // for the backfill alone.
    db().commit();
  }
  Db& db() { return store_.db(); }

  // Sets the status directly instead of projecting the message, which leaves the event applied
  // with no stream. The one-second step gives successive events different clock times, so their
  // order is defined.
  void applied(const json& message) {
    store_eventsub_message(db(), message);
    db().execute("UPDATE eventsub_events SET projection_status = 'applied' WHERE event_id = ?",
                 {eventsub_event_id(message)});
    clock_.advance_seconds(1);
  }
  std::int64_t linked() {
    return db().query_value("SELECT COUNT(*) FROM eventsub_events WHERE stream_id IS NOT NULL").as_int();
  }

  test::FreshStore store_;
  platform::TestClock clock_;
};

TEST_F(EventSubBackfill, PreviewPlansWithoutWritingAndApplyLinksThePlannedRows) {
  auto preview = backfill_eventsub_stream_links(db());
  EXPECT_EQ(preview["status"], "preview");
  EXPECT_EQ(preview["inspected"], 9);
  EXPECT_EQ(preview["linkable"], 3);
  EXPECT_EQ(preview["updated"], 0);
  // Ten events have no stream at this point, but on-pending is not applied and is left out of the
  // count.
  EXPECT_EQ(preview["remaining_unlinked"], 9);
  // The outer parentheses are needed because the preprocessor would split the macro arguments at
  // the commas inside the braces.
  EXPECT_EQ(preview["linkable_by_type"],
            (json{{"channel.chat.message", 1}, {"stream.offline", 1}, {"stream.online", 1}}));
  EXPECT_EQ(preview["skipped_by_reason"], (json{{"ambiguous_stream_match", 1},
                                                {"invalid_payload", 1},
                                                {"missing_chat_message_id", 1},
                                                {"missing_offline_boundary", 1},
                                                {"missing_platform_stream_id", 1},
                                                {"no_matching_stream", 1}}));
  // Stops the test here on a wrong size, since the lines below index the sample. It lists linkable
  // events, boundaries first, so c-a comes last although its clock time is a day earlier.
  ASSERT_EQ(preview["sample"].size(), 3u);
  EXPECT_EQ(preview["sample"][0]["event_id"], "on-a");
  EXPECT_EQ(preview["sample"][0]["evidence"], "exact_platform_stream_id");
  EXPECT_EQ(preview["sample"][1]["event_id"], "off-a");
  EXPECT_EQ(preview["sample"][1]["evidence"], "exact_eventsub_end_boundary");
  EXPECT_EQ(preview["sample"][2]["event_id"], "c-a");
  EXPECT_EQ(preview["sample"][2]["evidence"], "projected_chat_message");
  EXPECT_EQ(preview["sample"][2]["subscription_type"], "channel.chat.message");
  EXPECT_EQ(preview["sample"][2]["stream_id"], "st-a");
  EXPECT_TRUE(preview["sample"][2]["event_row_id"].get<std::string>().starts_with("evt_"));
  // The one linked row is on-linked from the setup, which shows that the preview wrote nothing.
  EXPECT_EQ(linked(), 1);

  auto applied = backfill_eventsub_stream_links(db(), 5000, true);
  EXPECT_EQ(applied["status"], "applied");
  EXPECT_EQ(applied["updated"], 3);
  EXPECT_EQ(applied["remaining_unlinked"], 6);
  EXPECT_FALSE(db().in_transaction());
  // Three newly linked events plus on-linked make four.
  EXPECT_EQ(store_.connect(true).query_value("SELECT COUNT(*) FROM eventsub_events WHERE stream_id = 'st-a'").as_int(),
            4);

  // The six events left over still have no match, so a repeated run changes nothing.
  auto again = backfill_eventsub_stream_links(db(), 5000, true);
  EXPECT_EQ(again["linkable"], 0);
  EXPECT_EQ(again["updated"], 0);
}

TEST_F(EventSubBackfill, TheLimitIsClampedAndTheCountOfRemainingIgnoresIt) {
  // A limit of 0 is raised to 1, not read as no limit or as an empty run.
  auto one = backfill_eventsub_stream_links(db(), 0);
  EXPECT_EQ(one["inspected"], 1);
  EXPECT_EQ(one["sample"][0]["event_id"], "on-a");
  EXPECT_EQ(one["remaining_unlinked"], 9);
  // The first two events are on-a and on-x. The second has no platform stream id, so one row is
  // updated and 9 - 1 = 8 remain.
  auto two = backfill_eventsub_stream_links(db(), 2, true);
  EXPECT_EQ(two["inspected"], 2);
  EXPECT_EQ(two["updated"], 1);
  EXPECT_EQ(two["remaining_unlinked"], 8);
}

}  // namespace
}  // namespace corvane::twitch
