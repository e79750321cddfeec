/*
 * Runs the path from proposal to decision, outcome and learning note against a real store, with a
 * clock that the tests move by hand. A test lays down streams and viewer figures, binds a proposal
 * to one of them, moves the clock past the stream's end, records an outcome and reads the stored
 * rows back. Both the order and the times matter: earlier streams must exist before recording to
 * count as baseline samples, and the binding time relative to the stream's start decides whether
 * the outcome may teach. The later tests cover confirming execution, recalculating, backfilling
 * and previewing relinks. The last one works on generated histories and compares a recorded
 * outcome with figures computed separately.
 */
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/error.h"
#include "corvane/store/connect.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/outcomes.h"
#include "support/fresh_store.h"
#include "support/history_store.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using store::Value;
using test::utc_plus;

// Start of the target stream, from which the other fixture times are offset. A binding at 20:06
// counts as verified in these tests, while one at 20:30 counts as late.
constexpr const char* kStart = "2024-05-10T20:00:00+00:00";

// The neutral band includes its edges: 0.1 and -0.1 stay neutral, while 0.1001 and -0.1001 fall
// outside it. At least three samples are needed, so a score of 0.5 with two samples is still
// insufficient_data.
TEST(OutcomeRules, EffectsWeightsAndNoteTexts) {
  // Score and samples are json so that one table can hold a null score, a count given as the text
  // "4", which is read as a number, and the text "many", which is not and ends as
  // insufficient_data.
  const struct {
    json score, samples;
    const char* effect;
  } effects[] = {{0.1, 3, "neutral"},      {0.1001, 3, "positive"}, {-0.1, 3, "neutral"},
                 {-0.1001, "4", "negative"}, {0.5, 2, "insufficient_data"}, {nullptr, 9, "insufficient_data"},
                 {0.5, "many", "insufficient_data"}};
  for (const auto& c : effects) EXPECT_EQ(effect_from_score(c.score, c.samples), c.effect) << c.score;

  // An effect name outside the known four gets 0.2, which ranks above insufficient_data at 0.1 but
  // below neutral at 0.4.
  EXPECT_EQ(weight_from_effect("positive"), 1.0);
  EXPECT_EQ(weight_from_effect("negative"), 0.9);
  EXPECT_EQ(weight_from_effect("neutral"), 0.4);
  EXPECT_EQ(weight_from_effect("insufficient_data"), 0.1);
  EXPECT_EQ(weight_from_effect("unknown"), 0.2);

  // A null score prints as "unknown". A number prints as a signed percentage with one decimal, so
  // 0.1234 becomes +12.3%, and a given note is appended with its trailing space and newline
  // trimmed.
  EXPECT_EQ(learning_note_from_outcome("p1", "neutral", nullptr, std::nullopt),
            "Proposal p1 outcome=neutral effectiveness=unknown.");
  EXPECT_EQ(learning_note_from_outcome("p1", "positive", 0.1234, std::string("did it \n")),
            "Proposal p1 outcome=positive effectiveness=+12.3%. did it");
  EXPECT_EQ(learning_note_from_outcome("p1", "negative", -0.05, std::nullopt),
            "Proposal p1 outcome=negative effectiveness=-5.0%.");
}

