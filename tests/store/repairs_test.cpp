// The start-up repairs, each on its own over tables of cases.
#include "corvane/store/repairs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "support/fresh_store.h"

namespace corvane::store {
namespace {

using nlohmann::json;

// Builds row ids such as "item0", so a loop can find the row of case n again without storing the
// ids.
std::string key(const char* prefix, int n) { return fmt::format("{}{}", prefix, n); }

// The fixed current time of these tests. Stored times show it as 2024-06-01T00:00:00+00:00.
constexpr const char* kNow = "2024-06-01T00:00:00";

// A new store with a fixed clock and one proposal, plus short helpers that insert rows with the
// columns the repairs read.
class Repairs : public ::testing::Test {
 protected:
  // The clock is set before the first use of the store in this body. The proposal "prop" is there
  // for outcomes to refer to.
  Repairs() : clock_(0) {
    clock_.set_wall_utc(kNow);
    db().execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, ai_provider, source_type, source_name, created_at) "
        "VALUES ('prop', '2024-01-01', 'title', 't', 'rules', 'auto', 'rules', 'c')");
  }
  Db& db() { return store_.db(); }

  // Pass null as ended_at for a stream that has not ended. The id also serves as the platform's
  // stream id, which keeps both distinct.
  void stream(const std::string& id, const Value& ended_at) {
    db().execute(
        "INSERT INTO streams (id, platform, platform_stream_id, source_type, source_name, started_at, ended_at, "
        "created_at, updated_at) VALUES (?, 'twitch', ?, 'auto', 'twitch_streams', '2024-01-02T10:00:00Z', ?, 'c', "
        "'u')",
        {id, id, ended_at});
  }
  // Proposal, stream, score and calc_json may be null. The values are bound in column order, so
  // source_type comes before calc_json although it is the last parameter.
  void outcome(const std::string& id, const Value& proposal, const Value& stream, const std::string& effect,
               const Value& score, const Value& recorded_at, const Value& calc_json,
               const std::string& source_type = "auto") {
    db().execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, effectiveness_score, recorded_at, source_type, "
        "calc_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, proposal, stream, effect, score, recorded_at, source_type, calc_json});
  }
  // The defaults describe a note that still counts, with scope "outcome" and weight 1. That is the
  // state from which the quarantine repairs move notes.
  void note(const std::string& id, const std::string& outcome_id, const std::string& scope = "outcome",
            double weight = 1.0) {
    db().execute(
        "INSERT INTO learning_notes (id, note_date, scope, note, source_outcome_id, weight, created_at) "
        "VALUES (?, '2024-01-01', ?, 'n', ?, ?, 'c')",
        {id, scope, outcome_id, weight});
  }
  // For queries that yield one value. The Value is returned as it is, so null can be compared too.
  Value value(const std::string& sql, std::initializer_list<Value> params = {}) {
    return db().query_value(sql, params);
  }

  // Declared before store_, so it is built first and destroyed last.
  platform::TestClock clock_;
  test::FreshStore store_;
};

TEST(OutcomeCalcSampleCount, ReadsEvaluationThenBaseline) {
  // The evaluation's count is used when it is set. If it is null or missing, or the evaluation is
  // no object, the baseline's count is read. Numbers lose their fraction, so 3.9 gives 3, the text
  // "7" gives 7, and negative or unreadable input gives 0.
  const struct {
    std::optional<std::string_view> text;
    std::int64_t expected;
  } cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"not json", 0},
      {"[3]", 0},
      {R"({"evaluation":{"sample_count":4},"baseline":{"sample_count":9}})", 4},
      {R"({"evaluation":{"sample_count":null},"baseline":{"sample_count":5}})", 5},
      {R"({"evaluation":{},"baseline":{"sample_count":5}})", 5},
      {R"({"evaluation":5,"baseline":{"sample_count":2}})", 2},
      // A set evaluation count that does not convert gives 0, not the baseline's.
      {R"({"evaluation":{"sample_count":"3.5"},"baseline":{"sample_count":5}})", 0},
      {R"({"baseline":{"sample_count":3.9}})", 3},
      {R"({"baseline":{"sample_count":"7"}})", 7},
      {R"({"baseline":{"sample_count":""}})", 0},
      {R"({"baseline":{"sample_count":false}})", 0},
      {R"({"baseline":{"sample_count":-2}})", 0},
      {R"({"baseline":[{"sample_count":5}]})", 0},
      {R"({"baseline":{"sample_count":NaN}})", 0},
  };
  for (const auto& c : cases) {
    // An absent text has nothing to print, so the message uses a placeholder for it.
    EXPECT_EQ(outcome_calc_sample_count(c.text), c.expected) << c.text.value_or("(absent)");
  }
}

