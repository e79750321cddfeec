/*
 * Checks how the premise for the next stream is inferred from stored rows and how much confidence
 * each source earns. The fixture fixes the current time, and tests insert streams, capture runs,
 * snapshots or sessions at offsets from it before calling the inference. The cases together show
 * an order of preference: a live own stream, then a usable snapshot, then session history, then a
 * stale snapshot kept only as evidence, and finally an unknown premise. A snapshot that merely
 * repeats the last finished stream is reported separately with lower confidence. The last test
 * covers the payload builder and the text normaliser without a store.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "corvane/platform/clock.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "corvane/strategy/context.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using test::utc_plus;

// The same instant as the clock set in SetUp. The inference receives this value as an argument, so
// the two have to be changed together.
constexpr const char* kNow = "2024-05-03T12:00:00+00:00";

class NextStreamTest : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  test::FreshStore store;
  // Bound to the store declared just above, so the order of these members matters.
  store::Db& db = store.db();

  void SetUp() override {
    clock.set_wall_utc("2024-05-03T12:00:00");
    // Makes own-1 the own channel. Rows of other broadcasters are ignored because of this setting,
    // as the test that deletes it shows.
    store::set_setting(db, "TWITCH_BROADCASTER_ID", "own-1");
  }

  // Passes the time explicitly, so ages are measured from kNow and not from the machine's clock.
  json infer() { return infer_next_stream_context(db, store::parse_iso(kNow)); }

  // An ended own stream with its session.
  void ended_stream_with_session(const std::string& id, double hours_ago, const std::string& category,
                                 const std::string& title = "Stream title") {
    // The offset is the start of the stream, and the stream lasts 3600 seconds. With hours_ago at
    // 5 it therefore ends 4 hours before now.
    test::StreamRow row = test::ended_stream(id, utc_plus(kNow, -hours_ago * 3600), 3600);
    row.category = category;
    row.title = title;
    test::insert_stream(db, row);
    // The session is derived from the stream row, so this has to come after the insert.
    store::sync_stream_sessions(db, std::vector<std::string>{id});
    db.commit();
  }
};

TEST_F(NextStreamTest, OpenOwnStreamIsLiveOnlyWithinTheHeartbeatWindowAndALiveOwner) {
  test::insert_stream(db, {.id = "live_1",
                           .title = " 深夜の雑談 ",
                           .category = "Elden Ring",
                           .started_at = utc_plus(kNow, -3600),
                           .raw_json = R"({"game_id": "512953"})"});
  // The test's own process is certain to be running, which makes it a dependable live owner. The
  // very large id further down plays the ended one.
  const std::int64_t own_pid = getpid();
  const struct {
    const char* name;
    std::optional<double> heartbeat_offset;  // seconds from now; nothing: no heartbeat
    std::optional<std::int64_t> pid;
    std::optional<double> stream_start_offset;
    bool live;
  } cases[] = {
      {"90 s ahead", 90, own_pid, std::nullopt, true},
      {"120 s ahead", 120, own_pid, std::nullopt, true},
      {"150 s ahead", 150, own_pid, std::nullopt, false},
      {"300 s old", -300, own_pid, std::nullopt, true},
      {"301 s old", -301, own_pid, std::nullopt, false},
      {"no owner counts as alive", -10, std::nullopt, std::nullopt, true},
      {"ended owner", -10, 999999999, std::nullopt, false},
      {"no heartbeat, recent start", std::nullopt, own_pid, -200, true},
      {"no heartbeat, old start", std::nullopt, own_pid, -400, false},
  };
  for (const auto& c : cases) {
    // Each case starts with no runs and with the stream's start reset, one hour ago unless the
    // case says otherwise, so no earlier case can decide the result.
    db.execute("DELETE FROM live_capture_runs");
    db.execute("UPDATE streams SET started_at = ?1 WHERE id = 'live_1'",
               {utc_plus(kNow, c.stream_start_offset.value_or(-3600))});
    // The run itself starts an hour ago in every case. When there is no heartbeat, the recent case
    // can therefore pass only through the stream's own start time.
    test::CaptureRunRow run{.stream_id = "live_1", .started_at = utc_plus(kNow, -3600), .owner_pid = c.pid};
    run.heartbeat_at = c.heartbeat_offset ? std::optional(utc_plus(kNow, *c.heartbeat_offset)) : std::nullopt;
    test::insert_capture_run(db, run);
    // Writes the heartbeat again so that the column holds exactly the value of this case,
    // including null, whatever the insert helper stored.
    db.execute("UPDATE live_capture_runs SET heartbeat_at = ?1", {run.heartbeat_at});
    db.commit();

    const json premise = infer();
    // There is no snapshot or session to fall back on, so a stream that is not live leaves the
    // premise unknown.
    EXPECT_EQ(premise["source"], c.live ? "open_own_stream" : "unknown") << c.name;
    EXPECT_EQ(premise["is_live"], c.live) << c.name;
    if (c.live) {
      EXPECT_EQ(premise["category"], "Elden Ring");
      EXPECT_EQ(premise["title"], "深夜の雑談");
      EXPECT_EQ(premise["category_id"], "512953");
      EXPECT_EQ(premise["source_id"], "live_1");
      EXPECT_DOUBLE_EQ(premise["confidence"].get<double>(), 0.95);
      EXPECT_EQ(premise["evidence"],
                json::array({{{"type", "stream"}, {"id", "live_1"}, {"note", "currently open own-channel stream"}}}));
      EXPECT_EQ(premise["evidence_label"], "currently open own-channel stream");
    }
  }
}

TEST_F(NextStreamTest, OnlyTheNewestOpenRunOfAnOwnStreamWithACategoryCounts) {
  // Another channel's open stream with a fresh heartbeat is never the premise.
  test::insert_stream(db, {.id = "other", .broadcaster_id = "someone", .category = "Tetris",
                           .started_at = utc_plus(kNow, -600)});
  // Heartbeat and owner are both acceptable here, as a missing owner counts as alive. Only the
  // foreign broadcaster can rule this run out, and likewise only the blank category can rule out
  // the next one.
  test::insert_capture_run(db, {.stream_id = "other", .started_at = utc_plus(kNow, -600),
                                .heartbeat_at = utc_plus(kNow, -5), .owner_pid = std::nullopt});
  // An own open stream without a category is skipped too.
  test::insert_stream(db, {.id = "blank", .category = "  ", .started_at = utc_plus(kNow, -600)});
  test::insert_capture_run(db, {.stream_id = "blank", .started_at = utc_plus(kNow, -600),
                                .heartbeat_at = utc_plus(kNow, -1), .owner_pid = std::nullopt});
  // Makes sure that both runs are open, so being ended cannot be the reason they are skipped.
  db.execute("UPDATE live_capture_runs SET ended_at = NULL");
  db.commit();
  EXPECT_EQ(infer()["source"], "unknown");
}

TEST_F(NextStreamTest, SnapshotConfidenceFallsWithAgeAndAStaleOneKeepsOnlyItsEvidence) {
  const struct {
    double hours;
    const char* source;
    // Confidence falls in steps: 0.7 at 6 hours, 0.49 at both 30 and 48 hours, and 0.35 at 60. The
    // last value is below the 0.4 used further down to tell usable snapshots from stale ones.
    double confidence;
  } cases[] = {{6, "channel_snapshot", 0.7}, {30, "channel_snapshot", 0.49}, {48, "channel_snapshot", 0.49},
               {60, "channel_snapshot", 0.35}};
  for (const auto& c : cases) {
    db.execute("DELETE FROM channel_snapshots");
    test::insert_snapshot(db, {.id = "snap", .title = "新作 初見", .category = "Tetris",
                               .captured_at = utc_plus(kNow, -c.hours * 3600)});
    db.commit();
    const json premise = infer();
    EXPECT_EQ(premise["source"], c.source) << c.hours;
    EXPECT_DOUBLE_EQ(premise["confidence"].get<double>(), c.confidence) << c.hours;
    const std::string label = "latest content-bearing channel snapshot (twitch_channel_info)";
    // Checked for every age, since a stale snapshot is still cited even when its content is no
    // longer used.
    EXPECT_EQ(premise["evidence"], json::array({{{"type", "channel_snapshot"}, {"id", "snap"}, {"note", label}}}));
    if (c.confidence >= 0.4) {
      EXPECT_EQ(premise["category"], "Tetris");
      EXPECT_EQ(premise["category_id"], "509658");
      EXPECT_EQ(premise["evidence_label"], label);
    } else {
      // The fields are null so that old channel information cannot steer today's proposals, while
      // the source and the observation time still tell a reader what was found.
      EXPECT_TRUE(premise["category"].is_null());
      EXPECT_TRUE(premise["category_id"].is_null());
      EXPECT_TRUE(premise["title"].is_null());
      EXPECT_EQ(premise["evidence_label"], "Stored channel context is too old to constrain today's proposals.");
      EXPECT_EQ(premise["observed_at"], utc_plus(kNow, -c.hours * 3600));
    }
  }
}

TEST_F(NextStreamTest, SessionHistoryCountsUpToThreeDaysAndFindsTheCategoryId) {
  // Three spellings of one name, differing in case and trailing space, and all of them match the
  // session's category. Id 9 was fetched a day earlier and loses; 7 and 3 were fetched on the same
  // day, so the smaller id wins.
  db.execute(
      "INSERT INTO twitch_games (game_id, name, fetched_at, source_type, source_name) VALUES"
      " ('9', 'tetris ', '2024-05-01', 'auto', 'twitch_top_games'), ('7', 'TETRIS', '2024-05-02', 'auto', 'x'),"
      " ('3', 'Tetris', '2024-05-02', 'auto', 'x')");
  // Starting 70 hours ago keeps the session inside the three-day limit of 72 hours, though with a
  // confidence of just 0.15.
  ended_stream_with_session("s70", 70, " Tetris ");
  json premise = infer();
  EXPECT_EQ(premise["source"], "session_history");
  EXPECT_DOUBLE_EQ(premise["confidence"].get<double>(), 0.15);
  EXPECT_EQ(premise["category_id"], "3") << "newest fetch first, then the smallest id";
  EXPECT_EQ(premise["source_id"], "s70");
  EXPECT_EQ(premise["evidence_label"], "most recent own-channel session with a known category");

  // A stale snapshot loses to a usable session, and wins over none.
  test::insert_snapshot(db, {.id = "old", .category = "Minecraft", .captured_at = utc_plus(kNow, -60 * 3600)});
  db.commit();
  // The snapshot is 60 hours old and so carries no category. The older session wins because it
  // still has one.
  EXPECT_EQ(infer()["source"], "session_history");

  db.execute("DELETE FROM stream_sessions");
  db.execute("DELETE FROM streams");
  // At 100 hours the session is past the limit, so the stale snapshot is the best that is left and
  // the category stays null.
  ended_stream_with_session("s100", 100, "Tetris");
  premise = infer();
  EXPECT_EQ(premise["source"], "channel_snapshot");
  EXPECT_TRUE(premise["category"].is_null());

  db.execute("DELETE FROM channel_snapshots");
  db.commit();
  // With no source left, the result still has its usual fields: zero confidence, an empty evidence
  // array and a label that explains the situation.
  premise = infer();
  EXPECT_EQ(premise["source"], "unknown");
  EXPECT_DOUBLE_EQ(premise["confidence"].get<double>(), 0.0);
  EXPECT_EQ(premise["evidence"], json::array());
  EXPECT_EQ(premise["evidence_label"], "No current stream premise could be inferred.");
}

TEST_F(NextStreamTest, SnapshotRepeatingTheLastCompletedStreamIsResidue) {
  // Ends 4 hours before now, so the snapshots taken 1 hour before now come after it. Channel
  // information that still shows the old title and category then says nothing about the next
  // stream.
  ended_stream_with_session("done", 5, "Ｅｌｄｅｎ Ring", "DLC 攻略 Part3");
  const struct {
    const char* name;
    const char* title;
    const char* category;
    bool residue;
  } cases[] = {
      {"same after NFKC, trim, casefold", " dlc 攻略 part3 ", "elden ring ", true},
      {"new title", "次回はホラー", "Elden Ring", false},
  };
  for (const auto& c : cases) {
    db.execute("DELETE FROM channel_snapshots");
    test::insert_snapshot(db, {.id = "after", .title = c.title, .category = c.category,
                               .captured_at = utc_plus(kNow, -3600)});
    db.commit();
    const json premise = infer();
    EXPECT_EQ(premise["source"], c.residue ? "channel_snapshot_residual" : "channel_snapshot") << c.name;
    if (c.residue) {
      // Residue keeps its category at 0.3, although a snapshot that is merely old loses its
      // category at 0.35. It also takes precedence over the session that this same stream
      // produced.
      EXPECT_DOUBLE_EQ(premise["confidence"].get<double>(), 0.3);
      EXPECT_EQ(premise["category"], "elden ring");
      EXPECT_EQ(premise["evidence"][0]["type"], "channel_snapshot");
    }
  }

  // A snapshot taken during the stream also marks its pair as residue.
  db.execute("DELETE FROM channel_snapshots");
  // Taken 4.5 hours ago, between the stream's start at 5 and its end at 4. Its title differs from
  // the one stored for the stream, so the later snapshot can match only through this one.
  test::insert_snapshot(db, {.id = "during", .title = "途中で変えた題", .category = "Minecraft",
                             .captured_at = utc_plus(kNow, -4.5 * 3600)});
  test::insert_snapshot(db, {.id = "after", .title = "途中で変えた題", .category = "minecraft",
                             .captured_at = utc_plus(kNow, -3600)});
  db.commit();
  EXPECT_EQ(infer()["source"], "channel_snapshot_residual");
}

// The last completed stream is found by walking the end-time index back from the
// snapshot; without that index (an older store) every own stream is sorted. The
// two agree: the newest own end by instant (whatever its offset) counts, another
// broadcaster's later stream and an own stream ended after the snapshot do not.
TEST_F(NextStreamTest, LastCompletedStreamIsTheSameWithAndWithoutTheEndIndex) {
  // The start is placed one hour before the requested end, because the helper takes a start and a
  // length.
  const auto stream = [&](const std::string& id, const char* broadcaster, double ended_hours_ago, const char* title) {
    test::StreamRow row = test::ended_stream(id, utc_plus(kNow, -(ended_hours_ago + 1) * 3600), 3600);
    row.broadcaster_id = broadcaster;
    row.title = title;
    row.category = "Tetris";
    test::insert_stream(db, row);
  };
  // The titles expose a wrong choice. Taking "theirs" or "after" would report residue even once
  // the newest stream is renamed, and taking "older" would miss it while the newest is still
  // called "Next".
  stream("theirs", "someone", 1.5, "Next");
  stream("after", "own-1", 0.5, "Next");
  stream("newest", "own-1", 2, "Next");
  // 10:00Z written with an offset that sorts as text before the older stream's end.
  db.execute("UPDATE streams SET ended_at = '2024-05-03T05:00:00-05:00' WHERE id = 'newest'");
  stream("older", "own-1", 3, "Older");
  test::insert_snapshot(db, {.id = "snap", .title = "Next", .category = "Tetris",
                             .captured_at = utc_plus(kNow, -3600)});
  db.commit();
  const struct {
    const char* newest_title;
    const char* source;
  } cases[] = {{"Next", "channel_snapshot_residual"}, {"Renamed", "channel_snapshot"}};
  for (const auto& c : cases) {
    db.execute("UPDATE streams SET title = ? WHERE id = 'newest'", {store::Value(c.newest_title)});
    db.commit();
    EXPECT_EQ(infer()["source"], c.source) << c.newest_title;
    // Dropping the index inside a savepoint lets it be undone, so the next case starts with the
    // index again. Rolling back to a savepoint does not end it, so the release has to follow.
    db.execute("SAVEPOINT without_index");
    db.execute("DROP INDEX idx_streams_ended_jd");
    EXPECT_EQ(infer()["source"], c.source) << c.newest_title << " without the index";
    db.execute("ROLLBACK TO without_index");
    db.execute("RELEASE without_index");
  }
}

TEST_F(NextStreamTest, WithoutOwnIdsAnyBroadcastersSnapshotCounts) {
  test::insert_snapshot(db, {.id = "theirs", .broadcaster_id = "someone", .category = "Tetris",
                             .captured_at = utc_plus(kNow, -3600)});
  db.commit();
  // While an own id is configured, a foreign snapshot is ignored. Once the setting is deleted, the
  // same row becomes the premise, since there is nothing left to filter by.
  EXPECT_EQ(infer()["source"], "unknown");
  db.execute("DELETE FROM settings WHERE key = 'TWITCH_BROADCASTER_ID'");
  db.commit();
  const json premise = infer();
  EXPECT_EQ(premise["source"], "channel_snapshot");
  EXPECT_EQ(premise["source_id"], "theirs");
}

TEST(NextStreamPayload, ClampsTrimsAndAddsEvidenceOnlyWithTypeAndSource) {
  // A numeric category id comes out as text, a blank category becomes null, and a confidence of
  // 1.23456 is cut to 1.0. The evidence type alone is not enough for an evidence entry, but the
  // note still serves as the label.
  json p = next_stream_context_payload({.category = "  ", .category_id = 512953, .title = " t ",
                                        .source = "channel_snapshot", .confidence = 1.23456,
                                        .evidence_type = "channel_snapshot", .evidence_note = "note"});
  EXPECT_TRUE(p["category"].is_null());
  EXPECT_EQ(p["category_id"], "512953");
  EXPECT_EQ(p["title"], "t");
  EXPECT_DOUBLE_EQ(p["confidence"].get<double>(), 1.0);
  EXPECT_EQ(p["evidence"], json::array()) << "no source id";
  EXPECT_EQ(p["evidence_label"], "note");
  // The payload has a fixed set of keys, so unset values appear as null instead of being left out.
  EXPECT_EQ(p.size(), 11u);
  p = next_stream_context_payload({.source = "x", .confidence = -0.2});
  EXPECT_DOUBLE_EQ(p["confidence"].get<double>(), 0.0);
  // A null title becomes an empty string, and the full-width letters are folded, trimmed and
  // lowered to "abc". This common form lets snapshots and streams be compared despite differences
  // in typing.
  EXPECT_EQ(normalized_stream_context(nullptr, " ＡＢＣ "), std::make_pair(std::string(), std::string("abc")));
}

}  // namespace
}  // namespace corvane::strategy
