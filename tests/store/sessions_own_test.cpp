// Which streams are the channel's own, and the ownership mark.
#include <gtest/gtest.h>

#include <set>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/sessions.h"
#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::store {
namespace {

// Leaves exactly the given ids in the settings; an omitted one has no row at all. The values are
// stored untrimmed so that tests can check the trimming.
void set_ids(Db& db, std::optional<std::string> broadcaster, std::optional<std::string> user) {
  // Both keys are cleared first, so one test can call this repeatedly without a key conflict or a
  // leftover id.
  db.execute("DELETE FROM settings WHERE key IN ('TWITCH_BROADCASTER_ID', 'TWITCH_USER_ID')");
  if (broadcaster) {
    db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_BROADCASTER_ID', ?, 'x')",
               {Value(*broadcaster)});
  }
  if (user) db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('TWITCH_USER_ID', ?, 'x')", {Value(*user)});
}

// Runs the filter inside a real query, so its SQL text, alias and parameters are checked together.
std::set<std::string> own_streams(Db& db) {
  // The alias must be the one the query below gives to streams. The settings are read on this
  // call, so changed ids take effect on the next one.
  const SqlCondition own = own_stream_session_filter(db, "st");
  std::set<std::string> out;
  for (const auto& row : db.query("SELECT st.id FROM streams st WHERE " + own.sql, Params(own.params))) {
    out.insert(row[0].as_text());
  }
  return out;
}

TEST(OwnStreams, OwnIdsAreTrimmedDeduplicatedAndSorted) {
  test::FreshStore store;
  Db& db = store.db();
  // The smaller id is stored second, which shows that the result follows sort order and not the
  // order of the settings.
  set_ids(db, " 222 ", "111");
  EXPECT_EQ(own_channel_ids(db), (std::vector<std::string>{"111", "222"}));
  set_ids(db, "111", " 111");
  EXPECT_EQ(own_channel_ids(db), (std::vector<std::string>{"111"}));
  // One id already takes three parameters, so callers have to bind the returned list as a whole
  // and not one value per id.
  EXPECT_EQ(own_stream_session_filter(db).params.size(), 3u);
  // A blank id counts as none, and the filter then has no parameters to bind.
  set_ids(db, "  ", std::nullopt);
  EXPECT_TRUE(own_channel_ids(db).empty());
  EXPECT_TRUE(own_stream_session_filter(db).params.empty());
  // The alias is spliced into SQL.
  EXPECT_NO_THROW(own_stream_session_filter(db, "stream_1"));
  // Only a plain identifier gets through. An empty alias, a leading digit, a dot, a space or a
  // semicolon throws before any SQL is built.
  for (const char* bad : {"", "1s", "s.id", "s; DROP TABLE streams", "s --"}) {
    EXPECT_THROW(own_stream_session_filter(db, bad), corvane::ValueError) << bad;
  }
}

// A stream is own through its broadcaster, through the mark in its raw record, or through a linked
// archive video. Which of these count depends on whether own ids are stored.
TEST(OwnStreams, BroadcasterMarkAndArchiveVideo) {
  test::FreshStore store;
  Db& db = store.db();
  struct Case {
    const char* id;
    std::optional<std::string> broadcaster;
    std::optional<std::string> raw;
  };
  // While own ids exist, the mark is believed only where the broadcaster is NULL; an empty text
  // does not qualify. JSON true and the number 1 both count as the mark. The text "true", false,
  // malformed JSON and a mark inside a list do not.
  const std::vector<Case> streams = {
      {"own_broadcaster", "own-1", std::nullopt},
      {"own_user_id", "own-2", std::nullopt},
      {"other", "other", std::nullopt},
      {"mark_null_broadcaster", std::nullopt, R"({"ownership_verified":true})"},
      {"mark_empty_broadcaster", "", R"({"ownership_verified":true})"},
      {"mark_other_broadcaster", "other", R"({"ownership_verified":true})"},
      {"mark_number_one", std::nullopt, R"({"ownership_verified":1})"},
      {"mark_text", std::nullopt, R"({"ownership_verified":"true"})"},
      {"mark_false", std::nullopt, R"({"ownership_verified":false})"},
      {"mark_malformed", std::nullopt, R"({"ownership_verified":true)"},
      {"mark_in_list", std::nullopt, R"([{"ownership_verified":true}])"},
      {"archive", "other", std::nullopt},
      {"archive_of_other", "other", std::nullopt},
      {"highlight", "other", std::nullopt},
      {"archive_without_duration", "other", std::nullopt},
  };
  for (const Case& c : streams) {
    test::StreamRow row;
    row.id = c.id;
    row.broadcaster_id = c.broadcaster;
    row.raw_json = c.raw;
    test::insert_stream(db, row);
  }
  // v1 keeps the helper's defaults and makes its stream own although the stream's broadcaster is
  // other. The next three videos each change one field, the broadcaster, the type or the duration,
  // and each loses that effect.
  test::insert_video(db, {.id = "v1", .local_stream_id = "archive"});
  test::insert_video(db, {.id = "v2", .local_stream_id = "archive_of_other", .broadcaster_id = "other"});
  test::insert_video(db, {.id = "v3", .local_stream_id = "highlight", .video_type = "highlight"});
  test::insert_video(db, {.id = "v4", .local_stream_id = "archive_without_duration", .duration_seconds = std::nullopt});

  set_ids(db, "own-1", "own-2");
  EXPECT_EQ(own_streams(db), (std::set<std::string>{"own_broadcaster", "own_user_id", "mark_null_broadcaster",
                                                     "mark_number_one", "archive"}));
  // Without own ids only the mark counts, whatever the broadcaster.
  set_ids(db, std::nullopt, std::nullopt);
  // The archive drops out here too, since without own ids its video has nothing to match.
  EXPECT_EQ(own_streams(db), (std::set<std::string>{"mark_null_broadcaster", "mark_empty_broadcaster",
                                                     "mark_other_broadcaster", "mark_number_one"}));
}

