// Whether an outcome may be learnt from: the experiment was bound to the stream in
// time, the stream has ended before the outcome was recorded, and the evaluation
// rests on enough samples.
#include <algorithm>
#include <array>
#include <string>

#include "corvane/store/quality.h"
#include "corvane/store/values.h"

namespace corvane::store {
namespace {

using nlohmann::json;

// Matched exactly and with case: "Fully_Applied" or a status that is not a string fails.
constexpr std::array<std::string_view, 2> kLearningExecutionStatuses = {"fully_applied", "partially_applied"};
constexpr std::array<std::string_view, 3> kLearningEffects = {"neutral", "negative", "positive"};
// Inclusive: 3 samples are enough, 2 are not.
constexpr long long kMinEvaluationSamples = 3;

// An empty string counts as missing, just like null; 0, false and a blank such as " " count as
// present.
bool is_none(const json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const json::string_t&>().empty());
}

// Null and unparsable values both give nullopt. Times become whole microseconds, so they can be
// compared and shifted as plain integers.
std::optional<std::int64_t> read_time(const json& value) {
  if (value.is_null()) return std::nullopt;
  const auto parsed = parse_datetime(value_text(value));
  if (!parsed) return std::nullopt;
  return epoch_micros(*parsed);
}

template <std::size_t N>
bool one_of(const json& value, const std::array<std::string_view, N>& set) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const json::string_t&>();
  return std::find(set.begin(), set.end(), text) != set.end();
}

}  // namespace

// The tests run from missing links to timing, and the first one that fails names the status, so
// their order decides what a row with several gaps reports.
std::string experiment_binding_status(const json& row) {
  if (is_none(json_member(row, "proposal_id"))) return "not_applicable";
  const json& target = json_member(row, "proposal_target_stream_id");
  if (is_none(target)) return "unbound";
  const json& stream = json_member(row, "stream_id");
  // Ids are compared as text, so the number 42 and the string "42" name the same stream.
  if (is_none(stream) || value_text(target) != value_text(stream)) return "stream_mismatch";
  if (is_none(json_member(row, "experiment_bound_at")) || is_none(json_member(row, "experiment_binding_source"))) {
    return "untracked";
  }
  const auto started = read_time(json_member(row, "stream_started_at"));
  const auto decided = read_time(json_member(row, "decision_at"));
  const auto bound = read_time(json_member(row, "experiment_bound_at"));
  if (!started || !decided || !bound) return "timing_unavailable";
  // The deadline itself is still in time.
  const std::int64_t deadline = *started + std::int64_t{EXPERIMENT_BINDING_DEADLINE_MINUTES} * 60'000'000;
  // The decision is tested before the binding: when both are past the deadline the answer is
  // "late_adoption". A binding at the very moment of the decision still passes.
  if (*decided > deadline) return "late_adoption";
  if (*bound > deadline) return "late_binding";
  if (*bound < *decided) return "bound_before_decision";
  return "verified";
}

std::string outcome_stream_completion_status(const json& row) {
  const json& ended_value = json_member(row, "stream_ended_at");
  // Null has to be caught here, because read_time returns nullopt for it as well and the row would
  // read "timing_unavailable".
  if (ended_value.is_null()) return "stream_not_ended";
  const auto ended = read_time(ended_value);
  const auto recorded = read_time(json_member(row, "recorded_at"));
  if (!ended || !recorded) return "timing_unavailable";
  // Depends on the clock at the call: the same row can move on from this status once its end time
  // has passed.
  if (*ended > epoch_micros(now_utc())) return "stream_end_in_future";
  if (*recorded < *ended) return "recorded_before_stream_end";
  return "verified";
}

long long outcome_evaluation_sample_count(const json& calculation) {
  // calc must outlive count, which points into it.
  const json calc = json_object(calculation);
  const json& evaluation = json_member(calc, "evaluation");
  const json* count = nullptr;
  // The evaluation's own count wins even when it is 0: with evaluation 0 and baseline 10 the
  // result is 0. The baseline is read only when the evaluation has no count.
  if (evaluation.is_object() && !json_member(evaluation, "sample_count").is_null()) {
    count = &json_member(evaluation, "sample_count");
  } else if (const json& baseline = json_member(calc, "baseline"); baseline.is_object()) {
    count = &json_member(baseline, "sample_count");
  }
  if (count == nullptr) return 0;
  return std::max<long long>(0, safe_int(*count, 0).value_or(0));
}

bool outcome_is_learning_eligible(const json& row) {
  if (outcome_stream_completion_status(row) != "verified") return false;
  if (!one_of(json_member(row, "execution_status"), kLearningExecutionStatuses)) return false;
  if (!one_of(json_member(row, "effect"), kLearningEffects)) return false;
  if (json_member(row, "effectiveness_score").is_null()) return false;
  const json calc = json_object(json_member(row, "calc_json"));
  const json& eligible = json_member(calc, "evaluation_eligible");
  // Only an explicit false blocks the outcome; a missing or non-boolean flag leaves the decision
  // to the sample count.
  if (eligible.is_boolean() && !eligible.get<bool>()) return false;
  return outcome_evaluation_sample_count(calc) >= kMinEvaluationSamples;
}

}  // namespace corvane::store