// Members are built in declaration order, so the clock exists before the store opens and db binds
// to a store that is already constructed. Reordering them would break the reference.
class OutcomesTest : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  test::FreshStore store;
  store::Db& db = store.db();

  // The wall clock starts five minutes into the target stream. The commit closes the transaction
  // that the setting opened, so tests that check in_transaction() see just the effect of their own
  // calls.
  void SetUp() override {
    clock.set_wall_utc("2024-05-10T20:05:00");
    store::set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
    db.commit();
  }

  // Ended manual streams with dashboard-style viewer figures, `day` days before kStart.
  std::string earlier_stream(int day, std::int64_t viewers) {
    // Day 1 starts at 2024-05-09T20:00, day 2 a day before that, and so on. Each stream lasts an
    // hour with one sample halfway, the same shape as the target streams, so a test varies just
    // the viewer count.
    const std::string start = utc_plus(kStart, -86400.0 * day);
    const std::string id = create_stream(db, "Earlier", std::string("Just Chatting"), start, utc_plus(start, 3600));
    add_stream_metric(db, id, viewers, 40, 10, utc_plus(start, 1800));
    return id;
  }

  // Inserts the row directly, so the status can be anything and no decision is logged for it. The
  // binding time and created_at share one parameter, the clock's current time, which means a test
  // must set the clock before calling this or overwrite experiment_bound_at afterwards.
  std::string proposal(const std::string& status, const std::optional<std::string>& target,
                       const json& experiment = json::object()) {
    std::string id = "p-";
    id += std::to_string(++proposals_);
    db.execute(
        "INSERT INTO proposals (id, proposal_date, target_stream_id, experiment_bound_at, experiment_binding_source,"
        " kind, title, success_metric, experiment_json, status, ai_provider, source_type, source_name, created_at)"
        " VALUES (?1, '2024-05-10', ?2, ?3, 'experiment_cli', 'experiment', 'Try it', 'avg_viewers', ?4, ?5, 'rules',"
        " 'auto', 'rules', ?3)",
        {Value(id), Value(target), Value(store::now_iso()), Value(store::json_dumps(experiment)), Value(status)});
    db.commit();
    return id;
  }

  // An ended stream today with an accepted proposal bound to it in time (a verified
  // binding); the clock ends the next day.
  std::pair<std::string, std::string> verified_experiment(std::int64_t viewers) {
    const std::string target = create_stream(db, "Today", std::string("Just Chatting"), std::string(kStart),
                                             std::string(utc_plus(kStart, 3600)));
    add_stream_metric(db, target, viewers, 40, 10, utc_plus(kStart, 1800));
    const std::string p = proposal("pending", target);
    record_decision(db, p, "accepted");
    // The acceptance was logged at 20:05, so moving the binding to 20:06 places it after the
    // decision and still close to the stream's start. The jump to midnight then puts the 21:00 end
    // of the stream in the past.
    clock.set_wall_utc("2024-05-10T20:06:00");
    db.execute("UPDATE proposals SET experiment_bound_at = ?1 WHERE id = ?2", {store::now_iso(), p});
    db.commit();
    clock.set_wall_utc("2024-05-11T00:00:00");
    return {p, target};
  }

  // Notes that share a created_at value fall back to rowid, so callers can index the result in the
  // order the notes were written.
  json notes_of(const std::string& outcome) {
    return store::rows_to_dicts(db.query(
        "SELECT scope, note, weight FROM learning_notes WHERE source_outcome_id = ?1 ORDER BY created_at, rowid",
        {outcome}));
  }

  // Makes ids p-1, p-2 and so on. GoogleTest builds a new fixture for each test, so numbering
  // restarts along with the store.
  int proposals_ = 0;
};

TEST_F(OutcomesTest, DecisionsAppendAndSetTheProposalStatus) {
  const std::string p = proposal("pending", std::nullopt);
  // The inner catch checks the message and then rethrows, because EXPECT_THROW must still see the
  // exception. If nothing were thrown, the message check alone would be skipped silently.
  EXPECT_THROW(
      {
        try {
          record_decision(db, p, "maybe");
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "Invalid decision status: maybe");
          throw;
        }
      },
      ValueError);
  EXPECT_THROW(record_decision(db, "nope", "accepted"), ValueError);
  record_decision(db, p, "accepted", std::string("fits"), std::nullopt, "dashboard");
  // The final false leaves the commit to the caller, which the in_transaction() check below
  // confirms. The second decision adds a row rather than replacing the first, while the proposal's
  // status follows the latest one.
  record_decision(db, p, "rejected", std::nullopt, std::nullopt, "manual_note", false);
  EXPECT_TRUE(db.in_transaction());
  EXPECT_EQ(db.query_value("SELECT status FROM proposals WHERE id = ?1", {p}).as_text(), "rejected");
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM decisions WHERE proposal_id = ?1", {p}).as_int(), 2);
}

