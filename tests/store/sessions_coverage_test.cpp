// The coverage rules on their own: observation and first-15-minute coverage,
// EventSub connection intervals, the capture window and the chat rate.
#include <gtest/gtest.h>

#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "support/stream_rows.h"

namespace corvane::store {
namespace {

using test::utc_plus;
// Times come back from isoformat in this same spelling, so the tests can compare them with at() as
// plain text.
constexpr const char* T0 = "2024-05-01T20:00:00+00:00";

// Offsets count from the stream start in seconds. A negative one, such as at(-600), lies before
// the stream.
std::string at(double seconds) { return utc_plus(T0, seconds); }

// The ratio is the smaller of two shares: observed span over stream length, and samples over
// expected samples. With 7200 s at one sample per 60 s, 120 are expected, so 96 samples over 7125
// s give min(0.9896, 0.8) = 0.8. The status is judged apart from the ratio, so a ratio of 1.0 can
// still be partial.
TEST(ObservationCoverage, StatesAndRatios) {
  struct Case {
    const char* name;
    std::optional<std::string> stream_start;
    std::optional<std::string> stream_end;
    std::optional<double> duration;
    // An observed start or end that cannot be parsed gives unknown, not none. The time with a
    // lower-case z in the cases below counts as unparseable.
    std::optional<std::string> obs_start, obs_end;
    std::int64_t count;
    // When set, a count of 0 does not lower the ratio, so quiet chat under a complete capture can
    // still be full.
    bool allow_zero;
    std::optional<double> interval;
    // The first is the longest pause between samples, the second the longest hole between capture
    // runs. Either one at 151 s makes a 60 s interval partial.
    std::optional<double> obs_gap, cap_gap;
    bool complete;
    std::string status;
    // Rounded to four places, as in 7140 / 7200 = 0.9917, and empty when the stream's length is
    // unknown or nothing usable was observed.
    std::optional<double> ratio;
  };
  // Most rows change one input of a stream that would otherwise be full, so a failing row points
  // at one rule. The 91-second rows give 7049 / 7200 = 0.979 and 7109 / 7200 = 0.9874, high ratios
  // that are still partial because of the uncovered edge. Where only the end is known, the length
  // is 600 s and 300 s observed gives 0.5. A stream of length 0 gives 1.0 instead of dividing by
  // zero.
  const std::vector<Case> cases = {
      {"nothing observed", T0, at(7200), 7200, std::nullopt, at(100), 5, false, 60, {}, {}, true, "none", {}},
      {"unreadable stream start", "not a time", at(7200), 7200, at(0), at(7200), 120, false, 60, {}, {}, true,
       "unknown", {}},
      {"unreadable observation", T0, at(7200), 7200, at(0), "2024-05-01T20:00:00z", 120, false, 60, {}, {}, true,
       "unknown", {}},
      {"whole stream at the interval", T0, at(7200), 7200, at(0), at(7140), 120, false, 60, 60, 0, true, "full",
       0.9917},
      {"96 of 120 expected samples", T0, at(7200), 7200, at(0), at(7125), 96, false, 60, 75, {}, true, "full", 0.8},
      {"95 samples are too few", T0, at(7200), 7200, at(0), at(7125), 95, false, 60, 75, {}, true, "partial", 0.7917},
      {"a 151-second gap", T0, at(7200), 7200, at(0), at(7140), 120, false, 60, 151, {}, true, "partial", 0.9917},
      {"a 151-second capture gap", T0, at(7200), 7200, at(0), at(7140), 120, false, 60, 60, 151, true, "partial",
       0.9917},
      {"first sample at 91 seconds", T0, at(7200), 7200, at(91), at(7140), 120, false, 60, 60, {}, true, "partial",
       0.979},
      {"last sample 91 seconds before the end", T0, at(7200), 7200, at(0), at(7109), 120, false, 60, 60, {}, true,
       "partial", 0.9874},
      {"open stream without duration", T0, std::nullopt, std::nullopt, at(0), at(600), 11, false, 60, 60, {}, true,
       "partial", {}},
      {"open stream with a duration ends at start plus duration", T0, std::nullopt, 600, at(0), at(600), 11, false, 60,
       60, {}, true, "full", 1.0},
      {"duration from the end when none is stored", T0, at(600), std::nullopt, at(0), at(300), 6, false, 60, 60, {},
       true, "partial", 0.5},
      {"no expected interval", T0, at(7200), 7200, at(0), at(7200), 120, false, std::nullopt, 60, {}, true, "partial",
       1.0},
      {"incomplete metadata", T0, at(7200), 7200, at(0), at(7200), 120, false, 60, 60, {}, false, "partial", 1.0},
      {"zero observations allowed", T0, at(7200), 7200, at(0), at(7200), 0, true, 60, {}, 0, true, "full", 1.0},
      {"a stream of no length", T0, at(0), 0, at(0), at(0), 2, false, 60, {}, {}, true, "full", 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CoverageResult result = observation_coverage({
        .stream_start = c.stream_start,
        .stream_end = c.stream_end,
        .duration = c.duration,
        .observed_start = c.obs_start,
        .observed_end = c.obs_end,
        .observation_count = c.count,
        .allow_zero_observations = c.allow_zero,
        .expected_interval_seconds = c.interval,
        .max_observation_gap_seconds = c.obs_gap,
        .max_capture_gap_seconds = c.cap_gap,
        .coverage_metadata_complete = c.complete,
    });
    EXPECT_EQ(result.status, c.status);
    // Doubles are compared exactly, which works only because the result is already rounded to the
    // four places written in the table.
    EXPECT_EQ(result.ratio, c.ratio);
  }
}

// Full needs a capture that starts near the stream start, lasts until second 900 and has no gap
// above the allowed one. An end at 900 is enough and 899 is not; a start at 60 passes and 91 does
// not.
TEST(First15minCoverage, States) {
  struct Case {
    const char* name;
    std::optional<std::string> stream_start, capture_start, capture_end;
    bool enabled;
    // A missing gap does not block full as long as the metadata is complete, but a missing
    // interval does, since no allowed gap can be derived from it.
    std::optional<double> interval, gap;
    bool complete;
    const char* status;
  };
  // The last two rows differ only in the capture start: with capture not enabled, a known start
  // gives observed_only and no start gives none.
  const std::vector<Case> cases = {
      {"from 60 seconds for 20 minutes", T0, at(60), at(1260), true, 60, 30, true, "full"},
      {"no gap recorded", T0, at(0), at(900), true, 60, std::nullopt, true, "full"},
      {"starting at 91 seconds", T0, at(91), at(1260), true, 60, 30, true, "partial"},
      {"ending before 15 minutes", T0, at(0), at(899), true, 60, 30, true, "partial"},
      {"a gap above the allowed gap", T0, at(0), at(1800), true, 60, 151, true, "partial"},
      {"incomplete metadata", T0, at(0), at(1800), true, 60, 30, false, "partial"},
      {"no interval", T0, at(0), at(1800), true, std::nullopt, 30, true, "partial"},
      {"unreadable capture end", T0, at(0), "soon", true, 60, 30, true, "unknown"},
      {"unreadable stream start", "", at(0), at(1800), true, 60, 30, true, "unknown"},
      {"a capture start without an interval", T0, at(0), std::nullopt, false, 60, {}, false, "observed_only"},
      {"no capture", T0, std::nullopt, std::nullopt, false, 60, {}, false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_15min_coverage({.stream_start = c.stream_start,
                                    .capture_start = c.capture_start,
                                    .capture_end = c.capture_end,
                                    .enabled = c.enabled,
                                    .expected_interval_seconds = c.interval,
                                    .max_capture_gap_seconds = c.gap,
                                    .coverage_metadata_complete = c.complete}),
              c.status);
  }
}

// Folding drops outer spaces, collapses inner runs of spaces and ignores case by Unicode rules, so
// ß equals SS. Text without case, as in the Japanese row, is compared as it stands.
TEST(StreamContext, ChangedOnlyWhenBothPresentAndDifferentAfterFolding) {
  struct Case {
    // Kept as JSON so that a null can be passed; a missing value on one side is not a change.
    nlohmann::json opening, latest;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"Minecraft", "minecraft ", false},  {"Just  Chatting", "just chatting", false},
      {"Straße", "STRASSE", false},         {"", "Minecraft", false},
      {nullptr, "Minecraft", false},       {"Minecraft", "Apex Legends", true},
      {"雑談", "ゲーム", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_context_value_changed(c.opening, c.latest), c.changed) << c.opening << " / " << c.latest;
  }
}

// The items go in unchecked, so the same helper builds both valid records and malformed ones.
nlohmann::json raw_with_items(nlohmann::json items) {
  return {{"sample_seconds", 60}, {"eventsub_telemetry", {{"connection_intervals", std::move(items)}}}};
}

// The gap is JSON, not a double, so that rows can pass numeric text or null.
nlohmann::json item(double start, double end, nlohmann::json gap) {
  return {{"started_at", at(start)}, {"ended_at", at(end)}, {"max_gap_seconds", std::move(gap)}};
}

// One bad item voids the whole list. Dropping just that item would leave a hole that looks like a
// lost connection, or hide one.
TEST(ConnectionIntervals, ReadSortedOrNotAtAll) {
  // Given out of order on purpose. The result runs 0 to 400, 0 to 500, 600 to 900: by start first,
  // then by end. The text 150 is read as a number and sits exactly on the limit for a 60 s
  // interval.
  const auto sorted = eventsub_connection_intervals(
      raw_with_items({item(600, 900, 2.5), item(0, 500, "150"), item(0, 400, 0)}), 60);
  ASSERT_EQ(sorted.size(), 3u);
  // Two items start at 0, so this one shows that the earlier end breaks the tie.
  EXPECT_EQ(isoformat(sorted[0].ended_at), at(400));
  EXPECT_EQ(sorted[1].max_gap_seconds, 150.0);
  EXPECT_EQ(isoformat(sorted[2].started_at), at(600));

  struct Bad {
    const char* name;
    nlohmann::json raw;
    // An interval of 0 yields no allowed gap, so even a valid list is refused.
    double interval;
  };
  // The first row pairs a valid item with one whose gap is 150.5 s, just past the 150 s accepted
  // above; the result must be empty, not one item long.
  const std::vector<Bad> bad = {
      {"a gap above the allowed gap", raw_with_items({item(0, 500, 1), item(600, 900, 150.5)}), 60},
      {"a negative gap", raw_with_items({item(0, 500, -1)}), 60},
      {"a gap that is not a number", raw_with_items({item(0, 500, nullptr)}), 60},
      {"an end before the start", raw_with_items({item(500, 0, 1)}), 60},
      {"an item that is not a map", raw_with_items({item(0, 500, 1), "x"}), 60},
      {"an unreadable time",
       raw_with_items({{{"started_at", "later"}, {"ended_at", at(10)}, {"max_gap_seconds", 1}}}), 60},
      {"intervals that are not a list", raw_with_items({{"a", 1}}), 60},
      {"no telemetry", {{"sample_seconds", 60}}, 60},
      {"no capture interval", raw_with_items({item(0, 500, 1)}), 0},
  };
  for (const Bad& b : bad) {
    EXPECT_TRUE(eventsub_connection_intervals(b.raw, b.interval).empty()) << b.name;
  }
}

// Holes between intervals are held to 150 s at a 60 s interval, but the capture's two edges to the
// tighter 90 s.
TEST(ConnectionIntervals, CoverACaptureAcrossGapsUpToTheAllowedGap) {
  // Building the JSON from a vector keeps a single item a list of one. The items pass through the
  // real reader, so a malformed one would show up here as no intervals.
  auto intervals = [](std::vector<nlohmann::json> items) {
    return eventsub_connection_intervals(raw_with_items(nlohmann::json(items)), 60);
  };
  // From 1000 to 1150 is exactly 150 s and still covered; the next check moves the second start by
  // one second and fails.
  EXPECT_TRUE(eventsub_intervals_cover_capture(intervals({item(0, 1000, 1), item(1150, 3600, 1)}), at(0), at(3600), 60));
  EXPECT_FALSE(
      eventsub_intervals_cover_capture(intervals({item(0, 1000, 1), item(1151, 3600, 1)}), at(0), at(3600), 60));
  // 90 s are missing at the start and 3600 - 3510 = 90 s at the end, both just allowed.
  EXPECT_TRUE(eventsub_intervals_cover_capture(intervals({item(90, 3510, 1)}), at(0), at(3600), 60));
  EXPECT_FALSE(eventsub_intervals_cover_capture(intervals({item(91, 3600, 1)}), at(0), at(3600), 60));
  // Without a capture end there is nothing to cover up to, however long the interval is.
  EXPECT_FALSE(eventsub_intervals_cover_capture(intervals({item(0, 3600, 1)}), at(0), std::nullopt, 60));
  EXPECT_FALSE(eventsub_intervals_cover_capture({}, at(0), at(3600), 60));
}

// Sets only the two times. The other fields keep the row's defaults, and tests change them before
// calling window_of.
test::CaptureRunRow run(double start, double end) {
  test::CaptureRunRow r;
  r.started_at = at(start);
  r.ended_at = at(end);
  return r;
}

// Does by hand what reading a stored run would give, so the window can be computed without a
// database.
CaptureRunInput input(const test::CaptureRunRow& r) {
  CaptureRunInput in;
  in.started_at = r.started_at;
  in.ended_at = r.ended_at;
  // A run without a heartbeat of its own counts as alive until its end. If it has no end either,
  // the heartbeat stays empty.
  in.heartbeat_at = r.heartbeat_at ? r.heartbeat_at : r.ended_at;
  in.chat_capture_enabled = r.chat_capture_enabled;
  in.eventsub_connected = r.eventsub_connected;
  in.source_name = r.source_name;
  // Raw text set on the row replaces the generated record, which lets a test store a record the
  // helper would not build. Otherwise the record is generated here, after the test's changes to
  // the row.
  in.raw_json = r.raw_json ? *r.raw_json : json_dumps(test::capture_record(r));
  return in;
}

// The stream start is fixed at T0, so the first-15-minute figures count from second 0 in each
// test.
CaptureWindow window_of(std::vector<test::CaptureRunRow> runs) {
  std::vector<CaptureRunInput> inputs;
  for (const auto& r : runs) inputs.push_back(input(r));
  return compute_capture_window(inputs, parse_iso(T0));
}

// Unknown values are written as null or false instead of being left out. The whole object is
// compared, so adding or dropping a key in to_json fails here.
TEST(CaptureWindow, WithoutRunsEverythingIsEmpty) {
  const nlohmann::json expected = {{"started_at", nullptr},
                                   {"ended_at", nullptr},
                                   {"chat_capture_enabled", false},
                                   {"sample_seconds", nullptr},
                                   {"max_gap_seconds", nullptr},
                                   {"coverage_metadata_complete", false},
                                   {"first_15min_capture_started_at", nullptr},
                                   {"first_15min_capture_ended_at", nullptr},
                                   {"first_15min_chat_capture_enabled", false},
                                   {"first_15min_max_gap_seconds", nullptr},
                                   {"first_15min_coverage_metadata_complete", false},
                                   {"first_15min_coverage_source", nullptr}};
  EXPECT_EQ(window_of({}).to_json(), expected);
}

// The window reaches from the first start to the last end. The hole between 1000 and 1200 does not
// shorten it or clear a flag; it is reported as a gap of 200 s, which the coverage rules then
// weigh against the allowed gap.
TEST(CaptureWindow, SpansGapsAndIntervals) {
  auto a = run(0, 1000);
  a.sample_seconds = 60.9;  // a fraction is truncated
  auto b = run(1200, 3600);
  b.sample_seconds = 30;
  const CaptureWindow w = window_of({a, b});
  EXPECT_EQ(isoformat(*w.started_at), at(0));
  EXPECT_EQ(isoformat(*w.ended_at), at(3600));
  EXPECT_EQ(w.max_gap_seconds, 200.0);
  EXPECT_EQ(w.sample_seconds, 30);
  EXPECT_TRUE(w.coverage_metadata_complete);
  EXPECT_TRUE(w.chat_capture_enabled);

  // A run without an interval or without an end makes the metadata incomplete.
  auto no_interval = run(0, 3600);
  // Valid JSON, but not a map, so no sampling interval can be read. That clears the chat flag as
  // well as the metadata flag.
  no_interval.raw_json = "[1]";
  EXPECT_FALSE(window_of({no_interval}).coverage_metadata_complete);
  EXPECT_FALSE(window_of({no_interval}).chat_capture_enabled);
  // An open run adds nothing to the span, so not even its known start is reported.
  auto open = run(0, 0);
  open.ended_at.reset();
  const CaptureWindow w_open = window_of({open});
  EXPECT_FALSE(w_open.coverage_metadata_complete);
  EXPECT_FALSE(w_open.started_at.has_value());

  // Chat is complete only when every run captured chat over a connection.
  auto unconnected = run(0, 3600);
  unconnected.eventsub_connected = false;
  EXPECT_FALSE(window_of({unconnected}).chat_capture_enabled);
  // The interval leaves 30 s open at the start and 50 s at the end of the run, both within the
  // allowed edge, so it stands in for the missing connected mark.
  unconnected.telemetry = test::eventsub_telemetry({{at(30), at(3550), 4.0}});
  EXPECT_TRUE(window_of({unconnected}).chat_capture_enabled);
  auto no_chat = run(0, 3600);
  no_chat.chat_capture_enabled = false;
  // One run with chat and one without: the flag covers all runs together, so it is false.
  EXPECT_FALSE(window_of({run(0, 1800), no_chat}).chat_capture_enabled);
}

// A run marked connected that lost its connection on the way vouches only through
// the intervals it recorded.
TEST(CaptureWindow, AConnectedRunWithReconnectsNeedsIntervalsThatCoverIt) {
  struct Case {
    const char* name;
    // Keys merged into the top level of the run's record, on top of what the helper writes.
    nlohmann::json record_extra;
    std::optional<nlohmann::json> telemetry;
    bool complete;
  };
  const nlohmann::json one_drop = {{{"at", at(1000)}, {"reason", "websocket_closed"}}};
  // Without a reported reconnect the connected mark is enough. Once one is counted or listed,
  // intervals have to show how long it lasted: from 1000 to 1040 is 40 s and allowed, from 1000 to
  // 1200 is 200 s and above the 150 s limit.
  const std::vector<Case> cases = {
      {"no reconnect", nlohmann::json::object(), std::nullopt, true},
      {"reconnects counted", {{"eventsub_transient_reconnects", 1}}, std::nullopt, false},
      {"disconnects listed", {{"eventsub_disconnects", one_drop}}, std::nullopt, false},
      {"40 s drop inside the allowed gap",
       {{"eventsub_transient_reconnects", 1}},
       test::eventsub_telemetry({{at(0), at(1000), 4.0}, {at(1040), at(3600), 4.0}}),
       true},
      {"200 s drop", {{"eventsub_transient_reconnects", 1}},
       test::eventsub_telemetry({{at(0), at(1000), 4.0}, {at(1200), at(3600), 4.0}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(0, 3600);
    // Has to be set before the record is built, because the record takes its telemetry from the
    // row.
    r.telemetry = c.telemetry;
    nlohmann::json record = test::capture_record(r);
    record.update(c.record_extra);
    // Stored as raw text so that input() uses this extended record instead of generating a new one
    // without the extra keys.
    r.raw_json = json_dumps(record);
    EXPECT_EQ(window_of({r}).chat_capture_enabled, c.complete);
  }
}

// Telemetry that fails the rules leaves the source empty; no row here falls back to the rule for
// legacy runs.
TEST(CaptureWindow, FirstFifteenMinutesFromTelemetry) {
  struct Case {
    const char* name;
    // Finished connections. They are tried before the first connection, which is used when this
    // list cannot be read.
    std::vector<test::ConnectionSpan> closed;
    std::optional<test::ConnectionSpan> first;
    std::optional<std::string> source;
    // Left empty where no source is expected, which also tells the loop to skip the bounds.
    std::optional<double> start, end, gap;
  };
  // In the extended row 500 to 600 is an allowed hole but 1000 to 1200 is not, so coverage ends at
  // 1000, still past second 900. Its gap is the largest of the intervals' own 10 and 40 and the
  // 100 s hole, and the third interval's gap plays no part. The last row is cut to the run, from
  // -100 and 5000 to 0 and 3600.
  const std::vector<Case> cases = {
      {"first connection 60 s after the start for 20 minutes", {{at(60), at(1260), 30.0}}, {}, "eventsub_telemetry",
       60, 1260, 30.0},
      {"first connection 91 s after the start", {{at(91), at(1260), 30.0}}, {}, {}, {}, {}, {}},
      {"connections extended across an allowed gap",
       {{at(0), at(500), 10.0}, {at(600), at(1000), 40.0}, {at(1200), at(2000), 1.0}},
       {},
       "eventsub_telemetry",
       0,
       1000,
       100.0},
      {"an interval ending before the stream is skipped",
       {{at(-600), at(-10), 1.0}, {at(30), at(1000), 2.0}},
       {},
       "eventsub_telemetry",
       30,
       1000,
       2.0},
      {"a malformed item gives way to the first connection",
       {{at(0), at(500), "many"}},
       test::ConnectionSpan{at(20), at(1500), 12.0},
       "eventsub_telemetry",
       20,
       1500,
       12.0},
      {"a first connection without a gap is dropped", {}, test::ConnectionSpan{at(20), at(1500), nullptr}, {}, {}, {}, {}},
      {"clipped to the run", {{at(-100), at(5000), 3.0}}, {}, "eventsub_telemetry", 0, 3600, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(0, 3600);
    r.telemetry = test::eventsub_telemetry(c.closed, c.first);
    const CaptureWindow w = window_of({r});
    EXPECT_EQ(w.first_15min_coverage_source, c.source);
    // The source, the enabled flag and the metadata flag rise and fall together.
    EXPECT_EQ(w.first_15min_chat_capture_enabled, c.source.has_value());
    EXPECT_EQ(w.first_15min_coverage_metadata_complete, c.source.has_value());
    // The bounds are empty without a source, and dereferencing an empty optional is undefined.
    if (c.start) {
      EXPECT_EQ(isoformat(*w.first_15min_capture_started_at), at(*c.start));
      EXPECT_EQ(isoformat(*w.first_15min_capture_ended_at), at(*c.end));
      EXPECT_EQ(w.first_15min_max_gap_seconds, c.gap);
    }
  }
}

// Runs without telemetry can still vouch for the opening, judged by start, heartbeat and source
// name.
TEST(CaptureWindow, LegacyConnectedRunsCoverTheFirstFifteenMinutes) {
  auto legacy = run(30, 3600);
  legacy.heartbeat_at = at(2000);
  CaptureWindow w = window_of({legacy});
  EXPECT_EQ(w.first_15min_coverage_source, "legacy_connected_run");
  EXPECT_EQ(isoformat(*w.first_15min_capture_ended_at), at(2000));  // the heartbeat, not the end
  // Such a run recorded no gap. Together with the complete metadata below, first_15min_coverage
  // still accepts it as full, as in its row without a recorded gap.
  EXPECT_FALSE(w.first_15min_max_gap_seconds.has_value());
  EXPECT_TRUE(w.first_15min_coverage_metadata_complete);
  EXPECT_EQ(w.to_json()["first_15min_capture_started_at"], "2024-05-01T20:00:30+00:00");

  auto short_legacy = run(0, 3600);
  // One second short of the 15 minutes. The run's end at 3600 does not make up for it.
  short_legacy.heartbeat_at = at(899);
  EXPECT_FALSE(window_of({short_legacy}).first_15min_coverage_source.has_value());
  auto late = run(91, 3600);
  EXPECT_FALSE(window_of({late}).first_15min_coverage_source.has_value());
  auto other_source = run(0, 3600);
  // The source name is the only difference from a run that would qualify.
  other_source.source_name = "something_else";
  EXPECT_FALSE(window_of({other_source}).first_15min_coverage_source.has_value());
}

// The rate is messages per minute, rounded to four places.
TEST(ObservedChatRate, CountOverTheCaptureWindowElseTheMessages) {
  ChatStats stats;
  stats.chat_count = 30;
  stats.first_message_at = at(0);
  stats.last_message_at = at(600);
  CaptureWindow window;
  // The window is still empty, so the span of the messages counts: 30 messages in 600 s are 3.0 a
  // minute.
  EXPECT_EQ(observed_chat_rate(stats, window), 3.0);
  window.started_at = parse_iso(at(0));
  window.ended_at = parse_iso(at(1260));
  // The window now wins over the message span: 30 messages in 1260 s, or 21 minutes, are 1.4286 a
  // minute.
  EXPECT_EQ(observed_chat_rate(stats, window), 1.4286);
  // The JSON overload has to agree, including reading the times back from text.
  EXPECT_EQ(observed_chat_rate(stats.to_json(), window.to_json()), 1.4286);
  stats.chat_count.reset();
  EXPECT_FALSE(observed_chat_rate(stats, window).has_value());
  stats.chat_count = 1;
  // A single message has a span of zero, so there is no rate instead of a division by zero.
  stats.last_message_at = stats.first_message_at;
  EXPECT_FALSE(observed_chat_rate(stats, CaptureWindow{}).has_value());
}

}  // namespace
}  // namespace corvane::store
