/*
 * Runs proposal generation against a fresh store and checks both the JSON it returns and the rows
 * it leaves behind. The fixture seeds one Minecraft channel snapshot as the premise, and each test
 * then chooses a provider, scripts a fake command line tool where an AI run is wanted, and calls
 * the generator for one fixed day. Results are read back through small SQL helpers, because a run
 * can return proposals, change the status of older rows and open or resolve a `missing_data` item
 * all at once. Many tests seed a pending row first, since whether it ends as superseded or stays
 * pending shows if the run was allowed to replace existing work. The last tests call the evidence
 * and intent rules directly.
 */
#include "corvane/strategy/generation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ai_test_env.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/error.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/settings.h"
#include "corvane/strategy/ai_providers.h"
#include "corvane/strategy/ai_tools.h"
#include "corvane/strategy/proposal_record.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using store::Value;
using test::AiToolEnv;
using test::FakeTool;

// Same day as the wall time set in SetUp. Rows dated 2024-05-09 or 2024-05-08 therefore count as
// earlier days, and rows dated kDay compete with what the run itself makes.
constexpr const char* kDay = "2024-05-10";

// An AI proposal that passes every gate on the fixture's Minecraft premise.
constexpr const char* kReviewedProposal = R"({"kind": "topic", "title": "Minecraft 1.21の新要素を冒頭15分で試す",
    "body": "Minecraft 1.21の新要素を冒頭で一つ試す。", "expected_effect": "冒頭のコメントが増える。", "risk": "r",
    "focus": "Minecraft 1.21", "semantic_interpretation": "Minecraft 1.21の新要素が話題になっている",
    "why_actionable_for_channel": "このチャンネルはminecraft建築配信が多い", "semantic_risk": "none",
    "execution_readiness": "ready", "target_category": "Minecraft",
    "stream_title": "Minecraft 1.21 新要素を15分で試す",
    "viewer_question": "Minecraft 1.21で最初に試す新要素を一つ教えて",
    "evidence": [{"type": "channel_snapshot", "id": "snap-1", "note": "premise"}]})";

// Shared state for the store-backed tests. Each test gets its own instance, so rows, settings and
// fake tools do not carry over, but several runs inside one test do build on each other's rows.
class GenerationTest : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  // Holds the tool environment. A test that does not call put_on_path runs with no Claude command
  // to find, which the auto and named-provider tests rely on.
  AiToolEnv env;
  test::FreshStore store;
  // A reference into store, so it has to stay declared after it: members are initialised in
  // declaration order.
  store::Db& db = store.db();

  // The clock is set before any row is written, and the snapshot is captured one hour before that
  // time, so the premise is recent enough to yield a target category proposal.
  void SetUp() override {
    clock.set_wall_utc("2024-05-10T12:00:00");
    store::set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
    // The latest channel information: a Minecraft premise.
    test::insert_snapshot(db, {.id = "snap-1",
                               .title = "建築のつづき",
                               .category = "Minecraft",
                               .category_id = "27471",
                               .captured_at = "2024-05-10T11:00:00+00:00"});
    db.commit();
  }

  // Inserts a proposal straight into the table, without the generator, and hands back the id for
  // later status checks. The titles used by callers are ones the rules do not produce, so a
  // replacing run finds no new proposal to match them and treats the row as left over.
  std::string pending_row(const std::string& id, const std::string& day, const std::string& title,
                          const std::string& status = "pending") {
    db.execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, status, ai_provider, source_type, source_name,"
        " created_at) VALUES (?1, ?2, 'strategy', ?3, ?4, 'rules', 'auto', 'rules', '2024-05-01T00:00:00+00:00')",
        {Value(id), Value(day), Value(title), Value(status)});
    db.commit();
    return id;
  }

  // Reads the stored row rather than the returned JSON, because superseded rows do not appear in a
  // run's result.
  std::string status_of(const std::string& id) {
    return db.query_value("SELECT status FROM proposals WHERE id = ?1", {Value(id)}).as_text();
  }

  // Takes complete SQL with no bound parameters, so callers splice ids into the text. The query
  // must yield a single integer.
  long long count(const std::string& sql) { return db.query_value(sql).as_int(); }

  // Looks up the item for one provider; the source is part of the key, so claude-cli and codex-cli
  // have separate items. A null JSON value means no row exists, which lets a test tell "nothing
  // recorded" from "recorded and resolved". An absent `raw_json` reads as an empty object.
  json ai_item(const std::string& source) {
    const auto row = db.query_one(
        "SELECT status, failure_reason, raw_json FROM missing_data WHERE data_name = ?1 AND attempted_source = ?2",
        {Value(PROPOSAL_AI_MISSING_DATA_NAME), Value(source)});
    if (!row) return nullptr;
    return {{"status", (*row)["status"].as_text()},
            {"failure_reason", (*row)["failure_reason"].as_text()},
            {"raw", store::json_loads((*row)["raw_json"].text_or_null(), json::object())}};
  }
};

