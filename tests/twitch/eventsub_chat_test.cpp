// Chat events: the message id rule, the stored row with its raw reference, emotes,
// the stream a message belongs to, and ids already held by other rows.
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
using test::eventsub_notification;

// Start of st-open and the base from which the tests derive most sent times through utc_plus, so
// an offset in seconds reads directly as the age of the stream.
constexpr const char* T0 = "2024-05-01T20:00:00+00:00";

// Each test starts with one open stream, st-open, and adds further streams, capture runs or chat
// rows when it needs competition for a message. Messages built by chat() then go through
// apply_eventsub_messages, through project_eventsub_message for the projection alone, or have
// their stream resolved directly.
class EventSubChat : public ::testing::Test {
 protected:
  EventSubChat() : clock_(0) {
    clock_.set_wall_utc("2024-05-02T00:00:00");
    test::StreamRow open;
    open.id = "st-open";
    open.started_at = T0;
    test::insert_stream(db(), open);
  }
  Db& db() { return store_.db(); }

  // The two ids are separate on purpose: chat_id goes into the event body and message_id into the
  // notification around it. Either can be left out to exercise the fallback between them.
  static json chat(const std::optional<std::string>& chat_id, const std::optional<std::string>& message_id,
                   const std::string& sent_at, const std::string& text = "こんにちは") {
    return eventsub_notification("channel.chat.message", test::chat_event("own-1", chat_id, text), message_id,
                                 sent_at);
  }
  Row chat_row(const std::string& id) {
    auto row = db().query_one("SELECT * FROM chat_messages WHERE id = ?", {id});
    EXPECT_TRUE(row.has_value()) << id;
    return *row;
  }
  // A check that the doctor does not report comes back as "absent", so a comparison with "ok"
  // fails instead of passing unnoticed.
  std::string doctor_status(const std::string& name) {
    for (const auto& check : store::db_doctor(db())) {
      if (check["name"] == name) return check["status"];
    }
    return "absent";
  }

  test::FreshStore store_;
  platform::TestClock clock_;
};

TEST_F(EventSubChat, AppliedMessageKeepsAReferenceToItsStoredRawEvent) {
  // Sent 60 seconds after the start of st-open, which gives the stored time 20:01:00 and places
  // the message inside that stream.
  const json message = chat("chat-1", "m-1", test::utc_plus(T0, 60));
  auto result = apply_eventsub_messages(db(), {message});
  EXPECT_EQ(result[0], (json{{"type", "channel.chat.message"},
                             {"status", "applied"},
                             {"chat_id", "chat-1"},
                             {"stream_id", "st-open"}}));
  Row row = chat_row("chat-1");
  EXPECT_EQ(row["stream_id"].as_text(), "st-open");
  EXPECT_EQ(row["platform"].as_text(), "twitch");
  EXPECT_EQ(row["user_id"].as_text(), "viewer-1");
  EXPECT_EQ(row["user_login"].as_text(), "viewer_one");
  EXPECT_EQ(row["display_name"].as_text(), "Viewer One");
  EXPECT_EQ(row["body"].as_text(), "こんにちは");
  EXPECT_EQ(row["sent_at"].as_text(), "2024-05-01T20:01:00+00:00");
  EXPECT_TRUE(row["is_mod"].is_null());
  EXPECT_EQ(row["badges_json"].as_text(), R"([{"id":"12","info":"16","set_id":"subscriber"}])");
  EXPECT_EQ(row["emotes_json"].as_text(), "[]");
  EXPECT_EQ(row["source_type"].as_text(), "auto");
  // Because the raw event is kept in eventsub_events, the chat row holds just the ids needed to
  // find it. The text is compared exactly, so key order and the absence of spaces matter too.
  EXPECT_EQ(row["raw_json"].as_text(),
            R"({"chat_message_id":"chat-1","eventsub_event_id":"m-1","raw_event_stored":true,)"
            R"("subscription_type":"channel.chat.message"})");
  // The resolved stream is written to the event row as well as to the chat row.
  EXPECT_EQ(db().query_value("SELECT stream_id FROM eventsub_events WHERE event_id = 'm-1'").as_text(), "st-open");
  EXPECT_EQ(doctor_status("eventsub_chat_raw_references"), "ok");

  // Projected without its raw event, the row keeps the whole message.
  const json loose = chat("chat-2", "m-2", test::utc_plus(T0, 61));
  // With false as the last argument no raw event is stored to point at, so a short reference would
  // lead nowhere. The doctor check must accept this full form as well as the reference.
  apply_eventsub_messages(db(), {loose}, false);
  EXPECT_EQ(chat_row("chat-2")["raw_json"].as_text(), store::json_dumps(loose));
  EXPECT_EQ(doctor_status("eventsub_chat_raw_references"), "ok");
}

