#include "corvane/shorts/captions.h"

#include <gtest/gtest.h>

#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "media_fixture.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

json detail(const std::string& kind, const std::string& title, const std::string& reason = "",
            const std::string& category = "") {
  return {{"source_kind", kind}, {"candidate_title", title}, {"candidate_reason", reason}, {"stream_category", category}};
}

TEST(CaptionRulesTest, DefaultCaption) {
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"chat peak", detail("chat_peak", "「それはずるい」で反応が集中", "理由。"), "「それはずるい」でチャットが盛り上がった場面。"},
      {"chat peak, 3-character message", detail("chat_peak", "「ずるい」で反応が集中", "山場の場面。続き"), "山場の場面。"},
      {"viewer clip", detail("viewer_clip", "  神  プレイ ", "理由。"), "「神 プレイ」の配信切り抜き。"},
      {"reason sentence", detail("vod_moment", "タイトル", "  盛り上がった!  その後 "), "盛り上がった!"},
      {"reason without end mark", detail("vod_moment", "", "ずっと 話していた"), "ずっと 話していた"},
      {"title", detail("vod_moment", "雑談回", ""), "「雑談回」の配信切り抜き。"},
      {"nothing", detail("vod_moment", "", ""), "配信の切り抜き。"},
  };
  for (const auto& [name, record, expected] : cases) EXPECT_EQ(default_publish_caption(record), expected) << name;
  const std::string long_reason(400, 'a');
  EXPECT_EQ(default_publish_caption(detail("vod_moment", "", long_reason)), std::string(300, 'a'));
}

TEST(CaptionRulesTest, HashtagsFromCategory) {
  using Tags = std::vector<std::string>;
  EXPECT_EQ(default_hashtags("Just Chatting"), (Tags{"#JustChatting", "#切り抜き", "#Shorts"}));
  EXPECT_EQ(default_hashtags("雑談"), (Tags{"#雑談", "#切り抜き", "#Shorts"}));
  EXPECT_EQ(default_hashtags("ポケモン・スカーレット!"), (Tags{"#ポケモンスカーレット", "#切り抜き", "#Shorts"}));
  EXPECT_EQ(default_hashtags(""), (Tags{"#切り抜き", "#Shorts"}));
  EXPECT_EQ(default_hashtags("!!"), (Tags{"#切り抜き", "#Shorts"}));

  EXPECT_EQ(normalize_hashtag(" 切り 抜き "), "#切り抜き");
  EXPECT_EQ(normalize_hashtag("#Shorts"), "#Shorts");
  EXPECT_EQ(normalize_hashtag(" \t "), "");
}

class CaptionMetadataTest : public test_media::MediaTest {
 protected:
  CaptionMetadataTest() { claude_.reply(""); }

  json metadata(const json& transcript = {{"text", "今日は 新しい ゲームを 始めます"}}) {
    return caption_metadata(db(), detail("viewer_clip", "神プレイ", "理由", "Just Chatting"), transcript);
  }

  test::FakeTool claude_{"claude"};
  test::ScopedEnv claude_cmd_{"CLAUDE_CMD", claude_.program().string()};
};

TEST_F(CaptionMetadataTest, ToolReplyFromTheTranscript) {
  json tags = json::array();
  for (int i = 1; i <= 10; ++i) tags.push_back("tag" + std::to_string(i));
  claude_.reply("説明です\n" + json{{"title", " 新作 ゲーム 開始 "}, {"caption", "新しい\nゲーム"}, {"hashtags", tags}}.dump());
  const json result = metadata();
  EXPECT_EQ(result["provider"], "claude-cli");
  EXPECT_EQ(result["title"], "新作 ゲーム 開始");
  EXPECT_EQ(result["caption"], "新しい ゲーム");
  ASSERT_EQ(result["hashtags"].size(), 8u);
  EXPECT_EQ(result["hashtags"][0], "#tag1");
  EXPECT_EQ(result["hashtags"][7], "#tag8");

  const std::string prompt = claude_.input();
  EXPECT_EQ(prompt.rfind("次の配信切り抜きの実際の文字起こしだけを根拠に、投稿メタデータを作成してください。", 0), 0u);
  EXPECT_NE(prompt.find("JSONのみで {\"title\": string, \"caption\": string, \"hashtags\": [string]} を返してください。\n"
                        "カテゴリ: Just Chatting\n候補理由: 理由\n文字起こし: 今日は 新しい ゲームを 始めます"),
            std::string::npos);
}