TEST_F(OutcomesTest, RefusalsWriteNothing) {
  const std::string live = create_stream(db, "Live now", std::string("Just Chatting"), std::string(kStart),
                                         std::nullopt);
  const std::string pending = proposal("pending", live);
  // The last two cases also name the live stream, yet report the bad effect or execution status.
  // Arguments are therefore checked before the stream's state.
  const struct {
    std::optional<std::string> proposal, stream, effect;
    std::string execution;
    std::string message;
  } cases[] = {
      {std::nullopt, live, std::nullopt, "unknown",
       "Stream " + live + " has not ended; outcome recording is disabled while live."},
      {std::nullopt, std::string("ghost"), std::nullopt, "unknown", "Stream not found: ghost"},
      {std::nullopt, std::nullopt, std::nullopt, "unknown", "stream_id is required to record an outcome."},
      {std::nullopt, live, std::string("great"), "unknown", "Invalid outcome effect: great"},
      {std::nullopt, live, std::nullopt, "done", "Invalid execution status: done"},
  };
  for (const auto& c : cases) {
    try {
      record_outcome(db, c.proposal, c.stream, c.effect, std::nullopt, "auto", false, c.execution);
      // Reached just when the call did not throw. Without it, an accepted case would pass
      // unnoticed, since the check sits in the catch block.
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }

  // Ended now; the pending proposal is refused unless pending proposals are allowed.
  db.execute("UPDATE streams SET ended_at = ?1 WHERE id = ?2", {utc_plus(kStart, 60), live});
  // The new end, 20:01, lies before the clock's 20:05, so the stream counts as ended. Committing
  // here also means that a transaction still open after the refusal could come from record_outcome
  // alone.
  db.commit();
  try {
    record_outcome(db, pending, live);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Proposal " + pending + " status is pending; outcome links require accepted, partially_accepted.");
  }
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM outcomes").as_int(), 0);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_FALSE(record_outcome(db, pending, live, std::nullopt, std::nullopt, "auto", true).empty());
}

TEST_F(OutcomesTest, OutcomeOfAVerifiedExperimentTeachesOnlyWhenMeasuredAndApplied) {
  // Three earlier streams are the fewest that give a measured effect. All have 100 viewers, so the
  // baseline is exactly 100 and the target's 130 scores (130 - 100) / 100 = 0.3.
  for (int day = 1; day <= 3; ++day) earlier_stream(day, 100);
  const std::string target = create_stream(db, "Today", std::string("Just Chatting"), std::string(kStart),
                                           std::string(utc_plus(kStart, 3600)));
  add_stream_metric(db, target, 130, 40, 10, utc_plus(kStart, 1800));
  const std::string p = proposal("pending", target);
  record_decision(db, p, "accepted");
  clock.set_wall_utc("2024-05-10T20:06:00");
  db.execute("UPDATE proposals SET experiment_bound_at = ?1 WHERE id = ?2", {store::now_iso(), p});
  db.commit();
  clock.set_wall_utc("2024-05-11T00:00:00");

  // No effect is passed, so the stored one comes from the score. With the binding verified and
  // execution fully applied, the note is written by this same call.
  const std::string first = record_outcome(db, p, target, std::nullopt, std::string("noted"), "experiment_cli",
                                           false, "fully_applied");
  const auto row = db.query_one("SELECT * FROM outcomes WHERE id = ?1", {first});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["effect"].as_text(), "positive");
  EXPECT_DOUBLE_EQ((*row)["effectiveness_score"].as_double(), 0.3);
  EXPECT_DOUBLE_EQ((*row)["baseline_avg_viewers"].as_double(), 100.0);
  EXPECT_EQ((*row)["execution_confirmation_source"].as_text(), "experiment_cli");
  const json calc = store::json_loads((*row)["calc_json"].as_text());
  EXPECT_EQ(calc["binding_status"], "verified");
  EXPECT_EQ(calc["evaluation_eligible"], true);
  const auto note = db.query_one("SELECT scope, note, weight FROM learning_notes WHERE source_outcome_id = ?1", {first});
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["note"].as_text(), "Proposal " + p + " outcome=positive effectiveness=+30.0%. noted");
  // A positive effect weighs 1.0, and full application leaves that weight unreduced.
  EXPECT_DOUBLE_EQ((*note)["weight"].as_double(), 1.0);

  // Recorded again: the first outcome comes back unchanged.
  EXPECT_EQ(record_outcome(db, p, target, std::string("negative")), first);
  // The "negative" passed on the second call was dropped, because an existing outcome for the same
  // proposal and stream wins over new arguments.
  EXPECT_EQ(db.query_value("SELECT effect FROM outcomes WHERE id = ?1", {first}).as_text(), "positive");

  // Named metrics alone decide: no full first-15-minute coverage means nothing measured.
  const std::string named =
      proposal("accepted", target, {{"success_metrics", json::array({" first_15min_messages_per_minute "})}});
  // The spaces around the metric name in the experiment are trimmed before it is used.
  EXPECT_EQ(proposal_success_metrics(db, named), std::vector<std::string>{"first_15min_messages_per_minute"});
  // Without a list the metric text decides.
  const std::string texted = proposal("accepted", target, {{"success_metrics", json::array({" "})}});
  // A success_metrics list holding just a blank entry counts as no list. The text names average
  // viewers and followers, and both are recognised in that order.
  db.execute("UPDATE proposals SET success_metric = ?1 WHERE id = ?2", {Value("平均視聴者数とフォロワー"), Value(texted)});
  db.commit();
  EXPECT_EQ(proposal_success_metrics(db, texted), (std::vector<std::string>{"avg_viewers", "follower_delta"}));
  EXPECT_TRUE(proposal_success_metrics(db, std::string("no-such-proposal")).empty());
  // The passed "positive" gives way to insufficient_data. This proposal is also bound after the
  // stream, since proposal() stamps the clock's current time, but the late-binding test keeps its
  // passed "positive", so lateness alone does not cause the downgrade.
  const std::string second = record_outcome(db, named, target, std::string("positive"), std::nullopt, "auto", false,
                                            "fully_applied");
  EXPECT_EQ(db.query_value("SELECT effect FROM outcomes WHERE id = ?1", {second}).as_text(), "insufficient_data");
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM learning_notes WHERE source_outcome_id = ?1", {second}).as_int(), 0);
}

