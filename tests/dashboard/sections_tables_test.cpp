/*
 * Half of these tests render dashboard tables from JSON rows written by hand; the others run the
 * source status query against a fresh store or pick a talk flow out of a proposal. The query tests
 * insert fetch runs and data sources first, then read back one row by source name. Their results
 * depend on a test clock, because a run still marked as running is judged by its age. Fields such
 * as availability, error and stored_items appear both in the query's rows and in the rows given to
 * render_source_health, so a change to one side needs a look at the other.
 */
#include "corvane/dashboard/sections_tables.h"

#include <gtest/gtest.h>

#include "page_text.h"

#include "corvane/dashboard/view_queries.h"
#include "corvane/platform/clock.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

bool has(const std::string& html, const std::string& part) { return test::reads(html, part); }

TEST(SessionTable, FiguresAlwaysCarryTheirCoverage) {
  // The first stream has no settled average, so its sampled mean 12.5 is printed as 12.50 behind
  // 未確定 and with the partial note. The second has an average of 30 with full coverage and shows it
  // without that warning.
  const json sessions = json::array({
      {{"started_at", "2026-12-20T10:00:00+00:00"},
       {"title", "雑談"},
       {"avg_viewers", nullptr},
       {"sampled_viewer_mean", 12.5},
       {"viewer_coverage_status", "partial"},
       {"observed_first_15min_chat_count", 0}},
      {{"started_at", "2026-12-19T10:00:00+00:00"},
       {"title", "A"},
       {"latest_title", "B"},
       {"title_changed_after_opening", true},
       {"avg_viewers", 30},
       {"viewer_coverage_status", "full"},
       {"observed_first_15min_chat_count", 7},
       {"first_15min_coverage_status", "observed_only"}},
  });
  const std::string html = render_recent_sessions(sessions);
  EXPECT_TRUE(has(html, ">未確定 / 観測平均 12.50 （一部観測）<"));
  EXPECT_TRUE(has(html, ">範囲不明<"));  // opening observed as 0: coverage alone
  // A count of 7 that was merely observed is offered as a reference value, not as the settled
  // figure.
  EXPECT_TRUE(has(html, ">未確定 / 参考観測 7（網羅性未確認）<"));
  EXPECT_TRUE(has(html, ">開始: A / 最新: B<"));
  EXPECT_TRUE(has(html, ">30（全体観測）<"));
}

