#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/strategy/recommendations.h"
#include "support/own_channel_store.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using test::utc_plus;

constexpr const char* kNow = "2024-05-10T12:00:00+00:00";
constexpr const char* kToday = "2024-05-10";

std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  for (const json& p : list) out.push_back(p.value("id", ""));
  return out;
}

struct ProposalRow {
  std::string id;
  std::string kind = "topic";
  std::string title;
  std::string status = "pending";
  std::string proposal_date = kToday;
  std::string ai_provider = "rules";
  std::optional<double> final_score;
  std::optional<double> experiment_score;
  std::optional<double> confidence;
  json response = json::object();
  json experiment = json::object();
  json components = {{"market_score", 0.5}};
  std::optional<std::string> target_stream_id;
  std::string created_at = "2024-05-10T08:00:00+00:00";
};

class RecommendationsTest : public test::OwnChannelStoreTest {
 protected:
  void SetUp() override {
    OwnChannelStoreTest::SetUp();
    db.commit();
  }

  void add(const ProposalRow& p) {
    db.execute(
        "INSERT INTO proposals (id, proposal_date, target_stream_id, kind, title, confidence, experiment_score,"
        " final_score, score_components_json, experiment_json, status, ai_provider, source_type, source_name,"
        " response_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'auto', 'test',"
        " ?13, ?14)",
        {p.id, p.proposal_date, p.target_stream_id, p.kind, p.title, p.confidence, p.experiment_score, p.final_score,
         store::json_dumps(p.components), store::json_dumps(p.experiment), p.status, p.ai_provider,
         store::json_dumps(p.response), p.created_at});
  }

  void cite(const std::string& proposal_id, const std::string& type, const std::string& id,
            std::optional<std::string> note = std::nullopt) {
    db.execute("INSERT INTO proposal_evidence (proposal_id, evidence_type, evidence_id, note) VALUES (?1, ?2, ?3, ?4)",
               {proposal_id, type, id, note});
  }

  void clip(const std::string& id, const std::string& created_at) {
    db.execute(
        "INSERT INTO clips (id, platform, platform_clip_id, creator_name, title, url, view_count, created_at,"
        " fetched_at, source_type, source_name) VALUES (?1, 'twitch', ?1, 'fan', 'Clip ' || ?1,"
        " 'https://clips.example/' || ?1, 42, ?2, ?2, 'auto', 'twitch_clips')",
        {id, created_at});
  }

  void topic(const std::string& id, const std::string& last_seen_at) {
    db.execute(
        "INSERT INTO trend_topics (id, topic_name, category, first_seen_at, last_seen_at, source_count,"
        " experiment_score, freshness_score, market_score) VALUES (?1, 'Topic ' || ?1, 'game_news', ?2, ?2, 3,"
        " 0.6, 0.9, 0.7)",
        {id, last_seen_at});
  }

  void item(const std::string& id, std::optional<std::string> published_at, const std::string& fetched_at) {
    db.execute(
        "INSERT INTO external_items (id, source_type, source_name, title, url, published_at, fetched_at)"
        " VALUES (?1, 'rss', 'rss:4gamer', 'Item ' || ?1, 'https://news.example/' || ?1, ?2, ?3)",
        {id, published_at, fetched_at});
  }

  void notification(const std::string& id, std::optional<std::string> stream_title,
                    std::optional<std::string> text, std::optional<std::string> sent_at) {
    db.execute(
        "INSERT INTO notifications (id, notification_text, sent_at, stream_title, source_type, source_name,"
        " captured_at) VALUES (?1, ?2, ?3, ?4, 'import', 'creator_dashboard_csv', '2024-05-09T00:00:00+00:00')",
        {id, text, sent_at, stream_title});
  }

  std::vector<std::string> pending_ids(long long limit = 5, std::optional<std::string_view> day = kToday) {
    return ids(pending_recommendations(db, limit, day));
  }
};

using Ids = std::vector<std::string>;

// ---- keys and accessors -------------------------------------------------------------

