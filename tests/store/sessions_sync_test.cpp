// The session rebuild end to end, on a real store: coverage of viewers, chat and
// the first 15 minutes, summary figures, deletion of sessions that are not own,
// opening context and chat statistics.
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/schema.h"
#include "corvane/store/sessions.h"
#include "support/fresh_store.h"
#include "corvane/store/connect.h"
#include "support/history_store.h"
#include "support/stream_rows.h"
#include "support/temp_dir.h"

namespace corvane::store {
namespace {

using test::utc_plus;
// Offsets in the fixture tests count seconds from T0. Expected texts such as 19:59:30+00:00 for
// -30 s rely on at() writing UTC with an explicit +00:00.
constexpr const char* T0 = "2024-05-01T20:00:00+00:00";
std::string at(double seconds) { return utc_plus(T0, seconds); }

class SessionSync : public ::testing::Test {
 protected:
  // The wall time lies after the May streams and does not move by itself, so a test can name the
  // exact updated_at it expects. clock_ is declared before store_ and is therefore built first and
  // destroyed last.
  SessionSync() : clock_(0) {
    clock_.set_wall_utc("2024-05-03T00:00:00");
    // This row is what makes broadcaster own-1 count as own. Without it a rebuild keeps just the
    // streams marked as verified, which DeletesSessionsOfStreamsThatAreNotOwn shows by deleting
    // the row.
    db().execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_BROADCASTER_ID', 'own-1', 'x')");
  }
  Db& db() { return store_.db(); }

  // An ended own stream of two hours with one complete connected capture run.
  void captured_stream(const std::string& id, std::int64_t duration = 7200) {
    test::insert_stream(db(), test::ended_stream(id, T0, duration));
    test::CaptureRunRow run;
    run.stream_id = id;
    // The run reaches 30 s past both ends of the stream, so the whole length counts as captured
    // and a stream without messages gets a real chat count of 0.
    run.started_at = at(-30);
    run.ended_at = at(static_cast<double>(duration) + 30);
    test::insert_capture_run(db(), run);
  }

  Row session(const std::string& stream_id) {
    auto row = db().query_one("SELECT * FROM stream_sessions WHERE stream_id = ?", {Value(stream_id)});
    EXPECT_TRUE(row.has_value()) << stream_id;
    return *row;
  }
  // Parses the details that have no column of their own, such as where coverage came from and
  // which context was found.
  nlohmann::json session_raw(const std::string& stream_id) { return json_loads(session(stream_id)["raw_json"].as_text()); }
  std::int64_t session_count() { return db().query_value("SELECT count(*) FROM stream_sessions").as_int(); }