TEST_F(Repairs, PublicationTimesOutsideTheIsoShapeAreConverted) {
  // A stored time and what must be in the column after the repair. In the first row 03:04:05 at
  // +0900 is nine hours ahead of UTC, which gives 18:04:05 on the day before.
  const struct {
    Value published_at;
    Value expected;
  } cases[] = {
      {"Tue, 02 Jan 2024 03:04:05 +0900", "2024-01-01T18:04:05+00:00"},
      {"unknown", nullptr},
      {"2024-01-02 03:04:05", "2024-01-02T03:04:05+00:00"},  // a blank instead of T
      {"2024-01-02T03:04:05+09:00", "2024-01-02T03:04:05+09:00"},
      {"2024-01-02T03:04:05 trailing", "2024-01-02T03:04:05 trailing"},  // the shape matches: left alone
      {"   ", "   "},
      {nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    db().execute(
        "INSERT INTO external_items (id, source_type, source_name, title, published_at, fetched_at) "
        "VALUES (?, 'auto', 'rss:x', 't', ?, '2024-01-05T00:00:00+00:00')",
        {key("item", n++), c.published_at});
  }
  // Three rows change: the mail-style date, the unreadable word, which becomes null, and the time
  // with a blank instead of T.
  EXPECT_EQ(normalize_external_item_published_at(db()), 3);
  // Counting starts again from 0, so each key leads back to the row inserted for the same case.
  n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(value("SELECT published_at FROM external_items WHERE id = ?", {key("item", n++)}),
              c.expected)
        << n;
  }
  // A second run must find nothing: converted times now have the accepted shape, and null is
  // skipped.
  EXPECT_EQ(normalize_external_item_published_at(db()), 0);
}

TEST_F(Repairs, LegacyTranscriptQualityItemIsResolved) {
  // Both rows have the same item name and differ in source, so the repair must check the source as
  // well.
  db().execute(
      "INSERT INTO missing_data (id, data_name, why_needed, attempted_source, failure_reason, priority, status, "
      "first_seen_at, last_seen_at) VALUES "
      "('open', 'shorts_transcript_quality', 'w', 'local_media_tool', 'f', 'high', 'open', 'a', 'a'), "
      "('other', 'shorts_transcript_quality', 'w', 'elsewhere', 'f', 'high', 'open', 'a', 'a')");
  EXPECT_EQ(resolve_legacy_transcript_quality_item(db()), 1);
  const auto row = *db().query_one("SELECT * FROM missing_data WHERE id = 'open'");
  EXPECT_EQ(row["status"].as_text(), "resolved");
  EXPECT_EQ(row["failure_reason"].as_text(), SHORTS_TRANSCRIPT_QUALITY_RESOLUTION);
  // The repair stamps the current time over the old last-seen value "a".
  EXPECT_EQ(row["last_seen_at"].as_text(), "2024-06-01T00:00:00+00:00");
  EXPECT_EQ(value("SELECT status FROM missing_data WHERE id = 'other'").as_text(), "open");
}

