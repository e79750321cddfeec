// Session upkeep in proportion to change: after any sequence of writes, the
// sessions kept current from what was marked due equal a rebuild of all of them.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/store/init_db.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "corvane/twitch/collectors.h"
#include "corvane/twitch/streams.h"
#include "support/derived_rows.h"
#include "support/fresh_store.h"
#include "support/plain_connection.h"
#include "support/scoped_env.h"
#include "support/stream_rows.h"

namespace corvane::store {
namespace {

using test::utc_plus;

// Origin for the generated times: streams, chat and runs are placed by offsets from here, so that
// a few hours hold them all and their windows overlap.
constexpr const char* kBase = "2024-05-01T20:00:00+00:00";

using test::derived_rows;
using test::rebuilt_rows;

// Random histories of two own broadcasters' and one other channel's streams, all
// starting within a few hours so that snapshots and stream starts fall in each
// other's first 15 minutes, and random writes of every kind the sessions read.
class History {
 public:
  // Without `other`, write() stays with the first 18 kinds of write and touches the store through
  // `db` alone.
  History(Db& db, unsigned seed, test::PlainConnection* other = nullptr) : db_(db), rng_(seed), other_(other) {}

  // Yields 0 to n - 1, so n must be at least 1; chance(30), for instance, is true for the draws 0
  // to 29.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  // Whole minutes plus 0 to 59 seconds. at(240) reaches 23:59:59 on the base day at the latest,
  // and at(260) reaches 00:19:59 on the next, so snapshots can come after the last possible start.
  std::string at(int max_minutes) { return utc_plus(kBase, 60.0 * pick(max_minutes) + pick(60)); }
  std::string broadcaster() {
    static const char* const kBroadcasters[] = {"own-1", "own-2", "other-9"};
    return kBroadcasters[pick(3)];
  }
  // One of the streams that exist (merges delete some).
  std::string stream() {
    // Needs at least one stream, since pick(0) has no valid range. The tests' first add_stream()
    // calls provide that, and a merge keeps its canonical row, so the table does not become empty
    // again.
    const int count = static_cast<int>(db_.query_value("SELECT count(*) FROM streams").as_int());
    return db_.query_value("SELECT id FROM streams ORDER BY rowid LIMIT 1 OFFSET ?", {pick(count)}).as_text();
  }

  // The counter only grows, so an id deleted by a merge is not used again. Durations run from 1800
  // to 4800 seconds in steps of 600.
  void add_stream() {
    test::StreamRow row = test::ended_stream(fmt::format("s{}", next_stream_++), at(240), 1800 + 600 * pick(6));
    row.broadcaster_id = broadcaster();
    // A stream with no broadcaster stays that way until a moved start (case 10) fills the column
    // in.
    if (chance(20)) row.broadcaster_id = std::nullopt;
    if (chance(25)) {
      row.source_type = "import";
      row.source_name = "creator_dashboard_csv";
      row.raw_json = R"({"ownership_verified":true})";
    }
    // The comma joins both resets under the one condition: an open stream loses its end and its
    // duration together.
    if (chance(30)) row.ended_at = std::nullopt, row.duration_seconds = std::nullopt;
    if (chance(20)) row.opening_title = "Known opening";
    test::insert_stream(db_, row);
  }

