#pragma once
// The provider interface: every source of proposals (the rules, the AI command-line
// tools) hands over its proposals as proposal records through it.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::strategy {

class ProposalProvider {
 public:
  virtual ~ProposalProvider() = default;

  // "rules", "claude-cli" or "codex-cli".
  virtual std::string name() const = 0;

  // Proposal records made from the strategy context; throws on failure.
  virtual std::vector<nlohmann::json> propose(const nlohmann::json& context) = 0;
};

}  // namespace corvane::strategy