TEST_F(EventSubChat, ChatIdIsTheEventsThenTheMetadatasThenTheStableId) {
  // Carries both ids, so getting c-event back proves that the event's own id wins over the
  // metadata's.
  const json with_event_id = chat("c-event", "m-a", test::utc_plus(T0, 1));
  const json metadata_only = chat(std::nullopt, "m-b", test::utc_plus(T0, 2));
  const json neither = chat(std::nullopt, std::nullopt, test::utc_plus(T0, 3));
  EXPECT_EQ(project_eventsub_message(db(), with_event_id)["chat_id"], "c-event");
  EXPECT_EQ(project_eventsub_message(db(), metadata_only)["chat_id"], "m-b");
  // With neither id present, the result is computed from the message itself, so calculating it
  // again here must give the same value.
  EXPECT_EQ(project_eventsub_message(db(), neither)["chat_id"], eventsub_stable_id(neither));
}

TEST_F(EventSubChat, FragmentsGiveTheTextWhenItIsMissingAndTheEmoteRecords) {
  // The empty text makes the projection build the body from the fragments. Entry 26 has an emote
  // id but blank text, and the bare string is not an object; neither may produce an emote record.
  json event = test::chat_event("own-1", "c-frag", "");
  event["message"]["fragments"] = json::parse(R"([
    {"type": "text", "text": "Hi "},
    {"type": "emote", "text": " Kappa ", "emote": {"id": "25", "emote_set_id": "0", "owner_id": "0", "format": ["static"]}},
    {"type": "emote", "text": "  ", "emote": {"id": "26"}},
    "not a map",
    {"type": "cheermote", "text": "Cheer100", "cheermote": {"prefix": "cheer", "bits": 100, "tier": 1}},
    {"type": "mention", "text": " @someone", "mention": {"user_id": "9"}}
  ])");
  auto result = project_eventsub_message(
      db(), eventsub_notification("channel.chat.message", event, "m-frag", test::utc_plus(T0, 5)));
  EXPECT_EQ(result["status"], "applied");
  Row row = chat_row("c-frag");
  // Fragment texts are joined without trimming, so the blank emote still adds its two spaces: one
  // after Kappa plus two makes three before Cheer100. The string entry adds nothing.
  EXPECT_EQ(row["body"].as_text(), "Hi  Kappa   Cheer100 @someone");
  // Emote text is trimmed here, unlike in the body, and fields such as format are dropped. A
  // cheermote has no emote ids, so those are null and its own fields follow. The mention yields no
  // record. Parsing first makes the comparison independent of key order.
  EXPECT_EQ(store::json_loads(row["emotes_json"].as_text()), json::parse(R"([
    {"text": "Kappa", "id": "25", "owner_id": "0", "emote_set_id": "0"},
    {"text": "Cheer100", "id": null, "owner_id": null, "emote_set_id": null,
     "type": "cheermote", "prefix": "cheer", "bits": 100, "tier": 1}
  ])"));
}

TEST_F(EventSubChat, StreamIsTheOneWhoseSpanHoldsTheSentTime) {
  // Runs from 10:00 to 11:00 on the day before st-open starts, so the two spans do not overlap and
  // each time in the table has at most one candidate.
  test::insert_stream(db(), test::ended_stream("st-ended", "2024-04-30T10:00:00+00:00", 3600));
  struct Case {
    std::optional<std::string> sent_at;
    // Limits how long after its start an open stream may still claim a message. With 18 hours,
    // 17:59 after the start matches and 18:00:01 does not.
    double window_hours;
    std::optional<std::string> expected;
  };
  // Both ends of a span count as inside: the start matches even with a window of 0, and 11:00:00
  // still belongs to st-ended while 11:00:01 does not. 20:00+09:00 is the same instant as 11:00
  // UTC, so times are compared as instants and not as text. An unreadable or missing time gives no
  // stream instead of an error.
  const std::vector<Case> cases = {
      {test::utc_plus(T0, 17 * 3600 + 59 * 60), 18, "st-open"},
      {test::utc_plus(T0, 18 * 3600 + 1), 18, std::nullopt},
      {test::utc_plus(T0, -1), 18, std::nullopt},
      {"2024-05-01T20:00:00", 0, "st-open"},  // naive: read in the start's offset
      {test::utc_plus(T0, 1), -3, std::nullopt},
      {"2024-04-30T11:00:00+00:00", 18, "st-ended"},
      {"2024-04-30T20:00:00+09:00", 18, "st-ended"},
      {"2024-04-30T11:00:01+00:00", 18, std::nullopt},
      {"yesterday", 18, std::nullopt},
      {std::nullopt, 18, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_at.value_or("(none)"));
    EXPECT_EQ(resolve_eventsub_chat_stream_id(db(), "own-1", c.sent_at, c.window_hours), c.expected);
  }
  // The time would fit st-open in both calls, so it is the missing or different broadcaster that
  // rules the stream out.
  EXPECT_EQ(resolve_eventsub_chat_stream_id(db(), std::nullopt, test::utc_plus(T0, 1)), std::nullopt);
  EXPECT_EQ(resolve_eventsub_chat_stream_id(db(), "someone-else", test::utc_plus(T0, 1)), std::nullopt);

  // Two open streams both hold the time: the capture run decides.
  test::StreamRow second;
  second.id = "st-second";
  second.started_at = test::utc_plus(T0, 600);
  test::insert_stream(db(), second);
  // 900 seconds is 15 minutes into st-open and 5 minutes into st-second. With nothing to choose
  // between them, the resolver returns no stream rather than guessing.
  const std::string sent = test::utc_plus(T0, 900);
  EXPECT_EQ(resolve_eventsub_chat_stream_id(db(), "own-1", sent), std::nullopt);
  test::CaptureRunRow run;
  run.stream_id = "st-second";
  run.started_at = second.started_at.value();
  // The last heartbeat is 20 seconds older than the message, and the run still settles the choice
  // for st-second.
  run.heartbeat_at = test::utc_plus(T0, 880);
  test::insert_capture_run(db(), run);
  EXPECT_EQ(resolve_eventsub_chat_stream_id(db(), "own-1", sent), "st-second");
}

