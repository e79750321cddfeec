#pragma once
// The proposal record as providers hand it over and the store keeps it: its keys,
// evidence items and their validity, run-of-show steps, conversation cards, the
// provider fallback record, the experiment map, the stored `proposals` row and its
// `proposal_evidence` rows. A record is a JSON map; nothing here requires keys
// beyond the ones it reads, and none of the builders throws on odd values.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::strategy {

inline constexpr std::string_view PROPOSAL_ID_PREFIX = "proposal";
inline constexpr std::string_view PROPOSAL_SOURCE_TYPE_AUTO = "auto";
inline constexpr std::string_view PROPOSAL_STATUS_PENDING = "pending";

// Keys every provider gives (texts, possibly empty).
inline constexpr std::array<std::string_view, 5> PROVIDER_REQUIRED_KEYS = {"kind", "title", "body",
                                                                           "expected_effect", "risk"};

// The experiment map: exactly these keys, in this order, null when the record lacks one.
inline constexpr std::array<std::string_view, 24> EXPERIMENT_MAP_KEYS = {
    "focus",
    "experiment_format",
    "hypothesis",
    "experiment",
    "stream_title",
    "opening_15min",
    "run_of_show",
    "talk_flow",
    "viewer_question",
    "stop_rule",
    "comparison_baseline",
    "target_reaction",
    "success_metrics",
    "role",
    "candidate_lane",
    "target_category",
    "target_category_id",
    "target_category_source",
    "semantic_interpretation",
    "why_actionable_for_channel",
    "semantic_risk",
    "execution_readiness",
    "semantic_review_source",
    "inferred_context",
};

// The score components stored in their own columns.
inline constexpr std::array<std::string_view, 5> PROPOSAL_SCORE_COLUMNS = {
    "market_score", "channel_fit_score", "freshness_score", "experiment_score", "final_score"};

// Evidence types that can be valid; any other type never is.
inline constexpr std::array<std::string_view, 6> EVIDENCE_TYPES = {
    "external_item", "trend_topic", "clip", "stream", "channel_snapshot", "notification"};

// Keys of a conversation card written by the interest-profile card builder.
inline constexpr std::array<std::string_view, 16> CONVERSATION_CARD_KEYS = {
    "order",           "topic",           "source_title",       "topic_type",       "summary",
    "talking_angle",   "transition",      "viewer_question",    "interest_reason",  "matched_interests",
    "source_name",     "source_url",      "published_at",       "social_heat_status", "social_heat_note",
    "evidence_id"};

// Provider fallback statuses.
inline constexpr std::string_view FALLBACK_TO_RULES = "fallback_to_rules";
inline constexpr std::string_view AUTH_RETRY_COOLDOWN = "auth_retry_cooldown";

// {type, id, note}; a null note stays null.
nlohmann::json evidence_item(std::string_view type, std::string_view id,
                             std::optional<std::string_view> note = std::nullopt);

// {time, action}, e.g. {"0〜3分", "..."}.
nlohmann::json run_of_show_step(std::string_view time, std::string_view action);

// {attempted_provider, reason, status}, plus `attempt_skipped` true when skipped.
nlohmann::json provider_fallback_record(std::string_view attempted_provider, std::string_view reason,
                                        std::string_view status, bool attempt_skipped = false);

// Whether an evidence id exists in the store for its type (one look-up). A
// "notification" id may also be a notification's stream title or text. Types are
// compared exactly; an unknown type or an empty id is never valid.
bool evidence_id_exists(store::Db& db, std::string_view type, std::string_view id);

// The 24-key experiment map of a record (a record that is not a map gives all nulls).
nlohmann::json experiment_map(const nlohmann::json& record);

// One {type, id, note} per distinct (type, id) pair of the record's evidence list,
// first occurrence first, types and ids trimmed; elements that are not maps or lack
// a non-empty type or id are left out.
nlohmann::json proposal_evidence_rows(const nlohmann::json& evidence);

// What a generation run adds to each stored row.
struct ProposalRowContext {
  std::string proposal_date;      // the run's day key
  std::string generation_source;  // "rules", "claude-cli" or "codex-cli"
  std::string prompt_context_json;
  std::string created_at;          // taken once per run
  std::optional<std::string> id;   // default: a new "proposal" identifier
};

// The `proposals` row of a prepared record: a map from column name to value, every
// column of the table present (`target_stream_id` and the binding columns null,
// status "pending", source type "auto").
nlohmann::json proposal_row(const nlohmann::json& record, const ProposalRowContext& context);

// Inserts a row made by proposal_row; does not commit.
void insert_proposal_row(store::Db& db, const nlohmann::json& row);

// Deletes the proposal's evidence rows and writes one per distinct (type, id) pair
// of `evidence`; does not commit.
void replace_proposal_evidence(store::Db& db, std::string_view proposal_id, const nlohmann::json& evidence);

}  // namespace corvane::strategy
