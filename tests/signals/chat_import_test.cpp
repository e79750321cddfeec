/*
 * Exercises two halves of the chat code against a real temporary store: linking stored messages to
 * the stream session whose time window holds them, and importing chat files. The linking tests
 * insert sessions and messages through the small helpers, commit, run the linker, then check both
 * its JSON counters and the stream_id left on each row. Two randomised tests use the plain test of
 * every window as the reference for the faster search. The import tests write files into the
 * store's directory, import them twice to show that a repeat adds nothing, and end with
 * recognition and discovery of files on disk.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/time.h>

#include <algorithm>
#include <tuple>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/signals/chat_import.h"
#include "corvane/signals/ombrel.h"
#include "corvane/store/json.h"
#include "corvane/store/session_upkeep.h"
#include "corvane/store/sessions.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/stream_rows.h"

namespace corvane::signals {
namespace {

using store::Value;

// Writes a stream and its derived session but does not commit; the caller commits once its data is
// complete. Times go in as the given text, so a test can store naive, padded or unusual forms.
// Leaving out ended_at, or both ended_at and duration, is how tests get duration-based and open
// windows.
void add_session(store::Db& db, const std::string& stream_id, const std::string& started_at,
                 std::optional<std::string> ended_at, std::optional<std::int64_t> duration) {
  // An own stream (marked, no broadcaster), so a session rebuild keeps its session.
  test::StreamRow stream;
  stream.id = stream_id;
  stream.broadcaster_id = std::nullopt;
  stream.title = "Title " + stream_id;
  stream.started_at = started_at;
  stream.ended_at = ended_at;
  stream.duration_seconds = duration;
  stream.raw_json = R"({"ownership_verified":true})";
  test::insert_stream(db, stream);
  db.execute(
      "INSERT INTO stream_sessions (id, stream_id, title, started_at, ended_at, duration_seconds, source_type,"
      " source_name, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'derived', 'stream_sync', 'now')",
      {"session-" + stream_id, stream_id, "Title " + stream_id, started_at, Value(ended_at), Value(duration)});
}

// Inserts an unlinked message, leaving stream_id unset, and leaves the commit to the caller. The
// body is the same for each one, so only id, time and platform can influence linking.
void add_message(store::Db& db, const std::string& id, const std::string& sent_at,
                 const std::string& platform = "twitch") {
  db.execute(
      "INSERT INTO chat_messages (id, platform, body, sent_at, source_type, source_name)"
      " VALUES (?, ?, 'hi', ?, 'auto', 'twitch_eventsub')",
      {id, platform, sent_at});
}

// Gives nullopt while the message has no stream, which is how the tests assert that a message
// stayed unlinked.
std::optional<std::string> stream_of(store::Db& db, const std::string& message_id) {
  return db.query_value("SELECT stream_id FROM chat_messages WHERE id = ?", {message_id}).text_or_null();
}

// Options for a run that writes. The default options only preview, so dry_run must be cleared for
// links to be stored. With sync off, a run still rebuilds the sessions it linked chat to, as
// LinkedSessionsAreRebuiltOnce checks.
ChatLinkOptions applying() {
  ChatLinkOptions options;
  options.dry_run = false;
  options.sync = false;
  return options;
}

// Probes each kind of window at its last accepted second and one second later. An end, known or
// computed, gets five minutes of grace: 10:00 plus 3600 seconds closes at 11:05:00. A session with
// neither end nor duration stays open for 18 hours plus the grace, so 10:00 reaches 04:05:00 the
// next day.
TEST(ChatLinking, WindowsAndTheirEdges) {
  struct Case {
    const char* name;
    const char* sent_at;
    const char* outcome;  // "linked:<stream>", "unmatched", "ambiguous", "invalid_time"
  };
  const std::vector<Case> cases = {
      {"inside the grace after the end", "2025-01-05T22:05:00+00:00", "linked:s-ended"},
      {"one second past the grace", "2025-01-05T22:05:01+00:00", "unmatched"},
      {"the start itself", "2025-01-05T20:00:00Z", "linked:s-ended"},
      {"duration window end", "2025-01-06T11:05:00+00:00", "linked:s-duration"},
      {"past the duration window", "2025-01-06T11:05:01+00:00", "unmatched"},
      {"open window end", "2025-01-08T04:05:00+00:00", "linked:s-open"},
      {"past the open window", "2025-01-08T04:05:01+00:00", "unmatched"},
      {"two windows", "2025-01-09T20:02:00+00:00", "ambiguous"},
      {"a time without a date", "12:34", "invalid_time"},
      {"naive time read in Japan time", "2025-01-10T20:30:00", "linked:s-jst"},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps the counters at exactly one message and stops an earlier
    // case's link from hiding a failure.
    test::FreshStore store;
    auto& db = store.db();
    add_session(db, "s-ended", "2025-01-05T20:00:00+00:00", "2025-01-05T22:00:00+00:00", std::nullopt);
    add_session(db, "s-duration", "2025-01-06T10:00:00+00:00", std::nullopt, 3600);
    add_session(db, "s-open", "2025-01-07T10:00:00+00:00", std::nullopt, std::nullopt);
    // The grace makes these two overlap although their stored times do not: s-first holds until
    // 20:05 and s-next opens at 20:01, so 20:02 falls in both and must not be linked to either.
    add_session(db, "s-first", "2025-01-09T19:00:00+00:00", "2025-01-09T20:00:00+00:00", std::nullopt);
    add_session(db, "s-next", "2025-01-09T20:01:00+00:00", "2025-01-09T21:00:00+00:00", std::nullopt);
    // Its times carry +09:00, so the naive 20:30 of the last case matches only when it is read in
    // the window's own offset; read as UTC it would be 05:30 the next day there.
    add_session(db, "s-jst", "2025-01-10T20:00:00+09:00", "2025-01-10T21:00:00+09:00", std::nullopt);
    add_message(db, "m", c.sent_at);
    db.commit();
    const auto result = link_chat_messages_to_sessions(db, applying());
    const std::string outcome = c.outcome;
    EXPECT_EQ(result["checked"], 1) << c.name;
    // The rfind with position 0 is a prefix test, and substr(7) drops the seven characters of
    // "linked:" to leave the stream id.
    if (outcome.rfind("linked:", 0) == 0) {
      EXPECT_EQ(result["linked"], 1) << c.name;
      EXPECT_EQ(stream_of(db, "m"), outcome.substr(7)) << c.name;
    } else {
      // For the other outcomes the text in the table is itself the name of the counter that must
      // be 1.
      EXPECT_EQ(result[outcome], 1) << c.name;
      EXPECT_EQ(stream_of(db, "m"), std::nullopt) << c.name;
    }
  }
}

TEST(ChatLinking, DryRunReportsWhatTheApplyingRunDoes) {
  test::FreshStore store;
  auto& db = store.db();
  add_session(db, "s-1", "2025-01-05T20:00:00+00:00", "2025-01-05T22:00:00+00:00", std::nullopt);
  // Inserted before m-1 although it was sent later, so the candidate order checked below cannot
  // come from insertion order.
  add_message(db, "m-2", "2025-01-05T21:00:00+00:00");
  add_message(db, "m-1", "2025-01-05T20:30:00+00:00");
  add_message(db, "m-late", "2025-01-06T20:30:00+00:00");
  add_message(db, "m-yt", "2025-01-05T20:30:00+00:00", "YouTube");
  db.commit();

  // dry_run is left at its default, which makes this the preview run.
  ChatLinkOptions dry;
  dry.sync = false;
  const auto preview = link_chat_messages_to_sessions(db, dry);
  EXPECT_FALSE(db.in_transaction());
  // The preview must leave the row untouched; otherwise the applying run would find fewer messages
  // and the comparison below would fail.
  EXPECT_EQ(stream_of(db, "m-1"), std::nullopt);
  const auto applied = link_chat_messages_to_sessions(db, applying());
  EXPECT_FALSE(db.in_transaction());

  // "linked" counts stored links, so it is 0 in a preview, while "linkable" is the same in both
  // runs.
  EXPECT_EQ(preview["linked"], 0);
  EXPECT_EQ(applied["linked"], 2);
  for (const char* key :
       {"checked", "linkable", "unmatched", "ambiguous", "invalid_time", "candidates", "ignored_other_platform"}) {
    EXPECT_EQ(preview[key], applied[key]) << key;
  }
  // m-1, m-2 and m-late are checked; the YouTube message is counted apart and never reaches the
  // window test.
  EXPECT_EQ(applied["checked"], 3);
  EXPECT_EQ(applied["ignored_other_platform"], 1);
  ASSERT_EQ(applied["candidates"].size(), 2u) << applied.dump();
  EXPECT_EQ(applied["candidates"][0], (nlohmann::json{{"chat_message_id", "m-1"},
                                                      {"stream_id", "s-1"},
                                                      {"title", "Title s-1"},
                                                      {"sent_at", "2025-01-05T20:30:00+00:00"},
                                                      {"reason", "single session time-window match"}}));
  EXPECT_EQ(stream_of(db, "m-2"), "s-1");

  // Linked messages are not examined again.
  add_message(db, "m-0", "2025-01-05T20:10:00+00:00");
  db.commit();
  const auto next = link_chat_messages_to_sessions(db, applying());
  // The two are the new m-0 and m-late, which found no window the first time and therefore stays
  // open to later runs.
  EXPECT_EQ(next["checked"], 2) << next.dump();
  ASSERT_EQ(next["candidates"].size(), 1u) << next.dump();
  EXPECT_EQ(next["candidates"][0]["chat_message_id"], "m-0");
}

TEST(ChatLinking, PagesWalkPastMessagesThatMatchNothing) {
  test::FreshStore store;
  auto& db = store.db();
  add_session(db, "s-1", "2025-01-05T20:00:00+00:00", "2025-01-05T22:00:00+00:00", std::nullopt);
  // Older than every session: a run that took only the oldest page would never
  // get past them.
  for (int i = 0; i < 4; ++i) add_message(db, "old-" + std::to_string(i), test::utc_plus("2025-01-01T10:00:00+00:00", i));
  add_message(db, "no-date", "12:34");
  add_message(db, "in-1", "2025-01-05T20:30:00+00:00");
  add_message(db, "in-2", "2025-01-06T05:40:00+09:00");
  db.commit();
  auto paged = applying();
  // With two messages to a page, the seven messages need four pages, and the ones that can be
  // linked are not on the first.
  paged.limit = 2;

  auto first_page = paged;
  first_page.dry_run = true;
  // One page is enough to show the problem: two messages checked, none linkable. A run that
  // stopped here would return the same two messages each time.
  first_page.max_pages = 1;
  const auto preview = link_chat_messages_to_sessions(db, first_page);
  EXPECT_EQ(preview["checked"], 2);
  EXPECT_EQ(preview["linkable"], 0);

  // Seven checked means each message was visited once: four too old, one without a date and two
  // linked. A page position that depended on links being made would repeat or skip messages here.
  const auto run = link_chat_messages_to_sessions(db, paged);
  EXPECT_EQ(run["checked"], 7) << run.dump();
  EXPECT_EQ(run["linked"], 2);
  EXPECT_EQ(run["unmatched"], 4);
  EXPECT_EQ(run["invalid_time"], 1);
  EXPECT_EQ(run["candidates"].size(), 0u) << "candidates are those of the first page";
  EXPECT_EQ(stream_of(db, "in-1"), "s-1");
  // in-2 is 05:40 on the 6th at +09:00, which is 20:40 UTC on the 5th and so inside s-1.
  EXPECT_EQ(stream_of(db, "in-2"), "s-1");
  EXPECT_EQ(unlinked_twitch_chat_count(db), 5);

  const auto again = link_chat_messages_to_sessions(db, paged);
  // The four old messages and the undated one remain, which matches the unlinked count of 5 above.
  EXPECT_EQ(again["checked"], 5);
  EXPECT_EQ(again["linked"], 0);
}

// Restricting a run to one stream limits which messages are checked, but not which windows can
// claim them: a message that another session also holds is still ambiguous.
TEST(ChatLinking, WithinOneStreamWindowLooksOnlyThere) {
  test::FreshStore store;
  auto& db = store.db();
  add_session(db, "s-1", "2025-01-05T20:00:00+00:00", "2025-01-05T22:00:00+00:00", std::nullopt);
  add_session(db, "s-2", "2025-03-05T20:00:00+00:00", "2025-03-05T22:00:00+00:00", std::nullopt);
  add_message(db, "in-1", "2025-01-05T21:00:00+00:00");
  add_message(db, "in-1-jst", "2025-01-06T06:30:00+09:00");  // stored under the next day's date
  add_message(db, "in-2", "2025-03-05T21:00:00+00:00");
  add_message(db, "unmatched", "2024-06-01T00:00:00+00:00");
  // Overlapping s-1's end: a message in both windows stays unlinked here too.
  add_session(db, "s-overlap", "2025-01-05T21:40:00+00:00", std::nullopt, 7200);
  add_message(db, "both", "2025-01-05T21:50:00+00:00");
  db.commit();

  auto live = applying();
  live.within_stream_window = "s-1";
  const auto run = link_chat_messages_to_sessions(db, live);
  // The three are in-1, in-1-jst (06:30 at +09:00 is 21:30 UTC) and both. The messages from March
  // and from 2024 lie outside the window and are not even counted.
  EXPECT_EQ(run["checked"], 3) << run.dump();
  // s-overlap runs from 21:40 for two hours, so 21:50 lies in it and in s-1.
  EXPECT_EQ(run["ambiguous"], 1);
  EXPECT_EQ(stream_of(db, "both"), std::nullopt);
  EXPECT_EQ(run["linked"], 2);
  EXPECT_EQ(stream_of(db, "in-1-jst"), "s-1");
  EXPECT_EQ(stream_of(db, "in-2"), std::nullopt);

  // A stream without a session has no window, and the run then checks nothing instead of falling
  // back to all messages.
  live.within_stream_window = "no-session";
  EXPECT_EQ(link_chat_messages_to_sessions(db, live)["checked"], 0);
  live.within_stream_window = "s-2";
  EXPECT_EQ(link_chat_messages_to_sessions(db, live)["linked"], 1);
}

// The run finds holding windows without testing each; what it decides must be what
// testing every window decides, for windows in one offset, in several and naive.
TEST(ChatLinking, QuickWindowSearchAgreesWithTestingEveryWindow) {
  // The fixed seed makes the sequence of draws repeatable, so a failure can be reproduced.
  std::mt19937 random(7);
  const std::vector<std::vector<const char*>> offset_sets = {{"+00:00"}, {"+00:00", "+09:00"}, {"+09:00", ""}};
  for (const auto& offsets : offset_sets) {
    test::FreshStore store;
    auto& db = store.db();
    // Takes the first 19 characters, the date and time without an offset, and appends the wanted
    // one without shifting the clock. The same minutes value with "+09:00" therefore names an
    // instant nine hours before the one with "+00:00", and an empty offset gives a naive time.
    auto stamp = [&](int minutes, const char* offset) {
      std::string t = test::utc_plus("2025-01-01T00:00:00+00:00", minutes * 60).substr(0, 19);
      return t + offset;
    };
    for (int i = 0; i < 40; ++i) {
      const int start = static_cast<int>(random() % 20000);
      const char* offset = offsets[random() % offsets.size()];
      // Kind 0 has an end 30 to 329 minutes after its start, kind 1 a duration of 600 to 9599
      // seconds, and kind 2 neither, which gives an open window.
      const int kind = static_cast<int>(random() % 3);
      add_session(db, "s-" + std::to_string(i), stamp(start, offset),
                  kind == 0 ? std::optional<std::string>(stamp(start + 30 + static_cast<int>(random() % 300), offset))
                            : std::nullopt,
                  kind == 1 ? std::optional<std::int64_t>(600 + random() % 9000) : std::nullopt);
    }
    // A quarter of the messages are naive, a quarter are at +09:00 and half are in UTC, whatever
    // offsets the windows use. Their range reaches 1000 minutes beyond that of the session starts,
    // so some fall after late sessions.
    for (int i = 0; i < 400; ++i) {
      const char* offset = i % 4 == 0 ? "" : (i % 4 == 1 ? "+09:00" : "+00:00");
      add_message(db, "m-" + std::to_string(i), stamp(static_cast<int>(random() % 21000), offset));
    }
    db.commit();
    const auto windows = prepare_chat_session_windows(db);
    ChatLinkOptions dry;
    dry.sync = false;
    // Must exceed the 400 messages: candidates are reported for the first page only, so a smaller
    // limit would make linkable incomplete.
    dry.limit = 1000;
    const auto result = link_chat_messages_to_sessions(db, dry);
    std::map<std::string, std::string> linkable;
    for (const auto& c : result["candidates"]) linkable[c["chat_message_id"]] = c["stream_id"];
    std::int64_t ambiguous = 0, unmatched = 0;
    for (const store::Row& row : db.query("SELECT id, sent_at FROM chat_messages")) {
      // The reference answer: this tests the message against each prepared window. The parse
      // result is dereferenced unchecked because stamp writes only readable times.
      const auto held = chat_session_candidates_from_windows(*store::parse_iso(row["sent_at"].as_text()), windows);
      const std::string id = row["id"].as_text();
      if (held.size() == 1) {
        // If the run missed this message, operator[] yields an empty string, which cannot equal
        // the expected stream id.
        EXPECT_EQ(linkable[id], held[0]["stream_id"]) << id;
      } else {
        EXPECT_FALSE(linkable.contains(id)) << id;
        (held.empty() ? unmatched : ambiguous) += 1;
      }
    }
    EXPECT_EQ(result["unmatched"], unmatched);
    EXPECT_EQ(result["ambiguous"], ambiguous);
    EXPECT_EQ(result["linkable"].get<std::size_t>(), linkable.size());
  }
}

// Each page reads only the windows near its messages: what the run decides must be
// what testing every window decides, with offsets up to a day, naive times, windows
// that open the day before, sessions far before and after (and pages holding
// messages months apart), long ones and ones whose times are written in other forms.
TEST(ChatLinking, NearWindowsAgreeWithEveryWindow) {
  test::FreshStore store;
  auto& db = store.db();
  // Ends the test at once if the store's schema has no index of this name.
  ASSERT_TRUE(db.query_one("SELECT 1 FROM sqlite_master WHERE name = 'idx_stream_sessions_long_windows'"));
  std::mt19937 random(11);
  const std::int64_t base = 1735689600;  // 2025-01-01T00:00:00Z
  // Offsets close to a full day make the written date differ from the UTC date, which would
  // mislead a search that compared date text alone; nullopt stands for a naive time.
  const std::vector<std::optional<int>> offsets = {0, 9 * 3600, -8 * 3600, 23 * 3600, -(23 * 3600 + 1800),
                                                   std::nullopt};
  // Without an offset the text is made in UTC and cut to 19 characters, which drops the "+00:00"
  // and leaves a naive time.
  auto stamp = [&](std::int64_t seconds, std::optional<int> offset) {
    const std::string text = store::isoformat(store::with_offset(store::from_epoch_seconds(seconds), offset.value_or(0)));
    return offset ? text : text.substr(0, 19);
  };
  auto any_offset = [&] { return offsets[random() % offsets.size()]; };
  for (int i = 0; i < 60; ++i) {
    const std::int64_t start = base + static_cast<std::int64_t>(random() % (40 * 86400));
    const int kind = static_cast<int>(random() % 3);
    // Start and end draw their offsets separately, so one session can have its two times written
    // in different offsets, or one of them naive.
    add_session(db, "s-" + std::to_string(i), stamp(start, any_offset()),
                kind == 0 ? std::optional<std::string>(stamp(start + 600 + random() % 79000, any_offset()))
                          : std::nullopt,
                kind == 1 ? std::optional<std::int64_t>(600 + random() % 79000) : std::nullopt);
  }
  add_session(db, "far-before", stamp(base - 300 * 86400, 0), stamp(base - 300 * 86400 + 7200, 0), std::nullopt);
  add_session(db, "far-after", stamp(base + 300 * 86400, 0), std::nullopt, 7200);
  // Lasts 23 days, and long-duration below lasts 20. A search that looked only at sessions
  // starting near a message would miss both, and their overlap in the first days also makes
  // messages ambiguous.
  add_session(db, "long-ended", stamp(base - 20 * 86400, 0), stamp(base + 3 * 86400, 0), std::nullopt);
  add_session(db, "long-duration", stamp(base - 15 * 86400, 9 * 3600), std::nullopt, 20 * 86400);
  add_session(db, "basic-form", "20250110T200000+0900", "20250111T010000+0900", std::nullopt);
  add_session(db, "padded", " 2025-01-20T10:00:00+00:00", "2025-01-20T12:00:00+00:00", std::nullopt);
  // The end is an ISO week date: Tuesday of week 3 of 2025, which is 14 January. Compared as text
  // with ordinary dates it would sort wrongly, because "W" comes after the digits.
  add_session(db, "week-date-end", "2024-12-01T00:00:00+00:00", "2025-W03-2T12:00:00+00:00", std::nullopt);
  // Hour 99 is not a readable time. What window results is left to prepare_chat_session_windows,
  // which also supplies the expected answers, so the test only demands that both ways agree.
  add_session(db, "unreadable-end", "2024-12-20T00:00:00+00:00", "2024-12-20T99:00:00", 30 * 86400);
  for (int i = 0; i < 300; ++i) {
    // Messages range from two days before the first random session may start to two days after the
    // last one may, so the edges of the period are covered too.
    const std::int64_t at = base - 2 * 86400 + static_cast<std::int64_t>(random() % (44 * 86400));
    add_message(db, "m-" + std::to_string(i), stamp(at, any_offset()));
  }
  // Sharing their pages with messages months away.
  for (int i = 0; i < 2; ++i) {
    add_message(db, "far-before-" + std::to_string(i), stamp(base - 300 * 86400 + 3600 + i, 0));
    add_message(db, "far-after-" + std::to_string(i), stamp(base + 300 * 86400 + 600 + i, std::nullopt));
  }
  add_message(db, "no-date", "12:34");
  db.commit();

  const auto windows = prepare_chat_session_windows(db);
  std::map<std::string, std::optional<std::string>> expected;
  std::int64_t ambiguous = 0, unmatched = 0;
  for (const store::Row& row : db.query("SELECT id, sent_at FROM chat_messages")) {
    const auto sent = store::parse_iso(row["sent_at"].as_text());
    // Only "12:34" has no readable date; it is expected under invalid_time and not among the
    // unmatched.
    if (!sent) continue;
    const auto held = chat_session_candidates_from_windows(*sent, windows);
    expected[row["id"].as_text()] = held.size() == 1 ? std::optional<std::string>(held[0]["stream_id"]) : std::nullopt;
    if (held.size() != 1) (held.empty() ? unmatched : ambiguous) += 1;
  }
  // Guards the test data: if no message were ambiguous or unmatched, equal counts of zero would
  // show nothing about those outcomes.
  ASSERT_GT(ambiguous, 0);
  ASSERT_GT(unmatched, 0);

  auto paged = applying();
  // Small pages force many separate window lookups. Seven is also more than the two far messages
  // at either end, so their pages must take in messages from months away.
  paged.limit = 7;
  const auto result = link_chat_messages_to_sessions(db, paged);
  EXPECT_EQ(result["unmatched"], unmatched);
  EXPECT_EQ(result["ambiguous"], ambiguous);
  EXPECT_EQ(result["invalid_time"], 1);
  // 304 is the 300 random messages plus the four far ones; the undated message is not part of it.
  EXPECT_EQ(result["linked"], 304 - unmatched - ambiguous);
  for (const auto& [id, stream] : expected) EXPECT_EQ(stream_of(db, id), stream) << id;
  EXPECT_EQ(stream_of(db, "far-before-1"), "far-before");
  EXPECT_EQ(stream_of(db, "far-after-1"), "far-after");
}

// The run rebuilds the sessions it linked chat to and leaves them due no more, so
// the next command's upkeep does not rebuild them again; other due streams stay due.
TEST(ChatLinking, LinkedSessionsAreRebuiltOnce) {
  test::FreshStore store;
  auto& db = store.db();
  add_session(db, "s-1", "2025-01-05T20:00:00+00:00", "2025-01-05T22:00:00+00:00", std::nullopt);
  add_session(db, "s-2", "2025-03-05T20:00:00+00:00", "2025-03-05T22:00:00+00:00", std::nullopt);
  store::sync_stream_sessions(db);
  // s-2 is marked after the sync and receives no chat, so its mark must survive the run, while s-1
  // receives in-1 and must end unmarked.
  store::mark_session_streams(db, {"s-2"});
  add_message(db, "in-1", "2025-01-05T21:00:00+00:00");
  db.commit();

  EXPECT_EQ(link_chat_messages_to_sessions(db, applying())["linked"], 1);
  EXPECT_FALSE(db.in_transaction());
  // A count of 1 shows that the session was rebuilt after the link was stored; a rebuild before it
  // would have counted 0.
  EXPECT_EQ(db.query_value("SELECT observed_chat_count FROM stream_sessions WHERE stream_id = 's-1'").as_int(), 1);
  EXPECT_EQ(store::marked_session_streams(db), std::vector<std::string>{"s-2"});
}

TEST(ChatLinking, ConcurrentRunsLinkEachMessageOnce) {
  test::FreshStore store;
  auto& db = store.db();
  add_session(db, "s-1", "2025-01-05T20:00:00+00:00", "2025-01-05T22:00:00+00:00", std::nullopt);
  // The last message is 299 seconds after the start, so all 300 lie inside the window and the
  // expected sum is exact.
  for (int i = 0; i < 300; ++i)
    add_message(db, "m-" + std::to_string(i), test::utc_plus("2025-01-05T20:00:00+00:00", i));
  // The threads use connections of their own, which cannot see these rows until they are
  // committed.
  db.commit();
  std::int64_t linked[2] = {0, 0};
  {
    // The enclosing block matters: destroying the vector joins both threads, so the counts are
    // read only after both runs have finished. Each thread writes its own slot of linked, and r is
    // captured by value because the loop goes on changing it.
    std::vector<std::jthread> runs;
    for (int r = 0; r < 2; ++r) {
      runs.emplace_back([&, r] {
        auto connection = store.connect();
        linked[r] = link_chat_messages_to_sessions(connection, applying())["linked"].get<std::int64_t>();
      });
    }
  }
  // A message claimed by both runs would push the sum above 300, and a missed one would leave it
  // below. The row count alone could not reveal a double claim.
  EXPECT_EQ(linked[0] + linked[1], 300);
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM chat_messages WHERE stream_id = 's-1'").as_int(), 300);
}

TEST(ChatLinking, RangeComparison) {
  auto at = [](const char* text) { return *store::parse_iso(text); };
  // All three times are naive and compare as they are written. The message equals the start, which
  // belongs to the closed range.
  EXPECT_TRUE(
      datetime_in_closed_range(at("2025-01-05T20:00:00"), at("2025-01-05T20:00:00"), at("2025-01-05T21:00:00")));
  // The message's own offset comes first; naive window ends are read in it.
  EXPECT_TRUE(
      datetime_in_closed_range(at("2025-01-05T11:30:00Z"), at("2025-01-05T11:00:00"), at("2025-01-05T21:00:00+09:00")));
  // The naive start becomes 11:00 at +09:00, so a message at 10:30 in that offset is half an hour
  // early.
  EXPECT_FALSE(datetime_in_closed_range(at("2025-01-05T10:30:00+09:00"), at("2025-01-05T11:00:00"),
                                        at("2025-01-05T21:00:00+09:00")));
  // A naive message is read in the first offset of the window.
  EXPECT_TRUE(
      datetime_in_closed_range(at("2025-01-05T20:30:00"), at("2025-01-05T20:00:00"), at("2025-01-05T21:00:00+09:00")));
  // Read at +09:00, 21:30 is half an hour past the end.
  EXPECT_FALSE(
      datetime_in_closed_range(at("2025-01-05T21:30:00"), at("2025-01-05T20:00:00"), at("2025-01-05T21:00:00+09:00")));
}

// Each test gets a new fixture object and with it an empty store; the chat files are written into
// that store's directory.
class ChatFiles : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    test::write_file(store_.dir() / name, bytes);
    return store_.dir() / name;
  }
  std::int64_t messages() { return store_.db().query_value("SELECT COUNT(*) FROM chat_messages").as_int(); }

  test::FreshStore store_;
};

TEST_F(ChatFiles, ImportsJsonAndCsvOnce) {
  auto& db = store_.db();
  // The upper-case extension must be accepted, and the entry with only "likes" has no text, so two
  // of the three entries become messages.
  const auto json = file(
      "chat.JSON", R"({"messages": [{"text": "hello", "username": "a", "timestamp": "2025-01-05T20:00:00Z"},)"
                   R"({"message": "again", "username": "b", "timestamp": "2025-01-05T20:01:00Z"}, {"likes": 3}]})");
  EXPECT_EQ(import_chat_file(db, json), 2);
  EXPECT_EQ(import_chat_file(db, json), 0);
  EXPECT_FALSE(db.in_transaction());
  const auto row = db.query_one("SELECT * FROM chat_messages WHERE body = 'hello'");
  EXPECT_EQ((*row)["source_type"].as_text(), "import");
  EXPECT_EQ((*row)["source_name"].as_text(), "import:chat_json");
  EXPECT_EQ((*row)["platform"].as_text(), "twitch");
  EXPECT_EQ((*row)["id"].as_text().rfind("chat_", 0), 0u);

  // Two identical rows at different positions are two messages.
  const auto csv = file("chat.csv", "text,username,timestamp\nhi,a,12:00\nhi,a,12:00\n");
  EXPECT_EQ(import_chat_file(db, csv), 2);
  EXPECT_EQ(import_chat_file(db, csv), 0);
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM chat_messages WHERE source_name = 'import:chat_csv'").as_int(), 2);

  // Headers that name message keys in another spelling still give messages.
  const auto spelled = file("spelled.csv", "Comment,Time,Display Name\nwow,2025-01-05T20:02:00Z,Cee\n");
  // The last argument replaces the default source name, here import:chat_csv, which lets the query
  // below find this one row.
  EXPECT_EQ(import_chat_file(db, spelled, std::nullopt, std::string("mine")), 1);
  const auto mapped = db.query_one("SELECT * FROM chat_messages WHERE source_name = 'mine'");
  EXPECT_EQ((*mapped)["body"].as_text(), "wow");
  EXPECT_EQ((*mapped)["sent_at"].as_text(), "2025-01-05T20:02:00Z");
  EXPECT_EQ((*mapped)["display_name"].as_text(), "Cee");
}

// A file large enough to be prepared on helper threads is stored exactly as a
// message-by-message computation gives it, in file order, and once.
TEST_F(ChatFiles, LargeImportMatchesTheMessageByMessageRows) {
  auto& db = store_.db();
  std::string csv = "text,username,Display Name,timestamp\n";
  for (int i = 0; i < 5000; ++i) {
    // Every 700th row repeats its predecessor: the second of two identical messages.
    const int n = i % 700 == 699 ? i - 1 : i;
    // The minute wraps after 3600 rows, but the body contains n, so rows with the same time still
    // differ. The quotes stand inside an unquoted field and must be stored as they are.
    csv += fmt::format("msg {} \"q\",user{},Name {},2025-01-05T20:{:02}:{:02}Z\n", n, n % 37, n % 37, n / 60 % 60,
                       n % 60);
  }
  const auto path = file("big.csv", csv);
  // The import may change the connection's cache size while it works, but must put it back, since
  // the connection is used afterwards.
  const std::int64_t cache_before = db.query_value("PRAGMA cache_size").as_int();
  ASSERT_EQ(import_chat_file(db, path), 5000);
  EXPECT_EQ(db.query_value("PRAGMA cache_size").as_int(), cache_before);
  EXPECT_EQ(import_chat_file(db, path), 0);

  // Ordering by rowid gives the order of insertion, so index i must match row i of the file.
  const auto rows = db.query("SELECT id, body, user_login, display_name, sent_at, raw_json FROM chat_messages"
                             " ORDER BY rowid");
  ASSERT_EQ(rows.size(), 5000u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Checks every 97th row and, in each block of 700, rows 698 and 699, so both halves of each
    // repeated pair are always compared.
    if (i % 97 != 0 && i % 700 < 698) continue;
    const int n = i % 700 == 699 ? static_cast<int>(i) - 1 : static_cast<int>(i);
    // The expected message holds the header as spelled in the file and also its normalised key,
    // because raw_json stores both.
    const nlohmann::json message = {{"Display Name", fmt::format("Name {}", n % 37)},
                                    {"display_name", fmt::format("Name {}", n % 37)},
                                    {"text", fmt::format("msg {} \"q\"", n)},
                                    {"timestamp", fmt::format("2025-01-05T20:{:02}:{:02}Z", n / 60 % 60, n % 60)},
                                    {"username", fmt::format("user{}", n % 37)}};
    MessageIdentity identity;
    identity.source_name = std::string(CHAT_CSV_SOURCE);
    identity.platform = "twitch";
    identity.user_login = message["username"].get<std::string>();
    identity.display_name = message["display_name"].get<std::string>();
    identity.sent_at = message["timestamp"].get<std::string>();
    identity.body = message["text"].get<std::string>();
    // This is the only input that differs between the two rows of a repeated pair; without it both
    // would get the same id.
    identity.occurrence = i % 700 == 699 ? 2 : 1;
    EXPECT_EQ(rows[i]["id"].as_text(), stable_message_id(message, identity)) << i;
    EXPECT_EQ(rows[i]["raw_json"].as_text(), store::json_dumps(message)) << i;
    EXPECT_EQ(rows[i]["display_name"].as_text(), message["display_name"]) << i;
  }
}

// Real chat: twenty messages in each second, in no order, without ids, some said
// twice by one viewer, some stored before under ids of another form. Each form of
// the file stores exactly what is not stored yet, asking the store about earlier
// rows once per batch of seconds, never once per message.
TEST_F(ChatFiles, RealChatIsDedupedExactlyWithoutALookUpPerMessage) {
  auto& db = store_.db();
  struct Message {
    std::string user, body, sent_at;
  };
  std::mt19937 random(7);
  std::vector<Message> chat;
  for (int second = 0; second < 200; ++second) {
    const std::string sent_at = fmt::format("2025-01-05T20:{:02}:{:02}+09:00", second / 60, second % 60);
    // In one second k = 9 repeats 8 and k = 19 repeats 18. The other numbers give different
    // viewers, so each second has 18 distinct messages, two of them said twice: 4000 messages in
    // all, 3600 distinct.
    for (int k = 0; k < 20; ++k) {
      // Every 10th message repeats the one before it: the same viewer, words and second.
      const int n = k % 10 == 9 ? k - 1 : k;
      chat.push_back({fmt::format("v{}", (second * 7 + n) % 50), n % 3 == 0 ? "草" : fmt::format("c{}", n), sent_at});
    }
  }
  std::shuffle(chat.begin(), chat.end(), random);
  // How often each message is said, and how often rows of an earlier form say it.
  std::map<std::tuple<std::string, std::string, std::string>, int> said, before;
  for (const auto& m : chat) ++said[{m.user, m.body, m.sent_at}];
  int legacy = 0;
  for (const auto& [key, count] : said) {
    // legacy numbers every distinct message, and every third one gets earlier rows: number 0 gets
    // one row, number 3 as many as it is said, number 6 one again. The ids follow another form, so
    // these rows can be recognised only by viewer, words and time.
    if (legacy % 3 == 0) {
      const int rows = legacy % 2 == 0 ? 1 : count;  // some of its occurrences, or all
      for (int r = 0; r < rows; ++r) {
        // Each file form is imported under its own source name, so both need the earlier rows for
        // the same expected count to apply.
        for (const char* source : {"import:chat_json", "import:chat_csv"}) {
          db.execute(
              "INSERT INTO chat_messages (id, platform, user_login, display_name, body, sent_at, source_type,"
              " source_name) VALUES (?, 'twitch', ?, ?, ?, ?, 'import', ?)",
              {fmt::format("chat_older_{}_{}_{}", source, legacy, r), std::get<0>(key), std::get<0>(key),
               std::get<1>(key), std::get<2>(key), source});
        }
      }
      before[key] = rows;
    }
    ++legacy;
  }
  db.commit();
  std::int64_t expected = 0;
  // A message said twice with one earlier row still needs one more; with two earlier rows it needs
  // none.
  for (const auto& [key, count] : said) expected += count - (before.count(key) ? before[key] : 0);

  nlohmann::json list = nlohmann::json::array();
  std::string csv = "username,text,timestamp\n";
  for (const auto& m : chat) {
    list.push_back({{"username", m.user}, {"text", m.body}, {"timestamp", m.sent_at}});
    csv += fmt::format("{},{},{}\n", m.user, m.body, m.sent_at);
  }
  struct Reads {
    int chat_reads = 0;
  } reads;
  // SQLite calls this as each statement starts, passing the statement as the third argument. The
  // lambda must capture nothing to convert to a C function pointer, so the counter travels through
  // the context pointer and has to outlive the trace.
  sqlite3_trace_v2(
      db.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void*) {
        const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql.starts_with("SELECT") && sql.find("FROM chat_messages") != std::string::npos) {
          ++static_cast<Reads*>(context)->chat_reads;
        }
        return 0;
      },
      &reads);
  for (const auto& path : {file("real.json", store::json_dumps({{"messages", list}})), file("real.csv", csv)}) {
    // Reset for each file, so the limit applies to one first import and not to the sum of both
    // files and their repeats.
    reads.chat_reads = 0;
    EXPECT_EQ(import_chat_file(db, path), expected) << path;
    // The messages cover 200 different seconds, so even one lookup per second would break this
    // limit.
    EXPECT_LT(reads.chat_reads, 20) << path;
    EXPECT_EQ(import_chat_file(db, path), 0) << path;
  }
  // Ends the trace before the remaining queries, which would otherwise be counted, and before
  // reads goes out of scope.
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  for (const char* source : {"import:chat_json", "import:chat_csv"}) {
    // Counts earlier and newly imported rows together: for each distinct message the total must
    // equal how often the file says it, neither doubled nor short.
    const auto counts = db.query(
        "SELECT user_login, body, sent_at, COUNT(*) AS n FROM chat_messages WHERE source_name = ? GROUP BY 1, 2, 3",
        {source});
    ASSERT_EQ(counts.size(), said.size()) << source;
    for (const auto& row : counts) {
      const auto key = std::make_tuple(row["user_login"].as_text(), row["body"].as_text(), row["sent_at"].as_text());
      EXPECT_EQ(row["n"].as_int(), said[key]) << source << " " << row["body"].as_text();
    }
  }
}

TEST_F(ChatFiles, ImportFailuresStoreNothing) {
  auto& db = store_.db();
  // Caught by hand instead of with EXPECT_THROW because the text of the error is checked too.
  try {
    import_chat_file(db, file("chat.txt", "hello"));
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Unsupported chat file type: " + (store_.dir() / "chat.txt").string());
  }
  EXPECT_THROW(import_chat_file(db, file("bad.json", R"([{"text": "a"})")), ValueError);
  try {
    // The length is given explicitly because the bytes include a zero, at which a plain C string
    // would end.
    read_text_with_fallback(file("undecodable.json", std::string("\xFF\xFE\x41\x00\x81", 5)));
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Could not read text file ", 0), 0u);
  }
  EXPECT_EQ(messages(), 0);
}

TEST_F(ChatFiles, Recognition) {
  // A text column alone is not enough: message with likes is refused, message with a user column
  // is accepted. The extension counts as well, so the same kind of table in a .txt file is
  // refused. Content that cannot be parsed or decoded yields false here, not the error that
  // reading or importing raises.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"a.csv", "Comment,Time\nhi,12:00\n", true},
      {"b.csv", "\xEF\xBB\xBFMessage,User Login\nhi,a\n", true},
      {"c.csv", "message,likes\nhi,3\n", false},
      {"d.txt", "text,username\nhi,a\n", false},
      {"e.json", R"([{"text": "hi"}])", true},
      {"f.json", R"({"type": "message", "text": "hi"})", true},
      {"g.json", R"({"messages": null})", false},
      {"h.json", "{not json", false},
      {"i.json", std::string("\xFF\xFE\x41\x00\x81", 5), false},
      {"j.CSV", "コメント,日時\nわこつ,20:00\n", true},
  };
  for (const auto& [name, bytes, expected] : cases) EXPECT_EQ(is_chat_file(file(name, bytes)), expected) << name;
  EXPECT_FALSE(is_chat_file(store_.dir() / "missing.csv"));
  // Outer spaces are trimmed, but each inner space becomes its own underscore, so two spaces give
  // two.
  EXPECT_EQ(normalize_chat_key(" Sent  At "), "sent__at");
  EXPECT_EQ(normalize_chat_key("Display-Name"), "display_name");
}

TEST_F(ChatFiles, DiscoveryNewestFirstWithinTheAge) {
  // Fixes the present at 20 January 2025, which makes the files below 1, 2 and 50 days old
  // whenever the test runs.
  platform::TestClock clock(store::epoch_micros(*store::parse_iso("2025-01-20T00:00:00Z")));
  const auto root = store_.dir() / "chat";
  auto set_mtime = [](const std::filesystem::path& path, const char* iso) {
    const double seconds = store::epoch_seconds(*store::parse_iso(iso));
    // utimes takes the access time first and the modification time second; both are set to the
    // same whole second.
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  };
  const std::string chat = "text,time\nhi,12:00\n";
  test::write_file(root / "old.csv", chat);
  test::write_file(root / "newer.json", R"([{"text": "hi"}])");
  test::write_file(root / "new.csv", chat);
  // Recent and a CSV, but its headers name no message, so it is a candidate path and not a
  // discovered chat file.
  test::write_file(root / "other.csv", "a,b\n1,2\n");
  // Holds valid chat, so its absence from the results shows that subdirectories are not searched.
  test::write_file(root / "sub" / "nested.csv", chat);
  set_mtime(root / "old.csv", "2024-12-01T00:00:00Z");
  set_mtime(root / "new.csv", "2025-01-18T00:00:00Z");
  set_mtime(root / "newer.json", "2025-01-19T00:00:00Z");
  set_mtime(root / "other.csv", "2025-01-19T00:00:00Z");

  using Paths = std::vector<std::filesystem::path>;
  // Without an age argument the 50-day-old file is left out; passing nullopt, as in the next
  // check, lifts the limit.
  EXPECT_EQ(discover_chat_files(Paths{root}), (Paths{root / "newer.json", root / "new.csv"}));
  EXPECT_EQ(discover_chat_files(Paths{root}, std::nullopt),
            (Paths{root / "newer.json", root / "new.csv", root / "old.csv"}));
  // The limit of one file applies after sorting, so the newest file is the one kept.
  EXPECT_EQ(discover_chat_files(Paths{root}, 14, 1), (Paths{root / "newer.json"}));
  // An entry may be a file itself, and one that does not exist is skipped without an error.
  EXPECT_EQ(discover_chat_files(Paths{root / "new.csv", store_.dir() / "missing"}), (Paths{root / "new.csv"}));
  // Candidates are chosen without reading them, so other.csv is included. CSV files come before
  // JSON files, by name within each kind.
  EXPECT_EQ(candidate_chat_paths(root),
            (Paths{root / "new.csv", root / "old.csv", root / "other.csv", root / "newer.json"}));

  // The download directory is taken from the environment and the other default is relative to the
  // working directory, so both are set for this scope to make the result predictable.
  test::ScopedEnv downloads("XDG_DOWNLOAD_DIR", root.string());
  test::ScopedCwd cwd(store_.dir());
  EXPECT_EQ(default_chat_search_dirs(), (Paths{store_.dir() / "data" / "imports" / "chat", root}));
}

}  // namespace
}  // namespace corvane::signals
