#include "corvane/shorts/chat_text.h"

#include <gtest/gtest.h>

namespace corvane::shorts {
namespace {

using nlohmann::json;

std::string eventsub_raw(json fragments) {
  return json{{"payload", {{"event", {{"message", {{"fragments", fragments}}}}}}}}.dump();
}

TEST(ChatCandidateText, RemovesEmotes) {
  struct Case {
    const char* body;
    std::string emotes;
    std::string raw;
    const char* expected;
  };
  const Case cases[] = {
      // Emote fragments: only the text fragments are kept.
      {"Kappa  すごい", "", eventsub_raw({{{"type", "emote"}, {"text", "Kappa"}}, {{"type", "text"}, {"text", "  すごい "}}}),
       "すごい"},
      // Only cheermotes: cleaned through the emote list instead.
      {"Cheer100 Kappa ないす", R"([{"text":"Kappa"}])",
       eventsub_raw({{{"type", "cheermote"}, {"text", "Cheer100"}}, {{"type", "text"}, {"text", " Kappa ないす"}}}),
       "Cheer100 ないす"},
      {"ombrelHype こんにちは", "", "", "こんにちは"},
      {"xombrelHype", "", "", "xombrelHype"},
      {"LUL LULW xLUL LUL!", R"([{"text":" LUL "},{"text":"LULW"},{"text":""}])", "not json", "xLUL !"},
      {"  草  生える ", "[]", "{}", "草 生える"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_candidate_text(c.body, c.emotes, c.raw), c.expected) << c.body;
  }
}

TEST(ChatContext, UniqueTextsAndPreviewWindow) {
  EXPECT_EQ(unique_texts({" a  b ", "a b", "", "  ", "c"}), (std::vector<std::string>{"a b", "c"}));
  ChatContext context = {{1.0, "早すぎ"}, {2.0, "ないす"}, {12.0, "ないす"}, {30.0, "まだ"}, {38.0, "遅い"}, {38.5, "外"}};
  EXPECT_EQ(chat_context_preview(context, 10, 30), "ないす / まだ / 遅い");
  EXPECT_EQ(chat_context_preview(context, 10, 30, 0), "ないす");
  EXPECT_TRUE(chat_context_preview(context, 100, 120).is_null());
  ChatContext longer = {{0.0, std::string(500, 'a')}, {0.0, std::string(500, 'b')}};
  EXPECT_EQ(chat_context_preview(longer, 0, 0).get<std::string>().size(), 800u);
}

}  // namespace
}  // namespace corvane::shorts

#include "support/fresh_store.h"

namespace corvane::shorts {
namespace {

TEST(VideoChatContext, OffsetsFromTheStreamStartInTimeOrder) {
  test::FreshStore store;
  auto& db = store.db();
  db.execute(
      "INSERT INTO streams (id, platform, started_at, source_type, source_name, created_at, updated_at) "
      "VALUES ('s1', 'twitch', '2026-01-01T10:00:00+00:00', 'api', 'twitch', 'x', 'x')");
  auto chat = [&](const char* id, const char* body, const char* sent) {
    db.execute("INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name) "
               "VALUES (?, 's1', 'twitch', ?, ?, 'api', 'twitch')",
               {id, body, sent});
  };
  chat("a", "前", "2026-01-01T09:59:59+00:00");
  chat("b", "二番目", "2026-01-01T19:00:30+09:00");
  chat("c", "一番目", "2026-01-01T10:00:10+00:00");
  chat("d", "ombrelHype", "2026-01-01T10:00:40+00:00");
  chat("e", "読めない", "later");
  EXPECT_EQ(video_chat_context(db, {{"local_stream_id", "s1"}}), (ChatContext{{10.0, "一番目"}, {30.0, "二番目"}}));
  EXPECT_TRUE(video_chat_context(db, {{"created_at", "2026-01-01T10:00:00+00:00"}}).empty());
  EXPECT_TRUE(video_chat_context(db, {{"local_stream_id", "missing"}}).empty());
  EXPECT_EQ(scalar_count(db, "SELECT COUNT(*) FROM chat_messages"), 5);
  EXPECT_EQ(scalar_count(db, "SELECT MAX(id) FROM streams WHERE id = 'none'"), 0);
  EXPECT_EQ(scalar_count(db, "SELECT 1 FROM streams WHERE id = 'none'"), 0);
}

}  // namespace
}  // namespace corvane::shorts