  platform::TestClock clock_;
  test::FreshStore store_;
};

// Four two-hour streams each sit next to a limit. A length of 7200 s expects 120 samples, one a
// minute, and full coverage needs 96 of them (0.8). It also needs a start that is not too late and
// no long hole between samples, so s_gap and s_late have enough samples and fail on one of those
// rules alone.
TEST_F(SessionSync, ViewerCoverageAtTheEdgesOfFull) {
  struct Case {
    const char* id;
    std::vector<double> offsets;
    const char* status;
  };
  std::vector<double> gap = test::sample_offsets(0, 60, 120);
  // The samples at 0 to 3540 s stay and those from 3600 s on move, so the neighbours 3540 and 3600
  // become 3540 and 3691. The distance is 60 + 91 = 151 s.
  for (auto& o : gap) {
    if (o >= 3600) o += 91;  // one 151-second gap
  }
  // The shift pushes the last sample from 7140 to 7231 s, past the stream's end. Dropping it
  // leaves 119 samples, far above the needed 96, so the hole alone makes this case partial.
  gap.erase(std::remove_if(gap.begin(), gap.end(), [](double o) { return o > 7200; }), gap.end());
  const std::vector<Case> cases = {
      {"s96", test::sample_offsets(0, 75, 96), "full"},
      {"s95", test::sample_offsets(0, 75, 95), "partial"},
      {"s_gap", gap, "partial"},
      {"s_late", test::sample_offsets(91, 74, 96), "partial"},
  };
  for (const Case& c : cases) {
    captured_stream(c.id);
    test::insert_live_samples(db(), c.id, T0, c.offsets, 20);
  }
  EXPECT_EQ(sync_stream_sessions(db()), 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Row s = session(c.id);
    EXPECT_EQ(s["viewer_coverage_status"].as_text(), c.status);
    EXPECT_EQ(s["viewer_sample_count"].as_int(), static_cast<std::int64_t>(c.offsets.size()));
    // The sampled mean is stored whatever the coverage. The official average and peak are filled
    // from samples just when coverage is full, so that a partly watched stream does not pass for a
    // measured one.
    EXPECT_EQ(s["sampled_viewer_mean"].as_double(), 20.0);
    if (std::string(c.status) == "full") {
      EXPECT_EQ(s["avg_viewers"].as_double(), 20.0);
      EXPECT_EQ(s["peak_viewers"].as_double(), 20.0);
      // 96 samples out of 7200 / 60 = 120 expected ones give exactly 0.8, the lowest ratio that
      // still counts as full.
      EXPECT_EQ(s["viewer_coverage_ratio"].as_double(), 0.8);
    } else {
      EXPECT_TRUE(s["avg_viewers"].is_null());
      EXPECT_TRUE(s["peak_viewers"].is_null());
    }
  }
}

TEST_F(SessionSync, OpenStreamAndSummaryFigures) {
  test::StreamRow open;
  open.id = "open";
  // This stream has no end, so there is no length from which to work out an expected sample count.
  // Its ratio stays null and its coverage stays partial, even with a sample every minute.
  test::insert_stream(db(), open);
  test::insert_live_samples(db(), "open", T0, test::sample_offsets(0, 60, 10));

  captured_stream("both");
  test::insert_metric(db(), {.stream_id = "both", .avg_viewers = 31.5, .peak_viewers = 50});
  // A second source for the same stream gives a higher average but no peak. The session then
  // combines the two rows: 33.0 from this one and the peak of 50 from the other.
  test::insert_metric(db(), {.stream_id = "both", .source_name = "creator_dashboard_text", .avg_viewers = 33.0});
  captured_stream("avg_only");
  test::insert_metric(db(), {.stream_id = "avg_only", .avg_viewers = 31.5});
  captured_stream("manual");
  // The stream also has a complete capture run without messages, which alone would give a full
  // chat count of 0. The entered 300 must win over that, and 300 messages in 120 minutes give 2.5
  // a minute.
  test::insert_metric(db(), {.stream_id = "manual",
                             .source_name = "manual_override",
                             .source_type = "manual_override",
                             .viewer_count = 40,
                             .chat_count = 300,
                             .unique_chatters = 25});

  sync_stream_sessions(db());
  const Row o = session("open");
  EXPECT_EQ(o["viewer_coverage_status"].as_text(), "partial");
  EXPECT_TRUE(o["viewer_coverage_ratio"].is_null());

  const Row both = session("both");
  EXPECT_EQ(both["viewer_coverage_status"].as_text(), "summary");
  EXPECT_EQ(both["viewer_coverage_ratio"].as_double(), 1.0);
  EXPECT_EQ(both["avg_viewers"].as_double(), 33.0);  // the greatest summary average
  EXPECT_EQ(both["peak_viewers"].as_double(), 50.0);

  const Row avg = session("avg_only");
  // A summary average without a peak is still stored, but the status is summary only when both
  // figures are there. The raw flags keep a record of which figures the summary supplied.
  EXPECT_EQ(avg["viewer_coverage_status"].as_text(), "partial");
  EXPECT_EQ(avg["avg_viewers"].as_double(), 31.5);
  EXPECT_TRUE(avg["peak_viewers"].is_null());
  EXPECT_EQ(session_raw("avg_only")["summary_metric_availability"],
            (nlohmann::json{{"avg_viewers", true}, {"peak_viewers", false}, {"chat_count", false},
                            {"unique_chatters", false}}));

  // A manual entry's viewer count stands in for both viewer figures.
  const Row m = session("manual");
  EXPECT_EQ(m["viewer_coverage_status"].as_text(), "summary");
  EXPECT_EQ(m["avg_viewers"].as_double(), 40.0);
  EXPECT_EQ(m["chat_coverage_status"].as_text(), "summary");
  EXPECT_EQ(m["chat_count"].as_double(), 300.0);
  EXPECT_EQ(m["unique_chatters"].as_int(), 25);
  EXPECT_EQ(m["messages_per_minute"].as_double(), 2.5);
}

TEST_F(SessionSync, ChatCoverage) {
  // Captured over EventSub across the whole stream, without a message.
  captured_stream("quiet");
  // Chat not captured, but 12 messages linked (from the comment viewer).
  test::insert_stream(db(), test::ended_stream("viewer_only", T0, 7200));
  test::CaptureRunRow no_chat;
  no_chat.stream_id = "viewer_only";
  no_chat.started_at = at(0);
  no_chat.ended_at = at(7200);
  // With chat capture off, the linked messages cannot be known to be complete. They go to the
  // observed_ columns and chat_count stays null; 12 messages in 120 minutes give an observed rate
  // of 0.1.
  no_chat.chat_capture_enabled = false;
  test::insert_capture_run(db(), no_chat);
  for (int i = 0; i < 12; ++i) test::insert_chat(db(), {.stream_id = "viewer_only", .sent_at = at(60.0 * i)});
  // Two runs 200 seconds apart.
  test::insert_stream(db(), test::ended_stream("split", T0, 7200));
  // Together the runs reach from the start to the end of the stream, so the uncovered stretch from
  // 3000 to 3200 s is the sole reason for partial coverage.
  for (auto [start, end] : {std::pair{0.0, 3000.0}, std::pair{3200.0, 7200.0}}) {
    test::CaptureRunRow r;
    r.stream_id = "split";
    r.started_at = at(start);
    r.ended_at = at(end);
    test::insert_capture_run(db(), r);
  }
  // Captured with messages, some without any identity.
  captured_stream("busy", 3600);
  test::insert_chat(db(), {.stream_id = "busy", .sent_at = at(10), .user_id = "a"});
  // An empty user id counts as missing and the login takes its place. As the login is "a", this is
  // the same chatter as the message before, because ids, logins and display names are compared as
  // one kind of key.
  test::insert_chat(db(), {.stream_id = "busy", .sent_at = at(20), .user_id = "", .user_login = "a"});
  test::insert_chat(db(), {.stream_id = "busy", .sent_at = at(30), .user_id = std::nullopt, .display_name = "B"});
  // A message without identity still counts as a message but adds no chatter, hence 4 messages
  // from 2 chatters. Over 3600 s the rate is 4 / 60 a minute.
  test::insert_chat(db(), {.stream_id = "busy", .sent_at = at(2000), .user_id = std::nullopt});

  sync_stream_sessions(db());
  const Row quiet = session("quiet");
  EXPECT_EQ(quiet["chat_coverage_status"].as_text(), "full");
  EXPECT_EQ(quiet["chat_count"].as_double(), 0.0);
  EXPECT_EQ(quiet["unique_chatters"].as_int(), 0);
  // For the whole stream, no messages means an observed count of 0. The observed count of the
  // first 15 minutes behaves differently and is null in that case, as the silent stream in
  // FirstFifteenMinutes shows.
  EXPECT_EQ(quiet["observed_chat_count"].as_int(), 0);
  EXPECT_EQ(quiet["messages_per_minute"].as_double(), 0.0);
  EXPECT_EQ(quiet["chat_capture_started_at"].as_text(), "2024-05-01T19:59:30+00:00");
  EXPECT_EQ(session_raw("quiet")["chat_messages_used"], true);

  const Row only = session("viewer_only");
  EXPECT_EQ(only["chat_coverage_status"].as_text(), "observed_only");
  EXPECT_TRUE(only["chat_count"].is_null());
  EXPECT_EQ(only["observed_chat_count"].as_int(), 12);
  EXPECT_EQ(only["observed_unique_chatters"].as_int(), 1);
  EXPECT_EQ(only["observed_messages_per_minute"].as_double(), 0.1);

  EXPECT_EQ(session("split")["chat_coverage_status"].as_text(), "partial");

  const Row busy = session("busy");
  EXPECT_EQ(busy["chat_coverage_status"].as_text(), "full");
  EXPECT_EQ(busy["chat_count"].as_double(), 4.0);
  EXPECT_EQ(busy["unique_chatters"].as_int(), 2);  // "a" twice, "B"; the fourth has no identity
  EXPECT_EQ(busy["messages_per_minute"].as_double(), 4.0 / 60.0);
}

// Coverage of the opening window is judged by the connection times in the run's telemetry and not
// by the run's own start. Both runs start at 0 s, yet a first connection at 60 s gives full and
// one at 91 s gives none.
TEST_F(SessionSync, FirstFifteenMinutes) {
  struct Case {
    const char* id;
    double first_connection_at;
    const char* status;
  };
  for (const Case& c : {Case{"at60", 60, "full"}, Case{"at91", 91, "none"}}) {
    test::insert_stream(db(), test::ended_stream(c.id, T0, 3600));
    test::CaptureRunRow r;
    r.stream_id = c.id;
    r.started_at = at(0);
    r.ended_at = at(3600);
    // Each connection lasts 1200 s, to 1260 or 1291 s, and so outlasts the 900-second window. That
    // leaves the moment of connecting as the one difference between the two cases.
    r.telemetry = test::eventsub_telemetry(
        {{at(c.first_connection_at), at(c.first_connection_at + 1200), 30.0}});
    test::insert_capture_run(db(), r);
    test::insert_chat(db(), {.stream_id = c.id, .sent_at = at(120), .user_id = "x"});
    // The window includes its start and excludes its end, so a message at exactly 900 s is
    // outside. Both streams therefore count one message, from chatter x.
    test::insert_chat(db(), {.stream_id = c.id, .sent_at = at(900), .user_id = "y"});  // after the window
  }
  // No message at all in a fully covered first 15 minutes counts as 0.
  test::insert_stream(db(), test::ended_stream("silent", T0, 3600));
  test::CaptureRunRow r;
  r.stream_id = "silent";
  r.started_at = at(0);
  r.ended_at = at(3600);
  r.telemetry = test::eventsub_telemetry({{at(0), at(3600), 2.0}});
  test::insert_capture_run(db(), r);

  sync_stream_sessions(db());
  const Row full = session("at60");
  EXPECT_EQ(full["first_15min_coverage_status"].as_text(), "full");
  EXPECT_EQ(full["first_15min_chat_count"].as_int(), 1);
  EXPECT_EQ(full["first_15min_unique_chatters"].as_int(), 1);
  EXPECT_EQ(session_raw("at60")["first_15min_coverage_source"], "eventsub_telemetry");

  const Row none = session("at91");
  EXPECT_EQ(none["first_15min_coverage_status"].as_text(), "none");
  EXPECT_TRUE(none["first_15min_chat_count"].is_null());
  // Without coverage the message at 120 s is still reported, but as observed; the official count
  // stays null because earlier messages may have been missed.
  EXPECT_EQ(none["observed_first_15min_chat_count"].as_int(), 1);

  const Row silent = session("silent");
  EXPECT_EQ(silent["first_15min_coverage_status"].as_text(), "full");
  EXPECT_EQ(silent["first_15min_chat_count"].as_int(), 0);
  EXPECT_EQ(silent["first_15min_unique_chatters"].as_int(), 0);
  EXPECT_TRUE(silent["observed_first_15min_chat_count"].is_null());
}

TEST_F(SessionSync, ChatStatisticsOfTheFirstFifteenMinutes) {
  test::insert_stream(db(), test::ended_stream("s", T0, 3600));
  // 21:00 at +01:00 is the stream's start; 05:14:59 at +09:00 the window's last second.
  test::insert_chat(db(), {.stream_id = "s", .sent_at = "2024-05-01T21:00:00+01:00", .user_id = std::nullopt});
  test::insert_chat(db(), {.stream_id = "s", .sent_at = "2024-05-02T05:14:59+09:00", .user_id = std::nullopt});
  // These two lie just outside the window, at 20:15:00 and 19:59:59 UTC, and carry the stream's
  // only identities. The whole stream thus has 2 chatters, while the window has 2 messages and a
  // null chatter count, since none of its senders is known.
  test::insert_chat(db(), {.stream_id = "s", .sent_at = at(900), .user_id = "late"});
  test::insert_chat(db(), {.stream_id = "s", .sent_at = at(-1), .user_id = "early"});
  const nlohmann::json stats = stream_chat_stats(db(), "s", T0);
  EXPECT_EQ(stats, (nlohmann::json{{"chat_count", 4},
                                   {"unique_chatters", 2},
                                   {"first_15min_chat_count", 2},
                                   {"first_15min_unique_chatters", nullptr},
                                   {"first_message_at", "2024-05-01T19:59:59+00:00"},
                                   {"last_message_at", "2024-05-02T05:14:59+09:00"}}));
  // A start that cannot be parsed leaves no window to count in, so both window figures are null
  // and not 0.
  const nlohmann::json no_start = stream_chat_stats(db(), "s", "unreadable");
  EXPECT_TRUE(no_start["first_15min_chat_count"].is_null());
  EXPECT_TRUE(no_start["first_15min_unique_chatters"].is_null());
  const nlohmann::json none = stream_chat_stats(db(), "nothing", T0);
  for (const auto& [key, value] : none.items()) EXPECT_TRUE(value.is_null()) << key;
  // A window without messages has 0 chatters, not null.
  EXPECT_EQ(stream_chat_stats(db(), "s", at(3600))["first_15min_unique_chatters"], 0);

  // Messages without any identity give no chatter count at all.
  test::insert_stream(db(), test::ended_stream("anon", T0, 3600));
  for (double t : {10.0, 20.0}) {
    test::insert_chat(db(), {.stream_id = "anon", .sent_at = at(t), .user_id = "", .user_login = "", .display_name = ""});
  }
  sync_stream_sessions(db());
  EXPECT_EQ(session("anon")["observed_chat_count"].as_int(), 2);
  EXPECT_TRUE(session("anon")["observed_unique_chatters"].is_null());
}

TEST_F(SessionSync, DeletesSessionsOfStreamsThatAreNotOwn) {
  test::insert_stream(db(), test::ended_stream("own", T0, 3600));
  test::StreamRow marked = test::ended_stream("marked", T0, 3600);
  // With no broadcaster id this stream cannot match the setting; the ownership_verified flag in
  // its raw JSON is what makes it own.
  marked.broadcaster_id = std::nullopt;
  marked.raw_json = R"({"ownership_verified":true})";
  test::insert_stream(db(), marked);
  EXPECT_EQ(sync_stream_sessions(db()), 2);
  db().execute(
      "INSERT INTO stream_sessions (id, stream_id, source_type, source_name, updated_at)"
      " VALUES ('session_orphan', NULL, 'auto', 'stream_sync', 'x')");

  // A scoped rebuild with only blank ids does nothing.
  db().execute("DELETE FROM settings");
  // An empty scope must not turn into a whole rebuild. The setting is gone by now, so a whole
  // rebuild would delete the session of "own" and leave 2 rows instead of 3.
  EXPECT_EQ(sync_stream_sessions(db(), std::vector<std::string>{" ", ""}), 0);
  EXPECT_EQ(session_count(), 3);
  // A scoped rebuild deletes only the given streams' sessions.
  EXPECT_EQ(sync_stream_sessions(db(), std::vector<std::string>{"marked", " marked "}), 1);
  EXPECT_EQ(session_count(), 3);
  // With neither own-id setting only marked streams are own; sessions without a
  // stream stay.
  EXPECT_EQ(sync_stream_sessions(db()), 1);
  EXPECT_EQ(db().query_value("SELECT group_concat(id) FROM stream_sessions WHERE stream_id IS NULL").as_text(),
            "session_orphan");
  // group_concat skips nulls, so the orphan session does not show up here and the line tests just
  // the sessions tied to a stream.
  EXPECT_EQ(db().query_value("SELECT group_concat(stream_id) FROM stream_sessions").as_text(), "marked");
}

TEST_F(SessionSync, RewritesOnlyChangedSessionsAndNeverCommits) {
  captured_stream("a");
  captured_stream("b");
  EXPECT_EQ(sync_stream_sessions(db()), 2);
  // The rebuild leaves its transaction open and the caller decides when to commit. The second
  // connection proves it by still seeing no sessions.
  EXPECT_TRUE(db().in_transaction());
  Db other = store_.connect(true);
  EXPECT_EQ(other.query_value("SELECT count(*) FROM stream_sessions").as_int(), 0);
  db().commit();

  const std::string id_a = session("a")["id"].as_text();
  EXPECT_EQ(id_a.substr(0, 8), "session_");
  clock_.advance_seconds(60);
  test::insert_chat(db(), {.stream_id = "b", .sent_at = at(100)});
  // The return value counts the sessions worked out, not the rows written: it is 2 although just
  // "b" has changed. Whether a row was written shows in updated_at, which moves by the 60 s for
  // "b" and stays put for "a".
  EXPECT_EQ(sync_stream_sessions(db()), 2);
  EXPECT_EQ(session("a")["updated_at"].as_text(), "2024-05-03T00:00:00+00:00");
  EXPECT_EQ(session("a")["id"].as_text(), id_a);
  EXPECT_EQ(session("b")["updated_at"].as_text(), "2024-05-03T00:01:00+00:00");
  EXPECT_EQ(session("b")["observed_chat_count"].as_int(), 1);
  EXPECT_EQ(stream_session_id(db(), "a"), id_a);
  // A stream without a session also gets an id of the usual form, while a stream that has one gets
  // its stored id back.
  EXPECT_EQ(stream_session_id(db(), "none").substr(0, 8), "session_");
}

// Takes the current table definition and strips the unique constraint. SQLite rejects an upsert
// whose conflict target has no unique constraint or index, so the rebuild has to find the existing
// row by itself, and must update it rather than add a second one.
TEST_F(SessionSync, OlderSessionTableWithoutUniqueStreamId) {
  std::string create;
  for (const auto& t : schema_tables()) {
    if (t.name == "stream_sessions") create = t.create_sql;
  }
  const auto pos = create.find("stream_id TEXT UNIQUE");
  // The test depends on the exact wording of the schema. If that changes, it stops here instead of
  // calling replace with an invalid position. The 21 in that call is the length of the searched
  // text.
  ASSERT_NE(pos, std::string::npos);
  create.replace(pos, 21, "stream_id TEXT");
  db().exec_script("DROP TABLE stream_sessions; " + create);
  captured_stream("a");
  EXPECT_EQ(sync_stream_sessions(db()), 1);
  clock_.advance_seconds(1);
  test::insert_chat(db(), {.stream_id = "a", .sent_at = at(100)});
  EXPECT_EQ(sync_stream_sessions(db(), std::vector<std::string>{"a"}), 1);
  EXPECT_EQ(session_count(), 1);
  EXPECT_EQ(session("a")["observed_chat_count"].as_int(), 1);
}

TEST_F(SessionSync, OpeningContextFromTheFirstSnapshot) {
  // Stream "s" started at T0; another stream of the broadcaster starts at +600 s.
  test::insert_stream(db(), test::ended_stream("s", T0, 3600));
  // The next broadcast closes the search range: for "s" it covers the first 600 s, and the
  // snapshot at 700 s belongs to "next".
  test::insert_stream(db(), test::ended_stream("next", at(600), 3600));
  test::insert_snapshot(db(), {.id = "snap_before", .captured_at = at(-1)});
  // 05:02 at +09:00 is 20:02 UTC, the same instant as at(120). This row goes in first but snap_a
  // is expected to win, so the order of insertion must not settle the tie.
  test::insert_snapshot(db(), {.id = "snap_b", .title = "First", .captured_at = "2024-05-02T05:02:00+09:00"});
  test::insert_snapshot(db(), {.id = "snap_a", .title = "First (same time)", .captured_at = at(120)});
  // This is the earliest snapshot after the start, but its title is blank, so it is passed over
  // for those at 120 s.
  test::insert_snapshot(db(), {.id = "snap_blank", .title = " ", .captured_at = at(60)});
  // For "next": the only snapshots lie at or after its own start.
  test::insert_snapshot(db(), {.id = "snap_next", .title = "Next", .category = "Other", .captured_at = at(700)});

  sync_stream_sessions(db());
  const auto s = db().query_one("SELECT * FROM streams WHERE id = 's'");
  EXPECT_EQ((*s)["opening_title"].as_text(), "First (same time)");
  EXPECT_EQ((*s)["opening_category_id"].as_text(), "509658");
  EXPECT_EQ((*s)["opening_context_observed_at"].as_text(), at(120));
  EXPECT_EQ((*s)["opening_context_source"].as_text(), "channel_snapshot:twitch_channel_info");
  const nlohmann::json raw = session_raw("s");
  EXPECT_EQ(raw["opening_context"]["status"], "observed");
  // The session carries the opening title, not the stream's latest one. The latest stays in the
  // raw JSON, and the two changed flags come from the difference between them.
  EXPECT_EQ(session("s")["title"].as_text(), "First (same time)");
  EXPECT_EQ(raw["title_changed_after_opening"], true);
  EXPECT_EQ(raw["category_changed_after_opening"], true);
  EXPECT_EQ(raw["latest_stream_context"]["title"], "Stream title");
  EXPECT_EQ(session_raw("next")["opening_context"]["title"], "Next");

  // A stream whose next broadcast started before any snapshot gets none; stored
  // values are kept and the category id follows only a matching category.
  test::StreamRow kept = test::ended_stream("kept", "2024-06-01T20:00:00+00:00", 3600);
  kept.opening_title = "Stored";
  kept.opening_category = "minecraft";
  test::insert_stream(db(), kept);
  // The next start at +60 s shuts out the snapshot at +120 s. Its category would fit but for case
  // and a trailing blank, yet "kept" gets no category id from it.
  test::insert_stream(db(), test::ended_stream("kept_next", "2024-06-01T20:01:00+00:00", 3600));
  test::insert_snapshot(db(), {.id = "late", .category = "Minecraft ", .captured_at = "2024-06-01T20:02:00+00:00"});
  test::StreamRow mismatch = test::ended_stream("mismatch", "2024-07-01T20:00:00+00:00", 3600);
  mismatch.opening_category = "Apex";
  test::insert_stream(db(), mismatch);
  // No later stream limits the range here, so the snapshot at +300 s is used. It fills the missing
  // title, but Apex stays and the id remains null, as an id for Minecraft would contradict the
  // stored category.
  test::insert_snapshot(db(), {.id = "m", .category = "Minecraft", .captured_at = "2024-07-01T20:05:00+00:00"});
  sync_stream_sessions(db());
  EXPECT_EQ(session_raw("kept")["opening_context"],
            (nlohmann::json{{"title", "Stored"}, {"category", "minecraft"}, {"category_id", nullptr},
                            {"observed_at", nullptr}, {"source", nullptr}, {"status", "observed"}}));
  const auto m = db().query_one("SELECT * FROM streams WHERE id = 'mismatch'");
  EXPECT_EQ((*m)["opening_category"].as_text(), "Apex");
  EXPECT_TRUE((*m)["opening_category_id"].is_null());
  EXPECT_EQ((*m)["opening_title"].as_text(), "Opening title");

  // The single-stream form agrees and reads nothing once the context is complete.
  const nlohmann::json again = ensure_stream_opening_context(
      db(), {{"stream_id", "s"}, {"started_at", T0}, {"broadcaster_id", "own-1"}, {"opening_title", "T"},
             {"opening_category", "C"}, {"opening_category_id", "1"}, {"opening_context_source", "x"}});
  EXPECT_EQ(again["title"], "T");
  EXPECT_EQ(again["source"], "x");
  const nlohmann::json fresh = ensure_stream_opening_context(
      db(), {{"stream_id", "mismatch"}, {"started_at", "2024-07-01T20:00:00+00:00"}, {"broadcaster_id", "own-1"},
             {"opening_category", "Apex"}});
  EXPECT_EQ(fresh["title"], "Opening title");
  EXPECT_TRUE(fresh["category_id"].is_null());
  const nlohmann::json unavailable =
      ensure_stream_opening_context(db(), {{"stream_id", "x"}, {"started_at", T0}, {"broadcaster_id", "nobody"}});
  EXPECT_EQ(unavailable["status"], "unavailable");
}

TEST_F(SessionSync, SessionDayInTheGivenZone) {
  // The start has no offset and is read as UTC. Adding nine hours to 20:00 gives 05:00 on the next
  // day, hence the session date 2024-05-02.
  test::insert_stream(db(), test::ended_stream("late_evening", "2024-05-01T20:00:00", 3600));
  sync_stream_sessions(db(), std::nullopt, 9 * 3600);
  EXPECT_EQ(session("late_evening")["session_date"].as_text(), "2024-05-02");
  EXPECT_EQ(session("late_evening")["source_name"].as_text(), "twitch_helix");
}

}  // namespace
}  // namespace corvane::store

