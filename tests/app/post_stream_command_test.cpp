// `post-stream` and `experiment complete`, run in process with a small readiness
// summary and report texts of their own and a scripted clipboard.
#include <gtest/gtest.h>

#include "corvane/platform/clipboard.h"
#include "support/fake_tool.h"
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "corvane/app/cli_post_stream.h"
#include "corvane/app/cli_parser.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/outcomes.h"
#include "support/scoped_env.h"
#include "support/stream_rows.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using store::Value;

constexpr const char* kSummaryText =
    "1月5日 20:00\nNight talk\nカテゴリー\nJust Chatting\n配信時間\n1時間56分40秒\n平均視聴者数\n14\n"
    "最大視聴者数\n33\nチャット数\n420\n";

json fake_readiness(store::Db& db) {
  return {{"status", "partial"},
          {"usable_v1", false},
          {"usability_level", "low_confidence"},
          {"warnings", {"few sessions"}},
          {"counts",
           {{"stream_metrics_creator_dashboard",
             db.query_value("SELECT COUNT(*) FROM stream_metrics WHERE source_name LIKE 'creator_dashboard_%'").as_int()},
            {"outcomes", db.query_value("SELECT COUNT(*) FROM outcomes").as_int()}}},
          {"next_commands", {"corvane ingest clipboard"}}};
}

struct CommandRun {
  int exit_code = -1;
  std::string out;
};

class PostStreamTest : public ::testing::Test {
 protected:
  PostStreamTest() : parser_("corvane", "Corvane CLI") {
    parser_.root().arg("--db");
    fs::create_directories(dir_.path() / "home");
    PostStreamServices services;
    services.readiness = fake_readiness;
    services.clipboard = [this] {
      if (real_clipboard_) return platform::read_clipboard_text();
      if (no_clipboard_) throw platform::ClipboardUnavailable(platform::CLIPBOARD_NO_DISPLAY);
      return clipboard_;
    };
    services.daily_report = [](store::Db&, const std::string& day) { return "# Daily " + day + "\n"; };
    services.confidence_json = [](store::Db&) { return std::string("{}"); };
    services.outcome_audit_json = [](store::Db&) { return std::string("{\"outcomes\": []}"); };
    services.report_path = [this](std::string_view name) { return dir_.path() / "reports" / std::string(name); };
    services.write_report = [](std::string_view text, const fs::path& path) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << text;
      return path;
    };
    register_post_stream_commands(parser_, std::move(services));
    store::Db db = store::connect(db_path_);
    store::init_db(db);
  }

  CommandRun run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", db_path_.string()});
    std::ostringstream out, err;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    CommandRun result;
    ParseResult parsed = parser_.parse(args, out, err);
    try {
      result.exit_code = parsed.exit_code ? *parsed.exit_code : parsed.command->handler_fn()(parsed.values);
    } catch (...) {
      std::cout.rdbuf(saved);
      throw;
    }
    std::cout.rdbuf(saved);
    result.out = out.str();
    return result;
  }

  // An own stream that ended an hour ago with one metric, and an accepted proposal bound to it.
  std::string bound_experiment() {
    store::Db db = store::connect(db_path_);
    const std::string now = store::now_iso();
    const std::string stream = strategy::create_stream(db, "Quiz night", std::string("Just Chatting"),
                                                       test::utc_plus(now, -3 * 3600), test::utc_plus(now, -3600));
    strategy::add_stream_metric(db, stream, 40, 12, 5, test::utc_plus(now, -5400));
    accepted_proposal(db, stream);
    return stream;
  }

  void accepted_proposal(store::Db& db, const std::optional<std::string>& target) {
    db.execute(
        "INSERT INTO proposals (id, proposal_date, kind, title, status, ai_provider, source_type, source_name,"
        " created_at) VALUES ('p1', ?1, 'format', 'Try a quiz', 'pending', 'rules', 'auto', 'rules', ?2)",
        {Value(store::today_key()), Value(store::now_iso())});
    db.commit();
    strategy::record_decision(db, "p1", "accepted");
    if (target) {
      db.execute("UPDATE proposals SET target_stream_id = ?1 WHERE id = 'p1'", {Value(*target)});
      db.commit();
    }
  }

  // Completes a bound experiment with the clipboard asked for: the finish applies,
  // nothing failed, and the clipboard step is skipped for `reason`.
  void expect_clipboard_skipped(std::string_view reason) {
    bound_experiment();
    const auto applied =
        run({"experiment", "complete", "--apply", "--ingest-clipboard", "--skip-fetch", "--skip-link-chat", "--json"});
    EXPECT_EQ(applied.exit_code, 0) << applied.out;
    const json result = json::parse(applied.out);
    EXPECT_EQ(result["status"], "applied");
    EXPECT_EQ(result["has_errors"], false);
    EXPECT_EQ(result["steps"][0], json({{"name", "clipboard_ingest"}, {"status", "skipped"}, {"reason", reason}}));
  }

  std::int64_t count(const std::string& sql) { return store::connect(db_path_, true).query_value(sql).as_int(); }

  test::TempDir dir_;
  fs::path db_path_ = dir_.path() / "corvane.sqlite";
  std::string clipboard_;
  bool no_clipboard_ = false;
  bool real_clipboard_ = false;  // read through the session's clipboard tool
  CommandParser parser_;
  test::ScopedEnv client_id_{"TWITCH_CLIENT_ID", std::nullopt};
  test::ScopedEnv access_token_{"TWITCH_ACCESS_TOKEN", std::nullopt};
  test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  test::ScopedCwd cwd_{dir_.path()};
};

