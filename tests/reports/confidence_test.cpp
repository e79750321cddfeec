/*
 * Checks how readiness counts become confidence gates, and how each stored outcome gets a reason
 * for being learnt from or not. The gate tests mostly hand confidence_summary a built readiness
 * object and look gates up by name, while the report test lets confidence_report work from an
 * empty store. The audit tests insert streams, sessions, proposals and outcomes, then read the
 * audit back as JSON and as text. Tests that depend on the date pin the wall clock before they
 * call the report or audit code.
 */
#include "corvane/reports/confidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::reports {
namespace {

using nlohmann::json;
using store::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a readiness object in which only the counts, the monitor state and the incoming commands
// vary. Counts that a test leaves out act as zero: an empty object blocks metric_ready_sessions
// just as an empty store does.
json readiness_with(const json& counts, bool running = false, const char* live_status = "stopped",
                    const json& next_commands = json::array()) {
  return {{"status", "partial"},
          {"usable_v1", false},
          {"usability_level", "low_confidence"},
          {"counts", counts},
          {"warnings", json::array()},
          {"blockers", json::array()},
          {"next_commands", next_commands},
          {"live_monitor", {{"running", running}, {"status", live_status}}}};
}

// Gates are found by name, so these tests do not depend on their position in the array. An absent
// gate comes back as null JSON, and comparing its status with a string then fails the expectation.
json gate(const json& summary, const std::string& name) {
  for (const json& g : summary["gates"]) {
    if (g["name"] == name) return g;
  }
  return nullptr;
}

TEST(ConfidenceGates, StatusRemainingAndCommands) {
  test::FreshStore store;
  json summary = confidence_summary(store.db(), readiness_with({{"metric_ready_sessions", 3}}));
  json first = gate(summary, "metric_ready_sessions");
  EXPECT_EQ(first["status"], "warn");
  // The target is 5 sessions, so 3 leave 2 to go. Some progress gives warn, and none at all gives
  // block.
  EXPECT_EQ(first["remaining"], 2);
  EXPECT_EQ(first["command"], "corvane live monitor");
  EXPECT_EQ(gate(confidence_summary(store.db(), readiness_with(json::object())), "metric_ready_sessions")["status"],
            "block");
  // Nothing linked, linkable or ambiguous: nothing to reach.
  EXPECT_EQ(gate(summary, "linked_chat")["status"], "pass");
  // The target is linked plus linkable messages. With both at zero it is 0, and 0 of 0 passes.
  EXPECT_EQ(gate(summary, "linked_chat")["target"], 0);
  const json linked = confidence_summary(
      store.db(), readiness_with({{"chat_messages_linked", 10}, {"chat_messages_linkable", 0}}));
  // The expected gate comes from the same builder the library exposes, so the comparison covers
  // its whole object, texts included. The ambiguous figure is not part of what the builder returns
  // and has to be added by hand.
  json expected = confidence_gate("linked_chat", 10, 10,
                                  "Only safely linked chat messages are used for chat reaction learning.",
                                  "corvane session link-chat --apply");
  expected["ambiguous"] = 0;
  EXPECT_EQ(gate(linked, "linked_chat"), expected);
  EXPECT_EQ(gate(linked, "linked_chat")["remaining"], 0);
  // Ambiguous messages are never linked: they are counted beside the gate, not in its
  // target, so they cannot hold it back for good.
  const json ambiguous = confidence_summary(
      store.db(), readiness_with({{"chat_messages_linked", 10}, {"chat_messages_linkable", 2},
                                  {"chat_messages_ambiguous", 7}}));
  // 10 linked plus 2 linkable make 12. The 7 ambiguous ones would make it 19 if they were counted.
  // Since 10 is short of 12, the gate warns.
  EXPECT_EQ(gate(ambiguous, "linked_chat")["target"], 12);
  EXPECT_EQ(gate(ambiguous, "linked_chat")["status"], "warn");
  EXPECT_EQ(gate(ambiguous, "linked_chat")["ambiguous"], 7);
  const json only_ambiguous = confidence_summary(
      store.db(), readiness_with({{"chat_messages_linked", 10}, {"chat_messages_ambiguous", 7}}));
  EXPECT_EQ(gate(only_ambiguous, "linked_chat")["status"], "pass");
  // The readiness object carried no commands, so these three come from the confidence code itself.
  // ElementsAre also fixes their order.
  EXPECT_THAT(summary["next_commands"].get<std::vector<std::string>>(),
              ElementsAre("corvane live monitor", "corvane ingest clipboard", "corvane report outcome-audit"));
}

TEST(ConfidenceGates, RunningMonitorAndActiveCaptureLeaveOnlyTheAuditCommand) {
  test::FreshStore store;
  const json running = confidence_summary(store.db(), readiness_with(json::object(), true, "waiting",
                                                                     {"corvane post-stream"}));
  // These gates would otherwise suggest starting the monitor, which is pointless while it already
  // runs, so their command is null.
  for (const char* name : {"metric_ready_sessions", "real_stream_metrics", "eventsub_live_capture"}) {
    EXPECT_TRUE(gate(running, name)["command"].is_null()) << name;
  }
  // Commands handed in by readiness come first, then those the confidence code adds.
  EXPECT_THAT(running["next_commands"].get<std::vector<std::string>>(),
              ElementsAre("corvane post-stream", "corvane ingest clipboard", "corvane report outcome-audit"));

  const json capturing = confidence_summary(store.db(), readiness_with(json::object(), true, "capturing"));
  // Once the monitor is capturing, the clipboard suggestion goes as well. In the waiting state
  // above it was still listed.
  EXPECT_THAT(capturing["next_commands"].get<std::vector<std::string>>(), ElementsAre("corvane report outcome-audit"));

}

TEST(ConfidenceGates, ReportShowsWhyAndNextOnlyForFailingGates) {
  test::FreshStore store;
  platform::TestClock clock{0};
  clock.set_wall_utc("2024-05-10T12:00:00");
  const std::string text = confidence_report(store.db());
  // The whole opening is compared, so a change to the heading, the bullet order or the wording of
  // the first gate shows up here. An empty store has 0 of 5 sessions, which leaves 5 remaining.
  EXPECT_TRUE(text.starts_with("# Corvane Confidence\n\n- status: not_ready\n- usable_v1: false\n"
                               "- usability_level: blocked\n\n## Confidence Gates\n\n"
                               "- [block] metric_ready_sessions: 0/5 (remaining 5)\n"
                               "  - why: Run live monitor or import Creator Dashboard stream summaries until 5+ real"
                               " metric-ready sessions exist.\n  - next: `corvane live monitor`\n"))
      << text;
  // The next gate follows directly on the passing one, which proves that no why or next line was
  // printed between them.
  EXPECT_THAT(text, HasSubstr("- [pass] linked_chat: 0/0 (remaining 0) ambiguous=0\n- [block] eventsub_live_capture"));
  EXPECT_THAT(text, HasSubstr("\n## Next Commands\n\n- `corvane live preflight`\n"));
  // With true as second argument the report ends as a JSON object and a newline instead of
  // Markdown.
  EXPECT_TRUE(confidence_report(store.db(), true).ends_with("}\n"));
}

// Holds the pinned clock, a fresh store and the common stream start. store must stay declared
// before db, because db is a reference obtained from it and members are initialised in declaration
// order.
class OutcomeAuditTest : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  test::FreshStore store;
  store::Db& db = store.db();
  const std::string start = "2024-05-08T20:00:00+00:00";

