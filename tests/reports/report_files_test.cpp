#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/platform/clock.h"
#include "corvane/platform/error.h"
#include "corvane/reports/audit_reports.h"
#include "corvane/reports/live_monitor_report.h"
#include "corvane/reports/report_writer.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "support/fresh_store.h"
#include "support/scoped_env.h"
#include "support/stream_rows.h"
#include "support/temp_dir.h"

namespace corvane::reports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using store::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReportWriter, ReportsFolderComesFromTheEnvironmentUnlessEmpty) {
  const struct {
    std::optional<std::string> value;
    const char* expected;
  } cases[] = {{std::nullopt, "reports/daily.md"}, {"", "reports/daily.md"}, {"/srv/out", "/srv/out/daily.md"}};
  for (const auto& c : cases) {
    test::ScopedEnv env("CORVANE_REPORTS_DIR", c.value);
    EXPECT_EQ(report_path("daily.md"), fs::path(c.expected));
  }
}

TEST(ReportWriter, ANameThatLeavesTheReportsFolderIsRefused) {
  for (const char* name : {"", ".", "..", "../escaped.md", "daily-2025/../../x.md", "/tmp/abs.md"}) {
    EXPECT_THROW(report_path(name), ValueError) << name;
  }
}

TEST(ReportWriter, WritesWholeFilesIntoNewFoldersAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "new" / "deeper" / "report.md";
  EXPECT_EQ(write_report("first\n", target), target);
  EXPECT_EQ(write_report("second 二\n", target), target);
  EXPECT_EQ(test::read_file(target), "second 二\n");
  EXPECT_THAT(folder_entries(target.parent_path()), ElementsAre("report.md"));

  // Replacing a folder fails: the error reaches the caller, nothing is left behind.
  const fs::path occupied = dir.path() / "occupied";
  fs::create_directories(occupied / "inside");
  EXPECT_ANY_THROW(write_report("text", occupied));
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
  EXPECT_THAT(folder_entries(dir.path()), ElementsAre("new", "occupied"));
}

json monitor_result(int samples) {
  json list = json::array();
  for (int i = 1; i <= samples; ++i) {
    std::string title = "Talk ";
    title += std::to_string(i);
    list.push_back({{"status", "sampled"}, {"viewer_count", i}, {"stream_id", "s1"}, {"title", title}, {"sampled", 1}});
  }
  return {{"capture_run_id", "capture_1"},
          {"sample_count", samples},
          {"offline_events", 1},
          {"stop_reason", nullptr},
          {"error", nullptr},
          {"stream_id", "s1"},
          {"samples", list},
          {"eventsub", {{"stop_reason", "callback"}, {"notifications", 4}, {"applied", 3}}},
          {"finish", nullptr}};
}

TEST(LiveMonitorReport, SummaryListsTheLastTenSamplesAndWhatToRunNext) {
  const std::string text = live_monitor_summary_report(monitor_result(25));
  EXPECT_TRUE(text.starts_with(
      "# Live Monitor Result\n\n- capture_run: capture_1\n- samples: 25\n- offline_events: 1\n- stop: callback\n"
      "- error: none\n- eventsub_notifications: 4\n- eventsub_applied: 3\n- database_busy_retries: 0\n"
      "- database_busy_disconnects: 0\n- skipped_busy_samples: 0\n- finish: none reason=none\n- proposal: none\n"
      "- stream: s1\n- outcome: none\n\n## Samples\n\n- sampled viewers=16 stream=s1 title=Talk 16\n"))
      << text;
  EXPECT_THAT(text, Not(HasSubstr("title=Talk 15\n")));
  EXPECT_TRUE(text.ends_with("- sampled viewers=25 stream=s1 title=Talk 25\n\n## Next Commands\n\n"
                             "- `corvane live preflight`\n- `corvane live monitor`\n- `corvane post-stream`\n"));

  json finished = monitor_result(0);
  finished["finish"] = {{"status", "already_applied"}, {"reason", "proposal_already_has_outcome"}};
  EXPECT_THAT(live_monitor_next_commands(finished),
              ElementsAre("corvane report outcome-audit", "corvane trend build", "corvane propose today --provider rules"));
  EXPECT_THAT(live_monitor_next_commands(monitor_result(0)), ElementsAre("corvane live preflight", "corvane auth status"));
  EXPECT_THAT(live_monitor_summary_report(monitor_result(0)), HasSubstr("## Samples\n\n- none\n\n"));
}