// Four runs on one store, each depending on the rows the previous one left: a first run, a
// replacing rerun, a rerun without replacement, and a run after the day's proposals were accepted.
TEST_F(GenerationTest, RulesRunStoresRewritesAndSupersedes) {
  const std::string older = pending_row("p-old", "2024-05-09", "昨日の提案");
  // Dated the same day as the run, so only replacement can retire it, while the row above is
  // retired for belonging to an earlier day.
  const std::string stale = pending_row("p-stale", kDay, "もう作られない提案");

  // The last argument asks for replacement of the day's pending proposals.
  const auto first = generate_and_store_proposals(db, "rules", std::string(kDay), true);
  ASSERT_FALSE(first.empty());
  const json& target = first[0];
  EXPECT_EQ(target["role"], "target_category");
  EXPECT_EQ(target["semantic_review_source"], "rules");
  // The rules were asked for by name, so the proposal must not carry the marker that says they
  // stood in for a failed provider.
  EXPECT_FALSE(target.contains("provider_fallback"));
  const std::string id = target["id"].get<std::string>();
  const auto row = db.query_one("SELECT * FROM proposals WHERE id = ?1", {Value(id)});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["status"].as_text(), "pending");
  EXPECT_EQ((*row)["source_type"].as_text(), "auto");
  EXPECT_EQ((*row)["ai_provider"].as_text(), "rules");
  EXPECT_EQ((*row)["proposal_date"].as_text(), kDay);
  // The whole proposal is kept as JSON in `response_json`, beside the columns that are queried
  // directly.
  EXPECT_EQ(store::json_loads((*row)["response_json"].as_text())["title"], target["title"]);
  // One evidence row per entry. The equality holds because this proposal lists no entry twice;
  // storing collapses repeats, as the evidence test further down shows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposal_evidence WHERE proposal_id = '" + id + "'"),
            static_cast<long long>(target["evidence"].size()));
  EXPECT_EQ(status_of(older), "superseded");
  EXPECT_EQ(status_of(stale), "superseded");
  EXPECT_TRUE(ai_item("rules").is_null());

  // Again with replacement: the same rows, rewritten in place.
  const auto second = generate_and_store_proposals(db, "rules", std::string(kDay), true);
  ASSERT_EQ(second.size(), first.size());
  // The id stays the same for the same proposal on the same day, which is what makes an in-place
  // rewrite possible. The pending count then proves that no second copy was added and that the two
  // superseded rows stayed superseded.
  EXPECT_EQ(second[0]["id"], id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals WHERE status = 'pending'"), static_cast<long long>(first.size()));

  // Without replacement nothing already live is written or returned.
  EXPECT_TRUE(generate_and_store_proposals(db, "rules", std::string(kDay), false).empty());

  // Decided proposals are never touched; earlier days are still superseded.
  db.execute("UPDATE proposals SET status = 'accepted' WHERE proposal_date = ?1 AND status = 'pending'", {Value(kDay)});
  db.commit();
  const std::string older_again = pending_row("p-old-2", "2024-05-08", "一昨日の提案");
  // Every candidate now meets an accepted row, so nothing is stored and the result is empty. The
  // earlier day is superseded all the same: in a rules run, that step does not depend on having
  // stored something.
  EXPECT_TRUE(generate_and_store_proposals(db, "rules", std::string(kDay), true).empty());
  EXPECT_EQ(status_of(id), "accepted");
  EXPECT_EQ(status_of(older_again), "superseded");
}

