// Merging two rows of one broadcast and the reconcile pass, on a fresh store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "corvane/platform/clock.h"
#include "corvane/store/db.h"
#include "corvane/twitch/streams.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::twitch {
namespace {

using store::Value;
using test::utc_plus;
// Base instant of the fixture data. Stream starts, sample times and lease ends are offsets from
// it, so gaps between rows can be read straight off the calls.
constexpr const char* T0 = "2024-05-01T20:00:00+00:00";
// Seconds after T0: at(30) is 20:00:30 on the same day.
std::string at(double seconds) { return utc_plus(T0, seconds); }

// Every column that names a stream.
const std::vector<std::pair<std::string, std::string>> kReferences = {
    {"stream_sessions", "stream_id"},          {"stream_metrics", "stream_id"},
    {"chat_messages", "stream_id"},            {"notifications", "stream_id"},
    {"outcomes", "stream_id"},                 {"eventsub_events", "stream_id"},
    {"live_capture_runs", "stream_id"},        {"stream_collection_runs", "stream_id"},
    {"stream_collection_claims", "stream_id"}, {"short_candidates", "stream_id"},
    {"conversation_card_adoptions", "stream_id"}, {"twitch_videos", "local_stream_id"},
    {"proposals", "target_stream_id"},
};

// Each test gets its own instance, so its own store and a serial_ back at 0. The SQL helpers here
// run their inserts without committing; a test that checks transaction state or rolls back calls
// commit() itself first.
class StreamMerge : public ::testing::Test {
 protected:
  // The wall clock stands two days after T0, so a timestamp written by the code under test can't
  // be mistaken for one from the fixture rows. The first test relies on this when it checks
  // updated_at.
  StreamMerge() : clock_(0) {
    clock_.set_wall_utc("2024-05-03T00:00:00");
    db().execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_BROADCASTER_ID', 'own-1', 'x')");
  }
  store::Db& db() { return store_.db(); }