  void write() {
    // The stream and its start are drawn once, so the times a case derives from `start` belong
    // together. Cases that update a random row may still apply them to a row of another stream.
    const std::string s = stream();
    const std::string start = db_.query_value("SELECT coalesce(started_at, ?) FROM streams WHERE id = ?", {kBase, s})
                                  .text_or_null()
                                  .value_or(kBase);
    // Kinds 18 to 21 write through the second connection and are drawn only when there is one.
    switch (pick(other_ ? 22 : 18)) {
      case 0:
        add_stream();
        break;
      case 1:
        test::insert_live_samples(db_, s, start, test::sample_offsets(pick(120), 60 + pick(3) * 60, 1 + pick(40)),
                                  5 + pick(50));
        break;
      case 2:
        // The three figures are left out independently, so a metric row may carry all of them,
        // some or none (0.3 * 0.3 * 0.5, about one in 22).
        test::insert_metric(db_, {.stream_id = s,
                                  .source_name = chance(50) ? "creator_dashboard_csv" : "manual_override",
                                  .avg_viewers = chance(70) ? std::optional<double>(10.5 + pick(30)) : std::nullopt,
                                  .peak_viewers = chance(70) ? std::optional<std::int64_t>(40 + pick(9)) : std::nullopt,
                                  .chat_count = chance(50) ? std::optional<std::int64_t>(pick(900)) : std::nullopt});
        break;
      case 3:
        // pick() runs once, as the loop's start value, giving 1 to 30 messages within the stream's
        // first hour.
        for (int i = pick(30); i >= 0; --i) {
          test::insert_chat(db_, {.stream_id = s, .sent_at = utc_plus(start, pick(3600)),
                                  .user_id = chance(80) ? std::optional(fmt::format("u{}", pick(9))) : std::nullopt});
        }
        break;
      case 4:  // chat linked to another stream, as chat linking does
        // SQLite's random() is not driven by the seed given to this class, so the same seed does
        // not replay exactly the same history. The step named in a failure may therefore pass on
        // another run.
        db_.execute("UPDATE chat_messages SET stream_id = ? WHERE rowid IN (SELECT rowid FROM chat_messages"
                    " ORDER BY random() LIMIT ?)",
                    {stream(), 1 + pick(10)});
        break;
      case 5: {
        // The run begins between 100 seconds before the stream's start and 99 seconds after it, so
        // both complete and late captures of the opening occur. Its end, 1200 to 4199 seconds in,
        // lies past the first 15 minutes either way.
        test::CaptureRunRow run{.stream_id = s, .started_at = utc_plus(start, pick(200) - 100.0)};
        run.ended_at = utc_plus(start, 1200 + pick(3000));
        run.sample_seconds = 30 + 30 * pick(3);
        if (chance(60)) {
          // The telemetry window opens up to 119 seconds after the start and closes no earlier
          // than 900 seconds, the end of the first 15 minutes.
          run.telemetry = test::eventsub_telemetry(
              {{utc_plus(start, pick(120)), utc_plus(start, 900 + pick(2000)), 5.0 + pick(60)}});
        }
        run.chat_capture_enabled = chance(80);
        test::insert_capture_run(db_, run);
        break;
      }
      case 6:
        // The run is drawn without regard to `s`, so its new end may fall before its own start;
        // the upkeep and the full rebuild must still agree on such a row.
        db_.execute("UPDATE live_capture_runs SET ended_at = ?, eventsub_connected = ? WHERE rowid IN"
                    " (SELECT rowid FROM live_capture_runs ORDER BY random() LIMIT 1)",
                    {utc_plus(start, pick(6000)), pick(2)});
        break;
      case 7: {
        twitch::ChannelSnapshot snap;
        // Title, category and category id go missing independently, and the snapshot may belong to
        // a broadcaster that is not the configured one.
        snap.broadcaster_id = broadcaster();
        snap.title = chance(85) ? std::optional<std::string>(fmt::format("Title {}", pick(5))) : std::nullopt;
        snap.category = chance(85) ? std::optional<std::string>(fmt::format("Game {}", pick(3))) : std::nullopt;
        snap.category_id = chance(70) ? std::optional<std::string>("509658") : std::nullopt;
        snap.captured_at = at(260);
        twitch::store_channel_snapshot(db_, snap);
        break;
      }
      case 8:
        // Moving a snapshot can affect two sets of sessions: those near the old time and those
        // near the new one.
        db_.execute("UPDATE channel_snapshots SET captured_at = ? WHERE rowid IN"
                    " (SELECT rowid FROM channel_snapshots ORDER BY random() LIMIT 1)",
                    {at(260)});
        break;
      case 9:
        db_.execute("DELETE FROM channel_snapshots WHERE rowid IN (SELECT rowid FROM channel_snapshots"
                    " ORDER BY random() LIMIT 1)");
        break;
      case 10:  // a start moved, as a later listing corrects it
        // coalesce keeps a broadcaster that is already known and fills only a null one. The end is
        // not moved along, so a start can land after it.
        db_.execute("UPDATE streams SET started_at = ?, broadcaster_id = coalesce(broadcaster_id, ?) WHERE id = ?",
                    {at(240), broadcaster(), s});
        break;
      case 11:
        db_.execute("UPDATE streams SET ended_at = ?, duration_seconds = ?, title = ? WHERE id = ?",
                    {utc_plus(start, 3600), 3600, fmt::format("Now {}", pick(4)), s});
        break;
      case 12:
        test::insert_video(db_, {.id = fmt::format("v{}", pick(1000000)),
                                 .local_stream_id = s,
                                 .broadcaster_id = chance(70) ? "own-1" : "other-9"});
        break;
      case 13:
        // Clears the chosen setting in 20% of the draws and otherwise names own-1 or own-2, 40%
        // each. Which channel counts as the own one can thus change in mid-history, which concerns
        // sessions whose streams were not written.
        set_setting(db_, chance(50) ? "TWITCH_BROADCASTER_ID" : "TWITCH_USER_ID",
                    chance(20) ? "" : (chance(50) ? "own-1" : "own-2"));
        break;
      case 14: {  // Helix listing of a live stream of the own channel
        // Only four ids, h0 to h3, so later listings often repeat an id with a different start and
        // exercise the update of a stored stream as well as its insertion.
        const nlohmann::json listing = nlohmann::json::array(
            {{{"id", fmt::format("h{}", pick(4))}, {"user_id", "own-1"}, {"user_login", "own"},
              {"title", "Live now"}, {"game_name", "Game 1"}, {"started_at", at(240)}, {"viewer_count", pick(99)}}});
        twitch::store_streams(db_, listing, "twitch_helix", false);
        break;
      }
      case 15:  // a scoped rebuild, as after a live sample
        // Covers only `s`. Whatever is due for other streams has to survive this call and be
        // handled by the next unscoped one.
        sync_stream_sessions(db_, std::vector<std::string>{s});
        break;
      case 16:  // a session changed behind the rebuild's back
        // Edits the derived row and none of its sources. The comparison after the step holds only
        // if such an edit also leads to the session being rebuilt.
        db_.execute("UPDATE stream_sessions SET viewer_coverage_status = 'stale' WHERE stream_id = ?", {s});
        break;
      // Another program's REPLACE and UPSERT writes over existing rows.
      case 18:
      case 19: {
        const Value id = db_.query_value("SELECT id FROM chat_messages ORDER BY random() LIMIT 1");
        // No chat stored yet, so there is no row to replace.
        if (id.is_null()) break;
        // SQLite admits one writer at a time: an open write transaction here would keep the other
        // connection from writing.
        db_.commit();
        // Both forms move an existing message to `s`, which affects the stream it leaves as well
        // as the one it joins. REPLACE builds a new row from the listed columns; the UPSERT
        // changes only stream_id and sent_at and keeps the old user and body.
        other_->execute(pick(2) ? "INSERT OR REPLACE INTO chat_messages (id, stream_id, platform, user_id, body,"
                                  " sent_at, source_type, source_name) VALUES (?1, ?2, 'twitch', ?3, 'moved', ?4,"
                                  " 'auto', 'twitch_eventsub')"
                                : "INSERT INTO chat_messages (id, stream_id, platform, user_id, body, sent_at,"
                                  " source_type, source_name) VALUES (?1, ?2, 'twitch', ?3, 'moved', ?4, 'auto',"
                                  " 'twitch_eventsub') ON CONFLICT (id) DO UPDATE SET stream_id = excluded.stream_id,"
                                  " sent_at = excluded.sent_at",
                        {id, Value(s), Value(fmt::format("u{}", pick(9))), Value(utc_plus(start, pick(3600)))});
        break;
      }
      case 20: {
        const Value id = db_.query_value("SELECT id FROM live_capture_runs ORDER BY random() LIMIT 1");
        if (id.is_null()) break;
        db_.commit();
        // The replaced run now spans from one minute before the start of `s` to 50 minutes after
        // it, and the stream it belonged to loses it.
        other_->execute("INSERT OR REPLACE INTO live_capture_runs (id, stream_id, started_at, ended_at,"
                        " chat_capture_enabled, source_name) VALUES (?, ?, ?, ?, 1, 'twitch_live_monitor')",
                        {id, Value(s), Value(utc_plus(start, -60)), Value(utc_plus(start, 3000))});
        break;
      }
      case 21: {
        const Value id = db_.query_value("SELECT id FROM channel_snapshots ORDER BY random() LIMIT 1");
        const Value metric = db_.query_value("SELECT id FROM stream_metrics ORDER BY random() LIMIT 1");
        db_.commit();
        // The two ids are checked separately, so an empty table skips its own replacement and not
        // the other.
        if (!id.is_null()) {
          other_->execute("REPLACE INTO channel_snapshots (id, platform, broadcaster_id, title, category, captured_at,"
                          " source_type, source_name) VALUES (?, 'twitch', ?, 'Replaced', 'Game 2', ?, 'auto',"
                          " 'twitch_channel_info')",
                          {id, Value(broadcaster()), Value(at(260))});
        }
        if (!metric.is_null()) {
          other_->execute("INSERT OR REPLACE INTO stream_metrics (id, stream_id, captured_at, viewer_count,"
                          " source_type, source_name) VALUES (?, ?, ?, ?, 'auto', 'twitch_live_monitor')",
                          {metric, Value(s), Value(utc_plus(start, pick(3600))), Value(pick(90))});
        }
        break;
      }
      case 17: {  // a legacy row merged into its canonical stream (and deleted)
        const std::string canonical = stream();
        // Two draws can give the same stream, and merging a row into itself would leave no
        // canonical row to keep.
        if (canonical != s && db_.query_value("SELECT count(*) FROM streams WHERE id = ?", {s}).as_int() == 1) {
          twitch::merge_stream_records(db_, s, canonical);
        }
        break;
      }
    }
  }

