/*
 * Checks how a proposal's outcome is judged as learning material: whether the proposal was bound
 * to its stream in time, whether the stream had ended when the outcome was recorded, how many
 * samples the calculation rests on, and the combined verdict. The binding, completion and
 * eligibility tables start from a record that passes and change a few fields per row, so a
 * different result comes from those fields alone. Completion compares the stream's end with the
 * current time, which is why those tests run in a fixture with a fixed clock.
 */
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/quality.h"

namespace corvane::store {
namespace {

using nlohmann::json;

// A null in changes is stored as null, so a table row can test a null field but not a missing one.
// Nested objects are replaced whole, not merged.
json with(json record, const json& changes) {
  for (const auto& [key, value] : changes.items()) record[key] = value;
  return record;
}

// Stream from 20:00 JST; the binding deadline is 20:15:00 JST (11:15:00 UTC).
const json kBoundRow = {{"proposal_id", "proposal_1"},
                        {"proposal_target_stream_id", "stream_1"},
                        {"stream_id", "stream_1"},
                        {"experiment_bound_at", "2025-03-10T11:05:00+00:00"},
                        {"experiment_binding_source", "live_monitor"},
                        {"stream_started_at", "2025-03-10T20:00:00+09:00"},
                        {"decision_at", "2025-03-10T10:00:00+00:00"}};

// The rows also fix which status wins when several apply. A decision at 11:15:01 is one second
// past the deadline and gives late_adoption, even if the binding is late too (11:15:02) or came
// before the decision (11:00:00). Both limits are inclusive: a decision or a binding at exactly
// 11:15:00 is in time, and a binding in the same second as the decision is verified.
TEST(QualityLearningTest, BindingStatus) {
  struct Case {
    json changes;
    const char* status;
  } cases[] = {
      {json::object(), "verified"},
      {{{"proposal_id", nullptr}}, "not_applicable"},
      {{{"proposal_id", ""}}, "not_applicable"},
      {{{"proposal_target_stream_id", nullptr}}, "unbound"},
      {{{"stream_id", nullptr}}, "stream_mismatch"},
      {{{"stream_id", "stream_2"}}, "stream_mismatch"},
      {{{"proposal_target_stream_id", 42}, {"stream_id", "42"}}, "verified"},  // compared as text
      {{{"experiment_bound_at", ""}}, "untracked"},
      {{{"experiment_binding_source", nullptr}}, "untracked"},
      {{{"stream_started_at", "tonight"}}, "timing_unavailable"},
      {{{"decision_at", nullptr}}, "timing_unavailable"},
      {{{"experiment_bound_at", "2025-03-10 11:05"}}, "verified"},  // no offset: UTC
      // Decision exactly at the deadline, binding one second later.
      {{{"decision_at", "2025-03-10T11:15:00Z"}, {"experiment_bound_at", "2025-03-10T11:15:01Z"}}, "late_binding"},
      {{{"decision_at", "2025-03-10T20:15:00+09:00"}, {"experiment_bound_at", "2025-03-10T11:15:00Z"}}, "verified"},
      {{{"decision_at", "2025-03-10T11:15:01Z"}, {"experiment_bound_at", "2025-03-10T11:15:02Z"}}, "late_adoption"},
      {{{"decision_at", "2025-03-10T11:15:01Z"}, {"experiment_bound_at", "2025-03-10T11:00:00Z"}}, "late_adoption"},
      {{{"decision_at", "2025-03-10T11:10:00Z"}, {"experiment_bound_at", "2025-03-10T11:09:59Z"}},
       "bound_before_decision"},
      {{{"decision_at", "2025-03-10T11:10:00Z"}, {"experiment_bound_at", "2025-03-10T11:10:00Z"}}, "verified"},
  };
  for (const Case& c : cases) EXPECT_EQ(experiment_binding_status(with(kBoundRow, c.changes)), c.status) << c.changes;
  // Missing keys count like null ones, so the absent proposal id settles the status first.
  EXPECT_EQ(experiment_binding_status(json::object()), "not_applicable");
}

// Fixes the current time at midnight UTC on 11 March, ten hours after the sample stream ends, so
// that its end lies in the past. The clock is a member and therefore lives as long as each test
// body.
class QualityOutcomeTest : public ::testing::Test {
 protected:
  QualityOutcomeTest() : clock_(0) { clock_.set_wall_utc("2025-03-11T00:00:00"); }

  static json eligible_row() {
    // Meets the eligibility conditions with the end at 14:00 and the recording at 14:30 UTC. Its
    // three samples are the smallest count accepted below, as the row with two is refused. The
    // calculation is stored as JSON text, while some rows swap in a map to cover the other form.
    return with(kBoundRow, {{"stream_ended_at", "2025-03-10T14:00:00+00:00"},
                            {"recorded_at", "2025-03-10T14:30:00+00:00"},
                            {"execution_status", "fully_applied"},
                            {"effect", "positive"},
                            {"effectiveness_score", 0.4},
                            {"calc_json", json_dumps({{"evaluation", {{"sample_count", 3}}}, {"evaluation_eligible", true}})}});
  }