// Uses the same figures as the verified case, 130 viewers against 100, and full application, so
// the binding time is what withholds the note.
TEST_F(OutcomesTest, LateBindingNeverTeaches) {
  for (int day = 1; day <= 3; ++day) earlier_stream(day, 100);
  const std::string target = create_stream(db, "Today", std::string("Just Chatting"), std::string(kStart),
                                           std::string(utc_plus(kStart, 3600)));
  add_stream_metric(db, target, 130, 40, 10, utc_plus(kStart, 1800));
  const std::string p = proposal("accepted", target);
  record_decision(db, p, "accepted");
  // Moves the binding to 20:30, halfway through the stream.
  db.execute("UPDATE proposals SET experiment_bound_at = ?1 WHERE id = ?2", {utc_plus(kStart, 1800), p});
  db.commit();
  clock.set_wall_utc("2024-05-11T00:00:00");
  EXPECT_EQ(outcome_binding_status(db, p, target), "late_binding");
  // Having no proposal at all and naming one that does not exist are separate statuses, so callers
  // can tell a plain stream outcome from a broken link.
  EXPECT_EQ(outcome_binding_status(db, std::nullopt, target), "not_applicable");
  EXPECT_EQ(outcome_binding_status(db, std::string("ghost"), target), "missing_proposal");

  const std::string id = record_outcome(db, p, target, std::string("positive"), std::nullopt, "auto", false,
                                        "fully_applied");
  // A late binding does not stop the outcome from being stored with its effect. What it stops is
  // the learning note.
  EXPECT_EQ(db.query_value("SELECT effect FROM outcomes WHERE id = ?1", {id}).as_text(), "positive");
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM learning_notes").as_int(), 0);
  // A proposal-less outcome is a separate record of the same stream.
  EXPECT_NE(record_outcome(db, std::nullopt, target), id);
}