TEST_F(PostStreamTest, RefusedWhileTheMonitorCaptures) {
  {
    store::Db db = store::connect(db_path_);
    const std::string stream = strategy::create_stream(db, "Live", std::nullopt, store::now_iso(), std::nullopt);
    test::CaptureRunRow capture;
    capture.stream_id = stream;
    capture.started_at = store::now_iso();
    capture.heartbeat_at = store::now_iso();
    capture.owner_pid = getpid();
    test::insert_capture_run(db, capture);
    db.commit();
  }
  clipboard_ = kSummaryText;
  const auto text = run({"post-stream"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.out.find("post-stream workflow: blocked reason=live_capture_active stream=stream_"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\nThe live monitor is still collecting this stream; retry after it ends.\n"),
            std::string::npos);
  const json result = json::parse(run({"post-stream", "--json"}).out);
  EXPECT_EQ(result["status"], "blocked");
  EXPECT_EQ(result["finish"]["reason"], "live_capture_active");
  EXPECT_EQ(result["readiness"]["status"], "capturing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_metrics WHERE source_name LIKE 'creator_dashboard_%'"), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "reports"));
}

TEST_F(PostStreamTest, PostStreamWithAnEmptyClipboardWritesFiveReports) {
  clipboard_ = "  \n";
  const auto text = run({"post-stream", "--skip-fetch", "--skip-scan", "--skip-link-chat"});
  EXPECT_EQ(text.exit_code, 1) << text.out;  // no experiment to finish
  EXPECT_EQ(text.out.rfind("post-stream workflow: blocked finish=blocked reason=no_active_experiment\n"
                           "steps:\n"
                           "- clipboard_ingest: empty\n"
                           "  guidance: Clipboard did not contain supported Twitch Creator Dashboard stream summary "
                           "or go-live notification text.\n"
                           "  expected markers: ライブ開始通知, エンゲージ数, 平均視聴者数, 最大視聴者数, Average "
                           "viewers, Peak viewers\n"
                           "- scan_ingest: skipped\n"
                           "- twitch_fetch: skipped\n"
                           "- chat_link: skipped\n"
                           "- outcome_refresh: no_change count=0\n"
                           "collection delta:\n"
                           "  no count changes\n",
                           0),
            0u)
      << text.out;
  const json written = json::parse(std::ifstream(dir_.path() / "reports" / "post-stream-latest.json"));
  ASSERT_EQ(written["report_paths"].size(), 5u);
  for (const json& path : written["report_paths"]) EXPECT_TRUE(fs::exists(path.get<std::string>())) << path;
  EXPECT_EQ(written["next_commands"], json({"corvane experiment start --rank 1", "corvane ingest clipboard"}));
  std::stringstream summary;
  summary << std::ifstream(dir_.path() / "reports" / "post-stream-latest.md").rdbuf();
  EXPECT_NE(summary.str().find("## Steps\n\n- clipboard_ingest: empty\n  - guidance: "), std::string::npos)
      << summary.str();
  EXPECT_NE(summary.str().find("## Warnings\n\n- few sessions\n"), std::string::npos);
}

