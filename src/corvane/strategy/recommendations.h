#pragma once
// The recommendation queue: today's pending proposals, stripped of repeats of an
// active experiment or of each other, of proposals made for another stream premise
// and of those whose cited clips, trend topics or outside items are no longer
// fresh, with their evidence looked up and ranked (AI-reviewed first). Also the two
// de-duplication keys of a proposal and the proposal accessors the experiment
// lifecycle uses.
//
// A proposal is either a stored `proposals` row or an in-memory proposal record,
// read alike by key (an absent key counts as null). Its `response_json` and
// `experiment_json` may be JSON text or a decoded map; unreadable text or a value
// that is not a map counts as an empty map. Everything here only reads the store,
// through the caller's connection; nothing writes or commits.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"
#include "corvane/store/quality.h"

namespace corvane::strategy {

// A proposal in one of these statuses without an outcome on its bound stream is an
// active experiment.
inline constexpr std::array<std::string_view, 2> LEARNING_STATUSES = {"accepted", "partially_accepted"};

inline constexpr std::string_view RANKING_PRIORITY_AI_REVIEWED = "ai_semantic_reviewed";
inline constexpr std::string_view RANKING_PRIORITY_RULE_FALLBACK = "rule_fallback";
inline constexpr std::string_view RANKING_PRIORITY_UNVERIFIED = "semantic_unverified";

// ("slot", "target_category", category) or ("title", kind, title), normalized.
using IdentityKey = std::array<std::string, 3>;
// (normalized target category, normalized subject).
using ExecutionKey = std::pair<std::string, std::string>;

// ---- accessors ----------------------------------------------------------------------

// The first non-blank `target_category` of `experiment_json`, `response_json`, then
// the proposal itself, trimmed.
std::optional<std::string> proposal_target_category(const nlohmann::json& proposal);
// The same order for `role`, trimmed and lower-cased.
std::optional<std::string> proposal_role(const nlohmann::json& proposal);
// The proposal's own value, then `response_json`'s, then `experiment_json`'s; null
// and the empty text count as absent. Returned as stored.
nlohmann::json recommendation_metadata(const nlohmann::json& proposal, std::string_view key);

// Both texts case-folded, white-space runs collapsed and trimmed are equal and the
// left one is not empty.
bool categories_match(std::string_view left, std::string_view right);
template <store::JsonValue L, store::JsonValue R>
bool categories_match(const L& left, const R& right) {
  return categories_match(std::string_view(store::value_text(left)), std::string_view(store::value_text(right)));
}

// ---- keys and de-duplication --------------------------------------------------------

// (kind trimmed and lower-cased, title with white-space runs collapsed, trimmed and lower-cased).
std::pair<std::string, std::string> proposal_key(const nlohmann::json& proposal);
// One target-category proposal per category, whatever its title; else the proposal key.
IdentityKey proposal_identity_key(const nlohmann::json& proposal);
// The same stream title for the same category (or the same focus in the same talk
// role) is the same execution; null when there is no subject.
std::optional<ExecutionKey> proposal_execution_key(const nlohmann::json& proposal);
// The list without the items whose identity key, or non-null execution key, an
// earlier kept item has; order kept.
nlohmann::json dedupe_proposals(const nlohmann::json& proposals);

// ---- ranking ----------------------------------------------------------------------

// Seconds since the epoch of a time text, 0.0 when unreadable. (Scores are read
// with `optional_float` of signal_selection.h.)
double created_at_timestamp(const nlohmann::json& value);
// 0 when the JSON maps say an AI provider reviewed it and did not block it (and the
// proposal is not rule-made), else 1.
int recommendation_semantic_rank(const nlohmann::json& proposal);
bool is_executable_ai_strategy(const nlohmann::json& proposal);
// 0 for an executable AI strategy and topics, 1 titles, 2 strategies, 3 anything else.
int recommendation_kind_rank(const nlohmann::json& proposal);
// final_score, else the components' final_score, then experiment_score, else confidence.
std::optional<double> current_recommendation_score(const nlohmann::json& proposal);
std::string recommendation_priority(const nlohmann::json& proposal);

struct RecommendationSortKey {
  int semantic_rank = 1;
  int kind_rank = 3;
  double negated_score = 1.0;
  double negated_created_at = 0.0;
  friend auto operator<=>(const RecommendationSortKey&, const RecommendationSortKey&) = default;
};
// (semantic rank, kind rank, minus the score or 1.0 without one, minus the creation time).
RecommendationSortKey recommendation_sort_key(const nlohmann::json& proposal);
// Copies with `ranking_score` (when there is one) and `ranking_priority`, stably
// sorted by the sort key.
nlohmann::json sort_recommendations(const nlohmann::json& proposals);

// ---- evidence -----------------------------------------------------------------------

// {evidence_type, evidence_id, note}: the stored evidence rows (with a connection and
// a proposal id), then the `evidence` lists of `response_json` and `experiment_json`;
// the first of each (type, id) kept, blank ones skipped.
nlohmann::json proposal_evidence_references(store::Db* db, const nlohmann::json& proposal);

bool is_fresh_clip_evidence(store::Db& db, std::string_view clip_id,
                            double max_age_days = store::DAILY_EVIDENCE_MAX_AGE_DAYS);
bool is_fresh_trend_topic_evidence(store::Db& db, std::string_view topic_id,
                                   double max_age_days = store::DAILY_EVIDENCE_MAX_AGE_DAYS);
bool is_fresh_external_item_evidence(store::Db& db, std::string_view item_id);

// Clip ids among the references of the proposal's own JSON evidence lists, in order.
std::vector<std::string> clip_evidence_ids(const nlohmann::json& proposal);
// False when the proposal cites no clip; else true unless a cited clip exists and
// was created within the age limit.
bool is_stale_clip_proposal(store::Db& db, const nlohmann::json& proposal,
                            double max_age_days = store::DAILY_EVIDENCE_MAX_AGE_DAYS);

// One cited evidence looked up: {type, id, note, label, url, observed_at, valid}, plus
// `source` when found and the extras of trend topics and clips. The reference may
// spell its keys `evidence_type`, `evidence_id`, `note` or `type`, `id`, `note`.
nlohmann::json describe_evidence(store::Db& db, const nlohmann::json& reference);
// The proposal's stored evidence rows by type and id, or, only without any, the
// `evidence` list of its stored `response_json`, each described.
nlohmann::json proposal_evidence_details(store::Db& db, std::string_view proposal_id);
// Copies with `evidence` = the valid details; AI-made title and topic proposals
// without valid evidence are left out.
nlohmann::json with_evidence_details(store::Db& db, const nlohmann::json& proposals);

// ---- freshness and context -----------------------------------------------------------

// Identity keys of every accepted proposal without an outcome on its bound stream.
std::set<IdentityKey> active_experiment_keys(store::Db& db);

// Whether the proposal's stored premise still holds against the current next-stream
// context (inferred when `current_context` is null).
bool is_current_proposal_context(store::Db& db, const nlohmann::json& proposal,
                                 const nlohmann::json& current_context = nullptr);
// The current-context test, then every cited clip, trend topic and outside item
// must exist and be at most a day old.
bool is_daily_fresh_proposal(store::Db& db, const nlohmann::json& proposal,
                             const nlohmann::json& current_context = nullptr);

// ---- the queue ----------------------------------------------------------------------

// At most `limit` recommendations, best first: pending proposals (of the day when a
// day key is given) that are not an active experiment, daily-fresh and displayable,
// with their evidence, ranked and de-duplicated.
nlohmann::json pending_recommendations(store::Db& db, long long limit = 5,
                                       std::optional<std::string_view> proposal_date = std::nullopt);

}  // namespace corvane::strategy