  // ended_at is derived from the duration, so the two always agree: T0 with 3600 ends at 21:00:00.
  // Without a duration, ended_at is left as the row type defaults it.
  void stream(const std::string& id, const std::string& started_at, std::optional<std::int64_t> duration,
              const std::string& title = "Morning Talk", const std::string& source_name = "twitch_helix") {
    test::StreamRow row;
    row.id = id;
    row.title = title;
    row.started_at = started_at;
    row.duration_seconds = duration;
    if (duration) row.ended_at = utc_plus(started_at, static_cast<double>(*duration));
    row.source_name = source_name;
    test::insert_stream(db(), row);
  }
  // OR IGNORE lets a proposal be asked for twice: the first row stays, and a different target on
  // the second call is dropped. outcome() depends on this when two outcomes share one proposal.
  void proposal(const std::string& id, std::optional<std::string> target = std::nullopt) {
    db().execute(
        "INSERT OR IGNORE INTO proposals (id, proposal_date, target_stream_id, kind, title, ai_provider, source_type,"
        " source_name, created_at) VALUES (?, '2024-05-01', ?, 'title', 'A title', 'rules', 'auto', 'rules', ?)",
        {id, target, T0});
  }
  // Creates the proposal first, so the outcome never names a missing one. Passing an id already in
  // use attaches the outcome to the existing proposal.
  void outcome(const std::string& id, const std::string& proposal_id, const std::string& stream_id) {
    proposal(proposal_id);
    db().execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type)"
        " VALUES (?, ?, ?, 'neutral', ?, 'auto')",
        {id, proposal_id, stream_id, T0});
  }
  // Takes its id from serial_, which every_reference() shares, so numbers in one test may skip.
  void notification(const std::string& stream_id) {
    db().execute(
        "INSERT INTO notifications (id, stream_id, source_type, source_name, captured_at)"
        " VALUES (?, ?, 'import', 'creator_dashboard_csv', ?)",
        {fmt::format("notif_{}", ++serial_), stream_id, T0});
  }
  // The row that serves as dashboard evidence in the reconcile tests.
  void dashboard_metric(const std::string& stream_id) {
    test::insert_metric(db(), {.stream_id = stream_id, .avg_viewers = 12.5});
  }
  // The lease ends at 20:30 on the day of T0, which is already past by the fixture's clock.
  void claim(const std::string& stream_id, const std::string& boundary, const std::string& owner) {
    db().execute(
        "INSERT INTO stream_collection_claims (stream_id, boundary, owner_id, claimed_at, lease_expires_at)"
        " VALUES (?, ?, ?, ?, ?)",
        {stream_id, boundary, owner, T0, at(1800)});
  }
  // The id is built from the stream id and stays with the row, so a test can tell which stream's
  // session survived a merge.
  void session(const std::string& stream_id) {
    db().execute(
        "INSERT INTO stream_sessions (id, stream_id, source_type, source_name, updated_at)"
        " VALUES (?, ?, 'auto', 'stream_sync', ?)",
        {fmt::format("session_{}", stream_id), stream_id, T0});
  }
  // One row naming the stream in every table that refers to streams.
  void every_reference(const std::string& stream_id) {
    // Taken once and reused so that the rows below can name each other. The first call in a test
    // gets "1"; notification() then bumps serial_ again, so its row is notif_2 while the others
    // end in 1.
    const std::string n = fmt::format("{}", ++serial_);
    session(stream_id);
    test::insert_live_samples(db(), stream_id, T0, {0});
    test::insert_chat(db(), {.stream_id = stream_id, .sent_at = at(10)});
    notification(stream_id);
    // Three proposals are made per call, with the prefixes o, a and t. Only the t one sets
    // target_stream_id, so the proposals count for the stream stays at one.
    outcome("outcome_" + n, "proposal_o" + n, stream_id);
    db().execute(
        "INSERT INTO eventsub_events (id, subscription_type, event_id, stream_id, payload_json, source_type,"
        " source_name, received_at) VALUES (?, 'stream.online', ?, ?, '{}', 'auto', 'twitch_eventsub', ?)",
        {"evt_" + n, "e" + n, stream_id, T0});
    test::insert_capture_run(db(), {.id = "capture_" + n, .stream_id = stream_id, .started_at = T0, .ended_at = at(60)});
    db().execute(
        "INSERT INTO stream_collection_runs (id, stream_id, phase, started_at, ended_at, status, source_name,"
        " details_json) VALUES (?, ?, 'end', ?, ?, 'ok', 'auto_stream_reconciliation', '{}')",
        {"collection_" + n, stream_id, T0, at(60)});
    claim(stream_id, "start", "1:collector_" + n);
    db().execute(
        "INSERT INTO short_candidates (id, twitch_video_id, stream_id, source_kind, start_offset_seconds,"
        " end_offset_seconds, title, data_quality, created_at, updated_at)"
        " VALUES (?, ?, ?, 'transcript', 10, 40, 'Clip', 'ok', ?, ?)",
        {"short_" + n, "v" + n, stream_id, T0, T0});
    proposal("proposal_a" + n);
    // Names the proposal and the short candidate inserted just above, so it has to come after
    // both.
    db().execute(
        "INSERT INTO conversation_card_adoptions (id, proposal_id, card_key, card_topic, short_candidate_id,"
        " stream_id, twitch_video_id, start_offset_seconds, end_offset_seconds, match_score, matched_terms_json,"
        " adopted_at, source_type) VALUES (?, ?, 'card', 'topic', ?, ?, ?, 10, 40, 0.5, '[]', ?, 'auto')",
        {"adoption_" + n, "proposal_a" + n, "short_" + n, stream_id, "v" + n, T0});
    test::insert_video(db(), {.id = "v" + n, .local_stream_id = stream_id});
    proposal("proposal_t" + n, stream_id);
  }
  // Counts are keyed by table name, which works because kReferences lists each table once; a
  // second column of the same table would overwrite the first count. Table and column are
  // formatted into the SQL because identifiers can't be bound, while the id is.
  std::map<std::string, std::int64_t> references(const std::string& stream_id) {
    std::map<std::string, std::int64_t> out;
    for (const auto& [table, column] : kReferences) {
      out[table] =
          db().query_value(fmt::format("SELECT count(*) FROM {} WHERE {} = ?", table, column), {stream_id}).as_int();
    }
    return out;
  }
  std::int64_t streams_named(const std::string& id) {
    return db().query_value("SELECT count(*) FROM streams WHERE id = ?", {id}).as_int();
  }

  // Declared before store_, so the clock is built before the store and outlives it.
  platform::TestClock clock_;
  test::FreshStore store_;
  int serial_ = 0;
};

