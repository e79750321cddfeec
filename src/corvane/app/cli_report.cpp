#include "corvane/app/cli_report.h"

#include <filesystem>
#include <functional>
#include <iostream>

#include "corvane/app/cli_args.h"
#include "corvane/app/cli_store.h"
#include "corvane/reports/audit_reports.h"
#include "corvane/reports/confidence.h"
#include "corvane/reports/daily_report.h"
#include "corvane/reports/readiness.h"
#include "corvane/reports/report_writer.h"
#include "corvane/store/timeutil.h"

namespace corvane::app {
namespace {

// Builds the text on a read-only connection (closed before anything is written),
// then writes it with --write or prints it; `line_end` adds the one more line end
// the Markdown-only reports print with.
int render_report(const Args& args, const std::string& default_file, bool line_end,
                  const std::function<std::string(store::Db&)>& build) {
  std::string text;
  {
    store::Db db = open_db_readonly(args);
    text = build(db);
  }
  if (flag_arg(args, "write")) {
    const auto output = text_arg(args, "output");
    const std::filesystem::path path =
        reports::write_report(text, output ? std::filesystem::path(*output) : reports::report_path(default_file));
    std::cout << "wrote " << path.string() << "\n";
    return 0;
  }
  std::cout << text;
  if (line_end) std::cout << "\n";
  return 0;
}

void add_write_options(Command& command, const char* default_file) {
  command.arg("--write").flag();
  command.arg("--output").path().help(std::string("Write report to this path instead of reports/") + default_file);
}

}  // namespace

int cmd_report_daily(const Args& args) {
  const std::string day = text_arg(args, "date").value_or(store::today_key());
  return render_report(args, "daily-" + day + ".md", true,
                       [&](store::Db& db) { return reports::daily_report(db, day, /*sync=*/false); });
}

int cmd_report_learning(const Args& args) {
  return render_report(args, "learning.md", true,
                       [&](store::Db& db) { return reports::learning_report(db, int_arg(args, "limit", 30)); });
}

int cmd_report_vod_audit(const Args& args) {
  return render_report(args, "vod-audit.md", true, [&](store::Db& db) {
    return reports::vod_quality_report(db, int_arg(args, "limit", 12), /*sync=*/false);
  });
}

int cmd_report_notifications(const Args& args) {
  const bool as_json = flag_arg(args, "json");
  return render_report(args, as_json ? "notifications.json" : "notifications.md", false, [&](store::Db& db) {
    return reports::notification_audit_report(db, int_arg(args, "limit", 12), as_json);
  });
}

int cmd_report_readiness(const Args& args) {
  const bool as_json = flag_arg(args, "json");
  return render_report(args, as_json ? "readiness.json" : "readiness.md", false,
                       [&](store::Db& db) { return reports::readiness_report(db, as_json, /*sync=*/false); });
}

int cmd_report_confidence(const Args& args) {
  const bool as_json = flag_arg(args, "json");
  return render_report(args, as_json ? "confidence.json" : "confidence.md", false,
                       [&](store::Db& db) { return reports::confidence_report(db, as_json, /*sync=*/false); });
}

int cmd_report_outcome_audit(const Args& args) {
  const bool as_json = flag_arg(args, "json");
  return render_report(args, as_json ? "outcome-audit.json" : "outcome-audit.md", false, [&](store::Db& db) {
    return reports::outcome_learning_audit_report(db, int_arg(args, "limit", 20), as_json, /*sync=*/false);
  });
}

void register_report_commands(CommandParser& parser) {
  Command& report = parser.command("report");

  Command& daily = report.command("daily");
  daily.arg("--date").date();
  add_write_options(daily, "daily-<date>.md");
  daily.handler(cmd_report_daily);

  Command& learning = report.command("learning");
  learning.arg("--limit").integer().default_value(30);
  add_write_options(learning, "learning.md");
  learning.handler(cmd_report_learning);

  Command& vod = report.command("vod-audit");
  vod.arg("--limit").integer().default_value(12);
  add_write_options(vod, "vod-audit.md");
  vod.handler(cmd_report_vod_audit);

  Command& notifications = report.command("notifications");
  notifications.arg("--limit").integer().default_value(12);
  notifications.arg("--json").flag().help("Print machine-readable JSON");
  add_write_options(notifications, "notifications.md");
  notifications.handler(cmd_report_notifications);

  Command& readiness = report.command("readiness");
  readiness.arg("--json").flag().help("Print machine-readable JSON");
  add_write_options(readiness, "readiness.md");
  readiness.handler(cmd_report_readiness);

  Command& confidence = report.command("confidence");
  confidence.arg("--json").flag().help("Print machine-readable JSON");
  add_write_options(confidence, "confidence.md");
  confidence.handler(cmd_report_confidence);

  Command& audit = report.command("outcome-audit");
  audit.arg("--limit").integer().default_value(20);
  audit.arg("--json").flag().help("Print machine-readable JSON");
  add_write_options(audit, "outcome-audit.md");
  audit.handler(cmd_report_outcome_audit);
}

}  // namespace corvane::app
