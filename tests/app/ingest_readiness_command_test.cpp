// The `ingest` commands that report how the collection moved, run in process with a
// small readiness summary of their own and a scripted clipboard.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "corvane/app/cli_ingest.h"
#include "corvane/app/cli_parser.h"
#include "corvane/platform/clipboard.h"
#include "corvane/store/connect.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The header plus one data row, so an import of this text reports 1 row. The start time is 11:00
// UTC, written as 20:00 with a +09:00 offset.
constexpr const char* kAnalyticsCsv =
    "Title,Category,Started At,Duration Seconds,Average Viewers,Peak Viewers\n"
    "Night talk,Just Chatting,2025-01-05T20:00:00+09:00,7000,12.5,30\n";
// Sent at 11:01 UTC, which is the 20:01 of kNotificationText at +09:00. The two still count as
// separate rows: the file import test expects the text to take notifications from 1 to 2.
constexpr const char* kNotificationCsv = "External ID,Sent At,Sent,Opens\nn-1,2025-01-05T11:01:00Z,200,50\n";
// The same start time and title as the CSV row, and the same length: 1 hour 56 minutes 40 seconds
// is 3600 + 3360 + 40 = 7000 seconds. The viewer figures differ (14 and 33 against 12.5 and 30).
constexpr const char* kSummaryText =
    "1月5日 20:00\nNight talk\nカテゴリー\nJust Chatting\n配信時間\n1時間56分40秒\n平均視聴者数\n14\n"
    "最大視聴者数\n33\nチャット数\n420\n";
constexpr const char* kNotificationText = "ライブ開始通知\n1月5日 20:01\nNight talk\n合計 1,234 件の送信された通知";
// Dated about seven months before the sessions in the other fixtures, so none of them can hold
// this message and it stays unlinked.
constexpr const char* kChatJson = R"([{"text": "hi", "time": "2024-06-01T12:00:00Z"}])";

// The status and level come from fake_readiness. That summary has no usable_v1 or
// metric_ready_sessions entry, so the false and the 0 are what the command prints when they are
// absent.
constexpr const char* kReadiness =
    "readiness: partial usable_v1=false level=low_confidence metric_ready_sessions=0";

// The status fields are fixed, but the counts are real queries, so an import moves them. Each key
// under counts is also the label of a delta line: "notifications" gives "notifications: 0 -> 1
// (+1)". Renaming a key here breaks the expected output below.
json fake_readiness(store::Db& db) {
  auto count = [&](const char* sql) { return db.query_value(sql).as_int(); };
  return {{"status", "partial"},
          {"usability_level", "low_confidence"},
          {"counts",
           {{"notifications", count("SELECT COUNT(*) FROM notifications")},
            {"stream_metrics_creator_dashboard",
             count("SELECT COUNT(*) FROM stream_metrics WHERE source_name LIKE 'creator_dashboard_%'")},
            {"chat_messages", count("SELECT COUNT(*) FROM chat_messages")},
            {"chat_messages_unlinked", count("SELECT COUNT(*) FROM chat_messages WHERE stream_id IS NULL")}}},
          {"next_commands", {"corvane ingest clipboard"}}};
}

// The exit code starts at -1, which no test expects, so a run that never sets it cannot pass for a
// success, a failure or a usage error.
struct CommandRun {
  int exit_code = -1;
  std::string out;
};

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and no
// database file. Runs within one test share that database, which is why later counts build on
// earlier imports.
class IngestReadinessTest : public ::testing::Test {
 protected:
  IngestReadinessTest() : parser_("corvane", "Corvane CLI") {
    parser_.root().arg("--db");
    // The lambda reads the clipboard members when a command calls it, not at registration, so a
    // test can change them between runs. It holds a pointer to this fixture, which must therefore
    // outlive the parser's use of it.
    register_ingest_commands(parser_, fake_readiness, [this] {
      if (clipboard_missing_) throw platform::ClipboardUnavailable(*clipboard_missing_);
      return clipboard_;
    });
  }

