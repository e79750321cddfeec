#include "corvane/strategy/ai_reply.h"

#include <cmath>
#include <cstdlib>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/strategy/ai_tools.h"
#include "corvane/store/values.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxErrorCharacters = 1000;
constexpr std::size_t kMaxTalkFlowCards = 4;

// Proposal keys copied from a reply as they are (texts cleaned).
constexpr const char* kCopiedKeys[] = {
    "focus",           "role",           "candidate_lane",     "experiment_format",
    "target_category", "target_category_id", "hypothesis",     "experiment",
    "success_metrics", "score_components", "source_availability", "data_quality",
    "stream_title",    "opening_15min",  "run_of_show",        "talk_flow",
    "viewer_question", "stop_rule",      "comparison_baseline", "target_reaction",
    "semantic_interpretation", "why_actionable_for_channel", "semantic_risk", "execution_readiness",
};

constexpr const char* kCardTextKeys[] = {"topic",      "topic_type",      "summary",    "talking_angle",
                                         "transition", "viewer_question", "evidence_id"};

using store::json_member;

// float() of a reply value: numbers, booleans and numeric texts.
double number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    const std::string text(platform::strip(value.get_ref<const std::string&>()));
    const bool plain = !text.empty() && text.find_first_of("xX(") == std::string::npos;
    if (plain) {
      char* end = nullptr;
      const double number = std::strtod(text.c_str(), &end);
      if (end == text.c_str() + text.size()) return number;
    }
    throw ValueError("AI proposal confidence is not a number: " + text);
  }
  throw ValueError("AI proposal confidence is not a number.");
}

json evidence_items(const json& value) {
  json items = json::array();
  if (!value.is_array()) return items;
  for (const json& element : value) {
    if (!element.is_object()) continue;
    const json& id = json_member(element, "id");
    if (ai_value_is_empty(id)) continue;
    const json& type = json_member(element, "type");
    items.push_back({{"type", ai_value_is_empty(type) ? std::string("unknown") : ai_value_text(type)},
                     {"id", ai_value_text(id)},
                     {"note", ai_value_text(json_member(element, "note"))}});
  }
  return items;
}

json normalize_proposal(const json& item) {
  if (!item.is_object()) throw ValueError("AI proposals[] must contain only JSON objects.");
  json proposal = json::object();
  const json& kind = json_member(item, "kind");
  proposal["kind"] = ai_value_is_empty(kind) ? std::string("strategy") : ai_value_text(kind);
  std::string title = sanitize_ai_visible_text(json_member(item, "title"));
  proposal["title"] = title.empty() ? std::string("Untitled proposal") : title;
  for (const char* key : {"body", "expected_effect", "success_metric", "risk"}) {
    proposal[key] = sanitize_ai_visible_text(json_member(item, key));
  }
  const json& confidence = json_member(item, "confidence");
  proposal["confidence"] = ai_value_is_empty(confidence) ? 0.0 : number_of(confidence);
  proposal["evidence"] = evidence_items(json_member(item, "evidence"));

  for (const char* key : kCopiedKeys) {
    const auto it = item.find(key);
    if (it == item.end()) continue;
    if (std::string_view(key) == "talk_flow") {
      proposal[key] = normalize_ai_talk_flow(*it);
    } else if (it->is_string()) {
      proposal[key] = sanitize_ai_visible_text(*it);
    } else {
      proposal[key] = *it;
    }
  }
  const json& role = json_member(proposal, "role");
  const json& cards = json_member(proposal, "talk_flow");
  if (role.is_string() && role.get_ref<const std::string&>() == "daily_talk_flow" && cards.is_array() &&
      cards.size() >= 2) {
    proposal["candidate_lane"] = "daily_talk";
    proposal["experiment_format"] = "open_question";
  }
  proposal["semantic_review_source"] = "ai_provider";
  return proposal;
}

}  // namespace

bool ai_value_is_empty(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return true;
    case json::value_t::boolean:
      return !value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>() == 0.0;
    case json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return value.empty();
  }
  return false;
}

