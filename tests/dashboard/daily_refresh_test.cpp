/*
 * Runs the daily refresh against a fresh store with its services replaced by lambdas, and checks
 * each place where the outcome lands: the returned JSON, the process-wide status, the last result
 * in settings and the missing_data rows. A refresh goes through the collection steps and settles
 * the proposals, noting the failures it can absorb on the way. The status is shared by the whole
 * process, so the fixture resets it before each of its tests. The later tests cover the rules
 * around a refresh: when one is due at start-up, how long to wait for the next, and when live
 * capture forbids it.
 */
#include "corvane/dashboard/daily_refresh.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

// Supplies a refresh with mixed results; a test replaces just the lambdas it cares about. Members
// are built in the order written, so the zone and the clock are in place before the store is
// created, and they outlive it.
class DailyRefreshTest : public ::testing::Test {
 protected:
  test::ScopedTimeZone tz{"UTC"};
  platform::TestClock clock{0};
  test::FreshStore store;
  DailyRefreshServices services;
  std::vector<std::string> generated_with;

  void SetUp() override {
    // The whole fixture hangs on this moment: it gives the proposal day 2026-12-21, and the ages
    // in StartUpRule are counted back from 09:00.
    clock.set_wall_utc("2026-12-21T09:00:00");
    // The status lives outside the fixture and would otherwise carry over from the test before.
    // RestoreTakesTheStoredFailures relies on this when it expects "idle".
    update_daily_refresh_status(true, json::object());
    // One stub covers the forms a collector's answer can take: -1 for no current data, an
    // exception, an object with its own status and counts, and a plain count. The status " Partial
    // " has spaces and a capital on purpose; it must still be understood as partial.
    services.collect = [](store::Db&, std::string_view step) -> json {
      if (step == "followers") return -1;
      if (step == "chatters") throw ValueError("boom");
      if (step == "rss") return json{{"status", " Partial "}, {"count", 3}, {"failure_count", 1}};
      return 5;
    };
    services.build_trend_topics = [](store::Db&) -> std::int64_t { return 4; };
    services.preferred_ai_status = [](store::Db&) { return json{{"available", false}, {"provider", "claude-cli"}}; };
    services.pending_recommendations = [](store::Db&, long long, const std::string&) { return json::array(); };
    // Each call is noted in generated_with, so a test can tell which providers were tried and in
    // what order. The two proposals returned carry nothing but an id, hence no sign of an AI
    // review, which decides the fallback test.
    services.generate_and_store_proposals = [this](store::Db&, std::string_view provider, const std::string& day,
                                                   bool replace) {
      EXPECT_EQ(day, "2026-12-21");
      EXPECT_TRUE(replace);
      generated_with.emplace_back(provider);
      return json::array({json{{"id", "p1"}}, json{{"id", "p2"}}});
    };
  }
  store::Db& db() { return store.db(); }
  // Reads back the row recorded under a name, with raw_json parsed so that key order and spacing
  // do not matter. No row gives a JSON null, which lets a test assert that nothing was recorded.
  json missing_item(const std::string& name) {
    const auto rows = db().query("SELECT attempted_source, failure_reason, raw_json FROM missing_data WHERE data_name = ?",
                                 {name});
    if (rows.empty()) return nullptr;
    return {{"source", rows[0]["attempted_source"].to_json()},
            {"reason", rows[0]["failure_reason"].to_json()},
            {"raw", store::json_loads(rows[0]["raw_json"].as_text())}};
  }
};