TEST(RecommendationKeys, IdentityKeySlotsTargetCategoriesAndNormalizesTitles) {
  const json slot = {{"kind", "Title"},
                     {"title", "anything"},
                     {"experiment_json", R"({"role": " Target_Category ", "target_category": "  Elden   RING "})"}};
  EXPECT_EQ(proposal_identity_key(slot), (IdentityKey{"slot", "target_category", "elden ring"}));

  // A target-category role without a category falls back to the title.
  const json no_category = {{"kind", " Topic "}, {"title", "Boss\u3000\u3000Rush  Night "}, {"role", "target_category"}};
  EXPECT_EQ(proposal_identity_key(no_category), (IdentityKey{"title", "topic", "boss rush night"}));
  EXPECT_EQ(proposal_key(no_category), (std::pair<std::string, std::string>{"topic", "boss rush night"}));
}

TEST(RecommendationKeys, ExecutionKeyBySubject) {
  const struct {
    const char* name;
    json proposal;
    std::optional<ExecutionKey> key;
  } cases[] = {
      {"stream title over title",
       {{"title", "A"}, {"response_json", {{"target_category", " Elden  Ring "}, {"stream_title", " Boss  RUSH "}}}},
       ExecutionKey{"elden ring", "boss rush"}},
      {"title when no stream title", {{"title", " Night Talk "}}, ExecutionKey{"", "night talk"}},
      {"talk role uses focus",
       {{"title", "A"}, {"experiment_json", {{"role", "Daily_Talk_Flow"}, {"focus", " Game  News "}}}},
       ExecutionKey{"", "daily_talk_flow:game news"}},
      {"talk role without focus uses title",
       {{"title", "Chat"}, {"role", "supplemental_talk"}, {"stream_title", "ignored"}},
       ExecutionKey{"", "supplemental_talk:chat"}},
      {"no subject", {{"title", "   "}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proposal_execution_key(c.proposal), c.key) << c.name;
}

TEST(RecommendationKeys, DedupeKeepsTheFirstAndForgetsDroppedKeys) {
  const json list = json::array({
      {{"id", "a"}, {"kind", "topic"}, {"title", "Boss rush"}},
      // Same identity as a.
      {{"id", "b"}, {"kind", "TOPIC"}, {"title", " boss  RUSH"}},
      // Different title, same stream title and category as c's successor would have.
      {{"id", "c"}, {"kind", "title"}, {"title", "One"}, {"stream_title", "Shared"}, {"target_category", "Tetris"}},
      {{"id", "d"}, {"kind", "title"}, {"title", "Two"}, {"stream_title", "shared"}, {"target_category", "TETRIS"}},
      // Dropped d's identity key ("title", "two") was not remembered, so e stays.
      {{"id", "e"}, {"kind", "title"}, {"title", "Two"}, {"target_category", "Other"}},
  });
  EXPECT_EQ(ids(dedupe_proposals(list)), (Ids{"a", "c", "e"}));

  // Width forms are folded as the quality rules fold them: "１５分" repeats "15分".
  const json wide = json::array({
      {{"id", "f"}, {"kind", "title"}, {"title", "15分で雑談"}, {"stream_title", "15分トーク"}},
      {{"id", "g"}, {"kind", "title"}, {"title", "１５分で雑談"}},
      {{"id", "h"}, {"kind", "title"}, {"title", "別案"}, {"stream_title", "１５分トーク"}},
      {{"id", "i"}, {"kind", "title"}, {"title", "ＡＰＥＸ"}, {"role", "target_category"}, {"target_category", "ＡＰＥＸ"}},
      {{"id", "j"}, {"kind", "title"}, {"title", "apex"}, {"role", "target_category"}, {"target_category", "Apex"}},
  });
  EXPECT_EQ(ids(dedupe_proposals(wide)), (Ids{"f", "i"}));
}

TEST(RecommendationAccessors, LookupOrderAndUnreadableMaps) {
  const json p = {{"target_category", "Own"},
                  {"role", " OWN "},
                  {"focus", ""},
                  {"experiment_json", R"({"target_category": "  ", "role": "Experiment", "focus": "exp"})"},
                  {"response_json", {{"target_category", " Response "}, {"role", "response"}, {"focus", " resp "}}}};
  EXPECT_EQ(proposal_target_category(p), "Response");
  EXPECT_EQ(proposal_role(p), "experiment");
  // Metadata reads the proposal first; its empty text counts as absent; values stay as stored.
  EXPECT_EQ(recommendation_metadata(p, "focus"), " resp ");
  EXPECT_EQ(recommendation_metadata(p, "role"), " OWN ");
  EXPECT_TRUE(recommendation_metadata(p, "missing").is_null());

  const json unreadable = {{"experiment_json", "{not json"}, {"response_json", "[1, 2]"}, {"role", 7}};
  EXPECT_EQ(proposal_target_category(unreadable), std::nullopt);
  EXPECT_EQ(proposal_role(unreadable), "7");
}

TEST(RecommendationAccessors, CategoriesMatchCaseFoldedAndCollapsed) {
  const struct {
    const char* left;
    const char* right;
    bool match;
  } cases[] = {{"Elden  Ring", " elden ring ", true}, {"STRASSE", "straße", true}, {"", "", false},
               {"  ", "", false},                    {"Tetris", "Tetris 99", false}};
  for (const auto& c : cases) EXPECT_EQ(categories_match(c.left, c.right), c.match) << c.left << "|" << c.right;
  EXPECT_TRUE(categories_match(json("Just\u3000Chatting"), json("just chatting")));
  EXPECT_FALSE(categories_match(json(nullptr), json(nullptr)));
}

// ---- ranking ----------------------------------------------------------------------

TEST(RecommendationRanking, SemanticRankAndPriority) {
  const json reviewed = {{"semantic_review_source", "ai_provider"}, {"execution_readiness", "ready"}};
  const json blocked = {{"semantic_review_source", "ai_provider"}, {"execution_readiness", "blocked"}};
  const struct {
    const char* name;
    json proposal;
    int rank;
    const char* priority;
  } cases[] = {
      {"reviewed by AI", {{"ai_provider", "claude-cli"}, {"response_json", store::json_dumps(reviewed)}}, 0,
       "ai_semantic_reviewed"},
      {"reviewed in experiment map", {{"ai_provider", "codex-cli"}, {"experiment_json", reviewed}}, 0,
       "ai_semantic_reviewed"},
      {"rule-made claims review", {{"ai_provider", "rules"}, {"response_json", reviewed}}, 1, "rule_fallback"},
      {"blocked", {{"ai_provider", "claude-cli"}, {"response_json", blocked}}, 1, "semantic_unverified"},
      {"blocked response, reviewed experiment",
       {{"ai_provider", "claude-cli"}, {"response_json", blocked}, {"experiment_json", reviewed}}, 0,
       "ai_semantic_reviewed"},
      {"no provider", json::object(), 1, "semantic_unverified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recommendation_semantic_rank(c.proposal), c.rank) << c.name;
    EXPECT_EQ(recommendation_priority(c.proposal), c.priority) << c.name;
  }
}

TEST(RecommendationRanking, ScoreSources) {
  const struct {
    json proposal;
    std::optional<double> score;
  } cases[] = {
      {{{"final_score", 0.4}, {"confidence", 0.9}}, 0.4},
      {{{"final_score", "0.3"}}, 0.3},
      {{{"score_components_json", R"({"final_score": 0.7, "experiment_score": 0.2})"}, {"confidence", 0.9}}, 0.7},
      {{{"score_components_json", R"({"experiment_score": 0.2})"}, {"confidence", 0.9}}, 0.2},
      {{{"final_score", "high"}, {"confidence", 0.9}}, 0.9},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(current_recommendation_score(c.proposal), c.score) << c.proposal.dump();
}

TEST(RecommendationRanking, SortOrdersByReviewKindScoreAndAge) {
  const json ready = {{"semantic_review_source", "ai_provider"},
                      {"execution_readiness", "Ready"},
                      {"target_category", "Tetris"},
                      {"stream_title", "Tetris night"},
                      {"viewer_question", "Which mode?"}};
  json not_ready = ready;
  not_ready.erase("viewer_question");
  const json list = json::array({
      {{"id", "strategy-unscored"}, {"kind", "strategy"}, {"ai_provider", "rules"}},
      {{"id", "title-old"}, {"kind", "title"}, {"final_score", 0.5}, {"created_at", "2024-05-09T00:00:00Z"}},
      {{"id", "title-new"}, {"kind", "title"}, {"final_score", 0.5}, {"created_at", "2024-05-10T00:00:00Z"}},
      {{"id", "title-unscored"}, {"kind", "title"}},
      {{"id", "title-negative"}, {"kind", "title"}, {"final_score", -2.0}},
      {{"id", "topic"}, {"kind", "topic"}, {"final_score", 0.1}},
      {{"id", "nan"}, {"kind", "topic"}, {"score_components_json", R"({"final_score": NaN})"}},
      {{"id", "other"}, {"kind", "note"}, {"final_score", 0.99}},
      {{"id", "ai-ready"}, {"kind", "strategy"}, {"ai_provider", "claude-cli"}, {"final_score", 0.2},
       {"response_json", ready}},
      {{"id", "ai-incomplete"}, {"kind", "strategy"}, {"ai_provider", "claude-cli"}, {"final_score", 0.9},
       {"response_json", not_ready}},
      {{"id", "ai-topic"}, {"kind", "topic"}, {"ai_provider", "claude-cli"}, {"final_score", 0.3},
       {"response_json", ready}},
  });
  const json sorted = sort_recommendations(list);
  // A ready AI strategy sorts among the topics; one missing a field after the titles. An
  // unscored proposal ranks as scoring -1, so below the scored ones but above -2.
  EXPECT_EQ(ids(sorted),
            (Ids{"ai-topic", "ai-ready", "ai-incomplete", "topic", "nan", "title-new", "title-old", "title-unscored",
                 "title-negative", "strategy-unscored", "other"}));
  for (const json& p : sorted) {
    EXPECT_EQ(p.contains("ranking_score"), p["id"] != "title-unscored" && p["id"] != "strategy-unscored") << p["id"];
  }
  EXPECT_EQ(sorted[0]["ranking_priority"], "ai_semantic_reviewed");
  EXPECT_EQ(sorted[9]["ranking_priority"], "rule_fallback");
  EXPECT_EQ(sorted[10]["ranking_priority"], "semantic_unverified");
  EXPECT_EQ(created_at_timestamp(json("2024-05-10T00:00:00+09:00")), 1715266800.0);
  EXPECT_EQ(created_at_timestamp(json("yesterday")), 0.0);
}

// ---- context and freshness ----------------------------------------------------------------

TEST_F(RecommendationsTest, CurrentContextTest) {
  const json premise = {{"category", "Elden Ring"}, {"observed_at", "2024-05-10T06:00:00+00:00"}};
  const json proposal = {{"id", "p"}, {"experiment_json", {{"inferred_context", premise}}}};
  const struct {
    const char* name;
    json current;
    bool holds;
  } cases[] = {
      {"live in another category", {{"category", "Tetris"}, {"confidence", 0.95}, {"is_live", true}}, false},
      {"later offline premise at 0.6",
       {{"category", "Tetris"}, {"confidence", 0.6}, {"observed_at", "2024-05-10T07:00:00+00:00"}}, false},
      {"earlier offline premise",
       {{"category", "Tetris"}, {"confidence", 0.6}, {"observed_at", "2024-05-10T05:00:00+00:00"}}, true},
      {"unreadable observation", {{"category", "Tetris"}, {"confidence", 0.6}, {"observed_at", "soon"}}, true},
      {"confidence 0.59", {{"category", "Tetris"}, {"confidence", 0.59}, {"is_live", true}}, true},
      {"confidence unreadable", {{"category", "Tetris"}, {"confidence", "sure"}, {"is_live", true}}, true},
      {"same category spelled otherwise", {{"category", " elden  RING"}, {"confidence", 0.95}, {"is_live", true}},
       true},
      {"no current category", {{"category", " "}, {"confidence", 0.95}, {"is_live", true}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_current_proposal_context(db, proposal, c.current), c.holds) << c.name;
  }
  // Without a stored premise (or with a blank category), any context holds.
  const json live_other = {{"category", "Tetris"}, {"confidence", 0.95}, {"is_live", true}};
  EXPECT_TRUE(is_current_proposal_context(db, {{"response_json", {{"inferred_context", json::object()}}}}, live_other));
  EXPECT_TRUE(is_current_proposal_context(
      db, {{"response_json", {{"inferred_context", {{"category", "  "}, {"observed_at", kNow}}}}}}, live_other));
  // The response map's premise counts when the experiment map has none.
  EXPECT_FALSE(is_current_proposal_context(db, {{"response_json", {{"inferred_context", premise}}}}, live_other));
}

TEST_F(RecommendationsTest, DailyFreshnessOfCitedEvidence) {
  clip("fresh-clip", utc_plus(kNow, -23 * 3600));
  clip("old-clip", utc_plus(kNow, -25 * 3600));
  topic("fresh-topic", utc_plus(kNow, -3600));
  topic("old-topic", utc_plus(kNow, -30 * 3600));
  item("published", "2024-05-10T18:00:00+09:00", utc_plus(kNow, -3 * 86400));
  item("old-published", "2024-05-08T00:00:00+00:00", kNow);
  item("fetched-only", std::nullopt, utc_plus(kNow, -3600));
  const json context = json::object();
  const struct {
    const char* name;
    const char* type;
    const char* id;
    bool fresh;
  } cases[] = {
      {"clip 23 h old", "clip", "fresh-clip", true},
      {"clip 25 h old", "clip", "old-clip", false},
      {"clip gone", "clip", "missing", false},
      {"trend topic seen an hour ago", "trend_topic", "fresh-topic", true},
      {"trend topic 30 h old", "trend_topic", "old-topic", false},
      {"item published today (JST)", "external_item", "published", true},
      {"item published two days ago, fetched now", "external_item", "old-published", false},
      {"item without publication time", "external_item", "fetched-only", true},
      {"item gone", "external_item", "missing", false},
      {"stream never examined", "stream", "missing", true},
      {"notification never examined", "notification", "missing", true},
  };
  for (const auto& c : cases) {
    const json proposal = {{"id", "p"}, {"response_json", {{"evidence", {{{"type", c.type}, {"id", c.id}}}}}}};
    EXPECT_EQ(is_daily_fresh_proposal(db, proposal, context), c.fresh) << c.name;
  }
  // Stored evidence rows are references too.
  add({.id = "stored", .title = "Boss rush"});
  cite("stored", "clip", "old-clip");
  EXPECT_FALSE(is_daily_fresh_proposal(db, {{"id", " stored "}}, context));
  EXPECT_TRUE(is_daily_fresh_proposal(db, {{"id", "uncited"}}, context));
}

TEST_F(RecommendationsTest, EvidenceReferencesMergeStoredRowsAndJsonLists) {
  add({.id = "p", .title = "Boss rush"});
  cite("p", "stream", "s1", "first");
  cite("p", "clip", "c1");
  const json proposal = {
      {"id", "p"},
      {"response_json",
       R"({"evidence": [{"type": " clip ", "id": "c1", "note": "dup"}, "junk", {"type": "clip", "id": "c2", "note": 5},
           {"type": "", "id": "x"}]})"},
      {"experiment_json", {{"evidence", {{{"type", "trend_topic"}, {"id", "t1"}}}}}}};
  const json expected = json::parse(R"([
    {"evidence_type": "clip", "evidence_id": "c1", "note": null},
    {"evidence_type": "stream", "evidence_id": "s1", "note": "first"},
    {"evidence_type": "clip", "evidence_id": "c2", "note": "5"},
    {"evidence_type": "trend_topic", "evidence_id": "t1", "note": null}])");
  EXPECT_EQ(proposal_evidence_references(&db, proposal), expected);
  EXPECT_EQ(proposal_evidence_references(nullptr, proposal).size(), 3u);
  EXPECT_EQ(clip_evidence_ids(proposal), (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(RecommendationsTest, StaleClipProposal) {
  clip("fresh", utc_plus(kNow, -3600));
  clip("old", utc_plus(kNow, -3 * 86400));
  const auto with_clips = [](std::vector<std::string> clip_ids) {
    json evidence = json::array({{{"type", "stream"}, {"id", "s"}}});
    for (const auto& id : clip_ids) evidence.push_back({{"type", "clip"}, {"id", id}});
    return json{{"response_json", {{"evidence", evidence}}}};
  };
  EXPECT_FALSE(is_stale_clip_proposal(db, with_clips({})));
  EXPECT_TRUE(is_stale_clip_proposal(db, with_clips({"gone"})));
  EXPECT_TRUE(is_stale_clip_proposal(db, with_clips({"old", "gone"})));
  EXPECT_FALSE(is_stale_clip_proposal(db, with_clips({"old", "fresh"})));
  EXPECT_FALSE(is_stale_clip_proposal(db, with_clips({"old"}), 7));
}

// ---- evidence details ---------------------------------------------------------------

TEST_F(RecommendationsTest, DescribeEvidenceByType) {
  clip("c1", "2024-05-10T01:00:00+00:00");
  topic("t1", "2024-05-10T02:00:00+00:00");
  item("i1", std::nullopt, "2024-05-10T03:00:00+00:00");
  test::insert_stream(db, {.id = "s1", .title = std::nullopt, .category = "Tetris"});
  test::insert_snapshot(db, {.id = "snap", .title = "", .category = "Tetris", .captured_at = kNow});
  notification("n1", "Friday night", "Going live", "2024-05-09T10:00:00+00:00");
  notification("n2", std::nullopt, "Text only", std::nullopt);

  const auto describe = [&](const char* type, const char* id) {
    return describe_evidence(db, {{"evidence_type", type}, {"evidence_id", id}, {"note", "why"}});
  };
  EXPECT_EQ(describe("clip", "c1"), json::parse(R"({"type": "clip", "id": "c1", "note": "why", "label": "Clip c1",
      "url": "https://clips.example/c1", "observed_at": "2024-05-10T01:00:00+00:00", "valid": true,
      "source": "fan", "view_count": 42})"));
  EXPECT_EQ(describe("trend_topic", "t1"), json::parse(R"({"type": "trend_topic", "id": "t1", "note": "why",
      "label": "Topic t1", "url": null, "observed_at": "2024-05-10T02:00:00+00:00", "valid": true,
      "source": "game_news", "source_count": 3, "experiment_score": 0.6, "freshness_score": 0.9,
      "market_score": 0.7})"));
  const json external = describe("external_item", "i1");
  EXPECT_EQ(external["observed_at"], "2024-05-10T03:00:00+00:00");  // no publication time: the fetch time
  EXPECT_EQ(external["source"], "rss:4gamer");
  EXPECT_EQ(external["url"], "https://news.example/i1");
  // A stream without a title keeps a null label.
  const json stream = describe("stream", "s1");
  EXPECT_TRUE(stream["label"].is_null());
  EXPECT_EQ(stream["source"], "Tetris");
  EXPECT_EQ(stream["valid"], true);
  EXPECT_EQ(describe("channel_snapshot", "snap")["label"], "Tetris");

  // A notification is found by its stream title too; the "type"/"id" spelling is read alike.
  const json by_title = describe_evidence(db, {{"type", "notification"}, {"id", "Friday night"}});
  EXPECT_EQ(by_title["label"], "Friday night");
  EXPECT_EQ(by_title["source"], "creator_dashboard");
  EXPECT_EQ(by_title["observed_at"], "2024-05-09T10:00:00+00:00");
  EXPECT_TRUE(by_title["note"].is_null());
  const json by_text = describe("notification", "Text only");
  EXPECT_EQ(by_text["label"], "Text only");
  EXPECT_EQ(by_text["observed_at"], "2024-05-09T00:00:00+00:00");

  const struct {
    const char* type;
    const char* id;
  } invalid[] = {{"clip", "gone"}, {"video", "c1"}, {"", "c1"}, {"clip", "  "}};
  for (const auto& c : invalid) {
    const json detail = describe(c.type, c.id);
    EXPECT_EQ(detail["valid"], false) << c.type << "/" << c.id;
    EXPECT_EQ(detail["label"], detail["id"]);
    EXPECT_FALSE(detail.contains("source"));
  }
}

TEST_F(RecommendationsTest, EvidenceDetailsPreferStoredRowsAndAiTitlesNeedValidEvidence) {
  clip("c1", kNow);
  const json listed = {{"evidence", {{{"type", "clip"}, {"id", "c1"}}, "junk", {{"type", "clip"}, {"id", "gone"}}}}};
  add({.id = "json-only", .kind = "title", .title = "A", .ai_provider = "claude-cli", .response = listed});
  add({.id = "stored", .kind = "title", .title = "B", .ai_provider = "claude-cli", .response = listed});
  cite("stored", "stream", "gone");
  add({.id = "rule-title", .kind = "title", .title = "C"});
  add({.id = "ai-strategy", .kind = "strategy", .title = "D", .ai_provider = "claude-cli"});
  add({.id = "ai-title", .kind = "Title", .title = "E", .ai_provider = ""});

  const json details = proposal_evidence_details(db, "json-only");
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0]["valid"], true);
  EXPECT_EQ(details[1]["valid"], false);
  EXPECT_EQ(proposal_evidence_details(db, "stored").size(), 1u);  // the JSON list is not read

  const json kept = with_evidence_details(
      db, json::array({{{"id", "json-only"}, {"kind", "title"}, {"ai_provider", "claude-cli"}},
                       {{"id", "stored"}, {"kind", "title"}, {"ai_provider", "claude-cli"}},
                       {{"id", "rule-title"}, {"kind", "title"}, {"ai_provider", "rules"}},
                       {{"id", "ai-strategy"}, {"kind", "strategy"}, {"ai_provider", "claude-cli"}},
                       {{"id", "ai-title"}, {"kind", "Title"}, {"ai_provider", ""}}}));
  EXPECT_EQ(ids(kept), (Ids{"json-only", "rule-title", "ai-strategy"}));
  EXPECT_EQ(kept[0]["evidence"].size(), 1u);
  EXPECT_EQ(kept[0]["evidence"][0]["id"], "c1");
  EXPECT_EQ(kept[1]["evidence"], json::array());
}

// ---- the queue ----------------------------------------------------------------------

TEST_F(RecommendationsTest, ActiveExperimentsHideTheirIdentityUntilTheirOutcome) {
  test::insert_stream(db, {.id = "s1"});
  add({.id = "accepted", .title = "Boss rush", .status = "accepted", .proposal_date = "2024-05-09"});
  add({.id = "pending", .title = " boss  rush", .final_score = 0.5});
  add({.id = "other", .title = "Speedrun", .final_score = 0.4});
  EXPECT_EQ(pending_ids(), (Ids{"other"}));

  // Bound, but the outcome is on another stream: still active.
  test::insert_stream(db, {.id = "s2"});
  db.execute("UPDATE proposals SET target_stream_id = 's1' WHERE id = 'accepted'");
  db.execute(
      "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type)"
      " VALUES ('o1', 'accepted', 's2', 'unknown', ?1, 'auto')",
      {kNow});
  EXPECT_EQ(active_experiment_keys(db).size(), 1u);
  EXPECT_EQ(pending_ids(), (Ids{"other"}));

  db.execute("UPDATE outcomes SET stream_id = 's1'");
  EXPECT_TRUE(active_experiment_keys(db).empty());
  EXPECT_EQ(pending_ids(), (Ids{"pending", "other"}));
}

TEST_F(RecommendationsTest, DuplicatesByIdentityOrExecutionKeepTheBetterRanked) {
  const json slot = {{"role", "target_category"}, {"target_category", "Elden Ring"}};
  const json slot_spelled = {{"role", "target_category"}, {"target_category", " elden   RING"}};
  add({.id = "slot-low", .kind = "strategy", .title = "Elden night", .final_score = 0.3, .experiment = slot});
  add({.id = "slot-high", .kind = "strategy", .title = "Another", .final_score = 0.8, .experiment = slot_spelled});
  const json shared = {{"stream_title", "Tetris 99 marathon"}, {"target_category", "Tetris"}};
  add({.id = "exec-a", .kind = "topic", .title = "Marathon", .final_score = 0.2, .response = shared});
  add({.id = "exec-b", .kind = "topic", .title = "Long run", .final_score = 0.6, .response = shared});
  EXPECT_EQ(pending_ids(), (Ids{"exec-b", "slot-high"}));
}

TEST_F(RecommendationsTest, HidesStaleDifferentPremiseAndUndisplayableProposals) {
  clip("old", utc_plus(kNow, -25 * 3600));
  test::insert_snapshot(db, {.id = "snap", .title = "Tetris tonight", .category = "Tetris",
                             .captured_at = utc_plus(kNow, -3600)});
  db.commit();
  const auto premise = [](const char* observed_at) {
    return json{{"inferred_context", {{"category", "Elden Ring"}, {"observed_at", observed_at}}}};
  };
  add({.id = "old-premise", .title = "Boss rush", .final_score = 0.9, .experiment = premise("2024-05-10T06:00:00Z")});
  add({.id = "newer-premise", .title = "Parry", .final_score = 0.8, .experiment = premise("2024-05-10T11:30:00Z")});
  add({.id = "stale-clip", .title = "Clip review", .final_score = 0.7});
  cite("stale-clip", "clip", "old");
  add({.id = "untitled", .title = "  ", .final_score = 0.6});
  add({.id = "no-components", .kind = "title", .title = "Title idea", .final_score = 0.5, .components = {}});
  add({.id = "rejected", .title = "Rejected", .status = "rejected", .final_score = 0.9});
  add({.id = "yesterday", .title = "Yesterday", .proposal_date = "2024-05-09", .final_score = 0.9});
  add({.id = "kept", .title = "Kept", .final_score = 0.1});
  EXPECT_EQ(pending_ids(), (Ids{"newer-premise", "kept"}));
  EXPECT_EQ(pending_ids(5, std::nullopt), (Ids{"yesterday", "newer-premise", "kept"}));

  const json rec = pending_recommendations(db, 1, kToday)[0];
  EXPECT_EQ(rec["ranking_priority"], "rule_fallback");
  EXPECT_EQ(rec["ranking_score"], 0.8);
  EXPECT_EQ(rec["evidence"], json::array());
  EXPECT_TRUE(rec["experiment_json"].is_string());
  EXPECT_FALSE(rec.contains("status"));
}

TEST_F(RecommendationsTest, WithADayKeyEveryRowIsRankedBeforeTheLimit) {
  // The query puts topics first; the reviewed AI strategy still wins the single place.
  for (int i = 0; i < 30; ++i) {
    std::string id = "topic-";
    id += std::to_string(i);
    add({.id = id, .title = id, .final_score = 0.9});
  }
  add({.id = "reviewed",
       .kind = "strategy",
       .title = "Reviewed plan",
       .ai_provider = "codex-cli",
       .final_score = 0.1,
       .response = {{"semantic_review_source", "ai_provider"}, {"execution_readiness", "ready"}}});
  EXPECT_EQ(pending_ids(1), (Ids{"reviewed"}));
  EXPECT_EQ(pending_recommendations(db, 0, kToday), json::array());
  EXPECT_EQ(pending_ids(std::numeric_limits<long long>::max()).size(), 31u);
}

}  // namespace
}  // namespace corvane::strategy
