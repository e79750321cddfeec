#include "corvane/shorts/card_matching.h"

#include <gtest/gtest.h>

#include "candidate_rows.h"
#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

TEST(CardMatching, KeysFromEvidenceOrFromTheCardsText) {
  EXPECT_EQ(conversation_card_key({{"evidence_id", " trend_1 "}, {"topic", "x"}}), "trend_1");
  EXPECT_EQ(conversation_card_key({{"evidence_id", "  "},
                                   {"source_url", " https://example.com/a "},
                                   {"source_title", "Article title"},
                                   {"topic", "月面基地の建設"}}),
            "card_8937b7224bda71f1ff2ea748");
}

TEST(CardMatching, TranscriptMatchNeedsALongTermOrTwoTerms) {
  struct Case {
    const char* transcript;
    json card;
    bool matched;
    std::size_t terms;
  };
  const Case cases[] = {
      {"we played minecraft today", {{"topic", "minecraft update"}}, true, 1},  // one term of 9 characters
      {"the steam sale started", {{"topic", "steam deck"}}, false, 1},          // one term of 5 is not enough
      // A shared Japanese run of 5 characters gives several terms of 4 and more.
      {"きのう宇宙旅行記を読んだ", {{"topic", "宇宙旅行記の感想"}}, true, 3},
      {"きのう宇宙旅行記を読んだ", {{"source_title", "宇宙旅行記の感想"}, {"topic", " "}}, true, 3},
      {"料理の話", {{"topic", "宇宙旅行記の感想"}}, false, 0},
  };
  for (const auto& c : cases) {
    json got = conversation_card_transcript_match(c.transcript, c.card);
    EXPECT_EQ(got["matched"], c.matched) << c.transcript;
    EXPECT_EQ(got["matched_terms"].size(), c.terms) << c.transcript;
  }
  // 0.6 x alignment 0.5 + 0.4 x 12/32
  EXPECT_DOUBLE_EQ(
      conversation_card_transcript_match("we played minecrafting", {{"topic", "minecrafting update"}})["match_score"]
          .get<double>(),
      0.45);
}

json speech(const std::string& text, bool acceptable = true) {
  return {{"status", "observed"}, {"text", text}, {"quality", {{"acceptable", acceptable}}}};
}

void insert_proposal(store::Db& db, const std::string& id, const std::string& created_at, const std::string& plan) {
  db.execute(
      "INSERT INTO proposals (id, proposal_date, kind, title, status, ai_provider, source_type, source_name,"
      " created_at, experiment_json) VALUES (?, '2024-05-01', 'talk', 'Talk', 'pending', 'rules', 'auto', 'rules',"
      " ?, ?)",
      {id, created_at, plan});
}

class CardAdoption : public ::testing::Test {
 protected:
  CardAdoption() : zone_("UTC"), clock_(store::epoch_micros(*store::parse_datetime("2024-05-02T00:00:00Z"))) {}
  void SetUp() override {
    auto& db = store_.db();
    test::insert_archive(db, "s1", "v1", "2024-05-01T20:00:00+00:00", 3600);
    const json shared = {{"order", 1}, {"topic", "宇宙旅行記の感想"}, {"evidence_id", "trend_1"}};
    const json flow = json::array({shared,
                                   {{"order", 2}, {"topic", "料理配信の裏話"}, {"evidence_id", "ext_9"}},
                                   "not a card",
                                   {{"topic", "月面基地の建設"}, {"source_title", "Article title"},
                                    {"source_url", "https://example.com/a"}}});
    insert_proposal(db, "p_old", "2024-05-01T08:00:00+00:00",
                    store::json_dumps({{"role", "daily_talk_flow"}, {"talk_flow", json::array({shared})}}));
    insert_proposal(db, "p_new", "2024-05-01T09:00:00+00:00",
                    store::json_dumps({{"role", "daily_talk_flow"}, {"talk_flow", flow}}));
    insert_proposal(db, "p_side", "2024-05-01T10:00:00+00:00",
                    store::json_dumps({{"role", "supplemental_talk"},
                                       {"talk_flow", json::array({{{"topic", "宇宙旅行記の感想"}, {"evidence_id", "x"}}})}}));
    insert_proposal(db, "p_bad", "2024-05-01T11:00:00+00:00", "not json");
    add("short_p", "proposed", 0, speech("きのう宇宙旅行記を読んだ"));
    add("short_s", "selected", 100, speech("きのう宇宙旅行記を読んだ"));
    add("short_t", "selected", 300, speech("月面基地の建設が始まった"));
    add("short_q", "selected", 500, speech("きのう宇宙旅行記を読んだ", false));
    add("short_n", "proposed", 700, speech("料理の話"));
  }
  void add(const std::string& id, const std::string& status, double start, const json& transcript) {
    test::insert_candidate(store_.db(), {.id = id, .video_id = "v1", .stream_id = "s1", .source_kind = "chat_peak",
                                         .start = start, .end = start + 45, .status = status,
                                         .evidence = {{"speech_transcript", transcript}}});
  }
  test::ScopedTimeZone zone_;
  platform::TestClock clock_;
  test::FreshStore store_;
};

