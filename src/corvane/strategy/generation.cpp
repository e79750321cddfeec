#include "corvane/strategy/generation.h"


#include <algorithm>
#include <cstdlib>
#include <set>
#include <typeinfo>

#include <fmt/format.h>

#include "corvane/platform/error_type.h"
#include "corvane/platform/error.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/quality.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/ai_prompt.h"
#include "corvane/strategy/ai_providers.h"
#include "corvane/strategy/ai_reply.h"
#include "corvane/strategy/ai_tools.h"
#include "corvane/strategy/channel_fit.h"
#include "corvane/strategy/context.h"
#include "corvane/strategy/daily_talk_flow.h"
#include "corvane/strategy/proposal_record.h"
#include "corvane/strategy/rule_builders.h"
#include "corvane/strategy/scoring.h"
#include "corvane/strategy/validation.h"

namespace corvane::strategy {

using nlohmann::json;
using store::json_member;
using store::Value;

namespace {

constexpr std::string_view kRulesName = "rules";
constexpr std::string_view kWhyNeeded =
    "Apply semantic judgment to daily topics and experiment proposals before showing them.";

std::string trimmed_field(const json& record, std::string_view key) {
  return std::string(platform::strip(fit_field_text(record, key)));
}

using platform::error_type_name;

std::string canonical_prompt_context(const json& context) {
  const nlohmann::ordered_json compact = compact_context_for_ai(context);
  return store::json_dumps(json::parse(compact.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

void record_ai_item(store::Db& db, std::string_view provider, std::string_view reason,
                    std::optional<std::string> workaround, std::string_view status, json raw) {
  store::MissingOptions options;
  options.possible_workaround = std::move(workaround);
  options.priority = "medium";
  options.status = std::string(status);
  options.raw = std::move(raw);
  store::upsert_missing(db, PROPOSAL_AI_MISSING_DATA_NAME, kWhyNeeded, provider, reason, options);
}

std::string lower_kind(const json& proposal) { return platform::lower(trimmed_field(proposal, "kind")); }

bool is_title_or_topic(const json& proposal) {
  const std::string kind = lower_kind(proposal);
  return kind == "title" || kind == "topic";
}

struct RunCounts {
  std::map<std::string, long long> semantic_rejections;
  std::map<std::string, long long> preparation_rejections;
};

json counts_json(const std::map<std::string, long long>& counts) {
  json out = json::object();
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

struct Preparation {
  const json& context;
  store::Db& db;
  bool rules_in_use;
  std::string provider_name;
  const json& fallback;
  RunCounts& counts;
  std::vector<json> prepared;
  std::set<IdentityKey> identities;
  std::set<ExecutionKey> executions;
  bool vote_prepared = false;

  void reject(const char* code) { ++counts.preparation_rejections[code]; }

  void prepare(const json& candidate) {
    if (proposal_uses_profile_article_as_title(candidate, context)) return reject("profile_article_reserved_for_talk_card");
    if (proposal_matches_avoided_watchlist(candidate, context)) return reject("profile_avoid_match");
    json p = validate_proposal_evidence(db, candidate);
    if (!rules_in_use && is_title_or_topic(p) && p["_evidence_validation"]["valid_count"] == 0) {
      return reject("evidence_unresolved");
    }
    p = ensure_proposal_metadata(p, context);
    p["experiment_format"] = proposal_experiment_format(p);
    if (!rules_in_use && fit_field_text(p, "semantic_review_source") == "ai_provider" &&
        !ai_operational_plan_is_coherent(p, context)) {
      return reject("operational_plan_incoherent");
    }
    p = apply_proposal_intent_policy(p, context);
    if (p.is_null()) return reject("intent_policy_rejected");

    if (!fallback.is_null()) {
      p["provider_fallback"] = fallback;
      p["semantic_risk"] = "ai_provider_unavailable";
      p["confidence"] = std::min(number_value(json_member(p, "confidence")).value_or(0), 0.5);
      if (!p["source_availability"].is_object()) p["source_availability"] = json::object();
      p["source_availability"]["ai_semantic_review"] = {{"available", false},
                                                        {"attempted_provider", fallback["attempted_provider"]},
                                                        {"reason", fallback["reason"]}};
    } else if (!rules_in_use) {
      p["source_availability"] = successful_ai_source_availability(json_member(p, "source_availability"), provider_name);
    }
    if (!store::is_displayable_proposal(p)) return reject("display_policy_rejected");

    IdentityKey identity = proposal_identity_key(p);
    std::optional<ExecutionKey> execution = proposal_execution_key(p);
    // Counted too, so a run whose proposals repeat one another says so.
    if (identities.count(identity)) return reject("duplicate_identity_key");
    if (execution && executions.count(*execution)) return reject("duplicate_execution_key");
    const bool vote = p["experiment_format"] == "choice_vote";
    if (vote && vote_prepared) return reject("duplicate_choice_vote_format");

    identities.insert(std::move(identity));
    if (execution) executions.insert(std::move(*execution));
    vote_prepared = vote_prepared || vote;
    prepared.push_back(std::move(p));
  }
};

// Row columns a rewrite of a pending row keeps.
bool kept_on_rewrite(std::string_view column) {
  return column == "id" || column == "proposal_date" || column == "target_stream_id" || column == "status" ||
         column == "source_type" || column == "created_at";
}

Value column_value(const json& value) {
  return value.is_structured() ? Value(store::json_dumps(value)) : Value(value);
}

void rewrite_pending_row(store::Db& db, const json& row) {
  std::string sql = "UPDATE proposals SET ";
  std::vector<Value> params;
  for (const auto& [column, value] : row.items()) {
    if (kept_on_rewrite(column)) continue;
    if (!params.empty()) sql += ", ";
    params.push_back(column_value(value));
    // Column names come from the row builder's fixed list, never from input.
    sql += column;
    sql += " = ?";
    sql += std::to_string(params.size());
  }
  params.emplace_back(row["id"].get<std::string>());
  sql += " WHERE id = ?";
  sql += std::to_string(params.size());
  sql += " AND status = 'pending' AND source_type = 'auto'";
  db.execute(sql, store::Params(params));
}

void supersede_unproduced_pending(store::Db& db, std::string_view day, const std::set<IdentityKey>& produced) {
  std::vector<std::string> stale;
  for (const store::Row& row : db.query("SELECT id, kind, title, response_json, experiment_json FROM proposals"
                                        " WHERE proposal_date = ?1 AND status = 'pending' AND source_type = 'auto'",
                                        {Value(day)})) {
    if (!produced.count(proposal_identity_key(row.to_json()))) stale.push_back(row["id"].as_text());
  }
  for (const std::string& id : stale) {
    db.execute("UPDATE proposals SET status = 'superseded' WHERE id = ?1 AND status = 'pending'", {Value(id)});
  }
}

}  // namespace

std::unique_ptr<ProposalProvider> provider_from_name(std::string_view name) {
  if (name == kRulesName) return std::make_unique<RuleBasedProvider>();
  if (name == CLAUDE_PROVIDER_NAME) return std::make_unique<ClaudeCliProvider>();
  if (name == CODEX_PROVIDER_NAME) return std::make_unique<CodexCliProvider>();
  if (name == "auto") {
    auto claude = std::make_unique<ClaudeCliProvider>();
    if (claude->command()) return claude;
    return std::make_unique<RuleBasedProvider>();
  }
  throw ValueError(fmt::format("Unknown provider: {}", name));
}

long long supersede_older_auto_pending_proposals(store::Db& db, std::string_view day_key) {
  const std::int64_t changed = db.execute(
      "UPDATE proposals SET status = 'superseded'"
      " WHERE status = 'pending' AND source_type = 'auto' AND proposal_date < ?1",
      {Value(day_key)});
  return std::max<long long>(0, changed);
}

json validate_proposal_evidence(store::Db& db, const json& proposal) {
  json out = proposal.is_object() ? proposal : json::object();
  const json& evidence = json_member(proposal, "evidence");
  json valid = json::array();
  long long input = 0;
  if (evidence.is_array()) {
    for (const json& item : evidence) {
      ++input;
      if (!item.is_object()) continue;
      const std::string type = trimmed_field(item, "type");
      const std::string id = trimmed_field(item, "id");
      if (type.empty() || id.empty() || !evidence_id_exists(db, type, id)) continue;
      const json& note = json_member(item, "note");
      valid.push_back({{"type", type},
                       {"id", id},
                       {"note", note.is_null() ? json() : json(std::string(platform::strip(store::value_text(note))))}});
    }
  }
  const long long valid_count = static_cast<long long>(valid.size());
  out["evidence"] = std::move(valid);
  out["_evidence_validation"] = {
      {"input_count", input}, {"valid_count", valid_count}, {"invalid_count", std::max(0LL, input - valid_count)}};
  return out;
}

json apply_proposal_intent_policy(const json& proposal, const json& context) {
  json p = proposal;
  const double confidence = next_stream_confidence(context);
  const json& fit_value = json_member(json_member(p, "score_components"), "intent_fit_score");
  const std::optional<double> fit = fit_value.is_number() ? std::optional<double>(fit_value.get<double>()) : std::nullopt;
  std::string role = trimmed_field(p, "role");
  if (role.empty()) role = proposal_role(p, context);
  if (confidence >= ENFORCED_INTENT_CONFIDENCE && is_title_or_topic(p)) {
    if (fit && *fit < 0.5) return nullptr;
    if (role == "supplemental_talk") {
      std::string title = trimmed_field(p, "title");
      if (title.empty()) title = "外部トピック";
      p["kind"] = "strategy";
      std::string prefixed = "補助話題: ";
      prefixed += title;
      p["title"] = std::move(prefixed);
    }
  }
  p["role"] = role;
  p["inferred_context"] = compact_next_stream_context(context);
  return p;
}

std::string proposal_generation_source(const json& proposal, std::string_view provider_name) {
  if (fit_field_text(proposal, "semantic_review_source") == kRulesName) return std::string(kRulesName);
  return std::string(provider_name);
}

json successful_ai_source_availability(const json& availability, std::string_view provider_name) {
  json out = availability.is_object() ? availability : json::object();
  out["ai_semantic_review"] = {{"available", true}, {"provider", std::string(provider_name)}};
  json& missing = out["missing_open"];
  if (!missing.is_object()) missing = json::object();
  const json& names = json_member(missing, "data_names");
  json kept = json::array();
  long long removed = 0;
  if (names.is_array()) {
    for (const json& name : names) {
      const std::string text = store::value_text(name);
      if (text == PROPOSAL_AI_MISSING_DATA_NAME || text == PROPOSAL_AI_CONNECTIVITY_MISSING_DATA_NAME) {
        ++removed;
      } else {
        kept.push_back(name);
      }
    }
  }
  missing["data_names"] = std::move(kept);
  missing["total"] = std::max(0LL, store::safe_int(json_member(missing, "total")).value_or(0) - removed);
  return out;
}

std::map<IdentityKey, json> existing_active_proposals(store::Db& db, std::string_view day_key) {
  std::map<IdentityKey, json> live;
  for (const store::Row& row :
       db.query("SELECT id, kind, title, status, source_type, response_json, experiment_json FROM proposals"
                " WHERE proposal_date = ?1 AND status NOT IN ('rejected', 'ignored', 'superseded')",
                {Value(day_key)})) {
    json record = row.to_json();
    IdentityKey key = proposal_identity_key(record);
    live[std::move(key)] = std::move(record);
  }
  return live;
}

std::vector<json> generate_and_store_proposals(store::Db& db, std::string_view provider_name,
                                               const std::optional<std::string>& proposal_date, bool replace_pending) {
  const std::string day = proposal_date ? *proposal_date : store::today_key();
  const json context = build_strategy_context(db);
  const std::string prompt_context = canonical_prompt_context(context);

  json fallback;
  std::unique_ptr<ProposalProvider> provider;
  if (provider_name == "auto") {
    const json pause = claude_auto_retry_suppression(db);
    if (!pause.is_null()) {
      provider = std::make_unique<RuleBasedProvider>();
      fallback = provider_fallback_record(
          CLAUDE_PROVIDER_NAME,
          fmt::format("A recent Claude authentication failure paused automatic retry for another {} seconds.",
                      store::safe_int(pause["retry_after_seconds"]).value_or(0)),
          AUTH_RETRY_COOLDOWN, true);
    }
  }
  if (!provider) provider = provider_from_name(provider_name);

  std::vector<json> candidates;
  try {
    candidates = provider->propose(context);
  } catch (const std::exception& error) {
    if (provider->name() == kRulesName) throw;
    const std::string failed = provider->name();
    const std::string reason = compact_provider_error(error);
    if (!dynamic_cast<const ClaudeProviderBusyError*>(&error)) {
      record_ai_item(db, failed, reason, provider_failure_workaround(reason, failed), "open",
                     {{"provider", failed}, {"error_type", error_type_name(error)}});
    }
    if (provider_name != "auto") throw;
    fallback = provider_fallback_record(failed, reason, FALLBACK_TO_RULES);
    provider = std::make_unique<RuleBasedProvider>();
    candidates = provider->propose(context);
  }
  const bool rules_in_use = provider->name() == kRulesName;
  const std::string used = provider->name();

  RunCounts counts;
  const long long raw_count = static_cast<long long>(candidates.size());
  if (!rules_in_use) {
    std::vector<json> actionable;
    for (json& candidate : candidates) {
      if (ai_semantic_proposal_is_actionable(candidate)) {
        actionable.push_back(std::move(candidate));
        continue;
      }
      const std::vector<std::string> reasons = ai_semantic_proposal_rejection_reasons(candidate);
      if (reasons.empty()) ++counts.semantic_rejections["semantic_gate_rejected"];
      for (const std::string& reason : reasons) ++counts.semantic_rejections[reason];
    }
    candidates = std::move(actionable);
  }
  const long long actionable_count = static_cast<long long>(candidates.size());

  candidates = ensure_target_category_proposal(candidates, context);
  candidates = ensure_daily_talk_flow_proposal(candidates, context);
  candidates = diversify_proposal_formats(candidates, context);
  const long long candidate_count = static_cast<long long>(candidates.size());

  Preparation preparation{context, db, rules_in_use, used, fallback, counts, {}, {}, {}, false};
  for (const json& candidate : candidates) {
    if (preparation.prepared.size() >= PROPOSAL_RUN_LIMIT) break;
    preparation.prepare(candidate);
  }
  std::vector<json>& prepared = preparation.prepared;
  const long long ai_prepared = std::count_if(prepared.begin(), prepared.end(), [](const json& p) {
    return fit_field_text(p, "semantic_review_source") == "ai_provider";
  });

  // What the gates and checks let through and turned away in this AI run, kept with
  // its item and its proposals whether or not anything survived.
  json run_counts;
  if (!rules_in_use) {
    run_counts = {{"raw_proposal_count", raw_count},
                  {"semantic_actionable_count", actionable_count},
                  {"candidate_count", candidate_count},
                  {"prepared_count", static_cast<long long>(prepared.size())},
                  {"ai_prepared_count", ai_prepared},
                  {"semantic_rejection_counts", counts_json(counts.semantic_rejections)},
                  {"preparation_rejection_counts", counts_json(counts.preparation_rejections)}};
    for (json& proposal : prepared) proposal["ai_run_counts"] = run_counts;
  }
  if (!rules_in_use && ai_prepared == 0) {
    json raw = {{"provider", used}, {"error_type", "NoActionableProposals"}};
    raw.update(run_counts);
    record_ai_item(db, used, fmt::format("{} returned no actionable proposals after validation.", used),
                   "Retry after refreshing source data. If this repeats, inspect proposal evidence and semantic "
                   "validation rules before relying on AI output.",
                   "open", raw);
  }
  if (prepared.empty()) return {};

  const bool replacement = replace_pending && (ai_prepared > 0 || (rules_in_use && fallback.is_null()));

  std::vector<json> stored;
  {
    supersede_older_auto_pending_proposals(db, day);
    if (replacement) supersede_unproduced_pending(db, day, preparation.identities);
    std::map<IdentityKey, json> live = existing_active_proposals(db, day);
    const std::string created_at = store::now_iso();
    for (json& proposal : prepared) {
      ProposalRowContext row_context{day, proposal_generation_source(proposal, used), prompt_context, created_at, {}};
      IdentityKey key = proposal_identity_key(proposal);
      auto found = live.find(key);
      if (found != live.end()) {
        const json& row = found->second;
        if (!replacement || row["status"] != "pending" || row["source_type"] != "auto") continue;
        row_context.id = row["id"].get<std::string>();
        rewrite_pending_row(db, proposal_row(proposal, row_context));
        replace_proposal_evidence(db, *row_context.id, json_member(proposal, "evidence"));
        proposal["id"] = *row_context.id;
      } else {
        const json row = proposal_row(proposal, row_context);
        insert_proposal_row(db, row);
        replace_proposal_evidence(db, row["id"].get<std::string>(), json_member(proposal, "evidence"));
        proposal["id"] = row["id"];
        live[std::move(key)] = row;
      }
      stored.push_back(proposal);
    }
    db.commit();
  }

  if (!rules_in_use && ai_prepared > 0) {
    json raw = run_counts;
    raw.update({{"provider", used}, {"generation", "success"}, {"prepared_count", ai_prepared}});
    record_ai_item(db, used, "AI semantic proposal generation succeeded.", std::nullopt, "resolved", raw);
    if (used == CODEX_PROVIDER_NAME) {
      store::resolve_missing(db, PROPOSAL_AI_MISSING_DATA_NAME, CLAUDE_PROVIDER_NAME,
                             "Semantic AI review is available through Codex CLI.");
    }
  }
  return stored;
}

}  // namespace corvane::strategy
