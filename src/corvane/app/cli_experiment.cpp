#include "corvane/app/cli_experiment.h"

#include <algorithm>
#include <iostream>

#include "corvane/app/cli.h"
#include "corvane/app/cli_args.h"
#include "corvane/app/cli_format.h"
#include "corvane/app/cli_store.h"
#include "corvane/live/capture_lease.h"
#include "corvane/strategy/experiments.h"

namespace corvane::app {
namespace {

using nlohmann::json;

void print_optional_line(const json& record, const char* key, const char* label) {
  if (has_text(record, key)) std::cout << label << shown_member(record, key) << "\n";
}

const json& list_member(const json& record, const char* key) {
  static const json empty = json::array();
  const json& value = store::json_member(record, key);
  return value.is_array() ? value : empty;
}

}  // namespace

int cmd_experiment_status(const Args& args) {
  store::Db db = open_db_for_reading(args);
  const json capture = live::live_capture_status(db);
  const bool monitor_running = store::json_truthy(store::json_member(capture, "running"));
  const bool capture_active = store::json_member(capture, "status") == "capturing";
  const json status = strategy::experiment_status(db, int_arg(args, "limit", 5), text_arg(args, "date"),
                                                  monitor_running, capture_active);
  if (flag_arg(args, "json")) {
    print_json(status);
    return 0;
  }
  const json& pending = list_member(status, "pending_recommendations");
  const json& active = list_member(status, "active_experiments");
  std::cout << "Experiment status:\n"
            << "- pending recommendations: " << pending.size() << "\n"
            << "- active experiments: " << active.size() << "\n";
  if (!pending.empty()) {
    std::cout << "Pending recommendations:\n";
    std::size_t number = 0;
    for (const json& item : pending) {
      const json& ranking = store::json_member(item, "ranking_score");
      const json& score = ranking.is_null() ? store::json_member(item, "final_score") : ranking;
      std::cout << "- #" << ++number << " " << shown_member(item, "id") << " [" << shown_member(item, "kind")
                << "] priority=" << shown_member(item, "ranking_priority", "unknown")
                << " conf=" << two_decimals(store::json_member(item, "confidence"))
                << " material_score=" << two_decimals(score) << " " << shown_member(item, "title") << "\n";
      print_optional_line(item, "success_metric", "  success: ");
    }
  }
  if (!active.empty()) {
    std::cout << "Active experiments:\n";
    for (const json& item : active) {
      std::cout << "- " << shown_member(item, "id") << " status=" << shown_member(item, "status")
                << " candidates=" << shown_member(item, "candidate_count", "0") << " " << shown_member(item, "title")
                << "\n";
      print_optional_line(item, "success_metric", "  success: ");
    }
  }
  std::cout << "Next commands:\n";
  for (const json& command : list_member(status, "next_commands")) std::cout << "- " << shown_text(command) << "\n";
  return 0;
}

int cmd_experiment_start(const Args& args) {
  store::Db db = open_db(args);
  const json result =
      strategy::start_experiment(db, text_arg(args, "proposal_id"), std::max<std::int64_t>(1, int_arg(args, "rank", 1)),
                                 text_arg(args, "status").value_or("accepted"), text_arg(args, "note"));
  if (flag_arg(args, "json")) {
    print_json(result);
    return 0;
  }
  std::cout << "experiment started: " << shown_member(result, "id") << "\n"
            << "- decision: " << shown_member(result, "decision_id") << "\n"
            << "- status: " << shown_member(result, "status") << "\n"
            << "- title: " << shown_member(result, "title") << "\n";
  print_optional_line(result, "expected_effect", "- expected: ");
  print_optional_line(result, "success_metric", "- success: ");
  print_optional_line(result, "risk", "- risk: ");
  std::cout << "After the stream and dashboard import:\n"
            << "- corvane ingest clipboard\n"
            << "- corvane post-stream\n";
  return 0;
}

int cmd_experiment_cancel(const Args& args) {
  store::Db db = open_db(args);
  const json result = strategy::cancel_unbound_experiment(db, text_arg(args, "proposal_id"), text_arg(args, "note"));
  if (flag_arg(args, "json")) {
    print_json(result);
    return 0;
  }
  std::cout << "experiment cancelled: " << shown_member(result, "proposal_id") << "\n"
            << "- decision: " << shown_member(result, "decision_id") << "\n"
            << "- title: " << shown_member(result, "title") << "\n";
  return 0;
}

int cmd_experiment_finish(const Args& args) {
  const bool apply = flag_arg(args, "apply");
  store::Db db = open_db_unless_reading(args, apply);
  const json result = strategy::finish_experiment(db, text_arg(args, "proposal_id"), text_arg(args, "stream_id"), apply,
                                                  text_arg(args, "note"));
  const std::string status = shown_member(result, "status");
  const int code = status == "ready" || status == "applied" || status == "already_applied" ? 0 : 1;
  if (flag_arg(args, "json")) {
    print_json(result);
    return code;
  }
  std::cout << "experiment finish: " << status << " reason=" << shown_member(result, "reason") << "\n"
            << "- proposal: " << shown_member(result, "proposal_id", "none") << "\n"
            << "- stream: " << shown_member(result, "stream_id", "none") << "\n";
  if (has_text(result, "outcome_id")) std::cout << "- outcome: " << shown_member(result, "outcome_id") << "\n";
  const json& candidates = list_member(result, "candidates");
  if (!candidates.empty()) {
    std::cout << "Candidates:\n";
    for (const json& candidate : candidates) {
      std::cout << "- " << shown_member(candidate, "stream_id") << " " << shown_member(candidate, "session_date") << " "
                << shown_member(candidate, "title") << "\n";
    }
  }
  if (status == "ready" && !apply) std::cout << "Run with --apply to record this outcome.\n";
  if (status == "blocked") {
    std::cout << "Next:\n"
              << "- start an experiment with corvane experiment start --rank 1\n";
  }
  return code;
}

void register_experiment_commands(CommandParser& parser) {
  Command& experiment = parser.command("experiment");

  Command& status = experiment.command("status", "Show pending and active stream experiments");
  status.arg("--limit").integer().default_value(5);
  status.arg("--date").date().help("Proposal date to show. Defaults to today.");
  status.arg("--json").flag();
  status.handler(cmd_experiment_status);

  Command& start = experiment.command("start", "Accept a proposal as the next stream experiment");
  start.arg("--proposal-id");
  start.arg("--rank").integer().default_value(1).help("Pending proposal rank when --proposal-id is omitted");
  start.arg("--status").choices({"accepted", "partially_accepted"}).default_value("accepted");
  start.arg("--note");
  start.arg("--json").flag();
  start.handler(cmd_experiment_start);

  Command& cancel = experiment.command("cancel", "Cancel an accepted experiment that has not been bound to a stream");
  cancel.arg("--proposal-id");
  cancel.arg("--note");
  cancel.arg("--json").flag();
  cancel.handler(cmd_experiment_cancel);

  Command& finish = experiment.command("finish", "Evaluate an accepted experiment against a metric-ready stream");
  finish.arg("--proposal-id");
  finish.arg("--stream-id");
  finish.arg("--apply").flag().help("Record the outcome when the stream match is safe");
  finish.arg("--note");
  finish.arg("--json").flag();
  finish.handler(cmd_experiment_finish);
}

}  // namespace corvane::app