  platform::TestClock clock_;
};

TEST_F(QualityOutcomeTest, CompletionStatus) {
  struct Case {
    json changes;
    const char* status;
  } cases[] = {
      {json::object(), "verified"},
      {{{"recorded_at", "2025-03-10T14:00:00Z"}}, "verified"},
      {{{"stream_ended_at", nullptr}}, "stream_not_ended"},
      {{{"stream_ended_at", ""}}, "timing_unavailable"},  // empty text is not null
      {{{"recorded_at", nullptr}}, "timing_unavailable"},
      {{{"stream_ended_at", "2025-03-11T00:00:01Z"}, {"recorded_at", "2025-03-11T00:00:02Z"}}, "stream_end_in_future"},
      {{{"recorded_at", "2025-03-10T13:59:59Z"}}, "recorded_before_stream_end"},
      {{{"recorded_at", "2025-03-10T22:59:59+09:00"}}, "recorded_before_stream_end"},
  };
  // Recording at the very second of the end, 14:00:00, is accepted. The last row's 22:59:59+09:00
  // is 13:59:59 UTC, one second too early.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_stream_completion_status(with(eligible_row(), c.changes)), c.status) << c.changes;
  }
  // The key is erased by hand because with() can only set it to null; both forms must give the
  // same status.
  json absent = eligible_row();
  absent.erase("stream_ended_at");
  EXPECT_EQ(outcome_stream_completion_status(absent), "stream_not_ended");
}

TEST_F(QualityOutcomeTest, LearningEligibility) {
  struct Case {
    const char* name;
    json changes;
    bool eligible;
  } cases[] = {
      {"verified outcome", json::object(), true},
      {"partially applied, negative", {{"execution_status", "partially_applied"}, {"effect", "negative"}}, true},
      {"calculation as a map", {{"calc_json", {{"baseline", {{"sample_count", 4}}}}}}, true},
      {"eligible flag 0 is not false", {{"calc_json", {{"evaluation", {{"sample_count", 3}}}, {"evaluation_eligible", 0}}}},
       true},
      {"effect unknown", {{"effect", "unknown"}}, false},
      {"insufficient data", {{"effect", "insufficient_data"}}, false},
      {"two samples", {{"calc_json", {{"evaluation", {{"sample_count", 2}}}}}}, false},
      {"not eligible", {{"calc_json", {{"evaluation", {{"sample_count", 5}}}, {"evaluation_eligible", false}}}}, false},
      {"not applied", {{"execution_status", "not_applied"}}, false},
      {"no effectiveness score", {{"effectiveness_score", nullptr}}, false},
      {"stream not ended", {{"stream_ended_at", nullptr}}, false},
      {"recorded before the end", {{"recorded_at", "2025-03-10T13:00:00Z"}}, false},
      {"unreadable calculation", {{"calc_json", "{"}}, false},
  };
  // A changed calc_json replaces the whole calculation, so rows that omit evaluation_eligible also
  // show that a missing flag does not block eligibility. Only a real false does.
  for (const Case& c : cases) EXPECT_EQ(outcome_is_learning_eligible(with(eligible_row(), c.changes)), c.eligible) << c.name;
}

TEST(QualityLearningTest, EvaluationSampleCount) {
  struct Case {
    json calculation;
    long long count;
  } cases[] = {
      {{{"evaluation", {{"sample_count", 5}}}, {"baseline", {{"sample_count", 9}}}}, 5},
      {{{"evaluation", {{"sample_count", nullptr}}}, {"baseline", {{"sample_count", 4}}}}, 4},
      {{{"evaluation", {{"other", 1}}}, {"baseline", {{"sample_count", 4}}}}, 4},
      {{{"evaluation", 7}, {"baseline", {{"sample_count", 4}}}}, 4},
      {{{"evaluation", {{"sample_count", 3.9}}}}, 3},
      {{{"evaluation", {{"sample_count", "6"}}}}, 6},
      {{{"evaluation", {{"sample_count", "many"}}}}, 0},
      {{{"evaluation", {{"sample_count", -2}}}}, 0},
      {{{"baseline", "x"}}, 0},
      {json_dumps({{"evaluation", {{"sample_count", 8}}}}), 8},
      {"not json", 0},
      {nullptr, 0},
  };
  // The baseline count steps in when the evaluation is no object or its count is null or missing.
  // Counts are cut to whole numbers and never go below zero: 3.9 gives 3 and -2 gives 0.
  for (const Case& c : cases) EXPECT_EQ(outcome_evaluation_sample_count(c.calculation), c.count) << c.calculation;
}

}  // namespace
}  // namespace corvane::store
