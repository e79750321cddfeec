// One session computed from its inputs, and the readers of single streams' chat
// statistics, capture windows and sample timing. The rebuild of many sessions,
// which reads those inputs in a few set-based queries, is in session_rebuild.cpp.
#include "corvane/store/sessions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/session_build.h"
#include "corvane/store/session_reads.h"

namespace corvane::store {
namespace detail {

// Works in three stages: rate the coverage of viewers, chat and the first 15 minutes, then decide
// which figures that coverage permits, then lay the values out in column order. Summary figures
// take precedence over sampled ones; sampled figures reach the compared columns under full
// coverage alone, but are also kept in observed columns of their own.
std::vector<Value> build_session(const SessionInputs& in, std::optional<int> local_timezone,
                                 const std::string& now) {
  const OwnStream& s = in.stream;
  const TimeArg start_arg(s.opening.started_at);
  const TimeArg end_arg(s.opening.ended_at);
  const std::optional<double> duration = opt_number(s.duration);

  // Session title and category: the opening ones, else the current ones.
  auto opening_text = [&](const char* key) -> std::optional<std::string> {
    // Subscripting a const JSON object requires the key to exist, so in.opening must hold both
    // title and category, with null where unknown. Null, other types and empty text all fall back
    // to the stream's current value.
    const auto& v = in.opening[key];
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    return std::nullopt;
  };
  const std::optional<std::string> title = opening_text("title") ? opening_text("title") : s.title;
  const std::optional<std::string> category = opening_text("category") ? opening_text("category") : s.category;

  // Live samples.
  const std::int64_t sample_count = in.samples ? in.samples->count : 0;
  std::optional<double> sampled_mean, sampled_peak;
  std::optional<std::string> sample_first, sample_last;
  SampleTiming timing;
  // The count test prevents a division by zero. Without samples the mean, peak and times stay
  // absent rather than zero, and timing keeps its default state.
  if (in.samples && in.samples->count > 0) {
    sampled_mean = in.samples->sum / static_cast<double>(in.samples->count);
    sampled_peak = in.samples->peak;
    sample_first = in.samples->first;
    sample_last = in.samples->last;
    timing = in.samples->timing;
  }

  const CaptureWindow& w = in.window;
  const std::optional<double> interval =
      w.sample_seconds ? std::optional<double>(static_cast<double>(*w.sample_seconds)) : std::nullopt;

  // Summary figures.
  const Value no_value;
  const Value& sum_avg = in.summary ? in.summary->avg.value : no_value;
  const Value& sum_peak = in.summary ? in.summary->peak.value : no_value;
  const Value& sum_chat = in.summary ? in.summary->chat_count.value : no_value;
  const Value& sum_unique = in.summary ? in.summary->unique_chatters.value : no_value;

  // Viewer coverage.
  CoverageResult viewer = observation_coverage({
      .stream_start = start_arg,
      .stream_end = end_arg,
      .duration = duration,
      .observed_start = TimeArg(sample_first),
      .observed_end = TimeArg(sample_last),
      .observation_count = sample_count,
      .allow_zero_observations = false,
      .expected_interval_seconds = interval,
      .max_observation_gap_seconds = timing.max_gap_seconds,
      .max_capture_gap_seconds = w.max_gap_seconds,
      .coverage_metadata_complete = w.coverage_metadata_complete && timing.timestamps_valid,
  });
  // Both summary figures replace the computed result, ratio included. One alone sets the status to
  // partial and leaves the ratio from the samples, so ratio and status then have different
  // origins.
  if (!sum_avg.is_null() && !sum_peak.is_null()) {
    viewer = {std::string(COVERAGE_SUMMARY), 1.0};
  } else if (!sum_avg.is_null() || !sum_peak.is_null()) {
    viewer.status = COVERAGE_PARTIAL;
  }

  // Chat coverage.
  ChatStats chat = in.chat;
  const bool messages_linked = chat.chat_count.value_or(0) > 0;
  // Chat is measured by the capture window, not by message times, since a silent chat can still
  // have been watched throughout. That is why zero messages are acceptable while capture is
  // enabled and no gap between messages is passed.
  CoverageResult chat_cov = observation_coverage({
      .stream_start = start_arg,
      .stream_end = end_arg,
      .duration = duration,
      .observed_start = TimeArg(w.started_at),
      .observed_end = TimeArg(w.ended_at),
      .observation_count = chat.chat_count.value_or(0),
      .allow_zero_observations = w.chat_capture_enabled,
      .expected_interval_seconds = interval,
      .max_observation_gap_seconds = std::nullopt,
      .max_capture_gap_seconds = w.max_gap_seconds,
      .coverage_metadata_complete = w.coverage_metadata_complete,
  });
  // The order of these overrides matters: disabled capture replaces the computed status first,
  // then summary figures replace either. A summary count thus still applies to a stream whose chat
  // was not captured.
  if (!w.chat_capture_enabled) chat_cov.status = messages_linked ? COVERAGE_OBSERVED_ONLY : COVERAGE_NONE;
  if (!sum_chat.is_null() && !sum_unique.is_null()) {
    chat_cov.status = COVERAGE_SUMMARY;
  } else if (!sum_chat.is_null() || !sum_unique.is_null()) {
    chat_cov.status = COVERAGE_PARTIAL;
  }

  // First 15 minutes.
  const std::string f15 = first_15min_coverage({
      .stream_start = start_arg,
      .capture_start = TimeArg(w.first_15min_capture_started_at),
      .capture_end = TimeArg(w.first_15min_capture_ended_at),
      .enabled = w.first_15min_chat_capture_enabled,
      .expected_interval_seconds = interval,
      .max_capture_gap_seconds = w.first_15min_max_gap_seconds,
      .coverage_metadata_complete = w.first_15min_coverage_metadata_complete,
  });

  // Taken after the overrides, so full means that neither chat figure came from a summary. Under
  // full coverage an absent count is a true zero; the observed columns, the chat rate and
  // chat_messages_used further down all see that zero.
  const bool chat_full = chat_cov.status == COVERAGE_FULL;
  if (chat_full && !chat.chat_count) {
    chat.chat_count = 0;
    chat.unique_chatters = 0;
  }

  // Figures the strategy engine compares.
  const bool viewer_full = viewer.status == COVERAGE_FULL;
  // Summary and sampled figures do not mix within one session. If the summary has just an average
  // of 120, the status is partial, viewer_full is false and the peak stays null instead of coming
  // from the samples.
  Value avg = !sum_avg.is_null() ? sum_avg : (viewer_full ? Value(sampled_mean) : Value());
  Value peak = !sum_peak.is_null() ? sum_peak : (viewer_full ? Value(sampled_peak) : Value());
  Value chat_count, unique_chatters;
  // One summary figure is enough to take both from the summary, and the missing one stays null.
  // With a summary count of 500 and no unique figure, 500 and null are stored, whatever the
  // messages say.
  if (!sum_chat.is_null() || !sum_unique.is_null()) {
    chat_count = sum_chat;
    unique_chatters = sum_unique;
  } else if (chat_full) {
    chat_count = Value(chat.chat_count);
    unique_chatters = Value(chat.unique_chatters);
  }
  Value mpm;
  // Partial coverage gives no rate, nor does a missing or zero duration. With 900 messages and a
  // duration of 5400 the result is 900 / 90 = 10.
  if ((chat_full || chat_cov.status == COVERAGE_SUMMARY) && duration && *duration > 0) {
    if (auto c = opt_number(chat_count)) mpm = Value(*c / (*duration / 60.0));
  }
  Value f15_count, f15_unique;
  // Full coverage turns absent counts into zeros, as nobody wrote while the capture was watching.
  if (f15 == COVERAGE_FULL) {
    if (chat.first_15min_chat_count) {
      f15_count = Value(chat.first_15min_chat_count);
      f15_unique = Value(chat.first_15min_unique_chatters);
    } else {
      f15_count = Value(0);
      f15_unique = Value(0);
    }
  }
  Value obs_f15_count(chat.first_15min_chat_count), obs_f15_unique(chat.first_15min_unique_chatters);
  // Without full coverage a count of zero may merely mean that nothing was listening, so it
  // becomes null, while a count of 12 is kept as observed. The -1 keeps an absent count from being
  // taken for zero.
  if (chat.first_15min_chat_count.value_or(-1) == 0 && f15 != COVERAGE_FULL) {
    obs_f15_count = Value();
    obs_f15_unique = Value();
  }

  // An absent or empty start falls back to the creation time, so the session can still be given a
  // day.
  const std::optional<std::string> session_day = local_date_key(
      non_empty(s.opening.started_at) ? s.opening.started_at : s.created_at, local_timezone);
  auto window_text = [](const std::optional<Instant>& t) -> Value {
    return t ? Value(isoformat(to_utc(*t))) : Value();
  };

  // Records how the figures were chosen, next to the figures themselves. The two
  // changed-after-opening entries compare the chosen title and category with the current ones;
  // where the opening value was missing, the chosen value already is the current one.
  nlohmann::json raw{
      {"source", "streams"},
      {"stream_id", s.opening.id},
      {"synced_from_existing_stream", true},
      {"chat_messages_used", chat.chat_count.has_value()},
      {"summary_metric_availability",
       {{"avg_viewers", !sum_avg.is_null()},
        {"peak_viewers", !sum_peak.is_null()},
        {"chat_count", !sum_chat.is_null()},
        {"unique_chatters", !sum_unique.is_null()}}},
      {"viewer_coverage_status", viewer.status},
      {"chat_coverage_status", chat_cov.status},
      {"first_15min_coverage_status", f15},
      {"first_15min_coverage_source", or_null(w.first_15min_coverage_source)},
      {"opening_context", in.opening},
      {"latest_stream_context", {{"title", json_text(s.title)}, {"category", json_text(s.category)}}},
      {"title_changed_after_opening", stream_context_value_changed(title, s.title)},
      {"category_changed_after_opening", stream_context_value_changed(category, s.category)},
  };

  std::vector<Value> v;
  v.reserve(kSessionColumns.size());
  // From here to `now` the order must follow kSessionColumns exactly. The values carry no names,
  // so swapping two lines would put figures into the wrong columns without an error.
  v.emplace_back(session_day);
  v.emplace_back(title);
  v.emplace_back(category);
  v.emplace_back(s.opening.started_at);
  v.emplace_back(s.opening.ended_at);
  v.push_back(s.duration);
  v.push_back(avg);
  v.push_back(peak);
  v.push_back(chat_count);
  v.push_back(unique_chatters);
  v.push_back(mpm);
  v.push_back(f15_count);
  v.push_back(f15_unique);
  v.emplace_back(sampled_mean);
  v.emplace_back(sampled_peak);
  v.emplace_back(sample_count);
  v.emplace_back(sample_first);
  v.emplace_back(sample_last);
  v.emplace_back(viewer.ratio);
  v.emplace_back(viewer.status);
  v.emplace_back(chat.chat_count);
  v.emplace_back(chat.unique_chatters);
  v.emplace_back(observed_chat_rate(chat, w));
  v.push_back(obs_f15_count);
  v.push_back(obs_f15_unique);
  v.push_back(window_text(w.started_at));
  v.push_back(window_text(w.ended_at));
  v.emplace_back(chat_cov.status);
  v.emplace_back(f15);
  v.emplace_back(non_empty(s.source_type) ? *s.source_type : std::string("auto"));
  v.emplace_back(non_empty(s.source_name) ? *s.source_name : std::string(STREAM_SYNC_SOURCE));
  v.emplace_back(json_dumps(raw));
  v.emplace_back(now);
  // Affinity is looked up by position, so the vector must not be longer than kSessionColumns, and
  // a column added there needs its value pushed at the same place.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = stored_form(v[i], kSessionColumns[i].affinity);
  return v;
}

}  // namespace detail

using namespace detail;

// ---- single-stream readers ----------------------------------------------------------------

std::string stream_session_id(Db& db, std::string_view stream_id) {
  const Value id = db.query_value("SELECT id FROM stream_sessions WHERE stream_id = ? LIMIT 1", {Value(stream_id)});
  if (auto text = opt_text(id)) return *text;
  return new_id(SESSION_ID_PREFIX);
}

// Runs the set-based loader with a map of one stream. A stream missing from the result gives
// default statistics, not an error.
ChatStats read_stream_chat_stats(Db& db, std::string_view stream_id,
                                 std::optional<std::string_view> stream_started_at) {
  auto stats =
      detail::load_chat_stats(db, {{std::string(stream_id), start_epoch(utc_datetime(stream_started_at))}}, false);
  auto it = stats.find(std::string(stream_id));
  return it == stats.end() ? ChatStats{} : it->second;
}

nlohmann::json stream_chat_stats(Db& db, std::string_view stream_id,
                                 std::optional<std::string_view> stream_started_at) {
  return read_stream_chat_stats(db, stream_id, stream_started_at).to_json();
}

nlohmann::json capture_window_for_stream(Db& db, std::string_view stream_id,
                                         std::optional<std::string_view> stream_started_at) {
  std::vector<CaptureRunInput> runs;
  // Formatted once and reused, as the column list is fixed. That list and read_run depend on each
  // other, because rows are read by the positions it defines.
  static const std::string sql =
      fmt::format("SELECT {} FROM live_capture_runs WHERE stream_id = ? ORDER BY started_at", kCaptureRunColumns);
  db.each(sql,
          {Value(stream_id)}, [&](const Row& r) { runs.push_back(read_run(r)); });
  return compute_capture_window(runs, utc_datetime(stream_started_at)).to_json();
}

// Limited to the live monitor's rows that have a viewer count; other sources would distort the
// gaps. A null time is passed on as absent rather than skipped, leaving compute_sample_timing to
// judge it.
nlohmann::json viewer_sample_timing(Db& db, std::string_view stream_id) {
  std::vector<std::optional<std::string>> times;
  db.each(
      "SELECT captured_at FROM stream_metrics WHERE stream_id = ? AND source_name = 'twitch_live_monitor'"
      " AND viewer_count IS NOT NULL ORDER BY captured_at",
      {Value(stream_id)}, [&](const Row& r) { times.push_back(opt_text(r[0])); });
  const SampleTiming timing = compute_sample_timing(times);
  return nlohmann::json{{"max_gap_seconds", or_null(timing.max_gap_seconds)},
                        {"timestamps_valid", timing.timestamps_valid}};
}

}  // namespace corvane::store