TEST_F(DailyRefreshTest, EveryStepRunsAndFailuresMakeItPartial) {
  const json result = refresh_daily_data(db(), services);
  EXPECT_EQ(result["status"], "partial");
  EXPECT_FALSE(result["collection"].contains("competitors"));  // none enabled
  EXPECT_EQ(result["collection"]["channel_info"], 5);
  // The -1 must not surface as a count: it becomes null, and the status entry says why.
  EXPECT_EQ(result["collection"]["followers"], nullptr);
  EXPECT_EQ(result["collection_status"]["followers"],
            (json{{"status", "unavailable"},
                  {"count", nullptr},
                  {"error", "Source reported that current data is unavailable; see missing_data and fetch_runs."}}));
  // An exception ends its own step only. Its message becomes the error, and the steps after it
  // still run, as the rss count below shows.
  EXPECT_EQ(result["collection_status"]["chatters"], (json{{"status", "error"}, {"count", nullptr}, {"error", "boom"}}));
  // From an object answer the count is taken out, here 3, so the collection map holds plain
  // numbers or null whichever form the collector used.
  EXPECT_EQ(result["collection"]["rss"], 3);
  EXPECT_EQ(result["collection_status"]["rss"]["error"], "Some source items were unavailable.");
  EXPECT_EQ(result["collection_status"]["rss"]["failure_count"], 1);
  EXPECT_EQ(result["trend_topics"], 4);
  // Having no AI tool is a normal state and not a failure: the error is null and
  // proposal_generation is absent from the failures compared below.
  EXPECT_EQ(result["proposal_generation"],
            (json{{"status", "rules_without_ai"}, {"provider", "rules"}, {"attempted_provider", "claude-cli"},
                  {"error", nullptr}}));
  EXPECT_EQ(result["new_proposals"], 2);
  EXPECT_EQ(generated_with, std::vector<std::string>{"rules"});
  // Failures keep the order in which the steps ran. That order matters for last_error further
  // down, which is the text of the final one, rss.
  std::vector<std::string> steps;
  for (const json& f : result["failures"]) steps.push_back(f["step"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"followers", "chatters", "rss"}));

  EXPECT_EQ(missing_item("daily_refresh_source:chatters"),
            (json{{"source", "twitch_chatters"},
                  {"reason", "boom"},
                  {"raw", {{"step", "chatters"}, {"error_type", "ValueError"}}}}));
  // A collector's own -1 raises nothing more here.
  EXPECT_EQ(missing_item("daily_refresh_source:followers"), nullptr);

  // What is stored equals what the caller got, so a later process can rebuild its status from the
  // setting.
  EXPECT_EQ(store::json_loads(*store::get_setting(db(), DAILY_REFRESH_LAST_RESULT)), result);
  const json status = daily_refresh_status();
  EXPECT_EQ(status["status"], "partial");
  EXPECT_EQ(status["current_stage"], nullptr);
  EXPECT_EQ(status["failed_steps"], json::array({"followers", "chatters", "rss"}));
  EXPECT_EQ(status["last_error"], "Some source items were unavailable.");
  EXPECT_EQ(status["proposal_generation_status"], "rules_without_ai");
}

TEST_F(DailyRefreshTest, AnAiToolWithoutReviewedProposalsFallsBackToRules) {
  // With every collector succeeding, the proposal step is the one thing left that can make the
  // result partial.
  services.collect = [](store::Db&, std::string_view) -> json { return 1; };
  services.preferred_ai_status = [](store::Db&) { return json{{"available", true}, {"provider", "claude-cli"}}; };
  const json result = refresh_daily_data(db(), services);
  EXPECT_EQ(result["status"], "partial");
  EXPECT_EQ(result["failures"], json::array({{{"step", "proposal_generation"},
                                              {"error", "claude-cli returned no actionable proposals after validation."}}}));
  EXPECT_EQ(result["proposal_generation"],
            (json{{"status", "fallback_to_rules"}, {"provider", "rules"}, {"attempted_provider", "claude-cli"},
                  {"error", "claude-cli returned no actionable proposals after validation."}}));
  // The AI tool answered with two proposals, but none counted as reviewed, so the rules were asked
  // next. new_proposals would not reveal the first attempt; this list does.
  EXPECT_EQ(generated_with, (std::vector<std::string>{"claude-cli", "rules"}));
  // No exception was thrown on this path, so error_type holds a name given by the refresh itself.
  EXPECT_EQ(missing_item("proposal_semantic_ai_review")["raw"],
            (json{{"provider", "claude-cli"}, {"error_type", "NoActionableProposals"}}));

  // Both failing: an error record and no proposals.
  services.generate_and_store_proposals = [](store::Db&, std::string_view, const std::string&, bool) -> json {
    throw Error("rules broke");
  };
  // Runs again on the same store with a generator that throws for either provider. The error
  // reported is that of the last attempt, the rules, while attempted_provider still names the AI
  // tool.
  const json failed = refresh_daily_data(db(), services);
  EXPECT_EQ(failed["proposal_generation"],
            (json{{"status", "error"}, {"provider", nullptr}, {"attempted_provider", "claude-cli"}, {"error", "rules broke"}}));
  EXPECT_EQ(failed["new_proposals"], 0);
  EXPECT_EQ(missing_item("daily_refresh_proposal_generation")["source"], "rules");
}