std::string ai_value_text(const json& value) {
  if (ai_value_is_empty(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  return store::json_dumps(value);
}

json parse_json_payload(std::string_view text) {
  const std::string_view trimmed = platform::strip(text);
  std::string_view candidate = trimmed;
  if (!trimmed.starts_with('{')) {
    const std::size_t first = trimmed.find('{');
    const std::size_t last = trimmed.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
      throw AiProviderError(NO_JSON_OBJECT_MESSAGE);
    }
    candidate = trimmed.substr(first, last - first + 1);
  }
  std::optional<json> parsed = store::try_json_loads(candidate);
  if (!parsed) throw AiReplyJsonError("AI output holds malformed JSON.");
  if (!parsed->is_object()) throw AiProviderError(NO_JSON_OBJECT_MESSAGE);
  return std::move(*parsed);
}

std::vector<json> normalize_ai_proposals(const json& proposals) {
  std::vector<json> records;
  if (!proposals.is_array()) return records;
  records.reserve(proposals.size());
  for (const json& item : proposals) records.push_back(normalize_proposal(item));
  return records;
}

std::string sanitize_ai_visible_text(const json& value) {
  static const platform::Regex internal_wording("supplied context|provided context", platform::RegexFlags::ignore_case);
  const std::string text = ai_value_text(value);
  if (text.empty()) return text;
  return internal_wording.replace_all(text, [](const platform::Match&) { return std::string(AI_VISIBLE_CONTEXT_REPLACEMENT); });
}

json normalize_ai_talk_flow(const json& value) {
  json cards = json::array();
  if (!value.is_array()) return cards;
  const std::size_t count = std::min(value.size(), kMaxTalkFlowCards);
  for (std::size_t index = 0; index < count; ++index) {
    const json& element = value[index];
    if (!element.is_object()) continue;
    json card = json::object();
    const json& order = json_member(element, "order");
    card["order"] = ai_value_is_empty(order) ? json(index + 1) : order;
    for (const char* key : kCardTextKeys) card[key] = sanitize_ai_visible_text(json_member(element, key));
    if (card["topic"].get_ref<const std::string&>().empty() || card["summary"].get_ref<const std::string&>().empty()) {
      continue;
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

std::string compact_provider_error(std::optional<std::string_view> error_text) {
  const std::string collapsed = platform::collapse_whitespace(error_text.value_or("AI provider failed."));
  std::string compact(platform::truncate_code_points(collapsed, kMaxErrorCharacters));
  if (compact.empty()) return "AI provider failed without an error message.";
  return compact;
}

std::string compact_provider_error(const std::exception& error) { return compact_provider_error(std::string_view(error.what())); }

std::string compact_provider_error(const std::exception* error) {
  if (error == nullptr) return compact_provider_error(std::optional<std::string_view>());
  return compact_provider_error(*error);
}

std::string provider_failure_workaround(std::string_view reason, std::string_view provider_name) {
  const std::string lowered = platform::lower(reason);
  const auto has = [&](std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
      if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
  };
  if (provider_name == "codex-cli") {
    if (has({"401", "authentication", "credentials", "not logged in"})) {
      return "Run `codex login`, then regenerate today's proposals.";
    }
    if (has({"timed out", "timeout"})) {
      return "Retry after Codex is available. If generation regularly exceeds four minutes, set "
             "CODEX_TIMEOUT_SECONDS up to 900 before restarting the app.";
    }
    return "Run `codex login status`, verify ChatGPT access, then regenerate today's proposals.";
  }
  if (has({"401", "authentication", "credentials"})) {
    return "Run `claude auth logout`, then `claude auth login`, and regenerate today's proposals.";
  }
  if (has({"timed out", "timeout"})) {
    return "Retry after Claude is available. If generation regularly exceeds four minutes, set "
           "CLAUDE_TIMEOUT_SECONDS up to 900 before restarting the app.";
  }
  return "Run `claude auth status`, verify Claude CLI access, then regenerate today's proposals.";
}

}  // namespace corvane::strategy