TEST(LiveMonitorReport, ResultFilesRecordTheirPathsInTheCallersResult) {
  test::TempDir dir;
  test::ScopedEnv env("CORVANE_REPORTS_DIR", (dir.path() / "out").string());
  json result = monitor_result(2);
  result["note"] = "配信";
  const auto paths = write_live_monitor_reports(result);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], (dir.path() / "out" / "live-monitor-latest.json").string());
  EXPECT_EQ(result["report_paths"], json(paths));
  const std::string written = test::read_file(paths[0]);
  EXPECT_FALSE(written.ends_with("\n"));
  EXPECT_THAT(written, HasSubstr("\"note\": \"配信\""));
  EXPECT_EQ(store::json_loads(written)["report_paths"], json(paths));
  EXPECT_TRUE(test::read_file(paths[1]).starts_with("# Live Monitor Result\n"));
}

TEST(TitleTerms, RunsOfLettersAndOfKanaOrIdeographs) {
  EXPECT_THAT(extract_title_terms("Apex練習 and ランク"), ElementsAre("apex", "練習", "ランク"));
  EXPECT_THAT(extract_title_terms("C++ a #1 x-ray 配信！の"), ElementsAre("c++", "#1", "x-ray", "配信"));
  test::FreshStore store;
  for (const auto& [id, title] : {std::pair{"v1", "Apex練習 and ランク"}, {"v2", "APEX練習"}}) {
    store.db().execute(
        "INSERT INTO twitch_videos (id, video_id, title, video_type, created_at, fetched_at, source_type, source_name)"
        " VALUES (?1, ?1, ?2, 'archive', '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z', 'api', 'twitch_videos')",
        {Value(id), Value(title)});
  }
  EXPECT_EQ(title_terms(json::array(), store.db()),
            json::parse(R"([{"term":"apex","count":2},{"term":"練習","count":2},{"term":"ランク","count":1}])"));
}

class AuditReportsTest : public ::testing::Test {
 protected:
  platform::TestClock clock{0};
  test::FreshStore store;
  store::Db& db = store.db();

  void SetUp() override { clock.set_wall_utc("2024-05-10T12:00:00"); }

  void video(const std::string& id, const std::optional<std::string>& title, const std::string& created,
             const std::optional<std::string>& type = "archive", const std::optional<std::string>& broadcaster = "own-1",
             std::optional<std::int64_t> duration = 3900) {
    db.execute(
        "INSERT INTO twitch_videos (id, video_id, broadcaster_id, title, video_type, created_at, duration_seconds,"
        " view_count, fetched_at, source_type, source_name) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, 40, ?5, 'api',"
        " 'twitch_videos')",
        {Value(id), Value(broadcaster), Value(title), Value(type), Value(created), Value(duration)});
  }
};