TEST_F(OutcomesTest, MetricReadySessionsAndLatestIds) {
  clock.set_wall_utc("2024-05-11T00:00:00");
  // The streams differ in one respect each: this one has ended and has figures, the next has ended
  // without figures, and the third has figures but starts an hour after the clock.
  const std::string old = earlier_stream(1, 50);
  const std::string bare = create_stream(db, "No figures", std::nullopt, std::string(kStart),
                                         std::string(utc_plus(kStart, 3600)));
  const std::string future = create_stream(db, "Later", std::nullopt, std::string("2024-05-11T01:00:00+00:00"),
                                           std::string("2024-05-11T02:00:00+00:00"));
  add_stream_metric(db, future, 20, std::nullopt, std::nullopt);
  // Half an hour earlier in Japan time, as pasted dashboard text stores it: later as text.
  create_stream(db, "Pasted", std::nullopt, std::string("2024-05-11T09:30:00+09:00"), std::nullopt);

  // Figures are what make a session ready, so the bare stream yields null although it has ended.
  // Passing true also turns away the session that lies ahead of the clock.
  EXPECT_EQ(metric_ready_session(db, old)["title"], "Earlier");
  EXPECT_TRUE(metric_ready_session(db, bare).is_null());
  EXPECT_FALSE(metric_ready_session(db, future).is_null());
  EXPECT_TRUE(metric_ready_session(db, future, true).is_null());
  // Start times are compared as instants, not as text. 09:30+09:00 is 00:30 UTC and so precedes
  // 01:00 UTC, although its text sorts after it.
  EXPECT_EQ(latest_stream_id(db), future);
  // The bare stream is newer but has no figures, and the later ones have not ended by the clock,
  // so the choice falls back to the stream of the day before.
  EXPECT_EQ(latest_outcome_stream_id(db), old);

  // The day is read back from the session rather than written out, so the test does not depend on
  // the time zone that assigns session dates. The time appended to it below shows that a full
  // timestamp is accepted as a date.
  const json day = metric_ready_session(db, old)["session_date"];
  ASSERT_TRUE(day.is_string());
  const json listed = metric_ready_sessions_for_date(db, day.get<std::string>() + "T00:00:00");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["stream_id"], old);
  EXPECT_EQ(metric_ready_sessions_for_date(db, std::string("")), json::array());

  const std::string a = proposal("accepted", std::nullopt);
  // Moving the clock gives the second proposal a later created_at. Otherwise the two would tie and
  // "latest" would have no clear answer.
  clock.set_wall_utc("2024-05-11T01:00:00");
  const std::string b = proposal("rejected", std::nullopt);
  EXPECT_EQ(latest_proposal_id(db), b);
  EXPECT_EQ(latest_proposal_id(db, std::vector<std::string>{"accepted", "partially_accepted"}), a);
  EXPECT_EQ(latest_proposal_id(db, std::vector<std::string>{"superseded"}), std::nullopt);
}