// With no Claude command available, auto treats the rules as the chosen provider and not as a
// fallback. That is why replacement still works here, in contrast to the next test, where Claude
// is present but fails.
TEST_F(GenerationTest, AutoWithoutClaudeRunsTheRulesByChoice) {
  const std::string stale = pending_row("p-stale", kDay, "もう作られない提案");
  const auto stored = generate_and_store_proposals(db, "auto", std::string(kDay), true);
  ASSERT_FALSE(stored.empty());
  EXPECT_FALSE(stored[0].contains("provider_fallback"));
  EXPECT_EQ(status_of(stale), "superseded");
  // Counts items for every source, so an item filed under an unexpected provider name would also
  // be noticed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM missing_data WHERE data_name = 'proposal_semantic_ai_review'"), 0);
}

TEST_F(GenerationTest, AutoFallsBackToTheRulesWhenClaudeFails) {
  FakeTool claude("claude");
  env.put_on_path({&claude});
  // The tool prints nothing, exits with status 1 and gives an error text, so the failure comes
  // from the process and not from unreadable output.
  claude.reply("", 1, "boom: tool crashed");
  const std::string stale = pending_row("p-stale", kDay, "もう作られない提案");

  const auto stored = generate_and_store_proposals(db, "auto", std::string(kDay), true);
  ASSERT_FALSE(stored.empty());
  // The marking applies to every stored proposal, not just the first, so a reader of any single
  // card can see that no AI review took place. Confidence is checked as an upper bound of 0.5
  // because a rule card may already score lower.
  for (const json& p : stored) {
    EXPECT_EQ(p["provider_fallback"]["status"], "fallback_to_rules");
    EXPECT_EQ(p["provider_fallback"]["attempted_provider"], "claude-cli");
    EXPECT_EQ(p["semantic_risk"], "ai_provider_unavailable");
    EXPECT_LE(p["confidence"].get<double>(), 0.5);
    EXPECT_EQ(p["source_availability"]["ai_semantic_review"]["available"], false);
  }
  // The item is filed under the provider that was tried, although the stored proposals came from
  // the rules.
  const json item = ai_item("claude-cli");
  ASSERT_FALSE(item.is_null());
  EXPECT_EQ(item["status"], "open");
  EXPECT_EQ(item["raw"]["provider"], "claude-cli");
  // A fallback never replaces the day's pending proposals.
  EXPECT_EQ(status_of(stale), "pending");
}

// Covers two reasons for not starting Claude at all: a recent authentication failure and another
// run in progress. Both still store rule proposals.
TEST_F(GenerationTest, PausedAndBusyClaudeFallBackWithoutANewItem) {
  FakeTool claude("claude");
  env.put_on_path({&claude});
  // A valid reply is prepared on purpose. If the tool were started after all it would succeed, so
  // the run count of 0 below is what proves the attempt was skipped.
  claude.reply(R"({"proposals": []})");
  store::MissingOptions options;
  // The error text is what makes this item pause the provider: it reports a 401 authentication
  // error.
  store::upsert_missing(db, PROPOSAL_AI_MISSING_DATA_NAME, "why", std::string_view(CLAUDE_PROVIDER_NAME),
                        "Claude CLI returned 401 authentication_error", options);
  const std::string stale = pending_row("p-stale", kDay, "もう作られない提案");

  auto stored = generate_and_store_proposals(db, "auto", std::string(kDay), true);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0]["provider_fallback"]["attempt_skipped"], true);
  EXPECT_EQ(stored[0]["provider_fallback"]["status"], "auth_retry_cooldown");
  // The item was written at the clock's current time and the test does not move the clock, so the
  // whole pause of 1800 seconds is still left.
  EXPECT_EQ(stored[0]["provider_fallback"]["reason"],
            "A recent Claude authentication failure paused automatic retry for another 1800 seconds.");
  EXPECT_EQ(claude.runs(), 0);
  EXPECT_EQ(status_of(stale), "pending");
  // The seeded text is unchanged: a skipped attempt must not overwrite the failure that caused the
  // pause.
  EXPECT_EQ(ai_item("claude-cli")["failure_reason"], "Claude CLI returned 401 authentication_error");

  // Busy: another run holds the tool lock.
  db.execute("DELETE FROM missing_data");
  db.execute("DELETE FROM proposal_evidence");
  db.execute("DELETE FROM proposals");
  db.commit();
  // Takes the lock without waiting, which puts the test in the place of the other run.
  ASSERT_TRUE(claude_process_lock().try_lock_for(0));
  stored = generate_and_store_proposals(db, "auto", std::string(kDay), false);
  // Released before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the lock held for later tests in this process.
  claude_process_lock().unlock();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0]["provider_fallback"]["reason"], CLAUDE_PROVIDER_BUSY_MESSAGE);
  // Being busy is temporary, so it is reported on the proposal but not recorded as an open item.
  EXPECT_EQ(count("SELECT COUNT(*) FROM missing_data"), 0);
}