TEST_F(CaptionMetadataTest, PartialRepliesKeepTheFallbackParts) {
  claude_.reply(json{{"title", ""}, {"caption", "本人のキャプション"}, {"hashtags", json::array({"#自分の"})}}.dump());
  json result = metadata();
  EXPECT_EQ(result["title"], "神プレイ");
  EXPECT_EQ(result["caption"], "本人のキャプション");
  EXPECT_EQ(result["hashtags"], json::array({"#自分の"}));
  EXPECT_EQ(result["provider"], "claude-cli");

  claude_.reply(json{{"title", "題"}, {"hashtags", json::array({" ", 5})}}.dump());
  result = metadata();
  EXPECT_EQ(result["caption"], "「神プレイ」の配信切り抜き。");
  EXPECT_EQ(result["hashtags"], json::array({"#JustChatting", "#切り抜き", "#Shorts"}));
}

TEST_F(CaptionMetadataTest, RuleBasedWheneverTheToolCannotHelp) {
  const json rules = {{"title", "神プレイ"},
                      {"caption", "「神プレイ」の配信切り抜き。"},
                      {"hashtags", json::array({"#JustChatting", "#切り抜き", "#Shorts"})},
                      {"provider", "rules"}};
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"failing tool", [&] { claude_.reply("{\"title\": \"x\"}", 1); }},
      {"no JSON", [&] { claude_.reply("sorry"); }},
      {"title not text", [&] { claude_.reply("{\"title\": 5}"); }},
      {"hashtags not a list", [&] { claude_.reply("{\"title\": \"x\", \"hashtags\": \"#a\"}"); }},
  };
  for (const auto& [name, setup] : cases) {
    setup();
    EXPECT_EQ(metadata(), rules) << name;
  }
  claude_.reply("{\"title\": \"x\"}");
  const int runs = claude_.runs();
  EXPECT_EQ(metadata({{"text", "  "}}), rules) << "no transcript text";
  store::set_setting(db(), "SHORTS_AI_PROVIDER", "RuLeS");
  EXPECT_EQ(metadata(), rules);
  EXPECT_EQ(claude_.runs(), runs) << "the tool is not started";
}

TEST_F(CaptionMetadataTest, ProjectAndWaitingJobsGetTheMetadata) {
  add_project("p1");
  for (const auto& [id, platform, status] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"j1", "youtube", "waiting_render"}, {"j2", "tiktok", "ready_for_review"}}) {
    db().execute(
        "INSERT INTO short_publish_jobs (id, project_id, platform, status, title, created_at, updated_at)"
        " VALUES (?, 'p1', ?, ?, 'old', 'x', 'x')",
        {id, platform, status});
  }
  db().commit();
  const json meta = {{"title", "題名"}, {"caption", "本文"}, {"hashtags", json::array({"#a", "#b"})}, {"provider", "rules"}};
  update_project_metadata(db(), "p1", meta, {{"provider", "whisper_cpp"}, {"language", "ja"}},
                          "data/shorts/subtitles/p1.ass");
  EXPECT_FALSE(db().in_transaction());
  const auto row = db().query_one("SELECT * FROM short_projects WHERE id = 'p1'");
  EXPECT_EQ((*row)["caption_title"].as_text(), "題名");
  EXPECT_EQ((*row)["caption_text"].as_text(), "本文");
  EXPECT_EQ((*row)["hashtags_json"].as_text(), "[\"#a\",\"#b\"]");
  EXPECT_EQ((*row)["subtitle_path"].as_text(), "data/shorts/subtitles/p1.ass");
  EXPECT_EQ(store::json_loads((*row)["raw_json"].as_text()),
            (json{{"metadata_provider", "rules"}, {"transcript_provider", "whisper_cpp"}, {"transcript_language", "ja"}}));
  const auto job = [&](const std::string& id) {
    return db().query_one("SELECT title, description FROM short_publish_jobs WHERE id = ?", {id});
  };
  EXPECT_EQ((*job("j1"))["title"].as_text(), "題名");
  EXPECT_EQ((*job("j1"))["description"].as_text(), "本文 #a #b");
  EXPECT_EQ((*job("j2"))["title"].as_text(), "old") << "only jobs still waiting for the render";
}

}  // namespace
}  // namespace corvane::shorts
