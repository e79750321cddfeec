#pragma once
// Reading an AI tool's reply into proposal records, and the short texts that show
// an AI failure to the streamer.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"

namespace corvane::strategy {

// The reply's JSON object is malformed.
class AiReplyJsonError : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr const char* NO_JSON_OBJECT_MESSAGE = "No JSON object found in AI output.";
inline constexpr const char* AI_VISIBLE_CONTEXT_REPLACEMENT = "取得した情報";

// The JSON object of a reply: the whole trimmed text when it starts with "{", else
// the part from the first "{" to the last "}". Throws AiProviderError when there is
// none, AiReplyJsonError when it is malformed.
nlohmann::json parse_json_payload(std::string_view text);

// The reply's proposals as proposal records. Throws ValueError for an element that
// is not a map or a confidence that is not a number.
std::vector<nlohmann::json> normalize_ai_proposals(const nlohmann::json& proposals);

// The value as text with "supplied context" and "provided context" (any letter case)
// replaced; empty for null and other empty values.
std::string sanitize_ai_visible_text(const nlohmann::json& value);

// At most four conversation cards, each with a topic and a summary.
nlohmann::json normalize_ai_talk_flow(const nlohmann::json& value);

// The failure text on one line, at most 1000 characters.
std::string compact_provider_error(const std::exception* error);
std::string compact_provider_error(const std::exception& error);
std::string compact_provider_error(std::optional<std::string_view> error_text);

std::string provider_failure_workaround(std::string_view reason, std::string_view provider_name = "claude-cli");

// The text of a reply value: a string as it is, "" for empty values (null, false,
// 0, "", [], {}), anything else in its JSON form.
std::string ai_value_text(const nlohmann::json& value);
bool ai_value_is_empty(const nlohmann::json& value);

}  // namespace corvane::strategy