// The mark goes to streams from particular import and manual sources whose broadcaster is blank or
// an own id after trimming.
TEST(OwnershipMark, MarksImportedAndManualStreamsOfNoOtherChannel) {
  platform::TestClock clock(0);
  // Fixes the wall clock so that updated_at on the marked rows can be compared exactly.
  clock.set_wall_utc("2024-06-01T00:00:00");
  test::FreshStore store;
  Db& db = store.db();
  struct Case {
    const char* id;
    const char* source_type;
    const char* source_name;
    std::optional<std::string> broadcaster;
    std::optional<std::string> raw;
    std::optional<std::string> expected_raw;  // nothing: left alone
  };
  // A readable map keeps its other keys, as a does in the first row. A list, malformed text or
  // NULL is replaced by a new map holding just the two ownership keys. The number 1 satisfies the
  // filter but is still rewritten as true; a record that already says true is left alone, even
  // without a source.
  const std::vector<Case> cases = {
      {"csv", "import", "creator_dashboard_csv", std::nullopt, R"({"a":1})",
       R"({"a":1,"ownership_verified":true,"ownership_verification_source":"creator_dashboard_csv"})"},
      {"text_own", "import", "creator_dashboard_text", " own-1 ", std::nullopt,
       R"({"ownership_verification_source":"creator_dashboard_text","ownership_verified":true})"},
      {"manual_blank", "manual_override", "manual_override", "  ", "[1,2]",
       R"({"ownership_verification_source":"manual_override","ownership_verified":true})"},
      {"malformed", "import", "creator_dashboard_csv", std::nullopt, "{oops",
       R"({"ownership_verification_source":"creator_dashboard_csv","ownership_verified":true})"},
      {"number_one_is_marked_again", "import", "creator_dashboard_csv", std::nullopt, R"({"ownership_verified":1})",
       R"({"ownership_verification_source":"creator_dashboard_csv","ownership_verified":true})"},
      {"already", "import", "creator_dashboard_csv", std::nullopt, R"({"ownership_verified":true})", std::nullopt},
      {"other_channel", "import", "creator_dashboard_csv", "other", R"({})", std::nullopt},
      {"helix", "auto", "twitch_helix", std::nullopt, R"({})", std::nullopt},
      {"import_of_other_source", "import", "import:chat_csv", std::nullopt, R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    test::StreamRow row;
    row.id = c.id;
    row.source_type = c.source_type;
    row.source_name = c.source_name;
    row.broadcaster_id = c.broadcaster;
    row.raw_json = c.raw;
    test::insert_stream(db, row);
  }
  set_ids(db, "own-1", std::nullopt);
  // The rows with an expected record: csv, text_own, manual_blank, malformed and
  // number_one_is_marked_again.
  EXPECT_EQ(backfill_verified_local_ownership(db), 5);
  // The backfill leaves its changes uncommitted, so the caller decides whether to keep them.
  EXPECT_TRUE(db.in_transaction());
  for (const Case& c : cases) {
    const auto row = db.query_one("SELECT raw_json, updated_at FROM streams WHERE id = ?", {Value(c.id)});
    if (c.expected_raw) {
      EXPECT_EQ(json_loads((*row)["raw_json"].as_text()), json_loads(*c.expected_raw)) << c.id;
      // Beyond the same content, the stored text has to be what json_dumps writes. Both sides go
      // through it, so the key order typed in the table does not matter.
      EXPECT_EQ((*row)["raw_json"].as_text(), json_dumps(json_loads(*c.expected_raw))) << c.id;
      EXPECT_EQ((*row)["updated_at"].as_text(), "2024-06-01T00:00:00+00:00") << c.id;
    } else {
      // Skipped rows keep their exact text; they are not even reformatted.
      EXPECT_EQ((*row)["raw_json"].text_or_null(), c.raw) << c.id;
    }
  }
  // A second pass finds nothing to do, so running the backfill repeatedly is harmless.
  EXPECT_EQ(backfill_verified_local_ownership(db), 0);

  // Without own ids a stream of any broadcaster is marked.
  set_ids(db, std::nullopt, std::nullopt);
  // The one newly marked stream is other_channel. The helix row and the import from another source
  // stay excluded by where they came from.
  EXPECT_EQ(backfill_verified_local_ownership(db), 1);
}

}  // namespace
}  // namespace corvane::store
