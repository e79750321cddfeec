#pragma once
// The AI command-line proposal providers (Claude and Codex) and the pause of
// automatic Claude use after an authentication failure.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/strategy/provider.h"

namespace corvane::strategy {

inline constexpr const char* PROPOSAL_AI_MISSING_DATA_NAME = "proposal_semantic_ai_review";
inline constexpr const char* PROPOSAL_AI_CONNECTIVITY_MISSING_DATA_NAME = "proposal_ai_provider_connectivity";
inline constexpr int CLAUDE_AUTH_RETRY_COOLDOWN_SECONDS = 1800;

inline constexpr const char* CLAUDE_PROVIDER_NAME = "claude-cli";
inline constexpr const char* CODEX_PROVIDER_NAME = "codex-cli";
inline constexpr const char* CLAUDE_NOT_FOUND_MESSAGE =
    "Claude CLI was not found. Set CLAUDE_CMD or use --provider rules.";
inline constexpr const char* CODEX_NOT_FOUND_MESSAGE = "Codex CLI was not found. Set CODEX_CMD or use --provider rules.";

// Both providers look their command up when made; a missing command fails only in
// propose(). propose() throws AiProviderError (ClaudeProviderBusyError when another
// AI run holds the process lock), ValueError for a malformed reply, or
// platform::ProcessStartError.
class ClaudeCliProvider : public ProposalProvider {
 public:
  // A given time limit counts in whole seconds, at least 1.
  explicit ClaudeCliProvider(std::optional<std::string> command = std::nullopt,
                             std::optional<double> timeout_seconds = std::nullopt);
  std::string name() const override { return CLAUDE_PROVIDER_NAME; }
  std::vector<nlohmann::json> propose(const nlohmann::json& context) override;

  const std::optional<std::string>& command() const { return command_; }
  int timeout_seconds() const { return timeout_seconds_; }

 private:
  std::optional<std::string> command_;
  int timeout_seconds_;
};

class CodexCliProvider : public ProposalProvider {
 public:
  explicit CodexCliProvider(std::optional<std::string> command = std::nullopt,
                            std::optional<double> timeout_seconds = std::nullopt);
  std::string name() const override { return CODEX_PROVIDER_NAME; }
  std::vector<nlohmann::json> propose(const nlohmann::json& context) override;

  const std::optional<std::string>& command() const { return command_; }
  int timeout_seconds() const { return timeout_seconds_; }

 private:
  std::optional<std::string> command_;
  int timeout_seconds_;
};

// {failure_reason, last_seen_at, retry_after_seconds} while Claude's newest open
// AI item names an authentication failure seen within the cooldown; else null.
// Reads only.
nlohmann::json claude_auto_retry_suppression(store::Db& db,
                                             int cooldown_seconds = CLAUDE_AUTH_RETRY_COOLDOWN_SECONDS);

}  // namespace corvane::strategy
