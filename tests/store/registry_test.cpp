// Settings, the missing-data registry and fetch runs on a fresh store.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>

#include "corvane/platform/clock.h"
#include "corvane/store/fetch_runs.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"

namespace corvane::store {
namespace {

using nlohmann::json;

// Gives each test a new store and a clock it can move, so stored times can be compared as exact
// text.
class RegistryTest : public ::testing::Test {
 protected:
  // Declared before the store, so it is built first and outlives it.
  platform::TestClock clock{0};
  // The quarter second is deliberate input: the times expected in the tests have whole seconds, so
  // the fraction must be dropped on writing.
  void SetUp() override { clock.set_wall_utc("2024-05-01T10:00:00.250000"); }
  test::FreshStore store;
  // Refers to the store's own connection, so it has to be declared after the store.
  Db& db = store.db();

  // For queries that yield one integer, such as count(*).
  std::int64_t count(const char* sql, std::initializer_list<Value> params = {}) {
    return db.query_value(sql, params).as_int();
  }
  // The id must belong to a stored row, because the result is dereferenced without a check.
  Row item(std::string_view id) {
    return *db.query_one("SELECT * FROM missing_data WHERE id = ?", {id});
  }
};

TEST_F(RegistryTest, WhatCommitsTheCallersPendingWrites) {
  // An operation and whether it also commits what the caller had written before it on the same
  // connection.
  struct Case {
    const char* name;
    std::function<void(Db&)> operation;
    bool commits;
  };
  const Case cases[] = {
      {"set_setting", [](Db& d) { set_setting(d, "K", "v"); }, true},
      {"upsert_missing", [](Db& d) { upsert_missing(d, "x", "why", "src", "failed"); }, true},
      {"upsert_missing without commit",
       [](Db& d) { upsert_missing(d, "x", "why", "src", "failed", {.commit = false}); }, false},
      {"resolve_missing with nothing open", [](Db& d) { resolve_missing(d, "none", std::nullopt); }, true},
      {"start_fetch_run", [](Db& d) { start_fetch_run(d, "twitch_helix"); }, true},
      {"finish_fetch_run of an unknown run", [](Db& d) { finish_fetch_run(d, "fetch_none", "ok"); }, true},
      {"get_setting", [](Db& d) { get_setting(d, "K"); }, false},
  };
  // A second connection sees committed rows only, so it tells a real commit from a write that is
  // still pending.
  Db other = store.connect();
  int n = 0;
  for (const auto& c : cases) {
    // A key of its own for each case, so that a row left by an earlier case cannot be counted.
    const std::string key = "pending_" + std::to_string(n++);
    // The caller's pending write. It stays uncommitted unless the operation below commits it.
    db.execute("INSERT INTO settings (key, value, updated_at) VALUES (?, '1', 'then')", {key});
    c.operation(db);
    EXPECT_EQ(other.query_value("SELECT count(*) FROM settings WHERE key = ?", {key}).as_int(), c.commits ? 1 : 0)
        << c.name;
    // An operation that commits must also leave no transaction open; one that does not must leave
    // the caller's transaction running.
    EXPECT_EQ(db.in_transaction(), !c.commits) << c.name;
    // Ends the transaction that the non-committing cases leave open, so the next case starts
    // without one.
    db.commit();
  }
}

TEST_F(RegistryTest, RollbackAfterUncommittedReportLeavesNothing) {
  // With commit set to false the row belongs to the caller's transaction, so the rollback below
  // must remove it.
  upsert_missing(db, "x", "why", std::nullopt, "failed", {.commit = false});
  EXPECT_TRUE(db.in_transaction());
  db.rollback();
  EXPECT_EQ(count("SELECT count(*) FROM missing_data WHERE data_name = 'x'"), 0);
}

TEST_F(RegistryTest, SettingsAreExactKeysAndReplaceTheirValue) {
  EXPECT_EQ(get_setting(db, "K"), std::nullopt);
  set_setting(db, "K", "one");
  clock.advance_seconds(60);
  // An empty value is stored as a value and does not delete the key, so get_setting must tell it
  // from an absent one.
  set_setting(db, "K", "");
  EXPECT_EQ(get_setting(db, "K"), std::optional<std::string>(""));
  // Keys differ by letter case, so "k" does not find "K".
  EXPECT_EQ(get_setting(db, "k"), std::nullopt);
  // The time is that of the second write, 60 seconds after the first, and the count below shows
  // that the row was replaced, not added.
  EXPECT_EQ(db.query_value("SELECT updated_at FROM settings WHERE key = 'K'").as_text(),
            "2024-05-01T10:01:00+00:00");
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'K'"), 1);
}

TEST_F(RegistryTest, AbsentAndEmptySourceAreOneSource) {
  // The sources of two reports about one item, and whether the second must land on the row of the
  // first.
  struct Case {
    std::optional<std::string_view> first, second;
    bool same;
  };
  const Case cases[] = {
      {"", std::nullopt, true}, {std::nullopt, "", true}, {std::nullopt, std::nullopt, true},
      {"a", "a", true},         {"a", std::nullopt, false}, {"a", "A", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own item name, so the row count below covers its two reports alone.
    const std::string name = "item_" + std::to_string(n++);
    const auto first = upsert_missing(db, name, "why", c.first, "one");
    const auto second = upsert_missing(db, name, "why", c.second, "two");
    // Equal ids mean that the second report updated the first row instead of adding one.
    EXPECT_EQ(first == second, c.same) << name;
    EXPECT_EQ(count("SELECT count(*) FROM missing_data WHERE data_name = ?", {name}), c.same ? 1 : 2) << name;
    // The stored source stays as first recorded.
    EXPECT_EQ(item(first)["attempted_source"].text_or_null(),
              c.first ? std::optional<std::string>(*c.first) : std::nullopt)
        << name;
  }
}

TEST_F(RegistryTest, NewItemFields) {
  const auto id = upsert_missing(db, "rss_feed:news", "why", "rss", "timeout");
  const Row row = item(id);
  // The id starts with a fixed prefix of eight characters; the rest is not checked.
  EXPECT_EQ(id.substr(0, 8), "missing_");
  EXPECT_EQ(row["status"].as_text(), "open");
  EXPECT_EQ(row["priority"].as_text(), "medium");
  EXPECT_TRUE(row["possible_workaround"].is_null());
  EXPECT_EQ(row["raw_json"].as_text(), "{}");
  EXPECT_EQ(row["first_seen_at"].as_text(), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(row["last_seen_at"].as_text(), "2024-05-01T10:00:00+00:00");

  // Details are stored as compact JSON with sorted keys and with "é" unescaped, so equal details
  // give equal text.
  upsert_missing(db, "detail", "why", "rss", "timeout", {.raw = json{{"b", 1}, {"a", "é"}}});
  EXPECT_EQ(db.query_value("SELECT raw_json FROM missing_data WHERE data_name = 'detail'").as_text(),
            "{\"a\":\"é\",\"b\":1}");
}

TEST_F(RegistryTest, PreserveResolvedKeepsStatusAndReasonOnly) {
  const auto id = upsert_missing(db, "x", "why", "src", "failed", {.possible_workaround = "try"});
  clock.advance_seconds(60);
  // Resolving replaces the failure reason with the given note, which the later report must not
  // overwrite.
  resolve_missing(db, "x", "src", "Fixed by hand.");
  EXPECT_EQ(item(id)["status"].as_text(), "resolved");
  EXPECT_EQ(item(id)["failure_reason"].as_text(), "Fixed by hand.");

  clock.advance_seconds(60);
  // With preserve_resolved the status and the reason stay, while the need, priority, workaround,
  // details and last-seen time are taken from this report.
  const auto again = upsert_missing(db, "x", "new why", "src", "failed again",
                                    {.priority = "high", .raw = json{{"n", 2}}, .preserve_resolved = true});
  EXPECT_EQ(again, id);
  Row row = item(id);
  EXPECT_EQ(row["status"].as_text(), "resolved");
  EXPECT_EQ(row["failure_reason"].as_text(), "Fixed by hand.");
  EXPECT_EQ(row["why_needed"].as_text(), "new why");
  EXPECT_EQ(row["priority"].as_text(), "high");
  EXPECT_TRUE(row["possible_workaround"].is_null());  // given as null, so set to null
  EXPECT_EQ(row["raw_json"].as_text(), "{\"n\":2}");
  EXPECT_EQ(row["first_seen_at"].as_text(), "2024-05-01T10:00:00+00:00");
  // Two steps of 60 seconds after the first report. The first-seen time above does not move.
  EXPECT_EQ(row["last_seen_at"].as_text(), "2024-05-01T10:02:00+00:00");

  // The same report without the flag re-opens the item.
  upsert_missing(db, "x", "new why", "src", "failed again");
  // Read again, because row holds the values fetched before the re-opening report.
  row = item(id);
  EXPECT_EQ(row["status"].as_text(), "open");
  EXPECT_EQ(row["failure_reason"].as_text(), "failed again");

  // A caller may record a success directly.
  upsert_missing(db, "x", "new why", "src", "ok now", {.status = "resolved"});
  EXPECT_EQ(item(id)["status"].as_text(), "resolved");
}

TEST_F(RegistryTest, ResolveTouchesOnlyOpenItemsOfThatSource) {
  // Stored with an empty source and resolved below with none given, so the resolving look-up must
  // treat both as one source.
  const auto a = upsert_missing(db, "x", "why", "", "failed");
  const auto b = upsert_missing(db, "x", "why", "other", "failed");
  clock.advance_seconds(5);
  resolve_missing(db, "x", std::nullopt);
  EXPECT_EQ(item(a)["status"].as_text(), "resolved");
  // The note used when the caller passes none.
  EXPECT_EQ(item(a)["failure_reason"].as_text(), "Latest automatic fetch succeeded.");
  EXPECT_EQ(item(a)["last_seen_at"].as_text(), "2024-05-01T10:00:05+00:00");
  EXPECT_EQ(item(a)["why_needed"].as_text(), "why");
  // Same item name but another source, so it stays open.
  EXPECT_EQ(item(b)["status"].as_text(), "open");

  // An already resolved item keeps its note and time.
  clock.advance_seconds(5);
  resolve_missing(db, "x", "", "second note");
  EXPECT_EQ(item(a)["failure_reason"].as_text(), "Latest automatic fetch succeeded.");
  EXPECT_EQ(item(a)["last_seen_at"].as_text(), "2024-05-01T10:00:05+00:00");
}

TEST_F(RegistryTest, FetchRunLifecycle) {
  const auto id = start_fetch_run(db, "twitch_followers");
  EXPECT_EQ(id.substr(0, 6), "fetch_");
  Row row = *db.query_one("SELECT * FROM fetch_runs WHERE id = ?", {id});
  EXPECT_EQ(row["status"].as_text(), "running");
  EXPECT_EQ(row["fetched_count"].as_int(), 0);
  EXPECT_TRUE(row["ended_at"].is_null());
  EXPECT_TRUE(row["parent_run_id"].is_null());
  EXPECT_EQ(row["started_at"].as_text(), "2024-05-01T10:00:00+00:00");

  clock.advance_seconds(3);
  // Finishing sets the status, count, error text and end time, here three seconds after the start.
  finish_fetch_run(db, id, "error", 0, "HTTP 500");
  row = *db.query_one("SELECT * FROM fetch_runs WHERE id = ?", {id});
  EXPECT_EQ(row["status"].as_text(), "error");
  EXPECT_EQ(row["error"].as_text(), "HTTP 500");
  EXPECT_EQ(row["ended_at"].as_text(), "2024-05-01T10:00:03+00:00");

  // Finishing the same run again overwrites it. Without an error argument the earlier error text
  // is cleared to null.
  finish_fetch_run(db, id, "ok");
  row = *db.query_one("SELECT * FROM fetch_runs WHERE id = ?", {id});
  EXPECT_EQ(row["fetched_count"].as_int(), 0);
  EXPECT_TRUE(row["error"].is_null());

  // An unknown id updates nothing and adds no row, so the count stays at the one run started
  // above.
  finish_fetch_run(db, "fetch_unknown", "ok", 3);
  EXPECT_EQ(count("SELECT count(*) FROM fetch_runs"), 1);
}

TEST_F(RegistryTest, ParentRunScopes) {
  // Starts a run and reads back the parent stored with it, so the checks cover what reaches the
  // table and not just the value in memory.
  const auto parent_of = [&] {
    const auto id = start_fetch_run(db, "s");
    return db.query_value("SELECT parent_run_id FROM fetch_runs WHERE id = ?", {id}).text_or_null();
  };
  using Opt = std::optional<std::string>;
  EXPECT_EQ(parent_of(), Opt());
  {
    // The parent applies until this object is destroyed at the closing brace, and the last check
    // follows that brace.
    FetchParentScope outer("collect_a");
    EXPECT_EQ(parent_of(), Opt("collect_a"));
    fetch_parent_context("collect_b", [&] { EXPECT_EQ(parent_of(), Opt("collect_b")); });
    EXPECT_EQ(parent_of(), Opt("collect_a"));
    // The parent must be restored when the callback throws, too. Its declared int result also
    // exercises a callback that returns a value.
    EXPECT_THROW(fetch_parent_context("collect_c",
                                      [&]() -> int {
                                        EXPECT_EQ(current_parent_run_id(), Opt("collect_c"));
                                        throw std::runtime_error("step failed");
                                      }),
                 std::runtime_error);
    EXPECT_EQ(parent_of(), Opt("collect_a"));
    // An empty parent hides the outer one for the length of the call.
    fetch_parent_context(std::nullopt, [&] { EXPECT_EQ(parent_of(), Opt()); });

    // A thread started inside the scope does not inherit it.
    Opt seen = "unset";
    // The thread uses a connection of its own. The join makes its write to seen visible here, and
    // the starting text "unset" would show if nothing had been written.
    std::thread([&] {
      Db own = store.connect();
      const auto id = start_fetch_run(own, "s");
      seen = own.query_value("SELECT parent_run_id FROM fetch_runs WHERE id = ?", {id}).text_or_null();
    }).join();
    EXPECT_EQ(seen, Opt());
  }
  EXPECT_EQ(parent_of(), Opt());
}

// Connections racing to record the same items make one row per item; without the
// write lock around look-up and insert, null-source items would be doubled.
TEST(MissingDataRace, ConcurrentReportsOfOneItemMakeOneRow) {
  test::FreshStore store;
  constexpr int kWriters = 4;
  constexpr int kItems = 25;
  // Each writer opens its connection first and then waits here, so the loops start together and
  // compete for the same items.
  std::latch start(kWriters);
  std::vector<std::thread> writers;
  // One slot per thread, so the writers need no lock between them.
  std::vector<std::string> errors(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    // The number w is copied because the loop changes it while threads are running; the rest is
    // shared by reference and outlives the joins.
    writers.emplace_back([&, w] {
      try {
        Db db = store.connect();
        start.arrive_and_wait();
        for (int i = 0; i < kItems; ++i) {
          // Odd writers report an empty source and even ones none, which count as the same source.
          // Four writers with 25 items make 100 reports but must leave 25 rows.
          upsert_missing(db, "race_" + std::to_string(i), "why", w % 2 ? std::optional<std::string_view>("")
                                                                         : std::nullopt,
                         "failed");
        }
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole process, so its text is
        // kept and checked after the join.
        errors[w] = e.what();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(store.db().query_value("SELECT count(*) FROM missing_data WHERE data_name LIKE 'race_%'").as_int(),
            kItems);
}

}  // namespace
}  // namespace corvane::store