// A provider asked for by name has no fallback: the error reaches the caller, and the older
// proposal is left as it was.
TEST_F(GenerationTest, NamedProvidersFailTheRun) {
  const std::string older = pending_row("p-old", "2024-05-09", "昨日の提案");
  try {
    generate_and_store_proposals(db, "gemini", std::string(kDay));
    // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
    FAIL() << "no failure";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown provider: gemini");
  }
  // No Claude command: the named provider's own failure, with its item.
  EXPECT_THROW(generate_and_store_proposals(db, "claude-cli", std::string(kDay)), AiProviderError);
  EXPECT_EQ(ai_item("claude-cli")["status"], "open");
  EXPECT_EQ(status_of(older), "pending");
  // The one row is the seeded proposal, so neither failed call stored rule cards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals"), 1);
}

// The tool itself succeeds here, but its only candidate has none of the semantic fields, such as
// focus or execution readiness. The run then keeps the rule-made target card, credits it to the
// rules, and treats the AI part as failed.
TEST_F(GenerationTest, AiRunWhoseCandidatesFailTheGateKeepsRuleCardsAndTheItemOpen) {
  FakeTool claude("claude");
  env.put_on_path({&claude});
  claude.reply(R"({"proposals": [{"kind": "topic", "title": "話題", "body": "b", "expected_effect": "e", "risk": "r"}]})");
  const std::string stale = pending_row("p-stale", kDay, "もう作られない提案");

  const auto stored = generate_and_store_proposals(db, "claude-cli", std::string(kDay), true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["role"], "target_category");
  EXPECT_EQ(db.query_value("SELECT ai_provider FROM proposals WHERE id = ?1", {Value(stored[0]["id"].get<std::string>())})
                .as_text(),
            "rules");
  const json item = ai_item("claude-cli");
  ASSERT_FALSE(item.is_null());
  EXPECT_EQ(item["status"], "open");
  EXPECT_EQ(item["failure_reason"], "claude-cli returned no actionable proposals after validation.");
  // The counts follow the candidate through the stages: 1 returned, 0 accepted by the semantic
  // gate, 0 prepared for storage. Together they show at which stage the run lost its proposals.
  EXPECT_EQ(item["raw"]["raw_proposal_count"], 1);
  EXPECT_EQ(item["raw"]["semantic_actionable_count"], 0);
  EXPECT_EQ(item["raw"]["ai_prepared_count"], 0);
  EXPECT_FALSE(item["raw"]["semantic_rejection_counts"].empty());
  // Replacement was requested, but without an accepted AI proposal the day's pending row is kept,
  // as in a fallback.
  EXPECT_EQ(status_of(stale), "pending");
}