  // Parses and runs one command in this process. The parser writes to the stream it is given while
  // the handlers write to std::cout, so both are pointed at the same buffer and end up in one
  // text. What the parser writes to err is dropped.
  CommandRun run(std::vector<std::string> args) {
    // The option is declared on the root parser, so it has to stand before the command word.
    args.insert(args.begin(), {"--db", db_path_.string()});
    std::ostringstream out, err;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    CommandRun result;
    ParseResult parsed = parser_.parse(args, out, err);
    // A set exit code means the parser has already ended the run, for example on a usage error,
    // and there is no handler to call.
    if (parsed.exit_code) {
      result.exit_code = *parsed.exit_code;
    } else {
      // The old buffer has to go back before an exception leaves this function. Otherwise
      // std::cout would keep pointing into the local stream after it is destroyed.
      try {
        result.exit_code = parsed.command->handler_fn()(parsed.values);
      } catch (...) {
        std::cout.rdbuf(saved);
        throw;
      }
    }
    std::cout.rdbuf(saved);
    result.out = out.str();
    return result;
  }

  // Names may contain a folder, such as "exports/a.csv". The auto import test makes no such folder
  // itself and relies on write_file for it.
  fs::path file(const std::string& name, const std::string& text) {
    test::write_file(dir_ / name, text);
    return dir_ / name;
  }

  // Declared ahead of db_path_, whose initializer uses it, since members are initialized in
  // declaration order.
  test::TempDir dir_;
  fs::path db_path_ = dir_ / "corvane.sqlite";
  std::string clipboard_;
  std::optional<std::string> clipboard_missing_;  // the reason no clipboard can be read
  CommandParser parser_;
};