TEST_F(AuditReportsTest, NotificationAuditCountsBlockersAndRows) {
  EXPECT_EQ(notification_audit(db)["blockers"],
            json({"No go-live notification CSV rows are imported.",
                  "No notification open/click/engagement metric is available."}));
  db.execute(
      "INSERT INTO notifications (id, stream_id, notification_text, sent_at, stream_title, sent_count, open_count,"
      " open_rate, click_through_rate, followers_notifications_on, source_type, source_name, captured_at) VALUES"
      " ('n1', NULL, 'Live now', '2024-05-09T11:00:00Z', 'Night talk', 200, 50, 0.25, NULL, NULL, 'import', 'csv', 'c'),"
      " ('n2', NULL, 'Going live', '2024-05-08T11:00:00Z', NULL, NULL, NULL, NULL, NULL, NULL, 'import', 'csv', 'c')");
  const json audit = notification_audit(db);
  EXPECT_EQ(audit["counts"]["notifications"], 2);
  EXPECT_EQ(audit["counts"]["with_open_count"], 1);
  EXPECT_EQ(audit["counts"]["missing_open_and_ctr"], 1);
  EXPECT_TRUE(audit["blockers"].empty());
  const std::string text = notification_audit_report(db);
  EXPECT_THAT(text, HasSubstr("## Counts\n\n- notifications: 2\n- with_sent_count: 1\n"));
  EXPECT_THAT(text, HasSubstr("## Blockers\n\n- none\n\n## Recent Rows\n\n"
                              "- Night talk: sent=200, opened=50, open_rate=25.0% [unlinked]\n"
                              "- Going live: no metrics [unlinked]\n\n## Import Contract\n\n"));
  EXPECT_TRUE(text.ends_with("- Missing rates remain NULL; they are not treated as 0.\n"));
  EXPECT_TRUE(notification_audit_report(db, 12, true).ends_with("}\n"));
}

TEST_F(AuditReportsTest, VodAuditCountsRepeatedTitlesAndEmptySentences) {
  const std::string empty = vod_quality_report(db, 12, false);
  EXPECT_THAT(empty, HasSubstr("## Duration\n\nNo archive VOD durations are stored yet.\n\n"
                               "## Repeated Titles\n\nNo repeated archive titles found.\n\n"
                               "## Title Terms\n\nNo title terms available.\n\n"
                               "## Recent Archive Titles\n\nNo archive VOD titles stored yet.\n"));
  store::set_setting(db, "TWITCH_BROADCASTER_ID", " own-1 ");
  video("v1", "Night Talk", "2024-05-01T20:00:00Z");
  video("v2", "night talk", "2024-05-03T20:00:00Z", "archive", "other-9", 5000);
  video("v3", "Apex", "2024-05-02T20:00:00Z", "archive", std::nullopt, std::nullopt);
  video("v4", "Highlight", "2024-05-04T20:00:00Z", "highlight");
  const json audit = vod_quality_audit(db, false);
  EXPECT_EQ(audit["vod_total"], 4);
  EXPECT_EQ(audit["vod_archive_total"], 3);
  EXPECT_EQ(audit["vod_other_channel"], 1);
  EXPECT_EQ(audit["vod_unknown_channel"], 1);
  EXPECT_EQ(audit["vod_missing_duration"], 1);
  EXPECT_EQ(audit["vod_non_archive_not_session"], 1);
  EXPECT_EQ(audit["repeated_titles"], json::parse(R"([{"title":"night talk","count":2}])"));
  EXPECT_EQ(audit["duration"]["avg_seconds"], 4450.0);
  const std::string text = vod_quality_report(db, 12, false);
  EXPECT_THAT(text, HasSubstr("## Duration\n\n- min: 1h05m\n- avg: 1h14m\n- max: 1h23m\n\n"));
  EXPECT_THAT(text, HasSubstr("## Title Terms\n\n- night=2, talk=2, apex=1\n\n"));
  EXPECT_THAT(text, HasSubstr("## Recent Archive Titles\n\n- 2024-05-03T20:00:00Z: night talk (duration=1h23m,"
                              " vod_views=40)\n"));
  EXPECT_THAT(text, HasSubstr("- 2024-05-02T20:00:00Z: Apex (duration=unknown, vod_views=40)\n"));
}