 private:
  Db& db_;
  std::mt19937 rng_;
  test::PlainConnection* other_;
  int next_stream_ = 0;
};

// Also after another program's REPLACE and UPSERT writes, which fire no delete
// trigger for the rows they replace.
TEST(SessionUpkeep, MatchesARebuildOfEverythingAfterRandomWrites) {
  // Each seed gets a store of its own and 70 steps of one to three writes, with a comparison after
  // every step, so a mismatch is tied to the few writes just before it.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    test::FreshStore store;
    Db& db = store.db();
    set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
    test::PlainConnection other(store.path());
    History history(db, seed, &other);
    for (int i = 0; i < 12; ++i) history.add_stream();
    db.commit();
    init_db(db);
    for (int step = 0; step < 70; ++step) {
      for (int n = history.pick(3); n >= 0; --n) history.write();
      db.commit();
      // The upkeep itself, as schema application or a caller runs it.
      if (history.chance(30)) {
        init_db(db);
      } else {
        sync_stream_sessions(db);
        db.commit();
      }
      ASSERT_EQ(derived_rows(db), rebuilt_rows(db)) << "seed " << seed << " step " << step;
      // Nothing is due afterwards, so nothing is written.
      sync_stream_sessions(db);
      // Relies on the transaction having been closed beforehand: a write by the second sync would
      // open one and leave it open, as that call does not commit.
      ASSERT_FALSE(db.in_transaction()) << "seed " << seed << " step " << step;
    }
  }
}

TEST(SessionUpkeep, WhatAffectsEverySessionMakesAllOfThemDue) {
  test::FreshStore store;
  Db& db = store.db();
  set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
  // 23:30 UTC is 08:30 the next morning in Tokyo, so the day key depends on the zone.
  test::insert_stream(db, test::ended_stream("a", "2024-05-01T23:30:00+00:00", 3600));
  db.commit();
  init_db(db);
  const std::string utc_day = db.query_value("SELECT session_date FROM stream_sessions").as_text();
  EXPECT_EQ(utc_day, "2024-05-01");

  // Another zone, another day key; then the own channel gone.
  {
    test::ScopedEnv tz("TZ", "Asia/Tokyo");
    sync_stream_sessions(db);
    db.commit();
    EXPECT_EQ(db.query_value("SELECT session_date FROM stream_sessions").as_text(), "2024-05-02");
    // The explicit offset of 0 takes precedence over TZ and brings back the UTC day. The next
    // call, without it, must return to the Tokyo day although no row was written in between.
    sync_stream_sessions(db, std::nullopt, 0);
    db.commit();
    EXPECT_EQ(db.query_value("SELECT session_date FROM stream_sessions").as_text(), "2024-05-01");
    sync_stream_sessions(db);
    db.commit();
    EXPECT_EQ(db.query_value("SELECT session_date FROM stream_sessions").as_text(), "2024-05-02");
  }
  // Stream "a" belongs to own-1, so under another own channel its session has to be removed, not
  // just left unrefreshed.
  set_setting(db, "TWITCH_BROADCASTER_ID", "someone-else");
  sync_stream_sessions(db);
  db.commit();
  EXPECT_EQ(db.query_value("SELECT count(*) FROM stream_sessions").as_int(), 0);
}

TEST(SessionUpkeep, AStoreWithoutTheHelperTablesGetsAllSessionsOnItsFirstApplication) {
  test::FreshStore store;
  Db& db = store.db();
  set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
  test::insert_stream(db, test::ended_stream("a", kBase, 3600));
  // Triggers go as well as tables: one left behind would still fire on the insert of "b" and fail
  // on its missing table.
  for (const TriggerDef& t : upkeep_triggers()) db.exec_script("DROP TRIGGER " + t.name);
  for (const TableDef& t : upkeep_tables()) db.exec_script("DROP TABLE " + t.name);
  // Nor had it the guards that copy those triggers' work for replaced rows.
  for (const Row& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'kept_replaced_rows_%'")) {
    db.exec_script("DROP TABLE " + r[0].as_text());
  }
  for (const Row& r : db.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'kept_replace%'")) {
    db.exec_script("DROP TRIGGER " + r[0].as_text());
  }
  db.commit();
  // An older build's rows: the stream came in without any mark.
  test::insert_stream(db, test::ended_stream("b", utc_plus(kBase, 7200), 3600));
  db.commit();
  init_db(db);
  // Neither stream has a mark now, "a" having lost its own with the tables, so two sessions mean
  // that all streams were taken as due.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM stream_sessions").as_int(), 2);
  EXPECT_EQ(derived_rows(db), rebuilt_rows(db));
}

// The row-local repairs read only rows written since the last application: a row
// written after one still gets repaired by the next, through whichever table
// changed.
TEST(RepairUpkeep, RowsWrittenAfterAnApplicationAreRepairedByTheNext) {
  test::FreshStore store;
  Db& db = store.db();
  test::insert_stream(db, test::ended_stream("s1", kBase, 3600));
  db.execute(
      "INSERT INTO proposals (id, proposal_date, kind, title, ai_provider, source_type, source_name, created_at,"
      " response_json, experiment_json) VALUES ('p1', '2024-05-01', 'k', 'T', 'rules', 'auto', 'x', 't',"
      " '{\"focus\":\"冒頭\"}', '{\"focus\":\"done\"}')");
  // Recorded at 22:00, an hour after the stream's end at 21:00, so the first application has no
  // reason to quarantine the note.
  db.execute(
      "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type)"
      " VALUES ('o1', 'p1', 's1', 'positive', '2024-05-01T22:00:00+00:00', 'auto')");
  db.execute(
      "INSERT INTO learning_notes (id, note_date, scope, note, source_outcome_id, weight, created_at)"
      " VALUES ('n1', '2024-05-01', 'outcome', 'note', 'o1', 1.0, 't')");
  db.commit();
  init_db(db);
  const auto scope = [&] { return db.query_value("SELECT scope FROM learning_notes WHERE id = 'n1'").as_text(); };
  ASSERT_EQ(scope(), "outcome");

  // The experiment record loses its focus; the stream turns out to end after the outcome.
  db.execute("UPDATE proposals SET experiment_json = '{\"focus\":null}' WHERE id = 'p1'");
  // Only the stream row changes, yet the repair concerns the note, reached through its outcome:
  // 22:00 now lies before the 23:00 end.
  db.execute("UPDATE streams SET ended_at = '2024-05-01T23:00:00+00:00' WHERE id = 's1'");
  db.execute(
      "INSERT INTO short_candidates (id, twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds,"
      " title, evidence_json, data_quality, created_at, updated_at) VALUES ('c1', 'v1', 'chat_peak', 0, 30, 'T',"
      " '{\"speech_transcription_error\":{\"error\":\"Transcript quality gate failed: noise\"}}', 'ok', 't', 't')");
  db.commit();
  init_db(db);
  // The lost focus comes back from response_json, which still holds it.
  EXPECT_EQ(db.query_value("SELECT json_extract(experiment_json, '$.focus') FROM proposals").as_text(), "冒頭");
  EXPECT_EQ(scope(), "quarantined_outcome_before_stream_end");
  // json_type tells a stored JSON false from an absent key, for which it would give SQL null.
  EXPECT_EQ(db.query_value("SELECT json_type(evidence_json, '$.speech_transcription_error.retryable') FROM"
                           " short_candidates")
                .as_text(),
            "false");
  // The list of written rows is emptied once the repairs are done, so the next application starts
  // from nothing.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM upkeep_rows").as_int(), 0);
}

// A whole upkeep in a caller's deferred transaction beside a writer that commits
// all the time: it takes the write lock before reading, so it never meets a stale
// snapshot ("database is locked") and never clears a mark it did not handle.
TEST(SessionUpkeep, BesideACommittingWriterNothingFailsAndNothingIsLost) {
  test::FreshStore store;
  Db& db = store.db();
  set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
  for (int i = 0; i < 40; ++i) test::insert_stream(db, test::ended_stream(fmt::format("s{}", i), utc_plus(kBase, i * 7200.0), 3600));
  db.commit();
  init_db(db);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer opens its own connection, so its commits really compete with the upkeep for the
    // write lock.
    Db other = store.connect();
    for (int n = 0; !stop; ++n) {
      test::insert_chat(other, {.stream_id = fmt::format("s{}", n % 40), .sent_at = utc_plus(kBase, n % 40 * 7200.0 + 60)});
      other.commit();
    }
  });
  for (int round = 0; round < 30; ++round) {
    // EXPECT, not ASSERT: an early return would destroy the thread while still joinable, which
    // ends the whole program.
    EXPECT_NO_THROW({
      sync_stream_sessions(db);
      db.commit();
    }) << "round " << round;
  }
  // Must precede join(), as the writer loops until it sees the flag.
  stop = true;
  writer.join();
  // Picks up chat committed after the last round. With the writer gone, any remaining difference
  // from the rebuild would mean a mark was lost along the way.
  sync_stream_sessions(db);
  db.commit();
  EXPECT_EQ(derived_rows(db), rebuilt_rows(db));
}

}  // namespace
}  // namespace corvane::store
