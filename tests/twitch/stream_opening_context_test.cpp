// The opening context a live record offers and the title form the identity rules
// compare.
#include <gtest/gtest.h>

#include "corvane/twitch/streams.h"

namespace corvane::twitch {
namespace {

nlohmann::json live_record(nlohmann::json changes = nlohmann::json::object()) {
  // The padding around the title, game name and game id lets the first test show that these values
  // come back trimmed.
  nlohmann::json record = {{"id", "111"},
                           {"title", "  Morning talk  "},
                           {"game_name", " Just Chatting "},
                           {"game_id", " 509658 "},
                           {"started_at", "2024-05-01T20:00:00Z"}};
  // Cases written with {} arrive here as null rather than an empty object, and update() throws on
  // anything but an object. An override replaces the whole value under its key, so a nullptr
  // leaves the key present with a null value.
  if (changes.is_object()) record.update(changes);
  return record;
}

TEST(LiveOpeningContext, OfferedOnlyNearTheStartWithTitleAndCategory) {
  const nlohmann::json offered = {{"title", "Morning talk"},
                                  {"category", "Just Chatting"},
                                  {"category_id", "509658"},
                                  {"observed_at", "2024-05-01T20:15:00+00:00"},
                                  {"source", "twitch_helix"}};
  EXPECT_EQ(live_opening_context(live_record(), "2024-05-01T20:15:00+00:00", "twitch_helix"), offered);

  struct Case {
    const char* name;
    nlohmann::json changes;
    std::optional<std::string> observed_at;
    bool offered;
  };
  // The start is 20:00:00Z, so the accepted window runs from 19:58:00Z to 20:15:00Z with both ends
  // included. A time without an offset borrows the other one's: a start of 21:00:00 beside an
  // observation at +01:00 means 20:00:00Z, 300 s earlier. Read as UTC, it would lie 55 minutes
  // after the observation and be refused.
  const std::vector<Case> cases = {
      {"900 s after the start", {}, "2024-05-01T20:15:00+00:00", true},
      {"901 s after the start", {}, "2024-05-01T20:15:01+00:00", false},
      {"120 s before the start", {}, "2024-05-01T19:58:00+00:00", true},
      {"121 s before the start", {}, "2024-05-01T19:57:59+00:00", false},
      {"naive observation read in the start's offset", {}, "2024-05-01T20:10:00", true},
      {"naive start read in the observation's offset",
       {{"started_at", "2024-05-01T21:00:00"}}, "2024-05-01T21:05:00+01:00", true},
      {"no category", {{"game_name", "  "}}, "2024-05-01T20:05:00+00:00", false},
      {"missing category", {{"game_name", nullptr}}, "2024-05-01T20:05:00+00:00", false},
      {"no title", {{"title", ""}}, "2024-05-01T20:05:00+00:00", false},
      {"unreadable start", {{"started_at", "yesterday"}}, "2024-05-01T20:05:00+00:00", false},
      {"no observation time", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = live_opening_context(live_record(c.changes), c.observed_at, "twitch_helix");
    // A refused context keeps the same five keys, so the size holds for both outcomes.
    ASSERT_EQ(context.size(), 5u);
    EXPECT_EQ(!context["title"].is_null(), c.offered);
    // Refusal is all or nothing: even the source and observation time passed in come back null.
    if (!c.offered) {
      for (const auto& [key, value] : context.items()) EXPECT_TRUE(value.is_null()) << key;
    }
  }
  // An empty game id offers no category id, the rest still counts.
  const auto without_id = live_opening_context(live_record({{"game_id", " "}}), "2024-05-01T20:05:00Z", "x");
  EXPECT_EQ(without_id["category"], "Just Chatting");
  EXPECT_TRUE(without_id["category_id"].is_null());
}

TEST(NormalizedStreamTitle, CollapsesUnicodeWhiteSpaceAndCase) {
  // The ideographic space and tab collapse into one space, and lowercasing reaches accented
  // letters.
  EXPECT_EQ(normalized_stream_title(std::string_view("  Morning\u3000\tTALK \n ÉTÉ ")), "morning talk été");
  EXPECT_EQ(normalized_stream_title(nlohmann::json(nullptr)), "");
  EXPECT_EQ(normalized_stream_title(nlohmann::json("A  B")), "a b");
  // A number is compared by its decimal text, while null above gives an empty title.
  EXPECT_EQ(normalized_stream_title(nlohmann::json(42)), "42");
}

}  // namespace
}  // namespace corvane::twitch