// Because every_reference() writes one row per table, a full move shows as 0 for the legacy id and
// 1 for the kept id throughout kReferences. A table added there needs a row in every_reference()
// too, or the second loop fails.
TEST_F(StreamMerge, MovesEveryReferenceThenDeletesTheLegacyRow) {
  stream("stream_legacy", T0, 3600);
  stream("stream_kept", at(30), 3600);
  every_reference("stream_legacy");
  // Ends the setup transaction, so the rollback further down undoes the merge alone and the legacy
  // row comes back.
  db().commit();
  merge_stream_records(db(), "stream_legacy", "stream_kept");

  EXPECT_EQ(streams_named("stream_legacy"), 0);
  for (const auto& [table, n] : references("stream_legacy")) EXPECT_EQ(n, 0) << table;
  for (const auto& [table, n] : references("stream_kept")) EXPECT_EQ(n, 1) << table;
  // No WHERE is needed, as there is a single session row. Its value is the fixture clock's time
  // rather than T0, so the merge stamps the session it moves.
  EXPECT_EQ(db().query_value("SELECT updated_at FROM stream_sessions").as_text(), "2024-05-03T00:00:00+00:00");
  EXPECT_TRUE(db().in_transaction());  // the caller commits
  db().rollback();
  EXPECT_EQ(streams_named("stream_legacy"), 1);

  // Merging a row into itself must do nothing; moving references and then deleting the "legacy"
  // row would lose the stream.
  merge_stream_records(db(), "stream_legacy", "stream_legacy");
  EXPECT_EQ(streams_named("stream_legacy"), 1);
}

// Covers tables where both streams hold a row for the same slot: one session per stream, and one
// claim per stream and boundary. The kept stream's row wins, and a legacy row moves only where the
// slot is free.
TEST_F(StreamMerge, CanonicalSessionAndClaimsWinAndDuplicateMetricsGo) {
  stream("stream_legacy", T0, 3600);
  stream("stream_kept", at(30), 3600);
  session("stream_legacy");
  session("stream_kept");
  claim("stream_legacy", "start", "1:collector_a");
  claim("stream_legacy", "end", "1:collector_b");
  claim("stream_kept", "start", "2:collector_c");
  const auto metric = [&](const std::string& id, const std::string& stream_id, const std::string& external_id) {
    db().execute(
        "INSERT INTO stream_metrics (id, stream_id, external_id, captured_at, source_type, source_name)"
        " VALUES (?, ?, ?, ?, 'import', 'creator_dashboard_csv')",
        {id, stream_id, external_id, T0});
  };
  // These two differ only in id and external_id, and the kept stream starts with no metrics, so a
  // final count of 2 means both were moved.
  metric("metric_l1", "stream_legacy", "row-1");
  metric("metric_l2", "stream_legacy", "row-2");
  merge_stream_records(db(), "stream_legacy", "stream_kept");

  // group_concat joins all ids into one string, so this equality also proves that no second
  // session is left.
  EXPECT_EQ(db().query_value("SELECT group_concat(id) FROM stream_sessions").as_text(), "session_stream_kept");
  // "end" sorts before "start", which fixes the indexes used below.
  const auto claims = db().query("SELECT boundary, owner_id FROM stream_collection_claims ORDER BY boundary");
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0]["owner_id"].as_text(), "1:collector_b");  // end moved over
  EXPECT_EQ(claims[1]["owner_id"].as_text(), "2:collector_c");  // the canonical start claim kept
  EXPECT_EQ(references("stream_kept")["stream_metrics"], 2);
}

// The merge has to undo its own partial moves when it throws. Nothing is committed beforehand and
// the test never rolls back, so the matching counts also show that the caller's pending rows
// survive the failure.
TEST_F(StreamMerge, CollidingOutcomesFailWithNothingMoved) {
  stream("stream_legacy", T0, 3600);
  stream("stream_kept", at(30), 3600);
  every_reference("stream_legacy");
  outcome("outcome_kept", "proposal_o1", "stream_kept");  // the legacy stream's outcome is for the same proposal
  const auto before = references("stream_legacy");
  EXPECT_THROW(merge_stream_records(db(), "stream_legacy", "stream_kept"), store::StoreError);
  EXPECT_EQ(references("stream_legacy"), before);
  EXPECT_EQ(streams_named("stream_legacy"), 1);
}