TEST_F(CardAdoption, CandidateMatchGoesIntoTheEvidence) {
  auto& db = store_.db();
  json match = update_candidate_conversation_card_match(db, "short_p");
  EXPECT_EQ(match["status"], "supported");
  EXPECT_EQ(match["proposal_id"], "p_new");  // the shared card counts under the newer proposal
  EXPECT_EQ(match["card_key"], "trend_1");
  EXPECT_EQ(match["card_topic"], "宇宙旅行記の感想");
  json evidence = test::candidate_evidence(db, "short_p");
  EXPECT_EQ(evidence["conversation_card_match"], match);
  EXPECT_EQ(evidence["conversation_card_outcome_history"]["status"], "insufficient_data");
  EXPECT_EQ(evidence["speech_transcript"]["text"], "きのう宇宙旅行記を読んだ");
  EXPECT_TRUE(record_selected_short_conversation_card_adoptions(db, "short_p").empty());
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM conversation_card_adoptions").as_int(), 0);

  EXPECT_EQ(update_candidate_conversation_card_match(db, "short_q")["status"], "unobserved");
  EXPECT_EQ(update_candidate_conversation_card_match(db, "short_n")["status"], "not_supported");
  EXPECT_EQ(test::candidate_evidence(db, "short_n")["conversation_card_outcome_history"],
            (json{{"status", "not_applicable"}, {"score", nullptr}, {"sample_size", 0}}));
  EXPECT_EQ(update_candidate_conversation_card_match(db, "short_missing")["status"], "missing_candidate");
  EXPECT_TRUE(record_selected_short_conversation_card_adoptions(db, "short_missing").empty());
}

TEST_F(CardAdoption, SelectedCandidatesRecordTheirBestCard) {
  auto& db = store_.db();
  auto first = record_selected_short_conversation_card_adoptions(db, "short_s");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["proposal_id"], "p_new");
  EXPECT_EQ(first[0]["card_key"], "trend_1");
  EXPECT_EQ(first[0]["card_order"], 1);
  EXPECT_EQ(first[0]["source_type"], "selected_short_speech_match");
  EXPECT_EQ(first[0]["matched_terms"].size(), 3u);
  EXPECT_FALSE(first[0].contains("matched_terms_json"));
  EXPECT_EQ(first[0]["vod_url"], "https://www.twitch.tv/videos/v1");
  EXPECT_EQ(first[0]["vod_timestamp_url"], "https://www.twitch.tv/videos/v1?t=0h1m40s");

  clock_.advance_seconds(3600);
  db.execute("UPDATE short_candidates SET start_offset_seconds = 200, end_offset_seconds = 245 WHERE id = 'short_s'");
  auto again = record_selected_short_conversation_card_adoptions(db, "short_s");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], first[0]["id"]);
  EXPECT_EQ(again[0]["adopted_at"], first[0]["adopted_at"]);
  EXPECT_EQ(again[0]["start_offset_seconds"], 200.0);

  auto third = record_selected_short_conversation_card_adoptions(db, "short_t");
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0]["card_key"], "card_8937b7224bda71f1ff2ea748");
  EXPECT_EQ(third[0]["card_order"], 4);  // its place in the list, the non-card included

  // An unusable transcript records nothing but still lists what exists.
  EXPECT_TRUE(record_selected_short_conversation_card_adoptions(db, "short_q").empty());

  auto by_card = conversation_card_adoptions_for_proposals(db, {"p_new", "", "p_new", "p_old"});
  ASSERT_EQ(by_card.size(), 2u);
  EXPECT_EQ(by_card.at({"p_new", "trend_1"})["short_candidate_id"], "short_s");
  EXPECT_TRUE(conversation_card_adoptions_for_proposals(db, {}).empty());
}

