#include "corvane/strategy/ai_status.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/outside_text.h"
#include "corvane/platform/process.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/missing_data.h"
#include "corvane/strategy/ai_providers.h"
#include "corvane/strategy/ai_reply.h"
#include "corvane/strategy/ai_tools.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;

constexpr const char* kWhyNeeded = "Verify that semantic proposal review can run before relying on AI-generated candidates.";
constexpr const char* kCheckSucceeded = "AI provider connectivity check succeeded.";
constexpr const char* kBusyWorkaround = "Wait for the current AI task to finish, then check again.";
constexpr const char* kCodexResolvesClaude = "Preferred Codex provider connectivity succeeded.";

struct Tool {
  const char* provider;
  const char* label;
  const char* probe_label;
  const char* marker;
  const char* not_found;
  const char* not_found_workaround;
  const char* unexpected_reply;
  bool is_claude;
  std::optional<std::string> (*find)();
  std::vector<std::string> (*args)(const std::string& command);
};

std::vector<std::string> claude_args(const std::string& command) { return claude_print_command(command); }
std::vector<std::string> codex_args(const std::string& command) { return codex_exec_command(command); }

const Tool kClaude{CLAUDE_PROVIDER_NAME,
                   "Claude",
                   "Claude CLI probe",
                   CLAUDE_PROBE_MARKER,
                   "Claude CLI was not found.",
                   "Install Claude CLI or set CLAUDE_CMD, then run the AI check again.",
                   "Claude CLI probe returned an unexpected response.",
                   true,
                   &find_claude_command,
                   &claude_args};

const Tool kCodex{CODEX_PROVIDER_NAME,
                  "Codex (ChatGPT)",
                  "Codex CLI probe",
                  CODEX_PROBE_MARKER,
                  "Codex CLI was not found.",
                  "Install Codex CLI or set CODEX_CMD, then run the AI check again.",
                  "Codex CLI probe returned an unexpected response.",
                  false,
                  &find_codex_command,
                  &codex_args};

json status_of(store::Db& db, const Tool& tool, const std::optional<std::string>& command) {
  auto item = db.query_one(
      "SELECT status, failure_reason, possible_workaround, last_seen_at FROM missing_data "
      "WHERE data_name = ? AND attempted_source = ? ORDER BY last_seen_at DESC LIMIT 1",
      {PROPOSAL_AI_CONNECTIVITY_MISSING_DATA_NAME, tool.provider});
  // A "was not found" verdict from before the tool was installed says nothing about
  // the tool that is there now.
  if (command && item && (*item)["status"].text_or_null() != "resolved" &&
      (*item)["failure_reason"].text_or_null() == tool.not_found) {
    item.reset();
  }
  const store::Value latest = db.query_value(
      "SELECT created_at FROM proposals WHERE ai_provider = ? ORDER BY created_at DESC LIMIT 1", {tool.provider});

  json status = {{"provider", tool.provider},
                 {"provider_label", tool.label},
                 {"command_found", command.has_value()},
                 {"available", nullptr},
                 {"status", "unchecked"},
                 {"checked_now", false},
                 {"checked_at", item ? (*item)["last_seen_at"].to_json() : json()},
                 {"latest_success_at", latest.to_json()},
                 {"failure_reason", nullptr},
                 {"possible_workaround", nullptr},
                 {"auto_retry_paused", false},
                 {"auto_retry_after_seconds", 0}};

  if (!command) {
    status["available"] = false;
    status["status"] = "not_installed";
    status["failure_reason"] = tool.not_found;
    status["possible_workaround"] = tool.not_found_workaround;
  } else if (item) {
    if ((*item)["status"].text_or_null() == "resolved") {
      status["available"] = true;
      status["status"] = "ready";
    } else {
      status["available"] = false;
      status["status"] = "unavailable";
      status["failure_reason"] = (*item)["failure_reason"].to_json();
      status["possible_workaround"] = (*item)["possible_workaround"].to_json();
    }
  } else if (!latest.is_null()) {
    status["available"] = true;
    status["status"] = "ready";
  }
  // Whenever automatic generation would skip Claude, the pause shows, with the failure
  // that caused it (an authentication failure during generation opens it without any
  // connection check having run).
  if (tool.is_claude && command) {
    const json pause = claude_auto_retry_suppression(db);
    if (!pause.is_null()) {
      status["auto_retry_paused"] = true;
      status["auto_retry_after_seconds"] = pause["retry_after_seconds"];
      if (status["failure_reason"].is_null()) status["failure_reason"] = pause["failure_reason"];
    }
  }
  return status;
}

json status_of(store::Db& db, const Tool& tool) { return status_of(db, tool, tool.find()); }