TEST(CoverageTable, FollowersGapsAndSegments) {
  // One number fills both sample counts, so passing 0 describes a segment without viewer samples
  // although a mean of 10 and a peak of 12 are still present.
  auto segment = [](const char* first, const char* last, int samples) {
    return json{{"first_observed_at", first}, {"last_observed_at", last}, {"title", "t"}, {"category", "c"},
                {"sample_count", samples}, {"viewer_sample_count", samples}, {"sampled_viewer_mean", 10.0},
                {"sampled_peak_viewers", 12}};
  };
  // The records differ in follower data, gap length and number of segments. The live one has no
  // follower change yet, while the ended one has a change of 0, which must print as +0 and not as
  // missing. Its gap of 400 s exceeds the allowed 300 s and prints as 6分40秒.
  const json records = json::array({
      {{"status", "live"}, {"title", "live one"}},
      {{"status", "complete"},
       {"title", "ended"},
       {"follower_delta", 0},
       {"viewer", {{"status", "full"}, {"avg", 20.0}, {"peak", 30}}},
       {"capture_diagnostics", {{"viewer_max_gap_seconds", 400}, {"allowed_gap_seconds", 300}}},
       {"context_changed", true},
       {"category", "Just Chatting"},
       {"latest_title", "new"},
       {"latest_category", "Games"},
       {"context_segments", json::array({segment("2026-12-20T10:00:00+00:00", "2026-12-20T10:30:00+00:00", 30)})}},
      {{"status", "partial"},
       {"title", "third"},
       {"viewer", {{"status", "partial"}, {"avg", 5.0}, {"peak", 9}}},
       {"capture_diagnostics", {{"viewer_max_gap_seconds", 300}, {"allowed_gap_seconds", 300}}},
       {"context_changed", true},
       {"missing_fields", json::array({"viewer_metrics", "odd_field"})},
       {"reason_codes", json::array({"viewer_sampling_gap", "new_code"})},
       {"context_segments", json::array({segment("2026-12-20T10:00:00+00:00", "2026-12-20T10:00:00+00:00", 1),
                                         segment("2026-12-20T11:00:00+00:00", "2026-12-20T11:30:00+00:00", 0),
                                         segment("2026-12-20T12:00:00+00:00", "2026-12-20T12:10:00+00:00", 3)})}},
  });
  // The history lines print times in the local zone, so the zone has to be fixed before rendering
  // or the expected hours would vary with the machine.
  test::ScopedTimeZone tz("UTC");
  const std::string html = render_stream_collection_coverage(records);
  EXPECT_TRUE(has(html, "class=\"band stream-coverage-section\""));
  EXPECT_TRUE(has(html, ">終了後に確定<"));  // live, no delta
  EXPECT_TRUE(has(html, ">+0<"));
  EXPECT_TRUE(has(html, "平均 20・最大 30 / 最大欠損 6分40秒"));
  EXPECT_TRUE(has(html, "観測平均 5・最大 9<"));  // a gap equal to the allowed one adds nothing
  // With a single segment the change is told as first and latest title; the record with three
  // segments gives their number instead.
  EXPECT_TRUE(has(html, ">開始: ended（Just Chatting） / 最新: new（Games）<"));
  EXPECT_TRUE(has(html, "観測内容 3区間"));
  // Known field names are translated and an unknown one such as odd_field passes through
  // unchanged, so a new name still reaches the page. The reason codes below follow the same rule.
  EXPECT_TRUE(has(html, ">未観測: 平均/最大視聴者、odd_field<"));
  EXPECT_TRUE(has(html, ">視聴者サンプルの途中に許容範囲を超える欠損あり / new_code<"));
  // Only the three-segment record gets a history block, of three lines.
  EXPECT_EQ(html.find("<details class=\"context-history\">"), html.rfind("<details class=\"context-history\">"));
  // This segment starts and ends at the same moment, so one time is printed and not a range.
  EXPECT_TRUE(has(html, "<li>2026-12-20 10:00 c「t」・平均10・最大12・1回観測</li>"));
  // With no viewer samples the mean and peak are withheld, even though the segment carries numbers
  // for both.
  EXPECT_TRUE(has(html, "<li>2026-12-20 11:00〜2026-12-20 11:30 c「t」・視聴者未観測・0回観測</li>"));
  EXPECT_TRUE(has(html, "時刻はライブ監視で最初・最後に確認できた観測点です。"));
}

TEST(SourceHealthTable, InterruptedRunsAndCards) {
  // The error is the same constant that the status query puts on stale runs, so this input has the
  // shape the query really produces.
  const json sources = json::array({{{"source_name", "rss:news"},
                                     {"availability", "interrupted"},
                                     {"error", std::string(INTERRUPTED_FETCH_ERROR)},
                                     {"stored_items", 3},
                                     {"storage_kind", "external_item"}}});
  const std::string html = render_source_health(sources);
  EXPECT_TRUE(has(html, "class=\"band source-health-section\""));
  EXPECT_TRUE(has(html, ">取得中断の可能性<"));
  EXPECT_TRUE(has(html, "source-health-status source-health-status-interrupted"));
  EXPECT_TRUE(has(html, ">3（候補素材）<"));
  // The same rows are also laid out as cards for narrow screens, so a new column may have to be
  // added in both places.
  EXPECT_TRUE(has(html, "<div class=\"source-health-mobile\">"));
}