  void SetUp() override { clock.set_wall_utc("2024-05-10T12:00:00"); }

  // The defaults describe an outcome that lacks only its learning note: recorded at 23:00 for a
  // stream that ran from 20:00 to 21:00, bound five minutes after the start, with 4 samples and
  // confirmed execution. Each test case overrides what it needs. The cases use designated
  // initializers, which must follow the order of these fields, so reordering them breaks the
  // build.
  struct Case {
    std::string id;
    std::string proposal_status = "accepted";
    bool has_proposal = true;
    std::string recorded = "2024-05-08T23:00:00+00:00";
    int samples = 4;
    std::string execution = "fully_applied";
    std::string bound_at = "2024-05-08T20:05:00+00:00";
    bool quarantined = false;
    bool learned = false;
  };

  // Writes one outcome with everything it refers to. The other ids derive from the case id, so
  // o_learned gets stream s_o_learned and proposal p_o_learned, which the report test spells out.
  void add(const Case& c) {
    const std::string stream = "s_" + c.id;
    test::StreamRow row = test::ended_stream(stream, start, 3600);
    row.source_name = "twitch_live_monitor";
    test::insert_stream(db, row);
    db.execute(
        "INSERT INTO stream_sessions (id, stream_id, started_at, source_type, source_name, updated_at)"
        " VALUES (?1, ?1, ?2, 'derived', 'x', ?2)",
        {Value(stream), Value(start)});
    const std::string proposal = "p_" + c.id;
    // Without a proposal there is no decision either, and the outcome below stores NULL as its
    // proposal_id.
    if (c.has_proposal) {
      db.execute(
          "INSERT INTO proposals (id, proposal_date, target_stream_id, experiment_bound_at, experiment_binding_source,"
          " kind, title, status, ai_provider, source_type, source_name, created_at) VALUES (?1, '2024-05-08', ?2, ?3,"
          " 'live_monitor', 'experiment', 'Try', ?4, 'rules', 'auto', 'rules', '2024-05-08T10:00:00+00:00')",
          {Value(proposal), Value(stream), Value(c.bound_at), Value(c.proposal_status)});
      // The decision reuses the proposal id as its own and is accepted an hour before the stream,
      // whatever the proposal status is. A pending case is therefore pending in the proposals row
      // alone.
      db.execute(
          "INSERT INTO decisions (id, proposal_id, status, decided_at, source_type)"
          " VALUES (?1, ?1, 'accepted', '2024-05-08T19:00:00+00:00', 'experiment_cli')",
          {Value(proposal)});
    }
    // The sample count has no column here: it travels inside calc_json under evaluation.
    db.execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, execution_status, effectiveness_score, recorded_at,"
        " source_type, calc_json) VALUES (?1, ?2, ?3, 'positive', ?4, 0.2, ?5, 'auto', ?6)",
        {Value(c.id), c.has_proposal ? Value(proposal) : Value(), Value(stream), Value(c.execution), Value(c.recorded),
         Value(store::json_dumps({{"evaluation", {{"sample_count", c.samples}}}}))});
    // At most one note is written per outcome. If both flags were set, quarantined would win and
    // give weight 0 instead of 1.
    if (c.quarantined || c.learned) {
      db.execute(
          "INSERT INTO learning_notes (id, note_date, scope, note, source_outcome_id, weight, created_at)"
          " VALUES (?1, '2024-05-08', ?2, 'x', ?3, ?4, '2024-05-09T00:00:00+00:00')",
          {Value("n_" + c.id), Value(c.quarantined ? "quarantined_execution" : "outcome"), Value(c.id),
           Value(c.quarantined ? 0.0 : 1.0)});
    }
  }
};

