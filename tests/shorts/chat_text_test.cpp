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