TEST(OutcomeTable, ConfirmationButtonsUntilConfirmed) {
  // An unknown execution status leaves the question open, so the row carries a form with the
  // outcome's id. Once any answer is stored, as with o2, the label replaces the buttons.
  const std::string open = render_outcomes(json::array({{{"id", "o1"}, {"execution_status", "unknown"}}}));
  EXPECT_TRUE(has(open, "action=\"/actions/confirm-outcome-execution\""));
  EXPECT_TRUE(has(open, "name=\"outcome_id\" value=\"o1\""));
  EXPECT_TRUE(has(open, "value=\"not_applied\">未実施</button>"));
  EXPECT_TRUE(has(open, ">提案なし（基準との比較のみ）<"));
  const std::string done = render_outcomes(json::array({{{"id", "o2"}, {"execution_status", "partially_applied"}}}));
  EXPECT_TRUE(has(done, "<span class=\"badge neutral\">一部実施</span>"));
  EXPECT_FALSE(has(done, "<button"));
  EXPECT_TRUE(has(render_outcomes(json::array()), "<p class=\"empty\">データなし</p>"));
}

TEST(MissingTable, AiReviewReasonsInJapanese) {
  // Both reasons contain "not logged in", but the second belongs to another data name and has no
  // provider prefix. It must not receive the advice about Claude, so that phrase alone cannot
  // decide the text.
  const std::string html = render_missing(json::array(
      {{{"priority", "medium"}, {"data_name", "proposal_semantic_ai_review"}, {"failure_reason", "claude: not logged in"}},
       {{"priority", "high"}, {"data_name", "x"}, {"failure_reason", "not logged in"}}}));
  EXPECT_TRUE(has(html, "Claudeの認証を確認し、再ログイン後に接続を再確認してください。"));
  // Any other reason: a Japanese lead, the text itself after it.
  EXPECT_TRUE(has(html, "詳細を確認してください。 not logged in<"));
  EXPECT_TRUE(has(render_missing(json::array()), "現在、登録された未解決の欠損はありません。"));

  // Fixed producer texts in Japanese, under Japanese headings, the priority as a label.
  const std::string fixed = render_missing(json::array({{{"priority", "high"},
                                                         {"data_name", "twitch_api_credentials"},
                                                         {"failure_reason", "Missing Twitch credentials"},
                                                         {"possible_workaround", "Run auth/config setup or set environment variables."}}}));
  EXPECT_TRUE(has(fixed, ">Twitchの認証情報がありません<"));
  EXPECT_TRUE(has(fixed, "環境変数を設定する。"));
  EXPECT_TRUE(has(fixed, "<th>優先度</th><th>データ</th><th>取得元</th><th>理由</th><th>対処</th>"));
  EXPECT_TRUE(has(fixed, ">高<"));
  const std::string health = render_source_health(
      json::array({{{"source_name", "twitch_helix"}, {"availability", "error"}, {"error", "Missing Twitch credentials"}}}));
  // The raw English text must not appear anywhere in the page, cards included; on failure the
  // whole page is printed.
  EXPECT_EQ(health.find("Missing Twitch credentials"), std::string::npos) << health;
}

class SourceHealthQuery : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  test::FreshStore store;
  // Run ages are counted back from this moment, so a start at 11:45:01 is 899 seconds old and one
  // at 11:45:00 is 900.
  void SetUp() override { clock.set_wall_utc("2026-12-21T12:00:00"); }
  // Each run is stored with a fetched_count of 4, and an empty error becomes NULL instead of an
  // empty string.
  void run(const std::string& id, const std::string& source, const std::string& status, const std::string& started,
           const std::string& error = "") {
    store.db().execute(
        "INSERT INTO fetch_runs (id, source_name, started_at, status, fetched_count, error) VALUES (?, ?, ?, ?, 4, ?)",
        {id, source, started, status, error.empty() ? store::Value() : store::Value(error)});
  }
  // Runs the query with its default limit and returns a copy of the matching row. A source that is
  // not listed gives JSON null, which the test uses to show that a name was left out.
  json row_of(const std::string& source) {
    for (const json& row : source_collection_status(store.db())) {
      if (row["source_name"] == source) return row;
    }
    return nullptr;
  }
};

