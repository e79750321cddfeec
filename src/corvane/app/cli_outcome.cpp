#include "corvane/app/cli_outcome.h"

#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "corvane/app/cli.h"
#include "corvane/app/cli_args.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/error.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/outcomes.h"

namespace corvane::app {
namespace {

using nlohmann::json;

std::string text_or(const json& value, std::string_view fallback) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string(fallback);
  return value.dump();
}

}  // namespace

std::string signed_score(const json& score) {
  if (!score.is_number()) return "missing";
  return fmt::format("{:+.4f}", score.get<double>());
}

int cmd_decide(const Args& args) {
  store::Db db = open_db(args);
  const std::string id = strategy::record_decision(db, args.at("proposal_id").get<std::string>(),
                                                   args.at("status").get<std::string>(), text_arg(args, "reason_code"),
                                                   text_arg(args, "note"));
  std::cout << "decision recorded: " << id << "\n";
  return 0;
}

int cmd_outcome_auto_evaluate(const Args& args) {
  store::Db db = open_db(args);
  const bool allow_pending = flag_arg(args, "allow_pending_proposal");
  std::optional<std::string> proposal_id = text_arg(args, "proposal_id");
  if (!proposal_id) {
    proposal_id = strategy::latest_proposal_id(db, std::vector<std::string>{"accepted", "partially_accepted"});
    if (!proposal_id && allow_pending) proposal_id = strategy::latest_proposal_id(db, std::vector<std::string>{"pending"});
  }
  const std::optional<std::string> given_stream = text_arg(args, "stream_id");
  std::optional<std::string> stream_id;
  bool bind_first = false;
  if (proposal_id) {
    const auto row = db.query_one("SELECT status, target_stream_id FROM proposals WHERE id = ?", {*proposal_id});
    if (!row) throw ValueError("Proposal not found: " + *proposal_id);
    const std::string status = (*row)["status"].text_or_null().value_or("");
    std::optional<std::string> target = (*row)["target_stream_id"].text_or_null();
    if (target && target->empty()) target.reset();
    if (given_stream && target && *given_stream != *target) {
      throw ValueError(fmt::format("Proposal {} targets {}, not stream {}.", *proposal_id, *target, *given_stream));
    }
    // Only accepted proposals are bound; for any other the outcome step below gives
    // its own answer (a pending one with the allowance is evaluated unbound).
    bind_first = given_stream && !target && (status == "accepted" || status == "partially_accepted");
    stream_id = given_stream ? given_stream : target;
    if (!stream_id) throw ValueError("The selected proposal is not bound to a stream. Pass --stream-id explicitly.");
  } else {
    stream_id = given_stream ? given_stream : strategy::latest_outcome_stream_id(db);
  }
  if (!stream_id) throw ValueError("No stream is available for outcome evaluation.");
  const auto ended = db.query_value("SELECT ended_at FROM streams WHERE id = ?", {*stream_id}).text_or_null();
  if (!ended || ended->empty()) {
    throw ValueError(fmt::format("Stream {} has not ended; outcome evaluation is disabled while live.", *stream_id));
  }
  // A refused binding is not shown: recording then fails because the proposal is
  // not bound to the stream, which says why.
  if (bind_first) strategy::bind_experiment(db, *proposal_id, *stream_id, "outcome_cli");
  const std::string outcome_id = strategy::record_outcome(db, proposal_id, stream_id, text_arg(args, "effect"),
                                                          text_arg(args, "note"), "auto", allow_pending);
  std::cout << "outcome recorded: " << outcome_id << "\n";
  return 0;
}

int cmd_outcome_backfill_streams(const Args& args) {
  store::Db db = open_db(args);
  const json created = strategy::backfill_stream_outcomes(db, int_arg(args, "limit", 100),
                                                          flag_arg(args, "allow_pending_proposals"),
                                                          flag_arg(args, "include_unlinked"));
  for (const json& item : created) {
    std::cout << text_or(item.value("outcome_id", json()), "") << " stream=" << text_or(item.value("stream_id", json()), "")
              << " proposal=" << text_or(item.value("proposal_id", json()), "none") << "\n";
  }
  std::cout << "outcomes backfilled: " << created.size() << "\n";
  return 0;
}