TEST_F(DailyRefreshTest, ATodaysAiReviewedProposalIsPreserved) {
  services.collect = [](store::Db&, std::string_view) -> json { return 1; };
  // The two fields together mark a proposal as reviewed by AI: a provider name and
  // semantic_review_source set to "ai_provider". One such proposal for the day is enough to leave
  // generation out.
  services.pending_recommendations = [](store::Db&, long long limit, const std::string&) {
    EXPECT_EQ(limit, 500);
    return json::array({{{"ai_provider", "codex-cli"}, {"response_json", {{"semantic_review_source", "ai_provider"}}}}});
  };
  // Throws so that even asking for the AI tool would show: the work must be skipped before the
  // tool is looked up.
  services.preferred_ai_status = [](store::Db&) -> json { throw Error("must not be asked"); };
  const json result = refresh_daily_data(db(), services);
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["proposal_generation"],
            (json{{"status", "preserved"}, {"provider", "existing_ai_proposal"}, {"attempted_provider", nullptr},
                  {"error", nullptr}}));
  EXPECT_EQ(result["preserved_ai_proposals"], 1);
  EXPECT_EQ(result["new_proposals"], 0);
  EXPECT_TRUE(generated_with.empty());
}

TEST_F(DailyRefreshTest, ASecondCallDuringARefreshIsBusyAndChangesNothing) {
  json busy;
  json status_seen;
  // The second call is made from inside a step of the first, which guarantees that a refresh is
  // under way without any timing or sleeping.
  services.collect = [&](store::Db&, std::string_view step) -> json {
    if (step == "rss") {
      status_seen = daily_refresh_status();
      // The explicit launch policy forces a real second thread; a deferred task would run on this
      // one. Since get() blocks the outer refresh, the inner call has to return at once: if it
      // waited for its turn, neither would ever finish.
      busy = std::async(std::launch::async, [&] { return refresh_daily_data(db(), services); }).get();
      EXPECT_EQ(daily_refresh_status(), status_seen);
    }
    return 1;
  };
  refresh_daily_data(db(), services);
  // A busy answer has the same sections as a full result, marked "not_run", so a caller can read
  // it without a special case. Its stage is that of the refresh already running.
  EXPECT_EQ(busy["status"], "busy");
  EXPECT_EQ(busy["current_stage"], "rss");
  EXPECT_EQ(busy["trend_status"]["status"], "not_run");
  EXPECT_EQ(busy["proposal_generation"]["status"], "not_run");
}

TEST_F(DailyRefreshTest, AnUnhandledFailureLeavesTheStoredResult) {
  store::set_setting(db(), DAILY_REFRESH_LAST_RESULT, R"({"status":"ok","completed_at":"x"})");
  // Unlike a failing collector or generator, an error from this query is not absorbed: it reaches
  // the caller, and the status turns to "error" first.
  services.pending_recommendations = [](store::Db&, long long, const std::string&) -> json {
    throw Error("database is locked");
  };
  EXPECT_THROW(refresh_daily_data(db(), services), Error);
  EXPECT_EQ(daily_refresh_status()["status"], "error");
  EXPECT_EQ(daily_refresh_status()["last_error"], "database is locked");
  // Compared as raw text, to show that the setting was not even rewritten. The last completed
  // result survives a refresh that broke off.
  EXPECT_EQ(*store::get_setting(db(), DAILY_REFRESH_LAST_RESULT), R"({"status":"ok","completed_at":"x"})");
}