// The cases bracket each limit. Dashboard evidence alone works at 120 s but not at 150 s. A
// continuation passes with parts of 200 s and 3600 s, and fails when the short part is 301 s, the
// long part 599 s, or the starts 181 s apart. At 150 s with both kinds of evidence, the
// continuation widens the window and the dashboard reason is the one reported.
TEST_F(StreamMerge, ReconcileFindsNearStartsWithEvidence) {
  struct Case {
    const char* name;
    double second_start;
    std::optional<std::int64_t> first_duration;
    std::optional<std::int64_t> second_duration;
    bool dashboard;
    bool notification;
    // Empty means the pair must produce no action at all.
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"100 s apart with dashboard metrics", 100, 3600, 3600, true, false,
       "same_title_near_start_with_dashboard_metrics"},
      {"120 s apart with dashboard metrics", 120, 3600, 3600, true, false,
       "same_title_near_start_with_dashboard_metrics"},
      {"150 s apart with dashboard metrics only", 150, 3600, 3600, true, false, std::nullopt},
      {"150 s apart as a disconnect continuation", 150, 200, 3600, false, true,
       "same_title_disconnect_continuation_with_notification"},
      {"continuation with dashboard metrics too", 150, 200, 3600, true, true,
       "same_title_near_start_with_dashboard_metrics"},
      {"continuation without a notification", 150, 200, 3600, false, false, std::nullopt},
      {"short part over 300 s", 100, 301, 3600, false, true, std::nullopt},
      {"long part under 600 s", 100, 200, 599, false, true, std::nullopt},
      {"181 s apart", 181, 200, 3600, true, true, std::nullopt},
      {"no evidence", 10, 3600, 3600, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store and reuse the same ids, so rows left over would count as evidence
    // in the next case. Referring tables are emptied before streams.
    for (const auto& [table, column] : kReferences) db().execute(fmt::format("DELETE FROM {}", table));
    db().execute("DELETE FROM streams");
    // The titles differ in case, in inner spacing and in outer blanks, yet must count as the same
    // title.
    stream("stream_a", T0, c.first_duration, "Morning  Talk");
    stream("stream_b", at(c.second_start), c.second_duration, " morning talk ", "creator_dashboard_csv");
    // Evidence may sit on either row: here the metrics belong to the later stream and the
    // notification to the earlier one.
    if (c.dashboard) dashboard_metric("stream_b");
    if (c.notification) notification("stream_a");
    const auto actions = reconcile_stream_identities(db());
    // ASSERT rather than EXPECT, since actions[0] is read next.
    ASSERT_EQ(actions.size(), c.reason ? 1u : 0u);
    if (c.reason) {
      EXPECT_EQ(actions[0]["reason"], *c.reason);
    }
  }
}

// stream_a starts earlier, runs longer and has chat, but stream_b wins at first through its
// dashboard metrics. The video then turns the choice round. The reported title comes from the
// canonical row, hence the lower-case one.
TEST_F(StreamMerge, ReconcileChoosesTheCanonicalRowAndAppliesOnlyWhenAsked) {
  stream("stream_a", T0, 3600, "Morning Talk", "twitch_live_monitor");
  stream("stream_b", at(100), 3500, "morning talk", "creator_dashboard_csv");
  dashboard_metric("stream_b");
  test::insert_chat(db(), {.stream_id = "stream_a", .sent_at = at(60)});
  db().commit();

  const nlohmann::json expected = {{"status", "candidate"},
                                   {"reason", "same_title_near_start_with_dashboard_metrics"},
                                   {"canonical_stream_id", "stream_b"},
                                   {"legacy_stream_id", "stream_a"},
                                   {"title", "morning talk"},
                                   {"start_delta_seconds", 100.0},
                                   {"canonical_has_vod", false},
                                   {"canonical_has_dashboard_metrics", true},
                                   {"applied", false}};
  EXPECT_EQ(reconcile_stream_identities(db()), nlohmann::json::array({expected}));
  // The setup was committed, so this shows that a report-only pass leaves no transaction open.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(streams_named("stream_a"), 1);

  // An archive video outranks dashboard metrics.
  test::insert_video(db(), {.id = "v1", .local_stream_id = "stream_a"});
  // With apply set, the pass commits its own work, unlike merge_stream_records(), which leaves
  // that to its caller.
  auto actions = reconcile_stream_identities(db(), true);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["status"], "merged");
  EXPECT_EQ(actions[0]["applied"], true);
  EXPECT_EQ(actions[0]["canonical_stream_id"], "stream_a");
  EXPECT_EQ(actions[0]["canonical_has_vod"], true);
  // The flags describe the canonical row as it was before the merge: stream_b's metric does end up
  // on stream_a, as the count below shows.
  EXPECT_EQ(actions[0]["canonical_has_dashboard_metrics"], false);
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(streams_named("stream_b"), 0);
  EXPECT_EQ(references("stream_a")["stream_metrics"], 1);
  EXPECT_EQ(references("stream_a")["stream_sessions"], 1);  // sessions rebuilt
}