TEST_F(OutcomeAuditTest, EachOutcomeNamesWhyItIsOrIsNotLearntFrom) {
  // Some cases fail two checks and so fix which one is reported. o_thin has 2 samples and unknown
  // execution but must say insufficient_data. o_quarantined and o_late are both bound at 21:00, an
  // hour after the start, and differ only in the note, so the note takes precedence over the late
  // binding. o_early is recorded at 20:30, while its stream still runs until 21:00.
  const struct {
    Case c;
    const char* status;
  } cases[] = {
      {{.id = "o_pending", .proposal_status = "pending"}, "proposal_not_learning_status"},
      {{.id = "o_early", .recorded = "2024-05-08T20:30:00+00:00"}, "outcome_recorded_before_stream_end"},
      {{.id = "o_thin", .samples = 2, .execution = "unknown"}, "insufficient_data"},
      {{.id = "o_quarantined", .bound_at = "2024-05-08T21:00:00+00:00", .quarantined = true},
       "quarantined_learning_note"},
      {{.id = "o_late", .bound_at = "2024-05-08T21:00:00+00:00"}, "binding_late_binding"},
      {{.id = "o_unconfirmed", .execution = "unknown"}, "execution_unverified"},
      {{.id = "o_learned", .learned = true}, "learned"},
      {{.id = "o_no_note"}, "eligible_missing_learning_note"},
      {{.id = "o_orphan", .has_proposal = false}, "no_proposal"},
  };
  for (const auto& entry : cases) add(entry.c);
  const json audit = outcome_learning_audit(db, 20, false);
  ASSERT_EQ(audit["rows"].size(), std::size(cases));
  for (const auto& entry : cases) {
    bool found = false;
    // Row order is not part of the check. Rows are matched by id, and found catches an outcome the
    // audit left out.
    for (const json& row : audit["rows"]) {
      if (row["id"] != entry.c.id) continue;
      found = true;
      EXPECT_EQ(row["learning_status"], entry.status) << entry.c.id;
    }
    EXPECT_TRUE(found) << entry.c.id;
  }
  // Two notes are in the table, one ordinary and one quarantined, so the first figure leaves out
  // the quarantined one.
  EXPECT_EQ(audit["learning_notes"], 1);
  EXPECT_EQ(audit["quarantined_learning_notes"], 1);
  EXPECT_EQ(audit["status_counts"]["learned"], 1);
  // Nine outcomes lead to just three commands, in this order, with placeholders in place of real
  // ids.
  EXPECT_THAT(audit["next_commands"].get<std::vector<std::string>>(),
              ElementsAre("corvane decide <proposal_id> --status accepted",
                          "corvane outcome auto-evaluate --proposal-id <proposal_id> --stream-id <stream_id>",
                          "corvane outcome confirm-execution <outcome_id> --status fully_applied"));
  EXPECT_THAT(outcome_learning_audit_report(db, 20, false, false),
              HasSubstr("- [learned] o_learned effect=positive execution=fully_applied binding=verified"
                        " proposal=p_o_learned stream=s_o_learned\n  - title: Try\n"));
}

