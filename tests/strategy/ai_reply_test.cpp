/*
 * Checks the path from an AI tool's raw reply to proposal records, and from a failure to the text
 * shown for it. parse_json_payload extracts the JSON object, normalize_ai_proposals turns the
 * proposals list into records, and it applies the talk-flow and visible-text rules that are also
 * tested here on their own. On the error side, compact_provider_error makes a short single line
 * and provider_failure_workaround picks advice from the reason and the provider.
 */
#include "corvane/strategy/ai_reply.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "corvane/strategy/ai_tools.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;

TEST(AiReplyParseTest, ObjectFromReplyText) {
  // The object may be bare, within prose or inside a code fence. The last row has a brace within a
  // string, which must not end the object early.
  const std::pair<const char*, json> good[] = {
      {"  {\"proposals\": []}\n", {{"proposals", json::array()}}},
      {"Here you go:\n{\"a\": {\"b\": 1}}\nThanks!", {{"a", {{"b", 1}}}}},
      {"```json\n{\"a\": \"x}\"}\n```", {{"a", "x}"}}},
  };
  for (const auto& [text, expected] : good) EXPECT_EQ(parse_json_payload(text), expected) << text;

  // "} before {" contains both braces, but no opening brace is followed by a closing one, so it
  // counts as having no object.
  for (const char* text : {"", "no json here", "} before {", "only an opening {"}) {
    try {
      parse_json_payload(text);
      // Without this line the test would pass when nothing is thrown. A try block is used because
      // the message is compared as well as the type.
      ADD_FAILURE() << "parsed: " << text;
    } catch (const AiProviderError& error) {
      EXPECT_STREQ(error.what(), "No JSON object found in AI output.");
    }
  }
  // A reply that starts with the object is read whole: any text after it fails.
  EXPECT_THROW(parse_json_payload("{\"a\": 1} and more {}"), AiReplyJsonError);
  EXPECT_THROW(parse_json_payload("{\"a\": 1} trailing"), AiReplyJsonError);
  // Braces are found here but what they enclose is not valid JSON, which is a different error from
  // finding no object.
  EXPECT_THROW(parse_json_payload("prose {\"a\": } prose"), AiReplyJsonError);
}

// The first proposal exercises cleaning and the second the defaults. Fields such as risk and
// expected_effect are filled with empty text when null or absent, whereas talk_flow is added only
// if the reply had it.
TEST(AiReplyNormalizeTest, ProposalFieldsDefaultsAndCleaning) {
  const json reply = json::parse(R"([
    {"kind": "topic", "title": "Supplied Context の話", "body": "based on the PROVIDED context",
     "confidence": "0.7", "risk": null, "extra_key": "dropped",
     "role": "primary", "focus": "provided context focus", "score_components": {"market_score": 0.4},
     "candidate_lane": null,
     "evidence": [{"type": "trend_topic", "id": "trend_1", "note": "n"}, {"id": "ext_2"}, {"type": "clip", "id": ""},
                  "not a map", {"type": "stream", "id": 7}]},
    {"confidence": 0, "title": ""}
  ])");
  const std::vector<json> records = normalize_ai_proposals(reply);
  ASSERT_EQ(records.size(), 2u);
  const json& first = records[0];
  EXPECT_EQ(first["kind"], "topic");
  // The phrases "supplied context" and "provided context" are replaced in whatever case they are
  // written, and the words around them stay.
  EXPECT_EQ(first["title"], "取得した情報 の話");
  EXPECT_EQ(first["body"], "based on the 取得した情報");
  EXPECT_EQ(first["focus"], "取得した情報 focus");
  EXPECT_DOUBLE_EQ(first["confidence"].get<double>(), 0.7);
  EXPECT_EQ(first["risk"], "");
  EXPECT_EQ(first["expected_effect"], "");
  EXPECT_EQ(first["success_metric"], "");
  EXPECT_FALSE(first.contains("extra_key"));
  EXPECT_EQ(first["score_components"], json({{"market_score", 0.4}}));
  EXPECT_TRUE(first.contains("candidate_lane") && first["candidate_lane"].is_null());  // present keys are kept
  EXPECT_FALSE(first.contains("talk_flow"));
  EXPECT_EQ(first["semantic_review_source"], "ai_provider");
  // Two of the five entries are dropped, one for its empty id and one for not being a map. A
  // missing type becomes "unknown", a missing note becomes empty text, and the number 7 becomes
  // the text "7".
  EXPECT_EQ(first["evidence"], json::parse(R"([
    {"type": "trend_topic", "id": "trend_1", "note": "n"},
    {"type": "unknown", "id": "ext_2", "note": ""},
    {"type": "stream", "id": "7", "note": ""}])"));

  const json& second = records[1];
  EXPECT_EQ(second["kind"], "strategy");
  EXPECT_EQ(second["title"], "Untitled proposal");
  // A confidence of 0 is a real value and stays, unlike the empty title, which gives way to the
  // default.
  EXPECT_EQ(second["confidence"], 0.0);
  EXPECT_EQ(second["evidence"], json::array());
}

