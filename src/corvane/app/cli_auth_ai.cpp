// `ai status`: whether the outside AI tool can review proposals.
#include <iostream>

#include "corvane/app/cli.h"
#include "corvane/app/cli_auth.h"
#include "corvane/app/cli_store.h"
#include "corvane/strategy/ai_providers.h"
#include "corvane/strategy/ai_status.h"

namespace corvane::app {
namespace {

std::string text_of(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int cmd_ai_status(const Args& args) {
  nlohmann::json status;
  nlohmann::json claude_status;
  {
    store::Db db = open_db_for_reading(args);
    if (args.value("check", false)) {
      const auto timeout = args.value("timeout", static_cast<long long>(strategy::DEFAULT_AI_CHECK_TIMEOUT_SECONDS));
      status = strategy::check_preferred_proposal_provider(db, static_cast<double>(timeout));
    } else {
      status = strategy::preferred_proposal_ai_status(db);
    }
    claude_status = status.value("provider", "") == strategy::CLAUDE_PROVIDER_NAME ? status
                                                                                    : strategy::proposal_ai_status(db);
  }
  if (args.value("json", false)) {
    print_json(status);
  } else {
    std::string provider = text_of(status, "provider_label");
    if (provider.empty()) provider = text_of(status, "provider");
    if (provider.empty()) provider = "AI provider";
    std::cout << "AI semantic review: " << text_of(status, "status") << "\n";
    std::cout << "- provider: " << provider << "\n";
    std::cout << "- command: " << (status.value("command_found", false) ? "found" : "missing") << "\n";
    const std::pair<const char*, const char*> optional_lines[] = {
        {"- last_verified_at: ", "checked_at"}, {"- error: ", "failure_reason"}, {"- next: ", "possible_workaround"}};
    for (const auto& [label, key] : optional_lines) {
      const std::string value = text_of(status, key);
      if (!value.empty()) std::cout << label << value << "\n";
    }
    // "auto" generation uses Claude even when Codex is the tool shown here.
    if (claude_status.value("auto_retry_paused", false)) {
      std::cout << "- automatic generation: Claude paused for another "
                << claude_status.value("auto_retry_after_seconds", 0) << " seconds after: "
                << text_of(claude_status, "failure_reason") << "\n";
    }
  }
  // Only a verdict of "not available" fails; no verdict yet (unchecked, busy) does not.
  return status["available"] == false ? 1 : 0;
}

void register_ai_commands(CommandParser& parser) {
  Command& status = parser.command("ai").command("status", "Show or verify Claude CLI availability");
  status.arg("--check").flag().help("Run a short real inference instead of trusting stored login state");
  status.arg("--timeout").integer().default_value(static_cast<int>(strategy::DEFAULT_AI_CHECK_TIMEOUT_SECONDS));
  status.arg("--json").flag();
  status.handler(cmd_ai_status);
}

}  // namespace corvane::app
