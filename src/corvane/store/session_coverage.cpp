// The coverage rules of stream sessions: pure functions over times, counts and the
// capture runs' records. Nothing here reads the store.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/store/values.h"

namespace corvane::store {
namespace {

// Signed: the callers here count on a positive result when b is later than a, and clamp with
// max(0, ...) where an overlap or a step back must not count.
double seconds(const Instant& a, const Instant& b) { return seconds_between(a, b); }

// A missing key and a map that is not an object both give nullptr, so lookups can be chained
// without checks. A key that holds JSON null gives a non-null pointer instead;
// compute_capture_window depends on that difference for eventsub_telemetry. The pointer leads into
// map and is valid only while map lives unchanged.
const nlohmann::json* member(const nlohmann::json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

std::optional<Instant> json_time(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return utc_datetime(value->get_ref<const std::string&>());
}

// A value that reads as a finite number: a JSON number or numeric text.
std::optional<double> finite_number(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  double number = 0.0;
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_string()) {
    const std::string text(platform::strip(value->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    number = std::strtod(text.c_str(), &end);
    // The whole stripped text must be consumed, so "12s" is refused and not read as 12.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod accepts "inf" and "nan" and returns an infinity on overflow; all of these end here, so
  // callers may compare the result without further checks.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// A connection item or the first connection: readable times, end not before start,
// a finite gap from 0 to the allowed gap.
std::optional<ConnectionInterval> read_interval(const nlohmann::json* start, const nlohmann::json* end,
                                                const nlohmann::json* gap, double allowed) {
  auto s = json_time(start);
  auto e = json_time(end);
  // Equal start and end pass, so a connection seen at a single moment is an interval of no length.
  if (!s || !e || e->micros < s->micros) return std::nullopt;
  auto g = finite_number(gap);
  // The gap is judged against the sampling allowance: with allowed at 150, a gap of 150 passes and
  // 151 refuses the whole interval. A missing gap refuses it too, since the interval's continuity
  // is then unproven.
  if (!g || *g < 0.0 || *g > allowed) return std::nullopt;
  return ConnectionInterval{*s, *e, *g};
}

// Merging walks forward and compares each start with the end reached so far, which works only on
// ascending starts. The end and gap keys make the order the same whatever order the input had.
void sort_intervals(std::vector<ConnectionInterval>& intervals) {
  std::sort(intervals.begin(), intervals.end(), [](const ConnectionInterval& a, const ConnectionInterval& b) {
    return std::tie(a.started_at.micros, a.ended_at.micros, a.max_gap_seconds) <
           std::tie(b.started_at.micros, b.ended_at.micros, b.max_gap_seconds);
  });
}

std::optional<std::string> iso_or_null(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return isoformat(to_utc(*t));
}

// An empty optional becomes JSON null, so the to_json methods keep the same set of keys whatever
// is known.
template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A run marked connected vouches for its whole span only without a lost connection
// on the way: a run with reconnects is marked connected too, and its chat counts as
// complete only when its connection intervals cover it.
bool connected_throughout(const CaptureRunInput& run, const nlohmann::json& raw) {
  if (!run.eventsub_connected) return false;
  if (auto reconnects = finite_number(member(raw, "eventsub_transient_reconnects")); reconnects && *reconnects > 0) {
    return false;
  }
  // Missing or non-array disconnects count as none; a non-empty array is enough to deny the run,
  // whatever its entries hold.
  const nlohmann::json* disconnects = member(raw, "eventsub_disconnects");
  return disconnects == nullptr || !disconnects->is_array() || disconnects->empty();
}

}  // namespace

// The floor of 90 seconds governs sample intervals up to 36 seconds: 30 gives 75 and is raised to
// 90, while 60 gives 150. A longer sample interval therefore never tightens the allowance.
double allowed_gap_seconds(double sample_seconds) { return std::max(90.0, 2.5 * sample_seconds); }

std::optional<Instant> utc_datetime(std::optional<std::string_view> text) {
  auto parsed = parse_iso(text);
  if (!parsed) return std::nullopt;
  return to_utc(*parsed);
}

// Keeps "not given" apart from "given but unreadable". Null or empty text leaves given_ unset,
// while text that does not parse sets it and leaves instant_ empty. The coverage rules answer none
// for the first case and unknown for the second.
TimeArg::TimeArg(std::optional<std::string_view> text) {
  if (!text || text->empty()) return;
  given_ = true;
  instant_ = utc_datetime(text);
}

// Grades an observed span against the stream as none, unknown, partial or full, with a ratio where
// the stream has a length. The ratio is worked out before the grade because a partial result
// carries it as well.
CoverageResult observation_coverage(const ObservationCoverageArgs& a) {
  if (!a.observed_start.given() || !a.observed_end.given()) return {std::string(COVERAGE_NONE), std::nullopt};
  if (!a.stream_start.readable() || !a.observed_start.readable() || !a.observed_end.readable()) {
    return {std::string(COVERAGE_UNKNOWN), std::nullopt};
  }
  const Instant start = *a.stream_start.instant();
  const Instant obs_start = *a.observed_start.instant();
  const Instant obs_end = *a.observed_end.instant();
  std::optional<Instant> end = a.stream_end.instant();
  const bool nonzero_duration = a.duration && *a.duration != 0.0;
  // A readable stream end wins over the duration here, which only supplies a missing end. For the
  // effective length below it is the other way round: a non-zero duration wins over the two times.
  if (!end && nonzero_duration) end = add_seconds(start, *a.duration);

  double effective = 0.0;
  if (nonzero_duration) {
    effective = *a.duration;
  } else if (end) {
    // The length is cut to whole seconds, so 3600.9 counts as 3600.
    effective = std::trunc(seconds(start, *end));
  }
  // A negative length becomes 0, which skips the ratio and avoids a division by zero.
  effective = std::max(0.0, effective);

  std::optional<double> ratio;
  std::optional<double> density;
  if (effective > 0.0) {
    const double observed = std::max(0.0, seconds(obs_start, obs_end));
    ratio = round_to(std::min(1.0, observed / effective), 4);
    if (a.expected_interval_seconds && *a.expected_interval_seconds > 0.0 && !a.allow_zero_observations) {
      // At least two observations are expected, however short the stream. For 3600 seconds at an
      // interval of 60, 60 are expected; 15 seen give a density of 0.25. If the observed span
      // covers half the stream, the ratio drops from 0.5 to 0.25, the weaker of the two.
      const double expected = std::max(2.0, std::ceil(effective / *a.expected_interval_seconds));
      density = std::min(1.0, static_cast<double>(a.observation_count) / expected);
      ratio = round_to(std::min(*ratio, *density), 4);
    }
  }
  // The fallback for each failed condition below, so that a known ratio is not lost with the full
  // grade.
  const CoverageResult partial{std::string(COVERAGE_PARTIAL), ratio};
  if (!end) return partial;
  if (!a.expected_interval_seconds || *a.expected_interval_seconds <= 0.0 || !a.coverage_metadata_complete) {
    return partial;
  }
  const double allowed = allowed_gap_seconds(*a.expected_interval_seconds);
  // Both edge checks bound lateness alone. Observation that begins before the stream or goes on
  // after its end gives a negative difference and passes.
  const bool starts_in_time = seconds(start, obs_start) <= COVERAGE_EDGE_SECONDS;
  const bool ends_in_time = seconds(obs_end, *end) <= COVERAGE_EDGE_SECONDS;
  // An absent gap measurement does not block a full grade; a measured one must stay within the
  // allowance.
  const bool gaps_ok = (!a.max_observation_gap_seconds || *a.max_observation_gap_seconds <= allowed) &&
                       (!a.max_capture_gap_seconds || *a.max_capture_gap_seconds <= allowed);
  // Without a computed density (a stream of no length) the count alone decides.
  const bool dense = a.allow_zero_observations ||
                     (a.observation_count >= 2 && (!density || *density >= 0.8));
  if (starts_in_time && ends_in_time && gaps_ok && dense) {
    // Full does not mean a ratio of 1: 48 of 60 expected observations give a density of 0.8, which
    // passes with a ratio of at most 0.8. The 1.0 stands in when the stream has no length and so
    // no ratio.
    return {std::string(COVERAGE_FULL), ratio ? ratio : std::optional<double>(1.0)};
  }
  return partial;
}

std::string first_15min_coverage(const First15minCoverageArgs& a) {
  // With capture disabled, a given start time is enough for observed-only; whether it can be read
  // is not checked.
  if (!a.enabled) return std::string(a.capture_start.given() ? COVERAGE_OBSERVED_ONLY : COVERAGE_NONE);
  if (!a.stream_start.readable() || !a.capture_start.readable() || !a.capture_end.readable()) {
    return std::string(COVERAGE_UNKNOWN);
  }
  if (!a.expected_interval_seconds || *a.expected_interval_seconds <= 0.0 || !a.coverage_metadata_complete) {
    return std::string(COVERAGE_PARTIAL);
  }
  const Instant start = *a.stream_start.instant();
  const bool starts_in_time = seconds(start, *a.capture_start.instant()) <= COVERAGE_EDGE_SECONDS;
  // Measured from the stream's start and not from the capture's, so a capture that began early
  // gets no credit for the time before the stream.
  const bool lasts = seconds(start, *a.capture_end.instant()) >= FIRST_15MIN_SECONDS;
  // As in observation_coverage, a missing gap counts as acceptable.
  const bool gap_ok = !a.max_capture_gap_seconds ||
                      *a.max_capture_gap_seconds <= allowed_gap_seconds(*a.expected_interval_seconds);
  return std::string(starts_in_time && lasts && gap_ok ? COVERAGE_FULL : COVERAGE_PARTIAL);
}

// Reports a change only when both sides hold text, so a value that appears or vanishes is not a
// change. Case and the width of whitespace are ignored: "Just  Chatting" against "just chatting"
// gives false.
bool stream_context_value_changed(std::optional<std::string_view> opening,
                                  std::optional<std::string_view> latest) {
  if (!opening || !latest) return false;
  const std::string a = platform::collapse_whitespace(platform::casefold(*opening));
  const std::string b = platform::collapse_whitespace(platform::casefold(*latest));
  return !a.empty() && !b.empty() && a != b;
}

bool stream_context_value_changed(const nlohmann::json& opening, const nlohmann::json& latest) {
  // JSON null counts as missing, and other non-string values are compared by their serialized
  // text, so the number 5 and the string "5" are equal here.
  auto text = [](const nlohmann::json& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    return json_dumps(v);
  };
  // Held in named locals because the views passed on below point into these strings.
  const auto a = text(opening);
  const auto b = text(latest);
  return stream_context_value_changed(a ? std::optional<std::string_view>(*a) : std::nullopt,
                                      b ? std::optional<std::string_view>(*b) : std::nullopt);
}

// All or nothing: one malformed item empties the whole list, since dropping it alone would hide a
// hole in the coverage. compute_capture_window treats an empty list as a cue to try the
// first-connection fields.
std::vector<ConnectionInterval> eventsub_connection_intervals(const nlohmann::json& capture_raw,
                                                              double sample_seconds) {
  // Without a positive sample interval there is no allowance to judge the gaps by.
  if (sample_seconds <= 0.0) return {};
  const nlohmann::json* telemetry = member(capture_raw, "eventsub_telemetry");
  if (telemetry == nullptr || !telemetry->is_object()) return {};
  const nlohmann::json* items = member(*telemetry, "connection_intervals");
  if (items == nullptr || !items->is_array()) return {};
  const double allowed = allowed_gap_seconds(sample_seconds);
  std::vector<ConnectionInterval> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    if (!item.is_object()) return {};
    auto interval = read_interval(member(item, "started_at"), member(item, "ended_at"),
                                  member(item, "max_gap_seconds"), allowed);
    if (!interval) return {};
    out.push_back(*interval);
  }
  sort_intervals(out);
  return out;
}

// Expects intervals sorted by start, as eventsub_connection_intervals returns them. It joins them
// into one stretch, fails at the first hole wider than the allowance, then compares the stretch
// with the capture's edges. Gaps inside an interval are not looked at again, because reading the
// interval has already bounded them.
bool eventsub_intervals_cover_capture(const std::vector<ConnectionInterval>& intervals,
                                      const TimeArg& capture_start, const TimeArg& capture_end,
                                      double sample_seconds) {
  if (intervals.empty() || !capture_start.readable() || !capture_end.readable()) return false;
  const double allowed = allowed_gap_seconds(sample_seconds);
  const Instant merged_start = intervals.front().started_at;
  Instant merged_end = intervals.front().ended_at;
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (seconds(merged_end, intervals[i].started_at) > allowed) return false;
    // The end only moves forward, so a short interval inside a longer one cannot pull it back.
    // With 0-100, 10-20 and 150-300 seconds and an allowance of 90, the last hole is 50, measured
    // from 100; measured from 20 it would be 130 and fail.
    if (intervals[i].ended_at.micros > merged_end.micros) merged_end = intervals[i].ended_at;
  }
  return seconds(*capture_start.instant(), merged_start) <= COVERAGE_EDGE_SECONDS &&
         seconds(merged_end, *capture_end.instant()) <= COVERAGE_EDGE_SECONDS;
}

nlohmann::json CaptureWindow::to_json() const {
  return nlohmann::json{
      {"started_at", or_null(iso_or_null(started_at))},
      {"ended_at", or_null(iso_or_null(ended_at))},
      {"chat_capture_enabled", chat_capture_enabled},
      {"sample_seconds", or_null(sample_seconds)},
      {"max_gap_seconds", or_null(max_gap_seconds)},
      {"coverage_metadata_complete", coverage_metadata_complete},
      {"first_15min_capture_started_at", or_null(iso_or_null(first_15min_capture_started_at))},
      {"first_15min_capture_ended_at", or_null(iso_or_null(first_15min_capture_ended_at))},
      {"first_15min_chat_capture_enabled", first_15min_chat_capture_enabled},
      {"first_15min_max_gap_seconds", or_null(first_15min_max_gap_seconds)},
      {"first_15min_coverage_metadata_complete", first_15min_coverage_metadata_complete},
      {"first_15min_coverage_source", or_null(first_15min_coverage_source)},
  };
}

// Makes one pass over the runs to gather spans, connection intervals and completeness flags, then
// derives the overall window and, separately, the window for the stream's first minutes. Without
// runs the default window is returned. The runs may come in any order, since each list is sorted
// or scanned in full before use.
CaptureWindow compute_capture_window(const std::vector<CaptureRunInput>& runs,
                                     const std::optional<Instant>& stream_started_at) {
  CaptureWindow window;
  if (runs.empty()) return window;

  struct Span {
    Instant start;
    Instant end;
  };
  std::vector<Span> spans;
  std::vector<Span> legacy_spans;
  std::vector<ConnectionInterval> kept;
  std::vector<std::int64_t> collected;
  // Both flags start true and are only ever lowered, so a single deficient run decides for the
  // whole window.
  bool metadata_complete = true;
  bool chat_complete = true;

  for (const CaptureRunInput& run : runs) {
    const auto start = utc_datetime(run.started_at);
    const auto end = utc_datetime(run.ended_at);
    if (start && end) {
      spans.push_back({*start, *end});
    } else {
      metadata_complete = false;
    }

    const nlohmann::json raw = json_loads(run.raw_json);
    std::int64_t interval = 0;
    if (const nlohmann::json* value = member(raw, "sample_seconds")) {
      // A value that cannot be read as an integer becomes 0 and is then treated like a missing
      // interval.
      interval = safe_int(*value, 0).value_or(0);
    }
    if (interval > 0) {
      collected.push_back(interval);
    } else {
      metadata_complete = false;
    }

    const auto intervals = eventsub_connection_intervals(raw, static_cast<double>(interval));
    // With no valid sample interval or no intervals this is false, and the run must then prove its
    // chat through connected_throughout.
    const bool covered = eventsub_intervals_cover_capture(intervals, TimeArg(start), TimeArg(end),
                                                          static_cast<double>(interval));
    if (!run.chat_capture_enabled || !end || !(connected_throughout(run, raw) || covered)) chat_complete = false;

    const nlohmann::json* telemetry = member(raw, "eventsub_telemetry");
    // Tests for an absent key, not for an empty value: a run whose telemetry is JSON null takes
    // neither this branch nor the next and adds nothing to the first-minutes window.
    if (telemetry == nullptr) {
      const auto heartbeat = utc_datetime(run.heartbeat_at);
      if (interval > 0 && run.source_name && *run.source_name == LIVE_MONITOR_SOURCE && run.chat_capture_enabled &&
          run.eventsub_connected && start && end && heartbeat) {
        // The heartbeat is the last proof that the run was alive, so the span stops there if it
        // comes before the recorded end. A heartbeat before the start leaves nothing to add.
        const Instant until = heartbeat->micros < end->micros ? *heartbeat : *end;
        if (until.micros >= start->micros) legacy_spans.push_back({*start, until});
      }
    } else if (telemetry->is_object() && interval > 0) {
      // Trims an interval to its run; a side with no readable run time stays untrimmed. For a run
      // from 10:00 to 11:00, an interval from 11:05 to 11:10 gets the end 11:00, which lies before
      // its start, and is dropped.
      auto keep = [&](ConnectionInterval item) {
        if (start && item.started_at.micros < start->micros) item.started_at = *start;
        if (end && item.ended_at.micros > end->micros) item.ended_at = *end;
        if (item.ended_at.micros >= item.started_at.micros) kept.push_back(item);
      };
      if (!intervals.empty()) {
        for (const auto& item : intervals) keep(item);
      } else if (auto first = read_interval(member(*telemetry, "first_connection_started_at"),
                                            member(*telemetry, "first_connection_last_observed_at"),
                                            member(*telemetry, "first_connection_max_gap_seconds"),
                                            allowed_gap_seconds(static_cast<double>(interval)))) {
        keep(*first);
      }
    }
  }

  if (!spans.empty()) {
    auto earliest = spans.front().start;
    auto latest = spans.front().end;
    for (const Span& s : spans) {
      if (s.start.micros < earliest.micros) earliest = s.start;
      if (s.end.micros > latest.micros) latest = s.end;
    }
    window.started_at = earliest;
    window.ended_at = latest;
  }
  // The gap between runs needs two spans; with fewer, max_gap_seconds stays empty, which differs
  // from a measured 0.
  if (spans.size() >= 2) {
    std::vector<Span> ordered = spans;
    std::stable_sort(ordered.begin(), ordered.end(), [](const Span& a, const Span& b) {
      return std::tie(a.start.micros, a.end.micros) < std::tie(b.start.micros, b.end.micros);
    });
    double gap = 0.0;
    Instant merged_end = ordered.front().end;
    for (std::size_t i = 1; i < ordered.size(); ++i) {
      // Overlapping runs give a negative distance, which max discards. Runs at 10:00-11:00,
      // 10:30-10:40 and 11:10-12:00 give 600 seconds, measured from 11:00 and not from 10:40.
      gap = std::max(gap, seconds(merged_end, ordered[i].start));
      if (ordered[i].end.micros > merged_end.micros) merged_end = ordered[i].end;
    }
    window.max_gap_seconds = gap;
  }
  // The smallest interval gives the strictest gap allowance when runs sampled at different rates.
  if (!collected.empty()) window.sample_seconds = *std::min_element(collected.begin(), collected.end());
  window.coverage_metadata_complete = metadata_complete;
  window.chat_capture_enabled = chat_complete && metadata_complete;

  if (stream_started_at && window.sample_seconds && !kept.empty()) {
    const Instant stream_start = to_utc(*stream_started_at);
    const double allowed = allowed_gap_seconds(static_cast<double>(*window.sample_seconds));
    // kept was filled run by run and trimmed on the way, so it has to be sorted again before the
    // merge.
    sort_intervals(kept);
    // Skips intervals that were over before the stream began; one that ends exactly at the start
    // is still considered.
    std::size_t i = 0;
    while (i < kept.size() && kept[i].ended_at.micros < stream_start.micros) ++i;
    // The first remaining interval has to begin soon enough after the stream does. If it does not,
    // later ones start no earlier, so the telemetry yields no window.
    if (i < kept.size() && seconds(stream_start, kept[i].started_at) <= COVERAGE_EDGE_SECONDS) {
      Instant f_start = kept[i].started_at;
      Instant f_end = kept[i].ended_at;
      double gap = kept[i].max_gap_seconds;
      for (std::size_t j = i + 1; j < kept.size(); ++j) {
        const double between = seconds(f_end, kept[j].started_at);
        // A hole that is too wide ends the window here but keeps what was joined before it, unlike
        // eventsub_intervals_cover_capture, which fails outright.
        if (between > allowed) break;
        if (kept[j].ended_at.micros > f_end.micros) f_end = kept[j].ended_at;
        // Takes the worst silence, between intervals or within one. Joining 0-400 with gap 30 and
        // 460-1000 with gap 20 gives a window of 0-1000 with gap 60.
        gap = std::max({gap, std::max(0.0, between), kept[j].max_gap_seconds});
      }
      window.first_15min_capture_started_at = f_start;
      window.first_15min_capture_ended_at = f_end;
      window.first_15min_max_gap_seconds = gap;
      window.first_15min_coverage_source = "eventsub_telemetry";
    }
  }
  // Consulted only when telemetry supplied no window. Legacy spans are not joined: one span alone
  // must start in time and last long enough, and the earliest such span wins.
  if (!window.first_15min_coverage_source && stream_started_at && !legacy_spans.empty()) {
    const Instant stream_start = to_utc(*stream_started_at);
    std::stable_sort(legacy_spans.begin(), legacy_spans.end(),
                     [](const Span& a, const Span& b) { return a.start.micros < b.start.micros; });
    for (const Span& s : legacy_spans) {
      if (seconds(stream_start, s.start) <= COVERAGE_EDGE_SECONDS &&
          seconds(stream_start, s.end) >= FIRST_15MIN_SECONDS) {
        window.first_15min_capture_started_at = s.start;
        window.first_15min_capture_ended_at = s.end;
        window.first_15min_coverage_source = "legacy_connected_run";
        break;
      }
    }
  }
  window.first_15min_chat_capture_enabled = window.first_15min_coverage_source.has_value();
  // A legacy window never sets a maximum gap, so its source is accepted in place of one; a
  // telemetry window has to carry the number.
  window.first_15min_coverage_metadata_complete =
      window.first_15min_chat_capture_enabled &&
      (window.first_15min_max_gap_seconds.has_value() || window.first_15min_coverage_source == "legacy_connected_run");
  return window;
}

// Finds the widest step between neighbouring readable times in the order given. With fewer than
// two readable times the gap is not set here.
SampleTiming compute_sample_timing(const std::vector<std::optional<std::string>>& captured_at) {
  SampleTiming timing;
  std::optional<Instant> previous;
  for (const auto& text : captured_at) {
    const auto t = utc_datetime(text);
    if (!t) {
      timing.timestamps_valid = false;
      // previous is left alone, so the next gap reaches across the unreadable entry: 10:00,
      // garbage, 10:02 gives 120 seconds along with the cleared flag.
      continue;
    }
    if (previous) {
      // A step back in time counts as 0, and the earlier time still becomes the new reference:
      // 10:00, 10:05, 10:03, 10:06 gives 300, 0 and 180.
      const double gap = std::max(0.0, seconds(*previous, *t));
      timing.max_gap_seconds = std::max(timing.max_gap_seconds.value_or(0.0), gap);
    }
    previous = t;
  }
  return timing;
}

nlohmann::json ChatStats::to_json() const {
  return nlohmann::json{
      {"chat_count", or_null(chat_count)},
      {"unique_chatters", or_null(unique_chatters)},
      {"first_15min_chat_count", or_null(first_15min_chat_count)},
      {"first_15min_unique_chatters", or_null(first_15min_unique_chatters)},
      {"first_message_at", or_null(first_message_at)},
      {"last_message_at", or_null(last_message_at)},
  };
}

std::optional<double> observed_chat_rate(const ChatStats& stats, const CaptureWindow& window) {
  if (!stats.chat_count) return std::nullopt;
  // Each bound falls back by itself to a message time, so a window start may be paired with the
  // last message.
  const std::optional<Instant> start = window.started_at ? window.started_at : utc_datetime(stats.first_message_at);
  const std::optional<Instant> end = window.ended_at ? window.ended_at : utc_datetime(stats.last_message_at);
  if (!start || !end) return std::nullopt;
  const double minutes = seconds(*start, *end) / 60.0;
  // A span of zero or negative length has no rate, and this also prevents a division by zero. For
  // a positive one, 300 messages over two hours give 2.5 per minute.
  if (minutes <= 0.0) return std::nullopt;
  return round_to(static_cast<double>(*stats.chat_count) / minutes, 4);
}

std::optional<double> observed_chat_rate(const nlohmann::json& stats, const nlohmann::json& window) {
  const nlohmann::json* count = member(stats, "chat_count");
  // Numeric text is refused as a count here, although finite_number would read it.
  if (count == nullptr || !count->is_number()) return std::nullopt;
  auto time_of = [](const nlohmann::json& map, const char* key) -> std::optional<Instant> {
    return json_time(member(map, key));
  };
  // The choice of source depends on whether text is present, not on whether it parses. Unreadable
  // window text therefore leads to no rate and not to a fallback on the message times.
  auto text_given = [](const nlohmann::json& map, const char* key) {
    const nlohmann::json* v = member(map, key);
    return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
  };
  const auto start = text_given(window, "started_at") ? time_of(window, "started_at") : time_of(stats, "first_message_at");
  const auto end = text_given(window, "ended_at") ? time_of(window, "ended_at") : time_of(stats, "last_message_at");
  if (!start || !end) return std::nullopt;
  const double minutes = seconds(*start, *end) / 60.0;
  if (minutes <= 0.0) return std::nullopt;
  return round_to(count->get<double>() / minutes, 4);
}

}  // namespace corvane::store
