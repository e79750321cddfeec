#include "corvane/dashboard/view_queries.h"

#include <gtest/gtest.h>

#include "support/fresh_store.h"
#include "support/stream_rows.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

class ViewQueries : public ::testing::Test {
 protected:
  test::FreshStore store;
  void stream(const std::string& id, const std::string& title, const std::string& category) {
    test::StreamRow row;
    row.id = id;
    row.title = title;
    row.category = category;
    test::insert_stream(store.db(), row);
  }
  void proposal(const std::string& id, const std::string& status, const std::optional<std::string>& target) {
    store.db().execute(
        "INSERT INTO proposals (id, proposal_date, target_stream_id, kind, title, status, ai_provider, source_type,"
        " source_name, created_at) VALUES (?, '2026-01-01', ?, 'topic', ?, ?, 'rules', 'auto', 'rules', 'x')",
        {id, target ? store::Value(*target) : store::Value(), "title " + id, status});
  }
  void outcome(const std::string& id, const std::string& proposal_id, const std::string& stream_id,
               const std::string& recorded_at, const std::string& calc) {
    store.db().execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type, calc_json)"
        " VALUES (?, ?, ?, 'positive', ?, 'auto', ?)",
        {id, proposal_id, stream_id, recorded_at, calc});
  }
};

TEST_F(ViewQueries, OutcomesOnlyOfAdoptedProposalsMeasuredOnTheirTargetStream) {
  stream("s1", "Target stream", "Games");
  stream("s2", "Other stream", "Games");
  proposal("accepted", "accepted", "s1");
  proposal("partial", "partially_accepted", "s1");
  proposal("pending", "pending", "s1");
  proposal("unbound", "accepted", std::nullopt);
  proposal("accepted-2", "accepted", "s1");
  outcome("o-old", "accepted", "s1", "2026-01-02T10:00:00+00:00", R"({"evaluation": {"metric": "avg_viewers"}})");
  outcome("o-new", "partial", "s1", "2026-01-03T10:00:00+00:00", "not json");
  outcome("o-pending", "pending", "s1", "2026-01-04T10:00:00+00:00", "{}");
  outcome("o-elsewhere", "accepted", "s2", "2026-01-04T10:00:00+00:00", "{}");
  outcome("o-unbound", "unbound", "s1", "2026-01-04T10:00:00+00:00", "{}");
  outcome("o-list", "accepted-2", "s1", "2026-01-01T10:00:00+00:00", R"({"evaluation": ["avg_viewers"]})");

  const json rows = recent_outcomes(store.db());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], "o-new");
  EXPECT_EQ(rows[0]["evaluation_metric"], nullptr);  // calc_json that does not decode
  EXPECT_EQ(rows[0]["proposal_title"], "title partial");
  EXPECT_EQ(rows[0]["stream_title"], "Target stream");
  EXPECT_EQ(rows[1]["id"], "o-old");
  EXPECT_EQ(rows[1]["evaluation_metric"], "avg_viewers");
  EXPECT_EQ(rows[2]["evaluation_metric"], nullptr);  // evaluation that is not a map
  EXPECT_EQ(recent_outcomes(store.db(), 1).size(), 1u);
}

TEST_F(ViewQueries, SessionsNewestFirstWithTheirLaterContextChanges) {
  stream("s1", "Renamed later", "Games");
  stream("s2", "Same title", "Art");
  stream("s3", "Undated", "Art");
  store.db().execute(
      "INSERT INTO stream_sessions (id, stream_id, session_date, title, category, started_at, source_type, source_name,"
      " updated_at) VALUES"
      " ('a', 's1', '2026-01-01', 'Opening title', 'Games', '2026-01-01T20:00:00+00:00', 'auto', 'x', 'x'),"
      " ('b', 's2', '2026-01-03', 'Same title', 'Games', NULL, 'auto', 'x', 'x'),"
      " ('c', 's3', '2026-01-02', 'Undated', 'Art', '2026-01-02T20:00:00+00:00', 'auto', 'x', 'x')");
  const json rows = recent_sessions(store.db());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["stream_id"], "s2");  // dated by its session date alone
  EXPECT_EQ(rows[1]["stream_id"], "s3");
  EXPECT_EQ(rows[2]["stream_id"], "s1");
  EXPECT_EQ(rows[2]["title_changed_after_opening"], true);
  EXPECT_EQ(rows[2]["latest_title"], "Renamed later");
  EXPECT_EQ(rows[2]["category_changed_after_opening"], false);
  EXPECT_EQ(rows[0]["title_changed_after_opening"], false);
  EXPECT_EQ(rows[0]["category_changed_after_opening"], true);
}

}  // namespace
}  // namespace corvane::dashboard