const char* error_kind_name(const std::exception& error) {
  if (dynamic_cast<const ClaudeProviderBusyError*>(&error)) return "ClaudeProviderBusyError";
  if (dynamic_cast<const AiProviderError*>(&error)) return "AiProviderError";
  if (dynamic_cast<const platform::ProcessStartError*>(&error)) return "ProcessStartError";
  if (dynamic_cast<const ValueError*>(&error)) return "ValueError";
  if (dynamic_cast<const Error*>(&error)) return "Error";
  return "Exception";
}

void record_item(store::Db& db, const Tool& tool, const std::string& failure, std::optional<std::string> workaround,
                 const char* status, json raw) {
  store::MissingOptions options;
  options.possible_workaround = std::move(workaround);
  options.priority = "medium";
  options.status = status;
  options.raw = std::move(raw);
  store::upsert_missing(db, PROPOSAL_AI_CONNECTIVITY_MISSING_DATA_NAME, kWhyNeeded, tool.provider, failure, options);
}

int probe_timeout(double timeout_seconds) {
  if (std::isnan(timeout_seconds)) return 1;
  return static_cast<int>(std::clamp(timeout_seconds, 1.0, 90.0));
}

void run_probe(const Tool& tool, const std::string& command, int timeout_seconds) {
  const std::string prompt = std::string("This is a provider connectivity check. Reply with exactly ") + tool.marker +
                             " and no other text.";
  const ToolRunResult result = run_text_command_with_timeout(tool.args(command), prompt, timeout_seconds, tool.probe_label);
  if (result.returncode != 0) {
    const std::string_view err = platform::strip(result.stderr_text);
    throw AiProviderError(platform::outside_error_text(err.empty() ? platform::strip(result.stdout_text) : err));
  }
  if (result.stdout_text.find(tool.marker) == std::string::npos) throw AiProviderError(tool.unexpected_reply);
}

json check_tool(store::Db& db, const Tool& tool, double timeout_seconds) {
  const std::optional<std::string> command = tool.find();
  if (!command) {
    record_item(db, tool, tool.not_found, std::string(tool.not_found_workaround), "open",
                {{"provider", tool.provider}, {"check", "live_probe"}, {"error_type", "CommandNotFound"}});
    json status = status_of(db, tool, command);
    status["checked_now"] = true;
    return status;
  }

  try {
    run_probe(tool, *command, probe_timeout(timeout_seconds));
  } catch (const ClaudeProviderBusyError& busy) {
    json status = status_of(db, tool, command);
    status["available"] = nullptr;
    status["status"] = "busy";
    status["checked_now"] = true;
    status["failure_reason"] = busy.what();
    status["possible_workaround"] = kBusyWorkaround;
    return status;
  } catch (const std::exception& error) {
    const std::string failure = compact_provider_error(error);
    record_item(db, tool, failure, provider_failure_workaround(failure, tool.provider), "open",
                {{"provider", tool.provider}, {"check", "live_probe"}, {"error_type", error_kind_name(error)}});
    json status = status_of(db, tool, command);
    status["checked_now"] = true;
    return status;
  }

  record_item(db, tool, kCheckSucceeded, std::nullopt, "resolved",
              {{"provider", tool.provider}, {"check", "live_probe"}, {"result", "success"}});
  if (!tool.is_claude) {
    store::resolve_missing(db, PROPOSAL_AI_CONNECTIVITY_MISSING_DATA_NAME, CLAUDE_PROVIDER_NAME, kCodexResolvesClaude);
  }
  json status = status_of(db, tool, command);
  status["checked_now"] = true;
  return status;
}

}  // namespace

json proposal_ai_status(store::Db& db) { return status_of(db, kClaude); }

json codex_proposal_ai_status(store::Db& db) { return status_of(db, kCodex); }

json preferred_proposal_ai_status(store::Db& db) {
  if (const auto codex = find_codex_command()) return status_of(db, kCodex, codex);
  return status_of(db, kClaude);
}

json check_claude_provider(store::Db& db, double timeout_seconds) { return check_tool(db, kClaude, timeout_seconds); }

json check_codex_provider(store::Db& db, double timeout_seconds) { return check_tool(db, kCodex, timeout_seconds); }

json check_preferred_proposal_provider(store::Db& db, double timeout_seconds) {
  if (find_codex_command()) return check_codex_provider(db, timeout_seconds);
  return check_claude_provider(db, timeout_seconds);
}

json ensure_preferred_proposal_provider(store::Db& db, double timeout_seconds) {
  json status = preferred_proposal_ai_status(db);
  if (status["available"] == true) return status;
  return check_preferred_proposal_provider(db, timeout_seconds);
}

}  // namespace corvane::strategy