// Measured sessions without an outcome split by whether an adopted proposal
// targets them: one adopted by two proposals counts once, a pending proposal
// or a session without measured figures not at all.
TEST_F(OutcomeAuditTest, BackfillableStreamsSplitByAdoptedProposal) {
  // c has two adopted proposals with different statuses, so it shows both that partially_accepted
  // counts as adopted and that the stream is not counted twice.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a", {"accepted"}}, {"b", {"pending"}}, {"c", {"accepted", "partially_accepted"}}, {"d", {}}, {"e", {"accepted"}}};
  for (const auto& [id, statuses] : cases) {
    const std::string stream = "s_" + id;
    test::insert_stream(db, test::ended_stream(stream, start, 3600));
    // avg_viewers is 10 for every session, e included, so it is the missing coverage status alone
    // that makes e unmeasured.
    db.execute(
        "INSERT INTO stream_sessions (id, stream_id, started_at, viewer_coverage_status, avg_viewers, source_type,"
        " source_name, updated_at) VALUES (?1, ?1, ?2, ?3, 10, 'derived', 'x', ?2)",
        {Value(stream), Value(start), Value(id == "e" ? "missing" : "full")});
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      db.execute(
          "INSERT INTO proposals (id, proposal_date, target_stream_id, kind, title, status, ai_provider, source_type,"
          " source_name, created_at) VALUES (?1, '2024-05-08', ?2, 'experiment', 'Try', ?3, 'rules', 'auto', 'rules',"
          " '2024-05-08T10:00:00+00:00')",
          {Value("p_" + id + std::to_string(i)), Value(stream), Value(statuses[i])});
    }
  }
  const json audit = outcome_learning_audit(db, 20, false);
  // a, b, c and d are measured, which gives 4. Of these a and c have an adopted proposal and b and
  // d have none, so the split is 2 and 2.
  EXPECT_EQ(audit["backfillable_streams"], 4);
  EXPECT_EQ(audit["backfillable_learning_streams"], 2);
  EXPECT_EQ(audit["backfillable_unlinked_streams"], 2);
}

TEST_F(OutcomeAuditTest, EmptyStoreAuditsNothingAndSuggestsTodaysProposals) {
  const json audit = outcome_learning_audit(db);
  for (const char* key : {"total_outcomes", "sampled_outcomes", "learning_notes", "quarantined_learning_notes",
                          "backfillable_streams", "backfillable_learning_streams", "backfillable_unlinked_streams",
                          "adopted_proposals_without_outcome"}) {
    EXPECT_EQ(audit[key], 0) << key;
  }
  // Compared as a whole array, so a second suggestion on an empty store would fail.
  EXPECT_EQ(audit["next_commands"], json({"corvane propose today --provider rules"}));
  const std::string text = outcome_learning_audit_report(db);
  // Empty sections keep their heading and say none instead of disappearing. The block runs to the
  // end of the list, so section order is fixed too.
  EXPECT_THAT(text, HasSubstr("- adopted_proposals_without_outcome: 0\n\n## Status Counts\n\n- none\n\n"
                              "## Binding Status Counts\n\n- none\n\n## Next Commands\n\n"
                              "- `corvane propose today --provider rules`\n\n## Recent Outcomes\n\n- none\n"));
}

}  // namespace
}  // namespace corvane::reports