TEST_F(Repairs, FailedQualityGateStopsAutomaticRetry) {
  // The two fields the repair adds at the end of the error object, written exactly as they must
  // appear in the stored text.
  const std::string blocked = R"("retryable":false,"retry_block_reason":"manual_review_required")";
  const struct {
    Value evidence;
    Value expected;
  } cases[] = {
      {R"({"speech_transcription_error":{"error":"Transcript quality gate failed: noise"}})",
       R"({"speech_transcription_error":{"error":"Transcript quality gate failed: noise",)" + blocked + "}}"},
      {R"({"speech_transcription_error":{"error":"transcript QUALITY gate failed: noise"}})",
       R"({"speech_transcription_error":{"error":"transcript QUALITY gate failed: noise",)" + blocked + "}}"},
      {R"({"speech_transcription_error":{"error":"Transcript quality gate failed: x","retryable":true}})", ""},
      {R"({"speech_transcription_error":{"error":"Transcript quality gate failed: x","retryable":false}})", ""},
      {R"({"speech_transcription_error":{"error":"Transcript quality gate failed: x","retryable":null}})", ""},
      {R"({"speech_transcription_error":{"error":"\u0054ranscript quality gate failed: x"},"a":1})",
       R"({"speech_transcription_error":{"error":"\u0054ranscript quality gate failed: x",)" + blocked +
           R"(},"a":1})"},
      {R"({"speech_transcription_error":{"error":"Download failed"}})", ""},
      {R"({"speech_transcription_error":{"error":42}})", ""},
      {R"({"speech_transcription_error":"Transcript quality gate failed: x"})", ""},
      {R"({"speech_transcription_error":{"error":"Transcript quality gate failed: x")", ""},  // malformed
      {nullptr, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The offsets vary with n, so that no two candidates cover the same stretch of the one video.
    db().execute(
        "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds, "
        "title, evidence_json, data_quality, created_at, updated_at) VALUES (?, 'v', 'k', ?, ?, 't', ?, 'ok', 'c', "
        "'u')",
        {key("cand", n), n, n + 30, c.evidence});
    ++n;
  }
  // Its read half names exactly the rows the repair changes.
  std::set<std::string> named;
  // Must run before the repair, since the rows it names no longer qualify afterwards. Row ids are
  // turned into the table's ids for the comparison.
  for (const std::int64_t rowid : transcript_quality_retry_rows(db())) {
    named.insert(value("SELECT id FROM short_candidates WHERE rowid = ?", {rowid}).as_text());
  }
  std::set<std::string> changing;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Derives the expected set from the table itself, so a new case needs no second list. The
    // count of 3 below has to be adjusted by hand.
    if (cases[i].expected != Value("")) changing.insert(key("cand", static_cast<int>(i)));
  }
  EXPECT_EQ(named, changing);
  EXPECT_EQ(block_transcript_quality_retries(db()), 3);
  n = 0;
  for (const auto& c : cases) {
    const Value stored = value("SELECT evidence_json FROM short_candidates WHERE id = ?", {key("cand", n++)});
    // Compares the whole text, so a rewrite that only changed the spacing, key order or escapes of
    // an untouched row would fail.
    EXPECT_EQ(stored, c.expected == Value("") ? c.evidence : c.expected) << n;
  }
  // The added retryable field now excludes the repaired rows, so repeating the repair at each
  // start does no harm.
  EXPECT_EQ(block_transcript_quality_retries(db()), 0);
}

