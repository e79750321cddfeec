/*
 * Checks how a proposal record, held as free-form JSON, becomes database rows. The record is
 * reduced to a fixed experiment map and a flat proposal row, while its evidence list is cleaned
 * and stored in a table of its own. The row carries the generated id, so it is built and inserted
 * first and the evidence is then attached under that id. Evidence ids are also checked against the
 * table of their own type, and records of provider fallback are compared as plain JSON.
 */
#include "corvane/strategy/proposal_record.h"

#include <gtest/gtest.h>

#include "corvane/store/json.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;

// GoogleTest creates this anew for each test, so rows never carry over. The store must stay
// declared ahead of the reference into it.
class ProposalRecordTest : public ::testing::Test {
 protected:
  test::FreshStore store;
  store::Db& db = store.db();
};

TEST_F(ProposalRecordTest, EvidenceIdsExistOnlyForTheirOwnType) {
  // Each type gets one row with its own id, so an id that exists under another type, such as ext_a
  // given as a clip, must be refused.
  test::insert_stream(db, {.id = "stream_a"});
  test::insert_snapshot(db, {.id = "snap_a", .captured_at = "2024-05-01T20:00:00+00:00"});
  db.execute(
      "INSERT INTO external_items (id, source_type, source_name, external_id, title, fetched_at)"
      " VALUES ('ext_a', 'rss', 'rss:a', 'x1', 'T', '2024-05-01T00:00:00+00:00')");
  db.execute(
      "INSERT INTO trend_topics (id, topic_name, first_seen_at, last_seen_at)"
      " VALUES ('trend_a', 'T', '2024-05-01', '2024-05-01')");
  db.execute(
      "INSERT INTO clips (id, platform, platform_clip_id, title, fetched_at, source_type, source_name)"
      " VALUES ('clip_a', 'twitch', 'c1', 'T', '2024-05-01', 'auto', 'twitch_clips')");
  db.execute(
      "INSERT INTO notifications (id, notification_text, stream_title, source_type, source_name, captured_at)"
      " VALUES ('notif_a', 'Going live now', 'Evening stream', 'import', 'creator_dashboard_csv', '2024-05-01')");

  // Notifications can be cited by id, full text or full stream title, but not by part of a title:
  // "Evening" fails. Type names are case-sensitive, and quote characters in an id are matched as
  // plain text.
  const struct {
    const char* type;
    const char* id;
    bool valid;
  } cases[] = {
      {"external_item", "ext_a", true},     {"external_item", "stream_a", false},
      {"trend_topic", "trend_a", true},     {"clip", "clip_a", true},
      {"clip", "ext_a", false},             {"stream", "stream_a", true},
      {"stream", "missing", false},         {"channel_snapshot", "snap_a", true},
      {"notification", "notif_a", true},    {"notification", "Evening stream", true},
      {"notification", "Going live now", true}, {"notification", "Evening", false},
      {"Stream", "stream_a", false},        {"video", "stream_a", false},
      {"stream", "", false},                {"external_item", "' OR '1'='1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evidence_id_exists(db, c.type, c.id), c.valid) << c.type << " " << c.id;
  }
}

TEST_F(ProposalRecordTest, ExperimentMapHoldsExactlyItsKeysWithNullsForMissingOnes) {
  const json record = {{"focus", "新作RPG"},
                       {"run_of_show", json::array({run_of_show_step("0〜3分", "挨拶")})},
                       {"title", "not in the map"},
                       {"success_metrics", {"chat_count"}}};
  const json map = experiment_map(record);
  // The size check and the key loop together pin the map to exactly the listed keys. Keys outside
  // the list, such as title, are dropped.
  ASSERT_EQ(map.size(), 24u);
  for (std::string_view key : EXPERIMENT_MAP_KEYS) EXPECT_TRUE(map.contains(key)) << key;
  EXPECT_FALSE(map.contains("title"));
  EXPECT_EQ(map["focus"], "新作RPG");
  EXPECT_EQ(map["run_of_show"][0]["time"], "0〜3分");
  EXPECT_EQ(map["success_metrics"], json({"chat_count"}));
  EXPECT_TRUE(map["talk_flow"].is_null());
  // Input that is not an object still gives the full set of keys, so readers of the map need not
  // test whether a key is present.
  EXPECT_EQ(experiment_map(json("not a map")).size(), 24u);
}

TEST_F(ProposalRecordTest, EvidenceRowsKeepOneRowPerTypeAndIdPair) {
  // Six entries leave two rows. " stream " trims to the type of the first entry and repeats its
  // id, so the first note wins. The clip shares the id but not the type and stays. A blank id, a
  // plain string and an entry without a type are dropped.
  const json evidence = json::array({
      evidence_item("stream", "s1", "first"),
      {{"type", " stream "}, {"id", "s1"}, {"note", "again"}},
      evidence_item("clip", "s1"),
      {{"type", "stream"}, {"id", "  "}},
      "not a map",
      {{"id", "s2"}},
  });
  const json rows = proposal_evidence_rows(evidence);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], evidence_item("stream", "s1", "first"));
  EXPECT_EQ(rows[1], evidence_item("clip", "s1"));
  EXPECT_TRUE(proposal_evidence_rows(json::object()).empty());
}

