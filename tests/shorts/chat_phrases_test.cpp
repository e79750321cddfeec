#include "corvane/shorts/chat_phrases.h"

#include <gtest/gtest.h>

namespace corvane::shorts {
namespace {

TEST(ChatPhrases, FarewellGreetingReactionAndNoise) {
  EXPECT_TRUE(is_generic_outro("おつかれ！！"));
  EXPECT_TRUE(is_generic_outro("配信ありがとうございました。"));
  EXPECT_FALSE(is_generic_outro("おつかれ、また明日"));
  EXPECT_TRUE(is_generic_greeting("こんにちはこんにちは"));
  EXPECT_TRUE(is_pure_reaction("ｗｗｗ！"));
  EXPECT_TRUE(is_pure_reaction("すごいいい"));
  EXPECT_FALSE(is_pure_reaction("すごい動き"));
  for (const char* noise : {"", "こんにちはこんにちは", "ああああ", "ｗｗ草草ｗｗ草草", "これ!?#$%&@"}) {
    EXPECT_TRUE(is_chat_title_noise(noise)) << noise;
  }
  for (const char* fine : {"今の動きすごかった", "あああ上手い"}) {
    EXPECT_FALSE(is_chat_title_noise(fine)) << fine;
  }
}

TEST(ChatPeakTitle, PicksTheBestMessageOrFallsBack) {
  EXPECT_EQ(chat_peak_title({"おつかれ！", "ｗｗｗ", "草"}, 755), "チャット反応ピーク 00:12:35");
  // A reaction word and a question outscore plain text.
  EXPECT_EQ(chat_peak_title({"普通に進んでる", "今の動き上手すぎない？"}, 0), "「今の動き上手すぎない？」で反応が集中");
  const std::string forty = "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらり";
  const std::string title = chat_peak_title({forty}, 0);
  EXPECT_EQ(title, "「あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへ...」で反応が集中");
  EXPECT_EQ(chat_peak_title_message(" " + title + " "), "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへ...");
  EXPECT_EQ(chat_peak_title_message("「短い」で反応が集中"), "");
  EXPECT_EQ(chat_peak_title_message("チャット反応ピーク 00:00:01"), "");
}

TEST(SummaryContextMessages, FiltersAndRanks) {
  const auto got = summary_context_messages(
      "おつかれ / ｗｗｗ / https://example.com 見て見て / 短 / 今の判断どうだった？ / ボス戦はじまった / 今の判断どうだった？",
      3);
  EXPECT_EQ(got, (std::vector<std::string>{"今の判断どうだった？", "ボス戦はじまった"}));
  EXPECT_EQ(summary_context_messages("ボス戦はじまった / 今の判断どうだった？", 0).size(), 1u);
}

}  // namespace
}  // namespace corvane::shorts