TEST_F(Repairs, ExperimentRecordGetsTheResponseFocusWhenItHasNone) {
  // The focus is copied, trimmed, when the response has a text that is not blank and the
  // experiment's own focus is missing, null or blank. Both must be objects. With a repeated key
  // the last value counts, so "old" followed by " " is blank. Changed records are written
  // compactly with sorted keys, which puts "b" before "focus".
  const struct {
    Value response;
    Value experiment;
    Value expected;  // null: unchanged
  } cases[] = {
      {R"({"focus":"  夜更かし雑談 "})", R"({"format":"A/B"})", R"({"focus":"夜更かし雑談","format":"A/B"})"},
      {R"({"focus":"x"})", R"({"focus":"  "})", R"({"focus":"x"})"},
      {R"({"focus":"x"})", R"({"focus":null,"b":1})", R"({"b":1,"focus":"x"})"},
      {"{\"focus\":\"\xE3\x80\x80x\xE3\x80\x80\"}", "{}", R"({"focus":"x"})"},  // ideographic spaces
      {R"({"focus":"x"})", R"({"focus":"既存"})", nullptr},
      {R"({"focus":"x"})", R"({"focus":5})", nullptr},
      {R"({"focus":"  "})", "{}", nullptr},
      {R"({"focus":7})", "{}", nullptr},
      {R"({"other":"x"})", "{}", nullptr},
      {R"(["focus"])", "{}", nullptr},
      {R"({"focus":"x"})", "[]", nullptr},
      {R"({"focus":"x"})", "{bad", nullptr},
      {R"({"focus":"x"})", "  ", nullptr},
      {R"({"focus":"x"})", nullptr, nullptr},
      // Texts SQLite's JSON functions read differently from ours still get the rule.
      {R"({"focus":"x","v":NaN})", "{}", R"({"focus":"x"})"},
      {R"({"focus":"x"})", R"({"focus":"old","focus":" "})", R"({"focus":"x"})"},
      {R"({"focus":" ","focus":"y"})", "{}", R"({"focus":"y"})"},
      {R"({"focus":"x"})", R"({"focus":"a","focus":null})", R"({"focus":"x"})"},
      // Escapes, nesting and brackets inside texts are read as JSON reads them.
      {R"({"focus":"x"})", R"({"\u0066ocus":" "})", R"({"focus":"x"})"},
      {R"({"focus":"x"})", R"({"\u0066ocus":"set"})", nullptr},
      {R"({"\u0066ocus":"x"})", "{}", R"({"focus":"x"})"},
      {R"({"focus":"\u0020y\t"})", "{}", R"({"focus":"y"})"},
      {R"({"focus":"x"})", R"({"inner":{"focus":"nested"},"list":[{"focus":"n"}]})",
       R"({"focus":"x","inner":{"focus":"nested"},"list":[{"focus":"n"}]})"},
      {R"({"a":"}\",{\"focus\":\"q","focus":"x"})", R"({"b":"\"focus\":\"set\"","focus":""})",
       R"({"b":"\"focus\":\"set\"","focus":"x"})"},
      {R"({"inner":{"focus":"x"}})", "{}", nullptr},
      {R"({"focus":"x"})", R"( { "focus" : "set" } )", nullptr},
      {R"({"focus":"x"})", R"( { "focus" : null } )", R"({"focus":"x"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    db().execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, ai_provider, source_type, source_name, created_at, "
        "response_json, experiment_json) VALUES (?, '2024-01-01', 'title', 't', 'rules', 'auto', 'rules', 'c', ?, ?)",
        {key("p", n++), c.response, c.experiment});
  }
  // Read in rowid ranges of one row each, joined in order, it finds what one read finds.
  const auto whole = proposal_experiment_focus_changes(db());
  // Collects the changes found one row at a time, as pairs of row id and new text.
  std::vector<std::pair<std::int64_t, std::string>> joined;
  // The fixture's own proposal is in this table too, so the ranges also cover a row that needs no
  // change.
  const std::int64_t last = value("SELECT max(rowid) FROM proposals").as_int();
  for (std::int64_t rowid = 1; rowid <= last; ++rowid) {
    // Both ends of the range are included, so a pair of equal row ids reads exactly that row.
    for (auto& change : proposal_experiment_focus_changes(db(), std::pair{rowid, rowid})) joined.push_back(change);
  }
  // Order counts in this comparison: the whole read must return its changes by ascending row id,
  // like the joined pieces.
  EXPECT_EQ(joined, whole);
  // The number of table rows whose expected value is not null. Adding a case that changes means
  // raising it.
  EXPECT_EQ(backfill_proposal_experiment_focus(db()), 14);
  n = 0;
  for (const auto& c : cases) {
    const Value stored = value("SELECT experiment_json FROM proposals WHERE id = ?", {key("p", n++)});
    // For unchanged rows the stored text must equal the input exactly, including texts that are
    // not valid JSON.
    EXPECT_EQ(stored, c.expected.is_null() ? c.experiment : c.expected) << n;
  }
  // The copied focus is no longer blank, so a second run has nothing left to fill.
  EXPECT_EQ(backfill_proposal_experiment_focus(db()), 0);
}

TEST_F(Repairs, OpenHighCommentViewerItemsAreLowered) {
  // One registry item and the priority expected afterwards. Beside the two rows that change, each
  // row breaks one condition: source, status, name or starting priority.
  const struct {
    const char* name;
    const char* source;
    const char* priority;
    const char* status;
    const char* expected;
  } cases[] = {
      {"ombrel_recent_chat", "ombrel_comment_viewer", "high", "open", "medium"},
      {"ombrel_channel_identity", "ombrel_comment_viewer", "high", "open", "medium"},
      {"ombrel_recent_chat", "other_source", "high", "open", "high"},
      {"ombrel_recent_chat", "ombrel_comment_viewer", "high", "resolved", "high"},
      {"ombrel_other", "ombrel_comment_viewer", "high", "open", "high"},
      {"ombrel_channel_identity", "ombrel_comment_viewer", "low", "open", "low"},
  };
  for (const auto& c : cases) {
    // Empties the table, so every case can reuse the id "m" and the queries below need no WHERE.
    db().execute("DELETE FROM missing_data");
    db().execute(
        "INSERT INTO missing_data (id, data_name, why_needed, attempted_source, failure_reason, priority, status, "
        "first_seen_at, last_seen_at) VALUES ('m', ?, 'w', ?, 'f', ?, ?, 'a', 'a')",
        {c.name, c.source, c.priority, c.status});
    // Takes the expected change count from the two priorities, so the table needs no extra column.
    const bool lowered = std::string_view(c.expected) != c.priority;
    EXPECT_EQ(lower_comment_viewer_items(db()), lowered ? 1 : 0) << c.name << " " << c.source << " " << c.status;
    EXPECT_EQ(value("SELECT priority FROM missing_data").as_text(), c.expected) << c.name << " " << c.source;
  }
}