TEST_F(ProposalRecordTest, StoredRowCarriesRecordScoresAndCanonicalJson) {
  // Leaves out success_metric and sets risk to an empty text, so that the checks below can tell a
  // missing value, stored as null, from an empty one, stored as it is.
  const json record = {
      {"kind", "topic"},
      {"title", "新作の話"},
      {"body", "本文"},
      {"expected_effect", "チャット増"},
      {"risk", ""},
      {"confidence", 0.42},
      {"data_quality", "medium"},
      {"score_components", {{"market_score", 0.6}, {"final_score", 0.55}, {"intent_fit_score", 0.9}}},
      {"evidence", json::array({evidence_item("stream", "s1", "n"), evidence_item("stream", "s1", "dup")})},
      {"focus", "新作"},
  };
  const json row = proposal_row(record, {.proposal_date = "2024-05-02",
                                         .generation_source = "rules",
                                         .prompt_context_json = "{}",
                                         .created_at = "2024-05-02T00:00:00+00:00"});
  insert_proposal_row(db, row);
  replace_proposal_evidence(db, row["id"].get<std::string>(), record["evidence"]);
  db.commit();

  const auto stored = db.query_one("SELECT * FROM proposals WHERE id = ?1", {row["id"].get<std::string>()});
  ASSERT_TRUE(stored);
  const json r = stored->to_json();
  EXPECT_EQ(r["id"].get<std::string>().rfind("proposal_", 0), 0u);
  EXPECT_EQ(r["status"], "pending");
  EXPECT_EQ(r["source_type"], "auto");
  // The single generation_source option fills both ai_provider and source_name.
  EXPECT_EQ(r["ai_provider"], "rules");
  EXPECT_EQ(r["source_name"], "rules");
  EXPECT_TRUE(r["target_stream_id"].is_null());
  EXPECT_TRUE(r["success_metric"].is_null());
  EXPECT_EQ(r["risk"], "");
  EXPECT_DOUBLE_EQ(r["confidence"].get<double>(), 0.42);
  // Known score components are copied into columns of their own, and one absent from the record,
  // such as channel_fit_score, becomes null. The complete set is kept in score_components_json.
  EXPECT_DOUBLE_EQ(r["market_score"].get<double>(), 0.6);
  EXPECT_TRUE(r["channel_fit_score"].is_null());
  EXPECT_DOUBLE_EQ(r["final_score"].get<double>(), 0.55);
  EXPECT_EQ(r["source_availability_json"], "{}");
  EXPECT_EQ(r["score_components_json"], store::json_dumps(record["score_components"]));
  EXPECT_EQ(r["response_json"], store::json_dumps(record));
  const json experiment = store::json_loads(r["experiment_json"].get<std::string>());
  EXPECT_EQ(experiment.size(), 24u);
  EXPECT_EQ(experiment["focus"], "新作");

  const auto evidence = db.query("SELECT evidence_type, evidence_id, note FROM proposal_evidence");
  // The record listed the same stream twice, and the stored row keeps the note of the first entry.
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0]["note"].as_text(), "n");

  // Replacing drops the old rows.
  replace_proposal_evidence(db, row["id"].get<std::string>(), json::array({evidence_item("clip", "c9")}));
  const auto replaced = db.query("SELECT evidence_type FROM proposal_evidence");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0][0].as_text(), "clip");
}

TEST_F(ProposalRecordTest, FallbackRecordMarksOnlySkippedAttempts) {
  // The whole object is compared, so this also proves that attempt_skipped is absent, not false,
  // when an attempt was really made.
  EXPECT_EQ(provider_fallback_record("claude-cli", "boom", FALLBACK_TO_RULES),
            json({{"attempted_provider", "claude-cli"}, {"reason", "boom"}, {"status", "fallback_to_rules"}}));
  EXPECT_EQ(provider_fallback_record("claude-cli", "paused", AUTH_RETRY_COOLDOWN, true)["attempt_skipped"], true);
}

}  // namespace
}  // namespace corvane::strategy
