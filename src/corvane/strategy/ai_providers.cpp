#include "corvane/strategy/ai_providers.h"

#include <algorithm>
#include <cmath>

#include "corvane/platform/outside_text.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/ai_prompt.h"
#include "corvane/strategy/ai_reply.h"
#include "corvane/strategy/ai_tools.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;

int given_timeout(std::optional<double> given, int fallback) {
  if (!given) return fallback;
  if (std::isnan(*given)) return 1;
  return static_cast<int>(std::clamp(std::trunc(*given), 1.0, 1e9));
}

std::optional<std::string> given_command(std::optional<std::string> given, std::optional<std::string> (*find)()) {
  if (given && !given->empty()) return given;
  return find();
}

struct ProposeSpec {
  const char* label;
  const char* no_proposals;
};

std::vector<json> propose_with(const std::vector<std::string>& args, const json& context, int timeout_seconds,
                               const ProposeSpec& spec) {
  const ToolRunResult result = run_text_command_with_timeout(args, build_claude_prompt(context), timeout_seconds, spec.label);
  if (result.returncode != 0) {
    const std::string_view err = platform::strip(result.stderr_text);
    throw AiProviderError(platform::outside_error_text(err.empty() ? platform::strip(result.stdout_text) : err));
  }
  const json payload = parse_json_payload(result.stdout_text);
  const auto proposals = payload.find("proposals");
  if (proposals == payload.end() || !proposals->is_array()) throw AiProviderError(spec.no_proposals);
  return normalize_ai_proposals(*proposals);
}

}  // namespace

ClaudeCliProvider::ClaudeCliProvider(std::optional<std::string> command, std::optional<double> timeout_seconds)
    : command_(given_command(std::move(command), &find_claude_command)),
      timeout_seconds_(given_timeout(timeout_seconds, claude_timeout_seconds())) {}

std::vector<json> ClaudeCliProvider::propose(const json& context) {
  if (!command_) throw AiProviderError(CLAUDE_NOT_FOUND_MESSAGE);
  return propose_with(claude_print_command(*command_), context, timeout_seconds_,
                      {"Claude CLI", "Claude output did not include proposals[]."});
}

CodexCliProvider::CodexCliProvider(std::optional<std::string> command, std::optional<double> timeout_seconds)
    : command_(given_command(std::move(command), &find_codex_command)),
      timeout_seconds_(given_timeout(timeout_seconds, codex_timeout_seconds())) {}

std::vector<json> CodexCliProvider::propose(const json& context) {
  if (!command_) throw AiProviderError(CODEX_NOT_FOUND_MESSAGE);
  return propose_with(codex_exec_command(*command_), context, timeout_seconds_,
                      {"Codex CLI", "Codex output did not include proposals[]."});
}

json claude_auto_retry_suppression(store::Db& db, int cooldown_seconds) {
  const auto row = db.query_one(
      "SELECT status, failure_reason, last_seen_at FROM missing_data "
      "WHERE data_name IN (?, ?) AND attempted_source = ? ORDER BY last_seen_at DESC LIMIT 1",
      {PROPOSAL_AI_MISSING_DATA_NAME, PROPOSAL_AI_CONNECTIVITY_MISSING_DATA_NAME, CLAUDE_PROVIDER_NAME});
  if (!row || (*row)["status"].text_or_null() != "open") return nullptr;

  const std::string reason = (*row)["failure_reason"].text_or_null().value_or("");
  const std::string lowered = platform::lower(reason);
  const bool auth_failure = lowered.find("401") != std::string::npos ||
                            lowered.find("authentication") != std::string::npos ||
                            lowered.find("credentials") != std::string::npos;
  if (!auth_failure) return nullptr;

  const std::optional<std::string> last_seen = (*row)["last_seen_at"].text_or_null();
  const std::optional<store::Instant> seen = store::parse_iso(last_seen);
  if (!seen) return nullptr;
  const double elapsed = store::seconds_between(*seen, store::now_utc());
  const long long age = std::max<long long>(0, static_cast<long long>(elapsed));
  const long long remaining = cooldown_seconds - age;
  if (remaining <= 0) return nullptr;
  return json{{"failure_reason", reason}, {"last_seen_at", *last_seen}, {"retry_after_seconds", remaining}};
}

}  // namespace corvane::strategy
