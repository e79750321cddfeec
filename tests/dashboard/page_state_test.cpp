#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane/dashboard/kept_reader.h"
#include "corvane/dashboard/view_model.h"
#include "support/own_channel_store.h"
#include "support/stream_rows.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;
using store::Value;

class PageStateTest : public test::OwnChannelStoreTest {
 protected:
  // An ended own stream with a session the live monitor measured in full.
  void measured_session(store::Db& on, const std::string& id, const std::string& started, double viewers) {
    test::insert_stream(on, test::ended_stream(id, started, 3600));
    on.execute(
        "INSERT INTO stream_sessions (id, stream_id, session_date, category, started_at, ended_at, avg_viewers,"
        " peak_viewers, viewer_sample_count, viewer_coverage_status, chat_coverage_status,"
        " first_15min_coverage_status, source_type, source_name, updated_at)"
        " VALUES (?1, ?2, substr(?3, 1, 10), 'Just Chatting', ?3, ?4, ?5, ?5, 30, 'full', 'none', 'none', 'derived',"
        " 'stream_sessions', ?4)",
        {Value(fmt::format("session_{}", id)), Value(id), Value(started), Value(test::utc_plus(started, 3600)), Value(viewers)});
  }

  // The state as a server thread builds it on its kept connection, and as a
  // connection of its own builds it.
  json kept_state() {
    return with_kept_reader(store.path(), [](store::Db& db) { return json(dashboard_state(db)); });
  }
  json fresh_state() {
    store::Db db = store.connect(true);
    return json(dashboard_state(db));
  }

  void TearDown() override { drop_kept_readers(); }
};

// Reused figures must be what a fresh reading gives, after another connection
// commits and after the clock passes a stored stream end.
TEST_F(PageStateTest, KeptConnectionGivesWhatAFreshReadingGives) {
  for (int n = 0; n < 4; ++n) {
    measured_session(db, fmt::format("s{}", n), test::utc_plus("2024-05-01T20:00:00+00:00", n * 86400.0), 10.0 + n);
  }
  db.commit();
  const json first = kept_state();
  EXPECT_EQ(first, fresh_state());
  EXPECT_EQ(first["latest_stream_review"]["stream_id"], "s3") << first["latest_stream_review"].dump();
  EXPECT_EQ(kept_state(), first);

  {
    store::Db other = store.connect();
    measured_session(other, "s4", "2024-05-08T20:00:00+00:00", 40.0);
    // Ends an hour from now: not yet the latest finished stream.
    measured_session(other, "later", "2024-05-10T12:00:00+00:00", 50.0);
    other.commit();
  }
  const json after_commit = kept_state();
  EXPECT_EQ(after_commit, fresh_state());
  EXPECT_EQ(after_commit["latest_stream_review"]["stream_id"], "s4");

  clock.advance_seconds(2 * 3600);
  const json after_end = kept_state();
  EXPECT_EQ(after_end, fresh_state());
  EXPECT_EQ(after_end["latest_stream_review"]["stream_id"], "later");
}

}  // namespace
}  // namespace corvane::dashboard