TEST_F(GenerationTest, ReviewedAiProposalsResolveTheItem) {
  FakeTool codex("codex");
  // Codex is located through this variable, so the fake is not put on the path as the Claude one
  // is.
  test::ScopedEnv command("CODEX_CMD", codex.program().string());
  codex.reply(std::string(R"({"proposals": [)") + kReviewedProposal + "]}");
  store::MissingOptions options;
  // An open item for the other provider, seeded to show that a successful review by Codex settles
  // it too.
  store::upsert_missing(db, PROPOSAL_AI_MISSING_DATA_NAME, "why", std::string_view(CLAUDE_PROVIDER_NAME), "boom",
                        options);
  const std::string stale = pending_row("p-stale", kDay, "もう作られない提案");

  const auto stored = generate_and_store_proposals(db, "codex-cli", std::string(kDay), true);
  // Rule cards can be stored in the same run, so the AI proposal is searched for by its review
  // source and not taken by position.
  const auto reviewed = std::find_if(stored.begin(), stored.end(),
                                     [](const json& p) { return p["semantic_review_source"] == "ai_provider"; });
  ASSERT_NE(reviewed, stored.end());
  EXPECT_EQ((*reviewed)["source_availability"]["ai_semantic_review"],
            (json{{"available", true}, {"provider", "codex-cli"}}));
  EXPECT_EQ(db.query_value("SELECT ai_provider FROM proposals WHERE id = ?1", {Value((*reviewed)["id"].get<std::string>())})
                .as_text(),
            "codex-cli");
  // No Codex failure was recorded before, so this row was written by the successful run itself,
  // directly as resolved.
  EXPECT_EQ(ai_item("codex-cli")["status"], "resolved");
  EXPECT_EQ(ai_item("claude-cli")["status"], "resolved");
  EXPECT_EQ(status_of(stale), "superseded");
}

// A proposal that repeats another's stream title in full-width digits ("１５分") is the
// same execution, as the quality rules fold width: it is turned away, not stored twice.
TEST_F(GenerationTest, AStreamTitleRepeatedInFullWidthFormsIsADuplicate) {
  FakeTool codex("codex");
  test::ScopedEnv command("CODEX_CMD", codex.program().string());
  // The copy differs from the original in two places. The new title gives it a different identity,
  // so only the stream title can expose it as a repeat. Both searches must match the constant
  // above: a text that is not found makes replace throw, so edit them together. The lengths are
  // byte counts, as find and replace require for UTF-8 text.
  std::string wide = kReviewedProposal;
  wide.replace(wide.find("冒頭15分で試す"), std::string("冒頭15分で試す").size(), "最初の一手を見せる");
  wide.replace(wide.find("新要素を15分で試す"), std::string("新要素を15分で試す").size(), "新要素を１５分で試す");
  codex.reply(std::string(R"({"proposals": [)") + kReviewedProposal + ", " + wide + "]}");

  const auto stored = generate_and_store_proposals(db, "codex-cli", std::string(kDay), true);
  const auto reviewed = std::count_if(stored.begin(), stored.end(),
                                      [](const json& p) { return p["semantic_review_source"] == "ai_provider"; });
  EXPECT_EQ(reviewed, 1);
  // The counter names the reason: the copy was refused for its execution key and not for its
  // identity key, which the changed title had made different.
  EXPECT_EQ(ai_item("codex-cli")["raw"]["preparation_rejection_counts"]["duplicate_execution_key"], 1);
}

