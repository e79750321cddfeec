// Proposal accessors and the two de-duplication keys.
#include <set>

#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/strategy/recommendations.h"
#include "corvane/strategy/recommendations_detail.h"
#include "corvane/store/values.h"

namespace corvane::strategy {

using nlohmann::json;

namespace recommendations_detail {

using store::json_member;

// Null is handled before the conversion, so absent keys and blank texts look the same to callers,
// which test for an empty result.
std::string trimmed_text(const json& value) {
  if (value.is_null()) return {};
  return std::string(platform::strip(store::value_text(value)));
}

// Width forms are left as they are here, so categories_match tells "１５分" from "15分" while the
// keys, built with key_text, do not.
std::string normalized_text(std::string_view text) { return platform::collapse_whitespace(platform::casefold(text)); }

namespace {

// The text as the de-duplication keys compare it: width forms folded first, as the
// quality rules fold them, so "１５分" repeats "15分".
std::string key_text(std::string_view text) { return normalized_text(platform::nfkc(text)); }

}  // namespace

// Holds the proposal by reference but owns the two decoded maps, so the proposal must outlive this
// object and must not be a temporary that ends first.
ProposalMaps::ProposalMaps(const json& p)
    : proposal(p),
      response(store::json_object(json_member(p, "response_json"))),
      experiment(store::json_object(json_member(p, "experiment_json"))) {}

namespace {

// The first value of `key` that is not blank, looking at the experiment map, the
// response map, then the proposal itself.
std::optional<std::string> first_trimmed(const ProposalMaps& maps, std::string_view key) {
  // The experiment map comes first here, the reverse of metadata(), and white space alone counts
  // as blank.
  for (const json* source : {&maps.experiment, &maps.response, &maps.proposal}) {
    std::string text = trimmed_text(json_member(*source, key));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> target_category(const ProposalMaps& maps) {
  return first_trimmed(maps, "target_category");
}

std::optional<std::string> role(const ProposalMaps& maps) {
  auto text = first_trimmed(maps, "role");
  if (text) *text = platform::lower(*text);
  return text;
}

// Keeps the stored type and skips just null and the empty text. A value of one blank counts as
// present and hides the later maps, so callers that need real text trim the result.
json metadata(const ProposalMaps& maps, std::string_view key) {
  for (const json* source : {&maps.proposal, &maps.response, &maps.experiment}) {
    const json& value = json_member(*source, key);
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
    return value;
  }
  return nullptr;
}

// Two proposals in the target-category role for "Chess", titled "A" and "B", both get ("slot",
// "target_category", "chess") and count as repeats. With the role but no category, the title key
// applies.
IdentityKey identity_key(const ProposalMaps& maps) {
  if (role(maps) == "target_category") {
    if (const auto category = target_category(maps)) return {"slot", "target_category", key_text(*category)};
  }
  auto [kind, title] = proposal_key(maps.proposal);
  return {"title", std::move(kind), std::move(title)};
}

// A talk proposal for "Chess" with focus "Opening Traps" and role daily_talk_flow gives ("chess",
// "daily_talk_flow:opening traps"). An empty category still makes a key; a missing subject does
// not.
std::optional<ExecutionKey> execution_key(const ProposalMaps& maps) {
  const std::string category = trimmed_text(metadata(maps, "target_category"));
  const std::string role_text = role(maps).value_or("");
  const bool talk = role_text == "daily_talk_flow" || role_text == "supplemental_talk";
  std::string subject = trimmed_text(metadata(maps, talk ? "focus" : "stream_title"));
  // The proposal's title stands in for a missing focus or stream title.
  if (subject.empty()) subject = trimmed_text(json_member(maps.proposal, "title"));
  if (subject.empty()) return std::nullopt;
  // The role prefix keeps a talk focus from matching an equal stream title, or the same focus in
  // the other talk role.
  if (talk) {
    std::string labelled = role_text;
    labelled += ':';
    labelled += subject;
    subject = std::move(labelled);
  }
  return ExecutionKey{key_text(category), key_text(subject)};
}

}  // namespace recommendations_detail

using namespace recommendations_detail;

std::optional<std::string> proposal_target_category(const json& proposal) {
  return target_category(ProposalMaps(proposal));
}

std::optional<std::string> proposal_role(const json& proposal) { return role(ProposalMaps(proposal)); }

json recommendation_metadata(const json& proposal, std::string_view key) {
  return metadata(ProposalMaps(proposal), key);
}

// Testing one side for emptiness is enough, because the equality carries it over to the other.
bool categories_match(std::string_view left, std::string_view right) {
  const std::string normalized = normalized_text(left);
  return !normalized.empty() && normalized == normalized_text(right);
}

std::pair<std::string, std::string> proposal_key(const json& proposal) {
  return {platform::lower(trimmed_text(json_member(proposal, "kind"))),
          platform::lower(platform::collapse_whitespace(platform::nfkc(store::value_text(json_member(proposal, "title")))))};
}

IdentityKey proposal_identity_key(const json& proposal) { return identity_key(ProposalMaps(proposal)); }

std::optional<ExecutionKey> proposal_execution_key(const json& proposal) {
  return execution_key(ProposalMaps(proposal));
}

// The first of a group of repeats survives, so callers sort best first beforehand.
json dedupe_proposals(const json& proposals) {
  json kept = json::array();
  if (!proposals.is_array()) return kept;
  std::set<IdentityKey> identities;
  std::set<ExecutionKey> executions;
  for (const json& proposal : proposals) {
    const ProposalMaps maps(proposal);
    IdentityKey identity = identity_key(maps);
    std::optional<ExecutionKey> execution = execution_key(maps);
    // Both keys are tested before either is recorded, so a dropped item blocks nothing. If B
    // repeats A's identity and C shares just B's execution key, B goes and C stays.
    if (identities.count(identity) || (execution && executions.count(*execution))) continue;
    identities.insert(std::move(identity));
    if (execution) executions.insert(std::move(*execution));
    kept.push_back(proposal);
  }
  return kept;
}

}  // namespace corvane::strategy
