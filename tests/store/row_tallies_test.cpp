/*
 * Runs long random mixes of SQL writes against a fresh store and compares the figures the store
 * keeps with the same figures counted row by row. The expected side is worked out by small helpers
 * that never read the kept tallies, so an error in the triggers cannot hide in both sides. Some
 * writes come through a second plain connection, and the store's own connection commits before
 * each of them because SQLite allows one writer at a time. The last test drops a trigger and
 * checks that the tally is withheld until init_db has run again.
 */
#include "corvane/store/row_tallies.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "corvane/store/init_db.h"
#include "support/fresh_store.h"
#include "support/plain_connection.h"
#include "support/stream_rows.h"

namespace corvane::store {
namespace {

// What counting every row gives, in the shape of the kept figures.
ChatTally counted_chat(Db& db) {
  ChatTally t;
  for (const Row& row : db.query("SELECT platform, stream_id, source_name FROM chat_messages")) {
    std::string platform = row[0].as_text();
    // Platform case is folded, so Twitch and twitch count as one. The cast to unsigned char is
    // needed because tolower is undefined for negative values other than EOF, which a plain char
    // may hold.
    for (char& c : platform) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool twitch = platform == "twitch";
    const bool null_stream = row[1].is_null();
    // NULL and the empty string both mean unlinked, but only NULL counts as a null stream. A
    // twitch message with stream '' therefore adds to twitch and to neither twitch_linked nor
    // twitch_null_stream, so those two need not add up to twitch.
    const bool linked = !null_stream && !(row[1].is_text() && row[1].as_text().empty());
    ++t.total;
    ++t.by_source[row[2].as_text()];
    if (twitch) {
      ++t.twitch;
      // The flags are bools, so each adds 1 or 0.
      t.twitch_linked += linked;
      t.twitch_null_stream += null_stream;
    } else {
      t.other_null_stream += null_stream;
    }
  }
  return t;
}

std::map<std::string, std::int64_t> counted_sources(Db& db, const std::string& table) {
  std::map<std::string, std::int64_t> out;
  // The table name is joined into the SQL, so callers must pass a fixed name. GROUP BY yields no
  // entry for a source without rows.
  for (const Row& row : db.query("SELECT source_name, COUNT(*) FROM " + table + " GROUP BY source_name")) {
    out[row[0].as_text()] = row[1].as_int();
  }
  return out;
}

std::map<std::string, std::int64_t> nonzero(std::map<std::string, std::int64_t> counts) {
  // A kept map may still hold a source whose last row has gone, with the count 0, while a counted
  // map has no such entry. Dropping zeros lets the two compare equal.
  std::erase_if(counts, [](const auto& entry) { return entry.second == 0; });
  return counts;
}

void expect_kept_equals_counted(Db& db, int step) {
  const auto kept = chat_tally(db);
  // A failed ASSERT here returns from this helper only; the calling test goes on with its next
  // step.
  ASSERT_TRUE(kept) << step;
  const ChatTally counted = counted_chat(db);
  EXPECT_EQ(kept->total, counted.total) << step;
  EXPECT_EQ(kept->twitch, counted.twitch) << step;
  EXPECT_EQ(kept->twitch_linked, counted.twitch_linked) << step;
  EXPECT_EQ(kept->twitch_null_stream, counted.twitch_null_stream) << step;
  EXPECT_EQ(kept->other_null_stream, counted.other_null_stream) << step;
  EXPECT_EQ(nonzero(kept->by_source), counted.by_source) << step;
  for (const char* table : {"external_items", "stream_metrics", "streams"}) {
    const auto tally = row_tally(db, table);
    ASSERT_TRUE(tally) << table;
    EXPECT_EQ(nonzero(*tally), counted_sources(db, table)) << table << " " << step;
  }
}

// Random inserts (also ignored and upserted ones), relinks, platform and source
// changes and deletes through plain SQL, as every writer of the program issues
// them, and another program's REPLACE writes.
TEST(RowTallies, EveryKindOfWriteKeepsTheCounts) {
  test::FreshStore store;
  Db& db = store.db();
  // A fixed seed makes the same choices on each run, so a failure reported at some step can be
  // repeated.
  std::mt19937 random(11);
  const std::vector<std::string> streams = {"s-a", "s-b", "s-c"};
  for (const auto& id : streams) test::insert_stream(db, test::ended_stream(id, "2025-01-05T20:00:00+00:00", 3600));
  const std::vector<const char*> platforms = {"twitch", "Twitch", "youtube"};
  const std::vector<const char*> sources = {"twitch_eventsub", "ombrel_comment_viewer", "import:chat_csv"};
  // Returns a copy, so picking from a temporary vector, as some calls below do, leaves nothing
  // dangling. The calls stand in braced lists, which C++ evaluates from left to right, so the
  // order of the draws is fixed too.
  auto pick = [&](const auto& list) { return list[random() % list.size()]; };
  // One draw in three gives NULL; the others give one of the three streams.
  auto maybe_stream = [&]() { return random() % 3 == 0 ? Value() : Value(pick(streams)); };

  test::PlainConnection other(store.path());
  for (int step = 0; step < 30; ++step) {
    for (int i = 0; i < 20; ++i) {
      // The run makes 30 * 20 = 600 writes over 300 possible ids, so ids come round again and
      // inserts, updates and deletes often meet an existing row.
      const std::string id = "m-" + std::to_string(random() % 300);
      switch (random() % 8) {
        case 6:  // another program's REPLACE, also moving a message to another stream
          // An open write transaction on db would keep the other connection from writing, so it is
          // closed first.
          db.commit();
          other.execute(
              "INSERT OR REPLACE INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
              " VALUES (?, ?, ?, 'hi', '2025-01-05T20:10:00+00:00', 'auto', ?)",
              {Value(id), maybe_stream(), Value(pick(platforms)), Value(pick(sources))});
          break;
        case 7:  // replaced through the source and external id, under another id
          db.commit();
          // One write can displace two rows. If m-5 exists with its own external id and m-9 holds
          // rss:a with 'shared', then writing m-5 as rss:a with 'shared' removes both old rows and
          // adds one.
          other.execute(
              "REPLACE INTO external_items (id, source_type, source_name, external_id, title, fetched_at)"
              " VALUES (?1, 'rss', ?2, 'shared', 't', '2025-01-01T00:00:00+00:00')",
              {Value(id), Value(pick(std::vector<std::string>{"rss:a", "rss:b"}))});
          break;
        case 0:
        case 1:
          db.execute(
              "INSERT OR IGNORE INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name)"
              " VALUES (?, ?, ?, 'hi', '2025-01-05T20:10:00+00:00', 'auto', ?)",
              {id, maybe_stream(), pick(platforms), pick(sources)});
          break;
        case 2:
          db.execute("UPDATE chat_messages SET stream_id = ? WHERE id = ?", {maybe_stream(), id});
          break;
        case 3:
          db.execute("UPDATE chat_messages SET platform = ?, source_name = ? WHERE id = ?",
                     {pick(platforms), pick(sources), id});
          break;
        case 4:
          db.execute("DELETE FROM chat_messages WHERE id = ?", {id});
          break;
        // Only the value 5 gets here, since 6 and 7 are handled above. It writes to two tables,
        // and a repeated id moves its row to another source instead of adding one.
        default:
          db.execute(
              "INSERT INTO external_items (id, source_type, source_name, external_id, title, fetched_at)"
              " VALUES (?1, 'rss', ?2, ?1, 't', '2025-01-01T00:00:00+00:00')"
              " ON CONFLICT (id) DO UPDATE SET source_name = excluded.source_name",
              {id, pick(std::vector<std::string>{"rss:a", "rss:b"})});
          db.execute(
              "INSERT INTO stream_metrics (id, stream_id, captured_at, source_type, source_name)"
              " VALUES (?, ?, '2025-01-05T20:10:00+00:00', 'auto', ?)"
              " ON CONFLICT (id) DO UPDATE SET source_name = excluded.source_name",
              {id, Value(pick(streams)), pick(std::vector<std::string>{"twitch_live_monitor", "creator_dashboard_csv"})});
          break;
      }
    }
    // Removes many rows in one statement: the pattern covers m-1, m-10 to m-19 and m-100 to m-199,
    // up to 111 ids.
    if (step % 3 == 0) db.execute("DELETE FROM external_items WHERE id LIKE 'm-1%'");
    // On odd steps nothing is committed here, so the check also reads figures in the middle of a
    // transaction.
    if (step % 2 == 0) db.commit();
    expect_kept_equals_counted(db, step);
  }
}

// The readiness counts of EventSub events, as counting every row gives them.
EventsubProjectionTally counted_eventsub(Db& db) {
  // SUM gives NULL over an empty table, hence the COALESCE around each one. A NULL status makes a
  // comparison NULL, which SUM skips, so such a row shows up in the total and in the sixth column
  // alone.
  const auto row = db.query_one(
      "SELECT COUNT(*), COALESCE(SUM(projection_status = 'applied'), 0), COALESCE(SUM(projection_status = 'skipped'), 0),"
      " COALESCE(SUM(projection_status = 'pending'), 0), COALESCE(SUM(projection_status = 'error'), 0),"
      " COALESCE(SUM(projection_status IS NULL OR projection_status = ''), 0),"
      " COALESCE(SUM(projection_status = 'applied' AND subscription_type IN ('stream.online', 'stream.offline')"
      "   AND COALESCE(stream_id, '') = ''), 0),"
      " COALESCE(SUM(projection_status = 'skipped' AND trim(COALESCE(projection_error, ''), ' ' || char(9, 10, 13))"
      "   = ''), 0) FROM eventsub_events");
  // Filled by position, so the order of the SELECT columns has to stay that of the tally's fields.
  return {(*row)[0].as_int(), (*row)[1].as_int(), (*row)[2].as_int(), (*row)[3].as_int(),
          (*row)[4].as_int(), (*row)[5].as_int(), (*row)[6].as_int(), (*row)[7].as_int()};
}

std::vector<std::int64_t> figures(const EventsubProjectionTally& t) {
  // As one vector, all eight figures are compared and printed by a single assertion.
  return {t.total, t.applied, t.skipped, t.pending, t.errors, t.legacy_unknown, t.unlinked_stream_boundaries,
          t.skipped_without_reason};
}

// Events stored, projected, re-marked, linked, deleted and replaced the ways the
// listener, the apply commands and other programs write them, with every status
// the doctor knows and some it does not.
TEST(RowTallies, EventSubProjectionCountsStayEqualToTheirRows) {
  test::FreshStore store;
  Db& db = store.db();
  db.execute("PRAGMA foreign_keys = OFF");
  test::PlainConnection other(store.path());
  std::mt19937 random(5);
  auto pick = [&](const auto& list) { return list[random() % list.size()]; };
  // 'weird' and 'Applied' match none of the compared statuses, as = respects case here, so they
  // count in the total alone. NULL and '' both count as legacy_unknown.
  const std::vector<Value> statuses = {Value("pending"), Value("applied"), Value("applied"), Value("skipped"),
                                       Value("error"), Value(), Value(""), Value("weird"), Value("Applied")};
  const std::vector<Value> types = {Value("channel.chat.message"), Value("stream.online"), Value("stream.offline"),
                                    Value("channel.update")};
  const std::vector<Value> streams = {Value(), Value(""), Value("s-a")};
  // The blank test trims space, tab, line feed and carriage return. So " \t\n" is no reason, while
  // the form feed is not trimmed and counts as one.
  const std::vector<Value> errors = {Value(), Value(""), Value(" \t\n"), Value("no stream"), Value("\f")};
  for (int step = 0; step < 600; ++step) {
    // One id per subscription type and event id, as the two keys of a stored event.
    const Value type = pick(types);
    const std::string event = fmt::format("e{}", random() % 30);
    const Value id = Value(fmt::format("{}:{}", type.as_text(), event));
    // A write that meets a key it may not take fails alone and changes nothing.
    try {
      switch (random() % 7) {
        case 0:  // as the listener stores a message (a repeat does nothing)
          db.execute("INSERT INTO eventsub_events (id, subscription_type, event_id, stream_id, payload_json, source_type,"
                     " source_name, received_at) VALUES (?1, ?2, ?3, NULL, '{}', 'auto', 'twitch_eventsub', 't')"
                     " ON CONFLICT (subscription_type, event_id) DO NOTHING",
                     {id, type, Value(event)});
          break;
        case 1:  // as a projection marks it
          // COALESCE keeps a stream that is already set. An empty string is not NULL, so an event
          // holding '' stays unlinked here whatever is picked.
          db.execute("UPDATE eventsub_events SET projection_status = ?, projection_error = ?,"
                     " stream_id = COALESCE(stream_id, ?) WHERE id = ?",
                     {pick(statuses), pick(errors), pick(streams), id});
          break;
        case 2:
          // Changes the type but not the id built from it, so the two keys come apart. Once
          // stream.online:e7 has become channel.update, a later insert of stream.online e7 gets
          // past its conflict clause and fails on the id, which the catch below accepts.
          db.execute("UPDATE OR IGNORE eventsub_events SET stream_id = ?, subscription_type = ? WHERE id = ?",
                     {pick(streams), pick(types), id});
          break;
        case 3:
          db.execute("DELETE FROM eventsub_events WHERE id = ?", {id});
          break;
        case 4:  // another program's REPLACE, through either key
          db.commit();
          // The id and the pair of type and event are drawn separately, so one REPLACE may meet
          // two different rows and remove both.
          other.execute("INSERT OR REPLACE INTO eventsub_events (id, subscription_type, event_id, stream_id,"
                        " payload_json, source_type, source_name, received_at, projection_status, projection_error)"
                        " VALUES (?1, ?2, ?3, ?4, '{}', 'auto', 'x', 't', ?5, ?6)",
                        {random() % 2 ? id : Value(fmt::format("r{}", random() % 30)), pick(types),
                         Value(fmt::format("e{}", random() % 30)), pick(streams), pick(statuses), pick(errors)});
          break;
        case 5:  // and its UPSERT
          db.commit();
          other.execute("INSERT INTO eventsub_events (id, subscription_type, event_id, payload_json, source_type,"
                        " source_name, received_at, projection_status) VALUES (?1, ?2, ?3, '{}', 'auto', 'x', 't', ?4)"
                        " ON CONFLICT (subscription_type, event_id) DO UPDATE SET"
                        " projection_status = excluded.projection_status",
                        {id, type, Value(event), pick(statuses)});
          break;
        default:
          // Clears the status of up to three rows at once. SQLite's random() does not follow the
          // seed above, so the rows chosen can differ between runs.
          db.execute("UPDATE eventsub_events SET projection_status = NULL WHERE rowid IN"
                     " (SELECT rowid FROM eventsub_events ORDER BY random() LIMIT 3)");
          break;
      }
    } catch (const StoreError& e) {
      // Only a key conflict may end a write. Another error, such as a locked database, fails the
      // test.
      ASSERT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
    }
    if (step % 40 == 0) db.commit();
    const auto kept = eventsub_projection_tally(db);
    ASSERT_TRUE(kept);
    // Checked after each write and fatal, so the step reported is the one whose write broke the
    // figures.
    ASSERT_EQ(figures(*kept), figures(counted_eventsub(db))) << "step " << step;
  }
  // Equal figures would prove little if the table had ended up empty.
  EXPECT_GT(counted_eventsub(db).total, 0);
}

TEST(RowTallies, AMissingTriggerIsMadeAgainAndTheTableCountedAgain) {
  test::FreshStore store;
  Db& db = store.db();
  // With the trigger gone, the insert below reaches the table without being added to the tally.
  db.exec_script("DROP TRIGGER row_tally_chat_messages_insert");
  db.execute(
      "INSERT INTO chat_messages (id, platform, body, sent_at, source_type, source_name)"
      " VALUES ('m', 'twitch', 'hi', '2025-01-05T20:10:00+00:00', 'auto', 'x')");
  db.commit();
  // Without its trigger the figures cannot be trusted, so readers count themselves.
  EXPECT_FALSE(chat_tally(db));
  // Only the table that lost its trigger is withheld; the tally of streams can still be read.
  EXPECT_TRUE(row_tally(db, "streams"));
  init_db(db);
  db.commit();
  ASSERT_TRUE(chat_tally(db));
  // The message has no stream and was stored while the trigger was missing, so a count of 1 shows
  // that init_db counted the rows again and did not just restore the trigger.
  EXPECT_EQ(chat_tally(db)->twitch_null_stream, 1);
}

}  // namespace
}  // namespace corvane::store