TEST_F(Repairs, DuplicateOutcomesKeepTheConclusiveOrEarliestOne) {
  // The rows below repeat one proposal and stream pair, which is the state this repair has to
  // clear up.
  db().exec_script("DROP INDEX idx_outcomes_proposal_stream");  // as in a store that predates it
  stream("s1", "2024-01-02T11:30:00Z");
  stream("s2", "2024-01-02T11:30:00Z");
  stream("s3", "2024-01-02T11:30:00Z");
  // s1: a conclusive outcome recorded later wins over an earlier inconclusive one.
  outcome("o_pos", "prop", "s1", "positive", 0.3, "2024-01-04", R"({"evaluation":{"sample_count":3}})");
  // The calc text is unreadable on purpose. It gives a sample count of 0, and the repair must
  // still be able to store its quarantine record.
  outcome("o_neu", "prop", "s1", "neutral", nullptr, "2024-01-03", "not json");
  // s2: none conclusive (too few samples, unknown effect): earliest wins, equal
  // times fall to the smaller id.
  outcome("o_c", "prop", "s2", "positive", 0.3, "2024-01-03", R"({"baseline":{"sample_count":2}})");
  // Nine samples would be enough, but the effect "unknown" is not conclusive. Its extra key "k"
  // shows later that existing content survives.
  outcome("o_b", "prop", "s2", "unknown", 0.3, "2024-01-02", R"({"baseline":{"sample_count":9},"k":1})");
  // Recorded at the same time as o_b, so the smaller id decides and o_a is kept.
  outcome("o_a", "prop", "s2", "neutral", nullptr, "2024-01-02", nullptr);
  // s3: a single outcome is no duplicate.
  outcome("o_single", "prop", "s3", "neutral", nullptr, "2024-01-02", "[]");
  note("n_b", "o_b");
  // Another scope and weight, to show that the quarantine covers this note as well.
  note("n_b2", "o_b", "quarantined_execution", 0.5);

  // One loser for s1 and two for s2. The kept o_pos has 3 samples, which is enough to be
  // conclusive, while the 2 of o_c are not.
  EXPECT_EQ(quarantine_duplicate_outcomes(db()), 3);
  const auto proposal_of = [&](const char* id) {
    return value("SELECT proposal_id FROM outcomes WHERE id = ?", {id});
  };
  EXPECT_EQ(proposal_of("o_pos"), Value("prop"));
  EXPECT_EQ(proposal_of("o_a"), Value("prop"));
  EXPECT_EQ(proposal_of("o_single"), Value("prop"));
  // Losers stay in the table but lose their link to the proposal. The link is still recorded in
  // their calc JSON.
  for (const char* id : {"o_neu", "o_b", "o_c"}) EXPECT_TRUE(proposal_of(id).is_null()) << id;

  // Parses the stored text, so these comparisons do not depend on spacing or key order.
  const auto calc = [&](const char* id) {
    return json_loads(value("SELECT calc_json FROM outcomes WHERE id = ?", {id}).as_text());
  };
  // The record a loser must carry: the outcome that was kept, the proposal it was cut from, and
  // the time of the repair.
  const auto quarantine = [](const char* canonical) {
    return json{{"canonical_outcome_id", canonical},
                {"original_proposal_id", "prop"},
                {"quarantined_at", "2024-06-01T00:00:00+00:00"}};
  };
  // The unreadable text could not be merged, so the record stands alone in a new object.
  EXPECT_EQ(calc("o_neu"), json({{"duplicate_quarantine", quarantine("o_pos")}}));
  // A readable object keeps its keys and gains the record beside them.
  EXPECT_EQ(calc("o_b"), json({{"baseline", {{"sample_count", 9}}}, {"k", 1}, {"duplicate_quarantine", quarantine("o_a")}}));
  // Compared as raw text, because an outcome without duplicates must not be rewritten at all.
  EXPECT_EQ(value("SELECT calc_json FROM outcomes WHERE id = 'o_single'").as_text(), "[]");

  // Existing notes are quarantined, whatever their scope; an outcome without notes
  // gets one that names its canonical outcome.
  const auto notes = rows_to_dicts(db().query(
      "SELECT source_outcome_id, scope, weight, note FROM learning_notes ORDER BY source_outcome_id, id"));
  // The two notes of o_b compare equal, so their order does not matter. Both end with weight 0,
  // although they started with different scopes and weights.
  EXPECT_EQ(notes, json::parse(R"([
      {"source_outcome_id":"o_b","scope":"quarantined_duplicate_outcome","weight":0.0,"note":"n"},
      {"source_outcome_id":"o_b","scope":"quarantined_duplicate_outcome","weight":0.0,"note":"n"},
      {"source_outcome_id":"o_c","scope":"quarantined_duplicate_outcome","weight":0.0,
       "note":"Duplicate outcome quarantined; canonical outcome is o_a."},
      {"source_outcome_id":"o_neu","scope":"quarantined_duplicate_outcome","weight":0.0,
       "note":"Duplicate outcome quarantined; canonical outcome is o_pos."}])"));
  // The losers have no proposal any more, so no group of duplicates is left for a second run.
  EXPECT_EQ(quarantine_duplicate_outcomes(db()), 0);
}