TEST_F(OutcomesTest, ExecutionConfirmationWritesAndQuarantinesNotes) {
  for (int day = 1; day <= 3; ++day) earlier_stream(day, 100);
  const auto [p, target] = verified_experiment(80);
  // Execution is left at its default here, so even a measured, verified result writes no note
  // until someone confirms that the plan was carried out.
  const std::string id = record_outcome(db, p, target);
  EXPECT_EQ(db.query_value("SELECT effect FROM outcomes WHERE id = ?1", {id}).as_text(), "negative");
  EXPECT_EQ(notes_of(id).size(), 0u);

  const json partial = confirm_outcome_execution(db, id, "partially_applied", "dashboard");
  EXPECT_EQ(partial["learning_eligible"], true);
  EXPECT_EQ(partial["binding_status"], "verified");
  json notes = notes_of(id);
  ASSERT_EQ(notes.size(), 1u);
  // Partial application halves the weight of the effect: negative is 0.9, so the note gets 0.45.
  // Its score is (80 - 100) / 100 = -20.0%.
  EXPECT_EQ(notes[0]["weight"], 0.45);
  EXPECT_TRUE(notes[0]["note"].get<std::string>().ends_with("effectiveness=-20.0%. execution=partially_applied"));

  // Withdrawing the confirmation keeps the note but moves it to a quarantine scope with weight 0,
  // so the record survives without influence.
  EXPECT_EQ(confirm_outcome_execution(db, id, "not_applied")["learning_eligible"], false);
  notes = notes_of(id);
  EXPECT_EQ(notes[0]["scope"], "quarantined_execution");
  EXPECT_EQ(notes[0]["weight"], 0.0);

  // Confirming again adds a fresh note at the full 0.9 instead of reviving the quarantined one,
  // which is why two rows remain.
  confirm_outcome_execution(db, id, "fully_applied");
  notes = notes_of(id);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["scope"], "outcome");
  EXPECT_EQ(notes[1]["weight"], 0.9);
  EXPECT_EQ(db.query_value("SELECT execution_confirmation_source FROM outcomes WHERE id = ?1", {id}).as_text(),
            "manual_confirmation");

  // "unknown" is accepted when an outcome is recorded but not as a confirmation. Neither refusal
  // may leave a transaction open.
  EXPECT_THROW(confirm_outcome_execution(db, id, "unknown"), ValueError);
  EXPECT_THROW(confirm_outcome_execution(db, "outcome-none", "fully_applied"), ValueError);
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(OutcomesTest, RecalculationMeasuresOnceEnoughSamplesExist) {
  // Two samples are one short of the minimum, so the outcome starts as insufficient_data, and a
  // refresh has nothing to report until the third stream is added.
  earlier_stream(1, 100);
  earlier_stream(2, 100);
  const auto [p, target] = verified_experiment(130);
  const std::string id = record_outcome(db, p, target, std::nullopt, std::nullopt, "auto", false, "fully_applied");
  EXPECT_EQ(db.query_value("SELECT effect FROM outcomes WHERE id = ?1", {id}).as_text(), "insufficient_data");
  EXPECT_EQ(refresh_insufficient_outcomes(db), json::array());

  earlier_stream(3, 100);
  const json refreshed = refresh_insufficient_outcomes(db, 100, std::nullopt, "post_stream");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0]["previous_effect"], "insufficient_data");
  EXPECT_EQ(refreshed[0]["effect"], "positive");
  EXPECT_EQ(refreshed[0]["score"], 0.3);
  // The earlier calculation is kept in calculation_history rather than overwritten, so the change
  // from ineligible to measured can be traced.
  const json calc = store::json_loads(db.query_value("SELECT calc_json FROM outcomes WHERE id = ?1", {id}).as_text());
  ASSERT_EQ(calc["calculation_history"].size(), 1u);
  EXPECT_EQ(calc["calculation_history"][0]["source"], "stored_outcome");
  EXPECT_EQ(calc["calculation_history"][0]["evaluation_eligible"], false);
  EXPECT_EQ(calc["recalculation_source"], "post_stream");
  const json notes = notes_of(id);
  // The first recording wrote no note, as nothing was measured. The refresh writes it, using the
  // fully_applied status stored back then.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["weight"], 1.0);
  EXPECT_TRUE(notes[0]["note"].get<std::string>().ends_with("Recalculated after additional real metrics became available."));
  // Measured now, so no longer a candidate.
  EXPECT_EQ(refresh_insufficient_outcomes(db), json::array());
}

TEST_F(OutcomesTest, BackfillAndRelinkPreview) {
  clock.set_wall_utc("2024-05-11T00:00:00");
  const std::string a = earlier_stream(1, 100);
  const std::string b = earlier_stream(2, 100);
  const std::string bound = proposal("accepted", a);
  // By default the backfill covers just the stream with an accepted proposal bound to it. The
  // other stream has none and is left out.
  const json linked = backfill_stream_outcomes(db);
  EXPECT_EQ(linked, json::array({{{"outcome_id", db.query_value("SELECT id FROM outcomes").as_text()},
                                  {"stream_id", a},
                                  {"proposal_id", bound}}}));
  const json unlinked = backfill_stream_outcomes(db, 100, false, true);
  // The bound stream already has its proposal's outcome; only the other gets a proposal-less one.
  ASSERT_EQ(unlinked.size(), 1u);
  EXPECT_EQ(unlinked[0]["stream_id"], b);
  EXPECT_TRUE(unlinked[0]["proposal_id"].is_null());
  // A repeat finds nothing left to add, so the backfill can be run again without creating
  // duplicates.
  EXPECT_EQ(backfill_stream_outcomes(db, 100, false, true), json::array());
  EXPECT_EQ(db.query_value("SELECT source_type FROM outcomes WHERE proposal_id IS NULL LIMIT 1").as_text(),
            "auto_backfill");

  const std::string rejected = proposal("rejected", a);
  const std::string unbound = proposal("accepted", std::nullopt);
  // One orphan outcome for each way a preview can end. Even the candidate reports would_update as
  // false, because this is a dry run.
  const struct {
    std::optional<std::string> proposal;
    const char* status;
    const char* reason;
  } cases[] = {
      {rejected, "skipped", "proposal status rejected is not a learning target"},
      {bound, "candidate", "proposal target_stream_id has metric-ready session"},
      {unbound, "no_candidate", "proposal has no explicit target_stream_id; date matching is intentionally disabled"},
      {std::nullopt, "skipped", "missing proposal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "outcome-orphan-";
    id += std::to_string(n);
    // Each row is recorded a minute before the previous one: 00:00, then 23:59 the day before, and
    // so on. Previews come newest first, so their order matches the table and can be compared by
    // index.
    db.execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type)"
        " VALUES (?1, ?2, NULL, 'unknown', ?3, 'auto')",
        {id, Value(c.proposal), utc_plus("2024-05-10T00:00:00+00:00", -60.0 * n++)});
  }
  db.commit();
  const json previews = dry_run_outcome_relink(db);
  ASSERT_EQ(previews.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(previews[i]["status"], cases[i].status) << i;
    EXPECT_EQ(previews[i]["reason"], cases[i].reason) << i;
    EXPECT_EQ(previews[i]["would_update"], false);
  }
  EXPECT_EQ(previews[1]["candidate_stream_id"], a);
  EXPECT_EQ(previews[1]["candidate_title"], "Earlier");
  // All four orphans still lack a stream, which shows that the preview wrote nothing to them.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM outcomes WHERE stream_id IS NULL").as_int(), 4);
}

}  // namespace
}  // namespace corvane::strategy

