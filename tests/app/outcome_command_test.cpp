// `decide` and the `outcome` commands, run as a user runs them.
#include <gtest/gtest.h>

#include "corvane/app/cli_outcome.h"
#include "command_fixture.h"

namespace corvane::app {
namespace {

class OutcomeCommandTest : public test::CommandTest {
 protected:
  void SetUp() override {
    settings({});
    store::Db db = store::connect(db_path);
    db.execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, status, ai_provider, source_type, source_name,"
        " created_at) VALUES ('prop_1', '2026-12-21', 'format', 'Try a quiz', 'pending', 'rules', 'auto', 'rules',"
        " '2026-12-21T09:00:00+00:00')");
    // An outcome whose proposal has gone, as an older store can hold one.
    db.commit();
    db.execute("PRAGMA foreign_keys = OFF");
    db.execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, recorded_at, source_type)"
        " VALUES ('out_1', 'prop_gone', NULL, 'unknown', '2026-12-20T09:00:00+00:00', 'auto')");
    db.commit();
  }
};

TEST(SignedScore, FourDecimalsWithSign) {
  EXPECT_EQ(signed_score(0.125), "+0.1250");
  EXPECT_EQ(signed_score(-0.03), "-0.0300");
  EXPECT_EQ(signed_score(0), "+0.0000");
  EXPECT_EQ(signed_score(nullptr), "missing");
}

TEST_F(OutcomeCommandTest, DecideRecordsAndRefusesUnknownStatuses) {
  const auto decided = corvane({"decide", "prop_1", "--status", "accepted", "--reason-code", "fit", "--note", "ok"});
  ASSERT_EQ(decided.exit_code, 0) << decided.err;
  EXPECT_EQ(decided.out.rfind("decision recorded: ", 0), 0u);
  EXPECT_EQ(read_db().query_value("SELECT status FROM proposals WHERE id = 'prop_1'").as_text(), "accepted");

  EXPECT_EQ(corvane({"decide", "prop_1", "--status", "maybe"}).exit_code, 2);
  const auto missing = corvane({"decide", "prop_nope", "--status", "rejected"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "error: Proposal not found: prop_nope\n");
}

TEST_F(OutcomeCommandTest, UpkeepCommandsPrintTheirRows) {
  const auto relink = corvane({"outcome", "relink-dry-run"});
  ASSERT_EQ(relink.exit_code, 0) << relink.err;
  EXPECT_EQ(relink.out,
            "skipped outcome=out_1 proposal=prop_gone candidate=none confidence=n/a reason=missing proposal\n"
            "outcome relink dry-run rows: 1\n");

  const auto refresh = corvane({"outcome", "refresh-insufficient", "--limit", "0", "--json"});
  ASSERT_EQ(refresh.exit_code, 0) << refresh.err;
  EXPECT_EQ(refresh.out, "{\n  \"count\": 0,\n  \"outcomes\": []\n}\n");
  EXPECT_EQ(corvane({"outcome", "refresh-insufficient"}).out, "insufficient outcomes refreshed: 0\n");

  const auto backfill = corvane({"outcome", "backfill-streams"});
  ASSERT_EQ(backfill.exit_code, 0) << backfill.err;
  EXPECT_EQ(backfill.out, "outcomes backfilled: 0\n");

  const auto confirm = corvane({"outcome", "confirm-execution", "out_nope", "--status", "fully_applied"});
  EXPECT_EQ(confirm.exit_code, 1);
  EXPECT_EQ(confirm.err, "error: Outcome not found: out_nope\n");
}

}  // namespace
}  // namespace corvane::app