// A bad proposal is not skipped as a bad evidence entry is: one fails the call, even after a good
// proposal.
TEST(AiReplyNormalizeTest, MalformedElementFailsTheWholeReply) {
  EXPECT_THROW(normalize_ai_proposals(json::parse(R"([{"title": "ok"}, "text"])")), ValueError);
  EXPECT_THROW(normalize_ai_proposals(json::parse(R"([{"confidence": "high"}])")), ValueError);
  EXPECT_THROW(normalize_ai_proposals(json::parse(R"([{"confidence": [0.5]}])")), ValueError);
  // Text is accepted as a confidence if it is a decimal number, with outer spaces and an exponent
  // allowed, but not in hexadecimal.
  EXPECT_THROW(normalize_ai_proposals(json::parse(R"([{"confidence": "0x10"}])")), ValueError);
  EXPECT_DOUBLE_EQ(normalize_ai_proposals(json::parse(R"([{"confidence": " 1e-1 "}])"))[0]["confidence"].get<double>(),
                   0.1);
}

// The limit of four applies to the elements as sent, before unusable ones are dropped. B lacks a
// summary and the third is not a card, so A and D remain; E and F are complete but come too late.
TEST(AiReplyTalkFlowTest, FirstFourCardsWithTopicAndSummary) {
  const json flow = json::parse(R"([
    {"topic": "A", "summary": "a", "order": 9, "talking_angle": "supplied context angle"},
    {"topic": "B"},
    "not a card",
    {"topic": "D", "summary": "d", "order": 0},
    {"topic": "E", "summary": "e"},
    {"topic": "F", "summary": "f"}
  ])");
  const json cards = normalize_ai_talk_flow(flow);
  ASSERT_EQ(cards.size(), 2u);
  // A card has all eight keys, with empty text for those not sent, and its visible text is cleaned
  // like that of a proposal.
  EXPECT_EQ(cards[0], json::parse(R"({"order": 9, "topic": "A", "topic_type": "", "summary": "a",
      "talking_angle": "取得した情報 angle", "transition": "", "viewer_question": "", "evidence_id": ""})"));
  EXPECT_EQ(cards[1]["topic"], "D");
  // An order of 0 counts as not given. The replacement is the position in the original list, so
  // dropped cards still count.
  EXPECT_EQ(cards[1]["order"], 4);  // its place among the four
  EXPECT_EQ(normalize_ai_talk_flow(json("text")), json::array());

  // A daily talk flow with two cards becomes the daily-talk lane's open question.
  json proposal = {{"role", "daily_talk_flow"}, {"candidate_lane", "exploratory"}, {"experiment_format", "choice_vote"},
                   {"talk_flow", flow}};
  // The same flow yields two usable cards, which is enough to override the lane and format that
  // the reply sent.
  json record = normalize_ai_proposals(json::array({proposal}))[0];
  EXPECT_EQ(record["candidate_lane"], "daily_talk");
  EXPECT_EQ(record["experiment_format"], "open_question");
  // A single usable card is too few, so the values from the reply stand.
  proposal["talk_flow"] = json::array({flow[0]});
  record = normalize_ai_proposals(json::array({proposal}))[0];
  EXPECT_EQ(record["candidate_lane"], "exploratory");
  EXPECT_EQ(record["experiment_format"], "choice_vote");
}