namespace corvane::strategy {
namespace {

// Recording computes the baseline and actual records after one session refresh;
// on histories whose sessions were never built they equal what a scoped rebuild
// and two whole rebuilds (one per record) give.
TEST(OutcomeRecording, OneRefreshGivesTheRecordsOfTwoRebuilds) {
  platform::TestClock clock(1734540000LL * 1'000'000);  // after every history stream
  const test::HistoryStoreSize sizes[] = {
      {.own_streams = 24, .other_streams = 40, .samples_per_stream = 30, .chat_per_stream = 40,
       .second_run_every = 2, .snapshots = 48, .external_items = 5},
      {.own_streams = 40, .other_streams = 10, .samples_per_stream = 12, .chat_per_stream = 90,
       .second_run_every = 3, .snapshots = 40, .external_items = 5},
  };
  for (const auto& size : sizes) {
    // The database is declared after the directory, so it closes before the directory object is
    // destroyed. A new directory per size also lets the proposal ids repeat.
    test::TempDir dir;
    const auto path = dir / "history.sqlite";
    test::build_history_store(path, size);
    store::Db db = store::connect(path);
    // Picks a late, a middle and an early stream, for example 23, 12 and 2 out of 24, so the
    // baselines draw on histories of different lengths.
    for (int n : {size.own_streams - 1, size.own_streams / 2, 2}) {
      const std::string stream_id = test::history_own_stream_id(n);
      const std::string proposal_id = "p-" + std::to_string(n);
      db.execute(
          "INSERT INTO proposals (id, proposal_date, target_stream_id, experiment_bound_at,"
          " experiment_binding_source, kind, title, success_metric, status, ai_provider, source_type, source_name,"
          " created_at) VALUES (?1, '2021-12-01', ?2, '2021-12-01T00:00:00+00:00', 'explicit', 'experiment', 'Plan',"
          " 'chat_rate', 'accepted', 'rules', 'auto', 'rules', '2021-12-01T00:00:00+00:00')",
          {proposal_id, stream_id});
      // Committed before the expected figures are computed, so that the rollback further down does
      // not remove the proposal as well.
      db.commit();

      store::sync_stream_sessions(db, std::vector<std::string>{stream_id});
      const json baseline = baseline_for_stream(db, stream_id, true);
      const json actual = actual_for_stream(db, stream_id, true);
      // Discards the session rows built for the expected values. Otherwise record_outcome would
      // start from sessions already refreshed here and the comparison would prove little.
      db.rollback();

      const std::string outcome = record_outcome(db, proposal_id, stream_id, std::nullopt, std::nullopt);
      const json calc = store::json_loads(
          db.query_value("SELECT calc_json FROM outcomes WHERE id = ?1", {outcome}).text_or_null());
      EXPECT_EQ(calc["baseline"], baseline) << size.own_streams << " " << n;
      EXPECT_EQ(calc["actual"], actual) << size.own_streams << " " << n;
      // Guards against a hollow match in which both baselines are equal because they have no
      // samples.
      EXPECT_GT(baseline["sample_count"].get<int>(), 0);
    }
  }
}

}  // namespace
}  // namespace corvane::strategy
