// What live and archive listings store, and the identity and boundary rules applied
// to them, on a fresh store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "corvane/twitch/streams.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/stream_rows.h"

namespace corvane::twitch {
namespace {

using store::Row;
using store::Value;
using test::utc_plus;
constexpr const char* T0 = "2024-05-01T20:00:00+00:00";
// Offsets are seconds after T0, so at(3600) is 21:00:00 on the same day.
std::string at(double seconds) { return utc_plus(T0, seconds); }

// A complete live record of the owner's stream; a test passes only the fields it wants to differ.
nlohmann::json live_record(nlohmann::json changes = nlohmann::json::object()) {
  nlohmann::json record = {{"id", "111"},
                           {"user_id", "own-1"},
                           {"user_login", "owner"},
                           {"title", "Morning talk"},
                           {"game_name", "Just Chatting"},
                           {"game_id", "509658"},
                           {"language", "ja"},
                           {"viewer_count", 42},
                           {"tags", {"日本語", "talk"}},
                           {"started_at", T0}};
  // update replaces whole top-level values and keeps a null as a null, which the tests use to send
  // fields that are present but empty. It throws on anything that is not an object, hence the
  // check.
  if (changes.is_object()) record.update(changes);
  return record;
}

// An archive of the same stream that starts 5 seconds after T0 and lasts an hour, so its end works
// out as 21:00:05. The type has blanks and a capital on purpose: it must be trimmed and
// lower-cased before it is compared.
nlohmann::json archive_video(nlohmann::json changes = nlohmann::json::object()) {
  nlohmann::json video = {{"id", "v900"},
                          {"stream_id", "111"},
                          {"user_id", "own-1"},
                          {"user_login", "owner"},
                          {"title", "Morning talk"},
                          {"url", "https://www.twitch.tv/videos/900"},
                          {"created_at", "2024-05-01T20:00:05Z"},
                          {"published_at", "2024-05-01T20:00:06Z"},
                          {"language", "ja"},
                          {"type", " Archive "},
                          {"duration", "1h0m0s"},
                          {"view_count", 77}};
  if (changes.is_object()) video.update(changes);
  return video;
}

class StreamListings : public ::testing::Test {
 protected:
  // The web address is replaced by a fixed local one so that the links built for items are known
  // in advance.
  StreamListings() : clock_(0), web_("CORVANE_ENDPOINT_TWITCH_WEB", "http://127.0.0.1:9") {
    // Ten minutes after T0, which is early enough for a live record to supply the opening title
    // and category.
    clock_.set_wall_utc("2024-05-01T20:10:00");
    // Records and videos carry the same user id, which makes them the owner's own.
    db().execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_BROADCASTER_ID', 'own-1', 'x')");
  }
  store::Db& db() { return store_.db(); }

  // Looks up by the platform's id, not by the local one. An empty result means that there is no
  // such row, and some tests check for just that.
  std::optional<Row> stream(const std::string& twitch_id) {
    return db().query_one("SELECT * FROM streams WHERE platform = 'twitch' AND platform_stream_id = ?", {twitch_id});
  }
  // The video must be stored already, because the result is used without a check.
  Row video(const std::string& video_id) {
    return *db().query_one("SELECT * FROM twitch_videos WHERE video_id = ?", {video_id});
  }
  std::int64_t count(const std::string& sql) { return db().query_value(sql).as_int(); }
  void collection_run(const std::string& id, const std::string& stream_id, const std::string& phase,
                      const std::string& status) {
    db().execute(
        "INSERT INTO stream_collection_runs (id, stream_id, phase, started_at, ended_at, status, source_name,"
        " details_json) VALUES (?, ?, ?, ?, ?, ?, 'auto_stream_reconciliation', '{}')",
        {id, stream_id, phase, at(3600), at(3700), status});
  }