TEST_F(CardAdoption, ReconcileLimitIsBounded) {
  auto& db = store_.db();
  json one = reconcile_selected_short_conversation_card_adoptions(db, 0);
  EXPECT_EQ(one, (json{{"checked", 1}, {"new_adoptions", 1}}));
  EXPECT_FALSE(db.in_transaction());
  json all = reconcile_selected_short_conversation_card_adoptions(db, 1000);
  EXPECT_EQ(all, (json{{"checked", 2}, {"new_adoptions", 1}}));  // short_q's transcript is not acceptable
}

TEST_F(CardAdoption, CardOutcomeHistoryNeedsThreeMeasuredShorts) {
  auto& db = store_.db();
  const std::string published = "2024-06-01T00:00:00+00:00";
  const auto adopt = [&](const std::string& candidate, const std::string& key, double start) {
    test::insert_candidate(db, {.id = candidate, .video_id = "v1", .stream_id = "s1", .start = start,
                                .end = start + 30, .status = "published"});
    db.execute(
        "INSERT INTO conversation_card_adoptions (id, proposal_id, card_key, card_topic, short_candidate_id,"
        " twitch_video_id, start_offset_seconds, end_offset_seconds, match_score, matched_terms_json, adopted_at,"
        " source_type) VALUES (?, 'p_new', ?, 't', ?, 'v1', 0, 30, 0.5, '[]', ?, 'selected_short_speech_match')",
        {std::string("adoption_").append(candidate), key, candidate, published});
  };
  double start = 1000;
  for (const char* id : {"a1", "a2", "a3"}) {
    start += 100;
    adopt(id, "early", start);
    test::insert_published_short(db, id, published, "2024-06-01T05:00:00+00:00", 1000);  // 5 hours on
  }
  const std::int64_t views[] = {100, 200, 300};
  int i = 0;
  for (const char* id : {"b1", "b2", "b3"}) {
    start += 100;
    adopt(id, "measured", start);
    test::insert_published_short(db, id, published, "2024-06-01T10:00:00+00:00", views[i++]);
  }
  for (const char* id : {"d1", "d2"}) {
    start += 100;
    test::insert_candidate(db, {.id = id, .video_id = "v1", .start = start, .end = start + 30, .status = "published"});
    test::insert_published_short(db, id, published, "2024-06-01T10:00:00+00:00", 1000);
  }
  json early = conversation_card_short_outcome_history(db, "early");
  EXPECT_EQ(early["status"], "insufficient_data");
  EXPECT_EQ(early["sample_size"], 0);
  EXPECT_TRUE(early["score"].is_null());

  json measured = conversation_card_short_outcome_history(db, "measured");
  EXPECT_EQ(measured["status"], "available");
  EXPECT_EQ(measured["sample_size"], 3);
  EXPECT_DOUBLE_EQ(measured["cohort_median"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(measured["channel_median"].get<double>(), 30.0);  // 10, 20, 30, 100, 100
  EXPECT_DOUBLE_EQ(measured["score"].get<double>(), 0.3876);
  EXPECT_EQ(measured["metric"], "views_per_hour_after_6h");
}

}  // namespace
}  // namespace corvane::shorts