// The clipboard is a convenience: without one, or with a tool that cannot read it
// (xclip with a stale DISPLAY), the step is skipped with its reason and the run
// stands on the rest.
TEST_F(PostStreamTest, AMachineWithoutAClipboardSkipsItsStepAndStillSucceeds) {
  no_clipboard_ = true;
  expect_clipboard_skipped(platform::CLIPBOARD_NO_DISPLAY);
}

TEST_F(PostStreamTest, AClipboardToolThatFailsSkipsItsStepAndTheRunStillSucceeds) {
  test::FakeTool xclip("xclip");
  xclip.reply("", 1, "Error: Can't open display: :99\n");
  test::ScopedEnv path("PATH", xclip.dir().string());
  test::ScopedEnv display("DISPLAY", ":99");
  test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  real_clipboard_ = true;
  expect_clipboard_skipped("xclip failed (exit 1): Error: Can't open display: :99.");
}

TEST_F(PostStreamTest, CompleteWithoutOptionsPreviewsTheFinish) {
  const std::string stream = bound_experiment();
  const json preview = json::parse(run({"experiment", "complete", "--skip-fetch", "--json"}).out);
  EXPECT_EQ(preview["status"], "ready");
  EXPECT_EQ(preview["finish"]["stream_id"], stream);
  EXPECT_EQ(preview["steps"][0], json({{"name", "clipboard_ingest"}, {"status", "skipped"}}));
  EXPECT_EQ(preview["steps"].size(), 4u);  // no folder scan
  EXPECT_EQ(preview["report_paths"], json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM outcomes"), 0);
  EXPECT_EQ(run({"experiment", "complete", "--skip-fetch"}).exit_code, 0);

  // Without credentials every Twitch step fails; the applied finish makes it "partial".
  const auto applied = run({"experiment", "complete", "--apply", "--json"});
  EXPECT_EQ(applied.exit_code, 1);
  const json result = json::parse(applied.out);
  EXPECT_EQ(result["status"], "partial");
  EXPECT_EQ(result["finish"]["status"], "applied");
  EXPECT_EQ(result["steps"][1]["name"], "twitch_channel_info");
  EXPECT_EQ(result["steps"][1]["status"], "error");
  EXPECT_TRUE(result["steps"][1]["missing_data"]["data_name"].is_string()) << result["steps"][1];
  EXPECT_EQ(result["collection_delta"]["outcomes"], json({{"before", 0}, {"after", 1}, {"delta", 1}}));
}

TEST_F(PostStreamTest, ThePastedSummaryChoosesTheStream) {
  {
    store::Db db = store::connect(db_path_);
    accepted_proposal(db, std::nullopt);
  }
  clipboard_ = kSummaryText;
  const json result =
      json::parse(run({"experiment", "complete", "--ingest-clipboard", "--skip-fetch", "--skip-link-chat", "--json"}).out);
  EXPECT_EQ(result["steps"][0]["status"], "ok");
  EXPECT_EQ(result["steps"][0]["stream_analytics_text"], 1);
  const std::string imported =
      store::connect(db_path_, true).query_value("SELECT stream_id FROM stream_metrics").as_text();
  EXPECT_EQ(result["finish"]["stream_id"], imported);
  EXPECT_EQ(result["finish"]["reason"], "explicit_stream_id") << result["finish"];
}

}  // namespace
}  // namespace corvane::app
