// Values derived from an EventSub message alone, and message files.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/platform/error.h"
#include "corvane/twitch/eventsub_store.h"
#include "support/eventsub_messages.h"
#include "support/temp_dir.h"

namespace corvane::twitch {
namespace {

using nlohmann::json;

// The id is "eventsub:" plus the first 20 of the 40 hex digits. The input has blanks around its
// key and the hashed text has none, so the layout of the source JSON does not change the id.
TEST(EventSubMessage, StableIdIsTheShortSha1OfTheCanonicalText) {
  // sha1('{"a":1}') = 9f89c740ceb46d7418c924a78ac57941d5e96520
  EXPECT_EQ(eventsub_stable_id(json::parse(R"({ "a" : 1 })")), "eventsub:9f89c740ceb46d7418c9");
}

// The rows take sources away step by step. The type comes from metadata.subscription_type, then
// payload.subscription.type, then metadata.message_type, then "unknown". The id comes from
// message_id, then the event's id, then the subscription's id when there is no event, and last the
// stable id. The time falls from message_timestamp to started_at to created_at. An empty
// message_id counts as absent.
TEST(EventSubMessage, DerivedValuesFollowTheirFallbacks) {
  const json chat = test::eventsub_notification("channel.chat.message", test::chat_event("b1", "chat-1", "hi"),
                                                std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    json message;
    std::string type;
    std::string event_id;  // "stable" for the stable id
    std::optional<std::string> time;
  };
  const std::vector<Case> cases = {
      {"metadata wins",
       json::parse(R"({"metadata":{"message_id":"m1","subscription_type":"stream.online","message_type":"notification",
         "message_timestamp":"2024-05-01T20:00:05Z"},
         "payload":{"subscription":{"id":"s1","type":"other"},"event":{"id":"e1","started_at":"2024-05-01T20:00:00Z"}}})"),
       "stream.online", "m1", "2024-05-01T20:00:05Z"},
      {"subscription and event",
       json::parse(R"({"metadata":{"message_type":"notification"},
         "payload":{"subscription":{"id":"s1","type":"stream.online"},"event":{"id":"e1","started_at":"2024-05-01T20:00:00Z"}}})"),
       "stream.online", "e1", "2024-05-01T20:00:00Z"},
      {"created_at is the last time",
       json::parse(R"({"payload":{"subscription":{"id":"s1","type":"channel.update"},"event":{"created_at":"2024-05-01T21:00:00Z"}}})"),
       "channel.update", "stable", "2024-05-01T21:00:00Z"},
      // The subscription's id names every event it delivers: a notification whose
      // event has no id of its own is told apart by its content.
      {"chat without message ids", chat, "channel.chat.message", "stable", std::nullopt},
      {"revocation", json::parse(R"({"metadata":{"message_type":"revocation"},"payload":{"subscription":{"id":"s9"}}})"),
       "revocation", "s9", std::nullopt},
      {"message type only", json::parse(R"({"metadata":{"message_type":"session_keepalive","message_id":""}})"),
       "session_keepalive", "stable", std::nullopt},
      {"not a map", json::array({1, 2}), "unknown", "stable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eventsub_subscription_type(c.message), c.type);
    // "stable" is a marker in the table: the expected id is then computed from this row's own
    // message, so no digest has to be written out.
    EXPECT_EQ(eventsub_event_id(c.message), c.event_id == "stable" ? eventsub_stable_id(c.message) : c.event_id);
    EXPECT_EQ(event_time_from_message(c.message), c.time);
  }
  // Two chat messages of one subscription without message ids are two events.
  const json other = test::eventsub_notification("channel.chat.message", test::chat_event("b1", "chat-2", "yo"),
                                                 std::nullopt, std::nullopt);
  EXPECT_NE(eventsub_event_id(chat), eventsub_event_id(other));
}

class MessageFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    auto path = dir_.path() / "messages.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed back. Binary mode keeps the bytes unchanged, and a second
    // call replaces the earlier content.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  test::TempDir dir_;
};

// The shapes are an object with a "messages" list, a bare list and a single message object. List
// entries that are not objects are dropped and the order is kept. A "messages" value that is not a
// list leaves the outer object as the one message, and a bare number or string gives an empty
// result.
TEST_F(MessageFile, AcceptsTheThreeShapes) {
  const std::string one = R"({"metadata":{"message_id":"m1"}})";
  const std::string two = R"({"metadata":{"message_id":"m2"}})";
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"{\"messages\":[" + one + ",3," + two + "]}", {"m1", "m2"}},
      {"[" + one + ",\"x\",null," + two + "]", {"m1", "m2"}},
      {one, {"m1"}},
      {"\xEF\xBB\xBF" + one, {"m1"}},
      {R"({"messages":"none","metadata":{"message_id":"m1"}})", {"m1"}},
      {"42", {}},
      {"\"text\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> ids;
    for (const auto& message : load_eventsub_messages(write(c.text))) ids.push_back(eventsub_event_id(message));
    EXPECT_EQ(ids, c.ids);
  }
}

// An empty file fails like broken JSON does; it does not count as a list of no messages.
TEST_F(MessageFile, FailsOnTextThatIsNotJsonAndOnAMissingFile) {
  EXPECT_THROW(load_eventsub_messages(write("{\"messages\": [")), ValueError);
  EXPECT_THROW(load_eventsub_messages(write("")), ValueError);
  EXPECT_THROW(load_eventsub_messages(dir_.path() / "absent.json"), Error);
}

}  // namespace
}  // namespace corvane::twitch