// With the clock at 09:00, a good result of the same day holds for an hour: completed at 08:01 it
// is 59 minutes old and no refresh is due, at 07:59 it is 61 minutes old and one is. Being one
// minute old does not help the result dated the day before or the one with status "error". A time
// or a document that cannot be parsed counts as due, so damaged data leads to a refresh and not to
// an exception.
TEST_F(DailyRefreshTest, StartUpRule) {
  struct Case {
    const char* stored;
    bool due;
  };
  const std::vector<Case> cases = {
      {nullptr, true},
      {R"({"status":"ok","proposal_date":"2026-12-21","completed_at":"2026-12-21T08:01:00+00:00"})", false},
      {R"({"status":"ok","proposal_date":"2026-12-21","completed_at":"2026-12-21T07:59:00+00:00"})", true},
      {R"({"status":"partial","proposal_date":"2026-12-20","completed_at":"2026-12-21T08:59:00+00:00"})", true},
      {R"({"status":"error","proposal_date":"2026-12-21","completed_at":"2026-12-21T08:59:00+00:00"})", true},
      {R"({"status":"ok","proposal_date":"2026-12-21","completed_at":"soon"})", true},
      {"not json", true},
  };
  for (const auto& c : cases) {
    // The cases share one store. Deleting the row makes the "nothing stored" case independent of
    // its place in the list.
    if (c.stored == nullptr) {
      db().execute("DELETE FROM settings WHERE key = ?", {std::string(DAILY_REFRESH_LAST_RESULT)});
    } else {
      store::set_setting(db(), DAILY_REFRESH_LAST_RESULT, c.stored);
    }
    EXPECT_EQ(startup_daily_refresh_is_due(db()), c.due) << (c.stored ? c.stored : "nothing");
  }
}

TEST_F(DailyRefreshTest, RestoreTakesTheStoredFailures) {
  // With nothing stored, restoring reports false and leaves the status as it was.
  EXPECT_FALSE(restore_daily_refresh_status(db()));
  EXPECT_EQ(daily_refresh_status()["status"], "idle");
  // The stored document is awkward on purpose: rss fails twice, and collection_status is a string
  // where an object belongs. The repeated step is listed once, last_error is still taken from the
  // final failure, "c", and the bad value is replaced by an empty object.
  store::set_setting(db(), DAILY_REFRESH_LAST_RESULT,
                     store::json_dumps({{"status", "partial"},
                                        {"completed_at", "2026-12-21T08:00:00+00:00"},
                                        {"failures", json::array({{{"step", "rss"}, {"error", "a"}},
                                                                  {{"step", "rss"}, {"error", "b"}},
                                                                  {{"step", "proposal_generation"}, {"error", "c"}}})},
                                        {"proposal_generation", {{"status", "generated"}, {"provider", "claude-cli"}}},
                                        {"collection_status", "bad"}}));
  EXPECT_TRUE(restore_daily_refresh_status(db()));
  const json status = daily_refresh_status();
  EXPECT_EQ(status["status"], "partial");
  EXPECT_EQ(status["failed_steps"], json::array({"rss", "proposal_generation"}));
  EXPECT_EQ(status["last_error"], "c");
  EXPECT_EQ(status["proposal_provider"], "claude-cli");
  EXPECT_EQ(status["collection_status"], json::object());
}

