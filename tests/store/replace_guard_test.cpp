// Kept figures and session marks stay exact when another program writes with
// REPLACE or UPSERT (SQLite's defaults: a replaced row fires no delete trigger).
#include "corvane/store/replace_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/store/doctor.h"
#include "corvane/store/init_db.h"
#include "corvane/store/kept_counts.h"
#include "corvane/store/kept_figures.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "support/derived_rows.h"
#include "support/fresh_store.h"
#include "support/plain_connection.h"
#include "support/stream_rows.h"

namespace corvane::store {
namespace {

// Two own streams with chat and metrics, a dashboard row keyed by source and
// external id, sessions built and every kept figure in place.
void base(test::FreshStore& store) {
  Db& db = store.db();
  // Both streams below carry this same id, so the two values have to change together if the
  // streams are to stay the store's own.
  set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
  for (const char* id : {"s-a", "s-b"}) {
    test::StreamRow row = test::ended_stream(id, "2024-05-01T20:00:00+00:00", 3600);
    row.broadcaster_id = "own-1";
    test::insert_stream(db, row);
  }
  // All four messages, m0 to m3, go to s-a and none to s-b, so moving one changes the count of
  // both streams. The users alternate, u0 and u1 with two messages each. The minute is a 1
  // followed by i, giving 20:10 to 20:13, which stays a valid time up to i = 9.
  for (int i = 0; i < 4; ++i) {
    db.execute("INSERT INTO chat_messages (id, stream_id, platform, user_id, body, sent_at, source_type, source_name)"
               " VALUES (?, 's-a', 'twitch', ?, 'hello', ?, 'auto', 'twitch_eventsub')",
               {Value(fmt::format("m{}", i)), Value(fmt::format("u{}", i % 2)),
                Value(fmt::format("2024-05-01T20:1{}:00+00:00", i))});
  }
  // Row d1 holds external id csv-1. A case below writes csv-1 from the same source under the id
  // d2, so d1 is displaced by a key other than its primary id.
  db.execute("INSERT INTO stream_metrics (id, stream_id, external_id, captured_at, avg_viewers, peak_viewers,"
             " source_type, source_name) VALUES ('d1', 's-a', 'csv-1', '2024-05-02T00:00:00+00:00', 30, 40,"
             " 'import', 'creator_dashboard_csv')");
  db.commit();
  init_db(db);
}

struct Case {
  const char* what;
  std::vector<const char*> statements;  // run one by one on a plain connection
  bool last_fails = false;              // the last one meets a conflict it may not resolve
};

TEST(ReplaceGuard, ReplaceAndUpsertFromAnotherProgramKeepFiguresAndSessionsExact) {
  const std::vector<Case> cases = {
      {"a chat message moved to another stream by INSERT OR REPLACE",
       {"INSERT OR REPLACE INTO chat_messages (id, stream_id, platform, user_id, body, sent_at, source_type,"
        " source_name) VALUES ('m0', 's-b', 'twitch', 'u2', 'moved', '2024-05-01T20:30:00+00:00', 'auto',"
        " 'twitch_eventsub')"}},
      {"REPLACE INTO of an unlinked message over a linked one",
       {"REPLACE INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
        " VALUES ('m1', NULL, 'twitch', 'x', '2024-05-01T20:31:00+00:00', 'import', 'chat_log_import')"}},
      {"an UPSERT moving a message",
       {"INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
        " VALUES ('m0', 's-b', 'twitch', 'x', '2024-05-01T20:31:00+00:00', 'auto', 'twitch_eventsub')"
        " ON CONFLICT (id) DO UPDATE SET stream_id = excluded.stream_id, source_name = 'other'"}},
      {"a dashboard metric replaced through its source and external id under a new id",
       {"INSERT OR REPLACE INTO stream_metrics (id, stream_id, external_id, captured_at, avg_viewers,"
        " source_type, source_name) VALUES ('d2', 's-b', 'csv-1', 't', 31, 'import', 'creator_dashboard_csv')"}},
      {"a stream row replaced whole (its end and source changed)",
       {"INSERT OR REPLACE INTO streams (id, platform, broadcaster_id, source_type, source_name, started_at,"
        " ended_at, created_at, updated_at) VALUES ('s-a', 'twitch', 'own-1', 'auto', 'twitch_helix',"
        " '2024-05-01T20:00:00+00:00', NULL, 't', 't')"}},
      {"on a connection with recursive triggers on (the delete triggers fire themselves)",
       {"PRAGMA recursive_triggers = ON",
        "INSERT OR REPLACE INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
        " VALUES ('m0', 's-b', 'twitch', 'x', '2024-05-01T20:31:00+00:00', 'auto', 'twitch_eventsub')"}},
      {"an ignored insert, a delete and the id inserted again",
       {"INSERT OR IGNORE INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
        " VALUES ('m0', 's-b', 'twitch', 'x', '2024-05-01T20:31:00+00:00', 'auto', 'twitch_eventsub')",
        "DELETE FROM chat_messages WHERE id = 'm0'",
        "INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
        " VALUES ('m0', 's-b', 'twitch', 'x', '2024-05-01T20:31:00+00:00', 'auto', 'twitch_eventsub')"}},
      {"an insert that meets a key it may not replace still fails, changing nothing",
       {"INSERT OR ABORT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
        " VALUES ('m0', 's-b', 'twitch', 'x', '2024-05-01T20:31:00+00:00', 'auto', 'twitch_eventsub')"},
       true},
      {"an UPSERT under an explicit OR ABORT",
       {"INSERT OR ABORT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
        " VALUES ('m0', 's-b', 'twitch', 'x', '2024-05-01T20:31:00+00:00', 'auto', 'twitch_eventsub')"
        " ON CONFLICT (id) DO UPDATE SET stream_id = excluded.stream_id"}},
      {"a replace in a transaction rolled back, then another committed",
       {"BEGIN",
        "INSERT OR REPLACE INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
        " VALUES ('m0', 's-b', 'twitch', 'x', '2024-05-01T20:31:00+00:00', 'auto', 'twitch_eventsub')",
        "ROLLBACK",
        "INSERT OR REPLACE INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
        " VALUES ('m1', 's-b', 'youtube', 'x', '2024-05-01T20:31:00+00:00', 'auto', 'x')"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from its own store with four messages on s-a, so no case sees the writes of
    // another and the ids m0 and m1 can be reused.
    test::FreshStore store;
    base(store);
    Db& db = store.db();
    {
      // One connection serves the whole case, because recursive_triggers and an open transaction
      // belong to a connection. The inner block ends its life before the store is read again
      // through db.
      test::PlainConnection other(store.path());
      for (std::size_t i = 0; i < c.statements.size(); ++i) {
        // With last_fails set, the final statement has to throw and those before it still have to
        // succeed. The checks after the block then run as for the other cases, which is how a
        // failed insert is shown to have changed nothing.
        if (c.last_fails && i + 1 == c.statements.size()) {
          EXPECT_THROW(other.execute(c.statements[i]), StoreError);
        } else {
          ASSERT_NO_THROW(other.execute(c.statements[i])) << c.statements[i];
        }
      }
    }
    // An empty list means that kept and counted figures agree. ADD_FAILURE does not stop the test,
    // so one run reports all the drifted figures of a case and goes on to the session check.
    for (const FigureDrift& d : kept_figure_drift(db)) {
      ADD_FAILURE() << d.figure << " kept " << d.kept << " counted " << d.counted;
    }
    // The stream whose message went away is due as well as the one it went to.
    sync_stream_sessions(db);
    db.commit();
    EXPECT_EQ(test::derived_rows(db), test::rebuilt_rows(db));
    // What is left copied (by an ignored insert or an UPSERT) is of rows still there.
    for (const Row& copy : db.query("SELECT substr(name, 20) FROM sqlite_master WHERE name LIKE 'kept_replaced_rows_%'")) {
      const std::string table = copy[0].as_text();
      // Counts copies whose rowid is no longer in the source table, and expects none. The table
      // name is formatted into the text because SQL parameters can stand for values but not for
      // identifiers.
      EXPECT_EQ(db.query_value(fmt::format("SELECT COUNT(*) FROM kept_replaced_rows_{0} c WHERE NOT EXISTS"
                                           " (SELECT 1 FROM {0} t WHERE t.rowid = c.rowid)",
                                           table))
                    .as_int(),
                0)
          << table;
    }
  }
}

TEST(ReplaceGuard, TheDoctorNamesADriftedFigureAndTheNextWritingOpenCountsItAfresh) {
  test::FreshStore store;
  base(store);
  Db& db = store.db();
  // What no trigger can cover: a tally edited behind the triggers' back.
  const std::int64_t market = *kept_count(db, MARKET_SESSIONS_COUNT);
  // Adding 2 takes the kept figure for the four messages from 4 to 6, while the rows themselves
  // stay as they were. The doctor's detail has to name both numbers.
  db.execute("UPDATE row_tallies SET rows = rows + 2 WHERE tally = 'chat_messages'");
  db.execute("UPDATE row_tallies SET rows = rows + 1 WHERE tally = 'market_sessions'");
  db.commit();
  nlohmann::json checks = db_doctor(db);
  // The iterator points into checks, so it may be used only until checks is assigned again at the
  // end of the test.
  const auto kept = std::find_if(checks.begin(), checks.end(),
                                 [](const nlohmann::json& c) { return c["name"] == "kept_figures"; });
  ASSERT_NE(kept, checks.end());
  EXPECT_EQ((*kept)["status"], "error");
  const std::string detail = (*kept)["detail"];
  EXPECT_NE(detail.find("chat_messages kept 6 counted 4"), std::string::npos) << detail;
  EXPECT_NE(detail.find(fmt::format("market_sessions kept {} counted {}", market + 1, market)), std::string::npos)
      << detail;
  EXPECT_TRUE(doctor_has_errors(checks));

  // The doctor command then hands them to the next writing open; readers count the
  // rows themselves until it runs.
  ASSERT_TRUE(forget_drifted_kept_figures(db, checks));
  db.commit();
  EXPECT_FALSE(chat_tally(db));
  EXPECT_FALSE(kept_count(db, MARKET_SESSIONS_COUNT));
  // An ordinary write while the figures are absent. The next init_db has to arrive at exact
  // figures with this change included.
  db.execute("UPDATE streams SET source_name = 'twitch_eventsub' WHERE id = 's-b'");
  db.commit();
  init_db(db);
  EXPECT_TRUE(kept_figure_drift(db).empty());
  // No count may be left waiting in the queue once init_db has returned.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM kept_count_queue").as_int(), 0);
  ASSERT_TRUE(chat_tally(db));
  // The total is 4 again and not 6, so it came from the rows and not from the edited tally.
  EXPECT_EQ(chat_tally(db)->total, 4);
  checks = db_doctor(db);
  EXPECT_FALSE(doctor_has_errors(checks)) << checks.dump();
}

}  // namespace
}  // namespace corvane::store