TEST_F(EventSubChat, AnIdHeldByAnotherRowIsSkippedOrCompleted) {
  test::StreamRow other;
  other.id = "st-other";
  // Started a month earlier, so it does not hold the message time, and the resolver picks st-open.
  // That is what puts conflict-row at odds with its stored stream.
  other.started_at = "2024-04-01T20:00:00+00:00";
  test::insert_stream(db(), other);
  // The rows are inserted directly so that their ids are taken before the events arrive. The
  // spelling ' TWITCH ' must still count as Twitch: conflict-row is skipped for its stream, not
  // for its platform.
  db().exec_script(R"(
    INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)
      VALUES ('viewer-row', NULL, 'ombrel', 'x', '2024-05-01T20:00:30+00:00', 'auto', 'ombrel_comment_viewer');
    INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)
      VALUES ('conflict-row', 'st-other', ' TWITCH ', 'x', '2024-05-01T20:00:30+00:00', 'auto', 'twitch_eventsub');
    INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)
      VALUES ('open-row', NULL, 'Twitch', 'x', '2024-05-01T20:00:30+00:00', 'auto', 'twitch_eventsub');
  )");
  struct Case {
    std::string chat_id;
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> row_stream;  // the chat row's stream afterwards
  };
  // A row of another platform and a row tied to a different stream are left as they are. A Twitch
  // row with no stream is completed with st-open and reported as already_applied.
  const std::vector<Case> cases = {
      {"viewer-row", "skipped", "chat message ID already belongs to a non-Twitch row", std::nullopt},
      {"conflict-row", "skipped", "existing chat stream conflicts with EventSub stream resolution", "st-other"},
      {"open-row", "already_applied", std::nullopt, "st-open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat_id);
    const json message = chat(c.chat_id, "m-" + c.chat_id, test::utc_plus(T0, 30));
    auto result = apply_eventsub_messages(db(), {message});
    EXPECT_EQ(result[0]["status"], c.status);
    EXPECT_EQ(result[0]["chat_id"], c.chat_id);
    // The event is stored even when its projection is skipped, and it keeps the reason in
    // projection_error.
    Row event = *db().query_one("SELECT * FROM eventsub_events WHERE event_id = ?", {"m-" + c.chat_id});
    if (c.reason) {
      EXPECT_EQ(result[0]["reason"], *c.reason);
      EXPECT_EQ(event["projection_status"].as_text(), "skipped");
      EXPECT_EQ(event["projection_error"].as_text(), *c.reason);
      // A skipped event stays unlinked, even for conflict-row, where a stream was resolved.
      EXPECT_TRUE(event["stream_id"].is_null());
    } else {
      EXPECT_EQ(result[0]["stream_id"], "st-open");
      EXPECT_EQ(event["projection_status"].as_text(), "applied");
      EXPECT_EQ(event["stream_id"].as_text(), "st-open");
    }
    EXPECT_EQ(chat_row(c.chat_id)["stream_id"].text_or_null(), c.row_stream);
    // The message text differs from "x", so this shows that the existing body is not overwritten,
    // even when the stream is filled in.
    EXPECT_EQ(chat_row(c.chat_id)["body"].as_text(), "x");
  }
}

}  // namespace
}  // namespace corvane::twitch