// A run where one proposal survives still records what was turned away: a proposal
// the semantic gate refused and a second copy of the survivor are both counted, on
// the resolved item and on the stored proposal.
TEST_F(GenerationTest, ASuccessfulAiRunKeepsItsRejectionCounts) {
  FakeTool codex("codex");
  test::ScopedEnv command("CODEX_CMD", codex.program().string());
  const std::string good = kReviewedProposal;
  // Three candidates, traced through the stages: 3 returned, 2 pass the semantic gate because the
  // bare topic is refused, and 1 is prepared because the second copy repeats the first.
  codex.reply(R"({"proposals": [)" + good + ", " + good +
              R"(, {"kind": "topic", "title": "話題", "body": "b", "expected_effect": "e", "risk": "r"}]})");

  const auto stored = generate_and_store_proposals(db, "codex-cli", std::string(kDay), true);
  const json item = ai_item("codex-cli");
  ASSERT_EQ(item["status"], "resolved");
  const json& raw = item["raw"];
  EXPECT_EQ(raw["raw_proposal_count"], 3);
  EXPECT_EQ(raw["semantic_actionable_count"], 2);
  EXPECT_EQ(raw["ai_prepared_count"], 1);
  // An exact copy is caught by the identity key. The full-width variant in the previous test gets
  // past that check and is stopped by the execution key.
  EXPECT_EQ(raw["preparation_rejection_counts"]["duplicate_identity_key"], 1);
  EXPECT_FALSE(raw["semantic_rejection_counts"].empty());

  const auto reviewed = std::find_if(stored.begin(), stored.end(),
                                     [](const json& p) { return p["semantic_review_source"] == "ai_provider"; });
  ASSERT_NE(reviewed, stored.end());
  // Parsed from the stored row, so the counts are shown to be saved with the proposal and not only
  // present in the returned value.
  const json record = store::json_loads(
      db.query_value("SELECT response_json FROM proposals WHERE id = ?1", {Value((*reviewed)["id"].get<std::string>())})
          .text_or_null());
  EXPECT_EQ(record["ai_run_counts"]["preparation_rejection_counts"], raw["preparation_rejection_counts"]);
  EXPECT_EQ(record["ai_run_counts"]["semantic_rejection_counts"], raw["semantic_rejection_counts"]);
}

// The candidate passes the semantic gate but cites an evidence id that no row has. The counts are
// therefore 1 actionable and 0 prepared, with the unresolved evidence given as the reason.
TEST_F(GenerationTest, AiProposalWithUnknownEvidenceIsDroppedAndNothingIsStored) {
  FakeTool claude("claude");
  env.put_on_path({&claude});
  claude.reply(R"({"proposals": [{"kind": "title", "title": "Minecraft 1.21の新要素を冒頭15分で試す",
    "body": "b", "expected_effect": "e", "risk": "r", "focus": "Minecraft 1.21",
    "semantic_interpretation": "Minecraft 1.21の新要素が話題になっている",
    "why_actionable_for_channel": "このチャンネルはminecraft建築配信が多い", "semantic_risk": "none",
    "execution_readiness": "ready", "evidence": [{"type": "external_item", "id": "nowhere"}]}]})");
  db.execute("DELETE FROM channel_snapshots");  // no premise, so no rule-made target proposal
  db.commit();
  const std::string older = pending_row("p-old", "2024-05-09", "昨日の提案");

  EXPECT_TRUE(generate_and_store_proposals(db, "auto", std::string(kDay), true).empty());
  // Unlike the rules run that stored nothing but still retired earlier days, an AI run left with
  // nothing to store leaves the older proposal pending.
  EXPECT_EQ(status_of(older), "pending");
  const json item = ai_item("claude-cli");
  ASSERT_FALSE(item.is_null());
  EXPECT_EQ(item["raw"]["semantic_actionable_count"], 1);
  EXPECT_EQ(item["raw"]["prepared_count"], 0);
  EXPECT_EQ(item["raw"]["preparation_rejection_counts"], (json{{"evidence_unresolved", 1}}));
}