TEST_F(IngestReadinessTest, FileImportsPrintCountDeltaAndReadiness) {
  struct Case {
    const char* command;
    std::string text;
    const char* count_line;
    const char* delta_line;
  };
  // The order matters because all cases import into one store: the second notification import
  // expects 1 -> 2 only because the first left one row. The same holds for the two analytics
  // cases.
  const std::vector<Case> cases = {
      {"notification-csv", kNotificationCsv, "notification rows imported: 1", "  notifications: 0 -> 1 (+1)"},
      {"notification-text", kNotificationText, "notification text rows imported: 1", "  notifications: 1 -> 2 (+1)"},
      {"stream-analytics-csv", kAnalyticsCsv, "stream analytics rows imported: 1",
       "  stream_metrics_creator_dashboard: 0 -> 1 (+1)"},
      {"stream-analytics-text", kSummaryText, "stream analytics text rows imported: 1",
       "  stream_metrics_creator_dashboard: 1 -> 2 (+1)"},
  };
  for (const auto& c : cases) {
    // The input is named after the command, so the repeated import further down can find
    // "notification-csv.in" again.
    const CommandRun result = run({"ingest", c.command, file(std::string(c.command) + ".in", c.text).string()});
    EXPECT_EQ(result.exit_code, 0) << c.command;
    EXPECT_TRUE(result.out.starts_with(std::string(c.count_line) + "\n")) << result.out;
    // The expected line must come straight after the heading, so it has to be the first change
    // listed.
    EXPECT_NE(result.out.find(std::string("collection delta:\n") + c.delta_line + "\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(std::string("\n") + kReadiness), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("readiness next: corvane ingest clipboard\n")) << result.out;
  }
  // A repeated import changes nothing.
  const CommandRun again = run({"ingest", "notification-csv", (dir_ / "notification-csv.in").string()});
  EXPECT_NE(again.out.find("collection delta:\n  no count changes\n"), std::string::npos) << again.out;

  // The sessions imported above are from January 2025 and this message is from June 2024, so one
  // message is checked and none is linked.
  const CommandRun chat = run({"ingest", "chat-file", file("chat.json", kChatJson).string()});
  EXPECT_EQ(chat.exit_code, 0);
  EXPECT_TRUE(chat.out.starts_with("chat messages imported: 1\nchat auto-link: checked=1 linked=0 ")) << chat.out;
  EXPECT_NE(chat.out.find("  chat_messages_unlinked: 0 -> 1 (+1)\n"), std::string::npos) << chat.out;
  // What no session holds stays unlinked, and the output says so and how to link it later.
  EXPECT_NE(chat.out.find("\nchat unlinked: 1 remain; link them once their stream sessions exist:"
                          " corvane session link-chat --apply\n"),
            std::string::npos)
      << chat.out;

  // An unreadable input is reported by exception, not by exit code. It passes through the handler
  // and through run, which restores std::cout on the way.
  EXPECT_THROW(run({"ingest", "notification-csv", (dir_ / "missing.csv").string()}), std::exception);
}

// The panel text of a dashboard shown in English reads as nothing: that is said, and
// the run fails instead of passing for an import.
TEST_F(IngestReadinessTest, PanelTextThatGivesNoRowsFails) {
  const std::string english =
      "Stream Summary\nJan 5, 2025, 8:00 PM\nAverage viewers\n12\nChat messages\n300\nNew followers\n4\n";
  for (const char* command : {"stream-analytics-text", "notification-text"}) {
    const CommandRun result = run({"ingest", command, file(std::string(command) + ".txt", english).string()});
    EXPECT_EQ(result.exit_code, 1) << command;
    EXPECT_TRUE(result.out.ends_with("no rows read: only the Japanese Creator Dashboard panel text is understood; set "
                                     "the dashboard's language to Japanese, copy the panel again, or import its CSV "
                                     "export\n"))
        << result.out;
  }
}

TEST_F(IngestReadinessTest, NoClipboardOnTheMachineSaysWhyAndTheWayWithout) {
  clipboard_missing_ = std::string(platform::CLIPBOARD_NO_TOOL);
  try {
    run({"ingest", "clipboard"});
    // Reached only when the command returns normally. An exception that is not an Error is not
    // caught here and fails the test as well.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not read text from the OS clipboard. No clipboard tool (xclip or wl-paste) is installed. Save "
              "the copied text to a file and run: corvane ingest stream-analytics-text FILE (or corvane ingest "
              "notification-text FILE)");
  }
  // The clipboard is read before the database is opened, so a failed read leaves no file behind.
  EXPECT_FALSE(fs::exists(db_path_));
}

TEST_F(IngestReadinessTest, ClipboardImport) {
  // Text made only of whitespace counts as an empty clipboard.
  clipboard_ = " \n\t";
  CommandRun empty = run({"ingest", "clipboard"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, "clipboard is empty or does not contain text\n");
  EXPECT_FALSE(fs::exists(db_path_));

  clipboard_ = kNotificationText;
  // Naming a kind limits what is tried: valid notification text is not imported as analytics.
  // Unlike the empty clipboard, this run still prints the delta and readiness before it fails.
  CommandRun wrong_kind = run({"ingest", "clipboard", "--kind", "stream-analytics"});
  EXPECT_EQ(wrong_kind.exit_code, 1);
  EXPECT_TRUE(wrong_kind.out.starts_with("clipboard imported: stream_analytics_text=0 notification_text=0\n"
                                         "collection delta:\n  no count changes\n" +
                                         std::string(kReadiness)))
      << wrong_kind.out;
  EXPECT_TRUE(wrong_kind.out.ends_with("clipboard text did not match supported Twitch dashboard formats\n"));

  // With no kind given, the text's own format decides. The count starting from 0 also shows that
  // the previous run stored nothing.
  CommandRun notification = run({"ingest", "clipboard"});
  EXPECT_EQ(notification.exit_code, 0);
  EXPECT_TRUE(notification.out.starts_with("clipboard imported: stream_analytics_text=0 notification_text=1\n"
                                           "collection delta:\n  notifications: 0 -> 1 (+1)\n"))
      << notification.out;
  {
    store::Db db = store::connect(db_path_, true);
    EXPECT_EQ(db.query_value("SELECT source_name FROM notifications").as_text(), "creator_dashboard_text");
  }

  clipboard_ = kSummaryText;
  // Only the heading of the delta is checked here, so the test does not pin which counts move when
  // the source name is overridden.
  CommandRun summary = run({"ingest", "clipboard", "--source-name", "manual_override"});
  EXPECT_EQ(summary.exit_code, 0);
  EXPECT_TRUE(summary.out.starts_with("clipboard imported: stream_analytics_text=1 notification_text=0\n"
                                      "collection delta:\n"))
      << summary.out;

  // A figure too large to store is left empty and said so, right after the counts.
  clipboard_ = "1月6日 20:00\nHuge night\n配信時間\n99999999999999999999999分\n平均視聴者数\n14\n";
  // The minutes are far beyond the signed 64-bit limit of about 9.2e18. Only that figure is lost:
  // the session still counts as one imported row and the exit code stays 0.
  CommandRun huge = run({"ingest", "clipboard"});
  EXPECT_EQ(huge.exit_code, 0);
  EXPECT_TRUE(huge.out.starts_with("clipboard imported: stream_analytics_text=1 notification_text=0\n"
                                   "figures too large to store, left empty: 1\n"))
      << huge.out;
  // A kind that is not accepted gives 2, while a valid run that finds nothing to import gives 1.
  EXPECT_EQ(run({"ingest", "clipboard", "--kind", "csv"}).exit_code, 2);
}

TEST_F(IngestReadinessTest, AutoImportDryRunThenApply) {
  const fs::path root = dir_ / "exports";
  file("exports/a.csv", kAnalyticsCsv);
  file("exports/chat.json", kChatJson);
  // Plain text in neither dashboard format, so it is the one skipped file among the three scanned.
  file("exports/memo.txt", "ただのメモ");
  const std::string memo = (root / "memo.txt").string();

  const CommandRun dry = run({"ingest", "auto", root.string()});
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_NE(dry.out.find("would import stream_analytics_csv file=" + (root / "a.csv").string() + "\n"),
            std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would import chat_file file=" + (root / "chat.json").string() + "\n"), std::string::npos);
  EXPECT_NE(dry.out.find("skipped unknown file=" + memo +
                         "\n  text did not match supported Twitch dashboard text formats\n"),
            std::string::npos) << dry.out;
  // A dry run prints neither the delta nor the readiness, and its total stays at imported_rows=0
  // although two files would be imported.
  EXPECT_EQ(dry.out.find("collection delta:"), std::string::npos);
  EXPECT_EQ(dry.out.find("readiness:"), std::string::npos);
  EXPECT_TRUE(dry.out.ends_with("ingest auto dry-run: imported_rows=0 skipped_files=1 scanned_files=3\n")) << dry.out;

  const CommandRun applied = run({"ingest", "auto", root.string(), "--apply"});
  EXPECT_EQ(applied.exit_code, 0);
  EXPECT_NE(applied.out.find("imported stream_analytics_csv rows=1 file=" + (root / "a.csv").string() + "\n"),
            std::string::npos) << applied.out;
  EXPECT_NE(applied.out.find("imported chat_file rows=1 file="), std::string::npos);
  EXPECT_NE(applied.out.find("\nchat auto-link: checked=1 "), std::string::npos) << applied.out;
  // Starting from 0 shows that the dry run stored no chat message.
  EXPECT_NE(applied.out.find("  chat_messages: 0 -> 1 (+1)\n"), std::string::npos);
  EXPECT_NE(applied.out.find(kReadiness), std::string::npos);
  // One analytics row and one chat message make imported_rows=2. The memo is again skipped but
  // still counted as scanned.
  EXPECT_TRUE(applied.out.ends_with("next: run corvane session link-chat before relying on chat metrics\n"
                                    "ingest auto apply: imported_rows=2 skipped_files=1 scanned_files=3\n"))
      << applied.out;
  EXPECT_EQ(applied.out.find("figures too large"), std::string::npos);

  // A figure too large to store is left empty and said so under its file.
  file("exports/huge.csv", "Title,Started At,Peak Viewers\nHuge,2025-01-07T20:00:00+09:00,99999999999999999999\n");
  // The earlier files are still in the folder and are scanned again, so only the lines for
  // huge.csv are checked, not the totals.
  const CommandRun huge = run({"ingest", "auto", root.string(), "--apply"});
  EXPECT_NE(huge.out.find("imported stream_analytics_csv rows=1 file=" + (root / "huge.csv").string() +
                          "\nfigures too large to store, left empty: 1\n"),
            std::string::npos)
      << huge.out;
}

}  // namespace
}  // namespace corvane::app