// The wait is the interval or the time to local midnight plus 5 seconds, whichever is shorter, and
// then at least 60. At 22:00 midnight is 7200 seconds off, giving 7205 instead of 21600. At
// 23:59:30 the sum is 35, which the minimum raises to 60. The 5 seconds put the wake-up just
// inside the new day.
TEST(NextDailyRefreshWait, NeverPastMidnightNeverBelowAMinute) {
  auto naive = [](const char* text) { return *store::parse_iso(text); };
  EXPECT_EQ(next_daily_refresh_wait_seconds(21600, naive("2026-12-21T23:59:30")), 60);
  EXPECT_EQ(next_daily_refresh_wait_seconds(21600, naive("2026-12-21T22:00:00")), 7205);
  EXPECT_EQ(next_daily_refresh_wait_seconds(3600, naive("2026-12-21T10:00:00")), 3600);
  EXPECT_EQ(next_daily_refresh_wait_seconds(10, naive("2026-12-21T10:00:00")), 60);
  // Shows that midnight is the local one. In Tokyo 90 minutes remain, 5400 + 5 = 5405; counted to
  // midnight UTC, 37800 seconds away, the answer would have been the full 21600.
  test::ScopedTimeZone tokyo("Asia/Tokyo");
  // 13:30 UTC is 22:30 in Tokyo.
  EXPECT_EQ(next_daily_refresh_wait_seconds(21600, *store::parse_iso("2026-12-21T13:30:00+00:00")), 5405);
}

// The automatic rule is the stricter one: it wants a capture that is waiting and owned by this
// very process. The manual rule also accepts another owner or a stopped capture. Both refuse while
// a stream is being captured or while collection after a recent stream end is pending.
TEST(RefreshSafety, AutomaticAndManualPredicates) {
  test::FreshStore store;
  const long long me = static_cast<long long>(::getpid());
  struct Case {
    json status;
    bool pending, automatic, manual;
  };
  const std::vector<Case> cases = {
      {{{"status", "waiting"}, {"owner_pid", me}}, false, true, true},
      {{{"status", "waiting"}, {"owner_pid", me}}, true, false, false},
      {{{"status", "waiting"}, {"owner_pid", 4242}}, false, false, true},
      {{{"status", "capturing"}, {"owner_pid", me}}, false, false, false},
      {{{"status", "stopped"}}, false, false, true},
  };
  for (const auto& c : cases) {
    DailyRefreshServices services;
    services.live_capture_status = [&](store::Db&) { return c.status; };
    services.recent_stream_end_collection_pending = [&](store::Db&) { return c.pending; };
    EXPECT_EQ(automatic_daily_refresh_is_safe(store.db(), true, services), c.automatic) << c.status;
    // With the flag false the automatic rule gives way in each of these cases, even during a
    // capture.
    EXPECT_TRUE(automatic_daily_refresh_is_safe(store.db(), false, services));
    EXPECT_EQ(manual_daily_refresh_is_safe(store.db(), services), c.manual) << c.status;
  }
}

// Text that cannot be recognized is not an error: both row counts are 0, and the finish part says
// why it was skipped.
TEST(PastedDashboardText, TextOfNoKnownFormatStoresNothing) {
  test::FreshStore store;
  DailyRefreshServices services;
  services.active_experiments = [](store::Db&, long long) { return json::array(); };
  const json result = import_dashboard_text(store.db(), "just some words", "creator_dashboard_text", services);
  EXPECT_EQ(result, (json{{"stream_rows", 0},
                          {"notification_rows", 0},
                          {"finish", {{"status", "skipped"}, {"reason", "imported_summary_not_bound_to_active_experiment"}}}}));
}

// A step without a label is shown by its own key, so adding a step does not leave a blank on the
// page.
TEST(StageLabels, KnownStagesAndTheRest) {
  EXPECT_EQ(daily_refresh_stage_label("trend_topics"), "話題候補の構築");
  EXPECT_EQ(daily_refresh_stage_label("competitors"), "競合チャンネル");
  EXPECT_EQ(daily_refresh_stage_label("new_step"), "new_step");
  EXPECT_EQ(daily_refresh_steps().front(), "channel_info");
  EXPECT_EQ(daily_refresh_steps().back(), "competitors");
}

}  // namespace
}  // namespace corvane::dashboard