TEST_F(SourceHealthQuery, AvailabilityOfEachKindOfSource) {
  // These two starts sit on either side of the limit: at 899 s the run still counts as running, at
  // 900 s it counts as interrupted.
  run("r1", "twitch_streams", "running", "2026-12-21T11:45:01+00:00");  // 899 s
  run("r2", "twitch_top_games", "running", "2026-12-21T11:45:00+00:00");  // 900 s
  // A start time that cannot be parsed gives no age, and the run is then reported as interrupted
  // instead of running forever.
  run("r3", "twitch_clips", "running", "whenever");
  // An error of 300 characters is longer than the 240 that the row keeps.
  run("r4", "x_trends", "error", "2026-12-21T10:00:00+00:00", std::string(300, 'e'));
  run("r5", "other_source", "ok", "2026-12-21T10:00:00+00:00");
  // This feed is registered but has never been fetched, so it can be listed only through
  // data_sources.
  store.db().execute(
      "INSERT INTO data_sources (id, name, source_type, url, enabled, created_at)"
      " VALUES ('d1', 'rss:quiet', 'rss', 'https://example.com/feed', 1, 'x')");
  const json running = row_of("twitch_streams");
  EXPECT_EQ(running["availability"], "running");
  // The stored count is 4, but a run that has not finished reports null, so a provisional number
  // is not shown as a result.
  EXPECT_EQ(running["fetched_count"], nullptr);
  EXPECT_EQ(row_of("twitch_top_games")["availability"], "interrupted");
  EXPECT_EQ(row_of("twitch_top_games")["error"], std::string(INTERRUPTED_FETCH_ERROR));
  EXPECT_EQ(row_of("twitch_clips")["availability"], "interrupted");
  const json failed = row_of("x_trends");
  EXPECT_EQ(failed["availability"], "error");
  EXPECT_EQ(failed["stored_items"], 0);
  EXPECT_EQ(failed["error"].get<std::string>().size(), 240u);
  const json quiet = row_of("rss:quiet");
  EXPECT_EQ(quiet["availability"], "not_observed");
  // Null means that nothing was ever observed, in contrast to the 0 of the failed source above,
  // which was tried and has nothing stored.
  EXPECT_EQ(quiet["stored_items"], nullptr);
  EXPECT_EQ(row_of("other_source"), nullptr);  // not a listed kind of name
  // Failing runs first.
  EXPECT_NE(source_collection_status(store.db())[0]["availability"], "not_observed");
  // A limit of 0 is raised to 1 instead of returning an empty list.
  EXPECT_EQ(source_collection_status(store.db(), 0).size(), 1u);
}

TEST_F(SourceHealthQuery, LimitIsAtMostAHundred) {
  // Five more feeds than the cap, with distinct ids and names so that they stay separate sources.
  // Asking for 500 then shows the cap and not a shortage of rows.
  for (int i = 0; i < 105; ++i) {
    std::string id = "d";
    id += std::to_string(i);
    std::string name = "rss:";
    name += std::to_string(i);
    store.db().execute(
        "INSERT INTO data_sources (id, name, source_type, url, enabled, created_at) VALUES (?, ?, 'rss', 'u', 1, 'x')",
        {id, name});
  }
  EXPECT_EQ(source_collection_status(store.db(), 500).size(), 100u);
}

TEST(TalkFlow, OwnListThenExperimentThenResponse) {
  // A list of the proposal's own wins even when it is empty; only a missing one lets the
  // experiment be consulted.
  EXPECT_EQ(proposal_talk_flow({{"talk_flow", json::array()}, {"experiment_json", R"({"talk_flow":[{"a":1}]})"}}),
            json::array());
  // The experiment arrives as JSON text and has to be parsed. The entry 3 is dropped because it is
  // not an object.
  EXPECT_EQ(proposal_talk_flow({{"experiment_json", R"({"talk_flow":[{"a":1}, 3]})"}}), json::array({{{"a", 1}}}));
  // Text that does not parse is skipped without an error and the search moves on to the response,
  // which here is already an object and not text.
  EXPECT_EQ(proposal_talk_flow({{"experiment_json", "broken"}, {"response_json", {{"talk_flow", {{{"b", 2}}}}}}}),
            json::array({{{"b", 2}}}));
  EXPECT_EQ(proposal_talk_flow(json::object()), json::array());
}

}  // namespace
}  // namespace corvane::dashboard
