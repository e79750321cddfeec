#include "corvane/app/cli_propose.h"

#include <iostream>

#include "corvane/app/cli_args.h"
#include "corvane/app/cli_format.h"
#include "corvane/app/cli_store.h"
#include "corvane/strategy/generation.h"

namespace corvane::app {

using nlohmann::json;

int cmd_propose_today(const Args& args) {
  store::Db db = open_db(args);
  const std::vector<json> stored = strategy::generate_and_store_proposals(
      db, text_arg(args, "provider").value_or("auto"), text_arg(args, "date"), /*replace_pending=*/true);
  for (const json& proposal : stored) {
    std::cout << shown_member(proposal, "id") << " [" << shown_member(proposal, "kind")
              << "] conf=" << two_decimals(store::json_member(proposal, "confidence")) << " "
              << shown_member(proposal, "title") << "\n";
    if (has_text(proposal, "expected_effect")) std::cout << "  expected: " << shown_member(proposal, "expected_effect") << "\n";
    if (has_text(proposal, "success_metric")) std::cout << "  success: " << shown_member(proposal, "success_metric") << "\n";
    if (has_text(proposal, "risk")) std::cout << "  risk: " << shown_member(proposal, "risk") << "\n";
    const json& evidence = store::json_member(proposal, "evidence");
    if (!evidence.is_array()) continue;
    for (const json& item : evidence) {
      std::cout << "  evidence: " << shown_member(item, "type") << ":" << shown_member(item, "id") << " "
                << shown_member(item, "note") << "\n";
    }
  }
  return 0;
}

void register_propose_commands(CommandParser& parser) {
  Command& today = parser.command("propose").command("today");
  today.arg("--provider").choices({"auto", "rules", "claude-cli", "codex-cli"}).default_value("auto");
  today.arg("--date").date();
  today.handler(cmd_propose_today);
}

}  // namespace corvane::app