int cmd_outcome_refresh_insufficient(const Args& args) {
  std::int64_t limit = int_arg(args, "limit", 100);
  if (limit == 0) limit = 100;
  limit = std::max<std::int64_t>(1, limit);
  store::Db db = open_db(args);
  const std::optional<std::string> outcome_id = text_arg(args, "outcome_id");
  if (outcome_id && !db.query_one("SELECT 1 FROM outcomes WHERE id = ?", {*outcome_id})) {
    throw corvane::ValueError("Unknown outcome id: " + *outcome_id);
  }
  const json items = strategy::refresh_insufficient_outcomes(db, limit, outcome_id, "outcome_cli");
  if (flag_arg(args, "json")) {
    nlohmann::ordered_json document;
    document["count"] = items.size();
    document["outcomes"] = nlohmann::ordered_json::array();
    for (const json& item : items) {
      nlohmann::ordered_json row;
      for (const char* key : {"outcome_id", "proposal_id", "stream_id", "previous_effect", "effect", "score",
                              "evaluation_eligible", "binding_status"}) {
        row[key] = item.value(key, json());
      }
      document["outcomes"].push_back(std::move(row));
    }
    std::cout << document.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return 0;
  }
  for (const json& item : items) {
    std::cout << text_or(item.value("outcome_id", json()), "") << " effect=" << text_or(item.value("effect", json()), "")
              << " score=" << signed_score(item.value("score", json()))
              << " binding=" << text_or(item.value("binding_status", json()), "") << "\n";
  }
  std::cout << "insufficient outcomes refreshed: " << items.size() << "\n";
  return 0;
}

int cmd_outcome_confirm_execution(const Args& args) {
  store::Db db = open_db(args);
  const json result = strategy::confirm_outcome_execution(db, args.at("outcome_id").get<std::string>(),
                                                          args.at("status").get<std::string>(), "outcome_cli");
  if (flag_arg(args, "json")) {
    print_json(result);
    return 0;
  }
  std::cout << "outcome execution confirmed: " << text_or(result.value("outcome_id", json()), "")
            << " status=" << text_or(result.value("execution_status", json()), "")
            << " learning_eligible=" << (result.value("learning_eligible", false) ? "true" : "false") << "\n";
  return 0;
}

int cmd_outcome_relink_dry_run(const Args& args) {
  store::Db db = open_db_for_reading(args);
  const json items = strategy::dry_run_outcome_relink(db, int_arg(args, "limit", 100));
  for (const json& item : items) {
    std::cout << text_or(item.value("status", json()), "") << " outcome=" << text_or(item.value("outcome_id", json()), "")
              << " proposal=" << text_or(item.value("proposal_id", json()), "none")
              << " candidate=" << text_or(item.value("candidate_stream_id", json()), "none")
              << " confidence=" << text_or(item.value("confidence", json()), "n/a")
              << " reason=" << text_or(item.value("reason", json()), "") << "\n";
  }
  std::cout << "outcome relink dry-run rows: " << items.size() << "\n";
  return 0;
}

void register_outcome_commands(CommandParser& parser) {
  Command& decide = parser.command("decide");
  decide.arg("proposal_id");
  decide.arg("--status")
      .choices({"accepted", "partially_accepted", "adopted", "modified", "rejected", "ignored", "superseded",
                "pending"})
      .required();
  decide.arg("--reason-code");
  decide.arg("--note");
  decide.handler(cmd_decide);

  Command& outcome = parser.command("outcome");
  Command& evaluate = outcome.command("auto-evaluate");
  evaluate.arg("--proposal-id");
  evaluate.arg("--stream-id");
  evaluate.arg("--effect").choices({"positive", "negative", "neutral", "unknown"});
  evaluate.arg("--note");
  evaluate.arg("--allow-pending-proposal").flag();
  evaluate.handler(cmd_outcome_auto_evaluate);

  Command& backfill = outcome.command("backfill-streams");
  backfill.arg("--limit").integer().default_value(100);
  backfill.arg("--allow-pending-proposals").flag();
  backfill.arg("--include-unlinked").flag().help("Also create no-proposal outcomes as historical baseline bundles");
  backfill.handler(cmd_outcome_backfill_streams);

  Command& refresh =
      outcome.command("refresh-insufficient", "Recalculate insufficient outcomes after additional real metrics arrive");
  refresh.arg("--outcome-id");
  refresh.arg("--limit").integer().default_value(100);
  refresh.arg("--json").flag();
  refresh.handler(cmd_outcome_refresh_insufficient);

  Command& relink = outcome.command("relink-dry-run");
  relink.arg("--limit").integer().default_value(100);
  relink.handler(cmd_outcome_relink_dry_run);

  Command& confirm = outcome.command("confirm-execution", "Confirm whether the selected experiment was actually applied");
  confirm.arg("outcome_id");
  confirm.arg("--status").choices({"fully_applied", "partially_applied", "not_applied"}).required();
  confirm.arg("--json").flag();
  confirm.handler(cmd_outcome_confirm_execution);
}

}  // namespace corvane::app