TEST_F(StreamMerge, ReconcileNamesAMergedRowInNoLaterAction) {
  struct Case {
    const char* name;
    bool middle_has_vod;
    std::vector<std::pair<std::string, std::string>> merges;  // legacy, canonical
  };
  // A full tie leaves the earlier start canonical, carrying the dashboard evidence
  // on; an archive video makes the middle row canonical, and the first row, once
  // merged away, meets the third in no pair.
  const std::vector<Case> cases = {
      {"tie", false, {{"stream_b", "stream_a"}, {"stream_c", "stream_a"}}},
      {"middle row has the archive", true, {{"stream_a", "stream_b"}, {"stream_c", "stream_b"}}},
  };
  for (const Case& c : cases) {
    // Both modes must list the same actions in the same order, so a report-only pass has to act as
    // if its earlier merges had happened, although all three rows are still stored.
    for (bool apply : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, apply {}", c.name, apply));
      for (const auto& [table, column] : kReferences) db().execute(fmt::format("DELETE FROM {}", table));
      db().execute("DELETE FROM streams");
      stream("stream_a", T0, 3600, "Talk", "creator_dashboard_csv");
      stream("stream_b", at(50), 3600, "TALK", "creator_dashboard_csv");
      stream("stream_c", at(100), 3600, "talk", "creator_dashboard_csv");
      // In the tie case a and b both have metrics and c has none. The pair b and c is never
      // listed, because b has already been merged into a.
      dashboard_metric("stream_a");
      if (c.middle_has_vod) {
        dashboard_metric("stream_c");
        test::insert_video(db(), {.id = "v1", .local_stream_id = "stream_b"});
      } else {
        dashboard_metric("stream_b");
      }
      const auto actions = reconcile_stream_identities(db(), apply);
      ASSERT_EQ(actions.size(), c.merges.size());
      for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(actions[i]["legacy_stream_id"], c.merges[i].first);
        EXPECT_EQ(actions[i]["canonical_stream_id"], c.merges[i].second);
      }
      // Applying folds the three rows into one; reporting leaves them all.
      EXPECT_EQ(db().query_value("SELECT count(*) FROM streams").as_int(), apply ? 1 : 3);
    }
  }
}

// The pair would otherwise qualify: same title, 20 s apart, dashboard metrics on stream_a. The
// outcomes are for different proposals, so what blocks is that both streams have outcomes, not a
// clash over one proposal.
TEST_F(StreamMerge, ReconcileBlocksPairsWhoseRowsBothHaveOutcomes) {
  stream("stream_a", T0, 3600, "Talk", "creator_dashboard_csv");
  stream("stream_b", at(20), 3600, "Talk", "creator_dashboard_csv");
  dashboard_metric("stream_a");
  outcome("outcome_a", "proposal_1", "stream_a");
  outcome("outcome_b", "proposal_2", "stream_b");
  db().commit();
  // A blocked action names left and right instead of canonical and legacy, since no row was
  // chosen, and it has no "applied" key. Asking to apply returns the same object.
  const nlohmann::json blocked = {{"status", "blocked"},
                                  {"reason", "both_streams_have_outcomes"},
                                  {"left_stream_id", "stream_a"},
                                  {"right_stream_id", "stream_b"},
                                  {"title", "Talk"},
                                  {"start_delta_seconds", 20.0}};
  EXPECT_EQ(reconcile_stream_identities(db()), nlohmann::json::array({blocked}));
  EXPECT_EQ(reconcile_stream_identities(db(), true), nlohmann::json::array({blocked}));
  EXPECT_EQ(db().query_value("SELECT count(*) FROM streams").as_int(), 2);

  // Outcomes carried forward by a merge block the canonical row's later pairs too.
  stream("stream_c", at(40), 3600, "Talk", "creator_dashboard_csv");
  // Leaves outcomes on a and, after the next line, on c. So a and b can merge, while a and c
  // can't; b, already merged away, forms no pair with c, which makes two actions for three
  // streams.
  db().execute("DELETE FROM outcomes WHERE id = 'outcome_b'");
  outcome("outcome_c", "proposal_3", "stream_c");
  const auto actions = reconcile_stream_identities(db());
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["status"], "candidate");  // a + b: only a has outcomes
  EXPECT_EQ(actions[1]["status"], "blocked");    // a (now with b's) + c
}

}  // namespace
}  // namespace corvane::twitch