TEST_F(GenerationTest, EvidenceValidation) {
  db.execute(
      "INSERT INTO notifications (id, notification_text, sent_at, stream_title, source_type, source_name, captured_at)"
      " VALUES ('n-1', '通知本文', '2024-05-09T10:00:00+00:00', '配信タイトル', 'import', 'csv',"
      " '2024-05-09T10:00:00+00:00')");
  db.commit();
  // Six entries, three valid. The notification is found by its stream title once the spaces are
  // trimmed, and the snapshot counts twice. The clip id does not exist, the tweet borrows a
  // snapshot's id under the wrong type, and the last entry is not an object.
  const json proposal = {{"title", "x"},
                         {"evidence", json::array({{{"type", "notification"}, {"id", " 配信タイトル "}, {"note", "n"}},
                                                   {{"type", "channel_snapshot"}, {"id", "snap-1"}},
                                                   {{"type", "channel_snapshot"}, {"id", "snap-1"}},
                                                   {{"type", "clip"}, {"id", "nowhere"}},
                                                   {{"type", "tweet"}, {"id", "snap-1"}},
                                                   "odd"})}};
  const json checked = validate_proposal_evidence(db, proposal);
  EXPECT_EQ(checked["_evidence_validation"], (json{{"input_count", 6}, {"valid_count", 3}, {"invalid_count", 3}}));
  // The id keeps the trimmed title that was cited and is not replaced by the row id n-1.
  EXPECT_EQ(checked["evidence"][0], (json{{"type", "notification"}, {"id", "配信タイトル"}, {"note", "n"}}));
  EXPECT_TRUE(checked["evidence"][1]["note"].is_null());
  // Evidence that is not an array counts as no input at all, instead of as one invalid entry.
  EXPECT_EQ(validate_proposal_evidence(db, {{"evidence", "none"}})["_evidence_validation"]["input_count"], 0);

  pending_row("p-x", kDay, "x");
  replace_proposal_evidence(db, "p-x", checked["evidence"]);
  // Validation keeps repeats, so three entries go in, but the two identical snapshot references
  // become one row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposal_evidence WHERE proposal_id = 'p-x'"), 2);
}

// These rules work on JSON alone, so the test needs neither the fixture nor a store.
TEST(GenerationRules, IntentPolicy) {
  // The two premises lie on either side of the confidence limit. With a fit score of 0.1 the
  // proposal is dropped at 0.6 but kept at 0.5, because an uncertain premise must not veto a
  // proposal.
  const json confident = {{"next_stream_context", {{"category", "Minecraft"}, {"confidence", 0.6}}}};
  const json unsure = {{"next_stream_context", {{"category", "Minecraft"}, {"confidence", 0.5}}}};
  const json low_fit = {{"kind", "Topic"}, {"title", "t"}, {"score_components", {{"intent_fit_score", 0.1}}}};
  EXPECT_TRUE(apply_proposal_intent_policy(low_fit, confident).is_null());
  EXPECT_EQ(apply_proposal_intent_policy(low_fit, unsure)["kind"], "Topic");
  json string_fit = low_fit;
  string_fit["score_components"]["intent_fit_score"] = "0.1";  // numbers only
  EXPECT_FALSE(apply_proposal_intent_policy(string_fit, confident).is_null());

  // A supplemental talk item is not a title suggestion, so its kind becomes strategy. The blank
  // title gets a default text, and the category is taken over from the premise.
  const json talk = {{"kind", "title"}, {"title", " "}, {"role", "supplemental_talk"}};
  const json moved = apply_proposal_intent_policy(talk, confident);
  EXPECT_EQ(moved["kind"], "strategy");
  EXPECT_EQ(moved["title"], "補助話題: 外部トピック");
  EXPECT_EQ(moved["inferred_context"]["category"], "Minecraft");
  // Without a role of its own, a proposal takes its kind as the role.
  EXPECT_EQ(apply_proposal_intent_policy({{"kind", "strategy"}}, confident)["role"], "strategy");

  // The review source decides who gets the credit: a rule card made during a claude-cli run still
  // counts as made by the rules.
  EXPECT_EQ(proposal_generation_source({{"semantic_review_source", "rules"}}, "claude-cli"), "rules");
  EXPECT_EQ(proposal_generation_source({{"semantic_review_source", "ai_provider"}}, "codex-cli"), "codex-cli");

  const json availability = {
      {"missing_open",
       {{"high", 1},
        {"total", 3},
        {"data_names", json::array({"proposal_ai_provider_connectivity", "proposal_semantic_ai_review", "x"})}}}};
  // A successful AI run removes the two AI-related names from the open list and lowers the total
  // to match, 3 - 2 = 1. The high count is passed through unchanged.
  const json marked = successful_ai_source_availability(availability, "claude-cli");
  EXPECT_EQ(marked["ai_semantic_review"], (json{{"available", true}, {"provider", "claude-cli"}}));
  EXPECT_EQ(marked["missing_open"], (json{{"high", 1}, {"total", 1}, {"data_names", json::array({"x"})}}));
}

}  // namespace
}  // namespace corvane::strategy
