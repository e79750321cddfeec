// The counts the import commands compare before an import are the readiness
// summary's own.
#include <gtest/gtest.h>

#include "corvane/reports/readiness.h"
#include "support/own_channel_store.h"
#include "support/stream_rows.h"

namespace corvane::reports {
namespace {

using store::Value;

class CollectionCountsTest : public test::OwnChannelStoreTest {};

TEST_F(CollectionCountsTest, EveryCountEqualsTheReadinessSummarysOnAMixedStore) {
  // Counting back from 2024-05-10 12:00, 48 hours puts s1 at 12:00 on 8 May and 30 hours puts s2
  // at 06:00 on 9 May. The chat rows below are timed ten minutes after those starts.
  for (const auto& [id, hours_ago] : {std::pair{"s1", 48.0}, std::pair{"s2", 30.0}}) {
    test::StreamRow row = test::ended_stream(id, test::utc_plus("2024-05-10T12:00:00+00:00", -hours_ago * 3600), 3600);
    test::insert_stream(db, row);
  }
  db.execute(
      "INSERT INTO stream_metrics (id, stream_id, external_id, captured_at, avg_viewers, peak_viewers, source_type,"
      " source_name) VALUES ('m1', 's1', 'x1', '2024-05-08T13:00:00+00:00', 12.5, 30, 'import',"
      " 'creator_dashboard_csv')");
  // c1 is linked to s1, while c2 and c3 have no stream. Those two differ only in id and platform,
  // which is what the unlinked count at the end relies on.
  db.execute(
      "INSERT INTO chat_messages (id, stream_id, platform, body, sent_at, source_type, source_name) VALUES"
      " ('c1', 's1', 'twitch', 'hi', '2024-05-08T12:10:00+00:00', 'import', 'x'),"
      " ('c2', NULL, 'twitch', 'hi', '2024-05-09T06:10:00+00:00', 'import', 'x'),"
      " ('c3', NULL, 'youtube', 'hi', '2024-05-09T06:10:00+00:00', 'import', 'x')");
  db.execute(
      "INSERT INTO notifications (id, stream_id, external_id, sent_at, sent_count, open_count, open_rate,"
      " source_type, source_name, captured_at) VALUES ('n1', 's1', 'n-1', '2024-05-08T12:01:00+00:00', 200, 50,"
      " 0.25, 'import', 'creator_dashboard_csv', '2024-05-09T00:00:00+00:00')");
  db.execute(
      "INSERT INTO eventsub_events (id, subscription_type, event_id, payload_json, source_type, source_name,"
      " received_at, projection_status) VALUES ('e1', 'stream.online', '1', '{}', 'auto', 'x',"
      " '2024-05-09T00:00:00+00:00', 'applied')");
  db.execute(
      "INSERT INTO proposals (id, proposal_date, target_stream_id, kind, title, status, ai_provider, source_type,"
      " source_name, created_at) VALUES ('p1', '2024-05-08', 's1', 'experiment', 'Try', 'accepted', 'rules', 'auto',"
      " 'rules', '2024-05-07T00:00:00+00:00')");
  db.execute(
      "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type) VALUES"
      " ('o1', 'p1', 's1', 'insufficient_data', '2024-05-09T00:00:00+00:00', 'auto')");
  db.commit();

  const nlohmann::json full = readiness_summary(db)["counts"];
  const nlohmann::json counts = readiness_counts_summary(db)["counts"];
  // Without this floor the loop below would pass on an empty object. The loop walks the keys of
  // the smaller summary, so a count found only in the full one is not compared.
  ASSERT_GE(counts.size(), 40u);
  for (const auto& [key, value] : counts.items()) EXPECT_EQ(value, full[key]) << key;
  // Two messages have a NULL stream_id but the count is 1, so platform matters and this is more
  // than a test for a missing stream.
  EXPECT_EQ(counts["chat_messages_unlinked"], 1);
  EXPECT_EQ(counts["outcomes"], 1);
}

}  // namespace
}  // namespace corvane::reports