TEST_F(AuditReportsTest, ImportGuideListsTwentyDetectedFilesAndCountsTheRest) {
  json items = json::array();
  for (int i = 0; i < 25; ++i) {
    std::string path = "data/imports/chat/chat-";
    path += std::to_string(i);
    path += ".json";
    items.push_back({{"kind", i < 3 ? "unknown" : "chat_file"}, {"path", path}, {"reason", i < 3 ? "odd" : ""}});
  }
  const std::string text = import_guide_report(db, items, 14);
  EXPECT_THAT(text, HasSubstr("## Detected Files\n\n- chat_file: 22\n- unknown: 3\n\n"
                              "- unknown: data/imports/chat/chat-0.json (odd)\n"));
  EXPECT_THAT(text, HasSubstr("- chat_file: data/imports/chat/chat-19.json\n- ... 5 more file(s)\n\n## Current Blockers"));
  EXPECT_THAT(text, HasSubstr("- corvane ingest auto --days 14 --apply\n"));
  EXPECT_THAT(text, HasSubstr("## Active Experiment Finish\n\n- no active accepted experiment is waiting for outcome\n"));
  EXPECT_THAT(text, HasSubstr("- readiness: not_ready\n- usable_v1: false\n- usability_level: blocked\n"));
  EXPECT_THAT(text, HasSubstr("- unlinked Twitch chat: total=0 safely_linkable=0 no_matching_session=0 ambiguous=0"
                              " invalid_time=0\n"));
  EXPECT_THAT(import_guide_report(db), HasSubstr("## Detected Files\n\n- none found in default import folders or"
                                                 " Downloads\n"));
}

TEST_F(AuditReportsTest, LearningReportListsOnlyNotesThatMayTeach) {
  EXPECT_EQ(learning_report(db), "# Corvane Learning Notes\n\nNo learning notes yet.\n");
  const std::string start = "2024-05-08T20:00:00+00:00";
  for (const auto& [stream, recorded] : {std::pair{"s1", "2024-05-08T23:00:00+00:00"},
                                         std::pair{"s2", "2024-05-08T20:30:00+00:00"}}) {
    test::StreamRow row = test::ended_stream(stream, start, 3600);
    row.source_name = "twitch_live_monitor";
    test::insert_stream(db, row);
    db.execute(
        "INSERT INTO stream_sessions (id, stream_id, started_at, source_type, source_name, updated_at)"
        " VALUES (?1, ?1, ?2, 'derived', 'x', ?2)",
        {Value(stream), Value(start)});
    const std::string proposal = std::string("p_") + stream;
    db.execute(
        "INSERT INTO proposals (id, proposal_date, target_stream_id, experiment_bound_at, experiment_binding_source,"
        " kind, title, status, ai_provider, source_type, source_name, created_at) VALUES (?1, '2024-05-08', ?2,"
        " '2024-05-08T20:05:00+00:00', 'live_monitor', 'experiment', 'Try', 'accepted', 'rules', 'auto', 'rules',"
        " '2024-05-08T10:00:00+00:00')",
        {Value(proposal), Value(stream)});
    db.execute(
        "INSERT INTO decisions (id, proposal_id, status, decided_at, source_type)"
        " VALUES (?1, ?1, 'accepted', '2024-05-08T19:00:00+00:00', 'experiment_cli')",
        {Value(proposal)});
    const std::string outcome = std::string("o_") + stream;
    db.execute(
        "INSERT INTO outcomes (id, proposal_id, stream_id, effect, execution_status, effectiveness_score, recorded_at,"
        " source_type, calc_json) VALUES (?1, ?2, ?3, 'positive', 'fully_applied', 0.2, ?4, 'auto',"
        " '{\"evaluation\":{\"sample_count\":4}}')",
        {Value(outcome), Value(proposal), Value(stream), Value(recorded)});
    db.execute(
        "INSERT INTO learning_notes (id, note_date, scope, note, source_outcome_id, weight, created_at)"
        " VALUES (?1, '2024-05-08', 'outcome', ?2, ?3, 1.0, '2024-05-09T00:00:00+00:00')",
        {Value("note_" + outcome), Value("Note of " + outcome), Value(outcome)});
  }
  EXPECT_EQ(learning_report(db), "# Corvane Learning Notes\n\n- [outcome] weight=1.0: Note of o_s1\n");
}

}  // namespace
}  // namespace corvane::reports