TEST_F(Repairs, NotesOfOutcomesRecordedBeforeTheirStreamEndedAreQuarantined) {
  stream("ended", "2024-01-02T11:30:00Z");
  // The same moment as the end of the stream above, 11:30 UTC, written with a +09:00 offset. A
  // comparison of the texts would order the recorded times wrongly.
  stream("ended_jst", "2024-01-02T20:30:00+09:00");
  stream("open", nullptr);
  stream("unreadable", "soon");
  // Ends after the fixed current time of 1 June, so it counts as not ended yet.
  stream("future", "2024-07-01T00:00:00Z");
  // A note keeps its weight when its outcome was recorded at or after the end of a stream that has
  // ended. When that cannot be shown, because a time is unreadable, the end is open or in the
  // future, or there is no stream, the note is quarantined.
  const struct {
    Value stream;
    Value recorded_at;
    bool quarantined;
  } cases[] = {
      {"ended", "2024-01-02T20:00:00+09:00", true},  // 11:00Z, before the 11:30Z end
      {"ended", "2024-01-02T12:00:00Z", false},
      {"ended", "2024-01-02T11:30:00+00:00", false},  // at the end is not before it
      {"ended_jst", "2024-01-02T11:29:59Z", true},
      {"ended_jst", "2024-01-02T11:31:00Z", false},
      {"ended", "yesterday", true},
      {"open", "2024-01-03T00:00:00Z", true},
      {"unreadable", "2024-01-03T00:00:00Z", true},
      {"future", "2024-07-02T00:00:00Z", true},
      {nullptr, "2024-01-03T00:00:00Z", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The outcome is "o0" and its note "no0", which is why the later look-up builds its key from
    // "no".
    const std::string id = key("o", n++);
    outcome(id, nullptr, c.stream, "neutral", nullptr, c.recorded_at, nullptr);
    note("n" + id, id);
  }
  // Notes outside the "outcome" scope or already without weight stay as they are.
  note("zero", "o0", "outcome", 0.0);
  // Attached to o0, whose ordinary note is quarantined, so only the scope can be what keeps this
  // one unchanged.
  note("other_scope", "o0", "quarantined_execution", 1.0);

  // Counts the rows marked true in the table. The two extra notes of o0 are not among them.
  EXPECT_EQ(quarantine_outcomes_before_stream_end(db()), 7);
  n = 0;
  for (const auto& c : cases) {
    // The note must exist, since the result is dereferenced directly; the repair changes notes and
    // does not delete them.
    const auto row = *db().query_one("SELECT scope, weight FROM learning_notes WHERE id = ?", {key("no", n++)});
    EXPECT_EQ(row["scope"].as_text(), c.quarantined ? "quarantined_outcome_before_stream_end" : "outcome") << n;
    EXPECT_EQ(row["weight"].as_double(), c.quarantined ? 0.0 : 1.0) << n;
  }
  EXPECT_EQ(value("SELECT scope FROM learning_notes WHERE id = 'zero'").as_text(), "outcome");
  EXPECT_EQ(value("SELECT scope FROM learning_notes WHERE id = 'other_scope'").as_text(), "quarantined_execution");
}

// Prepares outcomes whose ids say what must happen to them. To be removed, an outcome must be
// backfilled, have no proposal, and have no session for its stream or no stream at all; each kept
// one breaks one of these conditions.
class BackfillRemoval : public Repairs {
 protected:
  BackfillRemoval() {
    stream("with_session", "2024-01-02T11:30:00Z");
    stream("without_session", "2024-01-02T11:30:00Z");
    // The one session in the store, and the reason why kept_session stays.
    db().execute(
        "INSERT INTO stream_sessions (id, stream_id, source_type, source_name, updated_at) "
        "VALUES ('session_1', 'with_session', 'auto', 'stream_sync', 'u')");
    outcome("gone_no_session", nullptr, "without_session", "neutral", nullptr, "2024-01-03", nullptr, "auto_backfill");
    outcome("gone_no_stream", nullptr, nullptr, "neutral", nullptr, "2024-01-03", nullptr, "auto_backfill");
    outcome("kept_session", nullptr, "with_session", "neutral", nullptr, "2024-01-03", nullptr, "auto_backfill");
    outcome("kept_proposal", "prop", "without_session", "neutral", nullptr, "2024-01-03", nullptr, "auto_backfill");
    outcome("kept_source", nullptr, "without_session", "neutral", nullptr, "2024-01-03", nullptr, "auto");
    // One note on a removed outcome and one on a kept outcome, to show that notes go exactly with
    // their outcomes.
    note("note_gone", "gone_no_session");
    note("note_kept", "kept_session");
  }
  // Returns a set, so the comparisons do not depend on the order in which the rows are read.
  std::set<std::string> outcomes() {
    std::set<std::string> ids;
    db().each("SELECT id FROM outcomes", {}, [&](const Row& row) { ids.insert(row[0].as_text()); });
    return ids;
  }
  // The state before a repair, which must also be found after a rollback or when nothing was
  // removed.
  const std::set<std::string> all_{"gone_no_session", "gone_no_stream", "kept_session", "kept_proposal",
                                   "kept_source"};
};

TEST_F(BackfillRemoval, BackfilledOutcomesWithoutASessionGoWithTheirNotes) {
  // Either setting alone must be enough to make the own channel known.
  for (const char* key : {"TWITCH_BROADCASTER_ID", "TWITCH_USER_ID"}) {
    SCOPED_TRACE(key);
    // Clears what the earlier pass stored, so that just the key under test is set.
    db().execute("DELETE FROM settings");
    db().execute("INSERT INTO settings (key, value, updated_at) VALUES (?, ' b_own ', 'u')", {key});
    try {
      // The exception thrown at the end leaves the savepoint and undoes the deletions, so the
      // second key is tested on the same rows. The check after the catch confirms it.
      db().savepoint([&] {
        EXPECT_EQ(remove_invalid_backfill_outcomes(db()), 2);
        EXPECT_EQ(outcomes(), (std::set<std::string>{"kept_session", "kept_proposal", "kept_source"}));
        // Joins the ids of all remaining notes, so a second survivor would show up in the text.
        EXPECT_EQ(value("SELECT group_concat(id) FROM learning_notes").as_text(), "note_kept");
        // Still inside the savepoint, so this sees the first call's deletions and proves that
        // repeating it changes nothing.
        EXPECT_EQ(remove_invalid_backfill_outcomes(db()), 0);
        throw std::runtime_error("undo");  // the next setting starts from the same rows
      });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(outcomes(), all_);
  }
}

TEST_F(BackfillRemoval, NothingIsRemovedWhileTheOwnChannelIsUnknown) {
  // Without an own id no collected stream counts as own, so every backfilled
  // outcome would look invalid; the channel's history is kept instead.
  for (const char* value : {static_cast<const char*>(nullptr), "", "   "}) {
    db().execute("DELETE FROM settings");
    // The null case stores no settings at all; the others store a value without content under both
    // keys, which must count as unknown too.
    if (value) {
      db().execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_BROADCASTER_ID', ?, 'u'), "
                   "('TWITCH_USER_ID', ?, 'u')",
                   {value, value});
    }
    EXPECT_EQ(remove_invalid_backfill_outcomes(db()), 0);
    // No savepoint is needed in this loop, because each pass must leave the outcomes as they were.
    EXPECT_EQ(outcomes(), all_);
  }
}

}  // namespace
}  // namespace corvane::store
