#pragma once
// The readiness summary's blockers and warnings as the dashboard lists them: each
// in Japanese with the next step that clears it and, where the page shows the
// items concerned, the section to go to.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::dashboard {

struct ReadinessIssue {
  std::string text;       // Japanese (the English text itself when it has no Japanese form)
  std::string next_step;  // Japanese, may name a command to type
  std::string anchor;     // "#missing-data", ... or "" when the page has no list for it
};

ReadinessIssue readiness_issue(std::string_view english);

// HTML: a list of issues, each with its next step (commands as code) and a link to
// its section; `empty_text` when there are none.
std::string render_readiness_issues(const nlohmann::json& texts, std::string_view empty_text);

}  // namespace corvane::dashboard