TEST(AiReplyTextTest, VisibleTextOfAnyValue) {
  // Null, 0 and false become empty text, while other numbers are written out. The phrase is
  // matched with its space, so "suppliedcontext" is left alone.
  const std::pair<json, std::string> cases[] = {
      {nullptr, ""},
      {"", ""},
      {0, ""},
      {false, ""},
      {12, "12"},
      {0.5, "0.5"},
      {"SUPPLIED CONTEXT and Provided Context", "取得した情報 and 取得した情報"},
      {"suppliedcontext", "suppliedcontext"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(sanitize_ai_visible_text(value), expected) << value.dump();
}

TEST(AiReplyErrorTest, CompactedOnOneLine) {
  // No error at all and an error with a blank message get different texts.
  EXPECT_EQ(compact_provider_error(std::optional<std::string_view>()), "AI provider failed.");
  EXPECT_EQ(compact_provider_error(nullptr), "AI provider failed.");
  EXPECT_EQ(compact_provider_error(std::string_view(" \n\t ")), "AI provider failed without an error message.");
  // A run of whitespace becomes one space, and this includes line breaks and the ideographic space
  // U+3000.
  EXPECT_EQ(compact_provider_error(std::runtime_error("Error:\n  401\u3000Unauthorized \n")), "Error: 401 Unauthorized");
  const std::string long_text(600, 'x');
  // The input has 600 + 1 + 600 = 1201 characters and is cut to 1000.
  const std::string compact = compact_provider_error(std::string_view(long_text + " " + std::string(600, 'y')));
  EXPECT_EQ(compact.size(), 1000u);
  EXPECT_EQ(compact_provider_error(std::string_view(std::string(1200, 'a') + "あ")).size(), 1000u);
  // The limit counts characters, not bytes: 999 letters and one three-byte character are 1000
  // characters in 1002 bytes, and the cut does not split a character.
  EXPECT_EQ(compact_provider_error(std::string_view(std::string(999, 'a') + "ああ")), std::string(999, 'a') + "あ");
}

// The reason is sorted into login, timeout or other, and the provider then selects the wording.
// Login is tested before timeout, and the unrelated provider "rules" gets the Claude advice.
TEST(AiReplyErrorTest, WorkaroundByProviderAndReason) {
  const char* claude_auth = "Run `claude auth logout`, then `claude auth login`, and regenerate today's proposals.";
  const char* claude_time =
      "Retry after Claude is available. If generation regularly exceeds four minutes, set CLAUDE_TIMEOUT_SECONDS up "
      "to 900 before restarting the app.";
  const char* claude_other = "Run `claude auth status`, verify Claude CLI access, then regenerate today's proposals.";
  const char* codex_auth = "Run `codex login`, then regenerate today's proposals.";
  const char* codex_time =
      "Retry after Codex is available. If generation regularly exceeds four minutes, set CODEX_TIMEOUT_SECONDS up to "
      "900 before restarting the app.";
  const char* codex_other = "Run `codex login status`, verify ChatGPT access, then regenerate today's proposals.";
  struct Case {
    const char* reason;
    const char* provider;
    const char* expected;
  };
  const Case cases[] = {
      {"HTTP 401 from API", "claude-cli", claude_auth},
      {"Invalid CREDENTIALS", "claude-cli", claude_auth},
      {"Not logged in", "claude-cli", claude_other},  // only Codex reads this as a login problem
      {"Claude CLI timed out after 240 seconds.", "claude-cli", claude_time},
      {"request timeout", "rules", claude_time},
      {"boom", "claude-cli", claude_other},
      {"Not logged in", "codex-cli", codex_auth},
      {"Authentication required; timed out", "codex-cli", codex_auth},  // the login text comes first
      {"Codex CLI timed out after 900 seconds.", "codex-cli", codex_time},
      {"boom", "codex-cli", codex_other},
  };
  for (const Case& c : cases) EXPECT_EQ(provider_failure_workaround(c.reason, c.provider), c.expected) << c.reason;
  // With no provider given, the Claude advice is the default.
  EXPECT_EQ(provider_failure_workaround("401"), claude_auth);
}

}  // namespace
}  // namespace corvane::strategy