namespace corvane::store {
namespace {

// The whole rebuild reads in bulk (one pass over all chat, all snapshots) and a
// scoped rebuild reads per stream; on a small history both give the same sessions,
// and the chat figures agree with SQL's own counting.
TEST(SessionSyncPaths, WholeAndScopedRebuildsAgree) {
  test::TempDir dir;
  const auto path = dir / "history.sqlite";
  // The 40 streams of others are there to be left out: the whole rebuild has to return exactly the
  // 24 own ones.
  test::build_history_store(path, {.own_streams = 24,
                                   .other_streams = 40,
                                   .samples_per_stream = 30,
                                   .chat_per_stream = 40,
                                   .second_run_every = 3,
                                   .snapshots = 240,
                                   .external_items = 10});
  Db db = connect(path);
  // Some messages whose first-15-minute membership hangs on their offset.
  const std::string first = test::history_own_stream_id(1);
  const auto start = db.query_value("SELECT started_at FROM streams WHERE id = ?", {Value(first)}).as_text();
  for (const char* offset_text : {"+09:00", "-01:00"}) {
    const auto t = parse_iso(start);
    // 899 s is the last whole second inside the window. The date and hour in the text differ with
    // the offset, so membership has to be judged by instant and not by comparing texts. Each
    // message has its own user id and so adds a chatter.
    const std::string shifted = isoformat(with_offset(add_seconds(*t, 899), offset_text[0] == '+' ? 9 * 3600 : -3600));
    test::insert_chat(db, {.stream_id = first, .sent_at = shifted, .user_id = offset_text});
  }
  // Late-written samples that sort before a stream's earlier ones.
  const std::string second = test::history_own_stream_id(2);
  const auto second_start = db.query_value("SELECT started_at FROM streams WHERE id = ?", {Value(second)}).as_text();
  // The offsets 3, 2 and 1 s are stored last and in falling order. Both paths must sort by time,
  // or the start of sampling and the figures derived from it could differ between them.
  test::insert_live_samples(db, second, second_start, {3, 2, 1}, 500);
  EXPECT_EQ(sync_stream_sessions(db), 24);
  // The id and updated_at are not in the list, because the sessions are deleted and written anew
  // before the second reading; what has to agree is their content.
  const std::string columns =
      "stream_id, session_date, title, category, avg_viewers, peak_viewers, chat_count, unique_chatters,"
      " messages_per_minute, first_15min_chat_count, first_15min_unique_chatters, sampled_viewer_mean,"
      " viewer_sample_count, viewer_coverage_ratio, viewer_coverage_status, observed_chat_count,"
      " observed_unique_chatters, observed_messages_per_minute, observed_first_15min_chat_count,"
      " observed_first_15min_unique_chatters, chat_capture_started_at, chat_coverage_status,"
      " first_15min_coverage_status, sampled_peak_viewers, viewer_sample_started_at, viewer_sample_ended_at, raw_json";
  const auto whole = rows_to_dicts(db.query("SELECT " + columns + " FROM stream_sessions ORDER BY stream_id"));

  // Chat figures against SQL's own counting.
  const auto oracle = rows_to_dicts(db.query(
      "SELECT s.id AS stream_id, count(*) AS n,"
      " count(DISTINCT COALESCE(NULLIF(m.user_id, ''), NULLIF(m.user_login, ''), NULLIF(m.display_name, ''))) AS u,"
      " sum(unixepoch(m.sent_at) >= unixepoch(s.started_at) AND unixepoch(m.sent_at) < unixepoch(s.started_at) + 900)"
      " AS f FROM streams s JOIN chat_messages m ON m.stream_id = s.id GROUP BY s.id ORDER BY s.id"));
  // The inner join yields rows just for streams with messages. Equal sizes and the same order by
  // stream id are what allow row i of one list to be compared with row i of the other.
  ASSERT_EQ(oracle.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i]["observed_chat_count"], oracle[i]["n"]);
    EXPECT_EQ(whole[i]["observed_unique_chatters"], oracle[i]["u"]);
    EXPECT_EQ(whole[i]["observed_first_15min_chat_count"], oracle[i]["f"]);
  }

  // Scoped rebuilds, from scratch, of every stream (the opening context is already
  // filled, so reset it too).
  db.execute("DELETE FROM stream_sessions");
  db.execute(
      "UPDATE streams SET opening_title = NULL, opening_category = NULL, opening_category_id = NULL,"
      " opening_context_observed_at = NULL, opening_context_source = NULL");
  std::int64_t written = 0;
  // Each call names a single stream, so every one of them takes the per-stream path. The counts
  // must add up to 24, one session a call.
  for (int n = 0; n < 24; ++n) written += sync_stream_sessions(db, std::vector<std::string>{test::history_own_stream_id(n)});
  EXPECT_EQ(written, 24);
  const auto scoped = rows_to_dicts(db.query("SELECT " + columns + " FROM stream_sessions ORDER BY stream_id"));
  EXPECT_EQ(scoped, whole);
}

}  // namespace
}  // namespace corvane::store