  platform::TestClock clock_;
  test::ScopedEnv web_;
  test::FreshStore store_;
};

TEST_F(StreamListings, LiveListingStoresStreamSampleAndTitleItem) {
  // Only the first record has a usable id. One with an empty id and one with no fields are passed
  // over without failing the call, and the return value counts what was stored.
  EXPECT_EQ(store_streams(db(), nlohmann::json::array({live_record(), live_record({{"id", ""}}),
                                                       nlohmann::json::object()})),
            1);
  const Row s = *stream("111");
  // The local id is generated, so only its prefix can be checked; rfind with position 0 matches at
  // the start alone.
  EXPECT_EQ(s["id"].as_text().rfind("stream_", 0), 0u);
  EXPECT_EQ(s["broadcaster_id"].as_text(), "own-1");
  EXPECT_EQ(s["category"].as_text(), "Just Chatting");
  EXPECT_EQ(s["started_at"].as_text(), T0);
  EXPECT_TRUE(s["ended_at"].is_null());
  EXPECT_EQ(s["source_type"].as_text(), "auto");
  EXPECT_EQ(s["source_name"].as_text(), "twitch_helix");
  EXPECT_EQ(store::json_loads(s["raw_json"].as_text()), live_record());
  EXPECT_EQ(s["opening_title"].as_text(), "Morning talk");
  EXPECT_EQ(s["opening_category_id"].as_text(), "509658");
  // This is when the listing was seen, ten minutes after the start the record gives.
  EXPECT_EQ(s["opening_context_observed_at"].as_text(), "2024-05-01T20:10:00+00:00");
  EXPECT_EQ(s["created_at"].as_text(), "2024-05-01T20:10:00+00:00");

  const Row sample = *db().query_one("SELECT * FROM stream_metrics");
  EXPECT_EQ(sample["stream_id"], s["id"]);
  EXPECT_EQ(sample["viewer_count"].as_int(), 42);
  EXPECT_EQ(sample["captured_at"].as_text(), "2024-05-01T20:10:00+00:00");
  EXPECT_TRUE(sample["external_id"].is_null());

  const Row item = *db().query_one("SELECT * FROM external_items");
  EXPECT_EQ(item["source_name"].as_text(), "twitch_streams");
  // The key joins the stream id with an hour, so sightings at 20:10 and 20:40 meet in the same
  // item.
  EXPECT_EQ(item["external_id"].as_text(), "stream_title:111:2024-05-01T20");
  EXPECT_EQ(item["url"].as_text(), "http://127.0.0.1:9/owner");
  EXPECT_EQ(item["author"].as_text(), "owner");
  EXPECT_EQ(item["summary"].as_text(), "42 viewers in Just Chatting");
  EXPECT_EQ(item["tags_json"].as_text(), R"(["日本語","talk"])");
  EXPECT_EQ(item["score"].as_double(), 42.0);
  EXPECT_EQ(item["published_at"].as_text(), T0);
  // The call has finished its own transaction, so the caller has nothing left to commit.
  EXPECT_FALSE(db().in_transaction());

  // Later in the same hour the item is refreshed in place; a record without title,
  // login, category, tags or a readable viewer count still gives one.
  clock_.set_wall_utc("2024-05-01T20:40:00");
  // "many" is no number, so the count is stored as null and not as 0, which would claim that
  // nobody was watching.
  store_streams(db(), nlohmann::json::array({live_record(
                          {{"title", ""}, {"user_login", ""}, {"game_name", nullptr}, {"tags", nullptr},
                           {"viewer_count", "many"}})}));
  EXPECT_EQ(count("SELECT count(*) FROM external_items"), 1);
  const Row bare = *db().query_one("SELECT * FROM external_items");
  EXPECT_EQ(bare["title"].as_text(), "Untitled stream");
  EXPECT_TRUE(bare["url"].is_null());
  EXPECT_TRUE(bare["author"].is_null());
  EXPECT_EQ(bare["summary"].as_text(), "viewer count unavailable for live stream in unknown category");
  EXPECT_EQ(bare["tags_json"].as_text(), "[]");
  EXPECT_TRUE(bare["score"].is_null());
  // The sample is a new row, not an update: the first one with its 42 viewers is still there, and
  // only this one has a null count.
  EXPECT_EQ(count("SELECT count(*) FROM stream_metrics WHERE viewer_count IS NULL"), 1);

  // The live monitor stores its samples without items.
  store_streams(db(), nlohmann::json::array({live_record({{"id", "222"}})}), "twitch_live_monitor", false);
  EXPECT_EQ(count("SELECT count(*) FROM external_items"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM stream_metrics WHERE source_name = 'twitch_live_monitor'"), 1);
}

TEST_F(StreamListings, LiveListingReopensAnEndedStreamAndInvalidatesItsEndRuns) {
  test::StreamRow row = test::ended_stream("stream_a", T0, 3600);
  // The stored row gets the listing's platform id, so the listing finds it instead of adding a
  // second stream.
  row.platform_stream_id = "111";
  row.source_type = "import";
  row.source_name = "twitch_eventsub";
  row.created_at = "2024-05-01T19:00:00+00:00";
  test::insert_stream(db(), row);
  collection_run("collection_start", "stream_a", "start", "ok");
  collection_run("collection_end", "stream_a", "end", "ok");
  collection_run("collection_retry", "stream_a", "retry", "pending");

  // The record says that the stream is live, which contradicts the stored end. End and duration
  // are cleared together, and the end and retry runs, which relied on that end, are marked
  // invalid.
  store_streams(db(), nlohmann::json::array({live_record({{"started_at", nullptr}})}));
  const Row s = *stream("111");
  EXPECT_EQ(s["id"].as_text(), "stream_a");
  EXPECT_TRUE(s["ended_at"].is_null());
  EXPECT_TRUE(s["duration_seconds"].is_null());
  EXPECT_EQ(s["started_at"].as_text(), T0);  // a null start keeps the stored one
  // Where the row first came from and when it was created are kept; only the source name follows
  // the latest writer.
  EXPECT_EQ(s["source_type"].as_text(), "import");
  EXPECT_EQ(s["source_name"].as_text(), "twitch_helix");
  EXPECT_EQ(s["created_at"].as_text(), "2024-05-01T19:00:00+00:00");
  // Ordered by id, the rows come as end, retry and start, which the indexes below rely on.
  const auto runs = db().query("SELECT id, status, details_json FROM stream_collection_runs ORDER BY id");
  EXPECT_EQ(runs[0]["status"].as_text(), "invalidated_live_resume");  // end
  EXPECT_EQ(store::json_loads(runs[0]["details_json"].as_text())["prior_status"], "ok");
  EXPECT_EQ(runs[1]["status"].as_text(), "invalidated_live_resume");  // retry
  EXPECT_EQ(store::json_loads(runs[1]["details_json"].as_text())["invalidated_at"], "2024-05-01T20:10:00+00:00");
  EXPECT_EQ(runs[2]["status"].as_text(), "ok");  // start

  const std::string details = runs[0]["details_json"].as_text();
  // If the second listing marked the runs again, the time in their details would read 20:11:00 and
  // the comparison below would fail.
  clock_.advance_seconds(60);
  store_streams(db(), nlohmann::json::array({live_record()}));
  EXPECT_EQ(db().query_value("SELECT details_json FROM stream_collection_runs WHERE id = 'collection_end'").as_text(),
            details);
}

TEST_F(StreamListings, OpeningContextKeepsTheFirstValuesAndJoinsOnlyAMatchingCategoryId) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_category;
    std::optional<std::string> stored_id;
    std::optional<std::string> expected_id;
  };
  // The category id is filled in only when it belongs to the stored category name. " just CHATTING
  // " equals "Just Chatting" once blanks and letter case are ignored, and a blank name counts as
  // none. Joining 509658 to Minecraft would pair the name of one category with the id of another,
  // so that id stays null. A stored id is never replaced.
  const std::vector<Case> cases = {
      {"same category, other case and blanks", "  just CHATTING ", std::nullopt, "509658"},
      {"no stored category", std::nullopt, std::nullopt, "509658"},
      {"blank stored category", "   ", std::nullopt, "509658"},
      {"different category", "Minecraft", std::nullopt, std::nullopt},
      {"stored id kept", "Just Chatting", "1", "1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own stream, so rows from earlier cases cannot affect it and need no
    // deleting.
    const std::string twitch_id = fmt::format("t{}", ++n);
    test::StreamRow row;
    row.id = fmt::format("stream_{}", twitch_id);
    row.platform_stream_id = twitch_id;
    // The record's title is "Morning talk". That the stored one survives shows that the first
    // value seen is kept.
    row.opening_title = "First title";
    row.opening_category = c.stored_category;
    row.opening_category_id = c.stored_id;
    test::insert_stream(db(), row);
    store_streams(db(), nlohmann::json::array({live_record({{"id", twitch_id}})}), "twitch_helix", false);
    const Row s = *stream(twitch_id);
    EXPECT_EQ(s["opening_title"].as_text(), "First title");
    EXPECT_EQ(s["opening_category_id"].text_or_null(), c.expected_id);
    EXPECT_EQ(s["opening_context_source"].as_text(), "twitch_helix");
  }
  // A record seen 901 seconds after its start offers nothing.
  clock_.set_wall_utc("2024-05-01T20:15:01");
  store_streams(db(), nlohmann::json::array({live_record({{"id", "late"}})}), "twitch_helix", false);
  // The row must exist for this access to work: a late record still creates its stream and leaves
  // only the opening fields empty.
  EXPECT_TRUE((*stream("late"))["opening_title"].is_null());
}

TEST_F(StreamListings, ArchiveVideoKeysItsSkeletonAndLinksOnlyOwnArchives) {
  clock_.set_wall_utc("2024-05-02T12:00:00");
  // Each video after the first changes what decides about its stream: v901 has a blank stream id,
  // v902 is no archive, v903 belongs to someone else, v904 has no duration, and v905 has neither
  // type nor owner. The last one has no id and is not stored at all, hence 6 out of 7.
  const auto videos = nlohmann::json::array({
      archive_video(),
      archive_video({{"id", "v901"}, {"stream_id", "  "}, {"created_at", ""}, {"published_at", T0}}),
      archive_video({{"id", "v902"}, {"stream_id", "333"}, {"type", "highlight"}}),
      archive_video({{"id", "v903"}, {"stream_id", "444"}, {"user_id", "other"}}),
      archive_video({{"id", "v904"}, {"stream_id", "555"}, {"duration", ""}}),
      archive_video({{"id", "v905"}, {"stream_id", "666"}, {"type", ""}, {"user_id", ""}}),
      archive_video({{"id", nullptr}}),
  });
  EXPECT_EQ(store_videos(db(), videos, "own-1"), 6);
  EXPECT_FALSE(db().in_transaction());

  const Row s = *stream("111");
  EXPECT_EQ(s["started_at"].as_text(), "2024-05-01T20:00:05Z");
  // The start is stored as the video gave it, with its Z, while the end is calculated: 20:00:05
  // plus 3600 seconds, written with +00:00.
  EXPECT_EQ(s["ended_at"].as_text(), "2024-05-01T21:00:05+00:00");
  EXPECT_EQ(s["duration_seconds"].as_int(), 3600);
  EXPECT_EQ(s["source_name"].as_text(), "twitch_videos");
  EXPECT_TRUE(s["category"].is_null());
  // The stored JSON is the video with some notes added. A boundary status is among them only when
  // something other than the plain archive end was used, so it is absent here.
  auto raw = store::json_loads(s["raw_json"].as_text());
  EXPECT_EQ(raw["synced_as"], "vod_skeleton");
  EXPECT_EQ(raw["data_quality_note"],
            "VOD metadata has title/start/duration/view_count but not avg viewers or chat reaction.");
  EXPECT_FALSE(raw.contains("stream_boundary_status"));

  const Row v = video("v900");
  EXPECT_EQ(v["local_stream_id"], s["id"]);
  EXPECT_EQ(v["stream_id"].as_text(), "111");
  EXPECT_EQ(v["video_type"].as_text(), "archive");
  EXPECT_EQ(v["duration_seconds"].as_int(), 3600);
  EXPECT_EQ(v["view_count"].as_int(), 77);
  EXPECT_EQ(v["source_name"].as_text(), "twitch_videos");
  // The stream and the video keep the same annotated JSON.
  EXPECT_EQ(store::json_loads(v["raw_json"].as_text()), raw);

  // An empty stream id keys the skeleton by the video id, started at publication.
  EXPECT_EQ((*stream("v901"))["started_at"].as_text(), T0);
  EXPECT_EQ(video("v901")["local_stream_id"], (*stream("v901"))["id"]);
  // All four are stored as videos but linked to no stream. They also create none, so the count
  // below is just 111 and v901.
  for (const char* unlinked : {"v902", "v903", "v904", "v905"}) {
    SCOPED_TRACE(unlinked);
    EXPECT_TRUE(video(unlinked)["local_stream_id"].is_null());
  }
  EXPECT_EQ(count("SELECT count(*) FROM streams"), 2);
  EXPECT_EQ(video("v905")["video_type"].as_text(), "unknown");
  // An empty owner stays unknown. It is not filled with the id passed to the call, which would
  // turn a video of unclear origin into an own one.
  EXPECT_TRUE(video("v905")["broadcaster_id"].is_null());
  EXPECT_TRUE(video("v904")["duration_seconds"].is_null());

  // The own archive makes the skeleton an own stream with a session.
  EXPECT_EQ(count("SELECT count(*) FROM stream_sessions"), 2);

  // A later listing that cannot link the video takes the link away again; the
  // provisional end keeps the start's own offset.
  store_videos(db(), nlohmann::json::array({archive_video({{"type", "upload"}}),
                                            archive_video({{"id", "v906"}, {"stream_id", "777"},
                                                           {"created_at", "2024-05-01T22:00:00.5+09:00"}})}));
  EXPECT_TRUE(video("v900")["local_stream_id"].is_null());
  // 22:00:00.5 plus an hour is 23:00:00.5; the fraction is dropped, and the time is not converted
  // to UTC.
  EXPECT_EQ((*stream("777"))["ended_at"].as_text(), "2024-05-01T23:00:00+09:00");
}

TEST_F(StreamListings, ArchiveNeverReplacesAConfirmedEnd) {
  clock_.set_wall_utc("2024-05-02T12:00:00");
  // The stored end comes 3000 seconds after the start and was written from an event. The archive
  // claims 3600 seconds, so the two can be told apart.
  test::StreamRow row = test::ended_stream("stream_a", T0, 3000);
  row.platform_stream_id = "111";
  row.source_name = "twitch_eventsub";
  test::insert_stream(db(), row);
  store_videos(db(), nlohmann::json::array({archive_video()}), "own-1");
  Row s = *stream("111");
  EXPECT_EQ(s["ended_at"].as_text(), at(3000));
  // The duration is kept together with the confirmed end. It is not worked out again from the
  // start that the archive brings.
  EXPECT_EQ(s["duration_seconds"].as_int(), 3000);
  EXPECT_EQ(s["source_name"].as_text(), "twitch_eventsub");
  EXPECT_EQ(s["started_at"].as_text(), "2024-05-01T20:00:05Z");  // the archive's start replaces the stored one
  auto raw = store::json_loads(s["raw_json"].as_text());
  EXPECT_EQ(raw["stream_boundary_status"], "confirmed_end_preserved");
  EXPECT_EQ(raw["stream_boundary_note"], "A confirmed stream end takes precedence over provisional archive duration.");

  // An end that only an earlier archive listing wrote is provisional, and an
  // applied offline event gives the recovered end instead.
  db().execute("UPDATE streams SET source_name = 'twitch_videos', started_at = ? WHERE id = 'stream_a'", {T0});
  // With the source changed to the archive's and T0 restored as the start, the stored end no
  // longer counts as confirmed, and this event becomes the better evidence.
  db().execute(
      "INSERT INTO eventsub_events (id, subscription_type, event_id, stream_id, event_time, payload_json,"
      " source_type, source_name, received_at) VALUES ('evt_1', 'stream.offline', 'e1', 'stream_a', ?, '{}',"
      " 'auto', 'twitch_eventsub', ?)",
      {at(3500), at(3501)});
  store_videos(db(), nlohmann::json::array({archive_video()}), "own-1");
  s = *stream("111");
  EXPECT_EQ(s["ended_at"].as_text(), at(3500));
  // The 3500 seconds run from T0, the start stored before this listing. Counted from the archive's
  // start at 20:00:05 they would be 3495.
  EXPECT_EQ(s["duration_seconds"].as_int(), 3500);
  EXPECT_EQ(s["source_name"].as_text(), "twitch_eventsub_recovered");
  EXPECT_EQ(store::json_loads(s["raw_json"].as_text())["stream_boundary_status"], "eventsub_end_recovered");
}

TEST_F(StreamListings, FreshLiveEvidenceKeepsTheSkeletonOpen) {
  clock_.set_wall_utc("2024-05-01T21:30:00");
  const std::string now = "2024-05-01T21:30:00+00:00";
  struct Case {
    const char* name;
    std::optional<std::string> sample_at;
    std::optional<std::string> heartbeat_at;
    bool open;
  };
  // The limits are 300 seconds back and 120 seconds ahead of the clock. Inside them the stream may
  // still be running, and the archive's end of 21:00:05 would be too early; one second outside,
  // the archive's end is used.
  const std::vector<Case> cases = {
      {"sample 200 s old", utc_plus(now, -200), std::nullopt, true},
      {"sample 301 s old", utc_plus(now, -301), std::nullopt, false},
      {"heartbeat 121 s ahead", std::nullopt, utc_plus(now, 121), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that refer to a stream are deleted before the streams, so none is ever left pointing at
    // a missing one.
    db().execute("DELETE FROM stream_sessions");
    db().execute("DELETE FROM twitch_videos");
    db().execute("DELETE FROM stream_metrics");
    db().execute("DELETE FROM live_capture_runs");
    db().execute("DELETE FROM streams");
    test::StreamRow row;
    row.id = "stream_a";
    row.platform_stream_id = "111";
    test::insert_stream(db(), row);
    // The list holds offsets in seconds from the given time, so {0} adds a single sample at just
    // that time.
    if (c.sample_at) test::insert_live_samples(db(), "stream_a", *c.sample_at, {0});
    if (c.heartbeat_at) {
      test::CaptureRunRow run;
      run.stream_id = "stream_a";
      run.started_at = T0;
      run.heartbeat_at = c.heartbeat_at;
      test::insert_capture_run(db(), run);
    }
    store_videos(db(), nlohmann::json::array({archive_video()}), "own-1");
    const Row s = *stream("111");
    const auto raw = store::json_loads(s["raw_json"].as_text());
    EXPECT_EQ(s["ended_at"].is_null(), c.open);
    // An open stream has no duration either; one without an end would be the length of an
    // unfinished archive.
    EXPECT_EQ(s["duration_seconds"].is_null(), c.open);
    // The archive listing is named as the source in both outcomes, so the source alone does not
    // tell whether the end was used.
    EXPECT_EQ(s["source_name"].as_text(), "twitch_videos");
    if (c.open) {
      EXPECT_EQ(raw["stream_boundary_status"], "active_live_evidence");
      EXPECT_EQ(raw["stream_boundary_note"], "The archive duration is provisional while fresh live evidence exists.");
    } else {
      EXPECT_FALSE(raw.contains("stream_boundary_status"));
    }
  }
}

// The live monitor's samples keep a skeleton open only while its capture of the
// stream goes on; an end it inferred gives way to a confirmed end or the archive's.
TEST_F(StreamListings, AnEndedCaptureKeepsNoSkeletonOpenAndAnInferredEndGivesWayToTheArchive) {
  clock_.set_wall_utc("2024-05-01T21:30:00");
  const std::string now = "2024-05-01T21:30:00+00:00";
  // 124 seconds old is well inside the 300 second window. Age alone would keep the stream open in
  // all four cases, so the differences must come from the state of the capture and the offline
  // event.
  const std::string last_sample = utc_plus(now, -124);
  // The archive's start at 20:00:05 plus its one hour.
  const std::string provisional_end = "2024-05-01T21:00:05+00:00";
  struct Case {
    const char* name;
    bool inferred_end;
    std::optional<std::string> run_stop;  // the capture run's stop reason; none: still open
    std::optional<std::string> offline_at;
    std::optional<std::string> ended_at;  // none: kept open
    const char* source;
  };
  // A closed run takes the weight from its samples, so the first two cases get the archive's end,
  // whether or not an end had been inferred. An offline event beats both the inferred end and the
  // archive's. Only a capture that is still open leaves the stream without an end.
  const std::vector<Case> cases = {
      {"inferred end, run closed", true, "helix_offline_inferred", std::nullopt, provisional_end, "twitch_videos"},
      {"no end, run interrupted", false, "interrupted", std::nullopt, provisional_end, "twitch_videos"},
      {"inferred end, later offline event", true, "helix_offline_inferred", utc_plus(now, -60), utc_plus(now, -60),
       "twitch_eventsub_recovered"},
      {"no end, capture still open", false, std::nullopt, std::nullopt, std::nullopt, "twitch_videos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The streams come last, after the tables whose rows refer to them.
    for (const char* table : {"stream_sessions", "twitch_videos", "stream_metrics", "live_capture_runs",
                              "eventsub_events", "streams"}) {
      db().execute(std::string("DELETE FROM ") + table);
    }
    test::StreamRow row;
    row.id = "stream_a";
    row.platform_stream_id = "111";
    if (c.inferred_end) {
      // An inferred end is the time of the last sample, and its source name marks it as a guess
      // that better evidence may replace.
      row.ended_at = last_sample;
      row.source_name = "twitch_live_monitor_inferred_end";
    }
    test::insert_stream(db(), row);
    test::insert_live_samples(db(), "stream_a", last_sample, {0});
    test::CaptureRunRow run;
    run.stream_id = "stream_a";
    run.started_at = T0;
    run.heartbeat_at = last_sample;
    // A stop reason and an end time come together; without a reason the run has no end and counts
    // as open.
    run.ended_at = c.run_stop ? std::optional(last_sample) : std::nullopt;
    run.stop_reason = c.run_stop.value_or("");
    test::insert_capture_run(db(), run);
    if (c.offline_at) {
      db().execute(
          "INSERT INTO eventsub_events (id, subscription_type, event_id, stream_id, event_time, payload_json,"
          " source_type, source_name, received_at) VALUES ('evt_1', 'stream.offline', 'e1', 'stream_a', ?, '{}',"
          " 'auto', 'twitch_eventsub', ?)",
          {*c.offline_at, *c.offline_at});
    }
    store_videos(db(), nlohmann::json::array({archive_video()}), "own-1");
    const Row s = *stream("111");
    EXPECT_EQ(s["ended_at"].text_or_null(), c.ended_at);
    EXPECT_EQ(s["source_name"].as_text(), c.source);
    // A missing status reads as an empty text. That is expected when the archive's end is used,
    // since a status is noted only for a recovered end or a stream kept open.
    EXPECT_EQ(store::json_loads(s["raw_json"].as_text()).value("stream_boundary_status", ""),
              c.ended_at ? (c.offline_at ? "eventsub_end_recovered" : "") : "active_live_evidence");
  }
}

TEST_F(StreamListings, LegacyVideoKeyedRowIsReKeyedOrMerged) {
  clock_.set_wall_utc("2024-05-02T12:00:00");
  // Only the legacy row: it becomes the stream's row.
  test::StreamRow legacy;
  legacy.id = "stream_legacy";
  // This older kind of row carries the video's id where the platform's stream id belongs. The
  // listing knows both ids and can therefore match it with stream 111.
  legacy.platform_stream_id = "v900";
  legacy.category = "Just Chatting";
  test::insert_stream(db(), legacy);
  store_videos(db(), nlohmann::json::array({archive_video()}), "own-1");
  Row s = *stream("111");
  // The row keeps its local id and only its platform id changes, so whatever refers to
  // stream_legacy stays valid.
  EXPECT_EQ(s["id"].as_text(), "stream_legacy");
  EXPECT_EQ(s["category"].as_text(), "Just Chatting");  // untouched on update
  EXPECT_FALSE(stream("v900").has_value());
  EXPECT_EQ(video("v900")["local_stream_id"].as_text(), "stream_legacy");

  // Both rows: the legacy one is merged into the stream's row.
  test::StreamRow again;
  again.id = "stream_old";
  // Stream 111 has its row by now, so this second legacy row cannot simply take over that id and
  // has to be merged.
  again.platform_stream_id = "v950";
  test::insert_stream(db(), again);
  // Two samples and one chat message give the merge something to move; the counts below show that
  // they change stream and are not lost with the old row.
  test::insert_live_samples(db(), "stream_old", T0, {0, 60});
  test::insert_chat(db(), {.stream_id = "stream_old", .sent_at = at(30)});
  store_videos(db(), nlohmann::json::array({archive_video({{"id", "v950"}})}), "own-1");
  EXPECT_FALSE(stream("v950").has_value());
  EXPECT_EQ(count("SELECT count(*) FROM streams WHERE id = 'stream_old'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM stream_metrics WHERE stream_id = 'stream_legacy'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages WHERE stream_id = 'stream_legacy'"), 1);
  EXPECT_EQ(video("v950")["local_stream_id"].as_text(), "stream_legacy");
  // The merge leaves one stream, and so one session for it.
  EXPECT_EQ(count("SELECT count(*) FROM stream_sessions"), 1);
}

TEST_F(StreamListings, AMergeThatClashesOnOutcomesIsSkippedNamedAndTheOtherVideosStored) {
  clock_.set_wall_utc("2024-05-02T12:00:00");
  for (const char* id : {"stream_row", "stream_old"}) {
    test::StreamRow row;
    row.id = id;
    // One row has the stream's id and the other the video's, the same starting point as for an
    // ordinary merge.
    row.platform_stream_id = std::string(id) == "stream_row" ? "111" : "v900";
    test::insert_stream(db(), row);
  }
  db().execute(
      "INSERT INTO proposals (id, proposal_date, kind, title, ai_provider, source_type, source_name, created_at)"
      " VALUES ('p1', '2024-05-01', 'title', 'A title', 'rules', 'auto', 'rules', ?)",
      {T0});
  for (const char* stream : {"stream_row", "stream_old"}) {
    // Both streams have an outcome for the same proposal. A merge would leave the remaining stream
    // with two outcomes for p1, and nothing in the data says which one to keep.
    db().execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type)"
        " VALUES (?, 'p1', ?, 'neutral', ?, 'auto')",
        {std::string("outcome_") + stream, stream, T0});
  }
  // Committed first, so that a rollback while storing the videos could not take the prepared rows
  // with it.
  db().commit();
  // The second video belongs to another stream and has no clash. It shows that the listing goes on
  // after the failed merge.
  const auto videos = nlohmann::json::array(
      {archive_video(), archive_video({{"id", "v901"}, {"stream_id", "112"}, {"created_at", "2024-05-02T20:00:05Z"}})});
  EXPECT_EQ(store_videos(db(), videos, "own-1"), 2);
  // Even without a merge the video is linked to the row with the real stream id, not to the legacy
  // one.
  EXPECT_EQ(video("v900")["local_stream_id"].as_text(), "stream_row");
  EXPECT_TRUE(stream("112").has_value());
  EXPECT_EQ(count("SELECT count(*) FROM streams WHERE id = 'stream_old'"), 1);  // left for the streamer
  // Both outcomes are still there, so the merge was given up as a whole and not left half done.
  EXPECT_EQ(count("SELECT count(*) FROM outcomes"), 2);
  // The name of the item ends with the legacy row's id, so each clash has an item of its own, and
  // a later listing can find it again to update or close it.
  const auto item = db().query_one(
      "SELECT failure_reason, possible_workaround, status FROM missing_data WHERE data_name = ?",
      {"twitch_stream_merge_clash:stream_old"});
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["status"].as_text(), "open");
  const std::string reason = (*item)["failure_reason"].as_text();
  // Both rows must be named, since the reader has to compare them to decide which outcome goes.
  // The text is printed when the check fails.
  EXPECT_NE(reason.find("stream_old"), std::string::npos) << reason;
  EXPECT_NE(reason.find("stream_row"), std::string::npos) << reason;
  EXPECT_NE((*item)["possible_workaround"].as_text().find("run the Twitch video fetch again"), std::string::npos);
  // The next listing meets the same clash and refreshes the one item.
  EXPECT_EQ(store_videos(db(), videos, "own-1"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM missing_data WHERE data_name LIKE 'twitch_stream_merge_clash:%'"), 1);

  // Once the streamer removes one of the outcomes, the next listing merges the rows
  // and closes the item.
  db().execute("DELETE FROM outcomes WHERE id = 'outcome_stream_old'");
  db().commit();
  // Nothing else is needed to resume: each listing tries the merge again, and with a single
  // outcome left it goes through.
  EXPECT_EQ(store_videos(db(), videos, "own-1"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM streams WHERE id = 'stream_old'"), 0);
  const auto closed = db().query_one("SELECT status, failure_reason FROM missing_data WHERE data_name = ?",
                                     {"twitch_stream_merge_clash:stream_old"});
  ASSERT_TRUE(closed);
  // The item is closed, not deleted, and its reason now tells how the clash ended.
  EXPECT_EQ((*closed)["status"].as_text(), "resolved");
  EXPECT_EQ((*closed)["failure_reason"].as_text(), "Stream stream_old was merged into stream stream_row.");
}

}  // namespace
}  // namespace corvane::twitch
