/*
 * Checks that the figures kept up to date by triggers stay equal to the joins they replace. Two
 * lists pair each kept name with the query that counts it directly, and expect_kept_equals_joined
 * compares the two sides for every pair. The random test issues one SQL write at a time, through
 * the store's connection or through a second plain one, and runs that comparison after each. At
 * the end it drops a trigger to see the figure reported as not kept, and lets init_db put it
 * right.
 */
#include "corvane/store/kept_counts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "corvane/store/init_db.h"
#include "corvane/store/row_tallies.h"
#include "corvane/store/schema.h"
#include "corvane/store/stored_time_sql.h"
#include "support/fresh_store.h"
#include "support/plain_connection.h"

namespace corvane::store {
namespace {

// One fixed moment for each comparison. It is bound as ?1 in the joins and passed to the kept
// counts, so both sides agree on which ends lie in the past.
constexpr const char* kNow = "2024-05-10T12:00:00+00:00";

// Each kept figure beside the join it stands for, written out as the readers'
// direct counts write it (?1 = now).
struct Reference {
  // Just a view, so the text behind it has to outlive the static lists; the named constants and
  // the literal do.
  std::string_view name;
  std::string sql;
};

// A stored end is read as the store reads it: a text without a digit is no time.
std::string end_day(const char* alias) { return stored_julianday_sql(std::string(alias) + ".ended_at"); }

// True for an end up to and including now. An unreadable end gives a null day, and a comparison
// with null is not true, so such a row drops out without a test of its own.
std::string ended(const char* alias) {
  return fmt::format("({0}.ended_at IS NOT NULL AND {0}.ended_at <> '' AND {1} <= julianday(?1))", alias,
                     end_day(alias));
}

// A session is ready when at least one of three groups has both enough coverage and a figure. A
// figure of 0 counts, since the test is for null. For the first 15 minutes 'summary' is not
// enough. The alias ss is fixed in the text, so a query using this must name stream_sessions that
// way.
constexpr const char* kMetricReady =
    "((ss.viewer_coverage_status IN ('full', 'summary') AND (ss.avg_viewers IS NOT NULL OR ss.peak_viewers IS NOT"
    " NULL)) OR (ss.chat_coverage_status IN ('full', 'summary') AND (ss.chat_count IS NOT NULL OR ss.unique_chatters"
    " IS NOT NULL OR ss.messages_per_minute IS NOT NULL)) OR (ss.first_15min_coverage_status = 'full' AND"
    " (ss.first_15min_chat_count IS NOT NULL OR ss.first_15min_unique_chatters IS NOT NULL)))";

// The caller binds kNow to each of these queries, so the ones that do not depend on time carry "?1
// IS NOT NULL", which is true and just gives the binding a place. The ways of counting differ. The
// archive count takes one per session and video pair, so a session with two archive videos adds 2.
// The metric streams are counted once each, by DISTINCT or by UNION, which also merges a stream
// found in both halves.
const std::vector<Reference>& references() {
  static const std::vector<Reference> refs = {
      {MARKET_SESSIONS_COUNT,
       "SELECT COUNT(*) FROM stream_sessions ss JOIN streams s ON s.id = ss.stream_id"
       " WHERE s.source_name = 'twitch_helix' AND ?1 IS NOT NULL"},
      {UNBACKED_ARCHIVED_SESSIONS_COUNT,
       "SELECT COUNT(*) FROM stream_sessions ss JOIN twitch_videos v ON v.local_stream_id = ss.stream_id"
       " AND v.video_type = 'archive' WHERE (ss.avg_viewers IS NOT NULL OR ss.peak_viewers IS NOT NULL)"
       " AND NOT EXISTS (SELECT 1 FROM stream_metrics m WHERE m.stream_id = ss.stream_id"
       " AND m.source_name <> 'twitch_videos'"
       " AND (m.viewer_count IS NOT NULL OR m.avg_viewers IS NOT NULL OR m.peak_viewers IS NOT NULL))"
       " AND ?1 IS NOT NULL"},
      {DASHBOARD_METRIC_STREAMS_COUNT,
       "SELECT COUNT(DISTINCT s.id) FROM streams s JOIN stream_metrics m ON m.stream_id = s.id"
       " WHERE m.source_name IN ('creator_dashboard_csv', 'creator_dashboard_text') AND " + ended("s")},
      {REAL_METRIC_STREAMS_COUNT,
       "SELECT COUNT(*) FROM (SELECT s.id AS k FROM streams s JOIN stream_metrics m ON m.stream_id = s.id"
       " WHERE m.source_name IN ('creator_dashboard_csv', 'creator_dashboard_text') AND " + ended("s") +
           " UNION SELECT ss.stream_id FROM stream_sessions ss WHERE " + ended("ss") +
           " AND ss.viewer_coverage_status = 'full' AND ss.viewer_sample_count > 0) WHERE k IS NOT NULL"},
      {BACKFILLABLE_SESSIONS_COUNT,
       "SELECT COUNT(*) FROM stream_sessions ss JOIN streams s ON s.id = ss.stream_id"
       " WHERE NOT EXISTS (SELECT 1 FROM outcomes o WHERE o.stream_id = ss.stream_id) AND " + ended("s") +
           " AND " + kMetricReady},
  };
  return refs;
}

// These tallies take no time: they count ends in the future too, as long as the end can be read as
// a time. Their queries have no parameter and are run without one.
const std::vector<Reference>& single_references() {
  static const std::vector<Reference> refs = {
      {METRIC_READY_SESSIONS_BY_END_TALLY,
       "SELECT COUNT(*) FROM stream_sessions ss WHERE ss.ended_at IS NOT NULL AND ss.ended_at <> '' AND " +
           end_day("ss") + " IS NOT NULL AND " + kMetricReady},
      {MEASURED_SESSIONS_BY_END_TALLY,
       "SELECT COUNT(*) FROM stream_sessions ss WHERE ss.ended_at IS NOT NULL AND ss.ended_at <> '' AND " +
           end_day("ss") + " IS NOT NULL AND ss.viewer_coverage_status = 'full' AND ss.viewer_sample_count > 0"},
      {"twitch_videos", "SELECT COUNT(*) FROM twitch_videos"},
      {LINKED_ARCHIVE_VIDEOS_TALLY,
       "SELECT COUNT(*) FROM twitch_videos WHERE video_type = 'archive' AND COALESCE(local_stream_id, '') <> ''"},
  };
  return refs;
}

// The context is the write just made and appears in the failure message. A failed ASSERT leaves
// this function but not the test that called it, so the caller has to look for failures itself.
void expect_kept_equals_joined(Db& db, const std::string& context) {
  for (const Reference& ref : references()) {
    const auto kept = kept_count(db, ref.name, kNow);
    // An empty result means that the figure is not being kept at the moment, which would make the
    // comparison below meaningless.
    ASSERT_TRUE(kept) << ref.name;
    EXPECT_EQ(*kept, db.query_value(ref.sql, {kNow}).as_int()) << ref.name << " after " << context;
  }
  const auto latest = kept_latest_metric_start(db, kNow);
  ASSERT_TRUE(latest);
  // Compared as JSON so that a null, when no session qualifies, and values of different types can
  // be held against each other.
  EXPECT_EQ(latest->to_json(),
            db.query_value(std::string("SELECT MAX(started_at) FROM stream_sessions ss WHERE ") +
                               LATEST_METRIC_SESSION_SQL + " AND " + end_day("ss") + " <= julianday(?1)",
                           {kNow})
                .to_json())
      << "latest metric start after " << context;
  for (const Reference& ref : single_references()) {
    ASSERT_TRUE(tally_is_kept(db, ref.name)) << ref.name;
    // A tally may be spread over several rows, which are summed. SUM over no rows is null, and
    // ifnull turns that into the 0 that the direct count gives.
    EXPECT_EQ(db.query_value("SELECT ifnull(SUM(rows), 0) FROM row_tallies WHERE tally = ?", {ref.name}).as_int(),
              db.query_value(ref.sql).as_int())
        << ref.name << " after " << context;
  }
}

TEST(KeptCounts, TheLatestSessionConditionIsTheOneItsIndexHolds) {
  // SQLite uses a partial index when the query's condition implies the index's own, which it
  // recognises by matching terms. If the template and the constant drifted apart, a query could
  // miss the index while still giving the right answer.
  EXPECT_EQ(with_row_prefix(LATEST_METRIC_SESSION_TEMPLATE, ""), LATEST_METRIC_SESSION_SQL);
}

// Random histories written through plain SQL as any writer issues it (inserts,
// ignored inserts, upserts, updates of every column the counts read, renamed
// ids, deletes of one row and of many, and another program's REPLACE writes),
// with ends in the past, in the future, exactly now, empty and unreadable; after
// every write each kept count must equal its join.
TEST(KeptCounts, EveryKindOfWriteKeepsEveryCountEqualToItsJoin) {
  // Fixed seeds make each history repeatable: mt19937 gives the same numbers everywhere, and the
  // items of a braced list are evaluated from left to right, so the draws keep their order.
  for (const unsigned seed : {3u, 17u, 29u}) {
    test::FreshStore store;
    Db& db = store.db();
    db.execute("PRAGMA foreign_keys = OFF");  // rows of any table may name a stream not (yet) stored
    test::PlainConnection other(store.path());
    std::mt19937 random(seed);
    // Returns a copy, which allows picking from the temporary vectors used below. The list must
    // not be empty, as its size is the divisor.
    auto pick = [&](const auto& list) { return list[random() % list.size()]; };
    const std::vector<Value> stream_ids = {Value("a"), Value("b"), Value("c"), Value()};
    // 21:00 at +09:00 is 12:00 UTC, the same moment as kNow, and must count as ended. The entry at
    // 11:59:59 lies one second before it, and the one for the next day must not count yet.
    const std::vector<Value> ends = {Value(),
                                     Value(""),
                                     Value("soon"),
                                     Value("now"),  // SQLite's word for the current time, no stored time
                                     Value("NOW"),
                                     Value("2024-05-09T10:00:00+00:00"),
                                     Value("2024-05-11T10:00:00+00:00"),
                                     Value("2024-05-10 11:59:59"),
                                     Value("2024-05-10T21:00:00+09:00"),  // exactly now
                                     Value("2024-03-01T10:00:00+00:00"),  // earlier 32-day buckets
                                     Value("2024-01-20T10:00:00+00:00")};
    // Starts compare as text: mixed forms, a number and null among them.
    const std::vector<Value> starts = {Value(), Value("2024-05-09T09:00:00+00:00"), Value("2024-05-10 08:00:00"),
                                       Value("2024-04-01T10:00:00+00:00"), Value(20240501), Value("z"), Value("now")};
    const std::vector<Value> stream_sources = {Value("twitch_helix"), Value("twitch_streams"),
                                               Value("creator_dashboard_csv")};
    const std::vector<Value> metric_sources = {Value("twitch_live_monitor"), Value("twitch_videos"),
                                               Value("creator_dashboard_csv"), Value("creator_dashboard_text"),
                                               Value("manual_override")};
    // 'partial' and null are the two values that leave a session not ready.
    const std::vector<Value> coverages = {Value("full"), Value("summary"), Value("partial"), Value()};
    // Null means no figure, while 0 is a measured figure and has to be counted as one.
    const std::vector<Value> figures = {Value(), Value(0), Value(12.5)};
    // 'archive' is listed twice so that half of the picks give the type that the counts look for.
    const std::vector<Value> video_types = {Value("archive"), Value("archive"), Value("highlight"), Value()};
    for (int step = 0; step < 400; ++step) {
      // Four possible numbers keep the ids few, so inserts often meet an existing row and updates
      // and deletes often find one.
      const std::string n = std::to_string(random() % 4);
      std::string sql;
      std::vector<Value> params;
      bool other_program = false;  // written by another program's plain connection
      // Twenty equally likely draws. 10 and 11 share the metric upsert, which doubles its share,
      // and 15 has no case of its own, so it reaches the default branch.
      switch (random() % 20) {
        case 0:
          sql = "INSERT OR IGNORE INTO streams (id, platform, source_type, source_name, ended_at, created_at,"
                " updated_at) VALUES (?, 'twitch', 'auto', ?, ?, 't', 't')";
          params = {pick(stream_ids), pick(stream_sources), pick(ends)};
          break;
        case 1:
          sql = "UPDATE streams SET ended_at = ? WHERE id = ?";
          params = {pick(ends), pick(stream_ids)};
          break;
        case 2:
          sql = "UPDATE streams SET source_name = ? WHERE id = ?";
          params = {pick(stream_sources), pick(stream_ids)};
          break;
        case 3:
          // A rename moves a stream away from the rows that name it, or onto rows that already
          // named the new id, so the counts must follow both the old and the new value.
          sql = random() % 2 ? "UPDATE OR IGNORE streams SET id = ? WHERE id = ?" : "DELETE FROM streams WHERE id = ?";
          params = {pick(stream_ids), pick(stream_ids)};
          // The rename takes two parameters and the delete one. The first letter of the statement
          // tells them apart.
          if (sql[0] == 'D') params.pop_back();
          break;
        case 4:
          sql = "INSERT OR IGNORE INTO stream_sessions (id, stream_id, started_at, ended_at, avg_viewers,"
                " viewer_coverage_status, viewer_sample_count, chat_count, chat_coverage_status,"
                " first_15min_coverage_status, source_type, source_name, updated_at)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'derived', 'stream_sessions', 't')";
          params = {Value("ss" + n), pick(stream_ids), pick(starts), pick(ends), pick(figures), pick(coverages),
                    pick(std::vector<Value>{Value(), Value(0), Value(30)}), pick(figures), pick(coverages),
                    pick(coverages)};
          break;
        case 5: {
          const char* column = pick(std::vector<const char*>{"started_at", "ended_at", "avg_viewers", "peak_viewers",
                                                             "viewer_coverage_status", "viewer_sample_count",
                                                             "chat_coverage_status", "messages_per_minute",
                                                             "first_15min_coverage_status", "first_15min_chat_count"});
          sql = fmt::format("UPDATE stream_sessions SET {} = ? WHERE id = ?", column);
          const std::string_view c = column;
          const bool status = c.find("status") != std::string_view::npos;
          // The value has to suit the column: ends and starts have their own lists, names
          // containing "status" get a coverage, and the remaining columns get a figure.
          params = {c == "ended_at" ? pick(ends) : c == "started_at" ? pick(starts) : status ? pick(coverages)
                                                                                          : pick(figures),
                    Value("ss" + n)};
          break;
        }
        case 6:
          // Both statements take the same two parameters in the same order. IS also matches null,
          // so a null pick deletes the sessions without a stream, where = would match none.
          sql = random() % 2 ? "UPDATE OR IGNORE stream_sessions SET stream_id = ? WHERE id = ?"
                             : "DELETE FROM stream_sessions WHERE stream_id IS ? OR id = ?";
          params = {pick(stream_ids), Value("ss" + n)};
          break;
        case 7:
          // ?1 is used twice, so id and video_id are equal and three parameters fill four places.
          sql = "INSERT OR IGNORE INTO twitch_videos (id, video_id, local_stream_id, video_type, fetched_at,"
                " source_type, source_name) VALUES (?1, ?1, ?2, ?3, 't', 'auto', 'twitch_videos')";
          params = {Value("v" + n), pick(stream_ids), pick(video_types)};
          break;
        case 8:
          sql = random() % 2 ? "UPDATE twitch_videos SET local_stream_id = ? WHERE id = ?"
                             : "UPDATE twitch_videos SET video_type = ? WHERE id = ?";
          params = {sql.find("local") != std::string::npos ? pick(stream_ids) : pick(video_types), Value("v" + n)};
          break;
        case 9:
          sql = "DELETE FROM twitch_videos WHERE id = ?";
          params = {Value("v" + n)};
          break;
        case 10:
        case 11:
          // On a conflict the row keeps its stream_id and avg_viewers and changes just the other
          // two columns, so the statement acts as an update and not as a new row.
          sql = "INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, avg_viewers, source_type,"
                " source_name) VALUES (?, ?, 't', ?, ?, 'auto', ?) ON CONFLICT (id) DO UPDATE SET"
                " viewer_count = excluded.viewer_count, source_name = excluded.source_name";
          // Eight metric ids against three named streams let one stream hold several metrics, so a
          // count must not drop it while another matching metric remains.
          params = {Value("m" + std::to_string(random() % 8)), pick(stream_ids), pick(figures), pick(figures),
                    pick(metric_sources)};
          break;
        case 12: {
          const char* column =
              pick(std::vector<const char*>{"stream_id", "source_name", "viewer_count", "avg_viewers", "peak_viewers"});
          sql = fmt::format("UPDATE stream_metrics SET {} = ? WHERE id = ?", column);
          const std::string_view c = column;
          params = {c == "stream_id" ? pick(stream_ids) : c == "source_name" ? pick(metric_sources) : pick(figures),
                    Value("m" + std::to_string(random() % 8))};
          break;
        }
        case 13:
          // The second form can remove several metrics with one statement; with a null pick it
          // matches nothing.
          sql = random() % 2 ? "DELETE FROM stream_metrics WHERE id = ?" : "DELETE FROM stream_metrics WHERE stream_id = ?";
          params = {sql.find("stream_id") != std::string::npos ? pick(stream_ids)
                                                                : Value("m" + std::to_string(random() % 8))};
          break;
        case 14:
          sql = "INSERT OR IGNORE INTO outcomes (id, stream_id, effect, recorded_at, source_type)"
                " VALUES (?, ?, 'neutral', 't', 'auto')";
          params = {Value("o" + n), pick(stream_ids)};
          break;
        // Another program's REPLACE writes: a replaced row fires no delete trigger there.
        case 16:
          // SQLite fires delete triggers for replaced rows only when recursive_triggers is on.
          // Upkeep that relied on them alone would go on counting the old row beside the new one.
          other_program = true;
          sql = "INSERT OR REPLACE INTO streams (id, platform, source_type, source_name, ended_at, created_at,"
                " updated_at) VALUES (?, 'twitch', 'auto', ?, ?, 't', 't')";
          params = {pick(stream_ids), pick(stream_sources), pick(ends)};
          break;
        case 17:  // a new id over an existing session's stream: the unique stream id replaces it
          other_program = true;
          sql = "REPLACE INTO stream_sessions (id, stream_id, started_at, ended_at, avg_viewers,"
                " viewer_coverage_status, viewer_sample_count, chat_count, chat_coverage_status, source_type,"
                " source_name, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'derived', 'stream_sessions', 't')";
          // Six ids here against four in the plain insert: ss4 and ss5 are often new, so the
          // conflict then comes from the stream id and the replaced row has a different id.
          params = {Value("ss" + std::to_string(random() % 6)), pick(stream_ids), pick(starts), pick(ends),
                    pick(figures), pick(coverages), pick(std::vector<Value>{Value(), Value(0), Value(30)}),
                    pick(figures), pick(coverages)};
          break;
        case 18:
          other_program = true;
          sql = "INSERT OR REPLACE INTO stream_metrics (id, stream_id, captured_at, viewer_count, avg_viewers,"
                " source_type, source_name) VALUES (?, ?, 't', ?, ?, 'auto', ?)";
          params = {Value("m" + std::to_string(random() % 8)), pick(stream_ids), pick(figures), pick(figures),
                    pick(metric_sources)};
          break;
        case 19:
          other_program = true;
          sql = random() % 2 ? "REPLACE INTO twitch_videos (id, video_id, local_stream_id, video_type, fetched_at,"
                               " source_type, source_name) VALUES (?1, ?1, ?2, ?3, 't', 'auto', 'twitch_videos')"
                             : "INSERT OR REPLACE INTO outcomes (id, stream_id, effect, recorded_at, source_type)"
                               " VALUES (?1, ?2, 'neutral', 't', 'auto')";
          // 'R' stands at the start of the video statement, which needs a third parameter, the
          // type. The outcome statement starts with 'I' and takes two.
          params = {Value((sql[0] == 'R' ? "v" : "o") + n), pick(stream_ids)};
          if (sql[0] == 'R') params.push_back(pick(video_types));
          break;
        default:
          sql = random() % 2 ? "UPDATE outcomes SET stream_id = ? WHERE id = ?" : "DELETE FROM outcomes WHERE id = ?";
          params = {pick(stream_ids), Value("o" + n)};
          // The delete keeps just the id, which is the second parameter, so the first is removed
          // here rather than the last.
          if (sql[0] == 'D') params.erase(params.begin());
          break;
      }
      if (other_program) {
        // An open transaction on db would hold the write lock, and the other connection's write
        // would fail or wait. Committing first releases it.
        db.commit();
        other.execute(sql, params);
      } else {
        // The number of parameters varies from case to case, so they are passed as a pointer and a
        // length.
        db.execute(sql, Params(params.data(), params.size()));
      }
      // Committing now and then means that the comparison runs on figures inside an open
      // transaction as well as on committed ones.
      if (step % 50 == 0) db.commit();
      expect_kept_equals_joined(db, sql);
      // Stops at the first wrong figure, so the message names the write that caused it. Later
      // steps would mostly repeat the same difference.
      if (testing::Test::HasFailure()) return;
    }
    // A count whose trigger went missing is computed afresh, and kept again after.
    db.exec_script("DROP TRIGGER kept_count_real_metric_streams_stream_sessions_update");
    // With one of its triggers gone the figure can no longer be relied on, so kept_count gives
    // nothing instead of a stale number.
    EXPECT_FALSE(kept_count(db, REAL_METRIC_STREAMS_COUNT, kNow));
    // Written while the trigger is missing. It gives each session full coverage and 3 samples, so
    // the stored figure can go out of date and init_db has to count again, not just put the
    // trigger back.
    db.execute("UPDATE stream_sessions SET viewer_coverage_status = 'full', viewer_sample_count = 3");
    init_db(db);
    expect_kept_equals_joined(db, "init_db");
    // Moves each session's end to a day before kNow in one statement. This shows that the restored
    // trigger follows new writes and handles many rows at once.
    db.execute("UPDATE stream_sessions SET ended_at = '2024-05-01T00:00:00+00:00'");
    expect_kept_equals_joined(db, "a rewrite of every session end");
  }
}

}  // namespace
}  // namespace corvane::store
